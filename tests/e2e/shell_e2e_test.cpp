// The product as a user meets it, each case on a fresh root with the real binaries: the
// service under `orvik-sc run` restarted after a kill -9 while files are written (totals and
// logs consistent, no writer left blocked); scripts/run's second start keeping settings and
// totals and a second run at once refused; settings changed live with orvik-reg; an engine
// reload ("RealTimeHook" 3) while files keep being written; and bad input of every kind
// leaving the service running and detecting.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "state_view.h"
#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kRealTimeKey = "HKLM\\SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Real Time Scan Configuration";
const std::u16string kMisc = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Misc.";
const std::u16string kRealTime = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Real Time Scan Configuration";
constexpr int kStepMs = 60000;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ShellE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char tmpl[] = "/tmp/orvik-shell-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Tool("orvik-setup", {"--demo"}), 0);
    c_ = root_ + "/drive_c";
    log_ = c_ + "/Program Files/Quolvex/Vantora/Misc/brxnt35.log";
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (runner_ > 0) {
      kill(runner_, SIGINT);
      WaitChild(runner_, kStepMs);
    }
    if (State() != SERVICE_STOPPED) Tool("orvik-sc", {"stop", "orvik"});
    if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }
  int Tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    const int pid = SpawnChild(name, args);
    return pid > 0 ? WaitChild(pid, kStepMs) : INT_MIN;
  }
  int Reg(const std::string& name, const std::string& type, const std::string& data) {
    return Tool("orvik-reg", {"add", kRealTimeKey, "/v", name, "/t", type, "/d", data, "/f"});
  }
  static bool WaitFor(const std::function<bool()>& done, int ms = kStepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  DWORD State() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return 0;
    SC_HANDLE svc = OpenServiceW(scm, u"orvik", SERVICE_QUERY_STATUS);
    SERVICE_STATUS s{};
    const bool ok = svc && QueryServiceStatus(svc, &s);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok ? s.dwCurrentState : 0;
  }
  DWORD Total(const std::u16string& name) {
    HKEY h = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMisc.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
    RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return v;
  }
  DWORD RealTimeDword(const std::u16string& name) {
    HKEY h = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTime.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
    RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return v;
  }
  // Monitoring runs: the filter's view is live and says so.
  bool Monitoring() {
    const auto v = orvik::filter::ReadStateView(w32::RuntimeDir());
    return v.live && v.Value("monitor") == "on";
  }
  bool Running() { return State() == SERVICE_RUNNING && Monitoring(); }
  std::vector<std::string> LogLines() {
    const std::string all = Slurp(log_);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = all.find("\r\n", start)) != std::string::npos; start = p + 2)
      lines.push_back(all.substr(start, p - start));
    return lines;
  }
  bool Logged(const std::string& windowsName) {
    return Slurp(log_).find("<;>C:\\" + windowsName + "<;>") != std::string::npos;
  }
  // Writes a file under C:\ (made, written and closed: what a writer's close hands the scan).
  void Write(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(c_ + "/" + name).parent_path());
    std::ofstream f(c_ + "/" + name, std::ios::binary | std::ios::trunc);
    f << data;
  }
  // The service under `orvik-sc run` in the background.
  void RunInForeground(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"run", "orvik"});
    runner_ = SpawnChild("orvik-sc", args);
    ASSERT_GT(runner_, 0);
    ASSERT_TRUE(WaitFor([&] { return Running(); })) << "the service did not come up under orvik-sc run";
  }
  // Writes until a detection of the file is logged: right after a start, monitoring may still
  // be renewing its marks, and the first file written in that moment can go unseen.
  bool Detected(const std::string& stem) {
    for (int i = 0; i < 5; ++i) {
      const std::string name = stem + std::to_string(i) + ".com";
      Write(name, kEicar);
      if (WaitFor([&] { return Logged(name); }, 10000)) return true;
    }
    return false;
  }

  std::string root_, c_, log_;
  int runner_ = -1;
};

