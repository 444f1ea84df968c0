// End to end: damage cleanup. A demo root (orvik-setup --demo) with the service under orvik-sc.
// The start-up run of QSC.EXE records the tool's version and pattern numbers; then the
// leftovers of a demo threat are laid out (files under C:\WINDOWS, a Run value), the threat's
// sample is written under C:\, and its detection leads to one cleanup run that removes the
// leftovers and records its outcome in "QSC Status": the cleanable test virus (a "SystemClean"
// minor type) through the virus cleanup, the spyware tracker through the spyware cleanup, which
// leaves the leftovers of an excluded spyware name alone.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kProduct = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
const std::u16string kMisc = kProduct + u"\\Misc.";
const std::u16string kStatus = kProduct + u"\\QSC Status";
const std::u16string kSpywareClean = kProduct + u"\\Spyware Clean";
const std::u16string kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::u16string kToolbar = u"SOFTWARE\\Microsoft\\Internet Explorer\\Toolbar";
const std::u16string kProgramFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
constexpr int kStepMs = 60000;

class CleanupE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
#ifndef ORVIK_HAS_ONACCESS
    GTEST_SKIP() << "on-access monitoring is not in this build: nothing scans a file written under C:\\";
#endif
    char tmpl[] = "/tmp/orvik-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Tool("orvik-setup", {"--demo"}), 0) << "orvik-setup --demo failed";
    WritePrivateProfileStringW(u"Debug", u"Level", u"9", u"C:\\VtaDebug.ini");
  }
  void TearDown() override {
    if (root_.empty()) return;
    Tool("orvik-sc", {"stop", "orvik"});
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
  static bool WaitFor(const std::function<bool()>& done, int ms = kStepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  static std::string Host(const std::u16string& windowsPath) {
    std::string host;
    DWORD error = 0;
    w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error);
    return host;
  }
  static bool Exists(const std::u16string& windowsPath) {
    return GetFileAttributesW(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  static std::string Trace() {
    std::ifstream f(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static int Traced(const std::string& pattern) {
    const std::string all = Trace();
    const std::regex re(pattern);
    return int(std::distance(std::sregex_iterator(all.begin(), all.end(), re), std::sregex_iterator()));
  }
  static bool Dword(const std::u16string& key, const std::u16string& name, DWORD* v) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = sizeof *v;
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(v), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && type == REG_DWORD;
  }
  static DWORD Status(const std::u16string& name) {
    DWORD v = 0xDEADBEEF;
    return Dword(kStatus, name, &v) ? v : 0xDEADBEEF;
  }
  static bool HasValue(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(h);
    return r == ERROR_SUCCESS;
  }
  static std::u16string Text(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    WCHAR buf[512] = {};
    DWORD type = 0, size = sizeof buf - 2;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<absent>";
    const LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? std::u16string(buf) : u"<absent>";
  }
  static void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2));
    RegCloseKey(h);
  }
  static void SetDword(const std::u16string& key, const std::u16string& name, DWORD v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
  }
  static void WriteFile(const std::u16string& windowsPath, const std::string& bytes) {
    std::ofstream f(Host(windowsPath.substr(0, windowsPath.rfind(u'\\') + 1)) + "/" +
                        Utf16ToUtf8(windowsPath.substr(windowsPath.rfind(u'\\') + 1)),
                    std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  static int Runs() { return Traced(R"(\[ExecuteQSCbyPtn\] Execute QSC, nRet = )"); }

  // Starts the service and waits for the end of the cleanup run it makes at start-up.
  void StartService() {
    ASSERT_EQ(Tool("orvik-sc", {"start", "orvik"}), 0);
    ASSERT_TRUE(WaitFor([&] { return Status(u"RunTick") != 0xDEADBEEF && Status(u"Status") == 0; }))
        << "the start-up cleanup run did not end";
    startupTick_ = Status(u"RunTick");
  }
  // The next run has ended: "RunTick" moved on.
  bool NextRunEnded() const { return Status(u"RunTick") != startupTick_ && Status(u"Status") == 0; }

  std::string root_;
  DWORD startupTick_ = 0;
};

TEST_F(CleanupE2E, SystemCleanDetectionLeadsToOneCleanupRunThatRemovesTheLeftovers) {
  StartService();
  // The start-up run found the tool valid and recorded its version and both pattern numbers.
  EXPECT_EQ(Status(u"VerifyQSC"), 0u);
  EXPECT_EQ(Text(kMisc, u"QSC-Ver"), u"3.5.1001");
  DWORD n = 0;
  EXPECT_TRUE(Dword(kMisc, u"QSCPatternVer", &n));
  EXPECT_EQ(n, 105u);
  EXPECT_TRUE(Dword(kMisc, u"QSCSpyPatternVer", &n));
  EXPECT_EQ(n, 101u);
  EXPECT_EQ(Status(u"NeedReboot"), 0u);
  EXPECT_EQ(Status(u"Exception"), 0u);
  const int startupRuns = Runs();
  ASSERT_GE(startupRuns, 1);

  // What the test virus left behind, then the virus itself.
  WriteFile(u"C:\\WINDOWS\\orvtvdrop.exe", "dropped by the test virus");
  WriteFile(u"C:\\WINDOWS\\Temp\\orvtv.tmp", "test virus data");
  SetText(kRun, u"OrvikTestVirus", u"C:\\WINDOWS\\orvtvdrop.exe");
  SetText(kRun, u"KeepMe", u"C:\\tool.exe");
  WriteFile(u"C:\\carrier.com", "MZ....<<ORVIK-TEST-VIRUS:CLEANABLE>>....");

  ASSERT_TRUE(WaitFor([&] { return NextRunEnded(); })) << "no cleanup run followed the detection";
  EXPECT_TRUE(Traced(R"(\[fnVirusFound\] the C:\\carrier\.com\(C:\\carrier\.com\) needs to launch QSC)") >= 1);
  EXPECT_EQ(Traced(R"(CreateThread\(QSC\) success\. dwExecuteType = 0x1)"), 1);
  EXPECT_EQ(Runs(), startupRuns + 1);
  EXPECT_FALSE(Exists(u"C:\\WINDOWS\\orvtvdrop.exe"));
  EXPECT_FALSE(Exists(u"C:\\WINDOWS\\Temp\\orvtv.tmp"));
  EXPECT_FALSE(HasValue(kRun, u"OrvikTestVirus"));
  EXPECT_TRUE(HasValue(kRun, u"KeepMe"));
  // "QSC Status" tells the other components how it went.
  EXPECT_EQ(Status(u"Status"), 0u);
  EXPECT_EQ(Status(u"VirusCount"), 1u);
  EXPECT_EQ(Status(u"NeedReboot"), 0u);
  EXPECT_EQ(Status(u"NeedReClean"), 0u);
  EXPECT_EQ(Status(u"Exception"), 0u);
  EXPECT_EQ(Status(u"VerifyQSC"), 0u);
  bool report = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Host(kProgramFolder + u"report"), ec))
    report = report || e.path().filename().string().rfind("QSC_", 0) == 0;
  EXPECT_TRUE(report) << "no report in the report folder";

  // Nothing asks for another run: the timer's next periods pass without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Runs(), startupRuns + 1);
}

