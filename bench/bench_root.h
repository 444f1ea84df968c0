// A throw-away installation root for one benchmark run, removed afterwards together with its
// object arenas, so that a benchmark never touches a real root.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/internal/arena.h"
#include "win32/internal/root.h"

class BenchRoot {
 public:
  BenchRoot() {
    char tmpl[] = "/tmp/orvik-bench-XXXXXX";
    if (const char* made = mkdtemp(tmpl)) {
      path_ = made;
      OrvikSetRoot(path_.c_str());
    }
  }
  ~BenchRoot() {
    if (path_.empty()) return;
    std::error_code ec;
    for (const std::string& arena : w32::ArenaPaths()) std::filesystem::remove(arena, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

 private:
  std::string path_;
};