// A kill -9 of the service while files are written: `orvik-sc run` starts it again (as the
// service manager's recovery would), every infected file written once it runs again is
// handled, each detection is counted with its log line, and no writer stays blocked on a
// permission event of the killed process.
TEST_F(ShellE2E, AServiceKilledWhileFilesAreWrittenIsRestartedAndStaysConsistent) {
  ASSERT_EQ(Reg("CustAction", "REG_SZ", "Test_Virus-2-2"), 0);  // quarantine the test file
  RunInForeground({"--restarts", "2"});
  const DWORD first = w32::ScmServiceProcessId(u"orvik");
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(Detected("before"));

  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      Write("storm/f" + std::to_string(i) + (i % 4 == 0 ? ".com" : ".txt"), i % 4 == 0 ? kEicar : "clean text\n");
      written = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return written > 50; }));
  ASSERT_EQ(kill(pid_t(first), SIGKILL), 0);
  const bool restarted = WaitFor([&] {
    const DWORD now = w32::ScmServiceProcessId(u"orvik");
    return now != 0 && now != first && Running();
  });
  const int atRestart = written;
  ASSERT_TRUE(WaitFor([&] { return written > atRestart + 50; })) << "a writer is blocked since the kill";
  stop = true;
  writer.join();
  ASSERT_TRUE(restarted) << "orvik-sc run did not start the killed service again";
  EXPECT_NE(Slurp(w32::ScmStatusLogPath(u"orvik")).find("win32=1067"), std::string::npos)
      << "the status log records the crash";

  ASSERT_TRUE(Detected("after"));
  // Every infected file written once the service ran again is handled (moved away) and logged.
  for (int i = atRestart + 4; i < written; ++i) {
    if (i % 4) continue;
    const std::string name = "storm\\f" + std::to_string(i) + ".com";
    EXPECT_TRUE(WaitFor([&] { return Logged(name); }, 20000)) << name;
    EXPECT_FALSE(fs::exists(c_ + "/storm/f" + std::to_string(i) + ".com")) << name;
  }
  // Counted with its log line: the kill may fall between a count and its line, never more.
  const size_t lines = LogLines().size();
  const DWORD infected = Total(u"TotalInfected");
  EXPECT_GE(infected, lines);
  EXPECT_LE(infected, lines + 1);

  kill(runner_, SIGINT);
  EXPECT_EQ(WaitChild(runner_, kStepMs), 0) << "Ctrl+C stops the restarted service cleanly";
  runner_ = -1;
  EXPECT_EQ(State(), DWORD(SERVICE_STOPPED));
}

// A service that keeps dying is restarted at most --restarts times a minute, then left
// stopped with the failure said, not restarted in a loop.
TEST_F(ShellE2E, RestartsAreBoundedPerMinute) {
  RunInForeground({"--restarts", "1"});
  const DWORD first = w32::ScmServiceProcessId(u"orvik");
  ASSERT_EQ(kill(pid_t(first), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] {
    const DWORD now = w32::ScmServiceProcessId(u"orvik");
    return now != 0 && now != first && Running();
  }));
  ASSERT_EQ(kill(pid_t(w32::ScmServiceProcessId(u"orvik")), SIGKILL), 0);
  EXPECT_EQ(WaitChild(runner_, kStepMs), 1) << "orvik-sc run ends with the failure";
  runner_ = -1;
  EXPECT_EQ(State(), DWORD(SERVICE_STOPPED));
  // A start by hand afterwards works, and its stop removes what the killed process left
  // (its bind mount of the drive).
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Running(); }));
  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  EXPECT_EQ(Slurp("/proc/self/mounts").find(" " + c_ + " "), std::string::npos) << "a mount of C: is left";
}

