// A small Win32 service for the manager's and the service host's tests. Its "ImagePath"
// arguments choose what it does:
//   --pending N        N START_PENDING reports (check points 1..N, wait hint 1000) before RUNNING
//   --stop-steps N     N STOP_PENDING reports (check points 1..N, wait hint 2000) before STOPPED
//   --accept LIST      controls accepted once running: any of stop,shutdown,pause (default stop,shutdown)
//   --exit-code E      the Win32 exit code of the final STOPPED report
//   --specific S       the service-specific exit code of every report
//   --controls-always  every report, STOPPED included, claims the accepted controls
//   --start-fails E    after its START_PENDING reports, reports STOPPED with exit code E
//   --stoppable-start  its START_PENDING reports accept the stop; a stop ends the start
//   --crash            ends the process abruptly once RUNNING
//   --hang             stays START_PENDING (check point 1, wait hint 2000) without progress
//   --no-dispatcher    never calls the dispatcher (a program that is not a service)
//   --ignore-stop      takes the stop control and goes on running (reports nothing)
//   --console          registers a console handler; the shutdown control then waits (up to
//                      10 s) for the console's shutdown event, as a shutdown scan would
// Every control it receives, and every console event, is appended to
// <runtime>/scm/<name>.controls as "control=<n>" or "console=<n>".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/internal/root.h"
#include "win32/windows.h"

namespace {

int g_pending = 0, g_stop_steps = 0;
DWORD g_accept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
DWORD g_exit_code = 0;
DWORD g_specific = 0;
bool g_controls_always = false;
DWORD g_start_fails = 0;
bool g_stoppable_start = false;
bool g_crash = false;
bool g_hang = false;
bool g_ignore_stop = false;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
HANDLE g_console_seen = nullptr;
SERVICE_STATUS g_record{};
std::string g_controls_file;

void Note(const char* what, DWORD n) {
  FILE* f = std::fopen(g_controls_file.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s=%u\n", what, n);
  std::fclose(f);
}

void Report(DWORD state, DWORD checkpoint, DWORD wait_hint, DWORD exit_code = 0) {
  g_record.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_record.dwCurrentState = state;
  g_record.dwControlsAccepted =
      (g_controls_always || state == SERVICE_RUNNING || state == SERVICE_PAUSED) ? g_accept
      : g_stoppable_start && state == SERVICE_START_PENDING                       ? DWORD(SERVICE_ACCEPT_STOP)
                                                                                  : 0;
  g_record.dwWin32ExitCode = exit_code;
  g_record.dwServiceSpecificExitCode = g_specific;
  g_record.dwCheckPoint = checkpoint;
  g_record.dwWaitHint = wait_hint;
  SetServiceStatus(g_status, &g_record);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  Note("control", control);
  switch (control) {
    case SERVICE_CONTROL_SHUTDOWN:
      if (g_console_seen) WaitForSingleObject(g_console_seen, 10000);
      [[fallthrough]];
    case SERVICE_CONTROL_STOP:
      if (g_ignore_stop && control == SERVICE_CONTROL_STOP) break;
      Report(SERVICE_STOP_PENDING, 1, 3000);
      SetEvent(g_stop);
      break;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED, 0, 0);
      break;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING, 0, 0);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(g_status, &g_record);
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  return NO_ERROR;
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  Note("console", type);
  if (type == CTRL_SHUTDOWN_EVENT) SetEvent(g_console_seen);
  return TRUE;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(u"scm_test_service", Handler, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_hang) {
    Report(SERVICE_START_PENDING, 1, 2000);
    for (;;) Sleep(INFINITE);
  }
  bool stopped_while_starting = false;
  for (int i = 1; i <= g_pending && !stopped_while_starting; ++i) {
    Report(SERVICE_START_PENDING, DWORD(i), 1000);
    stopped_while_starting = WaitForSingleObject(g_stop, 200) == WAIT_OBJECT_0;
  }
  if (g_start_fails) {
    Report(SERVICE_STOPPED, 0, 0, g_start_fails);
    return;
  }
  if (stopped_while_starting) {
    Report(SERVICE_STOPPED, 0, 0, g_exit_code);
    return;
  }
  Report(SERVICE_RUNNING, 0, 0);
  if (g_crash) _exit(3);
  WaitForSingleObject(g_stop, INFINITE);
  for (int i = 1; i <= g_stop_steps; ++i) {
    Report(SERVICE_STOP_PENDING, DWORD(i + 1), 2000);
    Sleep(200);
  }
  Report(SERVICE_STOPPED, 0, 0, g_exit_code);
}

DWORD ParseAccept(const std::string& list) {
  DWORD a = 0;
  if (list.find("stop") != std::string::npos) a |= SERVICE_ACCEPT_STOP;
  if (list.find("shutdown") != std::string::npos) a |= SERVICE_ACCEPT_SHUTDOWN;
  if (list.find("pause") != std::string::npos) a |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--pending") g_pending = std::atoi(next().c_str());
    else if (a == "--stop-steps") g_stop_steps = std::atoi(next().c_str());
    else if (a == "--accept") g_accept = ParseAccept(next());
    else if (a == "--exit-code") g_exit_code = DWORD(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--specific") g_specific = DWORD(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--controls-always") g_controls_always = true;
    else if (a == "--start-fails") g_start_fails = DWORD(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--stoppable-start") g_stoppable_start = true;
    else if (a == "--crash") g_crash = true;
    else if (a == "--hang") g_hang = true;
    else if (a == "--console") console = true;
    else if (a == "--ignore-stop") g_ignore_stop = true;
    else if (a == "--no-dispatcher") return 0;
  }
  const char* name = std::getenv("ORVIK_SERVICE_NAME");
  g_controls_file = w32::RuntimeDir() + "/scm/" + (name ? name : "none") + ".controls";
  if (console) {
    g_console_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
  }
  static WCHAR service_name[] = u"scm_test_service";
  SERVICE_TABLE_ENTRYW table[] = {{service_name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return int(GetLastError());
  return 0;
}
