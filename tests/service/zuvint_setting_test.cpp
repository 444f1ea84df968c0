// The settings pushers against the fake filter device: the requests each setting turns into,
// the checked steps and their internal-error exits, the per-type actions, the monitor switch,
// the forbidden folders, the server quarantine folders and the on-demand twins' trace texts.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "config/scan_config.h"
#include "driver/zuvint_setting.h"
#include "exclusions/exception_list.h"
#include "realtime_fixture.h"

namespace orvik::test {
namespace {

// Starts each test with an open channel, the monitor enabled and a short extension list, so a test
// sets only what it varies.
class PusherTest : public RealTimeTest {
 protected:
  void SetUp() override {
    RealTimeTest::SetUp();
    OpenChannel();
    RTConfig.dwEnable = 1;
    StringCchCopyW(RTConfig.szExtList, kExtListChars, u".EXE,.COM");
    // Some tests point this global at a list on their own stack. TearDown puts the saved pointer
    // back even when a failed assertion leaves the test early, before the base class cleans up.
    savedList_ = g_pRealTimeExceptionList;
  }
  void TearDown() override {
    g_pRealTimeExceptionList = savedList_;
    RealTimeTest::TearDown();
  }
  // The block sent for real time (context 0) by a context setting, or null.
  const FakeCall* RealTime(const std::vector<FakeCall>& calls) {
    // Settings may go out for a default context as well, so the context picks the real-time call.
    // The pointer returned refers into the vector passed in and lives no longer than it.
    for (const auto& c : calls)
      if (c.hasBlock && c.block.hContext == 0) return &c;
    return nullptr;
  }
  // Keeps the calls in calls_ so that the pointer from RealTime stays valid while it is read.
  // 0xDEADBEEF means that no real-time call was sent, which keeps a missing request apart from one
  // that sent 0.
  DWORD RealTimeParam(DWORD function) {
    calls_ = fake().CallsOf(function);
    const FakeCall* c = RealTime(calls_);
    return c ? c->block.dwParam1 : 0xDEADBEEF;
  }
  // Replaces the global table and frees the old buffer without taking a lock, so use it only while
  // no other thread reads the table. Capacity and valid count are kept equal to the number of
  // entries, and names are cut to 17 characters.
  static void TypeTable(std::vector<TypeDef> types) {
    delete[] VirusTypeTable.list.pEntries;
    VirusTypeTable.list.nCapacity = LONG(types.size());
    VirusTypeTable.list.pEntries = new VirusTypeEntry[types.size()]();
    VirusTypeTable.nValidCount = LONG(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      VirusTypeTable.list.pEntries[i].nFirstAction = types[i].first;
      VirusTypeTable.list.pEntries[i].nSecondAction = types[i].second;
      std::snprintf(VirusTypeTable.list.pEntries[i].szTypeName, 18, "%s", types[i].name);
    }
  }
  ExceptionList* savedList_ = nullptr;
  std::vector<FakeCall> calls_;
};

// Incoming governs bit 0x2 and outgoing bit 0x1, while 0x1FC is sent in every case: incoming off
// and outgoing on gives 0x1FF - 0x2 = 0x1FD. The trace shows the flags in decimal, so 0x1FF is
// traced as 511.
TEST_F(PusherTest, FilterFlagsFollowIncomingAndOutgoing) {
  const struct {
    DWORD in, out, flags;
  } cases[] = {{1, 1, 0x1FF}, {0, 1, 0x1FD}, {1, 0, 0x1FE}, {0, 0, 0x1FC}};
  for (const auto& c : cases) {
    fake().ClearCalls();
    StartTrace(9);
    RTConfig.dwScanIncoming = c.in;
    RTConfig.dwScanOutgoing = c.out;
    EXPECT_TRUE(qxntSetZUVINTSetting());
    const auto sent = fake().CallsOf(IOT_FN_SET_FILTER_FLAGS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].block.dwParam1, c.flags);
    EXPECT_TRUE(Traced(">> IOT_SetFilterFlags OK. " + std::to_string(c.flags) + "."));
  }
}

// Three states in turn: with the large-file setting off, the configured 50 files and 2 MB are
// ignored and the largest positive value is sent; with it on, they apply; with compressed scanning
// off, depth and limits are 0 although the large-file setting and the depth of 3 remain set.
TEST_F(PusherTest, ExtractionLimits) {
  RTConfig.dwScanCompressed = 1;
  RTConfig.dwCompressedLayer = 3;
  RTConfig.dwCompressedFileCount = 50;
  RTConfig.dwMaximumExtractFileSize = 2;
  RTConfig.dwGlobalLargeCompressedFileScanSetting = 0;
  ASSERT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT), 0x7FFFFFFFu);
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT), 0x7FFFFFFFu);
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_DECOMPRESS_LAYER), 3u);
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileCountLimit OK. (2147483647)."));
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileSizeLimit OK. (2147483647)."));
  EXPECT_TRUE(Traced(">> IOT_SetDecompressLayer OK. (3)."));
  EXPECT_TRUE(Traced(">> IOT_SetScanLiteFlag OK. (1)."));

  fake().ClearCalls();
  StartTrace(9);
  RTConfig.dwGlobalLargeCompressedFileScanSetting = 1;
  ASSERT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT), 50u);
  // The setting is in megabytes and the request in bytes: 2 * 1048576 = 2097152. The trace keeps
  // the megabyte figure.
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT), 2097152u);
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileCountLimit OK. (50)."));
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileSizeLimit OK. (2)."));

  // Compressed files off: no depth and no limits.
  fake().ClearCalls();
  StartTrace(9);
  RTConfig.dwScanCompressed = 0;
  ASSERT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT), 0u);
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT), 0u);
  EXPECT_EQ(RealTimeParam(IOT_FN_SET_DECOMPRESS_LAYER), 0u);
  EXPECT_TRUE(Traced(">> IOT_SetDecompressLayer OK. (OFF)."));
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileCountLimit OK. (0)."));
  EXPECT_TRUE(Traced(">> IOT_SetExtractFileSizeLimit OK. (0)."));
  EXPECT_TRUE(Traced(">> IOT_SetZipClean, previous flag = 0"));
}

