// Schedule clean: the remaining wait from "ScheduleCleanInterval" and "LastCleanTime" (due, not
// due, a clock set back, intervals too long for 32 bits), and ScheduleCleanThread following
// the key live. A run here is a launch request: without a QSC.EXE in the program folder the
// launch stops at the verification, which records "VerifyQSC" and traces the refusal.
#include <climits>
#include <string>

#include "maintenance/schedule_clean.h"
#include "qsc_policy_fixture.h"

namespace orvik::test {
namespace {

const std::u16string kScheduleKey = kProductKeyPath + u"\\Schedule Clean";

class ScheduleCleanTest : public QscPolicyTest {
 protected:
  static DWORD LastCleanTime() {
    DWORD v = 0;
    return RegGetDword(kScheduleKey, u"LastCleanTime", &v) ? v : 0;
  }
  // The numbers of the traces "...[N]." of a configuration change, in order.
  std::vector<long long> ChangeWaits() const {
    std::vector<long long> waits;
    const std::regex re(R"(\[ScheduleCleanThread\] Schedule clean cofiguration changed \[(-?\d+)\]\.)");
    for (const std::string& t : TraceTexts()) {
      std::smatch m;
      if (std::regex_match(t, m, re)) waits.push_back(std::stoll(m[1]));
    }
    return waits;
  }
  int Runs() const {
    return CountTraced(R"(\[ScheduleCleanThread\] Schedule clean time's up\. Reset waiting time = \d+ sec)");
  }
  // Starts the thread and waits until it watches the key: a change of a value of no meaning
  // is made again and again until the thread traces one.
  void StartAndWatch() {
    StartThread(ScheduleCleanThread);
    ASSERT_TRUE(WaitUntil([&] { return Traced("==>ScheduleCleanThread(LPVOID lpdwParam)."); }));
    DWORD n = 0;
    ASSERT_TRUE(WaitUntil([&] {
      if (!ChangeWaits().empty()) return true;
      RegSetDword(kScheduleKey, u"Other", ++n);
      return false;
    }));
  }
  bool ChangeTraced(long long low, long long high) const {
    for (long long w : ChangeWaits())
      if (w >= low && w <= high) return true;
    return false;
  }
};

TEST_F(ScheduleCleanTest, RemainingWait) {
  struct Case {
    const char* name;
    bool key;
    DWORD interval;    // minutes; 0 = value missing
    LONGLONG lastAgo;  // seconds before now; LLONG_MIN = value missing
    LONGLONG expected;
    bool lastSetToNow;
  };
  const Case cases[] = {
      {"no key", false, 0, 0, -1, false},
      {"no interval", true, 0, 100, -1, false},
      {"half an interval ago", true, 60, 1800, 1800, false},
      {"no last clean time", true, 60, LLONG_MIN, 3600, true},
      {"more than one interval ago", true, 60, 7300, 0, false},
      {"exactly one interval ago", true, 60, 3600, 0, false},
      // The clock was set back by a day: the interval starts now instead of a day later.
      {"last clean time ahead of the clock", true, 60, -86400, 3600, true},
      // 4294967295 minutes are more seconds than 32 bits hold.
      {"longest interval", true, 0xFFFFFFFFu, 0, 0xFFFFFFFFLL * 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteKeyTree(kScheduleKey);
    const DWORD written = NowSeconds();
    if (c.key) {
      const DWORD now = written;
      RegSetDword(kScheduleKey, u"Other", 1);
      if (c.interval) RegSetDword(kScheduleKey, u"ScheduleCleanInterval", c.interval);
      if (c.lastAgo != LLONG_MIN) RegSetDword(kScheduleKey, u"LastCleanTime", DWORD(LONGLONG(now) - c.lastAgo));
    }
    const DWORD before = NowSeconds();
    const LONGLONG wait = GetScheduleCleanWait();
    const DWORD after = NowSeconds();
    if (c.expected <= 0 || c.lastSetToNow) {
      EXPECT_EQ(wait, c.expected);
    } else {
      // The clock runs on between writing the value and reading it back.
      EXPECT_LE(wait, c.expected);
      EXPECT_GE(wait, c.expected - LONGLONG(after - written));
    }
    if (c.lastSetToNow) {
      EXPECT_GE(LastCleanTime(), before);
      EXPECT_LE(LastCleanTime(), after);
    }
  }
}

TEST_F(ScheduleCleanTest, TimeoutOfOneWait) {
  struct Case {
    LONGLONG wait;
    DWORD timeout;
    bool piece;
  };
  const Case cases[] = {
      {-1, INFINITE, false},
      {0, 0, false},
      {1800, 1800000, false},
      {3600, 3600000, false},
      {3601, 3600000, true},
      // 4294967 s is the longest wait a 32-bit time-out holds; INFINITE is 4294967.295 s.
      {4294967, 3600000, true},
      {4294968, 3600000, true},
      {0xFFFFFFFFLL * 60, 3600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    bool piece = !c.piece;
    EXPECT_EQ(ScheduleCleanTimeout(c.wait, &piece), c.timeout);
    EXPECT_EQ(piece, c.piece);
  }
}

TEST_F(ScheduleCleanTest, WaitLongerThanOnePieceRunsOnTime) {
  // 100000 minutes, started 100000 minutes less 90 ago: the run is due in 90 minutes, which
  // the thread waits for in pieces of an hour. The clock runs faster here (90 minutes in about
  // three seconds).
  const double scale = OrvikTimeScale();
  OrvikSetTimeScale(0.0005);
  struct Restore {
    double scale;
    ~Restore() { OrvikSetTimeScale(scale); }
  } restore{scale};
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 100000);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - (100000 * 60 - 90 * 60));
  StartAndWatch();
  const DWORD start = NowSeconds();
  ASSERT_TRUE(WaitUntil([&] { return Runs() >= 1; }));
  EXPECT_GE(NowSeconds() - start, 85u * 60);
  std::vector<std::string> m;
  ASSERT_GE(CountTraced(R"(\[ScheduleCleanThread\] Schedule clean time's up\. Reset waiting time = (\d+) sec)", &m),
            1);
  EXPECT_GE(std::stoll(m[1]), 6000000 - 600);
}

TEST_F(ScheduleCleanTest, DueRunLaunchesAndStartsTheNextInterval) {
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 1);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - 600);
  const DWORD before = NowSeconds();
  StartThread(ScheduleCleanThread);
  ASSERT_TRUE(WaitUntil([&] { return Runs() >= 1; }));
  // The run is a full launch request, refused here at the verification of the missing tool.
  EXPECT_TRUE(Traced("[LaunchQSC] Invalid QSC binary file"));
  EXPECT_EQ(StatusValue(u"VerifyQSC"), 0x8000000Cu);
  std::vector<std::string> m;
  ASSERT_GE(CountTraced(R"(\[ScheduleCleanThread\] Schedule clean time's up\. Reset waiting time = (\d+) sec)", &m),
            1);
  EXPECT_LE(std::stoi(m[1]), 60);
  EXPECT_GE(std::stoi(m[1]), 30);  // the clock runs on between the run and the recomputation
  EXPECT_GE(LastCleanTime(), before);
  SetEvent(done_);
  ASSERT_TRUE(WaitUntil([&] { return Traced("<==ScheduleCleanThread(LPVOID lpdwParam)."); }));
  EXPECT_TRUE(Traced("[ScheduleCleanThread] Got exit schedule clean thread event."));
}

