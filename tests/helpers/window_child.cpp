// A child program for the window tests.
//   window_child own CLASS TITLE READY OUT   owns a window; sets the named event READY once it
//                                             exists; appends every posted message to the host
//                                             file OUT as "msg wparam lparam"; answers sent ones:
//                                               WM_USER+1  wParam + lParam
//                                               WM_USER+4  never (blocks for ever)
//                                               WM_USER+5  sends WM_USER+1 (wParam, 1) back to
//                                                          the window lParam, answers that + 1
//                                             WM_CLOSE ends the program with code 0
//   window_child register NAME               exits with RegisterWindowMessageW(NAME)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/windows.h"

namespace {

std::string g_out;
HANDLE g_closed = nullptr;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_USER + 1: return LRESULT(wp) + lp;
    case WM_USER + 4:
      for (;;) Sleep(INFINITE);
    case WM_USER + 5: return SendMessageW(reinterpret_cast<HWND>(lp), WM_USER + 1, wp, 1) + 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      SetEvent(g_closed);
      return 0;
    case WM_DESTROY: return 0;
    default: {
      FILE* f = std::fopen(g_out.c_str(), "a");
      if (f) {
        std::fprintf(f, "%u %llu %lld\n", msg, static_cast<unsigned long long>(wp), static_cast<long long>(lp));
        std::fclose(f);
      }
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string cmd = argv[1];
  if (cmd == "own" && argc >= 6) {
    g_out = argv[5];
    g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND w = OrvikCreateWindowW(Utf8ToUtf16(argv[2]).c_str(), Utf8ToUtf16(argv[3]).c_str(), Proc, 0);
    if (!w) return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, Utf8ToUtf16(argv[4]).c_str());
    if (!ready) return 3;
    SetEvent(ready);
    WaitForSingleObject(g_closed, INFINITE);
    return 0;
  }
  if (cmd == "register") ExitProcess(RegisterWindowMessageW(Utf8ToUtf16(argv[2]).c_str()));
  return 64;
}