// Scanning all files sends "*" whatever the compressed setting is; otherwise the archive
// extensions are appended to the configured list when compressed scanning is on. The Nuvascan flag
// is 1 only in the case with both all files and Nuvascan set; with an extension list it is sent as
// 0.
TEST_F(PusherTest, FilterExtensionsAndNuvascan) {
  const struct {
    DWORD all, compressed, nuvascan;
    const char16_t* text;
    const char* trace;
    DWORD nuvaFlag;
  } cases[] = {
      {1, 0, 1, u"*", ">> Try to reach IOT_SetFilterExtension(allfiles)", 1},
      {1, 1, 0, u"*", ">> Try to reach IOT_SetFilterExtension(allfiles)", 0},
      {0, 0, 1, u".EXE,.COM", ">> Try to reach IOT_SetFilterExtension(extfiles)", 0},
      {0, 1, 0,
       u".EXE,.COM, .ZIP, .LZH, .ARJ, .CO_, .EX_, .LHA, .CAB, .GZ, .RAR, .Z, .TAR, .JAR, .WAR, .BZ2",
       ">> Try to reach IOT_SetFilterExtension(extfiles)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    fake().ClearCalls();
    StartTrace(9);
    RTConfig.dwScanAllFiles = c.all;
    RTConfig.dwScanCompressed = c.compressed;
    RTConfig.dwNuvascan = c.nuvascan;
    ASSERT_TRUE(qxntSetZUVINTSetting());
    const auto sent = fake().CallsOf(IOT_FN_SET_FILTER_EXTENSION);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].InputText(), c.text);
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_TRUE(Traced(">> IOT_SetFilterExtension OK. (" + Utf16ToUtf8(c.text) + ")."));
    EXPECT_EQ(RealTimeParam(IOT_FN_SET_NUVASCAN_FLAG), c.nuvaFlag);
  }
}

