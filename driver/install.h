// Installation and removal of the kernel drivers through the service control manager: the NT
// family (engine and filter) and the XP family (engine, pre-filter, filter), the migration
// from the NT family, and the pre-filter's registry set-up.
#pragma once

#include "win32/windows.h"

// Service names of the drivers.
inline constexpr const WCHAR* kEngineService = u"ZuviNt";
inline constexpr const WCHAR* kFilterService = u"QxFilter";
inline constexpr const WCHAR* kPreFilterService = u"QxPreFilter";

// Start routines: create any missing driver service, start any stopped one and wait for it
// (one 60-second budget for all waits). 1 when the routine ran to its end (the program folder
// recorded), 0 when it returned early; the caller does not use it.
int qxntStartKernelDrivers();
int qxxpStartKernelDrivers();
// Stop routines: the filter, then the engine (one 30-second budget). 1 when the engine was
// running and reached the stopped state within the budget, else 0.
int qxntStopKernelDrivers();
int qxxpStopKernelDrivers();
// Writes the pre-filter's service key, instance keys, parameters and security when its
// service key does not open.
void SetupPreFilterRegistry();
