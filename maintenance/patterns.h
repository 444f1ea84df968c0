// Pattern file inventory: numbers from file names, the structural and CRC check of a pattern
// file, its version, the newest valid file of a base name, pruning of superseded files and the
// registry record of the current, backup and spyware pattern numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/windows.h"

// Section kinds the inventory distinguishes.
inline constexpr DWORD kPatternVersionSection = 0x1ABDD11Au;
inline constexpr DWORD kPatternTableSections[] = {0x1ABDA11Au, 0x1ABDA21Au, 0x1ABDA41Au};
inline constexpr DWORD kPatternRefusedSections[] = {0x1ABDA81Au, 0x1ABDA91Au, 0x1ABDAA1Au, 0x1ABDAB1Au};

#pragma pack(push, 1)
// Header in front of every section of a pattern file (14 bytes, little-endian).
struct PatternSectionHeader {
  DWORD dwKind;
  SHORT wCount;   // data length = wCount * wSize bytes
  DWORD dwCrc;
  SHORT wNumber;  // equals the number in the file's name
  SHORT wSize;
};
#pragma pack(pop)
static_assert(sizeof(PatternSectionHeader) == 14);
inline constexpr size_t kPatternTableHeaderSize = 26;

// Answer of ZVGetLastPattern: the pattern's number and its bare file name.
struct PatternFileEntry {
  SHORT nNumber;
  char szName[13];
};

// Result codes.
inline constexpr int kPtnErrCrc = -1;
inline constexpr int kPtnErrNotFound = -2;
inline constexpr int kPtnErrNumber = -3;
inline constexpr int kPtnErrRefused = -4;
inline constexpr int kPtnErrDelete = -5;
inline constexpr int kPtnErrOpen = -94;
inline constexpr int kPtnErrRead = -96;
inline constexpr int kPtnErrMemory = -98;
inline constexpr int kPtnErrArgument = -99;
// Longest narrow folder the inventory accepts.
inline constexpr size_t kPatternFolderMax = 249;

// CRC-32 (reflected 0xEDB88320, standard table), continued from crc, no final inversion.
DWORD PatternCrc(DWORD crc, const void* data, size_t length);
// Number from the three-character extension ("345" -> 345, "a01"/"A01" -> 1001, "z99" -> 3599);
// -1 for any other extension or a name without ".".
SHORT PatternNumberFromName(const char* nameOrPath);
// The three-character extension for a number of 0..3599 ("012", "a01"); empty outside.
void PatternExtensionFromNumber(int number, char ext[4]);
// The file's number when every section passes, else one of the result codes above.
int CheckPatternFile(const char* path);
// The file's version (build): last type-1 record of its version section, number * 100 without
// one, 0 when the file cannot be opened.
DWORD ReadPatternVersion(const char* path);
// 1 when A is newer than B, -1 when older, 0 when equal.
int ComparePatterns(SHORT numberA, DWORD versionA, SHORT numberB, DWORD versionB);
// The newest file of the base name (null or empty: "ENG$PTN.") in the folder that passes the
// check. 0 and entry filled; -2 none; -99 bad arguments.
int ZVGetLastPattern(const char* folder, const char* baseName, PatternFileEntry* entry, int check);
// Deletes every file of the base name except the `keep` newest valid ones.
int ZVDeleteUnusedPattern(const char* folder, const char* baseName, int keep);
// Newest valid spyware pattern of the program folder: its number (0 when none) and its path
// (fullPath) or bare name in out (cchOut characters).
int GetSpywarePatternName(LPWSTR out, BOOL fullPath, size_t cchOut = MAX_PATH);
// Version of the virus pattern with that number in the program folder.
void getInternal_ptn(int number, DWORD* version);
// The current and the backup virus pattern by version; names are MAX_PATH-character buffers
// (cchName). 0 when no file has a version above 0 (outputs untouched).
int getPtnFileVersion(LPWSTR currentName, DWORD* currentVersion, int* currentNumber,
                      LPWSTR backupName, DWORD* backupVersion, int* backupNumber,
                      size_t cchName = MAX_PATH);
// Writes Misc."PatternVer", "PatternVer1", "SpyPatternVer", "InternalPatternVer".
void qxdCheckPtnVer();
// One cleanup pass at service start: prunes virus and spyware patterns, deletes "qx???.bak"
// files and records the pattern numbers.
DWORD WINAPI DeleteUnusedPatternThread(LPVOID unused);
