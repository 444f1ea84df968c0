// The cleanup launch policy over the cleanup-tool library.
//
// A context may be used by one thread at a time: each cleanup run makes its own, and the shared
// context, which start-up and the IPC thread both use, is held by one of them at a time under
// g_sharedContextLock.
#include "cleanup/qsc_launch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "companion/chronstr.h"
#include "companion/ipc_command.h"
#include "exclusions/spyware_setting.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

CRITICAL_SECTION g_csQSCLaunch;
std::atomic<BOOL> g_bQSCVirusPending{FALSE};
std::atomic<BOOL> g_bQSCSpywarePending{FALSE};
HANDLE g_hQSCLaunchEvent = nullptr;
std::atomic<BOOL> g_bQSCInitialized{TRUE};
HQSCCONTEXT g_hQSCContext = nullptr;
char g_szQSCVer[MAX_PATH] = "";
WCHAR g_wszQSCVer[MAX_PATH] = u"";
DWORD gnQSCPtnVer = 0;
DWORD gnQSCPtnVer_Spy = 0;

namespace {

std::mutex g_sharedContextLock;
// A cleanup thread between its check of "Status" and its final "Status" = 0. The registry
// value alone cannot make the check and the claim one step, and it is written nowhere while
// the "QSC Status" key does not exist yet.
std::mutex g_statusLock;
bool g_runClaimed = false;

constexpr const WCHAR* kStatusSub = u"QSC Status";
constexpr char kCleanPattern[] = "qsc.ptn";
constexpr char kSpywarePattern[] = "qxadce.ptn";
constexpr DWORD kTimerPeriodMs = 30000;
constexpr DWORD kFormatPeriodMs = 60000;

int AsInt(DWORD code) { return static_cast<int>(code); }

// A read-only text of the shared context (8 file version, 12 special build): the length query,
// then the read. Traces the failure with the two texts given and returns false.
bool ReadInfoText(DWORD id, std::string* text, const WCHAR* lengthTrace, const WCHAR* readTrace) {
  DWORD length = 0;
  DWORD r = QSCGetStringOption(g_hQSCContext, id, nullptr, &length);
  if (r != QSC_OK) {
    DebugTrace(5, lengthTrace, AsInt(r));
    return false;
  }
  std::vector<char> buffer(length + 1, '\0');
  DWORD size = length;
  r = QSCGetStringOption(g_hQSCContext, id, buffer.data(), &size);
  if (r != QSC_OK) {
    DebugTrace(5, readTrace, AsInt(r));
    return false;
  }
  *text = buffer.data();
  return true;
}

HKEY CreateMisc() {
  HKEY h = nullptr;
  const std::u16string path = std::u16string(kProductKey) + u"\\Misc.";
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, &h, nullptr) == ERROR_SUCCESS
             ? h
             : nullptr;
}

void SetDword(HKEY h, LPCWSTR name, DWORD value) {
  RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetAnsiString(HKEY h, LPCSTR name, LPCSTR text) {
  RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), DWORD(std::strlen(text) + 1));
}

// The numbers n of the values "CookieExclusion<n>" of the spyware-clean key with 1 <= n <=
// count, ascending. Reading CookieExclusion1 ... CookieExclusion<count> one by one reads the
// same values, but a count written as 4000000000 would keep a cleanup run (and every later
// one, which finds "Status" still set) busy for days.
std::vector<DWORD> CookieExclusionNumbers(DWORD count) {
  std::vector<DWORD> numbers;
  HKEY h = nullptr;
  if (count == 0 || RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpywareCleanKey, 0, KEY_READ, &h) != ERROR_SUCCESS)
    return numbers;
  static constexpr char16_t kPrefix[] = u"CookieExclusion";
  constexpr size_t kPrefixLength = std::size(kPrefix) - 1;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    const LONG r = RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;
    if (cch <= kPrefixLength || CompareStringOrdinal(name, int(kPrefixLength), kPrefix, int(kPrefixLength), TRUE) !=
                                    CSTR_EQUAL)
      continue;
    // The number exactly as "%u" writes it: digits, no leading zero, within count.
    const WCHAR* digits = name + kPrefixLength;
    if (*digits == u'0') continue;
    ULONGLONG n = 0;
    bool ok = true;
    for (const WCHAR* p = digits; *p; ++p) {
      if (*p < u'0' || *p > u'9' || n > count) {
        ok = false;
        break;
      }
      n = n * 10 + ULONGLONG(*p - u'0');
    }
    if (ok && n >= 1 && n <= count) numbers.push_back(DWORD(n));
  }
  RegCloseKey(h);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// Every non-empty part of a comma-separated list into option 13. r keeps the last result.
