// Stand-ins for the subsystems the service spine calls before they exist. Each does nothing
// and answers what lets start-up and stop go on; each entry goes away when its subsystem
// lands and service_main includes the real header instead.
//
//   ConnLog / LogAction       connection log: writes nothing yet
//   IPCRcvCallback            IPC command channel: ignores every record (0)
//   InitQSCLIB                cleanup tool library: answers true, records no versions
//   QuitQSCLIB                cleanup tool library: nothing
//   DumpSpyware               cleanup tool: no run, answers 0
//   LaunchQSC                 cleanup launch policy: no run
//   WaitForQSCLaunchEventThread  cleanup launch event thread: ends at once
//   g_bQSCVirusPending/g_bQSCSpywarePending  the request flags are real (set by the detection
//                             handler); nothing reads them yet
//   g_csQSCLaunch             the launch lock itself is real (service_main creates it)
//   g_hQSCLaunchEvent         stays null until its thread creates it
//   ResetPreScanSchedule      scheduled scan: there is no schedule record yet
//   qxntGetPreScanCfgFromRegistry  scheduled scan: reads no schedule
//   qxntPreScheduleScan       schedule checker: ends at once
//   ScheduleCleanThread       schedule clean: ends at once
//   TimerThread               cleanup-launch timer: ends at once
//   ScheduleScanThread        scheduled scan: scans nothing and ends as a finished scan does
//                             ("StopSchedule" and "PreSchedule" = 0, g_bStopSchedule cleared,
//                             hScheduleThread closed and cleared), so later requests start again
//   StopBrxNT                 companion processes: nothing
//   WaitForBrxNTShutdown      companion processes: returns at once
//   g_hCountSemaphore         companion count semaphore: stays null
//   ResetCompanionEvents      companion events: nothing
//   StartPopsnare/StopPopsnare  mail-scan companion: nothing
//   ShutdownScanHandler       shutdown boot-sector scan: passes the event on (FALSE)
//   EncryptSuspectThread      quarantine encryption worker: ends at once
//   QxEncrypt                 in-place encryption: encrypts nothing, answers 0
#include "service/pending.h"

#include "config/realtime_config.h"
#include "platform/helpers.h"
#include "service/realtime.h"

ConnLog::ConnLog() = default;
ConnLog::~ConnLog() = default;
void ConnLog::LogAction(LPCWSTR, LPCWSTR) {}

int IPCRcvCallback(void*) { return 0; }

CRITICAL_SECTION g_csQSCLaunch;
std::atomic<BOOL> g_bQSCVirusPending{FALSE};
std::atomic<BOOL> g_bQSCSpywarePending{FALSE};
HANDLE g_hQSCLaunchEvent = nullptr;
bool InitQSCLIB() { return true; }
void QuitQSCLIB() {}
int DumpSpyware() { return 0; }
void LaunchQSC(DWORD) {}
DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID) { return 0; }

void ResetPreScanSchedule() {}
void qxntGetPreScanCfgFromRegistry() {}
DWORD WINAPI qxntPreScheduleScan(LPVOID) { return 0; }
DWORD WINAPI ScheduleCleanThread(LPVOID) { return 0; }
DWORD WINAPI TimerThread(LPVOID) { return 0; }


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

HANDLE g_hCountSemaphore = nullptr;
void ResetCompanionEvents() {}
void StartPopsnare() {}
void StopPopsnare() {}
void StopBrxNT() {}
void WaitForBrxNTShutdown() {}

BOOL WINAPI ShutdownScanHandler(DWORD) { return FALSE; }

DWORD WINAPI EncryptSuspectThread(LPVOID) { return 0; }
int QxEncrypt(LPCWSTR) { return 0; }

