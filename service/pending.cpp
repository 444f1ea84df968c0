// Stand-ins for the subsystems the service spine calls before they exist. Each does nothing
// and answers what lets start-up and stop go on; each entry goes away when its subsystem
// lands and service_main includes the real header instead.
//
//   IPCRcvCallback            IPC command channel: ignores every record (0)
//   InitQSCLIB                cleanup tool library: answers true, records no versions
//   QuitQSCLIB                cleanup tool library: nothing
//   DumpSpyware               cleanup tool: no run, answers 0
//   LaunchQSC                 cleanup launch policy: no run
//   WaitForQSCLaunchEventThread  cleanup launch event thread: ends at once
//   g_bQSCVirusPending/g_bQSCSpywarePending  the request flags are real (set by the detection
//                             handler); nothing reads them yet
//   g_csQSCLaunch             the launch lock itself is real (service_main creates it)
//   g_hQSCLaunchEvent         stays null until its thread creates it
//   ScheduleCleanThread       schedule clean: ends at once
//   TimerThread               cleanup-launch timer: ends at once
//   DoOpp                     outbreak prevention: applies nothing and answers 126, what a
//                             missing outbreak-prevention library gives
//   EncryptSuspectThread      quarantine encryption worker: ends at once
//   QxEncrypt                 in-place encryption: encrypts nothing, answers 0
#include "service/pending.h"

#include "config/realtime_config.h"
#include "platform/helpers.h"
#include "service/realtime.h"

int IPCRcvCallback(void*) { return 0; }

CRITICAL_SECTION g_csQSCLaunch;
std::atomic<BOOL> g_bQSCVirusPending{FALSE};
std::atomic<BOOL> g_bQSCSpywarePending{FALSE};
HANDLE g_hQSCLaunchEvent = nullptr;
bool InitQSCLIB() { return true; }
void QuitQSCLIB() {}
int DumpSpyware() { return 0; }
void LaunchQSC(DWORD) {}
DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID) { return 0; }

DWORD WINAPI ScheduleCleanThread(LPVOID) { return 0; }
DWORD WINAPI TimerThread(LPVOID) { return 0; }
int DoOpp(LPCWSTR, LPCWSTR, LPCWSTR) { return ERROR_MOD_NOT_FOUND; }

DWORD WINAPI EncryptSuspectThread(LPVOID) { return 0; }
int QxEncrypt(LPCWSTR) { return 0; }

