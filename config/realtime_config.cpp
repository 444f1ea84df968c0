// The real-time settings reader: RTConfig from the real-time key, "vtascan.ini" and built-in
// defaults, the request values of the key, and the reload of one pattern file.
#include "config/realtime_config.h"

#include <string>

#include "companion/companion_process.h"
#include "config/corp_info.h"
#include "config/settings_io.h"
#include "driver/iot.h"
#include "driver/version_record.h"
#include "driver/zuvint_setting.h"
#include "exclusions/exception_list.h"
#include "exclusions/exception_process.h"
#include "exclusions/spyware_list.h"
#include "platform/helpers.h"
#include "scan/remote_scan.h"
#include "service/pending.h"
#include "service/realtime.h"
#include "service/service.h"
#include "trace/trace.h"

using settings_io::ReadDword;
using settings_io::ReadText;
using settings_io::StoreText;
using settings_io::WriteDword;

// Value-initialising c makes every number 0 and every text empty before the two non-zero defaults
// go in. The registry path of qxntReadRegistry assigns neither of these two fields, so they keep
// what is set here unless qxntReadDefaultSetting stores the same values again.
RealTimeConfig RTConfig = [] {
  RealTimeConfig c{};
  StoreText(c.szRenameExtension, kRenameExtensionChars, u".VIR");
  c.dwGrivoltFlag = 1;
  return c;
}();
WCHAR g_szDefaultExtList[kExtListChars] = ORVIK_DEFAULT_EXT_LIST;
WCHAR g_szLocalLogPath[MAX_PATH] = {};
std::atomic<HANDLE> hRemoteThread{nullptr};
std::atomic<HANDLE> hScheduleThread{nullptr};
std::atomic<BOOL> g_bStopRemote{FALSE};
std::atomic<BOOL> g_bStopSchedule{FALSE};
DWORD bRemoteScan = 0;
DWORD bScheduleScan = 0;

namespace {

constexpr const WCHAR* kGlobalSection = u"Global Setting";
constexpr const WCHAR* kRealTimeSection = u"Real Time Scan Configuration";
// Upper limit that both readers apply to "CompressedLayer": a 9 is kept as 6, while 0 to 6 pass
// unchanged.
constexpr DWORD kMaxCompressedLayer = 6;
// How long a running scan is given to notice its stop flag before the request goes on.
constexpr DWORD kScanStopWaitMs = 5000;
// Pause between a successful unload and the restart for hook request 4.
constexpr DWORD kHookReloadWaitMs = 8000;

// Narrows a handle for the %d of the traces. On 64-bit builds the upper half is dropped, so the
// result is for display and must not be used as a handle.
DWORD HandleValue(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(h)); }

// A DWORD of the key, or fallback when absent.
DWORD DwordOr(HKEY key, const WCHAR* name, DWORD fallback) {
  DWORD v = 0;
  return ReadDword(key, name, &v) ? v : fallback;
}

// A text of the key into the field; the fallback text when absent.
void TextOr(HKEY key, const WCHAR* name, WCHAR* field, size_t cch, const WCHAR* fallback) {
  if (!ReadText(key, name, field, cch)) StoreText(field, cch, fallback);
}

// Both readers call this, so the log path is set whether or not the real-time key can be opened.
void SetLocalLogPath() { settings_io::ProgramFile(g_szLocalLogPath, MAX_PATH, u"Misc\\brxnt35.log"); }

// A global value: from the key, else from the INI file's "Global Setting" (traced under its
// name unless traceName is null) and written back to the key.
DWORD GlobalValue(HKEY key, const WCHAR* name, DWORD iniDefault, const WCHAR* ini, const WCHAR* traceFormat) {
  // A 0 stored in the key counts as present and is returned as it is. With "CompressedFileCount"
  // absent from both the key and the INI file, 100 is returned and written to the key; from the
  // next run on the key answers, and a later edit of the INI file has no effect until the value is
  // deleted from the key.
  DWORD v = 0;
  if (ReadDword(key, name, &v)) return v;
  v = GetPrivateProfileIntW(kGlobalSection, name, static_cast<INT>(iniDefault), ini);
  if (traceFormat) DebugTrace(1, traceFormat, v);
  const LONG r = WriteDword(key, name, v);
  if (r != ERROR_SUCCESS) DebugTrace(1, u"[qxntReadRegistry] RegSetValueEx error = %d", r);
  return v;
}

