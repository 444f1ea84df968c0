// Outbreak prevention in the filter: the deny-write items the outbreak-prevention library sends
// are enforced by the deny-write guard (onaccess/deny_write.h: a fanotify permission group that
// refuses opens for writing to every process but the service's).
//   item 3 (path list): folders; nothing below them may be written.
//   item 4 (path list): file names, with the wildcards * and ?, compared as Windows compares
//     names (case-insensitive). A bare name applies in every folder of every drive the drive
//     table names; a name with a folder ("C:\Shared\*.doc") applies in that folder only.
// A folder that does not exist when the items arrive is left out (there is nothing to mark).
// The items outlive the channel's sessions (a reload of the engine keeps the policy); they go
// when the library clears them and at the driver's unload.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "filter_internal.h"
#include "onaccess/deny_write.h"
#include "win32/hostname.h"
#include "win32/text.h"

namespace orvik::filter {
namespace {

struct NameRule {
  std::string folder;     // host folder, empty: every drive
  std::u16string pattern;  // upper case
};

std::mutex g_mu;
onaccess::DenyWriteGuard g_guard;
std::string g_description = "off";

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) c = ToUpperW(c);
  return s;
}

// Windows wildcards: * any run, ? any one character.
bool WildMatch(const char16_t* p, const char16_t* s) {
  const char16_t *star = nullptr, *resume = nullptr;
  while (*s) {
    if (*p == u'?' || *p == *s) {
      ++p;
      ++s;
    } else if (*p == u'*') {
      star = p++;
      resume = s;
    } else if (star) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == u'*') ++p;
  return *p == 0;
}

// The real host folder of a Windows folder, empty when it is not an existing folder.
std::string RealFolder(const std::u16string& windowsFolder) {
  std::u16string w = windowsFolder;
  while (w.size() > 3 && w.back() == u'\\') w.pop_back();
  std::string host = HostPath(w);
  char real[PATH_MAX];
  if (host.empty() || !realpath(host.c_str(), real)) return {};
  struct stat st;
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return real;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void DenyWriteItemsChanged() {
  std::vector<std::u16string> folders, names;
  std::vector<BYTE> table;
  {
    State& s = S();
    std::lock_guard<std::mutex> l(s.mu);
    folders = s.realTime.oppItem3;
    names = s.realTime.oppItem4;
    table = s.driveTable;
  }
  onaccess::DenyWriteRules rules;
  size_t missing = 0;
  for (const std::u16string& f : folders) {
    std::string host = RealFolder(f);
    if (host.empty()) ++missing;
    else rules.folders.push_back(host);
  }
  auto nameRules = std::make_shared<std::vector<NameRule>>();
  const std::vector<std::string> drives = DriveFoldersOf(table);
  bool everyDrive = false;
  for (const std::u16string& n : names) {
    size_t slash = n.rfind(u'\\');
    if (slash == std::u16string::npos) {
      if (n.empty()) continue;
      nameRules->push_back({std::string(), Upper(n)});
      everyDrive = true;
      continue;
    }
    std::string host = RealFolder(n.substr(0, slash + 1));
    if (host.empty() || slash + 1 >= n.size()) {
      ++missing;
      continue;
    }
    nameRules->push_back({host, Upper(n.substr(slash + 1))});
    rules.name_roots.push_back(host);
  }
  if (everyDrive) rules.name_roots.insert(rules.name_roots.end(), drives.begin(), drives.end());
  if (!nameRules->empty()) {
    rules.name_denied = [nameRules](const std::string& path) {
      const size_t slash = path.rfind('/');
      const std::u16string name = Upper(w32::HostNameToWindows(path.substr(slash + 1)));
      const std::string parent = Parent(path);
      for (const NameRule& r : *nameRules) {
        if (!r.folder.empty() && r.folder != parent) continue;
        if (WildMatch(r.pattern.c_str(), name.c_str())) return true;
      }
      return false;
    };
  }
  std::lock_guard<std::mutex> lock(g_mu);
  std::ostringstream d;
  if (rules.Empty()) {
    g_guard.Stop();
    d << "off";
    if (missing) d << " (" << missing << " missing folders)";
  } else if (g_guard.Apply(rules)) {
    d << "on (fanotify open permission) folders=" << rules.folders.size() << " names=" << nameRules->size()
      << " missing=" << missing;
  } else {
    d << "failed (no fanotify permission group: error " << errno << ")";
  }
  g_description = d.str();
  MarkDirty();
}

void StopDenyWrite() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_guard.Stop();
  g_description = "off";
}

std::string DenyWriteDescription() {
  std::lock_guard<std::mutex> lock(g_mu);
  onaccess::DenyWriteStats st = g_guard.GetStats();
  if (!g_guard.Active()) return g_description;
  return g_description + " denied=" + std::to_string(st.denied) + " marked=" + std::to_string(st.folders_marked) +
         (st.complete ? "" : " partial (the system's bound on marks or watches was reached)");
}

}  // namespace orvik::filter
