// Counters, last-infection values, the alert and the session user.
#include "detect/counters.h"

#include <cstring>
#include <mutex>
#include <string>

#include "companion/chronstr.h"
#include "companion/ipc.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

std::mutex g_infectedLock;
std::mutex g_scannedLock;
DWORD g_dwInfected = 0;
DWORD g_dwScanned = 0;
HKEY g_hScannedKey = nullptr;  // under g_scannedLock
std::u16string g_lastScanned;   // under g_scannedLock
bool g_scannedPending = false;  // under g_scannedLock: a count not yet written
ULONGLONG g_scannedWrittenAt = 0;
bool g_scannedEverWritten = false;
HANDLE g_hScannedWake = nullptr;  // auto-reset; the flusher thread lives for the process

LONG SetString(HKEY key, LPCWSTR name, LPCWSTR text) {
  const WCHAR* t = text ? text : u"";
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t), DWORD((lstrlenW(t) + 1) * sizeof(WCHAR)));
}

LONG SetDword(HKEY key, LPCWSTR name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

HKEY OpenMisc(REGSAM access) {
  HKEY h = nullptr;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMiscKey, 0, access, &h) == ERROR_SUCCESS ? h : nullptr;
}

void CopyField(WCHAR* field, size_t maxChars, LPCWSTR text) {
  if (text) StringCchCopyNW(field, maxChars + 1, text, maxChars);
}

// Seconds since 1 January 1970 UTC of the layer's clock.
DWORD UnixSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const ULONGLONG t = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr ULONGLONG kEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
  return t > kEpoch ? DWORD((t - kEpoch) / 10000000ull) : 0;
}

}  // namespace

int ReadScanCounters() {
  HKEY h = OpenMisc(KEY_ALL_ACCESS);
  std::scoped_lock lock(g_infectedLock, g_scannedLock);
  g_dwInfected = g_dwScanned = 0;
  if (g_hScannedKey) RegCloseKey(g_hScannedKey);
  g_hScannedKey = nullptr;
  g_scannedPending = false;
  g_scannedEverWritten = false;
  if (!h) return 0;
  auto read = [h](LPCWSTR name) -> DWORD {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        size != sizeof value)
      return 0;
    return value;
  };
  g_dwInfected = read(u"TotalInfected");
  g_dwScanned = read(u"TotalScanned");
  RegCloseKey(h);
  return 0;
}

DWORD GetInfectedFileCount() {
  std::lock_guard lock(g_infectedLock);
  return g_dwInfected;
}

DWORD GetScannedFileCount() {
  std::lock_guard lock(g_scannedLock);
  return g_dwScanned;
}

void CountInfectedFile(LPCWSTR displayName, LPCWSTR virus, LPCWSTR actionText, const SYSTEMTIME& localTime) {
  WCHAR when[64] = {};
  __qxGetDateTimeStringW_syst(&localTime, when, 64, 0x83);
  when[63] = 0;
  std::lock_guard lock(g_infectedLock);
  ++g_dwInfected;
  HKEY h = OpenMisc(KEY_WRITE);
  if (!h) return;
  SetDword(h, u"TotalInfected", g_dwInfected);
  SetString(h, u"LastInfectedFileName", displayName);
  SetString(h, u"LastInfectedVirusName", virus);
  SetString(h, u"LastInfectedDateTime", when);
  SetString(h, u"LastInfectedAction", actionText);
  RegCloseKey(h);
}

namespace {

// The scanned-file values are written at once when the last write is older than this, else
// by the flusher thread this long after the last write, so a pass over many files costs a few
// registry writes a second instead of one per file.
constexpr ULONGLONG kScannedWriteMs = 500;


// Writes the current total and last name; the key stays open between writes, and is opened
// afresh when a write through it fails (the key was deleted and made again, for example).
void WriteScannedLocked() {
  g_scannedPending = false;
  g_scannedWrittenAt = GetTickCount64();
  g_scannedEverWritten = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!g_hScannedKey) g_hScannedKey = OpenMisc(KEY_WRITE);
    if (!g_hScannedKey) return;
    if (SetDword(g_hScannedKey, u"TotalScanned", g_dwScanned) == ERROR_SUCCESS) {
      SetString(g_hScannedKey, u"LastScannedFileName", g_lastScanned.c_str());
      return;
    }
    RegCloseKey(g_hScannedKey);
    g_hScannedKey = nullptr;
  }
}

DWORD WINAPI ScannedFlusher(LPVOID) {
  for (;;) {
    WaitForSingleObject(g_hScannedWake, INFINITE);
    ULONGLONG due = 0;
    {
      std::lock_guard lock(g_scannedLock);
      due = g_scannedWrittenAt + kScannedWriteMs;
    }
    const ULONGLONG now = GetTickCount64();
    if (due > now) Sleep(DWORD(due - now));
    std::lock_guard lock(g_scannedLock);
    if (g_scannedPending) WriteScannedLocked();
  }
}

