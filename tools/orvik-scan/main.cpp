// orvik-scan: what an administrator types instead of editing the registry by hand.
//   orvik-scan [--root DIR] now [--no-wait]   request Scan Now and follow it to its end
//   orvik-scan [--root DIR] stop              stop the running on-demand scan
//   orvik-scan [--root DIR] status            the service, the running scan, the last scan
// The request is the real-time key's "Remote" = 1 (the service's registry watcher starts the
// scan), the stop its "StopRemote" = 1 ("StopSchedule" = 1 for a scheduled scan); progress and
// results come from the "Scan Status" key the scan threads keep. The service counts as running
// only when the service control manager finds its process alive, never from a record a killed
// service left behind. Exit status: 0 clean (or done), 1 detections found, 2 error.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scan/scan_status.h"
#include "tooling.h"
#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tools = orvik::tools;

constexpr int kClean = 0, kFound = 1, kError = 2;
constexpr const WCHAR* kRealTimeKey =
    u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Real Time Scan Configuration";
// Real time the service gets to take up a request (its watcher wakes at once; a scheduled scan
// it pre-empts adds a few seconds) and to end a scan after a stop request.
constexpr auto kStartBound = std::chrono::seconds(90);
constexpr auto kStopBound = std::chrono::seconds(120);
constexpr auto kPoll = std::chrono::milliseconds(100);

const char kUsage[] =
    "Usage: orvik-scan [--root DIR] now [--no-wait]   request Scan Now and follow it to its end\n"
    "       orvik-scan [--root DIR] stop              stop the running on-demand scan\n"
    "       orvik-scan [--root DIR] status            the service, the running scan and the last scan\n"
    "--root DIR: the installation root (default: ORVIK_ROOT, else ~/.orvik).\n"
    "--no-wait: return once the service has started the scan.\n"
    "Exit status: 0 clean, 1 detections found, 2 error (service not running, no root, no access).\n";

std::atomic<bool> g_interrupted{false};
void OnInterrupt(int) { g_interrupted = true; }

int Error(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "orvik-scan: %s\n", text.c_str());
  return kError;
}

// ---- The service --------------------------------------------------------------------------

struct Service {
  bool running = false;  // RUNNING, its process alive (the service control manager judges that)
  DWORD pid = 0;
  std::string state;     // words for the status line
};

Service QueryService() {
  Service s;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) {
    s.state = "the service control manager cannot be reached: " + tools::ErrorText(GetLastError());
    return s;
  }
  SC_HANDLE h = OpenServiceW(scm, u"orvik", SERVICE_QUERY_STATUS);
  if (!h) {
    s.state = "the service cannot be opened: " + tools::ErrorText(GetLastError());
    CloseServiceHandle(scm);
    return s;
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
    s.state = "its status cannot be read: " + tools::ErrorText(GetLastError());
  } else if (st.dwCurrentState == SERVICE_RUNNING) {
    s.running = true;
    s.pid = st.dwProcessId;
    s.state = "running (process " + std::to_string(st.dwProcessId) + ")";
  } else {
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: s.state = "stopped"; break;
      case SERVICE_START_PENDING: s.state = "starting"; break;
      case SERVICE_STOP_PENDING: s.state = "stopping"; break;
      default: s.state = "state " + std::to_string(st.dwCurrentState); break;
    }
  }
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  return s;
}

// ---- The status values --------------------------------------------------------------------

struct Status {
  bool present = false;  // the key exists: some scan has run since the root was made
  DWORD run = 0, type = 0, running = 0, pid = 0, files = 0, detections = 0, stopped = 0;
  std::string start, end, folder;
  // The run has ended ("EndTime" comes before "Running" 0; a beginning run has none).
  bool Ended() const { return !running && !end.empty(); }
  // The record is of a run of the live service that has not ended (or is beginning).
  bool Live(const Service& s) const { return present && !Ended() && s.running && pid == s.pid; }
};

DWORD Dword(HKEY key, const WCHAR* name) {
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return 0;
  return v;
}

