// The in-process kernel's I/O side: the device and link namespace, the "\\.\NAME" opener that
// CreateFileW calls, request packets from DeviceIoControl to the driver's dispatch routine and
// back, completion into OVERLAPPED records and events, cancellation, and the event references
// drivers take on handles their callers passed.
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "kernel_internal.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/internal/arena.h"
#include "win32/internal/handles.h"
#include "win32/sync.h"

// Carries a device request from a caller's thread to a driver's dispatch routine and brings the
// result back. Opening, control calls and closing build a Request, enter it in the kernel's
// inflight map and pass it to Dispatch; IoCompleteRequest takes it out of that map, and Finish
// delivers status and data and wakes waiters. Tracking must come before dispatch, because
// completion of an unlisted packet is ignored. The tables and the open and in-progress counts
// belong to the kernel lock, while a Request's done flag has its own mutex. Driver routines are
// called after this code's lock scopes have ended.
struct _OBJECT_TYPE {
  const char* name;
};

// What a driver holds after ObReferenceObjectByHandle, until ObDereferenceObject frees it. obj
// keeps the event object alive even if the caller closes its handle, so slot goes on naming the
// same event; magic is checked before the slot is used.
struct _KEVENT {
  uint32_t magic;
  w32::HandlePtr obj;
  int32_t slot;
};

