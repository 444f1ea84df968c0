// The setting operations against the fake device: the blocks each family sends, the
// apply-twice rule, status checks, and the arguments refused before anything is sent.
#include <cstring>
#include <string>

#include "channel_fixture.h"

namespace orvik::test {
namespace {

// Opens the channel before each test and checks what the setters put on the wire. Operations of
// the same shape are listed in tables of function, control code and sample value, and one loop
// runs the same checks over each row. Most context settings treat context 0 as real time and send
// two requests, the default context first and then 0; any other context gets one. The fake records
// blocks as they were sent, before a handler changes them.
class IotSettingsTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    Open();
  }
  // The only request sent since the last ClearCalls.
  FakeCall Only() {
    auto calls = fake().Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? FakeCall{} : calls[0];
  }
  // Status word answered per context: the default context fails, real time succeeds.
  void FailDefaultContextOnly(DWORD function) {
    fake().On(function, [](FakeRequest& r) {
      // Requests without a block are let through with success, as there is no status word to fill
      // in.
      if (IotRequestBlock* b = r.Block()) b->lStatus = b->hContext == kDefaultContext ? -1 : 0;
      return STATUS_SUCCESS;
    });
  }
};

// One setter that takes a context and a flag, with the control code it must send. The name labels
// a failure inside the loop.
struct FlagOp {
  const char* name;
  BOOL (*op)(DWORD, BOOL);
  DWORD code;
};
const FlagOp kFlagOps[] = {
    {"SmartDecompress", IOT_SetSmartDecompressFlag, 0xA028445B},
    {"ScanGrivolt", IOT_SetScanGrivoltFlag, 0xA028445F},
    {"ScanMacro", IOT_SetScanMacroFlag, 0xA0284463},
    {"ScanGenericMacro", IOT_SetScanGenericMacroFlag, 0xA0284467},
    {"ScanJava", IOT_SetScanJavaFlag, 0xA028446B},
    {"ScanLite", IOT_SetScanLiteFlag, 0xA028446F},
    {"KeepDecompressFile", IOT_SetKeepDecompressFileFlag, 0xA0284473},
    {"Backup", IOT_SetBackupFlag, 0xA0284477},
    {"BackupEncode", IOT_SetBackupEncodeFlag, 0xA0284687},
    {"Nuvascan", IOT_SetNuvascanFlag, 0xA02846C3},
    {"Orlaction", IOT_SetOrlactionFlag, 0xA02846CB},
    {"TrapHiddenDataStream", IOT_SetTrapHiddenDataStreamFlag, 0xA02846E3},
    {"SpyWare", IOT_SetSpyWareFlag, 0xA0284707},
};

TEST_F(IotSettingsTest, ContextFlagsGoOnceForAContextAndTwiceForRealTime) {
  for (const FlagOp& f : kFlagOps) {
    SCOPED_TRACE(f.name);
    // The previous row's requests are still recorded and would upset the count in Only.
    fake().ClearCalls();
    // 5 stands for any non-zero flag: the block must carry 1, not 5.
    ASSERT_TRUE(f.op(7, 5));
    FakeCall c = Only();
    EXPECT_EQ(c.code, f.code);
    ASSERT_TRUE(c.hasBlock);
    EXPECT_EQ(c.block.hContext, 7u);
    EXPECT_EQ(c.block.dwParam1, 1u);  // reduced to 1, in the byte at offset 12
    // OR-ing the fields checks in one step that each is 0, so no stray value reaches the driver.
    EXPECT_EQ(c.block.lStatus | c.block.dwParam2 | c.block.dwUserValue | c.block.dwReserved, 0);
    EXPECT_EQ(c.block.pData1, nullptr);
    EXPECT_EQ(c.block.pData2, nullptr);

    fake().ClearCalls();
    ASSERT_TRUE(f.op(0, 5));
    auto calls = fake().Calls();
    // ASSERT, not EXPECT: the lines below index both requests and must not run with fewer.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
    EXPECT_EQ(calls[1].block.hContext, 0u);
    EXPECT_EQ(calls[0].block.dwParam1, 1u);
    EXPECT_EQ(calls[1].block.dwParam1, 1u);
    EXPECT_EQ(calls[0].code, f.code);
    EXPECT_EQ(calls[1].code, f.code);

    fake().ClearCalls();
    ASSERT_TRUE(f.op(7, 0));
    EXPECT_EQ(Only().block.dwParam1, 0u);
  }
}

