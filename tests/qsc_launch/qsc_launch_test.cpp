// The cleanup launch policy with a signed stand-in of the cleanup tool (fake_qsc) as QSC.EXE in
// the program folder: the library's start-up and the versions it records, the exit-code table,
// the double run and its merged outcome, one run at a time under concurrent requests, the
// reboot notice once per boot across a simulated reboot, the timer turning pending flags into
// one launch, the spyware exclusions reaching the tool, the verification before every launch,
// the listing run, the launch event, and the launch command over IPC.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "companion/chronstr.h"
#include "companion/ipc_command.h"
#include "exclusions/spyware_setting.h"
#include "platform/helpers.h"
#include "qsc_policy_fixture.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kFakeKey = u"SOFTWARE\\OrvikTest\\FakeQSC";
const std::u16string kMisc = kProductKeyPath + u"\\Misc.";
const std::u16string kSpywareClean = kProductKeyPath + u"\\Spyware Clean";

// The number goes in low byte first, at offsets 10 and 11: 1234 is 0x04D2 and is stored as D2 04.
// The entry count is zero, so the header is a complete file.
void WritePattern(const std::string& path, uint16_t number) {
  // One section header, tagged as the one that carries the number: tag, entry size, 4 bytes,
  // the number, the entry count.
  unsigned char h[14] = {0x1A, 0xE2, 0xBD, 0x1A, 0, 0, 0, 0, 0, 0, uint8_t(number), uint8_t(number >> 8), 0, 0};
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // InitQSCLIB opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(h), sizeof h);
}

class QscLaunchTest : public QscPolicyTest {
 protected:
  void SetUp() override {
    QscPolicyTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be tested
    // here before its results are used.
    if (HasFatalFailure()) return;
    folder_ = Host(ProgramFolder());
    std::error_code ec;
    for (const char* lib : {"VtaPIPC.dll", "Chronstr.dll", "liborvikwin32.so"})
      fs::copy_file(BuildOut() + "/" + lib, folder_ + "/" + lib, fs::copy_options::overwrite_existing, ec);
    InstallTool();
    WritePattern(folder_ + "/qsc.ptn", 1234);
    WritePattern(folder_ + "/qxadce.ptn", 567);
    RegDeleteKeyTree(kFakeKey);
    RegSetDword(kFakeKey, u"Hold", 0);
    fs::remove(folder_ + "/fake_qsc.log", ec);
    if (initialise_) {
      ASSERT_TRUE(InitQSCLIB());
    }
  }
  void TearDown() override {
    Release();
    if (done_) SetEvent(done_);
    EXPECT_TRUE(WaitForServiceWorkers(120000));
    QuitQSCLIB();
    QscPolicyTest::TearDown();
  }

  // Also used in mid-test to put the tool back after a test has removed it.
  void InstallTool() {
    std::error_code ec;
    fs::copy_file(BuildOut() + "/fake_qsc", folder_ + "/QSC.EXE", fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    std::ifstream f(folder_ + "/fake_qsc.log");
    for (std::string l; std::getline(f, l);) runs.push_back(l);
    return runs;
  }
  static void Hold() {
    RegSetDword(kFakeKey, u"Hold", 1);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"OrvikTestFakeQSCRelease");
    // CreateEventW opens the event if it already exists and then ignores the initial state passed
    // to it, so a signal from an earlier Release has to be cleared explicitly.
    ResetEvent(e);
    CloseHandle(e);
  }
  // Both steps are needed: the zero lets through a run that has not read "Hold" yet, and the event
  // wakes one that is already waiting. It is a manual-reset event, so one signal frees all its
  // waiters.
  static void Release() {
    RegSetDword(kFakeKey, u"Hold", 0);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"OrvikTestFakeQSCRelease");
    SetEvent(e);
    CloseHandle(e);
  }
  // Calls the thread procedure on the test's own thread, so the outcome can be read on return.
  // This bypasses LaunchQSC, so the tool is not verified by it and Launches() does not count it.
  // The type travels in the pointer value itself: 1 is the virus run, 2 the spyware run, 3 both.
  static void RunThread(DWORD type) { ExecuteQSCThread(reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(type))); }
  // Every cleanup thread started so far has ended.
  static void WaitForRuns() { ASSERT_TRUE(WaitForServiceWorkers(120000)); }
  // Counts cleanup threads created since the trace began, not runs of the tool: a thread of type 3
  // can run the tool twice, and one that finds a run in progress does not start it. The count
  // accumulates, so tests that loop compare it with an earlier value.
  int Launches(DWORD type) const {
    char text[64];
    std::snprintf(text, sizeof text, "CreateThread(QSC) success. dwExecuteType = 0x%x", unsigned(type));
    int n = 0;
    for (const std::string& t : TraceTexts()) n += t == text;
    return n;
  }

  std::string folder_;
  bool initialise_ = true;
};

