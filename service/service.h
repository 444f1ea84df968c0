// The service's spine: process-wide state of the service process, the SCM entry point
// service_main with its start-up, stop and clean-up, and the worker threads that wait on the
// stop event.
#pragma once

#include <atomic>

#include "win32/windows.h"

// Manual-reset, unnamed; signalled when the service is to stop. Stays open until every worker
// started through CreateServiceWorker has ended.
extern std::atomic<HANDLE> hServDoneEvent;
// The folder of the executable with a trailing backslash, and its "Suspect" folder.
extern WCHAR g_szProgramFolder[MAX_PATH];
extern WCHAR g_szSuspectFolder[MAX_PATH];
extern BOOL g_bServerProduct;
// Control flags of the main product from the plug-in framework; bit 0: real-time may run.
extern std::atomic<DWORD> g_dwPlugInCtrlFlag;
extern BOOL g_bAlreadySentNeedRebootLog;
// Set as soon as the wait on hServDoneEvent ends.
extern std::atomic<BOOL> g_bServiceStopping;
// Short paths of the Excel 97 and Excel 95 start-up folders, empty when not installed.
extern WCHAR g_szExcel97StartPath[MAX_PATH];
extern WCHAR g_szExcel95StartPath[MAX_PATH];
// The companion IPC library's receiving handle on channel "RT", 0 = none.
extern DWORD g_hIPC;

inline constexpr const WCHAR* kServiceName = u"orvik";

// The process entry: folders, debug trace, then the control dispatcher. Returns the
// dispatcher's result (the process's exit status).
int ServiceProcessEntry();
// The SCM's entry point of the service "orvik"; both arguments are ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Starts a thread as CreateThread does and remembers it, so that the final clean-up can wait
// for it before hServDoneEvent and the events it waits on are closed. The caller may close
// the returned handle at once. creationFlags as CreateThread's (CREATE_SUSPENDED).
HANDLE CreateServiceWorker(LPTHREAD_START_ROUTINE routine, LPVOID param, LPDWORD threadId,
                           DWORD creationFlags = 0);
// Waits up to timeoutMs for every remembered worker; true when all have ended (they are
// forgotten then). With reportProgress, a ReportProgress goes out every second of the wait,
// so a long wait never outlasts the wait hint of the last report.
bool WaitForServiceWorkers(DWORD timeoutMs, bool reportProgress = false);
// The end of the final clean-up: deletes g_csIOT and the launch lock (when service_main made
// them) and unloads the trace library, but only when every worker has ended; otherwise all
// stay for the threads that may still use them (the process is ending).
void ReleaseProcessLocks(bool criticalSections, bool workersEnded);
