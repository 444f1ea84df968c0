// Real-time start-up and shut-down. qxntStart runs on service_main's thread at start-up (1) and
// on the registry watcher's thread on a reload (0); qxntEnd the same way. The engine's state
// is created and destroyed only under g_csIOT, so a scan thread opening or closing its
// manual-scan context never meets a half-initialised or half-closed engine.
#include "service/realtime.h"

#include <algorithm>
#include <new>

#include "cleanup/qsc_launch.h"
#include "config/reg_watch.h"
#include "config/realtime_config.h"
#include "config/settings_io.h"
#include "detect/counters.h"
#include "detect/virus_found.h"
#include "driver/install.h"
#include "driver/iot.h"
#include "driver/version_record.h"
#include "exclusions/spyware_list.h"
#include "maintenance/patterns.h"
#include "maintenance/schedule_clean.h"
#include "platform/helpers.h"
#include "scan/schedule_scan.h"
#include "service/control.h"
#include "service/pending.h"
#include "service/service.h"
#include "trace/trace.h"

// Has to be initialised before the first IotLock. The scan contexts take it while holding their
// own use_ mutex, so code that holds it must not call Open or Close on a context: the two locks
// would then be taken in opposite orders.
CRITICAL_SECTION g_csIOT;
DWORD g_dwLastIOTError = 0;
std::atomic<BOOL> g_bRealTimeEnding{FALSE};
HANDLE g_hRegChangeThread = nullptr;
VirusTypeTableInfo VirusTypeTable = {};
ManualScanContext g_hUpdScanContext;
ManualScanContext g_hRemoteScanContext;
ManualScanContext g_hScheduleScanContext;

