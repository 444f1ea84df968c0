// Outbreak prevention (see opp.h). The watcher's state (the saved policy, its callbacks, its
// stop and done events and its thread) lives in one record per watcher, shared by the watcher
// and the request path; the request path replaces or ends a watcher through its stop and done
// events. Each record owns its handles until both sides have let it go, so a watcher that did
// not end within its bound never touches a handle that was closed under it.
#include "companion/opp.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "companion/opp_policy.h"
#include "config/realtime_config.h"
#include "config/reg_watch.h"
#include "driver/iot.h"
#include "driver/zuvint_setting.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

typedef void(WINAPI* PFN_SetOppEngFunNT)(OppEngineCallback callback);
typedef int(WINAPI* PFN_ApplyReVav)(LPCSTR iniPath, LPCSTR section, LPCSTR trustPort);
typedef int(WINAPI* PFN_SetDWPatternPath)(LPCSTR folder);

constexpr size_t kPathBytes = 1024;
constexpr size_t kSectionBytes = 255;
constexpr size_t kTimeTextBytes = 32;

struct Watch {
  std::string ini, section, engine;
  OppStatusCallback status = nullptr;
  OppEngineCallback engineCallback = nullptr;
  bool timed = false;  // duration and issue time were readable
  long long duration = 0, issue = 0;
  HANDLE stop = nullptr, done = nullptr, thread = nullptr;
  std::atomic<bool> switchingOff{false};
  ~Watch() {
    for (HANDLE h : {stop, done, thread})
      if (h) CloseHandle(h);
  }
};

// The newest watcher and its lock. Never destroyed: a watcher may still run while the process
// ends (the service's stop leaves it alone).
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<Watch>& g_watch = *new std::shared_ptr<Watch>;
std::atomic<int> g_watchers{0};  // watcher threads that have not set their done event

bool Running(const std::shared_ptr<Watch>& w) {
  return w && w->thread && WaitForSingleObject(w->thread, 0) == WAIT_TIMEOUT;
}

// Sets the watcher's stop event and waits (bounded) for its done event.
void EndWatch(const std::shared_ptr<Watch>& w) {
  SetEvent(w->stop);
  WaitForSingleObject(w->done, kOppWatcherWaitMs);
}

bool Expired(const Watch& w) { return w.timed && OppNowMinutes() - w.issue >= w.duration; }

void Report(OppStatusCallback status, LONG code) {
  if (status) status(&code);
}

// Duration in hours as decimal text (blanks around it allowed), in minutes.
bool DurationMinutes(const char* text, long long* minutes) {
  while (*text == ' ' || *text == '\t') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* end = nullptr;
  long long hours = std::strtoll(text, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end || hours < 0 || hours > 100000000LL) return false;
  *minutes = hours * 60;
  return true;
}

long long TmMinutes(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = 0;  // daylight saving not applied
  return static_cast<long long>(std::mktime(&tm)) / 60;
}

DWORD WINAPI WatcherThread(LPVOID parameter) {
  std::unique_ptr<std::shared_ptr<Watch>> hold(static_cast<std::shared_ptr<Watch>*>(parameter));
  Watch& w = **hold;
  ResetEvent(w.done);
  for (;;) {
    if (WaitForSingleObject(w.stop, kOppCheckMs) != WAIT_TIMEOUT) break;
    if (!Expired(w)) continue;
    w.switchingOff = true;
    if (GetFileAttributesA(w.ini.c_str()) != INVALID_FILE_ATTRIBUTES) {
      WritePrivateProfileStringA(w.section.c_str(), "Enable", "0", w.ini.c_str());
      if (OppRunPolicy(w.ini.c_str(), w.section.c_str(), w.engine.c_str(), nullptr, w.status, w.engineCallback) == 1)
        Report(w.status, kOppStatusSwitchedOff);
    }
    break;
  }
  --g_watchers;  // before the done event: whoever waited for it sees the count without it
  SetEvent(w.done);
  return 0;
}

