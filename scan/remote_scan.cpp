// Scan Now: the thread the settings reader starts when "Remote" = 1. It opens the Scan-Now
// manual-scan context with fnRemoteVirusFound, tells the user-session components a scan runs,
// scans the boot sectors and partition tables and then the folder trees of every local fixed,
// removable and CD-ROM drive in letter order, writes the scan-end records and resets the
// registry flags.
#include "scan/remote_scan.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "cleanup/qsc_launch.h"
#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "detect/log_files.h"
#include "detect/virus_found.h"
#include "driver/iot.h"
#include "driver/zuvint_setting.h"
#include "platform/helpers.h"
#include "scan/scan_dir.h"
#include "service/pending.h"
#include "service/realtime.h"
#include "trace/trace.h"

ScanDriveList g_RemoteDriveList;
ScanStartInfo g_RemoteScanStartInfo;

namespace {

constexpr UINT kMsgScanStart = 1778;

// File detections of the current run handed to fnRemoteVirusFound so far. The channel delivers
// detections on its own threads, so the run waits for those its walks counted before it writes
// its end records, which would otherwise overtake the last detections.
std::atomic<LONG> g_delivered{0};
HANDLE g_deliveredEvent = nullptr;

void RemoteDetection(DetectionRecord* record, DWORD userValue) {
  fnRemoteVirusFound(record, userValue);
  if (record && record->dwKind != IOT_KIND_BOOT && record->nResult > 0 && record->nContainerDepth >= 0) {
    ++g_delivered;
    if (g_deliveredEvent) SetEvent(g_deliveredEvent);
  }
}

// Waits until total file detections were delivered; a minute at most.
void WaitForDelivery(LONG total) {
  for (int i = 0; i < 60 && g_delivered.load() < total; ++i)
    if (g_deliveredEvent) WaitForSingleObject(g_deliveredEvent, 1000);
  if (g_delivered.load() < total)
    DebugTrace(4, u"[Remote] %d of %d detections delivered before the end records.", static_cast<int>(g_delivered.load()),
               static_cast<int>(total));
}
constexpr UINT kMsgScanEnd = 1779;

std::u16string EventName(const WCHAR* base) {
  return IsWin2000OrLater() ? std::u16string(u"Global\\") + base : std::u16string(base);
}

// The drive's bit in the drive mask, 0 for a type that is never scanned.
DWORD TypeBit(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE: return kScanDriveRemovable;
    case DRIVE_FIXED: return kScanDriveFixed;
    case DRIVE_CDROM: return kScanDriveCdRom;
    default: return 0;
  }
}

// Builds the drive list from the drive table and the mask.
void SurveyDrives(ScanDriveList* list, DWORD mask) {
  DriveTableEntry table[IOT_DRIVE_COUNT];
  IotCopyDriveTable(table);
  for (int i = 0; i < 26 && list->count < kScanDriveItems; ++i) {
    ScanDriveItem item{};
    item.szRoot[0] = WCHAR(u'A' + i);
    item.szRoot[1] = u':';
    item.szRoot[2] = u'\\';
    item.dwDriveType = GetDriveTypeW(item.szRoot);
    const DWORD bit = TypeBit(item.dwDriveType);
    if (!bit || !(bit & mask)) continue;
    const DriveTableEntry& e = table[i];
    WCHAR real[129] = {};
    std::memcpy(real, e.Real, sizeof e.Real);
    const WCHAR* d = wcsstr(real, u"\\Harddisk");
    DebugTrace(9, u"[Remote]  pDisk=%s", d ? d : u"(null)");
    DebugTrace(9, u"[Remote]  dsDriveTable[i-1].Real= %s", real);
    bool qualifies = false;
    WCHAR digit = 0;
    if (wcsstr(real, u"\\Partition")) {
      qualifies = wcsstr(real, u"\\Partition1") != nullptr;
      if (d) digit = d[9];
    } else if (wcsstr(real, u"\\HarddiskVolume")) {
      qualifies = wcsstr(real, u"\\HarddiskVolume1") != nullptr;
      digit = u'0';
    }
    if (d && qualifies && digit >= u'0' && digit <= u'9') {
      item.dwPhysicalDiskPlusOne = DWORD(digit - u'0') + 1;
      DebugTrace(9, u"[Remote] Physical disk index = %d", static_cast<int>(item.dwPhysicalDiskPlusOne));
    }
    list->items[list->count++] = item;
  }
}

