// Internal helpers shared by the file, drive and module areas: text conversions and case
// folding for file names, the Windows size rules of string results, host attribute and time
// translation, and the share-mode table. Not part of the layer's API.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "win32/codepage.h"
#include "win32/hostname.h"
#include "win32/internal/path.h"
#include "win32/errors.h"
#include "win32/text.h"
#include "win32/types.h"

namespace w32::files {

// File names: UTF-16 on the Windows side, bytes (UTF-8 as far as they are) on the host, in the
// one reversible Windows form of win32/hostname.h.
inline std::string ToHost(std::u16string_view s) { return WindowsNameToHost(s); }
inline std::u16string FromHost(std::string_view s) { return HostNameToWindows(s); }
inline std::u16string FromAnsi(const char* s) { return s ? MultiByteToUtf16(s, CP_ACP) : std::u16string(); }
inline std::string ToAnsi(std::u16string_view s) { return Utf16ToMultiByte(s, CP_ACP); }

// Case folding of names as the Windows file system compares them (simple upper case).
inline char16_t Fold(char16_t c) { return ToUpperW(c); }
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);

// Windows' usual size rule for string results: when s fits (with its terminator) it is copied
// and its length returned; otherwise the size needed, terminator included, is returned and
// the buffer is left alone.
DWORD CopyOutW(std::u16string_view s, LPWSTR buf, DWORD size);
DWORD CopyOutA(std::string_view s, LPSTR buf, DWORD size);

// FILETIME ⇄ host time.
FILETIME ToFileTime(const struct timespec& ts);
struct timespec FromFileTime(const FILETIME& ft);

// DOS attributes of a host file (st from stat of path).
DWORD HostAttributes(const std::string& path, const struct stat& st);
// Applies attributes (READONLY through the mode, the rest through user.DOSATTRIB).
bool SetHostAttributes(const std::string& path, const struct stat& st, DWORD attrs, DWORD* error);
// Attribute bits kept in user.DOSATTRIB.
constexpr DWORD kKeptAttributes = 0x00000002u | 0x00000004u | 0x00000020u | 0x00000100u | 0x00001000u | 0x00002000u;
bool IsReadOnly(const struct stat& st);

// Share modes: the access and share sets of one open, recorded as open-file-description locks
// on the file itself so that every process of the host sees them.
struct ShareSet {
  bool read = false, write = false, del = false;         // access asked for
  bool deny_read = false, deny_write = false, deny_del = false;
  bool Empty() const { return !read && !write && !del; }
};
ShareSet MakeShareSet(DWORD access, DWORD share);
// Serialises share checks of the root (process mutex + flock on a file of the root).
class ShareGate {
 public:
  ShareGate();
  ~ShareGate();
  ShareGate(const ShareGate&) = delete;
  ShareGate& operator=(const ShareGate&) = delete;

 private:
  int fd_ = -1;
};
// What one handle recorded (RecordShare), to be released when it closes.
struct ShareToken {
  uint64_t dev = 0, ino = 0;
  uint8_t bits = 0;
  bool recorded = false;
};
// Under a gate: does an open with set s conflict with the opens recorded on the file (any
// process)? False with ERROR_SHARING_VIOLATION on a conflict.
bool CheckShare(int fd, const ShareSet& s);
// Under a gate: records s for the file open as fd (data access needs a descriptor that can
// be reopened for reading, or is readable itself).
bool RecordShare(int fd, const ShareSet& s, ShareToken* token);
// Releases what a handle recorded (on close; no gate needed).
void ReleaseShare(ShareToken* token);
// Whether the file or folder open as object (any descriptor, O_PATH too) may be deleted or
// renamed now (nobody denies delete). Must run under a gate. True when it cannot be opened to
// check.
bool MayDelete(int object, DWORD* error);

// Windows wildcard match ("*", "?", DOS rules for dots), case-insensitive.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

// The entry of the host folder open as dirfd whose name equals name case-insensitively (the
// smallest host name when several do).
bool FindNoCaseAt(int dirfd, std::u16string_view name, std::string* found);
// The same in the host folder dir.
bool FindNoCase(const std::string& dir, std::u16string_view name, std::string* found);

// "/proc/self/fd/N" (and ".../leaf"): a path that reaches exactly the object of a descriptor,
// for the host calls that take only paths (extended attributes, mode, times).
std::string FdPath(int fd);
std::string FdPath(int dirfd, const std::string& leaf);
// Opens the final component of a resolution (openat beneath r.dir, never following a link; the
// drive's folder itself when r.leaf is empty). A host descriptor or -1 with errno.
int OpenResolved(const ResolvedPath& r, int flags, mode_t mode = 0);

// Characters Windows refuses in a file name component.
bool IsValidComponent(std::u16string_view name);

}  // namespace w32::files
