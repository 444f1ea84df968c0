// End-to-end tests of the service spine: a fresh root installed with orvik-setup, the real
// Orvik.exe started and stopped with orvik-sc, and what it leaves behind read back: registry
// markers, the SCM's status log, the trace file and the watchdog registration.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "ptn_writer.h"
#include "win32/internal/path.h"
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
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\orvik";
const std::u16string kProgramFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
const std::u16string kTraceFile = u"C:\\WINDOWS\\Temp\\VtaDebug.log";

// Real-time deadline for one step of the service (the layer's clock runs at the test scale).
constexpr int kStepMs = 60000;

struct StatusLine {
  int pid = 0;
  DWORD state = 0;
  DWORD checkpoint = 0;
  DWORD waithint = 0;
  DWORD controls = 0;
};

class ServiceE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char tmpl[] = "/tmp/orvik-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Tool("orvik-setup", {}), 0) << "orvik-setup failed";
    TraceEveryLevel();
  }
  void TearDown() override {
    if (Running()) Tool("orvik-sc", {"stop", "orvik"});
    WaitState(SERVICE_STOPPED);
    if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  int Tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    const int pid = SpawnChild(name, args);
    if (pid <= 0) return INT_MIN;
    return WaitChild(pid, kStepMs);
  }

  bool QueryStatus(SERVICE_STATUS* s) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE svc = OpenServiceW(scm, u"orvik", SERVICE_QUERY_STATUS);
    bool ok = svc && QueryServiceStatus(svc, s);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok;
  }
  bool Running() {
    SERVICE_STATUS s{};
    return QueryStatus(&s) && s.dwCurrentState != SERVICE_STOPPED;
  }
  // Polls the SCM until the service is in the state (false when it does not get there).
  bool WaitState(DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS s{};
      if (QueryStatus(&s) && s.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool Dword(const std::u16string& key, const std::u16string& name, DWORD* v) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = sizeof *v;
    LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(v), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && type == REG_DWORD;
  }
  DWORD DwordOr(const std::u16string& key, const std::u16string& name, DWORD otherwise) {
    DWORD v = 0;
    return Dword(key, name, &v) ? v : otherwise;
  }
  bool String(const std::u16string& key, const std::u16string& name, std::u16string* v) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    WCHAR buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 2;
    LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS) return false;
    *v = buf;
    return true;
  }
  void SetString(const std::u16string& key, const std::u16string& name, const std::u16string& v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * 2));
    RegCloseKey(h);
  }

  std::string Host(const std::u16string& windowsPath) {
    std::string host;
    DWORD error = 0;
    w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error);
    return host;
  }

  // The trace texts (after "[-REAL-]") of the service's trace file.
  std::vector<std::string> TraceTexts() {
    std::vector<std::string> texts;
    std::ifstream f(Host(kTraceFile), std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t tag = line.find("[-REAL-]");
      if (tag != std::string::npos) texts.push_back(line.substr(tag + 8));
    }
    return texts;
  }
  // Checks that each expected text (a regular expression) matches a trace line, in order.
  void ExpectTraceInOrder(const std::vector<std::string>& expected) {
    const auto texts = TraceTexts();
    size_t at = 0;
    for (const std::string& e : expected) {
      const std::regex re(e);
      while (at < texts.size() && !std::regex_match(texts[at], re)) ++at;
      ASSERT_LT(at, texts.size()) << "trace line not found in order: " << e;
      ++at;
    }
  }
  bool Traced(const std::string& text) {
    for (const auto& t : TraceTexts())
      if (t == text) return true;
    return false;
  }

  // The SCM's status log of the service: one report per line.
  std::vector<StatusLine> StatusLog() {
    std::vector<StatusLine> lines;
    std::ifstream f(w32::RuntimeDir() + "/scm/orvik.status.log");
    std::string line;
    const std::regex re(
        R"(pid=(\d+) .*state=(\d+) \S+ controls=0x([0-9a-f]+) .*checkpoint=(\d+) waithint=(\d+))");
    while (std::getline(f, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, re)) continue;
      lines.push_back({std::stoi(m[1]), static_cast<DWORD>(std::stoul(m[2])), static_cast<DWORD>(std::stoul(m[4])),
                       static_cast<DWORD>(std::stoul(m[5])), static_cast<DWORD>(std::stoul(m[3], nullptr, 16))});
    }
    return lines;
  }
  int ServicePid() {
    std::ifstream f(w32::RuntimeDir() + "/scm/orvik.status.log");
    std::string line, last;
    while (std::getline(f, line)) last = line;
    std::smatch m;
    if (std::regex_search(last, m, std::regex(R"(pid=(\d+))"))) return std::stoi(m[1]);
    return -1;
  }

  bool WatchDogRegistered() {
    DWORD pid = 0;
    return Dword(u"SOFTWARE\\Quolvex\\VtaDog\\Registered", u"Orvik.exe", &pid) && pid != 0;
  }

  void StartRunning() {
    ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));
    // The last start-up steps run after the RUNNING report.
    ASSERT_TRUE(WaitFor([&] { return Traced("LaunchQSC at start-up"); }));
  }

  std::string root_;
};

