// The in-process kernel's driver side: loading a driver image for a kernel-driver service,
// running its entry, the pending start, the stop (unload once the driver's devices are
// closed), drivers made in-process by OrvikCreateDriver, and the registry reads of drivers.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kernel_internal.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/scm.h"

namespace w32::kern {
namespace {

std::atomic<DriverSink> g_sink{nullptr};
std::mutex g_publish_mu;  // keeps every driver's reports in the order they were made

struct PublishState {
  uint64_t seq = 0;        // bumped on every change (kernel lock)
  uint64_t published = 0;  // last one reported (g_publish_mu)
};
std::unordered_map<const DriverRec*, PublishState>& Seqs() {
  static auto* m = new std::unordered_map<const DriverRec*, PublishState>;
  return *m;
}

// Under the kernel lock.
void SetStatus(DriverRec& d, DWORD state, DWORD exit, DWORD controls) {
  d.status.state = state;
  d.status.win32_exit = exit;
  d.status.controls = controls;
  Seqs()[&d].seq++;
}

void Publish(const std::shared_ptr<DriverRec>& d) {
  if (!d->for_service) return;
  std::lock_guard<std::mutex> g(g_publish_mu);
  DriverStatus s;
  uint64_t seq;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    s = d->status;
    PublishState& p = Seqs()[d.get()];
    seq = p.seq;
    if (seq <= p.published) return;
    p.published = seq;
  }
  if (DriverSink sink = g_sink.load()) sink(d->name, s);
}

DWORD ControlsOf(const DriverRec& d) { return d.obj.DriverUnload ? SERVICE_ACCEPT_STOP : 0; }

void ClearInitializing(DriverRec& d) {
  for (PDEVICE_OBJECT p = d.obj.DeviceObject; p; p = p->NextDevice) p->Flags &= ~DO_DEVICE_INITIALIZING;
}

// Removes the driver from the kernel's tables (kernel lock held).
void Forget(const std::shared_ptr<DriverRec>& d) {
  K().drivers.erase(&d->obj);
  auto it = K().service_drivers.find(Upper(d->name));
  if (it != K().service_drivers.end() && it->second == d) K().service_drivers.erase(it);
}

int OpenCount(const DriverRec& d) { return d.opens; }

std::shared_ptr<DriverRec> NewDriver(const std::u16string& name, bool for_service) {
  auto d = std::make_shared<DriverRec>();
  d->name = name;
  d->for_service = for_service;
  d->driver_name_text = u"\\Driver\\" + name;
  d->reg_path_text = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + name;
  RtlInitUnicodeString(&d->driver_name, d->driver_name_text.c_str());
  RtlInitUnicodeString(&d->reg_path, d->reg_path_text.c_str());
  d->obj.DriverName = d->driver_name;
  d->obj.RegistryPath = &d->reg_path;
  d->status.state = SERVICE_START_PENDING;
  return d;
}

// The driver's last report (STOPPED) goes out while it is still listed, so that a new start
// of the service, which waits for a stopped driver to leave the tables, can never be
// overtaken by it.
void Retire(const std::shared_ptr<DriverRec>& d, DWORD state, DWORD exit) {
  {
    std::lock_guard<KernelLock> lock(K().mu);
    SetStatus(*d, state, exit, 0);
  }
  Publish(d);
  {
    std::lock_guard<KernelLock> lock(K().mu);
    Forget(d);
    Seqs().erase(d.get());
  }
  K().changed.notify_all();
}

// Unloads a driver whose devices are all closed: its unload routine, then whatever it left.
void DoUnload(const std::shared_ptr<DriverRec>& d) {
  {
    std::lock_guard<KernelLock> lock(K().mu);
    if (d->unloading) return;
    d->unloading = true;
  }
  if (d->obj.DriverUnload) {
    try {
      d->obj.DriverUnload(&d->obj);
    } catch (...) {
    }
  }
  ReapDriverObjects(d);
  Retire(d, SERVICE_STOPPED, 0);
  if (d->image) dlclose(d->image);
  d->image = nullptr;
}

// A start that failed: everything the driver made goes, and so does the image unless the
// failure was reported from one of the driver's own threads (code of the image is then still
// running on that thread; the mapping stays until the process ends).
void FailStart(const std::shared_ptr<DriverRec>& d, NTSTATUS st, bool may_close_image) {
  ReapDriverObjects(d);
  Retire(d, SERVICE_STOPPED, RtlNtStatusToDosError(st));
  if (may_close_image && d->image) dlclose(d->image);
  d->image = nullptr;
}

// Runs the entry; returns its (final or pending) status with the driver's state set.
NTSTATUS RunEntry(const std::shared_ptr<DriverRec>& d, PDRIVER_INITIALIZE entry) {
  NTSTATUS r;
  try {
    r = entry(&d->obj, &d->reg_path);
  } catch (...) {
    r = NTSTATUS(0xC0070000u | ERROR_EXCEPTION_IN_SERVICE);
  }
  {
    std::lock_guard<KernelLock> lock(K().mu);
    d->entry_returned = true;
    if (r == NTSTATUS(STATUS_PENDING) && d->early_complete) r = d->early_status;
    if (r == NTSTATUS(STATUS_PENDING)) {
      SetStatus(*d, SERVICE_START_PENDING, 0, 0);
    } else if (NT_SUCCESS(r)) {
      ClearInitializing(*d);
      SetStatus(*d, SERVICE_RUNNING, 0, ControlsOf(*d));
    }
  }
  if (NT_SUCCESS(r)) {
    Publish(d);
  } else {
    FailStart(d, r, true);
  }
  return r;
}

DWORD CheckImage(const std::string& host) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (errno == EACCES || errno == EISDIR) return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrno(errno);
  }
  unsigned char magic[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  if (n != 4 || std::memcmp(magic, "\x7f" "ELF", 4) != 0) return ERROR_BAD_EXE_FORMAT;
  return 0;
}

}  // namespace

