// TestDrv.sys: a driver image whose start delay, start failure and refusal to stop are set by
// its own service's "Parameters" key, with one device that answers a marker value. Each copy
// of the image loaded for a service keeps its own state.
#include <cstring>
#include <string>

#include "testdriver.h"
#include "win32/ddk.h"
#include "win32/windows.h"

namespace {

// Each start rebuilds the shared state g from the registry, makes one device with its link, and
// then either ends at once or returns STATUS_PENDING and leaves the ending to a thread running
// FinishStart. Control answers requests out of g. Unload joins the start thread before it takes
// the device away and counts itself, so the thread has finished with g by then.
struct Settings {
  DWORD start_delay = 0;
  DWORD start_status = 0;
  DWORD refuse_stop = 0;
  DWORD stop_delay = 0;
  DWORD exclusive = 0;
  DWORD marker = 0;
  std::u16string gate;
};

struct State {
  PDRIVER_OBJECT obj = nullptr;
  Settings settings;
  std::u16string service;
  std::u16string device_name;
  std::u16string link_name;
  HANDLE starter = nullptr;
} g;

// A failed query and a value of another type both give the fallback. The type check is needed
// because a REG_SZ "1" with its NUL also takes 4 bytes and would fit into v.
DWORD Param(PUNICODE_STRING reg, const WCHAR* name, DWORD fallback) {
  DWORD v = 0;
  ULONG type = 0, size = sizeof v;
  if (OrvikQueryRegistryValue(reg, u"Parameters", name, &type, &v, &size) != STATUS_SUCCESS || type != REG_DWORD)
    return fallback;
  return v;
}

std::u16string TextParam(PUNICODE_STRING reg, const WCHAR* name) {
  WCHAR buf[MAX_PATH] = {};
  // The size offered leaves out the last WCHAR of the zeroed buffer, so the text ends in a NUL
  // even when the stored value has none: at most 259 characters with MAX_PATH at 260.
  ULONG type = 0, size = sizeof buf - sizeof(WCHAR);
  if (OrvikQueryRegistryValue(reg, u"Parameters", name, &type, buf, &size) != STATUS_SUCCESS || type != REG_SZ)
    return {};
  return std::u16string(buf);
}

void CountUnload() {
  std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + g.service + u"\\Parameters";
  HKEY k;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &k,
                      nullptr) != ERROR_SUCCESS)
    return;
  DWORD n = 0, type = 0, size = sizeof n;
  // A failed read counts as zero, so the first unload writes 1.
  if (RegQueryValueExW(k, u"Unloads", nullptr, &type, reinterpret_cast<LPBYTE>(&n), &size) != ERROR_SUCCESS) n = 0;
  ++n;
  RegSetValueExW(k, u"Unloads", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  RegCloseKey(k);
}

// The link goes first, so the name stops resolving before its device is gone. The loop ends
// because IoDeleteDevice takes each device off the driver object's list.
void RemoveDevice() {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, g.link_name.c_str());
  IoDeleteSymbolicLink(&link);
  while (g.obj && g.obj->DeviceObject) IoDeleteDevice(g.obj->DeviceObject);
}

// The request is buffered, so the answer goes into SystemBuffer, and Information tells how many
// bytes are copied back: 4 for the marker, 0 on an error. The status is kept in a local because
// the IRP must not be touched once IoCompleteRequest has it.
NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR info = 0;
  if (sp->Parameters.DeviceIoControl.IoControlCode == TESTDRV_IOCTL_MARKER) {
    if (sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(DWORD)) {
      st = STATUS_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(irp->AssociatedIrp.SystemBuffer, &g.settings.marker, sizeof(DWORD));
      st = STATUS_SUCCESS;
      info = sizeof(DWORD);
    }
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

void Unload(PDRIVER_OBJECT) {
  if (g.starter) {
    // The wait has no limit and covers both the gate and the start delay. It must come before the
    // device is removed, as the thread still uses g.obj to complete the start.
    WaitForSingleObject(g.starter, INFINITE);
    CloseHandle(g.starter);
    g.starter = nullptr;
  }
  // The device and its link still exist during this delay; a StopDelay of 2000 keeps them for two
  // more seconds.
  if (g.settings.stop_delay) Sleep(g.settings.stop_delay);
  RemoveDevice();
  CountUnload();
}

DWORD WINAPI FinishStart(LPVOID) {
  if (!g.settings.gate.empty()) {
    // CreateEventW opens the event if the name exists and otherwise makes it unset, so either side
    // may come first. If it fails, the start goes on without the gate.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, g.settings.gate.c_str());
    if (gate) {
      WaitForSingleObject(gate, INFINITE);
      CloseHandle(gate);
    }
  }
  if (g.settings.start_delay) Sleep(g.settings.start_delay);
  OrvikDriverStartComplete(g.obj, NTSTATUS(g.settings.start_status));
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT obj, PUNICODE_STRING reg) {
  // Clears whatever an earlier start left in g, so it has to come before the first assignment.
  g = State{};
  g.obj = obj;
  g.settings.start_delay = Param(reg, u"StartDelay", 0);
  g.settings.start_status = Param(reg, u"StartStatus", 0);
  g.settings.refuse_stop = Param(reg, u"RefuseStop", 0);
  g.settings.stop_delay = Param(reg, u"StopDelay", 0);
  g.settings.exclusive = Param(reg, u"Exclusive", 0);
  g.settings.marker = Param(reg, u"Marker", 0);
  g.settings.gate = TextParam(reg, u"StartGate");
  // Length is in bytes and the buffer need not end in a NUL, hence the division. A path ending in
  // "\Services\Abc" gives the service "Abc" and the device "\Device\Abc".
  std::u16string path(reg->Buffer, reg->Length / sizeof(WCHAR));
  g.service = path.substr(path.rfind(u'\\') + 1);
  g.device_name = u"\\Device\\" + g.service;
  g.link_name = u"\\DosDevices\\" + g.service;

  UNICODE_STRING dev_name, link;
  RtlInitUnicodeString(&dev_name, g.device_name.c_str());
  RtlInitUnicodeString(&link, g.link_name.c_str());
  PDEVICE_OBJECT dev = nullptr;
  NTSTATUS st = IoCreateDevice(obj, 0, &dev_name, FILE_DEVICE_UNKNOWN, 0, g.settings.exclusive != 0, &dev);
  if (!NT_SUCCESS(st)) return st;
  st = IoCreateSymbolicLink(&link, &dev_name);
  if (!NT_SUCCESS(st)) {
    // The unload routine does not run after a failed DriverEntry, so each failing path here
    // removes what it has made.
    IoDeleteDevice(dev);
    return st;
  }
  obj->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  if (!g.settings.refuse_stop) obj->DriverUnload = Unload;

  if (g.settings.start_delay || !g.settings.gate.empty()) {
    // The control and unload routines are set before this, since the thread may complete the start
    // before CreateThread returns. A StartStatus is not looked at here: the thread reports it
    // after the gate and the delay.
    g.starter = CreateThread(nullptr, 0, FinishStart, nullptr, 0, nullptr);
    if (!g.starter) {
      RemoveDevice();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_PENDING;
  }
  if (g.settings.start_status) {
    RemoveDevice();
    return NTSTATUS(g.settings.start_status);
  }
  return STATUS_SUCCESS;
}
