// orvik-sc: the service host of an installation root.
//   orvik-sc [--root DIR] start NAME [ARGS...]   start; return once the service has left
//                                                START_PENDING or its wait hints ran out: exit
//                                                0 when it runs, else "[SC] StartService FAILED"
//   orvik-sc [--root DIR] [--restarts N] run NAME [ARGS...]
//                                                the same in the foreground: Ctrl+C or SIGTERM
//                                                stop the service; ends when it has stopped. A
//                                                service process that dies is started again (at
//                                                most N times a minute, default 3; not under
//                                                systemd, whose unit restarts it)
//   orvik-sc [--root DIR] stop NAME              the stop control; waits until STOPPED (exit 1
//                                                when the service does not stop)
//   orvik-sc [--root DIR] interrogate NAME       the interrogate control
//   orvik-sc [--root DIR] shutdown NAME          the system's shutdown: CTRL_SHUTDOWN_EVENT to the
//                                                service's console handlers and the shutdown
//                                                control; waits until STOPPED, as stop
//   orvik-sc [--root DIR] query NAME             the status record; for orvik, QxFilter and
//                                                QxXPFlt also whether the filter runs
//                                                (REAL_TIME_FILTER, from its state view)
// Every command ends by printing the status record in the layout of Windows' service tool.
// Failures print "[SC] <call> FAILED <code>:" and the reason, and exit 1. Every command but
// --help refuses a folder that is not an installation root (orvik-setup makes one).
// Under systemd (NOTIFY_SOCKET set), `run` reports READY=1 once the service runs, STOPPING=1
// when it stops, and extends the start and stop time-outs by each report's wait hint.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <string>
#include <strings.h>
#include <vector>

#include "state_view.h"
#include "tooling.h"
#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