// Starts a scan thread suspended, so that its handle is stored before the thread can run (a
// scan that ends at once clears the handle itself), then lets it run.
HANDLE StartScanThread(LPTHREAD_START_ROUTINE routine, std::atomic<HANDLE>& slot) {
  // On failure the slot keeps its old value and null is returned. On success the thread may
  // already have ended and closed its handle by the time the caller looks, so callers only test
  // the result against null.
  HANDLE h = CreateServiceWorker(routine, nullptr, nullptr, CREATE_SUSPENDED);
  if (!h) return nullptr;
  slot = h;
  ResumeThread(h);
  return h;
}

// The engine's major virus types, after a new pattern was loaded.
void RefreshVirusTypeTable() {
  const LONG count = ReadVirusTypeTable();
  DebugTrace(1, u"[qxntReadRegistry] nMajorTypeNumber = %d", count);
}

// "RealTimeHook" 1: the newest virus and spyware patterns into the engine.
void LoadSpecificPatterns() {
  DebugTrace(1, u"[qxntReadRegistry] Load specific pattern file");
  // Asked before either pattern is loaded and kept until the spyware pattern has been handed over,
  // because the default negative list is dumped only after that and only when there was a change.
  const bool spywareChanged = IsSpywarePatternChange();
  WCHAR path[MAX_PATH] = {};
  // A negative result means no file was found. That is only traced, so a missing virus pattern
  // does not keep the spyware pattern below from loading.
  if (GetPatternFilePath(path, nullptr, MAX_PATH) >= 0) {
    LoadSpecificPatternFile(path);
    DebugTrace(1, u"[qxntReadRegistry] Load specific pattern file: %s", path);
  } else {
    DebugTrace(1, u"Can't find pattern path !");
  }
  DebugTrace(1, u"[qxntReadRegistry] Load specific spyware pattern file");
  // The buffer is shared by both searches; emptying it keeps the virus pattern's path out of the
  // second one.
  path[0] = 0;
  if (GetPatternFilePath(path, "qxaptn.", MAX_PATH) >= 0) {
    IOT_LoadSpecificPattern(0, path);
    DebugTrace(1, u"[qxntReadRegistry] Load specific spyware pattern file: %s", path);
    if (spywareChanged) DumpSpywareDefltNegativList();
  } else {
    DebugTrace(1, u"Can't find spyware pattern path !");
  }
}

bool IsActionDigit(WCHAR c) { return c >= u'0' && c <= u'4'; }
bool IsNameChar(WCHAR c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// name-a-b with a non-empty name.
bool IsCustActionToken(const std::u16string& token) {
  // The check runs from the end, since the name may have any length but the tail is always four
  // characters. For "Joke-1-0" n is 8: positions 7 and 5 are the digits, 6 and 4 the dashes, and 0
  // to 3 the name. "-1-0" has only four characters and fails here for want of a name.
  const size_t n = token.size();
  if (n < 5) return false;
  if (!IsActionDigit(token[n - 1]) || token[n - 2] != u'-' || !IsActionDigit(token[n - 3]) || token[n - 4] != u'-')
    return false;
  // Covers just the part before the tail. A dash is not a name character, so "a-b-1-2" is refused
  // although its tail is well formed.
  for (size_t i = 0; i + 4 < n; ++i)
    if (!IsNameChar(token[i])) return false;
  return true;
}

}  // namespace

