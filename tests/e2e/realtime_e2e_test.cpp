// End-to-end test of real-time scanning: a root laid with the demo patterns, the real Orvik.exe
// started by orvik-sc with the stand-in drivers, and what it runs with read back from the
// registry and from the filter's published state view; a setting changed by orvik-reg is
// applied while the service runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "child_program.h"
#include "orvik_test.h"
#include "pattern_damage.h"
#include "state_view.h"
#include "win32/internal/scm_host.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace orvik::test {
namespace {

// orvik-setup lays out a quiet trace; these tests read the detail lines, so they trace every level.
void TraceEveryLevel() { WritePrivateProfileStringW(u"Debug", u"Level", u"9", u"C:\\VtaDebug.ini"); }

namespace fs = std::filesystem;

const std::u16string kProduct = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
const std::u16string kMisc = kProduct + u"\\Misc.";
const std::u16string kRealTime = kProduct + u"\\Real Time Scan Configuration";
constexpr int kStepMs = 60000;

class RealTimeE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char tmpl[] = "/tmp/orvik-rt-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Tool("orvik-setup", {"--demo"}), 0) << "orvik-setup --demo failed";
    TraceEveryLevel();
  }
  void TearDown() override {
    if (State(u"orvik") != SERVICE_STOPPED) Tool("orvik-sc", {"stop", "orvik"});
    WaitState(u"orvik", SERVICE_STOPPED);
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
  DWORD State(const std::u16string& service, DWORD* exitCode = nullptr) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return 0;
    SC_HANDLE svc = OpenServiceW(scm, service.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS s{};
    const bool ok = svc && QueryServiceStatus(svc, &s);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (exitCode) *exitCode = s.dwWin32ExitCode;
    return ok ? s.dwCurrentState : 0;
  }
  // Waits (at most a minute) until the service's trace has not grown for a second: the start-up's
  // own settings writes have been re-read and the registry watcher waits again. A change written
  // while it re-reads is seen only with the next change, so a test's request waits for this.
  void SettleTrace() {
    const std::string trace = root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log";
    std::error_code ec;
    uintmax_t last = ~uintmax_t(0);
    for (int quiet = 0, i = 0; quiet < 10 && i < 600; ++i) {
      const uintmax_t n = fs::file_size(trace, ec);
      quiet = n == last ? quiet + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  bool WaitState(const std::u16string& service, DWORD state) {
    return WaitFor([&] { return State(service) == state; });
  }
  static std::u16string Text(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<missing>";
    WCHAR buf[4096] = {};
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::u16string(buf) : u"<missing>";
  }
  static DWORD Dword(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return 0xDEADBEEF;
    DWORD v = 0, type = 0, size = sizeof v;
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && type == REG_DWORD ? v : 0xDEADBEEF;
  }
  // The filter's state view: global lines, and the lines of the real-time context.
  struct View {
    std::map<std::string, std::string> global, realTime;
    std::vector<std::string> typeActions;
  };
  View ReadView() {
    View v;
    std::ifstream f(root_ + "/run/qxfilter/state.txt");
    std::string line, section;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq), val = line.substr(eq + 1);
      if (section.empty()) {
        v.global[k] = val;
      } else if (section == "[context 0x0]") {
        if (k == "type_action")
          v.typeActions.push_back(val);
        else
          v.realTime[k] = val;
      }
    }
    return v;
  }
  std::string root_;
};