TEST_F(QscLaunchTest, StartUpRecordsVersionsAndPatternNumbers) {
  std::u16string version;
  ASSERT_TRUE(RegGetString(kMisc, u"QSC-Ver", &version));
  EXPECT_EQ(version, u"3.5.1017");
  DWORD n = 0;
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCPatternVer", &n));
  EXPECT_EQ(n, 1234u);
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCSpyPatternVer", &n));
  EXPECT_EQ(n, 567u);
  EXPECT_TRUE(Traced("[GetQSCInfo] szQSCVer(3.5.1017), gnQSCPtnVer(1234), gnQSCPtnVer_Spy(567)!!"));

  QuitQSCLIB();
  EXPECT_TRUE(Traced("[QuitQSCLIB] Context is not NULL!"));
  EXPECT_EQ(g_hQSCContext, nullptr);
  // Closing twice is allowed and leaves just a trace line. TearDown relies on this, as it calls
  // QuitQSCLIB once more after this test.
  QuitQSCLIB();
  EXPECT_TRUE(Traced("[QuitQSCLIB] QSC is not initialized!!"));
}

class QscStartUpFailureTest : public QscLaunchTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp runs, which reads it to decide on InitQSCLIB. These
    // tests damage the installation first and then start the library themselves.
    initialise_ = false;
    QscLaunchTest::SetUp();
  }
};

TEST_F(QscStartUpFailureTest, MissingPatternLeavesItsNumberZero) {
  std::error_code ec;
  fs::remove(folder_ + "/qsc.ptn", ec);
  // A missing pattern is no reason to fail start-up: the call still succeeds, and the other
  // pattern's number is recorded as usual. The traced code is 0x80000008 printed as a signed
  // number.
  ASSERT_TRUE(InitQSCLIB());
  EXPECT_TRUE(Traced("[InitQSCLIB] Bad QSC pattern number, error code = -2147483640!!"));
  DWORD n = 99;
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCPatternVer", &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCSpyPatternVer", &n));
  EXPECT_EQ(n, 567u);
}

TEST_F(QscStartUpFailureTest, LibraryFailureResetsVersionsAndDropsLaunches) {
  // A recognisable value, there to show below that the reset clears the version and the virus
  // pattern number but leaves this one.
  RegSetDword(kMisc, u"QSCSpyPatternVer", 77);
  std::error_code ec;
  fs::remove(folder_ + "/QSC.EXE", ec);
  EXPECT_FALSE(InitQSCLIB());
  EXPECT_TRUE(Traced("[InitQSCLIB] Init Lib fail, error code = -2147483639!!"));
  EXPECT_TRUE(Traced("[ResetQSCInfo] Reset QSC info as 0-0"));
  EXPECT_FALSE(g_bQSCInitialized);
  std::u16string version = u"x";
  ASSERT_TRUE(RegGetString(kMisc, u"QSC-Ver", &version));
  EXPECT_EQ(version, u"");
  DWORD n = 99;
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCPatternVer", &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(RegGetDword(kMisc, u"QSCSpyPatternVer", &n));
  EXPECT_EQ(n, 77u);  // not touched

  // The tool is back, but the library stays down: the launch is dropped after the check.
  InstallTool();
  LaunchQSC(kQSCFullClean);
  EXPECT_TRUE(Traced("[VerifyQSCBinary] QSCVerify() = 0"));
  EXPECT_TRUE(Traced("[LaunchQSC] QSC Init is fail, QSC thread is droped..."));
  EXPECT_EQ(Launches(3), 0);
}