// The token counts only as a whole entry, in either case and with or without a leading dot:
// ".EXE;ads_on" matches, "ADS_ONX" and "ADS_O" do not. Both the semicolon and the comma separate
// entries.
TEST_F(PusherTest, AdsOnTokenOfTheExtensionExclusions) {
  const struct {
    const char16_t* text;
    BOOL on;
  } cases[] = {{u".EXE;ads_on", TRUE}, {u".EXE;ADS_ONX", FALSE}, {u"ADS_ON", TRUE},
               {u".com,.ADS_ON,.bat", TRUE}, {u"", FALSE}, {u"ADS_O", FALSE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    // The list only borrows this buffer, so the string has to outlive each use of the list. The
    // global pointer is put back at the end of the round, before both go out of scope.
    std::u16string text = c.text;
    ExceptionList list{};
    list.lpszExceptionExtension = text.data();
    EXPECT_EQ(HasAdsOnToken(&list), c.on);
    g_pRealTimeExceptionList = &list;
    fake().ClearCalls();
    StartTrace(9);
    // Exclusions are switched off here, yet the flag still follows the token.
    RTConfig.dwEnableExclusion = 0;
    ASSERT_TRUE(qxntSetZUVINTSetting());
    EXPECT_EQ(RealTimeParam(IOT_FN_SET_TRAP_HIDDEN_DATA_STREAM_FLAG), DWORD(c.on));
    EXPECT_TRUE(Traced(">>IOT_SetTrapHiddenDataStreamFlag( REAL, " + std::to_string(c.on) + " )"));
    g_pRealTimeExceptionList = savedList_;
  }
  EXPECT_FALSE(HasAdsOnToken(nullptr));
}

// The universal action replaces the engine's action for every type: Trojan goes out as 3, 2
// instead of its own 4, 2. With three types and two contexts the calls come in pairs, so indexes 0
// and 1 are Virus, 2 and 3 Trojan, 4 and 5 Worm, the odd one of each pair being real time.
TEST_F(PusherTest, UniverseActionsForEveryType) {
  TypeTable({{"Virus", 3, 2}, {"Trojan", 4, 2}, {"Worm", 4, 2}});
  RTConfig.dwEnableUniAct = 1;
  StringCchCopyW(RTConfig.szCustAction, kCustActionChars, u"Universe-3-2");
  ASSERT_TRUE(qxntSetZUVINTSetting());
  const auto sent = fake().CallsOf(IOT_FN_SET_MAJOR_TYPE_ACTION);
  ASSERT_EQ(sent.size(), 6u);  // each type to the default context, then to real time
  for (const auto& c : sent) {
    EXPECT_EQ(c.action24.nFirstAction, 3);
    EXPECT_EQ(c.action24.nSecondAction, 2);
    EXPECT_EQ(c.action24.nReserved, 0);
  }
  EXPECT_STREQ(sent[5].action24.szTypeName, "Worm");
  EXPECT_TRUE(Traced("[qxntSetZUVINTSetting] set major type action, wtype=Trojan, act1=3, act2=2"));
  EXPECT_TRUE(Traced("[qxntSetZUVINTSetting] set Trojan OK"));

  // Without the universal token a type without its own keeps the engine's defaults.
  fake().ClearCalls();
  StartTrace(9);
  RTConfig.dwEnableUniAct = 0;
  // The Universe entry is present but must be ignored because the switch is off. Its 3-3 differs
  // from Worm's 4, 2, so using it by mistake would show.
  StringCchCopyW(RTConfig.szCustAction, kCustActionChars, u"Trojan-1-0,Universe-3-3");
  ASSERT_TRUE(qxntSetZUVINTSetting());
  const auto again = fake().CallsOf(IOT_FN_SET_MAJOR_TYPE_ACTION);
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[1].action24.nFirstAction, 3);  // Virus: 3, 2 from the engine
  EXPECT_EQ(again[1].action24.nSecondAction, 2);
  EXPECT_EQ(again[3].action24.nFirstAction, 1);  // Trojan-1-0
  EXPECT_EQ(again[3].action24.nSecondAction, 0);
  EXPECT_EQ(again[5].action24.nFirstAction, 4);  // Worm: 4, 2 from the engine
  EXPECT_EQ(again[5].action24.nSecondAction, 2);

  // A failing type action is traced and the pusher goes on.
  fake().ClearCalls();
  StartTrace(9);
  // Status -1 surfaces as error 61487. Unlike the checked steps, whose failure ends the push, this
  // one still reaches the monitor start.
  fake().SetStatus(IOT_FN_SET_MAJOR_TYPE_ACTION, -1);
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_TRUE(Traced("[qxntSetZUVINTSetting] set Virus Fail, err = 61487"));
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR), 1u);
}