TEST_F(RealTimeE2E, ServiceRunsWithDriversMonitoringAndEverySetting) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  EXPECT_EQ(State(u"ZuviNt"), DWORD(SERVICE_RUNNING));
  const bool xp = State(u"QxXPFlt") == SERVICE_RUNNING;
  EXPECT_TRUE(xp || State(u"QxFilter") == SERVICE_RUNNING);

  // What the start-up recorded.
  EXPECT_EQ(Dword(kMisc, u"IOTBlock"), 0u);
  const std::u16string defaultExt = Text(kMisc, u"DefaultExt");
  EXPECT_NE(defaultExt, u"<missing>");
  EXPECT_EQ(defaultExt.find(u';'), std::u16string::npos);
  EXPECT_EQ(Text(kMisc, u"PatternDate").size(), 8u);
  EXPECT_NE(Dword(kMisc, u"PatternVer"), 0xDEADBEEFu);
  EXPECT_NE(Dword(kMisc, u"PatternVer"), 0u);
  EXPECT_NE(Dword(kMisc, u"InternalPatternVer"), 0xDEADBEEFu);
  const std::u16string engineVer = Text(kMisc, u"ZuviNT-Ver");
  EXPECT_NE(engineVer, u"<missing>");
  EXPECT_NE(engineVer.find(u'-'), std::u16string::npos) << Utf16ToUtf8(engineVer);
  EXPECT_NE(Text(kMisc, u"EngineZipVer"), u"<missing>");
  EXPECT_EQ(Text(kRealTime, u"ZuviNTHome"), u"C:\\Program Files\\Quolvex\\Vantora\\");

  // The engine holds the settings of the real-time key.
  View v;
  ASSERT_TRUE(WaitFor([&] {
    v = ReadView();
    return v.global["monitor"] == "on" && !v.realTime.empty();
  }));
  EXPECT_EQ(v.global["initialized"], "1");
  EXPECT_EQ(v.global["filter_flags"], "0x1ff");         // ScanIncoming and ScanOutgoing on
  EXPECT_EQ(v.global["monitor_network_files"], "1");    // ScanNetwork
  EXPECT_EQ(v.global["filter_extension"], Utf16ToUtf8(defaultExt));  // ExtList from the engine's list
  EXPECT_EQ(v.realTime["value_0x193"], "3");            // OleLayer
  EXPECT_EQ(v.realTime["value_0x11e"], "0");            // ScanCompressed off: no depth
  EXPECT_EQ(v.realTime["flag_0x11b"], "0");             // ScanLite = ScanCompressed
  EXPECT_EQ(v.realTime["flag_0x11d"], "0");             // BkUpIfClean
  EXPECT_EQ(v.realTime["flag_0x1c1"], "1");             // ScanSpyware (a demo root shows its spyware sample)
  EXPECT_EQ(v.realTime["flag_0x1a1"], "1");             // backup encoding
  EXPECT_EQ(v.realTime["rename_extension"], ".VIR");
  EXPECT_EQ(v.realTime["move_path"], "C:\\Program Files\\Quolvex\\Vantora\\Suspect");
  EXPECT_EQ(v.realTime["temp_path"], "C:\\Program Files\\Quolvex\\Vantora\\Temp");
  EXPECT_FALSE(v.typeActions.empty());

  // Settings written by another program are applied without a restart. The watcher re-arms its
  // notification after each re-read, so a change that lands while a re-read is under way waits
  // for the next change of the key; a write the engine has not taken within a few seconds is
  // therefore made again (the next change re-reads everything).
  const std::string key = "HKLM\\" + Utf16ToUtf8(kRealTime);
  auto apply = [&](const char* name, const char* value, const std::function<bool(View&)>& taken) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Tool("orvik-reg", {"add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f"}) != 0) return false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < deadline) {
        v = ReadView();
        if (taken(v)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  };
  EXPECT_TRUE(apply("ScanNetwork", "0", [](View& w) { return w.global["monitor_network_files"] == "0"; }));
  EXPECT_TRUE(apply("OleLayer", "5", [](View& w) { return w.realTime["value_0x193"] == "5"; }));
  EXPECT_TRUE(apply("ScanCompressed", "1", [](View& w) { return w.realTime["flag_0x11b"] == "1"; }));
  EXPECT_EQ(v.realTime["value_0x11e"], "4");  // CompressedLayer's default depth
  EXPECT_EQ(v.global["monitor"], "on");
  EXPECT_EQ(State(u"orvik"), DWORD(SERVICE_RUNNING));

  // The stop takes real time down in order: monitor off, engine closed, drivers stopped.
  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  EXPECT_TRUE(WaitState(u"orvik", SERVICE_STOPPED));
  DWORD exitCode = 0xDEADBEEF;
  State(u"orvik", &exitCode);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(State(u"ZuviNt"), DWORD(SERVICE_STOPPED));
  std::ifstream trace(root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log");
  std::stringstream all;
  all << trace.rdbuf();
  const std::string text = all.str();
  size_t at = 0;
  for (const char* t : {"]>> IOT_StopMonitor OK.", "]make sure WhenRegChange thread is exit!",
                        "]>> IOT_DeInitializeDeviceAndScanEngine OK.", "]UnRegWatchDog_Vta(),ret code = "}) {
    const size_t i = text.find(t, at);
    EXPECT_NE(i, std::string::npos) << t;
    if (i != std::string::npos) at = i;
  }
  EXPECT_EQ(text.find("qxntEnd failed!"), std::string::npos);
}

// Standard output of a tool run against the test's root.
std::string ToolOutput(const std::string& root, const std::string& args) {
  const std::string cmd = "'" + BuildOut() + "/orvik-sc' --root '" + root + "' " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A service killed outright leaves its filter's last state view behind, still saying
// "initialized=1" and "monitor=on": the view's owner lines tell it from a live one, the judgement
// every reader shares says "not running", and so does orvik-sc query; the next start replaces
// the view with a live one.
TEST_F(RealTimeE2E, KilledServiceLeavesAViewThatReadsNotRunning) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  const std::string runtime = root_ + "/run";
  filter::StateView live;
  ASSERT_TRUE(WaitFor([&] {
    live = filter::ReadStateView(runtime);
    return live.live && live.Value("monitor") == "on";
  })) << live.reason;
  const int pid = live.ownerPid;
  ASSERT_EQ(DWORD(pid), w32::ScmServiceProcessId(u"orvik")) << "the view is the service's";
  const std::string filterService = State(u"QxXPFlt") == SERVICE_RUNNING ? "QxXPFlt" : "QxFilter";
  EXPECT_NE(ToolOutput(root_, "query orvik").find("REAL_TIME_FILTER   : RUNNING  (process " + std::to_string(pid) +
                                                  ", monitor on)"),
            std::string::npos);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
  const filter::StateView dead = filter::ReadStateView(runtime);
  EXPECT_TRUE(dead.present);
  EXPECT_EQ(dead.Value("initialized"), "1") << "the killed filter's last view, as it was left";
  EXPECT_EQ(dead.Value("monitor"), "on");
  EXPECT_FALSE(dead.live);
  EXPECT_EQ(dead.reason, "the state view is from process " + std::to_string(pid) + ", which has ended");
  for (const std::string& service : {std::string("orvik"), filterService}) {
    const std::string out = ToolOutput(root_, "query " + service);
    EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
    EXPECT_NE(out.find("REAL_TIME_FILTER   : NOT RUNNING  (the state view is from process " + std::to_string(pid) +
                       ", which has ended)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(": RUNNING"), std::string::npos) << out;
  }

  // The next start replaces it; an orderly stop marks it.
  Tool("orvik-sc", {"start", "orvik"});
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  filter::StateView again;
  ASSERT_TRUE(WaitFor([&] {
    again = filter::ReadStateView(runtime);
    return again.live;
  })) << again.reason;
  EXPECT_NE(again.ownerPid, pid);
  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  const filter::StateView stopped = filter::ReadStateView(runtime);
  EXPECT_FALSE(stopped.live);
  EXPECT_EQ(stopped.Value("driver"), "unloaded");
  EXPECT_NE(ToolOutput(root_, "query orvik").find("REAL_TIME_FILTER   : NOT RUNNING  (the filter driver was unloaded"),
            std::string::npos);
}

// "RealTimeHook" 4 while the service runs: the companions and real time are unloaded, and
// real time comes up again 8 seconds later (the layer's clock) with the drivers, the engine
// and the monitor; the request reads 0 afterwards and the service keeps running.
TEST_F(RealTimeE2E, RealTimeHookFourReloadsRealTime) {
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  ASSERT_TRUE(WaitFor([&] { return ReadView().global["monitor"] == "on"; }));
  const std::string trace = root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log";
  auto text = [&] {
    std::ifstream f(trace);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
  };
  SettleTrace();
  const size_t start = text().size();
  const std::string key = "HKLM\\" + Utf16ToUtf8(kRealTime);
  ASSERT_EQ(Tool("orvik-reg", {"add", key, "/v", "RealTimeHook", "/t", "REG_DWORD", "/d", "4", "/f"}), 0);
  ASSERT_TRUE(WaitFor([&] { return text().find("]_beginthreadex(hTimerThread)", text().find("Reload the realtime hook@4")) != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return Dword(kRealTime, u"RealTimeHook") == 0; }));
  ASSERT_TRUE(WaitFor([&] { return ReadView().global["monitor"] == "on"; }));
  const std::string after = text().substr(start);
  size_t at = 0;
  for (const char* t : {"]RealTimeHook = 4", "][qxntReadRegistry] Unload the realtime hook@4",
                        "]>> IOT_DeInitializeDeviceAndScanEngine OK.", "][qxntReadRegistry] Reload the realtime hook@4",
                        "]>> IOT_InitializeDeviceAndScanEngine OK.", "][qxntReadRegistry] dwCheck = 4"}) {
    const size_t i = after.find(t, at);
    EXPECT_NE(i, std::string::npos) << t;
    if (i != std::string::npos) at = i;
  }
  EXPECT_EQ(after.find("Unload the realtime hook fail@4"), std::string::npos);
  EXPECT_EQ(State(u"ZuviNt"), DWORD(SERVICE_RUNNING));
  EXPECT_EQ(State(u"orvik"), DWORD(SERVICE_RUNNING));
}

// The client's programs beside the running service: the mail-scan program starts with it, the
// reload of "RealTimeHook" 4 shuts the client down, waits for it and stops and starts the
// mail-scan program around the engine's reload, and the service's stop stops it again.
TEST_F(RealTimeE2E, CompanionProgramsFollowTheServiceAndTheReload) {
  const std::string folder = root_ + "/drive_c/Program Files/Quolvex/Vantora/";
  ChildProgram mail(folder + "Popsnare.exe"), client(folder + "BrxNT");
  ASSERT_TRUE(mail.WaitLine("ready"));
  ASSERT_TRUE(client.WaitLine("ready"));
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  ASSERT_TRUE(mail.WaitLine("started by=event"));
  EXPECT_NE(FindWindowW(u"Pop3Scan", nullptr), nullptr);

  SettleTrace();
  const std::string key = "HKLM\\" + Utf16ToUtf8(kRealTime);
  ASSERT_EQ(Tool("orvik-reg", {"add", key, "/v", "RealTimeHook", "/t", "REG_DWORD", "/d", "4", "/f"}), 0);
  int code = -2;
  ASSERT_TRUE(client.Ended(kStepMs / 1000, &code));
  EXPECT_EQ(code, 0);
  const auto clientLines = client.Lines();
  ASSERT_EQ(clientLines.size(), 2u);
  EXPECT_TRUE(clientLines[1] == "shutdown by=event" || clientLines[1] == "shutdown by=command") << clientLines[1];
  ASSERT_TRUE(WaitFor([&] { return Dword(kRealTime, u"RealTimeHook") == 0; }));
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& l : mail.Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count("started by=event") == 2; }));
  EXPECT_EQ(count("stopped by="), 1);
  EXPECT_EQ(Dword(kRealTime, u"PopsnareFlag"), 0u);
  // The wait saw the client's unit given back: the count at its initial 20, no further wait.
  std::ifstream f(root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log", std::ios::binary);
  std::stringstream all;
  all << f.rdbuf();
  const std::string trace = all.str();
  const size_t wait = trace.find("]==> WaitForBrxNTShutdown()");
  ASSERT_NE(wait, std::string::npos);
  EXPECT_NE(trace.find("][WaitForBrxNTShutdown] the BrxNT semaphore count is 20(1)", wait), std::string::npos);
  EXPECT_LT(trace.find("]==> StopBrxNT()"), wait);

  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return count("stopped by=") == 2; }));
  EXPECT_TRUE(WaitFor([&] { return FindWindowW(u"Pop3Scan", nullptr) == nullptr; }));
  EXPECT_EQ(mail.Stop(), 0);
}

