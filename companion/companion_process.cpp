#include "companion/companion_process.h"

#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

HANDLE g_hCountSemaphore = nullptr;

std::u16string Win2000ObjectName(LPCWSTR base) {
  return IsWin2000OrLater() ? std::u16string(u"Global\\") + base : std::u16string(base);
}

namespace {

// Creates or opens a manual-reset event open to every session, sets it and closes it again;
// the event keeps its state while a companion holds a handle. what names it in the trace.
void SignalCompanionEvent(LPCWSTR name, const WCHAR* what) {
  HANDLE h = CreateGlobalEvent(name, TRUE, FALSE);
  if (!h) {
    DebugTrace(1, u"CreateGlobalEvent(%s) error = %d", what, static_cast<int>(GetLastError()));
    return;
  }
  DebugTrace(1, u"CreateGlobalEvent(%s) ok", what);
  SetEvent(h);
  CloseHandle(h);
}

void ResetCompanionEvent(LPCWSTR base, const WCHAR* what) {
  HANDLE h = CreateGlobalEvent(Win2000ObjectName(base).c_str(), TRUE, FALSE);
  if (!h) {
    DebugTrace(1, u"CreateGlobalEvent(%s) error = %d", what, static_cast<int>(GetLastError()));
    return;
  }
  ResetEvent(h);
  CloseHandle(h);
}

// The pause between two looks of WaitForBrxNTShutdown; true when the service's stop has been
// asked for meanwhile (hServDoneEvent), which ends the wait: a client that keeps its unit (or
// a process that took one and died) must not hold the stop for minutes.
bool PauseUnlessStopping(DWORD ms) {
  HANDLE done = hServDoneEvent.load();
  if (!done) {
    Sleep(ms);
    return false;
  }
  return WaitForSingleObject(done, ms) == WAIT_OBJECT_0;
}

std::u16string ProgramFile(LPCWSTR name) {
  std::u16string path = g_szProgramFolder;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path + name;
}

}  // namespace

void ResetCompanionEvents() {
  ResetCompanionEvent(kStartAnimateEventName, u"Start animate");
  ResetCompanionEvent(kStopAnimateEventName, u"Stop animate");
  ResetCompanionEvent(kHyperVirusInfoEventName, u"HyperVirusInfo");
  // The new handle is taken before an earlier one is given up, so that the object (and the
  // units the client instances hold) never goes away in between.
  HANDLE previous = g_hCountSemaphore;
  g_hCountSemaphore = CreateGlobalSemaphore(Win2000ObjectName(kBrxNTCountSemaphoreName).c_str(), kBrxNTCountInitial,
                                            kBrxNTCountMaximum);
  if (previous) CloseHandle(previous);
}

int SetPopsnareFlag(DWORD value) {
  DebugTrace(1, u"==> SetPopsnareFlag(%d)", static_cast<int>(value));
  int result = 0;
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_WRITE, &key);
  if (r != ERROR_SUCCESS) {
    DebugTrace(1, u"RegOpenKeyEx error = %d", static_cast<int>(r));
  } else {
    r = RegSetValueExW(key, kPopsnareFlagValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (r != ERROR_SUCCESS)
      DebugTrace(1, u"RegSetValueEx error = %d", static_cast<int>(r));
    else
      result = 1;
    RegCloseKey(key);
  }
  DebugTrace(1, u"<== ResetPopsnareFlag(%d) = %d", static_cast<int>(value), result);
  return result;
}

void StartPopsnare() {
  if ((g_dwPlugInCtrlFlag.load() & 1) == 0) return;
  DebugTrace(1, u"==> StartPopsnare()");
  const DWORD attributes = GetFileAttributesW(ProgramFile(kPopsnareProgram).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DebugTrace(1, u"'Popsnare.exe exists.");
    if (IsWinXPOrLater())
      SignalCompanionEvent(kStartPopsnareEventName, u"Start popsnare");
    else
      SetPopsnareFlag(1);
  } else {
    DebugTrace(1, u"'No Popsnare.exe in this client.");
  }
  DebugTrace(1, u"<== StartPopsnare()");
}

void StopPopsnare() {
  DebugTrace(1, u"==> StopPopsnare()");
  SetPopsnareFlag(0);
  if (IsWinXPOrLater()) SignalCompanionEvent(kStopPopsnareEventName, u"Stop popsnare");
  if (HWND w = FindWindowW(kPopsnareWindowClass, nullptr)) PostMessageW(w, WM_CLOSE, 0, 0);
  DebugTrace(1, u"<== StopPopsnare()");
}

void StopBrxNT() {
  DebugTrace(1, u"==> StopBrxNT()");
  if (IsWinXPOrLater()) SignalCompanionEvent(kEngUpdEventName, u"Stop BrxNT");
  if (HWND w = FindWindowW(kBrxNTWindowClass, nullptr)) PostMessageW(w, WM_COMMAND, kBrxNTShutdownCommand, 0);
  DebugTrace(1, u"<== StopBrxNT()");
}

void WaitForBrxNTShutdown() {
  DebugTrace(1, u"==> WaitForBrxNTShutdown()");
  int attempts = 0;
  if (IsWinXPOrLater()) {
    HANDLE sem = g_hCountSemaphore;
    while (sem) {
      LONG previous = 0;
      const BOOL released = ReleaseSemaphore(sem, 1, &previous);
      DebugTrace(1, u"[WaitForBrxNTShutdown] the BrxNT semaphore count is %d(%d)", static_cast<int>(previous),
                 released);
      if (!released) break;
      // The probe's unit goes back in every case: a count left one above its initial value
      // would make every later wait end at once, with client instances still running.
      WaitForSingleObject(sem, 0);
      if (previous == kBrxNTCountInitial) break;
      if (PauseUnlessStopping(kBrxNTWaitIntervalMs)) {
        DebugTrace(1, u"[WaitForBrxNTShutdown] the service is stopping: no more waiting(%d)", attempts);
        break;
      }
      ++attempts;
      DebugTrace(1, u"[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(%d)", attempts);
      if (attempts > kBrxNTWaitAttempts) break;
    }
  } else {
    while (FindWindowW(kBrxNTWindowClass, nullptr)) {
      if (PauseUnlessStopping(kBrxNTWaitIntervalMs)) {
        DebugTrace(1, u"[WaitForBrxNTShutdown] the service is stopping: no more waiting(%d)", attempts);
        break;
      }
      ++attempts;
      DebugTrace(1, u"[WaitForBrxNTShutdown] wait BrxNT Wnd shutdown(%d)", attempts);
      if (attempts > kBrxNTWaitAttempts) break;
    }
  }
}
