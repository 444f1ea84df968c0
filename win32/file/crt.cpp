// The C runtime's stream opens on Windows paths: glibc streams (fopencookie) whose I/O goes
// through file handles of the layer, with Windows text-mode translation.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files_internal.h"
#include "win32/file.h"
#include "win32/sync.h"

namespace {

// Turns a Windows mode string and share flag into a CreateFileW call and wraps the handle in a
// glibc stream. Open allocates one of these per stream and hands it to fopencookie as the cookie;
// the read, write and seek callbacks then share it until StreamClose frees it. The two text-mode
// flags carry translation state from one read to the next, so a seek has to clear them. Failures
// of the handle layer arrive as last-error codes and leave as errno through ErrnoFor.
struct Stream {
  HANDLE h = INVALID_HANDLE_VALUE;
  bool text = true;
  bool ended = false;   // text mode: Ctrl+Z seen
  bool held_cr = false;  // text mode: a CR read at the end of the previous chunk
};

// Many codes fold into one errno, and what is not listed becomes EIO. An absent medium
// (ERROR_NOT_READY) therefore looks like a missing file, ENOENT, to a caller of _wfopen.
int ErrnoFor(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

ssize_t StreamWrite(void* cookie, const char* buf, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  std::string out;
  const char* data = buf;
  size_t n = size;
  // Text mode writes an expanded copy: "a\nb" is 3 bytes in and 4 bytes out, with a CR put before
  // the LF. A CR already in the data is kept, so "\r\n" becomes "\r\r\n".
  if (s->text) {
    out.reserve(size + size / 8 + 1);
    for (size_t i = 0; i < size; ++i) {
      if (buf[i] == '\n') out.push_back('\r');
      out.push_back(buf[i]);
    }
    data = out.data();
    n = out.size();
  }
  size_t done = 0;
  while (done < n) {
    // The size passed to WriteFile is a DWORD, so larger buffers go out in pieces of at most 1 GiB
    // and the cast cannot cut the count.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(s->h, data + done, chunk, &put, nullptr) || put == 0) {
      errno = ErrnoFor(GetLastError());
      return -1;
    }
    done += put;
  }
  // stdio counts the bytes it handed over, so the answer is the untranslated size, not the larger
  // n.
  return static_cast<ssize_t>(size);
}

ssize_t StreamRead(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<Stream*>(cookie);
  if (size == 0) return 0;
  if (!s->text) {
    DWORD got = 0;
    if (!ReadFile(s->h, buf, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, nullptr)) {
      errno = ErrnoFor(GetLastError());
      return -1;
    }
    return got;
  }
  if (s->ended) return 0;
  // Text mode: CR LF → LF, Ctrl+Z ends the input.
  size_t out = 0;
  std::vector<char> raw(size);
  // A return of 0 means end of file to stdio. A chunk that held nothing but a CR yields no output
  // yet, so another chunk is read instead of returning 0.
  while (out == 0) {
    size_t start = 0;
    // The CR kept back goes in front of the new bytes. Chunks "a\r" and "\nb" give "a" first, then
    // "\r\nb" is scanned and gives "\nb".
    if (s->held_cr) {
      raw[0] = '\r';
      start = 1;
      s->held_cr = false;
    }
    DWORD got = 0;
    if (start < size &&
        !ReadFile(s->h, raw.data() + start, static_cast<DWORD>(std::min<size_t>(size - start, 1u << 30)), &got,
                  nullptr)) {
      errno = ErrnoFor(GetLastError());
      return -1;
    }
    size_t n = start + got;
    if (n == 0) return 0;
    // With no new bytes, a CR carried over has no LF to wait for, so the scan below delivers it as
    // it is.
    bool at_eof = got == 0;
    for (size_t i = 0; i < n; ++i) {
      char c = raw[i];
      if (c == 0x1A) {
        // What came before the Ctrl+Z is still delivered; later reads return 0 at once until a
        // seek clears the flag.
        s->ended = true;
        return static_cast<ssize_t>(out);
      }
      if (c == '\r') {
        if (i + 1 < n) {
          if (raw[i + 1] == '\n') continue;  // the LF follows
        } else if (!at_eof) {
          s->held_cr = true;  // decide with the next chunk
          break;
        }
      }
      buf[out++] = c;
    }
    if (at_eof) break;
  }
  return static_cast<ssize_t>(out);
}

int StreamSeek(void* cookie, off64_t* pos, int whence) {
  auto* s = static_cast<Stream*>(cookie);
  LARGE_INTEGER d, now;
  d.QuadPart = *pos;
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(s->h, d, &now, method)) {
    errno = EINVAL;
    return -1;
  }
  // Both flags describe the bytes just before the old position. Left set, a stale CR would turn up
  // at the new place, or reading would stay ended after a rewind.
  s->held_cr = false;
  s->ended = false;
  *pos = now.QuadPart;
  return 0;
}

