// Tests of the service's shared helpers: registry values under the product key, path
// splitting and folders, ANSI conversion with cutting, OS tests from the root's registry,
// named objects, sessions, windows, UNC mapping, drive media and pattern lookups.
#include "platform/helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ptn_writer.h"
#include "spine_test.h"
#include "win32/internal/root.h"

namespace orvik::test {
namespace {

// Checks each helper against a registry, folders, drives and objects that the tests set up
// themselves, then compares return values, output buffers and trace text with exact expectations.
// Pure text helpers run as plain tests, while helpers that touch the system run in a fixture
// derived from SpineTest. Output buffers are often filled beforehand, so that "left alone",
// "emptied" and "cut" can be told apart. Tests that look for trace lines call StartTrace before
// the helper. Drives, the session list and the ANSI code page are changed during a test and put
// back at its end.
const std::u16string kProduct = kProductKey;
const std::u16string kRealTime = kRealTimeKey;

class HelpersTest : public SpineTest {};

// ---------------------------------------------------------------------------------------------
// SplitPath

TEST(SplitPathTest, Table) {
  const struct {
    const char16_t* path;
    BOOL ok;
    const char16_t* folder;  // expected folder (when ok)
    const char16_t* file;
  } cases[] = {
      {u"C:\\WINDOWS", TRUE, u"C:\\", u"WINDOWS"},
      {u"C:\\", TRUE, u"C:\\", u""},
      {u"C:\\a\\b\\c.txt", TRUE, u"C:\\a\\b\\", u"c.txt"},
      {u"\\\\srv\\share", TRUE, u"\\\\srv\\", u"share"},
      {u"nobackslash", FALSE, u"untouched", u"nobackslash"},
      {u"", FALSE, u"untouched", u""},
  };
  for (const auto& c : cases) {
    // Both buffers start with text because the failing rows treat them differently: the folder
    // must keep "untouched", while "old" must be replaced in the file buffer, even by an empty
    // string.
    WCHAR folder[MAX_PATH] = u"untouched", file[MAX_PATH] = u"old";
    EXPECT_EQ(SplitPath(c.path, folder, file), c.ok) << Utf16ToUtf8(c.path);
    EXPECT_EQ(std::u16string(folder), c.folder) << Utf16ToUtf8(c.path);
    EXPECT_EQ(std::u16string(file), c.file) << Utf16ToUtf8(c.path);
  }
  EXPECT_FALSE(SplitPath(nullptr, nullptr, nullptr));
}

// Callers may cut a path down to its folder in place. A null file output is allowed and simply
// drops the name.
TEST(SplitPathTest, FolderOutputMayBeThePath) {
  WCHAR path[MAX_PATH] = u"C:\\Program Files\\Quolvex\\Orvik.exe";
  ASSERT_TRUE(SplitPath(path, path, nullptr));
  EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Quolvex\\");
}

TEST(SplitPathTest, OutputsAreCut) {
  // The sizes count characters including the terminator, so 6 leaves five for C:\lo and 4 leaves
  // three for nam. A cut result still returns TRUE, so the return value does not reveal lost text.
  WCHAR folder[6], file[4];
  ASSERT_TRUE(SplitPath(u"C:\\longer\\name.txt", folder, file, 6, 4));
  EXPECT_EQ(std::u16string(folder), u"C:\\lo");
  EXPECT_EQ(std::u16string(file), u"nam");
}

// ---------------------------------------------------------------------------------------------
// Registry

TEST_F(HelpersTest, ReadRegDwordMissingEqualsZero) {
  // A missing key, a missing value and a stored zero all read as 0, so a caller cannot tell them
  // apart by the result.
  EXPECT_EQ(ReadRegDword(u"Nope", u"Value"), 0u);
  EXPECT_EQ(ReadRegDword(u"Misc.", u"Missing"), 0u);
  RegSetDword(kProduct + u"\\Misc.", u"Zero", 0);
  EXPECT_EQ(ReadRegDword(u"Misc.", u"Zero"), 0u);
  RegSetDword(kProduct + u"\\Misc.", u"Seven", 7);
  EXPECT_EQ(ReadRegDword(u"Misc.", u"Seven"), 7u);
  RegSetDword(kRealTime, u"Enable", 1);
  // A null subkey selects the real-time key, not the product key itself.
  EXPECT_EQ(ReadRegDword(nullptr, u"Enable"), 1u);
  // Data longer than 4 bytes does not fit: 0.
  RegSetString(kProduct + u"\\Misc.", u"Text", u"long text");
  EXPECT_EQ(ReadRegDword(u"Misc.", u"Text"), 0u);
  // A subkey path under the product key.
  RegSetDword(kProduct + u"\\QSC Status\\SendLogOnce", u"AlreadySent", 1);
  EXPECT_EQ(ReadRegDword(u"QSC Status\\SendLogOnce", u"AlreadySent"), 1u);
}

// With TRUE as the last argument the key is only opened, and a missing one gives a nonzero result.
// With FALSE it is created first.
TEST_F(HelpersTest, WriteRegDwordOpenOnlyNeedsTheKey) {
  EXPECT_NE(WriteRegDword(u"Fresh Key", u"V", 5, TRUE), 0);
  // The failed write must not leave an empty key behind, so the key is looked up directly in the
  // registry.
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kProduct + u"\\Fresh Key").c_str(), 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WriteRegDword(u"Fresh Key", u"V", 5, FALSE), 0);
  DWORD v = 0;
  ASSERT_TRUE(RegGetDword(kProduct + u"\\Fresh Key", u"V", &v));
  EXPECT_EQ(v, 5u);
  // The same open-only call that failed at first now succeeds, because the key exists, and
  // replaces 5 with 6.
  EXPECT_EQ(WriteRegDword(u"Fresh Key", u"V", 6, TRUE), 0);
  ASSERT_TRUE(RegGetDword(kProduct + u"\\Fresh Key", u"V", &v));
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(WriteRegDword(nullptr, u"Remote", 0, TRUE), 0);
  ASSERT_TRUE(RegGetDword(kRealTime, u"Remote", &v));
  EXPECT_EQ(v, 0u);
}

