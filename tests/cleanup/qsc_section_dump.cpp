// A stand-in of QSC.EXE for the library's tests: it opens its parent's options section the way
// the tool does (from /SMH= and /PI= on its command line) and writes, beside itself, the whole
// section as it found it ("section.bin") and its command line ("cmdline.txt"); then it exits
// with the code in "exitcode.txt" beside it (default 1234). It reads the section with the
// layer's calls only, not with the library's classes, so the tests see the bytes as the tool
// would.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32/windows.h"

int main() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder = self;
  folder = folder.substr(0, folder.find_last_of('\\') + 1);
  auto create = [](const std::string& windows) {
    return CreateFileA(windows.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const std::string line = GetCommandLineA();
  {
    HANDLE h = create(folder + "cmdline.txt");
    DWORD w = 0;
    if (h != INVALID_HANDLE_VALUE) {
      WriteFile(h, line.data(), DWORD(line.size()), &w, nullptr);
      CloseHandle(h);
    }
  }
  const size_t smh = line.find(" /SMH="), pi = line.find(" /PI=");
  if (smh == std::string::npos || pi == std::string::npos) return 2;
  const unsigned long long value = std::strtoull(line.c_str() + smh + 6, nullptr, 10);
  const unsigned long pid = std::strtoul(line.c_str() + pi + 5, nullptr, 10);
  HANDLE section = OrvikOpenParentSection(DWORD(pid), reinterpret_cast<HANDLE>(uintptr_t(value)));
  if (!section) return 3;
  const auto* head = static_cast<const BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 12));
  if (!head) return 4;
  const DWORD size = DWORD(head[4]) | DWORD(head[5]) << 8 | DWORD(head[6]) << 16 | DWORD(head[7]) << 24;
  UnmapViewOfFile(head);
  const auto* view = static_cast<const BYTE*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 12 + size));
  if (!view) return 5;
  {
    HANDLE h = create(folder + "section.bin");
    DWORD w = 0;
    if (h != INVALID_HANDLE_VALUE) {
      WriteFile(h, view, 12 + size, &w, nullptr);
      CloseHandle(h);
    }
  }
  UnmapViewOfFile(view);
  CloseHandle(section);
  int code = 1234;
  HANDLE h = CreateFileA((folder + "exitcode.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    char buf[32] = {};
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
    CloseHandle(h);
    code = std::atoi(buf);
  }
  return code;
}
