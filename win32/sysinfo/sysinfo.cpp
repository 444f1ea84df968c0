// System information: the Windows version, product type and languages from the root's
// registry (read at each call, so a test or orvik-setup can change them), the processors and
// page size of the machine, the computer name and the account of the process.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"
#include "win32/text.h"
#include "sysinfo_internal.h"

namespace w32 {

// Answers version, language, processor and name queries by turning registry text and host data
// into Win32 values. ReadRegString is the base: the version, the languages and the computer name
// go through it, and its callers fall back to a default when it fails. CurrentOsVersion gathers
// the version into one OsVersion, which GetVersion and both GetVersionEx forms then reshape. The
// name functions fetch a UTF-16 string and pass it to NameOut or NameOutA, which hold the buffer
// size rules. No result is kept here between calls, so two calls can differ if the registry
// changes in between.
bool ReadRegString(HKEY root, const WCHAR* key, const WCHAR* value, std::u16string* out) {
  HKEY k;
  // On every failure *out keeps its old content, so callers must test the result before using the
  // string.
  if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, bytes = 0;
  bool ok = false;
  // The first query passes no buffer and learns only type and size; a value that is not a string
  // type, such as a DWORD, counts as missing.
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
    // The extra unit covers an odd byte count, since 7 bytes give 3 + 1 units, and keeps the
    // buffer non-empty for a zero-length value.
    std::u16string buf(bytes / sizeof(WCHAR) + 1, u'\0');
    DWORD got = DWORD(buf.size() * sizeof(WCHAR));
    if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &got) == ERROR_SUCCESS) {
      // Cut to the bytes the second query reports. A value that grew past the buffer since the
      // first query makes that query fail, and the read returns false.
      buf.resize(got / sizeof(WCHAR));
      // Registry strings usually carry their terminator, which would spoil comparisons and
      // lengths. A multi-string keeps its NULs because the ProductSuite loop splits on them.
      if (type != REG_MULTI_SZ)
        while (!buf.empty() && buf.back() == 0) buf.pop_back();
      *out = std::move(buf);
      ok = true;
    }
  }
  RegCloseKey(k);
  return ok;
}

OsVersion CurrentOsVersion() {
  OsVersion v;
  std::u16string s;
  const WCHAR* cv = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  if (ReadRegString(HKEY_LOCAL_MACHINE, cv, u"CurrentVersion", &s)) {
    unsigned major = 0, minor = 0;
    std::string a = Utf16ToUtf8(std::u16string_view(s));
    // Both numbers must parse before either is stored: "5.1" sets 5 and 1, while a lone "5" leaves
    // both defaults, so the pair is never mixed.
    if (std::sscanf(a.c_str(), "%u.%u", &major, &minor) == 2) {
      v.major = major;
      v.minor = minor;
    }
  }
  // The second name is tried only when the first cannot be read; text without digits in the first
  // does not lead to the second.
  if (ReadRegString(HKEY_LOCAL_MACHINE, cv, u"CurrentBuildNumber", &s) ||
      ReadRegString(HKEY_LOCAL_MACHINE, cv, u"CurrentBuild", &s)) {
    std::string a = Utf16ToUtf8(std::u16string_view(s));
    char* end = nullptr;
    unsigned long b = std::strtoul(a.c_str(), &end, 10);
    // strtoul leaves end at the start when it finds no digits, and the default build then stays.
    if (end != a.c_str()) v.build = DWORD(b);
  }
  if (ReadRegString(HKEY_LOCAL_MACHINE, cv, u"CSDVersion", &s)) {
    v.csd = s;
    // "Service Pack 3": the number at the end.
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= u'0' && s[i - 1] <= u'9') --i;
    // For "Service Pack 3" the scan stops at i = 13 and "3" is parsed. Text without a final digit
    // leaves sp_major at 0, though csd still holds it.
    if (i < s.size()) v.sp_major = WORD(std::strtoul(Utf16ToUtf8(std::u16string_view(s).substr(i)).c_str(), nullptr, 10));
  }
  if (ReadRegString(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", &s)) {
    if (_wcsicmp(s.c_str(), u"ServerNT") == 0) v.product_type = VER_NT_SERVER;
    else if (_wcsicmp(s.c_str(), u"LanmanNT") == 0) v.product_type = VER_NT_DOMAIN_CONTROLLER;
    else v.product_type = VER_NT_WORKSTATION;
  }
  if (ReadRegString(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ProductOptions", u"ProductSuite",
                    &s)) {
    size_t pos = 0;
    // Each pass takes the text up to the next NUL: "Enterprise" ends at 10, so the next item
    // starts at 11. Empty items from the closing NULs match no name, and unknown names add no bit.
    while (pos < s.size()) {
      size_t end = s.find(u'\0', pos);
      // A last item without a NUL runs to the end of the string; pos then passes the size and ends
      // the loop.
      if (end == std::u16string::npos) end = s.size();
      std::u16string item = s.substr(pos, end - pos);
      pos = end + 1;
      if (item == u"Terminal Server") v.suite |= VER_SUITE_TERMINAL;
      else if (item == u"Enterprise") v.suite |= VER_SUITE_ENTERPRISE;
      else if (item == u"Personal") v.suite |= VER_SUITE_PERSONAL;
      else if (item == u"Small Business") v.suite |= VER_SUITE_SMALLBUSINESS;
      else if (item == u"DataCenter") v.suite |= VER_SUITE_DATACENTER;
    }
  }
  return v;
}

