// The boot-sector scan at system shutdown: a console control handler that checks the boot
// sector of every removable drive holding media, has the driver clean an infected one, and logs
// the detection like any boot detection of real time.
#pragma once

#include "win32/windows.h"

// Registered by the service main with SetConsoleCtrlHandler. Scans only on CTRL_SHUTDOWN_EVENT
// with the real-time setting "ScanShutDown" on; returns 0 always, so later handlers run too.
// Each drive's scan runs as a use of the update context (g_hUpdScanContext), so a service stop
// that releases the context meanwhile waits for the drive in hand, and the drives after it are
// passed over as having no context.
BOOL WINAPI ShutdownScanHandler(DWORD ctrlType);