// Out of memory while checking: the text counts as invalid (the custom actions stay empty).
bool CheckCustActionFormat(LPCWSTR text) try {
  if (!text || !text[0]) return false;
  const std::u16string all(text);
  size_t tokens = 0, start = 0;
  // The bound includes size() so that a trailing comma gets one more pass with an empty piece. For
  // "A-1-2," the size is 6: the first pass checks positions 0 to 4 and sets start to 6, the second
  // finds nothing and sets it to 7, which ends the loop with one token counted.
  while (start <= all.size()) {
    size_t comma = all.find(u',', start);
    if (comma == std::u16string::npos) comma = all.size();
    // Empty pieces between commas separate nothing and are skipped, as a tokenizer does.
    if (comma > start) {
      // One bad token rejects the whole text. Blanks are not trimmed, so "A-1-2, B-1-2" fails on
      // the space before B.
      if (!IsCustActionToken(all.substr(start, comma - start))) return false;
      ++tokens;
    }
    start = comma + 1;
  }
  // A text of commas alone passes the loop without a token and is still invalid.
  return tokens > 0;
} catch (...) {
  DebugTrace(1, u"[CheckCustActionFormat] not enough memory, the text is taken as invalid");
  return false;
}

// False can mean two things: the engine did not load the file, or it did but its information could
// not be read. In both cases the recorded version and "PatternDate" stay as they were.
bool LoadSpecificPatternFile(LPCWSTR path) {
  if (!IOT_LoadSpecificPattern(0, path)) {
    DebugTrace(1, u"LoadSepcificPattern Failed.");
    return false;
  }
  DebugTrace(9, u"LoadSepcificPattern OK.");
  PatternInfo info{};
  if (!IOT_GetPatternInfo(0, &info)) {
    DebugTrace(1, u"**!** IOT_GetPatternInfo Failed, Error = %x.", GetLastError());
    return false;
  }
  DebugTrace(9, u">> IOT_GetPatternInfo OK.");
  // Only the low 16 bits of the pattern number are kept as the version: 0x00012345 becomes 0x2345.
  qxntSetVersion(static_cast<int>(info.dwPatternNumber & 0xFFFF));
  DebugTrace(9, u">> IOT_GetPatternInfo ch1=%X, ch2=%X, ch3=%X", info.bYear, info.bMonth, info.bDay);
  WCHAR date[16];
  // The year is counted from 1900, so 124, 3 and 7 give "20240307".
  StringCchPrintfW(date, 16, u"%04d%02d%02d", info.bYear + 1900, info.bMonth, info.bDay);
  WriteRegString(u"Misc.", u"PatternDate", date, 0);
  return true;
}

