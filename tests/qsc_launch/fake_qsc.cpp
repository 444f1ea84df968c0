// A stand-in for QSC.EXE that the launch-policy tests steer: it opens its parent's options
// section (handle and process id from the command line) with the section class the tool uses,
// checks its header and checksum, and then, instead of cleaning, does what the test key
// HKLM\SOFTWARE\OrvikTest\FakeQSC says for the run's pattern ("clean" for any pattern but
// "qxadce.ptn", "spyware" for that one):
//   "Exit.<kind>"   DWORD, the exit code (default 0)
//   "Count.<kind>"  DWORD, written to "QSC Status"\"VirusCount" when present
//   "Hold"          DWORD 1: wait until the named event "OrvikTestFakeQSCRelease" is set
//                   (at most two real minutes)
// Every run appends one line to "fake_qsc.log" beside the executable:
//   run kind=<kind> mode=0x<mode> status=<"Status" at its start> exclusions=<option 13, LF as "|">
// A bad command line or section ends it with exit code 2, a bad checksum with 3.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cleanup/qsc_lib.h"
#include "cleanup/qsc_section.h"
#include "win32/windows.h"

namespace {

constexpr const char16_t* kTestKey = u"SOFTWARE\\OrvikTest\\FakeQSC";
constexpr const char16_t* kStatusKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\QSC Status";

bool ReadDword(const char16_t* key, const char16_t* name, DWORD* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof *value;
  const LONG r = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(h);
  return r == ERROR_SUCCESS && type == REG_DWORD;
}

void WriteDword(const char16_t* key, const char16_t* name, DWORD value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_WRITE, &h) != ERROR_SUCCESS) return;
  RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void AppendLog(const std::string& line) {
  WCHAR path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::u16string p(path, n);
  p = p.substr(0, p.rfind(u'\\') + 1) + u"fake_qsc.log";
  HANDLE f = CreateFileW(p.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(f, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(f);
}

}  // namespace

int main() {
  const std::string line = GetCommandLineA();
  const size_t smh = line.find(" /SMH="), pi = line.find(" /PI=");
  if (smh == std::string::npos || pi == std::string::npos) return 2;
  const unsigned long long handle = std::strtoull(line.c_str() + smh + 6, nullptr, 10);
  const unsigned long parent = std::strtoul(line.c_str() + pi + 5, nullptr, 10);
  QSCSharedSection section;
  if (!section.OpenFromParent(DWORD(parent), reinterpret_cast<HANDLE>(uintptr_t(handle)))) return 2;
  if (!section.Verify()) return 3;
  std::map<DWORD, std::string> strings;
  std::map<DWORD, DWORD> numbers;
  for (DWORD id = 0; section.ReadNextRecord(&id);) {
    if ((id >> 24) == 0)
      strings[id] = section.CurrentText();
    else
      section.CurrentDword(&numbers[id]);
  }

  const std::string kind = strings[QSC_OPT_PATTERN_NAME] == "qxadce.ptn" ? "spyware" : "clean";
  DWORD status = 0;
  ReadDword(kStatusKey, u"Status", &status);
  std::string exclusions = strings[QSC_OPT_SPYWARE_EXCLUSIONS];
  for (char& c : exclusions)
    if (c == '\n') c = '|';
  char text[512];
  std::snprintf(text, sizeof text, "run kind=%s mode=0x%X status=%u exclusions=", kind.c_str(),
                unsigned(numbers[QSC_OPT_EXECUTE_MODE]), unsigned(status));
  AppendLog(text + exclusions);

  DWORD hold = 0;
  if (ReadDword(kTestKey, u"Hold", &hold) && hold == 1) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"OrvikTestFakeQSCRelease");
    if (release) {
      // Real time: the bound holds whatever the layer's time scale.
      for (int i = 0; i < 1200 && WaitForSingleObject(release, 0) != WAIT_OBJECT_0; ++i) {
        timespec ts{0, 100000000};
        nanosleep(&ts, nullptr);
      }
      CloseHandle(release);
    }
  }
  DWORD count = 0;
  if (ReadDword(kTestKey, Wide("Count." + kind).c_str(), &count)) WriteDword(kStatusKey, u"VirusCount", count);
  DWORD code = 0;
  ReadDword(kTestKey, Wide("Exit." + kind).c_str(), &code);
  ExitProcess(code);
}
