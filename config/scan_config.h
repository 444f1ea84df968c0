// The Scan-Now and scheduled-scan settings: one ScanConfig record each (RConfig, SConfig), read
// by its scan thread at the start of every run from its own registry key.
#pragma once

#include <cstddef>

#include "config/realtime_config.h"
#include "exclusions/exception_list.h"
#include "win32/windows.h"

// Folders of the on-demand records, in characters (terminator included). A registry text that
// does not fit with its terminator is not taken: the quarantine folder is used instead.
inline constexpr size_t kScanMoveDirChars = 260;

inline constexpr DWORD kScanDriveRemovable = 0x1;
inline constexpr DWORD kScanDriveFixed = 0x10;
inline constexpr DWORD kScanDriveCdRom = 0x100;

// Fields in their declared order; each named after its registry value (after the Hungarian
// prefix). Actions hold engine action codes (0 pass, 1 rename, 2 move, 3 clean, 4 delete).
struct ScanConfig {
  WCHAR szExtList[kExtListChars];
  DWORD dwScanBoot;                  // boot sectors and partition tables too
  DWORD dwScanCompressed;
  DWORD dwCompressedLayer;           // at most 6
  DWORD dwScanAllFiles;
  DWORD dwDrive;                     // kScanDrive* bits; not from the registry (0x111)
  DWORD dwVirusFoundAction;          // mapped from the registry's "VirusFoundAction"
  WCHAR szMoveDir[kScanMoveDirChars];
  DWORD dwCleanFailedAction;         // mapped from the registry's "CleanFailedAction"
  WCHAR szCleanFailedMoveDir[kScanMoveDirChars];  // the registry value "CleanFaliedMoveDir"
  DWORD dwBkUpIfClean;
  DWORD dwNuvascan;
  DWORD dwOrlaction;
  DWORD dwScanSpyware;
  DWORD dwPopVirusFoundAlert;        // scheduled scan only; RConfig keeps 0
  DWORD dwEnableExclusion;
  DWORD dwZipCleanOnOff;
  DWORD dwOleLayer;
  ExceptionList exceptionList;       // the scan's exception list
  WCHAR szCustAction[kCustActionChars];
  DWORD dwEnableUniAct;
  DWORD dwScanSpeed;                 // throttle factor of the folder walker
};

// Scan Now and the scheduled scan; each written only by its own scan thread.
extern ScanConfig RConfig;
extern ScanConfig SConfig;
// &RConfig.exceptionList and &SConfig.exceptionList.
extern ExceptionList* g_pRemoteExceptionList;
extern ExceptionList* g_pScheduleExceptionList;

inline constexpr const WCHAR* kScanNowKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Scan Now Configuration";
inline constexpr const WCHAR* kPrescheduledScanKey =
    u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Prescheduled Scan Configuration";

// Registry action values as stored engine action codes.
DWORD MapVirusFoundAction(DWORD registryValue, bool present);
DWORD MapCleanFailedAction(DWORD registryValue, bool present);

// Read RConfig / SConfig; called by RemoteScanThread / ScheduleScanThread at the start of a run.
void qxntRemoteReadSetting();
void qxntScheduleReadSetting();
