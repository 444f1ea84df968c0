// The process entry and service_main: the fixed order in which the service brings its
// subsystems up, waits for the stop signal and takes them down, with the registry markers
// that sibling components watch.
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "cleanup/qsc_launch.h"
#include "companion/companion_process.h"
#include "companion/ipc.h"
#include "companion/ipc_command.h"
#include "config/corp_info.h"
#include "config/scan_config.h"
#include "detect/conn_log.h"
#include "exclusions/exception_list.h"
#include "maintenance/patterns.h"
#include "maintenance/quarantine.h"
#include "platform/helpers.h"
#include "scan/shutdown_scan.h"
#include "service/control.h"
#include "service/outside.h"
#include "service/pending.h"
#include "service/realtime.h"
#include "service/service.h"
#include "trace/trace.h"

std::atomic<HANDLE> hServDoneEvent{nullptr};
WCHAR g_szProgramFolder[MAX_PATH] = {};
WCHAR g_szSuspectFolder[MAX_PATH] = {};
BOOL g_bServerProduct = FALSE;
std::atomic<DWORD> g_dwPlugInCtrlFlag{0};
BOOL g_bAlreadySentNeedRebootLog = FALSE;
std::atomic<BOOL> g_bServiceStopping{FALSE};
WCHAR g_szExcel97StartPath[MAX_PATH] = {};
WCHAR g_szExcel95StartPath[MAX_PATH] = {};
DWORD g_hIPC = 0;

namespace {

constexpr UINT kMsgRealTimeReady = 3024;  // to the monitor: real-time start-up is complete
// How long the final clean-up waits for the workers (they end on hServDoneEvent), and the
// longest stretch of that wait without a STOP_PENDING report (well inside its 3 s wait hint).
constexpr DWORD kWorkerWaitMs = 60000;
constexpr DWORD kWorkerWaitSliceMs = 1000;
// Further attempts, one second apart, when the STOPPED report fails.
constexpr int kStoppedReportRetries = 60;

std::mutex g_workerLock;
std::vector<HANDLE> g_workers;
// Set when service_main has finished, so that the process entry does not end the process
// (and run its static destructors) under a clean-up still in progress.
HANDLE g_hServiceMainDone = nullptr;
std::atomic<bool> g_serviceMainEntered{false};

void TraceLocalTime(const WCHAR* format) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  DebugTrace(1, format, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// Program folder + relative name, cut to MAX_PATH.
void ProgramPath(WCHAR* out, const WCHAR* relative) {
  StringCchCopyW(out, MAX_PATH, g_szProgramFolder);
  StringCchCatW(out, MAX_PATH, relative);
}

void EnsureProgramSubFolder(const WCHAR* relative) {
  WCHAR path[MAX_PATH];
  ProgramPath(path, relative);
  EnsureFolder(path, TRUE);
}

void DisableImeForProcess(HMODULE* loaded) {
  *loaded = nullptr;
  HMODULE imm = GetModuleHandleW(u"Imm32.dll");
  if (!imm) imm = *loaded = LoadLibraryW(u"Imm32.dll");
  if (!imm) return;
  typedef BOOL(WINAPI * PFN_DISABLE)(DWORD);
  static PFN_DISABLE disable = GetProcAs<PFN_DISABLE>(imm, "ImmDisableIME");
  if (disable) disable(static_cast<DWORD>(-1));
}

// Reads an Excel install root value (at most 260 bytes), appends the start-up folder and
// stores its short path.
void ReadExcelStartPath(const WCHAR* key, const WCHAR* value, const WCHAR* tail, WCHAR* out, const WCHAR* trace) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  WCHAR root[MAX_PATH + 1] = {};
  DWORD type = 0, size = MAX_PATH;  // bytes
  LONG r = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<LPBYTE>(root), &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return;
  root[MAX_PATH / sizeof(WCHAR)] = 0;
  WCHAR path[MAX_PATH];
  StringCchCopyW(path, MAX_PATH, root);
  StringCchCatW(path, MAX_PATH, tail);
  const DWORD n = GetShortPathNameW(path, out, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) out[0] = 0;
  DebugTrace(5, trace, out);
}

void StartWorker(LPTHREAD_START_ROUTINE routine, const WCHAR* okTrace, const WCHAR* failTrace) {
  HANDLE h = CreateServiceWorker(routine, nullptr, nullptr);
  if (h) {
    DebugTrace(1, okTrace);
    CloseHandle(h);
  } else {
    DebugTrace(1, failTrace, GetLastError());
  }
}

void RegisterWatchDog() {
  DWORD onOff = ReadRegDword(nullptr, u"WatchDogOnOff");
  if (onOff == 0) {
    WCHAR ini[MAX_PATH];
    ProgramPath(ini, u"vtascan.ini");
    DebugTrace(1, u"[service_main] Get vtascan.ini from %s @2", ini);
    onOff = GetPrivateProfileIntW(u"Global Setting", u"WatchDogOnOff", 1, ini);
    WriteRegDword(nullptr, u"WatchDogOnOff", onOff, TRUE);
  }
  if (onOff == 1) {
    const int r = C_RegWatchDog_Vta();
    DebugTrace(1, u"C_RegWatchDog_Vta(),ret code = %d", r);
  }
}

void CloseAndClear(HANDLE* h) {
  if (*h) {
    CloseHandle(*h);
    *h = nullptr;
  }
}

// Progress of the start-up while it runs steps that can take long (the Sleep before the
// plug-in start, three kernel drivers of about a second each, the engine's pattern load, which
// may take tens of seconds for a large pattern): a thread of its own reports the next check
// point every second, well inside the 3000 ms wait hint, so that no controller gives up on a
// start that is making progress. The reports stop when the start-up ends them, and after
// kStartProgressLimitMs: a start-up hung for that long lets the controllers' wait run out.
class StartProgress {
 public:
  StartProgress() = default;
  StartProgress(const StartProgress&) = delete;
  StartProgress& operator=(const StartProgress&) = delete;
  ~StartProgress() { End(); }

