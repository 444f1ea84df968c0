// The registry change watcher: the thread that re-reads the real-time settings whenever the
// real-time key or one of its subkeys changes, re-applies the watchdog registration and serves
// an outbreak-prevention request left in the key.
#pragma once

#include <atomic>

#include "win32/windows.h"

// Run flag of the watcher; cleared by the service stop before it pokes the key.
extern std::atomic<BOOL> g_bWatchRegistry;

// The value the stop writes and deletes at once under the real-time key to wake the watcher.
inline constexpr const WCHAR* kWatcherKillValue = u"__Just4Kill__";
// Signalled (auto-reset) when an outbreak-prevention request has been served.
inline constexpr const WCHAR* kOppDoneEvent = u"EVENT_OPP3";
// How long the watcher pauses after a failed notification call before it tries again.
inline constexpr DWORD kWatcherRetryMs = 5000;

// Thread routine; the parameter is not used.
DWORD WINAPI WhenRegChange(LPVOID param);
// The stop protocol: clears the run flag, changes the key, waits up to timeoutMs for the
// thread. True when the thread has ended.
bool StopRegistryWatcher(HANDLE thread, DWORD timeoutMs);
