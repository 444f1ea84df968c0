// BrxNT: stand-in of the client program. While it runs it holds one unit of the count
// semaphore "QuolvexVantoraClientBrxNTCountSemaphore" (initial count 20, at most 21; "Global\"
// on Windows 2000 and later), which tells the service how many instances run, and owns a
// window of class "BRXNTClassName". It shuts down when the service asks: on Windows XP and
// later when the manual-reset event "Global\QuolvexVantoraClientEngUpdEvent" is set (it holds
// the event open; one set while it starts counts too, an engine update being under way), and
// on every version on WM_COMMAND with wParam 32824 posted to its window. Lines it prints:
//   ready                                  (it holds its unit and its window)
//   shutdown by=<event|command|signal>     (it gives its unit back, its window goes, it ends)
//   shutdown refused by=<event|command>    (with --ignore-shutdown: it goes on running)
// SIGINT and SIGTERM end it the same orderly way (by=signal). With 20 instances running the
// semaphore has no unit left: it says so and ends with 1. A client of another user than the
// root's runs without its window (the root's windows are not its to make).
#include <atomic>
#include <thread>

#include "client_objects.h"
#include "monitor_common.h"

namespace {

constexpr WPARAM kShutdownCommand = 32824;
HANDLE g_commandRequest = nullptr;

LRESULT CALLBACK WindowProc(HWND, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_COMMAND && wp == kShutdownCommand) SetEvent(g_commandRequest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = monitor::BlockStopSignals();
  bool ignoreShutdown = false;
  if (int rc = monitor::ParseArgs(argc, argv, "BrxNT", "the client program: shuts down when the service asks",
                                  {{"--ignore-shutdown", "refuse the service's requests to shut down", &ignoreShutdown}});
      rc >= 0)
    return rc;
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_commandRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!quit || !g_commandRequest) {
    std::fprintf(stderr, "BrxNT: cannot create its events: %s\n", orvik::tools::ErrorText(GetLastError()).c_str());
    return 1;
  }
  std::thread([&] {
    monitor::WaitForStop(stopSignals);
    SetEvent(quit);
  }).detach();

  client::OpenToAll all;
  HANDLE count = CreateSemaphoreW(&all.sa, 20, 21, client::Win2000Name(u"QuolvexVantoraClientBrxNTCountSemaphore").c_str());
  if (!count) {
    std::fprintf(stderr, "BrxNT: cannot open the count semaphore: %s\n", orvik::tools::ErrorText(GetLastError()).c_str());
    return 1;
  }
  if (WaitForSingleObject(count, 0) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "BrxNT: the count semaphore has no unit left (20 instances run)\n");
    CloseHandle(count);
    return 1;
  }
  HWND window = OrvikCreateWindowW(u"BRXNTClassName", u"BrxNT", WindowProc, 0);
  if (!window) {
    const DWORD e = GetLastError();
    if (!client::WindowsOfAnotherUser()) {
      std::fprintf(stderr, "BrxNT: cannot create its window: %s\n", orvik::tools::ErrorText(e).c_str());
      ReleaseSemaphore(count, 1, nullptr);
      CloseHandle(count);
      return 1;
    }
    // A client of another user than the root's: it runs without its window and shuts down on
    // the event alone.
    std::fprintf(stderr, "BrxNT: the root's windows belong to another user; no window (%s)\n",
                 orvik::tools::ErrorText(e).c_str());
  }
  HANDLE engUpd = nullptr;
  if (client::IsWinXPOrLater()) {
    engUpd = client::SharedEvent(u"Global\\QuolvexVantoraClientEngUpdEvent");
    if (!engUpd) {
      std::fprintf(stderr, "BrxNT: cannot open the engine-update event: %s\n",
                   orvik::tools::ErrorText(GetLastError()).c_str());
      if (window) DestroyWindow(window);
      ReleaseSemaphore(count, 1, nullptr);
      CloseHandle(count);
      return 1;
    }
  }
  monitor::Line("ready");
  const char* by = "signal";
  bool watchEvent = engUpd != nullptr;
  for (;;) {
    HANDLE waits[3] = {quit, g_commandRequest, engUpd};
    const DWORD r = WaitForMultipleObjects(watchEvent ? 3 : 2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    by = r == WAIT_OBJECT_0 + 1 ? "command" : "event";
    if (!ignoreShutdown) break;
    monitor::Line("shutdown refused by=%s", by);
    // The event stays set (it is manual-reset and shared): once refused, it is not watched again.
    if (r == WAIT_OBJECT_0 + 2) watchEvent = false;
    by = "signal";
  }
  monitor::Line("shutdown by=%s", by);
  if (window) DestroyWindow(window);
  ReleaseSemaphore(count, 1, nullptr);
  CloseHandle(count);
  if (engUpd) CloseHandle(engUpd);
  return 0;
}
