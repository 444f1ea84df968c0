// The registry change watcher: a change written by another process re-read once and applied,
// the stop protocol, an outbreak-prevention request (and a policy forcing the monitor on until
// it expires), and a failing notification call (the key deleted) that pauses instead of
// spinning.
#include <filesystem>
#include <thread>

#include "companion/opp.h"
#include "companion/opp_policy.h"
#include "realtime_fixture.h"

namespace orvik::test {
namespace {

constexpr const char* kReadSetting = "[ *** ReadSetting ***]";

class RegWatchTest : public RealTimeTest {
 protected:
  void SetUp() override {
    RealTimeTest::SetUp();
    OpenChannel();
    RegSetDword(kRealTimeKeyText, u"WatchDogOnOff", 0);
    g_bWatchRegistry = TRUE;
  }
  void TearDown() override {
    if (thread_) {
      EXPECT_TRUE(StopRegistryWatcher(thread_, 60000));
      CloseHandle(thread_);
    }
    RealTimeTest::TearDown();
  }
  void Start() {
    thread_ = CreateThread(nullptr, 0, WhenRegChange, nullptr, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
  }
  // Pokes the key until the watcher has re-read once, then waits until it has been quiet for
  // a second: it is then blocked in its notification call again.
  void WaitUntilArmed() {
    for (int i = 0; i < 300 && TraceCount(kReadSetting) == 0; ++i) {
      RegSetDword(kRealTimeKeyText, u"Poke", DWORD(i));
      WaitUntil([&] { return TraceCount(kReadSetting) > 0; }, 1);
    }
    ASSERT_GT(TraceCount(kReadSetting), 0);
    Settle();
  }
  void Settle() {
    int last = -1;
    for (int quiet = 0; quiet < 10;) {
      const int n = int(TraceTexts().size());
      quiet = n == last ? quiet + 1 : 0;
      last = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int RegTool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--root", TestRoot()};
    all.insert(all.end(), args.begin(), args.end());
    const int pid = SpawnChild("orvik-reg", all);
    return pid > 0 ? WaitChild(pid) : -1;
  }
  HANDLE thread_ = nullptr;
};

TEST_F(RegWatchTest, ChangeFromAnotherProcessIsReadOnceAndApplied) {
  RegSetDword(kRealTimeKeyText, u"ScanNetwork", 1);
  Start();
  WaitUntilArmed();
  ASSERT_EQ(RTConfig.dwScanNetwork, 1u);
  const int before = TraceCount(kReadSetting);
  fake().ClearCalls();
  ASSERT_EQ(RegTool({"add", "HKLM\\" + Utf16ToUtf8(kRealTimeKeyText), "/v", "ScanNetwork", "/t", "REG_DWORD", "/d",
                     "0", "/f"}),
            0);
  ASSERT_TRUE(WaitUntil([&] { return TraceCount(kReadSetting) > before; }));
  Settle();
  EXPECT_EQ(TraceCount(kReadSetting), before + 1);
  EXPECT_EQ(RTConfig.dwScanNetwork, 0u);
  const auto sent = fake().CallsOf(IOT_FN_SET_MONITOR_NETWORK_FILES);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].block.dwParam2 & 0xFF, 0u);
  EXPECT_TRUE(Traced("Reg change noted, re-reading."));
  EXPECT_TRUE(Traced("UnRegWatchDog_Vta(),ret code = -1"));
}

TEST_F(RegWatchTest, StopEndsTheWatcherWithinOneChange) {
  Start();
  WaitUntilArmed();
  const int before = TraceCount(kReadSetting);
  ASSERT_TRUE(StopRegistryWatcher(thread_, 60000));
  EXPECT_EQ(WaitForSingleObject(thread_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(TraceCount(kReadSetting), before);  // woken, not re-read
  EXPECT_TRUE(Traced("Close Thread (Registry Change) OK."));
  EXPECT_EQ(Dword(kRealTimeKeyText, kWatcherKillValue), 0xDEADBEEFu);  // written and deleted
  CloseHandle(thread_);
  thread_ = nullptr;
}

TEST_F(RegWatchTest, OutbreakPreventionRequest) {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, kOppDoneEvent);
  HANDLE reported = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP2");
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP1");
  ASSERT_TRUE(done && reported && ack);
  Start();
  WaitUntilArmed();
  RegSetString(kRealTimeKeyText, u"OppIniPath", u"C:\\policy.ini");
  RegSetString(kRealTimeKeyText, u"OppTrustPort", u"4343");
  RegSetDword(kRealTimeKeyText, u"OppRun", 1);
  // Without the outbreak-prevention library the run reports the missing module as a status
  // first, which the requester answers; then it ends with the same result.
  ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(reported, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppStatus"), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppRun"), 2u);
  SetEvent(ack);
  ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppRun"), 3u);
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppReturn"), DWORD(ERROR_MOD_NOT_FOUND));
  EXPECT_TRUE(Traced("DoOpp() return 126"));
  for (HANDLE h : {done, reported, ack}) CloseHandle(h);
}

// With real-time scanning disabled, a deny-write policy forces the monitor on; when the watcher
// finds it expired (at its first check from 09:00 on), its status report changes the key, and
// the settings re-read then stop the monitor again.
TEST_F(RegWatchTest, OutbreakPolicyForcesTheMonitorUntilItExpires) {
  namespace fs = std::filesystem;
  fs::copy_file(BuildOut() + "/ReVav.dll", Host(ProgramFolder() + u"ReVav.dll"), fs::copy_options::overwrite_existing);
  fake().SetExclusive(false);  // the library opens the device beside the channel
  RegSetDword(kRealTimeKeyText, u"Enable", 0);
  SYSTEMTIME t{};
  t.wYear = 2006;
  t.wMonth = 5;
  t.wDay = 10;
  t.wHour = 8;
  t.wMinute = 30;  // half an hour of the layer's clock (18 s) before the policy expires
  WriteFile(Host(ProgramFolder() + u"ReVav.ini"),
            "[SLF_PRODUCT_VANTORA_CE]\r\nEnable=1\r\nMaxOutbreakDuration=1\r\nIssueTime=2006-05-10 08:00\r\n"
            "TotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\Shared\r\n");
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, kOppDoneEvent);
  HANDLE reported = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP2");
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP1");
  ASSERT_TRUE(done && reported && ack);
  Start();
  WaitUntilArmed();
  ASSERT_EQ(RTConfig.dwEnable, 0u);
  fake().ClearCalls();
  OrvikSetLocalTime(&t);  // now: the waits above took minutes of the layer's clock
  RegSetString(kRealTimeKeyText, u"OppIniPath", ProgramFolder() + u"ReVav.ini");
  RegSetString(kRealTimeKeyText, u"ZuviNTHome", ProgramFolder());
  RegSetDword(kRealTimeKeyText, u"OppRun", 1);
  ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppReturn"), 1u);
  EXPECT_TRUE(Traced("[DoOpp] Turn on real-time scan."));
  EXPECT_GE(fake().CountOf(IOT_FN_START_MONITOR), 1u);
  const size_t stopsBefore = fake().CountOf(IOT_FN_STOP_MONITOR);

