// The notification pipeline of the driver channel: the fetch thread that drains the driver's
// packets, the dispatcher that copies each packet and turns its text offsets into pointers,
// the two delivery queues and the delivery threads that run the detection callbacks.
#include <cxxabi.h>

#include <cstring>
#include <new>

#include "driver/iot_internal.h"

// ---- Packets ---------------------------------------------------------------------------
// A copy carries zero bytes behind its last byte, so that every text inside it ends within
// the copy even when the driver left the last string unterminated (or the area is odd-sized).
constexpr size_t kPacketGuardBytes = 2 * sizeof(WCHAR);
BYTE* IotAllocPacket(DWORD cbPacket) {
  return static_cast<BYTE*>(::operator new(size_t(cbPacket) + kPacketGuardBytes, std::nothrow));
}

void IotFreePacket(BYTE* packet) { ::operator delete(packet); }

// ---- Queue -----------------------------------------------------------------------------
IotQueue::~IotQueue() {
  if (bLockReady) {
    for (BYTE* p : list) IotFreePacket(p);
    list.clear();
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
    InitializeCriticalSection(&cs);
    bLockReady = true;
  }
  hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return hEvent != nullptr;
}

bool IotQueue::Put(BYTE* packet) {
  if (!bLockReady) return false;
  bool queued = false;
  EnterCriticalSection(&cs);
  if (!bClosed && DWORD(lCount) < dwMax) {
    try {
      list.push_back(packet);
      ++lCount;
      queued = true;
    } catch (...) {
      // Out of memory: the packet stays with the caller.
    }
    if (queued && hEvent) SetEvent(hEvent);
  }
  LeaveCriticalSection(&cs);
  return queued;
}

BYTE* IotQueue::Take() {
  if (!bLockReady) return nullptr;
  BYTE* p = nullptr;
  EnterCriticalSection(&cs);
  if (!list.empty()) {
    p = list.front();
    list.pop_front();
    --lCount;
  }
  LeaveCriticalSection(&cs);
  return p;
}

BYTE* IotQueue::TryTake() {
  if (!__atomic_load_n(&hEvent, __ATOMIC_ACQUIRE) || __atomic_load_n(&bClosed, __ATOMIC_ACQUIRE)) return nullptr;
  InterlockedIncrement(&lWaiters);
  BYTE* p = Take();
  InterlockedDecrement(&lWaiters);
  return p;
}

void IotQueue::Wait() {
  InterlockedIncrement(&lWaiters);
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (h) {
    __atomic_store_n(&bWaiting, BYTE(1), __ATOMIC_RELEASE);
    WaitForSingleObject(h, INFINITE);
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
  EnterCriticalSection(&cs);
  LONG n = lCount;
  LeaveCriticalSection(&cs);
  return n;
}

LONG IotQueue::Close() {
  if (!bLockReady) return 0;
  EnterCriticalSection(&cs);
  LONG n = lCount;
  if (hEvent) {
    __atomic_store_n(&bClosed, BYTE(1), __ATOMIC_RELEASE);
    for (BYTE* p : list) IotFreePacket(p);
    list.clear();
    lCount = 0;
  }
  LeaveCriticalSection(&cs);
  return n;
}

void IotQueue::Destroy() {
  HANDLE h = __atomic_load_n(&hEvent, __ATOMIC_ACQUIRE);
  if (!h) return;
  Close();
  if (__atomic_exchange_n(&bWaiting, BYTE(0), __ATOMIC_SEQ_CST)) {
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
  if (r.hContext != 0) {
    if (pipeline->onDemandQueue.Put(copy))
      pipeline->threads[kIotOnDemandDelivery].SetPriority(THREAD_PRIORITY_TIME_CRITICAL);
    else
      IotFreePacket(copy);
    return;
  }
  if (r.nResult <= 0 && pipeline->realTimeQueue.Count() >= IOT_REALTIME_DROP_LEVEL) {
    IotFreePacket(copy);
    return;
  }
  if (pipeline->realTimeQueue.Put(copy))
    pipeline->threads[kIotRealTimeDelivery].SetPriority(THREAD_PRIORITY_TIME_CRITICAL);
  else
    IotFreePacket(copy);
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
      BOOL ok = IotRequestWithEvent(hEvent, IotControlCode(IOT_FN_FETCH_NOTIFICATION), &contextId, sizeof contextId,
                                    buffer, IOT_PACKET_BUFFER_SIZE, &bytes);
      if (!ok || head->lStatus != 0) break;
      if (pipeline->Stopping()) break;
      IotDispatchPacket(pipeline, buffer);
    }
  }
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
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
      DetectionRecord* record = &reinterpret_cast<NotificationPacket*>(p)->Record;
      if (record->pfnCallback) RunGuarded(record->pfnCallback, record, record->pUserValue);
    }
  }
  return 0;
}
