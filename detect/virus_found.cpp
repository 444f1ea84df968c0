// The detection callbacks, the action index and the logging pipeline of a detection.
#include "detect/virus_found.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <new>

#include "cleanup/qsc_launch.h"
#include "companion/ipc.h"
#include "companion/resource_module.h"
#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "detect/counters.h"
#include "detect/log_files.h"
#include "driver/iot.h"
#include "maintenance/quarantine.h"
#include "platform/helpers.h"
#include "service/pending.h"
#include "trace/trace.h"

std::recursive_mutex g_csVirusFound;
VirusInfo g_VirusInfo[3] = {};
std::vector<VirusInfo> g_PendingVirusInfo[3];
BootDetectionEntry g_RealTimeBootEntry = {};
BootDetectionEntry g_ScheduleBootEntry = {};
BootDetectionEntry g_RemoteBootEntry = {};

namespace {

// What a thread holding g_csVirusFound leaves until it lets go of the lock: the alerts to the
// user-session monitor (an IPC send that a stalled monitor holds for seconds) and the
// in-place encryption. They run in the order they were asked for, once the thread's outermost
// DetectionLock is released, so a stalled monitor holds up only the thread whose detection it
// is, never another handler's records and counters.
thread_local int t_lockDepth = 0;
thread_local std::vector<std::function<void()>>* t_afterUnlock = nullptr;

// g_csVirusFound, and the work left for after it (see above).
class DetectionLock {
 public:
  DetectionLock() {
    g_csVirusFound.lock();
    ++t_lockDepth;
  }
  ~DetectionLock() {
    std::vector<std::function<void()>> work;
    if (--t_lockDepth == 0 && t_afterUnlock) {
      work.swap(*t_afterUnlock);
      delete t_afterUnlock;
      t_afterUnlock = nullptr;
    }
    g_csVirusFound.unlock();
    for (auto& w : work) w();
  }
  DetectionLock(const DetectionLock&) = delete;
  DetectionLock& operator=(const DetectionLock&) = delete;
};

// Runs fn once this thread has released g_csVirusFound (at once when it does not hold it
// through a DetectionLock, or when there is no memory to keep it for later).
void AfterDetectionLock(std::function<void()> fn) {
  if (t_lockDepth > 0) {
    try {
      if (!t_afterUnlock) t_afterUnlock = new std::vector<std::function<void()>>;
      t_afterUnlock->push_back(std::move(fn));
      return;
    } catch (...) {
    }
  }
  if (fn) fn();
}

std::u16string TextOf(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The pop-up alert, sent after the lock with copies of its texts (a null text stays null).
void SendAlertAfterLock(int scanType, LPCWSTR file, LPCWSTR virus, LPCWSTR user, LPCWSTR action) {
  struct Texts {
    std::u16string file, virus, user, action;
    bool hasFile, hasVirus, hasUser, hasAction;
  };
  std::shared_ptr<Texts> t;
  try {
    t = std::make_shared<Texts>(Texts{TextOf(file), TextOf(virus), TextOf(user), TextOf(action), file != nullptr,
                                      virus != nullptr, user != nullptr, action != nullptr});
  } catch (...) {
    UpdateAlertMessage2(scanType, file, virus, user, action);  // no memory to keep it: now
    return;
  }
  AfterDetectionLock([scanType, t] {
    UpdateAlertMessage2(scanType, t->hasFile ? t->file.c_str() : nullptr, t->hasVirus ? t->virus.c_str() : nullptr,
                        t->hasUser ? t->user.c_str() : nullptr, t->hasAction ? t->action.c_str() : nullptr);
  });
}

constexpr const WCHAR* kVirusInside = u"VirusInside";
constexpr UINT kBootMessageId = 150;

// Index of a successful action by engine code 0-4: pass, rename, move, clean, delete.
constexpr int kSuccessIndex[5] = {4, 3, 1, 0, 2};

bool IsEngineAction(LONG action) { return action >= IOT_ACTION_PASS && action <= IOT_ACTION_DELETE; }

bool IsFailedActionIndex(DWORD index) {
  switch (index) {
    case 5: case 6: case 7: case 8: case 14: case 15: case 16: return true;
    default: return false;
  }
}

bool LeftInPlace(DWORD index) {
  switch (index) {
    case 6: case 7: case 14: case 15: case 16: return true;
    default: return false;
  }
}

// The file was moved to the quarantine folder (quarantined; clean failed, quarantined).
bool MovedToQuarantine(DWORD index) { return index == 1 || index == 10; }

void CopyText(WCHAR* field, size_t cch, LPCWSTR text) {
  field[0] = 0;
  if (text) StringCchCopyNW(field, cch, text, cch - 1);
}

// The file or container the real-time scanned-file count names.
LPCWSTR ScannedName(const DetectionRecord* r) {
  return r->nContainerDepth > 0 ? r->apszContainer[0] : r->pszFileName;
}

const WCHAR* OrEmpty(const WCHAR* s) { return s ? s : u""; }

// The spyware and cleanup typing of a real-time detection: the major type "Spyware" and the
// minor type "SystemClean" raise the cleanup-tool requests.
void TypeDetection(const DetectionRecord* r) {
  char virus[kVirusInfoVirusChars * 4 + 64] = {};
  WideToAnsi(OrEmpty(r->pszVirusName), virus);
  TypeListDescriptor count = {0, nullptr};
  const LONG n = IOT_GetVirusTypeInfo(0, virus, IOT_TYPE_SELECT_MINORS, 0, &count);
  BYTE major[64] = {};
  IOT_GetVirusTypeInfo(0, virus, IOT_TYPE_SELECT_MAJOR, 0, major);
  char majorName[61] = {};
  std::memcpy(majorName, major + 4, 60);
  DebugTrace(1, u"[fnVirusFound] the major type name is %hs", majorName);
  if (std::strcmp(majorName, "Spyware") == 0) {
    g_bQSCSpywarePending = TRUE;
    return;
  }
  LONG m = n;
  std::unique_ptr<VirusTypeEntry[]> entries;
  if (n > 0) {
    entries.reset(new (std::nothrow) VirusTypeEntry[size_t(n)]());
    if (!entries) return;
    TypeListDescriptor list = {n, entries.get()};
    m = IOT_GetVirusTypeInfo(0, virus, IOT_TYPE_SELECT_MINORS, 0, &list);
    if (m > n) m = n;
  }
  if (m < 1) {
    DebugTrace(1, u"[fnVirusFound] the minor type count is %d", m);
    return;
  }
  for (LONG i = 0; i < m; ++i) {
    char name[sizeof entries[i].szTypeName + 1] = {};
    std::memcpy(name, entries[i].szTypeName, sizeof entries[i].szTypeName);
    DebugTrace(1, u"[fnVirusFound] the minor type[%d] name is %hs", i, name);
    if (std::strcmp(name, "SystemClean") == 0) {
      DebugTrace(1, u"[fnVirusFound] the %s(%s) needs to launch QSC", OrEmpty(r->pszFileName), OrEmpty(r->pszFileName));
      g_bQSCVirusPending = TRUE;
    }
  }
}

// What a handler works out before it takes g_csVirusFound: the real-time typing (engine
// requests) and the action index, whose monitor check is an IPC send.
struct PreparedDetection {
  DWORD index = 0;
  DWORD quarantine = 0;
};

PreparedDetection PrepareDetection(const DetectionRecord* r, int scanType) {
  PreparedDetection p;
  if (scanType == kScanTypeRealTime) TypeDetection(r);
  p.index = DWORD(GetActionIndex(r->nFirstAction, r->bFirstActionOK, r->nSecondAction, r->bSecondActionOK,
                                 &p.quarantine));
  return p;
}

// Steps shared by the three handlers for a reportable detection: the entry filled and the
// event raised, under g_csVirusFound; a file left in place is encrypted once the lock is left.
void HandleDetection(const DetectionRecord* r, int scanType, WORD event, const WCHAR* traceName) {
  const PreparedDetection prepared = PrepareDetection(r, scanType);
  DetectionLock lock;
  VirusInfo& info = g_VirusInfo[scanType];
  std::memset(&info, 0, sizeof info);
  WCHAR virus[kVirusInfoVirusChars] = {};
  CopyText(virus, kVirusInfoVirusChars, r->pszVirusName);
  const WCHAR* path;
  const WCHAR* extract;
  if (r->nContainerDepth > 0) {
    if (scanType == kScanTypeRealTime) AddOnScanRecord4HTTP(2);
    info.dwCompressed = 1;
    path = r->apszContainer[0];
    extract = r->pszFileName;
  } else {
    if (r->nContainerDepth < 0) CopyText(virus, kVirusInfoVirusChars, kVirusInside);
    if (scanType == kScanTypeRealTime) AddOnScanRecord4HTTP(2);
    info.dwCompressed = 0;
    path = r->pszFileName;
    extract = nullptr;
  }
  CopyText(info.szUser, kVirusInfoUserChars, RTConfig.szUserName);
  CopyText(info.szVirus, kVirusInfoVirusChars, virus);
  CopyText(info.szPath, kVirusInfoPathChars, path);
  CopyText(info.szExtractFile, kVirusInfoPathChars, extract);
  info.dwActionIndex = prepared.index;
  info.dwQuarantineFlag = prepared.quarantine;
  const DWORD index = info.dwActionIndex;
  WCHAR shownPath[kVirusInfoPathChars];
  StringCchCopyW(shownPath, kVirusInfoPathChars, info.szPath);
  DispatchVirusEvent(event, 0);
  WCHAR format[128];
  StringCchPrintfW(format, 128, u"[%s - Virus Found] File = %%s, Virus = %%s, ExtractFile = %%s.", traceName);
  DebugTrace(8, format, shownPath, virus, OrEmpty(extract));
  DebugTrace(9, u"[%s] %d, %d, %d, %d, %d, (%d)", shownPath, int(r->nFirstAction), int(r->bFirstActionOK),
             int(r->nSecondAction), int(r->bSecondActionOK), int(r->dwActionInfo), int(index));
  if (LeftInPlace(index)) {
    if (r->nContainerDepth > 0) {
      DebugTrace(1, u"Skip encode content of compressed file:%s", shownPath);
    } else {
      try {
        std::u16string file(shownPath);
        AfterDetectionLock([file] { QxEncrypt(file.c_str()); });
      } catch (...) {
        QxEncrypt(shownPath);  // no memory to keep it for later: now
      }
    }
  } else if (MovedToQuarantine(index)) {
    // The quarantine worker encrypts the file where the move put it (the driver's record
    // names it).
    try {
      std::u16string movedTo = TextOf(r->apszMoreText[0]);
      AfterDetectionLock([movedTo] { QxNotifyQuarantined(movedTo.c_str()); });
    } catch (...) {
      QxNotifyQuarantined(nullptr);  // no memory to keep the name: a whole pass
    }
  }
}

// "%c" of the boot message replaced by the drive letter ("%%" gives "%"); the text comes from a
// resource file, so it is never used as a format string.
void FormatBootMessage(LPCWSTR text, WCHAR letter, LPWSTR out, size_t cch) {
  size_t n = 0;
  for (const WCHAR* p = text; *p && n + 1 < cch; ++p) {
    if (p[0] == u'%' && p[1] == u'c') {
      out[n++] = letter;
      ++p;
    } else if (p[0] == u'%' && p[1] == u'%') {
      out[n++] = u'%';
      ++p;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = 0;
}

}  // namespace

bool IsReportableDetection(DetectionRecord* r) {
  if (r->nContainerDepth >= 0) return true;
  LONG action = r->nFirstAction;
  BYTE ok = r->bFirstActionOK;
  if (r->nFirstAction == IOT_ACTION_CLEAN && (!r->bFirstActionOK || r->bSecondActionOK)) {
    action = r->nSecondAction;
    ok = r->bSecondActionOK;
    if (r->bFirstActionOK && r->bSecondActionOK) r->bFirstActionOK = 0;
  }
  if (action == IOT_ACTION_PASS || action == IOT_ACTION_CLEAN) return false;
  if (action == IOT_ACTION_DELETE && ok && r->pszFileName &&
      GetFileAttributesW(r->pszFileName) != INVALID_FILE_ATTRIBUTES)
    return false;
  return true;
}

int GetActionIndex(LONG firstAction, BYTE firstOk, LONG secondAction, BYTE secondOk, DWORD* quarantineFlag) {
  int index;
  if (firstOk) {
    index = IsEngineAction(firstAction) ? kSuccessIndex[firstAction] : 4;
    if (index == 1 && quarantineFlag) *quarantineFlag = 1;
  } else if (firstAction == IOT_ACTION_CLEAN) {
    if (IsEngineAction(secondAction) || secondAction == IOT_ACTION_FURTHER) {
      const int v = IsEngineAction(secondAction) ? kSuccessIndex[secondAction] : 4;
      index = secondOk ? v + 9 : v + 13;
      if (v == 1 && quarantineFlag) *quarantineFlag = 1;
    } else {
      index = 5;  // no second action
    }
  } else {
    // 0-4 by the table; a failed code 25 (or unknown code) is a failed pass.
    index = (IsEngineAction(firstAction) ? kSuccessIndex[firstAction] : 4) + 5;
  }
  DebugTrace(9, u"[***] GetActionIndex = %d, %d, %d, %d (%d)[******]", int(firstAction), int(firstOk),
             int(secondAction), int(secondOk), index);
  if (!qxntFindBRXNTIOMonitorByIPC() && ReadRegDword(u"Misc.", u"SendVirusLogForcibly") == 1 && quarantineFlag)
    *quarantineFlag = 0;
  return index;
}

LPWSTR GetActionText(int index, LPWSTR out, int cchOut) {
  if (!out || cchOut <= 0) return out;
  out[0] = 0;
  if (index >= 0 && index <= 16 && index != 9) LoadResourceText(UINT(100 + index), out, cchOut);
  return out;
}

void DispatchVirusEvent(WORD event, WORD value) {
  if (event < kEventRealTimeVirus || event > kEventRemoteBoot) return;
  DetectionLock lock;
  int scanType = -1;
  switch (event) {
    case kEventRealTimeVirus: scanType = kScanTypeRealTime; break;
    case kEventRemoteVirus: scanType = kScanTypeRemote; break;
    case kEventScheduleVirus: scanType = kScanTypeSchedule; break;
    case kEventRealTimeBoot:
      BootVirusFound(g_RealTimeBootEntry.dwDrive, g_RealTimeBootEntry.szVirus, 1, value);
      return;
    case kEventScheduleBoot:
      BootVirusFound(g_ScheduleBootEntry.dwDrive, g_ScheduleBootEntry.szVirus, 2, value);
      return;
    case kEventShutdownBoot:
      BootVirusFound(g_RemoteBootEntry.dwDrive, g_RemoteBootEntry.szVirus, 1, value);
      return;
    case kEventRemoteBoot:
      BootVirusFound(g_RemoteBootEntry.dwDrive, g_RemoteBootEntry.szVirus, 3, value);
      return;
  }
  VirusInfo& info = g_VirusInfo[scanType];
  if (IsWinXPOrLater()) {
    WCHAR user[kVirusInfoUserChars + 1] = {};
    if (XPGetCurrentUserName(user, kVirusInfoUserChars - 1)) CopyText(info.szUser, kVirusInfoUserChars, user);
  }
  info.szUser[31] = 0;
  LogDetection(info, g_PendingVirusInfo[scanType], scanType);
}

void ReportBootDetection(BootDetectionEntry* entry, DWORD drive, LPCWSTR virus, WORD event, WORD cleaned) {
  if (!entry) return;
  DetectionLock lock;
  std::memset(entry, 0, sizeof *entry);
  CopyText(entry->szVirus, kVirusInfoVirusChars, virus);
  entry->dwDrive = drive;
  DispatchVirusEvent(event, cleaned);
}

void LogDetection(VirusInfo entry, std::vector<VirusInfo>& pending, int scanType) {
  DetectionLock lock;
  if (entry.dwCompressed == 1) {
    if (IsFailedActionIndex(entry.dwActionIndex)) {
      pending.push_back(entry);
      return;
    }
    WriteDetectionLogs(1, scanType, entry.szPath, entry.szExtractFile, entry.szVirus, entry.szUser,
                       int(entry.dwActionIndex), int(entry.dwQuarantineFlag));
    return;
  }
  if (!pending.empty()) {
    pending.push_back(entry);
    for (const VirusInfo& e : pending)
      WriteDetectionLogs(int(e.dwCompressed), scanType, e.szPath, e.szExtractFile, e.szVirus, e.szUser,
                         int(entry.dwActionIndex), int(e.dwQuarantineFlag));
    pending.clear();
    return;
  }
  WriteDetectionLogs(0, scanType, entry.szPath, entry.szExtractFile, entry.szVirus, entry.szUser,
                     int(entry.dwActionIndex), int(entry.dwQuarantineFlag));
}

void WriteDetectionLogs(int compressed, int scanType, LPCWSTR path, LPCWSTR extractFile, LPCWSTR virus, LPCWSTR user,
                        int actionIndex, int quarantineFlag) {
  DetectionLock lock;
  WCHAR display[kLogDisplayChars];
  if (compressed)
    StringCchPrintfW(display, kLogDisplayChars, u"%s (%s)", OrEmpty(path), OrEmpty(extractFile));
  else
    StringCchCopyW(display, kLogDisplayChars, OrEmpty(path));
  WCHAR action[260];
  GetActionText(actionIndex, action, 260);
  bool mayAlert = false;
  if (scanType == kScanTypeRealTime) mayAlert = RTConfig.dwPopVirusFoundAlert != 0;
  else if (scanType == kScanTypeSchedule) mayAlert = SConfig.dwPopVirusFoundAlert != 0;
  if (!PrepareLogItem(display, virus, &g_LocalLogRecord, actionIndex, action, scanType + 1)) {
    DebugTrace(1, u"Prepare Log item error !!");
    return;
  }
  const bool inside = virus && lstrcmpW(virus, kVirusInside) == 0;
  if (!inside) {
    if (mayAlert) SendAlertAfterLock(scanType, display, virus, user, action);
    WriteLocalLogRecord(&g_LocalLogRecord);
  }
  if (g_bCorpMode.load()) {
    if (!inside)
      AddOneLogRecord4HTTP(scanType, path, virus, extractFile, actionIndex, action, compressed, quarantineFlag);
    else
      DebugTrace(5, u"Skip AddOneLogRecord4HTTP on compressed virus file");
  }
}

void BootVirusFound(DWORD drive, LPCWSTR virus, int scanNumber, int cleaned) {
  DetectionLock lock;
  WCHAR text[128], message[160];
  LoadResourceText(kBootMessageId, text, 128);
  FormatBootMessage(text, WCHAR(u'A' + (drive < 26 ? drive : 0)), message, 160);
  WCHAR action[260];
  LoadResourceText(cleaned ? 100 : 104, action, 260);
  const int index = cleaned ? 0 : 4;
  WCHAR computer[257] = {};
  DWORD size = 256;
  if (!GetComputerNameW(computer, &size)) computer[0] = 0;
  DebugTrace(9, u"BootVirusFound: bCleaned=%d", cleaned);
  DebugTrace(9, u"BootVirusFound: Scan type=%d", scanNumber);
  if (!PrepareLogItem(message, virus, &g_LocalLogRecord, index, action, scanNumber)) {
    DebugTrace(1, u"Prepare Log item error !!");
    return;
  }
  SendAlertAfterLock(scanNumber - 1, message, virus, computer, action);
  WriteLocalLogRecord(&g_LocalLogRecord);
  WCHAR escaped[480] = {};
  EscapeBootMessage(message, escaped, 480);
  if (g_bCorpMode.load()) {
    DebugTrace(9, u"BootVirusFound: HTTP based: Upload to server.");
    AddOneLogRecord4HTTP(scanNumber + 3, escaped, virus, u"", index, action, 0, 0);
  }
}

void fnVirusFound(DetectionRecord* r, DWORD) {
  if (!r) return;
  if (r->dwKind == IOT_KIND_BOOT) {
    if (r->nResult > 0) {
      WCHAR name[sizeof r->BootResult.szVirusName + 1] = {};
      char ansi[sizeof r->BootResult.szVirusName + 1] = {};
      std::memcpy(ansi, r->BootResult.szVirusName, sizeof r->BootResult.szVirusName);
      AnsiToWide(ansi, name);
      ReportBootDetection(&g_RealTimeBootEntry, r->BootResult.dwDrive, name, kEventRealTimeBoot, 0);
    }
    return;
  }
  if (r->dwKind != IOT_KIND_FILE) return;
  if (r->nResult < 0) {
    DebugTrace(1, u"fnVirusFound return error = %d.", int(r->nResult));
  } else if (r->nResult == 0) {
    DebugTrace(9, u"[No Virus] => %s OK.", OrEmpty(r->pszFileName));
  } else {
    if (!IsReportableDetection(r)) return;
    HandleDetection(r, kScanTypeRealTime, kEventRealTimeVirus, u"fnVirusFound");
  }
  CountScannedFile(OrEmpty(ScannedName(r)));
}

void fnRemoteVirusFound(DetectionRecord* r, DWORD) {
  if (!r) return;
  DebugTrace(8, u"==>fnRemoteVirusFound(%d)", int(r->dwKind));
  if (r->dwKind == IOT_KIND_FILE) {
    DebugTrace(8, u"==>fnRemoteVirusFound(%s)", OrEmpty(r->pszFileName));
    if (r->nResult < 0) {
      DebugTrace(9, u"fnRemoteVirusFound return error = %d.", int(r->nResult));
    } else if (r->nResult > 0) {
      if (!IsReportableDetection(r)) return;
      HandleDetection(r, kScanTypeRemote, kEventRemoteVirus, u"fnRemoteVirusFound");
    }
  }
  DebugTrace(8, u"<==fnRemoteVirusFound()");
}

void fnScheduleVirusFound(DetectionRecord* r, DWORD) {
  if (!r || r->dwKind != IOT_KIND_FILE) return;
  if (r->nResult < 0) {
    DebugTrace(9, u"fnScheduleVirusFound return error = %d.", int(r->nResult));
    return;
  }
  if (r->nResult == 0 || !IsReportableDetection(r)) return;
  HandleDetection(r, kScanTypeSchedule, kEventScheduleVirus, u"fnScheduleVirusFound");
}
