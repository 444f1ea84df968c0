// The notification pipeline of the driver channel: the fetch thread that drains the driver's
// packets, the dispatcher that copies each packet and turns its text offsets into pointers,
// the two delivery queues and the delivery threads that run the detection callbacks.
#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "driver/iot_internal.h"

// ---- Packets ---------------------------------------------------------------------------
// A copy carries zero bytes behind its last byte, so that every text inside it ends within
// the copy even when the driver left the last string unterminated (or the area is odd-sized).
constexpr size_t kPacketGuardBytes = 2 * sizeof(WCHAR);

namespace {

// Packet copies are made on the fetch thread and freed on the delivery threads, hundreds of
// thousands a second under a storm. Blocks of a few size classes are kept for reuse: each
// thread holds a small stock of its own and trades whole batches with a shared one, so a
// packet costs neither an allocation nor a lock. The stocks are small: what a storm queued
// beyond them goes back to the heap as its packets are freed, so an idle service keeps at
// most a few MiB of blocks (kSharedLimit per class, 2 MiB for the largest), not the storm's.
constexpr size_t kBlockHeader = 16;  // keeps the packet 16-byte aligned; holds the class
constexpr size_t kClassBytes[] = {512, 1024, 2048, 4096, 8192};
constexpr size_t kClasses = sizeof kClassBytes / sizeof kClassBytes[0];
constexpr size_t kBatch = 64;            // blocks moved between a thread and the shared stock
constexpr size_t kSharedLimit = 4 * kBatch;  // blocks the shared stock keeps per class

static_assert(IOT_PACKET_BUFFER_SIZE + kPacketGuardBytes + kBlockHeader <= 8192);

struct SharedStock {
  std::mutex mu;
  std::vector<BYTE*> blocks[kClasses];
};
SharedStock& Shared() {
  static SharedStock* stock = new SharedStock;  // lives as long as the process
  return *stock;
}

struct LocalStock {
  std::vector<BYTE*> blocks[kClasses];
  ~LocalStock() {
    SharedStock& shared = Shared();
    for (size_t c = 0; c < kClasses; ++c) {
      std::lock_guard<std::mutex> lock(shared.mu);
      for (BYTE* b : blocks[c]) {
        if (shared.blocks[c].size() < kSharedLimit)
          shared.blocks[c].push_back(b);
        else
          ::operator delete(b);
      }
    }
  }
};
thread_local LocalStock t_stock;

size_t ClassOf(size_t bytes) {
  for (size_t c = 0; c < kClasses; ++c)
    if (bytes <= kClassBytes[c]) return c;
  return kClasses;
}

}  // namespace

size_t IotPooledPacketBlocks() {
  size_t n = 0;
  for (size_t c = 0; c < kClasses; ++c) n += t_stock.blocks[c].size();
  SharedStock& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mu);
  for (size_t c = 0; c < kClasses; ++c) n += shared.blocks[c].size();
  return n;
}

BYTE* IotAllocPacket(DWORD cbPacket) {
  size_t c = ClassOf(size_t(cbPacket) + kPacketGuardBytes + kBlockHeader);
  if (c == kClasses) return nullptr;
  std::vector<BYTE*>& local = t_stock.blocks[c];
  if (local.empty()) {
    SharedStock& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mu);
    std::vector<BYTE*>& pool = shared.blocks[c];
    size_t n = pool.size() < kBatch ? pool.size() : kBatch;
    try {
      local.insert(local.end(), pool.end() - n, pool.end());
      pool.resize(pool.size() - n);
    } catch (...) {
    }
  }
  BYTE* block;
  if (!local.empty()) {
    block = local.back();
    local.pop_back();
  } else {
    block = static_cast<BYTE*>(::operator new(kClassBytes[c], std::nothrow));
    if (!block) return nullptr;
  }
  *reinterpret_cast<size_t*>(block) = c;
  return block + kBlockHeader;
}

void IotFreePacket(BYTE* packet) {
  if (!packet) return;
  BYTE* block = packet - kBlockHeader;
  size_t c = *reinterpret_cast<size_t*>(block);
  std::vector<BYTE*>& local = t_stock.blocks[c];
  if (local.size() >= 2 * kBatch) {
    // Hand a batch to the shared stock (or back to the heap when that is full).
    SharedStock& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mu);
    std::vector<BYTE*>& pool = shared.blocks[c];
    for (size_t i = 0; i < kBatch; ++i) {
      BYTE* b = local.back();
      local.pop_back();
      if (pool.size() < kSharedLimit) {
        try {
          pool.push_back(b);
          continue;
        } catch (...) {
        }
      }
      ::operator delete(b);
    }
  }
  try {
    local.push_back(block);
  } catch (...) {
    ::operator delete(block);
  }
}

