// A child program for the console tests.
//   console_child handle PREFIX [service]   registers a handler that sets the named event
//                                            PREFIX-<type> for each control type it gets and
//                                            answers TRUE for CTRL_C_EVENT only; "service" marks
//                                            the process a service; sets PREFIX-ready, then waits
//   console_child plain PREFIX               no handler at all; sets PREFIX-ready, then waits
//   console_child console TITLE              exits 0 when GetConsoleTitleW gives TITLE and the
//                                            console window is found by that title; 10 when
//                                            there is no console (ERROR_INVALID_HANDLE); else 1
#include <cstring>
#include <string>

#include "win32/windows.h"

namespace {

std::u16string g_prefix;

BOOL WINAPI Handler(DWORD type) {
  HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, (g_prefix + u"-" + Utf8ToUtf16(std::to_string(type))).c_str());
  if (ev) {
    SetEvent(ev);
    CloseHandle(ev);
  }
  return type == CTRL_C_EVENT;
}

int Ready() {
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (g_prefix + u"-ready").c_str());
  if (!ready) return 3;
  SetEvent(ready);
  for (;;) Sleep(INFINITE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string cmd = argv[1];
  if (cmd == "handle") {
    g_prefix = Utf8ToUtf16(argv[2]);
    if (argc >= 4 && std::strcmp(argv[3], "service") == 0) OrvikSetServiceProcess(TRUE);
    if (!SetConsoleCtrlHandler(Handler, TRUE)) return 2;
    return Ready();
  }
  if (cmd == "plain") {
    g_prefix = Utf8ToUtf16(argv[2]);
    return Ready();
  }
  if (cmd == "console") {
    WCHAR title[256];
    DWORD n = GetConsoleTitleW(title, 256);
    if (n == 0) return GetLastError() == ERROR_INVALID_HANDLE && !GetConsoleWindow() ? 10 : 1;
    if (Utf8ToUtf16(argv[2]) != title) return 1;
    return FindWindowW(nullptr, title) == GetConsoleWindow() && GetConsoleWindow() ? 0 : 1;
  }
  return 64;
}
