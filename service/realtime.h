// Real-time scanning brought up and taken down: the drivers, the engine with its patterns,
// the drive table, the settings and the real-time workers, and the lock that serialises the
// creation and destruction of engine state.
#pragma once

#include <atomic>

#include "win32/windows.h"

// Held around the engine initialisation and de-initialisation and the opening and closing of
// manual-scan contexts. Initialised and deleted by service_main.
extern CRITICAL_SECTION g_csIOT;
extern DWORD g_dwLastIOTError;
// Set by every qxntEnd; tells the quarantine worker to finish.
extern std::atomic<BOOL> g_bRealTimeEnding;

// Manual-reset event, clear while qxntStart runs and set when it ends.
inline constexpr const WCHAR* kIotInitDoneEvent = u"VtaIotInitDone";

// readSettings 1 at service start-up (also reads the settings and starts the watcher), 0 on a
// reload. 0 means real-time start-up failed and the service is stopping.
BOOL qxntStart(BOOL readSettings);
// waitForWatcher 1 at service stop. 0 when the engine or the driver stop failed.
BOOL qxntEnd(BOOL waitForWatcher);