TEST_F(QscLaunchTest, ExitCodeTable) {
  struct Case {
    int code;
    DWORD reboot, reclean, exception;
  };
  // The codes are matched exactly, sign included: -91 asks for a reboot while 91 and -92 set no
  // flag, and an unlisted negative code is not taken for an exception.
  const Case cases[] = {
      {-91, 1, 0, 0}, {-13, 0, 1, 0}, {-93, 0, 0, 1}, {-11, 0, 0, 1}, {-4, 0, 0, 1}, {-1, 0, 0, 1},
      {0, 0, 0, 0},   {1, 0, 0, 0},   {-2, 0, 0, 0},  {-92, 0, 0, 0}, {91, 0, 0, 0},
      // Library errors: their top bit is set, but they are none of the tool's codes.
      {int(0x80000006u), 0, 0, 0},    {int(0x80000013u), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const QSCExitFlags f = MapQSCExitCode(c.code);
    EXPECT_EQ(f.dwNeedReboot, c.reboot);
    EXPECT_EQ(f.dwNeedReClean, c.reclean);
    EXPECT_EQ(f.dwException, c.exception);
  }
}

TEST_F(QscLaunchTest, RunsAndTheirMergedOutcome) {
  struct Case {
    const char* name;
    DWORD type;
    bool spywareEnabled;
    int spyExit, cleanExit;
    DWORD spyCount, cleanCount;
    std::vector<std::string> runs;  // kind and the "Status" the run found, in order
    // The values expected in the status key afterwards. 0xDEADBEEF is what StatusValue gives for a
    // value that is not there.
    DWORD reboot, reclean, exception, virusCount;
    bool notice;
  };
  // The spyware run comes first and finds "Status" 2, the virus run follows with 1. For type 3 the
  // flags of both runs are combined and the counts added: exits -11 and -91 with counts 2 and 5
  // give exception 1, reboot 1 and count 7. A spyware-only run sends the reboot notice but leaves
  // "NeedReboot" at 0. A spyware run that is not enabled is skipped, and its count of 4 does not
  // enter the sum.
  const Case cases[] = {
      {"spyware only, not enabled", 2, false, -91, 0, 4, 0, {}, 0, 0, 0, 0xDEADBEEF, false},
      {"spyware only, needs a reboot", 2, true, -91, 0, 4, 0, {"spyware 2"}, 0, 0, 0, 4, true},
      {"virus only", 1, true, -91, 0, 4, 3, {"clean 1"}, 0, 0, 0, 3, false},
      {"both, spyware not enabled", 3, false, 0, -13, 4, 3, {"clean 1"}, 0, 1, 0, 3, false},
      {"both, the spyware run asks for a reclean", 3, true, -13, 0, 4, 3, {"spyware 2", "clean 1"}, 0, 1, 0, 7, false},
      {"both, the spyware run fails", 3, true, -4, 0, 0, 0, {"spyware 2", "clean 1"}, 0, 0, 1, 0, false},
      {"both, the virus run fails", 3, true, 0, -1, 1, 1, {"spyware 2", "clean 1"}, 0, 0, 1, 2, false},
      {"both, the virus run needs a reboot", 3, true, -11, -91, 2, 5, {"spyware 2", "clean 1"}, 1, 0, 1, 7, true},
      {"both, the spyware run needs a reboot", 3, true, -91, 0, 2, 5, {"spyware 2", "clean 1"}, 1, 0, 0, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyTree(kQscStatusKeyPath);
    // Recreates the key just deleted. Without it the "Status" written before a run would be lost,
    // and the tool would log 0 instead of 1 or 2.
    RegSetDword(kQscStatusKeyPath, u"Status", 0);
    RegDeleteKeyTree(kSpywareClean);
    if (c.spywareEnabled) RegSetDword(kSpywareClean, u"AdditionalThreatCleanEnable", 1);
    // The cast keeps the bits, so -91 is stored as 0xFFFFFFA5 and is -91 again once the exit code
    // is read as a signed number.
    RegSetDword(kFakeKey, u"Exit.spyware", DWORD(c.spyExit));
    RegSetDword(kFakeKey, u"Exit.clean", DWORD(c.cleanExit));
    RegSetDword(kFakeKey, u"Count.spyware", c.spyCount);
    RegSetDword(kFakeKey, u"Count.clean", c.cleanCount);
    std::error_code ec;
    fs::remove(folder_ + "/fake_qsc.log", ec);
    // This flag lives in the process, so deleting the registry key does not clear it. Left TRUE by
    // one row, it would be mistaken for a notice of the next.
    g_bAlreadySentNeedRebootLog = FALSE;

    RunThread(c.type);

    std::vector<std::string> runs;
    for (const std::string& r : Runs()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r, m, std::regex(R"(kind=(\w+) mode=0x10001 status=(\d+))"))) << r;
      runs.push_back(m[1].str() + " " + m[2].str());
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(StatusValue(u"NeedReboot"), c.reboot);
    EXPECT_EQ(StatusValue(u"NeedReClean"), c.reclean);
    EXPECT_EQ(StatusValue(u"Exception"), c.exception);
    EXPECT_EQ(StatusValue(u"Status"), 0u);
    // Holds for the row without runs too: the end of the thread writes its values whether or not
    // the tool was started.
    EXPECT_NE(StatusValue(u"RunTick"), 0xDEADBEEFu);
    EXPECT_EQ(StatusValue(u"VirusCount"), c.virusCount);
    DWORD sent = 0;
    // Compares whether the value exists, not what it holds.
    EXPECT_EQ(RegGetDword(kQscStatusKeyPath + u"\\SendLogOnce", u"AlreadySent", &sent), c.notice);
    EXPECT_EQ(bool(g_bAlreadySentNeedRebootLog), c.notice);
  }
}

TEST_F(QscLaunchTest, EndOfRunCreatesTheStatusKey) {
  RegDeleteKeyTree(kQscStatusKeyPath);
  RunThread(kQSCVirusClean);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_NE(Runs()[0].find("status=0"), std::string::npos);  // "Status" = 1 went nowhere
  EXPECT_EQ(StatusValue(u"Status"), 0u);
  EXPECT_EQ(StatusValue(u"NeedReboot"), 0u);
}

TEST_F(QscLaunchTest, OneRunAtATimeUnderConcurrentRequests) {
  // The second round shows that the exclusion does not depend on the registry: without the key
  // there is no "Status" for a second request to find.
  for (bool statusKey : {true, false}) {
    SCOPED_TRACE(statusKey ? "with the status key" : "before the status key exists");
    if (!statusKey) RegDeleteKeyTree(kQscStatusKeyPath);
    std::error_code ec;
    fs::remove(folder_ + "/fake_qsc.log", ec);
    // The trace keeps the lines of the first round, so the second must count from here.
    const int skippedBefore = CountTraced(R"(\[ExecuteQSCThread\] QSC is running \(status = \d\), skip it\.)");
    Hold();
    constexpr int kRequests = 8;
    std::vector<std::thread> requesters;
    for (int i = 0; i < kRequests; ++i) requesters.emplace_back([] { LaunchQSC(kQSCVirusClean); });
    // Joining shows just that the LaunchQSC calls have returned. The cleanup threads they created
    // may still be on their way to the check, hence the two waits below.
    for (auto& t : requesters) t.join();
    ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 1; }));
    // Every other request has looked and given up while the first run is held open.
    ASSERT_TRUE(WaitUntil([&] {
      return CountTraced(R"(\[ExecuteQSCThread\] QSC is running \(status = \d\), skip it\.)") - skippedBefore ==
             kRequests - 1;
    }));
    Release();
    WaitForRuns();
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_EQ(StatusValue(u"Status"), 0u);
  }
  // A status left set (a run the process did not live to finish) stops every run until the
  // service's start resets it.
  RegSetDword(kQscStatusKeyPath, u"Status", 1);
  RunThread(kQSCVirusClean);
  EXPECT_TRUE(Traced("[ExecuteQSCThread] QSC is running (status = 1), skip it."));
  // Still the one run of the second round, whose log has not been removed.
  EXPECT_EQ(Runs().size(), 1u);
}

