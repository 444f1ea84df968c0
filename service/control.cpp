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

namespace {
std::mutex g_statusLock;
constexpr DWORD kProgressWaitHint = 3000;
constexpr DWORD kServiceSpecificExitCode = 1066;
constexpr DWORD kImagePathBytes = 520;
}  // namespace

BOOL ReportStatusToSCMgr(DWORD currentState, DWORD win32ExitCode, DWORD checkPoint, DWORD waitHint) {
  BOOL ok;
  {
    std::lock_guard lock(g_statusLock);
    ssStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    ssStatus.dwCurrentState = currentState;
    ssStatus.dwControlsAccepted =
        currentState == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    ssStatus.dwWin32ExitCode = win32ExitCode;
    ssStatus.dwServiceSpecificExitCode = kServiceSpecificExitCode;
    ssStatus.dwCheckPoint = checkPoint;
    ssStatus.dwWaitHint = waitHint;
    ok = SetServiceStatus(sshStatusHandle, &ssStatus);
  }
  if (!ok) {
    const DWORD error = GetLastError();
    // A service that cannot report its status stops.
    if (HANDLE done = hServDoneEvent.load()) SetEvent(done);
    DebugTrace(1, u"[ReportStatusToSCMgr] SetServiceStatus Failed! Error = %d", error);
  }
  return ok;
}

BOOL ReportProgress() {
  const DWORD n = g_dwCheckPoint.fetch_add(2);
  return ReportStatusToSCMgr(g_dwCurrentState.load(), NO_ERROR, n + 1, kProgressWaitHint);
}

void WINAPI ServiceCtrlHandler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      DebugTrace(1, control == SERVICE_CONTROL_STOP ? u"Stop service..." : u"[System shutdown] Stop service...");
      ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 1, kProgressWaitHint);
      if (HANDLE done = hServDoneEvent.load()) SetEvent(done);
      break;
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