// The flag works the opposite way to the last argument of WriteRegDword: here 1 creates the key,
// there TRUE only opens it. Swapping the two conventions would create unwanted keys or lose
// writes.
TEST_F(HelpersTest, WriteRegStringFlagSense) {
  // Any flag other than 1 opens only.
  for (int flag : {0, 2, -1}) EXPECT_EQ(WriteRegString(u"Str Key", u"S", u"x", flag), 0) << flag;
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kProduct + u"\\Str Key").c_str(), 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WriteRegString(u"Str Key", u"S", u"0.00.0000", 1), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kProduct + u"\\Str Key").c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  WCHAR buf[32] = {};
  DWORD type = 0, size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(h, u"S", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 20u);  // nine characters and the terminator
  EXPECT_EQ(std::u16string(buf), u"0.00.0000");
}

TEST_F(HelpersTest, ReadRegValueBounds) {
  // ReadRegValue takes the full path below HKEY_LOCAL_MACHINE, unlike ReadRegDword, whose subkey
  // is relative to the product key.
  const std::u16string key = kProduct + u"\\Manual Scan Configuration";
  RegSetString(key, u"MoveDir", u"\\\\SRV\\q");
  WCHAR buf[MAX_PATH];
  // The fill pattern shows where writing stops. The value has seven characters and a terminator,
  // so indexes 0 to 7 are written and index 8 must still hold the pattern.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_TRUE(ReadRegValue(key.c_str(), u"MoveDir", buf));
  EXPECT_EQ(std::u16string(buf), u"\\\\SRV\\q");
  EXPECT_EQ(buf[8], 0xEEEE);  // exactly the bytes returned (8 characters with the terminator)

  // Four characters are 8 bytes, but the value needs 16. The read must fail as a whole and not
  // deliver a part.
  WCHAR small[4] = u"abc";
  EXPECT_FALSE(ReadRegValue(key.c_str(), u"MoveDir", small));
  EXPECT_EQ(std::u16string(small), u"abc");  // untouched

  // The buffer holds MAX_PATH characters, or 520 bytes, so 262 bytes would fit. The refusal
  // therefore comes from a limit in the read itself and not from the buffer size.
  const std::u16string big(130, u'x');  // 262 bytes with the terminator
  RegSetString(key, u"Big", big);
  EXPECT_FALSE(ReadRegValue(key.c_str(), u"Big", buf));
  EXPECT_FALSE(ReadRegValue(key.c_str(), u"Missing", buf));

  RegSetDword(kRealTime, u"Flag", 9);
  DWORD v = 0;
  // For data that is not text the size is passed in bytes, and null again stands for the real-time
  // key.
  ASSERT_TRUE(ReadRegValue(nullptr, u"Flag", &v, sizeof v));
  EXPECT_EQ(v, 9u);
}

