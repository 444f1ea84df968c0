// The on-demand folder walker shared by Scan Now and the scheduled scan: it lists a folder tree
// through the driver channel's find operations, chooses the files to scan by extension (or
// takes every file but the backup copies), leaves out excluded folders and files, hands each
// chosen file to the channel's file scan under the caller's manual-scan context, slows itself
// down by the settings' scan speed, and ends when the caller's stop flag is raised.
//
// The walk keeps its own stack on the heap, so a tree of any depth ends without exhausting the
// thread's stack, and it never enters a folder that is listed as a link (reparse point): a link
// to an ancestor cannot make it go round for ever. A folder more than kScanMaxDepth levels below
// the start, or whose path would not fit a Windows path (32 767 characters), is traced and not
// entered: every listing and scan resolves its path from the drive's root, so a walk's cost
// grows with the square of its depth, and the bound keeps a hostile tree from holding a scan
// for hours. Paths of 260 characters or more go to the channel in their long form ("\\?\").
#pragma once

#include "config/scan_config.h"
#include "driver/iot.h"
#include "win32/windows.h"

// Which stop flag a walk watches.
inline constexpr int kScanStopSchedule = 0;  // g_bStopSchedule
inline constexpr int kScanStopRemote = 1;    // g_bStopRemote

// Attribute masks of the two passes over a folder.
inline constexpr DWORD kScanFolderMask = 0x10;
inline constexpr DWORD kScanFileMask = 0x20A7;

// The fixed extension lists, upper case, compared exactly as written.
inline constexpr const WCHAR* kCompressedExtensions = u".ZIP .LZH .ARJ .CO_ .EX_ .LHA .CAB .GZ .RAR .Z .TAR .JAR .WAR .ACE .BZ2";
inline constexpr const WCHAR* kBackupExtensions =
    u".RB0 .RB1 .RB2 .RB3 .RB4 .RB5 .RB6 .RB7 .RB8 .RB9 .RBA .RBB .RBC .RBD .RBE .RBF ";

// Deepest folder the walker enters, in levels below the folder it starts in.
inline constexpr size_t kScanMaxDepth = 1000;
// Longest path the walker forms, in characters (terminator not included).
inline constexpr size_t kScanMaxPathChars = 32767;

// Walks folder with the settings of config (read before the walk, not changed during it).
// Returns how many files of the tree the scan found infected, or -1 when the scan must stop
// (the stop flag was seen after a scanned file, or memory ran out).
LONG qxntScanDir(DWORD hContext, LPCWSTR folder, ScanConfig* config, int whichStop);

// What a walk tells its caller as it goes. The counts grow with the walk (they are not reset at
// its start, so one record can follow several walks); found counts every positive scan result,
// also of a walk that ends with -1, so a caller can wait for the detections the channel
// delivers. onFile, when set, is called on the walking thread after every scanned file with
// that file's path and the length of its folder's part of it.
struct ScanWalkProgress {
  LONG found = 0;    // positive scan results, those of a walk that ends with -1 included
  LONG scanned = 0;  // files handed to the file scan
  void (*onFile)(ScanWalkProgress* progress, const WCHAR* path, size_t folderLength) = nullptr;
  void* user = nullptr;
};
// qxntScanDir reporting through progress (not null).
LONG qxntScanDirProgress(DWORD hContext, LPCWSTR folder, ScanConfig* config, int whichStop, ScanWalkProgress* progress);

// A search over pattern giving only entries whose attributes share a bit with mask, or whose
// attributes are exactly 0x80 (normal) when mask is not 0x10. *hFind receives the search
// handle (IOT_INVALID_FIND when nothing matched; the search is then already closed).
BOOL FindFirstMatch(LPCWSTR pattern, IotFindData* entry, DWORD* hFind, DWORD mask);
BOOL FindNextMatch(DWORD hFind, IotFindData* entry, DWORD mask);
// FALSE for "", "." and "..".
BOOL IsRealDirName(LPCWSTR name);