// A cleanup thread is a service worker: the service's final clean-up waits for the run before
// it takes down the trace and the locks the thread uses.
TEST_F(QscLaunchTest, StopWaitsForARunningCleanup) {
  Hold();
  LaunchQSC(kQSCVirusClean);
  // The run must have reached its hold before the short wait below, so that the wait can be
  // expected to time out.
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 1; }));
  EXPECT_FALSE(WaitForServiceWorkers(300));
  EXPECT_EQ(StatusValue(u"Status"), 1u);
  Release();
  EXPECT_TRUE(WaitForServiceWorkers(120000));
  EXPECT_EQ(StatusValue(u"Status"), 0u);
  EXPECT_NE(StatusValue(u"RunTick"), 0xDEADBEEFu);
}

TEST_F(QscLaunchTest, RebootNoticeOncePerBoot) {
  RegSetDword(kFakeKey, u"Exit.clean", DWORD(-91));
  auto notices = [&] { return CountTraced(R"(>>> \[SendRebootSpecialLog\] enter\.\.\.)"); };
  RunThread(kQSCVirusClean);
  EXPECT_EQ(notices(), 1);
  EXPECT_TRUE(g_bAlreadySentNeedRebootLog);
  RunThread(kQSCVirusClean);
  EXPECT_EQ(notices(), 1);  // the same boot
  EXPECT_EQ(StatusValue(u"NeedReboot"), 1u);

  // The new boot id makes the "SendLogOnce" mark disappear while its parent key stays. The test
  // does not touch g_bAlreadySentNeedRebootLog, so the second notice expected below shows that a
  // flag set during the old boot does not suppress it.
  OrvikSetBootId("orvik-test-next-boot");
  DWORD sent = 0;
  EXPECT_FALSE(RegGetDword(kQscStatusKeyPath + u"\\SendLogOnce", u"AlreadySent", &sent));
  EXPECT_EQ(StatusValue(u"NeedReboot"), 1u);  // the status key itself survives
  RunThread(kQSCVirusClean);
  EXPECT_EQ(notices(), 2);
  RunThread(kQSCVirusClean);
  EXPECT_EQ(notices(), 2);
  // Ends the simulated boot, so that later tests do not inherit its id.
  OrvikSetBootId(nullptr);
}