// Step 8.2: a watcher for the policy just applied, in place of the one before.
void StartWatcher(LPCSTR ini, LPCSTR section, LPCSTR engine, OppStatusCallback status, OppEngineCallback callback,
                  bool timed, long long duration, long long issue) {
  std::shared_ptr<Watch> old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    old = g_watch;
  }
  if (Running(old)) EndWatch(old);
  auto w = std::make_shared<Watch>();
  w->ini.assign(ini, strnlen(ini, kPathBytes - 1));
  w->section.assign(section, strnlen(section, kSectionBytes - 1));
  w->engine.assign(engine, strnlen(engine, kPathBytes - 1));
  w->status = status;
  w->engineCallback = callback;
  w->timed = timed;
  w->duration = duration;
  w->issue = issue;
  w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->done || !w->stop) {
    Report(status, 1);
    return;
  }
  auto* parameter = new std::shared_ptr<Watch>(w);
  ++g_watchers;
  w->thread = CreateThread(nullptr, 0, WatcherThread, parameter, 0, nullptr);
  if (!w->thread) {
    --g_watchers;
    delete parameter;
    Report(status, 1);
    return;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_watch = w;
}

}  // namespace

bool OppIssueMinutes(const char* text, long long* minutes) {
  if (!text) return false;
  long long n[5] = {};
  int found = 0;
  const char* p = text;
  while (*p && found < 5) {
    while (*p == ' ' || *p == '-' || *p == ':') ++p;
    if (!*p) break;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      if (v < 100000) v = v * 10 + (*p - '0');
      ++p;
    }
    if (*p && *p != ' ' && *p != '-' && *p != ':') return false;
    n[found++] = v;
  }
  if (found < 5) return false;
  *minutes = TmMinutes(int(n[0]), int(n[1]), int(n[2]), int(n[3]), int(n[4]));
  return true;
}

long long OppNowMinutes() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return TmMinutes(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
}

int OppWatcherThreads() { return g_watchers.load(); }

bool OppStopWatcher(DWORD timeoutMs) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    w = g_watch;
  }
  if (Running(w)) {
    SetEvent(w->stop);
    WaitForSingleObject(w->thread, timeoutMs);
  }
  return !Running(w);
}

void WINAPI CheckTimeOutAndReportStatus(LONG* status) {
  const LONG code = status ? *status : 0;
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, kOppAckEvent);
  HANDLE reported = CreateEventW(nullptr, FALSE, FALSE, kOppStatusEvent);
  DebugTrace(1, u"[CheckTimeOutAndReportStatus] dwStatus = %d", code);
  if (ack && reported) {
    WriteRegDword(nullptr, u"OppStatus", static_cast<DWORD>(code), TRUE);
    WriteRegDword(nullptr, u"OppRun", 2, TRUE);
    SetEvent(reported);
    WaitForSingleObject(ack, kOppAckWaitMs);
  } else {
    DebugTrace(1, u"[CheckTimeOutAndReportStatus] CreateEvent failed");
  }
  if (ack) CloseHandle(ack);
  if (reported) CloseHandle(reported);
}

INT_PTR WINAPI opp_callback(int operation, INT_PTR parameter) {
  switch (operation) {
    case 1: return IOT_SetMajorTypeAction(0, reinterpret_cast<const TypeActionRecord*>(parameter));
    case 2: return reinterpret_cast<INT_PTR>(IOT_GetPatternFileName());
    case 3: return IOT_DeInitializeManualScanConext(static_cast<DWORD>(parameter));
    case 4: return static_cast<INT_PTR>(IOT_InitializeManualScanConext(reinterpret_cast<IotDetectionCallback>(parameter), 0));
    case 5: return IOT_GetRealDeviceNameForAllDrive(reinterpret_cast<DriveTableEntry*>(parameter));
    case 6: return IOT_StopMonitor();
    default: return 0;
  }
}