  void Begin() {
    if (thread_) return;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return;  // start-up goes on with its own reports only
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    if (!thread_) CloseAndClear(&stop_);
  }

  void End() {
    if (!thread_) return;
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseAndClear(&thread_);
    CloseAndClear(&stop_);
  }

 private:
  static constexpr DWORD kPeriodMs = 1000;
  static constexpr ULONGLONG kStartProgressLimitMs = 30ull * 60 * 1000;

  static DWORD WINAPI Run(LPVOID self) {
    auto* me = static_cast<StartProgress*>(self);
    const ULONGLONG begin = GetTickCount64();
    while (WaitForSingleObject(me->stop_, kPeriodMs) == WAIT_TIMEOUT) {
      if (GetTickCount64() - begin > kStartProgressLimitMs) break;
      const DWORD state = g_dwCurrentState.load();
      if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) break;
      if (!ReportProgress()) break;
    }
    return 0;
  }

  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};

// Start-up up to the wait. Returns how service_main goes on.
enum class Exit { CleanUp, Stop, Wait };

// True when the folder holds virus pattern files although none passes the pattern check: they
// are damaged, not missing. Real time then starts, so that the engine's pattern-error recovery
// deletes them one after another and, with none left, the start-up fails and says so; running
// without real time would leave a service that reports itself started and protects nothing.
bool HoldsDamagedVirusPattern(LPCWSTR folder) {
  std::string narrow;
  if (WStringToString(folder, narrow) != 0) return false;
  PatternFileEntry entry{};
  if (ZVGetLastPattern(narrow.c_str(), nullptr, &entry, 0) != 0) return false;
  DebugTrace(1, u"[service_main] Pattern file %hs fails the pattern check.", entry.szName);
  return true;
}

