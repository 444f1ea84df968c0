// Outbreak prevention against the fake filter device and the real ReVav.dll (copied into the
// test's program folder): the policy's items reaching the filter, the watcher and its expiry at
// the minute by the layer's clock (scaled), a policy expired on arrival, the status report and
// the requester's answer, the real-time monitor forced on and off, a failing library, a missing
// one, and the watcher replaced by a second policy.
#include <filesystem>
#include <thread>

#include "companion/opp.h"
#include "companion/opp_policy.h"
#include "realtime_fixture.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const char kSection[] = "[SLF_PRODUCT_VANTORA_CE]\r\n";

class OppTest : public RealTimeTest {
 protected:
  void SetUp() override {
    RealTimeTest::SetUp();
    fs::copy_file(BuildOut() + "/ReVav.dll", Host(ProgramFolder() + u"ReVav.dll"), fs::copy_options::overwrite_existing);
    RegSetDword(kRealTimeKeyText, u"OppRun", 0);
    SetLocal(2006, 5, 10, 11, 59);
    RTConfig.dwEnable = 1;
    fake().SetExclusive(false);  // the library opens the device beside the channel
    StringCchCopyW(RTConfig.szExtList, kExtListChars, u".EXE,.COM");
  }
  void TearDown() override {
    EXPECT_TRUE(OppStopWatcher(60000));
    OrvikResetLocalTime();
    RealTimeTest::TearDown();
  }
  static void SetLocal(WORD y, WORD mo, WORD d, WORD h, WORD mi) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    OrvikSetLocalTime(&t);
  }
  // The policy file in the program folder (what the management server delivers), its Windows
  // path returned.
  std::u16string WritePolicy(const std::string& body, const std::u16string& name = u"ReVav.ini") {
    WriteFile(Host(ProgramFolder() + name), kSection + body);
    return ProgramFolder() + name;
  }
  std::string PolicyText(const std::u16string& name = u"ReVav.ini") {
    std::ifstream f(Host(ProgramFolder() + name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static std::u16string Units(const FakeCall& c) { return c.InputUnits(); }
  int Do(const std::u16string& ini, const std::u16string& engine = u"") {
    return DoOpp(ini.c_str(), engine.empty() ? ProgramFolder().c_str() : engine.c_str(), u"4343");
  }
};

const std::string kTimedPolicy =
    "Enable=1\r\nMaxOutbreakDuration=4\r\nIssueTime=2006-05-10 08:00\r\n"
    "TotalDenyWriteFolder=2\r\nDenyWriteFolder1=C:\\Shared\r\nDenyWriteFolder2=C:\\Data\\Docs\r\n"
    "TotalDenyWriteFileName=1\r\nDenyWriteFileName1=autorun.inf\r\n";

TEST_F(OppTest, AppliedAt1159AndSwitchedOffByTheWatcherAtNoon) {
  const std::u16string ini = WritePolicy(kTimedPolicy);
  SetLocal(2006, 5, 10, 11, 59);
  EXPECT_EQ(Do(ini), 1);
  auto folders = fake().CallsOf(IOT_FN_SET_OPP_ITEM3);
  auto names = fake().CallsOf(IOT_FN_SET_OPP_ITEM4);
  ASSERT_EQ(folders.size(), 1u);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Units(folders[0]), std::u16string(u"C:\\Shared\0\0C:\\Data\\Docs\0\0\0", 26));
  EXPECT_EQ(Units(names[0]), std::u16string(u"autorun.inf\0\0\0", 14));
  EXPECT_EQ(OppWatcherThreads(), 1);
  // Real-time scanning is on: the settings are not applied again.
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR) + fake().CountOf(IOT_FN_STOP_MONITOR), 0u);
  EXPECT_FALSE(TracedPrefix("[DoOpp] Turn"));

  // The requester's side of the status report: EVENT_OPP2 after the status, EVENT_OPP1 back.
  HANDLE reported = CreateEventW(nullptr, FALSE, FALSE, kOppStatusEvent);
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, kOppAckEvent);
  ASSERT_TRUE(reported && ack);
  fake().ClearCalls();
  // The first check is a minute later (12:00): the policy is switched off and status 5 reported.
  ASSERT_EQ(WaitForSingleObject(reported, 600000), WAIT_OBJECT_0);
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppStatus"), 5u);
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppRun"), 2u);
  EXPECT_TRUE(Traced("[CheckTimeOutAndReportStatus] dwStatus = 5"));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wHour, 12);
  EXPECT_EQ(now.wMinute, 0);
  SetEvent(ack);
  EXPECT_TRUE(WaitUntil([] { return OppWatcherThreads() == 0; }));
  EXPECT_NE(PolicyText().find("Enable=0"), std::string::npos) << PolicyText();
  // The library removed the items.
  folders = fake().CallsOf(IOT_FN_SET_OPP_ITEM3);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].nullIn);
  EXPECT_FALSE(IsDenyWritePolicyActive());
  CloseHandle(reported);
  CloseHandle(ack);
}

