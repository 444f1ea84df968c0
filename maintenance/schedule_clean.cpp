// Schedule clean: the remaining wait, the scheduled run and ScheduleCleanThread.
#include "maintenance/schedule_clean.h"

#include <algorithm>
#include <climits>

#include "cleanup/qsc_launch.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

constexpr const WCHAR* kIntervalValue = u"ScheduleCleanInterval";
constexpr const WCHAR* kLastCleanValue = u"LastCleanTime";

// Seconds since 1 January 1970 UTC of the layer's clock.
DWORD NowSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const ULONGLONG t = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr ULONGLONG kEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
  if (t <= kEpoch) return 0;
  const ULONGLONG s = (t - kEpoch) / 10000000ull;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(s);
}

HKEY OpenScheduleKey() {
  HKEY h = nullptr;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScheduleCleanKey, 0, KEY_READ | KEY_WRITE, &h) == ERROR_SUCCESS ? h
                                                                                                           : nullptr;
}

DWORD ReadDword(HKEY h, LPCWSTR name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      size != sizeof value)
    return 0;
  return value;
}

void WriteLastCleanTime(HKEY h, DWORD seconds) {
  RegSetValueExW(h, kLastCleanValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), sizeof seconds);
}

// The wait as the traces show it.
int TraceWait(LONGLONG wait) { return int(std::min<LONGLONG>(wait, INT_MAX)); }

}  // namespace

LONGLONG GetScheduleCleanWait() {
  HKEY h = OpenScheduleKey();
  if (!h) return -1;
  const DWORD interval = ReadDword(h, kIntervalValue);
  const DWORD last = ReadDword(h, kLastCleanValue);
  if (interval == 0) {
    RegCloseKey(h);
    return -1;
  }
  const DWORD now = NowSeconds();
  LONGLONG wait = LONGLONG(interval) * 60;  // 64 bits: minutes × 60 need not fit 32
  if (last != 0 && last <= now) {
    wait += LONGLONG(last) - LONGLONG(now);
  } else {
    // No interval started yet, or one that starts ahead of the clock: it starts now.
    WriteLastCleanTime(h, now);
  }
  RegCloseKey(h);
  return wait < 0 ? 0 : wait;
}

DWORD ScheduleCleanTimeout(LONGLONG wait, bool* piece) {
  *piece = false;
  if (wait < 0) return INFINITE;
  if (wait > kScheduleCleanPieceMs / 1000) {
    *piece = true;
    return DWORD(kScheduleCleanPieceMs);
  }
  return DWORD(wait * 1000);
}

void DoScheduleClean() {
  LaunchQSC(kQSCFullClean);
  if (HKEY h = OpenScheduleKey()) {
    WriteLastCleanTime(h, NowSeconds());
    RegCloseKey(h);
  }
}

DWORD WINAPI ScheduleCleanThread(LPVOID) {
  DebugTrace(1, u"==>ScheduleCleanThread(LPVOID lpdwParam).");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"VNCE_ORVIK_SCHECLN_MUTEX");
  const DWORD mutexError = GetLastError();
  if (!mutex || mutexError == ERROR_ALREADY_EXISTS) {
    DebugTrace(1, u"<==ScheduleCleanThread(LPVOID lpdwParam). Thread failed(%d)", mutexError);
    if (mutex) CloseHandle(mutex);
    return 0;
  }

  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HKEY key = nullptr;
  auto openKey = [&key] {
    if (key) RegCloseKey(key);
    key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kScheduleCleanKey, 0, nullptr, 0, KEY_READ | KEY_NOTIFY, nullptr, &key,
                    nullptr);
  };
  openKey();

  // A turn asks for the next notification (once the last one has fired) before it reads the
  // key, so a change made while the wait is being computed (or a run made) is never missed: it
  // is in what is read, or it sets the event.
  enum class Next { First, Changed, Ran, Piece } next = Next::First;
  LONGLONG wait = -1;
  bool watching = false;
  const HANDLE stop = hServDoneEvent.load();
  for (;;) {
    if (key && changed && (!watching || WaitForSingleObject(changed, 0) == WAIT_OBJECT_0)) {
      ResetEvent(changed);
      watching = RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) == ERROR_SUCCESS;
      if (!watching) {
        // The key was deleted (or its handle went bad): watch the key under that name again,
        // so a key made anew is followed too.
        openKey();
        watching = key && RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) ==
                              ERROR_SUCCESS;
      }
    }
    wait = GetScheduleCleanWait();
    if (next == Next::Changed)
      DebugTrace(1, u"[ScheduleCleanThread] Schedule clean cofiguration changed [%d].", TraceWait(wait));
    else if (next == Next::Ran)
      DebugTrace(1, u"[ScheduleCleanThread] Schedule clean time's up. Reset waiting time = %d sec", TraceWait(wait));

    const HANDLE handles[2] = {changed, stop};
    bool piece = false;
    const DWORD timeout = ScheduleCleanTimeout(wait, &piece);
    // Without a change event only the stop event is waited on.
    const DWORD r = changed ? WaitForMultipleObjects(2, handles, FALSE, timeout)
                            : (WaitForSingleObject(stop, timeout) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT);
    if (r == WAIT_OBJECT_0) {
      next = Next::Changed;
    } else if (r == WAIT_OBJECT_0 + 1) {
      DebugTrace(1, u"[ScheduleCleanThread] Got exit schedule clean thread event.");
      break;
    } else if (r == WAIT_TIMEOUT) {
      if (piece) {
        next = Next::Piece;  // only a piece of a longer wait has passed
        continue;
      }
      DoScheduleClean();
      next = Next::Ran;
    } else {
      DebugTrace(1, u"[ScheduleCleanThread] WaitForMultipleObjects return error [%d - %d].", r, GetLastError());
      break;
    }
  }

  if (key) RegCloseKey(key);
  if (changed) CloseHandle(changed);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  DebugTrace(1, u"<==ScheduleCleanThread(LPVOID lpdwParam).");
  return 0;
}
