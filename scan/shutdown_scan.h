// The boot-sector scan at system shutdown: a console control handler that checks the boot
// sector of every removable drive holding media, has the driver clean an infected one, and logs
// the detection like any boot detection of real time.
#pragma once

#include "win32/windows.h"

// Registered by the service main with SetConsoleCtrlHandler. Scans only on CTRL_SHUTDOWN_EVENT
// with the real-time setting "ScanShutDown" on; returns 0 always, so later handlers run too.
// The drives are scanned as one use of the update context (g_hUpdScanContext): a service stop
// that releases the context meanwhile waits until the last drive is done; one that released it
// first leaves every drive passed over as having no context. The detections are logged (and
// the beeps sounded) after the drives, outside that use.
BOOL WINAPI ShutdownScanHandler(DWORD ctrlType);