// Serves no request value and starts no scan. The dwEnableUniAct, szDesktoppath and szUserName
// fields are not assigned here and keep what an earlier run left in them.
void qxntReadDefaultSetting() {
  WCHAR ini[MAX_PATH];
  settings_io::ProgramFile(ini, MAX_PATH, u"vtascan.ini");
  DebugTrace(1, u"[qxntReadDefaultSetting] Get vtascan.ini from %s", ini);
  DebugTrace(6, u"--> Enter qxntReadDefaultSetting <--");

  // The default is returned when the entry, its section or the whole file is missing, so this
  // reader completes even without an INI file.
  auto rt = [&](const WCHAR* name, DWORD def) -> DWORD {
    return GetPrivateProfileIntW(kRealTimeSection, name, static_cast<INT>(def), ini);
  };
  RTConfig.dwScanShutDown = rt(u"ScanShutDown", 1);
  RTConfig.dwScanCompressed = rt(u"ScanCompressed", 0);
  DWORD layer = rt(u"CompressedLayer", 1);
  // The layer is only recorded here; unlike in qxntReadRegistry it is not passed to
  // rtSetDecompressLayer. The default also differs: 1 here, 4 there.
  RTConfig.dwCompressedLayer = layer > kMaxCompressedLayer ? kMaxCompressedLayer : layer;
  RTConfig.dwScanAllFiles = rt(u"ScanAllFiles", 0);
  RTConfig.dwNuvascan = rt(u"Nuvascan", 0);
  RTConfig.dwOrlaction = rt(u"Orlaction", 0);
  RTConfig.dwScanIncoming = rt(u"ScanIncoming", 1);
  RTConfig.dwScanOutgoing = rt(u"ScanOutgoing", 1);
  RTConfig.dwScanSpyware = rt(u"ScanSpyware", 0);
  RTConfig.dwScanNetwork = rt(u"ScanNetwork", 1);
  RTConfig.dwPopVirusFoundAlert = rt(u"PopVirusFoundAlert", 1);
  RTConfig.dwEnableExclusion = rt(u"EnableExclusion", 1);
  {
    WCHAR text[kCustActionChars] = {};
    GetPrivateProfileStringW(kRealTimeSection, u"CustAction", u"", text, kCustActionChars, ini);
    StoreText(RTConfig.szCustAction, kCustActionChars, text);
  }
  RTConfig.dwBkUpIfClean = rt(u"BkUpIfClean", 1);
  RTConfig.dwEnable = rt(u"Enable", 1);
  {
    WCHAR text[kExtListChars] = {};
    GetPrivateProfileStringW(kRealTimeSection, u"ExtList", g_szDefaultExtList, text, kExtListChars, ini);
    StoreText(RTConfig.szExtList, kExtListChars, text);
  }

  // The INI file is not asked for the two move folders; both take the suspect folder, which must
  // be set before this runs.
  StoreText(RTConfig.szMoveDir, kRtMoveDirChars, g_szSuspectFolder);
  StoreText(RTConfig.szCleanFailedMoveDir, kRtMoveDirChars, g_szSuspectFolder);
  StoreText(RTConfig.szRenameExtension, kRenameExtensionChars, u".VIR");
  RTConfig.dwGrivoltFlag = 1;
  RTConfig.dwEnable = 1;

  // Same names and defaults as the GlobalValue calls of qxntReadRegistry, but nothing is written
  // back, as there is no open key to write to.
  auto global = [&](const WCHAR* name, DWORD def) -> DWORD {
    return GetPrivateProfileIntW(kGlobalSection, name, static_cast<INT>(def), ini);
  };
  RTConfig.dwGlobalLargeCompressedFileScanSetting = global(u"GlobalLargeCompressedFileScanSetting", 1);
  RTConfig.dwCompressedFileCount = global(u"CompressedFileCount", 100);
  RTConfig.dwMaximumExtractFileSize = global(u"MaximumExtractFileSize", 2);
  RTConfig.dwOleLayer = global(u"OleLayer", 3);
  RTConfig.dwZipCleanOnOff = global(u"ZipCleanOnOff", 0);

  SetLocalLogPath();
}

