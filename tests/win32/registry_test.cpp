// The registry: Windows' size, error, case and access rules, enumeration, volatility across a
// reboot, notifications within and across processes, damaged and locked hives, and several
// processes writing at once.
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
using orvik::test::SpawnChild;
using orvik::test::WaitChild;

namespace {

// Waits that should be satisfied use this limit. Checks that an event is not set pass a timeout of
// 0 instead, after the sentinel has fired.
constexpr DWORD kLongWait = 3000000;  // virtual ms: a hang guard, never reached when correct

// Each UTF-16 unit gives one char, with '?' for anything outside ASCII. Full() builds child
// process arguments from this, so test names and subkeys passed that way must be ASCII, or the
// child would look for a different key.
std::string Narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s.push_back(c < 0x80 ? char(c) : '?');
  return s;
}
// Each char is widened by its own value with no code page involved, so this fits ASCII input only.
// The callers pass test names and decimal numbers.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// RegSetValueExW takes its data as const BYTE*, whatever the value's type. A null pointer stays
// null, which the cases that set a value without data rely on.
const BYTE* Bytes(const void* p) { return static_cast<const BYTE*>(p); }

// Fixture giving each test a private key below SOFTWARE\OrvikRegTest, named after the test. Tests
// work through key_, or through path_ where they need to start from the root, and a new test must
// clean up by itself whatever it creates outside that path.
class RegistryTest : public OrvikTest {
 protected:
  // Removes what an earlier run may have left before creating the key. Without that, the
  // disposition would be REG_OPENED_EXISTING_KEY and old values would upset the counts. The
  // delete's result is ignored because it normally fails with ERROR_FILE_NOT_FOUND.
  void SetUp() override {
    OrvikTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = u"SOFTWARE\\OrvikRegTest\\" + Wide(info->name());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  }
  // googletest runs this even when an ASSERT in SetUp failed, so key_ may still be null. The
  // delete goes through the root and path_, and takes along whatever subkeys the test left.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
  }

  // Opens the key if it exists and does not tell which happened; missing parents are created too,
  // as with "T\\a\\b\\c". EXPECT is used because ASSERT cannot stand in a function that returns a
  // value. The caller closes the handle, which is null after a failure.
  HKEY Create(HKEY parent, const char16_t* sub, DWORD options = 0) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, sub, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  // A failing ASSERT returns from this helper only; the test that called it records the failure
  // and goes on.
  void SetDword(HKEY k, const char16_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, Bytes(&v), sizeof v), ERROR_SUCCESS);
  }
  // The size is in bytes and counts the terminator: "hello" has 5 units, so (5 + 1) * 2 = 12 bytes
  // are stored.
  void SetSz(HKEY k, const char16_t* name, const std::u16string& v) {
    ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, Bytes(v.c_str()), DWORD((v.size() + 1) * 2)), ERROR_SUCCESS);
  }
  // Path below HKEY_LOCAL_MACHINE in the narrow form that child processes take as an argument. An
  // empty sub gives the test's own key without a trailing backslash.
  std::string Full(const std::u16string& sub = u"") const {
    return Narrow(path_) + (sub.empty() ? "" : "\\" + Narrow(sub));
  }

  // Relative to HKEY_LOCAL_MACHINE and without a leading backslash, which the path rules would
  // refuse.
  std::u16string path_;
  // Opened with KEY_ALL_ACCESS and closed by TearDown, so tests must not close it themselves.
  HKEY key_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Keys: creation, dispositions, names.