// ---- Queue -----------------------------------------------------------------------------
// How long a delivery thread watches an empty queue before it sleeps. It outlasts the gap
// between two packets of a run (a fraction of a microsecond while the fetch thread drains a
// backlog), so a run costs the fetch thread no wake-up per packet; it is short against what
// a wake-up costs, so a thread between runs, or idle, sleeps instead of keeping a core busy.
constexpr ULONGLONG kSpinNanoseconds = 20000;
constexpr BYTE kSpinRetryWaits = 16;
constexpr DWORD kLockSpin = 4000;

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The queue's lock is held for a few instructions at a time, by the fetch thread putting
// and the delivery thread taking, each hundreds of thousands of times a second: spin for it
// briefly (the spin count the lock was made with) before sleeping on it.
void EnterQueueLock(CRITICAL_SECTION* cs) {
  // Each attempt claims the lock's cache line; backing off between them leaves it to the
  // holder, who needs it to let go.
  DWORD pauses = 1;
  for (DWORD i = 0; i < cs->SpinCount; i += pauses) {
    if (TryEnterCriticalSection(cs)) return;
    for (DWORD k = 0; k < pauses; ++k) CpuRelax();
    if (pauses < 64) pauses <<= 1;
  }
  EnterCriticalSection(cs);
}

}  // namespace

IotQueue::~IotQueue() {
  if (bLockReady) {
    list.drain(IotFreePacket);
    DeleteCriticalSection(&cs);
    bLockReady = false;
  }
  HANDLE h = __atomic_exchange_n(&hEvent, HANDLE(nullptr), __ATOMIC_SEQ_CST);
  if (h) CloseHandle(h);
}

bool IotQueue::Create(DWORD maxCount) {
  lCount = 0;
  lWaiters = 0;
  bWaiting = 0;
  bClosed = 0;
  dwMax = maxCount;
  if (!bLockReady) {
    InitializeCriticalSectionAndSpinCount(&cs, kLockSpin);
    bLockReady = true;
  }
  hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return hEvent != nullptr;
}

bool IotQueue::Put(BYTE* packet, void (*beforeWake)(void*), void* context) {
  if (!bLockReady) return false;
  bool queued = false, signal = false;
  EnterQueueLock(&cs);
  if (!bClosed && DWORD(lCount) < dwMax) {
    // Out of memory: the packet stays with the caller.
    if (list.push_back(packet)) {
      __atomic_add_fetch(&lCount, 1, __ATOMIC_RELAXED);
      queued = true;
    }
    if (queued && bWaiting) {
      __atomic_store_n(&bWaiting, BYTE(0), __ATOMIC_RELAXED);
      signal = true;
    }
  }
  LeaveCriticalSection(&cs);
  if (queued && beforeWake) beforeWake(context);
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (signal && h) SetEvent(h);
  return queued;
}

BYTE* IotQueue::Take() {
  if (!bLockReady) return nullptr;
  BYTE* p = nullptr;
  EnterQueueLock(&cs);
  if (!list.empty()) {
    p = list.pop_front();
    __atomic_sub_fetch(&lCount, 1, __ATOMIC_RELAXED);
  }
  LeaveCriticalSection(&cs);
  return p;
}

BYTE* IotQueue::TryTake() {
  if (!__atomic_load_n(&hEvent, __ATOMIC_ACQUIRE) || __atomic_load_n(&bClosed, __ATOMIC_ACQUIRE)) return nullptr;
  // Empty: no need to contend for the lock to learn it (a wait checks again under it).
  if (CountRelaxed() == 0) return nullptr;
  InterlockedIncrement(&lWaiters);
  BYTE* p = Take();
  InterlockedDecrement(&lWaiters);
  return p;
}

void IotQueue::Wait() {
  InterlockedIncrement(&lWaiters);
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (h && bLockReady) {
    // Under a run of packets the next one is there sooner than a sleep and its wake-up would
    // take: watch the count briefly (kSpinNanoseconds) before blocking. When packets come one
    // by one further apart (a pass over many small files), every spin would miss and cost its
    // whole length: after a miss the thread sleeps at once, trying a spin again every
    // kSpinRetryWaits waits and spinning on while spins pay.
    if (CountRelaxed() == 0 && (bSpinPaid || ++bSpinSkips >= kSpinRetryWaits)) {
      bSpinSkips = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kSpinNanoseconds);
      for (unsigned i = 1; CountRelaxed() == 0 && !__atomic_load_n(&bClosed, __ATOMIC_ACQUIRE); ++i) {
        CpuRelax();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      bSpinPaid = CountRelaxed() != 0;
    }
    EnterQueueLock(&cs);
    bool idle = lCount == 0 && !bClosed;
    if (idle) __atomic_store_n(&bWaiting, BYTE(1), __ATOMIC_RELAXED);
    LeaveCriticalSection(&cs);
    if (idle) {
      WaitForSingleObject(h, INFINITE);
      // Woken by a put (which cleared it) or by a wake-up (which did not).
      EnterQueueLock(&cs);
      __atomic_store_n(&bWaiting, BYTE(0), __ATOMIC_RELAXED);
      LeaveCriticalSection(&cs);
    }
  }
  InterlockedDecrement(&lWaiters);
}

