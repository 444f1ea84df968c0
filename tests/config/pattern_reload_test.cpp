// Tests of the pattern reload through the driver channel (the fake filter device answers):
// LoadSpecificPatternFile with the pattern date it records, and "RealTimeHook" 1 loading the
// newest virus and spyware patterns and refreshing the virus-type table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config_fixture.h"
#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "ptn_writer.h"
#include "service/realtime.h"

namespace orvik::test {
namespace {

// Drives the pattern reload with FakeQxFilter answering in place of the driver. SetUp installs the
// fake and opens the channel, a case sets the fake's answers and triggers a load directly or
// through "RealTimeHook", and the checks look at the requests the fake recorded, the stored
// "PatternDate", the trace and the global VirusTypeTable. The channel must be open before a case
// runs and is closed again in TearDown.
class PatternReloadTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(fake().Install());
    fake().Reset();
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(ProgramFolder().c_str(), nullptr, 0, 2)) << GetLastError();
    // Opening the channel may send requests of its own; dropping them here lets the cases count
    // from zero.
    fake().ClearCalls();
    // The failure case expects this value to be missing, so a date left by an earlier case has to
    // go first.
    DeleteValue(kProduct + u"\\Misc.", u"PatternDate");
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    fake().Reset();
    // The table is a global whose entries the reader allocates as an array. Freeing them and
    // zeroing the record together leaves no dangling pointer for the next case; on an empty table
    // the delete does nothing.
    delete[] VirusTypeTable.list.pEntries;
    VirusTypeTable = {};
    ConfigTest::TearDown();
  }
  static FakeQxFilter& fake() { return FakeQxFilter::Instance(); }

  // The year counts from 1900: 126 gives 2026, which with month 12 and day 8 is recorded as
  // "20261208". The trace shows the same three bytes in hexadecimal: 7E, C and 8.
  static void AnswerPatternInfo() {
    fake().On(IOT_FN_GET_PATTERN_INFO, [](FakeRequest& r) {
      IotRequestBlock* b = r.Block();
      auto* info = static_cast<PatternInfo*>(b->pData2);
      info->dwPatternNumber = 0x00AB1234;
      info->bYear = 126;
      info->bMonth = 12;
      info->bDay = 8;
      b->lStatus = 0;
      return STATUS_SUCCESS;
    });
  }

  // The engine knows `count` major types and, when asked to fill, reports `reported`.
  static void AnswerTypes(LONG count, LONG reported) {
    // The same request serves two steps. A capacity of 0 asks how many types exist and gets
    // `count`; a caller that then brings a buffer has it filled and gets `reported`. Keeping the
    // two numbers apart lets a case make the engine's answers disagree.
    fake().On(IOT_FN_GET_ENGINE_TYPE_INFO, [count, reported](FakeRequest& r) {
      IotRequestBlock* b = r.Block();
      auto* list = static_cast<TypeListDescriptor*>(b->pData2);
      // Bounded by both numbers, so the fake never writes past the caller's buffer, even when
      // `reported` is larger than the capacity.
      for (LONG i = 0; i < list->nCapacity && i < count; ++i)
        std::snprintf(list->pEntries[i].szTypeName, sizeof list->pEntries[i].szTypeName, "TYPE%d", int(i));
      b->lStatus = list->nCapacity == 0 ? count : reported;
      return STATUS_SUCCESS;
    });
  }

  static std::u16string Text(const std::u16string& key, const std::u16string& name) {
    std::u16string v;
    // The marker tells an absent value from one that is present but empty.
    return RegGetString(key, name, &v) ? v : u"<missing>";
  }
};

TEST_F(PatternReloadTest, LoadSpecificPatternFileRecordsThePatternDate) {
  AnswerPatternInfo();
  const std::u16string path = ProgramFolder() + u"eng$ptn.321";
  EXPECT_TRUE(LoadSpecificPatternFile(path.c_str()));
  const auto loads = fake().CallsOf(IOT_FN_LOAD_SPECIFIC_PATTERN);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].text28, path);
  EXPECT_EQ(loads[0].block.hContext, 0u);
  EXPECT_EQ(Text(kProduct + u"\\Misc.", u"PatternDate"), u"20261208");
  EXPECT_TRUE(Traced("LoadSepcificPattern OK."));
  EXPECT_TRUE(Traced(">> IOT_GetPatternInfo OK."));
  EXPECT_TRUE(Traced(">> IOT_GetPatternInfo ch1=7E, ch2=C, ch3=8"));
}