TEST_F(RegistryTest, CreateReportsDispositionAndOpensCaseInsensitively) {
  HKEY a = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(key_, u"Alpha\\Beta", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &a, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(a);
  // Both components differ in case from the first call. disp still holds REG_CREATED_NEW_KEY here,
  // so the check below also proves that this call wrote it.
  ASSERT_EQ(RegCreateKeyExW(key_, u"ALPHA\\beta", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &a, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  // Written through the second spelling as "X" and read back below as "x" through other spellings,
  // which shows that they all lead to one key.
  SetDword(a, u"X", 5);
  RegCloseKey(a);
  // Case preserved: the stored name is the one first created.
  WCHAR name[64];
  // On input the count is the buffer's capacity in characters, terminator included; on return it
  // is the name's length without it, 5 for "Alpha".
  DWORD n = 64;
  ASSERT_EQ(RegEnumKeyExW(key_, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  EXPECT_EQ(n, 5u);
  // The same key through every spelling, with a trailing backslash, from the root.
  for (const char16_t* spelling : {u"alpha\\BETA", u"Alpha\\Beta\\"}) {
    ASSERT_EQ(RegOpenKeyExW(key_, spelling, 0, KEY_READ, &a), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(a, u"x", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 5u);
    RegCloseKey(a);
  }
  std::u16string full = path_ + u"\\ALPHA\\BETA";
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &a), ERROR_SUCCESS);
  RegCloseKey(a);
}

TEST_F(RegistryTest, PathRules) {
  // 255 characters is the longest key name accepted and 256 the first refused. The limit applies
  // to each component, which is why one case puts the long name below "x".
  std::u16string max(255, u'k'), over(256, u'k');
  struct Case {
    std::u16string sub;
    LONG create;
    // Expected from opening the same path right after the create attempt. Malformed paths give
    // their own error here too, not ERROR_FILE_NOT_FOUND, so the form of the path is judged before
    // any lookup.
    LONG open_after;
  } cases[] = {
      {u"\\Leading", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {u"a\\\\b", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
      {over, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"x\\" + over, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {max, ERROR_SUCCESS, ERROR_SUCCESS},
      {u"With Space\\And.Dot-~!", ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.sub.substr(0, 40)));
    // Starts as a non-null value so that the null check further down proves a failed create clears
    // the output handle.
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegCreateKeyExW(key_, c.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), c.create);
    if (c.create == ERROR_SUCCESS) {
      RegCloseKey(k);
    } else {
      EXPECT_EQ(k, nullptr);
    }
    EXPECT_EQ(RegOpenKeyExW(key_, c.sub.c_str(), 0, KEY_READ, &k), c.open_after);
    if (c.open_after == ERROR_SUCCESS) RegCloseKey(k);
  }
  // Nothing was created by the failures: only the two good keys exist.
  DWORD subkeys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // The 255-character key and "With Space"; "And.Dot-~!" lies one level lower. No "x" is counted
  // although it was a good first component, so a path is checked as a whole before anything is
  // created.
  EXPECT_EQ(subkeys, 2u);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(key_, u"missing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // "a" does not exist either, yet the missing output pointer is what gets reported: arguments are
  // checked before the key is looked up.
  EXPECT_EQ(RegOpenKeyExW(key_, u"a", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CreateOptionsAndOldForms) {
  HKEY k = nullptr;
  // An option bit the call does not accept is a bad parameter, while the link option in the next
  // call is recognised and refused with an error of its own.
  EXPECT_EQ(RegCreateKeyExW(key_, u"x", 0, nullptr, 0x80, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExW(key_, u"x", 0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegOpenKeyExW(key_, u"x", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);  // nothing was created
  // A tree is at most 512 levels deep.
  std::u16string deep;
  // 520 levels exceed the limit by themselves, so the result does not depend on how deep key_
  // lies. The trailing backslash is not the cause of the error, since a single one at the end is
  // accepted elsewhere.
  for (int i = 0; i < 520; ++i) deep += u"d\\";
  EXPECT_EQ(RegCreateKeyExW(key_, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  // The old forms: an empty subkey gives back the handle passed in (RegOpenKey), a predefined
  // key with no subkey itself (RegCreateKey); otherwise new handles with full access.
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyW(key_, nullptr, &same), ERROR_SUCCESS);
  // No new handle was made, so closing same would close the fixture's key_.
  EXPECT_EQ(same, key_);
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, nullptr, &same), ERROR_SUCCESS);
  EXPECT_EQ(same, HKEY_LOCAL_MACHINE);
  ASSERT_EQ(RegCreateKeyW(key_, u"Old", &k), ERROR_SUCCESS);
  DWORD v = 3;
  EXPECT_EQ(RegSetValueExW(k, u"v", 0, REG_DWORD, Bytes(&v), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  // The key was created as "Old" through the W form and is found as "old" through the A form.
  // Deleting the value then shows that the old open call grants the right to set values.
  ASSERT_EQ(RegOpenKeyA(key_, "old", &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "V"), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegistryTest, HandlesAreValidated) {
  // An event is a live handle of the wrong kind, so the first two checks need the handle's type to
  // be looked at, not just its existence.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(ev), u"x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(ev)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t(0x1234))), ERROR_INVALID_HANDLE);
  // With no data and no size pointer this would be a valid existence query on a good key, so the
  // error can come only from the handle.
  EXPECT_EQ(RegQueryValueExW(nullptr, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(HKEY_PERFORMANCE_DATA, u"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  HKEY sub = Create(key_, u"S");
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  // The value is stale after the first close. No other handle is opened in between that could have
  // taken it over.
  EXPECT_EQ(RegCloseKey(sub), ERROR_INVALID_HANDLE);
  // Closing a predefined key reports success but does not disable it: TearDown goes on using
  // HKEY_LOCAL_MACHINE after this.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // A new handle to the same key for an empty subkey name.
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, u"", 0, KEY_READ, &again), ERROR_SUCCESS);
  // Unlike RegOpenKeyW, the Ex form returns a handle of its own, which has to be closed
  // separately.
  EXPECT_NE(again, key_);
  RegCloseKey(again);
}

TEST_F(RegistryTest, PredefinedKeysMapToTheirTrees) {
  struct Case {
    // The handle the key is written through; root and below together name the path it is read back
    // from.
    HKEY predefined;
    const char16_t* below;  // the same key reached from its real root
    HKEY root;
  } cases[] = {
      {HKEY_CURRENT_USER, u".DEFAULT", HKEY_USERS},
      {HKEY_CLASSES_ROOT, u"SOFTWARE\\Classes", HKEY_LOCAL_MACHINE},
      {HKEY_CURRENT_CONFIG, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", HKEY_LOCAL_MACHINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.below));
    // The value is written through the predefined key and read through the real path, so a mapping
    // to some separate tree would fail at the open below.
    HKEY k = Create(c.predefined, u"OrvikRegTestMapped");
    SetDword(k, u"V", 42);
    RegCloseKey(k);
    std::u16string real = std::u16string(c.below) + u"\\OrvikRegTestMapped";
    ASSERT_EQ(RegOpenKeyExW(c.root, real.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 42u);
    RegCloseKey(k);
    // These keys lie outside path_, so TearDown does not reach them and the test has to delete
    // them.
    EXPECT_EQ(RegDeleteKeyW(c.predefined, u"OrvikRegTestMapped"), ERROR_SUCCESS);
  }
}

// ---------------------------------------------------------------------------------------------
// Values: size rules, raw types, names.

TEST_F(RegistryTest, QueryValueSizeRules) {
  SetSz(key_, u"S", u"hello");  // 12 bytes with the terminator
  struct Case {
    const char* what;
    bool data;
    bool size_ptr;
    // Capacity in bytes passed in. On success and on ERROR_MORE_DATA alike the call replaces it
    // with the full size, so a caller with a short buffer learns how much to allocate.
    DWORD size_in;
    bool reserved;
    LONG result;
    DWORD size_out;
  } cases[] = {
      {"size query", false, true, 0, false, ERROR_SUCCESS, 12},
      {"short buffer", true, true, 4, false, ERROR_MORE_DATA, 12},
      {"one byte short", true, true, 11, false, ERROR_MORE_DATA, 12},
      {"exact buffer", true, true, 12, false, ERROR_SUCCESS, 12},
      {"large buffer", true, true, 100, false, ERROR_SUCCESS, 12},
      {"data without size", true, false, 0, false, ERROR_INVALID_PARAMETER, 0},
      {"reserved set", false, true, 0, true, ERROR_INVALID_PARAMETER, 0},
      {"existence only", false, false, 0, false, ERROR_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE buf[100];
    // The fill pattern makes writes past the stored data visible in the large-buffer case.
    std::memset(buf, 0xcc, sizeof buf);
    // 99 is not the type of the stored value, so the REG_SZ check below proves that the call
    // filled it in.
    DWORD size = c.size_in, type = 99, reserved = 0;
    LONG r = RegQueryValueExW(key_, u"S", c.reserved ? &reserved : nullptr, &type, c.data ? buf : nullptr,
                              c.size_ptr ? &size : nullptr);
    EXPECT_EQ(r, c.result);
    if (c.size_ptr && (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)) {
      EXPECT_EQ(size, c.size_out);
    }
    // The type is reported even when the buffer was too short for the data.
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
      EXPECT_EQ(type, REG_SZ);
    }
    if (r == ERROR_SUCCESS && c.data) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"hello");
      // Only the 100-byte case gets here; with an exact buffer of 12, byte 12 lies outside what
      // the call was offered.
      if (c.size_in > 12) {
        EXPECT_EQ(buf[12], 0xcc);  // nothing written past the data
      }
    }
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DataIsStoredRawWithItsType) {
  const char16_t sz[] = u"text";
  // The literal's own terminator follows the explicit one, so the list ends in two zero units: 9
  // units, 18 bytes.
  const char16_t multi[] = u"one\0two\0";
  // Zeros at the start, in the middle and at the end would expose handling that stops at a
  // terminator.
  BYTE bin[] = {0, 1, 0, 255, 0};
  DWORD dw = 0xdeadbeef;
  ULONGLONG qw = 0x0123456789abcdefull;
  // Two bytes stored as REG_DWORD: the size is not checked against the type, and it comes back as
  // 2.
  WORD short_dw = 7;
  struct Case {
    const char16_t* name;
    DWORD type;
    const void* data;
    // In bytes, and not always a sensible length for the type. "text" takes 10 bytes with its
    // terminator, and the variants store 8 of them and an odd 3.
    DWORD size;
  } cases[] = {
      {u"none", REG_NONE, nullptr, 0},
      {u"sz", REG_SZ, sz, sizeof sz},
      {u"sz without nul", REG_SZ, sz, sizeof sz - 2},
      {u"odd sz", REG_SZ, sz, 3},
      {u"expand", REG_EXPAND_SZ, u"%PATH%", 14},
      {u"binary", REG_BINARY, bin, sizeof bin},
      {u"dword", REG_DWORD, &dw, sizeof dw},
      {u"short dword", REG_DWORD, &short_dw, sizeof short_dw},
      {u"multi", REG_MULTI_SZ, multi, sizeof multi},
      {u"qword", REG_QWORD, &qw, sizeof qw},
      {u"custom type", 0x12345, bin, 2},
      {u"", REG_SZ, sz, sizeof sz},
  };
  // All values are written before the first is read, so the second loop also shows that later
  // writes left the earlier ones alone.
  for (const Case& c : cases)
    ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, Bytes(c.data), c.size), ERROR_SUCCESS) << Narrow(c.name);
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    BYTE buf[64];
    DWORD type = 0, size = sizeof buf;
    ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // Fatal on a mismatch, because the comparison below uses c.size and must not run over bytes
    // the call did not fill.
    ASSERT_EQ(size, c.size);
    // The "none" case has null data, which must not be passed to memcmp even with a length of 0.
    if (c.size) {
      EXPECT_EQ(std::memcmp(buf, c.data, c.size), 0);
    }
  }
  // The default value answers to a null name and to "".
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // The last case stored "text" under the empty name, so the null name finds its 10 bytes.
  EXPECT_EQ(size, sizeof sz);
}

TEST_F(RegistryTest, ValueNamesAreCaseInsensitiveAndKeepTheirPlace) {
  SetDword(key_, u"First", 1);
  SetDword(key_, u"MixedCase", 2);
  SetDword(key_, u"Last", 3);
  SetDword(key_, u"MIXEDCASE", 20);  // overwrites, keeps name and position
  WCHAR name[32];
  DWORD n = 32, v = 0, size = sizeof v;
  // Index 1 is the place "MixedCase" got when it was first set. Had the overwrite been a delete
  // and an insert, "Last" would be here.
  ASSERT_EQ(RegEnumValueW(key_, 1, name, &n, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"MixedCase");
  EXPECT_EQ(v, 20u);
  DWORD values = 0;
  RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(RegDeleteValueW(key_, u"mixedcase"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key_, u"mixedcase"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, SetValueRules) {
  DWORD v = 1;
  // 16383 characters is the longest value name accepted, far above the 255 allowed for a key name.
  std::u16string max(16383, u'v'), over(16384, u'v');
  EXPECT_EQ(RegSetValueExW(key_, max.c_str(), 0, REG_DWORD, Bytes(&v), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key_, over.c_str(), 0, REG_DWORD, Bytes(&v), 4), ERROR_INVALID_PARAMETER);
  // Null data is an error only together with a non-zero size; the next call stores an empty value
  // with the same null pointer.
  EXPECT_EQ(RegSetValueExW(key_, u"nodata", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegSetValueExW(key_, u"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // A value name may hold a backslash (a key name may not).
  EXPECT_EQ(RegSetValueExW(key_, u"C:\\dir\\file", 0, REG_DWORD, Bytes(&v), 4), ERROR_SUCCESS);
  DWORD values = 0, max_name = 0;
  RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &max_name, nullptr, nullptr,
                   nullptr);
  // The longest name, "empty" and the path-like name. The two refused calls left nothing behind,
  // and the maximum name length does not count a terminator.
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 16383u);
  // A megabyte of data goes in and comes back.
  std::string big(1 << 20, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, 0, 7, 14 and so on, before it
  // repeats. Zeros therefore occur throughout the data, and a cut at a terminator would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  ASSERT_EQ(RegSetValueExW(key_, u"big", 0, REG_BINARY, Bytes(big.data()), DWORD(big.size())), ERROR_SUCCESS);
  std::string back(big.size(), '\0');
  DWORD size = DWORD(back.size());
  ASSERT_EQ(RegQueryValueExW(key_, u"big", nullptr, nullptr, reinterpret_cast<BYTE*>(back.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(back, big);
}

TEST_F(RegistryTest, GetValueChecksTypesAndTerminatesStrings) {
  // Four bytes with no terminator. RegGetValueW adds one, so the size below comes back as 6 where
  // RegQueryValueExW would return the raw 4.
  const char16_t unterminated[] = {u'a', u'b'};
  ASSERT_EQ(RegSetValueExW(key_, u"raw", 0, REG_SZ, Bytes(unterminated), sizeof unterminated), ERROR_SUCCESS);
  SetDword(key_, u"dw", 9);
  WCHAR buf[8];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegGetValueW(key_, nullptr, u"raw", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::u16string(buf), u"ab");
  size = sizeof buf;
  // A type the flags do not allow is reported as such and not converted to a string.
  EXPECT_EQ(RegGetValueW(key_, nullptr, u"dw", RRF_RT_REG_SZ, &type, buf, &size), ERROR_UNSUPPORTED_TYPE);
  DWORD v = 0;
  size = sizeof v;
  // The same value through a root and a subkey path, so the call opens the key itself.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, path_.c_str(), u"dw", RRF_RT_DWORD, &type, &v, &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 9u);
  // Flags of 0 allow no type at all, which is a bad argument and not a type mismatch.
  EXPECT_EQ(RegGetValueW(key_, nullptr, u"dw", 0, &type, &v, &size), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, AnsiFormsConvertThroughTheCodePage) {
  // "café" in code page 1252.
  const char cafe[] = "caf\xe9";
  ASSERT_EQ(RegSetValueExA(key_, "Name\xe9", 0, REG_SZ, Bytes(cafe), sizeof cafe), ERROR_SUCCESS);
  WCHAR wbuf[16];
  DWORD size = sizeof wbuf, type = 0;
  ASSERT_EQ(RegQueryValueExW(key_, u"Name\u00e9", nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(wbuf), u"caf\u00e9");
  // Reading back through the A form: sizes in ANSI bytes, terminator as stored.
  size = 0;
  // 0xc9 is the capital of 0xe9 in this code page, so names compare without case beyond ASCII as
  // well.
  ASSERT_EQ(RegQueryValueExA(key_, "NAME\xc9", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  char abuf[16];
  // Too short for the 5 converted bytes. The needed size is reported in ANSI bytes, not as the 10
  // bytes that are stored.
  size = 3;
  EXPECT_EQ(RegQueryValueExA(key_, "Name\xe9", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  size = sizeof abuf;
  ASSERT_EQ(RegQueryValueExA(key_, "Name\xe9", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(abuf, cafe);
  // Binary data passes through the A form untouched.
  BYTE bin[] = {0xe9, 0, 0x80};
  ASSERT_EQ(RegSetValueExA(key_, "bin", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  BYTE back[8];
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExA(key_, "bin", nullptr, &type, back, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(back, bin, 3), 0);
  char name[8];
  // "Name\xe9" is 5 characters, so 6 is the smallest count that works. The buffer is larger than
  // the count passed, which keeps the next, failing call within bounds too.
  DWORD n = 6;
  ASSERT_EQ(RegEnumValueA(key_, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Name\xe9");
  n = 5;  // no room for the terminator
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyExA(key_, "Sub\xe9", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  // Created through the A form in lower case and opened through the W form with the capital
  // letter, so the conversion and the case rule both have to work for key names.
  ASSERT_EQ(RegOpenKeyExW(key_, u"SUB\u00c9", 0, KEY_READ, &sub), ERROR_SUCCESS);
  RegCloseKey(sub);
  EXPECT_EQ(RegDeleteKeyA(key_, "sub\xe9"), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Enumeration and key information.

TEST_F(RegistryTest, ValuesEnumerateInCreationOrderAndShiftAfterDeletion) {
  // Deliberately unsorted, so an enumeration in alphabetical order would fail.
  const char16_t* names[] = {u"zeta", u"Alpha", u"mu", u"Beta", u"eta"};
  for (DWORD i = 0; i < 5; ++i) SetDword(key_, names[i], i);
  // Reads the value at one index and hands back the raw result code, which lets the callers test
  // for the end of the list. The name is written only on success.
  auto at = [&](DWORD i, std::u16string* name, DWORD* v) {
    WCHAR buf[16];
    DWORD n = 16, size = sizeof *v, type = 0;
    LONG r = RegEnumValueW(key_, i, buf, &n, nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
    if (r == ERROR_SUCCESS) {
      *name = buf;
      EXPECT_EQ(n, name->size());
      EXPECT_EQ(type, REG_DWORD);
    }
    return r;
  };
  std::u16string name;
  DWORD v = 0;
  for (DWORD i = 0; i < 5; ++i) {
    ASSERT_EQ(at(i, &name, &v), ERROR_SUCCESS);
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(at(5, &name, &v), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(RegDeleteValueW(key_, u"alpha"), ERROR_SUCCESS);
  // Removing index 1 moves "mu" down from 2 to 1 and leaves four values, so index 4 is now past
  // the end. A caller deleting while it enumerates must not advance its index after a delete.
  ASSERT_EQ(at(1, &name, &v), ERROR_SUCCESS);
  EXPECT_EQ(name, u"mu");
  EXPECT_EQ(at(4, &name, &v), ERROR_NO_MORE_ITEMS);
  // Buffers too small for the name (terminator included) or the data.
  WCHAR buf[16];
  DWORD n = 4;  // "zeta" needs 5
  EXPECT_EQ(RegEnumValueW(key_, 0, buf, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The count is set again because the call may have changed it. The name now fits exactly, so the
  // next error comes from the two-byte data buffer.
  n = 5;
  BYTE small[2];
  DWORD size = sizeof small;
  EXPECT_EQ(RegEnumValueW(key_, 0, buf, &n, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  n = 16;
  // A data buffer without a size pointer is refused, as in RegQueryValueExW.
  EXPECT_EQ(RegEnumValueW(key_, 0, buf, &n, nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegEnumValueW(key_, 0, buf, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, SubkeysEnumerateInUppercaseOrderAndShiftAfterDeletion) {
  const char16_t* created[] = {u"b", u"_under", u"C", u"A", u"a1"};
  for (const char16_t* n : created) RegCloseKey(Create(key_, n));
  // Ordinal order of the upper-cased names: A, A1, B, C, _UNDER ('_' sorts after letters).
  const char16_t* expected[] = {u"A", u"a1", u"b", u"C", u"_under"};
  // Reads one subkey name by index and returns the raw result code, so the loop and the
  // end-of-list check can share it.
  auto at = [&](DWORD i, std::u16string* name) {
    WCHAR buf[16];
    DWORD n = 16;
    FILETIME ft{};
    LONG r = RegEnumKeyExW(key_, i, buf, &n, nullptr, nullptr, nullptr, &ft);
    if (r == ERROR_SUCCESS) {
      *name = buf;
      // A FILETIME counts 100 ns steps from 1601, so a present-day time has a non-zero high half.
      // ft starts zeroed, which makes an unwritten time fail.
      EXPECT_NE(ft.dwHighDateTime, 0u);
    }
    return r;
  };
  std::u16string name;
  for (DWORD i = 0; i < 5; ++i) {
    ASSERT_EQ(at(i, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, expected[i]);
  }
  EXPECT_EQ(at(5, &name), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(RegDeleteKeyW(key_, u"B"), ERROR_SUCCESS);
  // After "b" is gone the order is A, a1, C, _under. "C" moves from 3 to 2 and "_under" from 4 to
  // 3, the index used below.
  ASSERT_EQ(at(2, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"C");
  WCHAR buf[16];
  DWORD n = 6;  // "_under" needs 7
  EXPECT_EQ(RegEnumKeyExW(key_, 3, buf, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // This older form takes the buffer size by value and so cannot report the name's length.
  EXPECT_EQ(RegEnumKeyW(key_, 0, buf, 16), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"A");
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndMaxima) {
  // A writable array, because the class parameter is not a pointer to const.
  WCHAR cls[] = u"MyClass";
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyExW(key_, u"LongerName", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(Create(key_, u"K"));
  SetDword(key_, u"abc", 1);
  SetSz(key_, u"a", u"twelve chars");  // 26 bytes
  DWORD subkeys, max_sub, max_cls, values, max_vname, max_val, sd;
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, &max_sub, &max_cls, &values, &max_vname,
                             &max_val, &sd, &ft),
            ERROR_SUCCESS);
  // The maxima describe the longest entry: "LongerName" is 10, its class "MyClass" 7 and "abc" 3,
  // without terminators. The data maximum is in bytes and counts what is stored, (12 + 1) * 2 =
  // 26.
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(max_sub, 10u);
  EXPECT_EQ(max_cls, 7u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_vname, 3u);
  EXPECT_EQ(max_val, 26u);
  EXPECT_NE(ft.dwHighDateTime, 0u);
  ASSERT_EQ(RegOpenKeyExW(key_, u"longername", 0, KEY_READ, &sub), ERROR_SUCCESS);
  WCHAR back[16];
  // Too small for the 7 characters of "MyClass" and its terminator.
  DWORD n = 4;
  EXPECT_EQ(RegQueryInfoKeyW(sub, back, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_MORE_DATA);
  n = 16;
  ASSERT_EQ(RegQueryInfoKeyW(sub, back, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(back), u"MyClass");
  EXPECT_EQ(n, 7u);
  WCHAR name[16], kcls[16];
  DWORD nn = 16, nc = 16;
  // "K" sorts before "LongerName", so the key with the class is at index 1.
  ASSERT_EQ(RegEnumKeyExW(key_, 1, name, &nn, nullptr, kcls, &nc, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(kcls), u"MyClass");
  RegCloseKey(sub);
}

// ---------------------------------------------------------------------------------------------
// Deletion.

TEST_F(RegistryTest, DeleteKeyRules) {
  // Creates "P" and "Child" in one call and returns the handle to "Child", which is closed at
  // once. "P" is opened separately below and stays open across its deletion.
  HKEY parent = Create(key_, u"P\\Child");
  RegCloseKey(parent);
  HKEY p = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, u"P", 0, KEY_ALL_ACCESS, &p), ERROR_SUCCESS);
  SetDword(p, u"v", 1);
  EXPECT_EQ(RegDeleteKeyW(key_, u"P"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyW(key_, u"nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(key_, nullptr), ERROR_INVALID_PARAMETER);
  // An empty subkey names the key itself, and a root cannot be deleted. A null subkey in the call
  // before is a bad argument instead.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(key_, u"p\\child"), ERROR_SUCCESS);
  // Neither the value in "P" nor the open handle p prevents the deletion; only the subkey did.
  EXPECT_EQ(RegDeleteKeyW(key_, u"P"), ERROR_SUCCESS);
  // The open handle now refers to a deleted key.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(p, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  DWORD v = 2;
  EXPECT_EQ(RegSetValueExW(p, u"v", 0, REG_DWORD, Bytes(&v), 4), ERROR_KEY_DELETED);
  WCHAR name[8];
  DWORD n = 8;
  EXPECT_EQ(RegEnumValueW(p, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  HKEY k;
  EXPECT_EQ(RegCreateKeyExW(p, u"again", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), ERROR_KEY_DELETED);
  // A handle to a deleted key still has to be closed, and closing it succeeds.
  EXPECT_EQ(RegCloseKey(p), ERROR_SUCCESS);
  // A key created again under the same name is a new key; its values are gone.
  RegCloseKey(Create(key_, u"P"));
  ASSERT_EQ(RegOpenKeyExW(key_, u"P", 0, KEY_READ, &p), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(p, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(p);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
  HKEY deep = Create(key_, u"T\\a\\b\\c");
  SetDword(deep, u"v", 1);
  RegCloseKey(deep);
  HKEY t = Create(key_, u"T");
  SetDword(t, u"tv", 1);
  // With no subkey name the key itself survives, so t stays usable for the count below and for
  // creating new subkeys. Named as a subkey later on, "T" goes too.
  ASSERT_EQ(RegDeleteTreeW(t, nullptr), ERROR_SUCCESS);  // contents only
  // Starting at 9 makes sure that the zeros below were written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(t, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  RegCloseKey(Create(t, u"x\\y"));
  RegCloseKey(t);
  ASSERT_EQ(RegDeleteTreeW(key_, u"T"), ERROR_SUCCESS);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(key_, u"T", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(key_, u"T"), ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Access rights.

TEST_F(RegistryTest, AccessRightsAreEnforced) {
  RegCloseKey(Create(key_, u"Sub"));
  SetDword(key_, u"v", 1);
  // The order matters: these numbers index both op_names and the allowed column of each case, so a
  // new operation has to be added to all of them in the same place.
  enum Op { kQuery, kSet, kDeleteValue, kEnumKeys, kEnumValues, kInfo, kNotify, kCount };
  const char* op_names[] = {"query", "set", "delete value", "enum keys", "enum values", "info", "notify"};
  struct Case {
    const char* name;
    REGSAM sam;
    bool allowed[kCount];
  } cases[] = {
      {"KEY_READ", KEY_READ, {true, false, false, true, true, true, true}},
      {"KEY_WRITE", KEY_WRITE, {false, true, true, false, false, false, false}},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {true, false, false, false, true, true, false}},
      {"KEY_SET_VALUE", KEY_SET_VALUE, {false, true, true, false, false, false, false}},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {false, false, false, false, false, false, false}},
      {"KEY_NOTIFY", KEY_NOTIFY, {false, false, false, false, false, false, true}},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {false, false, false, true, false, false, false}},
      {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, {true, true, true, true, true, true, true}},
      {"GENERIC_READ", GENERIC_READ, {true, false, false, true, true, true, true}},
      {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, {true, true, true, true, true, true, true}},
  };
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (const Case& c : cases) {
    HKEY k = nullptr;
    // An empty subkey opens key_ again with just the rights of this case, so the handles differ in
    // their rights and not in their key.
    ASSERT_EQ(RegOpenKeyExW(key_, u"", 0, c.sam, &k), ERROR_SUCCESS);
    for (int op = 0; op < kCount; ++op) {
      SCOPED_TRACE(std::string(c.name) + " / " + op_names[op]);
      DWORD v = 1, size = 4, n = 16;
      WCHAR name[16];
      LONG r = ERROR_SUCCESS;
      switch (op) {
        case kQuery: r = RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size); break;
        case kSet: r = RegSetValueExW(k, u"v", 0, REG_DWORD, Bytes(&v), 4); break;
        case kDeleteValue:
          r = RegDeleteValueW(k, u"v");
          // Restored through key_, which has full access. Otherwise the value enumeration that
          // follows and the later cases would find no value.
          if (r == ERROR_SUCCESS) SetDword(key_, u"v", 1);
          break;
        case kEnumKeys: r = RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr); break;
        case kEnumValues: r = RegEnumValueW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr); break;
        case kInfo:
          r = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &v, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
          break;
        // Asynchronous, so the call returns at once. The watch belongs to k and ends when k is
        // closed at the bottom of the loop.
        case kNotify: r = RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE); break;
      }
      EXPECT_EQ(r, c.allowed[op] ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    }
    // Key creation is checked against the key's security, not the handle's rights.
    HKEY made = nullptr;
    EXPECT_EQ(RegCreateKeyExW(k, u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr), ERROR_SUCCESS);
    RegCloseKey(made);
    RegCloseKey(k);
  }
  CloseHandle(ev);
}

// ---------------------------------------------------------------------------------------------
// Volatile keys and reboots.

TEST_F(RegistryTest, VolatileKeysVanishAtTheNextBoot) {
  HKEY vol = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(key_, u"Vol", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, &disp),
            ERROR_SUCCESS);
  SetDword(vol, u"v", 1);
  HKEY k = nullptr;
  // A key that outlives a reboot cannot hang below one that does not, so the default option fails
  // here.
  EXPECT_EQ(RegCreateKeyExW(vol, u"Stable", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(RegCreateKeyExW(vol, u"AlsoVol", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  // Opening an existing key ignores the option.
  ASSERT_EQ(RegCreateKeyExW(key_, u"Vol", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);
  HKEY stable = Create(key_, u"Stable");
  SetDword(stable, u"v", 2);
  RegCloseKey(stable);
  // Another process of the same boot sees the volatile key.
  int pid = SpawnChild("registry_child", {"query", Full(u"Vol"), "v"});
  // The child exits with 0 when it finds the value and, as the query for the vanished key further
  // down expects, with 1 when it does not.
  EXPECT_EQ(WaitChild(pid), 0);

  // Stands in for a reboot: a new boot id makes the volatile keys of the old one disappear, while
  // this process and its handles live on.
  OrvikSetBootId("orvik-test-second-boot");
  DWORD size = 0;
  // The handle from before the boot change is not closed by it; it behaves like a handle to a key
  // that was deleted.
  EXPECT_EQ(RegQueryValueExW(vol, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  RegCloseKey(vol);
  EXPECT_EQ(RegOpenKeyExW(key_, u"Vol", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(key_, u"Stable", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(k);
  // A child started after the reboot is in the new boot: it neither sees the old key nor
  // purges a volatile key of the new boot.
  ASSERT_EQ(RegCreateKeyExW(key_, u"Vol2", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, nullptr),
            ERROR_SUCCESS);
  SetDword(vol, u"v", 3);
  pid = SpawnChild("registry_child", {"query", Full(u"Vol"), "v"});
  EXPECT_EQ(WaitChild(pid), 1);
  pid = SpawnChild("registry_child", {"query", Full(u"Vol2"), "v"});
  EXPECT_EQ(WaitChild(pid), 0);
  // Checked after both children ran, since starting a process in this boot must not remove the
  // boot's own volatile keys.
  EXPECT_EQ(RegQueryValueExW(vol, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(vol);
  // Leaves the second boot, which counts as another boot change, so the key made during it is gone
  // as well.
  OrvikSetBootId(nullptr);
  EXPECT_EQ(RegOpenKeyExW(key_, u"Vol2", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Notifications.

class NotifyTest : public RegistryTest {
 protected:
  // Waits until the sentinel's watch fired: every change committed before the sentinel's own
  // has been looked at by then, so an unset event means "not notified", without any timing.
  void Settle() {
    // The counter gives the value new data for each use of the sentinel within a test.
    SetDword(sentinel_, u"tick", ++ticks_);
    ASSERT_EQ(WaitForSingleObject(sentinel_ev_, kLongWait), WAIT_OBJECT_0);
  }
  // Has to be called before each Settle(), because a watch fires once. It may come before or after
  // the change under test, as long as Settle() writes after that change. The key is created on
  // first use and is a direct child of key_.
  void ArmSentinel() {
    if (!sentinel_) {
      sentinel_ = Create(key_, u"Sentinel");
      sentinel_ev_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // The event is manual-reset and still set from an earlier round; left like that, the next
    // Settle() would return without waiting.
    ResetEvent(sentinel_ev_);
    ASSERT_EQ(RegNotifyChangeKeyValue(sentinel_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, sentinel_ev_, TRUE), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The key is closed first because closing a handle sets the event of a watch still pending on
    // it, so the event must still exist. The base class deletes the tree last.
    if (sentinel_) RegCloseKey(sentinel_);
    if (sentinel_ev_) CloseHandle(sentinel_ev_);
    RegistryTest::TearDown();
  }
  HKEY sentinel_ = nullptr;
  HANDLE sentinel_ev_ = nullptr;
  DWORD ticks_ = 0;
};

TEST_F(NotifyTest, FiltersAndSubtree) {
  using Action = std::function<void(HKEY watched, HKEY child, HKEY sibling)>;
  DWORD one = 1;
  Action set_value = [&](HKEY w, HKEY, HKEY) { SetDword(w, u"new", 1); };
  // "V" exists with data 1 in each case, so this changes a value where set_value adds one.
  Action change_value = [&](HKEY w, HKEY, HKEY) { SetDword(w, u"V", 2); };
  Action delete_value = [&](HKEY w, HKEY, HKEY) { EXPECT_EQ(RegDeleteValueW(w, u"V"), ERROR_SUCCESS); };
  Action add_subkey = [&](HKEY w, HKEY, HKEY) { RegCloseKey(Create(w, u"Added")); };
  Action delete_subkey = [&](HKEY w, HKEY, HKEY) { EXPECT_EQ(RegDeleteKeyW(w, u"Child"), ERROR_SUCCESS); };
  Action child_value = [&](HKEY, HKEY c, HKEY) {
    EXPECT_EQ(RegSetValueExW(c, u"cv", 0, REG_DWORD, Bytes(&one), 4), ERROR_SUCCESS);
  };
  Action grandchild = [&](HKEY, HKEY c, HKEY) { RegCloseKey(Create(c, u"Grand")); };
  Action sibling_value = [&](HKEY, HKEY, HKEY s) {
    EXPECT_EQ(RegSetValueExW(s, u"sv", 0, REG_DWORD, Bytes(&one), 4), ERROR_SUCCESS);
  };
  Action open_and_read = [&](HKEY w, HKEY, HKEY) {
    DWORD size = 0;
    RegQueryValueExW(w, u"V", nullptr, nullptr, nullptr, &size);
    RegCloseKey(Create(w, u"Child"));  // opens the existing key: no change
  };
  constexpr DWORD kName = REG_NOTIFY_CHANGE_NAME, kLast = REG_NOTIFY_CHANGE_LAST_SET;
  struct Case {
    const char* what;
    bool subtree;
    DWORD filter;
    Action* action;
    bool fires;
  } cases[] = {
      {"value added, last-set", false, kLast, &set_value, true},
      {"value added, name", false, kName, &set_value, false},
      {"value changed, last-set", false, kLast, &change_value, true},
      {"value deleted, last-set", false, kLast, &delete_value, true},
      {"subkey added, name", false, kName, &add_subkey, true},
      {"subkey added, last-set", false, kLast, &add_subkey, false},
      {"subkey deleted, name", false, kName, &delete_subkey, true},
      {"child's value, no subtree", false, kLast, &child_value, false},
      {"child's value, subtree", true, kLast, &child_value, true},
      {"child's value, subtree, name", true, kName, &child_value, false},
      {"grandchild added, no subtree", false, kName, &grandchild, false},
      {"grandchild added, subtree", true, kName, &grandchild, true},
      {"prefix-named sibling, subtree", true, kName | kLast, &sibling_value, false},
      {"reads and opens only", true, kName | kLast, &open_and_read, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh key for each case, W0, W1 and so on, keeps one case's changes and watches out of the
    // next.
    std::u16string name = u"W" + Wide(std::to_string(i++));
    HKEY w = Create(key_, name.c_str());
    SetDword(w, u"V", 1);
    HKEY child = Create(w, u"Child");
    HKEY sibling = Create(key_, (name + u"x").c_str());  // "W3x" starts with "W3"
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Armed after the value, the child and the sibling were made, so the setup cannot fire the
    // watch and only the action counts.
    ASSERT_EQ(RegNotifyChangeKeyValue(w, c.subtree, c.filter, ev, TRUE), ERROR_SUCCESS);
    ArmSentinel();
    (*c.action)(w, child, sibling);
    Settle();
    // No waiting is needed: Settle() has returned, so the event is already in its final state.
    EXPECT_EQ(WaitForSingleObject(ev, 0), c.fires ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    RegCloseKey(child);
    RegCloseKey(sibling);
    RegCloseKey(w);
    CloseHandle(ev);
  }
}

TEST_F(NotifyTest, CoversOnlyChangesAfterArmingAndFiresOnce) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetDword(key_, u"before", 1);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  // This creates the Sentinel subkey below the watched key_. The watch covers neither subkeys'
  // values nor key names, so neither that nor the ticks set ev.
  ArmSentinel();
  Settle();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetDword(key_, u"after", 1);
  ASSERT_EQ(WaitForSingleObject(ev, kLongWait), WAIT_OBJECT_0);
  // Fired once: reset, change again without re-arming, and nothing sets it.
  ResetEvent(ev);
  SetDword(key_, u"after", 2);
  // Arming after the write is enough, since the tick in Settle() is still committed later than the
  // change to "after".
  ArmSentinel();
  Settle();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(NotifyTest, ArgumentRules) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A valid handle that is not an event gives ERROR_INVALID_HANDLE, while a null event with the
  // asynchronous flag is a bad parameter.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, mutex, TRUE), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, 0, ev, TRUE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(key_, FALSE, 0x40, ev, TRUE), ERROR_INVALID_PARAMETER);
  CloseHandle(mutex);
  CloseHandle(ev);
}

// Runs a synchronous wait on another thread and returns its result once `act` has been done
// after the wait was armed.
LONG SyncWait(HKEY k, BOOL subtree, DWORD filter, const std::function<void()>& act) {
  // -1 is none of the results the callers expect, so a wait that stored nothing would stand out.
  std::atomic<LONG> result{-1};
  std::thread t([&] { result = RegNotifyChangeKeyValue(k, subtree, filter, nullptr, FALSE); });
  // Spins until the other thread's wait is registered, since a change made earlier would not count
  // for it. The number of tries is bounded so that a failure to arm shows up in the next check.
  for (int i = 0; i < 2000000 && w32::RegistryNotifyWaiters(k) < 1; ++i) std::this_thread::yield();
  // Not an ASSERT: leaving the function here would destroy a thread that has not been joined,
  // which ends the whole program.
  EXPECT_EQ(w32::RegistryNotifyWaiters(k), 1);
  act();
  t.join();
  return result.load();
}

TEST_F(NotifyTest, SynchronousWaitEndsOnChangeDeletionOrClose) {
  EXPECT_EQ(SyncWait(key_, FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { SetDword(key_, u"v", 1); }), ERROR_SUCCESS);
  HKEY sub = Create(key_, u"Sub");
  // The new key lies two levels below key_, so the wait ends only because it covers the subtree.
  EXPECT_EQ(SyncWait(key_, TRUE, REG_NOTIFY_CHANGE_NAME, [&] { RegCloseKey(Create(sub, u"G")); }), ERROR_SUCCESS);
  // A deleted watched key ends the wait with ERROR_KEY_DELETED, even when the filter would not
  // match the deletion; a new wait on it fails the same way at once.
  EXPECT_EQ(SyncWait(sub, FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { RegDeleteTreeW(key_, u"Sub"); }),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegNotifyChangeKeyValue(sub, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE), ERROR_KEY_DELETED);
  RegCloseKey(sub);
  // A closed handle ends it with ERROR_INVALID_HANDLE.
  HKEY other = Create(key_, u"Other");
  EXPECT_EQ(SyncWait(other, FALSE, REG_NOTIFY_CHANGE_LAST_SET, [&] { RegCloseKey(other); }), ERROR_INVALID_HANDLE);
}

TEST_F(NotifyTest, AsynchronousWatchEndsOnDeletionOrClose) {
  HKEY sub = Create(key_, u"Sub");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(sub, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(key_, u"Sub"), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(RegNotifyChangeKeyValue(sub, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_KEY_DELETED);
  RegCloseKey(sub);
  // The deletion left the event set, which would make the final check pass without the close doing
  // anything.
  ResetEvent(ev);
  HKEY other = Create(key_, u"Other");
  ASSERT_EQ(RegNotifyChangeKeyValue(other, TRUE, REG_NOTIFY_CHANGE_NAME, ev, TRUE), ERROR_SUCCESS);
  RegCloseKey(other);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);  // set by the close itself
  CloseHandle(ev);
}

TEST_F(NotifyTest, WriteByAnotherProcessWakesOurWatch) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  // The child has to create "Deep\\Er" before it can set the value, and the watch sees that value
  // only through its subtree flag.
  int pid = SpawnChild("registry_child", {"set", Full(u"Deep\\Er"), "FromChild", "7"});
  ASSERT_EQ(WaitChild(pid), 0);
  // The child's exit does not mean that the change has been noticed here yet, so this wait needs a
  // real time limit.
  EXPECT_EQ(WaitForSingleObject(ev, kLongWait), WAIT_OBJECT_0);
  // A synchronous wait of ours is woken by the other process too.
  std::atomic<LONG> result{-1};
  std::thread t([&] { result = RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE); });
  // As in SyncWait, the child must not be started before the wait is armed, or its single write
  // could come too early.
  for (int i = 0; i < 2000000 && w32::RegistryNotifyWaiters(key_) < 1; ++i) std::this_thread::yield();
  pid = SpawnChild("registry_child", {"set", Full(), "Again", "8"});
  EXPECT_EQ(WaitChild(pid), 0);
  t.join();
  EXPECT_EQ(result.load(), ERROR_SUCCESS);
  CloseHandle(ev);
}

TEST_F(NotifyTest, OurWriteWakesAnotherProcessWait) {
  // The child cannot tell us when it is armed: write until it has been woken.
  int pid = SpawnChild("registry_child", {"wait-change", Full(), "1", "4"});
  ASSERT_GT(pid, 0);
  HKEY child = Create(key_, u"Below");
  // WaitChild must give this value while the child is still running, as the loop takes anything
  // else for an exit status.
  int status = INT_MIN;
  for (DWORD i = 0; i < 3000 && status == INT_MIN; ++i) {
    // The data changes with each round, and the write goes to a subkey of the key the child was
    // given.
    SetDword(child, u"tick", i);
    status = WaitChild(pid, 10);
  }
  EXPECT_EQ(status, 0);
  RegCloseKey(child);
}

// ---------------------------------------------------------------------------------------------
// Concurrency and damaged or locked hives.

TEST_F(RegistryTest, FourProcessesWritingLoseNothing) {
  constexpr int kProcs = 4, kValues = 10000;
  std::vector<int> pids;
  for (int p = 0; p < kProcs; ++p)
    pids.push_back(SpawnChild("registry_child", {"write-many", Full(u"Many"), "P" + std::to_string(p) + "_",
                                                 std::to_string(kValues)}));
  // Reached once all children have been started, so their writes overlap.
  for (int pid : pids) EXPECT_EQ(WaitChild(pid, 600000), 0);
  HKEY many = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key_, u"Many", 0, KEY_READ, &many), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(many, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, DWORD(kProcs * kValues));
  // Every value is there with its own data, and each process's writes kept their order.
  std::vector<int> next(kProcs, 0);
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD n = 32, v = 0, size = sizeof v;
    LONG r = RegEnumValueW(many, i, name, &n, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    // The digit after the "P" in names such as "P2_17". One digit is read, so this holds for up to
    // ten processes.
    int p = name[1] - u'0';
    ASSERT_TRUE(p >= 0 && p < kProcs);
    // Enumeration follows creation order, so names of different processes may mix but the numbers
    // of one must rise by one. After "P2_0" the next name from process 2 has to be "P2_1"; a lost
    // or reordered write fails here.
    ASSERT_EQ(Narrow(name), "P" + std::to_string(p) + "_" + std::to_string(next[p]));
    ASSERT_EQ(v, DWORD(next[p]));
    ++next[p];
  }
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(next[p], kValues);
  RegCloseKey(many);
}

TEST_F(RegistryTest, ThreadsShareTheConnection) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      HKEY k = nullptr;
      // A failing ASSERT in the lambda ends this thread's work and not the test; the missing
      // values then show in the final count.
      ASSERT_EQ(RegOpenKeyExW(key_, u"", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
      for (DWORD i = 0; i < 300; ++i) {
        // The thread number keeps the names apart, so four threads with 300 values each must add
        // up to 1200.
        std::u16string name = u"T" + Wide(std::to_string(t)) + u"_" + Wide(std::to_string(i));
        ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, Bytes(&i), 4), ERROR_SUCCESS);
        DWORD back = 0, size = 4;
        ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
                  ERROR_SUCCESS);
        ASSERT_EQ(back, i);
      }
      RegCloseKey(k);
    });
  for (auto& t : threads) t.join();
  DWORD values = 0;
  RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  EXPECT_EQ(values, 1200u);
}

TEST_F(RegistryTest, DamagedHiveGivesAClearErrorAndStaysAsItWas) {
  std::string root = orvik::test::TestRoot() + "/damaged-root";
  std::filesystem::create_directories(root);
  std::string garbage(8192, '\0');
  // A fixed pattern, so the file can be compared afterwards. Its first byte is 0x5a, 'Z', whereas
  // an SQLite database begins with 'S'.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 131) ^ 0x5a);
  {
    // The block closes the stream, so the bytes are in the file before the registry opens it.
    std::ofstream f(root + "/registry.db", std::ios::binary);
    f << garbage;
  }
  OrvikSetRoot(root.c_str());
  HKEY k = nullptr;
  // EXPECT and not ASSERT for these two calls, because the root must be switched back below
  // whatever they return.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_BADDB);
  // TearDown and the last write need the normal hive, so the switch comes before the file is
  // examined.
  OrvikSetRoot(orvik::test::TestRoot().c_str());
  std::ifstream f(root + "/registry.db", std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage);
  // The hive of the test root works again after switching back.
  SetDword(key_, u"ok", 1);
}

TEST_F(RegistryTest, LockedHiveGivesAClearErrorAndLosesNothing) {
  // Another writer holding the database's write lock, through SQLite itself.
  auto open = reinterpret_cast<decltype(&sqlite3_open_v2)>(dlsym(RTLD_DEFAULT, "sqlite3_open_v2"));
  // The SQLite functions are looked up by name among the libraries already loaded in the process;
  // the header serves for the types and constants.
  auto exec = reinterpret_cast<decltype(&sqlite3_exec)>(dlsym(RTLD_DEFAULT, "sqlite3_exec"));
  auto close = reinterpret_cast<decltype(&sqlite3_close)>(dlsym(RTLD_DEFAULT, "sqlite3_close"));
  ASSERT_TRUE(open && exec && close);
  sqlite3* other = nullptr;
  std::string db = w32::RootDir() + "/registry.db";
  ASSERT_EQ(open(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  SetDword(key_, u"before", 1);
  // IMMEDIATE takes the write lock at once, without a write. A plain BEGIN would leave the
  // database unlocked and the set below would succeed.
  ASSERT_EQ(exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  DWORD v = 2;
  EXPECT_EQ(RegSetValueExW(key_, u"during", 0, REG_DWORD, Bytes(&v), 4), ERROR_LOCK_VIOLATION);
  DWORD back = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key_, u"before", nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size),
            ERROR_SUCCESS);  // readers are not blocked
  EXPECT_EQ(back, 1u);
  ASSERT_EQ(exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  close(other);
  // The refused write was reported as failed and must not turn up later, once the lock is gone.
  // The write after this shows that the registry's own connection recovered.
  EXPECT_EQ(RegQueryValueExW(key_, u"during", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  SetDword(key_, u"during", 2);
}

TEST_F(RegistryTest, AnsiCodePageFromTheRegistry) {
  // 0 means that the registry names no code page, here because the value does not exist yet.
  EXPECT_EQ(OrvikRegistryAnsiCodePage(), 0u);
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage");
  SetSz(k, u"ACP", u"932");
  EXPECT_EQ(OrvikRegistryAnsiCodePage(), 932u);
  SetSz(k, u"ACP", u"12x");
  // The whole string has to be a number: "12x" gives 0 and not 12.
  EXPECT_EQ(OrvikRegistryAnsiCodePage(), 0u);
  // The key lies outside path_, so TearDown leaves it alone; without this the value would stay
  // behind and the first check could fail in a later run.
  RegDeleteValueW(k, u"ACP");
  RegCloseKey(k);
}

TEST_F(RegistryTest, FlushKeySucceeds) {
  SetDword(key_, u"v", 1);
  EXPECT_EQ(RegFlushKey(key_), ERROR_SUCCESS);
  EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Flushing validates its handle like the other calls, while a predefined key is accepted as it
  // is.
  EXPECT_EQ(RegFlushKey(reinterpret_cast<HKEY>(uintptr_t(0x5550))), ERROR_INVALID_HANDLE);
}

}  // namespace
