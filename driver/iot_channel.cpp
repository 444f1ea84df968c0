// The driver channel's core: the request routine, status translation, opening and closing the
// device with its pipeline, scan contexts, the drive table and the pattern-file query.
#include <algorithm>
#include <mutex>
#include <new>

#include "driver/iot_internal.h"

// ---- Process-wide state ----------------------------------------------------------------
HANDLE g_hIotDevice = INVALID_HANDLE_VALUE;
DWORD g_dwIotDriverContext = 0xFFFFFFFFu;
DWORD g_dwIotDefaultContext = 0;
LONG g_lIotStopFlag = 0;
HANDLE g_hIotNotifyEvent = nullptr;
HANDLE g_hIotDriveChangeEvent = nullptr;
HANDLE g_hIotStopEvent = nullptr;
IotPipeline* g_pIotPipeline = nullptr;
IotPipeline* (*g_pfnIotNewPipeline)() = [] { return new (std::nothrow) IotPipeline; };
BYTE g_bIotOptions = 0;
WCHAR g_szIotPatternFile[IOT_PATTERN_PATH_CHARS] = {};
DriveTableEntry dsDriveTable[IOT_DRIVE_COUNT] = {};

namespace {

// Requests between reading the device handle and finishing with it; the shut-down waits for
// them before it closes the handle, so no request can reach a closed (or reused) handle value.
LONG g_lIotRequestsInFlight = 0;

// Serialises initialisations with each other and with the shut-down's take-over of the state
// (a second shut-down still fails at once: it is refused before it would wait here).
std::mutex& InitLock() {
  static std::mutex lock;
  return lock;
}

constexpr WCHAR kDeviceName[] = u"\\\\.\\QXFILTER";
constexpr WCHAR kReadyEventName[] = u"Quolvex Event";
constexpr DWORD kInFlightWaitMs = 5000;
constexpr DWORD kInFlightPollMs = 10;

template <class T>
T AtomicLoad(T* p) {
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <class T>
T AtomicExchange(T* p, T v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
template <class T>
void AtomicStore(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

// Bounded copy of a wide string into a fixed buffer, always terminated.
void CopyBounded(WCHAR* dst, size_t cch, const WCHAR* src) {
  if (!cch) return;
  size_t i = 0;
  if (src)
    for (; i + 1 < cch && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
}

// DeviceIoControl on the caller's OVERLAPPED (its event set). Never returns while the driver
// may still use the caller's buffers: if waiting for a pending request fails, it waits for
// the completion itself before reporting the failure.
BOOL Issue(HANDLE hDevice, OVERLAPPED* ov, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut,
           LPDWORD pcbReturned) {
  HANDLE hEvent = ov->hEvent;
  *ov = OVERLAPPED{};
  ov->hEvent = hEvent;
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(hDevice, code, in, cbIn, out, cbOut, &bytes, ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(hDevice, ov, &bytes, TRUE);
    if (!ok) {
      DWORD err = GetLastError();
      while (!HasOverlappedIoCompleted(ov)) WaitForSingleObject(hEvent, INFINITE);
      SetLastError(err);
    }
  }
  if (pcbReturned) *pcbReturned = bytes;
  if (ok) SetLastError(0);
  return ok;
}

struct StatusPair {
  LONG status;
  DWORD code;
};
// Searched in this order.
constexpr StatusPair kStatusTable[48] = {
    {-1, 0xF02F},    {-2, 0xF030},    {-3, 0xF031},    {-4, 0xF032},    {-76, 0xF034},   {-78, 0xF016},
    {-79, 0xF017},   {-80, 0xF018},   {-81, 0xF019},   {-82, 0xF01A},   {-83, 0xF01B},   {-84, 0xF01C},
    {-85, 0xF01D},   {-86, 0xF01E},   {-87, 0xF01F},   {-88, 0xF020},   {-89, 0xF021},   {-90, 0xF022},
    {-91, 0xF023},   {-92, 0xF024},   {-93, 0xF025},   {-94, 0xF026},   {-95, 0xF027},   {-96, 0xF028},
    {-97, 0xF029},   {-98, 0xF02A},   {-99, 0xF02B},   {-1000, 0xF00F}, {-1001, 0xF010}, {-1002, 0xF008},
    {-1003, 0xF009}, {-1004, 0xF011}, {-1005, 0xF00D}, {-1006, 0xF012}, {-1007, 0xF013}, {-1008, 0xF014},
    {-1009, 0xF015}, {-1010, 0xF02C}, {-1011, 0xF02D}, {-1014, 0xF035}, {-1015, 0xF036}, {-1016, 0xF037},
    {-1017, 0xF038}, {-1012, 0xF039}, {-1013, 0xF03A}, {-1018, 0xF03B}, {-1019, 0xF03C}, {-1020, 0xF112},
};

// Everything a start made, in the order the release undoes it.
struct StartParts {
  HANDLE hDevice = INVALID_HANDLE_VALUE;
  IotPipeline* pipeline = nullptr;
};

// Releasing after a failed start: queues closed and destroyed, threads (never resumed)
// terminated, the device closed, the events closed and their slots emptied; the error last.
void ReleaseFailedStart(StartParts& parts, DWORD error) {
  IotPipeline* p = parts.pipeline;
  if (p) {
    p->realTimeQueue.Destroy();
    p->onDemandQueue.Destroy();
    for (IotThread& t : p->threads) {
      if (t.Valid() && !t.bResumed) {
        t.Stop();
        // A thread terminated before it ran never takes over its reference.
        p->Release();
      }
    }
  }
  if (parts.hDevice != INVALID_HANDLE_VALUE) CloseHandle(parts.hDevice);
  parts.hDevice = INVALID_HANDLE_VALUE;
  AtomicStore(&g_hIotNotifyEvent, HANDLE(nullptr));
  AtomicStore(&g_hIotDriveChangeEvent, HANDLE(nullptr));
  AtomicStore(&g_hIotStopEvent, HANDLE(nullptr));
  if (p) p->Release();  // the last reference: closes the events and the thread handles
  parts.pipeline = nullptr;
  SetLastError(error);
}

// The refresh of the pattern-file path buffer on a given device handle.
void RefreshPatternFileName(HANDLE hDevice) {
  DWORD bytes = 0;
  IotSendRequest(hDevice, IotControlCode(IOT_FN_GET_PATTERN_FILE_NAME), nullptr, 0, g_szIotPatternFile,
                 sizeof g_szIotPatternFile, &bytes);
  g_szIotPatternFile[IOT_PATTERN_PATH_CHARS - 1] = 0;
}

void PulseReadyEvent() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, kReadyEventName);
  if (h) {
    PulseEvent(h);
    CloseHandle(h);
  }
}

}  // namespace

// ---- Request routine and helpers -------------------------------------------------------
namespace {
// The calling thread's request event: made on its first request, reset by every request that
// uses it and closed when the thread ends. Each thread thus still waits on an event of its
// own, without making and closing an event object per request (which would cost a scan of a
// small file a tenth of its time). A request issued while the thread's event is in use (from
// inside another of its requests) gets a fresh one.
struct ThreadRequestEvent {
  HANDLE hEvent = nullptr;
  bool bInUse = false;
  ~ThreadRequestEvent() {
    if (hEvent) CloseHandle(hEvent);
  }
};
thread_local ThreadRequestEvent t_requestEvent;
}  // namespace

BOOL IotSendRequest(HANDLE hDevice, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut,
                    LPDWORD pcbReturned) {
  ThreadRequestEvent& mine = t_requestEvent;
  const bool own = !mine.bInUse;
  if (own && !mine.hEvent) mine.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE ev = own ? mine.hEvent : CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev) {
    if (pcbReturned) *pcbReturned = 0;
    return FALSE;
  }
  if (own) mine.bInUse = true;
  OVERLAPPED ov{};
  ov.hEvent = ev;
  BOOL ok = Issue(hDevice, &ov, code, in, cbIn, out, cbOut, pcbReturned);
  DWORD err = ok ? 0 : GetLastError();
  if (own)
    mine.bInUse = false;
  else
    CloseHandle(ev);
  SetLastError(err);
  return ok;
}

DWORD IotTranslateStatus(LONG status) {
  for (const StatusPair& p : kStatusTable)
    if (p.status == status) return p.code;
  return DWORD(0xF100u - DWORD(status));
}

BOOL IotRequestOverlapped(OVERLAPPED* ov, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut,
                          LPDWORD pcbReturned) {
  InterlockedIncrement(&g_lIotRequestsInFlight);
  HANDLE dev = AtomicLoad(&g_hIotDevice);
  BOOL ok;
  if (dev == INVALID_HANDLE_VALUE) {
    if (pcbReturned) *pcbReturned = 0;
    SetLastError(IOT_ERR_NOT_OPEN);
    ok = FALSE;
  } else if (ov && ov->hEvent) {
    ok = Issue(dev, ov, code, in, cbIn, out, cbOut, pcbReturned);
  } else {
    ok = IotSendRequest(dev, code, in, cbIn, out, cbOut, pcbReturned);
  }
  InterlockedDecrement(&g_lIotRequestsInFlight);
  return ok;
}

BOOL IotRequest(DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut, LPDWORD pcbReturned) {
  return IotRequestOverlapped(nullptr, code, in, cbIn, out, cbOut, pcbReturned);
}

BOOL IotBlockRequest(DWORD code, IotRequestBlock* block, IotStatusCheck check) {
  DWORD bytes = 0;
  if (!IotRequest(code, block, sizeof *block, block, sizeof *block, &bytes)) return FALSE;
  LONG status = block->lStatus;
  bool failed = (check == IotStatusCheck::NonZero && status != 0) || (check == IotStatusCheck::Negative && status < 0);
  if (failed) {
    SetLastError(IotTranslateStatus(status));
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

bool IotCheckOpen() {
  if (AtomicLoad(&g_hIotDevice) == INVALID_HANDLE_VALUE) {
    SetLastError(IOT_ERR_NOT_OPEN);
    return false;
  }
  return true;
}

DWORD IotContextOrDefault(DWORD hContext) { return hContext ? hContext : AtomicLoad(&g_dwIotDefaultContext); }

bool IotAppliesTwice(DWORD hContext, DWORD* defaultContext) {
  if (hContext != 0) return false;
  DWORD d = AtomicLoad(&g_dwIotDefaultContext);
  // A default context of 0 would be real time itself: sending once is all there is to do.
  if (d == 0) return false;
  *defaultContext = d;
  return true;
}

// ---- Thread record ---------------------------------------------------------------------
bool IotThread::Create(LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  hThread = CreateThread(nullptr, 0, routine, parameter, CREATE_SUSPENDED, &dwThreadId);
  bResumed = 0;
  return hThread != nullptr;
}

void IotThread::Resume() {
  if (!hThread) return;
  ResumeThread(hThread);
  bResumed = 1;
}

bool IotThread::SetPriority(int priority) { return hThread && SetThreadPriority(hThread, priority); }

bool IotThread::Stop() {
  if (!hThread) return true;
  if (!bResumed) {
    TerminateThread(hThread, 0);
    return true;
  }
  return WaitForSingleObject(hThread, 5000) == WAIT_OBJECT_0;
}

void IotThread::Close() {
  if (hThread) CloseHandle(hThread);
  hThread = nullptr;
}

// ---- Pipeline lifetime -----------------------------------------------------------------
IotPipeline::~IotPipeline() {
  for (IotThread& t : threads) t.Close();
  if (hStopEvent) CloseHandle(hStopEvent);
  if (hNotifyEvent) CloseHandle(hNotifyEvent);
  if (hDriveChangeEvent) CloseHandle(hDriveChangeEvent);
}

// ---- Initialisation --------------------------------------------------------------------
BOOL IOT_InitializeDeviceAndScanEngineEx(LPCWSTR engineFolder, IotDetectionCallback callback, DWORD userValue,
                                         BYTE options) {
  g_bIotOptions = options;
  return IOT_InitializeDeviceAndScanEngine(engineFolder, callback, userValue, 0, nullptr);
}

BOOL IOT_InitializeDeviceAndScanEngine(LPCWSTR engineFolder, IotDetectionCallback callback, DWORD userValue,
                                       DWORD reserved, DWORD* driverByte) {
  // Open, or still closing: either way not closed. Checked before the lock too, so that an
  // initialisation during a shut-down fails at once instead of waiting for its end.
  auto notClosed = [] {
    return AtomicLoad(&g_hIotDevice) != INVALID_HANDLE_VALUE || AtomicLoad(&g_lIotStopFlag) != 0;
  };
  if (notClosed()) {
    SetLastError(IOT_ERR_ALREADY_OPEN);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(InitLock());
  if (notClosed()) {
    SetLastError(IOT_ERR_ALREADY_OPEN);
    return FALSE;
  }
  if (!engineFolder || !engineFolder[0]) {
    SetLastError(IOT_ERR_NO_FOLDER);
    return FALSE;
  }
  DWORD attributes = GetFileAttributesW(engineFolder);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(IOT_ERR_BAD_FOLDER);
    return FALSE;
  }

  StartParts parts;
  DWORD error = 0;
  parts.hDevice = CreateFileW(kDeviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (parts.hDevice == INVALID_HANDLE_VALUE) error = GetLastError();
  HANDLE hNotify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!hNotify) error = GetLastError();
  HANDLE hDrive = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!hDrive) error = GetLastError();
  HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!hStop) error = GetLastError();

  IotPipeline* pipeline = nullptr;
  if (parts.hDevice != INVALID_HANDLE_VALUE && hNotify && hDrive && hStop) {
    // The pipeline holds the queues and the threads: without it none of them can be made.
    pipeline = g_pfnIotNewPipeline();
    if (!pipeline) error = IOT_ERR_NO_PIPELINE;
  }
  if (!pipeline) {
    if (hNotify) CloseHandle(hNotify);
    if (hDrive) CloseHandle(hDrive);
    if (hStop) CloseHandle(hStop);
    ReleaseFailedStart(parts, error ? error : IOT_ERR_NO_PIPELINE);
    return FALSE;
  }
  parts.pipeline = pipeline;
  pipeline->hNotifyEvent = hNotify;
  pipeline->hDriveChangeEvent = hDrive;
  pipeline->hStopEvent = hStop;
  AtomicStore(&g_hIotNotifyEvent, hNotify);
  AtomicStore(&g_hIotDriveChangeEvent, hDrive);
  AtomicStore(&g_hIotStopEvent, hStop);

  bool queuesOk = pipeline->realTimeQueue.Create(0xFFFFFFFFu) && pipeline->onDemandQueue.Create(0xFFFFFFFFu);
  // Each thread is given its reference before it exists; a thread that never runs has it
  // taken back by the release.
  bool threadsOk = true;
  struct {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
  } const starts[4] = {
      {IotFetchThread, pipeline},
      {IotDeliveryThread, &pipeline->realTimePath},
      {IotDeliveryThread, &pipeline->onDemandPath},
      {IotDriveWatchThread, pipeline},
  };
  for (int i = 0; i < 4; ++i) {
    pipeline->AddRef();
    if (!pipeline->threads[i].Create(starts[i].routine, starts[i].parameter)) {
      pipeline->Release();
      threadsOk = false;
    }
  }
  if (!queuesOk || !threadsOk) {
    ReleaseFailedStart(parts, IOT_ERR_NO_PIPELINE);
    return FALSE;
  }

  // The folder twice: short form (or the folder itself) and as given.
  WCHAR shortFolder[IOT_FOLDER_CHARS] = {};
  WCHAR longFolder[IOT_FOLDER_CHARS] = {};
  DWORD n = GetShortPathNameW(engineFolder, shortFolder, IOT_FOLDER_CHARS);
  if (n == 0 || n >= IOT_FOLDER_CHARS) CopyBounded(shortFolder, IOT_FOLDER_CHARS, engineFolder);
  CopyBounded(longFolder, IOT_FOLDER_CHARS, engineFolder);

  IotInitBlock block{};
  block.dwOptions = g_bIotOptions;
  block.dwReserved04 = 0;
  block.bDriverByte = 0;
  block.pfnCallback = callback;
  block.dwUserValue = userValue;
  block.dwReserved = reserved;
  block.pszShortFolder = shortFolder;
  block.pszFolder = longFolder;
  block.hNotifyEvent = hNotify;
  block.hDriveChangeEvent = hDrive;
  DWORD bytes = 0;
  BOOL sent = IotSendRequest(parts.hDevice, IotControlCode(IOT_FN_INITIALIZE), &block, sizeof block, &block,
                             sizeof block, &bytes);
  DWORD sendError = GetLastError();
  RefreshPatternFileName(parts.hDevice);
  if (!sent) {
    ReleaseFailedStart(parts, sendError);
    return FALSE;
  }
  if (block.lStatus != 0) {
    ReleaseFailedStart(parts, IotTranslateStatus(block.lStatus));
    return FALSE;
  }

  AtomicStore(&g_dwIotDriverContext, block.dwDriverContext);
  AtomicStore(&g_pIotPipeline, pipeline);
  AtomicStore(&g_hIotDevice, parts.hDevice);
  if (driverByte) *driverByte = block.bDriverByte;
  AtomicStore(&g_dwIotDefaultContext, DWORD(0));
  AtomicStore(&g_dwIotDefaultContext, IOT_InitializeManualScanConext(nullptr, 0));

  pipeline->threads[kIotFetch].SetPriority(THREAD_PRIORITY_HIGHEST);
  pipeline->threads[kIotRealTimeDelivery].SetPriority(THREAD_PRIORITY_ABOVE_NORMAL);
  pipeline->threads[kIotOnDemandDelivery].SetPriority(THREAD_PRIORITY_ABOVE_NORMAL);
  pipeline->threads[kIotDriveWatch].SetPriority(THREAD_PRIORITY_ABOVE_NORMAL);
  pipeline->threads[kIotFetch].Resume();
  pipeline->threads[kIotRealTimeDelivery].Resume();
  pipeline->threads[kIotOnDemandDelivery].Resume();
  pipeline->threads[kIotDriveWatch].Resume();

  DriveTableEntry table[IOT_DRIVE_COUNT];
  IOT_GetRealDeviceNameForAllDrive(table);
  IOT_SetDriveTable(table);
  PulseReadyEvent();
  Sleep(0);
  SetLastError(0);
  return sent;
}

// ---- Shut-down -------------------------------------------------------------------------
BOOL IOT_DeInitializeDeviceAndScanEngine() {
  if (AtomicLoad(&g_hIotDevice) == INVALID_HANDLE_VALUE) {
    SetLastError(IOT_ERR_NOT_OPEN);
    return FALSE;
  }
  if (InterlockedExchange(&g_lIotStopFlag, 1) == 1) {
    SetLastError(IOT_ERR_NOT_OPEN);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(InitLock());
  IotPipeline* pipeline = AtomicLoad(&g_pIotPipeline);
  if (AtomicLoad(&g_hIotDevice) == INVALID_HANDLE_VALUE || !pipeline) {
    AtomicStore(&g_lIotStopFlag, LONG(0));
    SetLastError(IOT_ERR_NOT_OPEN);
    return FALSE;
  }
  __atomic_store_n(&pipeline->lStop, 1, __ATOMIC_RELEASE);

  // (0 would name real time itself: never a context of the channel's.)
  if (DWORD d = AtomicLoad(&g_dwIotDefaultContext)) IOT_DeInitializeManualScanConext(d);

  HANDLE hDevice = AtomicExchange(&g_hIotDevice, INVALID_HANDLE_VALUE);
  HANDLE hStop = AtomicExchange(&g_hIotStopEvent, HANDLE(nullptr));
  AtomicExchange(&g_hIotNotifyEvent, HANDLE(nullptr));
  AtomicExchange(&g_hIotDriveChangeEvent, HANDLE(nullptr));
  AtomicStore(&g_pIotPipeline, static_cast<IotPipeline*>(nullptr));

  if (hStop) SetEvent(hStop);
  Sleep(0);
  pipeline->realTimeQueue.Wake();
  pipeline->onDemandQueue.Wake();

  DWORD contextId = AtomicExchange(&g_dwIotDriverContext, 0xFFFFFFFFu);

  pipeline->threads[kIotDriveWatch].Stop();

  IotRequestBlock out{};
  out.hContext = contextId;
  DWORD bytes = 0;
  IotSendRequest(hDevice, IotControlCode(IOT_FN_DEINITIALIZE), nullptr, 0, &out, sizeof out, &bytes);

  // A fetch the driver still keeps pending would hold the fetch thread past its wait.
  CancelIoEx(hDevice, &pipeline->fetchOverlapped);
  pipeline->threads[kIotFetch].Stop();
  pipeline->threads[kIotRealTimeDelivery].Stop();
  pipeline->threads[kIotOnDemandDelivery].Stop();

  pipeline->realTimeQueue.Destroy();
  pipeline->onDemandQueue.Destroy();

  // Requests that read the handle before it was taken finish first (bounded).
  for (DWORD waited = 0; AtomicLoad(&g_lIotRequestsInFlight) != 0 && waited < kInFlightWaitMs;
       waited += kInFlightPollMs)
    Sleep(kInFlightPollMs);
  // The events and thread handles go with the pipeline's last reference: now, unless a
  // thread outlived its wait, in which case that thread releases them when it ends.
  pipeline->Release();
  CloseHandle(hDevice);

  AtomicStore(&g_dwIotDefaultContext, DWORD(0));
  AtomicStore(&g_lIotStopFlag, LONG(0));
  SetLastError(0);
  return TRUE;
}

// ---- Scan contexts ---------------------------------------------------------------------
DWORD IOT_InitializeManualScanConext(IotDetectionCallback callback, DWORD userValue) {
  if (!IotCheckOpen()) return IOT_INVALID_CONTEXT;
  IotRequestBlock block{};
  block.pfnCallback = callback;
  block.dwUserValue = userValue;
  if (!IotBlockRequest(IotControlCode(IOT_FN_INIT_MANUAL_SCAN_CONTEXT), &block, IotStatusCheck::NonZero))
    return IOT_INVALID_CONTEXT;
  return block.hContext;
}

BOOL IOT_DeInitializeManualScanConext(DWORD hContext) {
  if (!IotCheckOpen()) return FALSE;
  IotRequestBlock block{};
  block.hContext = hContext;
  return IotBlockRequest(IotControlCode(IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT), &block, IotStatusCheck::NonZero);
}

// ---- Drive table -----------------------------------------------------------------------
BOOL IOT_GetRealDeviceNameForAllDrive(DriveTableEntry* table) {
  if (!table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::fill_n(reinterpret_cast<BYTE*>(table), sizeof(DriveTableEntry) * IOT_DRIVE_COUNT, BYTE(0));
  for (DWORD i = 0; i < IOT_DRIVE_COUNT; ++i) {
    DriveTableEntry& e = table[i];
    WCHAR letter = WCHAR(u'A' + i);
    const WCHAR root[4] = {letter, u':', u'\\', 0};
    const WCHAR drive[3] = {letter, u':', 0};
    e.dwDriveType = GetDriveTypeW(root);
    WCHAR device[128] = {};
    if (QueryDosDeviceW(drive, device, 128)) {
      device[127] = 0;
      std::copy_n(device, 128, e.Real);
      std::copy_n(drive, 3, e.szDrive);  // "X:" and its terminator; szDrive holds 10
      e.bValid = 1;
    }
  }
  SetLastError(0);
  return TRUE;
}

BOOL IOT_SetDriveTable(DriveTableEntry* table) {
  if (!IotCheckOpen()) return FALSE;
  if (!table) {
    SetLastError(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock out{};
  return IotRequest(IotControlCode(IOT_FN_SET_DRIVE_TABLE), table, DWORD(sizeof(DriveTableEntry) * IOT_DRIVE_COUNT),
                    &out, sizeof out);
}

namespace {
std::mutex& DriveTableLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void IotStoreDriveTable(const DriveTableEntry* table) {
  if (!table) return;
  std::lock_guard<std::mutex> guard(DriveTableLock());
  std::copy_n(table, IOT_DRIVE_COUNT, dsDriveTable);
}

void IotCopyDriveTable(DriveTableEntry* out) {
  if (!out) return;
  std::lock_guard<std::mutex> guard(DriveTableLock());
  std::copy_n(dsDriveTable, IOT_DRIVE_COUNT, out);
}

// ---- Pattern file ----------------------------------------------------------------------
LPWSTR IOT_GetPatternFileName() {
  if (AtomicLoad(&g_hIotDevice) != INVALID_HANDLE_VALUE) {
    IotRequest(IotControlCode(IOT_FN_GET_PATTERN_FILE_NAME), nullptr, 0, g_szIotPatternFile,
               sizeof g_szIotPatternFile);
    g_szIotPatternFile[IOT_PATTERN_PATH_CHARS - 1] = 0;
  }
  return g_szIotPatternFile;
}

// ---- Drive watch -----------------------------------------------------------------------
DWORD WINAPI IotDriveWatchThread(LPVOID parameter) {
  IotPipeline* pipeline = static_cast<IotPipeline*>(parameter);
  struct Ref {
    IotPipeline* p;
    ~Ref() { p->Release(); }
  } ref{pipeline};
  HANDLE waits[2] = {pipeline->hStopEvent, pipeline->hDriveChangeEvent};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_OBJECT_0 + 1) {
      DriveTableEntry table[IOT_DRIVE_COUNT];
      IOT_GetRealDeviceNameForAllDrive(table);
      // The on-demand scans read the service's copy: it follows the driver's.
      IotStoreDriveTable(table);
      IOT_SetDriveTable(table);
    } else if (r == WAIT_FAILED && pipeline->Stopping()) {
      return 0;
    }
  }
}