TEST_F(PatternReloadTest, LoadSpecificPatternFileFailures) {
  fake().SetStatus(IOT_FN_LOAD_SPECIFIC_PATTERN, -96);
  EXPECT_FALSE(LoadSpecificPatternFile(u"C:\\x\\eng$ptn.001"));
  EXPECT_TRUE(Traced("LoadSepcificPattern Failed."));
  // A failed load ends the function before it asks for the pattern's date.
  EXPECT_EQ(fake().CountOf(IOT_FN_GET_PATTERN_INFO), 0u);

  // Clears the load failure set above, so this time the load passes and the date query is the step
  // that fails. The function still returns false, and no date is stored.
  fake().Reset();
  fake().SetStatus(IOT_FN_GET_PATTERN_INFO, -96);
  EXPECT_FALSE(LoadSpecificPatternFile(u"C:\\x\\eng$ptn.001"));
  EXPECT_TRUE(Traced("**!** IOT_GetPatternInfo Failed, Error = f028."));
  EXPECT_EQ(Text(kProduct + u"\\Misc.", u"PatternDate"), u"<missing>");
}

TEST_F(PatternReloadTest, RealTimeHookOneLoadsTheNewestPatternsAndRefreshesTheTypeTable) {
  // Two virus patterns compete and the higher extension, 102, has to win; the spyware pattern has
  // its own file name and is chosen separately.
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"eng$ptn.101", ValidPattern(101, 10100)));
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"eng$ptn.102", ValidPattern(102, 10200)));
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"qxaptn.005", ValidPattern(5, 1)));
  AnswerPatternInfo();
  AnswerTypes(3, 3);
  RegSetDword(kRealTime, u"RealTimeHook", 1);
  qxntReadRegistry();

  const auto loads = fake().CallsOf(IOT_FN_LOAD_SPECIFIC_PATTERN);
  // One load for each kind, the virus pattern first.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].text28, ProgramFolder() + u"eng$ptn.102");
  EXPECT_EQ(loads[1].text28, ProgramFolder() + u"qxaptn.005");
  EXPECT_EQ(Text(kProduct + u"\\Misc.", u"PatternDate"), u"20261208");
  EXPECT_EQ(Dword(kRealTime, u"RealTimeHook"), 0u);
  const std::string folder = Utf16ToUtf8(ProgramFolder());
  const char* ordered[] = {"[qxntReadRegistry] Load specific pattern file",
                           "[qxntReadRegistry] Load specific spyware pattern file",
                           "[qxntReadRegistry] dwCheck = 1", "[qxntReadRegistry] nMajorTypeNumber = 3"};
  int at = 0;
  for (const char* t : ordered) {
    const int i = TraceIndex(t, at);
    EXPECT_GE(i, at) << t;
    if (i >= at) at = i;
  }
  EXPECT_TRUE(Traced("[qxntReadRegistry] Load specific pattern file: " + folder + "eng$ptn.102"));
  EXPECT_TRUE(Traced("[qxntReadRegistry] Load specific spyware pattern file: " + folder + "qxaptn.005"));

  ASSERT_EQ(VirusTypeTable.list.nCapacity, 3);
  ASSERT_NE(VirusTypeTable.list.pEntries, nullptr);
  EXPECT_EQ(VirusTypeTable.nValidCount, 3);
  EXPECT_STREQ(VirusTypeTable.list.pEntries[2].szTypeName, "TYPE2");
}

TEST_F(PatternReloadTest, TypeTableCounts) {
  const struct {
    LONG count;     // the engine's number of major types
    LONG reported;  // its answer when filling
    LONG capacity;  // the table afterwards
    LONG valid;
  } cases[] = {
      {3, 3, 3, 3},
      {3, 5, 3, 3},      // never more than the buffer holds
      {4, 2, 4, 2},
      {4, -1, 4, 0},
      {0, 0, 0, 0},
      {1000, 1000, 0, 0},  // out of range: no table
      {-1, -1, 0, 0},
  };
  for (const auto& c : cases) {
    // Removes the previous row's answer. The table itself is kept between rows, so the rows with
    // capacity 0 also show that a read drops the table built before it.
    fake().Reset();
    AnswerTypes(c.count, c.reported);
    RegSetDword(kRealTime, u"RealTimeHook", 1);
    qxntReadRegistry();
    EXPECT_EQ(VirusTypeTable.list.nCapacity, c.capacity) << c.count << "/" << c.reported;
    EXPECT_EQ(VirusTypeTable.nValidCount, c.valid) << c.count << "/" << c.reported;
    EXPECT_EQ(VirusTypeTable.list.pEntries != nullptr, c.capacity > 0) << c.count << "/" << c.reported;
  }
}

}  // namespace
}  // namespace orvik::test