void SetDriverSink(DriverSink sink) { g_sink.store(sink); }

DWORD StartImageDriver(const std::u16string& service, const std::string& host_image, DriverStatus* status) {
  try {
    {
      std::unique_lock<KernelLock> lock(K().mu);
      for (;;) {
        auto it = K().service_drivers.find(Upper(service));
        if (it == K().service_drivers.end()) break;
        if (it->second->status.state != SERVICE_STOPPED) {
          if (status) *status = it->second->status;
          return ERROR_SERVICE_ALREADY_RUNNING;
        }
        K().changed.wait(lock);  // the previous load is being retired
      }
    }
    if (DWORD e = CheckImage(host_image)) return e;
    void* image = dlopen(host_image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) return ERROR_BAD_EXE_FORMAT;
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
    if (!entry) {
      dlclose(image);
      return ERROR_BAD_EXE_FORMAT;
    }
    auto d = NewDriver(service, true);
    d->image = image;
    {
      std::lock_guard<KernelLock> lock(K().mu);
      if (K().service_drivers.count(Upper(service))) {  // a racing start of the same service
        dlclose(image);
        return ERROR_SERVICE_ALREADY_RUNNING;
      }
      K().drivers[&d->obj] = d;
      K().service_drivers[Upper(service)] = d;
    }
    NTSTATUS r = RunEntry(d, entry);
    if (!NT_SUCCESS(r)) return RtlNtStatusToDosError(r);
    if (status) {
      std::lock_guard<KernelLock> lock(K().mu);
      *status = d->status;
    }
    return 0;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD StopDriver(const std::u16string& service, DriverStatus* status) {
  std::shared_ptr<DriverRec> d;
  bool now = false;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    auto it = K().service_drivers.find(Upper(service));
    if (it == K().service_drivers.end()) return ERROR_SERVICE_NOT_ACTIVE;
    d = it->second;
    if (status) *status = d->status;
    if (d->status.state != SERVICE_RUNNING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (!d->obj.DriverUnload) return ERROR_INVALID_SERVICE_CONTROL;
    d->unload_requested = true;
    SetStatus(*d, SERVICE_STOP_PENDING, 0, 0);
    now = OpenCount(*d) == 0;
  }
  Publish(d);
  if (now) DoUnload(d);
  if (status) {
    std::lock_guard<KernelLock> lock(K().mu);
    *status = d->status;
  }
  return 0;
}

void WaitRetired(const std::u16string& service) {
  std::unique_lock<KernelLock> lock(K().mu);
  for (;;) {
    auto it = K().service_drivers.find(Upper(service));
    if (it == K().service_drivers.end() || it->second->status.state != SERVICE_STOPPED) return;
    K().changed.wait(lock);
  }
}

bool QueryDriver(const std::u16string& service, DriverStatus* status) {
  std::lock_guard<KernelLock> lock(K().mu);
  auto it = K().service_drivers.find(Upper(service));
  if (it == K().service_drivers.end()) return false;
  if (status) *status = it->second->status;
  return true;
}

void ReapDriverObjects(const std::shared_ptr<DriverRec>& d) {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    for (auto& [obj, dev] : K().live_devices)
      if (dev->driver == d) devices.push_back(obj);
    for (auto it = K().links.begin(); it != K().links.end();) {
      bool mine = false;
      for (auto& n : d->device_names) mine = mine || n == it->second;
      it = mine ? K().links.erase(it) : std::next(it);
    }
  }
  for (PDEVICE_OBJECT obj : devices) IoDeleteDevice(obj);
}

void OnDeviceClosed(const std::shared_ptr<DriverRec>& d) {
  bool unload = false;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    unload = d->unload_requested && !d->unloading && OpenCount(*d) == 0;
  }
  // The last close may come from one of the driver's own threads (a completion); the unload
  // runs on a thread of its own so that the image is never closed under the driver's feet.
  if (unload) std::thread([d] { DoUnload(d); }).detach();
}

}  // namespace w32::kern

