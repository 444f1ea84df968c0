// qxdbg20.dll, the trace library: writes the lines the service hands over to a log file.
//
// SD_InitDebug_with_Ini_0200(ini, date, time) reads the INI file (ANSI path), section "Debug":
//   "Level"    the highest library level written (default 8; 0 writes nothing). The service
//              hands over 2 (always), 4 (warnings), 5 (settings, paths), 6 (threads) and
//              8 (driver operations and per-file detail).
//   "File"     the log file, a Windows path (default C:\WINDOWS\Temp\VtaDebug.log)
//   "MaxSize"  the size in KiB the log may reach (default 4096, at least 16): a line that
//              would take it past this size first turns the log into "<File>.1" (replacing
//              the older one) and starts a new log, so the trace never holds more than about
//              twice MaxSize on disk.
// SD_TraceW_0200(module, 1, level, format, ...) formats with the Windows conventions and
// appends one UTF-8 line, safe from many threads:
//   YYYY/MM/DD HH:MM:SS.mmm [tid] <level> <text>CR LF
// with the local date and time, the calling thread's id in decimal, the library level, and
// the formatted text exactly as handed over. Nothing is written before initialisation or
// for a level above "Level".
// The log stays open between lines. It is opened again by its name at least once a second,
// so a log that someone deleted, moved away or replaced is followed within a second.
#pragma once

#include "win32/types.h"

WIN32_EXTERN_C WIN32_EXPORT int SD_InitDebug_with_Ini_0200(const char* iniPath, const char* buildDate,
                                                           const char* buildTime);
WIN32_EXTERN_C WIN32_EXPORT int SD_TraceW_0200(const WCHAR* moduleName, int one, int level, const WCHAR* format, ...);
