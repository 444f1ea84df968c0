// Outbreak prevention: a policy file handed to the outbreak-prevention library "ReVav.dll" of
// the program folder (loaded for each request), the policy's expiry (at each request and by a
// watcher thread that looks every minute), the progress reported to the requester through
// "OppStatus"/"OppRun" and the events "EVENT_OPP1"/"EVENT_OPP2", the real-time monitor forced
// on while a deny-write policy is in force with real-time scanning disabled, and opp_callback,
// through which the library asks for driver operations.
#pragma once

#include "win32/windows.h"

inline constexpr const char* kOppSection = "SLF_PRODUCT_VANTORA_CE";
inline constexpr const WCHAR* kOppLibrary = u"ReVav.dll";
// Set (auto-reset) after a status was written; the requester answers on EVENT_OPP1.
inline constexpr const WCHAR* kOppStatusEvent = u"EVENT_OPP2";
inline constexpr const WCHAR* kOppAckEvent = u"EVENT_OPP1";

// Results and statuses besides 1 (applied) and the system errors of loading the library.
inline constexpr int kOppPatternPathRefused = -2016;
inline constexpr int kOppExpired = -2018;
inline constexpr LONG kOppStatusSwitchedOff = 5;  // the watcher found the policy expired
inline constexpr DWORD kOppAckWaitMs = 120000;
inline constexpr DWORD kOppWatcherWaitMs = 180000;
inline constexpr DWORD kOppCheckMs = 60000;

// The status callback: writes the status and waits for the requester's answer.
typedef void(WINAPI* OppStatusCallback)(LONG* status);
// The engine callback handed to the library; parameter and result are pointer-sized, so a
// pointer (the pattern path buffer, a drive table) survives on every build.
typedef INT_PTR(WINAPI* OppEngineCallback)(int operation, INT_PTR parameter);

// Applies the policy file (the registry watcher calls it for "OppRun" = 1). The result: 1
// applied, <= 0 the library failed, -2018 expired on arrival, or a system error.
int DoOpp(LPCWSTR iniPath, LPCWSTR engineFolder, LPCWSTR trustPort);
// The driver routine behind DoOpp and the watcher (port may be null).
int OppRunPolicy(LPCSTR iniPath, LPCSTR section, LPCSTR engineFolder, LPCSTR trustPort, OppStatusCallback status,
                 OppEngineCallback engine);
void WINAPI CheckTimeOutAndReportStatus(LONG* status);
// 1 set the action of a detection type (parameter: TypeActionRecord*, real time), 2 refresh
// and return the pattern path buffer, 3 close a manual scan context, 4 open one (parameter: its
// detection callback), 5 fill a drive table (DriveTableEntry[26]), 6 stop the monitor; any
// other: 0.
INT_PTR WINAPI opp_callback(int operation, INT_PTR parameter);

// Minutes since the epoch of "IssueTime" text (year, month, day, hour and minute: the first five
// numbers, separated by blanks, "-" or ":"), taken as local time without daylight saving;
// false when the text does not hold five numbers.
bool OppIssueMinutes(const char* text, long long* minutes);
// Now, in the same minutes (the seconds dropped).
long long OppNowMinutes();
// Watcher threads running now, up to their done event (at most one, unless an older one did
// not end within its bound).
int OppWatcherThreads();
// Stops the watcher, if one runs, and waits up to timeoutMs for it; true when none runs then.
// (The service's stop leaves the watcher alone; this is for an orderly end of a host process.)
bool OppStopWatcher(DWORD timeoutMs);