int OppRunPolicy(LPCSTR ini, LPCSTR section, LPCSTR engine, LPCSTR port, OppStatusCallback status,
                 OppEngineCallback callback) {
  if (!ini) ini = "";
  if (!section) section = "";
  if (!engine) engine = "";
  // 1. Duration and issue time; a policy without both readable does not expire by time.
  char durationText[kTimeTextBytes] = {}, issueText[kTimeTextBytes] = {};
  GetPrivateProfileStringA(section, "MaxOutbreakDuration", "", durationText, sizeof durationText, ini);
  GetPrivateProfileStringA(section, "IssueTime", "", issueText, sizeof issueText, ini);
  long long duration = 0, issue = 0;
  const bool timed = DurationMinutes(durationText, &duration) && OppIssueMinutes(issueText, &issue);
  const long long now = OppNowMinutes();
  // 2. The file as it is now.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, ini);
  const UINT enable = GetPrivateProfileIntA(section, "Enable", 0, ini);
  // 3. The library, loaded for this request.
  WCHAR path[MAX_PATH];
  StringCchCopyW(path, MAX_PATH, g_szProgramFolder);
  StringCchCatW(path, MAX_PATH, kOppLibrary);
  HMODULE dll = LoadLibraryW(path);
  if (!dll) {
    const LONG error = static_cast<LONG>(GetLastError());
    Report(status, error);
    return error;
  }
  // 4.
  if (auto setEngine = GetProcAs<PFN_SetOppEngFunNT>(dll, "SetOppEngFunNT")) setEngine(callback);
  // 5.
  auto apply = GetProcAs<PFN_ApplyReVav>(dll, "ApplyReVav");
  if (!apply) {
    const LONG error = static_cast<LONG>(GetLastError());
    FreeLibrary(dll);
    Report(status, error);
    return error;
  }
  // 6.
  int result = 0;
  if (auto patternPath = GetProcAs<PFN_SetDWPatternPath>(dll, "SetDWPatternPath")) {
    if (patternPath(engine) == 0) {
      result = kOppPatternPathRefused;
      Report(status, result);
    }
  } else {
    result = static_cast<int>(GetLastError());
    Report(status, result);
  }
  // 7. Expired on arrival: switched off in the file and removed by the library.
  if (timed && now - issue >= duration && enable != 0) {
    WritePrivateProfileStringA(section, "Enable", "0", ini);
    apply(ini, section, port);
    FreeLibrary(dll);
    return kOppExpired;
  }
  // 8.
  const int r = apply(ini, section, port);
  result = r;
  if (r <= 0 && enable == 1) {
    WritePrivateProfileStringA(section, "Enable", "0", ini);
    apply(ini, section, port);
    FreeLibrary(dll);
    return r;
  }
  if (r == 1 && enable == 1) {
    StartWatcher(ini, section, engine, status, callback, timed, duration, issue);
    FreeLibrary(dll);
    return r;
  }
  if (enable == 0) {
    std::shared_ptr<Watch> w;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      w = g_watch;
    }
    if (Running(w) && !w->switchingOff) {
      EndWatch(w);
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_watch == w) g_watch.reset();
    }
  }
  // 9.
  FreeLibrary(dll);
  return result;
}

int DoOpp(LPCWSTR iniPath, LPCWSTR engineFolder, LPCWSTR trustPort) {
  char ini[kPathBytes], engine[kPathBytes], port[kPathBytes];
  WideToAnsi(iniPath ? iniPath : u"", ini);
  WideToAnsi(engineFolder ? engineFolder : u"", engine);
  WideToAnsi(trustPort ? trustPort : u"", port);
  const int rc = OppRunPolicy(ini, kOppSection, engine, port[0] ? port : nullptr, CheckTimeOutAndReportStatus,
                              opp_callback);
  if (RTConfig.dwEnable == 0) {
    const BOOL denyWrite = IsDenyWritePolicyActive();
    if (!IsOppPolicyEnabled() || (rc != kOppExpired && denyWrite)) {
      DebugTrace(1, u"[DoOpp] Turn %s real-time scan.", denyWrite ? u"on" : u"off");
      qxntSetZUVINTSetting();
    }
  }
  return rc;
}