// A pattern of many signatures takes the engine long to load (seconds of real time, far beyond
// the 3 s wait hint at the tests' clock): the start-up reports progress meanwhile, so orvik-sc
// start waits for it and succeeds; a stop sent while the pattern loads is honoured once the
// load has ended, and the start that was waiting says it failed.
TEST_F(RealTimeE2E, LongPatternLoadReportsProgressAndTakesAStop) {
  // 30 000 random signatures of 16 to 32 bytes, built into a pattern newer than the demo one.
  const std::string src = root_ + "/big.src";
  {
    std::ofstream f(src);
    f << "pattern virus\nnumber 101\nversion 10100\ndate 2026-12-02\nextensions COM;EXE;TXT\n"
         "type Virus clean move\n";
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 30000; ++i) {
      f << "signature RND_" << i << " Virus ";
      const int n = 16 + int(x % 17);
      for (int b = 0; b < n; ++b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char* hex = "0123456789abcdef";
        f << hex[(x >> 4) & 15] << hex[x & 15];
      }
      f << "\n";
    }
  }
  const std::string folder = root_ + "/drive_c/Program Files/Quolvex/Vantora";
  const int mkptn = SpawnChild("mkptn", {"build", src, "-o", folder});
  ASSERT_GT(mkptn, 0);
  ASSERT_EQ(WaitChild(mkptn, kStepMs), 0);
  ASSERT_TRUE(fs::exists(folder + "/eng$ptn.101"));
  const std::string log = root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log";
  auto trace = [&] {
    std::ifstream f(log);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
  };

  // A stop while the engine loads the pattern.
  const int starter = SpawnChild("orvik-sc", {"--root", root_, "start", "orvik"});
  ASSERT_GT(starter, 0);
  ASSERT_TRUE(WaitFor([&] { return trace().find("]Go to the ZuviNT setting process") != std::string::npos; }));
  EXPECT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  EXPECT_EQ(State(u"orvik"), DWORD(SERVICE_STOPPED));
  EXPECT_EQ(WaitChild(starter, kStepMs), 1);  // "[SC] StartService FAILED"
  std::string text = trace();
  EXPECT_NE(text.find("][service_main] Stop requested during start-up"), std::string::npos);
  EXPECT_EQ(text.find("]Start running ..."), std::string::npos);

  // A start that waits for the whole load.
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  EXPECT_EQ(State(u"orvik"), DWORD(SERVICE_RUNNING));
  EXPECT_EQ(Dword(kMisc, u"PatternVer"), 101u);
}