TEST_F(IotSettingsTest, StatusOfTheDefaultContextHalfIsIgnored) {
  // The default context answers -1 and real time 0. With context 0 both requests go out, and the
  // result is that of the second.
  FailDefaultContextOnly(IOT_FN_SET_BACKUP_FLAG);
  EXPECT_TRUE(IOT_SetBackupFlag(0, 1));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(fake().Calls().size(), 2u);
  // Given the default context itself, the failure is the result.
  EXPECT_FALSE(IOT_SetBackupFlag(kDefaultContext, 1));
  EXPECT_EQ(GetLastError(), 0xF02Fu);
}

TEST_F(IotSettingsTest, NonZeroStatusIsTranslated) {
  // Translated through the last error: -77 gives 0xF14D, and the unexpected positive 1 gives
  // 0xF0FF. The scans, by contrast, return a positive status as their result.
  fake().SetStatus(IOT_FN_SET_SPYWARE_FLAG, -77);
  EXPECT_FALSE(IOT_SetSpyWareFlag(3, 1));
  EXPECT_EQ(GetLastError(), 0xF14Du);
  fake().SetStatus(IOT_FN_SET_SPYWARE_FLAG, 1);  // positive is an error here too
  EXPECT_FALSE(IOT_SetSpyWareFlag(3, 1));
  EXPECT_EQ(GetLastError(), 0xF0FFu);
}

