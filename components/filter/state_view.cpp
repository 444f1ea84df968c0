/*
 * Writes the lines that tie a state view to the running process and later decides from them
 * whether a view can be believed. Reading loads the whole file and passes its text to the
 * judgement, which collects the leading key=value lines and then tests owner, boot, driver and
 * process in turn. The first test that fails sets the reason and leaves live false.
 */
#include "state_view.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "win32/internal/procinfo.h"

namespace orvik::filter {

std::string CurrentBootId() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

std::string StateViewOwnerLines(bool loaded) {
  const int pid = int(::getpid());
  std::ostringstream o;
  o << kOwnerPidKey << "=" << pid << "\n"
    << kOwnerStartKey << "=" << w32::ProcessStartTime(pid) << "\n"
    << kOwnerBootKey << "=" << CurrentBootId() << "\n"
    << kDriverKey << "=" << (loaded ? "loaded" : "unloaded") << "\n";
  return o.str();
}

std::string StateView::Value(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

StateView JudgeStateView(const std::string& text) {
  StateView v;
  v.present = true;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') break;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // The line splits at its first '=', so a value may contain more of them, and emplace keeps the
    // first of duplicate keys.
    if (eq != std::string::npos) v.values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  char* end = nullptr;
  const std::string pidText = v.Value(kOwnerPidKey), startText = v.Value(kOwnerStartKey);
  const long pid = std::strtol(pidText.c_str(), &end, 10);
  // The empty test is needed because strtol leaves *end at the NUL for empty text too.
  if (pidText.empty() || *end || pid <= 0 || pid > 0x3FFFFFFF) {
    v.reason = "the state view names no owner process";
    return v;
  }
  v.ownerPid = int(pid);
  const unsigned long long start = std::strtoull(startText.c_str(), &end, 10);
  if (startText.empty() || *end) {
    v.reason = "the state view names no start time of process " + pidText;
    return v;
  }
  const std::string boot = v.Value(kOwnerBootKey), now = CurrentBootId();
  // The boots are compared only when both ids are known.
  if (!boot.empty() && !now.empty() && boot != now) {
    v.reason = "the state view is from process " + pidText + " of an earlier boot";
    return v;
  }
  // An orderly unload says so whether or not its process has ended since.
  if (v.Value(kDriverKey) != "loaded") {
    v.reason = "the filter driver was unloaded (process " + pidText + ")";
    return v;
  }
  // Signal 0 only probes; EPERM means the process exists under another user. The start time then
  // rules out a reused process id.
  const bool exists = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
  if (!exists || w32::ProcessStartTime(int(pid)) != start) {
    v.reason = "the state view is from process " + pidText + ", which has ended";
    return v;
  }
  v.live = true;
  return v;
}

StateView ReadStateView(const std::string& runtimeDir) {
  std::ifstream f(runtimeDir + "/" + kStateViewPath, std::ios::binary);
  if (!f) {
    StateView v;
    v.reason = "the filter has published no state view";
    return v;
  }
  std::ostringstream all;
  all << f.rdbuf();
  return JudgeStateView(all.str());
}

}  // namespace orvik::filter
