// A small shared object for the module tests: C exports, one C++ export, and a DllMain that
// counts attaches and detaches (or refuses to attach, built as testinit.dll).
#include "win32/types.h"

namespace {
int g_attached = 0;
int g_detached = 0;
}  // namespace

extern "C" {

WIN32_EXPORT int TestModAdd(int a, int b) { return a + b; }
WIN32_EXPORT int TestModAttachCount() { return g_attached; }
WIN32_EXPORT int TestModDetachCount() { return g_detached; }

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#ifdef TESTMOD_REFUSE_ATTACH
  (void)reason;
  return FALSE;
#else
  if (reason == 1) ++g_attached;
  if (reason == 0) ++g_detached;
  return TRUE;
#endif
}

}  // extern "C"