TEST_F(QscLaunchTest, TimerTurnsPendingFlagsIntoOneLaunch) {
  StartThread(TimerThread);
  ASSERT_TRUE(WaitUntil([&] { return Traced("==>TimerThread(LPVOID lpdwParam)."); }));
  // The flag holds no count, so ten requests before the next check are worth one launch.
  for (int i = 0; i < 10; ++i) g_bQSCVirusPending = TRUE;  // detections in quick succession
  ASSERT_TRUE(WaitUntil([&] { return Launches(1) == 1; }));
  EXPECT_FALSE(g_bQSCVirusPending);
  EXPECT_TRUE(Traced("[TimerThread] LaunchQSC()"));
  WaitForRuns();
  EXPECT_EQ(Runs().size(), 1u);
  // Two periods without requests: no launch.
  Sleep(70000);
  EXPECT_EQ(Launches(1), 1);
  EXPECT_EQ(Runs().size(), 1u);

  // Two flags found at one check become a single launch of type 3, that is 1 and 2 together, not
  // one launch for each. The later check that Launches(1) is still 1 confirms it.
  g_bQSCVirusPending = TRUE;
  g_bQSCSpywarePending = TRUE;
  ASSERT_TRUE(WaitUntil([&] { return Launches(3) == 1; }));
  g_bQSCSpywarePending = TRUE;
  ASSERT_TRUE(WaitUntil([&] { return Launches(2) == 1; }));
  EXPECT_EQ(Launches(1), 1);
  // A lower bound, since the number of idle checks depends on timing. The three launches above
  // took at least one check each.
  EXPECT_GE(CountTraced(R"(\[TimerThread\] Check QSC time interval, in every 30 secs\(\d+-\d+\))"), 3);

  // One timer only.
  StartThread(TimerThread);
  // 183 is ERROR_ALREADY_EXISTS: the second thread gives up and the first goes on, until done_
  // ends it with error 0.
  ASSERT_TRUE(WaitUntil([&] { return Traced("<==TimerThread(LPVOID lpdwParam). Thread failed(183)"); }));
  SetEvent(done_);
  ASSERT_TRUE(WaitUntil([&] { return Traced("<==TimerThread(LPVOID lpdwParam). dwErr = 0"); }));
}

TEST_F(QscLaunchTest, TimerAppliesTheStoredFormatsEveryMinute) {
  RegSetString(std::u16string(kRealTimeKey), u"LocaleDateFmt", u"dd.MM.yy");
  RegSetString(std::u16string(kRealTimeKey), u"LocaleTimeFmt", u"H-mm");
  // A fixed time, 7 March 2026 at 9:05:04, so that the text changes with the formats alone. "H"
  // gives the hour without a leading zero, hence 9-05.
  SYSTEMTIME t{2026, 3, 0, 7, 9, 5, 4, 0};
  auto shown = [&] {
    WCHAR out[64] = {};
    __qxGetDateTimeStringW_syst(&t, out, 64, 3);
    return std::u16string(out);
  };
  // Taken before the timer starts, to prove at the end that the timer brought the new formats in.
  // The thread is left running, and TearDown stops it through done_.
  const std::u16string before = shown();
  StartThread(TimerThread);
  ASSERT_TRUE(WaitUntil([&] { return shown() == u"07.03.26 9-05"; })) << Utf16ToUtf8(before);
  EXPECT_NE(before, u"07.03.26 9-05");
}

