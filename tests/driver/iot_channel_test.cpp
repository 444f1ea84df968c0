// The channel's core against the fake device: status translation, opening and its release on
// failure, shut-down (twice, racing, with a request in flight), scan contexts, the drive table
// and its refresh, and the pattern-file query.
#include <cstring>
#include <filesystem>
#include <thread>

#include "channel_fixture.h"
#include "driver/iot_internal.h"

namespace orvik::test {
namespace {

// The tests compare this function's address with the pointer that reaches the device, so the body
// has nothing to do.
void NoopCallback(DetectionRecord*, DWORD) {}

// The fallback rows sit right beside table rows: -5 follows -4, -75 and -77 surround -76, -100
// follows -99, and -999 and -1021 frame the last run, so a lookup range off by one shows up.
// Worked rows: -77 gives 0xF100 + 77 = 0xF14D, 5 gives 0xF0FB, and -70000 gives 61696 + 70000 =
// 131696 = 0x20270, which shows that the result is not cut to 16 bits.
TEST(IotTranslateStatusTest, TableAndFallback) {
  struct Case {
    LONG status;
    DWORD code;
  };
  const Case table[] = {
      {-1, 0xF02F},    {-2, 0xF030},    {-3, 0xF031},    {-4, 0xF032},    {-76, 0xF034},   {-78, 0xF016},
      {-79, 0xF017},   {-80, 0xF018},   {-81, 0xF019},   {-82, 0xF01A},   {-83, 0xF01B},   {-84, 0xF01C},
      {-85, 0xF01D},   {-86, 0xF01E},   {-87, 0xF01F},   {-88, 0xF020},   {-89, 0xF021},   {-90, 0xF022},
      {-91, 0xF023},   {-92, 0xF024},   {-93, 0xF025},   {-94, 0xF026},   {-95, 0xF027},   {-96, 0xF028},
      {-97, 0xF029},   {-98, 0xF02A},   {-99, 0xF02B},   {-1000, 0xF00F}, {-1001, 0xF010}, {-1002, 0xF008},
      {-1003, 0xF009}, {-1004, 0xF011}, {-1005, 0xF00D}, {-1006, 0xF012}, {-1007, 0xF013}, {-1008, 0xF014},
      {-1009, 0xF015}, {-1010, 0xF02C}, {-1011, 0xF02D}, {-1012, 0xF039}, {-1013, 0xF03A}, {-1014, 0xF035},
      {-1015, 0xF036}, {-1016, 0xF037}, {-1017, 0xF038}, {-1018, 0xF03B}, {-1019, 0xF03C}, {-1020, 0xF112},
      // Not in the table: 0xF100 - status, in 32 bits.
      {-77, 0xF14D},   {-5, 0xF105},    {-75, 0xF14B},   {-100, 0xF164},  {-999, 0xF4E7},  {-1021, 0xF4FD},
      {5, 0xF0FB},     {-70000, 0x20270},
  };
  // The status is streamed into the message because EXPECT_EQ goes on after a mismatch, and the
  // code alone would not name the failing row.
  for (const Case& c : table) EXPECT_EQ(IotTranslateStatus(c.status), c.code) << c.status;
}

// Adds no set-up to ChannelTest: a test starts with the channel closed and either calls Open() or
// runs the initialisation itself when it wants to see that step.
class IotChannelTest : public ChannelTest {};

TEST_F(IotChannelTest, InitialisationSendsTheBlockAndBringsTheChannelUp) {
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, NoopCallback, 0x1234, 2));
  // Read before anything else runs, since later calls may overwrite the thread's last error.
  EXPECT_EQ(GetLastError(), 0u);
  std::vector<FakeCall> calls = fake().Calls();
  // The initialisation, the pattern-file refresh right after it, the default context, then
  // the drive table: in that order.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].code, 0xA0284403u);
  EXPECT_EQ(calls[1].code, 0xA02845D7u);
  EXPECT_EQ(calls[2].code, 0xA0284437u);
  // back() instead of calls[3], because the check above sets just a lower bound of four: what
  // matters is that the drive table comes last.
  EXPECT_EQ(calls.back().code, 0xA028442Bu);

