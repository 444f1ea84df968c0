// The scan, pattern, search, query and encryption operations against the fake device: the
// blocks, context substitution, results, argument checks and the closed channel.
#include <cstring>
#include <string>

#include "channel_fixture.h"

namespace orvik::test {
namespace {

// Opens the channel before each test, so a test can call an IOT_ operation, let the fake device
// answer, and then compare three things: the return value, the last error and the request the fake
// recorded. Answers come from SetStatus, a handler given to On, or FailCall, and they stay in
// force until replaced or Reset. Recorded calls pile up as well, so a test calls ClearCalls before
// it counts again.
class IotScanTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    Open();
  }
  // Returns the first recorded request and expects it to be the sole one. EXPECT does not stop the
  // test, so with no request an empty FakeCall comes back and the field checks after it fail
  // without indexing an empty vector.
  FakeCall Only() {
    auto calls = fake().Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? FakeCall{} : calls[0];
  }
};

TEST_F(IotScanTest, ScanFileSendsTheContextAsGivenAndReturnsTheStatus) {
  // A positive status is a result here, not an error: 1 comes back as 1 and the last error stays
  // 0.
  fake().SetStatus(IOT_FN_SCAN_FILE, 1);
  EXPECT_EQ(IOT_ScanFile(9, kEngineFile, -1), 1);
  EXPECT_EQ(GetLastError(), 0u);
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028448Bu);
  EXPECT_EQ(c.block.hContext, 9u);
  // The action is a signed LONG but travels in a DWORD, so -1 arrives as 0xFFFFFFFF.
  EXPECT_EQ(c.block.dwParam1, 0xFFFFFFFFu);
  EXPECT_EQ(c.text28, kEngineFile);
  // Forgets the recorded request but keeps the scripted status, which is why the next scan still
  // returns 1.
  fake().ClearCalls();
  EXPECT_EQ(IOT_ScanFile(0, kEngineFile, IOT_ACTION_FURTHER), 1);
  c = Only();
  EXPECT_EQ(c.block.hContext, 0u);  // no substitution, sent once
  EXPECT_EQ(c.block.dwParam1, 25u);
  // Reset also drops the scripted status, so the next scan gets the fake's plain answer of 0.
  fake().Reset();
  EXPECT_EQ(IOT_ScanFile(9, kEngineFile, -1), 0);  // clean
  // A negative status is not handed back raw: -1017 becomes a return of -1, with the translated
  // code 0xF038 as the last error.
  fake().SetStatus(IOT_FN_SCAN_FILE, -1017);
  EXPECT_EQ(IOT_ScanFile(9, kEngineFile, -1), -1);
  EXPECT_EQ(GetLastError(), 0xF038u);
  // Here the device call itself fails. Its NTSTATUS decides the last error, although the -1017
  // status is still scripted.
  fake().FailCall(IOT_FN_SCAN_FILE, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IOT_ScanFile(9, kEngineFile, -1), -1);
  EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_INVALID_PARAMETER));
}

TEST_F(IotScanTest, ScanFileRefusesBadActionsAndPaths) {
  // The accepted actions are -1, 0 to 4 and 25. These values sit just outside that set: 5 follows
  // 4, -2 precedes -1, and 24 and 26 surround 25.
  for (LONG action : {5, -2, 24, 26, 100}) {
    EXPECT_EQ(IOT_ScanFile(9, kEngineFile, action), -1) << action;
    EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  }
  EXPECT_EQ(IOT_ScanFile(9, nullptr, -1), -1);
  EXPECT_EQ(IOT_ScanFile(9, u"", -1), -1);
  // Has to come before the loop of accepted actions, which does send requests.
  EXPECT_TRUE(fake().Calls().empty());
  for (LONG action : {0, 1, 2, 3, 4, 25}) EXPECT_EQ(IOT_ScanFile(9, kEngineFile, action), 0);
}

