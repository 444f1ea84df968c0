// Internals of the driver channel shared by its source files: the process-wide channel state,
// the request helpers every operation uses, the thread records, the delivery queues and the
// notification pipeline that owns them.
#pragma once

#include <deque>

#include "driver/iot.h"

// ---- Thread record ---------------------------------------------------------------------
// A channel thread, created suspended. Stopping a resumed thread waits up to 5 s for it. A
// thread that is still running then (typically a detection callback that does not return)
// is not terminated: ending a thread in the middle of foreign code could leave its locks
// held and its memory half-written. It is left to end by itself; everything it uses belongs
// to its pipeline (below), which stays alive until the last of its threads has ended.
struct IotThread {
  HANDLE hThread = nullptr;
  DWORD dwThreadId = 0;
  BYTE bResumed = 0;

  bool Create(LPTHREAD_START_ROUTINE routine, LPVOID parameter);
  bool Valid() const { return hThread != nullptr; }
  void Resume();
  bool SetPriority(int priority);
  // Waits for or terminates the thread as above; true when it has ended (or never ran). The
  // handle stays open until Close, so that other threads of the pipeline may still name it.
  bool Stop();
  void Close();
};

// ---- Delivery queue --------------------------------------------------------------------
// A FIFO of packet pointers with its own lock and an auto-reset event that signals items.
struct IotQueue {
  std::deque<BYTE*> list;
  LONG lCount = 0;
  CRITICAL_SECTION cs;
  HANDLE hEvent = nullptr;
  DWORD dwMax = 0xFFFFFFFFu;
  LONG lWaiters = 0;
  BYTE bWaiting = 0;
  BYTE bClosed = 0;
  bool bLockReady = false;

  IotQueue() = default;
  IotQueue(const IotQueue&) = delete;
  IotQueue& operator=(const IotQueue&) = delete;
  ~IotQueue();

  bool Create(DWORD maxCount);
  // False when the queue is full or closed; the caller keeps the packet then.
  bool Put(BYTE* packet);
  BYTE* Take();
  BYTE* TryTake();
  void Wait();
  void Wake();
  LONG Count();
  // Frees every queued packet without delivering it; the number there was.
  LONG Close();
  // Closes, releases a waiting thread and waits up to 5 s for waiters to leave. The event
  // and the lock go with the object itself, once no thread of the pipeline can use them.
  void Destroy();
};

// Packets are allocated with the channel's allocator and freed with IotFreePacket.
BYTE* IotAllocPacket(DWORD cbPacket);
void IotFreePacket(BYTE* packet);

// ---- Notification pipeline -------------------------------------------------------------
enum IotThreadIndex { kIotFetch = 0, kIotRealTimeDelivery = 1, kIotOnDemandDelivery = 2, kIotDriveWatch = 3 };

struct IotPipeline;
struct IotDeliveryPath {
  IotPipeline* pPipeline;
  IotQueue* pQueue;
  IotThreadIndex index;
};

// What one initialisation creates for its threads: events, queues, threads and the fetch
// buffer. Reference counted: the channel holds one reference while open and each thread that
// runs holds one until it returns, so a thread that outlives its shut-down never touches
// freed state. The last reference closes the events and the thread handles.
struct IotPipeline {
  LONG lRefs = 1;
  LONG lStop = 0;  // set once at shut-down; the threads poll it
  HANDLE hStopEvent = nullptr;
  HANDLE hNotifyEvent = nullptr;
  HANDLE hDriveChangeEvent = nullptr;
  IotQueue realTimeQueue;
  IotQueue onDemandQueue;
  IotThread threads[4];
  IotDeliveryPath realTimePath{this, &realTimeQueue, kIotRealTimeDelivery};
  IotDeliveryPath onDemandPath{this, &onDemandQueue, kIotOnDemandDelivery};
  alignas(16) BYTE packetBuffer[IOT_PACKET_BUFFER_SIZE];

  ~IotPipeline();
  void AddRef() { InterlockedIncrement(&lRefs); }
  void Release() {
    if (InterlockedDecrement(&lRefs) == 0) delete this;
  }
  bool Stopping() const { return __atomic_load_n(&lStop, __ATOMIC_ACQUIRE) != 0; }
};

// Dispatches one fetched packet (in pipeline->packetBuffer) onto its queue.
void IotDispatchPacket(IotPipeline* pipeline, const BYTE* fetched);
// Queued real-time packets at which clean and error reports are dropped.
inline constexpr LONG IOT_REALTIME_DROP_LEVEL = 2048;

// ---- Channel state ---------------------------------------------------------------------
extern HANDLE g_hIotDevice;             // INVALID_HANDLE_VALUE while closed
extern DWORD g_dwIotDriverContext;      // all bits 1 while closed
extern DWORD g_dwIotDefaultContext;     // the channel's own scan context
extern LONG g_lIotStopFlag;             // 1 while closing
extern HANDLE g_hIotNotifyEvent;        // published copies of the pipeline's events
extern HANDLE g_hIotDriveChangeEvent;
extern HANDLE g_hIotStopEvent;
extern IotPipeline* g_pIotPipeline;     // queues, threads, packet buffer
extern BYTE g_bIotOptions;
extern WCHAR g_szIotPatternFile[IOT_PATTERN_PATH_CHARS];

// Requests on the open channel. Each fails with IOT_ERR_NOT_OPEN when the channel is closed,
// sending nothing; while a request runs, the shut-down keeps the device handle open.
BOOL IotRequest(DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut, LPDWORD pcbReturned = nullptr);
// The same with an OVERLAPPED event of the caller's (the fetch thread's own).
BOOL IotRequestWithEvent(HANDLE hEvent, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut,
                         LPDWORD pcbReturned);
// A request with one IotRequestBlock as input and output; fails when the device call fails,
// or (with the status translated) when the status word is an error.
enum class IotStatusCheck { None, NonZero, Negative };
BOOL IotBlockRequest(DWORD code, IotRequestBlock* block, IotStatusCheck check);
// Sets IOT_ERR_NOT_OPEN and returns false when the channel is not open.
bool IotCheckOpen();
// The channel's default context for context 0 (operations that scan or query for one).
DWORD IotContextOrDefault(DWORD hContext);
// The apply-twice rule: true when a setting given hContext must first be applied to the
// default context (which is then returned in *defaultContext).
bool IotAppliesTwice(DWORD hContext, DWORD* defaultContext);