  const FakeCall& init = calls[0];
  ASSERT_TRUE(init.hasInit);
  // The same block size is given for input and output, so the device can answer in the block it
  // was sent.
  EXPECT_EQ(init.cbIn, sizeof(IotInitBlock));
  EXPECT_EQ(init.cbOut, sizeof(IotInitBlock));
  EXPECT_EQ(init.init.dwOptions, 2u);
  EXPECT_EQ(init.init.dwReserved04, 0u);
  EXPECT_EQ(init.init.dwDriverContext, 0u);
  EXPECT_EQ(init.init.bDriverByte, 0);
  EXPECT_EQ(init.init.pfnCallback, &NoopCallback);
  EXPECT_EQ(init.init.dwUserValue, 0x1234u);
  EXPECT_EQ(init.init.dwReserved, 0u);
  EXPECT_NE(init.init.hNotifyEvent, nullptr);
  EXPECT_NE(init.init.hDriveChangeEvent, nullptr);
  // One event announces notifications and the other asks for the drive table. With one handle for
  // both, the two requests could not be told apart.
  EXPECT_NE(init.init.hNotifyEvent, init.init.hDriveChangeEvent);
  EXPECT_EQ(init.text24, u"C:\\Engine");  // no 8.3 names here: the short form is the path
  EXPECT_EQ(init.text28, u"C:\\Engine");

  // The pattern refresh has no input and the 520-byte buffer as output.
  EXPECT_TRUE(calls[1].nullIn);
  // 520 bytes hold 260 two-byte characters, terminator included.
  EXPECT_EQ(calls[1].cbOut, 520u);
  // The default context: no callback, user value 0.
  ASSERT_TRUE(calls[2].hasBlock);
  EXPECT_EQ(calls[2].block.pfnCallback, nullptr);
  EXPECT_EQ(calls[2].block.dwUserValue, 0u);
  EXPECT_EQ(g_dwIotDefaultContext, kDefaultContext);
  // The block went out with driver context 0, so this id came back from the device. The shut-down
  // and the notification fetches send it again.
  EXPECT_EQ(g_dwIotDriverContext, 0x5A5A0001u);
  EXPECT_TRUE(fake().HasEvents());
  // Starting the monitor serves as the probe for an open channel: on a closed one it fails with
  // IOT_ERR_NOT_OPEN, as later tests show.
  EXPECT_TRUE(IOT_StartMonitor());
}

// The fetch thread stands one step above the delivery and drive-watch threads, so draining the
// driver comes before running callbacks.
TEST_F(IotChannelTest, ThreadsRunAtTheirPriorities) {
  Open();
  IotPipeline* p = g_pIotPipeline;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetThreadPriority(p->threads[kIotFetch].hThread), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(GetThreadPriority(p->threads[kIotRealTimeDelivery].hThread), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(GetThreadPriority(p->threads[kIotOnDemandDelivery].hThread), THREAD_PRIORITY_ABOVE_NORMAL);
  EXPECT_EQ(GetThreadPriority(p->threads[kIotDriveWatch].hThread), THREAD_PRIORITY_ABOVE_NORMAL);
  // Windows reports a priority for a suspended thread too, so the priorities alone would not show
  // that the threads were let go.
  for (const IotThread& t : p->threads) EXPECT_EQ(t.bResumed, 1);
}

// The first start stores option 5. The second uses the entry point that takes no options, so a 5
// in its block can only be the remembered value.
TEST_F(IotChannelTest, ReservedWordAndDriverByteAndRememberedOptions) {
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 5));
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  // Drops the first start and the shut-down from the log, so that the one initialisation counted
  // below is the second.
  fake().ClearCalls();
  // All bits are set beforehand: if just the low byte were written, the result would be 0xFFFFFF2A
  // and not 0x2A.
  DWORD driverByte = 0xFFFFFFFF;
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngine(kEngineFolder, nullptr, 0, 0x77, &driverByte));
  EXPECT_EQ(driverByte, 0x2Au);
  auto init = fake().CallsOf(IOT_FN_INITIALIZE);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].init.dwOptions, 5u);   // as last set
  EXPECT_EQ(init[0].init.dwReserved, 0x77u);
}