// A pattern reload replaces the virus-type table on the watcher's thread while a pusher sends
// the per-type actions on another: every action sent names a type of a table that was whole
// (under the sanitizers a freed or half-replaced table is a use-after-free).
TEST_F(PusherTest, TypeTableReplacedWhilePushersReadIt) {
  // Dividing by two gives each pair of successive answers the same count, which fits a size query
  // followed by the fill: answers 0 and 1 say 2 types, 2 and 3 say 7, 4 and 5 say 2 again.
  std::atomic<int> answers{0};
  fake().On(IOT_FN_GET_ENGINE_TYPE_INFO, [&answers](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* list = static_cast<TypeListDescriptor*>(b->pData2);
    // The count changes from one reload to the next (2 or 7 types), so a reader of a
    // replaced table would walk past the end of the smaller buffer.
    const LONG count = (answers.fetch_add(1) / 2) % 2 ? 7 : 2;
    for (LONG i = 0; i < list->nCapacity && i < count; ++i) {
      std::snprintf(list->pEntries[i].szTypeName, sizeof list->pEntries[i].szTypeName, "TYPE%d", int(i));
      list->pEntries[i].nFirstAction = 3;
      list->pEntries[i].nSecondAction = 2;
    }
    // A capacity of 0 is a size query and gets the full count. Otherwise the answer is the number
    // of entries written, which never exceeds the caller's buffer.
    b->lStatus = list->nCapacity == 0 ? count : std::min(count, list->nCapacity);
    return STATUS_SUCCESS;
  });
  // Fills the table before the second thread starts, so the first round already has types to send.
  ASSERT_GT(ReadVirusTypeTable(), 0);
  std::atomic<bool> stop{false};
  std::thread reloads([&] {
    while (!stop.load()) ReadVirusTypeTable();
  });
  size_t actions = 0;
  for (int round = 0; round < 150; ++round) {
    fake().ClearCalls();
    EXPECT_TRUE(qxntSetZUVINTSetting());
    for (const auto& c : fake().CallsOf(IOT_FN_SET_MAJOR_TYPE_ACTION)) {
      ++actions;
      // The name field has a fixed size and need not end in a null, so its length is bounded by
      // the field.
      const std::string name(c.action24.szTypeName, strnlen(c.action24.szTypeName, sizeof c.action24.szTypeName));
      // Seven types at most give TYPE0 to TYPE6. Together with the fixed actions 3 and 2, this
      // catches an entry read from a freed or partly filled table.
      ASSERT_TRUE(name.size() == 5 && name.rfind("TYPE", 0) == 0 && name[4] >= '0' && name[4] <= '6') << name;
      ASSERT_EQ(c.action24.nFirstAction, 3) << name;
      ASSERT_EQ(c.action24.nSecondAction, 2) << name;
    }
  }
  // The reloading thread must be finished before the table is released; otherwise it could fill
  // the table again and the checks for an empty one would fail.
  stop = true;
  reloads.join();
  // Without this the test would pass even if no type action had ever been sent.
  EXPECT_GT(actions, 0u);
  ReleaseVirusTypeTable();
  EXPECT_EQ(VirusTypeTable.list.pEntries, nullptr);
  EXPECT_TRUE(CopyVirusTypeTable().empty());
}

// An entry needs its name followed by four characters such as "-4-1": "Virus-1" has 7 characters
// where 5 + 4 = 9 are needed. A failed lookup leaves the actions as they were. With the last
// argument 1 the Universe entry is taken whatever the type's name is, and a type without a name
// finds nothing.
TEST_F(PusherTest, LookupCustActionTakesTheDigitsAfterTheName) {
  VirusTypeEntry e{7, 8, "Virus"};
  EXPECT_FALSE(LookupCustAction(&e, u"Trojan-1-2", 0));
  EXPECT_EQ(e.nFirstAction, 7);
  EXPECT_FALSE(LookupCustAction(&e, u"Virus-1", 0));  // shorter than the name and four
  EXPECT_EQ(e.nFirstAction, 7);
  EXPECT_TRUE(LookupCustAction(&e, u"Worm-0-0,Virus-4-1", 0));
  EXPECT_EQ(e.nFirstAction, 4);
  EXPECT_EQ(e.nSecondAction, 1);
  EXPECT_TRUE(LookupCustAction(&e, u"Universe-2-3", 1));
  EXPECT_EQ(e.nFirstAction, 2);
  EXPECT_EQ(e.nSecondAction, 3);
  VirusTypeEntry unnamed{5, 5, ""};
  EXPECT_FALSE(LookupCustAction(&unnamed, u"Virus-4-1", 0));
}