void AddExclusionParts(HQSCCONTEXT context, const std::u16string& list, DWORD* r, bool* any) {
  std::string narrow;
  if (WStringToString(list, narrow) != 0) return;
  size_t start = 0;
  while (start <= narrow.size()) {
    size_t end = narrow.find(',', start);
    if (end == std::string::npos) end = narrow.size();
    if (end > start) {
      const std::string part = narrow.substr(start, end - start);
      *r = QSCSetStringOption(context, QSC_OPT_SPYWARE_EXCLUSIONS, part.c_str());
      *any = true;
    }
    start = end + 1;
  }
}

// The cleanup thread's claim on the one run at a time.
bool ClaimRun(DWORD* status) {
  std::lock_guard lock(g_statusLock);
  *status = ReadRegDword(kStatusSub, u"Status");
  if (*status != 0 || g_runClaimed) return false;
  g_runClaimed = true;
  return true;
}

void ReleaseRun() {
  std::lock_guard lock(g_statusLock);
  g_runClaimed = false;
}

}  // namespace

// ---- Library start-up and shut-down, versions -------------------------------------------

bool InitQSCLIB() {
  g_bQSCInitialized = TRUE;
  WCHAR folder[MAX_PATH];
  if (!GetProgramFolder(folder, MAX_PATH)) folder[0] = 0;
  char narrow[MAX_PATH];
  WideToAnsi(folder, narrow);
  DWORD r = QSCInitLib(narrow, nullptr, 0);
  if (r != QSC_OK) {
    DebugTrace(5, u"[InitQSCLIB] Init Lib fail, error code = %d!!", AsInt(r));
    g_bQSCInitialized = FALSE;
    ResetQSCInfo();
    return false;
  }
  {
    std::lock_guard context(g_sharedContextLock);
    r = QSCInitContext(&g_hQSCContext, 0);
  }
  if (r != QSC_OK) {
    DebugTrace(5, u"[InitQSCLIB] Init Context fail, error code = %d!!", AsInt(r));
    return false;
  }
  GetQSCInfo();
  return true;
}

void GetQSCInfo() try {
  std::lock_guard context(g_sharedContextLock);
  DWORD number = 0;
  DWORD r = QSCGetIntOption(g_hQSCContext, QSC_OPT_PATTERN_NUMBER, &number);
  if (r != QSC_OK) {
    number = 0;
    DebugTrace(5, u"[InitQSCLIB] Bad QSC pattern number, error code = %d!!", AsInt(r));
  }
  gnQSCPtnVer = number;

  std::string version, build;
  if (!ReadInfoText(QSC_INFO_FILE_VERSION, &version, u"[InitQSCLIB] Bad QSC Version length, error code = %d!!",
                    u"[InitQSCLIB] Bad QSC Version, error code = %d!!"))
    return;
  if (!ReadInfoText(QSC_INFO_SPECIAL_BUILD, &build, u"[InitQSCLIB] Bad QSC Build length, error code = %d!!",
                    u"[InitQSCLIB] Bad QSC Build, error code = %d!!"))
    return;
  std::snprintf(g_szQSCVer, sizeof g_szQSCVer, "%s.%s", version.c_str(), build.c_str());
  AnsiToWide(g_szQSCVer, g_wszQSCVer);

  r = QSCSetStringOption(g_hQSCContext, QSC_OPT_PATTERN_NAME, kSpywarePattern);
  if (r == QSC_OK) {
    DWORD spy = 0;
    if (QSCGetIntOption(g_hQSCContext, QSC_OPT_PATTERN_NUMBER, &spy) == QSC_OK)
      gnQSCPtnVer_Spy = spy;
  }

  if (HKEY h = CreateMisc()) {
    SetAnsiString(h, "QSC-Ver", g_szQSCVer);
    SetDword(h, u"QSCPatternVer", gnQSCPtnVer);
    SetDword(h, u"QSCSpyPatternVer", gnQSCPtnVer_Spy);
    RegCloseKey(h);
  }
  DebugTrace(5, u"[GetQSCInfo] szQSCVer(%hs), gnQSCPtnVer(%d), gnQSCPtnVer_Spy(%d)!!", g_szQSCVer, gnQSCPtnVer,
             gnQSCPtnVer_Spy);
} catch (...) {
  // Out of memory for a version text: the values stay as they were.
}

void ResetQSCInfo() {
  DebugTrace(5, u"[ResetQSCInfo] Reset QSC info as 0-0");
  if (HKEY h = CreateMisc()) {
    SetAnsiString(h, "QSC-Ver", "");
    SetDword(h, u"QSCPatternVer", 0);
    RegCloseKey(h);
  }
}

