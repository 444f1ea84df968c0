// The in-process kernel's private state (drivers, devices, links, requests in progress) and
// the interface the service control manager uses to load, stop and watch kernel drivers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "win32/ddk.h"
#include "win32/internal/handles.h"

namespace w32::kern {

// What the manager sees of a driver loaded in this process.
struct DriverStatus {
  DWORD state = 1;       // SERVICE_STOPPED ...
  DWORD win32_exit = 0;  // exit code once stopped after a failed start
  DWORD controls = 0;    // SERVICE_ACCEPT_STOP when the driver has an unload routine
};

// Called on every state change of a driver loaded for a service (from whichever thread made
// the change; never with a kernel lock held).
using DriverSink = void (*)(const std::u16string& service, const DriverStatus& status);
void SetDriverSink(DriverSink sink);

// Loads the image (host path) for the service and runs its entry on this thread. 0 with
// *status RUNNING or START_PENDING, or the Win32 error of the failed start.
DWORD StartImageDriver(const std::u16string& service, const std::string& host_image, DriverStatus* status);
// The stop control: 0 with *status STOPPED (unloaded now) or STOP_PENDING (unload deferred
// until the driver's devices are closed); ERROR_INVALID_SERVICE_CONTROL without an unload
// routine; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while starting or stopping; ERROR_SERVICE_NOT_ACTIVE
// when the service has no driver in this process.
DWORD StopDriver(const std::u16string& service, DriverStatus* status);
// Waits until a stopped driver of the service has left this kernel (its last report made).
void WaitRetired(const std::u16string& service);
// The status of the service's driver in this process; false when none is loaded here.
bool QueryDriver(const std::u16string& service, DriverStatus* status);

// ---- private to the kernel's sources ----

std::u16string Upper(std::u16string s);
std::u16string FromUnicodeString(PCUNICODE_STRING s);

struct DriverRec;
struct DeviceRec;

struct DriverRec {
  std::u16string name;  // service (or driver) name as given
  std::u16string driver_name_text;
  std::u16string reg_path_text;
  UNICODE_STRING driver_name{};
  UNICODE_STRING reg_path{};
  DRIVER_OBJECT obj{};
  void* image = nullptr;  // dlopen handle; null for drivers made by OrvikCreateDriver
  bool for_service = false;
  DriverStatus status;
  bool entry_returned = false;         // DriverEntry has returned
  bool early_complete = false;         // OrvikDriverStartComplete came before that
  NTSTATUS early_status = 0;
  bool unload_requested = false;       // the stop waits for the last open to close
  bool unloading = false;
  int opens = 0;  // open file objects of all its devices, deleted ones included
  std::vector<std::u16string> device_names;  // upper names of every named device it made
};

struct DeviceRec {
  DEVICE_OBJECT obj{};
  std::shared_ptr<DriverRec> driver;
  std::u16string name_upper;  // empty for unnamed devices
  bool exclusive = false;
  bool deleted = false;
  int opens = 0;  // open file objects (guarded by the kernel lock)
  std::vector<unsigned char> extension;
};

struct FileRec {
  FILE_OBJECT fo{};
  std::shared_ptr<DeviceRec> dev;
  std::u16string file_name_text;
  bool read = false;
  bool write = false;
  bool overlapped = false;
  // Requests in progress and the close protocol (guarded by the kernel lock).
  int inflight = 0;
  bool cleaned_up = false;
  bool closed = false;
};

// The packet and its one stack location, laid out so that the stack is found from the IRP.
struct IrpBlock {
  IRP irp;
  IO_STACK_LOCATION stack;
};

struct Request {
  IrpBlock b{};
  bool counted = true;  // counts as a request in progress of its file (not the close itself)
  std::shared_ptr<FileRec> file;
  std::shared_ptr<DeviceRec> dev;
  LPOVERLAPPED ov = nullptr;
  int32_t event_slot = -1;  // the caller's event, held by event_ref
  HandlePtr event_ref;
  void* out_user = nullptr;
  DWORD out_len = 0;
  DWORD method = 0;
  bool copy_back = false;  // buffered output is copied to out_user at completion
  std::vector<unsigned char> sysbuf;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = 0;
  ULONG_PTR info = 0;
  bool completed = false;  // taken out of the requests in progress (guarded by the kernel lock)

  // Drops what the finished request referred to and makes it a fresh one, for reuse by the
  // thread that issued it (only when nobody else holds it any more).
  void Recycle();
};

// The kernel lock: held for a few map operations at a time, by every request's issue and
// completion on whatever thread runs them. It spins briefly before it sleeps: a thread that
// slept on it would wait for a wake-up that costs far more than the holder's few operations,
// and a request stream (a scanning thread and the channel's fetch thread) meets it often.
class KernelLock {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (m_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  static constexpr int kSpins = 200;
  std::mutex m_;
};

struct Kernel {
  KernelLock mu;
  std::map<std::u16string, std::shared_ptr<DeviceRec>> devices_by_name;   // upper name
  std::unordered_map<PDEVICE_OBJECT, std::shared_ptr<DeviceRec>> live_devices;  // not deleted
  std::map<std::u16string, std::u16string> links;                         // upper link → upper device
  std::unordered_map<PIRP, std::shared_ptr<Request>> inflight;
  std::unordered_map<LPOVERLAPPED, std::shared_ptr<Request>> by_ov;
  // Map nodes of finished requests, kept for the next ones: a request then costs the two
  // maps no allocation.
  std::vector<std::unordered_map<PIRP, std::shared_ptr<Request>>::node_type> spare_irp_nodes;
  std::vector<std::unordered_map<LPOVERLAPPED, std::shared_ptr<Request>>::node_type> spare_ov_nodes;
  std::unordered_map<PDRIVER_OBJECT, std::shared_ptr<DriverRec>> drivers;
  std::map<std::u16string, std::shared_ptr<DriverRec>> service_drivers;   // upper service name
  std::condition_variable_any changed;  // an open closed, a driver finished unloading
};

Kernel& K();

// Runs one request to completion or pending (kernel.cpp). The caller holds req->file.
NTSTATUS Dispatch(const std::shared_ptr<Request>& req);
// Deletes every device and link of the driver that are still there (after a failed start or
// an unload).
void ReapDriverObjects(const std::shared_ptr<DriverRec>& drv);
// A file object's last open went away (kernel.cpp → drivers.cpp): a deferred unload may run.
void OnDeviceClosed(const std::shared_ptr<DriverRec>& drv);

}  // namespace w32::kern
