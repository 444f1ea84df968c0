// Calls of the service spine into subsystems that are not built yet, with their final names
// and signatures. Each lives in service/pending.cpp until its own subsystem replaces it; the
// list there says what each one stands for.
#pragma once

#include <atomic>

#include "driver/iot_protocol.h"
#include "win32/windows.h"

// Connection log: one object for the life of service_main.
class ConnLog {
 public:
  ConnLog();
  ~ConnLog();
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;
  void LogAction(LPCWSTR action, LPCWSTR result);
};

// IPC command channel: the receive callback of g_hIPC.
int IPCRcvCallback(void* record);

// Cleanup tool library and launch policy.
extern CRITICAL_SECTION g_csQSCLaunch;  // the launch lock
// Cleanup-tool requests raised by the real-time detection handler, read and cleared by the
// launch timer.
extern std::atomic<BOOL> g_bQSCVirusPending;
extern std::atomic<BOOL> g_bQSCSpywarePending;
extern HANDLE g_hQSCLaunchEvent;        // the launch event, waited on by its thread
bool InitQSCLIB();
void QuitQSCLIB();
int DumpSpyware();
void LaunchQSC(DWORD executeType);
DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID unused);

// Scheduled scan: the schedule record, its reading and the thread that checks it.
void ResetPreScanSchedule();
void qxntGetPreScanCfgFromRegistry();
DWORD WINAPI qxntPreScheduleScan(LPVOID unused);

// Schedule clean and the cleanup-launch timer.
DWORD WINAPI ScheduleCleanThread(LPVOID unused);
DWORD WINAPI TimerThread(LPVOID unused);

// Scan Now and the scheduled scan: thread routines started by the settings reader.
DWORD WINAPI RemoteScanThread(LPVOID unused);
DWORD WINAPI ScheduleScanThread(LPVOID unused);

// Companion processes.
extern HANDLE g_hCountSemaphore;
void ResetCompanionEvents();
void StartPopsnare();
void StopPopsnare();
void StopBrxNT();
void WaitForBrxNTShutdown();

// Shutdown scan console handler.
BOOL WINAPI ShutdownScanHandler(DWORD ctrlType);

// Quarantine encryption worker, and the encryption of one file where it lies (1 when the file
// is now encrypted).
DWORD WINAPI EncryptSuspectThread(LPVOID unused);
int QxEncrypt(LPCWSTR path);