// Consecutive reports of one state from `from`: their check points must be 1, 3, 5, ... with
// the wait hint; returns the index after them.
size_t ExpectOddCheckPoints(const std::vector<StatusLine>& log, size_t from, DWORD state, size_t minimum) {
  size_t i = from;
  DWORD expected = 1;
  while (i < log.size() && log[i].state == state) {
    EXPECT_EQ(log[i].checkpoint, expected) << "report " << i;
    EXPECT_EQ(log[i].waithint, 3000u) << "report " << i;
    expected += 2;
    ++i;
  }
  EXPECT_GE(i - from, minimum) << "too few reports of state " << state;
  return i;
}

TEST_F(ServiceE2E, StartsWithoutPatternAndStopsCleanly) {
  StartRunning();

  DWORD v = 0;
  ASSERT_TRUE(Dword(kMisc, u"RTAbnormal", &v));
  EXPECT_EQ(v, 1u);
  std::u16string zip;
  ASSERT_TRUE(String(kMisc, u"EngineZipVer", &zip));
  EXPECT_EQ(zip, u"0.00.0000");
  for (const char16_t* name : {u"PatternVer", u"PatternVer1", u"SpyPatternVer", u"InternalPatternVer"})
    EXPECT_EQ(DwordOr(kMisc, name, 99), 0u) << Utf16ToUtf8(name);
  EXPECT_EQ(DwordOr(kMisc, u"Running", 99), 1u);
  EXPECT_EQ(DwordOr(kMisc, u"StartUpApplyOpp", 99), 1u);
  EXPECT_EQ(DwordOr(kProduct + u"\\QSC Status", u"Status", 99), 0u);
  // "WatchDogOnOff" absent and no vtascan.ini: 1 is written and the watchdog is registered.
  EXPECT_EQ(DwordOr(kRealTime, u"WatchDogOnOff", 99), 1u);
  EXPECT_TRUE(WatchDogRegistered());
  // The process entry's folders.
  for (const char16_t* f : {u"Suspect", u"Temp", u"Temp\\PFW", u"Misc", u"suspect"})
    EXPECT_TRUE(fs::is_directory(Host(kProgramFolder + f))) << Utf16ToUtf8(f);

  // Interrogate answers RUNNING.
  ASSERT_EQ(Tool("orvik-sc", {"interrogate", "orvik"}), 0);
  SERVICE_STATUS s{};
  ASSERT_TRUE(QueryStatus(&s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(s.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  // Requests left in the registry do not survive the stop.
  HKEY rt = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTime.c_str(), 0, KEY_SET_VALUE, &rt), ERROR_SUCCESS);
  const DWORD one = 1;
  for (const char16_t* name : {u"Remote", u"StopRemote", u"PreSchedule", u"StopSchedule"})
    RegSetValueExW(rt, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(rt);

  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return Traced("[service_main] Delete critical section"); }));

  EXPECT_EQ(DwordOr(kMisc, u"Running", 99), 0u);
  for (const char16_t* name : {u"Remote", u"StopRemote", u"PreSchedule", u"StopSchedule"})
    EXPECT_EQ(DwordOr(kRealTime, name, 99), 0u) << Utf16ToUtf8(name);
  EXPECT_FALSE(WatchDogRegistered());

  // The connection log took the start and the stop, one entry each, in the day's file.
  std::vector<std::string> actions;
  for (const auto& e : fs::directory_iterator(Host(kProgramFolder + u"ConnLog"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("Conn_[0-9]{8}\\.log"))) << name;
    std::ifstream f(e.path(), std::ios::binary);
    std::string line, previous;
    while (std::getline(f, line)) {
      if (previous == "* Action: Realtime Scan\r") actions.push_back(line);
      previous = line;
    }
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"* Result: Started.\r", "* Result: Stopped\r"}));

  // Status reports of the service process (the service host's own START_PENDING record comes
  // first): START_PENDING 1, 3, 5, ... (3000), RUNNING, the handler's STOP_PENDING 1, then
  // service_main's STOP_PENDING 1, 3, 5, ..., STOPPED.
  std::vector<StatusLine> log;
  const int pid = ServicePid();
  for (const StatusLine& l : StatusLog())
    if (l.pid == pid) log.push_back(l);
  ASSERT_FALSE(log.empty());
  size_t i = 0;
  i = ExpectOddCheckPoints(log, i, SERVICE_START_PENDING, 5);
  // While starting, the service accepts nothing until a stop can be honoured (its first
  // report, before the stop event exists); from then on it accepts stop and shutdown.
  ASSERT_GE(i, 2u);
  EXPECT_EQ(log[0].controls, 0u);
  EXPECT_EQ(log[1].controls, 0u);
  for (size_t k = 2; k < i; ++k) {
    EXPECT_TRUE(log[k].controls == 0u || log[k].controls == DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN))
        << k;
    if (log[k - 1].controls) {
      EXPECT_EQ(log[k].controls, log[k - 1].controls) << k;
    }
  }
  EXPECT_EQ(log[i - 1].controls, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_LT(i, log.size());
  EXPECT_EQ(log[i].state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(log[i].checkpoint, 0u);
  EXPECT_EQ(log[i].waithint, 0u);
  ++i;
  while (i < log.size() && log[i].state == SERVICE_RUNNING) ++i;  // the interrogate answer
  ASSERT_LT(i, log.size());
  EXPECT_EQ(log[i].state, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(log[i].checkpoint, 1u);  // from the handler
  EXPECT_EQ(log[i].waithint, 3000u);
  ++i;
  i = ExpectOddCheckPoints(log, i, SERVICE_STOP_PENDING, 8);
  ASSERT_EQ(i + 1, log.size());
  EXPECT_EQ(log[i].state, static_cast<DWORD>(SERVICE_STOPPED));

  ExpectTraceInOrder({
      R"(Build Version : Vantora ZuviNT 0\.05)",
      R"(\[Orvik Start Time : 3\.5010\] ==  \d{4}/[ \d]\d/[ \d]\d  [ \d]\d:[ \d]\d:[ \d]\d)",
      R"(Startup Realtime scan service)",
      R"(\[service_main\] g_bAlreadySentNeedRebootLog=0)",
      R"(Start running \.\.\.)",
      R"(CreateThread \(suspect\) OK\.)",
      R"(CreateThread \(delete unused pattern\) OK\.)",
      R"(CreateThread \(wait for QSC Launch\) OK\.)",
      R"(\[service_main\] Get vtascan\.ini from C:\\Program Files\\Quolvex\\Vantora\\vtascan\.ini @2)",
      R"(C_RegWatchDog_Vta\(\),ret code = 0)",
      R"(LaunchQSC at start-up)",
      R"(hServDoneEvent = [0-9a-f]+)",
      R"(Stop service\.\.\.)",
      R"(\[service_main\] Enter SERVICE_UPDATE---\(1\))",
      R"(\[service_main\] Enter SERVICE_UPDATE---\(2\))",
      R"(\[servive_main\] Enter qxntEnd\.\.\.)",
      R"(UnRegWatchDog_Vta\(\),ret code = 0)",
      R"(\[service_main\] Enter SERVICE_UPDATE---\(3\))",
      R"(Try to close\.)",
      R"(\.)",
      R"(\.)",
      R"(\.)",
      R"(\[Orvik Stop Time\] ==  \d{4}/[ \d]\d/[ \d]\d  [ \d]\d:[ \d]\d:[ \d]\d)",
      R"(\[service_main\] Enter ReportStatusToSCMgr\.\.\.)",
      R"(\[service_main\] Delete critical section)",
  });
  // The pattern cleanup worker ran its pass and recorded no pattern.
  EXPECT_TRUE(Traced("[DeleteUnusedPatternThread] <== DeleteUnusedPatternThread"));
  // Real time never started: the engine shut-down of qxntEnd has nothing to close and says so.
  EXPECT_TRUE(Traced("**!** IOT_DeInitializeDeviceAndScanEngine Failed !"));
  EXPECT_TRUE(Traced("[service_main] qxntEnd failed!"));
  EXPECT_FALSE(Traced("[qxntEnd] Enter qxntStopKernelDrivers..."));
}

TEST_F(ServiceE2E, UnquotedImagePathIsQuotedAtStart) {
  std::u16string image;
  ASSERT_TRUE(String(kServiceKey, u"ImagePath", &image));
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(image.front(), u'"');
  const std::u16string bare = image.substr(1, image.size() - 2);
  SetString(kServiceKey, u"ImagePath", bare);
  StartRunning();
  ASSERT_TRUE(WaitFor([&] {
    std::u16string now;
    return String(kServiceKey, u"ImagePath", &now) && now == image;
  }));
  EXPECT_TRUE(Traced("[CheckServiceReg] Need to modify " + Utf16ToUtf8(image)));
}

TEST_F(ServiceE2E, WatchDogOffInIniIsRespected) {
  {
    std::ofstream ini(Host(kProgramFolder + u"vtascan.ini"), std::ios::trunc);
    ini << "[Global Setting]\r\nWatchDogOnOff=0\r\n";
  }
  StartRunning();
  // 0 from the INI file is written back; 0 means no registration (and it is read again at the
  // next start, so the INI file keeps deciding).
  EXPECT_EQ(DwordOr(kRealTime, u"WatchDogOnOff", 99), 0u);
  EXPECT_FALSE(WatchDogRegistered());
  EXPECT_FALSE(Traced("C_RegWatchDog_Vta(),ret code = 0"));
  ASSERT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  // The withdrawal runs whatever the setting says; with nothing registered it reports so.
  ASSERT_TRUE(WaitFor([&] { return Traced("UnRegWatchDog_Vta(),ret code = 2"); }));
}

TEST_F(ServiceE2E, ShutdownControlStopsTheService) {
  StartRunning();
  ASSERT_EQ(Tool("orvik-sc", {"shutdown", "orvik"}), 0);
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return Traced("[service_main] Delete critical section"); }));
  EXPECT_TRUE(Traced("[System shutdown] Stop service..."));
  EXPECT_EQ(DwordOr(kMisc, u"Running", 99), 0u);
}

