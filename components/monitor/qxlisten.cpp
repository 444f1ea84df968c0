// qxlisten: stand-in of the listener component. Listens on the IPC channel "RT" as receiver 1
// and prints "ready", then one line per command:
//   command id=0x<hex> length=<bytes> type=<n>
// It ends on SIGINT or SIGTERM.
#include "monitor_common.h"

namespace {

int OnCommand(void* p) {
  const auto* r = static_cast<const VipcReceivedRecord*>(p);
  monitor::Line("command id=0x%X length=%u type=%u", r->dwCmdId, r->dwDataLength, r->dwCmdType);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = monitor::BlockStopSignals();
  if (int rc = monitor::ParseArgs(argc, argv, "qxlisten", "the listener: prints each IPC command it receives");
      rc >= 0)
    return rc;
  DWORD h = VIPC_Init(OnCommand, 0, "RT");
  SetLastError(0);
  VIPC_ReceiveStart(1, h);
  if (!h || GetLastError()) {
    monitor::ListenFailed("qxlisten", 1, GetLastError());
    return 1;
  }
  monitor::Line("ready");
  monitor::WaitForStop(stop);
  VIPC_DeInit(&h);
  return 0;
}