// Works in a fixed order: plain settings, then the scan requests, then "RealTimeHook", which may
// stop scans started a moment before, and last the steps that need the finished settings. Hook
// requests 2 and 3 return early and skip that last part.
void qxntReadRegistry() {
  DebugTrace(5, u"[ *** ReadSetting ***]");
  HKEY key = nullptr;
  // Write access is requested because missing global values are written back and served requests
  // are reset through this handle. A key that can be read but not written therefore also ends in
  // the default settings.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) !=
      ERROR_SUCCESS) {
    qxntReadDefaultSetting();
    return;
  }

  SetLocalLogPath();
  WCHAR ini[MAX_PATH];
  settings_io::ProgramFile(ini, MAX_PATH, u"vtascan.ini");
  DebugTrace(1, u"[qxntReadRegistry] Get vtascan.ini from %s", ini);

  RTConfig.dwGlobalLargeCompressedFileScanSetting =
      GlobalValue(key, u"GlobalLargeCompressedFileScanSetting", 1, ini,
                  u"[qxntReadRegistry] GlobalLargeCompressedFileScanSetting(Vtascan.ini) = %d");
  RTConfig.dwCompressedFileCount =
      GlobalValue(key, u"CompressedFileCount", 100, ini, u"[qxntReadRegistry] CompressedFileCount(Vtascan.ini) = %d");
  RTConfig.dwMaximumExtractFileSize = GlobalValue(key, u"MaximumExtractFileSize", 2, ini,
                                                  u"[qxntReadRegistry] MaximumExtractFileSize(Vtascan.ini) = %d");
  RTConfig.dwOleLayer = GlobalValue(key, u"OleLayer", 3, ini, u"[qxntReadRegistry] OleLayer(Vtascan.ini) = %d");
  RTConfig.dwZipCleanOnOff = GlobalValue(key, u"ZipCleanOnOff", 0, ini, nullptr);

  TextOr(key, u"MoveDir", RTConfig.szMoveDir, kRtMoveDirChars, g_szSuspectFolder);
  TextOr(key, u"CleanFailedMoveDir", RTConfig.szCleanFailedMoveDir, kRtMoveDirChars, g_szSuspectFolder);
  RTConfig.dwBkUpIfClean = DwordOr(key, u"BkUpIfClean", 0);

  DWORD layer = DwordOr(key, u"CompressedLayer", 4);
  // An absent value gives 4. The limit is applied before the value is stored or passed on, so the
  // record and the engine get the same depth.
  if (layer > kMaxCompressedLayer) layer = kMaxCompressedLayer;
  RTConfig.dwCompressedLayer = layer;
  // Depth 0 is stored in the record but not sent, which leaves the engine at the depth it already
  // has.
  if (layer != 0) {
    const BOOL r = rtSetDecompressLayer(static_cast<LONG>(layer));
    DebugTrace(5, u"rtSetDecompressLayer OK. nRet = %d,Layer = %d", r, layer);
  }

  RTConfig.dwScanCompressed = DwordOr(key, u"ScanCompressed", 0);
  RTConfig.dwEnable = DwordOr(key, u"Enable", 1);
  TextOr(key, u"ExtList", RTConfig.szExtList, kExtListChars, g_szDefaultExtList);
  RTConfig.dwScanAllFiles = 0;
  RTConfig.dwScanAllFiles = DwordOr(key, u"ScanAllFiles", 0);
  RTConfig.dwNuvascan = DwordOr(key, u"Nuvascan", 0);
  RTConfig.dwOrlaction = DwordOr(key, u"Orlaction", 0);
  RTConfig.dwScanShutDown = DwordOr(key, u"ScanShutDown", 1);

  // Only the value 1 counts, and it is reset so that the next change of the key does not repeat
  // the work. Hook requests 2 and 3 return before the exception list is read near the end; a
  // "Reload" of 1 refreshes it even then.
  if (DwordOr(key, u"Reload", 0) == 1) {
    GetExceptionListFromReg(key, g_pRealTimeExceptionList);
    WriteDword(key, u"Reload", 0);
  }

  const DWORD updateIni = DwordOr(key, u"UpdateINI", 0);
  DebugTrace(5, u"Need to read UpdateINI => %d", updateIni);
  // Any non-zero value is a request, unlike "Reload", which must be exactly 1.
  if (updateIni != 0) {
    qxntReadCorpInfo();
    WriteDword(key, u"UpdateINI", 0);
  }

  // Shared by the request reads below; it is used only where ReadDword reported success, so a
  // value left by an earlier read is never taken for a new one.
  DWORD v = 0;
  if (ReadDword(key, u"StopRemote", &v)) {
    g_bStopRemote = static_cast<BOOL>(v);
  } else {
    DebugTrace(5, u"Read RegKey:StopRemote fail(%d)", g_bStopRemote.load());
    // An absent "StopRemote" clears the flag before "Remote" is looked at. An absent
    // "StopSchedule" below leaves its flag alone.
    g_bStopRemote = FALSE;
  }

  if (ReadDword(key, u"Remote", &v)) bRemoteScan = v;
  DebugTrace(7, u"bRemoteScan = %d, hRemoteThread = %d", bRemoteScan, HandleValue(hRemoteThread.load()));
  bool preempted = false;
  // "Remote" is not reset here, so it may still be non-zero on the next pass; the test for a null
  // handle keeps that pass from starting a second scan beside the running one.
  if (bRemoteScan != 0 && !hRemoteThread.load()) {
    if (hScheduleThread.load()) {
      // Scan Now pre-empts the scheduled scan.
      g_bStopSchedule = TRUE;
      preempted = true;
      Sleep(kScanStopWaitMs);
    }
    if (StartScanThread(RemoteScanThread, hRemoteThread))
      DebugTrace(5, u"CreateThread (Remote) OK.");
    else
      DebugTrace(1, u"CreateThread (Remote) failed. Error = %d", GetLastError());
  }

  // A "StopSchedule" 0 left in the registry does not take back the pre-emption just made: a
  // Scan Now and a scheduled scan never run at once.
  if (ReadDword(key, u"StopSchedule", &v)) g_bStopSchedule = preempted ? TRUE : static_cast<BOOL>(v);

  if (ReadDword(key, u"PreSchedule", &v)) bScheduleScan = v;
  DebugTrace(7, u"bScheduleScan = %d, hScheduleThread = %d", bScheduleScan, HandleValue(hScheduleThread.load()));
  // Comes after the "Remote" request on purpose: if both are set and nothing runs, Scan Now is
  // started first and, while it runs, the scheduled request is dropped.
  if (bScheduleScan != 0 && !hScheduleThread.load()) {
    if (hRemoteThread.load()) {
      // A scheduled request while Scan Now runs is dropped, not queued.
      bScheduleScan = 0;
      // The registry value is cleared along with the variable; otherwise a later pass would read
      // the request again and start the scan once Scan Now had ended.
      WriteDword(key, u"PreSchedule", 0);
    } else if (StartScanThread(ScheduleScanThread, hScheduleThread)) {
      DebugTrace(5, u"CreateThread (Schedule) OK.");
    } else {
      DebugTrace(1, u"CreateThread (Schedule) failed. Error = %d", GetLastError());
    }
  }

  RTConfig.dwScanIncoming = DwordOr(key, u"ScanIncoming", 1);
  RTConfig.dwScanOutgoing = DwordOr(key, u"ScanOutgoing", 1);
  RTConfig.dwScanSpyware = DwordOr(key, u"ScanSpyware", 0);
  RTConfig.dwScanNetwork = DwordOr(key, u"ScanNetwork", 1);
  RTConfig.dwPopVirusFoundAlert = DwordOr(key, u"PopVirusFoundAlert", 1);
  RTConfig.dwEnableExclusion = DwordOr(key, u"EnableExclusion", 1);

  {
    WCHAR text[kCustActionChars] = {};
    bool valid = false;
    if (ReadText(key, u"CustAction", text, kCustActionChars)) {
      DebugTrace(5, u"[qxntReadRegistry] the cust action is %s", text);
      valid = CheckCustActionFormat(text);
    }
    // An absent or invalid text stores the empty one instead of keeping the previous actions.
    // "A-1-2,B-9-0" loses its valid first token too, because 9 is outside 0 to 4.
    StoreText(RTConfig.szCustAction, kCustActionChars, valid ? text : u"");
  }
  RTConfig.dwEnableUniAct = DwordOr(key, u"EnableUniAct", 0);

  DebugTrace(5, u"DeskTopPath = %s", RTConfig.szDesktoppath);
  {
    WCHAR text[kDesktopPathChars] = {};
    // An absent or empty value keeps the path already in the record, so deleting "Desktoppath"
    // does not clear it.
    if (ReadText(key, u"Desktoppath", text, kDesktopPathChars) && text[0])
      StoreText(RTConfig.szDesktoppath, kDesktopPathChars, text);
  }

  {
    WCHAR text[kUserNameChars] = {};
    if (!ReadText(key, u"UserName", text, kUserNameChars)) {
      // GetUserNameW takes the buffer size in characters. If it fails the name becomes empty, and
      // the last character is set to 0 in either case.
      DWORD size = kUserNameChars;
      if (!GetUserNameW(text, &size)) text[0] = 0;
      text[kUserNameChars - 1] = 0;
    }
    StoreText(RTConfig.szUserName, kUserNameChars, text);
    DebugTrace(5, u"UserName = %s", RTConfig.szUserName);
  }

  const DWORD hook = DwordOr(key, u"RealTimeHook", 0);
  DebugTrace(5, u"RealTimeHook = %d", hook);
  // Scans are asked to stop before patterns or the hook are changed under them. This includes a
  // scan started earlier in this same pass. Other hook values leave running scans alone.
  if (hook >= 1 && hook <= 5 && (hRemoteThread.load() || hScheduleThread.load())) {
    DebugTrace(1, u"[Load specific pattern file] Found Remote/Schedule Scan still running ...");
    // Each flag is raised only when its scan has a handle, so no stop request is left behind for a
    // scan that is not running.
    if (hRemoteThread.load()) g_bStopRemote = TRUE;
    if (hScheduleThread.load()) g_bStopSchedule = TRUE;
    Sleep(kScanStopWaitMs);
  }
  switch (hook) {
    case 1:
      LoadSpecificPatterns();
      // Reset even when no pattern file was found; otherwise each later change of the key would
      // load the patterns again.
      WriteDword(key, u"RealTimeHook", 0);
      break;
    case 2:
      DebugTrace(1, u"[qxntReadRegistry] Unload the realtime hook@2");
      // Unloading ends the pass: the exception list, the spyware list, the ZUVINT setting and the
      // excluded processes are not touched. The handle is closed first, so the reset goes through
      // WriteRegDword, which needs no open key.
      qxntEnd(FALSE);
      RegCloseKey(key);
      WriteRegDword(nullptr, u"RealTimeHook", 0, TRUE);
      return;
    case 3:
      DebugTrace(1, u"[qxntReadRegistry] Reload the realtime hook@3");
      // The key stays open across the start because the request is reset through it afterwards.
      qxntStart(FALSE);
      WriteDword(key, u"RealTimeHook", 0);
      RegCloseKey(key);
      return;
    case 4:
      DebugTrace(1, u"[qxntReadRegistry] Unload the realtime hook@4");
      // Both companions are told to stop, and BrxNT's shutdown is waited for, before the hook is
      // unloaded. Popsnare is started again only after qxntStart.
      StopBrxNT();
      StopPopsnare();
      WaitForBrxNTShutdown();
      // The long pause is made only after a successful unload; qxntStart is called either way.
      if (qxntEnd(FALSE)) {
        Sleep(kHookReloadWaitMs);
        DebugTrace(1, u"[qxntReadRegistry] Reload the realtime hook@4");
      } else {
        DebugTrace(1, u"[qxntReadRegistry] Unload the realtime hook fail@4");
      }
      qxntStart(FALSE);
      StartPopsnare();
      WriteDword(key, u"RealTimeHook", 0);
      break;
    default:
      break;
  }

  // Needs the key still open, which is why request 4 and the default case leave closing it to the
  // next line.
  GetExceptionListFromReg(key, g_pRealTimeExceptionList);
  RegCloseKey(key);
  DebugTrace(1, u"[qxntReadRegistry] dwCheck = %d", hook);

  // Only request 1 loads new patterns in this function, so other passes skip the table.
  if (hook == 1) RefreshVirusTypeTable();

  {
    CSpywareCleanSetting spyware;
    if (spyware.get_DefltNegativeRedumpFlag()) {
      // The flag is taken back before the dump, so one request gives one dump and later passes
      // find it false.
      spyware.put_DefltNegativeRedumpFlag(false);
      DumpSpywareDefltNegativList();
      DebugTrace(9, u"[qxntReadRegistry] get_DefltNegativeRedumpFlag(): true");
    } else {
      DebugTrace(9, u"[qxntReadRegistry] get_DefltNegativeRedumpFlag(): false");
    }
  }

  // These two run last, when RTConfig is filled and the exception list has been read again.
  qxntSetZUVINTSetting();
  SetExceptionProcess();
}