TEST_F(IotChannelTest, SecondInitialisationWhileOpenFailsAndChangesNothing) {
  Open();
  HANDLE device = g_hIotDevice;
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_EQ(GetLastError(), IOT_ERR_ALREADY_OPEN);
  // Open() leaves an empty call log behind, so an entry here would come from the refused start.
  EXPECT_TRUE(fake().Calls().empty());
  EXPECT_EQ(g_hIotDevice, device);
  // The refused start must not tear down what the first one built: the monitor still answers and
  // the device still has its events.
  EXPECT_TRUE(IOT_StartMonitor());
  EXPECT_TRUE(fake().HasEvents());
}

TEST_F(IotChannelTest, BadFoldersAreRefusedBeforeTheDeviceIsOpened) {
  struct Case {
    const WCHAR* folder;
    DWORD error;
  };
  // The first two rows name no folder and share one error. The last two name something that is not
  // an existing folder and share the other.
  const Case cases[] = {
      {nullptr, IOT_ERR_NO_FOLDER},
      {u"", IOT_ERR_NO_FOLDER},
      {kEngineFile, IOT_ERR_BAD_FOLDER},
      {u"C:\\NoSuchFolder", IOT_ERR_BAD_FOLDER},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(c.folder, nullptr, 0, 2));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(fake().Calls().empty());
  // The device was never opened: this process can open it itself (it admits one open).
  HANDLE h = CreateFileW(u"\\\\.\\QXFILTER", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  // The device admits one open at a time, so a handle kept here would make later initialisations
  // fail with access denied.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST_F(IotChannelTest, PipelineThatCannotBeMadeFailsWith0xF003) {
  // The pipeline is made through a replaceable function pointer. It is global, so the saved value
  // has to go back before the test can end.
  IotPipeline* (*saved)() = g_pfnIotNewPipeline;
  g_pfnIotNewPipeline = [] { return static_cast<IotPipeline*>(nullptr); };
  // Result and error are taken before the pointer is restored and before any check runs, so
  // neither a failing check nor another call can disturb them.
  BOOL ok = IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2);
  DWORD error = GetLastError();
  g_pfnIotNewPipeline = saved;
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, IOT_ERR_NO_PIPELINE);
  EXPECT_EQ(g_hIotDevice, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fake().Calls().empty());
  // Everything was released: the channel comes up on the next try.
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2)) << GetLastError();
}

// Here the device call itself succeeds and the driver's answer carries the failure: -94 translates
// to 0xF026. The start must still fetch the path of the pattern file before it closes, because
// afterwards the device can no longer be asked.
TEST_F(IotChannelTest, PatternErrorAtInitialisationLeavesTheFailingPath) {
  fake().SetInitStatus(-94);
  fake().SetPatternPath(u"C:\\Engine\\eng$ptn.123");
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_EQ(GetLastError(), 0xF026u);
  // The refresh came right after the failed request, on its device handle.
  auto calls = fake().Calls();
  // Two calls and no more: after the failed answer neither the default context nor the drive table
  // is sent.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].function, IOT_FN_GET_PATTERN_FILE_NAME);
  // Closed now: the query sends nothing and returns what the failed attempt wrote.
  fake().SetPatternPath(u"C:\\Engine\\other");
  // Puts the start's error back, since the calls in between may have changed it. The check after
  // the query can then tell whether the query left it alone.
  SetLastError(0xF026);
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), u"C:\\Engine\\eng$ptn.123");
  EXPECT_EQ(GetLastError(), 0xF026u);  // untouched: the caller still reads the start's error
  EXPECT_EQ(fake().Calls().size(), 2u);
  EXPECT_FALSE(IOT_StartMonitor());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // The failed start takes down the pipeline and its events as well as the device handle, which is
  // what lets the next attempt begin from nothing.
  EXPECT_EQ(g_pIotPipeline, nullptr);
  EXPECT_EQ(g_hIotStopEvent, nullptr);
  EXPECT_EQ(g_hIotNotifyEvent, nullptr);
  // Nothing is left open: a second attempt opens the device again and succeeds.
  fake().Reset();
  fake().SetPatternPath(u"C:\\Engine\\eng$ptn.122");
  EXPECT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), u"C:\\Engine\\eng$ptn.122");
}

