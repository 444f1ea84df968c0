/*
 * Decides when the prescheduled scan is due and asks for it. The registry reader turns the stored
 * values into a PreScanSchedule, and the checker thread compares that with the local clock in a
 * loop until the service ends. The decision is made in IsScheduleDueAt from its arguments alone:
 * dates become day numbers and times become minutes, so an occurrence and a check compare as plain
 * integers. The schedule and the memory of earlier checks are shared between start-up and the
 * checker thread, under one lock.
 */
#include "scan/schedule_scan.h"

#include <mutex>

#include "config/corp_info.h"
#include "config/scan_config.h"
#include "detect/log_files.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

PreScanSchedule g_PreScanSchedule = {};

namespace {

constexpr UINT kMsgScheduleDue = 1776;
// The lParam of the due message: the scan type of the scheduled scan's detections in the
// monitor's numbering (3 scheduled), passed as a value.
constexpr LPARAM kScheduleDueParam = 3;
constexpr DWORD kCheckWaitMs = 20000;
constexpr DWORD kFiredWaitMs = 60000;
// How far back a check looks for an occurrence it did not see in its minute.
constexpr LONGLONG kLookBackDays = 400;

std::mutex g_scheduleLock;  // the schedule and the check state
ScheduleCheckState g_checkState;

// Days from 1601-01-01 to the date (proleptic Gregorian calendar).
LONGLONG DayNumber(LONGLONG y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and the month formula
  // needs no leap case. 1601-01-01 becomes day 306 of year 1600, era 4: 4 * 146097 + 306 - 584694
  // = 0.
  y -= m <= 2;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + LONGLONG(doe) - 584694;  // 584694: days from 0000-03-01 to 1601-01-01
}

struct Date {
  LONGLONG year;
  unsigned month, day;
};

// The inverse of DayNumber, by the same March-based years. Day 0 gives era 4, day 306 and month
// index 10, which is January; January and February get back the year taken off, hence 1601-01-01.
Date DateOf(LONGLONG dayNumber) {
  const LONGLONG z = dayNumber + 584694;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {LONGLONG(yoe) + era * 400 + (m <= 2), m, d};
}

// 1601-01-01 was a Monday.
DWORD DayOfWeek(LONGLONG dayNumber) { return DWORD(((dayNumber + 1) % 7 + 7) % 7); }

bool RuleMatchesDay(const PreScanSchedule& s, LONGLONG dayNumber) {
  switch (s.dwFrequency) {
    case kScheduleDaily: return true;
    case kScheduleWeekly: return DayOfWeek(dayNumber) == s.dwDayOfWeek;
    case kScheduleMonthly: return DateOf(dayNumber).day == s.dwDayOfMonth;
    default: return false;
  }
}

// Leaves *out alone unless the value is a REG_DWORD of four bytes, so the reader's defaults stand
// for absent or mistyped values.
bool ReadDword(HKEY key, const WCHAR* name, DWORD* out) {
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof v)
    return false;
  *out = v;
  return true;
}

}  // namespace

PreScanSchedule CopyPreScanSchedule() {
  std::lock_guard<std::mutex> lock(g_scheduleLock);
  return g_PreScanSchedule;
}

void ResetPreScanSchedule() {
  std::lock_guard<std::mutex> lock(g_scheduleLock);
  g_PreScanSchedule = {};
  g_checkState = {};
}

void qxntGetPreScanCfgFromRegistry() {
  DebugTrace(5, u"[qxntGetPreScanCfgFromRegistry] Enter...");
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPrescheduledScanKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD v = 0;
    // An absent "Frequency" is a schedule never set up: nothing is due.
    DWORD frequency = kScheduleNever;
    if (ReadDword(key, u"Frequency", &v)) {
      // The stored numbers run the other way from kSchedule*: 3 is daily and 1 monthly, and 0
      // counts as monthly too.
      if (v == 1 || v == 0) frequency = kScheduleMonthly;
      else if (v == 2) frequency = kScheduleWeekly;
      else if (v == 3) frequency = kScheduleDaily;
      else frequency = kScheduleNever;
    }
    if (ReadDword(key, u"Enable", &v) && v == 0) frequency = kScheduleNever;
    DWORD amPm = 1, hour = 1, minute = 1, day = 1, dayOfWeek = 0;
    if (ReadDword(key, u"AmPm", &v)) amPm = v;
    if (ReadDword(key, u"Hour", &v)) hour = v;
    // From the 12-hour clock to 0-23: 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
    if (amPm == 1 && hour == 12) hour = 0;
    else if (amPm == 2 && hour != 12) hour = (hour + 12) % 24;
    if (ReadDword(key, u"Minute", &v)) minute = v;
    if (ReadDword(key, u"DayOfMonth", &v)) day = v;
    if (ReadDword(key, u"DayOfWeek", &v)) {
      if (v == 0) dayOfWeek = 1;
      else if (v <= 6) dayOfWeek = v;
      else dayOfWeek = 0;  // 7 Sunday, above 7 Sunday too
    }
    {
      // Replacing the whole record under the lock keeps the checker from pairing a new hour with
      // an old minute. The check state stays: a time moved from 15:00 to 13:00 after a check at
      // 14:00 requests nothing for 13:00 that day.
      std::lock_guard<std::mutex> lock(g_scheduleLock);
      g_PreScanSchedule = {frequency, hour, minute, day, dayOfWeek};
    }
    DebugTrace(5, u"[Schedule] Frequency = %d", static_cast<int>(frequency));
    DebugTrace(5, u"[Schedule] Hour = %d", static_cast<int>(hour));
    DebugTrace(5, u"[Schedule] Minute = %d", static_cast<int>(minute));
    DebugTrace(5, u"[Schedule] Day = %d", static_cast<int>(day));
    DebugTrace(5, u"[Schedule] DayOfWeek = %d", static_cast<int>(dayOfWeek));
    RegCloseKey(key);
  }
  DebugTrace(5, u"[qxntGetPreScanCfgFromRegistry] Leave...");
}