TEST_F(IotSettingsTest, DeviceCallFailureIsReported) {
  fake().FailCall(IOT_FN_SET_SCAN_JAVA_FLAG, STATUS_ACCESS_DENIED);
  EXPECT_FALSE(IOT_SetScanJavaFlag(3, 1));
  // The cast avoids comparing signed with unsigned, since ERROR_ACCESS_DENIED is a signed
  // constant.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

struct ValueOp {
  const char* name;
  BOOL (*op)(DWORD, DWORD);
  DWORD code;
  DWORD value;
};
// Adapts the LONG parameter to the DWORD signature of the table; a function pointer's type has to
// match exactly.
BOOL DecompressLayer(DWORD c, DWORD v) { return IOT_SetDecompressLayer(c, LONG(v)); }
// The values use high bytes as well as low ones, so a value cut to 8 or 16 bits would show. The
// layer is the exception: it is limited to 6, the highest accepted.
const ValueOp kValueOps[] = {
    {"DecompressLayer", DecompressLayer, 0xA028447B, 6},
    {"ExtractFileSizeLimit", IOT_SetExtractFileSizeLimit, 0xA028449B, 0xDEADBEEF},
    {"OleEmbedScanLayer", IOT_SetOleEmbedScanLayer, 0xA028464F, 0x10203},
    {"ExtractFileCountLimit", IOT_SetExtractFileCountLimit, 0xA02846D3, 0xFFFFFFFF},
};

TEST_F(IotSettingsTest, ContextValuesCarryAll32Bits) {
  for (const ValueOp& v : kValueOps) {
    SCOPED_TRACE(v.name);
    fake().ClearCalls();
    ASSERT_TRUE(v.op(4, v.value));
    FakeCall c = Only();
    EXPECT_EQ(c.code, v.code);
    EXPECT_EQ(c.block.hContext, 4u);
    EXPECT_EQ(c.block.dwParam1, v.value);
    fake().ClearCalls();
    ASSERT_TRUE(v.op(0, v.value));
    auto calls = fake().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
    EXPECT_EQ(calls[1].block.hContext, 0u);
    EXPECT_EQ(calls[1].block.dwParam1, v.value);
  }
}

TEST_F(IotSettingsTest, DecompressLayerOutOfRangeSendsNothing) {
  // A layer outside 0 to 6 and the error it must give; too high and too low have separate codes.
  struct Case {
    LONG layer;
    DWORD error;
  };
  // 7 and -1 are the nearest values outside the range. The last case is the smallest LONG, written
  // as a subtraction because 2147483648 itself does not fit in a LONG.
  for (Case c : {Case{7, IOT_ERR_LAYER_TOO_HIGH}, Case{-1, IOT_ERR_LAYER_TOO_LOW}, Case{1000, IOT_ERR_LAYER_TOO_HIGH},
                 Case{-2147483647 - 1, IOT_ERR_LAYER_TOO_LOW}}) {
    // Context 0 would normally send two requests, so it also shows that the check comes before the
    // first of them.
    for (DWORD ctx : {0u, 9u}) {
      EXPECT_FALSE(IOT_SetDecompressLayer(ctx, c.layer));
      EXPECT_EQ(GetLastError(), c.error) << c.layer;
    }
  }
  EXPECT_TRUE(fake().Calls().empty());
  EXPECT_TRUE(IOT_SetDecompressLayer(9, 0));
  EXPECT_EQ(Only().block.dwParam1, 0u);
}

TEST_F(IotSettingsTest, ZipCleanReturnsThePreviousSettingOfRealTime) {
  // dwParam2 brings the new setting in and takes the previous one out. The two contexts answer
  // differently, so the result shows whose previous value is returned.
  fake().On(IOT_FN_SET_ZIP_CLEAN, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    EXPECT_EQ(b->dwParam2, 1u);
    b->dwParam2 = b->hContext == 0 ? 1 : 0;  // real time was on, the default context off
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  // 3 is reduced to 1 on the way out. Of the previous values, 0 from the default context and 1
  // from real time, the second is returned.
  EXPECT_EQ(IOT_SetZipClean(0, 3), 1);
  EXPECT_EQ(GetLastError(), 0u);
  auto calls = fake().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0xA02845C3u);
  EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
  EXPECT_EQ(calls[1].block.hContext, 0u);
  EXPECT_EQ(calls[1].block.dwParam2, 1u);
  EXPECT_EQ(calls[1].block.dwParam1, 0u);
  fake().ClearCalls();
  // A previous value of 0 looks like a failure by the return value alone, so a caller has to read
  // the last error as well.
  EXPECT_EQ(IOT_SetZipClean(kDefaultContext, 1), 0);  // a previous 0 ...
  EXPECT_EQ(GetLastError(), 0u);                      // ... is not a failure
  EXPECT_EQ(fake().Calls().size(), 1u);
}

TEST_F(IotSettingsTest, MonitorNetworkFilesHasNoContextAndTellsFailureByLastError) {
  fake().On(IOT_FN_SET_MONITOR_NETWORK_FILES, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    // Reports that the setting was on before; the call below switches it off and must return 1.
    b->dwParam2 = 0x01;
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  EXPECT_EQ(IOT_SetMonitorNetworkFiles(0), 1);
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA0284643u);
  EXPECT_EQ(c.block.hContext, 0u);
  // 0 is the value that was sent; the handler's 1 went into the reply after the request was
  // recorded.
  EXPECT_EQ(c.block.dwParam2, 0u);
  // Removes the handler too, so that the status scripted next is the one that answers.
  fake().Reset();
  fake().SetStatus(IOT_FN_SET_MONITOR_NETWORK_FILES, -3);
  EXPECT_EQ(IOT_SetMonitorNetworkFiles(1), 0);
  EXPECT_EQ(GetLastError(), 0xF031u);
}

TEST_F(IotSettingsTest, FoldersCarryShortFormAndPath) {
  // A folder setter and whether it also sends the short form of the path. The temp folder sends
  // the full path alone.
  struct Case {
    const char* name;
    BOOL (*op)(DWORD, LPCWSTR);
    DWORD code;
    bool shortForm;
  };
  const Case cases[] = {
      {"Move", IOT_SetMovePath, 0xA028444B, true},
      {"SecondMove", IOT_SetSecondMovePath, 0xA028444F, true},
      {"Backup", IOT_SetBackupPath, 0xA0284543, true},
      {"Temp", IOT_SetTempPath, 0xA028447F, false},
  };
  // The status word is not looked at.
  for (DWORD fn : {IOT_FN_SET_MOVE_PATH, IOT_FN_SET_SECOND_MOVE_PATH, IOT_FN_SET_BACKUP_PATH, IOT_FN_SET_TEMP_PATH})
    fake().SetStatus(fn, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().ClearCalls();
    // Succeeds although each of these functions is scripted to answer -1: a status refused by the
    // driver does not reach the caller.
    ASSERT_TRUE(c.op(5, kEngineFolder));
    FakeCall call = Only();
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.block.hContext, 5u);
    EXPECT_EQ(call.text28, u"C:\\Engine");
    if (c.shortForm) {
      EXPECT_NE(call.block.pData1, nullptr);
      EXPECT_EQ(call.text24, u"C:\\Engine");
    } else {
      EXPECT_EQ(call.block.pData1, nullptr);
    }
    // A path without a short form is sent as its own short form.
    fake().ClearCalls();
    ASSERT_TRUE(c.op(5, u"C:\\Missing\\Quarantine"));
    call = Only();
    if (c.shortForm) {
      EXPECT_EQ(call.text24, u"C:\\Missing\\Quarantine");
    }
    EXPECT_EQ(call.text28, u"C:\\Missing\\Quarantine");
    // Twice for real time.
    fake().ClearCalls();
    ASSERT_TRUE(c.op(0, kEngineFolder));
    auto calls = fake().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
    EXPECT_EQ(calls[1].block.hContext, 0u);
  }
}

