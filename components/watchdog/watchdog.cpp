// The watchdog library: registrations as volatile registry values.
#include "watchdog.h"

#include <string>

#include "win32/windows.h"

namespace {

// File name of the calling program, the name of its registration.
std::u16string ProgramName() {
  WCHAR path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut, so its end cannot be used as the file name.
  if (n == 0 || n >= MAX_PATH) return u"unknown";
  std::u16string p(path, n);
  const size_t slash = p.rfind(u'\\');
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int C_RegWatchDog_Vta(void) {
  HKEY parent = nullptr, key = nullptr;
  DWORD disposition = 0;
  // The parent is made first as a lasting key, so that only the key below it is volatile.
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWatchDogKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &parent, &disposition);
  if (r != ERROR_SUCCESS) return r;
  RegCloseKey(parent);
  r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWatchDogRegisteredKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &key, &disposition);
  if (r != ERROR_SUCCESS) return r;
  const DWORD pid = GetCurrentProcessId();
  // Registering again under the same file name replaces the process id.
  r = RegSetValueExW(key, ProgramName().c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
  return r;
}

int C_UnRegWatchDog_Vta(void) {
  HKEY key = nullptr;
  // Opens without creating, so unregistering leaves no new key behind; a missing key or value
  // comes back as the registry error.
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWatchDogRegisteredKey, 0, KEY_SET_VALUE, &key);
  if (r != ERROR_SUCCESS) return r;
  r = RegDeleteValueW(key, ProgramName().c_str());
  RegCloseKey(key);
  return r;
}
