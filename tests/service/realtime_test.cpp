// Real-time start-up and shut-down against the fake filter device: the path without real time,
// the damaged-pattern recovery and its exits, the request sequence of a start, the drive table
// and its refresh, the virus-type table, the update context, the exclusive close of a scan
// context, and a reload through "RealTimeHook".
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "ptn_writer.h"
#include "realtime_fixture.h"

namespace orvik::test {
namespace {

// MonitorProc reports here, and a test compares the count with the number of start failures it
// expects. The counters are atomic because a window procedure need not run on the test's own
// thread.
std::atomic<int> g_failMessages{0};
std::atomic<WPARAM> g_failParam{0};
LRESULT CALLBACK MonitorProc(HWND, UINT msg, WPARAM wp, LPARAM lp) {
  // Only the start-failure message with a zero lParam counts. The parameter is stored before the
  // count is raised, so a reader that sees the new count also sees the error code belonging to it.
  if (msg == kMsgRealTimeStartFailed && lp == 0) {
    g_failParam = wp;
    ++g_failMessages;
  }
  return 0;
}

// Adds to the real-time fixture what a start reports to the outside: the registry values under the
// misc key, the init-done event, the service's done event and the monitor window. Each test
// scripts the fake engine first and then calls qxntStart, because the start talks to the engine at
// once.
class QxntStartTest : public RealTimeTest {
 protected:
  void SetUp() override {
    RealTimeTest::SetUp();
    g_failMessages = 0;
    g_failParam = 0;
    // Values left by an earlier start would hide a missing write. With them gone, Dword gives
    // 0xDEADBEEF and Text gives "<missing>" until the start writes them.
    for (const char16_t* v : {u"IOTBlock", u"DefaultExt", u"PatternDate", u"PatternVer", u"InternalPatternVer"})
      DeleteValue(kMiscKey, v);
    // Held by the test so that the event outlives the start-up's own handle; set beforehand,
    // so that only the start-up's reset and set are seen.
    initDone_ = CreateEventW(nullptr, TRUE, TRUE, kIotInitDoneEvent);
  }
  void TearDown() override {
    if (initDone_) CloseHandle(initDone_);
    if (monitor_) DestroyWindow(monitor_);
    RealTimeTest::TearDown();
  }
  void MakeMonitor() {
    monitor_ = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
    ASSERT_NE(monitor_, nullptr);
  }
  // Manual reset, so DoneSignalled can poll it with a zero wait without consuming the signal. The
  // handle belongs to hServDoneEvent from here on, and RealTimeTest::TearDown closes it.
  void MakeDoneEvent() { hServDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  static bool DoneSignalled() {
    HANDLE h = hServDoneEvent.load();
    return h && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  }
  bool InitDoneSignalled() const { return initDone_ && WaitForSingleObject(initDone_, 0) == WAIT_OBJECT_0; }
  // A pattern file of the program folder (its content does not matter to the fake engine).
  std::u16string Pattern(const std::u16string& name) {
    const std::u16string path = ProgramFolder() + name;
    WriteFile(Host(path), "damaged");
    return path;
  }
  // The engine fails its initialisation with these statuses in turn, naming these files; the
  // next initialisation succeeds.
  void FailInitWith(std::vector<std::pair<LONG, std::u16string>> failures) {
    // The request handler runs after this function has returned, and std::function may copy it.
    // The shared pointers keep the list alive and make all copies advance the same position.
    auto steps = std::make_shared<std::vector<std::pair<LONG, std::u16string>>>(std::move(failures));
    auto at = std::make_shared<size_t>(0);
    // The first status has to be in place before the start. Later ones are set by the handler
    // below, one step ahead: with {-1, first} and {-2, second}, the first query names the first
    // file and sets -2, the second names the second file and sets 0, and the third initialisation
    // succeeds.
    fake().SetInitStatus(steps->empty() ? 0 : (*steps)[0].first);
    // The pattern-file query follows every initialisation request.
    fake().On(IOT_FN_GET_PATTERN_FILE_NAME, [steps, at](FakeRequest& r) {
      // The path is picked before the position moves on, so it belongs to the initialisation that
      // has just failed. Past the end of the list the answer is an empty path.
      std::u16string path = *at < steps->size() ? (*steps)[*at].second : u"";
      ++*at;
      fake().SetInitStatus(*at < steps->size() ? (*steps)[*at].first : 0);
      auto* out = static_cast<WCHAR*>(r.out);
      const size_t n = std::min<size_t>(path.size(), r.cbOut / sizeof(WCHAR) - 1);
      std::copy_n(path.data(), n, out);
      out[n] = 0;
      // The size is in bytes and includes the terminator: a path of 10 characters gives 22.
      r.information = (n + 1) * sizeof(WCHAR);
      return STATUS_SUCCESS;
    });
  }
  HWND monitor_ = nullptr;
  HANDLE initDone_ = nullptr;
};

TEST_F(QxntStartTest, ControlFlagBitClearStartsNothing) {
  // Every bit except bit 0 is set, which shows that bit 0 alone decides whether real time starts.
  g_dwPlugInCtrlFlag = 0xFFFFFFFE;
  // A start that is not allowed still counts as a success. The event was already set before the
  // call, so the check below shows that nobody waiting for the start is left blocked.
  EXPECT_TRUE(qxntStart(TRUE));
  EXPECT_TRUE(fake().Calls().empty());
  EXPECT_TRUE(InitDoneSignalled());
  EXPECT_FALSE(Traced("Ready to initialize the device driver and set flag."));
  EXPECT_EQ(Dword(kMiscKey, u"IOTBlock"), 0xDEADBEEFu);
  EXPECT_EQ(g_hRegChangeThread, nullptr);
}

TEST_F(QxntStartTest, TwoDamagedPatternsAreDeletedOneAfterTheOther) {
  const std::u16string first = Pattern(u"eng$ptn.102"), second = Pattern(u"eng$ptn.101");
  FailInitWith({{-1, first}, {-2, second}});
  ASSERT_TRUE(qxntStart(FALSE));
  // Two failures and one success. Each retry comes only after the named file has been deleted.
  EXPECT_EQ(fake().CountOf(IOT_FN_INITIALIZE), 3u);
  EXPECT_FALSE(HostExists(first));
  EXPECT_FALSE(HostExists(second));
  // Each search begins at the previous hit, and the strict comparisons below fail if a message is
  // missing or out of order. Status -1 appears as f02f and -2 as f030.
  const int a = TraceIndex("**!** Pattern Error, Path = " + Utf16ToUtf8(first) + ", Error = f02f.");
  const int b = TraceIndex("Delete corrputed pattern file and try again!!", a);
  const int c = TraceIndex("**!** Pattern Error, Path = " + Utf16ToUtf8(second) + ", Error = f030.", b);
  const int d = TraceIndex(">> IOT_InitializeDeviceAndScanEngine OK.", c);
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
  EXPECT_GT(d, c);
  EXPECT_TRUE(Traced("**!** IOT_InitializeDeviceAndScanEngineEx Failed, Error = f02f."));
  EXPECT_EQ(Dword(kMiscKey, u"IOTBlock"), 0u);
  EXPECT_TRUE(InitDoneSignalled());
  EXPECT_TRUE(Traced("[qxntSetVersion] Leave Now."));
}

TEST_F(QxntStartTest, UndeletableDamagedPatternStopsTheService) {
  MakeMonitor();
  MakeDoneEvent();
  // Non-zero beforehand, so that the zeros checked below prove the failed start wrote them.
  RegSetDword(kMiscKey, u"PatternVer", 321);
  RegSetDword(kMiscKey, u"InternalPatternVer", 32100);
  const std::u16string path = Pattern(u"eng$ptn.103");
  // A read-only file cannot be deleted: Windows answers with error 5, access denied, which is the
  // number expected in the trace.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  FailInitWith({{-3, path}});
  // The result is TRUE although the engine never came up. The failure shows in the monitor's
  // message, the done event and the cleared bit 0 of the control flag instead.
  EXPECT_TRUE(qxntStart(TRUE));
  EXPECT_TRUE(HostExists(path));
  // No second attempt, since the same damaged file would be loaded again.
  EXPECT_EQ(fake().CountOf(IOT_FN_INITIALIZE), 1u);
  EXPECT_TRUE(Traced("Delete corrputed pattern file,  error =  5 !!"));
  EXPECT_EQ(g_failMessages.load(), 1);
  EXPECT_EQ(g_failParam.load(), WPARAM(0xF031));
  EXPECT_TRUE(DoneSignalled());
  EXPECT_TRUE(InitDoneSignalled());
  EXPECT_EQ(g_dwPlugInCtrlFlag.load() & 1, 0u);
  EXPECT_EQ(Dword(kMiscKey, u"PatternVer"), 0u);
  EXPECT_EQ(Dword(kMiscKey, u"InternalPatternVer"), 0u);
  EXPECT_EQ(Dword(kMiscKey, u"IOTBlock"), 0u);
  // The drivers were stopped (their stop routine ran) and nothing further was started.
  EXPECT_TRUE(TracedPrefix(IsWinXPOrLater() ? "[qxxpStopKernelDrivers]" : "[qxntStopKernelDrivers]"));
  EXPECT_FALSE(Traced(">> IOT_InitializeDeviceAndScanEngine OK."));
  EXPECT_EQ(g_hRegChangeThread, nullptr);
  // Made writable again so that the file can be removed or overwritten later.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(QxntStartTest, OtherEngineErrorDeletesNothing) {
  MakeMonitor();
  MakeDoneEvent();
  const std::u16string path = Pattern(u"eng$ptn.104");
  // Status -1000 becomes F00F, which is not handled as a pattern error. The named file therefore
  // stays, there is no retry, and unlike the undeletable pattern the start returns FALSE and
  // leaves bit 0 of the control flag set.
  FailInitWith({{-1000, path}});
  EXPECT_FALSE(qxntStart(TRUE));
  EXPECT_TRUE(HostExists(path));
  EXPECT_EQ(fake().CountOf(IOT_FN_INITIALIZE), 1u);
  EXPECT_TRUE(Traced("**!** IOT_InitializeDeviceAndScanEngineEx Failed, Unhandle Error = f00f."));
  EXPECT_FALSE(TracedPrefix("**!** Pattern Error"));
  EXPECT_EQ(g_failMessages.load(), 1);
  EXPECT_EQ(g_failParam.load(), WPARAM(0xF00F));
  EXPECT_TRUE(DoneSignalled());
  EXPECT_TRUE(InitDoneSignalled());
  EXPECT_EQ(g_dwPlugInCtrlFlag.load() & 1, 1u);
}

TEST_F(QxntStartTest, StartSendsTheTableAndRecordsWhatTheEngineRunsWith) {
  fake().On(IOT_FN_GET_DEFAULT_EXTENSION_LIST, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    const std::u16string text = u"EXE;COM;DLL";
    std::copy(text.begin(), text.end(), static_cast<WCHAR*>(b->pData1));
    // The text is copied without a terminator, so its length of 11 characters goes back
    // separately. The service stores the list with commas in place of the semicolons.
    b->dwParam2 = DWORD(text.size());
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  fake().On(IOT_FN_GET_PATTERN_INFO, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* info = static_cast<PatternInfo*>(b->pData2);
    // The high word is filled to show that only the low word counts as the version: 0x0155 is 341,
    // the number in the PTNFILE_341 trace. The year counts from 1900, so 126, 11 and 30 give
    // 20261130, and 7E, B and 1E in the hexadecimal trace.
    info->dwPatternNumber = 0x00AB0155;
    info->bYear = 126;
    info->bMonth = 11;
    info->bDay = 30;
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  AnswerTypes({{"Virus", 3, 2}, {"Trojan", 4, 2}});
  // The file must exist before the start, which finds it in the program folder and passes its full
  // path to the driver.
  const std::u16string spyware = ProgramFolder() + u"qxaptn.120";
  ASSERT_TRUE(WriteWindowsFile(spyware, ValidPattern(120, 12000)));
  ASSERT_TRUE(qxntStart(FALSE));
  const auto loads = fake().CallsOf(IOT_FN_LOAD_SPECIFIC_PATTERN);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].text28, spyware);
  EXPECT_TRUE(Traced(">> IOT_LoadSpecificPattern(qxaptn.xxx) OK."));

  // The request order of the start: engine, spyware pattern, drive table, default extensions,
  // the type count and table, the update context, the pattern information.
  std::vector<DWORD> seen;
  // The file-name query follows each initialisation and is not part of the order under test.
  for (DWORD f : Functions())
    if (f != IOT_FN_GET_PATTERN_FILE_NAME) seen.push_back(f);
  const std::vector<DWORD> order = {IOT_FN_INITIALIZE,          IOT_FN_LOAD_SPECIFIC_PATTERN,
                                    IOT_FN_SET_DRIVE_TABLE,     IOT_FN_GET_DEFAULT_EXTENSION_LIST,
                                    IOT_FN_GET_ENGINE_TYPE_INFO, IOT_FN_GET_ENGINE_TYPE_INFO,
                                    IOT_FN_INIT_MANUAL_SCAN_CONTEXT, IOT_FN_GET_PATTERN_INFO};
  // Matches a subsequence: the position moves only when the next expected function appears, so
  // other requests may lie between. Reaching 8 means that all eight came in this order.
  size_t at = 0;
  for (DWORD f : seen)
    if (at < order.size() && f == order[at]) ++at;
  EXPECT_EQ(at, order.size());

  EXPECT_EQ(Text(kMiscKey, u"DefaultExt"), u"EXE,COM,DLL");
  EXPECT_EQ(std::u16string(g_szDefaultExtList), u"EXE,COM,DLL");
  EXPECT_EQ(Text(kMiscKey, u"PatternDate"), u"20261130");
  EXPECT_EQ(Dword(kMiscKey, u"IOTBlock"), 0u);
  EXPECT_TRUE(Traced(">> IOT_GetPatternInfo ch1=7E, ch2=B, ch3=1E"));
  EXPECT_TRUE(Traced("[qxntSetVersion] Pattern file = PTNFILE_341"));
  EXPECT_EQ(Text(kRealTimeKeyText, u"ZuviNTHome"), ProgramFolder());
  EXPECT_EQ(VirusTypeTable.list.nCapacity, 2);
  EXPECT_EQ(VirusTypeTable.nValidCount, 2);
  EXPECT_STREQ(VirusTypeTable.list.pEntries[1].szTypeName, "Trojan");
  EXPECT_NE(g_hUpdScanContext.Get(), 0u);
  EXPECT_TRUE(Traced(">> [Upd]IOT_InitializeManualScanConext OK. " + [] {
    char b[16];
    std::snprintf(b, sizeof b, "%x.", g_hUpdScanContext.Get());
    return std::string(b);
  }()));
  EXPECT_TRUE(Traced("CreateThread (Check Schedule Scan) OK."));
  EXPECT_TRUE(Traced("CreateThread(Schedule clean) success."));
  EXPECT_TRUE(Traced("_beginthreadex(hTimerThread) success."));
  // Without readSettings: no settings read, no watcher.
  EXPECT_FALSE(Traced("[ *** ReadSetting ***]"));
  EXPECT_EQ(g_hRegChangeThread, nullptr);

  // The drive table the driver got is the one the on-demand scans read.
  const auto tables = fake().CallsOf(IOT_FN_SET_DRIVE_TABLE);
  ASSERT_FALSE(tables.empty());
  DriveTableEntry copy[IOT_DRIVE_COUNT];
  IotCopyDriveTable(copy);
  // Checked first so that the comparison below cannot read past the recorded input.
  ASSERT_GE(tables.back().input.size(), sizeof copy);
  EXPECT_EQ(std::memcmp(tables.back().input.data(), copy, sizeof copy), 0);
  EXPECT_EQ(copy[2].bValid, 1);
  EXPECT_EQ(std::u16string(copy[2].szDrive), u"C:");

  // A drive change: the driver asks again, and the service's copy follows.
  DriveTableEntry empty[IOT_DRIVE_COUNT] = {};
  // With the service's copy emptied, a valid C: entry afterwards can only come from the refresh.
  IotStoreDriveTable(empty);
  const size_t before = fake().CountOf(IOT_FN_SET_DRIVE_TABLE);
  ASSERT_TRUE(fake().SignalDriveChange());
  // The refresh runs on another thread. The copy is read as soon as the new request is seen, so
  // the service has to store its table before it sends it.
  ASSERT_TRUE(WaitUntil([&] { return fake().CountOf(IOT_FN_SET_DRIVE_TABLE) > before; }));
  IotCopyDriveTable(copy);
  EXPECT_EQ(copy[2].bValid, 1);
  EXPECT_EQ(std::u16string(copy[2].szDrive), u"C:");
}

TEST_F(QxntStartTest, VirusTypeTableCounts) {
  const struct {
    LONG reported;
    LONG valid;
  } cases[] = {{3, 3}, {2, 2}, {7, 3}, {1000, 3}, {1001, 0}, {-5, 0}};
  // The count from the second query is limited to the three entries allocated, so 7 and 1000 both
  // give 3. Above 1000 or below zero it is refused and no entry is valid, while the capacity stays
  // 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    AnswerTypes({{"A", 1, 1}, {"B", 2, 2}, {"C", 3, 3}}, c.reported);
    ASSERT_TRUE(qxntStart(FALSE));
    EXPECT_EQ(VirusTypeTable.list.nCapacity, 3);
    EXPECT_EQ(VirusTypeTable.nValidCount, c.valid);
    // Ending releases the table, so every round begins with a fresh allocation.
    qxntEnd(FALSE);
    EXPECT_EQ(VirusTypeTable.list.pEntries, nullptr);
    EXPECT_EQ(VirusTypeTable.list.nCapacity, 0);
  }
}

TEST_F(QxntStartTest, EndTakesItAllDownInOrder) {
  ASSERT_TRUE(qxntStart(FALSE));
  ASSERT_NE(g_hRemoteScanContext.Open(nullptr, 0), IOT_INVALID_CONTEXT);
  ASSERT_NE(g_hScheduleScanContext.Open(nullptr, 0), IOT_INVALID_CONTEXT);
  const DWORD remote = g_hRemoteScanContext.Get(), schedule = g_hScheduleScanContext.Get();
  const DWORD upd = g_hUpdScanContext.Get();
  // A never-signalled event takes the place of a running remote scan's thread. No schedule thread
  // is given, which is why only the remote stop flag is expected to be set.
  HANDLE fakeScan = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  hRemoteThread = fakeScan;
  g_bStopRemote = FALSE;
  g_bStopSchedule = FALSE;
  fake().ClearCalls();
  StartTrace(9);

  qxntEnd(TRUE);  // no watcher was started: the wait returns at once
  // Cleared before the handle is closed, so that the global never holds a closed handle.
  hRemoteThread = nullptr;
  CloseHandle(fakeScan);

  EXPECT_TRUE(g_bStopRemote.load());
  EXPECT_FALSE(g_bStopSchedule.load());
  EXPECT_TRUE(g_bRealTimeEnding.load());
  std::vector<DWORD> closed;
  for (const auto& c : fake().CallsOf(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT)) closed.push_back(c.block.hContext);
  ASSERT_GE(closed.size(), 3u);
  EXPECT_EQ(closed[0], schedule);
  EXPECT_EQ(closed[1], remote);
  EXPECT_EQ(closed[2], upd);
  EXPECT_EQ(g_hRemoteScanContext.Get(), 0u);
  EXPECT_EQ(g_hScheduleScanContext.Get(), 0u);
  EXPECT_EQ(g_hUpdScanContext.Get(), 0u);
  const auto f = Functions();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), IOT_FN_STOP_MONITOR);
  EXPECT_EQ(fake().CountOf(IOT_FN_DEINITIALIZE), 1u);
  int at = 0;
  // Each search starts at the last hit. A missing text leaves the position alone, so the remaining
  // texts are still checked.
  for (const char* t : {">> IOT_StopMonitor OK.", "make sure WhenRegChange thread is exit!",
                        "[qxntEnd] Enter qxntUpdScanEnd...", ">> [Upd]IOT_DeInitializeManualScanConext OK.",
                        "[qxntEnd] qxntUpdScanEnd ok...", "[qxntEnd] before IOT_DeInitializeDeviceAndScanEngine...",
                        "[qxntEnd] after IOT_DeInitializeDeviceAndScanEngine...",
                        ">> IOT_DeInitializeDeviceAndScanEngine OK.", "[qxntEnd] Enter qxntStopKernelDrivers..."}) {
    const int i = TraceIndex(t, at);
    EXPECT_GE(i, at) << t;
    if (i >= at) at = i;
  }
}

