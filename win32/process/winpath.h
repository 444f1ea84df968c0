// Windows path <-> host path for the process area, through the file area's resolver.
#pragma once

#include <string>

#include "win32/types.h"

namespace w32 {

// Host path of a Windows path within the root's drive map (a host path beginning with '/' is
// taken as it is). False with the Windows error when it cannot be resolved.
bool WinToHost(const std::u16string& path, std::string* host, DWORD* error);
// The Windows form of a host path.
std::u16string HostToWin(const std::string& host);

}  // namespace w32