TEST_F(ServiceE2E, PatternPresentRunsCleanupPass) {
  // With pattern files the plug-in framework's flag decides; bit 0 clear keeps real time off.
  ASSERT_TRUE(WriteWindowsFile(kProgramFolder + u"eng$ptn.300", DamagedPattern(300, 30000)));
  ASSERT_TRUE(WriteWindowsFile(kProgramFolder + u"eng$ptn.200", ValidPattern(200, 20000)));
  ASSERT_TRUE(WriteWindowsFile(kProgramFolder + u"eng$ptn.150", ValidPattern(150, 15000)));
  ASSERT_TRUE(WriteWindowsFile(kProgramFolder + u"eng$ptn.100", ValidPattern(100, 10000)));
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quolvex\\PlugInAPI", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  const DWORD flags = 0;
  RegSetValueExW(h, u"MainCtrlFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), sizeof flags);
  RegCloseKey(h);

  StartRunning();
  ASSERT_TRUE(WaitFor([&] { return Traced("[DeleteUnusedPatternThread] <== DeleteUnusedPatternThread"); }));
  EXPECT_FALSE(fs::exists(Host(kProgramFolder + u"eng$ptn.300")));
  EXPECT_TRUE(fs::exists(Host(kProgramFolder + u"eng$ptn.200")));
  EXPECT_TRUE(fs::exists(Host(kProgramFolder + u"eng$ptn.150")));
  EXPECT_FALSE(fs::exists(Host(kProgramFolder + u"eng$ptn.100")));
  EXPECT_EQ(DwordOr(kMisc, u"PatternVer", 99), 200u);
  EXPECT_EQ(DwordOr(kMisc, u"PatternVer1", 99), 150u);
  EXPECT_EQ(DwordOr(kMisc, u"InternalPatternVer", 99), 20000u);
}

TEST_F(ServiceE2E, NoExcelNoExcelTraces) {
  StartRunning();
  for (const auto& t : TraceTexts()) {
    EXPECT_NE(t.rfind("Excel97 = ", 0), 0u) << t;
    EXPECT_NE(t.rfind("Excel95 = ", 0), 0u) << t;
  }
}

TEST_F(ServiceE2E, ExcelStartFoldersAreTraced) {
  for (const char* dir : {"Office97/XLStart", "Office95/Excel/XLStart"})
    fs::create_directories(Host(u"C:\\") + "/" + dir);
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Office\\8.0\\Excel\\InstallRoot", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  SetString(u"SOFTWARE\\Microsoft\\Office\\8.0\\Excel\\InstallRoot", u"path", u"C:\\Office97");
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Microsoft Office\\95\\InstallRoot", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  const std::u16string root95 = u"C:\\Office95";
  RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(root95.c_str()),
                 static_cast<DWORD>((root95.size() + 1) * 2));
  RegCloseKey(h);
  StartRunning();
  EXPECT_TRUE(Traced("Excel97 = C:\\Office97\\XLStart"));
  EXPECT_TRUE(Traced("Excel95 = C:\\Office95\\Excel\\XLStart"));
}