// Walks one fixture through the monitor decisions in turn: service stopping, monitoring disabled,
// disabled with a policy in force, disabled with a policy switched off, and a start that fails.
// The calls are cleared between most steps because the counts are absolute.
TEST_F(PusherTest, MonitorSwitch) {
  // Stopping service: nothing touches the monitor; everything before it was sent.
  g_bServiceStopping = TRUE;
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR) + fake().CountOf(IOT_FN_STOP_MONITOR), 0u);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST), 1u);
  EXPECT_TRUE(Traced(">> IOT_SetVirusForbiddenFolderList OK."));
  g_bServiceStopping = FALSE;

  // "Enable" off: the monitor stops, unless a deny-write policy is in force.
  RTConfig.dwEnable = 0;
  fake().ClearCalls();
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 1u);
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR), 0u);

  const std::string policy = Host(ProgramFolder() + u"ReVav.ini");
  // The stream is a temporary that closes at the end of the statement, so the policy is on disk
  // before the pusher runs. The folder count alone is enough to put the policy in force; no folder
  // is named.
  std::ofstream(policy) << "[SLF_PRODUCT_VANTORA_CE]\r\nEnable=1\r\nTotalDenyWriteFolder=1\r\n";
  fake().ClearCalls();
  StartTrace(9);
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR), 1u);
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 0u);
  EXPECT_TRUE(Traced(">> IOT_StartMonitor OK."));
  // A policy that is not enabled denies nothing.
  std::ofstream(policy, std::ios::trunc) << "[SLF_PRODUCT_VANTORA_CE]\r\nEnable=0\r\nTotalDenyWriteFolder=1\r\n";
  fake().ClearCalls();
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_EQ(fake().CountOf(IOT_FN_STOP_MONITOR), 1u);
  std::filesystem::remove(policy);

  // A failing start is an internal error.
  RTConfig.dwEnable = 1;
  // Here the request itself fails, and STATUS_INVALID_PARAMETER arrives as Win32 error 87.
  // SetStatus in the other tests gives errors in the 61000 range instead.
  fake().FailCall(IOT_FN_START_MONITOR, STATUS_INVALID_PARAMETER);
  StartTrace(9);
  EXPECT_FALSE(qxntSetZUVINTSetting());
  EXPECT_TRUE(Traced("**!** IOT_StartMonitor, Error = 87."));
  EXPECT_TRUE(Traced("**!** qxntSetZUVINTSetting internal error ! (87)."));
  EXPECT_FALSE(Traced(">> IOT_StartMonitor OK."));
}

// Pins the order of the steps: the spyware flag has already gone to both contexts when the OLE
// step fails, while the temp, backup and monitor requests come later and must not be sent.
TEST_F(PusherTest, FailingOleStepEndsBeforeTheWorkFolders) {
  fake().SetStatus(IOT_FN_SET_OLE_EMBED_SCAN_LAYER, -1);
  EXPECT_FALSE(qxntSetZUVINTSetting());
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_TEMP_PATH), 0u);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_BACKUP_PATH), 0u);
  EXPECT_EQ(fake().CountOf(IOT_FN_START_MONITOR) + fake().CountOf(IOT_FN_STOP_MONITOR), 0u);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_SPYWARE_FLAG), 2u);  // sent before, to both contexts
  const int stars = TraceIndex("****");
  EXPECT_GE(stars, 0);
  // The error text has to follow the "****" line directly; searching from that index and comparing
  // with the next one proves it.
  EXPECT_EQ(TraceIndex("**!** qxntSetZUVINTSetting internal error ! (61487).", stars), stars + 1);
  EXPECT_FALSE(TracedPrefix(">> IOT_SetOleEmbedScanLayer OK."));
}

