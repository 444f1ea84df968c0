// The settings pushers. Each step sends one setting and traces it; a checked step that fails
// ends its pusher with the internal-error trace, so the engine keeps what was sent before it.
#include "driver/zuvint_setting.h"

#include <algorithm>
#include <string>

#include "companion/opp_policy.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "driver/iot.h"
#include "exclusions/exception_list.h"
#include "exclusions/spyware_list.h"
#include "platform/helpers.h"
#include "service/realtime.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

// Translates settings records into a fixed sequence of IOT_ requests for one engine context. The
// real-time pusher reads RTConfig and works on context 0. The two on-demand entry points share
// PushOnDemand, which reads the caller's ScanConfig but takes the extraction limits from RTConfig.
// Requests take effect one by one, so a failure part-way leaves the earlier ones in force. The
// real-time pusher adds server quarantine folders to the default exception list before it pushes
// that list, and touches the monitor last, when every other setting is in place.
constexpr DWORD kNoLimit = 0x7FFFFFFF;
// Capacity in characters, terminator included, so an extension text longer than 2151 characters is
// cut.
constexpr size_t kFilterExtensionChars = 2152;
// Joined to the configured extensions after a comma, and only when compressed files are scanned
// but not all files are.
constexpr const WCHAR* kCompressedExtensions =
    u" .ZIP, .LZH, .ARJ, .CO_, .EX_, .LHA, .CAB, .GZ, .RAR, .Z, .TAR, .JAR, .WAR, .BZ2";
// The list size is defined in bytes and the buffer is indexed in characters: 1560 / 2 = 780.
constexpr size_t kForbiddenChars = kForbiddenListBytes / sizeof(WCHAR);

// What the pushers differ in: their trace texts.
struct PusherTexts {
  const WCHAR* internalError;  // with the last error
  const WCHAR* typeAction;     // wtype, act1, act2
  const WCHAR* prefix;         // ">>[Remote] " (on-demand)
  const WCHAR* adsTrace;       // ">>IOT_SetTrapHiddenDataStreamFlag( ..., %d )"
  const WCHAR* applySpyware;   // "...():ApplyZuviSpywareExceptionList()."
};

constexpr PusherTexts kRealTimeTexts = {
    u"**!** qxntSetZUVINTSetting internal error ! (%d).",
    u"[qxntSetZUVINTSetting] set major type action, wtype=%s, act1=%d, act2=%d",
    u">> ",
    u">>IOT_SetTrapHiddenDataStreamFlag( REAL, %d )",
    u"qxntSetZUVINTSetting():ApplyZuviSpywareExceptionList().",
};
constexpr PusherTexts kRemoteTexts = {
    u"**!** qxntSetRemoteZUVINTSetting internal error ! (%d).",
    u"[qxntSetRemoteZUVINTSetting] set major type action, wtype=%s, act1=%d, act2=%d",
    u">>[Remote] ",
    u">>IOT_SetTrapHiddenDataStreamFlag( REMOTE, %d )",
    u"qxntSetRemoteZUVINTSetting():ApplyZuviSpywareExceptionList().",
};
constexpr PusherTexts kScheduleTexts = {
    u"**!** qxntSetScheduleZUVINTSetting internal error ! (%d).",
    u"[qxntSetScheduleZUVINTSetting] set major type action,  wtype=%s, act1=%d, act2=%d",
    u">>[Schedule] ",
    u">>IOT_SetTrapHiddenDataStreamFlag( SCHEDULE, %d )",
    u"qxntSetScheduleZUVINTSetting():ApplyZuviSpywareExceptionList().",
};

// A trace whose text is the pusher's prefix followed by the rest.
template <class... Args>
void TraceR(const PusherTexts& t, const WCHAR* rest, Args... args) {
  // The prefix becomes part of the format string, so it must hold no % of its own, and the
  // arguments must match the conversions in the rest. The named string keeps the buffer alive
  // during the trace call.
  const std::u16string format = std::u16string(t.prefix) + rest;
  DebugTrace(9, format.c_str(), args...);
}

// The internal-error exit: the last error of the failed step, traced; the pusher's 0.
BOOL InternalError(const PusherTexts& t, bool realTime, DWORD error) {
  if (realTime) DebugTrace(1, u"****");
  // The error arrives as a value because a trace call in between could replace the thread's last
  // error.
  DebugTrace(1, t.internalError, error);
  return FALSE;
}