namespace {

constexpr DWORD kWatcherWaitMs = 60000;
constexpr DWORD kDefaultExtChars = 2049;

// The engine's codes for a damaged virus pattern file (low 16 bits of the error).
constexpr DWORD kPatternErrors[] = {0xF026, 0xF028, 0xF02F, 0xF030, 0xF031, 0xF032};

bool IsPatternError(DWORD code) {
  return std::find(std::begin(kPatternErrors), std::end(kPatternErrors), code) != std::end(kPatternErrors);
}

class IotLock {
 public:
  IotLock() { EnterCriticalSection(&g_csIOT); }
  ~IotLock() { LeaveCriticalSection(&g_csIOT); }
  IotLock(const IotLock&) = delete;
  IotLock& operator=(const IotLock&) = delete;
};

void StartKernelDrivers() {
  if (IsWinXPOrLater())
    qxxpStartKernelDrivers();
  else
    qxntStartKernelDrivers();
}

// Sets and closes the start-up's event.
void FinishInit(HANDLE& initDone) {
  // The handle is taken by reference and cleared, so a second call does nothing. The event is a
  // manual-reset one and stays set for every thread still waiting on it through a handle of its
  // own.
  if (!initDone) return;
  SetEvent(initDone);
  CloseHandle(initDone);
  initDone = nullptr;
}

// What both failure exits do first: the monitor told, the service told to stop, the event set.
void AnnounceFailure(HANDLE& initDone) {
  // SendMessageW returns only after the monitor has handled the message, so the monitor has the
  // error code before the service is told to stop.
  if (HWND monitor = FindWindowW(u"BRXNTMONCLASS", nullptr))
    SendMessageW(monitor, kMsgRealTimeStartFailed, g_dwLastIOTError, 0);
  if (HANDLE done = hServDoneEvent.load()) SetEvent(done);
  FinishInit(initDone);
}

BOOL FailureExit(HANDLE& initDone) {
  AnnounceFailure(initDone);
  return FALSE;
}

// Clearing bit 0 of the control flag makes a later qxntStart take its early exit, as if real-time
// scanning were off. The answer is TRUE, as in that exit, although the stop event has been set.
BOOL UndeletablePatternExit(HANDLE& initDone) {
  AnnounceFailure(initDone);
  if (IsWinXPOrLater())
    qxxpStopKernelDrivers();
  else
    qxntStopKernelDrivers();
  g_dwPlugInCtrlFlag.fetch_and(~DWORD(1));
  WriteRegDword(u"Misc.", u"IOTBlock", 0, TRUE);
  WriteRegDword(u"Misc.", u"PatternVer", 0, TRUE);
  WriteRegDword(u"Misc.", u"InternalPatternVer", 0, TRUE);
  return TRUE;
}

// Steps 6 and 7: the engine with the virus pattern, deleting damaged pattern files one after
// another while the engine names one. 1 started, 0 failure exit, -1 undeletable-pattern exit.
int InitializeEngine() {
  // Another round follows only after a pattern file was deleted. The loop ends when the engine
  // starts, when the error is not a pattern error, or when no file is named or the named one
  // cannot be deleted.
  for (;;) {
    BOOL ok;
    DWORD error;
    {
      IotLock lock;
      ok = IOT_InitializeDeviceAndScanEngineEx(g_szProgramFolder, fnVirusFound, 0, 2);
      // Read before the lock is left and the registry is written, since either may replace the
      // thread's last error.
      error = GetLastError();
    }
    // Cleared whatever the outcome, so that a failed start does not leave behind the 1 that
    // qxntStart wrote.
    WriteRegDword(u"Misc.", u"IOTBlock", 0, TRUE);
    if (ok) return 1;
    g_dwLastIOTError = error & 0xFFFF;
    DebugTrace(1, u"**!** IOT_InitializeDeviceAndScanEngineEx Failed, Error = %x.", g_dwLastIOTError);
    if (!IsPatternError(g_dwLastIOTError)) {
      DebugTrace(1, u"**!** IOT_InitializeDeviceAndScanEngineEx Failed, Unhandle Error = %x.", g_dwLastIOTError);
      return 0;
    }
    WCHAR path[IOT_PATTERN_PATH_CHARS] = {};
    StringCchCopyW(path, IOT_PATTERN_PATH_CHARS, IOT_GetPatternFileName());
    DebugTrace(1, u"**!** Pattern Error, Path = %s, Error = %x.", path, g_dwLastIOTError);
    if (!path[0] || !DeleteFileW(path)) {
      const DWORD e = path[0] ? GetLastError() : ERROR_FILE_NOT_FOUND;
      DebugTrace(1, u"Delete corrputed pattern file,  error =  %d !!", e);
      return -1;
    }
    DebugTrace(1, u"Delete corrputed pattern file and try again!!");
  }
}

void LoadSpywarePattern() {
  WCHAR path[MAX_PATH] = {};
  GetSpywarePatternName(path, TRUE, MAX_PATH);
  // The default negative list is set up only once the pattern is loaded. A failure is recorded and
  // no more: qxntStart goes on with the virus pattern alone.
  if (IOT_LoadSpecificPattern(0, path)) {
    DebugTrace(9, u">> IOT_LoadSpecificPattern(qxaptn.xxx) OK.");
    InitSpywareDefltNegativList();
    DumpSpywareDefltNegativList();
  } else {
    g_dwLastIOTError = GetLastError();
    DebugTrace(9, u">> IOT_LoadSpecificPattern(qxaptn.xxx) Failed, Error = %x.", g_dwLastIOTError);
  }
}

void RecordDefaultExtensions() {
  WCHAR text[kDefaultExtChars] = {};
  DWORD count = kDefaultExtChars;
  if (!IOT_GetDefaultExtensionList(0, text, &count)) return;
  // Keeps the last of the 2049 characters for the terminator, so at most 2048 are used whatever
  // count the engine gives. The engine's separators are semicolons, the stored ones commas:
  // "EXE;COM" becomes "EXE,COM".
  count = std::min<DWORD>(count, kDefaultExtChars - 1);
  std::replace(text, text + count, u';', u',');
  text[count] = 0;
  settings_io::StoreText(g_szDefaultExtList, kExtListChars, text);
  WriteRegString(u"Misc.", u"DefaultExt", text, 1);
}

}  // namespace

namespace {
std::mutex g_virusTypeTableLock;  // guards VirusTypeTable (see realtime.h)

// Puts the table in place under its lock; the old buffer is freed after the lock is left.
void SwapVirusTypeTable(VirusTypeTableInfo table) {
  // The table takes over the new buffer, which must come from new[] or be null, since the next
  // swap frees it with delete[].
  VirusTypeEntry* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_virusTypeTableLock);
    old = VirusTypeTable.list.pEntries;
    VirusTypeTable = table;
  }
  delete[] old;
}
}  // namespace