std::string Text(HKEY key, const WCHAR* name) {
  std::vector<WCHAR> buf(1024);
  for (int i = 0; i < 4; ++i) {
    DWORD size = DWORD(buf.size() * sizeof(WCHAR)), type = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    if (r == ERROR_MORE_DATA) {
      buf.resize(size / sizeof(WCHAR) + 2);
      continue;
    }
    if (r != ERROR_SUCCESS || type != REG_SZ) return "";
    return Utf16ToUtf8(std::u16string_view(buf.data(), wcsnlen(buf.data(), size / sizeof(WCHAR))));
  }
  return "";
}

// The values of the status key as they are now.
Status ReadValues(HKEY key) {
  Status s;
  s.present = true;
  s.run = Dword(key, u"RunNumber");
  s.type = Dword(key, u"ScanType");
  s.running = Dword(key, u"Running");
  s.pid = Dword(key, u"ProcessId");
  s.files = Dword(key, u"FilesScanned");
  s.detections = Dword(key, u"Detections");
  s.stopped = Dword(key, u"Stopped");
  s.start = Text(key, u"StartTime");
  s.end = Text(key, u"EndTime");
  s.folder = Text(key, u"CurrentFolder");
  return s;
}

Status ReadStatus() {
  Status s;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScanStatusKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
  // Read again when a new run began meanwhile, so that the values are of one run.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s = ReadValues(key);
    if (Dword(key, u"RunNumber") == s.run) break;
  }
  RegCloseKey(key);
  return s;
}

const char* KindName(DWORD type) { return type == kScanStatusSchedule ? "scheduled scan" : "Scan Now"; }

// Writes a DWORD request into the real-time key; the Win32 error, 0 on success.
LONG Request(const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_SET_VALUE, &key);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return r;
}

DWORD RealTimeDword(const WCHAR* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  const DWORD v = Dword(key, name);
  RegCloseKey(key);
  return v;
}

int RequestError(const char* what, LONG r) {
  std::string text = std::string("the ") + what + " cannot be written into the registry: " + tools::ErrorText(DWORD(r));
  if (r == ERROR_ACCESS_DENIED) text += " Run orvik-scan as the owner of the installation root (root for the service).";
  return Error(text);
}

// ---- Progress -----------------------------------------------------------------------------

