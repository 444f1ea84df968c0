// Internals of the driver channel shared by its source files: the process-wide channel state,
// the request helpers every operation uses, the thread records, the delivery queues and the
// notification pipeline that owns them.
#pragma once

#include <new>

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
// The queue's list: a ring of packet pointers that grows by doubling and never shrinks, so
// that a steady stream costs no allocation per packet.
class IotPacketRing {
 public:
  IotPacketRing() = default;
  IotPacketRing(const IotPacketRing&) = delete;
  IotPacketRing& operator=(const IotPacketRing&) = delete;
  ~IotPacketRing() { delete[] slots_; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // False when the ring is full and cannot grow (out of memory).
  bool push_back(BYTE* p) {
    if (size_ == capacity_ && !Grow()) return false;
    slots_[(head_ + size_) & (capacity_ - 1)] = p;
    ++size_;
    return true;
  }
  BYTE* pop_front() {
    BYTE* p = slots_[head_];
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return p;
  }
  template <class F>
  void drain(F f) {
    while (size_) f(pop_front());
  }

 private:
  bool Grow() {
    size_t n = capacity_ ? capacity_ * 2 : 256;
    BYTE** grown = new (std::nothrow) BYTE*[n];
    if (!grown) return false;
    for (size_t i = 0; i < size_; ++i) grown[i] = slots_[(head_ + i) & (capacity_ - 1)];
    delete[] slots_;
    slots_ = grown;
    capacity_ = n;
    head_ = 0;
    return true;
  }
  BYTE** slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

// A FIFO of packet pointers with its own lock and an auto-reset event that signals items.
// The event is signalled when an item arrives for a thread that has found the queue empty
// and is about to wait (bWaiting, set and tested under the lock), so that a busy queue costs
// no signal per item and no wake-up is ever lost.
struct alignas(64) IotQueue {
  IotPacketRing list;
  LONG lCount = 0;
  CRITICAL_SECTION cs;
  HANDLE hEvent = nullptr;
  DWORD dwMax = 0xFFFFFFFFu;
  alignas(64) LONG lWaiters = 0;  // changed by the delivery thread for every item: a line of its own
  BYTE bWaiting = 0;
  BYTE bClosed = 0;
  bool bLockReady = false;
  // Whether the last spin of the waiting thread saw an item arrive (only that thread uses
  // these): a spin that keeps missing is skipped, and tried again every few waits.
  bool bSpinPaid = true;
  BYTE bSpinSkips = 0;

  IotQueue() = default;
  IotQueue(const IotQueue&) = delete;
  IotQueue& operator=(const IotQueue&) = delete;
  ~IotQueue();

  bool Create(DWORD maxCount);
  // False when the queue is full or closed; the caller keeps the packet then. Once the item is
  // queued, beforeWake (if given) runs, before a thread waiting for it is woken.
  bool Put(BYTE* packet, void (*beforeWake)(void*) = nullptr, void* context = nullptr);
  BYTE* Take();
  BYTE* TryTake();
  // Returns when items are there (at once if there are already) or the queue is woken.
  void Wait();
  void Wake();
  LONG Count();
  // The count without the lock, for a threshold test by the one thread that puts.
  LONG CountRelaxed() const { return __atomic_load_n(&lCount, __ATOMIC_RELAXED); }
  // Frees every queued packet without delivering it; the number there was.
  LONG Close();
  // Closes, releases a waiting thread and waits up to 5 s for waiters to leave. The event
  // and the lock go with the object itself, once no thread of the pipeline can use them.
  void Destroy();
};

// Packets are allocated with the channel's allocator and freed with IotFreePacket.
BYTE* IotAllocPacket(DWORD cbPacket);
void IotFreePacket(BYTE* packet);
// Free blocks the allocator keeps for reuse: in the shared stock and this thread's own (at
// most 256 + 128 per size class).
size_t IotPooledPacketBlocks();

// ---- Notification pipeline -------------------------------------------------------------
enum IotThreadIndex { kIotFetch = 0, kIotRealTimeDelivery = 1, kIotOnDemandDelivery = 2, kIotDriveWatch = 3 };

struct IotPipeline;
struct IotDeliveryPath {
  IotPipeline* pPipeline;
  IotQueue* pQueue;
  IotThreadIndex index;
  // The delivery thread's priority as last set by the pipeline, with a small lock that keeps
  // it equal to the thread's own: the dispatcher's raise and the thread's drop-back only call
  // into the system when they change it.
  LONG lPriorityLock;
  LONG lPriority;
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
  IotDeliveryPath realTimePath{this, &realTimeQueue, kIotRealTimeDelivery, 0, THREAD_PRIORITY_ABOVE_NORMAL};
  IotDeliveryPath onDemandPath{this, &onDemandQueue, kIotOnDemandDelivery, 0, THREAD_PRIORITY_ABOVE_NORMAL};
  // The fetch thread's request record: the shut-down cancels a fetch still pending on it.
  OVERLAPPED fetchOverlapped{};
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
// Makes the pipeline of an initialisation (null when memory runs out). Tests replace it to
// see an initialisation whose pipeline cannot be made.
extern IotPipeline* (*g_pfnIotNewPipeline)();
extern BYTE g_bIotOptions;
extern WCHAR g_szIotPatternFile[IOT_PATTERN_PATH_CHARS];

// Requests on the open channel. Each fails with IOT_ERR_NOT_OPEN when the channel is closed,
// sending nothing; while a request runs, the shut-down keeps the device handle open.
BOOL IotRequest(DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut, LPDWORD pcbReturned = nullptr);
// The same on an OVERLAPPED of the caller's with its own event (the fetch thread's).
BOOL IotRequestOverlapped(OVERLAPPED* ov, DWORD code, LPVOID in, DWORD cbIn, LPVOID out, DWORD cbOut,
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