TEST_F(IotSettingsTest, NullFolder) {
  // These three share a signature and refuse null before either of the two requests for context 0
  // is sent.
  for (auto op : {IOT_SetMovePath, IOT_SetSecondMovePath, IOT_SetTempPath}) {
    EXPECT_FALSE(op(0, nullptr));
    EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  }
  EXPECT_TRUE(fake().Calls().empty());
  // The backup folder may be null: an empty short form and no path.
  ASSERT_TRUE(IOT_SetBackupPath(5, nullptr));
  FakeCall c = Only();
  // The short form is still a valid pointer to an empty string, while the path pointer is null.
  EXPECT_NE(c.block.pData1, nullptr);
  EXPECT_EQ(c.text24, u"");
  EXPECT_EQ(c.block.pData2, nullptr);
}

TEST_F(IotSettingsTest, LongPathIsCutInItsShortFormBuffer) {
  // 403 characters: the three of the drive root and 400 more.
  std::u16string longPath = u"C:\\" + std::u16string(400, u'a');
  ASSERT_TRUE(IOT_SetMovePath(5, longPath.c_str()));
  FakeCall c = Only();
  // The short form keeps 299 characters, which with the terminator makes 300. The full path beside
  // it is sent uncut.
  EXPECT_EQ(c.text24, longPath.substr(0, 299));
  EXPECT_EQ(c.text28, longPath);
}

