// The on-demand scans' status values: what an administrator's tool reads to follow a scan and
// to tell the last one. The key holds one record, that of the running scan or else of the last
// one. Written only by the scan threads of the service (a run's start, about once a second
// while it walks, its end); nothing in the service reads it back. The key lies beside the
// real-time key, not under it, so its writes never wake the registry watcher.
//
//   "RunNumber"     DWORD  one more for every run since the key was made
//   "ScanType"      DWORD  1 scheduled scan, 2 Scan Now (the scan types of the detection log)
//   "Running"       DWORD  1 from the run's start to its end
//   "ProcessId"     DWORD  the service process that wrote the record
//   "StartTime"     SZ     local time of the start, "YYYY-MM-DD HH:MM:SS"
//   "EndTime"       SZ     local time of the end; empty while the scan runs
//   "FilesScanned"  DWORD  files handed to the file scan so far
//   "Detections"    DWORD  infected files and boot or partition detections so far
//   "CurrentFolder" SZ     the folder of the last file scanned; empty at the end
//   "Stopped"       DWORD  1 when the run ended on a stop request or a failure before its end
// The values are written one at a time, in an order that lets a reader tell the states apart:
// a new "RunNumber" comes after the rest of the new record (with "EndTime" empty); "Running" 1
// follows it; at the end "EndTime" is written before "Running" 0. So "Running" 0 with an
// "EndTime" is a run that has ended, and without one a run that is beginning.
#pragma once

#include "win32/windows.h"

#define ORVIK_SCAN_STATUS_KEY u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Scan Status"
inline constexpr const WCHAR* kScanStatusKey = ORVIK_SCAN_STATUS_KEY;

inline constexpr DWORD kScanStatusSchedule = 1;
inline constexpr DWORD kScanStatusRemote = 2;

// Least time between two progress writes of a run, in milliseconds of the layer's clock.
inline constexpr DWORD kScanStatusIntervalMs = 1000;

// One run's record as the scan thread keeps it. Only the run whose number the key holds writes
// to it: a scheduled scan that ends after the Scan Now that pre-empted it has begun leaves the
// newer record alone.
struct ScanStatusRun {
  DWORD dwRunNumber = 0;  // 0: no record of this run
  DWORD dwScanType = 0;
  DWORD dwFilesScanned = 0;
  DWORD dwDetections = 0;
  DWORD dwLastWrite = 0;  // GetTickCount of the last progress write
};

// Marks a run as started: the run number moves on, the counts are 0, "Running" is 1.
void ScanStatusBegin(ScanStatusRun* run, DWORD scanType);
// The counts and the folder (length characters of path) when kScanStatusIntervalMs have
// passed since the last write, or at once with force.
void ScanStatusProgress(ScanStatusRun* run, const WCHAR* path, size_t folderLength, bool force);
// Marks the run as ended with its final counts.
void ScanStatusEnd(ScanStatusRun* run, bool stopped);
