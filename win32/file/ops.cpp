// Operations on names: attributes, deletion, copying, moving, folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "file_object.h"
#include "files_internal.h"
#include "win32/file.h"
#include "win32/internal/path.h"
#include "win32/sync.h"

namespace {

using w32::files::FromAnsi;

// Carries out name-based file operations by resolving a Windows name to a parent folder
// descriptor, a leaf name and, if it exists, a descriptor of the object itself. The object is
// judged through its own descriptor, while removal and renaming go through the parent and leaf,
// because those calls act on names. The A forms reject null, convert the text and forward to the W
// forms. Deleting, moving and removing folders keep a ShareGate alive across both the MayDelete
// check and the change. A move that crosses devices turns into a copy followed by a deletion.
BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Resolves a name that must exist. On failure sets the last error.
bool ResolveExisting(LPCWSTR name, w32::ResolvedPath* r, struct stat* st) {
  DWORD err = 0;
  // A null name is rejected in here with ERROR_INVALID_PARAMETER, so callers need no check of
  // their own.
  if (!w32::ResolveWindowsPathEx(name, r, &err)) {
    SetLastError(err);
    return false;
  }
  // Resolution also succeeds when only the last component is missing, so exists must be tested. A
  // missing parent folder has already failed above with ERROR_PATH_NOT_FOUND.
  if (!r->exists || fstat(r->self.Get(), st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The walk ignores a final separator, so "a.txt\" resolves to the file a.txt and has to be
  // refused here.
  if (r->trailing_sep && !S_ISDIR(st->st_mode)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

}  // namespace

DWORD WINAPI GetFileAttributesW(LPCWSTR name) {
  w32::ResolvedPath r;
  struct stat st;
  if (!ResolveExisting(name, &r, &st)) return INVALID_FILE_ATTRIBUTES;
  // The /proc/self/fd path leads to the same object that fstat described, even if the name has
  // since been given to another file.
  return w32::files::HostAttributes(w32::files::FdPath(r.self.Get()), st);
}

DWORD WINAPI GetFileAttributesA(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::u16string w = FromAnsi(name);
  return GetFileAttributesW(w.c_str());
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
  w32::ResolvedPath r;
  struct stat st;
  if (!ResolveExisting(name, &r, &st)) return FALSE;
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = w32::files::HostAttributes(w32::files::FdPath(r.self.Get()), st);
  struct statx sx;
  // A successful statx is not enough: a file system without birth times leaves STATX_BTIME out of
  // the mask. The inode change time then stands in.
  bool have_birth =
      statx(r.self.Get(), "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
  struct timespec birth = st.st_ctim;
  if (have_birth) {
    birth.tv_sec = sx.stx_btime.tv_sec;
    birth.tv_nsec = sx.stx_btime.tv_nsec;
  }
  d->ftCreationTime = w32::files::ToFileTime(birth);
  d->ftLastAccessTime = w32::files::ToFileTime(st.st_atim);
  d->ftLastWriteTime = w32::files::ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The 64-bit size is split into halves: 5 GiB is 0x140000000, giving high 1 and low 0x40000000.
  // Folders report 0.
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  return TRUE;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD attrs) {
  w32::ResolvedPath r;
  struct stat st;
  if (!ResolveExisting(name, &r, &st)) return FALSE;
  DWORD err = 0;
  if (!w32::files::SetHostAttributes(w32::files::FdPath(r.self.Get()), st, attrs, &err)) return Fail(err);
  return TRUE;
}

BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attrs) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string w = FromAnsi(name);
  return SetFileAttributesW(w.c_str(), attrs);
}

BOOL WINAPI DeleteFileW(LPCWSTR name) {
  w32::ResolvedPath r;
  struct stat st;
  if (!ResolveExisting(name, &r, &st)) return FALSE;
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (w32::files::IsReadOnly(st)) return Fail(ERROR_ACCESS_DENIED);
  w32::files::ShareGate gate;
  DWORD err = 0;
  if (!w32::files::MayDelete(r.self.Get(), &err)) return Fail(err);
  // The leaf is the spelling found on disk, so asking for "README.TXT" can remove "Readme.txt".
  if (unlinkat(r.dir.Get(), r.leaf.c_str(), 0) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string w = FromAnsi(name);
  return DeleteFileW(w.c_str());
}

BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  w32::ResolvedPath rs, rd;
  struct stat ss;
  if (!ResolveExisting(from, &rs, &ss)) return FALSE;
  if (S_ISDIR(ss.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  DWORD err = 0;
  // The destination may be absent, so this calls the resolver directly instead of ResolveExisting.
  if (!w32::ResolveWindowsPathEx(to, &rd, &err)) return Fail(err);
  struct stat ds;
  if (rd.exists && fstat(rd.self.Get(), &ds) == 0) {
    if (fail_if_exists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(ds.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Opening the destination with CREATE_ALWAYS would truncate the source if both names lead to
    // one file. Comparing device and inode also catches hard links and other spellings.
    if (ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino) return Fail(ERROR_SHARING_VIOLATION);
  }
  // FILE_ATTRIBUTE_NORMAL is meaningful only on its own, so it is masked off here and passed again
  // below only when no other attribute remains.
  DWORD attrs = w32::files::HostAttributes(w32::files::FdPath(rs.self.Get()), ss) &
                ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  // CREATE_NEW repeats the existence test at the moment of creation, covering a file that appeared
  // after the earlier look.
  HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                           attrs ? attrs : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    // Saved first because CloseHandle may change the last error.
    err = GetLastError();
    CloseHandle(in);
    return Fail(err);
  }
  // Data moves in 64 KiB blocks: 150000 bytes take reads of 65536, 65536 and 18928, then a read of
  // 0 ends the loop.
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteFile(out, buf.data(), got, &put, nullptr) || put != got) {
      ok = false;
      break;
    }
  }
  // Captured before the time and close calls below can overwrite the reason for a failed read or
  // write.
  err = GetLastError();
  FILETIME atime, mtime;
  // Times are set after the last write, which would otherwise update them, and while the output
  // handle still gives access to its descriptor. A failure here does not fail the copy.
  if (ok && GetFileTime(in, nullptr, &atime, &mtime)) {
    struct timespec times[2] = {w32::files::FromFileTime(atime), w32::files::FromFileTime(mtime)};
    if (auto f = w32::files::LookupFile(out)) futimens(f->fd, times);
  }
  CloseHandle(out);
  CloseHandle(in);
  if (!ok) {
    // Nothing half-copied is left behind.
    w32::ResolvedPath now;
    DWORD e2;
    // The destination is resolved again because rd may date from before the file existed. A
    // separate error variable keeps the original cause in err.
    if (w32::ResolveWindowsPathEx(to, &now, &e2) && now.exists && !now.leaf.empty())
      unlinkat(now.dir.Get(), now.leaf.c_str(), 0);
    // A short write may leave no error code, so ERROR_WRITE_FAULT covers a zero.
    return Fail(err ? err : ERROR_WRITE_FAULT);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string a = FromAnsi(from), b = FromAnsi(to);
  return CopyFileW(a.c_str(), b.c_str(), fail_if_exists);
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  if (!to) return Fail(ERROR_INVALID_PARAMETER);
  w32::ResolvedPath rs, rd;
  struct stat ss;
  if (!ResolveExisting(from, &rs, &ss)) return FALSE;
  // An empty leaf means the drive's root folder, which has no name in a parent to rename.
  if (rs.leaf.empty()) return Fail(ERROR_ACCESS_DENIED);
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(to, &rd, &err)) return Fail(err);
  if (rd.leaf.empty()) return Fail(ERROR_ACCESS_DENIED);
  std::string target = rd.leaf;
  struct stat ds;
  bool dst_exists = rd.exists && fstat(rd.self.Get(), &ds) == 0;
  bool same = dst_exists && ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino;
  if (same) {
    // A change of letter case only: rename to the name as given.
    std::u16string wname = rd.windows;
    while (!wname.empty() && (wname.back() == u'\\')) wname.pop_back();
    // rd.leaf holds the spelling on disk, so the requested one is cut from the Windows path: with
    // "readme.txt" on disk, "C:\docs\README.TXT" gives the target "README.TXT".
    size_t bs = wname.rfind(u'\\');
    target = w32::files::ToHost(wname.substr(bs + 1));
    // The destination is the source itself, so the replacement checks must not apply.
    dst_exists = false;
  }
  if (dst_exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(ds.st_mode) || S_ISDIR(ss.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (w32::files::IsReadOnly(ds)) return Fail(ERROR_ACCESS_DENIED);
  }
  {
    // The gate lives only in this block and is released before the copy fallback, where
    // DeleteFileW creates its own.
    w32::files::ShareGate gate;
    if (!w32::files::MayDelete(rs.self.Get(), &err)) return Fail(err);
    if (dst_exists && !w32::files::MayDelete(rd.self.Get(), &err)) return Fail(err);
    // Without MOVEFILE_REPLACE_EXISTING a name taken after the look above must not be
    // replaced either (two movers to one free name: the second fails, as on Windows).
    const bool noReplace = !dst_exists && !same && !(flags & MOVEFILE_REPLACE_EXISTING);
    int r;
    if (noReplace) {
      // The kernel tests for the target and renames in one step, so a name taken meanwhile yields
      // EEXIST instead of being overwritten.
      r = renameat2(rs.dir.Get(), rs.leaf.c_str(), rd.dir.Get(), target.c_str(), RENAME_NOREPLACE);
      if (r != 0 && (errno == EINVAL || errno == ENOSYS))  // a file system without it
        r = renameat(rs.dir.Get(), rs.leaf.c_str(), rd.dir.Get(), target.c_str());
    } else {
      r = renameat(rs.dir.Get(), rs.leaf.c_str(), rd.dir.Get(), target.c_str());
    }
    if (r == 0) return TRUE;
    if (noReplace && errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // Only EXDEV, a rename between file systems, goes on to the copy fallback.
    if (errno != EXDEV) return Fail(Win32ErrorFromErrno(errno));
  }
  // CopyFileW refuses folders, so a folder cannot cross devices even with MOVEFILE_COPY_ALLOWED.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(ss.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  if (!CopyFileW(from, to, FALSE)) return FALSE;
  // The copy keeps the attributes; the original goes even when it was read-only.
  chmod(w32::files::FdPath(rs.self.Get()).c_str(), (ss.st_mode & 07777) | 0200);
  // If this deletion fails, the move reports failure although the finished copy stays at the
  // destination.
  if (!DeleteFileW(from)) return FALSE;
  return TRUE;
}

// Without MOVEFILE_REPLACE_EXISTING, an existing destination makes the move fail, except when it
// is the source itself.
BOOL WINAPI MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string a = FromAnsi(from), b = FromAnsi(to);
  return MoveFileW(a.c_str(), b.c_str());
}

BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  w32::ResolvedPath r;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(name, &r, &err)) return Fail(err);
  // Anything under this name counts, file or folder. The drive's root always exists, so mkdirat
  // never gets an empty leaf.
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (mkdirat(r.dir.Get(), r.leaf.c_str(), 0777) != 0) {
    // Another creator may take the name after resolution; the caller sees the same error as for
    // the check above.
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // The parent was open during resolution, so ENOENT here means it has been removed since.
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(Win32ErrorFromErrno(errno));
  }
  return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string w = FromAnsi(name);
  return CreateDirectoryW(w.c_str(), sa);
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR name) {
  w32::ResolvedPath r;
  struct stat st;
  if (!ResolveExisting(name, &r, &st)) return FALSE;
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (r.leaf.empty()) return Fail(ERROR_ACCESS_DENIED);
  if (w32::files::HostAttributes(w32::files::FdPath(r.self.Get()), st) & FILE_ATTRIBUTE_READONLY)
    return Fail(ERROR_ACCESS_DENIED);
  w32::files::ShareGate gate;
  DWORD err = 0;
  if (!w32::files::MayDelete(r.self.Get(), &err)) return Fail(err);
  // A folder with contents may be reported as EEXIST or ENOTEMPTY; the first is mapped here, the
  // second goes through the general conversion.
  if (unlinkat(r.dir.Get(), r.leaf.c_str(), AT_REMOVEDIR) != 0) return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string w = FromAnsi(name);
  return RemoveDirectoryW(w.c_str());
}
