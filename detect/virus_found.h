// The detection callbacks of the three scan kinds and the logging pipeline behind them: the
// action index, the detection entries and boot-detection entries, the lists of detections
// inside compressed files that wait for their container, and the boot detections of every scan.
//
// Serialisation: one process-wide lock, g_csVirusFound (recursive), is held by each handler
// from the clearing of its entry to the last file written, and by whoever fills a
// boot-detection entry and raises its event. It covers the entries, the pending lists, the
// local log record and the upload sequence number; the counters have their own locks inside.
// Clean real-time reports take only the scanned-file counter's lock. Nothing that waits for
// another program runs under it: a handler asks the monitor (the IPC check of the action
// index) before it takes the lock, and the pop-up alerts and the in-place encryption a
// locked section asks for run in order on the same thread once it has let go of the lock. A
// stalled monitor therefore holds up only the detection whose send it is; the records and
// counters of every detection keep the order in which the handlers took the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "driver/iot_protocol.h"
#include "win32/windows.h"

inline constexpr size_t kVirusInfoPathChars = 530;
inline constexpr size_t kVirusInfoVirusChars = 20;
inline constexpr size_t kVirusInfoUserChars = 33;

// Scan types (0-based) and the events of DispatchVirusEvent.
inline constexpr int kScanTypeRealTime = 0;
inline constexpr int kScanTypeSchedule = 1;
inline constexpr int kScanTypeRemote = 2;
inline constexpr WORD kEventRealTimeVirus = 1824;
inline constexpr WORD kEventRemoteVirus = 1825;
inline constexpr WORD kEventScheduleVirus = 1826;
inline constexpr WORD kEventRealTimeBoot = 1827;
inline constexpr WORD kEventScheduleBoot = 1828;
inline constexpr WORD kEventShutdownBoot = 1829;
inline constexpr WORD kEventRemoteBoot = 1830;

// One detection entry.
struct VirusInfo {
  WCHAR szPath[kVirusInfoPathChars];          // the file, or the container of an inner file
  WCHAR szExtractFile[kVirusInfoPathChars];   // the inner file; empty otherwise
  WCHAR szVirus[kVirusInfoVirusChars];        // at most 19 characters
  WCHAR szUser[kVirusInfoUserChars];          // at most 32 characters
  DWORD dwCompressed;
  DWORD dwQuarantineFlag;
  DWORD dwActionIndex;
};

// A boot-sector or partition detection waiting for its event.
struct BootDetectionEntry {
  WCHAR szVirus[kVirusInfoVirusChars];
  DWORD dwDrive;                              // 0 = A:
};

extern std::recursive_mutex g_csVirusFound;
// Entries of the three scan types (index: scan type).
extern VirusInfo g_VirusInfo[3];
extern std::vector<VirusInfo> g_PendingVirusInfo[3];
// Boot-detection entries: real time, the scheduled scan, and Scan Now with the shutdown scan.
extern BootDetectionEntry g_RealTimeBootEntry;
extern BootDetectionEntry g_ScheduleBootEntry;
extern BootDetectionEntry g_RemoteBootEntry;

void fnVirusFound(DetectionRecord* record, DWORD pUserValue);
void fnRemoteVirusFound(DetectionRecord* record, DWORD pUserValue);
void fnScheduleVirusFound(DetectionRecord* record, DWORD pUserValue);

// FALSE for a summary record (depth < 0) whose container was passed, cleaned, or deleted while
// it still exists. May clear the record's first outcome (a clean that succeeded twice).
bool IsReportableDetection(DetectionRecord* record);
// The action index 0-17 of the two engine actions and outcomes; sets *quarantineFlag for a
// successful or attempted move.
int GetActionIndex(LONG firstAction, BYTE firstOk, LONG secondAction, BYTE secondOk, DWORD* quarantineFlag);
// Events 1824-1830; anything else does nothing. Takes g_csVirusFound.
void DispatchVirusEvent(WORD event, WORD value);
// Fills a boot-detection entry under the lock and raises its event (for the scan threads).
void ReportBootDetection(BootDetectionEntry* entry, DWORD drive, LPCWSTR virus, WORD event, WORD cleaned);
void LogDetection(VirusInfo entry, std::vector<VirusInfo>& pending, int scanType);
void WriteDetectionLogs(int compressed, int scanType, LPCWSTR path, LPCWSTR extractFile, LPCWSTR virus, LPCWSTR user,
                        int actionIndex, int quarantineFlag);
void BootVirusFound(DWORD drive, LPCWSTR virus, int scanNumber, int cleaned);
// The action text of an index: resource string 100 + index for 0-16 except 9, else empty.
LPWSTR GetActionText(int actionIndex, LPWSTR out, int cchOut);
