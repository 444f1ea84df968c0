// Installation and removal of the kernel drivers: the driver services are created and started
// through the service control manager (engine, then pre-filter, then filter), waited for
// within one time budget per routine, and stopped filter first. The XP family replaces the
// NT family's filter on a machine that still has it.
#include "driver/install.h"

#include <string>
#include <vector>

#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

// Each start routine describes its drivers in DriverDesc records and passes them in dependency
// order to EnsureDriverRunning, which either starts a service that is already registered or
// creates and starts a new one. A StartRun carries the manager handle, the opened service handles
// and the remaining wait time from one driver to the next. The Outcome returned for a driver
// decides whether the next one is tried, and nearly every path then ends in FinishStart. Both stop
// routines are one shared loop under different trace tags. The XP start routine calls the NT stop
// routine when it has to replace the old filter.
constexpr const WCHAR* kNtStartTag = u"[qxntStartKernelDrivers]";
constexpr const WCHAR* kXpStartTag = u"[qxxpStartKernelDrivers]";
constexpr const WCHAR* kNtStopTag = u"[qxntStopKernelDrivers]";
constexpr const WCHAR* kXpStopTag = u"[qxxpStopKernelDrivers]";

constexpr const WCHAR* kNtGroup = u"Extended Base";
constexpr const WCHAR* kXpGroup = u"FSFilter Anti-Virus";
constexpr const WCHAR* kPreFilterKey = u"SYSTEM\\CurrentControlSet\\Services\\QxPreFilter";

// Only the polling loops draw on these budgets. The fixed Sleep after a start or stop request is
// not charged, so a routine can last somewhat longer than its budget.
constexpr int kStartBudgetMs = 60000;
constexpr int kStopBudgetMs = 30000;
// The longest list built here is "ZuviNt", NUL, "QxPreFilter", NUL and the closing NUL: 6 + 1 + 11
// + 1 + 1 = 20 characters.
constexpr size_t kDependencyChars = 32;

// Every message of a routine begins with its tag and a blank.
template <class... Args>
void Trace(int level, const WCHAR* tag, const WCHAR* text, Args... args) {
  // The tag becomes part of the format string, so it must not contain a percent sign. The
  // arguments were evaluated before this call, so a GetLastError() among them is read before this
  // allocation could change the value.
  std::u16string format = std::u16string(tag) + u" " + text;
  DebugTrace(level, format.c_str(), args...);
}

enum class Role { Engine, PreFilter, Filter };

// The record only borrows its strings. A dependency list built in a local buffer has to outlive
// the EnsureDriverRunning call that uses it.
struct DriverDesc {
  const WCHAR* name;
  const WCHAR* display;
  const WCHAR* image;  // file name in the program folder
  const WCHAR* group;
  const WCHAR* dependencies;  // double-NUL list, or null
  Role role;
};

// The program folder (always with its trailing backslash) followed by a file name, cut to fit.
void FolderPath(const WCHAR* file, WCHAR (&out)[MAX_PATH], const WCHAR* prefix = u"") {
  StringCchPrintfW(out, MAX_PATH, u"%s%s%s", prefix, g_szProgramFolder, file);
}

// A double-NUL-terminated list of names in a buffer of kDependencyChars characters.
void BuildDependencies(std::initializer_list<const WCHAR*> names, WCHAR (&out)[kDependencyChars]) {
  size_t at = 0;
  for (auto& c : out) c = 0;
  for (const WCHAR* n : names) {
    // The last two characters are never written, so the zero fill ends even a list that was cut
    // short. For the single name "ZuviNt" the letters take 0 to 5, its NUL is at 6, and the zero
    // at 7 closes the list.
    for (; *n && at + 2 < kDependencyChars; ++n) out[at++] = *n;
    if (at + 2 >= kDependencyChars) break;
    out[at++] = 0;
  }
}

// Asks only for the query right and closes the handle again, so callers reopen the service with
// the rights they need. False means that the open failed, whatever the reason.
bool ServiceExists(SC_HANDLE scm, const WCHAR* name) {
  SC_HANDLE h = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
  if (!h) return false;
  CloseServiceHandle(h);
  return true;
}

void SetDword(HKEY key, const WCHAR* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetString(HKEY key, const WCHAR* name, DWORD type, const WCHAR* text) {
  // The registry takes a size in bytes and expects the terminator to be counted: "QxFilter" gives
  // (8 + 1) * 2 = 18.
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text), DWORD((lstrlenW(text) + 1) * sizeof(WCHAR)));
}

