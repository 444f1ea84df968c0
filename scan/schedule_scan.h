// The prescheduled scan's schedule: read from "Prescheduled Scan Configuration", checked about
// every 20 seconds by qxntPreScheduleScan, which requests the scan through "PreSchedule" = 1 in
// the real-time key when it falls due. The scan itself is ScheduleScanThread (remote_scan.h),
// started by the settings reader on that request.
//
// When a scan falls due. The rule gives an occurrence on every day it matches (any day when
// daily, the day of the week when weekly, the day of the month when monthly -- a 31st never in
// a shorter month, no moving to its last day) at the hour and minute. A check is due when an
// occurrence lies after the previous check and not after now, and that occurrence has not been
// requested yet. Checked every 20 seconds, that is the check in the occurrence's minute; beyond
// it:
//   - an occurrence the thread did not see in its minute (a loaded machine, a suspended host, a
//     clock set forward past it) is requested late, once, at the next check: only the latest
//     occurrence since the previous check counts;
//   - a clock set back over an occurrence already requested does not request it again (a clock
//     set back an hour at 12:30 does not scan again at 12:00);
//   - the first check after the schedule thread starts asks only for the occurrence of its own
//     minute: a service started after the time does not catch a day up.
#pragma once

#include "win32/windows.h"

inline constexpr DWORD kScheduleNever = 0;
inline constexpr DWORD kScheduleDaily = 1;
inline constexpr DWORD kScheduleWeekly = 2;
inline constexpr DWORD kScheduleMonthly = 3;

// The schedule in force (all 0 at start: nothing is due until a schedule has been read).
struct PreScanSchedule {
  DWORD dwFrequency;   // kSchedule*
  DWORD dwHour;        // 0-23, local time
  DWORD dwMinute;      // 0-59
  DWORD dwDayOfMonth;
  DWORD dwDayOfWeek;   // 0 Sunday ... 6 Saturday
};

// What the checks remember between them. Minutes are counted in local time from 1601-01-01.
struct ScheduleCheckState {
  bool checked = false;           // a check was made
  LONGLONG lastCheckMinute = 0;   // the minute of the previous check
  bool fired = false;             // an occurrence was requested
  LONGLONG firedMinute = 0;       // the minute of the last occurrence requested
};

// The schedule of the service, and a copy of it.
extern PreScanSchedule g_PreScanSchedule;
PreScanSchedule CopyPreScanSchedule();
// Sets the schedule to all 0 and forgets the checks made.
void ResetPreScanSchedule();
// Reads the schedule from the registry; a missing key leaves the schedule as it is.
void qxntGetPreScanCfgFromRegistry();
// Whether the schedule falls due at local time now, by the rules above; a due answer marks the
// occurrence as requested in state.
bool IsScheduleDueAt(const PreScanSchedule& schedule, const SYSTEMTIME& now, ScheduleCheckState* state);
// IsScheduleDueAt for the service's schedule and the local time, with the service's state.
bool IsScheduleDue();
// The schedule checker, for the life of the service (ends when hServDoneEvent is set).
DWORD WINAPI qxntPreScheduleScan(LPVOID unused);
