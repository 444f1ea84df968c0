// The service's side of the service control manager: the status record, status reports with
// check points, the control handler and the image-path check.
#pragma once

#include <atomic>

#include "win32/windows.h"

// From RegisterServiceCtrlHandlerW; null until then.
extern SERVICE_STATUS_HANDLE sshStatusHandle;
// The record of the last report (type SERVICE_WIN32_OWN_PROCESS).
extern SERVICE_STATUS ssStatus;
// The state ReportProgress reports (initially START_PENDING) and its check-point counter.
extern std::atomic<DWORD> g_dwCurrentState;
extern std::atomic<DWORD> g_dwCheckPoint;

// Fills the record and calls SetServiceStatus; a failed report signals hServDoneEvent.
BOOL ReportStatusToSCMgr(DWORD currentState, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint);
// Reports the current state with the next odd check point and a 3000 ms wait hint.
BOOL ReportProgress();
// Set by start-up once a stop can be honoured (hServDoneEvent exists): START_PENDING reports
// then accept stop and shutdown, so that a long start (drivers, a large pattern) can be given
// up. Cleared when the service runs.
extern std::atomic<bool> g_bStopWhileStarting;
// The RUNNING report of the end of start-up (check point 0, no wait hint). FALSE without a
// report when a stop arrived while the service was starting, and when the report fails.
BOOL ReportRunning();
// True once a stop or shutdown arrived while the service was starting: the current state is
// then STOP_PENDING, which the progress reports carry.
bool StopRequestedWhileStarting();
// Stop and shutdown signal hServDoneEvent (a stop while starting also turns the current state
// to STOP_PENDING); every other control answers RUNNING.
void WINAPI ServiceCtrlHandler(DWORD control);
// Puts the service's registry image path in double quotes when it is not quoted.
void CheckServiceReg(LPCWSTR serviceName);

// Progress reports of a pending state while a step that can take long runs: a thread of its
// own reports the next check point every second, well inside the 3000 ms wait hint, so that no
// controller gives up on a start or stop that is making progress. The reports stop when End is
// called (or the object goes), when the state is no longer pending, and after limitMs.
class PendingProgress {
 public:
  explicit PendingProgress(ULONGLONG limitMs) : limit_ms_(limitMs) {}
  PendingProgress(const PendingProgress&) = delete;
  PendingProgress& operator=(const PendingProgress&) = delete;
  ~PendingProgress() { End(); }
  void Begin();
  void End();

 private:
  static DWORD WINAPI Run(LPVOID self);
  ULONGLONG limit_ms_;
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};