namespace w32::kern {
namespace {

constexpr DWORD kFileFlagOverlapped = 0x40000000u;
constexpr DWORD kFileReadData = 0x0001u;
constexpr DWORD kFileWriteData = 0x0002u;
constexpr uint32_t kEventRefMagic = 0x4b45564eu;  // "KEVN"

// Tests for the error severity, both top bits set. A warning such as 0x80000005 (more data) is not
// an error here, so Finish still copies the partial output back for it.
bool IsNtError(NTSTATUS s) { return (static_cast<ULONG>(s) & 0xC0000000u) == 0xC0000000u; }

constexpr size_t kSpareNodes = 64;  // map nodes kept per map for reuse

// Records a request as in progress (and under its OVERLAPPED) with the kernel lock held,
// reusing the map nodes of finished ones. A key already there is given the new request.
template <class Map, class Key>
void TrackLocked(Map& map, std::vector<typename Map::node_type>& spare, Key key, const std::shared_ptr<Request>& req) {
  if (spare.empty()) {
    map[key] = req;
    return;
  }
  typename Map::node_type node = std::move(spare.back());
  spare.pop_back();
  // An extracted node's key may be changed, so the node moves to the new request without an
  // allocation.
  node.key() = key;
  node.mapped() = req;
  auto r = map.insert(std::move(node));
  // Insert leaves an existing entry alone, so the new request is written over it by hand. This
  // happens when an OVERLAPPED is used again before Finish has removed its earlier entry.
  if (!r.inserted) r.position->second = req;
}

// Takes the entry out of the map with the kernel lock held; its node is kept for reuse.
template <class Map>
std::shared_ptr<Request> UntrackLocked(Map& map, std::vector<typename Map::node_type>& spare,
                                       typename Map::iterator it) {
  typename Map::node_type node = map.extract(it);
  // The pointer is moved out, so a node kept as a spare does not keep a finished request alive.
  std::shared_ptr<Request> req = std::move(node.mapped());
  if (spare.size() < kSpareNodes) {
    try {
      spare.push_back(std::move(node));
    } catch (...) {
    }
  }
  return req;
}

void TrackRequestLocked(const std::shared_ptr<Request>& req) {
  TrackLocked(K().inflight, K().spare_irp_nodes, &req->b.irp, req);
}

// The issuing thread's finished request, ready for its next one: a request then costs no
// allocation of its own.
thread_local std::shared_ptr<Request> t_spare_request;

std::shared_ptr<Request> NewRequest() {
  // Moving out of the thread's slot empties it, so the same spare cannot be handed out twice.
  if (t_spare_request) return std::move(t_spare_request);
  return std::make_shared<Request>();
}

// Keeps a finished request for reuse when the caller holds the only reference to it.
void KeepForReuse(std::shared_ptr<Request>& req) {
  // A thread completing the request may still hold its reference just after waking the waiter. The
  // request is then not reused and is freed when the last reference goes.
  if (req.use_count() != 1) return;
  // Whoever let go last did so with a release; see everything it did to the request.
  std::atomic_thread_fence(std::memory_order_acquire);
  req->Recycle();
  t_spare_request = std::move(req);
}

// A handle to one open of a device. Duplicates share it; the last one closing ends the open.
class DeviceHandle : public HandleObject {
 public:
  explicit DeviceHandle(std::shared_ptr<FileRec> f) : file(std::move(f)) {}
  ~DeviceHandle() override;
  const char* TypeName() const override { return "Device"; }
  std::shared_ptr<FileRec> file;
};

// Expects an upper-cased name and returns what follows the first prefix that matches, in list
// order. A longer prefix must therefore stand before a shorter one that begins it. With no match
// the whole name comes back and matched is false.
std::u16string StripPrefix(const std::u16string& up, std::initializer_list<const char16_t*> prefixes,
                           bool* matched) {
  for (const char16_t* p : prefixes) {
    std::u16string pre(p);
    if (up.compare(0, pre.size(), pre) == 0) {
      *matched = true;
      return up.substr(pre.size());
    }
  }
  *matched = false;
  return up;
}

void Finish(const std::shared_ptr<Request>& req);

// Sends the final close of an open. The caller has already set file->closed under the kernel lock,
// which is what keeps this to one call per open.
void SendClose(const std::shared_ptr<FileRec>& file) {
  auto req = std::make_shared<Request>();
  // Uncounted, since inflight was not raised for it: Finish must neither lower that count nor
  // consider another close.
  req->counted = false;
  req->file = file;
  req->dev = file->dev;
  req->b.stack.MajorFunction = IRP_MJ_CLOSE;
  req->b.stack.DeviceObject = &file->dev->obj;
  req->b.stack.FileObject = &file->fo;
  req->b.irp.RequestorMode = UserMode;
  req->b.irp.ThreadId = GetCurrentThreadId();
  {
    std::lock_guard<KernelLock> lock(K().mu);
    TrackRequestLocked(req);
  }
  Dispatch(req);
  std::shared_ptr<DriverRec> drv = file->dev->driver;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    // The counts drop after the close routine has returned, because a zero driver count lets a
    // requested stop run the unload.
    file->dev->opens--;
    drv->opens--;
  }
  K().changed.notify_all();
  OnDeviceClosed(drv);
}

// Delivers a result on whichever thread completed the request. The order matters: output data
// first, then the OVERLAPPED, then the event, and last the done flag, so that a waiter woken by
// either signal finds the results in place.
void Finish(const std::shared_ptr<Request>& req) {
  IRP& irp = req->b.irp;
  NTSTATUS st = irp.IoStatus.Status;
  ULONG_PTR info = irp.IoStatus.Information;
  if (req->copy_back) {
    // Caps the driver's byte count at the caller's buffer: a reported 100 with an out_len of 64
    // copies and reports 64.
    if (info > req->out_len) info = req->out_len;
    if (!IsNtError(st) && info > 0 && req->out_user && !req->sysbuf.empty())
      std::memcpy(req->out_user, req->sysbuf.data(), info);
  }
  if (req->ov) {
    // The count is stored before the status because GetOverlappedResult reads Internal first; once
    // it sees a final status there, the count is valid too.
    __atomic_store_n(&req->ov->InternalHigh, info, __ATOMIC_RELEASE);
    __atomic_store_n(&req->ov->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(st)), __ATOMIC_RELEASE);
  }
  if (req->event_slot >= 0) ArenaSetEvent(req->event_slot);
  bool close_now = false;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    if (req->ov) {
      auto it = K().by_ov.find(req->ov);
      // The caller may reuse the OVERLAPPED as soon as its status is final, so the entry may
      // already belong to a newer request, which must stay listed.
      if (it != K().by_ov.end() && it->second == req) UntrackLocked(K().by_ov, K().spare_ov_nodes, it);
    }
    if (req->counted && req->file) {
      req->file->inflight--;
      // After cleanup, the request that brings the count to zero sends the close. Testing and
      // setting closed under the lock means that either this path or LastHandleClosed does it, not
      // both.
      if (req->file->cleaned_up && req->file->inflight == 0 && !req->file->closed) {
        req->file->closed = true;
        close_now = true;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(req->m);
    req->status = st;
    req->info = info;
    // Set under the request's mutex together with status and info, so a waiter that sees done can
    // read both.
    req->done = true;
  }
  req->cv.notify_all();
  if (close_now) SendClose(req->file);
}

void WaitDone(const std::shared_ptr<Request>& req) {
  std::unique_lock<std::mutex> lock(req->m);
  req->cv.wait(lock, [&] { return req->done; });
}

// Asks for cancellation; the request still ends through IoCompleteRequest. If no routine is
// installed, just the flag is set for the driver to notice. The caller's reference keeps
// KeepForReuse from recycling the packet meanwhile.
void CancelOne(const std::shared_ptr<Request>& req) {
  // The flag is set before the routine is taken. A driver that installs a routine and then checks
  // Cancel thus either sees the flag or has its routine called.
  __atomic_store_n(&req->b.irp.Cancel, BOOLEAN(1), __ATOMIC_SEQ_CST);
  // The exchange gives the routine to one side: this code, or a driver clearing it through
  // IoSetCancelRoutine.
  PDRIVER_CANCEL routine = __atomic_exchange_n(&req->b.irp.CancelRoutine, PDRIVER_CANCEL(nullptr), __ATOMIC_SEQ_CST);
  if (routine) {
    try {
      routine(&req->dev->obj, &req->b.irp);
    } catch (...) {
    }
  }
}

// Takes a snapshot of matching requests under the kernel lock. Callers cancel them after it is
// released, since a cancel routine may complete its request and so change the inflight map during
// a walk.
template <class Pred>
std::vector<std::shared_ptr<Request>> Collect(Pred pred) {
  std::vector<std::shared_ptr<Request>> out;
  std::lock_guard<KernelLock> lock(K().mu);
  for (auto& [irp, req] : K().inflight)
    if (pred(*req)) out.push_back(req);
  return out;
}

// A request of this open that the caller waits for (create, cleanup).
NTSTATUS RunSync(const std::shared_ptr<FileRec>& file, UCHAR major, ACCESS_MASK access, DWORD share, DWORD flags) {
  auto req = std::make_shared<Request>();
  req->file = file;
  req->dev = file->dev;
  req->b.stack.MajorFunction = major;
  req->b.stack.DeviceObject = &file->dev->obj;
  req->b.stack.FileObject = &file->fo;
  // A cleanup request passes zeros for these three.
  req->b.stack.Parameters.Create.DesiredAccess = access;
  req->b.stack.Parameters.Create.ShareAccess = USHORT(share);
  req->b.stack.Parameters.Create.Options = flags;
  req->b.irp.RequestorMode = UserMode;
  req->b.irp.ThreadId = GetCurrentThreadId();
  {
    std::lock_guard<KernelLock> lock(K().mu);
    TrackRequestLocked(req);
    // Raised in the same locked step as the tracking, because Finish lowers it for a counted
    // request and could run as soon as the dispatch starts.
    file->inflight++;
  }
  Dispatch(req);
  // Waits even when the driver answered pending; the result is the status recorded at completion,
  // not the value the dispatch routine returned.
  WaitDone(req);
  return req->status;
}

// Ends an open: cancels what is in progress, runs cleanup and waits for it, then sends the close
// if nothing is left. Otherwise the last request to finish sends it.
void LastHandleClosed(const std::shared_ptr<FileRec>& file) {
  for (auto& req : Collect([&](const Request& r) { return r.file == file && r.counted; })) CancelOne(req);
  RunSync(file, IRP_MJ_CLEANUP, 0, 0, 0);
  bool close_now = false;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    // Set after cleanup has completed, so that the cleanup request's own Finish cannot trigger the
    // close early.
    file->cleaned_up = true;
    if (file->inflight == 0 && !file->closed) {
      file->closed = true;
      close_now = true;
    }
  }
  if (close_now) SendClose(file);
}