// A return of 0 is ambiguous for this request, since it can be the previous setting. Only an error
// beside it ends the push, here status -4 traced as 61490, and then the move path is never sent.
TEST_F(PusherTest, NetworkSwitchFailsOnlyWithAnError) {
  // The switch answers the previous setting: 0 without an error goes on.
  RTConfig.dwScanNetwork = 1;
  EXPECT_TRUE(qxntSetZUVINTSetting());
  EXPECT_TRUE(Traced(">> MonitorNetworkFiles OK. (1)."));
  fake().SetStatus(IOT_FN_SET_MONITOR_NETWORK_FILES, -4);
  fake().ClearCalls();
  StartTrace(9);
  EXPECT_FALSE(qxntSetZUVINTSetting());
  EXPECT_TRUE(Traced("**!** qxntSetZUVINTSetting internal error ! (61490)."));
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_MOVE_PATH), 0u);
}

// The temp and backup folders must exist on disk after the push, while for the quarantine folder
// only the request's trace is checked. The forbidden list combines the desktop path from the
// settings with the Excel start folder from a global.
TEST_F(PusherTest, WorkFoldersQuarantineAndForbiddenFolders) {
  StringCchCopyW(RTConfig.szDesktoppath, kDesktopPathChars, u"C:\\Users\\Desktop");
  StringCchCopyW(g_szExcel97StartPath, MAX_PATH, u"C:\\Office\\XLStart");
  g_szExcel95StartPath[0] = 0;
  ASSERT_TRUE(qxntSetZUVINTSetting());
  // This global is outside the fixture's settings, so it is emptied at once to keep it out of
  // later pushes.
  g_szExcel97StartPath[0] = 0;
  EXPECT_TRUE(HostExists(ProgramFolder() + u"Temp"));
  EXPECT_TRUE(HostExists(ProgramFolder() + u"Backup"));
  EXPECT_TRUE(Traced(">> IOT_SetTempPath OK. (" + Utf16ToUtf8(ProgramFolder()) + "Temp)."));
  EXPECT_TRUE(Traced(">> IOT_SetBackupPath OK. (" + Utf16ToUtf8(ProgramFolder()) + "Backup)."));
  EXPECT_TRUE(Traced(">> IOT_SetMovePath OK. (" + Utf16ToUtf8(ProgramFolder()) + "Suspect)."));
  EXPECT_TRUE(Traced(">> IOT_SetSecondRenameExtension OK. (.VIR)."));
  EXPECT_TRUE(Traced("IOT_SetVirusForbiddenFolderList(C:\\Users\\Desktop), sizeof(szForbidden)=1560"));
  const auto sent = fake().CallsOf(IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST);
  ASSERT_EQ(sent.size(), 1u);
  // One request carries several paths, so the raw characters are searched for each path. The 1560
  // in the trace is the byte size of the buffer, not the length of the text.
  const std::u16string units = sent[0].InputUnits();
  EXPECT_NE(units.find(u"C:\\Users\\Desktop"), std::u16string::npos);
  EXPECT_NE(units.find(u"C:\\Office\\XLStart"), std::u16string::npos);
  EXPECT_TRUE(Traced("======> It's workstation !"));
  // Exclusions off: the three lists are reset.
  RTConfig.dwEnableExclusion = 0;
  StartTrace(9);
  ASSERT_TRUE(qxntSetZUVINTSetting());
  for (const char* t : {">> IOT_SetExceptionFileList OK. (Reset)", ">> IOT_SetExceptionFolderList OK. (Reset)",
                        ">> IOT_SetExceptionExtension OK. (Reset)"})
    EXPECT_TRUE(Traced(t)) << t;
}

