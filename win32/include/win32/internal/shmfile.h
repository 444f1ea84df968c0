// Files of the layer in /dev/shm that several processes map (the object arenas, named
// sections). Every other local user may write in that folder, so a file there is created
// without following links and published under its name only once it is complete, is opened
// without following links and accepted only as a regular file with one link, and is mapped
// only after its size was checked and its space reserved.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "win32/types.h"

namespace w32 {

// The folder's descriptor, opened once and checked (a directory of root's that others may
// write only when it is sticky); -1 with errno set when it is not such a folder.
int ShmDir();

// Creates a nameless file in the folder with the mode, reserves size bytes for real, lets
// prepare fill it, then gives it the name. Returns 0 and the descriptor in *fd, or an errno
// value: EEXIST when the name is taken (nothing of ours is left behind then), ENOSPC when the
// space cannot be reserved.
int ShmCreatePublished(const std::string& name, mode_t mode, size_t size, const std::function<bool(int fd)>& prepare,
                       int* fd);

// Opens an existing file of the folder read-write (read-only when write is refused and
// allow_read_only), without following a link and without blocking on a FIFO; fills *st.
// -1 with errno (ELOOP for a link, EINVAL for anything but a regular file with one link).
int ShmOpenExisting(const std::string& name, bool allow_read_only, struct stat* st);

// Removes the name when it still names the file behind fd (nothing else of that name).
void ShmUnlinkIfSame(const std::string& name, int fd);
// Removes whatever the name is (a link, a file of another user): only root may, in the folder.
void ShmUnlink(const std::string& name);

// The Windows error for a failed reservation or creation: ERROR_DISK_FULL for a full folder.
DWORD ShmError(int err);

// A mapping other users may shorten under us: a page that no longer has a file page behind
// it is replaced by a private zero page instead of ending the process with SIGBUS.
WIN32_EXPORT void GuardSharedMapping(void* base, size_t len);
WIN32_EXPORT void UnguardSharedMapping(void* base);

}  // namespace w32