// Asks the engine twice: first without a buffer for the number of types, then with a buffer of
// that size. The first count is returned even when the allocation failed and the table was
// emptied, so the result does not tell how many entries are valid; nValidCount does.
LONG ReadVirusTypeTable() {
  VirusTypeTableInfo table = {};
  TypeListDescriptor query{0, nullptr};
  const LONG count = IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &query);
  if (count <= 0 || count >= kMaxMajorTypes) {
    SwapVirusTypeTable(table);
    return count;
  }
  VirusTypeEntry* entries = new (std::nothrow) VirusTypeEntry[static_cast<size_t>(count)]();
  if (!entries) {
    SwapVirusTypeTable(table);
    return count;
  }
  table.list.nCapacity = count;
  table.list.pEntries = entries;
  // With room for 40 entries, an answer of 35 gives 35 valid ones and an answer of 45, if within
  // kMaxMajorTypes, gives 40. A negative answer or one above that limit gives 0.
  const LONG got = IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &table.list);
  // Never more than the buffer holds: a larger answer counts the entries that are there.
  if (got == count)
    table.nValidCount = got;
  else if (got >= 0 && got <= kMaxMajorTypes)
    table.nValidCount = std::min(got, count);
  else
    table.nValidCount = 0;
  SwapVirusTypeTable(table);
  return count;
}

// Gives the caller entries of its own, which stay usable when a reload or shut-down frees the
// shared buffer.
std::vector<VirusTypeEntry> CopyVirusTypeTable() {
  std::vector<VirusTypeEntry> out;
  std::lock_guard<std::mutex> lock(g_virusTypeTableLock);
  const LONG n = std::min<LONG>(VirusTypeTable.nValidCount, VirusTypeTable.list.nCapacity);
  if (!VirusTypeTable.list.pEntries || n <= 0) return out;
  out.assign(VirusTypeTable.list.pEntries, VirusTypeTable.list.pEntries + n);
  return out;
}

void ReleaseVirusTypeTable() { SwapVirusTypeTable(VirusTypeTableInfo{}); }

namespace {

// Closes the handle without stopping or awaiting the thread. The exchange lets one caller alone
// get the handle, so it is not closed twice.
void GiveUpThreadSlot(std::atomic<HANDLE>& slot) {
  if (HANDLE h = slot.exchange(nullptr)) CloseHandle(h);
}

}  // namespace

// ---- Manual-scan contexts --------------------------------------------------------------
DWORD ManualScanContext::Open(IotDetectionCallback callback, DWORD userValue) {
  // Raised before the wait for use_, so the flag is already up while the current holder finishes.
  // A context still held is released first and forgotten even if that fails, so its number is
  // never mixed with the new one.
  closing_ = true;
  std::lock_guard<std::mutex> guard(use_);
  const DWORD held = value_.load();
  if (held != 0) {
    IotLock lock;
    IOT_DeInitializeManualScanConext(held);
    value_ = 0;
  }
  DWORD c;
  DWORD error;
  {
    IotLock lock;
    c = IOT_InitializeManualScanConext(callback, userValue);
    error = GetLastError();
  }
  value_ = c;
  closing_ = false;
  // Puts back the engine call's error, which callers such as qxntUpdScanBegin read after the locks
  // and stores in between.
  SetLastError(error);
  return c;
}

BOOL ManualScanContext::Close(bool clearOnFailure) {
  // A quick answer without waiting. CloseLocked looks again under use_, because another thread may
  // have closed the context in the meantime.
  if (value_.load() == 0) return TRUE;
  closing_ = true;
  std::lock_guard<std::mutex> guard(use_);
  const BOOL ok = CloseLocked(clearOnFailure);
  const DWORD error = GetLastError();
  closing_ = false;
  SetLastError(error);
  return ok;
}

BOOL ManualScanContext::CloseLocked(bool clearOnFailure) {
  const DWORD held = value_.load();
  if (held == 0) return TRUE;
  BOOL ok;
  DWORD error;
  {
    IotLock lock;
    ok = IOT_DeInitializeManualScanConext(held);
    error = GetLastError();
  }
  // Without clearOnFailure a context that did not close keeps its number, so a later Close or Open
  // tries to release it again.
  if (ok || clearOnFailure) value_ = 0;
  SetLastError(error);
  return ok;
}

BOOL qxntUpdScanBegin() {
  const DWORD c = g_hUpdScanContext.Open(nullptr, 0);
  if (c == IOT_INVALID_CONTEXT) {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** [Upd]IOT_InitializeManualScanConext Failed. Error = %d.", g_dwLastIOTError);
    return FALSE;
  }
  DebugTrace(9, u">> [Upd]IOT_InitializeManualScanConext OK. %x.", c);
  return TRUE;
}

void qxntUpdScanEnd() {
  if (g_hUpdScanContext.Get() == 0) return;
  if (g_hUpdScanContext.Close(false)) {
    DebugTrace(9, u">> [Upd]IOT_DeInitializeManualScanConext OK.");
  } else {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** [Upd]IOT_DeInitializeManualScanConext Failed. Error = %d.", g_dwLastIOTError);
  }
}

