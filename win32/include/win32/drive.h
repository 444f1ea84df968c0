// Drive letters of the installation root: the drive map (letter → host folder), each letter's
// type, NT device name and media state, the boot-sector and partition-table images the stand-in
// engine scans, and the Windows calls that report them.
//
// Store, kept in the root (orvik-setup may write it directly; the setters below do the same):
//   <root>/dosdevices/c:            symbolic link to the drive's host folder (relative links are
//                                   relative to dosdevices/). No link: the letter has no folder.
//   <root>/dosdevices/c:.drive      optional settings, text lines "key=value" ('#' comments):
//                                     type=fixed|removable|cdrom|remote|ramdisk|unknown
//                                     device=\Device\HarddiskVolume1
//                                     media=present|absent|unformatted
//   <root>/dosdevices/c:.boot       optional boot-sector image (exactly 512 bytes)
//   <root>/dosdevices/physicaldrive0.mbr
//                                   optional partition-table image of physical disk 0 (512 bytes)
// Letters are lower case in file names. A letter exists (GetLogicalDrives) when it has a link
// or a settings file. Defaults: type fixed for a linked letter; device \Device\Floppy0/1 for a
// removable A:/B:, \Device\CdRom<n> (n = how many CD-ROM letters come before it) for a CD-ROM,
// \Device\HarddiskVolume<n> (n = letter − 'C' + 1) otherwise; media present.
// A root without a dosdevices folder behaves as if it held just c: → ../drive_c; the first
// change through a setter writes that default out before applying the change.
// Paths on a drive without media fail with ERROR_NOT_READY, on an unformatted one with
// ERROR_UNRECOGNIZED_VOLUME, on a letter without a folder with ERROR_PATH_NOT_FOUND.
#pragma once

#include <string>

#include "win32/errors.h"
#include "win32/types.h"

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// File system flags of GetVolumeInformationW.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u

// lpRootPathName: "C:\" or "C:" (a null root means the current folder's drive). A letter
// that exists reports its type, with or without media; no such letter, or a path that is not
// a drive root: DRIVE_NO_ROOT_DIR.
WINBASEAPI UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName);
WINBASEAPI UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName);
// lpDeviceName "C:" gives the NT device name followed by an extra terminator; returns the
// characters stored including both terminators, 0 with ERROR_INSUFFICIENT_BUFFER when it does
// not fit, ERROR_FILE_NOT_FOUND for an unknown name. A null name lists every letter ("A:\0C:\0\0").
WINBASEAPI DWORD WINAPI QueryDosDeviceW(LPCWSTR lpDeviceName, LPWSTR lpTargetPath, DWORD ucchMax);
WINBASEAPI DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax);
// Bit 0 = A: ... bit 25 = Z:.
WINBASEAPI DWORD WINAPI GetLogicalDrives(void);
// "A:\<nul>C:\<nul><nul>"; returns the length without the final terminator, or the size needed
// (with it) when the buffer is too small.
WINBASEAPI DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
WINBASEAPI DWORD WINAPI GetLogicalDriveStringsA(DWORD nBufferLength, LPSTR lpBuffer);
// Label empty, serial number derived from the host file system id, component length 255,
// file system name "NTFS" for fixed/removable/RAM disk drives, "CDFS" for CD-ROMs.
WINBASEAPI BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                             DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                             LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                             LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);

// ---------------------------------------------------------------------------------------------
// Settings of the drive map (tests, orvik-setup). Letters 'A'..'Z' in either case; a bad letter
// or value fails with ERROR_INVALID_PARAMETER. All return TRUE or FALSE with the last error.

#define ORVIK_MEDIA_PRESENT 0
#define ORVIK_MEDIA_ABSENT 1
#define ORVIK_MEDIA_UNFORMATTED 2

// Maps the letter to a host folder (absolute, or relative to the root's dosdevices folder);
// null or empty removes the mapping (the settings file stays).
WINBASEAPI BOOL WINAPI OrvikSetDriveFolder(WCHAR letter, const char* host_folder);
// One of DRIVE_REMOVABLE, DRIVE_FIXED, DRIVE_REMOTE, DRIVE_CDROM, DRIVE_RAMDISK, DRIVE_UNKNOWN.
WINBASEAPI BOOL WINAPI OrvikSetDriveType(WCHAR letter, UINT type);
// The NT device name QueryDosDeviceW reports; null or empty returns to the default.
WINBASEAPI BOOL WINAPI OrvikSetDriveDevice(WCHAR letter, LPCWSTR nt_device);
// ORVIK_MEDIA_PRESENT, ORVIK_MEDIA_ABSENT or ORVIK_MEDIA_UNFORMATTED.
WINBASEAPI BOOL WINAPI OrvikSetDriveMedia(WCHAR letter, DWORD media);
// Removes the letter altogether: link, settings, boot-sector image.
WINBASEAPI BOOL WINAPI OrvikRemoveDrive(WCHAR letter);
// Boot-sector image of the letter's volume: exactly 512 bytes, or null/0 to remove it.
WINBASEAPI BOOL WINAPI OrvikSetDriveBootSector(WCHAR letter, const void* data, DWORD size);
// Partition-table image (sector 0) of physical disk 0..99: exactly 512 bytes, or null/0 to remove.
WINBASEAPI BOOL WINAPI OrvikSetDiskPartitionTable(DWORD disk, const void* data, DWORD size);
// Reads an image into buf (at least 512 bytes); *got = 512. ERROR_FILE_NOT_FOUND without one.
WINBASEAPI BOOL WINAPI OrvikGetDriveBootSector(WCHAR letter, void* buf, DWORD size, LPDWORD got);
WINBASEAPI BOOL WINAPI OrvikGetDiskPartitionTable(DWORD disk, void* buf, DWORD size, LPDWORD got);

namespace w32 {

// What the store says about one letter.
struct DriveInfo {
  bool exists = false;        // has a folder or settings
  UINT type = DRIVE_NO_ROOT_DIR;
  DWORD media = ORVIK_MEDIA_PRESENT;
  std::u16string device;      // NT device name (default applied)
  std::string folder;         // real host folder, empty when none
};
WIN32_EXPORT DriveInfo GetDriveInfo(WCHAR letter);

}  // namespace w32