// The records hold DWORDs, so any non-zero value, such as 2, is folded to 1 before it goes to the
// engine. The traces mostly print the raw value.
BOOL On(DWORD v) { return v ? TRUE : FALSE; }

// Megabytes as bytes; a value that does not fit 32 bits is the largest limit there is.
DWORD MegabytesToBytes(DWORD mib) { return mib > (0xFFFFFFFFu >> 20) ? 0xFFFFFFFFu : mib << 20; }

// Per-type actions of every major virus type of the engine, for one context.
void SetTypeActions(const PusherTexts& t, bool realTime, DWORD hContext, LPCWSTR custAction, DWORD uniAct) {
  // A copy: a pattern reload may replace the table while the requests below are sent.
  const std::vector<VirusTypeEntry> table = CopyVirusTypeTable();
  // Each entry is a working copy: LookupCustAction may overwrite its two actions without changing
  // the table.
  for (VirusTypeEntry entry : table) {
    // A name may fill its array, and the conversion below needs a terminated text.
    entry.szTypeName[sizeof entry.szTypeName - 1] = 0;
    WCHAR name[sizeof entry.szTypeName + 1] = {};
    AnsiToWide(entry.szTypeName, name);
    // The result is not needed: when the text does not name the type, the entry keeps the actions
    // it brought from the table, and those are sent.
    LookupCustAction(&entry, custAction, uniAct);
    TypeActionRecord record{};
    record.nFirstAction = entry.nFirstAction;
    record.nSecondAction = entry.nSecondAction;
    record.nReserved = 0;
    std::copy_n(entry.szTypeName, sizeof entry.szTypeName, record.szTypeName);
    DebugTrace(1, t.typeAction, name, record.nFirstAction, record.nSecondAction);
    // A type the engine refuses ends neither the loop nor the pusher. Only the real-time push
    // traces the outcome of each type.
    const BOOL ok = IOT_SetMajorTypeAction(hContext, &record);
    if (!realTime) continue;
    if (ok)
      DebugTrace(1, u"[qxntSetZUVINTSetting] set %s OK", name);
    else
      DebugTrace(1, u"[qxntSetZUVINTSetting] set %s Fail, err = %d", name, GetLastError());
  }
}

// Program folder + name, created when missing, then handed to the engine.
bool SetWorkFolder(const WCHAR* name, BOOL (*op)(DWORD, LPCWSTR), DWORD hContext, const std::u16string& format) {
  WCHAR path[MAX_PATH];
  // No separator is put between folder and name, so the program folder must end in a backslash:
  // "C:\App\" gives "C:\App\Temp", while "C:\App" would give "C:\AppTemp".
  StringCchCopyW(path, MAX_PATH, g_szProgramFolder);
  StringCchCatW(path, MAX_PATH, name);
  EnsureFolder(path, TRUE);
  // Returns before the success trace, so that trace cannot replace the last error the caller is
  // about to read.
  if (!op(hContext, path)) return false;
  DebugTrace(9, format.c_str(), path);
  return true;
}

// ---- Server quarantine folders ----------------------------------------------------------
bool Differs(const WCHAR* a, const WCHAR* b) { return lstrcmpiW(a, b) != 0; }

// Adds one quarantine folder in its local form. A null or empty path, or one that GetLocalFolder
// cannot map, is skipped silently and does not fail the push.
void AddServerFolder(int tag, const WCHAR* unc) {
  if (!g_pRealTimeExceptionList || !unc || !unc[0]) return;
  WCHAR local[MAX_PATH] = {};
  if (!GetLocalFolder(tag, unc, local, MAX_PATH)) return;
  // The 1 selects the default folders rather than the administrator's list, so the record's
  // checksum, which covers only the three configured texts, stays valid. The insert does not look
  // for duplicates, which is why the callers compare folders first.
  InsertExceptionFolder(g_pRealTimeExceptionList, local, 1);
}