void IotQueue::Wake() {
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (h) {
    SetEvent(h);
    Sleep(0);
  }
}

LONG IotQueue::Count() {
  if (!bLockReady) return 0;
  EnterQueueLock(&cs);
  LONG n = lCount;
  LeaveCriticalSection(&cs);
  return n;
}

LONG IotQueue::Close() {
  if (!bLockReady) return 0;
  EnterQueueLock(&cs);
  LONG n = lCount;
  if (hEvent) {
    __atomic_store_n(&bClosed, BYTE(1), __ATOMIC_RELEASE);
    list.drain(IotFreePacket);
    __atomic_store_n(&lCount, 0, __ATOMIC_RELAXED);
  }
  LeaveCriticalSection(&cs);
  return n;
}

void IotQueue::Destroy() {
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (!h) return;
  Close();
  bool waiting = false;
  if (bLockReady) {
    EnterQueueLock(&cs);
    waiting = bWaiting != 0;
    __atomic_store_n(&bWaiting, BYTE(0), __ATOMIC_RELAXED);
    LeaveCriticalSection(&cs);
  }
  if (waiting) {
    SetEvent(h);
    Sleep(0);
  }
  for (int i = 0; i < 20 && __atomic_load_n(&lWaiters, __ATOMIC_SEQ_CST) != 0; ++i) Sleep(250);
}

// ---- Dispatch --------------------------------------------------------------------------
namespace {

// Turns the text offsets of a copied packet into pointers. Offsets count UTF-16 units from
// the string area; 0 (none) and offsets beyond the packet become null, as does every text
// field the kind does not define, so a callback never sees a raw offset.
void ConvertOffsets(NotificationPacket* packet, DWORD cbPacket) {
  DetectionRecord& r = packet->Record;
  WCHAR* base = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(packet) + IOT_PACKET_STRING_AREA);
  const UINT_PTR units = (cbPacket - IOT_PACKET_STRING_AREA) / sizeof(WCHAR);
  auto convert = [&](LPWSTR& field) {
    UINT_PTR v = IotStringOffset(field);
    field = (v != 0 && v < units) ? base + v : nullptr;
  };
  if (r.dwKind == IOT_KIND_FILE || r.dwKind == IOT_KIND_OTHER_FILE_EVENT) {
    r.pszFileName = base;
    if (r.dwKind == IOT_KIND_FILE && r.nResult > 0) {
      convert(r.pszVirusName);
      convert(r.pszVirusExtra);
    } else {
      r.pszVirusName = nullptr;
      r.pszVirusExtra = nullptr;
    }
    LONG depth = (r.dwKind == IOT_KIND_FILE && r.nResult != 0 && r.nContainerDepth > 0) ? r.nContainerDepth : 0;
    for (DWORD i = 0; i < IOT_CONTAINER_SLOTS; ++i) {
      if (LONG(i) < depth)
        convert(r.apszContainer[i]);
      else
        r.apszContainer[i] = nullptr;
    }
  } else if (r.dwKind != IOT_KIND_BOOT) {
    // A kind this channel does not know: its texts are not defined, so none is passed on.
    r.pszFileName = r.pszVirusName = r.pszVirusExtra = nullptr;
    for (LPWSTR& c : r.apszContainer) c = nullptr;
  }
  // Kind 1 keeps its BootScanResult bytes untouched.
  for (LPWSTR& t : r.apszMoreText) convert(t);
}

}  // namespace