// The quarantine worker's stop flag is set by the end and cleared by the next start (a reload
// after an unload), so that the worker encrypts again once the drivers are back.
TEST_F(QxntStartTest, EndSetsTheQuarantineStopFlagAndTheNextStartClearsIt) {
  ASSERT_TRUE(qxntStart(FALSE));
  EXPECT_FALSE(g_bRealTimeEnding.load());
  qxntEnd(FALSE);
  EXPECT_TRUE(g_bRealTimeEnding.load());
  ASSERT_TRUE(qxntStart(FALSE));
  EXPECT_FALSE(g_bRealTimeEnding.load());
  qxntEnd(FALSE);
}

TEST_F(QxntStartTest, FailedEngineShutDownSkipsTheDriverStop) {
  // Nothing is open: the de-initialisation fails.
  EXPECT_FALSE(qxntEnd(FALSE));
  // 61445 is F005 in hexadecimal, the code for a request without an open channel.
  EXPECT_TRUE(Traced("**!** IOT_StopMonitor, Error = 61445."));
  EXPECT_TRUE(Traced("**!** IOT_DeInitializeDeviceAndScanEngine Failed !"));
  EXPECT_FALSE(Traced("[qxntEnd] Enter qxntStopKernelDrivers..."));
}

TEST_F(QxntStartTest, UpdScanEndAfterAFailedBeginKeepsMinusOne) {
  OpenChannel();
  fake().SetStatus(IOT_FN_INIT_MANUAL_SCAN_CONTEXT, -1);
  EXPECT_FALSE(qxntUpdScanBegin());
  EXPECT_EQ(g_hUpdScanContext.Get(), IOT_INVALID_CONTEXT);
  EXPECT_TRUE(Traced("**!** [Upd]IOT_InitializeManualScanConext Failed. Error = 61487."));
  fake().SetStatus(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT, -2);
  // A failed begin leaves the invalid context, not 0, and the end still sends a close with it.
  // Statuses -1 and -2 show up as 61487 and 61488, the decimal forms of F02F and F030.
  qxntUpdScanEnd();
  EXPECT_EQ(g_hUpdScanContext.Get(), IOT_INVALID_CONTEXT);
  EXPECT_TRUE(Traced("**!** [Upd]IOT_DeInitializeManualScanConext Failed. Error = 61488."));
  const auto closes = fake().CallsOf(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].block.hContext, IOT_INVALID_CONTEXT);
}