TEST_F(QscLaunchTest, SpywareExclusionsReachTheTool) {
  RegSetDword(kSpywareClean, u"AdditionalThreatCleanEnable", 1);
  RegSetDword(kSpywareClean, u"AdditionalThreatExclusionList", 1);
  // The empty name between the commas must be dropped. The euro sign is one byte, 0x80, in the
  // Windows Western code page, and that is how the tool receives it.
  RegSetString(kSpywareClean, u"AdditionalThreatExclusionInfo", u"Trojan.A,,Adware.B,Spy\u20AC");
  RegSetDword(kSpywareClean, u"EnableCookieExclusion", 1);
  RegSetString(kSpywareClean, u"CookieExclusion1", u"c1,c2");
  RegSetString(kSpywareClean, u"CookieExclusion3", u",c3,");
  // Out of reach with a count of 3, read with the huge count. "CookieExclusion2" is missing on
  // purpose: a gap is passed over and does not end the reading.
  RegSetString(kSpywareClean, u"CookieExclusion4", u"beyond");
  RegSetString(kSpywareClean, u"CookieExclusion03", u"not a number it reads");
  struct Case {
    const char* name;
    DWORD list, cookies, count;
    std::string expected;
  };
  // The cookie names follow the spyware names in one list. "AdditionalThreatExclusionList" governs
  // both: in the last row it is 0, and the cookies stay out although their own switch is on.
  const Case cases[] = {
      {"names and cookies", 1, 1, 3, "Trojan.A|Adware.B|Spy\x80|c1|c2|c3"},
      // A count far beyond the values there reads the same values, and at once.
      {"a huge cookie count", 1, 1, 4000000000u, "Trojan.A|Adware.B|Spy\x80|c1|c2|c3|beyond"},
      {"no cookies", 1, 0, 3, "Trojan.A|Adware.B|Spy\x80"},
      {"no exclusions", 0, 1, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegSetDword(kSpywareClean, u"AdditionalThreatExclusionList", c.list);
    RegSetDword(kSpywareClean, u"EnableCookieExclusion", c.cookies);
    RegSetDword(kSpywareClean, u"CookieExclusionCount", c.count);
    std::error_code ec;
    fs::remove(folder_ + "/fake_qsc.log", ec);
    RunThread(kQSCSpywareClean);
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Runs()[0], "run kind=spyware mode=0x10001 status=2 exclusions=" + c.expected);
  }
}

