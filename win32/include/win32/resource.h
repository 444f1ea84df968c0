// Resources of modules and files: the .winres ELF section (its format is defined here), string
// tables (LoadStringW), raw resources, and version resources in Windows' VS_VERSIONINFO form.
//
// The .winres section (written by tools/mkres, all numbers little-endian):
//   offset 0   char[4]  magic "WRS1"
//   offset 4   uint32   count of directory entries
//   offset 8   entries, 16 bytes each, sorted by (type, name, language):
//                uint16 type, uint16 name (both integer ids), uint16 language, uint16 zero,
//                uint32 data offset (from the section start, 4-byte aligned), uint32 data size
//   then the data blocks.
// A string table is stored as Windows stores it: type RT_STRING, name = id / 16 + 1, data = 16
// strings, each a uint16 length followed by that many UTF-16 units (no terminator). The version
// resource is type RT_VERSION, name 1, data = the VS_VERSIONINFO block exactly as Windows lays
// it out (wLength, wValueLength, wType, key, 32-bit padding, VS_FIXEDFILEINFO, StringFileInfo /
// StringTable / String and VarFileInfo / Var "Translation" children).
#pragma once

#include <cstdint>

#include "win32/errors.h"
#include "win32/types.h"

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_RCDATA MAKEINTRESOURCEW(10)

struct HRSRC__;
typedef HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;

// String tables. Language choice: neutral, then the thread's UI language if one was set with
// SetThreadUILanguage, then US English, then the first language the table has.
// nBufferMax 0: *(LPWSTR*)lpBuffer receives a read-only pointer to the text (not terminated)
// and the length is returned. Otherwise at most nBufferMax − 1 characters are copied and
// terminated; the number copied is returned. 0 when the string is missing or empty (missing:
// ERROR_RESOURCE_NAME_NOT_FOUND; module without resources: ERROR_RESOURCE_DATA_NOT_FOUND).
WINBASEAPI int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// The text in the ANSI code page, cut to cchBufferMax − 1 bytes (never within a double-byte
// character) and terminated; returns the bytes copied.
WINBASEAPI int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
WINBASEAPI LANGID WINAPI SetThreadUILanguage(LANGID LangId);
WINBASEAPI LANGID WINAPI GetThreadUILanguage(void);

// Raw resources (integer type and name ids, or "#123" strings).
WINBASEAPI HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
WINBASEAPI HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
WINBASEAPI HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI LPVOID WINAPI LockResource(HGLOBAL hResData);
WINBASEAPI DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI BOOL WINAPI FreeResource(HGLOBAL hResData);

// ---------------------------------------------------------------------------------------------
// Version resources.

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VS_FF_DEBUG 0x00000001u
#define VS_FF_PRERELEASE 0x00000002u
#define VS_FF_PATCHED 0x00000004u
#define VS_FF_PRIVATEBUILD 0x00000008u
#define VS_FF_INFOINFERRED 0x00000010u
#define VS_FF_SPECIALBUILD 0x00000020u
#define VOS_UNKNOWN 0x00000000u
#define VOS_NT 0x00040000u
#define VOS__WINDOWS32 0x00000004u
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_UNKNOWN 0x00000000u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u
#define VFT_DRV 0x00000003u
#define VFT_STATIC_LIB 0x00000007u
#define VFT2_UNKNOWN 0x00000000u
#define VFT2_DRV_SYSTEM 0x00000007u

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The file is a Windows path (or an absolute host path); it is read from disk, not loaded.
// GetFileVersionInfoSizeW returns the size of the version block (*lpdwHandle set to 0), or 0:
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_RESOURCE_DATA_NOT_FOUND (no resources),
// ERROR_RESOURCE_TYPE_NOT_FOUND (resources but no version). GetFileVersionInfoW copies at most
// dwLen bytes of it (a shorter buffer gets a cut copy whose lookups stay within dwLen).
WINBASEAPI DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
WINBASEAPI BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// lpSubBlock: "\" (VS_FIXEDFILEINFO, *puLen its size), "\VarFileInfo\Translation" (the DWORD
// array: language in the low word, code page in the high word; *puLen in bytes),
// "\StringFileInfo\<lang><codepage>\<Name>" (the text, *puLen in characters with the
// terminator). Keys compare case-insensitively; FALSE when absent (*puLen 0).
WINBASEAPI BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

namespace w32::winres {

constexpr char kMagic[4] = {'W', 'R', 'S', '1'};
constexpr const char* kSectionName = ".winres";

struct Header {
  char magic[4];
  uint32_t count;
};
struct Entry {
  uint16_t type;
  uint16_t name;
  uint16_t language;
  uint16_t zero;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(Header) == 8 && sizeof(Entry) == 16, ".winres layout");

}  // namespace w32::winres
