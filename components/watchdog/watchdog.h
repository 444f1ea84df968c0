// VtaDog.dll, the watchdog library: keeps the registrations of the programs it watches.
//
// A registration is a REG_DWORD in the volatile key HKLM "SOFTWARE\Quolvex\VtaDog\Registered"
// (gone after a reboot), named after the registering program's file name ("Orvik.exe"), with
// its process id as data. C_UnRegWatchDog_Vta deletes the value. Both return 0 on success,
// otherwise the registry error (ERROR_FILE_NOT_FOUND: nothing was registered).
#pragma once

#include "win32/types.h"

inline constexpr const WCHAR* kWatchDogKey = u"SOFTWARE\\Quolvex\\VtaDog";
inline constexpr const WCHAR* kWatchDogRegisteredKey = u"SOFTWARE\\Quolvex\\VtaDog\\Registered";

WIN32_EXTERN_C WIN32_EXPORT int C_RegWatchDog_Vta(void);
WIN32_EXTERN_C WIN32_EXPORT int C_UnRegWatchDog_Vta(void);