  // 09:00: switched off, status 5; answered, and the re-read stops the forced monitor.
  ASSERT_TRUE(WaitUntil([&] { return WaitForSingleObject(reported, 0) == WAIT_OBJECT_0; }, 120));
  EXPECT_EQ(Dword(kRealTimeKeyText, u"OppStatus"), 5u);
  SetEvent(ack);
  EXPECT_TRUE(WaitUntil([&] { return fake().CountOf(IOT_FN_STOP_MONITOR) > stopsBefore; }));
  EXPECT_FALSE(IsDenyWritePolicyActive());
  EXPECT_TRUE(OppStopWatcher(60000));
  OrvikResetLocalTime();
  for (HANDLE h : {done, reported, ack}) CloseHandle(h);
}

TEST_F(RegWatchTest, DeletedKeyPausesAndWatchesTheNewOne) {
  Start();
  WaitUntilArmed();
  RegDeleteKeyTree(kRealTimeKeyText);
  ASSERT_TRUE(WaitUntil([&] { return TracedPrefix("WhenRegChange==>RegNotifyChangeKeyValue failed."); }));
  // Each failure is followed by a pause (5 s on the layer's clock): over half a second of real
  // time a handful of attempts at most, where a spinning loop would make thousands.
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int failures = 0;
  for (const auto& t : TraceTexts()) failures += t.rfind("WhenRegChange==>RegNotifyChangeKeyValue failed.", 0) == 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const char* scale = std::getenv("ORVIK_TIME_SCALE");
  const double pauseMs = kWatcherRetryMs * (scale ? std::atof(scale) : 1.0);
  EXPECT_LE(failures, int(double(ms) / pauseMs) + 3) << failures << " failures in " << ms << " ms";
  // The key made again: the watcher finds it and reads the next change.
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  const int before = TraceCount(kReadSetting);
  for (int i = 0; i < 300 && TraceCount(kReadSetting) == before; ++i) {
    RegSetDword(kRealTimeKeyText, u"Poke", DWORD(i));
    WaitUntil([&] { return TraceCount(kReadSetting) > before; }, 1);
  }
  EXPECT_GT(TraceCount(kReadSetting), before);
}

}  // namespace
}  // namespace orvik::test
