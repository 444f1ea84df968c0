// Path forms (short, long, full), the current folder, the temporary folder and file names,
// free space and the error mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "files_internal.h"
#include "win32/clock.h"
#include "win32/file.h"
#include "win32/internal/path.h"
#include "win32/sync.h"

namespace w32 {
// Answers questions about paths and volumes, mostly by passing the caller's name through the
// shared resolver and copying text out under the Windows size rule. The string calls return 0 on
// failure with the last error set, while a buffer that is too small yields the size needed
// instead. GetTempPath supplies a folder that GetTempFileNameW can take as its path, and the
// latter claims a name by creating the file. The current folder is kept elsewhere and set through
// this declaration; the error mode and the counter for temporary names are held here, both atomic
// and shared by the whole process.
void SetCurrentWindowsDirectory(const std::u16string& dir);  // path.cpp
}

namespace {

using w32::files::CopyOutW;

DWORD Fail0(DWORD code) {
  SetLastError(code);
  return 0;
}

// The long name as given when it exists; the resolver's error otherwise.
DWORD ExistingAsGiven(LPCWSTR in, LPWSTR out, DWORD cch) {
  if (!in) return Fail0(ERROR_INVALID_PARAMETER);
  w32::ResolvedPath r;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(in, &r, &err)) return Fail0(err);
  if (!r.exists) return Fail0(ERROR_FILE_NOT_FOUND);
  std::u16string s(in);  // copy first: out may be the same buffer
  return CopyOutW(s, out, cch);
}

}  // namespace

// No separate short form is produced: an existing path comes back exactly as it was passed in,
// here and in GetLongPathNameW.
DWORD WINAPI GetShortPathNameW(LPCWSTR long_path, LPWSTR short_path, DWORD cch) {
  return ExistingAsGiven(long_path, short_path, cch);
}

DWORD WINAPI GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD cch) {
  return ExistingAsGiven(short_path, long_path, cch);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD n, LPWSTR buf, LPWSTR* file_part) {
  if (!name) return Fail0(ERROR_INVALID_PARAMETER);
  if (!*name) return Fail0(ERROR_INVALID_NAME);
  std::u16string full;
  DWORD err = 0;
  if (!w32::FullWindowsPath(name, &full, &err)) return Fail0(err);
  DWORD r = CopyOutW(full, buf, n);
  // The two are equal only when the text was copied; a short buffer yields size + 1. "C:\a\b.txt"
  // has 10 characters: with room for 11 the result is 10 and file_part points at buf + 5, with
  // room for 10 the result is 11 and file_part is left alone. A path ending in a backslash has no
  // file part and gives null.
  if (file_part && r == full.size()) {
    size_t cut = full.rfind(u'\\');
    *file_part = (cut == std::u16string::npos || cut + 1 == full.size()) ? nullptr : buf + cut + 1;
  }
  return r;
}

DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD n, LPSTR buf, LPSTR* file_part) {
  if (!name) return Fail0(ERROR_INVALID_PARAMETER);
  if (!*name) return Fail0(ERROR_INVALID_NAME);
  std::u16string w = w32::files::FromAnsi(name), full;
  DWORD err = 0;
  if (!w32::FullWindowsPath(w.c_str(), &full, &err)) return Fail0(err);
  // Converted before the cut is sought, so that the offset counts ANSI bytes of buf, not UTF-16
  // units.
  std::string a = w32::files::ToAnsi(full);
  DWORD r = w32::files::CopyOutA(a, buf, n);
  if (file_part && r == a.size()) {
    size_t cut = a.rfind('\\');
    *file_part = (cut == std::string::npos || cut + 1 == a.size()) ? nullptr : buf + cut + 1;
  }
  return r;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD n, LPWSTR buf) { return CopyOutW(w32::CurrentWindowsDirectory(), buf, n); }

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR name) {
  w32::ResolvedPath r;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(name, &r, &err)) {
    SetLastError(err);
    return FALSE;
  }
  if (!r.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!r.is_dir) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  std::u16string w = r.windows;
  // "C:\dir\" is stored as "C:\dir", but "C:\" has just 3 characters and keeps its backslash,
  // without which it would no longer name the root.
  if (w.size() > 3 && w.back() == u'\\') w.pop_back();
  w32::SetCurrentWindowsDirectory(w);
  return TRUE;
}

namespace {

// TMP is tried before TEMP; a value that is unset, empty, without a drive or not resolvable passes
// the turn on, and the Windows folder is the last resort. The result ends in a backslash, so a
// file name can be appended directly.
std::u16string TempPath() {
  for (const char* var : {"TMP", "TEMP"}) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    std::u16string w = w32::files::FromAnsi(v);
    // Host-style values (TMP=/tmp) are not Windows paths.
    bool windows = w.size() >= 3 && w[1] == u':' && (w[2] == u'\\' || w[2] == u'/');
    if (!windows) continue;
    std::u16string full;
    DWORD err;
    if (!w32::FullWindowsPath(w.c_str(), &full, &err)) continue;
    if (full.back() != u'\\') full += u"\\";
    return full;
  }
  const struct {
    const char16_t* name;
    mode_t mode;
  } folders[] = {{u"C:\\WINDOWS", 0755}, {u"C:\\WINDOWS\\Temp", 0777}};
  // The parent comes first because mkdirat makes one level at a time. The modes are still subject
  // to the umask, and the path is returned whether or not the folders could be made.
  for (const auto& f : folders) {
    w32::ResolvedPath r;
    DWORD err = 0;
    if (!w32::ResolveWindowsPathEx(f.name, &r, &err)) break;
    if (!r.exists) mkdirat(r.dir.Get(), r.leaf.c_str(), f.mode);
  }
  return u"C:\\WINDOWS\\Temp\\";
}

}  // namespace