Exit StartUp(ConnLog& connLog) {
  StartProgress progress;
  sshStatusHandle = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
  if (!sshStatusHandle) return Exit::CleanUp;

  InitializeCriticalSection(&g_csIOT);
  InitializeCriticalSection(&g_csQSCLaunch);

  WriteRegDword(u"Misc.", u"IOTBlock", 1, TRUE);

  if (HWND console = GetConsoleWindowHandle()) {
    if (HMENU menu = GetSystemMenu(console, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_GRAYED | MF_DISABLED);
  }

  ssStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ssStatus.dwServiceSpecificExitCode = 0;
  if (!ReportProgress()) return Exit::CleanUp;
  progress.Begin();

  Sleep(1000);

  if (!plgin_ApiInit()) return Exit::CleanUp;

  WCHAR folder[MAX_PATH];
  StringCchCopyW(folder, MAX_PATH, g_szProgramFolder);
  const size_t len = wcslen(folder);
  if (len == 0 || folder[len - 1] != u'\\') StringCchCatW(folder, MAX_PATH, u"\\");
  if (GetPatternFileNumber(folder) <= 0 && !HoldsDamagedVirusPattern(folder)) {
    // No pattern file at all: bit 0 stays clear and the service runs without real time.
    WriteRegString(u"Misc.", u"EngineZipVer", u"0.00.0000", 1);
    WriteRegDword(u"Misc.", u"PatternVer", 0, TRUE);
    WriteRegDword(u"Misc.", u"PatternVer1", 0, TRUE);
    WriteRegDword(u"Misc.", u"SpyPatternVer", 0, TRUE);
    WriteRegDword(u"Misc.", u"InternalPatternVer", 0, TRUE);
    WriteRegDword(u"Misc.", u"RTAbnormal", 1, TRUE);
  } else {
    g_dwPlugInCtrlFlag = plgin_MainGetCtrlFlag(1);
  }

  connLog.LogAction(u"Realtime Scan", u"Started.");

  g_hIPC = VIPC_Init(IPCRcvCallback, 0, "RT");
  if (g_hIPC) VIPC_ReceiveStart(2, g_hIPC);

  InitQSCLIB();
  DumpSpyware();

  WriteRegDword(u"QSC Status", u"Status", 0, TRUE);
  g_bAlreadySentNeedRebootLog = ReadRegDword(u"QSC Status\\SendLogOnce", u"AlreadySent") == 1;
  DebugTrace(5, u"[service_main] g_bAlreadySentNeedRebootLog=%d", g_bAlreadySentNeedRebootLog);

  InitExceptionList(g_pRemoteExceptionList);
  InitExceptionList(g_pScheduleExceptionList);
  InitExceptionList(g_pRealTimeExceptionList);

  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return Exit::CleanUp;
  hServDoneEvent = done;
  g_bStopWhileStarting = true;  // a stop from here on is honoured (the event exists)

  ResetCompanionEvents();
  InitCommonControls();
  ReportProgress();
  qxntReadCorpInfo();

  // A stop that came before real time starts: it is not started (the stop sequence finds
  // nothing of it to take down).
  if (StopRequestedWhileStarting()) {
    DebugTrace(1, u"[service_main] Stop requested during start-up");
    return Exit::Stop;
  }
  if (!qxntStart(TRUE)) return Exit::CleanUp;
  // A stop that came while real time started: the rest of the start-up is skipped and the stop
  // sequence takes real time down again.
  if (StopRequestedWhileStarting()) {
    DebugTrace(1, u"[service_main] Stop requested during start-up");
    return Exit::Stop;
  }

  ReportProgress();
  if (HWND monitor = FindWindowW(u"BRXNTMONCLASS", nullptr)) SendMessageW(monitor, kMsgRealTimeReady, 0, 0);

  g_szExcel97StartPath[0] = 0;
  g_szExcel95StartPath[0] = 0;
  ReadExcelStartPath(u"SOFTWARE\\Microsoft\\Office\\8.0\\Excel\\InstallRoot", u"path", u"\\XLStart",
                     g_szExcel97StartPath, u"Excel97 = %s");
  ReadExcelStartPath(u"SOFTWARE\\Microsoft\\Microsoft Office\\95\\InstallRoot", nullptr, u"\\Excel\\XLStart",
                     g_szExcel95StartPath, u"Excel95 = %s");

  if (!ReportProgress()) return Exit::Stop;

  SetConsoleCtrlHandler(ShutdownScanHandler, TRUE);
  ReportProgress();

  if (!g_bCorpMode) EnsureProgramSubFolder(u"suspect\\");

  ReportProgress();
  DebugTrace(1, u"Start running ...");
  WriteRegDword(u"Misc.", u"Running", 1, TRUE);

  progress.End();  // no START_PENDING report may follow the RUNNING one
  if (!ReportRunning()) {
    if (StopRequestedWhileStarting()) DebugTrace(1, u"[service_main] Stop requested during start-up");
    return Exit::Stop;
  }

  CheckServiceReg(kServiceName);
  WriteRegDword(u"Misc.", u"StartUpApplyOpp", 1, TRUE);
  StartPopsnare();

  StartWorker(EncryptSuspectThread, u"CreateThread (suspect) OK.", u"CreateThread (suspect) failed,error = %d");
  StartWorker(DeleteUnusedPatternThread, u"CreateThread (delete unused pattern) OK.",
              u"CreateThread (delete unused pattern) failed,error = %d");
  StartWorker(WaitForQSCLaunchEventThread, u"CreateThread (wait for QSC Launch) OK.",
              u"CreateThread (wait for QSC Launch) failed,error = %d");

  RegisterWatchDog();

  DebugTrace(6, u"LaunchQSC at start-up");
  LaunchQSC(3);
  DebugTrace(6, u"hServDoneEvent = %x", static_cast<DWORD>(reinterpret_cast<UINT_PTR>(hServDoneEvent.load())));
  return Exit::Wait;
}

void StopSequence() {
  DebugTrace(1, u"[service_main] Enter SERVICE_UPDATE---(1)");
  g_dwCheckPoint = 0;
  g_dwCurrentState = SERVICE_STOP_PENDING;
  if (!ReportProgress()) DebugTrace(1, u"[service_main] SERVICE_UPDATE failed---(1)");

  // hServDoneEvent and the launch event stay open until the workers that wait on them have
  // ended (final clean-up); the count semaphore is waited on by nobody here.
  CloseAndClear(&g_hCountSemaphore);

  DebugTrace(1, u"[service_main] Enter SERVICE_UPDATE---(2)");
  if (!ReportProgress()) DebugTrace(1, u"[service_main] SERVICE_UPDATE failed---(2)");

  DebugTrace(1, u"[servive_main] Enter qxntEnd...");
  if (!qxntEnd(TRUE)) DebugTrace(1, u"[service_main] qxntEnd failed!");

  QuitQSCLIB();
  if (g_hIPC) {
    VIPC_ReceiveStop(g_hIPC);
    VIPC_DeInit(&g_hIPC);
  }
  StopPopsnare();
  const int r = C_UnRegWatchDog_Vta();
  DebugTrace(1, u"UnRegWatchDog_Vta(),ret code = %d", r);
}

void FinalCleanUp(std::unique_ptr<ConnLog>& connLog, bool criticalSections) {
  ResetCompanionEvents();

  WriteRegDword(u"Misc.", u"Running", 0, TRUE);
  WriteRegDword(nullptr, u"Remote", 0, TRUE);
  WriteRegDword(nullptr, u"StopRemote", 0, TRUE);
  WriteRegDword(nullptr, u"PreSchedule", 0, TRUE);
  WriteRegDword(nullptr, u"StopSchedule", 0, TRUE);
  ReportProgress();

  DeinitExceptionList(g_pRemoteExceptionList);
  DeinitExceptionList(g_pScheduleExceptionList);
  DeinitExceptionList(g_pRealTimeExceptionList);

  plgin_ApiDeInit();

  DebugTrace(1, u"[service_main] Enter SERVICE_UPDATE---(3)");
  ReportProgress();
  DebugTrace(1, u"Try to close.");
  for (int i = 0; i < 3; ++i) {
    ReportProgress();
    DebugTrace(1, u".");
  }
  ReportProgress();

  // Every worker waits on hServDoneEvent (or ends on its own): let them finish before the
  // event they wait on goes away, reporting progress meanwhile. A worker that does not end in
  // time keeps the events open, and the locks and the trace library it may still use.
  bool workersEnded = true;
  if (HANDLE done = hServDoneEvent.load()) {
    SetEvent(done);
    workersEnded = WaitForServiceWorkers(kWorkerWaitMs, true);
    if (workersEnded) {
      CloseAndClear(&g_hQSCLaunchEvent);
      hServDoneEvent = nullptr;
      CloseHandle(done);
    }
  }

  TraceLocalTime(u"[Orvik Stop Time] ==  %4d/%2d/%2d  %2d:%2d:%2d");
  connLog->LogAction(u"Realtime Scan", u"Stopped");

  if (sshStatusHandle) {
    DebugTrace(1, u"[service_main] Enter ReportStatusToSCMgr...");
    if (!ReportStatusToSCMgr(SERVICE_STOPPED, NO_ERROR, 0, 0)) {
      DebugTrace(1, u"[service_main] ReportStatusToSCMgr failed!");
      // Until the SCM has STOPPED the dispatcher keeps the process alive: try again a while.
      for (int i = 0; i < kStoppedReportRetries; ++i) {
        Sleep(1000);
        if (ReportStatusToSCMgr(SERVICE_STOPPED, NO_ERROR, 0, 0)) break;
      }
    }
  }

  DebugTrace(1, u"[service_main] Delete critical section");
  ReleaseProcessLocks(criticalSections, workersEnded);
  Sleep(2000);
  if (workersEnded)
    connLog.reset();
  else
    (void)connLog.release();  // a worker may still log; the process is ending
}

}  // namespace