TEST_F(QxntStartTest, ClosingAScanContextWaitsForItsUse) {
  OpenChannel();
  const DWORD context = g_hRemoteScanContext.Open(nullptr, 0);
  ASSERT_NE(context, IOT_INVALID_CONTEXT);
  // The fake keeps the scan request pending, which holds the scan thread inside Use until Release.
  fake().Hold(IOT_FN_SCAN_FILE);
  std::atomic<bool> used{false};
  std::thread scan([&] {
    used = g_hRemoteScanContext.Use([](DWORD c) { IOT_ScanFile(c, u"C:\\Engine\\x.txt", -1); });
  });
  ASSERT_TRUE(WaitUntil([] { return fake().HeldCount(IOT_FN_SCAN_FILE) == 1; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    g_hRemoteScanContext.Close(true);
    closed = true;
  });
  // While the scan request runs, the close sends nothing; a new use is refused at once.
  ASSERT_TRUE(WaitUntil([] { return g_hRemoteScanContext.Closing(); }));
  EXPECT_FALSE(g_hRemoteScanContext.Use([](DWORD) {}));
  EXPECT_EQ(fake().CountOf(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT), 0u);
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(fake().Release(IOT_FN_SCAN_FILE), 1);
  scan.join();
  closer.join();
  EXPECT_TRUE(used.load());
  const auto closes = fake().CallsOf(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].block.hContext, context);
  EXPECT_EQ(g_hRemoteScanContext.Get(), 0u);
  EXPECT_FALSE(g_hRemoteScanContext.Use([](DWORD) { ADD_FAILURE() << "used after its close"; }));
}