// Runs when the last reference goes, so a DeviceIoControl still holding the handle object puts it
// off until that call returns. An exception leaving a destructor would end the process, hence the
// catch.
DeviceHandle::~DeviceHandle() {
  try {
    LastHandleClosed(file);
  } catch (...) {
  }
}

// Resolves a name in two steps, link to device name and device name to device, then sends the
// create request and wraps the open in a handle. Failure gives INVALID_HANDLE_VALUE, not null.
HANDLE OpenDevice(const WCHAR* name, DWORD access, DWORD share, DWORD flags) {
  try {
    if (!name) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    bool m = false;
    std::u16string rest = StripPrefix(Upper(name), {u"\\\\.\\", u"\\\\?\\", u"\\??\\", u"\\DOSDEVICES\\", u"\\GLOBAL??\\"}, &m);
    std::u16string original(name);
    size_t cut = rest.find(u'\\');
    std::u16string link = rest.substr(0, cut);
    // The tail is taken from the original text to keep its case. For \\.\Foo\bar, rest is FOO\BAR
    // (7 characters) and cut is 3, so the last 4 of the 11 original characters, \bar, are kept.
    // This relies on Upper not changing the length.
    std::u16string sub = cut == std::u16string::npos ? u"" : original.substr(original.size() - (rest.size() - cut));
    if (link.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<FileRec> file;
    {
      std::lock_guard<KernelLock> lock(K().mu);
      auto li = K().links.find(link);
      std::shared_ptr<DeviceRec> dev;
      if (li != K().links.end()) {
        auto di = K().devices_by_name.find(li->second);
        if (di != K().devices_by_name.end()) dev = di->second;
      }
      if (!dev) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      // A driver being stopped takes no new opens, or its count might not reach zero. An exclusive
      // device allows one open at a time.
      if (dev->driver->unload_requested || dev->driver->unloading || (dev->exclusive && dev->opens > 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      // Counted in the same locked step as the checks and before the create is sent: a second
      // exclusive open is refused, and a stop cannot unload the driver while its create routine
      // runs.
      dev->opens++;
      dev->driver->opens++;
      file = std::make_shared<FileRec>();
      file->dev = dev;
      // These two flags are what DeviceIoControl later checks against the access bits of a control
      // code.
      file->read = (access & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | kFileReadData)) != 0;
      file->write = (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | kFileWriteData)) != 0;
      file->overlapped = (flags & kFileFlagOverlapped) != 0;
      file->file_name_text = sub;
      file->fo.DeviceObject = &dev->obj;
      file->fo.ReadAccess = file->read;
      file->fo.WriteAccess = file->write;
      file->fo.SynchronousIo = !file->overlapped;
      // FileName points into file_name_text, so that string must not change while the file record
      // is in use.
      RtlInitUnicodeString(&file->fo.FileName, file->file_name_text.c_str());
    }
    NTSTATUS st = RunSync(file, IRP_MJ_CREATE, access, share, flags);
    // A refused create gets neither cleanup nor close; the counts are simply taken back.
    // OnDeviceClosed then runs an unload that was requested in the meantime.
    if (!NT_SUCCESS(st)) {
      std::shared_ptr<DriverRec> drv = file->dev->driver;
      {
        std::lock_guard<KernelLock> lock(K().mu);
        file->dev->opens--;
        drv->opens--;
        file->closed = true;
      }
      K().changed.notify_all();
      OnDeviceClosed(drv);
      SetLastError(RtlNtStatusToDosError(st));
      return INVALID_HANDLE_VALUE;
    }
    // From here the DeviceHandle owns the open, and its destructor sends the cleanup and close.
    HANDLE h = InsertHandle(std::make_shared<DeviceHandle>(file));
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

// Installed when the library loads, so every "\\.\NAME" open reaches the kernel.
[[maybe_unused]] const bool g_opener_installed = [] {
  SetDeviceOpener(&OpenDevice);
  return true;
}();

_OBJECT_TYPE g_event_type{"Event"};
POBJECT_TYPE g_event_type_ptr = &g_event_type;

// Turns a final status into a Win32 result. NT_SUCCESS accepts STATUS_PENDING, so that is excluded
// by name. Warnings yield FALSE: 0x80000005 gives ERROR_MORE_DATA although its data was delivered.
BOOL Outcome(NTSTATUS st) {
  if (NT_SUCCESS(st) && st != NTSTATUS(STATUS_PENDING)) return TRUE;
  SetLastError(RtlNtStatusToDosError(st));
  return FALSE;
}

}  // namespace

Kernel& K() {
  static Kernel* k = [] {
    auto* made = new Kernel;  // used from exit-time paths too
    // Reserved up front so that keeping a node, up to the limit, does not allocate under the
    // kernel lock.
    made->spare_irp_nodes.reserve(kSpareNodes);
    made->spare_ov_nodes.reserve(kSpareNodes);
    return made;
  }();
  return *k;
}

// Restores a used request to its starting state; nobody else may hold it. A field added to Request
// needs a reset here too, or the thread's next control call inherits the old value. Dropping file
// and dev keeps an idle spare from holding a closed device.
void Request::Recycle() {
  b = IrpBlock{};
  counted = true;
  file.reset();
  dev.reset();
  ov = nullptr;
  event_slot = -1;
  event_ref.reset();
  out_user = nullptr;
  out_len = 0;
  method = 0;
  copy_back = false;
  // Clearing keeps the capacity, which lets the next buffered call avoid an allocation.
  sysbuf.clear();
  done = false;
  status = 0;
  info = 0;
  completed = false;
}

// Folds a to z and leaves other characters as they are. The length never changes.
std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

// Length counts bytes and no terminator is needed: a Length of 6 gives 3 characters.
std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Calls the driver's routine for a request that is already tracked. Without a routine, create,
// close and cleanup succeed and other codes fail as invalid. The caller's reference keeps req
// readable after completion.
NTSTATUS Dispatch(const std::shared_ptr<Request>& req) {
  PDRIVER_DISPATCH fn = nullptr;
  UCHAR major = req->b.stack.MajorFunction;
  if (major <= IRP_MJ_MAXIMUM_FUNCTION) fn = req->dev->driver->obj.MajorFunction[major];
  NTSTATUS r;
  if (!fn) {
    r = (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) ? STATUS_SUCCESS
                                                                                      : STATUS_INVALID_DEVICE_REQUEST;
    req->b.irp.IoStatus.Status = r;
    req->b.irp.IoStatus.Information = 0;
    IoCompleteRequest(&req->b.irp, IO_NO_INCREMENT);
    return r;
  }
  try {
    r = fn(&req->dev->obj, &req->b.irp);
  } catch (...) {
    // An exception becomes a failure status, and the check below completes the request with it
    // unless the driver had already done so.
    r = STATUS_INTERNAL_ERROR;
  }
  if (r != NTSTATUS(STATUS_PENDING)) {
    // A dispatch routine that returns a final status has completed the request; one that
    // forgot is completed here with what it returned.
    if (!__atomic_load_n(&req->completed, __ATOMIC_ACQUIRE)) {
      req->b.irp.IoStatus.Status = r;
      IoCompleteRequest(&req->b.irp, IO_NO_INCREMENT);
    }
  }
  return r;
}

}  // namespace w32::kern

using namespace w32;
using namespace w32::kern;

// Points to a pointer, so a driver passes *ExEventObjectType; ObReferenceObjectByHandle compares
// that address, not the name.
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;

// Makes dst refer to src without copying, so src must outlive dst.
void RtlInitUnicodeString(PUNICODE_STRING dst, PCWSTR src) {
  if (!dst) return;
  if (!src) {
    dst->Length = dst->MaximumLength = 0;
    dst->Buffer = nullptr;
    return;
  }
  size_t n = 0;
  while (src[n]) ++n;
  // Keeps the byte sizes within 16 bits: 0x7FFE characters are 0xFFFC bytes, 0xFFFE with the
  // terminator. One more would make MaximumLength wrap to 0.
  if (n > 0x7FFE) n = 0x7FFE;
  dst->Length = USHORT(n * sizeof(WCHAR));
  dst->MaximumLength = USHORT(dst->Length + sizeof(WCHAR));
  dst->Buffer = const_cast<PWSTR>(src);
}

// Compares by code unit, then by length: AB against ABC gives -1. With ci set, just a to z are
// folded.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
  std::u16string x = FromUnicodeString(a), y = FromUnicodeString(b);
  if (ci) {
    x = Upper(x);
    y = Upper(y);
  }
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return LONG(x[i]) - LONG(y[i]);
  return LONG(x.size()) - LONG(y.size());
}