// Unlike a bad driver status in the block, this makes the device call itself fail, so the error is
// the Windows translation of the NTSTATUS and not a 0xF0xx code.
TEST_F(IotChannelTest, FailedDeviceCallAtInitialisationReportsTheWindowsError) {
  fake().FailCall(IOT_FN_INITIALIZE, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST));
  EXPECT_EQ(g_hIotDevice, INVALID_HANDLE_VALUE);
}

TEST_F(IotChannelTest, DeviceThatCannotBeOpenedFailsWithItsError) {
  // The test takes the single open the device admits, so the channel's own open is refused.
  HANDLE mine = CreateFileW(u"\\\\.\\QXFILTER", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Has to come before the retry, which would otherwise meet the same refusal.
  CloseHandle(mine);
  EXPECT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
}

// Contexts live inside the driver's session, so the default one is closed first and the driver is
// shut down after it.
TEST_F(IotChannelTest, ShutDownSendsTheContextIdAndClosesTheChannel) {
  Open();
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  auto calls = fake().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0xA028443Bu);  // the default context first
  EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
  EXPECT_EQ(calls[1].code, 0xA0284407u);
  EXPECT_TRUE(calls[1].nullIn);
  // The request has no input but does have a whole request block as output. The next test looks at
  // what that block carries.
  EXPECT_EQ(calls[1].cbOut, sizeof(IotRequestBlock));
  EXPECT_FALSE(fake().HasEvents());
  EXPECT_EQ(g_hIotDevice, INVALID_HANDLE_VALUE);
  // All bits set marks that there is no driver context, so a stale id cannot be taken for a live
  // one.
  EXPECT_EQ(g_dwIotDriverContext, 0xFFFFFFFFu);
  EXPECT_EQ(g_lIotStopFlag, 0);
  EXPECT_FALSE(IOT_StopMonitor());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // A second shut-down fails; the channel can be opened again.
  EXPECT_FALSE(IOT_DeInitializeDeviceAndScanEngine());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  EXPECT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  EXPECT_TRUE(IOT_StartMonitor());
}

TEST_F(IotChannelTest, ShutDownRecordsTheContextIdInItsOutputBlock) {
  Open();
  DWORD seen = 0;
  // The handler runs while the device holds the request, so it sees the block as the caller
  // prepared it. As there is no input buffer, the id travels in the output block and must be
  // written there before the call.
  fake().On(IOT_FN_DEINITIALIZE, [&](FakeRequest& r) {
    // Without a block, seen stays 0 and the comparison at the end fails, instead of the handler
    // reading through null.
    if (IotRequestBlock* b = r.Block()) seen = b->hContext;
    return STATUS_SUCCESS;
  });
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  EXPECT_EQ(seen, 0x5A5A0001u);
}

TEST_F(IotChannelTest, ShutDownWhileClosedFails) {
  EXPECT_FALSE(IOT_DeInitializeDeviceAndScanEngine());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // The empty log shows that the refusal is decided before the device is reached.
  EXPECT_TRUE(fake().Calls().empty());
}

TEST_F(IotChannelTest, SecondShutDownDuringTheFirstFailsAtOnce) {
  Open();
  // Parks the shut-down request inside the device until Release(), which keeps the channel in its
  // half-closed state for as long as the checks need.
  fake().Hold(IOT_FN_DEINITIALIZE);
  BOOL first = FALSE;
  std::thread t([&] { first = IOT_DeInitializeDeviceAndScanEngine(); });
  // Once the request is held, the first shut-down is certain to be past its own open check.
  // Without this wait the second call could win the race and become the real one.
  ASSERT_TRUE(WaitUntil([&] { return fake().HeldCount(IOT_FN_DEINITIALIZE) == 1; }));
  // The first is blocked inside its shut-down request; the second must not wait for it.
  EXPECT_FALSE(IOT_DeInitializeDeviceAndScanEngine());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // Nor may an initialisation slip in while it runs.
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  // During the shut-down both answers hold at once: closing again reports not open, opening again
  // reports already open. The channel is given up at the start but becomes free for a new start
  // when the first call has finished.
  EXPECT_EQ(GetLastError(), IOT_ERR_ALREADY_OPEN);
  EXPECT_EQ(fake().Release(IOT_FN_DEINITIALIZE), 1);
  // The thread writes first through a reference, so it may be read just after the join.
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
}