// The monitor window of the user session: told once that real-time start-up is complete.
std::atomic<int> g_readyMessages{0};
LRESULT CALLBACK MonitorProc(HWND, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 3024 && wp == 0 && lp == 0) ++g_readyMessages;
  return 0;
}

TEST_F(ServiceE2E, MonitorIsToldRealTimeStartUpIsComplete) {
  HWND monitor = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
  ASSERT_NE(monitor, nullptr);
  StartRunning();
  EXPECT_EQ(g_readyMessages.load(), 1);
  DestroyWindow(monitor);
}

TEST_F(ServiceE2E, OutsideTheServiceManagerTheProcessEnds) {
  // Started by hand: the folders and the trace are set up, then the dispatcher refuses
  // (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) and the process ends with its result, 0.
  fs::remove_all(Host(kProgramFolder + u"Temp"));
  const int pid = SpawnChild(Host(kProgramFolder + u"Orvik.exe"), {});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitChild(pid, kStepMs), 0);
  EXPECT_TRUE(fs::is_directory(Host(kProgramFolder + u"Temp\\PFW")));
  ExpectTraceInOrder({R"(Build Version : Vantora ZuviNT 0\.05)", R"(Startup Realtime scan service)"});
  for (const auto& t : TraceTexts()) EXPECT_EQ(t.find("[service_main]"), std::string::npos) << t;
  EXPECT_EQ(DwordOr(kMisc, u"Running", 99), 99u);
}

