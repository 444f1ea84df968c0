// The service's control of the client's companion programs: the named events and the count
// semaphore they share with it, the window messages it posts them, and the registry flag that
// asks the mail-scan program to run.
#pragma once

#include <string>

#include "win32/windows.h"

// Names of the shared objects, without their prefix. The Windows 2000 rule: "Global\" on
// Windows 2000 and later, none before. The XP rule: used only on Windows XP and later, always
// with "Global\".
inline constexpr const WCHAR* kStartAnimateEventName = u"QuolvexVantoraClientStartAnimateEvent";
inline constexpr const WCHAR* kStopAnimateEventName = u"QuolvexVantoraClientStopAnimateEvent";
inline constexpr const WCHAR* kHyperVirusInfoEventName = u"QuolvexVantoraHyperVirusInfo";
inline constexpr const WCHAR* kBrxNTCountSemaphoreName = u"QuolvexVantoraClientBrxNTCountSemaphore";
inline constexpr const WCHAR* kStartPopsnareEventName = u"Global\\QuolvexVantoraClientStartPopsnareEvent";
inline constexpr const WCHAR* kStopPopsnareEventName = u"Global\\QuolvexVantoraClientStopPopsnareEvent";
inline constexpr const WCHAR* kEngUpdEventName = u"Global\\QuolvexVantoraClientEngUpdEvent";

// The count semaphore: initial count 20, at most 21; each running client instance holds a unit.
inline constexpr LONG kBrxNTCountInitial = 20;
inline constexpr LONG kBrxNTCountMaximum = 21;

// Windows of the companions and what is posted to them.
inline constexpr const WCHAR* kPopsnareWindowClass = u"Pop3Scan";
inline constexpr const WCHAR* kBrxNTWindowClass = u"BRXNTClassName";
inline constexpr WPARAM kBrxNTShutdownCommand = 32824;  // WM_COMMAND's wParam

inline constexpr const WCHAR* kPopsnareFlagValue = u"PopsnareFlag";
inline constexpr const WCHAR* kPopsnareProgram = u"Popsnare.exe";

// WaitForBrxNTShutdown: the pause between attempts and the attempts before it gives up.
inline constexpr DWORD kBrxNTWaitIntervalMs = 2000;
inline constexpr int kBrxNTWaitAttempts = 300;

// The count semaphore, opened by ResetCompanionEvents and closed by the stop sequence.
extern HANDLE g_hCountSemaphore;

// base with the Windows 2000 rule's prefix.
std::u16string Win2000ObjectName(LPCWSTR base);

// Clears the animate and hyper-virus-info events and opens the count semaphore.
void ResetCompanionEvents();
// Writes "PopsnareFlag" in the real-time key: 1 when written, 0 otherwise.
int SetPopsnareFlag(DWORD value);
// Asks the mail-scan program to run (only with real-time scanning allowed and the program
// installed in the program folder).
void StartPopsnare();
// Asks the mail-scan program to stop: the flag, the stop event, WM_CLOSE to its window.
void StopPopsnare();
// Asks every client instance to shut down: the engine-update event and its window's command.
void StopBrxNT();
// Waits, at most about ten minutes, until no client instance holds a unit of the count
// semaphore (before Windows XP: until the client's window is gone); a stop of the service
// (hServDoneEvent) ends the wait at once.
void WaitForBrxNTShutdown();
