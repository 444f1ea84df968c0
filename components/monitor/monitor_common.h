// What the stand-ins of the user-session monitor (brxntmon) and the listener (qxlisten) share:
// one line per event on standard output, flushed at once, and a wait for SIGINT/SIGTERM.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>

#include "tooling.h"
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

// A switch of a stand-in's command line ("--name"), with its line of the usage text.
struct Switch {
  const char* name;
  const char* help;
  bool* value;
};

// The command line, as the administrator's tools read it: --root DIR (or --root=DIR), --help
// or -h, and the program's own switches. Returns -1 to go on (the process switched to the
// root), else the exit code: 0 after --help (the usage on standard output), 2 for a bad command
// line (usage on standard error), 1 for an empty --root or a folder that is not an installation
// root (orvik-setup makes one; the monitor never creates anything in a folder that is not one).
inline int ParseArgs(int argc, char** argv, const char* name, const char* what,
                     std::initializer_list<Switch> switches = {}) {
  std::string usage = std::string("usage: ") + name + " [--root DIR]";
  for (const Switch& s : switches) usage += std::string(" [") + s.name + "]";
  usage += std::string("\n  ") + what + "\n  --root DIR   the installation root (default: ORVIK_ROOT, else ~/.orvik)\n";
  for (const Switch& s : switches) usage += std::string("  ") + s.name + "  " + s.help + "\n";
  usage += "  --help, -h   this text\n";
  std::string root;
  bool have_root = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    const Switch* matched = nullptr;
    for (const Switch& s : switches)
      if (a == s.name) matched = &s;
    if (matched) {
      *matched->value = true;
    } else if (a == "--root" || a.rfind("--root=", 0) == 0) {
      if (a == "--root" && i + 1 >= argc) {
        std::fprintf(stderr, "%s: --root needs a folder\n%s", name, usage.c_str());
        return 2;
      }
      root = a == "--root" ? argv[++i] : a.substr(7);
      have_root = true;
    } else {
      std::fprintf(stderr, "%s: unknown option \"%s\"\n%s", name, orvik::tools::Shorten(a).c_str(), usage.c_str());
      return 2;
    }
  }
  std::string problem;
  if (!orvik::tools::UseInstallationRoot(have_root ? root.c_str() : nullptr, &problem)) {
    std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
    return 1;
  }
  return -1;
}

// The failure to listen as a receiver of the channel, in words: a second listener of the same
// receiver number on the root is told that one already listens.
inline void ListenFailed(const char* name, unsigned receiver, DWORD error) {
  if (error == ERROR_ALREADY_EXISTS)
    std::fprintf(stderr, "%s: another %s already listens as receiver %u on this root (%s)\n", name, name, receiver,
                 orvik::tools::ErrorText(error).c_str());
  else
    std::fprintf(stderr, "%s: cannot listen as receiver %u: %s\n", name, receiver,
                 orvik::tools::ErrorText(error).c_str());
}

}  // namespace monitor