// Parameters of a driver the routine has itself created and started; failures are ignored.
void SetDriverParameters(Role role) {
  // Every role but Engine selects the filter's key, so the caller must not pass PreFilter.
  const WCHAR* path = role == Role::Engine ? u"SYSTEM\\CurrentControlSet\\Services\\ZuviNt\\Parameters"
                                           : u"SYSTEM\\CurrentControlSet\\Services\\qxFilter\\Parameters";
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS)
    return;
  if (role == Role::Engine) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    SetDword(key, u"AllocationGranularity", info.dwAllocationGranularity);
  } else {
    SetDword(key, u"DebugLogFlags", 0);
    SetDword(key, u"LocalCH", 1);
  }
  RegCloseKey(key);
}

// Runs in the closing step of the start routines, even when a driver failed. The key is created if
// it is not there yet.
void RecordProgramFolder() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                      nullptr, &key, &disposition) != ERROR_SUCCESS)
    return;
  SetString(key, u"ZuviNTHome", REG_SZ, g_szProgramFolder);
  RegCloseKey(key);
}

// One start routine's run: its tag, the manager, the handles it opened, the shared budget.
struct StartRun {
  const WCHAR* tag;
  SC_HANDLE scm = nullptr;
  std::vector<SC_HANDLE> handles;
  int budget = kStartBudgetMs;

  // A null handle is passed through without being stored, so the caller can wrap the open or
  // create call directly and still test its result.
  SC_HANDLE Keep(SC_HANDLE h) {
    if (h) handles.push_back(h);
    return h;
  }
  // Clearing the list and the manager handle makes a second call harmless. Handles stay open until
  // here, including those of drivers that are already running.
  void CloseAll() {
    for (SC_HANDLE h : handles) CloseServiceHandle(h);
    handles.clear();
    if (scm) CloseServiceHandle(scm);
    scm = nullptr;
  }
};

enum class Outcome {
  Next,         // go on with the next driver
  EndRoutine,   // to the routine's closing step
  ReturnAtOnce  // the NT start routine's engine failures: close and return 0
};

// Brings one driver up. early_engine_return: the NT routine's engine, whose open, creation
// and first start failures return at once.
Outcome EnsureDriverRunning(StartRun& run, const DriverDesc& d, bool early_engine_return) {
  const WCHAR* tag = run.tag;
  // Affects trace levels only; the control flow is the same for all roles.
  const bool filter = d.role == Role::Filter;
  WCHAR image[MAX_PATH];
  FolderPath(d.image, image);
  if (ServiceExists(run.scm, d.name)) {
    Trace(8, tag, u"%s had been created !", d.name);
    SC_HANDLE h = run.Keep(OpenServiceW(run.scm, d.name, SERVICE_ALL_ACCESS));
    if (!h) {
      Trace(1, tag, u"OpenService %s Fail: return %d", d.name, GetLastError());
      return early_engine_return ? Outcome::ReturnAtOnce : Outcome::EndRoutine;
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h, &status)) {
      Trace(1, tag, u"QueryServiceStatus Fail: return %d", GetLastError());
      // From here on a failure on an existing service goes to the closing step even for the NT
      // engine, so that routine still records the program folder and returns 1.
      return Outcome::EndRoutine;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) return Outcome::Next;
    Trace(filter ? 1 : 5, tag, u"Service isn't running, call StartService to start");
    if (!StartServiceW(h, 0, nullptr)) {
      Trace(1, tag, u"StartService Fail: return %d", GetLastError());
      return Outcome::EndRoutine;
    }
    Sleep(1000);
    Trace(9, tag, u"Wait start to complete, time out %d seconds", run.budget / 1000);
    // The budget is shared by all drivers of the run: if the engine needs 20 polls, 60000 - 20 *
    // 1000 leaves 40000 ms for the rest. With nothing left the loop is skipped, and status still
    // holds the state read before the start request.
    while (run.budget > 0) {
      if (!QueryServiceStatus(h, &status)) break;
      if (status.dwCurrentState == SERVICE_RUNNING) break;
      Sleep(1000);
      run.budget -= 1000;
      Trace(9, tag, u"Service not started yet, time out left %d seconds", run.budget / 1000);
    }
    if (status.dwCurrentState == SERVICE_RUNNING)
      Trace(filter ? 9 : 6, tag, u"Service started, time out left %d seconds", run.budget / 1000);
    else
      Trace(filter ? 1 : 4, tag, u"Service can't be started after %d seconds", kStartBudgetMs / 1000);
    // Running out of time does not count as a failure: the next driver is still attempted.
    return Outcome::Next;
  }

  DWORD tag_id = 0;
  // The group, the image path and the dependencies take effect only on creation; the branch above
  // leaves an existing service's configuration as it is. The load-order tag is requested for the
  // engine alone.
  SC_HANDLE h = run.Keep(CreateServiceW(run.scm, d.name, d.display, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image, d.group,
                                        d.role == Role::Engine ? &tag_id : nullptr, d.dependencies, nullptr, nullptr));
  if (!h) {
    Trace(1, tag, u"CreateService Failed (%s), Error %d !", image, GetLastError());
    return early_engine_return ? Outcome::ReturnAtOnce : Outcome::EndRoutine;
  }
  Trace(9, tag, u"CreateService -- (%s) successfully.", d.name);
  // A service that was created but does not start stays registered, so the next run finds it and
  // takes the branch for existing services.
  if (!StartServiceW(h, 0, nullptr)) {
    Trace(1, tag, u"Start Service Failed (%s) !, Error = %d", d.name, GetLastError());
    return early_engine_return ? Outcome::ReturnAtOnce : Outcome::EndRoutine;
  }
  Trace(9, tag, u"Start Service -- (%s) successfully.", d.name);
  Sleep(500);
  if (d.role != Role::PreFilter) SetDriverParameters(d.role);
  return Outcome::Next;  // no wait: the driver is assumed to be coming up
}