// One on-demand key's two folders (rows 3-8 of the table).
void AddScanKeyFolders(const WCHAR* keyName, int tag, const WCHAR* trace1, const WCHAR* trace2) {
  const std::u16string key = std::u16string(kProductKey) + u"\\" + keyName;
  // Both start empty, so the comparison of the second with the first has a defined text even when
  // the key has no MoveDir.
  WCHAR first[MAX_PATH] = {}, second[MAX_PATH] = {};
  // Room is kept for the terminator: the registry text need not carry one.
  const DWORD cb = DWORD(sizeof first - sizeof(WCHAR));
  if (ReadRegValue(key.c_str(), u"MoveDir", first, cb)) {
    DebugTrace(9, trace1, first);
    // The real-time move folder was already added under tag 0, so an on-demand scan that uses the
    // same one adds nothing.
    if (Differs(first, RTConfig.szMoveDir)) AddServerFolder(tag, first);
  }
  if (ReadRegValue(key.c_str(), u"CleanFailedMoveDir", second, cb)) {
    DebugTrace(9, trace2, second);
    // The second folder takes the next tag. It must differ from this key's first folder and from
    // the real-time one to be worth a new entry.
    if (Differs(second, first) && Differs(second, RTConfig.szMoveDir)) AddServerFolder(tag + 1, second);
  }
}

// Tags 0 and 1 are the real-time folders, then each on-demand key takes a pair: 3 and 4, 5 and 6,
// 7 and 8. RTConfig must be loaded before this runs, as its folders are also what the others are
// compared with.
void AddServerQuarantineFolders() {
  AddServerFolder(0, RTConfig.szMoveDir);
  if (Differs(RTConfig.szCleanFailedMoveDir, RTConfig.szMoveDir)) AddServerFolder(1, RTConfig.szCleanFailedMoveDir);
  AddScanKeyFolders(u"Manual Scan Configuration", 3, u"ManualScan(1) %s", u"ManualScan(2) %s");
  AddScanKeyFolders(u"Prescheduled Scan Configuration", 5, u"PreScheduleScan(1) %s", u"PreScheduleScan(2) %s");
  AddScanKeyFolders(u"Scan Now Configuration", 7, u"RemoteScan(1) %s", u"RemoteScan(2) %s");
}

// ---- Flags of step 13 (real time) and 10 (on demand) ------------------------------------
struct FlagStep {
  // The common signature of the on/off requests, context and value, which lets a loop send a row
  // of them.
  BOOL (*op)(DWORD, BOOL);
  const WCHAR* text;  // after the prefix; %d when the value is traced
};