// Settings changed with orvik-reg apply without a restart: "ScanOutgoing" 0 stops the scan of
// written files, "Enable" 0 stops the monitor, an excluded folder is not scanned; each is
// checked against a file that is detected once the setting is back.
TEST_F(ShellE2E, SettingsChangedLiveApplyWithoutARestart) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Running(); }));
  ASSERT_TRUE(Detected("first"));
  const DWORD pid = w32::ScmServiceProcessId(u"orvik");

  struct Case {
    const char* what;
    std::function<int()> off, on;
    const char* file;
  };
  const Case cases[] = {
      {"ScanOutgoing 0", [&] { return Reg("ScanOutgoing", "REG_DWORD", "0"); },
       [&] { return Reg("ScanOutgoing", "REG_DWORD", "1"); }, "out\\e.com"},
      {"Enable 0", [&] { return Reg("Enable", "REG_DWORD", "0"); }, [&] { return Reg("Enable", "REG_DWORD", "1"); },
       "en\\e.com"},
      {"ExcludedFolder", [&] { return Reg("ExcludedFolder", "REG_SZ", "C:\\skip\\"); },
       // An empty value keeps the list as it was: another folder takes this one's place.
       [&] { return Reg("ExcludedFolder", "REG_SZ", "C:\\elsewhere\\"); }, "skip\\e.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = c_ + "/WINDOWS/Temp/VtaDebug.log";
    const size_t before = Slurp(trace).size();
    ASSERT_EQ(c.off(), 0);
    // Applied: the watcher has re-read the settings (a new settings trace after the change).
    ASSERT_TRUE(WaitFor([&] { return Slurp(trace).size() > before + 200; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (std::string(c.what) == "Enable 0") {
      EXPECT_TRUE(WaitFor([&] { return !Monitoring(); })) << "monitor still on";
    }
    std::string host = c.file;
    for (auto& ch : host)
      if (ch == '\\') ch = '/';
    Write(host, kEicar);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(Logged(c.file)) << "scanned while off";
    ASSERT_EQ(c.on(), 0);
    ASSERT_TRUE(WaitFor([&] { return Monitoring(); }));
    // Back on: the next file there is detected (rewritten until monitoring has it again).
    bool seen = false;
    for (int i = 0; i < 10 && !seen; ++i) {
      const std::string again = std::string(c.file).replace(std::string(c.file).size() - 4, 4, std::to_string(i) + ".com");
      std::string h = again;
      for (auto& ch : h)
        if (ch == '\\') ch = '/';
      Write(h, kEicar);
      seen = WaitFor([&] { return Logged(again); }, 5000);
    }
    EXPECT_TRUE(seen) << "not detected once the setting was back";
  }
  EXPECT_EQ(w32::ScmServiceProcessId(u"orvik"), pid) << "no restart";
}

// "RealTimeHook" 3 reloads the engine while files keep being written: the writer is never
// blocked, the request is consumed, and every infected file written after the reload is
// reported; none written before it went unreported either.
TEST_F(ShellE2E, EngineReloadWhileFilesAreWrittenLosesNothing) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Running(); }));
  ASSERT_TRUE(Detected("first"));
  std::atomic<int> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      Write("rl/f" + std::to_string(i) + (i % 5 == 0 ? ".com" : ".txt"), i % 5 == 0 ? kEicar : "clean\n");
      written = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  ASSERT_TRUE(WaitFor([&] { return written > 40; }));
  const int atReload = written;
  ASSERT_EQ(Reg("RealTimeHook", "REG_DWORD", "3"), 0);
  const bool consumed = WaitFor([&] { return RealTimeDword(u"RealTimeHook") == 0; });
  const int afterReload = written;
  const bool moving = WaitFor([&] { return written > afterReload + 60; });
  stop = true;
  writer.join();
  ASSERT_TRUE(consumed) << "the request was not consumed";
  ASSERT_TRUE(moving) << "the writer was blocked by the reload";
  EXPECT_NE(Slurp(c_ + "/WINDOWS/Temp/VtaDebug.log").find("RealTimeHook = 3"), std::string::npos);
  EXPECT_EQ(State(), DWORD(SERVICE_RUNNING));
  // Written before the request or after the reload: each infected file is reported.
  for (int i = 0; i < written; ++i) {
    if (i % 5 || (i >= atReload && i < afterReload)) continue;
    const std::string name = "rl\\f" + std::to_string(i) + ".com";
    EXPECT_TRUE(WaitFor([&] { return Logged(name); }, 20000)) << name;
  }
}

