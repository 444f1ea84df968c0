// Shared with the session and network areas: the emulated Windows version, registry string
// reads, and the names of this computer and of the process's account.
#pragma once

#include <string>

#include "win32/sysinfo.h"
#include "win32/types.h"

namespace w32 {

struct OsVersion {
  DWORD major = 5;
  DWORD minor = 1;
  DWORD build = 2600;
  std::u16string csd;
  WORD sp_major = 0;
  WORD suite = 0;
  DWORD product_type = VER_NT_WORKSTATION;
};

// The version the root's registry describes, defaults for what is missing.
OsVersion CurrentOsVersion();
// A string value (REG_SZ, REG_EXPAND_SZ; REG_MULTI_SZ with its NULs); false when missing.
bool ReadRegString(HKEY root, const WCHAR* key, const WCHAR* value, std::u16string* out);
std::u16string ComputerName();
std::u16string UserName();

}  // namespace w32
