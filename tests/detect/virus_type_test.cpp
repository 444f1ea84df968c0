// The spyware and cleanup typing of real-time detections, with the engine's virus-type answers
// from the fake filter device: the major type "Spyware" and the minor type "SystemClean" raise
// the cleanup-tool requests.
#include "channel_fixture.h"
#include "detect_fixture.h"
#include "driver/iot.h"

namespace orvik::test {
namespace {

// Feeds detection records to the real-time callback and to the on-demand ones, then reads the two
// pending flags, the trace and the log. SetUp scripts the type request before it opens the
// channel, and the responder picks one of three Types by virus name. TearDown closes the channel
// before it clears the script, because the responder points into this fixture.
class VirusTypeTest : public DetectTest {
 protected:
  void SetUp() override {
    DetectTest::SetUp();
    std::filesystem::create_directories(TestRoot() + "/drive_c/Engine");
    ASSERT_TRUE(FakeQxFilter::Instance().Install());
    // Must come before On, since Reset also clears the responders.
    FakeQxFilter::Instance().Reset();
    FakeQxFilter::Instance().On(IOT_FN_GET_VIRUS_TYPE_INFO, [this](FakeRequest& req) -> NTSTATUS {
      IotRequestBlock* b = req.Block();
      if (!b) return STATUS_INVALID_PARAMETER;
      const std::string virus = static_cast<const char*>(b->pData1);
      // A name other than Spy.A and Cln.A, such as Plain, falls through to plain_.
      const Types& t = virus == "Spy.A" ? spyware_ : virus == "Cln.A" ? cleanup_ : plain_;
      if (b->dwParam1 == IOT_TYPE_SELECT_MAJOR) {
        // The name goes 4 bytes into the reply buffer, and the + 1 copies its NUL too.
        std::memcpy(static_cast<BYTE*>(b->pData2) + 4, t.major.c_str(), t.major.size() + 1);
        b->lStatus = 1;
      } else {
        auto* list = static_cast<TypeListDescriptor*>(b->pData2);
        const LONG n = LONG(t.minors.size());
        for (LONG i = 0; i < std::min(n, list->nCapacity); ++i)
          std::strcpy(list->pEntries[i].szTypeName, t.minors[size_t(i)].c_str());
        // A capacity of 0 asks only for the count: Cln.A then answers 2 and writes no entry. With
        // capacity 1 it would write Generic and answer 1.
        b->lStatus = list->nCapacity ? std::min(n, list->nCapacity) : n;
      }
      return STATUS_SUCCESS;
    });
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", nullptr, 0, 2)) << GetLastError();
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    FakeQxFilter::Instance().Reset();
    DetectTest::TearDown();
  }
  struct Types {
    std::string major;
    std::vector<std::string> minors;
  };
  Types spyware_{"Spyware", {"SystemClean"}};
  Types cleanup_{"Trojan", {"Generic", "SystemClean"}};
  Types plain_{"Virus", {}};
};

TEST_F(VirusTypeTest, SpywareAndSystemCleanRaiseTheirRequests) {
  TestRecord plain(0, 1, u"C:\\Temp\\p.exe", u"Plain");
  plain.Actions(3, 1);
  fnVirusFound(&plain, 0);
  EXPECT_FALSE(g_bQSCVirusPending.load());
  EXPECT_FALSE(g_bQSCSpywarePending.load());
  EXPECT_TRUE(Traced("[fnVirusFound] the major type name is Virus"));
  EXPECT_TRUE(Traced("[fnVirusFound] the minor type count is 0"));

  TestRecord spy(0, 1, u"C:\\Temp\\s.exe", u"Spy.A");
  spy.Actions(4, 1);
  fnVirusFound(&spy, 0);
  EXPECT_TRUE(g_bQSCSpywarePending.load());
  EXPECT_FALSE(g_bQSCVirusPending.load());  // the minor types of spyware are not looked at

  TestRecord cln(0, 1, u"C:\\Temp\\c.exe", u"Cln.A");
  cln.Actions(4, 1);
  fnVirusFound(&cln, 0);
  EXPECT_TRUE(g_bQSCVirusPending.load());
  // Generic comes first in the list, so the flag shows that the search goes past the first minor
  // type.
  EXPECT_TRUE(Traced("[fnVirusFound] the minor type[0] name is Generic"));
  EXPECT_TRUE(Traced("[fnVirusFound] the minor type[1] name is SystemClean"));
  EXPECT_TRUE(Traced("[fnVirusFound] the C:\\Temp\\c.exe(C:\\Temp\\c.exe) needs to launch QSC"));
  // Every detection was logged all the same.
  EXPECT_EQ(LogLines().size(), 3u);
}

TEST_F(VirusTypeTest, OnDemandDetectionsAreNotTyped) {
  TestRecord cln(0, 1, u"C:\\Temp\\c.exe", u"Cln.A");
  cln.Actions(4, 1);
  // The same record raises the virus flag through fnVirusFound, so a flag still false here comes
  // from the different entry points.
  fnRemoteVirusFound(&cln, 0);
  fnScheduleVirusFound(&cln, 0);
  EXPECT_FALSE(g_bQSCVirusPending.load());
  EXPECT_FALSE(Traced("[fnVirusFound] the major type name is Trojan"));
}

}  // namespace
}  // namespace orvik::test
