// orvik-sc: the service host of an installation root.
//   orvik-sc [--root DIR] start NAME [ARGS...]   start; return once the service has left
//                                                START_PENDING or its wait hints ran out
//   orvik-sc [--root DIR] run NAME [ARGS...]     the same in the foreground: Ctrl+C or SIGTERM
//                                                stop the service; ends when it has stopped
//   orvik-sc [--root DIR] stop NAME              the stop control; waits while STOP_PENDING
//   orvik-sc [--root DIR] interrogate NAME       the interrogate control
//   orvik-sc [--root DIR] shutdown NAME          the system's shutdown: CTRL_SHUTDOWN_EVENT to the
//                                                service's console handlers and the shutdown
//                                                control; waits while STOP_PENDING
//   orvik-sc [--root DIR] query NAME             the status record
// Every command ends by printing the status record in the layout of Windows' service tool.
// Failures print "[SC] <call> FAILED <code>:" and the reason, and exit 1.
// Under systemd (NOTIFY_SOCKET set), `run` reports READY=1 once the service runs, STOPPING=1
// when it stops, and extends the start and stop time-outs by each report's wait hint.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

namespace {

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

const char* Message(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BAD_EXE_FORMAT: return "The image is not a valid application.";
    case ERROR_DEPENDENT_SERVICES_RUNNING:
      return "A stop control has been sent to a service that other running services are dependent on.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case ERROR_CIRCULAR_DEPENDENCY: return "Circular service dependency was specified.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_DEPENDENCY_FAIL: return "The dependency service or group failed to start.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_DEPENDENCY_DELETED: return "The dependency service does not exist or has been marked for deletion.";
    default: return "";
  }
}

int Fail(const char* call, DWORD e) {
  std::printf("[SC] %s FAILED %u:\n\n%s\n\n", call, e, Message(e));
  std::fflush(stdout);
  return 1;
}

const char* TypeName(DWORD t) {
  switch (t & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_KERNEL_DRIVER: return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return "WIN32_SHARE_PROCESS";
    default: return "";
  }
}

const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "";
  }
}