TEST_F(IotSettingsTest, RenameExtensions) {
  struct Case {
    const WCHAR* ext;
    const char16_t* sent;  // null: refused
  };
  // Accepted is a dot followed by exactly three characters. ABCD has the right length but no dot,
  // .AB is too short and .ABCD too long. Null is not an error but stands for .VIR.
  const Case cases[] = {
      {nullptr, u".VIR"}, {u".ABC", u".ABC"}, {u"ABC", nullptr}, {u"ABCD", nullptr},
      {u".ABCD", nullptr}, {u".AB", nullptr}, {u"", nullptr},    {u".", nullptr},
  };
  for (auto op : {IOT_SetRenameExtension, IOT_SetSecondRenameExtension}) {
    for (const Case& c : cases) {
      fake().ClearCalls();
      BOOL ok = op(5, c.ext);
      if (!c.sent) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
        // Tried with context 0 as well, so the empty call list below covers both refusals and
        // shows that neither half of the pair was sent.
        EXPECT_FALSE(op(0, c.ext));
        EXPECT_TRUE(fake().Calls().empty());
        continue;
      }
      ASSERT_TRUE(ok);
      FakeCall call = Only();
      EXPECT_EQ(call.code, op == IOT_SetRenameExtension ? 0xA0284453u : 0xA0284457u);
      EXPECT_EQ(call.block.hContext, 5u);
      EXPECT_EQ(call.text28, c.sent);
      EXPECT_EQ(call.block.pData1, nullptr);
    }
  }
  fake().ClearCalls();
  ASSERT_TRUE(IOT_SetRenameExtension(0, u".QQQ"));
  auto calls = fake().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text28, u".QQQ");
  EXPECT_EQ(calls[1].text28, u".QQQ");
}

TEST_F(IotSettingsTest, GlobalSwitches) {
  fake().SetStatus(IOT_FN_SET_FILTER_FLAGS, -1);  // not looked at
  ASSERT_TRUE(IOT_SetFilterFlags(0x1FF));
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028440Bu);
  EXPECT_EQ(c.block.dwParam1, 0x1FFu);
  EXPECT_EQ(c.block.hContext, 0u);

  // Starting and stopping need no arguments, so there is no input buffer at all, but room for a
  // reply block is still offered.
  for (auto [op, code] : {std::pair{&IOT_StartMonitor, 0xA0284413u}, std::pair{&IOT_StopMonitor, 0xA0284417u}}) {
    fake().ClearCalls();
    ASSERT_TRUE(op());
    c = Only();
    EXPECT_EQ(c.code, code);
    EXPECT_TRUE(c.nullIn);
    EXPECT_EQ(c.cbIn, 0u);
    EXPECT_EQ(c.cbOut, sizeof(IotRequestBlock));
  }

  for (auto [op, code] : {std::pair{&IOT_AddExceptionProcess, 0xA02844ABu},
                          std::pair{&IOT_RemoveExceptionProcess, 0xA02844AFu}}) {
    fake().ClearCalls();
    ASSERT_TRUE(op(4321));
    c = Only();
    EXPECT_EQ(c.code, code);
    // The block names two processes: the caller in dwParam2 and the one to add or remove in
    // dwParam1.
    EXPECT_EQ(c.block.dwParam2, GetCurrentProcessId());
    EXPECT_EQ(c.block.dwParam1, 4321u);
  }
  // Unlike the filter flags above, the status counts here: -90 becomes FALSE with 0xF022.
  fake().SetStatus(IOT_FN_ADD_EXCEPTION_PROCESS, -90);
  EXPECT_FALSE(IOT_AddExceptionProcess(1));
  EXPECT_EQ(GetLastError(), 0xF022u);
}

TEST_F(IotSettingsTest, TextsGoWithTheirTerminator) {
  struct Case {
    BOOL (*op)(LPCWSTR);
    DWORD code;
  };
  for (Case c : {Case{IOT_SetFilterExtension, 0xA028440F}, Case{IOT_SetOppItem6, 0xA028458F},
                 Case{IOT_SetExceptionExtension, 0xA02845BB}}) {
    fake().ClearCalls();
    ASSERT_TRUE(c.op(u".EXE,.COM"));
    FakeCall call = Only();
    EXPECT_EQ(call.code, c.code);
    // Nine characters and the terminator are 10 units, or 20 bytes. Bytes 18 and 19 are therefore
    // the terminator.
    EXPECT_EQ(call.cbIn, 20u);
    EXPECT_EQ(call.InputText(), u".EXE,.COM");
    EXPECT_EQ(call.input[18] | call.input[19], 0);
    EXPECT_EQ(call.cbOut, sizeof(IotRequestBlock));
    fake().ClearCalls();
    // An empty text is valid and is sent as a bare terminator of 2 bytes; null is refused.
    ASSERT_TRUE(c.op(u""));
    EXPECT_EQ(Only().cbIn, 2u);
    fake().ClearCalls();
    EXPECT_FALSE(c.op(nullptr));
    EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
    EXPECT_TRUE(fake().Calls().empty());
  }
}