// The closing step of a start routine.
int FinishStart(StartRun& run, const WCHAR* ok_message) {
  // Also reached after a driver failure, which has been traced by then. The return value 1
  // therefore says that the routine got this far, not that every driver is running.
  run.CloseAll();
  RecordProgramFolder();
  DebugTrace(6, ok_message);
  return 1;
}

int StopKernelDrivers(const WCHAR* tag, const WCHAR* ok_message) {
  int result = 0;
  SC_HANDLE scm = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CREATE_SERVICE);
  if (!scm) {
    Trace(1, tag, u"OpenSCManager Failed! Error = %d", GetLastError());
    return 0;
  }
  std::vector<SC_HANDLE> handles;
  // Must run exactly once on each way out, because it closes the manager handle without clearing
  // it.
  auto close_all = [&] {
    for (SC_HANDLE h : handles) CloseServiceHandle(h);
    handles.clear();
    CloseServiceHandle(scm);
  };
  int budget = kStopBudgetMs;
  for (int i = 0; i < 2; ++i) {
    // The filter is registered as depending on the engine, and the service control manager refuses
    // to stop a service while a dependent one is running.
    const bool engine = i == 1;  // filter first, then engine
    const WCHAR* name = engine ? kEngineService : kFilterService;
    SC_HANDLE h = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
    if (!h) {
      Trace(1, tag, u"OpenService (%s) Failed, Error = %d !", name, GetLastError());
      close_all();
      return 0;
    }
    handles.push_back(h);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h, &status)) {
      Trace(1, tag, u"QueryServiceStatus (%s) Failed, Error = %d !", name, GetLastError());
      close_all();
      return 0;
    }
    // A service that is already stopped costs no waiting time. For the engine it also leaves the
    // result at 0, since 1 is set only after a stop requested here.
    if (status.dwCurrentState == SERVICE_STOPPED) continue;
    Trace(9, tag, u"Service isn't stoped, call StopService to stop");
    if (!ControlService(h, SERVICE_CONTROL_STOP, &status)) {
      Trace(1, tag, u"ControlService (%s) Failed, Error = %d !", name, GetLastError());
      break;  // the engine is left alone
    }
    Sleep(500);
    Trace(9, tag, u"Wait stop to complete, time out %d seconds", budget / 1000);
    // Up to 30000 / 500 = 60 polls, shared by both services. If the filter used them all, the
    // engine is still told to stop, but it counts as stopped only if ControlService itself already
    // reported that state.
    while (budget > 0) {
      if (!QueryServiceStatus(h, &status)) break;
      if (status.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(500);
      budget -= 500;
      Trace(9, tag, u"Service not stop yet, time out left %d seconds", budget / 1000);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      Trace(9, tag, u"Service stopped, time out left %d seconds", budget / 1000);
      if (engine) result = 1;
    }
  }
  close_all();
  DebugTrace(8, ok_message);
  return result;
}

}  // namespace