DWORD WINAPI GetTempPathW(DWORD n, LPWSTR buf) { return CopyOutW(TempPath(), buf, n); }

DWORD WINAPI GetTempPathA(DWORD n, LPSTR buf) { return w32::files::CopyOutA(w32::files::ToAnsi(TempPath()), buf, n); }

// A nonzero unique just builds the name, without touching the disk. With zero, a free number is
// searched for and the file is left behind, empty, to hold the name.
UINT WINAPI GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR out) {
  if (!path || !out) return Fail0(ERROR_INVALID_PARAMETER);
  std::u16string base(path);
  if (base.empty() || (base.back() != u'\\' && base.back() != u'/')) base += u"\\";
  if (prefix) base += std::u16string(prefix).substr(0, 3);
  // The 9 covers up to four hex digits, ".TMP" and the terminator. With MAX_PATH at 260, a base of
  // 251 characters just fits.
  if (base.size() + 9 > MAX_PATH) return Fail0(ERROR_BUFFER_OVERFLOW);
  auto name_for = [&](UINT u) {
    // The number is not padded: 0x1A gives "1A.TMP".
    std::u16string s = base + w32::files::FromHost(FormatA("%X", u)) + u".TMP";
    return s;
  };
  if (unique) {
    // Only the low 16 bits count: 0x12345 gives "2345.TMP" and returns 0x2345.
    std::u16string s = name_for(unique & 0xFFFFu);
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return unique & 0xFFFFu;
  }
  w32::ResolvedPath dir;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(path, &dir, &err) || !dir.exists || !dir.is_dir) return Fail0(ERROR_DIRECTORY);
  // Seeded from process id and tick count so that processes tend to start at different numbers;
  // the atomic step gives threads of one process different ones.
  static std::atomic<UINT> counter{static_cast<UINT>(getpid()) ^ static_cast<UINT>(GetTickCount())};
  for (int i = 0; i < 0x10000; ++i) {
    UINT u = counter.fetch_add(1) & 0xFFFFu;
    // Zero is the failure result, so it cannot serve as a number.
    if (u == 0) continue;
    std::u16string s = name_for(u);
    // CREATE_NEW tests and creates in one step, so two callers cannot both win the same name.
    HANDLE h = CreateFileW(s.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      std::copy(s.begin(), s.end(), out);
      out[s.size()] = 0;
      // Clears the error that earlier collisions in this loop may have left.
      SetLastError(ERROR_SUCCESS);
      return u;
    }
    DWORD e = GetLastError();
    // A taken name moves on to the next number. Other errors would recur for each name, so the
    // loop ends with CreateFileW's error still set.
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_SHARING_VIOLATION) return 0;
  }
  return Fail0(ERROR_FILE_EXISTS);
}

BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER avail, PULARGE_INTEGER total, PULARGE_INTEGER free_total) {
  std::u16string d = dir ? std::u16string(dir) : w32::CurrentWindowsDirectory();
  w32::ResolvedPath r;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(d.c_str(), &r, &err)) {
    SetLastError(err);
    return FALSE;
  }
  if (!r.exists || !r.is_dir) {
    SetLastError(r.exists ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs vs;
  if (fstatvfs(r.self.Get(), &vs) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // statvfs counts blocks in units of f_frsize; f_bsize steps in when that is zero. 1000 blocks of
  // 4096 bytes make 4,096,000 bytes.
  uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users, which f_bfree below includes, so
  // avail can be smaller than free_total.
  if (avail) avail->QuadPart = static_cast<uint64_t>(vs.f_bavail) * unit;
  if (total) total->QuadPart = static_cast<uint64_t>(vs.f_blocks) * unit;
  if (free_total) free_total->QuadPart = static_cast<uint64_t>(vs.f_bfree) * unit;
  return TRUE;
}

BOOL WINAPI GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER avail, PULARGE_INTEGER total, PULARGE_INTEGER free_total) {
  // Null must stay null to mean the current folder; FromAnsi would turn it into an empty path.
  if (!dir) return GetDiskFreeSpaceExW(nullptr, avail, total, free_total);
  std::u16string w = w32::files::FromAnsi(dir);
  return GetDiskFreeSpaceExW(w.c_str(), avail, total, free_total);
}

namespace {
std::atomic<UINT> g_error_mode{0};
}

// The exchange stores the new mode and returns the previous one in a single step, so a caller can
// put it back later.
UINT WINAPI SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }
UINT WINAPI GetErrorMode(void) { return g_error_mode.load(); }