HANDLE CreateServiceWorker(LPTHREAD_START_ROUTINE routine, LPVOID param, LPDWORD threadId, DWORD creationFlags) {
  HANDLE h = CreateThread(nullptr, 0, routine, param, creationFlags, threadId);
  if (!h) return nullptr;
  HANDLE kept = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    std::lock_guard lock(g_workerLock);
    // Workers that have ended are let go here, so a service that runs for months and starts a
    // thread for each cleanup run or scan does not keep a handle of every one.
    std::erase_if(g_workers, [](HANDLE w) {
      if (WaitForSingleObject(w, 0) != WAIT_OBJECT_0) return false;
      CloseHandle(w);
      return true;
    });
    g_workers.push_back(kept);
  }
  return h;
}

bool WaitForServiceWorkers(DWORD timeoutMs, bool reportProgress) {
  std::vector<HANDLE> workers;
  {
    std::lock_guard lock(g_workerLock);
    workers.swap(g_workers);
  }
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  bool all = true;
  size_t i = 0;
  for (; i < workers.size(); ++i) {
    DWORD r = WAIT_TIMEOUT;
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      const DWORD slice = reportProgress && left > kWorkerWaitSliceMs ? kWorkerWaitSliceMs : left;
      r = WaitForSingleObject(workers[i], slice);
      if (r != WAIT_TIMEOUT || slice == left) break;
      ReportProgress();  // still stopping: the SCM hears of it within the wait hint
    }
    if (r != WAIT_OBJECT_0) {
      all = false;
      break;
    }
    CloseHandle(workers[i]);
  }
  if (!all) {
    std::lock_guard lock(g_workerLock);
    g_workers.insert(g_workers.end(), workers.begin() + static_cast<std::ptrdiff_t>(i), workers.end());
  }
  return all;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_serviceMainEntered = true;
  auto connLog = std::make_unique<ConnLog>();
  const Exit exit = StartUp(*connLog);
  if (exit == Exit::Wait) {
    WaitForSingleObject(hServDoneEvent.load(), INFINITE);
    g_bServiceStopping = TRUE;
  }
  if (exit != Exit::CleanUp) StopSequence();
  FinalCleanUp(connLog, sshStatusHandle != nullptr);
  if (g_hServiceMainDone) SetEvent(g_hServiceMainDone);
}

