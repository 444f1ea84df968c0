// Popsnare.exe: stand-in of the client's mail-scan program. It stays resident and scans mail
// while it runs: running, it owns the window of class "Pop3Scan" (not as another user than the
// root's, whose windows are not its to make). It starts and stops on the
// service's requests and prints one line for each:
//   ready                                  (its objects are open; it is stopped)
//   started by=<event|flag>                (it runs now; the window exists)
//   stopped by=<event|flag|close>          (it stopped; the window is gone)
//   start by=<...> (already running)       a request that changes nothing
//   stop by=<...> (not running)
//   exit
// Requests: on Windows XP and later the manual-reset events
// "Global\QuolvexVantoraClientStartPopsnareEvent" and "...StopPopsnareEvent" (it holds both
// open, so a request signalled while it runs is kept, and resets each one it takes); on every
// version a change of the DWORD "PopsnareFlag" in the real-time key (1 start, 0 stop: the
// request of versions before XP, where the events are not used; a flag of 1 at its start is a
// request too); and WM_CLOSE posted to its window (stop). It ends on SIGINT or SIGTERM.
#include <atomic>
#include <thread>

#include "client_objects.h"
#include "monitor_common.h"

namespace {

constexpr const char16_t* kRealTimeKey =
    u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Real Time Scan Configuration";

HANDLE g_closeRequest = nullptr;
// The window the last WM_CLOSE came to: one that arrives for a window already gone (its stop
// came by another way) must not stop the scan started since.
std::atomic<HWND> g_closedWindow{nullptr};

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) {
    g_closedWindow = hwnd;
    SetEvent(g_closeRequest);
  }
  return 0;
}

// The flag's value; -1 when it is absent or not a DWORD.
long long ReadFlag(HKEY key) {
  DWORD value = 0, type = 0, size = sizeof value;
  if (!key || RegQueryValueExW(key, u"PopsnareFlag", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
                  ERROR_SUCCESS ||
      type != REG_DWORD)
    return -1;
  return value;
}

struct MailScan {
  bool windowless = false;  // a program of another user than the root's: no window to own
  bool running = false;
  HWND window = nullptr;
  void Start(const char* by) {
    if (running) {
      monitor::Line("start by=%s (already running)", by);
      return;
    }
    if (!windowless) {
      window = OrvikCreateWindowW(u"Pop3Scan", u"Popsnare", WindowProc, 0);
      if (!window) {
        monitor::Line("start by=%s failed: %s", by, orvik::tools::ErrorText(GetLastError()).c_str());
        return;
      }
    }
    running = true;
    monitor::Line("started by=%s", by);
  }
  void Stop(const char* by) {
    if (!running) {
      monitor::Line("stop by=%s (not running)", by);
      return;
    }
    if (window) DestroyWindow(window);
    window = nullptr;
    running = false;
    monitor::Line("stopped by=%s", by);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = monitor::BlockStopSignals();
  if (int rc = monitor::ParseArgs(argc, argv, "Popsnare.exe",
                                  "the mail-scan program: starts and stops on the service's requests");
      rc >= 0)
    return rc;
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_closeRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE flagChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!quit || !g_closeRequest || !flagChanged) {
    std::fprintf(stderr, "Popsnare.exe: cannot create its events: %s\n", orvik::tools::ErrorText(GetLastError()).c_str());
    return 1;
  }
  std::thread([&] {
    monitor::WaitForStop(stopSignals);
    SetEvent(quit);
  }).detach();

  HANDLE startEvent = nullptr, stopEvent = nullptr;
  if (client::IsWinXPOrLater()) {
    startEvent = client::SharedEvent(u"Global\\QuolvexVantoraClientStartPopsnareEvent");
    stopEvent = client::SharedEvent(u"Global\\QuolvexVantoraClientStopPopsnareEvent");
    if (!startEvent || !stopEvent) {
      std::fprintf(stderr, "Popsnare.exe: cannot open the start and stop events: %s\n",
                   orvik::tools::ErrorText(GetLastError()).c_str());
      return 1;
    }
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
  auto arm = [&] {
    if (key) RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, flagChanged, TRUE);
  };
  arm();
  long long flag = ReadFlag(key);

  MailScan scan;
  scan.windowless = client::WindowsOfAnotherUser();
  if (scan.windowless)
    std::fprintf(stderr, "Popsnare.exe: the root's windows belong to another user; it runs without its window\n");
  monitor::Line("ready");
  if (flag == 1) scan.Start("flag");
  for (;;) {
    HANDLE waits[5] = {quit, g_closeRequest, flagChanged};
    DWORD n = 3;
    if (startEvent) {
      waits[n++] = startEvent;
      waits[n++] = stopEvent;
    }
    const DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    if (r == WAIT_OBJECT_0 + 1) {
      if (scan.window && g_closedWindow.exchange(nullptr) == scan.window)
        scan.Stop("close");
      else
        monitor::Line("stop by=close (not running)");
    } else if (r == WAIT_OBJECT_0 + 2) {
      arm();
      // Other values of the key change too: only a change of the flag is a request.
      const long long now = ReadFlag(key);
      if (now != flag) {
        flag = now;
        if (now == 1) scan.Start("flag");
        else if (now == 0) scan.Stop("flag");
      }
    } else if (r == WAIT_OBJECT_0 + 3) {
      ResetEvent(startEvent);
      scan.Start("event");
    } else if (r == WAIT_OBJECT_0 + 4) {
      ResetEvent(stopEvent);
      scan.Stop("event");
    }
  }
  if (scan.window) DestroyWindow(scan.window);
  if (key) RegCloseKey(key);
  monitor::Line("exit");
  return 0;
}