// ---------------------------------------------------------------------------------------------
// OS tests from the root's registry.

void SetVersion(const char16_t* version) {
  RegSetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", version);
}

TEST_F(HelpersTest, VersionTests) {
  // The rows sit on both sides of each threshold: 5.0 is the first version that counts as Windows
  // 2000 or later, and 5.1 the first that counts as XP or later.
  const struct {
    const char16_t* version;
    BOOL nt, w2k, xp;
  } cases[] = {
      {u"4.0", TRUE, FALSE, FALSE}, {u"5.0", TRUE, TRUE, FALSE}, {u"5.1", TRUE, TRUE, TRUE},
      {u"5.2", TRUE, TRUE, TRUE},   {u"6.0", TRUE, TRUE, TRUE},  {u"6.1", TRUE, TRUE, TRUE},
  };
  for (const auto& c : cases) {
    // The version changes between rows within one process, so the OS tests must read the registry
    // on each call. A result cached from the first row would break the later ones.
    SetVersion(c.version);
    EXPECT_EQ(IsWinNT(), c.nt) << Utf16ToUtf8(c.version);
    EXPECT_EQ(IsWin2000OrLater(), c.w2k) << Utf16ToUtf8(c.version);
    EXPECT_EQ(IsWinXPOrLater(), c.xp) << Utf16ToUtf8(c.version);
  }
}

TEST_F(HelpersTest, ServerProduct) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  // WinNT in either letter case means a workstation, and the two other types count as servers.
  const struct {
    const char16_t* type;
    BOOL server;
  } cases[] = {{u"WinNT", FALSE}, {u"winnt", FALSE}, {u"ServerNT", TRUE}, {u"LanmanNT", TRUE}};
  for (const auto& c : cases) {
    RegSetString(key, u"ProductType", c.type);
    EXPECT_EQ(IsServerProduct(), c.server) << Utf16ToUtf8(c.type);
  }
  // More than 32 bytes cannot be read: not a server.
  RegSetString(key, u"ProductType", u"AVeryLongProductTypeName");
  // The name has 24 characters, 50 bytes with the terminator. If it were read, it would differ
  // from WinNT and could pass for a server, so a failed read has to give FALSE by itself.
  EXPECT_FALSE(IsServerProduct());
  RegDeleteKeyTree(key);
  EXPECT_FALSE(IsServerProduct());
}

// ---------------------------------------------------------------------------------------------
// Characters

TEST(AnsiConversion, RoundTripAndCut) {
  // Eight bytes hold seven characters and the terminator. The conversions return the output
  // buffer, which lets the result be used directly in an expression, and a null source yields an
  // empty string.
  char narrow[8];
  EXPECT_STREQ(WideToAnsi(u"abc", narrow), "abc");
  EXPECT_STREQ(WideToAnsi(u"abcdefghijk", narrow), "abcdefg");  // cut, terminated
  EXPECT_STREQ(WideToAnsi(nullptr, narrow), "");
  EXPECT_STREQ(WideToAnsi(u"caf\u00e9", narrow), "caf\xE9");  // code page 1252
  WCHAR wide[5];
  EXPECT_EQ(std::u16string(AnsiToWide("caf\xE9", wide)), u"caf\u00e9");
  EXPECT_EQ(std::u16string(AnsiToWide("abcdefgh", wide)), u"abcd");
  EXPECT_EQ(std::u16string(AnsiToWide(nullptr, wide)), u"");
}