TEST_F(IotScanTest, BootAndPartitionScans) {
  // The handler fills the caller's result through pData2. It copies the drive from dwParam2, so
  // finding 2 in the result shows that the argument made the whole round trip.
  fake().On(IOT_FN_SCAN_BOOT_VIRUS, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* res = static_cast<BootScanResult*>(b->pData2);
    res->dwDrive = b->dwParam2;
    std::strcpy(res->szVirusName, "Stoned.A");
    b->lStatus = 1;
    return STATUS_SUCCESS;
  });
  BootScanResult result{};
  EXPECT_EQ(IOT_ScanBootVirus(0, 2, &result), 1);
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA0284503u);
  EXPECT_EQ(c.block.hContext, kDefaultContext);  // default for 0
  EXPECT_EQ(c.block.dwParam2, 2u);
  EXPECT_EQ(c.block.pData2, &result);
  EXPECT_EQ(result.dwDrive, 2u);
  EXPECT_STREQ(result.szVirusName, "Stoned.A");

  fake().ClearCalls();
  // No handler is set for this function, so the status is 0 and the scan returns 0. The non-zero
  // context 12 goes through unchanged, where 0 would have become the default.
  EXPECT_EQ(IOT_ScanPartitionVirus(12, 3, &result), 0);
  c = Only();
  EXPECT_EQ(c.code, 0xA0284507u);
  EXPECT_EQ(c.block.hContext, 12u);
  EXPECT_EQ(c.block.dwParam2, 3u);

  fake().ClearCalls();
  // Returns a BOOL rather than a count: status 0 is TRUE. The value 25 is the highest one accepted
  // here, since 26 is refused in the argument test.
  EXPECT_TRUE(IOT_CleanBootVirus(0, 25, &result));
  c = Only();
  EXPECT_EQ(c.code, 0xA028450Bu);
  EXPECT_EQ(c.block.hContext, kDefaultContext);
  EXPECT_EQ(c.block.dwParam2, 25u);

  // The scan turns -85 into -1 and the last error 0xF01D.
  fake().SetStatus(IOT_FN_SCAN_PARTITION_VIRUS, -85);
  EXPECT_EQ(IOT_ScanPartitionVirus(0, 0, &result), -1);
  EXPECT_EQ(GetLastError(), 0xF01Du);
  fake().SetStatus(IOT_FN_CLEAN_BOOT_VIRUS, 2);  // not 0: a failure for a non-zero/0 result
  EXPECT_FALSE(IOT_CleanBootVirus(0, 0, &result));
}