void ReleaseProcessLocks(bool criticalSections, bool workersEnded) {
  if (!workersEnded) return;  // threads that may still run keep what they use
  if (criticalSections) {
    DeleteCriticalSection(&g_csIOT);
    DeleteCriticalSection(&g_csQSCLaunch);
  }
  FreeDebugTrace();
}

int ServiceProcessEntry() {
  HMODULE imm = nullptr;
  DisableImeForProcess(&imm);

  SetProgramModule(GetModuleHandleW(nullptr));
  GetProgramFolder(g_szProgramFolder, MAX_PATH);

  StringCchCopyW(g_szSuspectFolder, MAX_PATH, g_szProgramFolder);
  StringCchCatW(g_szSuspectFolder, MAX_PATH, u"Suspect");
  EnsureFolder(g_szSuspectFolder, TRUE);
  EnsureProgramSubFolder(u"Temp");
  EnsureProgramSubFolder(u"Temp\\PFW");
  EnsureProgramSubFolder(u"Misc");

  WCHAR ini[MAX_PATH] = {};
  GetWindowsDirectoryW(ini, MAX_PATH);
  SplitPath(ini, ini, nullptr, MAX_PATH, 0);
  StringCchCatW(ini, MAX_PATH, u"VtaDebug.ini");
  char iniAnsi[MAX_PATH];
  WideToAnsi(ini, iniAnsi);
  InitDebugTrace(iniAnsi);

  DebugTrace(1, u"Build Version : Vantora ZuviNT 0.05");
  TraceLocalTime(u"[Orvik Start Time : 3.5010] ==  %4d/%2d/%2d  %2d:%2d:%2d");

  g_bServerProduct = IsServerProduct();

  DebugTrace(1, u"Startup Realtime scan service");
  g_hServiceMainDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WCHAR name[] = u"orvik";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  const BOOL result = StartServiceCtrlDispatcherW(table);
  // service_main reports STOPPED before its last clean-up steps; the process ends after them.
  if (g_serviceMainEntered && g_hServiceMainDone) WaitForSingleObject(g_hServiceMainDone, INFINITE);
  if (g_hServiceMainDone) CloseHandle(g_hServiceMainDone);
  if (imm) FreeLibrary(imm);
  return result;
}