std::string Count(DWORD n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

std::string Elapsed(Clock::duration d) {
  const long s = long(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
  return text;
}

size_t TerminalWidth() {
  winsize w{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 20) return w.ws_col;
  return 80;
}

// The folder cut from the left so that the line fits (never inside a UTF-8 character).
std::string FitLeft(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  if (max < 4) return "";
  size_t from = text.size() - (max - 3);
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "..." + text.substr(from);
}

class Progress {
 public:
  Progress() : terminal_(isatty(STDOUT_FILENO) == 1) {}
  void Show(const Status& s, Clock::duration elapsed) {
    const std::string counts = "[" + Elapsed(elapsed) + "] " + Count(s.files, "file", "files") + ", " +
                               Count(s.detections, "detection", "detections");
    if (terminal_) {
      const size_t width = TerminalWidth() - 1;
      std::string line = counts;
      if (!s.folder.empty() && line.size() + 2 < width) line += ", " + FitLeft(s.folder, width - line.size() - 2);
      std::printf("\r%s\033[K", line.c_str());
      std::fflush(stdout);
      shown_ = true;
      return;
    }
    // Plain lines: one when the counts changed, at most every five seconds.
    const auto now = Clock::now();
    if (s.files == lastFiles_ && s.detections == lastDetections_) return;
    if (printed_ && now - lastLine_ < std::chrono::seconds(5)) return;
    std::printf("%s%s%s\n", counts.c_str(), s.folder.empty() ? "" : ", ", s.folder.c_str());
    std::fflush(stdout);
    printed_ = true;
    lastLine_ = now;
    lastFiles_ = s.files;
    lastDetections_ = s.detections;
  }
  void Done() {
    if (terminal_ && shown_) std::printf("\r\033[K");
    std::fflush(stdout);
  }

 private:
  bool terminal_;
  bool shown_ = false, printed_ = false;
  Clock::time_point lastLine_{};
  DWORD lastFiles_ = 0, lastDetections_ = 0;
};

// The end of a run: its summary line and the exit status it gives.
int Summary(const Status& s, Clock::duration elapsed) {
  std::printf("%s %s: %s scanned, %s, %s elapsed (%s to %s).\n", KindName(s.type),
              s.stopped ? "stopped before its end" : "finished", Count(s.files, "file", "files").c_str(),
              Count(s.detections, "detection", "detections").c_str(), Elapsed(elapsed).c_str(), s.start.c_str(),
              s.end.c_str());
  std::fflush(stdout);
  if (s.detections > 0) return kFound;
  if (s.stopped) return Error("the scan was stopped before its end; the machine is not known to be clean");
  return kClean;
}

// Follows run `run` until it ends. The service must stay alive.
int Follow(DWORD run, const Service& service) {
  Progress progress;
  const auto begin = Clock::now();
  auto lastServiceCheck = begin;
  for (;;) {
    if (g_interrupted) {
      progress.Done();
      return Error("interrupted; the scan goes on in the service (orvik-scan stop ends it)");
    }
    const Status s = ReadStatus();
    if (s.run != run || s.Ended()) {
      progress.Done();
      if (s.run != run) return Error("the scan's record was replaced by a later run before it could be read");
      return Summary(s, Clock::now() - begin);
    }
    progress.Show(s, Clock::now() - begin);
    if (Clock::now() - lastServiceCheck > std::chrono::seconds(1)) {
      lastServiceCheck = Clock::now();
      const Service now = QueryService();
      if (!now.running || now.pid != service.pid) {
        progress.Done();
        return Error("the service stopped during the scan (" + now.state + "); the scan did not end");
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// ---- Commands -----------------------------------------------------------------------------

int Now(bool wait) {
  const Service service = QueryService();
  if (!service.running) return Error("the service is not running: " + service.state);
  const Status before = ReadStatus();
  if (before.Live(service)) {
    std::printf("A %s is already running (run %u, since %s).\n", KindName(before.type), before.run,
                before.start.c_str());
    if (before.type == kScanStatusRemote) {
      if (!wait) return kClean;
      std::printf("Following it.\n");
      return Follow(before.run, service);
    }
    std::printf("Scan Now takes over from it.\n");
  }
  if (LONG r = Request(u"Remote", 1)) return RequestError("Scan Now request", r);
  // The start: a new run of Scan Now in the service's process.
  const auto begin = Clock::now();
  auto lastServiceCheck = begin;
  for (;;) {
    if (g_interrupted) return Error("interrupted before the scan started (the request stays set)");
    const Status s = ReadStatus();
    if (s.present && s.run != before.run && s.type == kScanStatusRemote && s.pid == service.pid) {
      std::printf("Scan Now started (run %u, %s).\n", s.run, s.start.c_str());
      std::fflush(stdout);
      if (!wait) return kClean;
      if (s.Ended()) return Summary(s, Clock::now() - begin);  // a quick scan already ended
      return Follow(s.run, service);
    }
    if (Clock::now() - lastServiceCheck > std::chrono::seconds(1)) {
      lastServiceCheck = Clock::now();
      const Service now = QueryService();
      if (!now.running || now.pid != service.pid)
        return Error("the service stopped before the scan started (" + now.state + ")");
      const DWORD pending = RealTimeDword(u"Remote");
      const Status again = ReadStatus();
      if (again.run == before.run && Clock::now() - begin > std::chrono::seconds(2)) {
        // The request was taken and given up without a run: the service could not open a scan.
        if (pending == 0) return Error("the service took the request but did not start a scan (see its trace)");
        // Still waiting: the registry watcher wakes on a change, and one made while it was
        // reading the key can go unnoticed until the next. Writing the request again is a new
        // change; a scan that has started meanwhile ignores it (one runs at a time) and resets
        // the request at its end.
        if (LONG w = Request(u"Remote", 1)) return RequestError("Scan Now request", w);
      }
    }
    if (Clock::now() - begin > kStartBound) return Error("the service did not start the scan in time");
    std::this_thread::sleep_for(kPoll);
  }
}

int Stop() {
  const Service service = QueryService();
  if (!service.running) return Error("the service is not running: " + service.state);
  const Status s = ReadStatus();
  if (!s.Live(service)) {
    std::printf("No on-demand scan is running.\n");
    return kClean;
  }
  const WCHAR* value = s.type == kScanStatusSchedule ? u"StopSchedule" : u"StopRemote";
  if (LONG r = Request(value, 1)) return RequestError("stop request", r);
  std::printf("Stopping the %s (run %u)...\n", KindName(s.type), s.run);
  std::fflush(stdout);
  const auto begin = Clock::now();
  auto lastWrite = begin;
  for (;;) {
    const Status now = ReadStatus();
    if (now.run != s.run || now.Ended()) {
      // A request written again just as the scan ended would stop the next one at its start
      // (the scheduled scan does not reset it before its walk): it is taken back.
      if (RealTimeDword(value) != 0) Request(value, 0);
      std::printf("The %s stopped: %s scanned, %s.\n", KindName(s.type), Count(now.files, "file", "files").c_str(),
                  Count(now.detections, "detection", "detections").c_str());
      return kClean;
    }
    if (!QueryService().running) return Error("the service stopped meanwhile");
    if (Clock::now() - begin > kStopBound) return Error("the scan did not stop in time");
    // A request the registry watcher missed while it was reading the key: written again (the
    // scan ends at its next scanned file once the service has seen it).
    if (Clock::now() - lastWrite > std::chrono::seconds(2)) {
      lastWrite = Clock::now();
      if (LONG r = Request(value, 1)) return RequestError("stop request", r);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

int ShowStatus() {
  const Service service = QueryService();
  const Status s = ReadStatus();
  std::printf("Service:    %s\n", service.state.c_str());
  if (!s.present) {
    std::printf("Scan:       no on-demand scan has run\n");
  } else if (s.Live(service)) {
    std::printf("Scan:       %s running since %s (run %u): %s, %s, %s\n", KindName(s.type), s.start.c_str(), s.run,
                Count(s.files, "file", "files").c_str(), Count(s.detections, "detection", "detections").c_str(),
                s.folder.c_str());
  } else {
    std::printf("Scan:       none running\n");
    std::printf("Last scan:  %s (run %u), %s to %s, %s, %s%s\n", KindName(s.type), s.run, s.start.c_str(),
                s.end.empty() ? "(did not end: its service process is gone)" : s.end.c_str(),
                Count(s.files, "file", "files").c_str(), Count(s.detections, "detection", "detections").c_str(),
                s.stopped ? ", stopped before its end" : "");
  }
  std::fflush(stdout);
  if (!service.running) return Error("the service is not running: " + service.state);
  return s.present && s.detections > 0 ? kFound : kClean;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool haveRoot = false, wait = true;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kClean;
    } else if (a == "--root") {
      if (i + 1 >= argc) return Error("--root needs a folder");
      root = argv[++i];
      haveRoot = true;
    } else if (a.rfind("--root=", 0) == 0) {
      root = a.substr(7);
      haveRoot = true;
    } else if (a == "--no-wait") {
      wait = false;
    } else if (a.rfind("-", 0) == 0) {
      std::fputs(kUsage, stderr);
      return Error("unknown option \"" + tools::Shorten(a) + "\"");
    } else {
      words.push_back(a);
    }
  }
  // "orvik-scan --no-wait" alone is a Scan Now that is not followed.
  if (words.empty() && !wait) words.push_back("now");
  if (words.size() != 1) {
    std::fputs(kUsage, stderr);
    return Error(words.empty() ? "no command given" : "one command at a time");
  }
  const std::string cmd = words[0];
  if (cmd != "now" && cmd != "stop" && cmd != "status") {
    std::fputs(kUsage, stderr);
    return Error("unknown command \"" + tools::Shorten(cmd) + "\"");
  }
  std::string problem;
  if (!tools::UseInstallationRoot(haveRoot ? root.c_str() : nullptr, &problem)) return Error(problem);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    if (cmd == "now") return Now(wait);
    if (cmd == "stop") return Stop();
    return ShowStatus();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}