TEST_F(QscLaunchTest, EveryLaunchVerifiesTheTool) {
  const std::string tool = folder_ + "/QSC.EXE";
  std::string good;
  {
    std::ifstream f(tool, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Makes sure there is enough file for the offsets taken from its end below.
  ASSERT_GT(good.size(), 200u);
  uint32_t sigLength = 0;
  // The signed file ends with the signature and then, in its last four bytes, the signature's
  // length. The unsigned case cuts off both.
  std::memcpy(&sigLength, good.data() + good.size() - 4, 4);
  struct Case {
    const char* name;
    std::string bytes;  // empty: the file is missing
    DWORD code;
  };
  std::string tampered = good;
  tampered[good.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"signed", good, 0},
      {"tampered", tampered, 0x80000014u},
      {"truncated", good.substr(0, good.size() - 1), 0x80000014u},
      {"unsigned", good.substr(0, good.size() - 4 - sigLength), 0x80000014u},
      {"missing", "", 0x8000000Cu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(tool, ec);
    // The temporary stream is closed at the end of the statement, so the tool is complete and no
    // longer open for writing when it is launched.
    if (!c.bytes.empty()) std::ofstream(tool, std::ios::binary) << c.bytes;
    // A file written through a stream is not executable, so the signed case could not start
    // without this. For the missing file the error goes into ec and is ignored.
    fs::permissions(tool, fs::perms::owner_all, ec);
    const int before = Launches(1);
    LaunchQSC(kQSCVirusClean);
    // Can be read at once, because LaunchQSC verifies the tool on the caller's thread before it
    // creates the cleanup thread.
    EXPECT_EQ(StatusValue(u"VerifyQSC"), c.code);
    EXPECT_EQ(Launches(1) - before, c.code == 0 ? 1 : 0);
    WaitForRuns();
  }
  EXPECT_EQ(CountTraced(R"(\[LaunchQSC\] Invalid QSC binary file)"), 4);
  EXPECT_EQ(Runs().size(), 1u);
  // Without the status key the result goes nowhere.
  RegDeleteKeyTree(kQscStatusKeyPath);
  LaunchQSC(kQSCVirusClean);
  DWORD v = 0;
  EXPECT_FALSE(RegGetDword(kQscStatusKeyPath, u"VerifyQSC", &v));
}

TEST_F(QscLaunchTest, DumpSpywareRunsTheListingMode) {
  RegSetDword(kFakeKey, u"Exit.spyware", 7);
  // The call waits for the tool and returns its exit code. The listing shows in the mode, 0x20001
  // where a cleaning run has 0x10001.
  EXPECT_EQ(DumpSpyware(), 7);
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].rfind("run kind=spyware mode=0x20001", 0), 0u) << Runs()[0];
  // The same from the IPC command.
  IpcCommandRecord r{};
  r.dwCmdType = 1;
  r.dwCmdId = kIpcCmdDumpSpyware;
  // The callback reports 0 for a handled command; the tool's exit code, still 7 here, is not
  // passed on.
  EXPECT_EQ(IPCRcvCallback(&r), 0);
  ASSERT_EQ(Runs().size(), 2u);
  EXPECT_EQ(Runs()[1].rfind("run kind=spyware mode=0x20001", 0), 0u);
}

TEST_F(QscLaunchTest, LaunchCommandOverIpcStartsARunOfItsType) {
  RegSetDword(kSpywareClean, u"AdditionalThreatCleanEnable", 1);
  const DWORD type = 2;
  IpcCommandRecord r{};
  r.dwCmdType = 1;
  r.dwCmdId = kIpcCmdLaunchQSC;
  r.dwDataLength = 4;
  r.pData = &type;
  EXPECT_EQ(IPCRcvCallback(&r), 0);
  // The cleanup thread has been created by the time the callback returns, but its run may still be
  // going on, so the log is read after the wait.
  EXPECT_EQ(Launches(2), 1);
  EXPECT_TRUE(Traced("[LaunchQSC] QSC thread is launching..."));
  WaitForRuns();
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].rfind("run kind=spyware", 0), 0u);
}

TEST_F(QscLaunchTest, LaunchEventStartsAFullRun) {
  struct Case {
    const char16_t* osVersion;
    const char16_t* name;
    const char* trace;
  };
  const Case cases[] = {
      {u"5.1", u"Global\\VtaQSCLaunch", "[WaitForQSCLaunchEventThread] Create QSC Launching Global Event"},
      {u"5.0", u"VtaQSCLaunch", "[WaitForQSCLaunchEventThread] Create QSC Launching Event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.osVersion));
    // Has to be in place before the thread starts, because the version decides the event's name:
    // with the Global prefix for 5.1, without it for 5.0.
    RegSetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", c.osVersion);
    // The first round ends by setting this event. Left set, it would stop the second round's
    // thread at once.
    ResetEvent(done_);
    const int launches = Launches(3);
    HANDLE thread = CreateThread(nullptr, 0, WaitForQSCLaunchEventThread, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The handle is checked along with the trace because the test goes on to open the event by
    // name, which works only once it exists.
    ASSERT_TRUE(WaitUntil([&] { return Traced(c.trace) && g_hQSCLaunchEvent; }));
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, c.name);
    ASSERT_NE(e, nullptr);
    SetEvent(e);
    ASSERT_TRUE(WaitUntil([&] { return Launches(3) == launches + 1; }));
    // The thread resets the event after the launch.
    ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(e, 0) == WAIT_TIMEOUT; }));
    CloseHandle(e);
    SetEvent(done_);
    // The thread must have ended before its event is closed below.
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_TRUE(Traced("[WaitForQSCLaunchEventThread] got service stop event."));
    WaitForRuns();
    CloseHandle(g_hQSCLaunchEvent);
    // Cleared so that the next round's wait cannot take the old handle for a new event.
    g_hQSCLaunchEvent = nullptr;
  }
}

}  // namespace
}  // namespace orvik::test