// The virus name of a boot or partition result as wide text.
std::u16string VirusName(BootScanResult* result) {
  result->szVirusName[sizeof result->szVirusName - 1] = 0;
  WCHAR name[sizeof result->szVirusName + 1] = {};
  AnsiToWide(result->szVirusName, name);
  return name;
}

void ScanBootOf(DWORD ctx, const ScanDriveItem& item) {
  const DWORD driveNumber = DWORD(item.szRoot[0] - u'A');
  if (item.dwPhysicalDiskPlusOne) {
    const LONG disk = LONG(item.dwPhysicalDiskPlusOne - 1);
    BootScanResult result{};
    LONG rc = IOT_ScanPartitionVirus(ctx, disk, &result);
    DebugTrace(9, u"[Remote] Scan partition of physical disk, index = %d", static_cast<int>(disk));
    if (rc > 0) {
      const std::u16string name = VirusName(&result);
      DebugTrace(6, u"[Remote] Found Partition Virus, ActionIndex = %d", static_cast<int>(driveNumber));
      DebugTrace(6, u"[Remote] Found Partition Virus, Drive = %s, Virus Name =%s.", item.szRoot, name.c_str());
      // The entry shared with the shutdown scan, filled and dispatched under g_csVirusFound.
      ReportBootDetection(&g_RemoteBootEntry, driveNumber, name.c_str(), kEventRemoteBoot, 0);
    } else if (rc < 0) {
      DebugTrace(1, u"[Remote] -- IOT_ScanPartitionVirus Failed (%d), error =%d.", static_cast<int>(disk),
                 static_cast<int>(GetLastError()));
    } else {
      DebugTrace(9, u"[Remote] Scan Partition Virus (%s) OK.", item.szRoot);
    }
  }
  if (item.dwDriveType == DRIVE_REMOVABLE || item.dwDriveType == DRIVE_FIXED) {
    DebugTrace(9, u"cCurDrive=%c", static_cast<unsigned>(item.szRoot[0]));
    BootScanResult result{};
    LONG rc = IOT_ScanBootVirus(ctx, LONG(driveNumber), &result);
    if (rc > 0) {
      const std::u16string name = VirusName(&result);
      DebugTrace(6, u"[Remote] Found Boot Virus, Drive = %s, Name.", item.szRoot, name.c_str());
      ReportBootDetection(&g_RemoteBootEntry, result.dwDrive, name.c_str(), kEventRemoteBoot, 0);
    } else if (rc < 0) {
      DebugTrace(1, u"[Remote] -- IOT_ScanBootVirus Failed, error =%d.", static_cast<int>(GetLastError()));
    } else {
      DebugTrace(9, u"[Remote] Scan Boot Virus (%s) OK.", item.szRoot);
    }
  }
}

