// Calls of the service spine into subsystems that are not built yet, with their final names
// and signatures. Each lives in service/pending.cpp until its own subsystem replaces it; the
// list there says what each one stands for.
#pragma once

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

// Companion IPC library on channel "RT".
typedef int (*VIPC_RECEIVE_CALLBACK)(void* record);
DWORD VIPC_Init(VIPC_RECEIVE_CALLBACK callback, int reserved, const char* channel);
void VIPC_ReceiveStart(int mode, DWORD handle);
void VIPC_ReceiveStop(DWORD handle);
void VIPC_DeInit(DWORD* handle);
int IPCRcvCallback(void* record);

// Cleanup tool library and launch policy.
extern CRITICAL_SECTION g_csQSCLaunch;  // the launch lock
extern HANDLE g_hQSCLaunchEvent;        // the launch event, waited on by its thread
bool InitQSCLIB();
void QuitQSCLIB();
int DumpSpyware();
void LaunchQSC(DWORD executeType);
DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID unused);

// Real-time detection handler: the channel calls it for every real-time detection record.
void fnVirusFound(DetectionRecord* record, DWORD pUserValue);

// Counters: the scanned and infected totals from the registry.
int ReadScanCounters();

// Scheduled scan: the schedule record, its reading and the thread that checks it.
void ResetPreScanSchedule();
void qxntGetPreScanCfgFromRegistry();
DWORD WINAPI qxntPreScheduleScan(LPVOID unused);

// Schedule clean and the cleanup-launch timer.
DWORD WINAPI ScheduleCleanThread(LPVOID unused);
DWORD WINAPI TimerThread(LPVOID unused);

// Outbreak prevention: applies the policy file through the outbreak-prevention library.
int DoOpp(LPCWSTR iniPath, LPCWSTR engineFolder, LPCWSTR trustPort);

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

// Quarantine encryption worker.
DWORD WINAPI EncryptSuspectThread(LPVOID unused);