TEST_F(IotChannelTest, RequestInFlightFinishesOnItsHandleDuringShutDown) {
  // Real time for this test, so that the shut-down's bounded wait for requests in flight
  // is long against the few steps below.
  struct RealTime {
    // The initialiser runs before the constructor body and so keeps the old scale. The destructor
    // restores it even when a failing ASSERT leaves the test early.
    double saved = OrvikTimeScale();
    RealTime() { OrvikSetTimeScale(1.0); }
    ~RealTime() { OrvikSetTimeScale(saved); }
  } realTime;
  Open();
  // Hold and handler work together: the scan waits in the device, and after the release the
  // handler answers with status 1, which becomes the scan's return value.
  fake().Hold(IOT_FN_SCAN_FILE);
  fake().On(IOT_FN_SCAN_FILE, [](FakeRequest& r) {
    r.Block()->lStatus = 1;
    return STATUS_SUCCESS;
  });
  LONG scan = 0;
  DWORD scanError = 0xFFFF;
  std::thread scanner([&] {
    scan = IOT_ScanFile(9, kEngineFile, -1);
    // The last error belongs to the thread that made the call, so the scanner must read its own.
    // The starting value 0xFFFF cannot be mistaken for the 0 expected below.
    scanError = GetLastError();
  });
  // The scan must be pending before the closer starts, or it might find the channel closed and
  // never reach the device.
  ASSERT_TRUE(WaitUntil([&] { return fake().HeldCount(IOT_FN_SCAN_FILE) == 1; }));
  BOOL closed = FALSE;
  std::thread closer([&] { closed = IOT_DeInitializeDeviceAndScanEngine(); });
  // The shut-down request is sent while the scan is still held, so it does not wait for requests
  // in flight before telling the driver.
  ASSERT_TRUE(WaitUntil([&] { return fake().CountOf(IOT_FN_DEINITIALIZE) == 1; }));
  // The handle is taken: new requests fail at once, the one in flight is still pending.
  EXPECT_FALSE(IOT_StartMonitor());
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // Closing must not cancel the scan: it is still held after the shut-down request went out, and
  // it is the release that completes it.
  EXPECT_EQ(fake().HeldCount(IOT_FN_SCAN_FILE), 1);
  EXPECT_EQ(fake().Release(IOT_FN_SCAN_FILE), 1);
  scanner.join();
  closer.join();
  EXPECT_EQ(scan, 1);
  EXPECT_EQ(scanError, 0u);
  EXPECT_TRUE(closed);
}

TEST_F(IotChannelTest, ManualScanContexts) {
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(NoopCallback, 0x55);
  // The device numbers contexts upwards, and the default context took the first number while the
  // channel opened.
  EXPECT_EQ(ctx, kDefaultContext + 1);
  auto calls = fake().CallsOf(IOT_FN_INIT_MANUAL_SCAN_CONTEXT);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].block.pfnCallback, &NoopCallback);
  EXPECT_EQ(calls[0].block.dwUserValue, 0x55u);
  // The request goes out with context 0, since the id is the driver's to give.
  EXPECT_EQ(calls[0].block.hContext, 0u);
  EXPECT_TRUE(IOT_DeInitializeManualScanConext(ctx));
  auto closes = fake().CallsOf(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].block.hContext, ctx);

  // -5 has no table row and becomes 0xF100 + 5 = 0xF105. -1020 below has one and becomes 0xF112,
  // so both ways of translation reach the callers.
  fake().SetStatus(IOT_FN_INIT_MANUAL_SCAN_CONTEXT, -5);
  EXPECT_EQ(IOT_InitializeManualScanConext(nullptr, 0), IOT_INVALID_CONTEXT);
  EXPECT_EQ(GetLastError(), 0xF105u);
  fake().SetStatus(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT, -1020);
  EXPECT_FALSE(IOT_DeInitializeManualScanConext(ctx));
  EXPECT_EQ(GetLastError(), 0xF112u);
}

