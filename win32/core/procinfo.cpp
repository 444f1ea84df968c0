#include "win32/internal/procinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace w32 {

uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name is in parentheses and may itself hold spaces and parentheses.
  char* p = std::strrchr(buf, ')');
  if (!p || !p[1]) return 0;
  p += 2;
  if (*p == 'Z' || *p == 'X') return 0;
  int field = 3;
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

}  // namespace w32
