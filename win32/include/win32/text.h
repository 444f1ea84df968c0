// Text core of the layer: the printf engine with Windows conventions (wide and narrow, bounded
// forms, strsafe), UTF-16 string and case functions, and UTF-16/UTF-8 helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "win32/types.h"

#ifndef S_OK
#define S_OK ((HRESULT)0L)
#endif
#ifndef S_FALSE
#define S_FALSE ((HRESULT)1L)
#endif
#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif
#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif
#ifndef STRSAFE_E_INVALID_PARAMETER
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#endif
#ifndef STRSAFE_E_END_OF_FILE
#define STRSAFE_E_END_OF_FILE ((HRESULT)0x80070026L)
#endif
#ifndef STRSAFE_MAX_CCH
#define STRSAFE_MAX_CCH 2147483647
#endif

// ---------------------------------------------------------------------------------------------
// printf family. One engine for both widths. In the wide functions %s and %c take WCHAR text,
// in the narrow ones char text; %hs/%hc are always narrow, %ls/%lc/%ws/%wc always wide, %S/%C
// the opposite of the function's width. Text of the other width is converted through the ANSI
// code page. Lengths: h, hh, l (32-bit, LONG), ll, I64, I32, I (pointer-sized), z, j, t, L.
// A null string argument prints "(null)".

// wsprintf: output is capped at 1024 characters including the terminator (Windows' limit);
// returns the number of characters stored, not counting the terminator.
WINBASEAPI int WINAPI wsprintfW(LPWSTR buf, LPCWSTR fmt, ...);
WINBASEAPI int WINAPI wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args);
WINBASEAPI int WINAPI wsprintfA(LPSTR buf, LPCSTR fmt, ...);
WINBASEAPI int WINAPI wvsprintfA(LPSTR buf, LPCSTR fmt, va_list args);

// The C runtime's bounded forms: return the number of characters written (no terminator
// counted); output that fits exactly is not terminated; output that does not fit is cut to
// count characters, not terminated, and -1 is returned. A null buffer with count 0 returns
// the length the output needs.
WINBASEAPI int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...);
WINBASEAPI int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args);
WINBASEAPI int _snprintf(char* buf, size_t count, const char* fmt, ...);
WINBASEAPI int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args);
// _scwprintf/_scprintf: the length the output needs, without the terminator.
WINBASEAPI int _scwprintf(const WCHAR* fmt, ...);
WINBASEAPI int _vscwprintf(const WCHAR* fmt, va_list args);
WINBASEAPI int _scprintf(const char* fmt, ...);
WINBASEAPI int _vscprintf(const char* fmt, va_list args);

// swprintf with a count (ISO form, Windows conventions for the conversions): always
// terminated when count > 0; returns the length, or -1 when the output was cut.
WIN32_EXPORT int swprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...);
WIN32_EXPORT int vswprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args);

// strsafe forms: always terminated (cut to fit), S_OK or STRSAFE_E_INSUFFICIENT_BUFFER;
// STRSAFE_E_INVALID_PARAMETER for cch 0 or above STRSAFE_MAX_CCH (buffer untouched).
WINBASEAPI HRESULT StringCchPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, ...);
WINBASEAPI HRESULT StringCchVPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, va_list args);
WINBASEAPI HRESULT StringCchPrintfA(LPSTR dst, size_t cch, LPCSTR fmt, ...);
WINBASEAPI HRESULT StringCchVPrintfA(LPSTR dst, size_t cch, LPCSTR fmt, va_list args);
WINBASEAPI HRESULT StringCchCopyW(LPWSTR dst, size_t cch, LPCWSTR src);
WINBASEAPI HRESULT StringCchCopyA(LPSTR dst, size_t cch, LPCSTR src);
// Copies at most n characters of src.
WINBASEAPI HRESULT StringCchCopyNW(LPWSTR dst, size_t cch, LPCWSTR src, size_t n);
WINBASEAPI HRESULT StringCchCopyNA(LPSTR dst, size_t cch, LPCSTR src, size_t n);
// STRSAFE_E_INVALID_PARAMETER also when dst holds no terminator within cch.
WINBASEAPI HRESULT StringCchCatW(LPWSTR dst, size_t cch, LPCWSTR src);
WINBASEAPI HRESULT StringCchCatA(LPSTR dst, size_t cch, LPCSTR src);
// STRSAFE_E_INVALID_PARAMETER (and *len = 0) when s is null or has no terminator within
// cchMax.
WINBASEAPI HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* len);
WINBASEAPI HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* len);

// Conveniences for the layer: the whole formatted text, never cut.
WIN32_EXPORT std::u16string FormatW(const WCHAR* fmt, ...);
WIN32_EXPORT std::u16string VFormatW(const WCHAR* fmt, va_list args);
WIN32_EXPORT std::string FormatA(const char* fmt, ...);
WIN32_EXPORT std::string VFormatA(const char* fmt, va_list args);

// ---------------------------------------------------------------------------------------------
// UTF-16 strings (C runtime names, overloaded on WCHAR; wchar_t is 32-bit here).
WIN32_EXPORT size_t wcslen(const WCHAR* s);
WIN32_EXPORT size_t wcsnlen(const WCHAR* s, size_t max);
WIN32_EXPORT WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WIN32_EXPORT WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WIN32_EXPORT WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
WIN32_EXPORT WCHAR* wcsncat(WCHAR* dst, const WCHAR* src, size_t n);
WIN32_EXPORT int wcscmp(const WCHAR* a, const WCHAR* b);
WIN32_EXPORT int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
WIN32_EXPORT const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WIN32_EXPORT WCHAR* wcschr(WCHAR* s, WCHAR c);
WIN32_EXPORT const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WIN32_EXPORT WCHAR* wcsrchr(WCHAR* s, WCHAR c);
WIN32_EXPORT const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub);
WIN32_EXPORT WCHAR* wcsstr(WCHAR* s, const WCHAR* sub);
WIN32_EXPORT const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* set);
WIN32_EXPORT WCHAR* wcspbrk(WCHAR* s, const WCHAR* set);
WIN32_EXPORT size_t wcsspn(const WCHAR* s, const WCHAR* set);
WIN32_EXPORT size_t wcscspn(const WCHAR* s, const WCHAR* set);
// 32-bit LONG/ULONG results as on Windows, errno ERANGE on overflow.
WIN32_EXPORT LONG wcstol(const WCHAR* s, WCHAR** end, int base);
WIN32_EXPORT ULONG wcstoul(const WCHAR* s, WCHAR** end, int base);