// A status that carries a Win32 error gives back its low 16 bits, so 0xC0070005 becomes 5. Others
// go through the table, and one that is not listed becomes 317.
ULONG RtlNtStatusToDosError(NTSTATUS status) {
  ULONG s = static_cast<ULONG>(status);
  // Win32 errors carried in an NTSTATUS (facility 7) and the file area's plain error codes.
  if ((s & 0xFFFF0000u) == 0xC0070000u || (s & 0xFFFF0000u) == 0x80070000u) return s & 0xFFFFu;
  switch (s) {
    case 0x00000000u: return ERROR_SUCCESS;
    case 0x00000102u: return 258;  // WAIT_TIMEOUT
    case 0x00000103u: return ERROR_IO_PENDING;
    case 0x80000005u: return ERROR_MORE_DATA;
    case 0x80000011u: return ERROR_BUSY;
    case 0x8000001Au: return ERROR_NO_MORE_ITEMS;
    case 0xC0000001u: return ERROR_GEN_FAILURE;
    case 0xC0000002u: return ERROR_INVALID_FUNCTION;
    case 0xC0000008u: return ERROR_INVALID_HANDLE;
    case 0xC000000Du: return ERROR_INVALID_PARAMETER;
    case 0xC000000Eu: return ERROR_FILE_NOT_FOUND;
    case 0xC000000Fu: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010u: return ERROR_INVALID_FUNCTION;
    case 0xC0000011u: return ERROR_HANDLE_EOF;
    case 0xC0000017u: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000023u: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000024u: return ERROR_INVALID_HANDLE;
    case 0xC0000033u: return ERROR_INVALID_NAME;
    case 0xC0000034u: return ERROR_FILE_NOT_FOUND;
    case 0xC0000035u: return ERROR_ALREADY_EXISTS;
    case 0xC000003Au: return ERROR_PATH_NOT_FOUND;
    case 0xC0000043u: return ERROR_SHARING_VIOLATION;
    case 0xC0000056u: return ERROR_ACCESS_DENIED;
    case 0xC000007Bu: return ERROR_BAD_EXE_FORMAT;
    case 0xC000009Au: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC00000A3u: return ERROR_NOT_READY;
    case 0xC00000BBu: return ERROR_NOT_SUPPORTED;
    case 0xC00000C0u: return ERROR_DEV_NOT_EXIST;
    case 0xC00000E5u: return 1359;  // ERROR_INTERNAL_ERROR
    case 0xC0000120u: return ERROR_OPERATION_ABORTED;
    case 0xC000026Cu: return ERROR_GEN_FAILURE;
    case 0xC00002B6u: return ERROR_DEV_NOT_EXIST;
    default: break;
  }
  return 317;  // ERROR_MR_MID_NOT_FOUND: no Win32 equivalent
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT drv, ULONG ext_size, PUNICODE_STRING name, DEVICE_TYPE type, ULONG chars,
                        BOOLEAN exclusive, PDEVICE_OBJECT* out) {
  try {
    if (!drv || !out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    std::u16string n = Upper(FromUnicodeString(name));
    // A device may be nameless; it is then reachable by pointer but not through a link. A given
    // name needs a leading backslash and at least one more character.
    if (!n.empty() && (n[0] != u'\\' || n.size() < 2)) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<KernelLock> lock(K().mu);
    auto di = K().drivers.find(drv);
    if (di == K().drivers.end()) return STATUS_INVALID_PARAMETER;
    if (!n.empty() && K().devices_by_name.count(n)) return STATUS_OBJECT_NAME_COLLISION;
    auto dev = std::make_shared<DeviceRec>();
    dev->driver = di->second;
    dev->name_upper = n;
    dev->exclusive = exclusive != 0;
    dev->extension.assign(ext_size, 0);
    dev->obj.DriverObject = drv;
    dev->obj.DeviceType = type;
    dev->obj.Characteristics = chars;
    // The initializing flag stays until ClearInitializing removes it after a successful start.
    dev->obj.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    // Points into storage owned by the device record, so the extension must not be resized
    // afterwards.
    dev->obj.DeviceExtension = ext_size ? dev->extension.data() : nullptr;
    // New devices go to the head of the driver's list, which therefore runs from newest to oldest.
    dev->obj.NextDevice = drv->DeviceObject;
    drv->DeviceObject = &dev->obj;
    if (!n.empty()) {
      K().devices_by_name[n] = dev;
      di->second->device_names.push_back(n);
    }
    K().live_devices[&dev->obj] = dev;
    *out = &dev->obj;
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

// Takes the device out of the tables and its driver's list; a pointer that is not listed is
// ignored. Open files hold their own reference, so the record lasts until they let go. Links stay,
// and opening one then fails with file not found.
void IoDeleteDevice(PDEVICE_OBJECT obj) {
  if (!obj) return;
  // Declared before the lock, so it is destroyed after the lock is released.
  std::shared_ptr<DeviceRec> dev;  // released outside the lock
  std::lock_guard<KernelLock> lock(K().mu);
  auto it = K().live_devices.find(obj);
  if (it == K().live_devices.end()) return;
  dev = it->second;
  K().live_devices.erase(it);
  if (!dev->name_upper.empty()) {
    auto ni = K().devices_by_name.find(dev->name_upper);
    if (ni != K().devices_by_name.end() && ni->second == dev) K().devices_by_name.erase(ni);
  }
  PDRIVER_OBJECT drv = obj->DriverObject;
  // Walks the link fields rather than the devices, so removing the head needs no special case.
  for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
    if (*p == obj) {
      *p = obj->NextDevice;
      break;
    }
  }
  obj->NextDevice = nullptr;
  dev->deleted = true;
}

namespace {
// Requires one of the prefixes. The GLOBAL form comes first: \DosDevices\Global\Foo gives FOO,
// whereas the shorter prefix would leave GLOBAL\FOO, which IoCreateSymbolicLink rejects.
bool LinkName(PUNICODE_STRING link, std::u16string* out) {
  bool m = false;
  std::u16string rest =
      StripPrefix(Upper(FromUnicodeString(link)), {u"\\DOSDEVICES\\GLOBAL\\", u"\\DOSDEVICES\\", u"\\??\\", u"\\GLOBAL??\\"}, &m);
  if (!m) return false;
  *out = rest;
  return true;
}
}  // namespace

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING device) {
  try {
    std::u16string l;
    if (!link || !device) return STATUS_INVALID_PARAMETER;
    if (!LinkName(link, &l)) return STATUS_OBJECT_PATH_NOT_FOUND;
    // OpenDevice cuts the link name at the first backslash, so a link containing one could not be
    // found.
    if (l.empty() || l.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
    std::u16string target = Upper(FromUnicodeString(device));
    if (target.empty()) return STATUS_INVALID_PARAMETER;
    std::lock_guard<KernelLock> lock(K().mu);
    if (K().links.count(l)) return STATUS_OBJECT_NAME_COLLISION;
    // The target is stored as a name and looked up at open time; the device need not exist yet.
    K().links[l] = target;
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  try {
    std::u16string l;
    if (!link || !LinkName(link, &l)) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::lock_guard<KernelLock> lock(K().mu);
    return K().links.erase(l) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  if (!irp) return nullptr;
  // Relies on the IRP being the first part of an IrpBlock, so irp must come from a Request.
  return &reinterpret_cast<IrpBlock*>(irp)->stack;
}

void IoMarkIrpPending(PIRP irp) {
  if (irp) irp->PendingReturned = TRUE;
}

// Removal from the inflight map under the lock decides who completes a request, so a second
// completion finds nothing and returns. Finish runs after the lock is released, and its exceptions
// do not reach the driver.
void IoCompleteRequest(PIRP irp, CCHAR) {
  std::shared_ptr<Request> req;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    auto it = K().inflight.find(irp);
    if (it == K().inflight.end()) return;  // unknown or already completed
    req = UntrackLocked(K().inflight, K().spare_irp_nodes, it);
    __atomic_store_n(&req->completed, true, __ATOMIC_RELEASE);
  }
  try {
    Finish(req);
  } catch (...) {
  }
}

// Returns the routine that was installed. If a driver clears its own routine and gets null back,
// CancelOne has already taken it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  if (!irp) return nullptr;
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

// The type is optional, and the access mask and mode are not checked. Each success allocates a new
// reference, which needs its own ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE h, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE, PVOID* object, PVOID) {
  try {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (type && type != &g_event_type) return STATUS_OBJECT_TYPE_MISMATCH;
    auto obj = std::dynamic_pointer_cast<ArenaObject>(LookupHandle(h));
    if (!obj) return STATUS_INVALID_HANDLE;
    if (obj->Kind() != ObjKind::Event) return STATUS_OBJECT_TYPE_MISMATCH;
    auto* ref = new _KEVENT{kEventRefMagic, obj, obj->ArenaSlot()};
    *object = ref;
    return STATUS_SUCCESS;
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

void ObDereferenceObject(PVOID object) {
  auto* ref = static_cast<_KEVENT*>(object);
  if (!ref || ref->magic != kEventRefMagic) return;
  ref->magic = 0;
  delete ref;
}

// The result is 0 in all cases; the event's earlier state is not reported.
LONG KeSetEvent(PRKEVENT ev, KPRIORITY, BOOLEAN) {
  if (!ev || ev->magic != kEventRefMagic) return 0;
  ArenaSetEvent(ev->slot);
  return 0;
}

LONG KeResetEvent(PRKEVENT ev) {
  if (!ev || ev->magic != kEventRefMagic) return 0;
  ArenaResetEvent(ev->slot);
  return 0;
}

void KeClearEvent(PRKEVENT ev) { KeResetEvent(ev); }

LONG KePulseEvent(PRKEVENT ev, KPRIORITY, BOOLEAN) {
  if (!ev || ev->magic != kEventRefMagic) return 0;
  ArenaPulseEvent(ev->slot);
  return 0;
}

// Builds a request according to the code's buffer method, tracks and dispatches it, then either
// returns with ERROR_IO_PENDING or waits for completion.
BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                            LPDWORD bytes, LPOVERLAPPED ov) {
  try {
    HandlePtr obj = LookupHandle(h);
    if (!obj) return FALSE;
    auto dh = std::dynamic_pointer_cast<DeviceHandle>(obj);
    if (!dh) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    std::shared_ptr<FileRec> file = dh->file;
    DWORD need = ACCESS_FROM_CTL_CODE(code);
    if (((need & FILE_READ_ACCESS) && !file->read) || ((need & FILE_WRITE_ACCESS) && !file->write)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (!ov && !bytes) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DWORD method = METHOD_FROM_CTL_CODE(code);
    // A missing input buffer is refused except for METHOD_NEITHER, which passes raw pointers on. A
    // missing output buffer is refused for METHOD_BUFFERED, the method that copies back.
    if ((in_len && !in && method != METHOD_NEITHER) || (out_len && !out && method == METHOD_BUFFERED)) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    std::shared_ptr<Request> req = NewRequest();
    req->file = file;
    req->dev = file->dev;
    req->method = method;
    req->out_user = out;
    req->out_len = out ? out_len : 0;
    IO_STACK_LOCATION& st = req->b.stack;
    st.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    st.DeviceObject = &file->dev->obj;
    st.FileObject = &file->fo;
    st.Parameters.DeviceIoControl.IoControlCode = code;
    st.Parameters.DeviceIoControl.InputBufferLength = in_len;
    st.Parameters.DeviceIoControl.OutputBufferLength = out_len;
    IRP& irp = req->b.irp;
    irp.RequestorMode = UserMode;
    irp.ThreadId = GetCurrentThreadId();
    switch (method) {
      case METHOD_BUFFERED: {
        // One buffer serves both directions. With 16 bytes in and 64 out it holds 64: the first 16
        // are input and the rest zero, so nothing from a recycled request's earlier use reaches
        // the caller.
        size_t size = std::max(in_len, out_len);
        req->sysbuf.assign(size, 0);
        if (in_len) std::memcpy(req->sysbuf.data(), in, in_len);
        irp.AssociatedIrp.SystemBuffer = size ? req->sysbuf.data() : nullptr;
        req->copy_back = out_len != 0;
        break;
      }
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        // Just the input is copied here. The driver gets the caller's output buffer itself, so
        // copy_back stays false.
        req->sysbuf.assign(in_len, 0);
        if (in_len) std::memcpy(req->sysbuf.data(), in, in_len);
        irp.AssociatedIrp.SystemBuffer = in_len ? req->sysbuf.data() : nullptr;
        irp.UserBuffer = out;
        break;
      default:
        st.Parameters.DeviceIoControl.Type3InputBuffer = in;
        irp.UserBuffer = out;
        break;
    }
    if (ov) {
      // The low bit of hEvent is a Win32 flag about completion ports, not part of the handle.
      HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
      if (ev) {
        auto eo = std::dynamic_pointer_cast<ArenaObject>(LookupHandle(ev));
        if (!eo || eo->Kind() != ObjKind::Event) {
          SetLastError(ERROR_INVALID_HANDLE);
          return FALSE;
        }
        // Keeps the event alive until the request is finished with, even if the caller closes its
        // handle.
        req->event_ref = eo;
        req->event_slot = eo->ArenaSlot();
        // Reset before dispatch; doing it later could erase the signal of a request that completes
        // at once.
        ArenaResetEvent(req->event_slot);
      }
      req->ov = ov;
      __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELEASE);
      // Also written before dispatch, or it would overwrite the result of a driver that completes
      // inside its routine.
      __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELEASE);
    }
    {
      std::lock_guard<KernelLock> lock(K().mu);
      TrackRequestLocked(req);
      if (ov) TrackLocked(K().by_ov, K().spare_ov_nodes, ov, req);
      file->inflight++;
    }
    NTSTATUS r = Dispatch(req);
    // Returns early just for a pending request on a handle opened for overlapped use. An
    // OVERLAPPED on any other handle is still filled in, but the call waits.
    if (r == NTSTATUS(STATUS_PENDING) && ov && file->overlapped) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    WaitDone(req);
    if (bytes) *bytes = DWORD(req->info);
    NTSTATUS status = req->status;
    // The results were read first, because recycling clears them.
    KeepForReuse(req);
    return Outcome(status);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Finds the request by its OVERLAPPED; the handle is merely looked up. A finished request is no
// longer listed, so its result comes from the OVERLAPPED itself.
BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  try {
    if (!ov) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!LookupHandle(h)) return FALSE;
    std::shared_ptr<Request> req;
    {
      std::lock_guard<KernelLock> lock(K().mu);
      auto it = K().by_ov.find(ov);
      // The copied reference keeps the request alive while this thread waits without the kernel
      // lock.
      if (it != K().by_ov.end()) req = it->second;
    }
    if (req) {
      std::unique_lock<std::mutex> lock(req->m);
      if (!req->done) {
        if (!wait) {
          SetLastError(ERROR_IO_INCOMPLETE);
          return FALSE;
        }
        req->cv.wait(lock, [&] { return req->done; });
      }
    }
    ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
    if (status == ULONG_PTR(STATUS_PENDING)) {
      // Someone else's request (another area) still in progress: wait on its event.
      HANDLE ev = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
      if (!wait || !ev) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
      if (WaitForSingleObject(ev, INFINITE) != WAIT_OBJECT_0) return FALSE;
      status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
      if (status == ULONG_PTR(STATUS_PENDING)) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
      }
    }
    if (bytes) *bytes = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
    DWORD s = DWORD(status);
    if (s == 0) return TRUE;
    // A nonzero value below 0x10000 is reported unchanged as a Win32 error. Larger ones are
    // translated as NTSTATUS: 0xC0000120 becomes ERROR_OPERATION_ABORTED.
    if (s < 0x10000u) {
      SetLastError(s);
      return FALSE;
    }
    return Outcome(NTSTATUS(s));
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Cancels requests this thread issued on the open behind the handle, including through duplicates.
// TRUE is returned even when there were none.
BOOL WINAPI CancelIo(HANDLE h) {
  try {
    HandlePtr obj = LookupHandle(h);
    if (!obj) return FALSE;
    auto dh = std::dynamic_pointer_cast<DeviceHandle>(obj);
    if (!dh) return TRUE;  // files complete at once: nothing is ever in progress
    DWORD me = GetCurrentThreadId();
    std::shared_ptr<FileRec> file = dh->file;
    for (auto& req : Collect([&](const Request& r) { return r.file == file && r.counted && r.b.irp.ThreadId == me; }))
      CancelOne(req);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Unlike CancelIo, reaches control requests of any thread; a null ov matches them all. TRUE means
// cancellation was asked for, not that the requests have ended.
BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  try {
    HandlePtr obj = LookupHandle(h);
    if (!obj) return FALSE;
    auto dh = std::dynamic_pointer_cast<DeviceHandle>(obj);
    std::vector<std::shared_ptr<Request>> found;
    if (dh) {
      std::shared_ptr<FileRec> file = dh->file;
      found = Collect([&](const Request& r) {
        return r.file == file && r.counted && r.b.stack.MajorFunction == IRP_MJ_DEVICE_CONTROL && (!ov || r.ov == ov);
      });
    }
    // Also reached for a handle that is not a device, since nothing is collected for it.
    if (found.empty()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    for (auto& req : found) CancelOne(req);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
