// The registry change watcher. The wait is a synchronous notification on the real-time key, so
// the thread sleeps until some process sets or deletes a value there; every wake re-reads the
// whole key. A notification call that fails (key deleted, out of resources) is not retried at
// once: the thread pauses, opens the key afresh and arms again, so it never spins.
#include "config/reg_watch.h"

#include "companion/opp.h"
#include "config/realtime_config.h"
#include "config/settings_io.h"
#include "platform/helpers.h"
#include "service/outside.h"
#include "service/service.h"
#include "trace/trace.h"

std::atomic<BOOL> g_bWatchRegistry{TRUE};

namespace {

// Texts of the outbreak-prevention request, at most 260 characters.
constexpr size_t kOppTextChars = 261;

HKEY OpenRealTimeKey(bool traceFailure) {
  HKEY key = nullptr;
  const LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &key);
  if (r != ERROR_SUCCESS) {
    if (traceFailure) DebugTrace(4, u"WhenRegChange==>RegOpenKeyEx failed. Error = %d", r);
    return nullptr;
  }
  return key;
}

// Pauses after a failed notification call; false when the service is stopping meanwhile.
bool PauseBeforeRetry() {
  HANDLE done = hServDoneEvent.load();
  if (done) return WaitForSingleObject(done, kWatcherRetryMs) == WAIT_TIMEOUT && g_bWatchRegistry.load();
  Sleep(kWatcherRetryMs);
  return g_bWatchRegistry.load();
}

void ApplyWatchDog() {
  if (ReadRegDword(nullptr, u"WatchDogOnOff") == 1) {
    const int r = C_RegWatchDog_Vta();
    DebugTrace(1, u"C_RegWatchDog_Vta(),ret code = %d", r);
  } else {
    const int r = C_UnRegWatchDog_Vta();
    DebugTrace(1, u"UnRegWatchDog_Vta(),ret code = %d", r);
  }
}

// "OppRun" 1: taken (0), run, finished (3) with its result in "OppReturn".
void ServeOutbreakRequest(HKEY key) {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, kOppDoneEvent);
  if (!done) DebugTrace(1, u"CreateEvent(EVENT_OPP3) failed, error = %d", GetLastError());
  WriteRegDword(nullptr, u"OppRun", 0, TRUE);
  WCHAR ini[kOppTextChars] = {}, port[kOppTextChars] = {}, home[kOppTextChars] = {};
  settings_io::ReadText(key, u"OppIniPath", ini, kOppTextChars);
  settings_io::ReadText(key, u"OppTrustPort", port, kOppTextChars);
  settings_io::ReadText(key, u"ZuviNTHome", home, kOppTextChars);
  const int r = DoOpp(ini, home, port);
  DebugTrace(1, u"DoOpp() return %d", r);
  WriteRegDword(nullptr, u"OppRun", 3, TRUE);
  WriteRegDword(nullptr, u"OppReturn", static_cast<DWORD>(r), TRUE);
  if (done) {
    SetEvent(done);
    CloseHandle(done);
  }
}

}  // namespace

DWORD WINAPI WhenRegChange(LPVOID) {
  HKEY key = OpenRealTimeKey(true);
  if (key) {
    while (g_bWatchRegistry.load()) {
      const LONG r = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
      if (!g_bWatchRegistry.load()) break;
      if (r != ERROR_SUCCESS) {
        DebugTrace(1, u"WhenRegChange==>RegNotifyChangeKeyValue failed. Error = %d", r);
        if (!PauseBeforeRetry()) break;
        // The key may have been deleted and made again: watch the one that exists now.
        if (HKEY fresh = OpenRealTimeKey(false)) {
          RegCloseKey(key);
          key = fresh;
        }
        continue;
      }
      DebugTrace(9, u"Reg change noted, re-reading.");
      qxntReadRegistry();
      ApplyWatchDog();
      if (ReadRegDword(nullptr, u"OppRun") == 1) ServeOutbreakRequest(key);
    }
    RegCloseKey(key);
  }
  DebugTrace(8, u"Close Thread (Registry Change) OK.");
  return 0;
}

bool StopRegistryWatcher(HANDLE thread, DWORD timeoutMs) {
  g_bWatchRegistry = FALSE;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    const DWORD one = 1;
    RegSetValueExW(key, kWatcherKillValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegDeleteValueW(key, kWatcherKillValue);
    RegCloseKey(key);
  }
  if (!thread) return true;
  return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}