void QuitQSCLIB() {
  if (!g_bQSCInitialized) {
    DebugTrace(5, u"[QuitQSCLIB] QSC is not initialized!!");
    return;
  }
  g_bQSCInitialized = FALSE;
  {
    std::lock_guard context(g_sharedContextLock);
    if (g_hQSCContext) {
      DebugTrace(5, u"[QuitQSCLIB] Context is not NULL!");
      const DWORD r = QSCQuitContext(g_hQSCContext);
      if (r != QSC_OK) DebugTrace(5, u"[QuitQSCLIB] Quit Context fail, error code = %d!!", AsInt(r));
      g_hQSCContext = nullptr;
    } else {
      DebugTrace(5, u"[QuitQSCLIB] Context is invalid");
    }
  }
  const DWORD r = QSCQuitLib();
  if (r != QSC_OK) DebugTrace(5, u"[QuitQSCLIB] Quit Lib fail, error code = %d!!", AsInt(r));
}

int DumpSpyware() {
  std::lock_guard context(g_sharedContextLock);
  const HQSCCONTEXT h = g_hQSCContext;
  DWORD r = QSCSetBoolOption(h, QSC_OPT_FULL_SCAN, FALSE);
  if (r != QSC_OK) DebugTrace(5, u"[DumpSpyware] Set full scan, nRet = %d!!", AsInt(r));
  r = QSCSetIntOption(h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE);
  if (r != QSC_OK) DebugTrace(5, u"[DumpSpyware] Enable spyware pattern, nRet = %d!!", AsInt(r));
  r = QSCSetIntOption(h, QSC_OPT_EXECUTE_MODE, QSC_MODE_LIST_SPYWARE);
  if (r != QSC_OK) DebugTrace(5, u"[DumpSpyware] Set execute mode, nRet = %d!!", AsInt(r));
  r = QSCSetStringOption(h, QSC_OPT_PATTERN_NAME, kSpywarePattern);
  if (r != QSC_OK) DebugTrace(5, u"[DumpSpyware] Set spyware pattern, nRet = %d!!", AsInt(r));
  return AsInt(QSCExecute(h, 1));
}

// ---- Launches ---------------------------------------------------------------------------

bool VerifyQSCBinary() {
  WCHAR path[MAX_PATH];
  if (!GetProgramFolder(path, MAX_PATH)) path[0] = 0;
  StringCchCatW(path, MAX_PATH, u"QSC.EXE");
  char narrow[MAX_PATH];
  WideToAnsi(path, narrow);
  const DWORD r = QSCVerify(narrow);
  WriteRegDword(kStatusSub, u"VerifyQSC", r, TRUE);
  DebugTrace(1, u"[VerifyQSCBinary] QSCVerify() = %d", AsInt(r));
  return r == QSC_OK;
}

void LaunchQSC(DWORD executeType) {
  EnterCriticalSection(&g_csQSCLaunch);
  if (!VerifyQSCBinary()) {
    DebugTrace(1, u"[LaunchQSC] Invalid QSC binary file");
  } else if (!g_bQSCInitialized) {
    DebugTrace(1, u"[LaunchQSC] QSC Init is fail, QSC thread is droped...");
  } else {
    DebugTrace(1, u"[LaunchQSC] QSC thread is launching...");
    // A service worker: the final clean-up waits for the run before it takes down the trace
    // and the locks the thread uses.
    HANDLE h = CreateServiceWorker(ExecuteQSCThread, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(executeType)),
                                   nullptr);
    if (h) {
      CloseHandle(h);
      DebugTrace(1, u"CreateThread(QSC) success. dwExecuteType = 0x%x", executeType);
    } else {
      DebugTrace(1, u"CreateThread(QSC) failed. Error = %d", GetLastError());
    }
  }
  LeaveCriticalSection(&g_csQSCLaunch);
}

QSCExitFlags MapQSCExitCode(int exitCode) {
  QSCExitFlags f{0, 0, 0};
  if (exitCode == QSC_EXIT_NEED_REBOOT) {
    f.dwNeedReboot = 1;
  } else if (exitCode == QSC_EXIT_NEED_RECLEAN) {
    f.dwNeedReClean = 1;
  } else {
    for (int failure : QSC_EXIT_FAILURES)
      if (exitCode == failure) f.dwException = 1;
  }
  return f;
}

