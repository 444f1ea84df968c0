// Windows path ⇄ host path resolution through the root's drive map, for every area of the
// layer that takes file names (files, modules, processes, services, INI files).
//
// Rules: a drive letter path ("C:\dir\file", "C:/dir/file", "c:dir" relative to the current
// folder when it is on that drive, else to the drive's root), a root-relative path ("\dir",
// on the current folder's drive), a relative path (from the current folder), and the prefixed
// forms "\\?\C:\...", "\??\C:\...", "\\.\C:\..." (the prefix switches off the trimming below).
// Components are matched one by one, exactly first, then case-insensitively (Unicode simple
// case folding; the smallest host name wins when several differ only in case). Separators are
// "\" and "/"; empty components are skipped; "." stays, ".." goes up but never above the
// drive's root. Without a prefix, trailing dots and spaces of a component are dropped as
// Windows does. A symbolic link is followed only when its target lies within the drive's
// folder (else ERROR_ACCESS_DENIED).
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
// backslashes>" (for example the executable run from the build tree), which resolves back to
// that host path; it is the one form that reaches outside the map, and only by naming a host
// path explicitly.
#pragma once

#include <string>

#include "win32/types.h"

namespace w32 {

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
  std::string drive_root;   // real host folder of the drive ("/" for the unix form)
};
// The full resolution, with what it learnt on the way.
WIN32_EXPORT bool ResolveWindowsPathEx(const WCHAR* path, ResolvedPath* out, DWORD* error);
// The ANSI-code-page form of ResolveWindowsPath.
WIN32_EXPORT bool ResolveAnsiPath(const char* path, std::string* host, DWORD* error);
// GetFullPathNameW's name processing without touching the file system: the absolute,
// normalised Windows path ("." and ".." applied, "/" turned into "\", trailing dots and
// spaces trimmed unless prefixed). False with *error on an invalid name.
WIN32_EXPORT bool FullWindowsPath(const WCHAR* path, std::u16string* full, DWORD* error);
// The process's current folder (a normalised Windows path ending without "\" except at a root).
WIN32_EXPORT std::u16string CurrentWindowsDirectory();

}  // namespace w32