TEST(AnsiConversion, DoubleByteCharactersAreNotSplit) {
  OrvikSetAnsiCodePage(932);
  char narrow[4];
  // Two Japanese characters, two bytes each: only the first fits in three bytes.
  WideToAnsi(u"\u3042\u3044", narrow);
  EXPECT_EQ(std::strlen(narrow), 2u);
  WCHAR back[4];
  EXPECT_EQ(std::u16string(AnsiToWide(narrow, back)), u"\u3042");
  // Zero ends the override. If code page 932 stayed active, the conversions that expect 1252, such
  // as the single byte E9 for an accented e, would fail in later tests.
  OrvikSetAnsiCodePage(0);
}

TEST(AnsiConversion, StringObjects) {
  // The old text shows that the target is replaced and not appended to, and that an empty source
  // clears it.
  std::string narrow = "old";
  EXPECT_EQ(WStringToString(u"x\u4e00y", narrow), 0);
  EXPECT_EQ(narrow, "x?y");  // not in code page 1252
  EXPECT_EQ(WStringToString(u"", narrow), 0);
  EXPECT_EQ(narrow, "");
  std::u16string wide = u"old";
  EXPECT_EQ(StringToWString("caf\xE9", wide), 0);
  EXPECT_EQ(wide, u"caf\u00e9");
  EXPECT_EQ(StringToWString("", wide), 0);
  EXPECT_EQ(wide, u"");
}

// ---------------------------------------------------------------------------------------------
// Paths and folders

TEST_F(HelpersTest, ProgramFolderOfTheModule) {
  WCHAR folder[MAX_PATH];
  ASSERT_TRUE(GetProgramFolder(folder));
  EXPECT_EQ(_wcsicmp(folder, ProgramFolder().c_str()), 0) << Utf16ToUtf8(folder);
  WCHAR small[10];
  // The buffer size includes the terminator, so 10 leaves nine characters, and a cut folder still
  // counts as success.
  EXPECT_TRUE(GetProgramFolder(small, 10));  // cut to the buffer
  EXPECT_EQ(wcslen(small), 9u);
  // With no module set, the folder comes from the running executable. The checks below confirm
  // that it ends in a backslash and is a prefix of the executable's path.
  SetProgramModule(nullptr);
  ASSERT_TRUE(GetProgramFolder(folder));
  EXPECT_EQ(folder[wcslen(folder) - 1], u'\\');
  WCHAR exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  EXPECT_EQ(std::u16string(exe).rfind(folder, 0), 0u);
}

TEST_F(HelpersTest, EnsureFolder) {
  const std::u16string base = ProgramFolder();
  // The second argument says whether a missing folder may be created. The next three calls depend
  // on their order: Temp is absent, is then created, and is then found without creating.
  EXPECT_TRUE(EnsureFolder(base.c_str(), FALSE));
  EXPECT_FALSE(EnsureFolder((base + u"Temp").c_str(), FALSE));
  EXPECT_TRUE(EnsureFolder((base + u"Temp").c_str(), TRUE));
  EXPECT_TRUE(EnsureFolder((base + u"Temp").c_str(), FALSE));
  EXPECT_FALSE(EnsureFolder((base + u"a\\b").c_str(), TRUE));  // no parent is created
  EXPECT_FALSE(EnsureFolder((base + u"Orvik.dll").c_str(), TRUE));  // a file
  EXPECT_FALSE(EnsureFolder(nullptr, TRUE));
}

