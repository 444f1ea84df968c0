// Scan Now and the scheduled scan: the thread routines the settings reader starts, and the drive
// list and scan-start information of each scan's current run.
#pragma once

#include "detect/log_files.h"
#include "win32/windows.h"

inline constexpr DWORD kScanDriveItems = 27;

// One drive of a run.
struct ScanDriveItem {
  WCHAR szRoot[10];                // "A:\"
  DWORD dwDriveType;               // GetDriveTypeW
  DWORD dwPhysicalDiskPlusOne;     // 0: no partition-table scan; k + 1: physical disk k
};

struct ScanDriveList {
  ScanDriveItem items[kScanDriveItems];
  DWORD count;
};

// Cleared at the start of every run, written only by the scan's own thread.
extern ScanDriveList g_RemoteDriveList;
extern ScanStartInfo g_RemoteScanStartInfo;
extern ScanDriveList g_ScheduleDriveList;
extern ScanStartInfo g_ScheduleScanStartInfo;

// Scan Now ("Remote" = 1) and the scheduled scan ("PreSchedule" = 1). Each closes and clears
// its thread handle (hRemoteThread, hScheduleThread) at its end.
DWORD WINAPI RemoteScanThread(LPVOID unused);
DWORD WINAPI ScheduleScanThread(LPVOID unused);
