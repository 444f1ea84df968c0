// brxntmon: stand-in of the user-session monitor. Owns the windows of classes "BRXNTMONCLASS"
// and "BrxNTMonClass", listens on the IPC channel "RT" as receiver 4, and prints one line for
// each thing it receives:
//   ready
//   alert scan=<type> time=<YYYY-MM-DD HH:MM:SS, local> virus=<text> file=<text> user=<text> action=<text>
//   command id=0x<hex> length=<bytes>            (any other command, the monitor check too)
//   message class=<class> msg=0x<hex> wparam=<n> lparam=<n>
// The texts are printed on one line whatever they hold: control and bidirectional characters
// and the characters of the layer's Windows form of host names appear as "\u{XXXX}" (see
// monitor::Field). It ends on SIGINT or SIGTERM.
#include <cinttypes>
#include <ctime>
#include <cstring>

#include "client_objects.h"
#include "monitor_common.h"

namespace {

constexpr uint32_t kAlertCommand = 0x1003;
constexpr uint32_t kAlertSize = 2160;

int OnCommand(void* p) {
  const auto* r = static_cast<const VipcReceivedRecord*>(p);
  if (r->dwCmdType != 1) return 0;
  if (r->dwCmdId == kAlertCommand) {
    if (r->dwDataLength != kAlertSize || !r->pData) {
      monitor::Line("bad-alert length=%u", r->dwDataLength);
      return -1;
    }
    const auto* d = static_cast<const unsigned char*>(r->pData);
    uint32_t scan, time;
    std::memcpy(&scan, d, 4);
    std::memcpy(&time, d + 4, 4);
    // The alert carries seconds since 1970 (UTC); the user reads the local time.
    const time_t t = time_t(time);
    tm local{};
    char when[32] = "?";
    if (localtime_r(&t, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    monitor::Line("alert scan=%u time=%s virus=%s file=%s user=%s action=%s", scan, when,
                  monitor::Field(d + 8, 32).c_str(), monitor::Field(d + 72, 530).c_str(),
                  monitor::Field(d + 1132, 256).c_str(), monitor::Field(d + 1644, 258).c_str());
    return 0;
  }
  monitor::Line("command id=0x%X length=%u", r->dwCmdId, r->dwDataLength);
  return 0;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
  WCHAR cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  monitor::Line("message class=%s msg=0x%04X wparam=%" PRIu64 " lparam=%" PRId64, Utf16ToUtf8(cls).c_str(), msg,
                uint64_t(wp), int64_t(lp));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = monitor::BlockStopSignals();
  if (int rc = monitor::ParseArgs(argc, argv, "brxntmon",
                                  "the user-session monitor: prints each alert and window message");
      rc >= 0)
    return rc;
  HWND a = OrvikCreateWindowW(u"BRXNTMONCLASS", u"BrxNTMon", WindowProc, 0);
  HWND b = a ? OrvikCreateWindowW(u"BrxNTMonClass", u"BrxNTMon", WindowProc, 0) : nullptr;
  if (!a || !b) {
    const DWORD e = GetLastError();
    if (!client::WindowsOfAnotherUser()) {
      std::fprintf(stderr, "brxntmon: cannot create the monitor windows: %s\n", orvik::tools::ErrorText(e).c_str());
      return 1;
    }
    // A monitor of another user than the root's: the windows of the root are not its to make;
    // the alerts still reach it over IPC.
    std::fprintf(stderr, "brxntmon: the root's windows belong to another user; alerts only (%s)\n",
                 orvik::tools::ErrorText(e).c_str());
    if (a) DestroyWindow(a);
    a = b = nullptr;
  }
  DWORD h = VIPC_Init(OnCommand, 0, "RT");
  SetLastError(0);
  VIPC_ReceiveStart(4, h);
  if (!h || GetLastError()) {
    monitor::ListenFailed("brxntmon", 4, GetLastError());
    return 1;
  }
  monitor::Line("ready");
  monitor::WaitForStop(stop);
  VIPC_DeInit(&h);
  if (a) DestroyWindow(a);
  if (b) DestroyWindow(b);
  return 0;
}
