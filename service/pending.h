// Calls of the service spine into subsystems that are not built yet, with their final names
// and signatures. Each lives in service/pending.cpp until its own subsystem replaces it; the
// list there says what each one stands for.
#pragma once

#include <atomic>

#include "driver/iot_protocol.h"
#include "win32/windows.h"


// Scheduled scan: the schedule record, its reading and the thread that checks it.
void ResetPreScanSchedule();
void qxntGetPreScanCfgFromRegistry();
DWORD WINAPI qxntPreScheduleScan(LPVOID unused);

// Scan Now and the scheduled scan: thread routines started by the settings reader.
DWORD WINAPI RemoteScanThread(LPVOID unused);
DWORD WINAPI ScheduleScanThread(LPVOID unused);

// Shutdown scan console handler.
BOOL WINAPI ShutdownScanHandler(DWORD ctrlType);
