// zuvi32.dll, the scan engine's DLL: loads pattern files into an engine handle and answers
// what they carry, entry by entry.
//
//   ZVInit(0, 0, 0, &handle)                  1; a new engine handle (null and 0 when out of memory)
//   ZVReadPatternInFile(handle, path, 0)      loads a pattern file (ANSI Windows path); its
//                                             entries follow those already loaded. 1, or
//                                             -1 bad handle, -2 cannot read, -3 not a pattern
//   ZVGetVirusInfo(handle, index, rec, 1)     1 and the record of the entry (index from 0), 0
//                                             when index names none, -1 bad handle or kind
//   ZVGetVirusPropertyByName(handle, name, 0x2000001, property, &value)
//                                             1 and the property of the first entry of that
//                                             name ("Spyware": 1 when its type is Spyware;
//                                             "Cleanable"; "Target" 0 file, 1 boot, 2
//                                             partition), 0 unknown name or property, -1 bad
//                                             handle or selector
//   ZVQuit(handle)                            1; the handle is released (-1 when not one)
//
// The record of ZVGetVirusInfo (kind 1) is ZV_VIRUS_INFO_SIZE bytes, little-endian:
//   0 u32 record size   4 u32 flags (bit 0 spyware, bit 1 cleanable)   8 u16 target
//   10 u16 family of the pattern file (0 virus, 1 spyware)   12 the name, 8-bit, NUL-terminated
//   (cut to fit the record)
#pragma once

#include "win32/types.h"

#define ZV_VIRUS_INFO_SIZE 256
#define ZV_VIRUS_INFO_NAME_OFFSET 12
#define ZV_PROPERTY_BY_NAME 0x2000001

WIN32_EXTERN_C WIN32_EXPORT LONG WINAPI ZVInit(LONG reserved1, LONG reserved2, LONG reserved3, HANDLE* handle);
WIN32_EXTERN_C WIN32_EXPORT LONG WINAPI ZVReadPatternInFile(HANDLE handle, LPCSTR path, LONG reserved);
WIN32_EXTERN_C WIN32_EXPORT LONG WINAPI ZVGetVirusInfo(HANDLE handle, LONG index, LPVOID record, LONG kind);
WIN32_EXTERN_C WIN32_EXPORT LONG WINAPI ZVGetVirusPropertyByName(HANDLE handle, LPCSTR name, DWORD selector,
                                                                 LPCSTR property, DWORD* value);
WIN32_EXTERN_C WIN32_EXPORT LONG WINAPI ZVQuit(HANDLE handle);