TEST_F(IotChannelTest, ContextOperationsOnAClosedChannel) {
  EXPECT_EQ(IOT_InitializeManualScanConext(nullptr, 0), IOT_INVALID_CONTEXT);
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  EXPECT_FALSE(IOT_DeInitializeManualScanConext(5));
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  // Left unfilled on purpose of the check: with the channel closed, no request carries it
  // anywhere.
  DriveTableEntry table[IOT_DRIVE_COUNT];
  EXPECT_FALSE(IOT_SetDriveTable(table));
  EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN);
  EXPECT_TRUE(fake().Calls().empty());
}

class IotDriveTableTest : public ChannelTest {
 protected:
  // E stands for a drive with a usable device name, and G for one whose name cannot be stored.
  // Both are added after the base set-up and before a channel is opened, so that the table sent at
  // start already contains them.
  void SetUp() override {
    ChannelTest::SetUp();
    std::filesystem::create_directories(TestRoot() + "/drive_e");
    ASSERT_TRUE(OrvikSetDriveFolder(u'E', (TestRoot() + "/drive_e").c_str()));
    ASSERT_TRUE(OrvikSetDriveType(u'E', DRIVE_CDROM));
    ASSERT_TRUE(OrvikSetDriveDevice(u'E', u"\\Device\\CdRom7"));
    // A device name longer than the entry holds.
    ASSERT_TRUE(OrvikSetDriveType(u'G', DRIVE_REMOVABLE));
    ASSERT_TRUE(OrvikSetDriveDevice(u'G', std::u16string(200, u'x').c_str()));
  }
  // Takes both drives away again, so that later tests do not meet them in the drive layout.
  void TearDown() override {
    OrvikRemoveDrive(u'E');
    OrvikRemoveDrive(u'G');
    ChannelTest::TearDown();
  }
};

TEST_F(IotDriveTableTest, EntriesFromTheDriveLayout) {
  DriveTableEntry table[IOT_DRIVE_COUNT];
  // Fills the table with a value that is not zero, so each zero found later must have been written
  // by the call.
  std::memset(table, 0xCC, sizeof table);
  ASSERT_TRUE(IOT_GetRealDeviceNameForAllDrive(table));
  // The index is the letter's distance from A: C is 2, E is 4, G is 6 and Z, the last, is 25.
  const DriveTableEntry& c = table[2];
  EXPECT_EQ(std::u16string(c.Real), u"\\Device\\HarddiskVolume1");
  EXPECT_EQ(std::u16string(c.szDrive), u"C:");
  EXPECT_EQ(c.bValid, 1);
  EXPECT_EQ(c.dwDriveType, DWORD(DRIVE_FIXED));
  const DriveTableEntry& e = table[4];
  EXPECT_EQ(std::u16string(e.Real), u"\\Device\\CdRom7");
  EXPECT_EQ(std::u16string(e.szDrive), u"E:");
  EXPECT_EQ(e.dwDriveType, DWORD(DRIVE_CDROM));
  // No device name: empty texts, not valid, the type still filled; padding zero.
  for (int i : {3, 6, 25}) {
    // D has no drive behind it, while G has one with a 200-character name. The overlong name is
    // treated like an absent one, not cut short, since a shortened name would point to another
    // device.
    const DriveTableEntry& d = table[i];
    EXPECT_EQ(d.Real[0], 0) << i;
    EXPECT_EQ(d.szDrive[0], 0) << i;
    EXPECT_EQ(d.bValid, 0) << i;
    // The OR of the three bytes is zero just when each of them is.
    EXPECT_EQ(d.abPad277[0] | d.abPad277[1] | d.abPad277[2], 0) << i;
  }
  EXPECT_EQ(table[3].dwDriveType, DWORD(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(table[6].dwDriveType, DWORD(DRIVE_REMOVABLE));
  // Bytes behind the texts are zero (the table was zero-filled first).
  EXPECT_EQ(c.Real[127], 0);
  EXPECT_EQ(c.szDrive[9], 0);
}

TEST_F(IotDriveTableTest, TableSentAtStartAndWhenTheDriverAsks) {
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
  auto sent = fake().CallsOf(IOT_FN_SET_DRIVE_TABLE);
  ASSERT_EQ(sent.size(), 1u);
  // 7384 bytes are 26 entries of 284 bytes, one for each letter.
  EXPECT_EQ(sent[0].cbIn, 7384u);
  EXPECT_EQ(sent[0].cbOut, sizeof(IotRequestBlock));
  DriveTableEntry expected[IOT_DRIVE_COUNT];
  IOT_GetRealDeviceNameForAllDrive(expected);
  ASSERT_EQ(sent[0].input.size(), sizeof expected);
  // A byte comparison works here because the table is zero-filled before use: padding and the
  // space behind the texts would otherwise differ between two calls.
  EXPECT_EQ(std::memcmp(sent[0].input.data(), expected, sizeof expected), 0);

  // The drive layout changes and the driver asks for the table again.
  ASSERT_TRUE(OrvikSetDriveDevice(u'E', u"\\Device\\CdRom9"));
  ASSERT_TRUE(fake().SignalDriveChange());
  // The table is sent from another thread after the event, so the test has to wait for the second
  // request to appear.
  ASSERT_TRUE(WaitUntil([&] { return fake().CountOf(IOT_FN_SET_DRIVE_TABLE) == 2; }));
  auto again = fake().CallsOf(IOT_FN_SET_DRIVE_TABLE);
  // The pointer leads into the copied call list, so again has to stay alive while entries is used.
  const auto* entries = reinterpret_cast<const DriveTableEntry*>(again[1].input.data());
  EXPECT_EQ(std::u16string(entries[4].Real), u"\\Device\\CdRom9");
  EXPECT_NE(again[1].threadId, GetCurrentThreadId());
}

TEST_F(IotChannelTest, PatternFileNameIsRefreshedOnlyWhileOpen) {
  fake().SetPatternPath(u"C:\\Engine\\eng$ptn.001");
  Open();
  fake().SetPatternPath(u"C:\\Engine\\eng$ptn.002");
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), u"C:\\Engine\\eng$ptn.002");
  EXPECT_EQ(fake().CountOf(IOT_FN_GET_PATTERN_FILE_NAME), 1u);
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  fake().ClearCalls();
  fake().SetPatternPath(u"C:\\Engine\\eng$ptn.003");
  LPWSTR p = IOT_GetPatternFileName();
  // The caller gets the channel's own buffer, not a copy: it must not be freed, and a later
  // refresh changes the text under anyone still holding the pointer.
  EXPECT_EQ(p, g_szIotPatternFile);
  // 002 was read by the query while open. 003 was set after the close and so stays with the
  // device.
  EXPECT_EQ(std::u16string(p), u"C:\\Engine\\eng$ptn.002");
  EXPECT_TRUE(fake().Calls().empty());
}

