// ReVav.dll, the outbreak-prevention library. All texts are 8-bit (ANSI code page).
//
//   SetOppEngFunNT(callback)            keeps the service's engine callback (callback(operation,
//                                       parameter): the driver operations the service offers)
//   SetOppEngFun(callback)              the same for the older callback; kept, never used
//   SetDWPatternPath(folder)            the folder of the deny-write patterns (the engine's
//                                       folder): 1 when it is an existing folder, else 0
//   ApplyReVav(ini, section, port)      applies the policy of the section: 1 applied (or, with
//                                       "Enable" 0, removed), -1 the file cannot be read, 0 the
//                                       filter driver did not take it. The trust port (may be
//                                       null) is kept; this library opens no port.
//
// The policy, in the section given (keys besides those the service itself reads):
//   Enable=1                            in force; 0: the deny-write items are cleared
//   TotalDenyWriteFolder=N              DenyWriteFolder1 ... DenyWriteFolderN: folders nothing
//                                       below which may be written ("C:\Shared")
//   TotalDenyWriteFileName=M            DenyWriteFileName1 ... DenyWriteFileNameM: file names
//                                       that may not be written, wildcards * and ?; a bare name
//                                       applies on every drive, one with a folder in that folder
// Missing or empty entries are skipped. The folders go to the filter as outbreak-prevention
// item 3 and the names as item 4 (path lists), through the library's own open of the control
// device "\\.\QXFILTER" in the service's process.
#pragma once

#include "win32/types.h"

typedef INT_PTR(WINAPI* OPP_ENGINE_CALLBACK)(int operation, INT_PTR parameter);

WIN32_EXTERN_C WIN32_EXPORT void WINAPI SetOppEngFunNT(OPP_ENGINE_CALLBACK callback);
WIN32_EXTERN_C WIN32_EXPORT void WINAPI SetOppEngFun(OPP_ENGINE_CALLBACK callback);
WIN32_EXTERN_C WIN32_EXPORT int WINAPI SetDWPatternPath(LPCSTR folder);
WIN32_EXTERN_C WIN32_EXPORT int WINAPI ApplyReVav(LPCSTR iniPath, LPCSTR section, LPCSTR trustPort);
