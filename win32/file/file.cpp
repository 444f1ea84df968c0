// File handles: CreateFileW with dispositions, share modes and attributes, volume and disk
// image opens, the hand-over of other "\\.\" names to the kernel, and the I/O calls on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "../drive/drive_internal.h"
#include "file_object.h"
#include "files_internal.h"
#include "win32/drive.h"
#include "win32/file.h"
#include "win32/internal/handles.h"
#include "win32/internal/path.h"
#include "win32/sync.h"

namespace w32::files {

// Opens files, folders, disk images and the null device behind Win32 handles and carries out the
// I/O calls on them. CreateFileW sorts the name, builds a FileObject and inserts it in the handle
// table; each later call finds it again through LookupFile, checks its kind and its mapped access,
// and then works on the descriptor or on the image buffer. Share rules are checked and recorded
// while opening and released in this destructor, which runs when the last reference goes. Errors
// travel as the thread's last error.
FileObject::~FileObject() {
  // Delete on close removes the name this handle was opened by, if it still names this file.
  if (delete_on_close && dir.Valid() && !leaf.empty() && fd >= 0) {
    struct stat mine, named;
    // While fd is open its inode number cannot be reused, so equal device and inode prove that the
    // name still means this file. A link now standing at the name is compared as itself, not as
    // its target. A folder that is not empty stays, and nothing reports that.
    if (fstat(fd, &mine) == 0 && fstatat(dir.Get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
      unlinkat(dir.Get(), leaf.c_str(), is_dir ? AT_REMOVEDIR : 0);
  }
  ReleaseShare(&share);
  if (fd >= 0) close(fd);
}

// Replaces the generic bits by the specific file rights they stand for, then drops them, so later
// checks test specific bits alone. GENERIC_READ (0x80000000) comes out as 0x00120089, which
// contains FILE_READ_DATA. MAXIMUM_ALLOWED is granted as full access.
DWORD MapAccess(DWORD access) {
  if (access & GENERIC_ALL) access |= FILE_ALL_ACCESS;
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
  if (access & MAXIMUM_ALLOWED) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// The shared pointer keeps the object, and so its descriptor, alive for the whole call even if
// another thread closes the handle meanwhile. A handle of another kind gives null and
// ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE h) {
  HandlePtr obj = LookupHandle(h);
  if (!obj) return nullptr;
  auto f = std::dynamic_pointer_cast<FileObject>(obj);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

}  // namespace w32::files

using w32::files::FileObject;

namespace {

HANDLE FailH(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool IsLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

// "\\.\X:" → the volume's boot-sector image; "\\.\PhysicalDriveN" → disk N's partition table.
HANDLE OpenImage(std::u16string_view rest, DWORD access, bool* handled) {
  *handled = false;
  // While *handled is false, CreateFileW ignores the returned value and tries the name elsewhere;
  // once it is true, the result is final, failure included.
  std::string path;
  if (rest.size() == 2 && IsLetter(rest[0]) && rest[1] == u':') {
    *handled = true;
    WCHAR l = w32::drives::NormaliseLetter(rest[0]);
    w32::DriveInfo info = w32::GetDriveInfo(l);
    if (!info.exists) return FailH(ERROR_FILE_NOT_FOUND);
    if (info.media == ORVIK_MEDIA_ABSENT) return FailH(ERROR_NOT_READY);
    path = w32::drives::BootImagePath(l);
  } else if (w32::files::StartsWithNoCase(rest, u"PhysicalDrive") && rest.size() > 13 && rest.size() <= 15) {
    // "PhysicalDrive" has 13 letters, and the length test leaves one or two digits, so N runs from
    // 0 to 99. For "12" the loop gives 1, then 1 * 10 + 2 = 12.
    DWORD disk = 0;
    for (size_t i = 13; i < rest.size(); ++i) {
      if (rest[i] < u'0' || rest[i] > u'9') return INVALID_HANDLE_VALUE;
      disk = disk * 10 + (rest[i] - u'0');
    }
    *handled = true;
    path = w32::drives::DiskImagePath(disk);
    struct stat st;
    bool known = stat(path.c_str(), &st) == 0;
    // A disk without an image file still counts when some drive lies on it. The closing backslash
    // keeps disk 1 from matching "\Device\Harddisk10\".
    std::u16string prefix = u"\\Device\\Harddisk" + w32::files::FromHost(std::to_string(disk)) + u"\\";
    for (WCHAR l = u'A'; l <= u'Z' && !known; ++l) {
      w32::DriveInfo info = w32::GetDriveInfo(l);
      known = info.exists && w32::files::StartsWithNoCase(info.device, prefix);
    }
    if (!known) return FailH(ERROR_FILE_NOT_FOUND);
  } else {
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FileObject>();
  obj->kind = FileObject::Kind::Image;
  obj->access = w32::files::MapAccess(access);
  obj->image_path = path;
  // The handle starts with one sector of zeros. A file that is missing or shorter than 512 bytes
  // is no error and reads as that empty sector; ImageIo makes the file on the first write.
  obj->image.assign(512, 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, obj->image.data(), 512);
    close(fd);
    if (n != 512) obj->image.assign(512, 0);
  }
  HANDLE h = w32::InsertHandle(obj);
  // The handle table signals failure with null, while callers of CreateFileW test for
  // INVALID_HANDLE_VALUE.
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

int OpenFlagsFor(const w32::files::ShareSet& s, DWORD access) {
  // Expects mapped access. FILE_GENERIC_WRITE holds both the write and the append right, so an
  // ordinary writer gets no O_APPEND; only append without write does, and the kernel then places
  // its writes at the end.
  bool append_only = (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
  if (s.write) return O_RDWR | (append_only ? O_APPEND : 0);
  return O_RDONLY;
}

}  // namespace

namespace {

// The null device: a handle on the host's, which reads as empty and swallows what is written.
HANDLE OpenNullDevice(DWORD access, DWORD flags_attrs) {
  // Opened for both directions whatever was asked; ReadFile and WriteFile enforce the access
  // stored below.
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return FailH(Win32ErrorFromErrno(errno));
  auto obj = std::make_shared<FileObject>();
  obj->kind = FileObject::Kind::Null;
  obj->fd = fd;
  obj->host = "/dev/null";
  obj->access = w32::files::MapAccess(access);
  // The delete flag is dropped and no leaf is stored, so the destructor has no name to remove.
  obj->flags = flags_attrs & ~static_cast<DWORD>(FILE_FLAG_DELETE_ON_CLOSE);
  HANDLE h = w32::InsertHandle(obj);
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

// A DOS device name as the final component of a Windows name: the null device opens, the
// others are devices this machine does not have.
bool DosDevice(LPCWSTR name, DWORD access, DWORD flags_attrs, HANDLE* out) {
  std::u16string_view n(name);
  std::u16string last;
  if (n.size() >= 4 && IsSep(n[0]) && IsSep(n[1]) && n[2] == u'.' && IsSep(n[3])) {
    last = std::u16string(n.substr(4));
    // After "\\.\" only a bare name can be a DOS device here: "\\.\NUL" is looked at,
    // "\\.\C:\logs\nul" is not.
    if (last.find_first_of(u"\\/") != std::u16string::npos) return false;
  } else {
    std::u16string full;
    DWORD err = 0;
    // The error is dropped on purpose of the return value: false sends CreateFileW on to resolve
    // the name itself and report its own error.
    if (!w32::FullWindowsPath(name, &full, &err)) return false;
    size_t cut = full.rfind(u'\\');
    last = cut == std::u16string::npos ? full : full.substr(cut + 1);
  }
  std::u16string device;
  if (last.empty() || !w32::IsDosDeviceName(last, &device)) return false;
  *out = device == u"NUL" ? OpenNullDevice(access, flags_attrs) : FailH(ERROR_FILE_NOT_FOUND);
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags_attrs, HANDLE) {
  try {
    if (!name) return FailH(ERROR_INVALID_PARAMETER);
    std::u16string_view n(name);
    HANDLE device = INVALID_HANDLE_VALUE;
    // Must come before the "\\.\" branch, or "\\.\NUL" would be handed to the device opener.
    if (DosDevice(name, access, flags_attrs, &device)) return device;
    if (n.size() >= 4 && IsSep(n[0]) && IsSep(n[1]) && (n[2] == u'.' || n[2] == u'?') && IsSep(n[3])) {
      std::u16string_view rest = n.substr(4);
      // A separator after the colon makes the difference: "\\.\C:\x" is a file on the drive,
      // "\\.\C:" is the volume and goes to OpenImage.
      bool drive_path = rest.size() > 2 && IsLetter(rest[0]) && rest[1] == u':' && IsSep(rest[2]);
      bool unix_path = n[2] == u'?' && w32::files::StartsWithNoCase(rest, u"unix");
      if (!drive_path && !unix_path) {
        bool handled = false;
        HANDLE h = OpenImage(rest, access, &handled);
        if (handled) return h;
        if (n[2] == u'.') {
          if (w32::DeviceOpener opener = w32::GetDeviceOpener()) return opener(name, access, share, flags_attrs);
          return FailH(ERROR_FILE_NOT_FOUND);
        }
        // Other "\\?\" forms: the resolver reports them (UNC: ERROR_BAD_NETPATH).
      }
    }
    // Only names that end up as files or folders get this far; images and devices were opened
    // above without a look at the disposition.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailH(ERROR_INVALID_PARAMETER);
    DWORD mapped = w32::files::MapAccess(access);
    if (disposition == TRUNCATE_EXISTING && !(mapped & FILE_WRITE_DATA)) return FailH(ERROR_INVALID_PARAMETER);

    w32::files::ShareSet ss = w32::files::MakeShareSet(access, share);
    // Attributes sit in the low 16 bits and the FILE_FLAG_ values above them. The directory and
    // normal bits are removed because neither is an attribute to store on a file.
    DWORD attrs = flags_attrs & 0xFFFFu & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    bool backup = flags_attrs & FILE_FLAG_BACKUP_SEMANTICS;

    w32::ResolvedPath r;
    // The gate is taken once the name is resolved the first time (resolution may read
    // folders); later attempts resolve under it.
    std::optional<w32::files::ShareGate> gate;
    bool existed = false;
    int fd = -1;
    bool is_dir = false;
    // Each attempt works on one resolution: the descriptor of the final folder and the name in
    // it. What is opened must be what resolution saw (same inode, never through a link); when
    // the name changed in between, the name is resolved again.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
      DWORD err = 0;
      if (!w32::ResolveWindowsPathEx(name, &r, &err)) return FailH(err);
      // Taken on the first attempt and held until the function returns, so the share check and
      // RecordShare below happen under one hold.
      if (!gate) gate.emplace();
      if (r.trailing_sep && !(r.exists && r.is_dir))
        return FailH(r.exists ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
      struct stat st;
      if (r.exists) {
        if (fstat(r.self.Get(), &st) != 0) return FailH(Win32ErrorFromErrno(errno));
        existed = true;
        is_dir = S_ISDIR(st.st_mode);
        if (disposition == CREATE_NEW) return FailH(ERROR_FILE_EXISTS);
        if (is_dir) {
          // A folder opens only with backup semantics, and never with a disposition that would
          // empty it.
          if (!backup || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)
            return FailH(ERROR_ACCESS_DENIED);
          fd = w32::files::OpenResolved(r, O_RDONLY | O_DIRECTORY);
          if (fd < 0 && errno != EACCES && errno != EPERM) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) continue;  // changed: again
            return FailH(Win32ErrorFromErrno(errno));
          }
          // A folder that may not be read still gets a handle, through a copy of the descriptor
          // that resolution already holds.
          if (fd < 0) fd = fcntl(r.self.Get(), F_DUPFD_CLOEXEC, 0);
          if (fd < 0) return FailH(Win32ErrorFromErrno(errno));
        } else {
          bool ro = w32::files::IsReadOnly(st);
          bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
          // Tested here and not left to the host, whose permission bits do not stop every user and
          // say nothing against deleting.
          if (ro && (ss.write || ss.del || truncates)) return FailH(ERROR_ACCESS_DENIED);
          if (disposition == CREATE_ALWAYS) {
            DWORD cur = w32::files::HostAttributes(w32::files::FdPath(r.self.Get()), st);
            DWORD need = cur & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
            // Replacing a hidden or system file requires the caller to name those same attributes.
            // With both set (0x6) and only hidden passed (0x2), the open is refused.
            if ((attrs & need) != need) return FailH(ERROR_ACCESS_DENIED);
          }
          // Without O_NONBLOCK, opening a FIFO could wait for its other end while the gate is
          // held. The flag is taken off again once the file is known to be the right one.
          int flags = OpenFlagsFor(ss, mapped) | O_NONBLOCK;
          fd = w32::files::OpenResolved(r, flags);
          // OpenFlagsFor asks for reading as well as writing; a file that grants writing alone
          // needs this second try.
          if (fd < 0 && errno == EACCES && (flags & O_ACCMODE) == O_RDWR)
            fd = w32::files::OpenResolved(r, (flags & ~O_ACCMODE) | O_WRONLY);
          if (fd < 0 && ss.Empty()) fd = fcntl(r.self.Get(), F_DUPFD_CLOEXEC, 0);
          if (fd < 0) {
            if (errno == ELOOP || errno == ENOENT) continue;  // replaced by a link or gone: again
            return FailH(Win32ErrorFromErrno(errno));
          }
        }
        struct stat now;
        // The name may have been given to another file between resolution and open. All checks so
        // far were made on st, so a different inode sends the loop round again.
        if (fstat(fd, &now) != 0 || !SameFile(now, st)) {
          close(fd);
          fd = -1;
          continue;  // another file took the name meanwhile
        }
        if (is_dir) break;
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        // Comes before the truncation, so that an open refused for sharing leaves the contents
        // untouched.
        if (!w32::files::CheckShare(fd, ss)) {
          close(fd);
          return INVALID_HANDLE_VALUE;
        }
        bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if (truncates && ftruncate(fd, 0) != 0) {
          DWORD e = Win32ErrorFromErrno(errno);
          close(fd);
          return FailH(e);
        }
        // CREATE_ALWAYS also replaces the attributes, adding the archive bit; TRUNCATE_EXISTING
        // keeps the old ones. A failure to store them does not fail the open.
        if (disposition == CREATE_ALWAYS) {
          DWORD e = 0;
          w32::files::SetHostAttributes(w32::files::FdPath(fd), now, attrs | FILE_ATTRIBUTE_ARCHIVE, &e);
        }
      } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return FailH(ERROR_FILE_NOT_FOUND);
        // Mode 0444 makes the file read-only for later opens; the descriptor that creates it can
        // still write.
        mode_t mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
        int flags = (ss.write ? OpenFlagsFor(ss, mapped) : O_RDONLY) | O_CREAT | O_EXCL;
        fd = w32::files::OpenResolved(r, flags, mode);
        if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: open it as existing
        if (fd < 0) return FailH(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
        // Read-only is already expressed by the mode, and the archive bit alone is not stored.
        // Hidden gives 0x22 and is written; read-only alone gives 0x20 and is skipped.
        DWORD kept = (attrs | FILE_ATTRIBUTE_ARCHIVE) & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (kept != FILE_ATTRIBUTE_ARCHIVE) {
          struct stat now;
          DWORD e = 0;
          if (fstat(fd, &now) == 0)
            w32::files::SetHostAttributes(w32::files::FdPath(fd), now, attrs | FILE_ATTRIBUTE_ARCHIVE, &e);
        }
      }
    }
    // Four attempts found the name changed each time, so the caller is told that the file is in
    // use.
    if (fd < 0) return FailH(ERROR_SHARING_VIOLATION);
    if (is_dir && !w32::files::CheckShare(fd, ss)) {
      close(fd);
      return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FileObject>();
    w32::files::RecordShare(fd, ss, &obj->share);
    obj->fd = fd;
    obj->host = r.host;
    obj->access = mapped;
    obj->flags = flags_attrs;
    obj->is_dir = is_dir;
    obj->delete_on_close = flags_attrs & FILE_FLAG_DELETE_ON_CLOSE;
    if (obj->delete_on_close) {
      // Keeping the folder's descriptor lets the destructor find the name even if the folder has
      // been moved since.
      obj->dir = std::move(r.dir);
      obj->leaf = r.leaf;
    }
    HANDLE h = w32::InsertHandle(obj);
    if (!h) return INVALID_HANDLE_VALUE;
    // The open succeeds, yet the last error is ERROR_ALREADY_EXISTS: callers of these two
    // dispositions learn from it whether the file was there before.
    bool report_existing = existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
    SetLastError(report_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (...) {
    return FailH(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags_attrs, HANDLE tmpl) {
  if (!name) return FailH(ERROR_INVALID_PARAMETER);
  std::u16string w = w32::files::FromAnsi(name);
  return CreateFileW(w.c_str(), access, share, sa, disposition, flags_attrs, tmpl);
}

namespace {

// Completes an OVERLAPPED at once, as the file area's requests always do.
void Complete(LPOVERLAPPED ov, DWORD error, DWORD bytes) {
  if (!ov) return;
  // The order matters: the byte count is stored first, then the status with release order, so a
  // thread that sees the status also sees the count. The event is signalled last.
  ov->InternalHigh = bytes;
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
  // The low bit of hEvent is a Win32 marker that holds back completion-port packets, not part of
  // the handle.
  HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~static_cast<uintptr_t>(1));
  if (ev) SetEvent(ev);
}

int64_t OverlappedOffset(const OVERLAPPED* ov) {
  // Widened before the shift, since a DWORD cannot be shifted by 32. OffsetHigh 1 and Offset 0x10
  // give 0x100000010.
  return static_cast<int64_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

BOOL ImageIo(FileObject& f, bool write, void* buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  // Guards the position and the buffer together, so two calls on one handle cannot mix their
  // sectors.
  std::lock_guard<std::mutex> lock(f.mu);
  int64_t pos = ov ? OverlappedOffset(ov) : f.pos;
  DWORD need = write ? FILE_WRITE_DATA : FILE_READ_DATA;
  DWORD err = 0;
  DWORD count = 0;
  // Position and length must be whole sectors. Reads are clipped at the end of the image while
  // writes past it are refused: with 512 bytes, reading 1024 from 0 gives 512, and writing 1024
  // fails.
  if (!(f.access & need)) err = ERROR_ACCESS_DENIED;
  else if (pos % 512 != 0 || n % 512 != 0) err = ERROR_INVALID_PARAMETER;
  else if (write && pos + static_cast<int64_t>(n) > static_cast<int64_t>(f.image.size())) err = ERROR_INVALID_PARAMETER;
  if (!err) {
    if (pos < static_cast<int64_t>(f.image.size()))
      count = static_cast<DWORD>(std::min<int64_t>(n, static_cast<int64_t>(f.image.size()) - pos));
    if (write) {
      memcpy(f.image.data() + pos, buf, count);
      // The whole image goes to a side file that is renamed over the old one, so whoever opens the
      // path finds either the old sector or the new one, never half of each.
      std::string tmp = f.image_path + ".tmp";
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && ::write(fd, f.image.data(), f.image.size()) == static_cast<ssize_t>(f.image.size());
      if (fd >= 0) close(fd);
      if (!ok || rename(tmp.c_str(), f.image_path.c_str()) != 0) {
        unlink(tmp.c_str());
        err = ERROR_WRITE_FAULT;
        count = 0;
      }
    } else if (count) {
      memcpy(buf, f.image.data() + pos, count);
    }
    if (!err) f.pos = pos + count;
  }
  if (done) *done = count;
  Complete(ov, err, count);
  if (err) return Fail(err);
  // At the end, a read with an OVERLAPPED fails with ERROR_HANDLE_EOF, while a plain read succeeds
  // with 0 bytes. ReadFile does the same for files.
  if (ov && !write && count == 0) return Fail(ERROR_HANDLE_EOF);
  return TRUE;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto f = w32::files::LookupFile(h);
  if (done) *done = 0;
  if (!f) return FALSE;
  if (!buf && n) return Fail(ERROR_INVALID_PARAMETER);
  if (f->kind == FileObject::Kind::Image) return ImageIo(*f, false, buf, n, done, ov);
  if (f->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & FILE_READ_DATA)) {
    Complete(ov, ERROR_ACCESS_DENIED, 0);
    return Fail(ERROR_ACCESS_DENIED);
  }
  ssize_t got;
  do {
    if (ov) got = pread(f->fd, buf, n, OverlappedOffset(ov));
    else got = read(f->fd, buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    DWORD e = Win32ErrorFromErrno(errno);
    Complete(ov, e, 0);
    return Fail(e);
  }
  // pread leaves the file position alone, but a synchronous handle is expected to move: offset 100
  // with 20 bytes read leaves it at 120.
  if (ov && !(f->flags & FILE_FLAG_OVERLAPPED)) lseek(f->fd, OverlappedOffset(ov) + got, SEEK_SET);
  if (done) *done = static_cast<DWORD>(got);
  if (ov && got == 0 && n > 0) {
    Complete(ov, ERROR_HANDLE_EOF, 0);
    return Fail(ERROR_HANDLE_EOF);
  }
  Complete(ov, 0, static_cast<DWORD>(got));
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD done, LPOVERLAPPED ov) {
  auto f = w32::files::LookupFile(h);
  if (done) *done = 0;
  if (!f) return FALSE;
  if (!buf && n) return Fail(ERROR_INVALID_PARAMETER);
  if (f->kind == FileObject::Kind::Image) return ImageIo(*f, true, const_cast<void*>(buf), n, done, ov);
  if (f->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
    Complete(ov, ERROR_ACCESS_DENIED, 0);
    return Fail(ERROR_ACCESS_DENIED);
  }
  const char* p = static_cast<const char*>(buf);
  size_t total = 0;
  // Both halves set to all ones mean "write at the end". As a plain offset the value would be -1.
  bool at_end = ov && ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu;
  int64_t off = ov && !at_end ? OverlappedOffset(ov) : 0;
  if (at_end) {
    struct stat st;
    off = fstat(f->fd, &st) == 0 ? st.st_size : 0;
  }
  // The host may take fewer bytes than offered, so the rest is sent again from where it stopped. A
  // length of 0 skips the loop and succeeds.
  while (total < n) {
    ssize_t put = ov ? pwrite(f->fd, p + total, n - total, off + static_cast<int64_t>(total))
                     : write(f->fd, p + total, n - total);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing and sets no errno is reported as a full disk. The bytes already
      // written are still counted in *done and in the OVERLAPPED.
      DWORD e = put < 0 ? Win32ErrorFromErrno(errno) : ERROR_DISK_FULL;
      if (done) *done = static_cast<DWORD>(total);
      Complete(ov, e, static_cast<DWORD>(total));
      return Fail(e);
    }
    total += static_cast<size_t>(put);
  }
  if (ov && !(f->flags & FILE_FLAG_OVERLAPPED)) lseek(f->fd, off + static_cast<int64_t>(total), SEEK_SET);
  if (done) *done = static_cast<DWORD>(total);
  Complete(ov, 0, static_cast<DWORD>(total));
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER out, DWORD method) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (method > FILE_END) return Fail(ERROR_INVALID_PARAMETER);
  int64_t base = 0;
  // An image has no descriptor, so its position lives in the object. Any value from 0 up is
  // accepted here; ImageIo rejects one that is not a multiple of 512.
  if (f->kind == FileObject::Kind::Image) {
    std::lock_guard<std::mutex> lock(f->mu);
    if (method == FILE_CURRENT) base = f->pos;
    else if (method == FILE_END) base = static_cast<int64_t>(f->image.size());
    int64_t np = base + distance.QuadPart;
    if (np < 0) return Fail(ERROR_NEGATIVE_SEEK);
    f->pos = np;
    if (out) out->QuadPart = np;
    return TRUE;
  }
  if (f->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (method == FILE_CURRENT) {
    base = lseek(f->fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat st;
    // The -1 leads to the common check below, which reports errno for both ways of finding the
    // base.
    base = fstat(f->fd, &st) == 0 ? st.st_size : -1;
  }
  if (base < 0) return Fail(Win32ErrorFromErrno(errno));
  // The target is worked out here and set as an absolute position, so that a negative one gets
  // ERROR_NEGATIVE_SEEK. A position past the end is allowed.
  int64_t np = base + distance.QuadPart;
  if (np < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (lseek(f->fd, np, SEEK_SET) < 0) return Fail(Win32ErrorFromErrno(errno));
  if (out) out->QuadPart = np;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
  LARGE_INTEGER d;
  // The low half is taken as unsigned, or its sign would overwrite the high half: high 1 with
  // distance -1 is 0x1FFFFFFFF. Without a high part the distance itself is signed.
  if (high) d.QuadPart = (static_cast<int64_t>(*high) << 32) | static_cast<uint32_t>(distance);
  else d.QuadPart = distance;
  LARGE_INTEGER now;
  if (!high) {
    // Without a high part the result must stay below 4 GiB.
    LARGE_INTEGER cur{};
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, &cur, FILE_CURRENT)) return INVALID_SET_FILE_POINTER;
    if (!SetFilePointerEx(h, d, &now, method)) return INVALID_SET_FILE_POINTER;
    // The move has already happened, so it is undone: from 0xFFFFFFF0 a step of 0x20 reaches
    // 0x100000010, and the position returns to 0xFFFFFFF0.
    if (now.QuadPart > 0xFFFFFFFFLL) {
      SetFilePointerEx(h, cur, nullptr, FILE_BEGIN);
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_SET_FILE_POINTER;
    }
  } else if (!SetFilePointerEx(h, d, &now, method)) {
    return INVALID_SET_FILE_POINTER;
  }
  if (high) *high = static_cast<LONG>(now.QuadPart >> 32);
  // 0xFFFFFFFF can be a valid low half as well as INVALID_SET_FILE_POINTER; a cleared last error
  // tells the caller which it is.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(now.QuadPart & 0xFFFFFFFFu);
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (f->kind == FileObject::Kind::Image || f->is_dir) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
  if (f->kind == FileObject::Kind::Null) return TRUE;
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  // The current position becomes the size. Beyond the old end the file grows, and the added bytes
  // read as zeros.
  if (pos < 0 || ftruncate(f->fd, pos) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  if (f->kind == FileObject::Kind::Image) return Fail(ERROR_INVALID_FUNCTION);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  size->QuadPart = f->is_dir ? 0 : st.st_size;
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(s.QuadPart >> 32);
  // As with SetFilePointer, a low half of 0xFFFFFFFF equals the failure value, and only the last
  // error tells them apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.QuadPart & 0xFFFFFFFFu);
}

DWORD WINAPI GetFileType(HANDLE h) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  if (f->kind == FileObject::Kind::Image) return FILE_TYPE_DISK;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return FILE_TYPE_UNKNOWN;
  // The null device lands here, since its descriptor is the host's character device.
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (!(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Fail(ERROR_ACCESS_DENIED);
  if (f->kind == FileObject::Kind::Image) return TRUE;
  // Descriptors that cannot be synced, such as the null device's, answer EINVAL, which counts as
  // success.
  if (fsync(f->fd) != 0 && errno != EINVAL) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (f->kind == FileObject::Kind::Image) return Fail(ERROR_INVALID_FUNCTION);
  struct statx sx;
  if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return Fail(Win32ErrorFromErrno(errno));
  auto ts = [](const struct statx_timestamp& t) {
    struct timespec s;
    s.tv_sec = t.tv_sec;
    s.tv_nsec = t.tv_nsec;
    return s;
  };
  // Not every host file system records a creation time. The mask says whether it was filled in;
  // otherwise the time of the last status change stands in.
  if (creation) *creation = w32::files::ToFileTime(ts((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime));
  if (access) *access = w32::files::ToFileTime(ts(sx.stx_atime));
  if (write) *write = w32::files::ToFileTime(ts(sx.stx_mtime));
  return TRUE;
}

BOOL WINAPI SetFileTime(HANDLE h, const FILETIME*, const FILETIME* access, const FILETIME* write) {
  auto f = w32::files::LookupFile(h);
  if (!f) return FALSE;
  if (f->kind == FileObject::Kind::Image) return Fail(ERROR_INVALID_FUNCTION);
  if (!(f->access & FILE_WRITE_ATTRIBUTES)) return Fail(ERROR_ACCESS_DENIED);
  if (f->kind == FileObject::Kind::Null) return TRUE;  // the null device keeps no times
  auto pick = [](const FILETIME* ft) {
    struct timespec ts;
    // A missing time, all zeros and all ones each mean "leave this time as it is", which
    // UTIME_OMIT passes on to the host. The creation time is accepted but not used.
    bool keep = !ft || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) ||
                (ft->dwLowDateTime == 0xFFFFFFFFu && ft->dwHighDateTime == 0xFFFFFFFFu);
    if (keep) {
      ts.tv_sec = 0;
      ts.tv_nsec = UTIME_OMIT;
    } else {
      ts = w32::files::FromFileTime(*ft);
    }
    return ts;
  };
  struct timespec times[2] = {pick(access), pick(write)};
  if (utimensat(AT_FDCWD, w32::files::FdPath(f->fd).c_str(), times, 0) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}