TEST_F(ServiceE2E, InstalledFilesAndDebugIni) {
  for (const char16_t* dll : {u"qxdbg20.dll", u"VtaPlugInAPI.dll", u"VtaDog.dll"}) {
    const std::u16string path = kProgramFolder + dll;
    DWORD handle = 0;
    EXPECT_GT(GetFileVersionInfoSizeW(path.c_str(), &handle), 0u) << Utf16ToUtf8(path);
  }
  EXPECT_TRUE(fs::exists(Host(kProgramFolder + u"Orvik.exe")));
  // What orvik-setup lays out on a root without an INI file: a quiet level and a bounded log.
  ASSERT_TRUE(DeleteFileW(u"C:\\VtaDebug.ini"));
  ASSERT_EQ(Tool("orvik-setup", {}), 0);
  EXPECT_EQ(GetPrivateProfileIntW(u"Debug", u"Level", 0, u"C:\\VtaDebug.ini"), 5u);
  EXPECT_EQ(GetPrivateProfileIntW(u"Debug", u"MaxSize", 0, u"C:\\VtaDebug.ini"), 4096u);
  // An administrator's INI stays as it is.
  WritePrivateProfileStringW(u"Debug", u"Level", u"9", u"C:\\VtaDebug.ini");
  DWORD type = 0;
  ASSERT_TRUE(Dword(kServiceKey, u"Type", &type));
  EXPECT_EQ(type, 0x10u);
  // A second run of orvik-setup keeps what exists and leaves the service as it is.
  ASSERT_EQ(Tool("orvik-setup", {}), 0);
  std::u16string image;
  ASSERT_TRUE(String(kServiceKey, u"ImagePath", &image));
  EXPECT_EQ(image, u"\"" + kProgramFolder + u"Orvik.exe\"");
  EXPECT_EQ(GetPrivateProfileIntW(u"Debug", u"Level", 0, u"C:\\VtaDebug.ini"), 9u);
}

