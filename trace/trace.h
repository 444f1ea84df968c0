// The service's debug trace: every subsystem reports through DebugTrace, which hands each line
// to the trace library qxdbg20.dll in the program folder when the debug INI file exists.
#pragma once

#include "win32/types.h"

// Loads the trace library when the INI file (ANSI path) exists and initialises it with that
// file. True only when the library's initialisation entry was found and called. Call once,
// before any other thread exists.
bool InitDebugTrace(const char* iniPath);

// printf-style trace with a wide format (%s wide, %hs narrow, %d %u %x %X ...). Levels: 1
// always visible, 4 warnings, 5-6 notable, 8-9 detail; a level outside 0-9 traces nothing.
// Returns the trace library's result (0 when nothing was handed over); callers ignore it.
int DebugTrace(int level, const WCHAR* format, ...);

// Unloads the trace library; later calls trace nothing. Safe against calls in progress on
// other threads (it waits for them to leave the library).
void FreeDebugTrace();

// The level handed to the library for a caller's level, or -1 when the line is not traced.
int DebugTraceLibraryLevel(int level);

// Longest line handed to the library, terminator included; the message part behind the
// "[-REAL-]" tag holds at most kDebugTraceLineChars - 9 characters (longer ones are cut).
inline constexpr int kDebugTraceLineChars = 4096;