TEST_F(HelpersTest, DriveReady) {
  EXPECT_TRUE(IsDriveReady(u"C:\\"));
  // The host folder that backs drive E is created before it is assigned to the drive letter.
  const std::string host = w32::RootDir() + "/drive_e";
  std::filesystem::create_directories(host);
  ASSERT_TRUE(OrvikSetDriveFolder(u'E', host.c_str()));
  ASSERT_TRUE(OrvikSetDriveType(u'E', DRIVE_REMOVABLE));
  EXPECT_TRUE(IsDriveReady(u"E:\\"));
  ASSERT_TRUE(OrvikSetDriveMedia(u'E', ORVIK_MEDIA_UNFORMATTED));  // a medium, not formatted
  EXPECT_TRUE(IsDriveReady(u"E:\\"));
  ASSERT_TRUE(OrvikSetDriveMedia(u'E', ORVIK_MEDIA_ABSENT));
  EXPECT_FALSE(IsDriveReady(u"E:\\"));
  // Drive Q was never set up, and an unknown drive counts as not ready, just like one without a
  // medium.
  EXPECT_FALSE(IsDriveReady(u"Q:\\"));
  EXPECT_FALSE(IsDriveReady(u"C:\\0123456789abcdef"));  // longer than 15 characters
  OrvikRemoveDrive(u'E');
}

TEST_F(HelpersTest, FileVersionWithoutResourceLeavesText) {
  WCHAR text[MAX_PATH] = u"unchanged";
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"plain.bin", {1, 2, 3}));
  // The return value is the caller's buffer even when no version is found, so it says nothing
  // about success. Callers have to preset the text and see whether it changed.
  EXPECT_EQ(qxntGetFileVersion((ProgramFolder() + u"plain.bin").c_str(), TRUE, text, nullptr, nullptr), text);
  EXPECT_EQ(std::u16string(text), u"unchanged");
  EXPECT_EQ(qxntGetFileVersion((ProgramFolder() + u"missing.bin").c_str(), FALSE, text, nullptr, nullptr), text);
  EXPECT_EQ(std::u16string(text), u"unchanged");
  // Without a text buffer the per-thread buffer comes back.
  LPWSTR own = qxntGetFileVersion((ProgramFolder() + u"missing.bin").c_str(), FALSE, nullptr, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
}

TEST_F(HelpersTest, FileVersionOfTheTraceLibrary) {
  const std::u16string dll = ProgramFolder() + u"qxdbg20.dll";
  StartTrace();
  WCHAR text[MAX_PATH] = {};
  // The starting value 99 proves that both numbers are really written by the first call.
  DWORD major = 99, minor = 99;
  // TRUE selects the short form, with the minor number padded to three digits and the build after
  // a dash: 2.1.1010.200 becomes 2.001-1010. FALSE gives all four parts with dots.
  EXPECT_EQ(std::u16string(qxntGetFileVersion(dll.c_str(), TRUE, text, &major, &minor)), u"2.001-1010");
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 1u);
  WCHAR small[4] = {};
  EXPECT_EQ(std::u16string(qxntGetFileVersion(dll.c_str(), TRUE, small, nullptr, nullptr, 4)), u"2.0");
  major = minor = 0;
  EXPECT_EQ(std::u16string(qxntGetFileVersion(dll.c_str(), FALSE, text, &major, &minor)), u"2.1.1010.200");
  EXPECT_EQ(major, 0u);  // the text form leaves the numbers alone
  EXPECT_TRUE(Traced("qxntGetFileVersion] FileName = " + Utf16ToUtf8(dll) + ",Ver = 2.1.1010.200"));
}

// ---------------------------------------------------------------------------------------------
// UNC paths of local shares

