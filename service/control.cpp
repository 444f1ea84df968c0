// Status reporting and control handling of the service "orvik". Reports come from the
// service_main thread and from the control dispatcher's thread; one lock keeps the shared
// record consistent between filling it and handing it to the SCM.
#include "service/control.h"

#include <mutex>
#include <string>

#include "service/service.h"
#include "trace/trace.h"

SERVICE_STATUS_HANDLE sshStatusHandle = nullptr;
SERVICE_STATUS ssStatus = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::atomic<DWORD> g_dwCurrentState{SERVICE_START_PENDING};
std::atomic<DWORD> g_dwCheckPoint{0};
std::atomic<bool> g_bStopWhileStarting{false};

namespace {
// One lock over filling the record and handing it to the SCM, and over the current state and
// check-point counter that ReportProgress reads: reports from start-up's progress thread, the
// start-up itself and the control handler reach the SCM in the order their check points and
// states were taken.
std::mutex g_statusLock;
constexpr DWORD kProgressWaitHint = 3000;
constexpr DWORD kServiceSpecificExitCode = 1066;
constexpr DWORD kImagePathBytes = 520;

// Under g_statusLock.
BOOL ReportLocked(DWORD currentState, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint) {
  ssStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ssStatus.dwCurrentState = currentState;
  const DWORD stopControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  ssStatus.dwControlsAccepted =
      currentState != SERVICE_START_PENDING ? stopControls : g_bStopWhileStarting.load() ? stopControls : 0;
  ssStatus.dwWin32ExitCode = win32ExitCode;
  ssStatus.dwServiceSpecificExitCode = kServiceSpecificExitCode;
  ssStatus.dwCheckPoint = checkPoint;
  ssStatus.dwWaitHint = waitHint;
  return SetServiceStatus(sshStatusHandle, &ssStatus);
}

BOOL AfterReport(BOOL ok, DWORD error) {
  if (!ok) {
    // A service that cannot report its status stops.
    if (HANDLE done = hServDoneEvent.load()) SetEvent(done);
    DebugTrace(1, u"[ReportStatusToSCMgr] SetServiceStatus Failed! Error = %d", error);
  }
  return ok;
}
}  // namespace

BOOL ReportStatusToSCMgr(DWORD currentState, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint) {
  BOOL ok;
  DWORD error;
  {
    std::lock_guard lock(g_statusLock);
    ok = ReportLocked(currentState, win32ExitCode, checkPoint, waitHint);
    error = ok ? 0 : GetLastError();
  }
  return AfterReport(ok, error);
}

BOOL ReportProgress() {
  BOOL ok;
  DWORD error;
  {
    std::lock_guard lock(g_statusLock);
    const DWORD n = g_dwCheckPoint.fetch_add(2);
    ok = ReportLocked(g_dwCurrentState.load(), NO_ERROR, n + 1, kProgressWaitHint);
    error = ok ? 0 : GetLastError();
  }
  return AfterReport(ok, error);
}

BOOL ReportRunning() {
  BOOL ok;
  DWORD error;
  {
    std::lock_guard lock(g_statusLock);
    DWORD starting = SERVICE_START_PENDING;
    if (!g_dwCurrentState.compare_exchange_strong(starting, SERVICE_RUNNING)) return FALSE;  // stopping
    g_bStopWhileStarting = false;
    ok = ReportLocked(SERVICE_RUNNING, NO_ERROR, 0, 0);
    error = ok ? 0 : GetLastError();
  }
  return AfterReport(ok, error);
}

bool StopRequestedWhileStarting() { return g_dwCurrentState.load() == SERVICE_STOP_PENDING; }

void WINAPI ServiceCtrlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      DebugTrace(1, control == SERVICE_CONTROL_STOP ? u"Stop service..." : u"[System shutdown] Stop service...");
      {
        // A stop while the service starts: from now on its progress reports say it stops.
        std::lock_guard lock(g_statusLock);
        DWORD starting = SERVICE_START_PENDING;
        g_dwCurrentState.compare_exchange_strong(starting, SERVICE_STOP_PENDING);
      }
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 1, kProgressWaitHint);
      if (HANDLE done = hServDoneEvent.load()) SetEvent(done);
      break;
    }
    default:
      ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0, 0);
      break;
  }
}

void CheckServiceReg(LPCWSTR serviceName) {
  if (!serviceName) return;
  std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\";
  key += serviceName;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  WCHAR path[MAX_PATH + 1] = {};
  DWORD type = 0, size = kImagePathBytes;
  LONG r = RegQueryValueExW(h, u"ImagePath", nullptr, &type, reinterpret_cast<LPBYTE>(path), &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return;
  path[MAX_PATH] = 0;  // at most 260 characters are kept
  if (path[0] == 0) return;

  DebugTrace(8, u"[CheckServiceReg] Check %s(%s)..", serviceName, path);
  if (path[0] == u'"') return;

  // The quoted text is built without a length limit of its own: the value read holds at most
  // 260 characters, and a cut path would no longer name the executable.
  std::u16string quoted = u"\"";
  quoted += path;
  quoted += u"\"";
  DebugTrace(5, u"[CheckServiceReg] Need to modify %s", quoted.c_str());
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &h, &disposition) != ERROR_SUCCESS)
    return;
  RegSetValueExW(h, u"ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(quoted.c_str()),
                 static_cast<DWORD>((quoted.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(h);
}

namespace {
void CloseAndClearHandle(HANDLE* h) {
  if (*h) {
    CloseHandle(*h);
    *h = nullptr;
  }
}
}  // namespace

void PendingProgress::Begin() {
  if (thread_) return;
  stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_) return;  // the step goes on with its own reports only
  thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  if (!thread_) CloseAndClearHandle(&stop_);
}

void PendingProgress::End() {
  if (!thread_) return;
  SetEvent(stop_);
  WaitForSingleObject(thread_, INFINITE);
  CloseAndClearHandle(&thread_);
  CloseAndClearHandle(&stop_);
}

DWORD WINAPI PendingProgress::Run(LPVOID self) {
  constexpr DWORD kPeriodMs = 1000;
  auto* me = static_cast<PendingProgress*>(self);
  const ULONGLONG begin = GetTickCount64();
  while (WaitForSingleObject(me->stop_, kPeriodMs) == WAIT_TIMEOUT) {
    if (GetTickCount64() - begin > me->limit_ms_) break;
    const DWORD state = g_dwCurrentState.load();
    if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) break;
    if (!ReportProgress()) break;
  }
  return 0;
}
