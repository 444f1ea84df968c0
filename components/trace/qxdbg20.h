// qxdbg20.dll, the trace library: writes the lines the service hands over to a log file.
//
// SD_InitDebug_with_Ini_0200(ini, date, time) reads the INI file (ANSI path), section "Debug":
//   "Level"  the highest library level written (default 8; 0 writes nothing)
//   "File"   the log file, a Windows path (default C:\WINDOWS\Temp\VtaDebug.log)
// SD_TraceW_0200(module, 1, level, format, ...) formats with the Windows conventions and
// appends one UTF-8 line, safe from many threads:
//   YYYY/MM/DD HH:MM:SS.mmm [tid] <level> <text>CR LF
// with the local date and time, the calling thread's id in decimal, the library level, and
// the formatted text exactly as handed over. Nothing is written before initialisation or
// for a level above "Level".
#pragma once

#include "win32/types.h"

WIN32_EXTERN_C WIN32_EXPORT int SD_InitDebug_with_Ini_0200(const char* iniPath, const char* buildDate,
                                                           const char* buildTime);
WIN32_EXTERN_C WIN32_EXPORT int SD_TraceW_0200(const WCHAR* moduleName, int one, int level, const WCHAR* format, ...);