// Every packet a delivery thread is handed raises it to TIME_CRITICAL, whether it waits or is
// still working its queue, so a detection never waits behind a thread left at a lower
// priority; the thread drops back to ABOVE_NORMAL before each callback. The raise comes
// before the wake-up, so the thread never runs a woken packet unboosted. A priority that is
// already what it should be is not set again (the call looks the thread up in the handle
// table, which would cost the pipeline half its throughput when made twice per packet); the
// path's lock keeps the recorded priority and the thread's in step.
namespace {

void SetDeliveryPriority(IotDeliveryPath* path, LONG priority, bool self) {
  if (__atomic_load_n(&path->lPriority, __ATOMIC_RELAXED) == priority) return;
  while (__atomic_exchange_n(&path->lPriorityLock, 1, __ATOMIC_ACQUIRE)) CpuRelax();
  if (path->lPriority != priority) {
    // The thread's own drop-back goes through its pseudo handle (no table lookup).
    if (self)
      SetThreadPriority(GetCurrentThread(), int(priority));
    else
      path->pPipeline->threads[path->index].SetPriority(int(priority));
    __atomic_store_n(&path->lPriority, priority, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&path->lPriorityLock, 0, __ATOMIC_RELEASE);
}

}  // namespace

static void BoostDelivery(void* context) {
  SetDeliveryPriority(static_cast<IotDeliveryPath*>(context), THREAD_PRIORITY_TIME_CRITICAL, false);
}

void IotDispatchPacket(IotPipeline* pipeline, const BYTE* fetched) {
  DWORD cbPacket = reinterpret_cast<const NotificationPacket*>(fetched)->cbPacket;
  // A size that cannot hold the header, or exceeds the fetch buffer, is not a packet.
  if (cbPacket < IOT_PACKET_STRING_AREA || cbPacket > IOT_PACKET_BUFFER_SIZE) return;
  BYTE* copy = IotAllocPacket(cbPacket);
  if (!copy) return;
  std::memcpy(copy, fetched, cbPacket);
  std::memset(copy + cbPacket, 0, kPacketGuardBytes);
  NotificationPacket* packet = reinterpret_cast<NotificationPacket*>(copy);
  ConvertOffsets(packet, cbPacket);

  const DetectionRecord& r = packet->Record;
  IotDeliveryPath& path = r.hContext != 0 ? pipeline->onDemandPath : pipeline->realTimePath;
  // The count is a snapshot either way (the delivery thread takes concurrently); read
  // without the lock, as only this thread ever adds to it.
  if (r.hContext == 0 && r.nResult <= 0 && path.pQueue->CountRelaxed() >= IOT_REALTIME_DROP_LEVEL) {
    IotFreePacket(copy);
    return;
  }
  if (!path.pQueue->Put(copy, BoostDelivery, &path)) IotFreePacket(copy);
}

// ---- Threads ---------------------------------------------------------------------------
namespace {

struct PipelineRef {
  IotPipeline* p;
  ~PipelineRef() { p->Release(); }
};

struct PacketOwner {
  BYTE* p;
  ~PacketOwner() {
    if (p) IotFreePacket(p);
  }
};

// Runs a callback so that whatever it throws stays here. C++ exceptions of any type are
// contained; the unwinding of a thread that is ending (ExitThread, TerminateThread) passes
// through, since swallowing it would abort the process. Hardware faults (an access violation,
// a division by zero) are not contained: nothing the process could do afterwards would be
// sound, so they end the process as a crash.
void RunGuarded(IotDetectionCallback callback, DetectionRecord* record, DWORD userValue) {
  try {
    callback(record, userValue);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace

DWORD WINAPI IotFetchThread(LPVOID parameter) {
  IotPipeline* pipeline = static_cast<IotPipeline*>(parameter);
  PipelineRef ref{pipeline};
  HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  pipeline->fetchOverlapped.hEvent = hEvent;
  BYTE* buffer = pipeline->packetBuffer;
  NotificationPacket* head = reinterpret_cast<NotificationPacket*>(buffer);
  HANDLE waits[2] = {pipeline->hStopEvent, pipeline->hNotifyEvent};
  while (!pipeline->Stopping()) {
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r != WAIT_OBJECT_0 + 1) continue;
    while (!pipeline->Stopping()) {
      head->lStatus = LONG(IOT_FETCH_PRESET);
      DWORD contextId = __atomic_load_n(&g_dwIotDriverContext, __ATOMIC_SEQ_CST);
      DWORD bytes = 0;
      BOOL ok = IotRequestOverlapped(&pipeline->fetchOverlapped, IotControlCode(IOT_FN_FETCH_NOTIFICATION), &contextId,
                                     sizeof contextId, buffer, IOT_PACKET_BUFFER_SIZE, &bytes);
      if (!ok || head->lStatus != 0) break;
      if (pipeline->Stopping()) break;
      IotDispatchPacket(pipeline, buffer);
    }
  }
  pipeline->fetchOverlapped.hEvent = nullptr;
  if (hEvent) CloseHandle(hEvent);
  return 0;
}

DWORD WINAPI IotDeliveryThread(LPVOID parameter) {
  IotDeliveryPath* path = static_cast<IotDeliveryPath*>(parameter);
  IotPipeline* pipeline = path->pPipeline;
  PipelineRef ref{pipeline};
  IotQueue& queue = *path->pQueue;
  while (!pipeline->Stopping()) {
    queue.Wait();
    if (pipeline->Stopping()) break;
    while (BYTE* p = queue.TryTake()) {
      PacketOwner owner{p};
      SetDeliveryPriority(path, THREAD_PRIORITY_ABOVE_NORMAL, true);
      DetectionRecord* record = &reinterpret_cast<NotificationPacket*>(p)->Record;
      if (record->pfnCallback) RunGuarded(record->pfnCallback, record, record->pUserValue);
    }
  }
  return 0;
}
