// VtaPlugInAPI.dll, the plug-in framework: the control flag word of each product.
//
// The flags live in the root's registry, HKLM "SOFTWARE\Quolvex\PlugInAPI":
//   "MainCtrlFlag"  REG_DWORD, the word of the main product (product 1)
//   "CtrlFlag<n>"   REG_DWORD, the word of product n (n other than 1)
// An absent value (or key) reads as 1: bit 0 set, real-time scanning may run. Tests clear bit
// 0 to turn real-time scanning off.
#pragma once

#include "win32/types.h"

inline constexpr const WCHAR* kPlugInKey = u"SOFTWARE\\Quolvex\\PlugInAPI";

// Non-zero on success (always, here); counts nested initialisations.
WIN32_EXTERN_C WIN32_EXPORT int plgin_ApiInit(void);
WIN32_EXTERN_C WIN32_EXPORT DWORD plgin_MainGetCtrlFlag(int product);
WIN32_EXTERN_C WIN32_EXPORT int plgin_ApiDeInit(void);