// A setter that takes a list of paths, each ended by a null character, with an empty string
// closing the list.
struct ListOp {
  BOOL (*op)(LPCWSTR);
  DWORD code;
};
const ListOp kListOps[] = {
    {IOT_SetExceptionFolderList, 0xA028441B}, {IOT_SetExceptionFileList, 0xA028441F},
    {IOT_SetOppItem4, 0xA0284423},            {IOT_SetVirusForbiddenFolderList, 0xA0284427},
    {IOT_SetOppItem3, 0xA0284703},
};

TEST_F(IotSettingsTest, PathListsArePackedWithShortForms) {
  // The length is given because the text contains null characters; without it the string would
  // stop after the first path.
  const std::u16string list(u"C:\\Engine\0C:\\Missing\\x.doc\0\0", 28);
  // Each path is followed by its short form, then an extra null closes the list. The missing file
  // has an empty short form, hence three nulls at the end: path, short form, list. That makes 20 +
  // 18 + 1 = 39 units.
  const std::u16string packed(u"C:\\Engine\0C:\\Engine\0C:\\Missing\\x.doc\0\0\0", 39);
  for (const ListOp& l : kListOps) {
    fake().ClearCalls();
    ASSERT_TRUE(l.op(list.c_str()));
    FakeCall c = Only();
    EXPECT_EQ(c.code, l.code);
    EXPECT_EQ(c.InputUnits(), packed);
    EXPECT_EQ(c.cbIn, packed.size() * 2);
    EXPECT_TRUE(c.nullOut);
    EXPECT_EQ(c.cbOut, 0u);
    // The shared walker reads it back.
    const WCHAR* cursor = reinterpret_cast<const WCHAR*>(c.input.data());
    // The size is in bytes and the walker counts UTF-16 units, so 78 bytes give 39.
    const WCHAR* end = cursor + c.input.size() / 2;
    const WCHAR *path, *shortForm;
    ASSERT_TRUE(IotNextPackedPath(cursor, end, &path, &shortForm));
    EXPECT_EQ(std::u16string(path), u"C:\\Engine");
    EXPECT_EQ(std::u16string(shortForm), u"C:\\Engine");
    ASSERT_TRUE(IotNextPackedPath(cursor, end, &path, &shortForm));
    EXPECT_EQ(std::u16string(path), u"C:\\Missing\\x.doc");
    EXPECT_EQ(std::u16string(shortForm), u"");
    // The third step meets the closing null and stops, so the walker ends on the list's own mark.
    EXPECT_FALSE(IotNextPackedPath(cursor, end, &path, &shortForm));
  }
}

TEST_F(IotSettingsTest, EmptyPathListClearsWithoutBuffers) {
  for (const ListOp& l : kListOps) {
    // The casts give both elements one type, as an initializer list needs. Null and an empty list
    // mean the same: a request with no buffers, which is still sent.
    for (const WCHAR* arg : {static_cast<const WCHAR*>(u""), static_cast<const WCHAR*>(nullptr)}) {
      fake().ClearCalls();
      ASSERT_TRUE(l.op(arg));
      FakeCall c = Only();
      EXPECT_EQ(c.code, l.code);
      EXPECT_TRUE(c.nullIn);
      EXPECT_EQ(c.cbIn, 0u);
      EXPECT_TRUE(c.nullOut);
      EXPECT_EQ(c.cbOut, 0u);
    }
  }
}