bool IsScheduleDueAt(const PreScanSchedule& s, const SYSTEMTIME& now, ScheduleCheckState* state) {
  if (!state) return false;
  const LONGLONG today = DayNumber(now.wYear, now.wMonth ? now.wMonth : 1, now.wDay ? now.wDay : 1);
  const LONGLONG nowMinute = today * 1440 + LONGLONG(now.wHour) * 60 + now.wMinute;
  const bool first = !state->checked;
  const LONGLONG previous = state->lastCheckMinute;
  state->checked = true;
  // Recorded before the schedule is validated, so time spent without a valid schedule counts as
  // checked and is not caught up once one is set.
  state->lastCheckMinute = nowMinute;
  if (s.dwFrequency < kScheduleDaily || s.dwFrequency > kScheduleMonthly) return false;
  if (s.dwHour > 23 || s.dwMinute > 59) return false;
  const LONGLONG timeOfDay = LONGLONG(s.dwHour) * 60 + s.dwMinute;
  // The first check, and one after the clock went back, look at their own minute only.
  const LONGLONG after = first || previous >= nowMinute ? nowMinute - 1 : previous;
  // The latest occurrence in (after, now].
  for (LONGLONG day = today; day >= today - kLookBackDays; --day) {
    // Daily at 12:00 with checks at 11:59 and 12:01: after is minute 719 of the day, now is 721,
    // and 720 lies between, so the scan is requested late. The first day whose time is not later
    // than after ends the search.
    const LONGLONG occurrence = day * 1440 + timeOfDay;
    if (occurrence <= after) return false;
    if (occurrence > nowMinute || !RuleMatchesDay(s, day)) continue;
    // Met by the next check in the same minute, since after is then one minute back, and when a
    // clock set back passes the occurrence a second time.
    if (state->fired && state->firedMinute == occurrence) return false;
    state->fired = true;
    state->firedMinute = occurrence;
    return true;
  }
  return false;
}

bool IsScheduleDue() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::lock_guard<std::mutex> lock(g_scheduleLock);
  return IsScheduleDueAt(g_PreScanSchedule, now, &g_checkState);
}

DWORD WINAPI qxntPreScheduleScan(LPVOID) {
  DebugTrace(1, u"==>qxntPreScheduleScan(LPVOID lpdwParam).");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"VNCE_ORVIK_SCHESCAN_MUTEX");
  // Read at once, before a trace can change it: CreateMutexW returns a handle for an existing name
  // too, and only the error code tells that another checker is there.
  const DWORD created = GetLastError();
  if (!mutex || created == ERROR_ALREADY_EXISTS) {
    DebugTrace(1, u"<==qxntPreScheduleScan(LPVOID lpdwParam). Thread failed(%d)",
               static_cast<int>(mutex ? ERROR_ALREADY_EXISTS : created));
    if (mutex) CloseHandle(mutex);
    return 0;
  }
  DWORD result = WAIT_FAILED;
  for (;;) {
    if (ReadRegDword(u"Misc.", u"DirectCheck") == 1) {
      DebugTrace(6, u"Preschedule configuration was changed by Main Program !");
      qxntGetPreScanCfgFromRegistry();
      WriteRegDword(u"Misc.", u"DirectCheck", 0, TRUE);
    }
    DWORD wait = kCheckWaitMs;
    if (IsScheduleDue()) {
      HKEY key = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        const DWORD one = 1;
        RegSetValueExW(key, u"PreSchedule", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(key);
      }
      if (g_bCorpMode.load()) {
        AddOnScanRecord4HTTP(3);
      } else if (HWND w = FindMonitorWindow()) {
        DebugTrace(6, u"Find IO Monitor Program !");
        PostMessageW(w, WM_COMMAND, kMsgScheduleDue, kScheduleDueParam);
      }
      wait = kFiredWaitMs;  // the same minute does not fire twice
    }
    HANDLE done = hServDoneEvent.load();
    // Doubles as the pause between checks. Only a timeout continues the loop; a set event, a
    // failed wait or a null event ends the thread.
    result = done ? WaitForSingleObject(done, wait) : WAIT_FAILED;
    if (result != WAIT_TIMEOUT) break;
  }
  DebugTrace(1, u"[qxntPreScheduleScan] Quit thread (%d)", static_cast<int>(result));
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  DebugTrace(1, u"<==qxntPreScheduleScan(LPVOID lpdwParam).");
  return 0;
}
