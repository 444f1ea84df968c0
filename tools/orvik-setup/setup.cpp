// The step registry and the helpers of orvik-setup's steps.
#include "setup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "program_folder.h"
#include "win32/internal/path.h"

namespace setup {
namespace {
// The list is built on first use, so a static initializer in another source file can register a
// step whatever order the files are initialized in.
std::vector<Step>& Registry() {
  static std::vector<Step> steps;
  return steps;
}
std::string ErrorText(DWORD e) { return "error " + std::to_string(e); }
}  // namespace

// Prints at once and sets the flag, but does not throw: the step runs on unless it returns itself,
// and main tests the flag after each step.
void Context::Fail(const std::string& what) {
  std::fprintf(stderr, "orvik-setup: %s\n", what.c_str());
  failed_ = true;
}

bool RegisterStep(const char* name, int order, StepFunction run) {
  Registry().push_back({name, order, run});
  return true;
}

// Sorts a copy, leaving the registry as it was. Steps with equal order keep their order of
// registration.
std::vector<Step> Steps() {
  std::vector<Step> steps = Registry();
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.order < b.order; });
  return steps;
}

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(std::u16string_view(s)); }
std::u16string Wide(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

// Empty when the path cannot be resolved; the error code is dropped.
std::string HostOf(const std::u16string& windows_path) {
  std::string host;
  DWORD error = 0;
  if (!w32::ResolveWindowsPath(windows_path.c_str(), &host, &error)) return std::string();
  return host;
}

// Makes missing parents first by calling itself; a failure at any level is reported once and ends
// the whole chain.
bool EnsureFolder(Context& ctx, const std::u16string& windows_path) {
  DWORD attrs = GetFileAttributesW(windows_path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
  // Starting at size - 2 skips a trailing backslash: for "C:\A\B\" (7 characters) the search
  // starts at 5 and finds 4, so the parent is "C:\A". There the cut is 2, the drive root, and the
  // recursion stops.
  size_t cut = windows_path.find_last_of(u'\\', windows_path.size() - 2);
  if (cut != std::u16string::npos && cut > 2) {
    if (!EnsureFolder(ctx, windows_path.substr(0, cut))) return false;
  }
  if (!CreateDirectoryW(windows_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ctx.Fail("cannot create " + Narrow(windows_path) + ": " + ErrorText(GetLastError()));
    return false;
  }
  return true;
}

// Opens the key if it already exists. The caller closes the handle; null means the failure has
// been reported.
HKEY CreateKey(Context& ctx, const std::u16string& path) {
  HKEY k = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) {
    ctx.Fail("cannot create HKLM\\" + Narrow(path) + ": " + ErrorText(DWORD(r)));
    return nullptr;
  }
  return k;
}

// Without overwrite, an existing value of whatever type or content is kept and counts as success,
// so a second run preserves settings.
bool SetString(Context& ctx, HKEY key, const std::u16string& name, const std::u16string& value, bool overwrite,
               DWORD type) {
  if (!overwrite && RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
    return true;
  std::u16string data = value;
  data.push_back(0);
  // A multi-string ends with an empty string: "one\0two" (7 units) is stored as 9 units, 18 bytes.
  if (type == REG_MULTI_SZ) data.push_back(0);
  LSTATUS r = RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             DWORD(data.size() * sizeof(WCHAR)));
  if (r != ERROR_SUCCESS) {
    ctx.Fail("cannot set " + Narrow(name) + ": " + ErrorText(DWORD(r)));
    return false;
  }
  return true;
}

bool SetDword(Context& ctx, HKEY key, const std::u16string& name, DWORD value, bool overwrite) {
  if (!overwrite && RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
    return true;
  LSTATUS r = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (r != ERROR_SUCCESS) {
    ctx.Fail("cannot set " + Narrow(name) + ": " + ErrorText(DWORD(r)));
    return false;
  }
  return true;
}

// A missing value, another type and an empty string all give an empty result.
std::u16string GetString(HKEY key, const std::u16string& name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::u16string();
  // One spare unit beyond the stored size: "abc" with its terminator is 8 bytes, so the buffer has
  // 5 units. The second query sets the real length, and the terminators are then stripped to leave
  // 3.
  std::u16string s(bytes / sizeof(WCHAR) + 1, u'\0');
  DWORD got = DWORD(s.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(s.data()), &got) != ERROR_SUCCESS)
    return std::u16string();
  s.resize(got / sizeof(WCHAR));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Use *value only when this returns true; a four-byte value of another type may already have been
// copied into it.
bool GetDword(HKEY key, const std::u16string& name, DWORD* value) {
  DWORD type = 0, bytes = sizeof(DWORD);
  return RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value), &bytes) ==
             ERROR_SUCCESS &&
         type == REG_DWORD;
}

namespace {
bool SameContents(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Differing sizes settle it without reading either file.
  if (!std::filesystem::exists(b, ec) || std::filesystem::file_size(a, ec) != std::filesystem::file_size(b, ec))
    return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}
}  // namespace

// The folder must end in a backslash, since the file name is appended directly; an empty one means
// the program folder.
void InstallBuildFile(Context& ctx, const std::string& name, const std::u16string& folder) {
  const std::string source = ctx.build_out + "/" + name;
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    ctx.Fail("missing in the build: " + source);
    return;
  }
  // "lib/x.so" gives "x.so": the slash is at 3, so the name starts at 4.
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  const std::u16string target = (folder.empty() ? std::u16string(kProgramFolder) : folder) + Wide(base);
  const std::string targetHost = HostOf(target);
  if (!targetHost.empty() && SameContents(source, targetHost)) return;
  const std::u16string temporary = target + u".new";
  // CopyIfMissing would accept a leftover from an interrupted run as the finished copy.
  DeleteFileW(temporary.c_str());
  if (!CopyIfMissing(ctx, source, temporary)) return;
  // Set before the rename, so that the file has its mode when it appears under its final name.
  std::filesystem::permissions(HostOf(temporary), std::filesystem::status(source, ec).permissions(), ec);
  // The old file stays in place until the complete copy replaces it.
  if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ctx.Fail("cannot replace " + Narrow(target) + ": error " + std::to_string(GetLastError()));
    DeleteFileW(temporary.c_str());
  }
}

// Contents are not compared: whatever already exists at the target is kept.
bool CopyIfMissing(Context& ctx, const std::string& host_source, const std::u16string& windows_target) {
  if (GetFileAttributesW(windows_target.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  std::u16string source = w32::HostToWindowsPath(host_source);
  if (!CopyFileW(source.c_str(), windows_target.c_str(), TRUE)) {
    ctx.Fail("cannot copy " + host_source + " to " + Narrow(windows_target) + ": " + ErrorText(GetLastError()));
    return false;
  }
  return true;
}

}  // namespace setup
