// Stand-ins for the subsystems the service spine calls before they exist. Each does nothing
// and answers what lets start-up and stop go on; each entry goes away when its subsystem
// lands and service_main includes the real header instead.
//
//   ResetPreScanSchedule      scheduled scan: there is no schedule record yet
//   qxntGetPreScanCfgFromRegistry  scheduled scan: reads no schedule
//   qxntPreScheduleScan       schedule checker: ends at once
//   ScheduleScanThread        scheduled scan: scans nothing and ends as a finished scan does
//                             ("StopSchedule" and "PreSchedule" = 0, g_bStopSchedule cleared,
//                             hScheduleThread closed and cleared), so later requests start again
//   ShutdownScanHandler       shutdown boot-sector scan: passes the event on (FALSE)
#include "service/pending.h"

#include "config/realtime_config.h"
#include "platform/helpers.h"
#include "service/realtime.h"


void ResetPreScanSchedule() {}
void qxntGetPreScanCfgFromRegistry() {}
DWORD WINAPI qxntPreScheduleScan(LPVOID) { return 0; }


namespace {
// What a scan thread does at its end: the requests reset, the stop flag cleared and the thread
// handle given up, which marks that no such scan runs.
void EndScanThread(const WCHAR* stopValue, const WCHAR* requestValue, std::atomic<BOOL>& stopFlag,
                   std::atomic<HANDLE>& thread) {
  stopFlag = FALSE;
  WriteRegDword(nullptr, stopValue, 0, FALSE);
  WriteRegDword(nullptr, requestValue, 0, FALSE);
  if (HANDLE h = thread.exchange(nullptr)) CloseHandle(h);
}
}  // namespace

DWORD WINAPI ScheduleScanThread(LPVOID) {
  EndScanThread(u"StopSchedule", u"PreSchedule", g_bStopSchedule, hScheduleThread);
  return 0;
}

BOOL WINAPI ShutdownScanHandler(DWORD) { return FALSE; }

