// Scan Now: RemoteScanThread (declared with the service's thread routines in service/pending.h)
// and the drive list and scan-start information of its current run.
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

// Cleared at the start of every run, written only by the Scan-Now thread.
extern ScanDriveList g_RemoteDriveList;
extern ScanStartInfo g_RemoteScanStartInfo;