DWORD RunRemoteScan() {
  std::memset(&g_RemoteScanStartInfo, 0, sizeof g_RemoteScanStartInfo);
  LaunchQSC(3);
  std::memset(&g_RemoteDriveList, 0, sizeof g_RemoteDriveList);
  qxntRemoteReadSetting();

  if (!g_deliveredEvent) g_deliveredEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_delivered = 0;
  const DWORD ctx = g_hRemoteScanContext.Open(RemoteDetection, 0);
  if (ctx == IOT_INVALID_CONTEXT) {
    DebugTrace(1, u"! [Remote] IOT_InitializeManualScanConext Failed. Error = %d.", static_cast<int>(GetLastError()));
    // The request is given up and the scan marked as not running, so a later request can
    // start a new one.
    WriteRegDword(nullptr, u"Remote", 0, TRUE);
    if (HANDLE h = hRemoteThread.exchange(nullptr)) CloseHandle(h);
    return 0;
  }
  DebugTrace(9, u">>[Remote] IOT_InitializeManualScanConext OK. %x.", ctx);
  qxntSetRemoteZUVINTSetting(ctx, &RConfig);

  HANDLE start = CreateGlobalEvent(EventName(u"QuolvexVantoraClientStartAnimateEvent").c_str(), TRUE, FALSE);
  HANDLE stop = CreateGlobalEvent(EventName(u"QuolvexVantoraClientStopAnimateEvent").c_str(), TRUE, FALSE);
  const bool events = start && stop;
  if (events) {
    DebugTrace(1, u"CreateGlobalEvent(Start/stop animate) ok");
    ResetEvent(stop);
    SetEvent(start);
  } else {
    DebugTrace(1, u"CreateGlobalEvent(Start/stop animate) error = %d", static_cast<int>(GetLastError()));
  }
  if (HWND w = FindMonitorWindow()) {
    DebugTrace(5, u"Find IO Monitor Program !");
    PostMessageW(w, kMsgScanStart, 0, 0);
  }
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);

  DebugTrace(9, u"RConfig.dwDrive = %08x", RConfig.dwDrive);
  RConfig.dwDrive = kScanDriveRemovable | kScanDriveFixed | kScanDriveCdRom;
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  DebugTrace(9, u"Begin Check Drive ...");
  SurveyDrives(&g_RemoteDriveList, RConfig.dwDrive);
  DebugTrace(9, u"nScanDrive = %d", static_cast<int>(g_RemoteDriveList.count));
  DebugTrace(9, u"Check Drive Over.");
  SetErrorMode(oldMode);

  WriteRegDword(nullptr, u"StopRemote", 0, TRUE);
  g_bStopRemote = FALSE;
  oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  const bool results = g_dwClientUseCgiOnScanResult.load() != 0;
  if (results) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::snprintf(g_RemoteScanStartInfo.szStartDate, sizeof g_RemoteScanStartInfo.szStartDate, "%04d%02d%02d",
                  t.wYear % 10000, t.wMonth % 100, t.wDay % 100);
    std::snprintf(g_RemoteScanStartInfo.szStartTime, sizeof g_RemoteScanStartInfo.szStartTime, "%02d%02d%02d",
                  t.wHour % 100, t.wMinute % 100, t.wSecond % 100);
  }
  const DWORD begin = GetTickCount();
  LONG total = 0;
  LONG found = 0;  // positive scan results, those of a stopped walk included
  for (DWORD i = 0; i < g_RemoteDriveList.count; ++i) {
    const ScanDriveItem& item = g_RemoteDriveList.items[i];
    if (RConfig.dwScanBoot) {
      WaitForDelivery(found);  // a boot detection is recorded after the files before it
      ScanBootOf(ctx, item);
    }
    DebugTrace(9, u"[Remote] Now Scan drive (%s).", item.szRoot);
    LONG rc = qxntScanDirCounted(ctx, item.szRoot, &RConfig, kScanStopRemote, &found);
    if (rc < 0) {
      DebugTrace(9, u"[Remote] Quit (%s).", item.szRoot);
      break;
    }
    total += rc;
  }
  DebugTrace(9, u"[Remote] Total processing time : %d", static_cast<int>(GetTickCount() - begin));
  SetErrorMode(oldMode);
  WaitForDelivery(found);

  AddOnScanRecord4HTTP(4);
  if (results) {
    g_RemoteScanStartInfo.dwSuccess = total >= 0 ? 1 : 0;
    g_RemoteScanStartInfo.dwInfected = total > 0 ? 1 : 0;
    g_RemoteScanStartInfo.dwInfectedFiles = DWORD(total);
    AddOnScanResultRecord4HTTP(4, &g_RemoteScanStartInfo);
  }

  g_bStopRemote = FALSE;
  WriteRegDword(nullptr, u"StopRemote", 0, FALSE);
  WriteRegDword(nullptr, u"Remote", 0, FALSE);
  if (events) {
    ResetEvent(start);
    SetEvent(stop);
  }
  if (start) CloseHandle(start);
  if (stop) CloseHandle(stop);
  if (HWND w = FindMonitorWindow()) {
    DebugTrace(6, u"Find IO Monitor Program !");
    PostMessageW(w, kMsgScanEnd, 0, 0);
  }
  if (HANDLE h = hRemoteThread.exchange(nullptr)) CloseHandle(h);
  return 0;
}

}  // namespace

DWORD WINAPI RemoteScanThread(LPVOID) {
  try {
    return RunRemoteScan();
  } catch (...) {
    DebugTrace(1, u"[Remote] Scan Now ended by an unexpected failure.");
    g_bStopRemote = FALSE;
    WriteRegDword(nullptr, u"StopRemote", 0, FALSE);
    WriteRegDword(nullptr, u"Remote", 0, FALSE);
    if (HANDLE h = hRemoteThread.exchange(nullptr)) CloseHandle(h);
    return 0;
  }
}
