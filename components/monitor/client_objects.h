// What the stand-ins of the client's programs (Popsnare.exe, BrxNT) share: the Windows version
// rules of the service's named objects, and objects every session can open.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "win32/internal/root.h"
#include "win32/windows.h"

namespace client {

inline bool Version(DWORD* major, DWORD* minor) {
  OSVERSIONINFOW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
  *major = v.dwMajorVersion;
  *minor = v.dwMinorVersion;
  return true;
}
inline bool IsWin2000OrLater() {
  DWORD major = 0, minor = 0;
  return Version(&major, &minor) && major >= 5;
}
inline bool IsWinXPOrLater() {
  DWORD major = 0, minor = 0;
  return Version(&major, &minor) && (major > 5 || (major == 5 && minor > 0));
}
// The Windows 2000 rule: "Global\" on Windows 2000 and later.
inline std::u16string Win2000Name(const char16_t* base) {
  return IsWin2000OrLater() ? std::u16string(u"Global\\") + base : std::u16string(base);
}

// Security attributes with a null DACL: every user and session may open the object.
struct OpenToAll {
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa;
  OpenToAll() {
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    sa = {sizeof sa, &sd, FALSE};
  }
};

inline HANDLE SharedEvent(const char16_t* name) {
  OpenToAll all;
  return CreateEventW(&all.sa, TRUE, FALSE, name);
}

// Whether the root's windows belong to another user than this process's (a program of a user's
// session on a root the service's user laid out): its windows cannot be made there, while the
// named objects, open to every user, still can.
inline bool WindowsOfAnotherUser() {
  struct stat run;
  return geteuid() != 0 && stat(w32::RuntimeDir().c_str(), &run) == 0 && run.st_uid != geteuid();
}

}  // namespace client
