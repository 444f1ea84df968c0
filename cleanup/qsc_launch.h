// The cleanup launch policy: when the damage-cleanup tool QSC.EXE runs, one run at a time, with
// the tool verified before every launch; the outcome of each run in the "QSC Status" key, the
// once-per-boot reboot notice, the tool's version and pattern numbers in "Misc.", and the
// start-up and shut-down of the cleanup-tool library.
#pragma once

#include <atomic>

#include "cleanup/qsc_lib.h"
#include "win32/windows.h"

// Execute types (bit set) of LaunchQSC and ExecuteQSCThread.
inline constexpr DWORD kQSCVirusClean = 1;  // the cleanup pattern "qsc.ptn"
inline constexpr DWORD kQSCSpywareClean = 2;  // the spyware pattern "qxadce.ptn" (when enabled)
inline constexpr DWORD kQSCFullClean = kQSCVirusClean | kQSCSpywareClean;

#define ORVIK_QSC_STATUS_KEY u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\QSC Status"
inline constexpr const WCHAR* kQSCStatusKey = ORVIK_QSC_STATUS_KEY;
// Volatile: gone at the next boot, so a reboot notice goes out once per boot.
inline constexpr const WCHAR* kQSCSendLogOnceKey = ORVIK_QSC_STATUS_KEY u"\\SendLogOnce";

// The launch lock: serialises verification and thread creation of LaunchQSC (service_main
// creates and deletes it).
extern CRITICAL_SECTION g_csQSCLaunch;
// Cleanup-tool requests raised by the real-time detection handler, read and cleared by
// TimerThread.
extern std::atomic<BOOL> g_bQSCVirusPending;
extern std::atomic<BOOL> g_bQSCSpywarePending;
// The launch event other components set ("Global\VtaQSCLaunch"); created by its thread,
// closed and cleared by service_main.
extern HANDLE g_hQSCLaunchEvent;
// The library may be used: 1 at start, 0 after a failed QSCInitLib or QuitQSCLIB.
extern std::atomic<BOOL> g_bQSCInitialized;
// The shared context of start-up and the IPC commands (GetQSCInfo, DumpSpyware).
extern HQSCCONTEXT g_hQSCContext;
// "%s.%s" of the tool's file version and special-build text, and the pattern numbers of
// "qsc.ptn" and "qxadce.ptn", as GetQSCInfo last read them.
extern char g_szQSCVer[MAX_PATH];
extern WCHAR g_wszQSCVer[MAX_PATH];
extern DWORD gnQSCPtnVer;
extern DWORD gnQSCPtnVer_Spy;

// Start-up: QSCInitLib on the executable's folder, the shared context, the versions recorded.
bool InitQSCLIB();
// Reads the tool's version and both pattern numbers and writes them to "Misc.".
void GetQSCInfo();
// Empty version and pattern number 0 in "Misc." (the library failed).
void ResetQSCInfo();
// Shut-down: the shared context and the library released.
void QuitQSCLIB();
// One run of the tool in its spyware-listing mode on the shared context; its result.
int DumpSpyware();
// Verifies the tool and starts one cleanup thread for the execute type; does not wait.
void LaunchQSC(DWORD executeType);
// QSCVerify of the tool beside the executable; the code goes to "QSC Status"\"VerifyQSC".
bool VerifyQSCBinary();
// The cleanup thread: the spyware and virus runs the type asks for, then the outcome.
DWORD WINAPI ExecuteQSCThread(LPVOID executeType);
// One run: mode 2 the spyware cleanup, any other the virus cleanup. The tool's exit code or a
// library error.
int ExecuteQSCbyPtn(int mode);
// The excluded spyware names (spyware-clean settings) into option 13 of the context.
int AddQSCSpywareExclusions(HQSCCONTEXT context);

// What an exit code of the tool says.
struct QSCExitFlags {
  DWORD dwNeedReboot;
  DWORD dwNeedReClean;
  DWORD dwException;
};
QSCExitFlags MapQSCExitCode(int exitCode);

// Every 30 seconds, the pending requests into one launch; every minute the date and time
// formats of the real-time key into the formatting library. Ends on hServDoneEvent.
DWORD WINAPI TimerThread(LPVOID unused);
// Launches on the named launch event until hServDoneEvent.
DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID unused);