// On a server, quarantine folders given as network paths to this computer's own shares become
// local default exclusions: \\computer\Quar\infected turns into C:\Shares\Quarantine\infected
// through the share's Path entry. Folders come from RTConfig and from the manual and Scan Now
// keys.
TEST_F(PusherTest, ServerQuarantineFoldersOfLocalShares) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The literal ends with an explicit null and the implicit one that sizeof counts, which together
  // form the double null that ends a REG_MULTI_SZ value.
  const char16_t data[] = u"Path=C:\\Shares\\Quarantine\0Type=0\0";
  RegSetValueExW(h, u"Quar", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
  RegCloseKey(h);
  WCHAR computer[64] = {};
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  const std::u16string share = std::u16string(u"\\\\") + computer + u"\\Quar";

  ExceptionList list{};
  InitExceptionList(&list);
  g_pRealTimeExceptionList = &list;
  g_bServerProduct = TRUE;
  StringCchCopyW(RTConfig.szMoveDir, kRtMoveDirChars, (share + u"\\infected").c_str());
  StringCchCopyW(RTConfig.szCleanFailedMoveDir, kRtMoveDirChars, (share + u"\\failed").c_str());
  const std::u16string manual = kProductKeyText + u"\\Manual Scan Configuration";
  RegSetString(manual, u"MoveDir", u"\\\\elsewhere\\q");                        // not a local share
  RegSetString(manual, u"CleanFailedMoveDir", share + u"\\INFECTED");          // RTConfig's own, in other case
  RegSetString(kProductKeyText + u"\\Scan Now Configuration", u"MoveDir", share + u"\\now");
  ASSERT_TRUE(qxntSetZUVINTSetting());
  g_bServerProduct = FALSE;
  EXPECT_TRUE(Traced("======> It's server !"));
  EXPECT_TRUE(Traced("ManualScan(1) \\\\elsewhere\\q"));
  EXPECT_TRUE(Traced("ManualScan(2) " + Utf16ToUtf8(share) + "\\INFECTED"));
  EXPECT_TRUE(Traced("RemoteScan(1) " + Utf16ToUtf8(share) + "\\now"));
  std::u16string defaults;
  {
    // The text is copied while the list is locked, so the checks below work on a copy of their own
    // after the lock is released.
    ExceptionListLock lock(&list);
    if (list.lpszDefaultFolders) defaults = list.lpszDefaultFolders;
  }
  // The closing bar is part of the search, so the folder must end there and not merely begin a
  // longer path.
  EXPECT_NE(defaults.find(u"C:\\Shares\\Quarantine\\infected|"), std::u16string::npos) << Utf16ToUtf8(defaults);
  EXPECT_NE(defaults.find(u"C:\\Shares\\Quarantine\\failed|"), std::u16string::npos);
  EXPECT_NE(defaults.find(u"C:\\Shares\\Quarantine\\now|"), std::u16string::npos);
  // The search is case-sensitive: it would find a second entry in capitals but not the lower-case
  // one already stored, so it shows that duplicates are dropped regardless of case.
  EXPECT_EQ(defaults.find(u"INFECTED"), std::u16string::npos);
  // The global goes back first, so it never points at a list that has been torn down.
  g_pRealTimeExceptionList = savedList_;
  DeinitExceptionList(&list);
  RegDeleteKeyTree(manual);
  RegDeleteKeyTree(kProductKeyText + u"\\Scan Now Configuration");
}

