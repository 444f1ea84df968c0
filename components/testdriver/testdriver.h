// The contract of the test driver image (TestDrv.sys): what its service's "Parameters" key
// may set, and its one device request.
#pragma once

#include "win32/device.h"

// Parameters (REG_DWORD values of SYSTEM\CurrentControlSet\Services\<name>\Parameters):
//   StartDelay   ms the driver stays START_PENDING before it completes its start (0: at once)
//   StartStatus  NTSTATUS the start ends with (0: success); with StartDelay, after the delay
//   StartGate    (REG_SZ) a named event: the start completes only once it is set (then the delay)
//   RefuseStop   1: no unload routine, so the stop control is refused
//   StopDelay    ms the unload routine takes
//   Exclusive    1: the device is exclusive
//   Marker       a value the device answers with
// The driver counts its unloads in the REG_DWORD "Unloads" of the same key.
// Its device is "\Device\<name>", linked as "\DosDevices\<name>" (so "\\.\<name>" opens it).
#define TESTDRV_IOCTL_MARKER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
