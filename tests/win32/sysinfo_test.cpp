// System information: version and product type per emulated Windows, languages, machine
// geometry, computer and user names with their buffer rules.
#include <pwd.h>
#include <unistd.h>

#include <bitset>
#include <fstream>
#include <string>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Stores registry values under HKEY_LOCAL_MACHINE and checks that the system-information calls
// answer from them, with fixed defaults where a value is absent or malformed. The registry-driven
// tests write with SetString, make the call straight afterwards and leave it to TearDown to remove
// the values, so the next test starts without them. The machine, host-name and user-name checks
// take their expected values from the host instead, through sysconf, /proc and getpwuid. The two
// name tests also pin down what the size argument holds after success and after failure.
const WCHAR* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const WCHAR* kProductOptions = u"System\\CurrentControlSet\\Control\\ProductOptions";
const WCHAR* kLanguage = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
const WCHAR* kComputerName = u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// An ASSERT here returns from this helper only, so after a failed write the calling test goes on
// with the old value.
void SetString(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // REG_SZ data is sized in bytes with its terminator: u"5.1" takes (3 + 1) * 2 = 8 bytes.
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// A missing key or value is no error here, so TearDown can name values the finished test never
// wrote.
void DeleteValue(const WCHAR* key, const WCHAR* name) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
    RegDeleteValueW(k, name);
    RegCloseKey(k);
  }
}

class SysinfoTest : public OrvikTest {
 protected:
  // Runs even after a failed ASSERT. A value newly written through SetString must be added here,
  // because the default checks need these values absent.
  void TearDown() override {
    for (const WCHAR* v : {u"CurrentVersion", u"CurrentBuildNumber", u"CSDVersion"}) DeleteValue(kCurrentVersion, v);
    DeleteValue(kProductOptions, u"ProductType");
    DeleteValue(kLanguage, u"Default");
    DeleteValue(kComputerName, u"ComputerName");
  }
};

TEST_F(SysinfoTest, VersionAndProductTypePerEmulatedWindows) {
  struct Case {
    const char16_t* version;
    const char16_t* build;
    const char16_t* product;
    const char16_t* csd;
    DWORD major, minor, number;
    BYTE type;
    // Expected number from the csd text: "Service Pack 6" gives 6, an empty text gives 0.
    WORD sp;
  } cases[] = {
      {u"4.0", u"1381", u"WinNT", u"Service Pack 6", 4, 0, 1381, VER_NT_WORKSTATION, 6},
      {u"5.0", u"2195", u"ServerNT", u"Service Pack 4", 5, 0, 2195, VER_NT_SERVER, 4},
      {u"5.1", u"2600", u"WinNT", u"", 5, 1, 2600, VER_NT_WORKSTATION, 0},
      {u"5.2", u"3790", u"LanmanNT", u"Service Pack 2", 5, 2, 3790, VER_NT_DOMAIN_CONTROLLER, 2},
      {u"6.1", u"7601", u"winnt", u"Service Pack 1", 6, 1, 7601, VER_NT_WORKSTATION, 1},
  };
  // Each round rewrites all four values, so no case inherits from the one before and a cached
  // first answer would fail. The 6.1 case spells the product in lower case and still expects a
  // workstation.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.version) + " " + Utf16ToUtf8(c.product));
    SetString(kCurrentVersion, u"CurrentVersion", c.version);
    SetString(kCurrentVersion, u"CurrentBuildNumber", c.build);
    SetString(kCurrentVersion, u"CSDVersion", c.csd);
    SetString(kProductOptions, u"ProductType", c.product);
    OSVERSIONINFOEXW ex = {};
    // The size tells the call which record it was given, so the larger one can go through a
    // pointer to the smaller.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(ex.dwMajorVersion, c.major);
    EXPECT_EQ(ex.dwMinorVersion, c.minor);
    EXPECT_EQ(ex.dwBuildNumber, c.number);
    EXPECT_EQ(std::u16string(ex.szCSDVersion), c.csd);
    EXPECT_EQ(ex.wProductType, c.type);
    EXPECT_EQ(ex.wServicePackMajor, c.sp);
    OSVERSIONINFOA a = {};
    a.dwOSVersionInfoSize = sizeof a;
    ASSERT_TRUE(GetVersionExA(&a));
    EXPECT_EQ(a.dwMajorVersion, c.major);
    EXPECT_EQ(std::string(a.szCSDVersion), Utf16ToUtf8(c.csd));
    // One DWORD holds it all: major in the low byte, minor in the next, build in the high word.
    // 5.1 build 2600 is 0x0A280105.
    DWORD v = GetVersion();
    EXPECT_EQ(LOBYTE(LOWORD(v)), c.major);
    EXPECT_EQ(HIBYTE(LOWORD(v)), c.minor);
    EXPECT_EQ(HIWORD(v), c.number);
  }
}