TEST_F(IotSettingsTest, OnePath) {
  for (auto [op, code] : {std::pair{&IOT_SetOppItem2, 0xA02845A3u}, std::pair{&IOT_SetOppItem1, 0xA02846EBu}}) {
    fake().ClearCalls();
    ASSERT_TRUE(op(u"C:\\Missing\\f.txt"));
    FakeCall c = Only();
    EXPECT_EQ(c.code, code);
    // The same packing as a list of one: 16 characters, then the nulls of the path, of its empty
    // short form and of the list.
    EXPECT_EQ(c.InputUnits(), std::u16string(u"C:\\Missing\\f.txt\0\0\0", 19));
    EXPECT_EQ(c.cbOut, 0u);
    // Only the first string of the argument is taken.
    fake().ClearCalls();
    // A second path in the argument is dropped without an error; what goes out is the first path,
    // its short form and the closing null.
    ASSERT_TRUE(op(std::u16string(u"C:\\Engine\0C:\\Other\0\0", 21).c_str()));
    EXPECT_EQ(Only().InputUnits(), std::u16string(u"C:\\Engine\0C:\\Engine\0\0", 21));
    fake().ClearCalls();
    // An empty path is refused here, whereas the list setters take it as a request to clear.
    for (const WCHAR* bad : {static_cast<const WCHAR*>(u""), static_cast<const WCHAR*>(nullptr)}) {
      EXPECT_FALSE(op(bad));
      EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
    }
    EXPECT_TRUE(fake().Calls().empty());
  }
}

TEST_F(IotSettingsTest, MajorTypeAction) {
  // The record is passed in the first pointer of the block, and the actions keep their numbers: 3
  // for clean and 25 for further.
  TypeActionRecord r{};
  r.nFirstAction = IOT_ACTION_CLEAN;
  r.nSecondAction = IOT_ACTION_FURTHER;
  std::strcpy(r.szTypeName, "TROJAN");
  ASSERT_TRUE(IOT_SetMajorTypeAction(6, &r));
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA0284723u);
  EXPECT_EQ(c.block.hContext, 6u);
  ASSERT_TRUE(c.has24);
  EXPECT_EQ(c.action24.nFirstAction, 3);
  EXPECT_EQ(c.action24.nSecondAction, 25);
  EXPECT_STREQ(c.action24.szTypeName, "TROJAN");
  EXPECT_EQ(c.block.pData2, nullptr);
  fake().ClearCalls();
  ASSERT_TRUE(IOT_SetMajorTypeAction(0, &r));
  auto calls = fake().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].block.hContext, kDefaultContext);
  EXPECT_EQ(calls[1].block.hContext, 0u);

  fake().ClearCalls();
  // A missing record has its own error code, distinct from the one for a bad action.
  EXPECT_FALSE(IOT_SetMajorTypeAction(0, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_NO_ACTION_RECORD);
  // In each pair one action is bad and the other good, so both fields are seen to be checked. -1,
  // which a file scan accepts, is refused here.
  for (auto [a, b] : {std::pair{3, 5}, std::pair{-1, 0}, std::pair{0, 24}, std::pair{26, 1}}) {
    r.nFirstAction = a;
    r.nSecondAction = b;
    EXPECT_FALSE(IOT_SetMajorTypeAction(0, &r));
    EXPECT_EQ(GetLastError(), IOT_ERR_BAD_ACTION);
  }
  EXPECT_TRUE(fake().Calls().empty());
  fake().SetStatus(IOT_FN_SET_MAJOR_TYPE_ACTION, -96);
  // The loop left bad actions in the record. Valid ones are put back so that the failure comes
  // from the driver's status and not from the argument check.
  r.nFirstAction = 4;
  r.nSecondAction = 0;
  EXPECT_FALSE(IOT_SetMajorTypeAction(6, &r));
  EXPECT_EQ(GetLastError(), 0xF028u);
}

