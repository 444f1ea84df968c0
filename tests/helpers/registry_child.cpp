// A child program for cross-process registry tests (keys are below HKEY_LOCAL_MACHINE).
//   registry_child set KEY NAME DWORD            creates KEY, sets NAME = DWORD; exit 0
//   registry_child write-many KEY PREFIX COUNT   sets PREFIX0..PREFIX<COUNT-1> = index, one
//                                                write each; exit 0 when every write succeeded
//   registry_child wait-change KEY SUBTREE FILTER
//                                                one synchronous RegNotifyChangeKeyValue; exit 0
//                                                on a notification, 10 + the error otherwise
//   registry_child query KEY NAME                exit 0 when NAME exists under KEY, 1 if not
//   registry_child try-set KEY NAME DWORD        as set, but the exit code is the Win32 error of
//                                                the first call that failed (255 when above 254)
//   registry_child write-ack KEY PREFIX COUNT ACKS
//                                                as write-many, and after each write that
//                                                returned success appends the value's name and a
//                                                newline to the file ACKS (one write call each,
//                                                so a SIGKILL never leaves half a line); every
//                                                third value is a string of a few hundred bytes
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win32/windows.h"

namespace {

std::u16string W(const char* s) {
  std::u16string w;
  for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return w;
}

HKEY Create(const char* path) {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  std::string cmd = argv[1];
  if (cmd == "set" && argc >= 5) {
    HKEY k = Create(argv[2]);
    if (!k) return 2;
    DWORD v = DWORD(std::strtoul(argv[4], nullptr, 0));
    LONG e = RegSetValueExW(k, W(argv[3]).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? 0 : 3;
  }
  if (cmd == "try-set" && argc >= 5) {
    HKEY k = nullptr;
    LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(argv[2]).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                             nullptr);
    if (e == ERROR_SUCCESS) {
      DWORD v = DWORD(std::strtoul(argv[4], nullptr, 0));
      e = RegSetValueExW(k, W(argv[3]).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      RegCloseKey(k);
    }
    return e < 255 ? int(e) : 255;
  }
  if (cmd == "write-many" && argc >= 5) {
    HKEY k = Create(argv[2]);
    if (!k) return 2;
    long n = std::strtol(argv[4], nullptr, 10);
    std::u16string prefix = W(argv[3]);
    for (long i = 0; i < n; ++i) {
      std::u16string name = prefix + W(std::to_string(i).c_str());
      DWORD v = DWORD(i);
      if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) !=
          ERROR_SUCCESS)
        return 3;
    }
    RegCloseKey(k);
    return 0;
  }
  if (cmd == "write-ack" && argc >= 6) {
    int acks = open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (acks < 0) return 4;
    HKEY k = Create(argv[2]);
    if (!k) return 2;
    long n = std::strtol(argv[4], nullptr, 10);
    std::string prefix = argv[3];
    for (long i = 0; i < n; ++i) {
      std::string name = prefix + std::to_string(i);
      LONG e;
      if (i % 3 == 2) {
        std::u16string text(size_t(100 + (i * 37) % 400), char16_t(u'a' + i % 26));
        e = RegSetValueExW(k, W(name.c_str()).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           DWORD((text.size() + 1) * 2));
      } else {
        DWORD v = DWORD(i);
        e = RegSetValueExW(k, W(name.c_str()).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      }
      if (e != ERROR_SUCCESS) return 3;
      std::string line = name + "\n";
      if (write(acks, line.data(), line.size()) != ssize_t(line.size())) return 5;
    }
    RegCloseKey(k);
    return 0;
  }
  if (cmd == "wait-change" && argc >= 5) {
    HKEY k = Create(argv[2]);
    if (!k) return 2;
    LONG e = RegNotifyChangeKeyValue(k, std::atoi(argv[3]) != 0, DWORD(std::strtoul(argv[4], nullptr, 0)), nullptr,
                                     FALSE);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? 0 : 10 + int(e % 100);
  }
  if (cmd == "query" && argc >= 4) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(argv[2]).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 1;
    LONG e = RegQueryValueExW(k, W(argv[3]).c_str(), nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(k);
    return e == ERROR_SUCCESS ? 0 : 1;
  }
  return 64;
}