int qxntStartKernelDrivers() {
  WCHAR dependencies[kDependencyChars];
  BuildDependencies({kEngineService}, dependencies);
  DebugTrace(5, u"[qxntStartKernelDrivers] szDependency = %s", dependencies);
  StartRun run{kNtStartTag};
  run.scm = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CREATE_SERVICE);
  if (!run.scm) {
    DebugTrace(1, u"[qxntStartKernelDrivers] OpenSCManager Failed (%s) ! Error = %d", kEngineService, GetLastError());
    return 0;
  }
  const DriverDesc engine{kEngineService, u"Quolvex ZUVI NT", u"ZuviNt.sys", kNtGroup, nullptr, Role::Engine};
  const DriverDesc filter{kFilterService, u"Quolvex Filter", u"QxFilter.sys", kNtGroup, dependencies, Role::Filter};
  Outcome o = EnsureDriverRunning(run, engine, true);
  if (o == Outcome::ReturnAtOnce) {
    run.CloseAll();
    return 0;
  }
  // The filter's outcome is not needed, because the closing step follows either way. An engine
  // that timed out also yields Next, so the filter is tried then too.
  if (o == Outcome::Next) EnsureDriverRunning(run, filter, false);
  return FinishStart(run, u"[qxntStartKernelDrivers::Install] Everything is OK.");
}

int qxxpStartKernelDrivers() {
  StartRun run{kXpStartTag};
  run.scm = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ALL_ACCESS);
  if (!run.scm) {
    DebugTrace(1, u"[qxxpStartKernelDrivers] OpenSCManager Failed (%s) ! Error = %d", kEngineService, GetLastError());
    return 0;
  }
  const WCHAR* done = u"[qxxpStartKernelDrivers::Install] Everything is OK.";
  // Migration from the NT family: its filter goes, its engine joins the XP group.
  if (!ServiceExists(run.scm, kPreFilterService) && ServiceExists(run.scm, kFilterService)) {
    // The old filter has to be stopped before it is deleted, since a running service is only
    // marked for deletion. A result of 0 ends the routine before any service is deleted or
    // created.
    if (!qxntStopKernelDrivers()) {
      DebugTrace(1, u"[qxxpStartKernelDrivers] Stop old kernel drivers failed");
      return FinishStart(run, done);
    }
    SC_HANDLE old_filter = OpenServiceW(run.scm, kFilterService, SERVICE_ALL_ACCESS);
    if (!old_filter || !DeleteService(old_filter)) {
      DebugTrace(1, u"[qxxpStartKernelDrivers] OpenService Failed (%s) ! Error = %d", kFilterService, GetLastError());
      if (old_filter) CloseServiceHandle(old_filter);
      return FinishStart(run, done);
    }
    // Closed at once: the stopped service is then removed, and the new filter service of
    // the same name can be created below.
    CloseServiceHandle(old_filter);
    if (ServiceExists(run.scm, kEngineService)) {
      SC_HANDLE engine = run.Keep(OpenServiceW(run.scm, kEngineService, SERVICE_CHANGE_CONFIG));
      if (!engine) {
        DebugTrace(1, u"[qxxpStartKernelDrivers] OpenService Failed (%s) ! Error = %d", kEngineService, GetLastError());
        return FinishStart(run, done);
      }
      // Changes only the load-order group; SERVICE_NO_CHANGE and the null arguments keep
      // everything else. It is needed because EnsureDriverRunning applies a descriptor's group
      // only to services it creates.
      if (!ChangeServiceConfigW(engine, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, kXpGroup,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
        DebugTrace(1, u"[qxxpStartKernelDrivers] ChangeServiceConfig Failed (%s) ! Error = %d", kEngineService,
                   GetLastError());
        return FinishStart(run, done);
      }
    }
  }
  const DriverDesc engine{kEngineService, u"Quolvex ZUVI NT", u"ZuviNt.sys", kXpGroup, nullptr, Role::Engine};
  // After a migration the engine exists but is stopped, so this call restarts it. Any outcome but
  // Next skips the remaining drivers, as the filter depends on both the engine and the pre-filter.
  if (EnsureDriverRunning(run, engine, false) != Outcome::Next) return FinishStart(run, done);

  const DriverDesc prefilter{kPreFilterService, u"Quolvex PreFilter", u"QxPreFlt.sys", kXpGroup, nullptr,
                             Role::PreFilter};
  if (ServiceExists(run.scm, kPreFilterService)) SetupPreFilterRegistry();
  if (EnsureDriverRunning(run, prefilter, false) != Outcome::Next) return FinishStart(run, done);

  WCHAR dependencies[kDependencyChars];
  BuildDependencies({kEngineService, kPreFilterService}, dependencies);
  // The %s stops at the first NUL, so the trace shows only the first name of the list.
  DebugTrace(5, u"[qxxpStartKernelDrivers] szDependency = %s", dependencies);
  const DriverDesc filter{kFilterService, u"Quolvex Filter", u"QxXPFlt.sys", kXpGroup, dependencies, Role::Filter};
  EnsureDriverRunning(run, filter, false);
  return FinishStart(run, done);
}

