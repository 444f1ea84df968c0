// ZuviNt.sys: the engine driver. It creates the scan engine at load, serves the filter's request
// for it on "\Device\ZuviNt" ("\\.\ZUVINT") and releases it at unload.
#include "zuvint.h"

#include <cstring>

#include "win32/ddk.h"

namespace {

// One engine exists per loaded driver, and this driver owns it. DriverEntry makes the device, the
// link and the engine in that order and undoes the earlier steps when a later one fails. Control
// then hands out the bare pointer, and Unload deletes the engine last.
orvik::engine::Engine* g_engine = nullptr;
constexpr WCHAR kDevice[] = u"\\Device\\ZuviNt";
constexpr WCHAR kLink[] = u"\\DosDevices\\ZUVINT";

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR info = 0;
  if (sp->Parameters.DeviceIoControl.IoControlCode == ZUVINT_IOCTL_GET_ENGINE) {
    // With METHOD_NEITHER the caller's own buffer arrives in UserBuffer without a system copy, so
    // it is checked for null and written directly.
    if (!irp->UserBuffer || sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(g_engine)) {
      st = STATUS_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(irp->UserBuffer, &g_engine, sizeof g_engine);
      st = STATUS_SUCCESS;
      info = sizeof g_engine;
    }
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// The link and the device go before the engine, so the pointer can no longer be requested once it
// is deleted.
void Unload(PDRIVER_OBJECT obj) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLink);
  IoDeleteSymbolicLink(&link);
  while (obj->DeviceObject) IoDeleteDevice(obj->DeviceObject);
  delete g_engine;
  g_engine = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT obj, PUNICODE_STRING) {
  UNICODE_STRING dev, link;
  RtlInitUnicodeString(&dev, kDevice);
  RtlInitUnicodeString(&link, kLink);
  PDEVICE_OBJECT d = nullptr;
  NTSTATUS st = IoCreateDevice(obj, 0, &dev, 0xA029, 0, FALSE, &d);
  if (!NT_SUCCESS(st)) return st;
  st = IoCreateSymbolicLink(&link, &dev);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(d);
    return st;
  }
  g_engine = new (std::nothrow) orvik::engine::Engine;
  if (!g_engine) {
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(d);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Set only after the engine exists, so a request finds a pointer that is not null.
  obj->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
  obj->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