TEST_F(ScheduleCleanTest, NotDueWaitsAndEndsOnStop) {
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 60);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - 60);
  StartAndWatch();
  Sleep(120000);  // two virtual minutes of the 59 left
  EXPECT_EQ(Runs(), 0);
  EXPECT_FALSE(Traced("[LaunchQSC] Invalid QSC binary file"));
  SetEvent(done_);
  ASSERT_TRUE(WaitUntil([&] { return Traced("<==ScheduleCleanThread(LPVOID lpdwParam)."); }));
  EXPECT_TRUE(Traced("[ScheduleCleanThread] Got exit schedule clean thread event."));
}

TEST_F(ScheduleCleanTest, IntervalChangesAreFollowedAtOnce) {
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 60);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - 1800);
  StartAndWatch();
  EXPECT_FALSE(ChangeTraced(-1, 0));

  // Raised: the new wait counts from the stored start of the interval (5400 s less what has
  // passed since).
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 120);
  ASSERT_TRUE(WaitUntil([&] { return ChangeTraced(5000, 5400); }));

  // Switched off: the thread waits without a time-out.
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 0);
  ASSERT_TRUE(WaitUntil([&] { return ChangeWaits().back() == -1; }));
  Sleep(10000);
  EXPECT_EQ(Runs(), 0);

  // Shortened below the time already passed: the run comes at once.
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 10);
  ASSERT_TRUE(WaitUntil([&] { return Runs() >= 1; }));
  EXPECT_TRUE(ChangeTraced(0, 0));
  EXPECT_TRUE(Traced("[LaunchQSC] Invalid QSC binary file"));
  // The next one a whole interval later.
  std::vector<std::string> m;
  ASSERT_GE(CountTraced(R"(\[ScheduleCleanThread\] Schedule clean time's up\. Reset waiting time = (\d+) sec)", &m),
            1);
  EXPECT_GE(std::stoi(m[1]), 560);
  EXPECT_LE(std::stoi(m[1]), 600);
}

