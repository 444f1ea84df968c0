// The outside libraries service_main calls: the plug-in framework (VtaPlugInAPI.dll) and the
// watchdog (VtaDog.dll), loaded from the program folder when first used. A missing library
// or entry behaves as a failing call.
#pragma once

#include "win32/windows.h"

// Non-zero on success; loads the plug-in framework.
int plgin_ApiInit();
// The control flag word of the product (1: the main product); 0 without the library.
DWORD plgin_MainGetCtrlFlag(int product);
// De-initialises and unloads the plug-in framework; the result is the library's.
int plgin_ApiDeInit();
// Registration with the watchdog; -1 without the library.
int C_RegWatchDog_Vta();
// Withdraws the registration and unloads the watchdog library; -1 without it.
int C_UnRegWatchDog_Vta();
