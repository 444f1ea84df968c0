// Code pages: conversions between UTF-16 and the ANSI, OEM, UTF-8/UTF-7 and the single- and
// double-byte Windows code pages, lead bytes, and the process's ANSI/OEM code page settings.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_SYMBOL 42
#define CP_UTF7 65000
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2

typedef struct _cpinfo {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES];
} CPINFO, *LPCPINFO;

typedef struct _cpinfoexW {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES];
  WCHAR UnicodeDefaultChar;
  UINT CodePage;
  WCHAR CodePageName[MAX_PATH];
} CPINFOEXW, *LPCPINFOEXW;

// cbMultiByte/cchWideChar of -1: the input is terminated and the output includes the
// terminator. An output size of 0 asks for the size needed. Returns the number of units
// written (or needed), 0 on failure with the last error set: ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS, ERROR_NO_UNICODE_TRANSLATION.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int cbSrc,
                                          LPWSTR dst, int cchDst);
WINBASEAPI int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int cchSrc,
                                          LPSTR dst, int cbDst, LPCSTR defaultChar,
                                          LPBOOL usedDefaultChar);

WINBASEAPI BOOL WINAPI IsDBCSLeadByte(BYTE b);
WINBASEAPI BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE b);
WINBASEAPI UINT WINAPI GetACP(void);
WINBASEAPI UINT WINAPI GetOEMCP(void);
WINBASEAPI BOOL WINAPI IsValidCodePage(UINT codePage);
WINBASEAPI BOOL WINAPI GetCPInfo(UINT codePage, LPCPINFO info);
WINBASEAPI BOOL WINAPI GetCPInfoExW(UINT codePage, DWORD flags, LPCPINFOEXW info);

// The process's ANSI and OEM code pages. Precedence: the value set here (0 clears it), the
// environment variable ORVIK_ACP / ORVIK_OEMCP, then 1252 / 437. Invalid code pages are
// refused (ERROR_INVALID_PARAMETER) and invalid environment values ignored.
WINBASEAPI void OrvikSetAnsiCodePage(UINT codePage);
WINBASEAPI void OrvikSetOemCodePage(UINT codePage);

// Whole-string conversions for the layer's own use (unmappable characters become the code
// page's default character; invalid input its Unicode default character).
WIN32_EXPORT std::u16string MultiByteToUtf16(std::string_view s, UINT codePage = CP_ACP);
WIN32_EXPORT std::string Utf16ToMultiByte(std::u16string_view s, UINT codePage = CP_ACP);