// The on-demand pushers' shared body.
BOOL PushOnDemand(const PusherTexts& t, DWORD hContext, ScanConfig* s) {
  // A null record is refused before the first request, with a last error set so that the trace and
  // the caller have a reason to report.
  if (!s) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return InternalError(t, false, GetLastError());
  }
  // This switch needs both settings: it stays off unless all files are scanned. Neither this
  // request nor the next one is checked.
  IOT_SetNuvascanFlag(hContext, On(s->dwNuvascan && s->dwScanAllFiles));
  IOT_SetOrlactionFlag(hContext, On(s->dwOrlaction));

  const BOOL ads = HasAdsOnToken(&s->exceptionList);
  if (!IOT_SetTrapHiddenDataStreamFlag(hContext, ads)) return InternalError(t, false, GetLastError());
  DebugTrace(9, t.adsTrace, ads);

  // The flag is sent for both states, so a context that had spyware scanning on is switched off
  // again. The exception list follows only when it is on.
  if (!IOT_SetSpyWareFlag(hContext, On(s->dwScanSpyware))) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetSpyWareFlag OK. (%d).", s->dwScanSpyware);
  if (s->dwScanSpyware) {
    DebugTrace(9, t.applySpyware);
    CSpywareCleanSetting store;
    if (!ApplyZuviSpywareExceptionList(&store, hContext)) {
      // Saved before the trace below, which could overwrite it.
      const DWORD error = GetLastError();
      TraceR(t, u"ApplyZuviSpywareExceptionList is failed.");
      return InternalError(t, false, error);
    }
    TraceR(t, u"ApplyZuviSpywareExceptionList is OK.");
  }

  if (!IOT_SetOleEmbedScanLayer(hContext, s->dwOleLayer)) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetOleEmbedScanLayer OK. (%d).", s->dwOleLayer);

  BOOL previous = 0;
  // Depth, file count and extracted size go together. With compressed files off all three are sent
  // as 0, so no limit from an earlier push stays behind.
  if (s->dwScanCompressed) {
    if (!IOT_SetDecompressLayer(hContext, LONG(s->dwCompressedLayer))) return InternalError(t, false, GetLastError());
    TraceR(t, u"IOT_SetDecompressLayer OK. (%d).", s->dwCompressedLayer);
    // Without the global limit setting the largest positive 32-bit value, 2147483647, stands for
    // "no limit" in both requests.
    DWORD count = kNoLimit, bytes = kNoLimit, traced = kNoLimit;
    if (RTConfig.dwGlobalLargeCompressedFileScanSetting) {
      count = RTConfig.dwCompressedFileCount;
      // The engine takes bytes and the setting is in megabytes: 100 becomes 104857600. The largest
      // value that still fits is 4095, which gives 4293918720; from 4096 on the result is
      // 0xFFFFFFFF.
      bytes = MegabytesToBytes(RTConfig.dwMaximumExtractFileSize);
      // The trace shows the configured megabytes, not the bytes sent.
      traced = RTConfig.dwMaximumExtractFileSize;
    }
    if (!IOT_SetExtractFileCountLimit(hContext, count)) return InternalError(t, false, GetLastError());
    DebugTrace(9, u">> IOT_SetExtractFileCountLimit OK. (%d).", count);
    if (!IOT_SetExtractFileSizeLimit(hContext, bytes)) return InternalError(t, false, GetLastError());
    DebugTrace(9, u">> IOT_SetExtractFileSizeLimit OK. (%d).", traced);
    // The result is the flag's previous value, not success, so a 0 here must not be treated as a
    // failure.
    previous = IOT_SetZipClean(hContext, On(s->dwZipCleanOnOff));
  } else {
    if (!IOT_SetDecompressLayer(hContext, 0)) return InternalError(t, false, GetLastError());
    TraceR(t, u"IOT_SetDecompressLayer OK. (OFF).");
    if (!IOT_SetExtractFileCountLimit(hContext, 0)) return InternalError(t, false, GetLastError());
    DebugTrace(9, u">> IOT_SetExtractFileCountLimit OK. (0).");
    if (!IOT_SetExtractFileSizeLimit(hContext, 0)) return InternalError(t, false, GetLastError());
    DebugTrace(9, u">> IOT_SetExtractFileSizeLimit OK. (%d).", 0);
    previous = IOT_SetZipClean(hContext, FALSE);
  }
  DebugTrace(9, u">> IOT_SetZipClean, previous flag = %d", previous);

  const std::u16string prefix = t.prefix;
  if (!SetWorkFolder(u"Temp", IOT_SetTempPath, hContext, prefix + u"IOT_SetTempPath OK. (%s)."))
    return InternalError(t, false, GetLastError());
  if (!SetWorkFolder(u"Backup", IOT_SetBackupPath, hContext, prefix + u"IOT_SetBackupPath OK. (%s)."))
    return InternalError(t, false, GetLastError());

  // Gives no result: a refused type action does not stop the steps below.
  SetTypeActions(t, false, hContext, s->szCustAction, s->dwEnableUniAct);

  // Both move requests get the common suspect folder. The record's own two folders appear in the
  // traces only.
  if (!IOT_SetMovePath(hContext, g_szSuspectFolder)) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetMovePath OK. (%s).", s->szMoveDir);
  if (!IOT_SetSecondMovePath(hContext, g_szSuspectFolder)) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetSecondMovePath OK. (%s).", s->szCleanFailedMoveDir);

  if (!IOT_SetRenameExtension(hContext, u".VIR")) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetRenameExtension OK. (VIR).");
  if (!IOT_SetSecondRenameExtension(hContext, u".VIR")) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetSecondRenameExtension OK. (VIR).");

  if (!IOT_SetBackupFlag(hContext, On(s->dwBkUpIfClean))) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetBackupFlag OK. (%d).", s->dwBkUpIfClean);
  // These are on for every on-demand scan, whatever the record says. The real-time push differs in
  // one of them: it takes the Grivolt flag from its configuration.
  const FlagStep fixed[] = {
      {IOT_SetSmartDecompressFlag, u"IOT_SetSmartDecompressFlag OK. (ON)."},
      {IOT_SetScanGrivoltFlag, u"IOT_SetScanGrivoltFlag OK. (ON)."},
      {IOT_SetScanMacroFlag, u"IOT_SetScanMacroFlag OK. (ON)."},
      {IOT_SetScanGenericMacroFlag, u"IOT_SetScanGenericMacroFlag OK. (ON)."},
      {IOT_SetScanJavaFlag, u"IOT_SetScanJavaFlag OK. (ON)."},
  };
  for (const FlagStep& f : fixed) {
    // Stops at the first refusal, so the rows after it are not sent.
    if (!f.op(hContext, TRUE)) return InternalError(t, false, GetLastError());
    TraceR(t, f.text);
  }
  if (!IOT_SetScanLiteFlag(hContext, On(s->dwScanCompressed))) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetScanLiteFlag OK. (%d).", s->dwScanCompressed);
  if (!IOT_SetKeepDecompressFileFlag(hContext, FALSE)) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetKeepDecompressFileFlag OK. (OFF).");

  if (!IOT_SetBackupEncodeFlag(hContext, TRUE)) return InternalError(t, false, GetLastError());
  TraceR(t, u"IOT_SetBackupEncodeFlag OK. (ON).");
  return TRUE;
}

}  // namespace

