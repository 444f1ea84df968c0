// A child program for cross-process tests of the layer's named objects.
//   win32_child set-event NAME            sets a named event and exits 0
//   win32_child wait-event NAME MS        waits on a named event; exit 0 signalled, 1 time-out
//   win32_child hold-mutex NAME READY     takes a named mutex, sets event READY, then sleeps
//   win32_child pulse-pong PING PONG N    N times: wait PING, set PONG (latency benchmark)
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/windows.h"

namespace {
std::u16string W(const char* s) {
  std::u16string w;
  for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return w;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string cmd = argv[1];
  if (cmd == "set-event") {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[2]).c_str());
    if (!h) return 2;
    return SetEvent(h) ? 0 : 3;
  }
  if (cmd == "wait-event" && argc >= 4) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, W(argv[2]).c_str());
    if (!h) return 2;
    DWORD r = WaitForSingleObject(h, DWORD(std::strtoul(argv[3], nullptr, 10)));
    return r == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (cmd == "hold-mutex" && argc >= 4) {
    HANDLE m = CreateMutexW(nullptr, FALSE, W(argv[2]).c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 2;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[3]).c_str());
    if (!ready) return 3;
    SetEvent(ready);
    for (;;) Sleep(INFINITE);
  }
  if (cmd == "pulse-pong" && argc >= 5) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, W(argv[2]).c_str());
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, W(argv[3]).c_str());
    long n = std::strtol(argv[4], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      if (WaitForSingleObject(ping, 60000) != WAIT_OBJECT_0) return 1;
      SetEvent(pong);
    }
    return 0;
  }
  return 64;
}
