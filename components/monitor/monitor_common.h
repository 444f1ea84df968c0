// What the stand-ins of the user-session monitor (brxntmon) and the listener (qxlisten) share:
// one line per event on standard output, flushed at once, and a wait for SIGINT/SIGTERM.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "vipc.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace monitor {

inline std::mutex& OutputLock() {
  static std::mutex m;
  return m;
}

inline void Line(const char* format, ...) {
  std::lock_guard lock(OutputLock());
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A wide text of at most max characters from a fixed field (it need not be terminated).
inline std::string Field(const void* data, size_t max) {
  std::u16string s;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < max; ++i) {
    const char16_t c = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  return Utf16ToUtf8(s);
}

// Blocks SIGINT and SIGTERM in every thread (call first) and later waits for one of them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}
inline void WaitForStop(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

// Parses "--root DIR"; false (usage printed) on anything else.
inline bool ParseArgs(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      OrvikSetRoot(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--root DIR]\n", name);
      return false;
    }
  }
  return true;
}

}  // namespace monitor