int AddQSCSpywareExclusions(HQSCCONTEXT context) try {
  CSpywareCleanSetting settings;
  DWORD r = 0;
  bool any = false;
  if (!settings.get_EnableExclusionFlag()) return 0;
  const std::u16string names =
      ReadSpywareString([&](LPWSTR b, DWORD cb) { return settings.get_ExclusionList(b, cb); });
  AddExclusionParts(context, names, &r, &any);
  if (settings.get_EnableCookieExclusion()) {
    for (DWORD n : CookieExclusionNumbers(settings.get_CookieExclusionCount())) {
      const std::u16string cookies =
          ReadSpywareString([&](LPWSTR b, DWORD cb) { return settings.get_CookieExclusion(n, b, cb); });
      AddExclusionParts(context, cookies, &r, &any);
    }
  }
  return any ? AsInt(r) : 0;
} catch (...) {
  return AsInt(QSC_E_FAIL);  // out of memory: the names read so far are set
}

int ExecuteQSCbyPtn(int mode) {
  HQSCCONTEXT context = nullptr;
  DWORD r = QSCInitContext(&context, 0);
  if (r != QSC_OK) return AsInt(r);
  r = QSCSetIntOption(context, QSC_OPT_EXECUTE_MODE, QSC_MODE_CLEAN);
  DebugTrace(5, u"[ExecuteQSCbyPtn] Set execute mode, nRet = %d", AsInt(r));
  if (mode == 2) {
    r = QSCSetBoolOption(context, QSC_OPT_FULL_SCAN, FALSE);
    DebugTrace(5, u"[ExecuteQSCbyPtn] Set full scan, nRet = %d", AsInt(r));
    r = QSCSetIntOption(context, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE);
    DebugTrace(5, u"[ExecuteQSCbyPtn] Enable spyware pattern, nRet = %d", AsInt(r));
    r = QSCSetStringOption(context, QSC_OPT_PATTERN_NAME, kSpywarePattern);
    DebugTrace(5, u"[ExecuteQSCbyPtn] Set spyware pattern, nRet = %d", AsInt(r));
    AddQSCSpywareExclusions(context);
  } else {
    r = QSCSetStringOption(context, QSC_OPT_PATTERN_NAME, kCleanPattern);
    DebugTrace(5, u"[ExecuteQSCbyPtn] Set qsc pattern, nRet = %d", AsInt(r));
  }
  const int n = AsInt(QSCExecute(context, 1));
  DebugTrace(5, u"[ExecuteQSCbyPtn] Execute QSC, nRet = %d", n);
  QSCQuitContext(context);
  return n;
}

namespace {

// The runs of a claimed cleanup and their outcome in "QSC Status", up to "Status" = 0. True
// when a run reported that a reboot is needed.
bool RunAndRecord(DWORD type, bool spy) {
  QSCExitFlags spyFlags{0, 0, 0};
  if (spy) {
    WriteRegDword(kStatusSub, u"Status", 2, TRUE);
    spyFlags = MapQSCExitCode(ExecuteQSCbyPtn(2));
  }
  QSCExitFlags flags{0, 0, 0};
  if (type & kQSCVirusClean) {
    DWORD spyCount = 0;
    if (spy) {
      spyCount = ReadRegDword(kStatusSub, u"VirusCount");
      if (!spyFlags.dwNeedReboot && ReadRegDword(kStatusSub, u"NeedReboot") == 1) spyFlags.dwNeedReboot = 1;
      if (!spyFlags.dwNeedReClean && ReadRegDword(kStatusSub, u"NeedReClean") == 1) spyFlags.dwNeedReClean = 1;
    }
    WriteRegDword(kStatusSub, u"Status", 1, TRUE);
    flags = MapQSCExitCode(ExecuteQSCbyPtn(1));
    if (spy) {
      WriteRegDword(kStatusSub, u"VirusCount", spyCount + ReadRegDword(kStatusSub, u"VirusCount"), TRUE);
      flags.dwNeedReboot = (flags.dwNeedReboot || spyFlags.dwNeedReboot) ? 1 : 0;
      flags.dwNeedReClean = (flags.dwNeedReClean || spyFlags.dwNeedReClean) ? 1 : 0;
      if (!flags.dwException) flags.dwException = spyFlags.dwException;
    }
  }

  WriteRegDword(kStatusSub, u"NeedReboot", flags.dwNeedReboot, FALSE);
  WriteRegDword(kStatusSub, u"NeedReClean", flags.dwNeedReClean, FALSE);
  WriteRegDword(kStatusSub, u"RunTick", GetTickCount(), FALSE);
  WriteRegDword(kStatusSub, u"Exception", flags.dwException, FALSE);
  WriteRegDword(kStatusSub, u"Status", 0, FALSE);
  return flags.dwNeedReboot || spyFlags.dwNeedReboot;
}

// The reboot notice, once per boot: the volatile key exists from the first notice to the
// next boot.
void SendRebootNoticeOnce() {
  HKEY h = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kQSCSendLogOnceKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &h, &disposition) != ERROR_SUCCESS)
    return;
  if (disposition == REG_CREATED_NEW_KEY) {
    SetDword(h, u"AlreadySent", 1);
    g_bAlreadySentNeedRebootLog = TRUE;
    SendRebootSpecialLog();
  }
  RegCloseKey(h);
}

}  // namespace