// Copies the text under the record's lock and splits the copy outside it. Only a whole token
// counts and nothing is trimmed: "TXT,.ADS_ON;LOG" matches, while "ADS_ONX" or "ADS_ON" followed
// by a blank does not.
BOOL HasAdsOnToken(const ExceptionList* list) {
  if (!list) return FALSE;
  std::u16string text;
  {
    // A registry refresh frees and replaces this text under the same lock; without it the copy
    // could read released memory.
    ExceptionListLock lock(list);
    if (!list->lpszExceptionExtension || !list->lpszExceptionExtension[0]) return FALSE;
    // If there is no memory for the copy, the answer is "token absent" and no exception reaches
    // the pushers.
    try {
      text = list->lpszExceptionExtension;
    } catch (...) {
      return FALSE;
    }
  }
  size_t start = 0;
  // A text ending in a separator leaves start equal to the size. That last round finds an empty
  // token, skips it and moves start past the size, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(u".,;", start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start && CompareStringOrdinal(text.c_str() + start, int(end - start), u"ADS_ON", 6, TRUE) == CSTR_EQUAL)
      return TRUE;
    start = end + 1;
  }
  return FALSE;
}

// Expects the type name, one separator, a digit, one separator, a digit. For "Trojan=1,2" the name
// has 6 characters, so the actions are read at offsets 7 and 9 and become 1 and 2.
BOOL LookupCustAction(VirusTypeEntry* entry, LPCWSTR custAction, DWORD uniAct) {
  if (!entry || !custAction) return FALSE;
  WCHAR typeName[sizeof entry->szTypeName + 1] = {};
  // With the uniform action on, every type is looked up under the same name and so gets the same
  // pair.
  if (uniAct) {
    StringCchCopyW(typeName, sizeof entry->szTypeName + 1, u"Universe");
  } else {
    // The extra zero byte terminates the name even when it fills the entry's array, so callers
    // need not terminate it first.
    char narrow[sizeof entry->szTypeName + 1] = {};
    std::copy_n(entry->szTypeName, sizeof entry->szTypeName, narrow);
    AnsiToWide(narrow, typeName);
  }
  const size_t n = std::char_traits<WCHAR>::length(typeName);
  // An empty name would match everywhere: it names no type.
  if (n == 0) return FALSE;
  // The search is case-sensitive and the first occurrence decides.
  const WCHAR* r = wcsstr(custAction, typeName);
  if (!r) return FALSE;
  // Both digits must lie inside the text: the second is at n + 3, so at least n + 4 characters are
  // needed from the match on. A shorter tail leaves the entry untouched.
  if (std::char_traits<WCHAR>::length(r) < n + 4) return FALSE;
  entry->nFirstAction = SHORT(r[n + 1] - u'0');
  entry->nSecondAction = SHORT(r[n + 3] - u'0');
  return TRUE;
}

// Changes the depth of context 0 alone. The extraction limits and the zip-clean flag keep what the
// last full push sent.
BOOL rtSetDecompressLayer(LONG layer) {
  if (!IOT_SetDecompressLayer(0, layer)) {
    DebugTrace(1, u"**!** qxntSetDecompressLayer internal error ! (%d).", GetLastError());
    return FALSE;
  }
  DebugTrace(9, u">> [Reg-Change]IOT_SetDecompressLayer OK. (%d).", layer);
  return TRUE;
}

// Differs from the scheduled push only in its trace texts; the requests and their order are the
// same.
BOOL qxntSetRemoteZUVINTSetting(DWORD hContext, ScanConfig* settings) {
  return PushOnDemand(kRemoteTexts, hContext, settings);
}

BOOL qxntSetScheduleZUVINTSetting(DWORD hContext, ScanConfig* settings) {
  return PushOnDemand(kScheduleTexts, hContext, settings);
}