namespace {

std::u16string Wide(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

int Fail(const char* call, DWORD e) {
  const char* text = orvik::tools::Win32Message(e);
  std::printf("[SC] %s FAILED %u:\n\n%s\n\n", call, e, *text ? text : orvik::tools::ErrorText(e).c_str());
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
  std::printf("\nSERVICE_NAME: %s \n", orvik::tools::Shorten(name).c_str());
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

// The end of stop and shutdown: success only once the service has stopped. A service that is
// still running (its stop report could not be recorded, or it ignored the control) or still
// stopping when its wait hints ran out is a failure.
int StoppedOrFail(const std::string& name, const SERVICE_STATUS& st) {
  Print(name, st);
  if (st.dwCurrentState == SERVICE_STOPPED) return 0;
  std::fprintf(stderr, "orvik-sc: the service %s has not stopped: it is %s\n", orvik::tools::Shorten(name).c_str(),
               StateName(st.dwCurrentState));
  return 1;
}

// After a stop or shutdown control: waits until the service has stopped. A change of state or
// check point is progress; the wait ends when a report's wait hint (at least 3 s of the
// layer's clock, and a second of real time) passes without progress.
SERVICE_STATUS WaitStopped(SC_HANDLE h, SERVICE_STATUS st) {
  using Clock = std::chrono::steady_clock;
  DWORD start = GetTickCount();
  Clock::time_point real_start = Clock::now();
  DWORD checkpoint = st.dwCheckPoint, state = st.dwCurrentState;
  while (st.dwCurrentState != SERVICE_STOPPED) {
    DWORD wait = std::clamp<DWORD>(st.dwWaitHint / 10, 100, 10000);
    Sleep(wait);
    if (!QueryServiceStatus(h, &st)) break;
    if (st.dwCheckPoint != checkpoint || st.dwCurrentState != state) {
      checkpoint = st.dwCheckPoint;
      state = st.dwCurrentState;
      start = GetTickCount();
      real_start = Clock::now();
    } else if (GetTickCount() - start > std::max<DWORD>(st.dwWaitHint, 3000) &&
               Clock::now() - real_start > std::chrono::seconds(1)) {
      break;
    }
  }
  return st;
}

// The services that carry real-time protection: the service itself and the filter driver
// whose state view says what is protected.
bool CarriesTheFilter(const std::string& name) {
  for (const char* n : {"orvik", "QxFilter", "QxXPFlt"})
    if (strcasecmp(name.c_str(), n) == 0) return true;
  return false;
}

// After the status record of such a service: whether the filter runs, by its state view,
// which a killed service leaves behind saying "monitor=on": only a live view (its owner
// process runs, its driver is loaded) counts as running.
void PrintFilterState(const std::string& name) {
  if (!CarriesTheFilter(name)) return;
  const orvik::filter::StateView v = orvik::filter::ReadStateView(w32::RuntimeDir());
  if (v.live) {
    const std::string monitor = v.Value("monitor");
    std::printf("        REAL_TIME_FILTER   : RUNNING  (process %d, monitor %s)\n", v.ownerPid,
                monitor.empty() ? "off" : orvik::tools::Shorten(monitor).c_str());
  } else {
    std::printf("        REAL_TIME_FILTER   : NOT RUNNING  (%s)\n", v.reason.c_str());
  }
  std::fflush(stdout);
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

// A line of the status log: "<date> <time> <seq> pid=... state=<n> ... win32=<n> ...
// checkpoint=<n> waithint=<n>".
bool ParseLine(const std::string& line, LogLine* out) {
  unsigned seq, state, checkpoint, waithint, win32;
  const char* pid = std::strstr(line.c_str(), " pid=");
  const char* st = std::strstr(line.c_str(), "state=");
  const char* cp = std::strstr(line.c_str(), "checkpoint=");
  const char* wh = std::strstr(line.c_str(), "waithint=");
  const char* w32 = std::strstr(line.c_str(), "win32=");
  if (!pid || !st || !cp || !wh || !w32) return false;
  const char* seq_at = pid;
  while (seq_at > line.c_str() && seq_at[-1] != ' ') --seq_at;
  if (std::sscanf(seq_at, "%u", &seq) != 1 || std::sscanf(st, "state=%u", &state) != 1 ||
      std::sscanf(cp, "checkpoint=%u", &checkpoint) != 1 || std::sscanf(wh, "waithint=%u", &waithint) != 1 ||
      std::sscanf(w32, "win32=%u", &win32) != 1)
    return false;
  *out = LogLine{seq, state, checkpoint, waithint, win32};
  return true;
}

// Follows the status log from where it ended before the start: new complete lines in order,
// across a rotation (the old file is read to its end, then the new one from its start).
class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      struct stat st;
      if (fstat(fd_, &st) == 0) ino_ = st.st_ino;
      lseek(fd_, 0, SEEK_END);
    }
  }
  ~LogFollower() {
    if (fd_ >= 0) close(fd_);
  }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  std::vector<std::string> NewLines() {
    std::vector<std::string> lines;
    for (int round = 0; round < 2; ++round) {
      Drain(&lines);
      struct stat st;
      if (stat(path_.c_str(), &st) != 0 || (fd_ >= 0 && st.st_ino == ino_)) break;
      if (fd_ >= 0) close(fd_);  // rotated (or created): continue with the file now there
      pending_.clear();
      fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      ino_ = st.st_ino;
    }
    return lines;
  }

 private:
  void Drain(std::vector<std::string>* lines) {
    if (fd_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, size_t(n));
    size_t start = 0, nl;
    while ((nl = pending_.find('\n', start)) != std::string::npos) {
      lines->push_back(pending_.substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);  // a line still being written
  }

  std::string path_;
  int fd_ = -1;
  ino_t ino_ = 0;
  std::string pending_;
};

void PauseReal(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

// How one start of `run` ended.
struct RunEnd {
  int rc = 0;            // what `run` exits with when it ends here
  bool crashed = false;  // the process ended without reporting STOPPED itself (1067), no stop asked
};

// One start in the foreground: follows the status log, sends the stop on Ctrl+C or SIGTERM
// and waits until the service has stopped.
RunEnd RunOnce(SC_HANDLE h, const std::string& name, const std::vector<std::u16string>& args, bool* ready,
               int* handled_signals) {
  std::vector<LPCWSTR> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  LogFollower log(w32::ScmStatusLogPath(Wide(name)));  // earlier runs' lines are not this run's
  if (!StartServiceW(h, DWORD(argv.size()), argv.empty() ? nullptr : argv.data())) {
    DWORD e = GetLastError();
    if (e == ERROR_SERVICE_ALREADY_RUNNING) {
      const DWORD other = w32::ScmServiceProcessId(Wide(name));
      std::fprintf(stderr,
                   "orvik-sc: %s already runs on this installation root (process %u); no second service is "
                   "started. Stop it with: orvik-sc --root %s stop %s\n",
                   name.c_str(), other, w32::RootDir().c_str(), name.c_str());
    }
    return RunEnd{Fail("StartService", e), false};
  }
  bool stopping = false, stop_sent = false;
  DWORD pid = w32::ScmServiceProcessId(Wide(name));
  SERVICE_STATUS st{};
  for (;;) {
    // Every report the service made since the last look, in order.
    for (const std::string& line : log.NewLines()) {
      LogLine l;
      if (!ParseLine(line, &l)) continue;
      std::fprintf(stderr, "orvik-sc: %s %s checkpoint=%u waithint=%u\n", name.c_str(), StateName(l.state),
                   l.checkpoint, l.waithint);
      if (l.state == SERVICE_RUNNING && !*ready) {
        *ready = true;
        Notify("READY=1\nSTATUS=Running");
      }
      if (l.state == SERVICE_STOP_PENDING && !stopping) {
        stopping = true;
        Notify("STOPPING=1");
      }
      if ((l.state == SERVICE_START_PENDING || l.state == SERVICE_STOP_PENDING) && l.waithint)
        Notify("EXTEND_TIMEOUT_USEC=" + std::to_string(RealUs(l.waithint)));
    }
    if (!QueryServiceStatus(h, &st)) return RunEnd{Fail("QueryServiceStatus", GetLastError()), false};
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    if (g_signals.load() > *handled_signals && !stop_sent) {
      SERVICE_STATUS cs{};
      if (ControlService(h, SERVICE_CONTROL_STOP, &cs)) {
        stop_sent = true;
        *handled_signals = g_signals.load();
      } else if (GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        Fail("ControlService", GetLastError());
        *handled_signals = g_signals.load();
      }
      // Still starting: the stop goes out once it runs.
    }
    long ms = long(w32::RealNsForVirtualMs(50) / 1000000);
    PauseReal(ms < 2 ? 2 : ms > 100 ? 100 : ms);
  }
  // The service process ends right after its last report.
  for (int i = 0; pid && i < 500 && kill(pid_t(pid), 0) == 0; ++i) PauseReal(10);
  Print(name, st);
  RunEnd end{st.dwWin32ExitCode == 0 ? 0 : 1, false};
  end.crashed = !stop_sent && st.dwWin32ExitCode == ERROR_PROCESS_ABORTED;
  return end;
}

// `run`: the service in the foreground. Without systemd (no NOTIFY_SOCKET), a service process
// that ends without stopping (killed, crashed: exit code 1067) is started again, as the
// service manager's recovery action "restart the service" would, after a pause of a second
// of the layer's clock; at most `restarts_per_minute` restarts within any minute of real
// time, so that a service that cannot stay up does not loop. Under systemd the unit's
// Restart= is the recovery and `run` ends with the failure.
int Run(SC_HANDLE h, const std::string& name, const std::vector<std::u16string>& args, int restarts_per_minute) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  w32::ScmSetInheritOutput(true);
  const char* notify = std::getenv("NOTIFY_SOCKET");
  const bool under_systemd = notify && *notify;
  bool ready = false;
  int handled_signals = 0;
  std::vector<std::chrono::steady_clock::time_point> restarts;
  for (;;) {
    const RunEnd end = RunOnce(h, name, args, &ready, &handled_signals);
    if (!end.crashed || g_signals.load() > handled_signals) {
      Notify("STOPPING=1");
      return end.rc;
    }
    if (under_systemd) {
      std::fprintf(stderr, "orvik-sc: %s ended unexpectedly (exit code %u); systemd's Restart= recovers it\n",
                   name.c_str(), unsigned(ERROR_PROCESS_ABORTED));
      return end.rc;
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(restarts, [&](auto t) { return now - t >= std::chrono::minutes(1); });
    if (int(restarts.size()) >= restarts_per_minute) {
      std::fprintf(stderr,
                   "orvik-sc: %s ended unexpectedly (exit code %u) after %zu restart(s) within a minute: not "
                   "restarting it again; the machine is NOT protected\n",
                   name.c_str(), unsigned(ERROR_PROCESS_ABORTED), restarts.size());
      return end.rc;
    }
    restarts.push_back(now);
    std::fprintf(stderr, "orvik-sc: %s ended unexpectedly (exit code %u): restarting it (%zu of at most %d a minute)\n",
                 name.c_str(), unsigned(ERROR_PROCESS_ABORTED), restarts.size(), restarts_per_minute);
    Sleep(1000);
    if (g_signals.load() > handled_signals) return end.rc;  // Ctrl+C during the pause
  }
}

// The end of start: success once the service runs (or runs on paused). A start that ended
// with the service stopped, stopping (a stop came while it started) or still starting when its
// wait hints ran out is a failure, said as "[SC] StartService FAILED <code>:" with the reason:
// the service's exit code, ERROR_SERVICE_START_HANG for a start that hung, and
// ERROR_SERVICE_NOT_ACTIVE for a service that stopped without an error of its own.
int StartResult(SC_HANDLE h, const std::string& name, SERVICE_STATUS* st) {
  if (st->dwCurrentState == SERVICE_STOP_PENDING) *st = WaitStopped(h, *st);
  DWORD e = 0;
  switch (st->dwCurrentState) {
    case SERVICE_RUNNING:
    case SERVICE_PAUSED:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_CONTINUE_PENDING: break;
    case SERVICE_START_PENDING: e = ERROR_SERVICE_START_HANG; break;
    case SERVICE_STOPPED:
      e = st->dwWin32ExitCode ? st->dwWin32ExitCode : DWORD(ERROR_SERVICE_NOT_ACTIVE);
      break;
    default: e = ERROR_SERVICE_NOT_ACTIVE; break;  // still stopping
  }
  if (e) Fail("StartService", e);
  Print(name, *st);
  return e ? 1 : 0;
}

const char kUsage[] =
    "usage: orvik-sc [--root DIR] COMMAND NAME [ARGS...]\n"
    "  start NAME [ARGS...]   start the service; returns once it runs (or failed to start)\n"
    "  run NAME [ARGS...]     start it in the foreground; Ctrl+C or SIGTERM stops it; a service\n"
    "                         process that dies is started again (not under systemd)\n"
    "  stop NAME              the stop control; waits until the service has stopped\n"
    "  interrogate NAME       the interrogate control\n"
    "  shutdown NAME          the system's shutdown (console event and shutdown control)\n"
    "  query NAME             the status record\n"
    "  --root DIR             the installation root (default: ORVIK_ROOT, else ~/.orvik)\n"
    "  --restarts N           run: restarts of a service that died, at most N a minute (default 3, 0 none)\n"
    "  --help, -h             this text\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "orvik-sc: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool KnownCommand(const std::string& c) {
  for (const char* k : {"start", "run", "stop", "query", "interrogate", "shutdown"})
    if (c == k) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const char* root = nullptr;
  std::string root_store;
  int restarts = 3;
  // Options come before the command; everything after the service name is the service's.
  while (!a.empty() && a[0].rfind("-", 0) == 0) {
    if (a[0] == "--help" || a[0] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a[0] == "--root") {
      if (a.size() < 2) return Usage("--root needs a folder");
      root_store = a[1];
      a.erase(a.begin(), a.begin() + 2);
    } else if (a[0].rfind("--root=", 0) == 0) {
      root_store = a[0].substr(7);
      a.erase(a.begin());
    } else if (a[0] == "--restarts" || a[0].rfind("--restarts=", 0) == 0) {
      std::string v;
      if (a[0] == "--restarts") {
        if (a.size() < 2) return Usage("--restarts needs a number");
        v = a[1];
        a.erase(a.begin(), a.begin() + 2);
      } else {
        v = a[0].substr(11);
        a.erase(a.begin());
      }
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || n < 0 || n > 1000)
        return Usage("--restarts needs a number from 0 to 1000, not \"" + orvik::tools::Shorten(v) + "\"");
      restarts = int(n);
      continue;
    } else {
      return Usage("unknown option \"" + orvik::tools::Shorten(a[0]) + "\"");
    }
    root = root_store.c_str();
  }
  if (a.empty()) return Usage("no command given");
  const std::string cmd = a[0];
  if (!KnownCommand(cmd)) return Usage("unknown command \"" + orvik::tools::Shorten(cmd) + "\"");
  if (a.size() < 2) return Usage(cmd + " needs a service name");
  const std::string name = a[1];
  std::vector<std::u16string> args;
  for (size_t i = 2; i < a.size(); ++i) args.push_back(Wide(a[i]));
  std::string problem;
  if (!orvik::tools::UseInstallationRoot(root, &problem)) {
    std::fprintf(stderr, "orvik-sc: %s\n", problem.c_str());
    return 1;
  }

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
    PrintFilterState(name);
  } else if (cmd == "start") {
    std::vector<LPCWSTR> argv16;
    for (const auto& s : args) argv16.push_back(s.c_str());
    if (!StartServiceW(h, DWORD(argv16.size()), argv16.empty() ? nullptr : argv16.data()))
      return Fail("StartService", GetLastError());
    QueryServiceStatus(h, &st);
    st = WaitWhile(h, SERVICE_START_PENDING, st);
    rc = StartResult(h, name, &st);
  } else if (cmd == "run") {
    rc = Run(h, name, args, restarts);
  } else if (cmd == "stop" || cmd == "interrogate") {
    DWORD control = cmd == "stop" ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE;
    if (!ControlService(h, control, &st)) return Fail("ControlService", GetLastError());
    if (control == SERVICE_CONTROL_STOP) {
      st = WaitStopped(h, st);
      rc = StoppedOrFail(name, st);
    } else {
      Print(name, st);
    }
  } else {  // shutdown
    // As at a system shutdown: the console event goes out first and its handlers run on
    // their own thread while the service handles the shutdown control.
    DWORD pid = w32::ScmServiceProcessId(Wide(name));
    if (pid) OrvikRequestConsoleCtrlEvent(pid, CTRL_SHUTDOWN_EVENT);
    DWORD e = w32::ScmSendControl(Wide(name), SERVICE_CONTROL_SHUTDOWN, &st);
    if (e) return Fail("ControlService", e);
    st = WaitStopped(h, st);
    rc = StoppedOrFail(name, st);
  }
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  return rc;
}
