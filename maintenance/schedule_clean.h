// Schedule clean: a full cleanup-tool run each time the interval of the "Schedule Clean" key
// has passed since the start of the current interval, and the thread that waits for it,
// following interval changes through registry notification.
#pragma once

#include "win32/windows.h"

#define ORVIK_SCHEDULE_CLEAN_KEY u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Schedule Clean"
inline constexpr const WCHAR* kScheduleCleanKey = ORVIK_SCHEDULE_CLEAN_KEY;

// Seconds until the next scheduled run (0: due now), or -1 when there is no schedule (no key,
// or "ScheduleCleanInterval" 0 or missing). A missing "LastCleanTime" is set to now, so the
// interval starts now; one that lies ahead of the clock (the clock was set back) is set to now
// as well, so a clock set back never postpones the run beyond one interval.
LONGLONG GetScheduleCleanWait();
// The time-out of one wait for a remaining wait in seconds: INFINITE for -1, else the wait in
// milliseconds, or, for a wait longer than kScheduleCleanPieceMs, one piece of it (*piece set),
// after which the wait is computed again. A time-out is a 32-bit count of milliseconds, and
// INFINITE one of its values: an interval of 71583 minutes or more would otherwise wrap round
// to an early run, or wait for ever.
inline constexpr LONGLONG kScheduleCleanPieceMs = 60LL * 60 * 1000;
DWORD ScheduleCleanTimeout(LONGLONG wait, bool* piece);
// The scheduled run: a full cleanup launch, then "LastCleanTime" = now.
void DoScheduleClean();
// The schedule-clean thread (one instance, mutex "VNCE_ORVIK_SCHECLN_MUTEX"); ends on
// hServDoneEvent.
DWORD WINAPI ScheduleCleanThread(LPVOID unused);