TEST_F(IotScanTest, BootAndPartitionArgumentsAreChecked) {
  BootScanResult result{};
  // For the boot scan, -1 and 26 lie outside the accepted range. A refusal returns -1 from the
  // scans and FALSE from the clean, and sends nothing.
  EXPECT_EQ(IOT_ScanBootVirus(7, 26, &result), -1);
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_EQ(IOT_ScanBootVirus(7, -1, &result), -1);
  EXPECT_EQ(IOT_ScanBootVirus(7, 0, nullptr), -1);
  EXPECT_EQ(IOT_ScanPartitionVirus(7, -1, &result), -1);
  EXPECT_EQ(IOT_ScanPartitionVirus(7, 0, nullptr), -1);
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_FALSE(IOT_CleanBootVirus(7, 26, &result));
  EXPECT_FALSE(IOT_CleanBootVirus(7, 1, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_TRUE(fake().Calls().empty());
  // The partition number has no upper limit of 25 as the boot drive has; 99 is sent. This stands
  // after the check for no calls because it makes one.
  EXPECT_EQ(IOT_ScanPartitionVirus(7, 99, &result), 0);
}

TEST_F(IotScanTest, PatternInfoAndLoading) {
  fake().On(IOT_FN_GET_PATTERN_INFO, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* info = static_cast<PatternInfo*>(b->pData2);
    // The upper half is filled on purpose. The number is handed over whole and the reader masks
    // it: 0x00AB1234 & 0xFFFF gives 0x1234.
    info->dwPatternNumber = 0x00AB1234;
    info->bYear = 126;
    info->bMonth = 12;
    info->bDay = 18;
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  PatternInfo info{};
  ASSERT_TRUE(IOT_GetPatternInfo(0, &info));
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA02844C3u);
  EXPECT_EQ(c.block.hContext, kDefaultContext);
  EXPECT_EQ(info.dwPatternNumber & 0xFFFF, 0x1234u);
  EXPECT_EQ(info.bYear, 126);
  EXPECT_FALSE(IOT_GetPatternInfo(0, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);

  fake().ClearCalls();
  // Loading keeps context 0 as given, whereas the information query above replaces it with the
  // default context.
  ASSERT_TRUE(IOT_LoadSpecificPattern(0, u"C:\\Engine\\qxaptn.042"));
  c = Only();
  EXPECT_EQ(c.code, 0xA02844DBu);
  EXPECT_EQ(c.block.hContext, 0u);
  EXPECT_EQ(c.text28, u"C:\\Engine\\qxaptn.042");
  fake().ClearCalls();
  EXPECT_FALSE(IOT_LoadSpecificPattern(0, u""));
  EXPECT_FALSE(IOT_LoadSpecificPattern(0, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_TRUE(fake().Calls().empty());
  fake().SetStatus(IOT_FN_LOAD_SPECIFIC_PATTERN, -96);
  EXPECT_FALSE(IOT_LoadSpecificPattern(0, u"C:\\Engine\\qxaptn.042"));
  EXPECT_EQ(GetLastError(), 0xF028u);
}

TEST_F(IotScanTest, FolderSearch) {
  // Captured by reference in the next-file handler: its first call delivers a.txt and later calls
  // report the end of the search.
  int next = 0;
  // The search handle comes back in hContext of the reply block, so 0x99 written here is what
  // IOT_FindFirstFile returns.
  fake().On(IOT_FN_FIND_FIRST_FILE, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* e = static_cast<IotFindData*>(b->pData1);
    e->dwFileAttributes = 0x10;
    std::u16string name = u"Sub";
    std::memcpy(e->cFileName, name.c_str(), (name.size() + 1) * 2);
    b->hContext = 0x99;
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  fake().On(IOT_FN_FIND_NEXT_FILE, [&](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* e = static_cast<IotFindData*>(b->pData1);
    if (next++ == 0) {
      e->dwFileAttributes = 0x80;
      // Twelve bytes are the five characters of a.txt plus the terminator, two bytes each. Without
      // the terminator the name would run on into what the area held before.
      std::memcpy(e->cFileName, u"a.txt", 12);
      b->lStatus = 0;
    } else {
      // The end of the search is an ordinary negative status: -1001 becomes FALSE with 0xF010.
      b->lStatus = -1001;
    }
    return STATUS_SUCCESS;
  });
  IotFindData entry{};
  DWORD h = IOT_FindFirstFile(u"C:\\Engine\\*.*", &entry);
  EXPECT_EQ(h, 0x99u);
  EXPECT_EQ(entry.dwFileAttributes, 0x10u);
  EXPECT_EQ(std::u16string(entry.cFileName), u"Sub");
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA0284567u);
  EXPECT_EQ(c.text28, u"C:\\Engine\\*.*");
  EXPECT_NE(c.block.pData1, &entry);  // the channel's own area, copied afterwards

  ASSERT_TRUE(IOT_FindNextFile(h, &entry));
  EXPECT_EQ(std::u16string(entry.cFileName), u"a.txt");
  // Picks out this function's requests, because the first-file request is still recorded and Only
  // would count both.
  auto nexts = fake().CallsOf(IOT_FN_FIND_NEXT_FILE);
  EXPECT_EQ(nexts[0].block.hContext, 0x99u);
  // A copy from before the failing call, so that the whole entry can be compared and not just its
  // name.
  IotFindData kept = entry;
  EXPECT_FALSE(IOT_FindNextFile(h, &entry));
  EXPECT_EQ(GetLastError(), 0xF010u);
  EXPECT_EQ(std::memcmp(&kept, &entry, sizeof entry), 0);  // untouched on failure
  ASSERT_TRUE(IOT_FindClose(h));
  EXPECT_EQ(fake().CallsOf(IOT_FN_FIND_CLOSE)[0].block.hContext, 0x99u);

  fake().SetStatus(IOT_FN_FIND_FIRST_FILE, -4);
  // A null handler removes the one installed above, leaving the -4 status to answer.
  fake().On(IOT_FN_FIND_FIRST_FILE, nullptr);
  EXPECT_EQ(IOT_FindFirstFile(u"C:\\Engine\\*.*", &entry), IOT_INVALID_FIND);
  EXPECT_EQ(GetLastError(), 0xF032u);
}

TEST_F(IotScanTest, FolderSearchRefusalsLeaveTheLastErrorAlone) {
  IotFindData entry{};
  // Wrapped as DWORD functions so that the handle from the first-file call and the BOOL results
  // share one table. The expected values below follow the same order.
  const std::function<DWORD()> refused[] = {
      [&] { return IOT_FindFirstFile(u"", &entry); },
      [&] { return IOT_FindFirstFile(nullptr, &entry); },
      [&] { return IOT_FindFirstFile(u"C:\\*.*", nullptr); },
      [&] { return DWORD(IOT_FindNextFile(IOT_INVALID_FIND, &entry)); },
      [&] { return DWORD(IOT_FindNextFile(5, nullptr)); },
      [&] { return DWORD(IOT_FindClose(IOT_INVALID_FIND)); },
  };
  const DWORD expected[] = {IOT_INVALID_FIND, IOT_INVALID_FIND, IOT_INVALID_FIND, 0, 0, 0};
  for (size_t i = 0; i < std::size(refused); ++i) {
    // A marker no operation sets, renewed on each pass. These refusals return their failure value
    // without setting IOT_ERR_INVALID_ARG, so a caller must not read the last error after them.
    SetLastError(12345);
    EXPECT_EQ(refused[i](), expected[i]) << i;
    EXPECT_EQ(GetLastError(), 12345u) << i;
  }
  EXPECT_TRUE(fake().Calls().empty());
}

TEST_F(IotScanTest, DefaultExtensionList) {
  fake().On(IOT_FN_GET_DEFAULT_EXTENSION_LIST, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    // dwParam2 works both ways: it carries the buffer's capacity in characters to the driver and
    // the length of the text back.
    EXPECT_EQ(b->dwParam2, 2049u);
    std::u16string ext = u".EXE;.COM;.DOC";
    std::memcpy(b->pData1, ext.c_str(), (ext.size() + 1) * 2);
    // The length leaves out the terminator: three extensions of 4 characters and two separators
    // make 14.
    b->dwParam2 = DWORD(ext.size());
    b->lStatus = 0;
    return STATUS_SUCCESS;
  });
  WCHAR buffer[2049] = {};
  DWORD count = 2049;
  ASSERT_TRUE(IOT_GetDefaultExtensionList(0, buffer, &count));
  EXPECT_EQ(count, 14u);
  EXPECT_EQ(std::u16string(buffer), u".EXE;.COM;.DOC");  // the caller turns ';' into ','
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028461Fu);
  EXPECT_EQ(c.block.hContext, 0u);
  // The driver writes straight into the caller's buffer, unlike the folder search, which copies
  // from its own area.
  EXPECT_EQ(c.block.pData1, buffer);

  // A driver that reports more than the buffer holds is held to the capacity.
  fake().On(IOT_FN_GET_DEFAULT_EXTENSION_LIST, [](FakeRequest& r) {
    // Claims 5000 characters against a capacity of 10; the count handed back must be 10, or a
    // caller trusting it would read past its buffer.
    r.Block()->dwParam2 = 5000;
    r.Block()->lStatus = 0;
    return STATUS_SUCCESS;
  });
  count = 10;
  ASSERT_TRUE(IOT_GetDefaultExtensionList(0, buffer, &count));
  EXPECT_EQ(count, 10u);
  // Failure leaves the count as it was.
  fake().On(IOT_FN_GET_DEFAULT_EXTENSION_LIST, nullptr);
  fake().SetStatus(IOT_FN_GET_DEFAULT_EXTENSION_LIST, -1);
  count = 33;
  EXPECT_FALSE(IOT_GetDefaultExtensionList(0, buffer, &count));
  EXPECT_EQ(count, 33u);
  EXPECT_EQ(GetLastError(), 0xF02Fu);
  fake().ClearCalls();
  EXPECT_FALSE(IOT_GetDefaultExtensionList(0, buffer, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_TRUE(fake().Calls().empty());
}

TEST_F(IotScanTest, Encryption) {
  BYTE info[IOT_ENCRYPT_INFO_SIZE];
  std::memset(info, 0, sizeof info);
  ASSERT_TRUE(IOT_IsFileEncrypted(kEngineFile, info));
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA0284693u);
  // This request has no block: the path itself is the input, and its size counts the terminator.
  EXPECT_EQ(c.InputText(), kEngineFile);
  EXPECT_EQ(c.cbIn, (std::u16string(kEngineFile).size() + 1) * 2);
  EXPECT_EQ(c.cbOut, 648u);
  EXPECT_EQ(info[0], 0xE5);
  // The fake's 0xE5 at index 0 and index 643 shows that at least 644 of the 648 reply bytes reach
  // the caller.
  EXPECT_EQ(info[643], 0xE5);

  fake().SetStatus(IOT_FN_IS_FILE_ENCRYPTED, -93);
  // Cleared again, since 0xE5 left from the first call would hide whether the failed one wrote
  // anything.
  std::memset(info, 0, sizeof info);
  EXPECT_FALSE(IOT_IsFileEncrypted(kEngineFile, info));
  EXPECT_EQ(GetLastError(), 0xF025u);
  EXPECT_EQ(info[0], 0);

  fake().ClearCalls();
  EXPECT_FALSE(IOT_IsFileEncrypted(u"", info));
  EXPECT_FALSE(IOT_IsFileEncrypted(nullptr, info));
  EXPECT_FALSE(IOT_IsFileEncrypted(kEngineFile, nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_FALSE(IOT_EncryptFile(nullptr, u"C:\\b"));
  EXPECT_FALSE(IOT_EncryptFile(u"C:\\a", nullptr));
  EXPECT_EQ(GetLastError(), IOT_ERR_INVALID_ARG);
  EXPECT_TRUE(fake().Calls().empty());

  ASSERT_TRUE(IOT_EncryptFile(u"C:\\Suspect\\a.exe", u"C:\\Suspect\\a.tmp"));
  c = Only();
  EXPECT_EQ(c.code, 0xA0284697u);
  // The operation takes no context, yet the block carries the default one. The source path goes in
  // the first pointer and the target in the second.
  EXPECT_EQ(c.block.hContext, kDefaultContext);
  EXPECT_EQ(c.text24, u"C:\\Suspect\\a.exe");
  EXPECT_EQ(c.text28, u"C:\\Suspect\\a.tmp");
}

TEST_F(IotScanTest, VirusTypeQuery) {
  fake().On(IOT_FN_GET_VIRUS_TYPE_INFO, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    EXPECT_EQ(b->lStatus, 0);  // preset
    auto* e = static_cast<VirusTypeEntry*>(b->pData2);
    e->nFirstAction = 3;
    e->nSecondAction = 2;
    std::strcpy(e->szTypeName, "VIRUS");
    b->lStatus = 1;
    return STATUS_SUCCESS;
  });
  VirusTypeEntry entry{};
  EXPECT_EQ(IOT_GetVirusTypeInfo(0, "EICAR_Test", IOT_TYPE_SELECT_MAJOR, 0, &entry), 1);
  EXPECT_EQ(GetLastError(), 0u);
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028472Bu);
  EXPECT_EQ(c.block.hContext, kDefaultContext);
  // The selector goes to the driver unchanged in dwParam1, and the virus name beside it is a
  // narrow string, not UTF-16 like the paths.
  EXPECT_EQ(c.block.dwParam1, 0x1000001u);
  EXPECT_EQ(c.block.dwParam2, 0u);
  EXPECT_EQ(c.narrow24, "EICAR_Test");
  EXPECT_EQ(c.block.pData2, &entry);
  EXPECT_STREQ(entry.szTypeName, "VIRUS");

  // Negative: returned as is, with the query's own code (not a translation).
  fake().On(IOT_FN_GET_VIRUS_TYPE_INFO, nullptr);
  fake().SetStatus(IOT_FN_GET_VIRUS_TYPE_INFO, -94);
  EXPECT_EQ(IOT_GetVirusTypeInfo(33, "X", IOT_TYPE_SELECT_MINORS, 0, &entry), -94);
  EXPECT_EQ(GetLastError(), IOT_ERR_VIRUS_TYPE_QUERY);
  // Takes the last request because the first query is still recorded.
  EXPECT_EQ(fake().CallsOf(IOT_FN_GET_VIRUS_TYPE_INFO).back().block.hContext, 33u);
  // A device call that fails returns the preset word.
  fake().FailCall(IOT_FN_GET_VIRUS_TYPE_INFO, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(IOT_GetVirusTypeInfo(0, "X", IOT_TYPE_SELECT_MAJOR, 0, &entry), 0);
}

TEST_F(IotScanTest, EngineTypeQueryCountsThenFills) {
  fake().On(IOT_FN_GET_ENGINE_TYPE_INFO, [](FakeRequest& r) {
    IotRequestBlock* b = r.Block();
    auto* list = static_cast<TypeListDescriptor*>(b->pData2);
    // Writes no more than the capacity allows but reports 3 either way. With capacity 0 the null
    // pEntries is never touched, so a caller can ask for the count, allocate, and ask again.
    for (LONG i = 0; i < list->nCapacity && i < 3; ++i) {
      list->pEntries[i].nFirstAction = SHORT(i);
      std::snprintf(list->pEntries[i].szTypeName, sizeof list->pEntries[i].szTypeName, "TYPE%d", int(i));
    }
    b->lStatus = 3;
    return STATUS_SUCCESS;
  });
  TypeListDescriptor list{0, nullptr};
  EXPECT_EQ(IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &list), 3);
  FakeCall c = Only();
  EXPECT_EQ(c.code, 0xA028472Fu);
  EXPECT_EQ(c.block.hContext, kDefaultContext);
  EXPECT_EQ(c.block.dwParam1, 0x1000001u);
  EXPECT_EQ(c.block.pData1, nullptr);
  VirusTypeEntry entries[3] = {};
  // The second round, now with room for all three entries; TYPE2 in the last one shows the list
  // was filled to its end.
  list = {3, entries};
  EXPECT_EQ(IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &list), 3);
  EXPECT_STREQ(entries[2].szTypeName, "TYPE2");

  fake().On(IOT_FN_GET_ENGINE_TYPE_INFO, nullptr);
  fake().SetStatus(IOT_FN_GET_ENGINE_TYPE_INFO, -1);
  EXPECT_EQ(IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &list), -1);
  EXPECT_EQ(GetLastError(), IOT_ERR_ENGINE_TYPE_QUERY);
}

// Built on ChannelTest itself, so nothing has opened the channel. Even the scans, which return -1
// for other failures, return 0 here, the same as a scan that found nothing; the last error tells
// the two apart.
TEST_F(ChannelTest, ScanOperationsOnAClosedChannelReturnZero) {
  BootScanResult result{};
  PatternInfo info{};
  IotFindData entry{};
  WCHAR buffer[8];
  DWORD count = 8;
  BYTE area[IOT_ENCRYPT_INFO_SIZE];
  TypeListDescriptor list{0, nullptr};
  const std::function<LONG()> ops[] = {
      [&] { return IOT_ScanFile(9, kEngineFile, -1); },
      [&] { return IOT_ScanFile(9, kEngineFile, 5); },  // closed comes before the argument check
      [&] { return IOT_ScanBootVirus(0, 2, &result); },
      [&] { return IOT_ScanPartitionVirus(0, 0, &result); },
      [&] { return LONG(IOT_CleanBootVirus(0, 0, &result)); },
      [&] { return LONG(IOT_GetPatternInfo(0, &info)); },
      [&] { return LONG(IOT_LoadSpecificPattern(0, kEngineFile)); },
      [&] { return LONG(IOT_FindFirstFile(u"C:\\*.*", &entry)); },
      [&] { return LONG(IOT_FindNextFile(5, &entry)); },
      [&] { return LONG(IOT_FindClose(5)); },
      [&] { return LONG(IOT_GetDefaultExtensionList(0, buffer, &count)); },
      [&] { return LONG(IOT_IsFileEncrypted(kEngineFile, area)); },
      [&] { return LONG(IOT_EncryptFile(kEngineFile, kEngineFile)); },
      [&] { return IOT_GetVirusTypeInfo(0, "X", IOT_TYPE_SELECT_MAJOR, 0, &entry); },
      [&] { return IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &list); },
  };
  int i = 0;
  for (const auto& op : ops) {
    // Reset for each operation, so that IOT_ERR_NOT_OPEN must come from this call and not from the
    // one before.
    SetLastError(0);
    EXPECT_EQ(op(), 0) << i;
    EXPECT_EQ(GetLastError(), IOT_ERR_NOT_OPEN) << i;
    ++i;
  }
  EXPECT_TRUE(fake().Calls().empty());
}

}  // namespace
}  // namespace orvik::test