TEST_F(ServiceE2E, FailedStatusReportStopsTheService) {
  // The service's clock at a tenth: its reports stay failed only until the test removes the
  // cause, and a STOPPED report that still fails is retried for long enough.
  setenv("ORVIK_TIME_SCALE", "0.1", 1);
  StartRunning();
  setenv("ORVIK_TIME_SCALE", "0.01", 1);
  const int pid = ServicePid();
  ASSERT_GT(pid, 0);
  // The SCM writes the service's state through a temporary file of the reporting process; a
  // folder in its place makes every status report of the service fail.
  const std::string blocker = w32::RuntimeDir() + "/scm/orvik.state.tmp" + std::to_string(pid);
  ASSERT_TRUE(fs::create_directory(blocker));
  ASSERT_EQ(Tool("orvik-sc", {"interrogate", "orvik"}) == INT_MIN, false);
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& t : TraceTexts())
      if (t.rfind("[ReportStatusToSCMgr] SetServiceStatus Failed! Error = ", 0) == 0) return true;
    return false;
  }));
  fs::remove(blocker);
  // The failed report signalled the stop: the service stops without a stop request.
  ASSERT_TRUE(WaitState(SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return Traced("[service_main] Delete critical section"); }));
  EXPECT_TRUE(Traced("[service_main] Enter SERVICE_UPDATE---(1)"));
  EXPECT_FALSE(Traced("Stop service..."));
  EXPECT_EQ(DwordOr(kMisc, u"Running", 99), 0u);
}

TEST_F(ServiceE2E, StopsOnAFullDisk) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a small tmpfs for the root needs root";
  }
  // The root on a small file system of its own, which the test fills once the service runs.
  const std::string first = root_;
  const std::string mnt = root_ + "-full";
  ASSERT_TRUE(fs::create_directory(mnt));
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=192m") != 0) {
    fs::remove(mnt);
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  int pid = -1;
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } restore{[&, this] {
    std::error_code ec;
    fs::remove(mnt + "/filler", ec);
    if (Running()) Tool("orvik-sc", {"stop", "orvik"});
    if (!WaitState(SERVICE_STOPPED) && pid > 0) kill(pid, SIGKILL);  // leave nothing running
    root_ = first;
    OrvikSetRoot(first.c_str());
    setenv("ORVIK_ROOT", first.c_str(), 1);
    umount2(mnt.c_str(), MNT_DETACH);
    fs::remove_all(mnt, ec);
  }};
  root_ = mnt;
  OrvikSetRoot(root_.c_str());
  setenv("ORVIK_ROOT", root_.c_str(), 1);
  ASSERT_EQ(Tool("orvik-setup", {}), 0);
  TraceEveryLevel();
  StartRunning();
  pid = ServicePid();
  ASSERT_GT(pid, 0);
  {
    std::ofstream fill(mnt + "/filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (fill.write(block.data(), std::streamsize(block.size()))) {
    }
  }
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
  ASSERT_LT(vfs.f_bavail * vfs.f_frsize, 65536u) << "the disk is not full";

  EXPECT_EQ(Tool("orvik-sc", {"stop", "orvik"}), 0) << "the stop did not succeed on a full disk";
  SERVICE_STATUS s{};
  ASSERT_TRUE(QueryStatus(&s));
  EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; })) << "the service process is still there";
}

}  // namespace
}  // namespace orvik::test
