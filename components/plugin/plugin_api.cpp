// The plug-in framework: control flags read from its own registry key.
#include "plugin_api.h"

#include <atomic>

#include "win32/windows.h"

namespace {
std::atomic<int> g_initCount{0};
}

int plgin_ApiInit(void) {
  ++g_initCount;
  return 1;
}

DWORD plgin_MainGetCtrlFlag(int product) {
  WCHAR name[32];
  if (product == 1)
    StringCchCopyW(name, 32, u"MainCtrlFlag");
  else
    StringCchPrintfW(name, 32, u"CtrlFlag%d", product);
  HKEY key = nullptr;
  DWORD flags = 1;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPlugInKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD value = 0, type = 0, size = sizeof value;
    // A value of another type or size leaves the default of 1, as flags is assigned only when all
    // three tests pass.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value)
      flags = value;
    RegCloseKey(key);
  }
  return flags;
}

int plgin_ApiDeInit(void) {
  int n = g_initCount.load();
  // A failed exchange reloads n, so the count never drops below zero. After a successful one n
  // still holds the old count, hence the result 1.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? 1 : 0;
}