int StreamClose(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  BOOL ok = CloseHandle(s->h);
  // The cookie is freed even when CloseHandle fails, because fclose ends the stream either way and
  // no callback runs after it.
  delete s;
  return ok ? 0 : EOF;
}

FILE* Open(const WCHAR* name, const WCHAR* mode, int shflag) {
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::u16string_view m(mode);
  while (!m.empty() && m.front() == u' ') m.remove_prefix(1);
  if (m.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  char kind = static_cast<char>(m[0]);
  if (kind != 'r' && kind != 'w' && kind != 'a') {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = false, text = true, seen_tb = false;
  DWORD extra_flags = 0;
  for (size_t i = 1; i < m.size(); ++i) {
    switch (m[i]) {
      case u'+': plus = true; break;
      case u't':
      case u'b':
        // One t or b at most: "rb+" passes, "rtb" is EINVAL. Without either letter the stream is
        // in text mode.
        if (seen_tb) {
          errno = EINVAL;
          return nullptr;
        }
        seen_tb = true;
        text = m[i] == u't';
        break;
      case u'c': case u'n': case u'S': case u'R': case u'N': case u' ': break;
      case u'T': extra_flags |= FILE_ATTRIBUTE_TEMPORARY; break;
      case u'D': extra_flags |= FILE_FLAG_DELETE_ON_CLOSE; break;
      default:
        errno = EINVAL;
        return nullptr;
    }
  }
  DWORD access = 0, disposition = 0;
  const char* cmode = "r";
  switch (kind) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      cmode = plus ? "r+" : "r";
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      cmode = plus ? "w+" : "w";
      break;
    default:
      // Append access without FILE_WRITE_DATA is what OpenFlagsFor looks for when it adds
      // O_APPEND. The cmode below is then only "w" or "r+": fopencookie truncates nothing, it just
      // learns which directions are allowed.
      access = FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE | (plus ? FILE_GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      cmode = plus ? "r+" : "w";
      break;
  }
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  switch (shflag) {
    case _SH_DENYRW: share = 0; break;
    case _SH_DENYWR: share = FILE_SHARE_READ; break;
    case _SH_DENYRD: share = FILE_SHARE_WRITE; break;
    case _SH_DENYNO: break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE h = CreateFileW(name, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | extra_flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoFor(GetLastError());
    return nullptr;
  }
  auto* s = new Stream;
  s->h = h;
  s->text = text;
  // Once fopencookie succeeds, the stream owns both the cookie and the handle, and StreamClose
  // releases them. Until then Open must do so itself.
  cookie_io_functions_t io = {StreamRead, StreamWrite, StreamSeek, StreamClose};
  FILE* f = fopencookie(s, cmode, io);
  if (!f) {
    // CloseHandle may change errno, so the cause of the failure is kept across the cleanup.
    int e = errno;
    CloseHandle(h);
    delete s;
    errno = e;
    return nullptr;
  }
  if (kind == 'a') fseeko(f, 0, SEEK_END);
  return f;
}

std::u16string Wide(const char* s) { return w32::files::FromAnsi(s); }

}  // namespace

FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) { return Open(filename, mode, _SH_DENYNO); }

FILE* _wfsopen(const WCHAR* filename, const WCHAR* mode, int shflag) { return Open(filename, mode, shflag); }

FILE* _fsopen(const char* filename, const char* mode, int shflag) {
  // Tested before the conversion, since c_str() of a converted name is never null and Open's own
  // check could not catch it.
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::u16string f = Wide(filename), m = Wide(mode);
  return Open(f.c_str(), m.c_str(), shflag);
}

errno_t _wfopen_s(FILE** stream, const WCHAR* filename, const WCHAR* mode) {
  // With nowhere to store a result, EINVAL is only returned and errno stays as it was. Other
  // failures store null and return the errno that Open set.
  if (!stream) return EINVAL;
  *stream = Open(filename, mode, _SH_DENYNO);
  return *stream ? 0 : errno;
}

errno_t fopen_s(FILE** stream, const char* filename, const char* mode) {
  if (!stream) return EINVAL;
  *stream = _fsopen(filename, mode, _SH_DENYNO);
  return *stream ? 0 : errno;
}
