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

// Whether a character is printed escaped: control characters (C0, DEL, C1), line and paragraph
// separators and the bidirectional controls (which would reorder what a terminal shows), the
// characters of the layer's Windows form of host names (win32/hostname.h: a name's CR, LF, "\",
// ":" and so on, and bytes that are not UTF-8) and any other lone surrogate.
inline bool Escaped(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0xF000 && c <= 0xF0FF);
}

// A wide text of at most max characters from a fixed field (it need not be terminated), as
// UTF-8 for one line of output: a character Escaped() names is written "\u{XXXX}" (its UTF-16
// code in hexadecimal), and so is a backslash that would begin such a sequence, so the text can
// be read back exactly and never ends the line, moves the cursor or colours the terminal.
inline std::string Field(const void* data, size_t max) {
  std::u16string s;
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < max; ++i) {
    const char16_t c = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    if (!c) break;
    s.push_back(c);
  }
  std::string out;
  std::u16string run;
  auto flush = [&] {
    out += Utf16ToUtf8(run);
    run.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (pair) {
      run.push_back(c);
      run.push_back(s[++i]);
      continue;
    }
    const bool lone = c >= 0xD800 && c <= 0xDFFF;
    const bool startsEscape = c == u'\\' && i + 2 < s.size() && s[i + 1] == u'u' && s[i + 2] == u'{';
    if (Escaped(c) || lone || startsEscape) {
      flush();
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", unsigned(c));
      out += buf;
    } else {
      run.push_back(c);
    }
  }
  flush();
  return out;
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