TEST_F(QxntStartTest, ReloadThroughRealTimeHookWritesTheRecordsAgain) {
  ASSERT_TRUE(qxntStart(FALSE));
  ASSERT_TRUE(Text(kMiscKey, u"PatternDate") != u"<missing>");
  // The value 2 unloads and 3 loads again, each acted on by the next qxntReadRegistry.
  RegSetDword(kRealTimeKeyText, u"RealTimeHook", 2);
  qxntReadRegistry();
  EXPECT_EQ(fake().CountOf(IOT_FN_DEINITIALIZE), 1u);
  // Deleted between unload and reload, so that values found later were written by the second
  // start.
  for (const char16_t* v : {u"DefaultExt", u"PatternDate", u"ZuviNT-Ver", u"EngineZipVer"}) DeleteValue(kMiscKey, v);
  DeleteValue(kRealTimeKeyText, u"ZuviNTHome");
  StartTrace(9);
  RegSetDword(kRealTimeKeyText, u"RealTimeHook", 3);
  qxntReadRegistry();
  EXPECT_EQ(Dword(kRealTimeKeyText, u"RealTimeHook"), 0u);
  // The requests were not cleared, so this counts the first start and the reload.
  EXPECT_EQ(fake().CountOf(IOT_FN_INITIALIZE), 2u);
  EXPECT_NE(Text(kMiscKey, u"DefaultExt"), u"<missing>");
  EXPECT_NE(Text(kMiscKey, u"PatternDate"), u"<missing>");
  EXPECT_EQ(Text(kRealTimeKeyText, u"ZuviNTHome"), ProgramFolder());
  // No pattern information was scripted in this test, so the version is 0.
  EXPECT_TRUE(Traced("[qxntSetVersion] Pattern file = PTNFILE_0"));
  EXPECT_TRUE(Traced("[qxntSetVersion] Leave Now."));
}

}  // namespace
}  // namespace orvik::test