class LocalFolderTest : public HelpersTest {
 protected:
  void SetUp() override {
    HelpersTest::SetUp();
    const std::u16string shares = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, shares.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // A REG_MULTI_SZ list needs a terminator after each string and one more at the end. The
    // literal's own terminator supplies the last one, and sizeof counts the embedded zeros, where
    // a string length would stop at the first.
    const char16_t data[] = u"Path=C:\\Shares\\Quarantine\0Type=0\0";
    RegSetValueExW(h, u"Quar", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
    RegCloseKey(h);
    WCHAR name[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    computer_ = name;
  }
  std::u16string computer_;
};

TEST_F(LocalFolderTest, Cases) {
  // Failures fall into two kinds. An unknown share empties the output, while a path that is not
  // UNC or has no share part leaves it alone. On success the rest is appended to the share's
  // folder, and a bare share gets a closing backslash.
  const struct {
    std::u16string unc;
    BOOL ok;
    const char16_t* local;
  } cases[] = {
      {u"\\\\" + computer_ + u"\\Quar", TRUE, u"C:\\Shares\\Quarantine\\"},
      {u"\\\\" + computer_ + u"\\Quar\\sub\\dir", TRUE, u"C:\\Shares\\Quarantine\\sub\\dir"},
      {u"\\\\" + computer_ + u"\\Nope\\x", FALSE, u""},
      {u"\\\\" + computer_, FALSE, u"old"},
      {u"C:\\not\\unc", FALSE, u"old"},
  };
  for (const auto& c : cases) {
    WCHAR out[MAX_PATH] = u"old";
    EXPECT_EQ(GetLocalFolder(3, c.unc.c_str(), out), c.ok) << Utf16ToUtf8(c.unc);
    EXPECT_EQ(std::u16string(out), c.local) << Utf16ToUtf8(c.unc);
  }
}

TEST_F(LocalFolderTest, Traces) {
  StartTrace();
  WCHAR out[MAX_PATH];
  const std::u16string unc = u"\\\\" + computer_ + u"\\Quar\\x";
  // The first argument shows up at the start of the trace line, which lets calls be told apart in
  // the log.
  ASSERT_TRUE(GetLocalFolder(4, unc.c_str(), out));
  EXPECT_TRUE(Traced("[GetLocalFolder] 4 , ParingPath = " + Utf16ToUtf8(unc)));
  EXPECT_TRUE(Traced("[GetLocalFolder] szServerName = \\\\" + Utf16ToUtf8(computer_)));
  EXPECT_TRUE(Traced("[GetLocalFolder] szShareName = Quar"));
  EXPECT_TRUE(Traced("[GetLocalFolder] Final local path = C:\\Shares\\Quarantine\\x !"));
  GetLocalFolder(5, u"nothing", out);
  EXPECT_TRUE(Traced("[GetLocalFolder]Can't find the UNC path !"));
  GetLocalFolder(6, u"\\\\server", out);
  EXPECT_TRUE(Traced("[GetLocalFolder] strstr lpTmp1 Failed."));
}

TEST_F(LocalFolderTest, TooLongResultIsRefused) {
  // The full result would be C:\Shares\Quarantine\a-rather-long-rest, 39 characters and a
  // terminator, against room for 24. Unlike SplitPath, the helper does not cut: a shortened path
  // could name another folder.
  WCHAR out[24] = u"old";
  const std::u16string unc = u"\\\\" + computer_ + u"\\Quar\\a-rather-long-rest";
  EXPECT_FALSE(GetLocalFolder(0, unc.c_str(), out, 24));
  EXPECT_EQ(std::u16string(out), u"");
}

// ---------------------------------------------------------------------------------------------
// Named objects, sessions, windows

TEST_F(HelpersTest, GlobalObjectsAreCreatedThenOpened) {
  HANDLE e1 = CreateGlobalEvent(u"Global\\SpineTestEvent", TRUE, FALSE);
  ASSERT_NE(e1, nullptr);
  HANDLE e2 = CreateGlobalEvent(u"Global\\SpineTestEvent", TRUE, FALSE);
  ASSERT_NE(e2, nullptr);
  // The second call also returns a valid handle, so the last error is the way to learn that the
  // event already existed. It has to be read before another call can change it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(e1);
  // Setting the event through the first handle is seen through the second, which proves that both
  // refer to one object.
  EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_OBJECT_0);
  CloseHandle(e1);
  CloseHandle(e2);

  // The count starts at 20 with a maximum of 21, so exactly one release fits.
  HANDLE s = CreateGlobalSemaphore(u"SpineTestSemaphore", 20, 21);
  ASSERT_NE(s, nullptr);
  LONG previous = 0;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 20);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));  // beyond the maximum
  CloseHandle(s);
}

TEST_F(HelpersTest, SemaphoreFailureIsTraced) {
  StartTrace();
  EXPECT_EQ(CreateGlobalSemaphore(u"SpineBadSemaphore", 5, 1), nullptr);  // initial above maximum
  EXPECT_TRUE(Traced("[CreateGlobalSemaphore] CreateSemaphore failed, error = 87"));
}

