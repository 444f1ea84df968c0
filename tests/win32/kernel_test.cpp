// The in-process kernel: device and link namespace, opens through "\\.\NAME", exclusive
// devices, device-control requests with every transfer method, pending requests completed
// from other threads with and without OVERLAPPED, many threads at once, cancellation and the
// close protocol, events passed to a driver by handle, and GetOverlappedResult for requests
// that completed at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/ddk.h"
#include "win32/windows.h"

namespace {

// CTL_CODE packs the device type into the top 16 bits, the required access into bits 14-15, the
// function into bits 2-13 and the transfer method into the low two bits. With this type kEcho
// comes to 0xA0282000, and kPend, with read access and METHOD_NEITHER, to 0xA028600F.
constexpr DWORD kDevType = 0xA028;
constexpr DWORD kEcho = CTL_CODE(kDevType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kOverflow = CTL_CODE(kDevType, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kFail = CTL_CODE(kDevType, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPend = CTL_CODE(kDevType, 0x803, METHOD_NEITHER, FILE_READ_ACCESS);
constexpr DWORD kPointer = CTL_CODE(kDevType, 0x804, METHOD_NEITHER, FILE_READ_ACCESS);
constexpr DWORD kSignal = CTL_CODE(kDevType, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Control handles this exactly like kEcho; only the access bits in the code differ, so any
// difference in outcome comes from the access check.
constexpr DWORD kWriteOnly = CTL_CODE(kDevType, 0x806, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr DWORD kDirect = CTL_CODE(kDevType, 0x807, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Control has no case for this code, so it falls to the default branch and fails with
// STATUS_INVALID_DEVICE_REQUEST.
constexpr DWORD kUnknown = CTL_CODE(kDevType, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);

// One test driver, created in-process; its behaviour is chosen by the request code.
struct TestDriver {
  // Guards queue, majors and events, which dispatch routines, cancel routines and test threads
  // touch at the same time.
  std::mutex mu;
  std::condition_variable queued_cv;
  // Pending kPend requests, oldest first. An entry leaves either through a completing thread or
  // through CancelQueued, and whichever of them owns the cancel routine also completes the
  // request.
  std::deque<PIRP> queue;
  // Filled by Other alone, so device-control requests never show up here.
  std::vector<int> majors;  // IRP_MJ_* seen, in order
  // Each entry carries a reference taken by kSignal, which has to be given back with
  // ObDereferenceObject.
  std::vector<PKEVENT> events;
  PDRIVER_OBJECT obj = nullptr;
  // Entry reads this once when it creates the device, so it must be set before the driver is
  // loaded.
  bool exclusive = false;
  // Set by Unload, so that TearDown does not unload a driver a second time.
  bool unloaded = false;
  bool refuse_create = false;
  std::u16string device = u"\\Device\\KTest";
  std::u16string link = u"\\DosDevices\\KTEST";
};
// The dispatch, cancel and unload routines reach their state through this pointer. It must be set
// before Entry runs and stay valid until Unload has returned.
TestDriver* g_drv = nullptr;

// Runs when a queued request is cancelled. It takes the request off the queue under the lock, then
// completes it after releasing the lock. The erasure comes first, so a caller that has seen the
// abort also finds the queue already shorter.
void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  {
    std::lock_guard<std::mutex> lock(g_drv->mu);
    auto it = std::find(g_drv->queue.begin(), g_drv->queue.end(), irp);
    // The request may be absent: a completing thread can have popped it and then found, from the
    // null that IoSetCancelRoutine returned, that cancellation had already claimed it. Completing
    // it is still this routine's job.
    if (it != g_drv->queue.end()) g_drv->queue.erase(it);
  }
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Sets the final status and byte count, then completes. The status is returned from the parameter
// and not read back from the IRP, because the IRP no longer belongs to the driver after
// IoCompleteRequest.
NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Dispatches on the request code. Every branch except kPend completes the request before returning
// its status; kPend parks it in the queue for CompleteNext, a test's own completer or
// CancelQueued.
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto* sys = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
    case kWriteOnly: {
      // Buffered requests share one system buffer for input and output, so reversing in place
      // produces the output. "abcd" becomes "dcba", and with an output length of 2 the reported
      // count is min(4, 2) = 2, which gives the caller "dc".
      std::reverse(sys, sys + in);
      return Complete(irp, STATUS_SUCCESS, std::min(in, out));
    }
    case kOverflow:
      std::fill(sys, sys + out, 'x');
      // STATUS_BUFFER_OVERFLOW is a warning and not an error, so the data still travels back to
      // the caller although the call itself reports failure.
      return Complete(irp, STATUS_BUFFER_OVERFLOW, out);
    case kFail: {
      // The caller chooses the failure: the first four input bytes are the status to complete
      // with.
      DWORD st;
      std::memcpy(&st, sys, sizeof st);
      return Complete(irp, NTSTATUS(st), 0);
    }
    case kPointer: {
      // The caller's own block, and a pointer inside it to the caller's memory.
      auto* block = static_cast<DWORD**>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
      **block = 0x1234;
      *static_cast<void**>(irp->UserBuffer) = block;
      // The block's address is written to the output so that the test can compare it with its own
      // pointer and prove that nothing was copied on the way.
      return Complete(irp, STATUS_SUCCESS, sizeof(void*));
    }
    case kDirect: {
      auto* dst = static_cast<unsigned char*>(irp->UserBuffer);
      // Input comes from the system buffer while output goes to the caller's buffer. Each byte is
      // raised by one and the rest is zero-filled: input 1, 2, 3 with an output length of 4 gives
      // 2, 3, 4, 0.
      for (ULONG i = 0; i < out; ++i) dst[i] = static_cast<unsigned char>(i < in ? sys[i] + 1 : 0);
      return Complete(irp, STATUS_SUCCESS, out);
    }
    case kSignal: {
      HANDLE h;
      std::memcpy(&h, sys, sizeof h);
      PVOID ev = nullptr;
      // Turns the caller's handle into an object pointer with its own reference, and fails if the
      // handle is not an event. A failure adds nothing to events, so no reference is left to
      // release.
      NTSTATUS st = ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &ev, nullptr);
      if (!NT_SUCCESS(st)) return Complete(irp, st, 0);
      std::lock_guard<std::mutex> lock(g_drv->mu);
      g_drv->events.push_back(static_cast<PKEVENT>(ev));
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case kPend: {
      // The request has to be marked before another thread can reach it through the queue, and
      // once it is marked the dispatch routine must return STATUS_PENDING.
      IoMarkIrpPending(irp);
      // Held from setting the cancel routine until the request is queued. A CancelQueued that
      // starts in between waits here and then finds the request in the queue.
      std::lock_guard<std::mutex> lock(g_drv->mu);
      IoSetCancelRoutine(irp, CancelQueued);
      // Covers a cancel that arrived before the routine was set. A non-null result from the second
      // IoSetCancelRoutine means CancelQueued will not run, so the request is completed here. A
      // null result means CancelQueued has already claimed it, so it is queued below for that
      // routine to remove.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        Complete(irp, STATUS_CANCELLED, 0);
        // Still pending even though the request is already complete, because it was marked pending
        // above; the real status travels in the IRP.
        return STATUS_PENDING;
      }
      g_drv->queue.push_back(irp);
      g_drv->queued_cv.notify_all();
      return STATUS_PENDING;
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Serves create, cleanup and close. The request is recorded before the refusal check, so a refused
// create is logged too.
NTSTATUS Other(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard<std::mutex> lock(g_drv->mu);
    g_drv->majors.push_back(sp->MajorFunction);
  }
  if (sp->MajorFunction == IRP_MJ_CREATE && g_drv->refuse_create) return Complete(irp, STATUS_ACCESS_DENIED, 0);
  return Complete(irp, STATUS_SUCCESS, 0);
}

void Unload(PDRIVER_OBJECT obj) {
  // UNICODE_STRING only points at its characters, so this local copy must live until the link has
  // been deleted.
  std::u16string l = g_drv->link;
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, l.c_str());
  IoDeleteSymbolicLink(&us);
  while (obj->DeviceObject) IoDeleteDevice(obj->DeviceObject);
  g_drv->unloaded = true;
}

// Creates the device, then its link, then fills in the dispatch table. If the link cannot be made,
// the device is deleted again so that a failed load leaves no name behind.
NTSTATUS Entry(PDRIVER_OBJECT obj, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, g_drv->device.c_str());
  RtlInitUnicodeString(&link, g_drv->link.c_str());
  PDEVICE_OBJECT dev = nullptr;
  NTSTATUS st = IoCreateDevice(obj, 16, &name, kDevType, 0, g_drv->exclusive, &dev);
  if (!NT_SUCCESS(st)) return st;
  st = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(dev);
    return st;
  }
  obj->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  obj->MajorFunction[IRP_MJ_CREATE] = Other;
  obj->MajorFunction[IRP_MJ_CLEANUP] = Other;
  obj->MajorFunction[IRP_MJ_CLOSE] = Other;
  obj->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

// Devices open as the system opens them, through CreateFileW.
HANDLE Open(const std::u16string& name, DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  // The share mode is 0, yet a second open of a non-exclusive device is expected to succeed; only
  // the device's exclusive flag decides that. Passing flags of 0 gives a handle for synchronous
  // I/O.
  return CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each test gets a fresh TestDriver, not yet loaded, so it can change the fields first and then
// call Load. Requests sent with kPend stay queued until CompleteNext, a cancel or the close of the
// handle finishes them.
class KernelTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    drv_ = std::make_unique<TestDriver>();
    g_drv = drv_.get();
  }
  void TearDown() override {
    // Skipped when the test never loaded the driver or has already unloaded it. Success here also
    // checks that the test closed its handles, since an open handle makes the unload report
    // STATUS_DEVICE_BUSY.
    if (drv_->obj && !drv_->unloaded) {
      EXPECT_EQ(OrvikUnloadDriver(drv_->obj), STATUS_SUCCESS);
    }
    // Cleared only after the unload, because Unload still goes through this pointer.
    g_drv = nullptr;
  }
  void Load() { ASSERT_EQ(OrvikCreateDriver(u"KTest", Entry, &drv_->obj), STATUS_SUCCESS); }
  // Completes the oldest queued request with a value written to its output.
  bool CompleteNext(DWORD value, NTSTATUS st = STATUS_SUCCESS) {
    // Blocks until a request is queued, so a thread may call it before the request is even sent.
    PIRP irp = nullptr;
    {
      std::unique_lock<std::mutex> lock(drv_->mu);
      drv_->queued_cv.wait(lock, [&] { return !drv_->queue.empty(); });
      irp = drv_->queue.front();
      drv_->queue.pop_front();
      // The request is already off the queue here, but a null result means CancelQueued owns it
      // and will complete it; touching it further would complete it twice.
      if (!IoSetCancelRoutine(irp, nullptr)) return false;  // being cancelled
    }
    // kPend uses METHOD_NEITHER, so this writes straight into the caller's variable, which must
    // stay alive until the request is complete. The value is written even when st is a failure.
    if (irp->UserBuffer) std::memcpy(irp->UserBuffer, &value, sizeof value);
    Complete(irp, st, sizeof value);
    return true;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(drv_->mu);
    return drv_->queue.size();
  }
  void WaitQueued(size_t n) {
    std::unique_lock<std::mutex> lock(drv_->mu);
    drv_->queued_cv.wait(lock, [&] { return drv_->queue.size() >= n; });
  }
  std::unique_ptr<TestDriver> drv_;
};

TEST_F(KernelTest, OpensFollowLinksCaseInsensitively) {
  // Before the driver is loaded neither the link nor the device exists.
  EXPECT_EQ(Open(u"\\\\.\\KTEST"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  Load();
  // The names vary in case, and the last one has a path after the device name, which must still
  // reach the same device.
  for (const char16_t* name : {u"\\\\.\\KTEST", u"\\\\.\\ktest", u"\\\\.\\KTest\\sub"}) {
    HANDLE h = Open(name);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_EQ(Open(u"\\\\.\\KTESTX"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A link whose device is gone opens nothing.
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, u"\\??\\DANGLING");
  RtlInitUnicodeString(&target, u"\\Device\\Nowhere");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_EQ(Open(u"\\\\.\\DANGLING"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A link keeps its name taken even when its target does not exist.
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
  // A link must live in a directory that exists; this one is outside any known to the namespace.
  RtlInitUnicodeString(&link, u"\\Elsewhere\\X");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(KernelTest, NamesAreUniqueAndDeletedDevicesKeepTheirOpens) {
  Load();
  UNICODE_STRING name;
  // Differs from the driver's own device name only in case, so the collision shows that device
  // names ignore case.
  RtlInitUnicodeString(&name, u"\\DEVICE\\ktest");
  PDEVICE_OBJECT dup = nullptr;
  EXPECT_EQ(IoCreateDevice(drv_->obj, 0, &name, kDevType, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(dup, nullptr);
  HANDLE h = Open(u"\\\\.\\KTEST", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Deletion takes the name away at once, while the object lives on for the open handle. The link
  // still exists, but now leads nowhere, hence the not-found error below.
  IoDeleteDevice(drv_->obj->DeviceObject);
  EXPECT_EQ(drv_->obj->DeviceObject, nullptr);
  EXPECT_EQ(Open(u"\\\\.\\KTEST", 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  char buf[3] = {'a', 'b', 'c'};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kEcho, buf, 3, buf, 3, &n, nullptr)) << "an open of a deleted device still works";
  // The open on the deleted device still blocks the unload. Once the handle is closed, TearDown
  // carries it out.
  EXPECT_EQ(OrvikUnloadDriver(drv_->obj), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(KernelTest, ExclusiveDevicesRefuseASecondOpen) {
  struct Case {
    bool exclusive;
    bool second_opens;
  };
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.exclusive);
    // Replacing the driver state is possible because the previous one was either never loaded or
    // was unloaded at the end of the last round. g_drv has to follow before Load runs Entry.
    drv_ = std::make_unique<TestDriver>();
    g_drv = drv_.get();
    drv_->exclusive = c.exclusive;
    Load();
    HANDLE a = Open(u"\\\\.\\KTEST");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open(u"\\\\.\\KTEST");
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    } else {
      CloseHandle(b);
    }
    CloseHandle(a);
    HANDLE again = Open(u"\\\\.\\KTEST");
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the device is free again once closed";
    CloseHandle(again);
    ASSERT_EQ(OrvikUnloadDriver(drv_->obj), STATUS_SUCCESS);
    EXPECT_TRUE(drv_->unloaded);
  }
}

TEST_F(KernelTest, CreateDispatchMayRefuseTheOpen) {
  drv_->refuse_create = true;
  Load();
  EXPECT_EQ(Open(u"\\\\.\\KTEST"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OrvikUnloadDriver(drv_->obj), STATUS_SUCCESS) << "a refused open leaves no open behind";
}

TEST_F(KernelTest, SynchronousRequestsReportStatusBytesAndErrors) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One row per outcome. The byte count is compared only when out is set, and the error only when
  // ok is FALSE.
  struct Case {
    const char* what;
    DWORD code;
    DWORD status_in;  // for kFail
    DWORD out_len;
    BOOL ok;
    DWORD error;
    DWORD bytes;
    const char* out;
  };
  const Case cases[] = {
      {"echo reverses into the output", kEcho, 0, 4, TRUE, 0, 4, "dcba"},
      {"echo cut to the output length", kEcho, 0, 2, TRUE, 0, 2, "dc"},
      {"overflow is a partial success", kOverflow, 0, 3, FALSE, ERROR_MORE_DATA, 3, "xxx"},
      {"driver failure", kFail, DWORD(STATUS_INVALID_PARAMETER), 4, FALSE, ERROR_INVALID_PARAMETER, 0, nullptr},
      {"buffer too small", kFail, DWORD(STATUS_BUFFER_TOO_SMALL), 4, FALSE, ERROR_INSUFFICIENT_BUFFER, 0, nullptr},
      {"win32 error inside a status", kFail, 0xC0070000u | ERROR_NOT_READY, 4, FALSE, ERROR_NOT_READY, 0, nullptr},
      {"unknown request", kUnknown, 0, 4, FALSE, ERROR_INVALID_FUNCTION, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char in[4] = {'a', 'b', 'c', 'd'};
    // The input becomes the status that kFail returns. 0xC0070000 combined with a Win32 code is a
    // status that wraps that code, so ERROR_NOT_READY must come back unchanged.
    if (c.code == kFail) std::memcpy(in, &c.status_in, 4);
    char out[8] = {};
    // A start value that no row expects, so a count that was never written would be noticed.
    DWORD n = 0xFFFF;
    SetLastError(0);
    BOOL r = DeviceIoControl(h, c.code, in, 4, out, c.out_len, &n, nullptr);
    EXPECT_EQ(r, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    if (c.out) {
      EXPECT_EQ(n, c.bytes);
      EXPECT_EQ(std::string(out, n), std::string(c.out));
    }
    // out has 8 bytes and the longest out_len is 4, so the byte just past the output exists and
    // must still be zero.
    EXPECT_EQ(out[c.out_len], 0) << "nothing written past the output length";
  }
  // Out-direct: input buffered, output the caller's buffer.
  unsigned char din[3] = {1, 2, 3}, dout[4] = {9, 9, 9, 9};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kDirect, din, 3, dout, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::vector<unsigned char>(dout, dout + 4), (std::vector<unsigned char>{2, 3, 4, 0}));
  // A request that is not a device: events have no device controls.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(ev, kEcho, din, 3, dout, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(ev);
  // A value that is no open handle gives a different error from a valid handle of the wrong kind.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x7ff0), kEcho, din, 3, dout, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(h);
}

TEST_F(KernelTest, RequiredAccessOfTheCodeIsChecked) {
  Load();
  HANDLE ro = Open(u"\\\\.\\KTEST", 0, GENERIC_READ);
  HANDLE none = Open(u"\\\\.\\KTEST", 0, 0);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  ASSERT_NE(none, INVALID_HANDLE_VALUE);
  char b[2] = {'1', '2'};
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(ro, kWriteOnly, b, 2, b, 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeviceIoControl(none, kEcho, b, 2, b, 2, &n, nullptr)) << "FILE_ANY_ACCESS needs nothing";
  DWORD target = 0;
  DWORD* block[1] = {&target};
  void* seen = nullptr;
  // The handle was opened without read access, which kPointer requires. The target staying 0 shows
  // that the request was turned down before Control ran.
  EXPECT_FALSE(DeviceIoControl(none, kPointer, block, sizeof block, &seen, sizeof seen, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(target, 0u);
  CloseHandle(ro);
  CloseHandle(none);
}

TEST_F(KernelTest, NeitherMethodHandsTheDriverTheCallersOwnBuffers) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD target = 0;
  DWORD* block[1] = {&target};
  void* seen = nullptr;
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kPointer, block, sizeof block, &seen, sizeof seen, &n, nullptr));
  // The driver followed the pointer inside the caller's block, which works because it runs in the
  // same address space.
  EXPECT_EQ(target, 0x1234u);
  EXPECT_EQ(seen, static_cast<void*>(block));
  EXPECT_EQ(n, sizeof(void*));
  CloseHandle(h);
}

TEST_F(KernelTest, PendingRequestCompletesIntoTheOverlappedRecord) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // signalled: the request resets it
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD out = 0, n = 77;
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, &out, sizeof out, &n, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_EQ(ov.Internal, ULONG_PTR(STATUS_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  // The event was created signalled, so a timeout here proves that sending the request reset it.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  // The completion comes from another thread while this one waits in GetOverlappedResult.
  std::thread t([&] { EXPECT_TRUE(CompleteNext(0xBEEF)); });
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  t.join();
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out, 0xBEEFu);
  // Internal now holds STATUS_SUCCESS, which is 0, and InternalHigh the byte count.
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 4u);
  // The event resets itself on a successful wait, so this also expects that the wait inside
  // GetOverlappedResult did not use up the signal.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // A failing completion reaches the caller through GetOverlappedResult too.
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, &out, sizeof out, nullptr, &ov));
  ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  std::thread t2([&] { EXPECT_TRUE(CompleteNext(1, STATUS_DEVICE_NOT_READY)); });
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  t2.join();
  CloseHandle(ev);
  CloseHandle(h);
}

TEST_F(KernelTest, WithoutOverlappedTheCallWaitsForTheCompletion) {
  Load();
  for (DWORD flags : {DWORD(0), FILE_FLAG_OVERLAPPED}) {
    SCOPED_TRACE(flags);
    HANDLE h = Open(u"\\\\.\\KTEST", flags);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Started before the request because DeviceIoControl will not return until someone completes
    // it; CompleteNext waits for the queue to fill.
    std::thread t([&] { EXPECT_TRUE(CompleteNext(42)); });
    DWORD out = 0, n = 0;
    EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, &out, sizeof out, &n, nullptr));
    t.join();
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(n, 4u);
    CloseHandle(h);
  }
  // A handle opened for synchronous I/O waits even when given an OVERLAPPED, and still fills it.
  HANDLE h = Open(u"\\\\.\\KTEST", 0);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  std::thread t([&] { EXPECT_TRUE(CompleteNext(7)); });
  DWORD out = 0, n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, &out, sizeof out, &n, &ov));
  t.join();
  EXPECT_EQ(out, 7u);
  // The request finished inside the call, yet the record and its event must look as they do after
  // an asynchronous completion.
  EXPECT_EQ(ov.InternalHigh, 4u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
  CloseHandle(h);
}

TEST_F(KernelTest, ManyThreadsWithRequestsPendingAtOnce) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 12 threads with 20 requests each make 240, all on one shared handle.
  constexpr int kThreads = 12, kEach = 20;
  std::atomic<int> wrong{0};
  // Part of the completer's wait condition, so that it can leave when the queue is empty and no
  // caller remains.
  std::atomic<bool> stop{false};
  // The completer answers in random order; each output gets the value its caller expects,
  // which the caller placed in its own output buffer before sending.
  std::thread completer([&] {
    // The fixed seed repeats the same random numbers, though thread timing still decides which
    // requests are in the queue.
    std::mt19937 rng(7);
    int done = 0;
    while (done < kThreads * kEach) {
      PIRP irp = nullptr;
      {
        std::unique_lock<std::mutex> lock(drv_->mu);
        drv_->queued_cv.wait(lock, [&] { return !drv_->queue.empty() || stop; });
        if (drv_->queue.empty()) return;
        size_t i = rng() % drv_->queue.size();
        irp = drv_->queue[i];
        drv_->queue.erase(drv_->queue.begin() + long(i));
        if (!IoSetCancelRoutine(irp, nullptr)) continue;
      }
      auto* out = static_cast<DWORD*>(irp->UserBuffer);
      // Each input is unique, t * 1000 + i with i below 20, so a swapped completion shows up.
      // Thread 2, request 5 sends 2005 and must get 2005 * 3 + 1 = 6016.
      out[1] = out[0] * 3 + 1;
      Complete(irp, STATUS_SUCCESS, 8);
      ++done;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      struct Slot {
        OVERLAPPED ov{};
        DWORD out[2] = {0, 0};
      };
      // Sized once and never grown, because the pending requests hold pointers into these slots.
      std::vector<Slot> slots(kEach);
      for (int i = 0; i < kEach; ++i) {
        slots[i].ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        slots[i].out[0] = DWORD(t * 1000 + i);
        BOOL r = DeviceIoControl(h, kPend, nullptr, 0, slots[i].out, sizeof slots[i].out, nullptr, &slots[i].ov);
        if (r || GetLastError() != ERROR_IO_PENDING) ++wrong;
      }
      // Results are collected in reverse order of sending, so a wait must depend on its own record
      // and not on the order of completion.
      for (int i = kEach - 1; i >= 0; --i) {
        DWORD n = 0;
        if (!GetOverlappedResult(h, &slots[i].ov, &n, TRUE) || n != 8 ||
            slots[i].out[1] != slots[i].out[0] * 3 + 1 || WaitForSingleObject(slots[i].ov.hEvent, 0) != WAIT_OBJECT_0)
          ++wrong;
        CloseHandle(slots[i].ov.hEvent);
      }
    });
  }
  // The callers go first: they need the completer running until their last request is answered.
  for (auto& c : callers) c.join();
  stop = true;
  drv_->queued_cv.notify_all();
  completer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Queued(), 0u);
  CloseHandle(h);
}

TEST_F(KernelTest, CancellationReachesTheDriverAndAbortsTheRequest) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED a{}, b{};
  a.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  b.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD oa = 0, ob = 0, n = 0;
  ASSERT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, &oa, 4, nullptr, &a));
  ASSERT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, &ob, 4, nullptr, &b));
  // Another thread's CancelIo does not touch this thread's requests.
  std::thread([&] { EXPECT_TRUE(CancelIo(h)); }).join();
  EXPECT_EQ(Queued(), 2u);
  // CancelIoEx picks out one request by its record, and the request for b stays queued.
  ASSERT_TRUE(CancelIoEx(h, &a));
  EXPECT_FALSE(GetOverlappedResult(h, &a, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(Queued(), 1u);
  EXPECT_FALSE(CancelIoEx(h, &a)) << "nothing left to cancel for that record";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  // This thread sent the request for b, so here the same call does cancel it.
  EXPECT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &b, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
  CloseHandle(a.hEvent);
  CloseHandle(b.hEvent);
  CloseHandle(h);
}

TEST_F(KernelTest, ClosingTheLastHandleCancelsThenCleansUpThenCloses) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD out = 0;
  ASSERT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, &out, 4, nullptr, &ov));
  // The request was sent through h, but it belongs to the open that dup still shares, so closing h
  // cancels nothing.
  CloseHandle(h);
  EXPECT_EQ(Queued(), 1u) << "a duplicate keeps the open alive";
  CloseHandle(dup);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, INFINITE), WAIT_OBJECT_0);
  // NTSTATUS is signed and STATUS_CANCELLED is negative, so the cast through ULONG prevents sign
  // extension to 0xFFFFFFFFC0000120 where ULONG_PTR has 64 bits.
  EXPECT_EQ(ov.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
  {
    std::lock_guard<std::mutex> lock(drv_->mu);
    // One create despite two handles: duplicating does not open the device again, and cleanup and
    // close each arrive once.
    EXPECT_EQ(drv_->majors, (std::vector<int>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  }
  CloseHandle(ov.hEvent);
}

TEST_F(KernelTest, DriverSignalsEventsTheCallerPassedByHandle) {
  Load();
  HANDLE h = Open(u"\\\\.\\KTEST", 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kSignal, &ev, sizeof ev, nullptr, 0, &n, nullptr));
  PKEVENT ref;
  {
    std::lock_guard<std::mutex> lock(drv_->mu);
    ASSERT_EQ(drv_->events.size(), 1u);
    ref = drv_->events[0];
  }
  // The driver's pointer and the caller's handle name the same event, so setting it from another
  // thread satisfies the wait below.
  std::thread([&] { KeSetEvent(ref, IO_NO_INCREMENT, FALSE); }).join();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The reference outlives the caller's handle: a named event opened again sees the signal.
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"KTestNamed");
  ASSERT_TRUE(DeviceIoControl(h, kSignal, &named, sizeof named, nullptr, 0, &n, nullptr));
  CloseHandle(named);
  {
    std::lock_guard<std::mutex> lock(drv_->mu);
    // The caller's handle is already closed, so the reference held in events is what keeps the
    // named event alive.
    KeSetEvent(drv_->events[1], IO_NO_INCREMENT, FALSE);
  }
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"KTestNamed");
  // The name still exists, so this opens the old event, and its initial state of FALSE is ignored
  // in favour of the signal set above.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  CloseHandle(again);
  // Only events can be referenced.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(DeviceIoControl(h, kSignal, &mutex, sizeof mutex, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(mutex);
  {
    std::lock_guard<std::mutex> lock(drv_->mu);
    // Balances the references taken by kSignal for ev and the named event; the mutex request
    // failed and added none.
    for (PKEVENT e : drv_->events) ObDereferenceObject(e);
  }
  CloseHandle(ev);
  CloseHandle(h);
}

TEST_F(KernelTest, GetOverlappedResultServesRequestsThatCompletedAtOnce) {
  // What the file area leaves in a record when a read or write finished inside the call.
  HANDLE any = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    ULONG_PTR internal;
    ULONG_PTR bytes;
    BOOL ok;
    DWORD error;
  };
  // Internal may hold a plain Win32 error or an NTSTATUS; both forms of end of file must come out
  // as ERROR_HANDLE_EOF. None of these values is STATUS_PENDING, so asking to wait does not block.
  for (Case c : {Case{0, 5, TRUE, 0}, Case{ERROR_HANDLE_EOF, 0, FALSE, ERROR_HANDLE_EOF},
                 Case{ULONG(STATUS_END_OF_FILE), 0, FALSE, ERROR_HANDLE_EOF}}) {
    OVERLAPPED ov{};
    ov.Internal = c.internal;
    ov.InternalHigh = c.bytes;
    DWORD n = 99;
    EXPECT_EQ(GetOverlappedResult(any, &ov, &n, TRUE), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.bytes);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  OVERLAPPED pending{};
  pending.Internal = STATUS_PENDING;
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(any, &pending, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  EXPECT_FALSE(GetOverlappedResult(any, nullptr, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(any);
}

}  // namespace
