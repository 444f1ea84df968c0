// Calls of the service spine into subsystems that are not built yet, with their final names
// and signatures. Each lives in service/pending.cpp until its own subsystem replaces it; the
// list there says what each one stands for.
#pragma once

#include <atomic>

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

// Exception lists of Scan Now and the scheduled scan (their settings records will hold them).
struct ExceptionList;
extern ExceptionList* g_pRemoteExceptionList;
extern ExceptionList* g_pScheduleExceptionList;

// Companion processes.
extern HANDLE g_hCountSemaphore;
void ResetCompanionEvents();
void StartPopsnare();
void StopPopsnare();

// Corporate information: upload mode.
extern std::atomic<BOOL> g_bCorpMode;
void qxntReadCorpInfo();

// Shutdown scan console handler.
BOOL WINAPI ShutdownScanHandler(DWORD ctrlType);

// Quarantine encryption worker.
DWORD WINAPI EncryptSuspectThread(LPVOID unused);