DWORD WINAPI ExecuteQSCThread(LPVOID param) {
  const DWORD type = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(param));
  const bool spy = (type & kQSCSpywareClean) && CSpywareCleanSetting().get_EnableCleanFlag();

  DWORD status = 0;
  if (!ClaimRun(&status)) {
    DebugTrace(1, u"[ExecuteQSCThread] QSC is running (status = %d), skip it.", status);
    return 0;
  }
  bool reboot = false;
  try {
    reboot = RunAndRecord(type, spy);
  } catch (...) {
    // Out of memory in the middle of a run: no status stays behind that would stop every
    // later run.
    WriteRegDword(kStatusSub, u"Status", 0, TRUE);
  }
  ReleaseRun();
  if (reboot) SendRebootNoticeOnce();
  return 0;
}

// ---- Request threads --------------------------------------------------------------------

DWORD WINAPI TimerThread(LPVOID) {
  DebugTrace(1, u"==>TimerThread(LPVOID lpdwParam).");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"VNCE_ORVIK_TIMERTHREAD_MUTEX");
  const DWORD mutexError = GetLastError();
  if (!mutex || mutexError == ERROR_ALREADY_EXISTS) {
    DebugTrace(1, u"<==TimerThread(LPVOID lpdwParam). Thread failed(%d)", mutexError);
    if (mutex) CloseHandle(mutex);
    return 0;
  }
  DWORD last = GetTickCount();
  DWORD formats = last;
  DWORD r;
  while ((r = WaitForSingleObject(hServDoneEvent.load(), 2000)) == WAIT_TIMEOUT) {
    const DWORD now = GetTickCount();
    if (now - last > kTimerPeriodMs) {
      DebugTrace(1, u"[TimerThread] Check QSC time interval, in every 30 secs(%d-%d)", now, last);
      DWORD type = 0;
      if (g_bQSCVirusPending.exchange(FALSE)) type = kQSCVirusClean;
      if (g_bQSCSpywarePending.exchange(FALSE)) type += kQSCSpywareClean;
      if (type != 0) {
        LaunchQSC(type);
        DebugTrace(1, u"[TimerThread] LaunchQSC()");
      }
      last = now;
    }
    if (GetTickCount() - formats > kFormatPeriodMs) {
      // At most 260 bytes each; one more character stays zero as the terminator.
      WCHAR date[MAX_PATH / 2 + 1] = {};
      WCHAR time[MAX_PATH / 2 + 1] = {};
      ReadRegValue(nullptr, u"LocaleDateFmt", date, MAX_PATH);
      ReadRegValue(nullptr, u"LocaleTimeFmt", time, MAX_PATH);
      _qxSetDateFormatW(date);
      _qxSetTimeFormatW(time);
      formats = now;
    }
  }
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  DebugTrace(1, u"<==TimerThread(LPVOID lpdwParam). dwErr = %d", r);
  return 0;
}

DWORD WINAPI WaitForQSCLaunchEventThread(LPVOID) {
  const bool global = IsWinNT() && IsWinXPOrLater();
  DebugTrace(1, global ? u"[WaitForQSCLaunchEventThread] Create QSC Launching Global Event"
                       : u"[WaitForQSCLaunchEventThread] Create QSC Launching Event");
  HANDLE launch = CreateGlobalEvent(global ? u"Global\\VtaQSCLaunch" : u"VtaQSCLaunch", TRUE, FALSE);
  if (!launch) {
    DebugTrace(1, u"[WaitForQSCLaunchEventThread] QSC Launching Event failed, error = %d", GetLastError());
    return 0;
  }
  g_hQSCLaunchEvent = launch;
  const HANDLE handles[2] = {launch, hServDoneEvent.load()};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    DebugTrace(1, u"[WaitForQSCLaunchEventThread] QSC Launching Event signaled, ret = %d", r);
    // A failed wait would fail again at once: it ends the thread as the stop does.
    if (r != WAIT_OBJECT_0) break;
    LaunchQSC(kQSCFullClean);
    ResetEvent(launch);
  }
  DebugTrace(1, u"[WaitForQSCLaunchEventThread] got service stop event.");
  return 0;
}