// Bad input of every kind: the service keeps running, traces what it did with it, and still
// detects: a non-numeric value where a number is expected, an over-long "MoveDir", a
// "CustAction" of the wrong shape, a "vtascan.ini" that cannot be read as a file, junk on
// every IPC socket.
TEST_F(ShellE2E, BadInputLeavesTheServiceRunningAndDetecting) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitFor([&] { return Running(); }));
  const DWORD pid = w32::ScmServiceProcessId(u"orvik");
  ASSERT_EQ(Reg("ScanOutgoing", "REG_SZ", "yes please"), 0);
  ASSERT_EQ(Reg("CompressedLayer", "REG_BINARY", "ffffffffffff"), 0);
  ASSERT_EQ(Reg("MoveDir", "REG_SZ", "C:\\" + std::string(5000, 'm')), 0);
  ASSERT_EQ(Reg("CustAction", "REG_SZ", "Test_Virus-9-;|Virus--|-|" + std::string(3000, '-')), 0);
  const std::string ini = c_ + "/Program Files/Quolvex/Vantora/vtascan.ini";
  std::error_code ec;
  fs::remove(ini, ec);
  fs::create_directories(ini);  // a folder where the file should be: unreadable as a file
  ASSERT_EQ(Reg("UpdateINI", "REG_DWORD", "1"), 0);
  // Junk on every socket of the IPC folder.
  for (const auto& e : fs::recursive_directory_iterator(root_ + "/run/ipc", ec)) {
    if (!e.is_socket()) continue;
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", e.path().c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string junk(70000, '\xff');
      for (size_t i = 0; i < junk.size(); i += 7) junk[i] = char(i);
      (void)!send(s, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(State(), DWORD(SERVICE_RUNNING));
  EXPECT_EQ(w32::ScmServiceProcessId(u"orvik"), pid);
  EXPECT_TRUE(Monitoring());
  EXPECT_NE(Slurp(c_ + "/WINDOWS/Temp/VtaDebug.log").find("[qxntReadRegistry]"), std::string::npos);
  // Still detecting, with the settings as they could be read.
  ASSERT_EQ(Reg("ScanOutgoing", "REG_DWORD", "1"), 0);
  EXPECT_TRUE(Detected("still"));
  fs::remove(ini, ec);
}

// scripts/run as a user runs it: the banner says where C:\ lies; a second run at once is
// refused with a clear message; Ctrl+C stops the service cleanly; a second start keeps the
// settings and the totals of the first.
TEST_F(ShellE2E, ScriptsRunKeepsSettingsAndTotalsAndRunsOncePerRoot) {
  const std::string top = ORVIK_SOURCE_DIR;
  if (fs::weakly_canonical(top + "/build/out") != fs::weakly_canonical(BuildOut()))
    GTEST_SKIP() << "scripts/run runs build/out of the source tree, not this build (" << BuildOut() << ")";
  auto start = [&](const std::string& out) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // its own process group, as a terminal's foreground job
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("ORVIK_SKIP_BUILD", "1", 1);
      execl((top + "/scripts/run").c_str(), "run", "--root", root_.c_str(), nullptr);
      _exit(127);
    }
    return pid;
  };
  auto wait = [&](pid_t pid) {
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  const std::string out1 = root_ + "/run1.out", out2 = root_ + "/run2.out";
  pid_t run = start(out1);
  ASSERT_TRUE(WaitFor([&] { return Running(); })) << Slurp(out1);
  EXPECT_NE(Slurp(out1).find("C:\\ lies at           " + c_), std::string::npos) << Slurp(out1);
  EXPECT_NE(Slurp(out1).find("Ctrl+C stops the service cleanly."), std::string::npos);
  ASSERT_TRUE(Detected("one"));
  ASSERT_EQ(Reg("PopVirusFoundAlert", "REG_DWORD", "0"), 0);
  const DWORD infected = Total(u"TotalInfected");
  ASSERT_GE(infected, 1u);

  // A second run at once: refused, the first one untouched.
  const pid_t second = start(out2);
  EXPECT_EQ(wait(second), 1);
  EXPECT_NE(Slurp(out2).find("Orvik already runs on " + root_), std::string::npos) << Slurp(out2);
  EXPECT_EQ(State(), DWORD(SERVICE_RUNNING));

  kill(-run, SIGINT);  // Ctrl+C reaches the whole foreground job
  EXPECT_EQ(wait(run), 0) << Slurp(out1);
  EXPECT_EQ(State(), DWORD(SERVICE_STOPPED));
  EXPECT_NE(Slurp(c_ + "/WINDOWS/Temp/VtaDebug.log").find("[Orvik Stop Time]"), std::string::npos);

  // The second start: settings and totals as they were.
  run = start(out1);
  ASSERT_TRUE(WaitFor([&] { return Running(); })) << Slurp(out1);
  EXPECT_EQ(RealTimeDword(u"PopVirusFoundAlert"), 0u);
  EXPECT_GE(Total(u"TotalInfected"), infected);
  ASSERT_TRUE(Detected("two"));
  EXPECT_GT(Total(u"TotalInfected"), infected);
  kill(-run, SIGINT);
  EXPECT_EQ(wait(run), 0);
}

}  // namespace
}  // namespace orvik::test