TEST_F(ScheduleCleanTest, ClockSetBackDoesNotPostponeTheRun) {
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 60);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - 1800);
  StartAndWatch();
  EXPECT_FALSE(ChangeTraced(3000, 4000));
  // The clock goes back ten days; the next look at the key (any change of a value) finds the
  // interval's start ahead of the clock and starts the interval anew instead of waiting ten
  // days and an interval.
  SYSTEMTIME local;
  GetLocalTime(&local);
  FILETIME ft;
  SystemTimeToFileTime(&local, &ft);
  ULARGE_INTEGER t{{ft.dwLowDateTime, ft.dwHighDateTime}};
  t.QuadPart -= 10ull * 86400 * 10000000;
  ft = {t.LowPart, t.HighPart};
  FileTimeToSystemTime(&ft, &local);
  OrvikSetLocalTime(&local);
  const DWORD before = NowSeconds();
  RegSetDword(kScheduleKey, u"Other", 1);
  ASSERT_TRUE(WaitUntil([&] { return ChangeTraced(3600, 3600); }));
  EXPECT_FALSE(ChangeTraced(4000, LLONG_MAX));
  EXPECT_GE(LastCleanTime(), before);
  EXPECT_LT(LastCleanTime(), before + 600);
}

TEST_F(ScheduleCleanTest, DeletedKeyIsWatchedAgainWhenMadeAnew) {
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 60);
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds());
  StartAndWatch();
  RegDeleteKeyTree(kScheduleKey);
  ASSERT_TRUE(WaitUntil([&] { return ChangeWaits().back() == -1; }));
  // Made anew: followed again.
  RegSetDword(kScheduleKey, u"LastCleanTime", NowSeconds() - 600);
  RegSetDword(kScheduleKey, u"ScheduleCleanInterval", 5);
  ASSERT_TRUE(WaitUntil([&] { return Runs() >= 1; }));
}

TEST_F(ScheduleCleanTest, OneInstanceOnly) {
  StartAndWatch();
  StartThread(ScheduleCleanThread);
  ASSERT_TRUE(WaitUntil([&] { return Traced("<==ScheduleCleanThread(LPVOID lpdwParam). Thread failed(183)"); }));
}

}  // namespace
}  // namespace orvik::test