// Unicode simple case mapping of one UTF-16 unit.
WINBASEAPI WCHAR ToUpperW(WCHAR c);
WINBASEAPI WCHAR ToLowerW(WCHAR c);
WIN32_EXPORT WCHAR towupper(WCHAR c);
WIN32_EXPORT WCHAR towlower(WCHAR c);
WIN32_EXPORT int towupper(int c);
WIN32_EXPORT int towlower(int c);

// Case-insensitive comparisons of the C runtime: both sides lowercased, ordinal difference.
WINBASEAPI int _wcsicmp(const WCHAR* a, const WCHAR* b);
WINBASEAPI int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
WINBASEAPI WCHAR* _wcsupr(WCHAR* s);
WINBASEAPI WCHAR* _wcslwr(WCHAR* s);
WINBASEAPI WCHAR* _wcsdup(const WCHAR* s);  // free() the result
// Saturating at INT_MIN/INT_MAX (LONG_MIN/LONG_MAX, 64-bit limits) with errno ERANGE.
WINBASEAPI int _wtoi(const WCHAR* s);
WINBASEAPI LONG _wtol(const WCHAR* s);
WINBASEAPI LONGLONG _wtoi64(const WCHAR* s);
WINBASEAPI LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base);
WINBASEAPI ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base);
// Narrow forms of the C runtime: ASCII letters only, as in the "C" locale.
WINBASEAPI int _stricmp(const char* a, const char* b);
WINBASEAPI int _strnicmp(const char* a, const char* b, size_t n);
WINBASEAPI char* _strupr(char* s);
WINBASEAPI char* _strlwr(char* s);

// Kernel string functions. lstrcmp/lstrcmpi compare linguistically (letters after digits after
// punctuation, diacritics and then case as later levels, lowercase before uppercase) and
// return -1, 0 or 1; lstrcmpi uppercases both sides. Null pointers are accepted as Windows
// does (length 0; a null string sorts first).
WINBASEAPI int WINAPI lstrlenW(LPCWSTR s);
WINBASEAPI LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most n-1 characters and always terminates (n > 0).
WINBASEAPI LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n);
WINBASEAPI LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src);
WINBASEAPI int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);
WINBASEAPI int WINAPI lstrlenA(LPCSTR s);
WINBASEAPI LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src);
WINBASEAPI LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int n);
WINBASEAPI LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src);
// The narrow comparisons work on the text as the ANSI code page reads it.
WINBASEAPI int WINAPI lstrcmpA(LPCSTR a, LPCSTR b);
WINBASEAPI int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b);

// Ordinal comparison (code unit order; with ignoreCase both sides uppercased, as Windows does
// for registry keys and file names). Lengths of -1 mean terminated strings. Returns
// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 with ERROR_INVALID_PARAMETER for a null
// string or a length below -1.
#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3
WINBASEAPI int WINAPI CompareStringOrdinal(LPCWSTR a, int na, LPCWSTR b, int nb, BOOL ignoreCase);

// CharUpperW/CharLowerW: a string converted in place, or, when the high word of the pointer is
// zero, the single character in its low word (returned the same way).
WINBASEAPI LPWSTR WINAPI CharUpperW(LPWSTR s);
WINBASEAPI LPWSTR WINAPI CharLowerW(LPWSTR s);
WINBASEAPI DWORD WINAPI CharUpperBuffW(LPWSTR s, DWORD n);
WINBASEAPI DWORD WINAPI CharLowerBuffW(LPWSTR s, DWORD n);
// The narrow forms map characters of the ANSI code page (double-byte characters included).
WINBASEAPI LPSTR WINAPI CharUpperA(LPSTR s);
WINBASEAPI LPSTR WINAPI CharLowerA(LPSTR s);
WINBASEAPI DWORD WINAPI CharUpperBuffA(LPSTR s, DWORD n);
WINBASEAPI DWORD WINAPI CharLowerBuffA(LPSTR s, DWORD n);
// Steps over one character of the ANSI code page (a lead byte and its trail byte together).
WINBASEAPI LPSTR WINAPI CharNextA(LPCSTR s);
WINBASEAPI LPSTR WINAPI CharPrevA(LPCSTR start, LPCSTR s);
WINBASEAPI BOOL WINAPI IsCharUpperW(WCHAR c);
WINBASEAPI BOOL WINAPI IsCharLowerW(WCHAR c);

// ---------------------------------------------------------------------------------------------
// UTF-16 <-> UTF-8 for the layer's own use (file names, sockets, SQLite). Lone surrogates and
// invalid UTF-8 become U+FFFD.
WIN32_EXPORT std::string Utf16ToUtf8(std::u16string_view s);
WIN32_EXPORT std::u16string Utf8ToUtf16(std::string_view s);
// Null-tolerant forms for C strings (null gives an empty result).
WIN32_EXPORT std::string Utf16ToUtf8(const WCHAR* s);
WIN32_EXPORT std::u16string Utf8ToUtf16(const char* s);