TEST_F(IotSettingsTest, SpywareNameListGoesOnceWithItsContextAsGiven) {
  const std::u16string names(u"Adware.A\0Spy.B\0\0", 16);
  ASSERT_TRUE(IOT_SetExceptionSpywareNameList(0, names.c_str()));
  // Context 0 is neither replaced nor doubled for this setting: one request goes out, carrying 0.
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028600Bu);
  EXPECT_EQ(c.block.hContext, 0u);
  EXPECT_EQ(c.block.pData1, nullptr);
  EXPECT_EQ(c.text28, std::u16string(u"Adware.A\0Spy.B\0", 15));
  fake().ClearCalls();
  // A context other than 0 is passed on unchanged too, and a null list is allowed: the block then
  // has no second pointer.
  ASSERT_TRUE(IOT_SetExceptionSpywareNameList(kDefaultContext + 3, nullptr));
  c = Only();
  EXPECT_EQ(c.block.hContext, kDefaultContext + 3);
  EXPECT_EQ(c.block.pData2, nullptr);
  fake().SetStatus(IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST, -2);
  EXPECT_FALSE(IOT_SetExceptionSpywareNameList(0, nullptr));
  EXPECT_EQ(GetLastError(), 0xF030u);
}

// Uses ChannelTest directly, so the channel was never opened.
TEST_F(ChannelTest, EverySettingFailsOnAClosedChannelSendingNothing) {
  TypeActionRecord r{};
  // Some rows pass arguments an open channel would refuse, such as layer 9, the extension without
  // a dot or the null single path. They too must report IOT_ERR_NOT_OPEN, which fixes the order of
  // the checks. In the path lists, the written null and the literal's own terminator together
  // close the list.
  const std::function<BOOL()> ops[] = {
      [] { return IOT_SetSmartDecompressFlag(0, 1); },
      [] { return IOT_SetBackupFlag(0, 1); },
      [] { return IOT_SetSpyWareFlag(3, 1); },
      [] { return IOT_SetDecompressLayer(0, 3); },
      [] { return IOT_SetDecompressLayer(0, 9); },  // closed comes before the argument check
      [] { return IOT_SetExtractFileSizeLimit(0, 1); },
      [] { return IOT_SetOleEmbedScanLayer(0, 1); },
      [] { return IOT_SetExtractFileCountLimit(0, 1); },
      [] { return IOT_SetZipClean(0, 1); },
      [] { return IOT_SetMonitorNetworkFiles(1); },
      [] { return IOT_SetMovePath(0, u"C:\\x"); },
      [] { return IOT_SetSecondMovePath(0, u"C:\\x"); },
      [] { return IOT_SetBackupPath(0, nullptr); },
      [] { return IOT_SetTempPath(0, u"C:\\x"); },
      [] { return IOT_SetRenameExtension(0, nullptr); },
      [] { return IOT_SetSecondRenameExtension(0, u"bad"); },
      [] { return IOT_SetFilterFlags(0x1FF); },
      [] { return IOT_StartMonitor(); },
      [] { return IOT_StopMonitor(); },
      [] { return IOT_AddExceptionProcess(1); },
      [] { return IOT_RemoveExceptionProcess(1); },
      [] { return IOT_SetFilterExtension(u"*"); },
      [] { return IOT_SetOppItem6(u"x"); },
      [] { return IOT_SetExceptionExtension(u""); },
      [] { return IOT_SetExceptionFolderList(u""); },
      [] { return IOT_SetExceptionFileList(u"C:\\x\0"); },
      [] { return IOT_SetOppItem4(nullptr); },
      [] { return IOT_SetVirusForbiddenFolderList(u"C:\\x\0"); },
      [] { return IOT_SetOppItem3(u"C:\\x\0"); },
      [] { return IOT_SetOppItem2(u"C:\\x"); },
      [] { return IOT_SetOppItem1(nullptr); },
      [&] { return IOT_SetMajorTypeAction(0, &r); },
      [] { return IOT_SetExceptionSpywareNameList(0, nullptr); },
  };
  int i = 0;
  for (const auto& op : ops) {
    // Cleared each time, so that an operation which sets no error cannot pass on the value left by
    // the one before.
    SetLastError(0);
    EXPECT_EQ(op(), 0) << i;
    EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN) << i;
    ++i;
  }
  EXPECT_TRUE(fake().Calls().empty());
}

}  // namespace
}  // namespace orvik::test
