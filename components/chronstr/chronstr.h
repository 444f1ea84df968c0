// Chronstr.dll, the date and time formatting library: a local time as display text in the
// date and time formats last set in this process.
//
// Formats are pictures as the Windows locale settings write them: yyyy yy y (year), MMMM MMM
// MM M (month), dddd ddd dd d (day), HH H hh h (hour, 24 or 12), mm m, ss s, tt t (AM/PM);
// text in single quotes ('' is a quote) and every other character are copied. An empty or
// missing format means the default: "yyyy/MM/dd" and "HH:mm:ss".
#pragma once

#include "win32/windows.h"

// Flags of __qxGetDateTimeStringW_syst.
inline constexpr DWORD kChronDate = 0x01;  // the date
inline constexpr DWORD kChronTime = 0x02;  // the time (after the date and a space)

// Formats at most cchOut - 1 characters (cut to fit) and terminates; returns the characters
// written, 0 for a null time or buffer, or flags with neither part.
WIN32_EXTERN_C WIN32_EXPORT int __qxGetDateTimeStringW_syst(const SYSTEMTIME* time, WCHAR* out, int cchOut, DWORD flags);
// A null format restores the default. At most 127 characters are kept.
WIN32_EXTERN_C WIN32_EXPORT void _qxSetDateFormatW(const WCHAR* format);
WIN32_EXTERN_C WIN32_EXPORT void _qxSetTimeFormatW(const WCHAR* format);
