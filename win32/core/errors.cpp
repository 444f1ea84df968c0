// The thread-local last-error value and the one errno → Win32 table of the layer.
#include <cerrno>

#include "win32/errors.h"

namespace {
// Keeps one last-error value per thread, starting at 0, and turns errno values into Win32 codes.
// SetLastErrorFromErrno joins the two: it maps an errno value, stores the result for the calling
// thread and hands it back, so a caller can return it directly. Reading the value does not clear
// it.
thread_local DWORD t_last_error = 0;
}

DWORD WINAPI GetLastError(void) { return t_last_error; }
void WINAPI SetLastError(DWORD code) { t_last_error = code; }

// Several errno values share a code, so the mapping cannot be reversed: EACCES, EPERM, EROFS and
// EISDIR all become ERROR_ACCESS_DENIED.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EIO: return ERROR_GEN_FAILURE;
    case ENXIO:
    case ENODEV: return ERROR_DEV_NOT_EXIST;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG: return ERROR_DISK_FULL;
    case ECONNREFUSED:
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ESPIPE: return ERROR_SEEK;
    case ENODATA: return ERROR_NOT_FOUND;
    // An unlisted errno still yields a failure code, never ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes the errno value as an argument, so save errno before another call can overwrite it.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32ErrorFromErrno(err);
  t_last_error = code;
  return code;
}