// Caller holds g_scannedLock. False when no flusher could be started.
bool WakeFlusherLocked() {
  if (!g_hScannedWake) {
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake) return false;
    HANDLE thread = CreateThread(nullptr, 0, ScannedFlusher, nullptr, 0, nullptr);
    if (!thread) {
      CloseHandle(wake);
      return false;
    }
    CloseHandle(thread);
    g_hScannedWake = wake;
  }
  return SetEvent(g_hScannedWake) != FALSE;
}

}  // namespace

void CountScannedFile(LPCWSTR fileName) {
  std::lock_guard lock(g_scannedLock);
  ++g_dwScanned;
  try {
    g_lastScanned = fileName ? fileName : u"";
  } catch (...) {
    g_lastScanned.clear();
  }
  if (g_scannedPending) return;  // the flusher writes it
  if (!g_scannedEverWritten || GetTickCount64() - g_scannedWrittenAt >= kScannedWriteMs) {
    WriteScannedLocked();
    return;
  }
  g_scannedPending = true;
  if (!WakeFlusherLocked()) WriteScannedLocked();
}

void FlushScannedFileCount() {
  std::lock_guard lock(g_scannedLock);
  if (g_scannedPending) WriteScannedLocked();
}

void FillAlertMessage(AlertMessage* alert, int scanType, LPCWSTR file, LPCWSTR virus, LPCWSTR user, LPCWSTR action) {
  std::memset(alert, 0, sizeof *alert);
  alert->dwScanType = DWORD(scanType);
  alert->dwTime = UnixSeconds();
  CopyField(alert->szVirus, 31, virus);
  CopyField(alert->szFile, 529, file);
  CopyField(alert->szUser, 255, user);
  CopyField(alert->szAction, 255, action);
}

void UpdateAlertMessage2(int scanType, LPCWSTR file, LPCWSTR virus, LPCWSTR user, LPCWSTR action) {
  const DWORD h = g_hIPC;
  if (!h) {
    DebugTrace(1, u"[UpdateAlertMessage2] Invalid IPC handle");
    return;
  }
  if (ReadRegDword(nullptr, u"PopVirusFoundAlert") != 1) {
    DebugTrace(1, u"[UpdateAlertMessage2] PopVirusFoundAlert is disable");
    return;
  }
  AlertMessage alert;
  FillAlertMessage(&alert, scanType, file, virus, user, action);
  alignas(8) BYTE command[kIpcCommandSize] = {};
  VIPC_CreateCommand(command, 1, kAlertCommandId, kAlertDataSize, h);
  if (VIPC_CmdDataCopy(command, &alert, h) == 0) {
    VIPC_SendData(command, kIpcReceiverMonitor, h);
  }
  VIPC_FreeCommand(command, h);
}

int XPGetCurrentUserName(LPWSTR out, DWORD n) {
  DWORD session = 0;
  if (!GetActiveSessionId(&session)) {
    DebugTrace(1, u"[XPGetCurrentUserName] GetActiveSessionId failed");
    return 0;
  }
  HMODULE lib = LoadLibraryW(u"wtsapi32.dll");
  if (!lib) {
    DebugTrace(1, u"[XPGetCurrentUserName] LoadLibrary(wtsapi32.dll) error = %d", GetLastError());
    return 0;
  }
  using QueryFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using FreeFn = void(WINAPI*)(PVOID);
  auto query = GetProcAs<QueryFn>(lib, "WTSQuerySessionInformationW");
  if (!query) {
    DebugTrace(1, u"[XPGetCurrentUserName] GetProcAddress(WTSQuerySessionInformationW) error = %d", GetLastError());
    FreeLibrary(lib);
    return 0;
  }
  auto release = GetProcAs<FreeFn>(lib, "WTSFreeMemory");
  if (!release) {
    DebugTrace(1, u"[XPGetCurrentUserName] GetProcAddress(WTSFreeMemory) error = %d", GetLastError());
    FreeLibrary(lib);
    return 0;
  }
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!query(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &name, &bytes) || !name) {
    DebugTrace(1, u"[XPGetCurrentUserName] WTSQuerySessionInformation error = %d", GetLastError());
    FreeLibrary(lib);
    return 0;
  }
  // A session nobody is logged on to (the console at its log-on screen) has an empty user
  // name: that is no user, and the caller keeps the user it has (the configured one).
  if (!name[0]) {
    DebugTrace(1, u"[XPGetCurrentUserName] no user is logged on to session %d", session);
    release(name);
    FreeLibrary(lib);
    return 0;
  }
  DWORD i = 0;
  for (; i < n && name[i]; ++i) out[i] = name[i];
  if (i < n) out[i] = 0;
  release(name);
  FreeLibrary(lib);
  return 1;
}