TEST_F(OppTest, ExpiredOnArrivalIsSwitchedOffAndTurnsTheForcedMonitorOff) {
  OpenChannel();
  RTConfig.dwEnable = 0;
  SetLocal(2006, 5, 10, 12, 0);
  const std::u16string ini = WritePolicy(kTimedPolicy);
  EXPECT_EQ(Do(ini), kOppExpired);
  EXPECT_NE(PolicyText().find("Enable=0"), std::string::npos) << PolicyText();
  EXPECT_EQ(OppWatcherThreads(), 0);
  auto folders = fake().CallsOf(IOT_FN_SET_OPP_ITEM3);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].nullIn);  // removed, never applied
  // ReVav.ini now says "Enable" 0: the monitor goes back off.
  EXPECT_TRUE(Traced("[DoOpp] Turn off real-time scan."));
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 1u);
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR), 0u);
  for (const auto& t : TraceTexts())
    if (t.find("**!**") != std::string::npos) ADD_FAILURE() << t;  // the settings went through
}

TEST_F(OppTest, DenyWritePolicyForcesTheMonitorWhileRealTimeIsOff) {
  OpenChannel();
  RTConfig.dwEnable = 0;
  const std::u16string ini = WritePolicy("Enable=1\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\Shared\r\n");
  EXPECT_EQ(Do(ini), 1);
  EXPECT_TRUE(Traced("[DoOpp] Turn on real-time scan."));
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR), 1u);
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 0u);
  EXPECT_EQ(OppWatcherThreads(), 1);  // no expiry by time, but a watcher all the same

  // The policy with "Enable" 0: the watcher ends, the items go, the monitor stops.
  fake().ClearCalls();
  WritePolicy("Enable=0\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\Shared\r\n");
  EXPECT_EQ(Do(ini), 1);
  EXPECT_EQ(OppWatcherThreads(), 0);
  EXPECT_TRUE(Traced("[DoOpp] Turn off real-time scan."));
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 1u);
  auto folders = fake().CallsOf(IOT_FN_SET_OPP_ITEM3);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].nullIn);
}

TEST_F(OppTest, TwoPoliciesInSuccessionLeaveOneWatcher) {
  const std::u16string ini = WritePolicy("Enable=1\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\One\r\n");
  EXPECT_EQ(Do(ini), 1);
  WritePolicy("Enable=1\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\Two\r\n");
  EXPECT_EQ(Do(ini), 1);
  EXPECT_EQ(OppWatcherThreads(), 1);
  auto folders = fake().CallsOf(IOT_FN_SET_OPP_ITEM3);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(Units(folders[1]), std::u16string(u"C:\\Two\0\0\0", 9));
}

TEST_F(OppTest, RefusedPatternPathIsReported) {
  // No requester answers: the report waits its bound (two minutes on the layer's clock).
  const std::u16string ini = WritePolicy("Enable=1\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\One\r\n");
  EXPECT_EQ(Do(ini, u"C:\\no such engine folder"), 1);
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppStatus"), DWORD(kOppPatternPathRefused));
  EXPECT_TRUE(Traced("[CheckTimeOutAndReportStatus] dwStatus = -2016"));
}

TEST_F(OppTest, PolicyTheLibraryCannotApplyIsSwitchedOff) {
  fake().FailCall(IOT_FN_SET_OPP_ITEM3, STATUS_INVALID_PARAMETER);
  const std::u16string ini = WritePolicy(kTimedPolicy);
  EXPECT_EQ(Do(ini), 0);
  EXPECT_NE(PolicyText().find("Enable=0"), std::string::npos);
  EXPECT_EQ(OppWatcherThreads(), 0);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_OPP_ITEM3), 2u);  // applied, then removed
}

