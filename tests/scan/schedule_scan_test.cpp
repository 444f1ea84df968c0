// The prescheduled scan's schedule: the registry values as the schedule they give, when a
// schedule falls due over a sequence of checks (month ends, leap years, weekly across a year
// end, a time the checks did not see in its minute, a clock set back or forward), and the
// checker thread on the scaled clock: its request, one per due minute, the schedule read again
// on "DirectCheck", the single instance and the end on the stop event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detect_fixture.h"
#include "scan/schedule_scan.h"
#include "service/service.h"
#include "win32/window.h"

namespace orvik::test {
namespace {

const std::u16string kScheduleKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Prescheduled Scan Configuration";

// The schedule lives in shared state that outlasts a test, so both it and its registry key are
// cleared before and after each one.
class ScheduleTest : public DetectTest {
 protected:
  void SetUp() override {
    DetectTest::SetUp();
    RegDeleteKeyTree(kScheduleKey);
    ResetPreScanSchedule();
  }
  void TearDown() override {
    ResetPreScanSchedule();
    RegDeleteKeyTree(kScheduleKey);
    DetectTest::TearDown();
  }
};

struct Value {
  const char16_t* name;
  DWORD value;
};
struct ReadCase {
  const char* what;
  // Values left out here show the reader's defaults: hour 1, minute 1, day of month 1, Sunday, and
  // a frequency of 0, which means never.
  std::vector<Value> values;
  PreScanSchedule expected;  // frequency, hour, minute, day of month, day of week
};

// The stored codes differ from the schedule's own. Frequency 3 becomes 1 (daily), 2 stays 2
// (weekly), 1 and 0 become 3 (monthly), and anything above 3 becomes 0 (never). With AmPm 2, hour
// 11 gives 23 but 12 stays 12; with AmPm 1, hour 12 gives 0. DayOfWeek 0 means Monday, 7 and above
// mean Sunday.
TEST_F(ScheduleTest, TheRegistryValuesGiveTheSchedule) {
  const ReadCase cases[] = {
      {"daily at noon", {{u"Frequency", 3}, {u"AmPm", 2}, {u"Hour", 12}, {u"Minute", 0}}, {1, 12, 0, 1, 0}},
      {"12 a.m. is midnight", {{u"Frequency", 3}, {u"AmPm", 1}, {u"Hour", 12}, {u"Minute", 30}}, {1, 0, 30, 1, 0}},
      {"11 p.m.", {{u"Frequency", 3}, {u"AmPm", 2}, {u"Hour", 11}}, {1, 23, 1, 1, 0}},
      {"another AmPm keeps the hour", {{u"Frequency", 3}, {u"AmPm", 3}, {u"Hour", 15}}, {1, 15, 1, 1, 0}},
      {"weekly on day 7 is Sunday", {{u"Frequency", 2}, {u"DayOfWeek", 7}}, {2, 1, 1, 1, 0}},
      {"weekly without a day is Sunday", {{u"Frequency", 2}}, {2, 1, 1, 1, 0}},
      {"day of week 0 is Monday", {{u"Frequency", 2}, {u"DayOfWeek", 0}}, {2, 1, 1, 1, 1}},
      {"day of week 6 is Saturday", {{u"Frequency", 2}, {u"DayOfWeek", 6}}, {2, 1, 1, 1, 6}},
      {"day of week above 7 is Sunday", {{u"Frequency", 2}, {u"DayOfWeek", 9}}, {2, 1, 1, 1, 0}},
      {"monthly on the 31st", {{u"Frequency", 1}, {u"DayOfMonth", 31}}, {3, 1, 1, 31, 0}},
      {"frequency 0 is monthly", {{u"Frequency", 0}}, {3, 1, 1, 1, 0}},
      {"frequency above 3 is never", {{u"Frequency", 4}}, {0, 1, 1, 1, 0}},
      {"disabled weekly is never", {{u"Frequency", 2}, {u"Enable", 0}}, {0, 1, 1, 1, 0}},
      {"enabled stays weekly", {{u"Frequency", 2}, {u"Enable", 1}}, {2, 1, 1, 1, 0}},
      {"no frequency is never", {{u"Hour", 5}, {u"AmPm", 1}}, {0, 5, 1, 1, 0}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteKeyTree(kScheduleKey);
    // With no key at all the reader would keep the schedule of the case before, and that case's
    // result would be compared here.
    RegSetDword(kScheduleKey, u"Unrelated", 0);  // the key exists even with no value of the case
    for (const Value& v : c.values) RegSetDword(kScheduleKey, v.name, v.value);
    qxntGetPreScanCfgFromRegistry();
    // The reader fills the shared schedule and returns nothing to the test, so the result is taken
    // as a copy.
    const PreScanSchedule s = CopyPreScanSchedule();
    EXPECT_EQ(s.dwFrequency, c.expected.dwFrequency);
    EXPECT_EQ(s.dwHour, c.expected.dwHour);
    EXPECT_EQ(s.dwMinute, c.expected.dwMinute);
    EXPECT_EQ(s.dwDayOfMonth, c.expected.dwDayOfMonth);
    EXPECT_EQ(s.dwDayOfWeek, c.expected.dwDayOfWeek);
  }
  EXPECT_TRUE(Traced("[qxntGetPreScanCfgFromRegistry] Enter..."));
  // These values are the ones of the last case, the only one with hour 5.
  EXPECT_TRUE(Traced("[Schedule] Frequency = 0"));
  EXPECT_TRUE(Traced("[Schedule] Hour = 5"));
  EXPECT_TRUE(Traced("[Schedule] DayOfWeek = 0"));
  EXPECT_TRUE(Traced("[qxntGetPreScanCfgFromRegistry] Leave..."));
}

// A missing key differs from a key without values: the first leaves the schedule as it was, the
// second gives the defaults.
TEST_F(ScheduleTest, AMissingKeyKeepsTheScheduleAndNothingReadMeansNothingDue) {
  // The time stays at 00:00, which equals the hour and minute of a cleared schedule. Only its
  // frequency of 0 keeps it from being due.
  SYSTEMTIME t{};
  t.wYear = 2007;
  t.wMonth = 1;
  t.wDay = 1;
  ScheduleCheckState state;
  // Nothing read yet: all 0, never due, also at 00:00.
  EXPECT_FALSE(IsScheduleDueAt(CopyPreScanSchedule(), t, &state));
  RegSetDword(kScheduleKey, u"Frequency", 3);
  RegSetDword(kScheduleKey, u"Hour", 7);
  qxntGetPreScanCfgFromRegistry();
  RegDeleteKeyTree(kScheduleKey);
  // The second read finds no key and must leave the daily schedule at hour 7 from the first read
  // in place.
  qxntGetPreScanCfgFromRegistry();
  const PreScanSchedule s = CopyPreScanSchedule();
  EXPECT_EQ(s.dwFrequency, 1u);
  EXPECT_EQ(s.dwHour, 7u);
}

struct Check {
  const char* when;  // "YYYY-MM-DD HH:MM:SS"
  bool due;
};
// A schedule with a series of checks that build on each other, since what one check finds depends
// on those before it.
struct DueCase {
  const char* what;
  PreScanSchedule schedule;
  std::vector<Check> checks;  // in the order they are made, on one check state
};

// The weekday is left at 0, which would be Sunday. The weekly cases therefore hold only if the
// weekday is worked out from the date: 2006-12-30 is a Saturday and must not be due on a Sunday
// schedule.
SYSTEMTIME Parse(const char* text) {
  int y, mo, d, h, mi, s;
  // An EXPECT is used because an ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << text;
  SYSTEMTIME t{};
  t.wYear = WORD(y);
  t.wMonth = WORD(mo);
  t.wDay = WORD(d);
  t.wHour = WORD(h);
  t.wMinute = WORD(mi);
  t.wSecond = WORD(s);
  return t;
}

// An occurrence is due when it lies between the previous check and this one, and it is requested
// once. The first check has no predecessor, so it is due only within the scheduled minute itself.
// An occurrence already requested stays done even when the clock is set back and passes it again.
TEST_F(ScheduleTest, TheScheduleFallsDueOncePerOccurrenceOverASequenceOfChecks) {
  // For example, checks at 11:59:50 and 12:02:10 have 12:00 between them, so the second is due and
  // the one at 12:02:30 is not. A jump from 10 May 11:55 to 14 May 13:00 passes several noons but
  // gives one request. A day the month lacks is skipped, not moved: the 31st is never due in
  // April.
  const DueCase cases[] = {
      {"daily at 12:00, checked every 20 seconds",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:59:40", false}, {"2007-05-10 12:00:00", true}, {"2007-05-10 12:00:20", false},
        {"2007-05-10 12:00:40", false}, {"2007-05-10 12:01:00", false}, {"2007-05-11 11:59:50", false},
        {"2007-05-11 12:00:10", true}}},
      {"the fired minute checked again 60 seconds later",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:59:55", false}, {"2007-05-10 12:00:15", true}, {"2007-05-10 12:01:15", false}}},
      {"midnight across a month end",
       {1, 0, 0, 1, 0},
       {{"2007-04-30 23:59:50", false}, {"2007-05-01 00:00:10", true}}},
      {"monthly on the 31st: never in February or April, due in March",
       {3, 9, 0, 31, 0},
       {{"2007-02-28 08:59:50", false}, {"2007-02-28 09:00:10", false}, {"2007-03-01 08:59:50", false},
        {"2007-03-01 09:00:10", false}, {"2007-03-31 08:59:50", false}, {"2007-03-31 09:00:10", true},
        {"2007-04-30 08:59:50", false}, {"2007-04-30 09:00:10", false}, {"2007-05-01 09:00:10", false}}},
      {"monthly on the 29th: due on a leap day, not moved in a common year",
       {3, 9, 0, 29, 0},
       {{"2008-02-29 08:59:50", false}, {"2008-02-29 09:00:10", true}, {"2007-02-28 08:59:50", false},
        {"2007-02-28 09:00:10", false}, {"2007-03-01 09:00:10", false}}},
      {"weekly on Sunday across a year end",
       {2, 10, 0, 1, 0},
       {{"2006-12-30 09:59:50", false}, {"2006-12-30 10:00:10", false}, {"2006-12-31 09:59:50", false},
        {"2006-12-31 10:00:10", true}, {"2007-01-01 09:59:50", false}, {"2007-01-01 10:00:10", false},
        {"2007-01-07 09:59:50", false}, {"2007-01-07 10:00:10", true}}},
      {"weekly on Saturday, the first of a leap year's March",
       {2, 10, 0, 1, 6},
       {{"2008-03-01 09:59:50", false}, {"2008-03-01 10:00:10", true}}},
      {"a clock set back an hour after the scan does not scan again",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:59:50", false}, {"2007-05-10 12:00:10", true}, {"2007-05-10 12:30:00", false},
        {"2007-05-10 11:30:00", false}, {"2007-05-10 11:59:50", false}, {"2007-05-10 12:00:10", false},
        {"2007-05-10 12:00:30", false}, {"2007-05-11 11:59:50", false}, {"2007-05-11 12:00:10", true}}},
      {"a clock set back an hour before the time scans once at the time",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:30:00", false}, {"2007-05-10 10:30:00", false}, {"2007-05-10 11:59:50", false},
        {"2007-05-10 12:00:10", true}, {"2007-05-10 12:00:30", false}}},
      {"a minute the checks missed is requested once at the next check",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:59:50", false}, {"2007-05-10 12:02:10", true}, {"2007-05-10 12:02:30", false}}},
      {"a clock set forward over the time requests it once",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:55:00", false}, {"2007-05-10 12:05:00", true}, {"2007-05-10 12:05:20", false}}},
      {"a clock set forward by days requests only the latest occurrence",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 11:55:00", false}, {"2007-05-14 13:00:00", true}, {"2007-05-14 13:00:20", false}}},
      {"the first check after a start does not catch up; the next day's time is due",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 12:05:00", false}, {"2007-05-10 12:05:20", false}, {"2007-05-11 11:59:50", false},
        {"2007-05-11 12:00:10", true}, {"2007-05-11 12:00:30", false}}},
      {"the first check in the minute itself is due",
       {1, 12, 0, 1, 0},
       {{"2007-05-10 12:00:40", true}, {"2007-05-10 12:00:59", false}}},
      {"never", {0, 12, 0, 1, 0}, {{"2007-05-10 11:59:50", false}, {"2007-05-10 12:00:10", false}}},
      {"an hour out of range is never due",
       {1, 24, 0, 1, 0},
       {{"2007-05-10 23:59:50", false}, {"2007-05-11 00:00:10", false}}},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so that its first check counts as the first after a start.
    ScheduleCheckState state;
    // The checks must run in the listed order, and those that are not due matter too: they set the
    // point from which the next one looks for a passed occurrence.
    for (const Check& k : c.checks) EXPECT_EQ(IsScheduleDueAt(c.schedule, Parse(k.when), &state), k.due) << k.when;
  }
}

// The checker thread on a clock 1000 times faster: each 20-second wait lasts 20 ms, and the
// local time runs on at the same speed.
class ScheduleThreadTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    OrvikSetTimeScale(0.001);
    // Manual reset keeps the event signalled once it is set, so a checker sees the stop whenever
    // it next waits. It must exist before a checker starts.
    hServDoneEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Starts from 0, so that a 1 found later is the checker's request.
    RegSetDword(kRealTimeKey, u"PreSchedule", 0);
    RegSetDword(kMisc, u"DirectCheck", 0);
  }
  void TearDown() override {
    // The thread has to end first, because it waits on the event that is closed next.
    StopThread();
    // Takes the handle out of the shared variable before closing it, so that nobody can load a
    // closed handle from there.
    if (HANDLE h = hServDoneEvent.exchange(nullptr)) CloseHandle(h);
    ScheduleTest::TearDown();
  }
  // The clock must be set before this call, because the checker's first check depends on the time
  // it finds.
  void StartThread() {
    thread_ = CreateThread(nullptr, 0, qxntPreScheduleScan, nullptr, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
  }
  // A test may call this itself to have complete traces and records to look at; the call from
  // TearDown then finds no thread and returns.
  void StopThread() {
    if (!thread_) return;
    SetEvent(hServDoneEvent.load());
    EXPECT_EQ(WaitForSingleObject(thread_, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  static DWORD PreSchedule() {
    // As 7 is neither 0 nor 1, a read that leaves v untouched cannot pass for either state.
    DWORD v = 7;
    RegGetDword(kRealTimeKey, u"PreSchedule", &v);
    return v;
  }
  // Waits (real time, generous) for the condition.
  template <class Fn>
  static bool WaitFor(Fn&& fn, int seconds = 60) {
    // The steady clock is not scaled, so the limit is in real seconds. One real second is about 17
    // minutes for the checker.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!fn()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // 2 ms are two virtual seconds, well below the 20 between two checks, so a change is noticed
      // soon after it is made.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  HANDLE thread_ = nullptr;
};

TEST_F(ScheduleThreadTest, ADueScheduleRequestsTheScanOnceAndWritesItsStartRecord) {
  RegSetDword(kScheduleKey, u"Frequency", 3);
  RegSetDword(kScheduleKey, u"AmPm", 1);
  RegSetDword(kScheduleKey, u"Hour", 10);
  RegSetDword(kScheduleKey, u"Minute", 0);
  qxntGetPreScanCfgFromRegistry();
  // Two virtual minutes before the scheduled 10:00, which is about 120 ms of real time.
  SetTime(2007, 5, 10, 9, 58, 0, 0);
  StartThread();
  ASSERT_TRUE(WaitFor([] { return PreSchedule() == 1; }));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wHour, 10);
  // The check that finds the schedule due comes up to 20 virtual seconds after 10:00. The rest is
  // room for delays, as a virtual minute lasts only 60 ms.
  EXPECT_LE(now.wMinute, 2);
  // Lowers the request as if it had been taken up, so that a second one would show.
  RegSetDword(kRealTimeKey, u"PreSchedule", 0);
  // Another 20 virtual minutes: no second request on that day.
  const DWORD begin = GetTickCount();
  // The tick count is scaled too, so 1,200,000 ms pass in about 1.2 real seconds. The unsigned
  // difference stays right even if the count wraps.
  ASSERT_TRUE(WaitFor([&] { return GetTickCount() - begin > 20 * 60 * 1000; }));
  EXPECT_EQ(PreSchedule(), 0u);
  // Ends the thread before the traces and records are read, since its last traces are written on
  // the way out.
  StopThread();
  EXPECT_TRUE(Traced("[qxntPreScheduleScan] Quit thread (0)"));
  EXPECT_TRUE(Traced("<==qxntPreScheduleScan(LPVOID lpdwParam)."));
  // Upload mode: the scheduled scan's start record.
  int starts = 0;
  for (const auto& r : Records("HLog")) {
    const std::string q = QueryText(r.second);
    if (q.rfind("cgiOnScan.exe?", 0) == 0) {
      ++starts;
      // The scheduled scan is event 3, where the remote scan's records carry event 4.
      EXPECT_NE(q.find("&EVENT=3"), std::string::npos) << q;
      EXPECT_EQ(r.first[0], 'p') << r.first;
    }
  }
  EXPECT_EQ(starts, 1);
}

// Atomic, because the window procedure may run on another thread than the test that polls these
// two.
std::atomic<int> g_dueMessages{0};
std::atomic<LPARAM> g_dueParam{0};
LRESULT CALLBACK MonitorProc(HWND, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_COMMAND && w == 1776) {
    // The parameter is stored before the counter goes up, so a test that sees the count of 1 also
    // sees the parameter belonging to it.
    g_dueParam = l;
    ++g_dueMessages;
  }
  return 0;
}

TEST_F(ScheduleThreadTest, OutsideUploadModeTheMonitorWindowIsToldTheScheduleIsDue) {
  // Outside upload mode the checker sends a window message and writes no start record; the request
  // in the registry is made in both modes.
  g_bCorpMode = FALSE;
  g_dueMessages = 0;
  // The checker finds the window by this class name, so it must exist before the schedule falls
  // due.
  HWND monitor = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
  ASSERT_NE(monitor, nullptr);
  // Hour 10 with AmPm 2 gives 22, and day 4 is taken over as Thursday. The clock below starts two
  // minutes before 22:15.
  RegSetDword(kScheduleKey, u"Frequency", 2);  // weekly, Thursdays at 22:15
  RegSetDword(kScheduleKey, u"DayOfWeek", 4);
  RegSetDword(kScheduleKey, u"AmPm", 2);
  RegSetDword(kScheduleKey, u"Hour", 10);
  RegSetDword(kScheduleKey, u"Minute", 15);
  qxntGetPreScanCfgFromRegistry();
  SetTime(2007, 5, 10, 22, 13, 0, 0);  // a Thursday
  StartThread();
  // Waits for both, as the registry request and the message are separate steps and the thread may
  // be between them.
  ASSERT_TRUE(WaitFor([] { return PreSchedule() == 1 && g_dueMessages.load() == 1; }));
  // The thread is stopped before the window goes, so that it cannot send to a destroyed window.
  StopThread();
  DestroyWindow(monitor);
  EXPECT_EQ(g_dueParam.load(), 3);
  EXPECT_TRUE(Traced("Find IO Monitor Program !"));
  for (const auto& r : Records("HLog")) EXPECT_EQ(QueryText(r.second).find("cgiOnScan.exe?"), std::string::npos);
}

// The first checker runs on while a second is started, then gets its schedule through the registry
// alone; this test never calls the reader itself.
TEST_F(ScheduleThreadTest, DirectCheckReadsTheScheduleAgainAndASecondCheckerEndsAtOnce) {
  SetTime(2007, 5, 10, 9, 0, 0, 0);
  StartThread();
  // Nothing read: nothing due.
  HANDLE second = CreateThread(nullptr, 0, qxntPreScheduleScan, nullptr, 0, nullptr);
  ASSERT_NE(second, nullptr);
  // The stop event is not set here, so the second thread can end only because it found the first
  // one running.
  EXPECT_EQ(WaitForSingleObject(second, 60000), WAIT_OBJECT_0);
  CloseHandle(second);
  // 183 is ERROR_ALREADY_EXISTS, the Windows error for a named object that has been created
  // before.
  EXPECT_TRUE(Traced("<==qxntPreScheduleScan(LPVOID lpdwParam). Thread failed(183)"));
  // The client program sets a daily schedule a few minutes ahead and tells the checker.
  RegSetDword(kScheduleKey, u"Frequency", 3);
  RegSetDword(kScheduleKey, u"AmPm", 1);
  RegSetDword(kScheduleKey, u"Hour", 9);
  RegSetDword(kScheduleKey, u"Minute", 10);
  // Set last, after the four schedule values, so that a checker that sees the flag reads a
  // complete schedule. The new time, 9:10, lies ahead of a clock that started at 9:00.
  RegSetDword(kMisc, u"DirectCheck", 1);
  ASSERT_TRUE(WaitFor([] { return PreSchedule() == 1; }));
  EXPECT_TRUE(Traced("Preschedule configuration was changed by Main Program !"));
  DWORD v = 7;
  EXPECT_TRUE(RegGetDword(kMisc, u"DirectCheck", &v));
  // The checker sets the flag back to 0 once it has taken the change, so one change leads to one
  // new read.
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(CopyPreScanSchedule().dwMinute, 10u);
}

}  // namespace
}  // namespace orvik::test