namespace {

LANGID ParseLangId(const std::u16string& s, LANGID fallback) {
  std::string a = Utf16ToUtf8(std::u16string_view(s));
  char* end = nullptr;
  unsigned long v = std::strtoul(a.c_str(), &end, 16);
  // Empty text, trailing characters and zero all give the fallback, so a damaged setting never
  // yields language 0.
  if (end == a.c_str() || *end != 0 || v == 0) return fallback;
  return LANGID(v & 0xffff);  // "00000409" locale form: the low word
}

LANGID SystemLang() {
  std::u16string s;
  if (ReadRegString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", &s))
    return ParseLangId(s, 0x0409);
  return 0x0409;
}

}  // namespace
}  // namespace w32

using namespace w32;

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
  // The caller's size field tells which of the two structures it passed, so it must be set before
  // the call. A wrong size and a null pointer give different errors, and nothing is written in
  // either case.
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(info ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OsVersion v = CurrentOsVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The field holds 128 characters, so at most 127 are copied to leave room for the terminator.
  size_t n = std::min<size_t>(v.csd.size(), 127);
  std::memcpy(info->szCSDVersion, v.csd.data(), n * sizeof(WCHAR));
  info->szCSDVersion[n] = 0;
  // The extended fields lie beyond the end of the short structure and may be written only when the
  // size promised room for them.
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
    ex->wServicePackMajor = v.sp_major;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = v.suite;
    ex->wProductType = BYTE(v.product_type);
    ex->wReserved = 0;
  }
  return TRUE;
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    SetLastError(info ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OsVersion v = CurrentOsVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Converted before the cut, because here the 127 limit counts bytes of the ANSI code page, not
  // UTF-16 units.
  std::string csd = Utf16ToMultiByte(v.csd, CP_ACP);
  size_t n = std::min<size_t>(csd.size(), 127);
  std::memcpy(info->szCSDVersion, csd.data(), n);
  info->szCSDVersion[n] = 0;
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(info);
    ex->wServicePackMajor = v.sp_major;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = v.suite;
    ex->wProductType = BYTE(v.product_type);
    ex->wReserved = 0;
  }
  return TRUE;
}

DWORD WINAPI GetVersion(void) {
  OsVersion v = CurrentOsVersion();
  // Version 5.1 build 2600 packs to 0x0A280105: build in the high word, then minor, then major in
  // the lowest byte. The 0x7fff mask keeps the top bit clear, which callers read as the NT family.
  return ((v.build & 0x7fff) << 16) | ((v.minor & 0xff) << 8) | (v.major & 0xff);
}

LANGID WINAPI GetSystemDefaultLangID(void) { return SystemLang(); }

LANGID WINAPI GetUserDefaultLangID(void) {
  std::u16string s;
  // The user's own locale wins; when it is missing or does not parse, the system language answers.
  if (ReadRegString(HKEY_CURRENT_USER, u"Control Panel\\International", u"Locale", &s))
    return ParseLangId(s, SystemLang());
  return SystemLang();
}

LCID WINAPI GetSystemDefaultLCID(void) { return MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT); }
LCID WINAPI GetUserDefaultLCID(void) { return MAKELCID(GetUserDefaultLangID(), SORT_DEFAULT); }

namespace {

void CpuLevel(WORD* level, WORD* revision) {
  *level = 6;
  *revision = 0;
  // Without this file, or without the expected lines in it, level 6 and revision 0 stand.
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return;
  char line[256];
  int family = -1, model = -1, stepping = -1;
  // Stops once all three numbers are found, so they come from the first processor listed. The
  // model test includes the tab to keep "model name" lines out.
  while (std::fgets(line, sizeof line, f) && (family < 0 || model < 0 || stepping < 0)) {
    int v;
    if (family < 0 && std::sscanf(line, "cpu family : %d", &v) == 1) family = v;
    else if (model < 0 && std::strncmp(line, "model\t", 6) == 0 && std::sscanf(line, "model : %d", &v) == 1) model = v;
    else if (stepping < 0 && std::sscanf(line, "stepping : %d", &v) == 1) stepping = v;
  }
  std::fclose(f);
  if (family >= 0) *level = WORD(family);
  // Model goes in the high byte and stepping in the low: model 58, stepping 9 gives 0x3A09. Both
  // are needed, or the revision stays 0.
  if (model >= 0 && stepping >= 0) *revision = WORD(((model & 0xff) << 8) | (stepping & 0xff));
}

}  // namespace