// The other requesters of a run: another component's launch event, and the schedule once its
// interval has passed.
TEST_F(CleanupE2E, LaunchEventAndScheduleEachLeadToARun) {
  StartService();
  const int startupRuns = Runs();
  const int fullLaunches = Traced(R"(CreateThread\(QSC\) success\. dwExecuteType = 0x3)");

  HANDLE launch = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\VtaQSCLaunch");
  ASSERT_NE(launch, nullptr) << "the service has no launch event";
  ASSERT_TRUE(SetEvent(launch));
  CloseHandle(launch);
  ASSERT_TRUE(WaitFor([&] { return NextRunEnded(); })) << "no cleanup run followed the launch event";
  EXPECT_EQ(Traced(R"(CreateThread\(QSC\) success\. dwExecuteType = 0x3)"), fullLaunches + 1);
  EXPECT_EQ(Runs(), startupRuns + 1);
  startupTick_ = Status(u"RunTick");

  // An interval of a minute that began ten minutes ago: due at once.
  const std::u16string schedule = kProduct + u"\\Schedule Clean";
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const DWORD now = DWORD(((ULONGLONG(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - 116444736000000000ull) / 10000000);
  SetDword(schedule, u"LastCleanTime", now - 600);
  SetDword(schedule, u"ScheduleCleanInterval", 1);
  ASSERT_TRUE(WaitFor([&] { return NextRunEnded(); })) << "no cleanup run came from the schedule";
  EXPECT_GE(Traced(R"(\[ScheduleCleanThread\] Schedule clean time's up\. Reset waiting time = \d+ sec)"), 1);
  DWORD last = 0;
  ASSERT_TRUE(Dword(schedule, u"LastCleanTime", &last));
  EXPECT_NE(last, now - 600);  // the run started the next interval (on the service's clock)
  EXPECT_EQ(Status(u"Exception"), 0u);
}

TEST_F(CleanupE2E, SpywareDetectionCleansWhatIsNotExcluded) {
  SetDword(kSpywareClean, u"AdditionalThreatCleanEnable", 1);
  SetDword(kSpywareClean, u"AdditionalThreatExclusionList", 1);
  SetText(kSpywareClean, u"AdditionalThreatExclusionInfo", u"APP_Orvik_Toolbar");
  StartService();
  const int startupRuns = Runs();

  WriteFile(u"C:\\WINDOWS\\orvtrack.dat", "tracker data");
  SetText(kRun, u"OrvikTracker", u"C:\\WINDOWS\\orvtrack.exe");
  WriteFile(u"C:\\WINDOWS\\orvtbar.dll", "toolbar");
  SetText(kToolbar, u"OrvikToolbar", u"{0}");
  WriteFile(u"C:\\tracker.exe", "....ORVIK-SPYWARE-SAMPLE:APP-TRACKER....");

  ASSERT_TRUE(WaitFor([&] { return NextRunEnded(); })) << "no cleanup run followed the detection";
  EXPECT_EQ(Traced(R"(CreateThread\(QSC\) success\. dwExecuteType = 0x2)"), 1);
  EXPECT_EQ(Runs(), startupRuns + 1);
  EXPECT_FALSE(Exists(u"C:\\WINDOWS\\orvtrack.dat"));
  EXPECT_FALSE(HasValue(kRun, u"OrvikTracker"));
  // The excluded name's leftovers stay.
  EXPECT_TRUE(Exists(u"C:\\WINDOWS\\orvtbar.dll"));
  EXPECT_TRUE(HasValue(kToolbar, u"OrvikToolbar"));
  EXPECT_EQ(Status(u"VirusCount"), 1u);
  EXPECT_EQ(Status(u"Exception"), 0u);
  EXPECT_EQ(Status(u"Status"), 0u);
}

}  // namespace
}  // namespace orvik::test
