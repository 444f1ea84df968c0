// Which installation root this process works in, and the resets run when it changes.
#include "win32/internal/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace w32 {
namespace {

// Holds the root path, worked out on first use from the environment or set by OrvikSetRoot, and
// derives the run folder and a key from it. g_root_mutex guards both pointers and is not
// recursive, so RootDir must not be called with it held.
std::mutex g_root_mutex;
std::string* g_root = nullptr;  // never freed: used from exit-time destructors too
std::vector<std::function<void()>>* g_hooks = nullptr;

// With /srv as the working directory, "data/" becomes /srv/data. Symbolic links are resolved only
// if realpath succeeds; a path that does not exist keeps its spelling.
std::string Normalise(std::string p) {
  if (p.empty()) p = ".";
  char buf[PATH_MAX];
  if (p[0] != '/') {
    if (getcwd(buf, sizeof buf)) p = std::string(buf) + "/" + p;
  }
  if (realpath(p.c_str(), buf)) p = buf;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string DefaultRoot() {
  if (const char* env = std::getenv("ORVIK_ROOT"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.orvik";
}

}  // namespace

const std::string& RootDir() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root) g_root = new std::string(Normalise(DefaultRoot()));
  return *g_root;
}

std::string RuntimeDir() {
  std::string dir = RootDir() + "/run";
  // mkdir makes one level at a time, so the root has to come first.
  mkdir(RootDir().c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string RootKey() {
  // FNV-1a of the root path: short, stable, and the same in every process of the root.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : RootDir()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 16; ++i) key += digits[(h >> (60 - 4 * i)) & 0xf];
  return key;
}

void OnRootChange(std::function<void()> reset) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_hooks) g_hooks = new std::vector<std::function<void()>>;
  g_hooks->push_back(std::move(reset));
}

}  // namespace w32

void OrvikSetRoot(const char* path) {
  using namespace w32;
  // The hooks are copied out and run after the lock is released, so that a hook can call RootDir
  // without deadlock.
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g_root_mutex);
    std::string p = Normalise(path ? path : DefaultRoot());
    if (!g_root) g_root = new std::string(p);
    else *g_root = p;
    // Child processes that inherit the environment then start in the same root.
    setenv("ORVIK_ROOT", p.c_str(), 1);
    if (g_hooks) hooks = *g_hooks;
  }
  for (auto& h : hooks) h();
}