// ---- Start-up --------------------------------------------------------------------------
BOOL qxntStart(BOOL readSettings) {
  HANDLE initDone = CreateEventW(nullptr, TRUE, FALSE, kIotInitDoneEvent);
  // The name may belong to an event that another handle keeps alive, still set by the last start;
  // the reset makes its waiters wait for this one.
  if (initDone) ResetEvent(initDone);
  if (!(g_dwPlugInCtrlFlag.load() & 1)) {  // real-time scanning is off
    FinishInit(initDone);
    return TRUE;
  }

  WriteRegDword(u"Misc.", u"IOTBlock", 1, TRUE);
  DebugTrace(5, u"Ready to initialize the device driver and set flag.");
  StartKernelDrivers();
  // The drivers are back (a reload after an unload): the quarantine worker may encrypt again.
  g_bRealTimeEnding = FALSE;
  DebugTrace(1, u"Go to the ZuviNT setting process ... (%s).", g_szProgramFolder);

  const int engine = InitializeEngine();
  if (engine == 0) return FailureExit(initDone);
  if (engine < 0) return UndeletablePatternExit(initDone);
  DebugTrace(9, u">> IOT_InitializeDeviceAndScanEngine OK.");

  LoadSpywarePattern();

  DriveTableEntry table[IOT_DRIVE_COUNT];
  if (!IOT_GetRealDeviceNameForAllDrive(table)) {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** IOT_GetRealDeviceNameForAllDrive Failed, Error = %x.", g_dwLastIOTError);
    return FailureExit(initDone);
  }
  DebugTrace(9, u">> IOT_GetRealDeviceNameForAllDrive OK.");
  IotStoreDriveTable(table);
  if (!IOT_SetDriveTable(table)) {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** IOT_SetDriveTable Failed, Error = %x.", g_dwLastIOTError);
    return FailureExit(initDone);
  }
  DebugTrace(9, u">> IOT_SetDriveTable OK.");

  // Both ask the engine and so need it initialised. Start-up goes on if they fail, without a new
  // extension list or with an empty type table.
  RecordDefaultExtensions();
  ReadVirusTypeTable();

  GiveUpThreadSlot(hScheduleThread);
  GiveUpThreadSlot(hRemoteThread);
  ReadScanCounters();

  if (readSettings) {
    ReportProgress();
    qxntReadRegistry();
  }

  ReportProgress();
  if (qxntUpdScanBegin())
    DebugTrace(9, u"qxntUpdScanBegin OK.");
  else
    DebugTrace(1, u"qxntUpdScanBegin Failed.");

  ReportProgress();
  // The reset has to come first: a missing registry key leaves the schedule as it is, and without
  // the reset the one from before a reload would stay in force.
  ResetPreScanSchedule();
  qxntGetPreScanCfgFromRegistry();

  // A reload runs on the watcher's own thread, which is still alive, so only the first start
  // creates one.
  if (readSettings) {
    ReportProgress();
    // Set before the thread exists, so WhenRegChange cannot begin while the flag is still FALSE.
    g_bWatchRegistry = TRUE;
    HANDLE h = CreateServiceWorker(WhenRegChange, nullptr, nullptr);
    if (h) {
      // This handle is kept because qxntEnd waits on it; the workers started below have theirs
      // closed at once, which does not end them.
      if (g_hRegChangeThread) CloseHandle(g_hRegChangeThread);
      g_hRegChangeThread = h;
      DebugTrace(6, u"CreateThread (Registry Change) OK.");
    } else {
      g_dwLastIOTError = GetLastError();
      DebugTrace(1, u"CreateThread (Registry Change) failed. Error = %d", g_dwLastIOTError);
    }
  }

  auto start = [](LPTHREAD_START_ROUTINE routine, int okLevel, const WCHAR* okTrace, const WCHAR* failTrace,
                  bool recordError) {
    ReportProgress();
    HANDLE h = CreateServiceWorker(routine, nullptr, nullptr);
    if (h) {
      DebugTrace(okLevel, okTrace);
      CloseHandle(h);
    } else {
      const DWORD e = GetLastError();
      if (recordError) g_dwLastIOTError = e;
      DebugTrace(1, failTrace, e);
    }
  };
  // The checker of an earlier start runs until the service ends, so after a reload this new thread
  // finds the mutex taken and leaves again.
  start(qxntPreScheduleScan, 6, u"CreateThread (Check Schedule Scan) OK.",
        u"CreateThread (Check Schedule Scan) failed. Error = %d", true);
  start(ScheduleCleanThread, 1, u"CreateThread(Schedule clean) success.",
        u"CreateThread(Schedule clean) failed. Error = %d", false);
  start(TimerThread, 1, u"_beginthreadex(hTimerThread) success.", u"_beginthreadex(hTimerThread) failed. Error = %d",
        false);

  ReportProgress();
  int patternNumber = 0;
  PatternInfo info{};
  if (IOT_GetPatternInfo(0, &info)) {
    DebugTrace(9, u">> IOT_GetPatternInfo OK.");
    // The low 16 bits alone go to qxntSetVersion; if the pattern information cannot be read, the
    // number stays 0 and the start still succeeds.
    patternNumber = static_cast<int>(info.dwPatternNumber & 0xFFFF);
    DebugTrace(9, u">> IOT_GetPatternInfo ch1=%X, ch2=%X, ch3=%X", info.bYear, info.bMonth, info.bDay);
    WCHAR date[16];
    // The year byte counts from 1900: 124, 3 and 7 give "20240307".
    StringCchPrintfW(date, 16, u"%04d%02d%02d", info.bYear + 1900, info.bMonth, info.bDay);
    WriteRegString(u"Misc.", u"PatternDate", date, 1);
  } else {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** IOT_GetPatternInfo Failed, Error = %x.", g_dwLastIOTError);
  }

  qxntSetVersion(patternNumber);
  FinishInit(initDone);
  return TRUE;
}

