// Windows path ⇄ host path resolution through the root's drive map, for every area of the
// layer that takes file names (files, modules, processes, services, INI files).
//
// Rules: a drive letter path ("C:\dir\file", "C:/dir/file", "c:dir" relative to the current
// folder when it is on that drive, else to the drive's root), a root-relative path ("\dir",
// on the current folder's drive), a relative path (from the current folder), and the prefixed
// forms "\\?\C:\...", "\??\C:\...", "\\.\C:\..." (the prefix switches off the trimming below).
// Resolution runs on descriptors: from a descriptor of the drive's folder, each component is
// opened with O_NOFOLLOW beneath the descriptor of the one before, so a folder swapped for a
// link between the check and the use can never take an operation out of the drive. The file
// area works on what resolution hands back (the descriptor of the final folder and the exact
// host name in it), never on the host path string again.
// Components are matched one by one, exactly first, then case-insensitively (Unicode simple
// case folding; the smallest host name wins when several differ only in case). Separators are
// "\" and "/"; empty components are skipped; "." stays, ".." goes up but never above the
// drive's root. Without a prefix, trailing dots and spaces of a component are dropped as
// Windows does. A symbolic link is followed only when its target lies within the drive's
// folder (else ERROR_ACCESS_DENIED): its target is read from the link's own descriptor,
// normalised against the physical folder the link sits in, and walked again from the drive's
// descriptor, component by component without following links.
// Errors: ERROR_PATH_NOT_FOUND for an empty path, ERROR_INVALID_NAME (characters < > " | ? *
// or control characters, a ':' outside the drive), ERROR_FILENAME_EXCED_RANGE (more than MAX_PATH − 1 characters
// without a prefix), ERROR_PATH_NOT_FOUND (letter without folder, missing or non-folder
// parent), ERROR_NOT_READY (no media), ERROR_UNRECOGNIZED_VOLUME (unformatted medium),
// ERROR_BAD_NETPATH (UNC paths "\\server\share\..." — no shares are served yet),
// ERROR_ACCESS_DENIED (a link leading out of the drive), ERROR_FILE_NOT_FOUND ("\\.\NAME"
// device names, which are not file paths).
// A missing final component resolves to the host path it would have (for creation).
//
// Host paths outside every mapped drive have the Windows form "\\?\unix\<host path with
// backslashes>" (for example the executable run from the build tree). That form resolves back
// only within the folder tree of the running executable (its real folder and what lies beneath);
// any other host path in it fails with ERROR_ACCESS_DENIED.
// DOS device names (NUL, CON, AUX, PRN, COM1-COM9, LPT1-LPT9, with any extension, in any case,
// trailing spaces before the extension ignored) in the final component are devices, not files:
// resolution fails for them with ERROR_FILE_NOT_FOUND (an absent device); CreateFileW opens
// NUL as the null device.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace w32 {

// An owned host descriptor (closed with the object; move-only).
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  ~HostFd() { Reset(); }
  HostFd(HostFd&& o) noexcept : fd_(o.Release()) {}
  HostFd& operator=(HostFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  WIN32_EXPORT void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Windows path → host path. On failure returns false and stores the Windows error in *error
// (error may be null). On success *error is left alone.
WIN32_EXPORT bool ResolveWindowsPath(const WCHAR* path, std::string* host, DWORD* error);
// The Windows form of an absolute host path: the drive whose folder holds it (the longest
// folder wins, then the lowest letter), else the "\\?\unix\" form. Relative input is taken
// from the host working folder.
WIN32_EXPORT std::u16string HostToWindowsPath(const std::string& host);

struct ResolvedPath {
  std::string host;         // host path (for a missing final component: where it would be)
  bool exists = false;      // the final component exists (lstat)
  bool is_dir = false;      // ... and is a folder
  bool trailing_sep = false;  // the Windows path ended in a separator
  WCHAR drive = 0;          // 'A'..'Z', 0 for the "\\?\unix\" form
  std::u16string windows;   // the normalised absolute Windows path (GetFullPathNameW form)
  std::string drive_root;   // real host folder of the drive (the executable's folder for the unix form)
  // What the operations use: the O_PATH descriptor of the folder that holds the final
  // component, the component's exact host name in it ("" when the path is the drive's folder
  // itself, which dir then is), and an O_PATH descriptor of the final component when it
  // exists (never a link).
  HostFd dir;
  std::string leaf;
  HostFd self;
};
// The full resolution, with what it learnt on the way.
WIN32_EXPORT bool ResolveWindowsPathEx(const WCHAR* path, ResolvedPath* out, DWORD* error);
// Whether the final component of a Windows name is a DOS device name; *device gets its
// upper-case name ("NUL", "COM1", ...).
WIN32_EXPORT bool IsDosDeviceName(std::u16string_view component, std::u16string* device);
// The ANSI-code-page form of ResolveWindowsPath.
WIN32_EXPORT bool ResolveAnsiPath(const char* path, std::string* host, DWORD* error);
// GetFullPathNameW's name processing without touching the file system: the absolute,
// normalised Windows path ("." and ".." applied, "/" turned into "\", trailing dots and
// spaces trimmed unless prefixed). False with *error on an invalid name.
WIN32_EXPORT bool FullWindowsPath(const WCHAR* path, std::u16string* full, DWORD* error);
// The process's current folder (a normalised Windows path ending without "\" except at a root).
WIN32_EXPORT std::u16string CurrentWindowsDirectory();

}  // namespace w32