// The monitor window of the user session, told when real-time start-up fails.
std::atomic<int> g_failMessages{0};
std::atomic<WPARAM> g_failParam{0};
LRESULT CALLBACK MonitorProc(HWND, UINT msg, WPARAM wp, LPARAM) {
  if (msg == 2038) {
    g_failParam = wp;
    ++g_failMessages;
  }
  return 0;
}

class DamagedPatternE2E : public RealTimeE2E {
 protected:
  // A newer copy of the demo virus pattern whose number does not match its name.
  std::u16string Damaged() {
    const std::string folder = root_ + "/drive_c/Program Files/Quolvex/Vantora/";
    fs::copy_file(folder + "eng$ptn.100", folder + "eng$ptn.101", fs::copy_options::overwrite_existing);
    return u"C:\\Program Files\\Quolvex\\Vantora\\eng$ptn.101";
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
  }
  bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
  std::string Trace() {
    std::ifstream f(root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log");
    std::stringstream all;
    all << f.rdbuf();
    return all.str();
  }
};

TEST_F(DamagedPatternE2E, DamagedPatternIsDeletedAndStartUpGoesOn) {
  const std::u16string damaged = Damaged();
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  EXPECT_FALSE(Exists(damaged));
  const std::string trace = Trace();
  EXPECT_NE(trace.find("**!** Pattern Error, Path = C:\\Program Files\\Quolvex\\Vantora\\eng$ptn.101, Error = f031."),
            std::string::npos);
  EXPECT_NE(trace.find("Delete corrputed pattern file and try again!!"), std::string::npos);
  EXPECT_NE(trace.find(">> IOT_InitializeDeviceAndScanEngine OK."), std::string::npos);
  EXPECT_EQ(State(u"ZuviNt"), DWORD(SERVICE_RUNNING));
}

TEST_F(DamagedPatternE2E, UndeletablePatternStopsTheService) {
  const std::u16string damaged = Damaged();
  ASSERT_TRUE(SetFileAttributesW(damaged.c_str(), FILE_ATTRIBUTE_READONLY));
  HWND monitor = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
  ASSERT_NE(monitor, nullptr);
  // The service reports RUNNING and stops moments later: whether the start's wait still saw it
  // running (0) or already stopped (1, "[SC] StartService FAILED 1062") is a matter of timing.
  const int start = Tool("orvik-sc", {"start", "orvik"});
  EXPECT_TRUE(start == 0 || start == 1) << start;
  EXPECT_TRUE(WaitState(u"orvik", SERVICE_STOPPED));
  EXPECT_EQ(g_failMessages.load(), 1);
  EXPECT_EQ(g_failParam.load(), WPARAM(0xF031));
  EXPECT_EQ(Dword(kMisc, u"IOTBlock"), 0u);
  // "PatternVer" and "InternalPatternVer" are written 0 by the start-up (unit-tested); the
  // pattern cleanup worker that the service still starts before it stops prunes the damaged
  // file and records the remaining pattern afterwards, so they are not checked here.
  EXPECT_NE(State(u"ZuviNt"), DWORD(SERVICE_RUNNING));
  const std::string trace = Trace();
  EXPECT_NE(trace.find("Delete corrputed pattern file,  error =  5 !!"), std::string::npos);
  EXPECT_EQ(trace.find(">> IOT_InitializeDeviceAndScanEngine OK."), std::string::npos);
  DestroyWindow(monitor);
  SetFileAttributesW(damaged.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The only virus pattern damaged, each way of the table: the pattern-error recovery deletes it,
// nothing is left, and the start fails with message 2038 to the monitor (never a service that
// runs protecting nothing).
TEST_F(DamagedPatternE2E, TheOnlyPatternDamagedAnyWayIsDeletedAndTheStartFails) {
  const std::string folder = root_ + "/drive_c/Program Files/Quolvex/Vantora/";
  const std::string good = Read(folder + "eng$ptn.100");
  HWND monitor = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
  ASSERT_NE(monitor, nullptr);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    std::string bytes = good;
    d.apply(bytes);
    std::ofstream(folder + "eng$ptn.100", std::ios::binary | std::ios::trunc) << bytes;
    std::remove((root_ + "/drive_c/WINDOWS/Temp/VtaDebug.log").c_str());
    const int before = g_failMessages.load();
    EXPECT_EQ(Tool("orvik-sc", {"start", "orvik"}), 1);  // the start fails
    EXPECT_TRUE(WaitFor([&] { return State(u"orvik") == SERVICE_STOPPED && g_failMessages.load() > before; }));
    EXPECT_EQ(g_failMessages.load(), before + 1);
    EXPECT_EQ(g_failParam.load(), WPARAM(0xF00F));  // no pattern left
    EXPECT_FALSE(fs::exists(folder + "eng$ptn.100"));
    const std::string trace = Trace();
    EXPECT_NE(trace.find("**!** Pattern Error, Path = C:\\Program Files\\Quolvex\\Vantora\\eng$ptn.100, Error = f0"),
              std::string::npos);
    EXPECT_NE(trace.find("Delete corrputed pattern file and try again!!"), std::string::npos);
    EXPECT_EQ(trace.find(">> IOT_InitializeDeviceAndScanEngine OK."), std::string::npos);
    // The drivers end with the service, and no view is left that names a loaded pattern.
    EXPECT_EQ(Read(root_ + "/run/qxfilter/state.txt").find("\npattern="), std::string::npos);
  }
  DestroyWindow(monitor);
}

// With an older valid pattern beside it, the damaged newest one is deleted and the older runs.
TEST_F(DamagedPatternE2E, ADamagedNewestPatternGivesWayToTheOlderOne) {
  const std::string folder = root_ + "/drive_c/Program Files/Quolvex/Vantora/";
  std::string older = Read(folder + "eng$ptn.100");
  // The same sections under number 99 (the CRCs cover the data only).
  for (size_t at = 0; at + 14 <= older.size();) {
    PutU16(older, at + 10, 99);
    at += 14 + size_t(uint8_t(older[at + 4]) | (uint8_t(older[at + 5]) << 8)) *
                   size_t(uint8_t(older[at + 12]) | (uint8_t(older[at + 13]) << 8));
  }
  std::ofstream(folder + "eng$ptn.099", std::ios::binary) << older;
  std::string newest = Read(folder + "eng$ptn.100");
  newest.resize(200);
  std::ofstream(folder + "eng$ptn.100", std::ios::binary | std::ios::trunc) << newest;
  ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
  ASSERT_TRUE(WaitState(u"orvik", SERVICE_RUNNING));
  const std::string view = root_ + "/run/qxfilter/state.txt";
  EXPECT_TRUE(WaitFor([&] { return Read(view).find("\npattern=virus eng$ptn.099 version=10000 signatures=3\n") !=
                                   std::string::npos; }))
      << Read(view);
  EXPECT_FALSE(fs::exists(folder + "eng$ptn.100"));
  EXPECT_EQ(ReadView().global["last_pattern_error"], "");
}

}  // namespace
}  // namespace orvik::test