// ---- Shut-down -------------------------------------------------------------------------
BOOL qxntEnd(BOOL waitForWatcher) {
  // Takes things down in the reverse of their dependence: monitoring, then the threads and
  // contexts that use the engine, then the engine, and the drivers last. Errors before the engine
  // step are recorded and passed over, while one in the engine or the drivers makes the result
  // FALSE.
  ReportProgress();
  if (IOT_StopMonitor()) {
    DebugTrace(9, u">> IOT_StopMonitor OK.");
  } else {
    g_dwLastIOTError = GetLastError();
    DebugTrace(1, u"**!** IOT_StopMonitor, Error = %d.", g_dwLastIOTError);
  }
  FlushScannedFileCount();

  ReportProgress();
  // The scans are told to stop before their contexts are closed further down, where Close waits
  // for use_.
  if (hRemoteThread.load()) g_bStopRemote = TRUE;
  if (hScheduleThread.load()) g_bStopSchedule = TRUE;
  g_bRealTimeEnding = TRUE;

  // Must be FALSE on the watcher's own thread, which would otherwise wait for itself. The handle
  // is closed only when StopRegistryWatcher succeeds, so it stays available for a watcher that has
  // not ended.
  if (waitForWatcher) {
    ReportProgress();
    if (StopRegistryWatcher(g_hRegChangeThread, kWatcherWaitMs) && g_hRegChangeThread) {
      CloseHandle(g_hRegChangeThread);
      g_hRegChangeThread = nullptr;
    }
    DebugTrace(1, u"make sure WhenRegChange thread is exit!");
    ReportProgress();
  }

  ReportProgress();
  // The contexts belong to the engine, so they go before it. Their numbers are cleared even on
  // failure, since they would mean nothing to the next engine.
  g_hScheduleScanContext.Close(true);
  ReportProgress();
  g_hRemoteScanContext.Close(true);

  ReleaseVirusTypeTable();

  ReportProgress();
  DebugTrace(1, u"[qxntEnd] Enter qxntUpdScanEnd...");
  qxntUpdScanEnd();
  DebugTrace(1, u"[qxntEnd] qxntUpdScanEnd ok...");

  ReportProgress();
  BOOL ok;
  {
    IotLock lock;
    DebugTrace(1, u"[qxntEnd] before IOT_DeInitializeDeviceAndScanEngine...");
    ok = IOT_DeInitializeDeviceAndScanEngine();
    DebugTrace(1, u"[qxntEnd] after IOT_DeInitializeDeviceAndScanEngine...");
  }
  // Returns before the drivers are stopped, so they are not taken away from an engine that failed
  // to close.
  if (!ok) {
    DebugTrace(1, u"**!** IOT_DeInitializeDeviceAndScanEngine Failed !");
    return FALSE;
  }
  DebugTrace(9, u">> IOT_DeInitializeDeviceAndScanEngine OK.");
  ReportProgress();
  DebugTrace(1, u"[qxntEnd] Enter qxntStopKernelDrivers...");
  if (IsWinXPOrLater()) {
    if (!qxxpStopKernelDrivers()) {
      DebugTrace(1, u"qxxpStopKernelDrivers failed!!");
      return FALSE;
    }
  } else if (!qxntStopKernelDrivers()) {
    DebugTrace(1, u"qxntStopKernelDrivers failed!!");
    return FALSE;
  }
  return TRUE;
}
