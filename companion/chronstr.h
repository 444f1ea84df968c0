// The service's side of the date and time formatting library Chronstr.dll, loaded from the
// program folder on first use. Without the library the text is "YYYY/MM/DD HH:MM:SS".
#pragma once

#include "win32/windows.h"

int __qxGetDateTimeStringW_syst(const SYSTEMTIME* time, WCHAR* out, int cchOut, DWORD flags);
void _qxSetDateFormatW(const WCHAR* format);
void _qxSetTimeFormatW(const WCHAR* format);