TEST_F(OppTest, MissingLibraryReportsTheSystemError) {
  fs::remove(Host(ProgramFolder() + u"ReVav.dll"));
  const std::u16string ini = WritePolicy(kTimedPolicy);
  EXPECT_EQ(Do(ini), int(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppStatus"), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppRun"), 2u);
  EXPECT_NE(PolicyText().find("Enable=1"), std::string::npos);  // nothing applied, nothing switched
}

TEST_F(OppTest, IssueTimeText) {
  long long base = 0, m = 0;
  ASSERT_TRUE(OppIssueMinutes("2006-05-10 08:00", &base));
  struct Case {
    const char* text;
    bool ok;
    long long offset;  // minutes after 2006-05-10 08:00
  } cases[] = {
      {"2006 5 10 8 0", true, 0},      {"2006-05-10 08:00:59", true, 0}, {"2006-05-10-08-04", true, 4},
      {"  2006:05:10 12:00", true, 240}, {"2006-05-11 08:00", true, 1440}, {"2006/05/10 08:00", false, 0},
      {"2006-05-10", false, 0},        {"", false, 0},                   {"2006-05-10 08:x0", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OppIssueMinutes(c.text, &m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m - base, c.offset) << c.text;
    }
  }
  // Now, in the same minutes.
  SetLocal(2006, 5, 10, 12, 0);
  EXPECT_EQ(OppNowMinutes() - base, 240);
}

TEST_F(OppTest, UnreadableTimesNeverExpire) {
  SetLocal(2030, 1, 1, 0, 0);
  const std::u16string ini =
      WritePolicy("Enable=1\r\nMaxOutbreakDuration=four\r\nIssueTime=2006-05-10 08:00\r\nTotalDenyWriteFolder=1\r\n");
  EXPECT_EQ(Do(ini), 1);
  EXPECT_NE(PolicyText().find("Enable=1"), std::string::npos);
  EXPECT_EQ(OppWatcherThreads(), 1);
}

// The library on its own: its four calls, the pattern path check, a policy it cannot read.
TEST_F(OppTest, LibraryCalls) {
  HMODULE dll = LoadLibraryW((ProgramFolder() + u"ReVav.dll").c_str());
  ASSERT_NE(dll, nullptr);
  for (const char* name : {"SetOppEngFunNT", "SetOppEngFun", "ApplyReVav", "SetDWPatternPath"})
    EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
  auto pattern = GetProcAs<int(WINAPI*)(LPCSTR)>(dll, "SetDWPatternPath");
  auto apply = GetProcAs<int(WINAPI*)(LPCSTR, LPCSTR, LPCSTR)>(dll, "ApplyReVav");
  ASSERT_TRUE(pattern && apply);
  WriteFile(Host(ProgramFolder() + u"plain.txt"), "x");
  const std::string folder = ProgramFolderA();
  EXPECT_EQ(pattern(folder.c_str()), 1);
  EXPECT_EQ(pattern((folder + "plain.txt").c_str()), 0);  // a file, not a folder
  EXPECT_EQ(pattern((folder + "missing").c_str()), 0);
  EXPECT_EQ(pattern(""), 0);
  EXPECT_EQ(pattern(nullptr), 0);
  EXPECT_EQ(apply((folder + "missing.ini").c_str(), kOppSection, nullptr), -1);
  EXPECT_EQ(apply(nullptr, kOppSection, nullptr), -1);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_OPP_ITEM3), 0u);  // nothing sent for a policy not read
  FreeLibrary(dll);
}

TEST_F(OppTest, EngineCallbackForwardsOneDriverOperation) {
  OpenChannel();
  EXPECT_EQ(opp_callback(6, 0), 1);
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 1u);
  EXPECT_EQ(opp_callback(7, 0), 0);
  EXPECT_EQ(opp_callback(0, 0), 0);
  EXPECT_EQ(reinterpret_cast<LPWSTR>(opp_callback(2, 0)), IOT_GetPatternFileName());
  DriveTableEntry table[IOT_DRIVE_COUNT] = {};
  EXPECT_EQ(opp_callback(5, reinterpret_cast<INT_PTR>(table)), 1);
  EXPECT_TRUE(table[2].bValid);  // C:
  TypeActionRecord rec{};
  rec.nFirstAction = 3;
  rec.nSecondAction = 2;
  std::snprintf(rec.szTypeName, sizeof rec.szTypeName, "Virus");
  fake().ClearCalls();
  EXPECT_NE(opp_callback(1, reinterpret_cast<INT_PTR>(&rec)), 0);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_MAJOR_TYPE_ACTION), 2u);  // default context, then real time
}

}  // namespace
}  // namespace orvik::test