void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  // Clears the fields that not every branch below sets, such as dwProcessorType on ARM64.
  std::memset(info, 0, sizeof *info);
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
#elif defined(__i386__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  info->dwPageSize = DWORD(sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x10000));
#if UINTPTR_MAX > 0xffffffffu
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x00007FFFFFFEFFFFull));
#else
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(uintptr_t(0x7FFEFFFFu));
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; callers still get at least one processor.
  if (n < 1) n = 1;
  info->dwNumberOfProcessors = DWORD(n);
  size_t bits = sizeof(DWORD_PTR) * 8;
  // Four processors give mask 0xF. At the full width of the mask the shift would be undefined, so
  // all bits are set directly.
  info->dwActiveProcessorMask = size_t(n) >= bits ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << n) - 1);
  info->dwAllocationGranularity = 65536;
  CpuLevel(&info->wProcessorLevel, &info->wProcessorRevision);
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

namespace w32 {

std::u16string ComputerName() {
  std::u16string s;
  if (ReadRegString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                    u"ComputerName", &s) &&
      !s.empty())
    return s.substr(0, MAX_COMPUTERNAME_LENGTH);
  char host[256] = {0};
  // One byte is held back from the zeroed buffer, so a truncated host name still ends in a NUL.
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "ORVIK");
  std::string h = host;
  // Keeps only the first label, so "build7.lan" becomes BUILD7 after the upper-casing below; a
  // registry name keeps its case.
  h = h.substr(0, h.find('.'));
  std::u16string w = Utf8ToUtf16(std::string_view(h)).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (auto& c : w) c = ToUpperW(c);
  return w;
}

std::u16string UserName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Uses the effective user, so a process that switched identity reports the new account. A failed
  // lookup falls back to USER, then to a fixed name.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name) return Utf8ToUtf16(res->pw_name);
  if (const char* u = std::getenv("USER")) return Utf8ToUtf16(u);
  return u"SYSTEM";
}

}  // namespace w32

namespace {

// *size: characters with the terminator. Success: *size = length without it.
BOOL NameOut(const std::u16string& name, LPWSTR out, LPDWORD size, DWORD too_small, bool count_terminator) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null buffer acts as a size query: it fails like a short one, but *size returns the need. For
  // "ORVIK" that is 6.
  if (!out || *size < name.size() + 1) {
    *size = DWORD(name.size() + 1);
    SetLastError(too_small);
    return FALSE;
  }
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  *size = DWORD(name.size() + (count_terminator ? 1 : 0));
  return TRUE;
}

BOOL NameOutA(const std::u16string& name, LPSTR out, LPDWORD size, DWORD too_small, bool count_terminator) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size check needs the converted length, as a double-byte character takes two bytes: three
  // of them need 7 with the terminator.
  std::string a = Utf16ToMultiByte(name, CP_ACP);
  if (!out || *size < a.size() + 1) {
    *size = DWORD(a.size() + 1);
    SetLastError(too_small);
    return FALSE;
  }
  std::memcpy(out, a.c_str(), a.size() + 1);
  *size = DWORD(a.size() + (count_terminator ? 1 : 0));
  return TRUE;
}

}  // namespace

BOOL WINAPI GetComputerNameW(LPWSTR out, LPDWORD size) {
  // Success reports the length without the terminator, 5 for "ORVIK".
  return NameOut(ComputerName(), out, size, ERROR_BUFFER_OVERFLOW, false);
}
BOOL WINAPI GetComputerNameA(LPSTR out, LPDWORD size) {
  return NameOutA(ComputerName(), out, size, ERROR_BUFFER_OVERFLOW, false);
}
BOOL WINAPI GetUserNameW(LPWSTR out, LPDWORD size) {
  // Unlike the computer name, success counts the terminator: "SYSTEM" reports 7. The error for a
  // short buffer differs too.
  return NameOut(UserName(), out, size, ERROR_INSUFFICIENT_BUFFER, true);
}
BOOL WINAPI GetUserNameA(LPSTR out, LPDWORD size) {
  return NameOutA(UserName(), out, size, ERROR_INSUFFICIENT_BUFFER, true);
}