// The Scan Now and scheduled pushers take their settings from a ScanConfig and send each block to
// the one context given, with no second copy for a default context. They must leave the monitor
// and the filter flags alone, as those belong to real time.
TEST_F(PusherTest, OnDemandTwinsTraceTheirOwnTexts) {
  TypeTable({{"Virus", 3, 2}});
  ScanConfig s{};
  s.dwScanCompressed = 1;
  s.dwCompressedLayer = 2;
  s.dwBkUpIfClean = 1;
  StringCchCopyW(s.szMoveDir, kScanMoveDirChars, u"D:\\Moved");
  StringCchCopyW(s.szCleanFailedMoveDir, kScanMoveDirChars, u"D:\\Failed");
  const DWORD context = 0x7002;
  // The on-demand pushers read this switch from the real-time settings: it is off here, and the
  // file count limit is traced as 2147483647.
  RTConfig.dwGlobalLargeCompressedFileScanSetting = 0;
  ASSERT_TRUE(qxntSetRemoteZUVINTSetting(context, &s));
  for (const char* t : {">>IOT_SetTrapHiddenDataStreamFlag( REMOTE, 0 )", ">>[Remote] IOT_SetSpyWareFlag OK. (0).",
                        ">>[Remote] IOT_SetDecompressLayer OK. (2).", ">> IOT_SetExtractFileCountLimit OK. (2147483647).",
                        ">> IOT_SetZipClean, previous flag = 0",
                        "[qxntSetRemoteZUVINTSetting] set major type action, wtype=Virus, act1=3, act2=2",
                        ">>[Remote] IOT_SetMovePath OK. (D:\\Moved).", ">>[Remote] IOT_SetSecondMovePath OK. (D:\\Failed).",
                        ">>[Remote] IOT_SetRenameExtension OK. (VIR).", ">>[Remote] IOT_SetBackupFlag OK. (1).",
                        ">>[Remote] IOT_SetScanGrivoltFlag OK. (ON).", ">>[Remote] IOT_SetBackupEncodeFlag OK. (ON)."})
    EXPECT_TRUE(Traced(t)) << t;
  for (const auto& c : fake().Calls()) {
    // Requests without a block carry no context to compare, but the checks on their function codes
    // still apply.
    if (c.hasBlock) {
      EXPECT_EQ(c.block.hContext, context) << std::hex << c.function;
    }
    EXPECT_NE(c.function, IOT_FN_START_MONITOR);
    EXPECT_NE(c.function, IOT_FN_SET_FILTER_FLAGS);
  }
  EXPECT_FALSE(TracedPrefix("[qxntSetZUVINTSetting] set"));

  fake().ClearCalls();
  StartTrace(9);
  ASSERT_TRUE(qxntSetScheduleZUVINTSetting(context, &s));
  // The scheduled text has two spaces before "wtype" where the other two pushers have one. Traced
  // compares exactly, so the difference matters.
  EXPECT_TRUE(Traced("[qxntSetScheduleZUVINTSetting] set major type action,  wtype=Virus, act1=3, act2=2"));
  EXPECT_TRUE(Traced(">>[Schedule] IOT_SetKeepDecompressFileFlag OK. (OFF)."));
  fake().SetStatus(IOT_FN_SET_OLE_EMBED_SCAN_LAYER, -1);
  StartTrace(9);
  EXPECT_FALSE(qxntSetScheduleZUVINTSetting(context, &s));
  EXPECT_TRUE(Traced("**!** qxntSetScheduleZUVINTSetting internal error ! (61487)."));
  // The line of stars comes before the error only in the real-time pusher.
  EXPECT_FALSE(Traced("****"));
}

// The order of the compression requests: real time sends the extraction limits before the
// depth, the on-demand pushers the depth before the limits.
TEST_F(PusherTest, CompressionRequestsInTheirOrder) {
  ScanConfig s{};
  s.dwScanCompressed = 1;
  s.dwCompressedLayer = 2;
  RTConfig.dwScanCompressed = 1;
  RTConfig.dwCompressedLayer = 2;
  const DWORD context = 0x7002;
  const struct {
    const char* name;
    std::function<BOOL()> push;
    bool limitsFirst;
  } cases[] = {
      {"real time", [] { return qxntSetZUVINTSetting(); }, true},
      {"Scan Now", [&] { return qxntSetRemoteZUVINTSetting(context, &s); }, false},
      {"scheduled", [&] { return qxntSetScheduleZUVINTSetting(context, &s); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().ClearCalls();
    ASSERT_TRUE(c.push());
    const std::vector<DWORD> sent = Functions();
    // Gives the position of the first request with that code, or the number of requests when there
    // is none. The ASSERT_LT checks rule out the second case, which would otherwise pass as "sent
    // last".
    auto at = [&](DWORD f) { return std::find(sent.begin(), sent.end(), f) - sent.begin(); };
    const auto depth = at(IOT_FN_SET_DECOMPRESS_LAYER), count = at(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT),
               size = at(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT);
    const auto end = std::ptrdiff_t(sent.size());
    ASSERT_LT(depth, end);
    ASSERT_LT(count, end);
    ASSERT_LT(size, end);
    // One comparison covers both orders: limitsFirst true demands the limit before the depth,
    // false demands it after.
    EXPECT_EQ(count < depth, c.limitsFirst);
    EXPECT_EQ(size < depth, c.limitsFirst);
  }
}

// Changes the depth by itself, without a full push, and traces success under a text of its own. A
// depth of 5 is accepted; 9 is refused with error 61449 and the function returns FALSE.
TEST_F(PusherTest, DecompressLayerAlone) {
  EXPECT_TRUE(rtSetDecompressLayer(5));
  EXPECT_TRUE(Traced(">> [Reg-Change]IOT_SetDecompressLayer OK. (5)."));
  EXPECT_FALSE(rtSetDecompressLayer(9));  // refused by the channel
  EXPECT_TRUE(Traced("**!** qxntSetDecompressLayer internal error ! (61449)."));
}

}  // namespace
}  // namespace orvik::test
