/*
 * Gives each service test its own numbered program folder, product registry keys and trace log,
 * and reads that log back as text for assertions. SetUp takes a number from a counter, builds the
 * folder, loads a library from it and registers it as the program module; StartTrace reuses the
 * same number for its INI file and log. The trace queries re-read the whole log on each call, so
 * they see what has been written up to then, and nothing before StartTrace has set the log path.
 * TearDown ends the trace before it unloads the module. The free functions open and close their
 * HKLM key within one call, so no handle outlives them.
 */
#include "spine_test.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/helpers.h"
#include "trace/trace.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"

namespace orvik::test {

namespace fs = std::filesystem;

namespace {
std::atomic<int> g_counter{0};

// The error code is dropped, so a failed copy says nothing here; for the module it shows up at the
// LoadLibraryW assertion in SetUp.
void Copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}
}  // namespace

void SpineTest::SetUp() {
  OrvikTest::SetUp();
  std::error_code ec;
  fs::create_directories(w32::RootDir() + "/drive_c/WINDOWS/Temp", ec);

  // The first test of the process gets 1 and so the folder Vantora1; StartTrace only loads the
  // counter, which gives it spine1.log.
  const int n = ++g_counter;
  program_ = u"C:\\Program Files\\Quolvex\\Vantora" + Utf8ToUtf16(std::to_string(n)) + u"\\";
  const std::string host = Host(program_);
  fs::create_directories(host, ec);
  // The service's module: any library of the build loaded from the program folder.
  Copy(BuildOut() + "/VtaDog.dll", host + "/Orvik.dll");
  Copy(BuildOut() + "/qxdbg20.dll", host + "/qxdbg20.dll");
  module_ = LoadLibraryW((program_ + u"Orvik.dll").c_str());
  // A fatal failure leaves this SetUp only, so a derived SetUp has to check HasFatalFailure before
  // it goes on. TearDown still runs and copes with a null module_.
  ASSERT_NE(module_, nullptr) << "cannot load the program folder's module " << host << " error " << GetLastError();
  SetProgramModule(module_);

  for (const char16_t* sub : {u"Misc.", u"QSC Status", u"Real Time Scan Configuration"}) {
    HKEY h = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProductKey) + u"\\" + sub).c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (h) RegCloseKey(h);
  }
}

void SpineTest::TearDown() {
  FreeDebugTrace();
  SetProgramModule(nullptr);
  if (module_) FreeLibrary(module_);
  module_ = nullptr;
}

std::string SpineTest::ProgramFolderA() const { return Utf16ToUtf8(program_); }

std::string SpineTest::Host(const std::u16string& windowsPath) {
  std::string host;
  DWORD error = 0;
  if (w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error)) return host;
  // A path whose folders do not exist yet: the parent's host path and the name.
  std::u16string path = windowsPath;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= path.size()) return host;
  const std::string parent = Host(path.substr(0, slash + 1));
  return parent.empty() ? parent : parent + "/" + Utf16ToUtf8(path.substr(slash + 1));
}

// A second call within a test starts an empty log, so later Traced checks cannot be met by text
// from an earlier step.
void SpineTest::StartTrace(int libraryLevel) {
  const int n = g_counter.load();
  log_ = u"C:\\WINDOWS\\Temp\\spine" + Utf8ToUtf16(std::to_string(n)) + u".log";
  const std::u16string ini = u"C:\\VtaDebug" + Utf8ToUtf16(std::to_string(n)) + u".ini";
  {
    // The inner block closes the stream, so the INI file is complete on disk before InitDebugTrace
    // is given its path.
    std::ofstream f(Host(ini), std::ios::trunc);
    f << "[Debug]\r\nLevel=" << libraryLevel << "\r\nFile=" << Utf16ToUtf8(log_) << "\r\n";
  }
  std::error_code ec;
  fs::remove(Host(log_), ec);
  FreeDebugTrace();
  ASSERT_TRUE(InitDebugTrace(Utf16ToUtf8(ini).c_str()));
}

std::vector<std::string> SpineTest::TraceFileLines() const {
  std::vector<std::string> lines;
  if (log_.empty()) return lines;
  std::ifstream f(Host(log_), std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> SpineTest::TraceTexts() const {
  std::vector<std::string> texts;
  for (const std::string& line : TraceFileLines()) {
    // The tag is 8 characters long, hence the offset. Lines without it are skipped, so indexes
    // into the result are not line numbers of the file.
    const size_t tag = line.find("[-REAL-]");
    if (tag != std::string::npos) texts.push_back(line.substr(tag + 8));
  }
  return texts;
}

bool SpineTest::Traced(const std::string& text) const { return TraceIndex(text) >= 0; }

// Compares whole texts, not prefixes, and counts positions among the tagged texts only.
int SpineTest::TraceIndex(const std::string& text, int from) const {
  const auto texts = TraceTexts();
  for (size_t i = static_cast<size_t>(from); i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<int>(i);
  return -1;
}

void RegSetDword(const std::u16string& key, const std::u16string& name, DWORD value) {
  HKEY h = nullptr;
  // Creating also opens an existing key. A failed assertion returns from this helper only; the
  // calling test carries on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
}

void RegSetString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator: "4343" is stored as (4 + 1) * 2 = 10 bytes.
  RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(h);
}

// False for a missing key or value, data over 4 bytes, or another type. *value may have been
// overwritten even then, so use it only after true.
bool RegGetDword(const std::u16string& key, const std::u16string& name, DWORD* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof *value;
  LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(h);
  return r == ERROR_SUCCESS && type == REG_DWORD;
}

bool RegGetString(const std::u16string& key, const std::u16string& name, std::u16string* value) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  WCHAR buf[1024] = {};
  // Two bytes are held back so that the zeroed last character still ends the text when the stored
  // data has no terminator. Longer data fails the query and gives false.
  DWORD type = 0, size = sizeof buf - 2;
  LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS || type != REG_SZ) return false;
  *value = buf;
  return true;
}

// Removes the key itself with everything below it. The result is ignored, so a key that does not
// exist is no failure.
void RegDeleteKeyTree(const std::u16string& key) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str()); }

bool FileExists(const std::u16string& windowsPath) {
  return GetFileAttributesW(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace orvik::test
