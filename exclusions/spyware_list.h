// The spyware exception list: the default negative list that the service extracts from the
// current pattern files through the engine DLL "zuvi32.dll", and the list of spyware names the
// engine is told not to report (the administrator's names joined with the default part).
#pragma once

#include <string>

#include "exclusions/spyware_setting.h"
#include "win32/windows.h"

// ---- The engine DLL's exports (loaded at run time from the service's folder) ------------
// Size of the record ZVGetVirusInfo fills; the entry's 8-bit name, NUL-terminated, is at
// byte offset 12.
inline constexpr DWORD kZuviVirusInfoSize = 256;
inline constexpr DWORD kZuviVirusInfoNameOffset = 12;
inline constexpr DWORD kZuviPropertyByName = 0x2000001;
typedef LONG(WINAPI* PFN_ZVInit)(LONG, LONG, LONG, HANDLE* handle);
typedef LONG(WINAPI* PFN_ZVReadPatternInFile)(HANDLE handle, LPCSTR path, LONG reserved);
typedef LONG(WINAPI* PFN_ZVGetVirusInfo)(HANDLE handle, LONG index, LPVOID record, LONG kind);
typedef LONG(WINAPI* PFN_ZVGetVirusPropertyByName)(HANDLE handle, LPCSTR name, DWORD selector, LPCSTR property,
                                                   DWORD* value);
typedef LONG(WINAPI* PFN_ZVQuit)(HANDLE handle);

// Most names kept in prefix mode.
inline constexpr DWORD kSpywarePrefixModeMax = 1024;
// Most category prefixes used.
inline constexpr int kSpywareCategoryMax = 16;

// Writes the defaults: DefaultNegativeCategory "APP" and DefaultNegativeInclusionList 1, each
// only when missing.
void InitSpywareDefltNegativList();
// Rebuilds DefaultNegativeAllSupportList from the newest virus and spyware patterns; leaves it
// as it was when a pattern or the DLL is missing.
void DumpSpywareDefltNegativList();
// True unless the newest spyware pattern's number is the recorded Misc."SpyPatternVer".
bool IsSpywarePatternChange();
// Enumerates the spyware names of the two patterns whose names begin with one of the
// categories ("," separated, at most 16 used; "(ALL)": every name). names receives each name
// followed by ",", count how many. False when the DLL or one of its exports is missing.
bool GetSpywareListFromZuviPtn(LPCSTR virusPattern, LPCSTR spywarePattern, LPCSTR categories, std::string* names,
                               DWORD* count);
// The names of the all-support list that are not in the inclusion list, each followed by ",".
int GetDefltNegExclusionItem(const std::u16string& inclusion, const std::u16string& allSupport, std::u16string* out);
// Builds the exception list from the store and hands it to the engine for the scan context
// (IOT_SetExceptionSpywareNameList); resets the engine's list when neither source is used.
// False when the driver operation fails.
bool ApplyZuviSpywareExceptionList(CSpywareCleanSetting* store, DWORD hContext);
