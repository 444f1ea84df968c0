// Scan Now and the scheduled scan: the threads the settings reader starts when "Remote" = 1 or
// "PreSchedule" = 1. One run opens the scan's manual-scan context with its callback, tells the
// user-session components a scan runs, scans the boot sectors and partition tables and then the
// folder trees of every local fixed, removable and CD-ROM drive in letter order, writes the
// scan-end records and resets the registry flags. The two differ only in the settings, context,
// flags, records and traces a table of each holds.
#include "scan/remote_scan.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "cleanup/qsc_launch.h"
#include "companion/companion_process.h"
#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "detect/log_files.h"
#include "detect/virus_found.h"
#include "driver/iot.h"
#include "driver/zuvint_setting.h"
#include "platform/helpers.h"
#include "scan/scan_dir.h"
#include "scan/scan_status.h"
#include "service/realtime.h"
#include "trace/trace.h"

ScanDriveList g_RemoteDriveList;
ScanStartInfo g_RemoteScanStartInfo;
ScanDriveList g_ScheduleDriveList;
ScanStartInfo g_ScheduleScanStartInfo;

namespace {

constexpr UINT kMsgScanStart = 1778;
constexpr UINT kMsgScanEnd = 1779;

// What Scan Now and the scheduled scan do differently: their settings, context, callback and
// events, the flags they watch and reset, and their traces.
struct OnDemandKind {
  const WCHAR* tag;                     // "[Remote]" / "[Schedule]"
  DWORD statusType;
  ScanConfig* config;
  void (*readSettings)();
  ManualScanContext* context;
  IotDetectionCallback deliver;         // the scan's callback with the delivery count
  BOOL (*pushSettings)(DWORD, ScanConfig*);
  int whichStop;
  std::atomic<BOOL>* stopFlag;
  const WCHAR* stopValue;               // "StopRemote" / "StopSchedule"
  const WCHAR* requestValue;            // "Remote" / "PreSchedule"
  std::atomic<HANDLE>* thread;
  ScanDriveList* drives;
  ScanStartInfo* startInfo;
  BootDetectionEntry* bootEntry;
  WORD bootEvent;
  int recordEvent;                      // EVENT of the records: 4 Scan Now, 3 scheduled
  int monitorTraceLevel;
  int priority;
  const WCHAR* contextFailed;
  const WCHAR* contextOk;
  const WCHAR* driveMaskTrace;
  const WCHAR* surveyBegin;             // null: not traced
  const WCHAR* surveyEnd;
  const WCHAR* pDiskTrace;
  const WCHAR* realTrace;
  const WCHAR* diskIndexTrace;
  const WCHAR* driveCountTrace;
  const WCHAR* partitionActionTrace;
  const WCHAR* partitionFoundTrace;
  const WCHAR* partitionFailedTrace;    // with the disk number when partitionFailedWithDisk
  bool partitionFailedWithDisk;
  const WCHAR* partitionOkTrace;
  bool curDriveTrace;
  const WCHAR* bootFoundTrace;
  const WCHAR* bootFailedTrace;
  const WCHAR* bootOkTrace;
  const WCHAR* nowScanTrace;
  const WCHAR* quitTrace;
  const WCHAR* totalTimeTrace;
  bool resetStopValueAtStart;           // Scan Now writes "StopRemote" = 0 before its walks
  bool stopGivesFailedResult;           // the scheduled scan's result record after a stop
  // File detections of the current run handed to the callback so far. The channel delivers
  // detections on its own threads, so a run waits for those its walks counted before a boot
  // scan and before its end records, which would otherwise overtake the last detections.
  std::atomic<LONG>* delivered;
  HANDLE* deliveredEvent;
  ScanStatusRun* status;                // the run's record in the status key
};

std::atomic<LONG> g_remoteDelivered{0};
HANDLE g_remoteDeliveredEvent = nullptr;
std::atomic<LONG> g_scheduleDelivered{0};
HANDLE g_scheduleDeliveredEvent = nullptr;
ScanStatusRun g_remoteStatus;
ScanStatusRun g_scheduleStatus;

// Counts the detections of files on disk, which is what the walks count: the channel hands over
// a container's inner detections first and the file on disk last, so once that one is counted
// every record of the file has been written.
void CountDelivery(DetectionRecord* record, std::atomic<LONG>& delivered, HANDLE event) {
  if (record && record->dwKind != IOT_KIND_BOOT && record->nResult > 0 && record->nContainerDepth == 0) {
    ++delivered;
    if (event) SetEvent(event);
  }
}

void RemoteDetection(DetectionRecord* record, DWORD userValue) {
  fnRemoteVirusFound(record, userValue);
  CountDelivery(record, g_remoteDelivered, g_remoteDeliveredEvent);
}

void ScheduleDetection(DetectionRecord* record, DWORD userValue) {
  fnScheduleVirusFound(record, userValue);
  CountDelivery(record, g_scheduleDelivered, g_scheduleDeliveredEvent);
}

const OnDemandKind kRemote = {
    .tag = u"[Remote]",
    .statusType = kScanStatusRemote,
    .config = &RConfig,
    .readSettings = qxntRemoteReadSetting,
    .context = &g_hRemoteScanContext,
    .deliver = RemoteDetection,
    .pushSettings = qxntSetRemoteZUVINTSetting,
    .whichStop = kScanStopRemote,
    .stopFlag = &g_bStopRemote,
    .stopValue = u"StopRemote",
    .requestValue = u"Remote",
    .thread = &hRemoteThread,
    .drives = &g_RemoteDriveList,
    .startInfo = &g_RemoteScanStartInfo,
    .bootEntry = &g_RemoteBootEntry,
    .bootEvent = kEventRemoteBoot,
    .recordEvent = 4,
    .monitorTraceLevel = 5,
    .priority = THREAD_PRIORITY_NORMAL,
    .contextFailed = u"! [Remote] IOT_InitializeManualScanConext Failed. Error = %d.",
    .contextOk = u">>[Remote] IOT_InitializeManualScanConext OK. %x.",
    .driveMaskTrace = u"RConfig.dwDrive = %08x",
    .surveyBegin = u"Begin Check Drive ...",
    .surveyEnd = u"Check Drive Over.",
    .pDiskTrace = u"[Remote]  pDisk=%s",
    .realTrace = u"[Remote]  dsDriveTable[i-1].Real= %s",
    .diskIndexTrace = u"[Remote] Physical disk index = %d",
    .driveCountTrace = u"nScanDrive = %d",
    .partitionActionTrace = u"[Remote] Found Partition Virus, ActionIndex = %d",
    .partitionFoundTrace = u"[Remote] Found Partition Virus, Drive = %s, Virus Name =%s.",
    .partitionFailedTrace = u"[Remote] -- IOT_ScanPartitionVirus Failed (%d), error =%d.",
    .partitionFailedWithDisk = true,
    .partitionOkTrace = u"[Remote] Scan Partition Virus (%s) OK.",
    .curDriveTrace = true,
    .bootFoundTrace = u"[Remote] Found Boot Virus, Drive = %s, Name.",
    .bootFailedTrace = u"[Remote] -- IOT_ScanBootVirus Failed, error =%d.",
    .bootOkTrace = u"[Remote] Scan Boot Virus (%s) OK.",
    .nowScanTrace = u"[Remote] Now Scan drive (%s).",
    .quitTrace = u"[Remote] Quit (%s).",
    .totalTimeTrace = u"[Remote] Total processing time : %d",
    .resetStopValueAtStart = true,
    .stopGivesFailedResult = false,
    .delivered = &g_remoteDelivered,
    .deliveredEvent = &g_remoteDeliveredEvent,
    .status = &g_remoteStatus,
};

const OnDemandKind kSchedule = {
    .tag = u"[Schedule]",
    .statusType = kScanStatusSchedule,
    .config = &SConfig,
    .readSettings = qxntScheduleReadSetting,
    .context = &g_hScheduleScanContext,
    .deliver = ScheduleDetection,
    .pushSettings = qxntSetScheduleZUVINTSetting,
    .whichStop = kScanStopSchedule,
    .stopFlag = &g_bStopSchedule,
    .stopValue = u"StopSchedule",
    .requestValue = u"PreSchedule",
    .thread = &hScheduleThread,
    .drives = &g_ScheduleDriveList,
    .startInfo = &g_ScheduleScanStartInfo,
    .bootEntry = &g_ScheduleBootEntry,
    .bootEvent = kEventScheduleBoot,
    .recordEvent = 3,
    .monitorTraceLevel = 6,
    .priority = THREAD_PRIORITY_IDLE,
    .contextFailed = u"! [Schedule] IOT_InitializeManualScanConext Failed. Error = %d.",
    .contextOk = u">>[Schedule] IOT_InitializeManualScanConext OK. %x.",
    .driveMaskTrace = u"SConfig.dwDrive = %08x",
    .surveyBegin = nullptr,
    .surveyEnd = nullptr,
    .pDiskTrace = u"[Schedule]  pDisk=%s",
    .realTrace = u"[Schedule]  dsDriveTable[i-1].Real= %s",
    .diskIndexTrace = u"[Schedule] Physical disk index = %d",
    .driveCountTrace = u"nSchScanDrive = %d",
    .partitionActionTrace = u"[schedule] Found Partition Virus, ActionIndex = %d",
    .partitionFoundTrace = u"[Schedule] Found Partition Virus, Drive = %s, Virus Name = %s.",
    .partitionFailedTrace = u"[Schedule] -- IOT_ScanPartitionVirus Failed, error =%d.",
    .partitionFailedWithDisk = false,
    .partitionOkTrace = u"[Schedule] Scan Partition Virus (%s) OK.",
    .curDriveTrace = false,
    .bootFoundTrace = u"[Schedule] Found Boot Virus, Drive = %s, Name.",
    .bootFailedTrace = u"[Schedule] -- IOT_ScanBootVirus Failed, error =%d.",
    .bootOkTrace = u"[Schedule] Scan Boot Virus (%s) OK.",
    .nowScanTrace = u"[Schedule] Now Scan drive (%s).",
    .quitTrace = u"[Schedule] Quit (%s).",
    .totalTimeTrace = u"[Schedule] Total processing time : %d",
    .resetStopValueAtStart = false,
    .stopGivesFailedResult = true,
    .delivered = &g_scheduleDelivered,
    .deliveredEvent = &g_scheduleDeliveredEvent,
    .status = &g_scheduleStatus,
};

// Waits until total file detections were delivered; a minute at most.
void WaitForDelivery(const OnDemandKind& k, LONG total) {
  for (int i = 0; i < 60 && k.delivered->load() < total; ++i)
    if (*k.deliveredEvent) WaitForSingleObject(*k.deliveredEvent, 1000);
  if (k.delivered->load() < total)
    DebugTrace(4, u"%s %d of %d detections delivered before the end records.", k.tag,
               static_cast<int>(k.delivered->load()), static_cast<int>(total));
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
void SurveyDrives(const OnDemandKind& k, DWORD mask) {
  ScanDriveList* list = k.drives;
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
    DebugTrace(9, k.pDiskTrace, d ? d : u"(null)");
    DebugTrace(9, k.realTrace, real);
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
      DebugTrace(9, k.diskIndexTrace, static_cast<int>(item.dwPhysicalDiskPlusOne));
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

// Scans the partition table and boot sector of one drive; the count of detections.
DWORD ScanBootOf(const OnDemandKind& k, DWORD ctx, const ScanDriveItem& item) {
  DWORD detections = 0;
  const DWORD driveNumber = DWORD(item.szRoot[0] - u'A');
  if (item.dwPhysicalDiskPlusOne) {
    const LONG disk = LONG(item.dwPhysicalDiskPlusOne - 1);
    BootScanResult result{};
    LONG rc = IOT_ScanPartitionVirus(ctx, disk, &result);
    DebugTrace(9, u"[Remote] Scan partition of physical disk, index = %d", static_cast<int>(disk));
    if (rc > 0) {
      const std::u16string name = VirusName(&result);
      DebugTrace(6, k.partitionActionTrace, static_cast<int>(driveNumber));
      DebugTrace(6, k.partitionFoundTrace, item.szRoot, name.c_str());
      // The scan's boot-detection entry, filled and dispatched under g_csVirusFound.
      ReportBootDetection(k.bootEntry, driveNumber, name.c_str(), k.bootEvent, 0);
      ++detections;
    } else if (rc < 0) {
      const int error = static_cast<int>(GetLastError());
      if (k.partitionFailedWithDisk)
        DebugTrace(1, k.partitionFailedTrace, static_cast<int>(disk), error);
      else
        DebugTrace(1, k.partitionFailedTrace, error);
    } else {
      DebugTrace(9, k.partitionOkTrace, item.szRoot);
    }
  }
  if (item.dwDriveType == DRIVE_REMOVABLE || item.dwDriveType == DRIVE_FIXED) {
    if (k.curDriveTrace) DebugTrace(9, u"cCurDrive=%c", static_cast<unsigned>(item.szRoot[0]));
    BootScanResult result{};
    LONG rc = IOT_ScanBootVirus(ctx, LONG(driveNumber), &result);
    if (rc > 0) {
      const std::u16string name = VirusName(&result);
      DebugTrace(6, k.bootFoundTrace, item.szRoot, name.c_str());
      ReportBootDetection(k.bootEntry, result.dwDrive, name.c_str(), k.bootEvent, 0);
      ++detections;
    } else if (rc < 0) {
      DebugTrace(1, k.bootFailedTrace, static_cast<int>(GetLastError()));
    } else {
      DebugTrace(9, k.bootOkTrace, item.szRoot);
    }
  }
  return detections;
}

// The status record of the running walk, kept up to date after each scanned file.
struct WalkStatus {
  ScanStatusRun* run;
  DWORD bootDetections = 0;
};

void OnScannedFile(ScanWalkProgress* progress, const WCHAR* path, size_t folderLength) {
  auto* status = static_cast<WalkStatus*>(progress->user);
  status->run->dwFilesScanned = DWORD(progress->scanned);
  status->run->dwDetections = DWORD(progress->found) + status->bootDetections;
  ScanStatusProgress(status->run, path, folderLength, false);
}

// Gives the run up when its thread ends early: the flags reset and the thread slot freed, so
// a later request can start a new run.
void AbandonRun(const OnDemandKind& k) {
  *k.stopFlag = FALSE;
  WriteRegDword(nullptr, k.stopValue, 0, FALSE);
  WriteRegDword(nullptr, k.requestValue, 0, FALSE);
  if (HANDLE h = k.thread->exchange(nullptr)) CloseHandle(h);
}

DWORD RunOnDemandScan(const OnDemandKind& k) {
  *k.status = ScanStatusRun{};  // no record of this run yet
  std::memset(k.startInfo, 0, sizeof *k.startInfo);
  LaunchQSC(3);
  std::memset(k.drives, 0, sizeof *k.drives);
  k.readSettings();
  ScanConfig& cfg = *k.config;

  if (!*k.deliveredEvent) *k.deliveredEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  *k.delivered = 0;
  const DWORD ctx = k.context->Open(k.deliver, 0);
  if (ctx == IOT_INVALID_CONTEXT) {
    DebugTrace(1, k.contextFailed, static_cast<int>(GetLastError()));
    // The request is given up and the scan marked as not running, so a later request can
    // start a new one.
    WriteRegDword(nullptr, k.requestValue, 0, TRUE);
    if (HANDLE h = k.thread->exchange(nullptr)) CloseHandle(h);
    return 0;
  }
  DebugTrace(9, k.contextOk, ctx);
  k.pushSettings(ctx, &cfg);

  WalkStatus status{k.status};
  ScanStatusBegin(status.run, k.statusType);

  HANDLE start = CreateGlobalEvent(Win2000ObjectName(u"QuolvexVantoraClientStartAnimateEvent").c_str(), TRUE, FALSE);
  HANDLE stop = CreateGlobalEvent(Win2000ObjectName(u"QuolvexVantoraClientStopAnimateEvent").c_str(), TRUE, FALSE);
  const bool events = start && stop;
  if (events) {
    DebugTrace(1, u"CreateGlobalEvent(Start/stop animate) ok");
    ResetEvent(stop);
    SetEvent(start);
  } else {
    DebugTrace(1, u"CreateGlobalEvent(Start/stop animate) error = %d", static_cast<int>(GetLastError()));
  }
  if (HWND w = FindMonitorWindow()) {
    DebugTrace(k.monitorTraceLevel, u"Find IO Monitor Program !");
    PostMessageW(w, kMsgScanStart, 0, 0);
  }
  SetThreadPriority(GetCurrentThread(), k.priority);

  DebugTrace(9, k.driveMaskTrace, cfg.dwDrive);
  cfg.dwDrive = kScanDriveRemovable | kScanDriveFixed | kScanDriveCdRom;
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  if (k.surveyBegin) DebugTrace(9, k.surveyBegin);
  SurveyDrives(k, cfg.dwDrive);
  DebugTrace(9, k.driveCountTrace, static_cast<int>(k.drives->count));
  if (k.surveyEnd) DebugTrace(9, k.surveyEnd);
  SetErrorMode(oldMode);

  if (k.resetStopValueAtStart) WriteRegDword(nullptr, k.stopValue, 0, TRUE);
  *k.stopFlag = FALSE;
  oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  const bool results = g_dwClientUseCgiOnScanResult.load() != 0;
  if (results) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::snprintf(k.startInfo->szStartDate, sizeof k.startInfo->szStartDate, "%04d%02d%02d", t.wYear % 10000,
                  t.wMonth % 100, t.wDay % 100);
    std::snprintf(k.startInfo->szStartTime, sizeof k.startInfo->szStartTime, "%02d%02d%02d", t.wHour % 100,
                  t.wMinute % 100, t.wSecond % 100);
  }
  const DWORD begin = GetTickCount();
  LONG total = 0;
  bool stopped = false;
  ScanWalkProgress progress;
  progress.onFile = OnScannedFile;
  progress.user = &status;
  for (DWORD i = 0; i < k.drives->count; ++i) {
    const ScanDriveItem& item = k.drives->items[i];
    if (cfg.dwScanBoot) {
      WaitForDelivery(k, progress.found);  // a boot detection is recorded after the files before it
      status.bootDetections += ScanBootOf(k, ctx, item);
    }
    DebugTrace(9, k.nowScanTrace, item.szRoot);
    LONG rc = qxntScanDirProgress(ctx, item.szRoot, &cfg, k.whichStop, &progress);
    if (rc < 0) {
      DebugTrace(9, k.quitTrace, item.szRoot);
      stopped = true;
      break;
    }
    total += rc;
  }
  DebugTrace(9, k.totalTimeTrace, static_cast<int>(GetTickCount() - begin));
  SetErrorMode(oldMode);
  WaitForDelivery(k, progress.found);

  AddOnScanRecord4HTTP(k.recordEvent);
  if (results) {
    // The scheduled scan's record says a stopped run did not succeed; Scan Now's counts what
    // the drives walked to their end found.
    const LONG reported = stopped && k.stopGivesFailedResult ? -1 : total;
    k.startInfo->dwSuccess = reported >= 0 ? 1 : 0;
    k.startInfo->dwInfected = reported > 0 ? 1 : 0;
    k.startInfo->dwInfectedFiles = DWORD(reported);
    AddOnScanResultRecord4HTTP(k.recordEvent, k.startInfo);
  }
  status.run->dwFilesScanned = DWORD(progress.scanned);
  status.run->dwDetections = DWORD(progress.found) + status.bootDetections;
  ScanStatusEnd(status.run, stopped);

  *k.stopFlag = FALSE;
  WriteRegDword(nullptr, k.stopValue, 0, FALSE);
  WriteRegDword(nullptr, k.requestValue, 0, FALSE);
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
  if (HANDLE h = k.thread->exchange(nullptr)) CloseHandle(h);
  return 0;
}

DWORD RunGuarded(const OnDemandKind& k) {
  try {
    return RunOnDemandScan(k);
  } catch (...) {
    DebugTrace(1, u"%s The scan ended by an unexpected failure.", k.tag);
    ScanStatusEnd(k.status, true);
    AbandonRun(k);
    return 0;
  }
}

}  // namespace

DWORD WINAPI RemoteScanThread(LPVOID) { return RunGuarded(kRemote); }

DWORD WINAPI ScheduleScanThread(LPVOID) { return RunGuarded(kSchedule); }