TEST_F(IotChannelTest, ReadyEventIsPulsedWhenTheChannelComesUp) {
  // A manual-reset event, initially clear. A named event is shared by all who open that name,
  // which is how the test gets hold of the one the channel pulses.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"Quolvex Event");
  ASSERT_NE(ready, nullptr);
  // A pulse only releases threads already waiting; try a few times in case the waiter had
  // not reached its wait yet.
  bool released = false;
  for (int attempt = 0; attempt < 5 && !released; ++attempt) {
    std::atomic<bool> waiting{false};
    // WAIT_FAILED stands for a wait that has not ended yet, so any other value tells that the
    // waiter came back.
    std::atomic<DWORD> r{WAIT_FAILED};
    std::thread waiter([&] {
      waiting = true;
      r = WaitForSingleObject(ready, 200000);
    });
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
    // The flag is set just before the wait begins, so this pause gives the waiter time to get into
    // it. A pulse in that gap would release nobody.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, nullptr, 0, 2));
    ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
    bool pulsed = WaitUntil([&] { return r.load() != WAIT_FAILED; }, 2);
    // Frees a waiter the pulse did not reach, so that the join need not sit out the long timeout.
    if (!pulsed) SetEvent(ready);
    waiter.join();
    // A manual-reset event stays set after SetEvent, and the next attempt's wait would then return
    // at once and look like a pulse.
    ResetEvent(ready);
    // Both parts are needed: the wait ended before the test set the event itself, and it ended by
    // a signal and not by its timeout.
    released = pulsed && r.load() == WAIT_OBJECT_0;
  }
  EXPECT_TRUE(released);
  // Pulsed, not left set.
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
  CloseHandle(ready);
}

}  // namespace
}  // namespace orvik::test