// Runs the numbered steps on context 0. A failure before step 18 returns without a start or stop
// request, so the monitor stays in the state it had.
BOOL qxntSetZUVINTSetting() {
  const PusherTexts& t = kRealTimeTexts;
  const RealTimeConfig& c = RTConfig;
  // Reads the last error at the moment it is called, so it must directly follow the failed
  // request. Steps that trace first save the error and call InternalError themselves.
  auto fail = [&] { return InternalError(t, true, GetLastError()); };

  // 1. Filter flags.
  DWORD flags = 0x1FC;
  // The two lowest bits of the base value are clear, so adding acts as setting a bit. The trace is
  // decimal: 508 with neither direction, 510 with incoming, 509 with outgoing, 511 with both.
  if (c.dwScanIncoming) flags += 2;
  if (c.dwScanOutgoing) flags += 1;
  if (!IOT_SetFilterFlags(flags)) return fail();
  DebugTrace(9, u">> IOT_SetFilterFlags OK. %d.", flags);

  // 2. Compressed files.
  BOOL previous = 0;
  // When compressed scanning is on, the limits go before the depth, so a refused limit leaves the
  // old depth in force. When it is off, the depth is set to 0 first. The on-demand body sends the
  // depth first in both cases.
  if (c.dwScanCompressed) {
    DWORD count = kNoLimit, bytes = kNoLimit, traced = kNoLimit;
    if (c.dwGlobalLargeCompressedFileScanSetting) {
      count = c.dwCompressedFileCount;
      bytes = MegabytesToBytes(c.dwMaximumExtractFileSize);
      traced = c.dwMaximumExtractFileSize;
    }
    if (!IOT_SetExtractFileCountLimit(0, count)) return fail();
    DebugTrace(9, u">> IOT_SetExtractFileCountLimit OK. (%d).", count);
    if (!IOT_SetExtractFileSizeLimit(0, bytes)) return fail();
    DebugTrace(9, u">> IOT_SetExtractFileSizeLimit OK. (%d).", traced);
    if (!IOT_SetDecompressLayer(0, LONG(c.dwCompressedLayer))) return fail();
    DebugTrace(9, u">> IOT_SetDecompressLayer OK. (%d).", c.dwCompressedLayer);
    previous = IOT_SetZipClean(0, On(c.dwZipCleanOnOff));
  } else {
    if (!IOT_SetDecompressLayer(0, 0)) return fail();
    DebugTrace(9, u">> IOT_SetDecompressLayer OK. (OFF).");
    if (!IOT_SetExtractFileCountLimit(0, 0)) return fail();
    DebugTrace(9, u">> IOT_SetExtractFileCountLimit OK. (0).");
    if (!IOT_SetExtractFileSizeLimit(0, 0)) return fail();
    DebugTrace(9, u">> IOT_SetExtractFileSizeLimit OK. (%d).", 0);
    previous = IOT_SetZipClean(0, FALSE);
  }
  DebugTrace(9, u">> IOT_SetZipClean, previous flag = %d", previous);

  // 3. Filter extensions.
  WCHAR extensions[kFilterExtensionChars] = {};
  // All files needs only the wildcard. Otherwise the configured list is used, with the archive
  // extensions behind it if compressed files are scanned: "EXE,DLL" becomes "EXE,DLL, .ZIP, .LZH"
  // and so on.
  if (c.dwScanAllFiles) {
    DebugTrace(9, u">> Try to reach IOT_SetFilterExtension(allfiles)");
    StringCchCopyW(extensions, kFilterExtensionChars, u"*");
  } else {
    DebugTrace(9, u">> Try to reach IOT_SetFilterExtension(extfiles)");
    if (c.dwScanCompressed)
      StringCchPrintfW(extensions, kFilterExtensionChars, u"%s,%s", c.szExtList, kCompressedExtensions);
    else
      StringCchCopyW(extensions, kFilterExtensionChars, c.szExtList);
  }
  if (!IOT_SetFilterExtension(extensions)) return fail();
  DebugTrace(9, u">> IOT_SetFilterExtension OK. (%s).", extensions);

  // 4. Engine switches.
  IOT_SetNuvascanFlag(0, On(c.dwNuvascan && c.dwScanAllFiles));
  IOT_SetOrlactionFlag(0, On(c.dwOrlaction));

  // 5. Hidden data streams.
  const BOOL ads = HasAdsOnToken(g_pRealTimeExceptionList);
  if (!IOT_SetTrapHiddenDataStreamFlag(0, ads)) return fail();
  DebugTrace(9, t.adsTrace, ads);

  // 6. Spyware.
  if (!IOT_SetSpyWareFlag(0, On(c.dwScanSpyware))) return fail();
  DebugTrace(9, u">> IOT_SetSpyWareFlag OK. (%d).", c.dwScanSpyware);
  if (c.dwScanSpyware) {
    DebugTrace(9, t.applySpyware);
    CSpywareCleanSetting store;
    if (!ApplyZuviSpywareExceptionList(&store, 0)) {
      const DWORD error = GetLastError();
      DebugTrace(9, u">> ApplyZuviSpywareExceptionList is failed.");
      return InternalError(t, true, error);
    }
    DebugTrace(9, u">> ApplyZuviSpywareExceptionList is OK.");
  }

  // 7. Embedded objects.
  if (!IOT_SetOleEmbedScanLayer(0, c.dwOleLayer)) return fail();
  DebugTrace(9, u">> IOT_SetOleEmbedScanLayer OK. (%d).", c.dwOleLayer);

  // 8. Work folders.
  if (!SetWorkFolder(u"Temp", IOT_SetTempPath, 0, u">> IOT_SetTempPath OK. (%s).")) return fail();
  if (!SetWorkFolder(u"Backup", IOT_SetBackupPath, 0, u">> IOT_SetBackupPath OK. (%s).")) return fail();

  // 9. Network files: the previous setting is the result, so failure is 0 with a last error.
  SetLastError(0);
  // Without the reset above, a stale error together with a previous setting of "off" would look
  // like a failure. With it, 0 and no error simply means that monitoring of network files was off
  // before.
  if (!IOT_SetMonitorNetworkFiles(On(c.dwScanNetwork)) && GetLastError() != 0) return fail();
  DebugTrace(9, u">> MonitorNetworkFiles OK. (%d).", c.dwScanNetwork);

  // 10. Per-type actions.
  SetTypeActions(t, true, 0, c.szCustAction, c.dwEnableUniAct);

  // 11, 12. Quarantine folder and rename extension.
  if (!IOT_SetMovePath(0, g_szSuspectFolder)) return fail();
  DebugTrace(9, u">> IOT_SetMovePath OK. (%s).", g_szSuspectFolder);
  if (!IOT_SetSecondMovePath(0, g_szSuspectFolder)) return fail();
  DebugTrace(9, u">> IOT_SetSecondMovePath OK. (%s).", g_szSuspectFolder);
  // Unlike the on-demand scans, which use a fixed extension, real time sends the configured one,
  // and the same one for both rename requests.
  if (!IOT_SetRenameExtension(0, c.szRenameExtension)) return fail();
  DebugTrace(9, u">> IOT_SetRenameExtension OK. (%s).", c.szRenameExtension);
  if (!IOT_SetSecondRenameExtension(0, c.szRenameExtension)) return fail();
  DebugTrace(9, u">> IOT_SetSecondRenameExtension OK. (%s).", c.szRenameExtension);

  // 13. Flags.
  if (!IOT_SetBackupFlag(0, On(c.dwBkUpIfClean))) return fail();
  DebugTrace(9, u">> IOT_SetBackupFlag OK. (%d).", c.dwBkUpIfClean);
  if (!IOT_SetSmartDecompressFlag(0, TRUE)) return fail();
  DebugTrace(9, u">> IOT_SetSmartDecompressFlag OK. (ON).");
  if (!IOT_SetScanGrivoltFlag(0, On(c.dwGrivoltFlag))) return fail();
  DebugTrace(9, u">> IOT_SetScanGrivoltFlag OK. (%d).", c.dwGrivoltFlag);
  const FlagStep fixed[] = {
      {IOT_SetScanMacroFlag, u">> IOT_SetScanMacroFlag OK. (ON)."},
      {IOT_SetScanGenericMacroFlag, u">> IOT_SetScanGenericMacroFlag OK. (ON)."},
      {IOT_SetScanJavaFlag, u">> IOT_SetScanJavaFlag OK. (ON)."},
  };
  for (const FlagStep& f : fixed) {
    if (!f.op(0, TRUE)) return fail();
    DebugTrace(9, f.text);
  }
  if (!IOT_SetScanLiteFlag(0, On(c.dwScanCompressed))) return fail();
  DebugTrace(9, u">> IOT_SetScanLiteFlag OK. (%d).", c.dwScanCompressed);
  if (!IOT_SetKeepDecompressFileFlag(0, FALSE)) return fail();
  DebugTrace(9, u">> IOT_SetKeepDecompressFileFlag OK. (OFF).");

  // 14. Server quarantine folders become default exception folders.
  if (g_bServerProduct) {
    DebugTrace(9, u"======> It's server !");
    // Must run before step 15, which sends the default folders along with the customized ones. It
    // changes only the list in memory; the engine sees the folders when that list is pushed.
    AddServerQuarantineFolders();
  } else {
    DebugTrace(9, u"======> It's workstation !");
  }

  // 15. Exclusions.
  if (c.dwEnableExclusion) {
    // Sends all three lists even if one of them is refused and reports the failure at the end. The
    // default folders go along only when the record's built-in flag is set. A null list is a
    // failure too.
    if (!PushExceptionListToEngine(g_pRealTimeExceptionList)) return fail();
  } else {
    // With exclusions off the three requests are still made, because the engine would otherwise
    // keep the lists of an earlier push.
    if (!IOT_SetExceptionFileList(u"")) return fail();
    DebugTrace(9, u">> IOT_SetExceptionFileList OK. (Reset)");
    if (!IOT_SetExceptionFolderList(u"")) return fail();
    DebugTrace(9, u">> IOT_SetExceptionFolderList OK. (Reset)");
    if (!IOT_SetExceptionExtension(u"")) return fail();
    DebugTrace(9, u">> IOT_SetExceptionExtension OK. (Reset)");
  }

  // 16.
  if (!IOT_SetBackupEncodeFlag(0, TRUE)) return fail();
  DebugTrace(9, u">> IOT_SetBackupEncodeFlag OK. (ON).");

  // 17. Forbidden folders: each non-empty path with its NUL, then a closing NUL.
  WCHAR forbidden[kForbiddenChars] = {};
  // Start of the next entry, always one past the NUL of the one before.
  size_t at = 0;
  for (const WCHAR* p : {static_cast<const WCHAR*>(c.szDesktoppath), static_cast<const WCHAR*>(g_szExcel95StartPath),
                         static_cast<const WCHAR*>(g_szExcel97StartPath)}) {
    const size_t len = std::char_traits<WCHAR>::length(p);
    // The entry, its NUL and the closing NUL must fit.
    if (len == 0 || at + len + 2 > kForbiddenChars) continue;
    // The buffer is zeroed, so the NULs are already in place. "C:\A" fills 0 to 3 and moves the
    // position to 5; "D:\BC" then fills 5 to 9 and moves it to 11, where the closing NUL stands. A
    // path that does not fit is left out whole, and a shorter one after it may still go in.
    std::copy_n(p, len, forbidden + at);
    at += len + 1;
  }
  // The text stops at the first NUL, so only the first folder shows in the trace.
  DebugTrace(9, u"IOT_SetVirusForbiddenFolderList(%s), sizeof(szForbidden)=%d", forbidden,
             int(kForbiddenListBytes));
  if (!IOT_SetVirusForbiddenFolderList(forbidden)) return fail();
  DebugTrace(9, u">> IOT_SetVirusForbiddenFolderList OK.");

  // 18. Monitoring.
  if (g_bServiceStopping) return TRUE;
  // An active deny-write policy needs the monitor even when real-time scanning is disabled. While
  // the service is stopping, neither a start nor a stop is requested.
  if (c.dwEnable || IsDenyWritePolicyActive()) {
    if (!IOT_StartMonitor()) {
      // Used twice, in this trace and in the internal-error one, so it is saved before either can
      // change it.
      const DWORD error = GetLastError();
      DebugTrace(1, u"**!** IOT_StartMonitor, Error = %d.", error);
      return InternalError(t, true, error);
    }
    DebugTrace(9, u">> IOT_StartMonitor OK.");
    return TRUE;
  }
  // Reached only when neither reason to monitor holds. The stop is requested without asking
  // whether the monitor is running.
  if (!IOT_StopMonitor()) {
    const DWORD error = GetLastError();
    DebugTrace(1, u"**!** IOT_StopMonitor, Error = %d.", error);
    return InternalError(t, true, error);
  }
  DebugTrace(9, u">> IOT_StopMonitor OK.");
  return TRUE;
}
