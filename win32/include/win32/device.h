// Device I/O of the in-process kernel: device-control codes, DeviceIoControl with and without
// OVERLAPPED, and the completion calls (GetOverlappedResult also serves file handles).
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

// Device types (the upper word of a control code). Values 0x8000 and above are for vendors.
#define FILE_DEVICE_BEEP 0x00000001u
#define FILE_DEVICE_CD_ROM 0x00000002u
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003u
#define FILE_DEVICE_CONTROLLER 0x00000004u
#define FILE_DEVICE_DATALINK 0x00000005u
#define FILE_DEVICE_DFS 0x00000006u
#define FILE_DEVICE_DISK 0x00000007u
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008u
#define FILE_DEVICE_FILE_SYSTEM 0x00000009u
#define FILE_DEVICE_INPORT_PORT 0x0000000Au
#define FILE_DEVICE_KEYBOARD 0x0000000Bu
#define FILE_DEVICE_MAILSLOT 0x0000000Cu
#define FILE_DEVICE_MIDI_IN 0x0000000Du
#define FILE_DEVICE_MIDI_OUT 0x0000000Eu
#define FILE_DEVICE_MOUSE 0x0000000Fu
#define FILE_DEVICE_MULTI_UNC_PROVIDER 0x00000010u
#define FILE_DEVICE_NAMED_PIPE 0x00000011u
#define FILE_DEVICE_NETWORK 0x00000012u
#define FILE_DEVICE_NETWORK_BROWSER 0x00000013u
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014u
#define FILE_DEVICE_NULL 0x00000015u
#define FILE_DEVICE_PARALLEL_PORT 0x00000016u
#define FILE_DEVICE_PHYSICAL_NETCARD 0x00000017u
#define FILE_DEVICE_PRINTER 0x00000018u
#define FILE_DEVICE_SCANNER 0x00000019u
#define FILE_DEVICE_SERIAL_MOUSE_PORT 0x0000001Au
#define FILE_DEVICE_SERIAL_PORT 0x0000001Bu
#define FILE_DEVICE_SCREEN 0x0000001Cu
#define FILE_DEVICE_SOUND 0x0000001Du
#define FILE_DEVICE_STREAMS 0x0000001Eu
#define FILE_DEVICE_TAPE 0x0000001Fu
#define FILE_DEVICE_TAPE_FILE_SYSTEM 0x00000020u
#define FILE_DEVICE_TRANSPORT 0x00000021u
#define FILE_DEVICE_UNKNOWN 0x00000022u
#define FILE_DEVICE_VIDEO 0x00000023u
#define FILE_DEVICE_VIRTUAL_DISK 0x00000024u
#define FILE_DEVICE_WAVE_IN 0x00000025u
#define FILE_DEVICE_WAVE_OUT 0x00000026u
#define FILE_DEVICE_8042_PORT 0x00000027u
#define FILE_DEVICE_NETWORK_REDIRECTOR 0x00000028u
#define FILE_DEVICE_BATTERY 0x00000029u
#define FILE_DEVICE_BUS_EXTENDER 0x0000002Au
#define FILE_DEVICE_MODEM 0x0000002Bu
#define FILE_DEVICE_VDM 0x0000002Cu
#define FILE_DEVICE_MASS_STORAGE 0x0000002Du
#define FILE_DEVICE_KS 0x0000002Fu
#define FILE_DEVICE_ACPI 0x00000032u

// Transfer methods (the low two bits of a control code).
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u

// Required access (bits 14-15): the handle must have been opened with it.
#define FILE_ANY_ACCESS 0u
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001u
#define FILE_WRITE_ACCESS 0x0002u

#define CTL_CODE(DeviceType, Function, Method, Access) \
  ((DWORD)(((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method)))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode) & 0xFFFF0000u) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)((ctrlCode) & 3u))
#define FUNCTION_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode) >> 2) & 0xFFFu)
#define ACCESS_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode) >> 14) & 3u)

#define HasOverlappedIoCompleted(lpOverlapped) \
  (__atomic_load_n(&(lpOverlapped)->Internal, __ATOMIC_ACQUIRE) != (ULONG_PTR)STATUS_PENDING)

// Sends a control request to the device behind hDevice (a handle from CreateFileW("\\.\NAME")).
// With an OVERLAPPED on a handle opened with FILE_FLAG_OVERLAPPED, a request the driver does
// not finish at once returns FALSE with ERROR_IO_PENDING; the OVERLAPPED's event is reset at
// the start and set on completion. Otherwise the call waits for the completion.
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// The outcome of an overlapped request, of a device or of a file. Internal of the OVERLAPPED
// holds STATUS_PENDING while in progress, then a completion status: an NTSTATUS (ddk.h) or,
// as the file area writes it, a Win32 error code below 0x10000; 0 is success.
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// Cancels the calling thread's requests in progress on the handle; each completes with
// ERROR_OPERATION_ABORTED once its driver has honoured the cancel.
WINBASEAPI BOOL WINAPI CancelIo(HANDLE hFile);
// Cancels one request (lpOverlapped) or, with null, every request in progress on the handle.
WINBASEAPI BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