TEST_F(SysinfoTest, DefaultsAndRecordRules) {
  // Nothing in the registry: Windows XP, a workstation.
  OSVERSIONINFOEXW ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 2600u);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  // A malformed version keeps the defaults; a long service-pack text is cut to the field.
  SetString(kCurrentVersion, u"CurrentVersion", u"five");
  // The field has 128 slots, so 127 characters and the terminator remain of these 200.
  SetString(kCurrentVersion, u"CSDVersion", std::u16string(200, u'x'));
  OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof plain;
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwMajorVersion, 5u);
  EXPECT_EQ(std::u16string(plain.szCSDVersion), std::u16string(127, u'x'));
  // The size field must name one of the two records.
  plain.dwOSVersionInfoSize = sizeof plain - 4;
  EXPECT_FALSE(GetVersionExW(&plain));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(SysinfoTest, LanguagesFromTheRegistry) {
  // Nothing is stored yet, so this is the fallback.
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  struct Case {
    const char16_t* value;
    LANGID expected;
  } cases[] = {{u"0411", 0x0411}, {u"0407", 0x0407}, {u"0000040c", 0x040c}, {u"zz", 0x0409}, {u"", 0x0409}};
  // The text is read as hexadecimal and may have leading zeros; "zz" and the empty text fall back
  // to 0x0409.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.value));
    SetString(kLanguage, u"Default", c.value);
    EXPECT_EQ(GetSystemDefaultLangID(), c.expected);
    EXPECT_EQ(GetUserDefaultLangID(), c.expected);
    EXPECT_EQ(GetSystemDefaultLCID(), LCID(c.expected));
    // The primary language is the low ten bits: 0x0411 & 0x3ff = 0x11.
    EXPECT_EQ(PRIMARYLANGID(GetSystemDefaultLangID()), c.expected & 0x3ff);
  }
}

TEST_F(SysinfoTest, SystemInfoDescribesTheMachine) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_EQ(si.dwPageSize, DWORD(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(si.dwNumberOfProcessors, DWORD(sysconf(_SC_NPROCESSORS_ONLN)));
  // The mask has one bit per processor, so the counts are compared only where they fit in a
  // DWORD_PTR.
  if (si.dwNumberOfProcessors < sizeof(DWORD_PTR) * 8) {
    EXPECT_EQ(std::bitset<64>(si.dwActiveProcessorMask).count(), si.dwNumberOfProcessors);
  }
  EXPECT_LT(si.lpMinimumApplicationAddress, si.lpMaximumApplicationAddress);
}

TEST_F(SysinfoTest, ComputerNameAndItsBufferRules) {
  std::ifstream f("/proc/sys/kernel/hostname");
  std::string host;
  std::getline(f, host);
  // Without a registry value the host name is used: cut at the first dot, then to 15 characters,
  // then upper-cased. With no dot, find returns npos and substr keeps the whole name.
  std::u16string expected = Utf8ToUtf16(std::string_view(host.substr(0, host.find('.')))).substr(0, 15);
  for (auto& c : expected) c = ToUpperW(c);
  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  EXPECT_EQ(std::u16string(buf), expected);
  EXPECT_EQ(n, expected.size());

  SetString(kComputerName, u"ComputerName", u"WORKSTATION07");
  struct Case {
    DWORD size;
    bool ok;
    DWORD size_after;
  } cases[] = {{14, true, 13}, {13, false, 14}, {0, false, 14}, {100, true, 13}};
  // The name has 13 characters. Success stores 13, without the terminator; failure stores 14, the
  // room needed with it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    WCHAR out[100] = {};
    DWORD size = c.size;
    EXPECT_EQ(GetComputerNameW(out, &size), c.ok ? TRUE : FALSE);
    EXPECT_EQ(size, c.size_after);
    if (c.ok) {
      EXPECT_EQ(std::u16string(out), u"WORKSTATION07");
    } else {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_BUFFER_OVERFLOW));
    }
  }
  char narrow[16];
  // The first call left the name's length in n, so the full size must be set again.
  n = 16;
  ASSERT_TRUE(GetComputerNameA(narrow, &n));
  EXPECT_STREQ(narrow, "WORKSTATION07");
}

TEST_F(SysinfoTest, UserNameAndItsBufferRules) {
  std::u16string expected = Utf8ToUtf16(getpwuid(geteuid())->pw_name);
  WCHAR buf[UNLEN + 1];
  DWORD n = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(buf, &n));
  EXPECT_EQ(std::u16string(buf), expected);
  EXPECT_EQ(n, expected.size() + 1);  // with the terminator, unlike GetComputerNameW
  // One too few: the name would fit, its terminator would not.
  n = DWORD(expected.size());
  EXPECT_FALSE(GetUserNameW(buf, &n));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n, expected.size() + 1);
}

}  // namespace