void Print(const std::string& name, const SERVICE_STATUS& s) {
  std::printf("\nSERVICE_NAME: %s \n", name.c_str());
  std::printf("        TYPE               : %x  %s  %s\n", s.dwServiceType, TypeName(s.dwServiceType),
              (s.dwServiceType & SERVICE_INTERACTIVE_PROCESS) ? "(interactive)" : "");
  std::printf("        STATE              : %u  %s \n", s.dwCurrentState, StateName(s.dwCurrentState));
  std::printf("                                (%s, %s, %s)\n",
              (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
              (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
              (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode, s.dwServiceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
  std::fflush(stdout);
}

// Waits while the service stays in the pending state, the way Windows' tools do: a report
// with a new check point restarts the clock; the wait ends when the wait hint runs out.
// Under a sped-up clock a hint can be shorter than a busy machine's scheduling delay, so the
// wait also lasts at least a second of real time since the last progress.
SERVICE_STATUS WaitWhile(SC_HANDLE h, DWORD pending, SERVICE_STATUS st) {
  using Clock = std::chrono::steady_clock;
  DWORD start = GetTickCount();
  Clock::time_point real_start = Clock::now();
  DWORD checkpoint = st.dwCheckPoint;
  while (st.dwCurrentState == pending) {
    DWORD wait = st.dwWaitHint / 10;
    if (wait < 100) wait = 100;
    if (wait > 10000) wait = 10000;
    Sleep(wait);
    if (!QueryServiceStatus(h, &st)) break;
    if (st.dwCheckPoint != checkpoint) {
      checkpoint = st.dwCheckPoint;
      start = GetTickCount();
      real_start = Clock::now();
    } else if (GetTickCount() - start > std::max<DWORD>(st.dwWaitHint, 1000) &&
               Clock::now() - real_start > std::chrono::seconds(1)) {
      break;
    }
  }
  return st;
}

// ---- systemd --------------------------------------------------------------------------------

void Notify(const std::string& msg) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  socklen_t alen = socklen_t(offsetof(sockaddr_un, sun_path) + len);
  if (path[0] == '@') addr.sun_path[0] = 0;  // abstract socket
  else alen += 1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), alen);
  close(fd);
}

// Real microseconds a virtual wait hint lasts, with room for the host's own polling.
uint64_t RealUs(DWORD virtual_ms) { return w32::RealNsForVirtualMs(virtual_ms) / 1000 + 1000000; }

// ---- run ------------------------------------------------------------------------------------

std::atomic<int> g_signals{0};

void OnSignal(int) { g_signals.fetch_add(1); }

struct LogLine {
  DWORD seq = 0, state = 0, checkpoint = 0, waithint = 0, win32 = 0;
};

bool ParseLine(const std::string& line, LogLine* out) {
  unsigned seq, state, checkpoint, waithint, win32;
  const char* st = std::strstr(line.c_str(), "state=");
  const char* cp = std::strstr(line.c_str(), "checkpoint=");
  const char* wh = std::strstr(line.c_str(), "waithint=");
  const char* w32 = std::strstr(line.c_str(), "win32=");
  if (!st || !cp || !wh || !w32 || std::sscanf(line.c_str(), "%u", &seq) != 1 ||
      std::sscanf(st, "state=%u", &state) != 1 || std::sscanf(cp, "checkpoint=%u", &checkpoint) != 1 ||
      std::sscanf(wh, "waithint=%u", &waithint) != 1 || std::sscanf(w32, "win32=%u", &win32) != 1)
    return false;
  *out = LogLine{seq, state, checkpoint, waithint, win32};
  return true;
}

void PauseReal(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

int Run(SC_HANDLE h, const std::string& name, const std::vector<std::u16string>& args) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  w32::ScmSetInheritOutput(true);
  std::vector<LPCWSTR> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (!StartServiceW(h, DWORD(argv.size()), argv.empty() ? nullptr : argv.data())) {
    DWORD e = GetLastError();
    return Fail("StartService", e);
  }
  std::string log_path = w32::ScmStatusLogPath(Wide(name));
  std::streamoff read_to = 0;
  bool ready = false, stopping = false, stop_sent = false;
  int handled_signals = 0;
  DWORD pid = w32::ScmServiceProcessId(Wide(name));
  SERVICE_STATUS st{};
  for (;;) {
    // Every report the service made since the last look, in order.
    std::ifstream log(log_path);
    log.seekg(read_to);
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // a line still being written
      read_to = log.tellg();
      LogLine l;
      if (!ParseLine(line, &l)) continue;
      std::fprintf(stderr, "orvik-sc: %s %s checkpoint=%u waithint=%u\n", name.c_str(), StateName(l.state),
                   l.checkpoint, l.waithint);
      if (l.state == SERVICE_RUNNING && !ready) {
        ready = true;
        Notify("READY=1\nSTATUS=Running");
      }
      if (l.state == SERVICE_STOP_PENDING && !stopping) {
        stopping = true;
        Notify("STOPPING=1");
      }
      if ((l.state == SERVICE_START_PENDING || l.state == SERVICE_STOP_PENDING) && l.waithint)
        Notify("EXTEND_TIMEOUT_USEC=" + std::to_string(RealUs(l.waithint)));
    }
    if (!QueryServiceStatus(h, &st)) return Fail("QueryServiceStatus", GetLastError());
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    if (g_signals.load() > handled_signals && !stop_sent) {
      SERVICE_STATUS cs{};
      if (ControlService(h, SERVICE_CONTROL_STOP, &cs)) {
        stop_sent = true;
        handled_signals = g_signals.load();
      } else if (GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        Fail("ControlService", GetLastError());
        handled_signals = g_signals.load();
      }
      // Still starting: the stop goes out once it runs.
    }
    long ms = long(w32::RealNsForVirtualMs(50) / 1000000);
    PauseReal(ms < 2 ? 2 : ms > 100 ? 100 : ms);
  }
  if (!stopping) Notify("STOPPING=1");
  // The service process ends right after its last report.
  for (int i = 0; pid && i < 500 && kill(pid_t(pid), 0) == 0; ++i) PauseReal(10);
  Print(name, st);
  return st.dwWin32ExitCode == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: orvik-sc [--root DIR] start|stop|query|interrogate|shutdown|run NAME [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "--root") {
    OrvikSetRoot(a[1].c_str());
    a.erase(a.begin(), a.begin() + 2);
  } else if (!a.empty() && a[0].rfind("--root=", 0) == 0) {
    OrvikSetRoot(a[0].substr(7).c_str());
    a.erase(a.begin());
  }
  if (a.size() < 2) return Usage();
  const std::string cmd = a[0], name = a[1];
  std::vector<std::u16string> args;
  for (size_t i = 2; i < a.size(); ++i) args.push_back(Wide(a[i]));
  if (cmd != "start" && cmd != "run" && cmd != "stop" && cmd != "query" && cmd != "interrogate" && cmd != "shutdown")
    return Usage();

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return Fail("OpenSCManager", GetLastError());
  DWORD access = cmd == "query" ? SERVICE_QUERY_STATUS : (SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP |
                                                          SERVICE_INTERROGATE);
  SC_HANDLE h = OpenServiceW(scm, Wide(name).c_str(), access);
  if (!h) return Fail("OpenService", GetLastError());
  int rc = 0;
  SERVICE_STATUS st{};
  if (cmd == "query") {
    if (!QueryServiceStatus(h, &st)) return Fail("QueryServiceStatus", GetLastError());
    Print(name, st);
  } else if (cmd == "start") {
    std::vector<LPCWSTR> argv16;
    for (const auto& s : args) argv16.push_back(s.c_str());
    if (!StartServiceW(h, DWORD(argv16.size()), argv16.empty() ? nullptr : argv16.data()))
      return Fail("StartService", GetLastError());
    QueryServiceStatus(h, &st);
    st = WaitWhile(h, SERVICE_START_PENDING, st);
    Print(name, st);
    rc = st.dwCurrentState == SERVICE_START_PENDING || st.dwCurrentState == SERVICE_STOPPED ? 1 : 0;
  } else if (cmd == "run") {
    rc = Run(h, name, args);
  } else if (cmd == "stop" || cmd == "interrogate") {
    DWORD control = cmd == "stop" ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE;
    if (!ControlService(h, control, &st)) return Fail("ControlService", GetLastError());
    if (control == SERVICE_CONTROL_STOP) st = WaitWhile(h, SERVICE_STOP_PENDING, st);
    Print(name, st);
  } else {  // shutdown
    // As at a system shutdown: the console event goes out first and its handlers run on
    // their own thread while the service handles the shutdown control.
    DWORD pid = w32::ScmServiceProcessId(Wide(name));
    if (pid) OrvikRequestConsoleCtrlEvent(pid, CTRL_SHUTDOWN_EVENT);
    DWORD e = w32::ScmSendControl(Wide(name), SERVICE_CONTROL_SHUTDOWN, &st);
    if (e) return Fail("ControlService", e);
    st = WaitWhile(h, SERVICE_STOP_PENDING, st);
    Print(name, st);
  }
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  return rc;
}
