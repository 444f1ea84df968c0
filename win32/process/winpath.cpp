// Bridges the process area to the file area's path resolver.
#include "winpath.h"

#include "win32/errors.h"
#include "win32/internal/path.h"
#include "win32/text.h"

namespace w32 {

bool WinToHost(const std::u16string& path, std::string* host, DWORD* error) {
  if (!path.empty() && path[0] == u'/') {
    *host = Utf16ToUtf8(std::u16string_view(path));
    return true;
  }
  return ResolveWindowsPath(path.c_str(), host, error);
}

std::u16string HostToWin(const std::string& host) { return HostToWindowsPath(host); }

}  // namespace w32