int qxntStopKernelDrivers() {
  return StopKernelDrivers(kNtStopTag, u"[qxntStopKernelDrivers ::Uninstall] Everything is OK.");
}

// Differs from the NT routine only in its trace texts. It handles the same two services and does
// not stop the pre-filter.
int qxxpStopKernelDrivers() {
  return StopKernelDrivers(kXpStopTag, u"[qxxpStopKernelDrivers ::Uninstall] Everything is OK.");
}

void SetupPreFilterRegistry() {
  HKEY key = nullptr;
  // A key that opens is left untouched, so existing settings are never overwritten.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPreFilterKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return;
  }
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPreFilterKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                      &disposition) == ERROR_SUCCESS) {
    WCHAR image[MAX_PATH];
    FolderPath(u"QxPreFlt.sys", image, u"\\??\\");
    SetString(key, u"DisplayName", REG_SZ, u"Quolvex PreFilter");
    SetDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
    SetString(key, u"Group", REG_SZ, kXpGroup);
    SetString(key, u"ImagePath", REG_EXPAND_SZ, image);
    SetDword(key, u"Start", SERVICE_AUTO_START);
    SetDword(key, u"Type", SERVICE_KERNEL_DRIVER);
    // The version text of the pre-filter's image, from its first translation.
    WCHAR file[MAX_PATH];
    FolderPath(u"QxPreFlt.sys", file);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(file, &handle);
    // Zero means that the image is missing or has no version resource; the Version value is then
    // left out and the set-up goes on.
    if (size) {
      std::vector<BYTE> block(size);
      // This pointer and the text pointer below will point into block, which must stay alive until
      // the version has been copied.
      WORD* translation = nullptr;
      UINT length = 0;
      if (GetFileVersionInfoW(file, 0, size, block.data()) &&
          VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                         &length) &&
          translation && length >= 2 * sizeof(WORD)) {
        WCHAR query[64];
        // Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904B0\FileVersion, 36
        // characters plus the terminator, well within the 64.
        StringCchPrintfW(query, 64, u"\\StringFileInfo\\%04hX%04hX\\FileVersion", translation[0], translation[1]);
        WCHAR* text = nullptr;
        UINT chars = 0;
        if (VerQueryValueW(block.data(), query, reinterpret_cast<LPVOID*>(&text), &chars) && text && chars) {
          WCHAR version[MAX_PATH + 1] = {};
          lstrcpynW(version, text, MAX_PATH + 1);
          SetString(key, u"Version", REG_SZ, version);
        }
      }
    }
    RegCloseKey(key);
  }
  // This key and the ones after it are each created on their own, so a failure at one does not
  // keep the others from being written.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\QxPreFilter\\Instances", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition) == ERROR_SUCCESS) {
    // The Filter Manager uses this value to find the instance subkey, so the text must match the
    // name of the key created next.
    SetString(key, u"DefaultInstance", REG_SZ, u"QxPreFlt Instance");
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                      u"SYSTEM\\CurrentControlSet\\Services\\QxPreFilter\\Instances\\QxPreFlt Instance", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition) == ERROR_SUCCESS) {
    // The Filter Manager expects the altitude as a string, not as a number.
    SetString(key, u"Altitude", REG_SZ, u"32900");
    SetDword(key, u"Flags", 0);
    RegCloseKey(key);
  }
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\QxPreFilter\\Parameters", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition) == ERROR_SUCCESS) {
    SetDword(key, u"EnableMiniFilter", 0);
    RegCloseKey(key);
  }
  // The engine's security descriptor, when it can be read, becomes the pre-filter's.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ZuviNt\\Security", 0, KEY_ALL_ACCESS,
                    &key) == ERROR_SUCCESS) {
    // A descriptor of more than 256 bytes makes the query fail, and nothing is then copied to the
    // pre-filter.
    BYTE security[256];
    DWORD type = 0, bytes = sizeof security;
    LSTATUS read = RegQueryValueExW(key, u"Security", nullptr, &type, security, &bytes);
    RegCloseKey(key);
    if (read == ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\QxPreFilter\\Security", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, &disposition) == ERROR_SUCCESS) {
      // The query has set bytes to the descriptor's real length, so no unused part of the buffer
      // is stored.
      RegSetValueExW(key, u"Security", 0, REG_BINARY, security, bytes);
      RegCloseKey(key);
    }
  }
}
