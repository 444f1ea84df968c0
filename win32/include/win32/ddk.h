// The small kernel API of the in-process kernel, for driver stand-ins: driver and device
// objects, symbolic links in "\DosDevices\", I/O request packets completed at once or later
// from any thread, cancellation, and the referencing of event handles a caller passed in.
//
// A driver image is an ELF shared object (whatever its file name, e.g. "QxFilter.sys") that
// exports   extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING RegistryPath)
// StartServiceW on its kernel-driver service loads it into the calling process and calls the
// entry on the calling thread; RegistryPath is the service key,
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>"
// (OrvikQueryRegistryValue reads values of that key and its subkeys, such as "Parameters").
// The entry sets DriverUnload (no unload routine: the driver cannot be stopped) and
// MajorFunction[IRP_MJ_DEVICE_CONTROL], creates its devices and links, and returns:
//   STATUS_SUCCESS            the service is RUNNING;
//   STATUS_PENDING            the service stays START_PENDING until the driver calls
//                             OrvikDriverStartComplete (from any thread);
//   an error status           the start fails with its Win32 translation; the kernel deletes
//                             the devices and links the driver left and unloads the image.
// The stop control calls DriverUnload once no handle to any of the driver's devices is open
// (until then the service is STOP_PENDING); the kernel then deletes what the unload left.
//
// Drivers live in the process that started them: another process sees the service's state
// through the manager but cannot open the devices. Drivers may use the rest of the layer
// (threads, events, waits, Sleep, registry) directly; they run in the caller's address space
// and use its buffers directly.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef char CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG DEVICE_TYPE;

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// STATUS_PENDING (0x103) is defined in types.h (OVERLAPPED protocol).
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_IMAGE_FORMAT ((NTSTATUS)0xC000007BL)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_DRIVER_UNABLE_TO_LOAD ((NTSTATUS)0xC000026CL)
#define STATUS_DEVICE_DOES_NOT_EXIST ((NTSTATUS)0xC00000C0L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)

#define IO_NO_INCREMENT 0
#define KernelMode 0
#define UserMode 1

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes of Buffer
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;  // bytes transferred: what DeviceIoControl reports as bytes returned
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Major functions a driver may handle. Unhandled ones: CREATE/CLOSE/CLEANUP succeed,
// DEVICE_CONTROL fails with STATUS_INVALID_DEVICE_REQUEST.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// IoCreateDevice characteristics and DEVICE_OBJECT flags (recorded; no effect on the kernel).
#define FILE_DEVICE_SECURE_OPEN 0x00000100u
#define DO_BUFFERED_IO 0x00000004u
#define DO_EXCLUSIVE 0x00000008u
#define DO_DIRECT_IO 0x00000010u
#define DO_DEVICE_INITIALIZING 0x00000080u

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;

typedef NTSTATUS (*PDRIVER_INITIALIZE)(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef void (*PDRIVER_UNLOAD)(struct _DRIVER_OBJECT* DriverObject);
typedef NTSTATUS (*PDRIVER_DISPATCH)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef void (*PDRIVER_CANCEL)(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);

typedef struct _DRIVER_OBJECT {
  struct _DEVICE_OBJECT* DeviceObject;  // the driver's devices, newest first (NextDevice)
  ULONG Flags;
  UNICODE_STRING DriverName;            // "\Driver\<service name>"
  PUNICODE_STRING RegistryPath;         // as passed to DriverEntry
  PVOID DriverContext;                  // free for the driver
  PDRIVER_UNLOAD DriverUnload;
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
  struct _DEVICE_OBJECT* NextDevice;
  ULONG Flags;
  ULONG Characteristics;
  DEVICE_TYPE DeviceType;
  PVOID DeviceExtension;  // DeviceExtensionSize zeroed bytes, owned by the kernel
} DEVICE_OBJECT, *PDEVICE_OBJECT;

// One open of a device (one per CreateFileW; duplicated handles share it).
typedef struct _FILE_OBJECT {
  PDEVICE_OBJECT DeviceObject;
  UNICODE_STRING FileName;  // what followed the link name, e.g. "\\.\NAME\sub" gives "\sub"
  PVOID FsContext;          // free for the driver, per open
  PVOID FsContext2;
  BOOLEAN ReadAccess;
  BOOLEAN WriteAccess;
  BOOLEAN SynchronousIo;    // opened without FILE_FLAG_OVERLAPPED
} FILE_OBJECT, *PFILE_OBJECT;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ACCESS_MASK DesiredAccess;
      ULONG Options;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;  // METHOD_NEITHER: the caller's input buffer itself
    } DeviceIoControl;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// An I/O request packet. Buffers of a device-control request, by transfer method:
//   METHOD_BUFFERED   AssociatedIrp.SystemBuffer: a kernel buffer of max(in, out) bytes
//                     holding the input; on completion IoStatus.Information bytes of it are
//                     copied to the caller's output buffer (also for STATUS_BUFFER_OVERFLOW).
//   METHOD_IN_DIRECT, METHOD_OUT_DIRECT
//                     input buffered as above; UserBuffer is the caller's output buffer.
//   METHOD_NEITHER    Parameters.DeviceIoControl.Type3InputBuffer is the caller's input
//                     buffer and UserBuffer its output buffer; pointers inside them are the
//                     caller's and valid until the request completes.
typedef struct _IRP {
  IO_STATUS_BLOCK IoStatus;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  PVOID UserBuffer;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;              // set once the request has been cancelled
  PDRIVER_CANCEL CancelRoutine;  // use IoSetCancelRoutine
  DWORD ThreadId;              // the requesting thread
  PVOID DriverContext[4];      // free for the driver while it owns the request
} IRP, *PIRP;

// Opaque referenced objects of ObReferenceObjectByHandle.
typedef struct _KEVENT KEVENT, *PKEVENT, *PRKEVENT;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;

#ifdef __cplusplus
extern "C" {
#endif

// The object type to pass to ObReferenceObjectByHandle for events (the only type it knows).
WIN32_EXPORT extern POBJECT_TYPE* ExEventObjectType;

WIN32_EXPORT void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Case-insensitive comparison when CaseInSensitive is TRUE (simple upper-casing).
WIN32_EXPORT LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                          BOOLEAN CaseInSensitive);
// The Win32 error a status becomes in the caller (DeviceIoControl, StartServiceW).
WIN32_EXPORT ULONG RtlNtStatusToDosError(NTSTATUS Status);

// Devices. DeviceName "\Device\X" (null: an unnamed device). Exclusive: a second open of the
// device while one is open fails with ERROR_ACCESS_DENIED.
WIN32_EXPORT NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                     PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                     ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                     PDEVICE_OBJECT* DeviceObject);
// Removes the device's name at once; the object itself lives until its last open is closed.
WIN32_EXPORT void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Links in "\DosDevices\" (also written "\??\"); "\\.\NAME" opens follow link NAME.
WIN32_EXPORT NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
WIN32_EXPORT NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// Requests. A dispatch routine either completes the request (sets IoStatus, calls
// IoCompleteRequest, returns the status) or keeps it: IoMarkIrpPending, return
// STATUS_PENDING, and call IoCompleteRequest later from any thread.
WIN32_EXPORT PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp);
WIN32_EXPORT void IoMarkIrpPending(PIRP Irp);
WIN32_EXPORT void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
// Atomically exchanges the request's cancel routine; returns the previous one. A driver that
// keeps a request sets one; whoever takes back a non-null routine owns the completion.
// The cancel routine runs without any kernel lock held and must complete the request
// (typically with STATUS_CANCELLED).
WIN32_EXPORT PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

// Events a caller passed by handle (same process): reference once, signal from any thread,
// dereference when done. The reference keeps the event alive if the caller closes its handle.
WIN32_EXPORT NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                PVOID* Object, PVOID HandleInformation);
WIN32_EXPORT void ObDereferenceObject(PVOID Object);
WIN32_EXPORT LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
WIN32_EXPORT LONG KeResetEvent(PRKEVENT Event);
WIN32_EXPORT void KeClearEvent(PRKEVENT Event);
WIN32_EXPORT LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Our additions to the model.
// Ends a start that DriverEntry left pending (STATUS_PENDING): success makes the service
// RUNNING; an error status makes it STOPPED with the status's Win32 translation as its exit
// code, and the kernel deletes the driver's devices and links and unloads it.
WIN32_EXPORT void OrvikDriverStartComplete(PDRIVER_OBJECT DriverObject, NTSTATUS Status);
// Reads a value of the driver's service key (RegistryPath as given to DriverEntry), or of a
// subkey of it (Subkey e.g. u"Parameters"; null for the key itself). *DataSize is the buffer
// size in, the value's size out. STATUS_OBJECT_NAME_NOT_FOUND when absent,
// STATUS_BUFFER_OVERFLOW when the buffer is too small (*DataSize then holds the size needed).
WIN32_EXPORT NTSTATUS OrvikQueryRegistryValue(PCUNICODE_STRING RegistryPath, PCWSTR Subkey,
                                              PCWSTR ValueName, PULONG Type, PVOID Data,
                                              PULONG DataSize);
// A driver without an image or a service: runs Init (as DriverEntry, with RegistryPath
// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<Name>") in this process's kernel.
// For tests and fakes. OrvikUnloadDriver calls its unload routine (if any) and deletes what
// is left; it fails with STATUS_DEVICE_BUSY while one of its devices is open.
WIN32_EXPORT NTSTATUS OrvikCreateDriver(PCWSTR Name, PDRIVER_INITIALIZE Init, PDRIVER_OBJECT* DriverObject);
WIN32_EXPORT NTSTATUS OrvikUnloadDriver(PDRIVER_OBJECT DriverObject);

#ifdef __cplusplus
}
#endif