using namespace w32;
using namespace w32::kern;

void OrvikDriverStartComplete(PDRIVER_OBJECT obj, NTSTATUS status) {
  std::shared_ptr<DriverRec> d;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    auto it = K().drivers.find(obj);
    if (it == K().drivers.end()) return;
    d = it->second;
    if (!d->entry_returned) {
      d->early_complete = true;
      d->early_status = status;
      return;
    }
    if (d->status.state != SERVICE_START_PENDING) return;
    if (NT_SUCCESS(status)) {
      ClearInitializing(*d);
      SetStatus(*d, SERVICE_RUNNING, 0, ControlsOf(*d));
    }
  }
  if (NT_SUCCESS(status)) Publish(d);
  else FailStart(d, status, false);
}

NTSTATUS OrvikQueryRegistryValue(PCUNICODE_STRING reg_path, PCWSTR subkey, PCWSTR value, PULONG type, PVOID data,
                                 PULONG size) {
  try {
    if (!reg_path || !size) return STATUS_INVALID_PARAMETER;
    std::u16string path = FromUnicodeString(reg_path);
    const std::u16string prefix = u"\\REGISTRY\\MACHINE\\";
    if (Upper(path.substr(0, prefix.size())) != prefix) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::u16string key = path.substr(prefix.size());
    if (subkey && *subkey) key += u"\\" + std::u16string(subkey);
    HKEY h = nullptr;
    LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &h);
    if (e == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (e != ERROR_SUCCESS) return NTSTATUS(0xC0070000u | DWORD(e));
    DWORD t = 0, n = *size;
    e = RegQueryValueExW(h, value, nullptr, &t, static_cast<LPBYTE>(data), &n);
    RegCloseKey(h);
    if (type) *type = t;
    *size = n;
    if (e == ERROR_SUCCESS) return STATUS_SUCCESS;
    if (e == ERROR_MORE_DATA) return STATUS_BUFFER_OVERFLOW;
    if (e == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    return NTSTATUS(0xC0070000u | DWORD(e));
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS OrvikCreateDriver(PCWSTR name, PDRIVER_INITIALIZE init, PDRIVER_OBJECT* out) {
  try {
    if (!name || !*name || !init || !out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    auto d = NewDriver(name, false);
    {
      std::lock_guard<KernelLock> lock(K().mu);
      K().drivers[&d->obj] = d;
    }
    NTSTATUS r = RunEntry(d, init);
    if (NT_SUCCESS(r)) *out = &d->obj;
    return r;
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
}

NTSTATUS OrvikUnloadDriver(PDRIVER_OBJECT obj) {
  std::shared_ptr<DriverRec> d;
  {
    std::lock_guard<KernelLock> lock(K().mu);
    auto it = K().drivers.find(obj);
    if (it == K().drivers.end() || it->second->for_service) return STATUS_INVALID_PARAMETER;
    d = it->second;
    if (OpenCount(*d) > 0) return STATUS_DEVICE_BUSY;
    if (d->unloading) return STATUS_INVALID_PARAMETER;
  }
  DoUnload(d);
  return STATUS_SUCCESS;
}