// Replaces the whole session list. Each line holds an id, a name, a state and, for some sessions,
// a user.
void WriteSessions(const std::string& text) {
  std::ofstream(w32::RootDir() + "/wts_sessions", std::ios::trunc) << text;
}

TEST_F(HelpersTest, ActiveSession) {
  StartTrace();
  WriteSessions("0 Services Disconnected\n1 Console Connected\n2 RDP-Tcp#1 Active alice\n3 RDP-Tcp#2 Active bob\n");
  DWORD id = 99;
  // Session 1 is connected but not active, so the walk passes it and stops at 2, the first active
  // one.
  ASSERT_TRUE(GetActiveSessionId(&id));
  EXPECT_EQ(id, 2u);
  EXPECT_TRUE(Traced("[GetActiveSessionId] SessionId=0, Name=Services"));
  EXPECT_TRUE(Traced("[GetActiveSessionId] SessionId=2, Name=RDP-Tcp#1"));
  EXPECT_FALSE(Traced("[GetActiveSessionId] SessionId=3, Name=RDP-Tcp#2"));  // the walk ended
  WriteSessions("0 Services Disconnected\n");
  id = 99;
  // The call reports TRUE even when no session is active, so a caller must preset the id to notice
  // that case.
  EXPECT_TRUE(GetActiveSessionId(&id));
  EXPECT_EQ(id, 99u);  // none active: untouched
  std::filesystem::remove(w32::RootDir() + "/wts_sessions");
}

TEST_F(HelpersTest, MonitorWindow) {
  EXPECT_EQ(FindMonitorWindow(), nullptr);
  HWND w = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(FindMonitorWindow(), w);  // class names compare without case
  // The window is destroyed because the lookup goes by class name and would keep finding it.
  DestroyWindow(w);
}

TEST_F(HelpersTest, ConsoleWindowAndTitleKept) {
  HWND console = GetConsoleWindow();
  if (!console) GTEST_SKIP() << "no console in this process";
  // A known title is set first, to show that looking up the console window does not leave it
  // changed.
  ASSERT_TRUE(SetConsoleTitleW(u"spine title"));
  EXPECT_EQ(GetConsoleWindowHandle(), console);
  WCHAR title[64] = {};
  GetConsoleTitleW(title, 64);
  EXPECT_EQ(std::u16string(title), u"spine title");
}

// ---------------------------------------------------------------------------------------------
// Pattern lookups

TEST_F(HelpersTest, PatternFileNumberAndPath) {
  StartTrace();
  // This lookup has to come before the files are written: an empty folder gives -1, while the
  // trace carries the inner error -2.
  EXPECT_EQ(GetPatternFileNumber(ProgramFolder().c_str()), -1);
  EXPECT_TRUE(Traced("[GetPatternFileNumber] Get last pattern error<-2>."));
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"eng$ptn.321", ValidPattern(321, 32100)));
  ASSERT_TRUE(WriteWindowsFile(ProgramFolder() + u"qxaptn.123", ValidPattern(123, 1)));
  EXPECT_EQ(GetPatternFileNumber(ProgramFolder().c_str()), 321);
  WCHAR path[MAX_PATH] = {};
  // Without a prefix the program folder is searched and eng$ptn.321 is chosen, although qxaptn.123
  // lies beside it. Passing a prefix, including its dot, restricts the search to that family.
  EXPECT_EQ(GetPatternFilePath(path, nullptr), 321);
  EXPECT_EQ(std::u16string(path), ProgramFolder() + u"eng$ptn.321");
  EXPECT_TRUE(Traced("Find Pattern file = " + Utf16ToUtf8(ProgramFolder()) + "eng$ptn.321."));
  EXPECT_EQ(GetPatternFilePath(path, "qxaptn."), 123);
  EXPECT_EQ(GetPatternFilePath(path, "nothing."), -1);
  EXPECT_TRUE(Traced("[GetPatternFilePath] Get last pattern error<-2>."));
}

}  // namespace
}  // namespace orvik::test
