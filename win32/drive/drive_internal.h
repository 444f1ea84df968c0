// Internal interface of the drive store for the path resolver and the file area.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win32/drive.h"

namespace w32::drives {

// Letters with a host folder that exists, as (upper-case letter, real host folder).
std::vector<std::pair<WCHAR, std::string>> MappedFolders();
// 'A'..'Z' for a valid letter in either case, else 0.
WCHAR NormaliseLetter(WCHAR letter);
// The host file of the boot-sector image of a letter / partition-table image of a disk.
std::string BootImagePath(WCHAR letter);
std::string DiskImagePath(DWORD disk);

}  // namespace w32::drives
