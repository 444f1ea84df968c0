// Loading of the plug-in framework and watchdog libraries from the program folder.
#include "service/outside.h"

#include <mutex>

#include "platform/helpers.h"

namespace {

// Held during the library calls as well, so no library is unloaded while another thread is inside
// one of its entries. An entry must therefore not call back into these functions.
std::mutex g_lock;
HMODULE g_hPlugIn = nullptr;
HMODULE g_hDog = nullptr;

// The name is appended without a separator, so the folder has to end in a backslash. A path that
// does not fit gives null instead of a shortened name.
HMODULE LoadFromProgramFolder(const WCHAR* name) {
  WCHAR path[MAX_PATH];
  if (!GetProgramFolder(path, MAX_PATH) || FAILED(StringCchCatW(path, MAX_PATH, name))) return nullptr;
  return LoadLibraryW(path);
}

template <class Fn>
Fn Entry(HMODULE lib, const char* name) {
  return lib ? GetProcAs<Fn>(lib, name) : nullptr;
}

}  // namespace

int plgin_ApiInit() {
  std::lock_guard lock(g_lock);
  if (!g_hPlugIn) g_hPlugIn = LoadFromProgramFolder(u"VtaPlugInAPI.dll");
  auto fn = Entry<int (*)()>(g_hPlugIn, "plgin_ApiInit");
  return fn ? fn() : 0;
}

// Does not load the library itself: before plgin_ApiInit and after plgin_ApiDeInit the answer is
// 0.
DWORD plgin_MainGetCtrlFlag(int product) {
  std::lock_guard lock(g_lock);
  auto fn = Entry<DWORD (*)(int)>(g_hPlugIn, "plgin_MainGetCtrlFlag");
  return fn ? fn(product) : 0;
}

int plgin_ApiDeInit() {
  std::lock_guard lock(g_lock);
  if (!g_hPlugIn) return 0;
  auto fn = Entry<int (*)()>(g_hPlugIn, "plgin_ApiDeInit");
  const int r = fn ? fn() : 0;
  FreeLibrary(g_hPlugIn);
  g_hPlugIn = nullptr;
  return r;
}

int C_RegWatchDog_Vta() {
  std::lock_guard lock(g_lock);
  if (!g_hDog) g_hDog = LoadFromProgramFolder(u"VtaDog.dll");
  auto fn = Entry<int (*)()>(g_hDog, "C_RegWatchDog_Vta");
  return fn ? fn() : -1;
}

// Loads the library when it is not held, so a registration can be withdrawn without a preceding
// C_RegWatchDog_Vta call.
int C_UnRegWatchDog_Vta() {
  std::lock_guard lock(g_lock);
  if (!g_hDog) g_hDog = LoadFromProgramFolder(u"VtaDog.dll");
  auto fn = Entry<int (*)()>(g_hDog, "C_UnRegWatchDog_Vta");
  const int r = fn ? fn() : -1;
  if (g_hDog) {
    FreeLibrary(g_hDog);
    g_hDog = nullptr;
  }
  return r;
}
