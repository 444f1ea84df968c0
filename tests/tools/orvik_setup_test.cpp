// orvik-setup: an empty folder becomes a root the layer works in, with the emulated Windows
// the options ask for; a second run keeps what an administrator changed.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Has no hive prefix because the helpers below open it under HKEY_LOCAL_MACHINE; the tool's own
// report prints the same key with "HKLM\" in front.
const WCHAR* kProductKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";

// Result of one run of the tool. The status stays -1 when the process could not be started or did
// not exit normally, so it never matches the codes 0, 1 and 2 the tests expect.
struct SetupRun {
  int status = -1;
  std::string out;
};

// The tool runs as a child process on the root named in its options, while the registry and file
// helpers act on whatever root this process currently has. A test therefore calls Setup first,
// then Use, and only then reads values. The current root is state of the whole process, so it must
// be put back afterwards.
class OrvikSetupTest : public OrvikTest {
 protected:
  // A failed ASSERT leaves the test body at once, skipping any switch back written there.
  // Restoring the shared root here keeps the next test from working in a leftover setup root.
  void TearDown() override { OrvikSetRoot(orvik::test::TestRoot().c_str()); }

  // Returns a path that does not exist yet, so the tool has to make the root itself. The removal
  // clears what an earlier run of the test program left under the same number.
  std::string NewFolder() {
    std::string dir = orvik::test::TestRoot() + "/setup-" + std::to_string(++counter_);
    std::filesystem::remove_all(dir);
    return dir;
  }

  // The root is put in single quotes, so an empty one still reaches the tool as an argument. The
  // options go to the shell as they are and are split into words there, which means callers must
  // quote any path inside them.
  SetupRun Setup(const std::string& root, const std::string& options) {
    std::string cmd = "'" + orvik::test::BuildOut() + "/orvik-setup' --root '" + root + "' " + options + " 2>&1";
    SetupRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The pipe has been read to its end by now. Closing it earlier could cut off a tool that is
    // still writing, and the status would then not be its own.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // Switches this process to the root (the registry, drives and files follow).
  void Use(const std::string& root) { OrvikSetRoot(root.c_str()); }

  std::u16string String(const WCHAR* key, const WCHAR* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<no key>";
    WCHAR buf[512];
    DWORD bytes = sizeof buf, type = 0;
    LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &bytes);
    RegCloseKey(k);
    if (r != ERROR_SUCCESS || type != REG_SZ) return u"<none>";
    // The byte count includes the terminator, which is dropped here: "5.0" is stored as 8 bytes,
    // which is 4 characters, and 3 are returned.
    return std::u16string(buf, bytes / sizeof(WCHAR) - 1);
  }
  // Gives 0xDEAD when the key or value is missing or has another type. A plain 0 could not serve
  // as that mark, since tests store and expect 0 as a real setting.
  DWORD Dword(const WCHAR* key, const WCHAR* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xDEAD;
    DWORD v = 0xDEAD, bytes = sizeof v, type = 0;
    RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &bytes);
    RegCloseKey(k);
    return type == REG_DWORD ? v : 0xDEAD;
  }
  // Opens the key without creating it, so it works only on keys that setup has laid. The failing
  // ASSERT ends this helper, not the calling test.
  void Set(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    // REG_SZ data is stored with its terminator, hence the extra character: "5.0" is written as 4
    // characters, 8 bytes. String relies on this when it drops the last one.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
  }
  void SetDword(const WCHAR* key, const WCHAR* name, DWORD v) {
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
  }
  bool IsFolder(const std::u16string& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so without the first
    // check a missing path would pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  OSVERSIONINFOEXW Version() {
    OSVERSIONINFOEXW v = {};
    // The size must be set before the call: it tells GetVersionExW that the longer structure is
    // passed, and wProductType exists only in that one.
    v.dwOSVersionInfoSize = sizeof v;
    GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v));
    return v;
  }

  // GoogleTest builds a new fixture object for each test, so the counter is static to keep folder
  // names distinct across the tests of one run.
  static inline int counter_ = 0;
};

TEST_F(OrvikSetupTest, EmptyFolderBecomesAWorkingRoot) {
  std::string root = NewFolder();
  SetupRun r = Setup(root, "");
  ASSERT_EQ(r.status, 0) << r.out;
  // It says where things are.
  for (const char* text : {"C:\\Program Files\\Quolvex\\Vantora\\", "/drive_c/Program Files/Quolvex/Vantora",
                           "C:\\WINDOWS", "HKLM\\SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion", "C:  fixed"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;

  Use(root);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), UINT(DRIVE_FIXED));
  for (const char16_t* f : {u"C:\\WINDOWS", u"C:\\WINDOWS\\system32", u"C:\\Program Files\\Quolvex\\Vantora",
                            u"C:\\Program Files\\Quolvex\\Vantora\\Suspect", u"C:\\Program Files\\Quolvex\\Vantora\\Temp",
                            u"C:\\Program Files\\Quolvex\\Vantora\\Temp\\PFW", u"C:\\Program Files\\Quolvex\\Vantora\\Misc",
                            u"C:\\Program Files\\Quolvex\\Vantora\\HLog", u"C:\\Program Files\\Quolvex\\Vantora\\FLog",
                            u"C:\\Program Files\\Quolvex\\Vantora\\ConnLog"})
    EXPECT_TRUE(IsFolder(f)) << Utf16ToUtf8(f);
  for (const char16_t* sub : {u"Misc.", u"Real Time Scan Configuration", u"Scan Now Configuration",
                              u"Prescheduled Scan Configuration", u"QSC Status"}) {
    HKEY k;
    std::u16string path = std::u16string(kProductKey) + u"\\" + sub;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << Utf16ToUtf8(sub);
    RegCloseKey(k);
  }
  // The pattern wants braces, upper-case hex and the marks of a random (version 4) GUID: a 4
  // opening the third group and 8, 9, A or B opening the fourth.
  EXPECT_TRUE(std::regex_match(Utf16ToUtf8(String(kProductKey, u"GUID")),
                               std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}")));
  EXPECT_EQ(String(kProductKey, u"Application Path"), u"C:\\Program Files\\Quolvex\\Vantora\\");
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
  // MAX_COMPUTERNAME_LENGTH leaves out the terminator, while the size passed in must count it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(computer, &n);
  EXPECT_EQ(String(kProductKey, u"Server"), computer);
  EXPECT_EQ(Dword(kProductKey, u"ServerPort"), 8080u);
  EXPECT_EQ(Dword(kProductKey, u"LocalServerPort"), 21112u);
  EXPECT_NE(String(u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Misc.", u"ProgramVer"), u"<none>");
  // The default emulated Windows: XP, a workstation, US English.
  OSVERSIONINFOEXW v = Version();
  EXPECT_EQ(v.dwMajorVersion, 5u);
  EXPECT_EQ(v.dwMinorVersion, 1u);
  EXPECT_EQ(v.dwBuildNumber, 2600u);
  EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  // Two roots set up apart have GUIDs of their own.
  std::u16string guid = String(kProductKey, u"GUID");
  std::string other = NewFolder();
  ASSERT_EQ(Setup(other, "").status, 0);
  // Without this switch the next line would read the first root again and compare its GUID with
  // itself.
  Use(other);
  EXPECT_NE(String(kProductKey, u"GUID"), guid);
}

// The cleanup tool and its patterns arrive signed as built, and nobody but the owner may write
// them or the folders above them; a second run puts back permissions an administrator loosened.
TEST_F(OrvikSetupTest, CleanupToolWritableByTheOwnerOnly) {
  namespace fs = std::filesystem;
  const std::string root = NewFolder();
  SetupRun r = Setup(root, "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Cleanup tool:      QSC.EXE, qsc.ptn, qxadce.ptn"), std::string::npos) << r.out;
  const std::string folder = root + "/drive_c/Program Files/Quolvex/Vantora";
  // Tests the group and other write bits: mode 0775 leaves 0020 and is loose, 0755 leaves nothing.
  // A path whose status cannot be read counts as loose, so a missing file fails the check instead
  // of passing it.
  auto loose = [](const std::string& p) {
    std::error_code ec;
    const fs::perms m = fs::status(p, ec).permissions();
    return ec ? true : (m & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none;
  };
  for (const char* f : {"QSC.EXE", "qsc.ptn", "qxadce.ptn"}) {
    const std::string p = folder + "/" + f;
    std::ifstream a(p, std::ios::binary), b(orvik::test::BuildOut() + "/" + f, std::ios::binary);
    const std::string installed((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    const std::string built((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    // Needed beside the comparison below: if neither file could be opened, both strings would be
    // empty and equal.
    EXPECT_FALSE(installed.empty()) << f;
    EXPECT_EQ(installed, built) << f;
    EXPECT_FALSE(loose(p)) << f;
  }
  // The parent folders matter as much as the files, because whoever may write a folder can rename
  // or replace what is in it.
  for (const std::string& d : {folder, root + "/drive_c/Program Files/Quolvex", root + "/drive_c/Program Files"})
    EXPECT_FALSE(loose(d)) << d;
  // With perm_options::add the two bits are joined to the present mode; the default would replace
  // the whole mode and take away the owner's access.
  fs::permissions(folder, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  fs::permissions(folder + "/QSC.EXE", fs::perms::others_write, fs::perm_options::add);
  ASSERT_EQ(Setup(root, "").status, 0);
  EXPECT_FALSE(loose(folder));
  EXPECT_FALSE(loose(folder + "/QSC.EXE"));
}

TEST_F(OrvikSetupTest, EmulatedWindowsVersionProductTypeAndLanguage) {
  // Each row pairs an option string with the version, product type and language it must lead to.
  // The last row gives no version and so expects the default 5.1 build 2600, with only the product
  // type changed. "--lang 0407" shows that the value is read as hexadecimal without a 0x prefix
  // too.
  struct Case {
    const char* options;
    DWORD major, minor, build;
    BYTE type;
    LANGID lang;
  } cases[] = {
      {"--windows 4.0", 4, 0, 1381, VER_NT_WORKSTATION, 0x0409},
      {"--windows 5.0 --server", 5, 0, 2195, VER_NT_SERVER, 0x0409},
      {"--windows 5.1 --lang 0x0411", 5, 1, 2600, VER_NT_WORKSTATION, 0x0411},
      {"--windows 6.1 --server --lang 0407", 6, 1, 7601, VER_NT_SERVER, 0x0407},
      {"--server", 5, 1, 2600, VER_NT_SERVER, 0x0409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string root = NewFolder();
    SetupRun r = Setup(root, c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    Use(root);
    OSVERSIONINFOEXW v = Version();
    EXPECT_EQ(v.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(v.dwMajorVersion, c.major);
    EXPECT_EQ(v.dwMinorVersion, c.minor);
    EXPECT_EQ(v.dwBuildNumber, c.build);
    EXPECT_EQ(v.wProductType, c.type);
    EXPECT_EQ(GetSystemDefaultLangID(), c.lang);
    // Leaves the case's root, so that the next round reads its values only after its own switch.
    OrvikSetRoot(orvik::test::TestRoot().c_str());
  }
}

TEST_F(OrvikSetupTest, SecondRunKeepsWhatAnAdministratorChanged) {
  std::string root = NewFolder();
  // Lies beside the root, not in it, and is not created here: the --create-drive-folders option on
  // the next line has to make it.
  std::string cd = root + "-cd";
  ASSERT_EQ(Setup(root, "--drive D:cdrom:'" + cd + "' --create-drive-folders").status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(cd));
  Use(root);
  std::u16string guid = String(kProductKey, u"GUID");
  Set(kProductKey, u"Server", u"mgmt.example.corp");
  SetDword(kProductKey, u"ServerPort", 443);
  // The emulated version follows these registry values. 5.0 with build 2195 differs from the
  // default 5.1 and 2600, so reading 5.0 after the second run proves that the defaults were not
  // laid over it.
  Set(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", u"5.0");
  Set(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentBuildNumber", u"2195");
  // D: was set up as a CD-ROM. The second run names no drive, so it must leave the changed type
  // alone.
  ASSERT_TRUE(OrvikSetDriveType(u'D', DRIVE_REMOVABLE));
  HANDLE f = CreateFileW(u"C:\\Program Files\\Quolvex\\Vantora\\Misc\\admin.txt", GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written;
  WriteFile(f, "kept", 4, &written, nullptr);
  CloseHandle(f);
  // RemoveDirectoryW removes only an empty folder, so this also requires that setup put nothing in
  // PFW.
  ASSERT_TRUE(RemoveDirectoryW(u"C:\\Program Files\\Quolvex\\Vantora\\Temp\\PFW"));
  OrvikSetRoot(orvik::test::TestRoot().c_str());

  SetupRun r = Setup(root, "");
  ASSERT_EQ(r.status, 0) << r.out;
  Use(root);
  EXPECT_EQ(String(kProductKey, u"GUID"), guid);
  EXPECT_EQ(String(kProductKey, u"Server"), u"mgmt.example.corp");
  EXPECT_EQ(Dword(kProductKey, u"ServerPort"), 443u);
  EXPECT_EQ(Version().dwMajorVersion, 5u);
  EXPECT_EQ(Version().dwMinorVersion, 0u);
  EXPECT_EQ(GetDriveTypeW(u"D:\\"), UINT(DRIVE_REMOVABLE));
  // Also fails when the file is gone: the invalid value has the directory bit set, so the result
  // would not be 0.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Program Files\\Quolvex\\Vantora\\Misc\\admin.txt") & FILE_ATTRIBUTE_DIRECTORY,
            0u);
  EXPECT_TRUE(IsFolder(u"C:\\Program Files\\Quolvex\\Vantora\\Temp\\PFW"));  // a missing folder comes back
  OrvikSetRoot(orvik::test::TestRoot().c_str());

  // An option asks for its change; the rest stays.
  r = Setup(root, "--windows 6.1");
  ASSERT_EQ(r.status, 0) << r.out;
  Use(root);
  EXPECT_EQ(Version().dwMajorVersion, 6u);
  EXPECT_EQ(String(kProductKey, u"Server"), u"mgmt.example.corp");
  EXPECT_EQ(String(kProductKey, u"GUID"), guid);
}

TEST_F(OrvikSetupTest, FurtherDrivesAndBadOptions) {
  std::string root = NewFolder();
  std::string usb = root + "-usb";
  // Made beforehand because a drive's host folder must exist unless --create-drive-folders is
  // given.
  std::filesystem::create_directories(usb);
  { std::ofstream(usb + "/on-the-stick.txt") << "x"; }
  // The drive letter is given in lower case and reported as "E:". The shell joins the quoted path
  // to the text before it, making one argument. F: shows that a drive can be given without a host
  // folder.
  SetupRun r = Setup(root, "--drive e:removable:'" + usb + "' --drive F:ramdisk");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("E:  removable"), std::string::npos) << r.out;
  Use(root);
  EXPECT_EQ(GetDriveTypeW(u"E:\\"), UINT(DRIVE_REMOVABLE));
  EXPECT_EQ(GetDriveTypeW(u"F:\\"), UINT(DRIVE_RAMDISK));
  // The host file has a lower-case name, so finding it in upper case shows that lookup ignores
  // case, as on Windows.
  EXPECT_NE(GetFileAttributesW(u"E:\\ON-THE-STICK.TXT"), INVALID_FILE_ATTRIBUTES);
  OrvikSetRoot(orvik::test::TestRoot().c_str());

  // The cases cover an unknown version, a missing value, a language that is not a number, one past
  // 16 bits (0x10000, where a LANGID ends at 0xFFFF), a drive without a type, an unknown type, a
  // drive that is not a letter and an unknown option.
  for (const char* bad : {"--windows 9.9", "--windows", "--lang zz", "--lang 0x10000", "--drive Q", "--drive D:floppy",
                          "--drive 1:fixed", "--bogus"}) {
    SCOPED_TRACE(bad);
    std::string fresh = NewFolder();
    SetupRun b = Setup(fresh, bad);
    // Status 2 stands for a mistake in the options; a setup step that fails while running gives 1,
    // as the read-only root test expects.
    EXPECT_EQ(b.status, 2) << b.out;
    EXPECT_FALSE(std::filesystem::exists(fresh + "/registry.db"));  // nothing made
  }
}

// A drive's host folder that is not there is refused before anything is laid (no root, no
// folder made), unless --create-drive-folders asks for it; a file in its place is no folder.
TEST_F(OrvikSetupTest, MissingDriveFolderIsRefusedUnlessAskedToCreate) {
  const std::string base = NewFolder() + "-host";
  std::filesystem::create_directories(base);
  { std::ofstream(base + "/file") << "x"; }
  // One row for each outcome: a missing folder, a file where the folder should be, and a missing
  // folder that setup is asked to create. The text in "said" must appear in the output on success
  // as well as on refusal.
  const struct {
    std::string drive;
    const char* extra;
    int status;
    const char* said;
    bool made;  // the host folder exists afterwards
  } cases[] = {
      {"D:fixed:" + base + "/missing/dir", "", 2, "the host folder of drive D: does not exist: ", false},
      {"E:removable:" + base + "/file", "", 2, "the host folder of drive E: is not a folder: ", false},
      {"F:fixed:" + base + "/made/dir", "--create-drive-folders", 0, "F:  fixed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const std::string root = NewFolder();
    SetupRun r = Setup(root, "--drive '" + c.drive + "' " + c.extra);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::exists(root + "/registry.db"), c.status == 0);
    // The search starts at index 2 to pass the colon after the drive letter. In "F:fixed:/x" it
    // finds the colon at index 7, and the rest from index 8, "/x", is the host folder.
    const std::string host = c.drive.substr(c.drive.find(':', 2) + 1);
    EXPECT_EQ(std::filesystem::is_directory(host), c.made);
  }
  // A refused run must not leave even the parent of the missing folder behind.
  EXPECT_FALSE(std::filesystem::exists(base + "/missing"));
}

// What an absent value would read as must match the setting's default: the alert check takes
// an absent "PopVirusFoundAlert" for 0, so it is laid as 1. A demo root can show its spyware
// sample: real-time spyware scanning on and the sample included again in spite of its default
// excluded category. A second run keeps what an administrator changed.
TEST_F(OrvikSetupTest, ScanDefaultsAndTheDemoSpywareSample) {
  const std::u16string rt = std::u16string(kProductKey) + u"\\Real Time Scan Configuration";
  const std::u16string sc = std::u16string(kProductKey) + u"\\Spyware Clean";
  // 0xDEAD and "<no key>" are what the helpers return for something absent, so the first row
  // demands that a plain setup lays neither the ScanSpyware value nor the "Spyware Clean" key.
  const struct {
    const char* options;
    DWORD alert, spyware;
    const char16_t* inclusion;
  } cases[] = {
      {"", 1, 0xDEAD, u"<no key>"},
      {"--demo", 1, 1, u"APP_Orvik_Tracker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string root = NewFolder();
    SetupRun r = Setup(root, c.options);
    ASSERT_EQ(r.status, 0) << r.out;
    Use(root);
    EXPECT_EQ(Dword(rt.c_str(), u"PopVirusFoundAlert"), c.alert);
    EXPECT_EQ(Dword(rt.c_str(), u"ScanSpyware"), c.spyware);
    EXPECT_EQ(String(sc.c_str(), u"DefaultNegativeInclusionInfo"), c.inclusion);
    // True only for a non-empty option string, so just the --demo root is changed and set up
    // again.
    if (*c.options) {
      SetDword(rt.c_str(), u"PopVirusFoundAlert", 0);
      SetDword(rt.c_str(), u"ScanSpyware", 0);
      Set(sc.c_str(), u"DefaultNegativeInclusionInfo", u"APP_Other");
      OrvikSetRoot(orvik::test::TestRoot().c_str());
      // Passes --demo again on purpose: even when repeated, the option must not overwrite these
      // settings, unlike --windows, which does change an existing root.
      ASSERT_EQ(Setup(root, c.options).status, 0);
      Use(root);
      EXPECT_EQ(Dword(rt.c_str(), u"PopVirusFoundAlert"), 0u);
      EXPECT_EQ(Dword(rt.c_str(), u"ScanSpyware"), 0u);
      EXPECT_EQ(String(sc.c_str(), u"DefaultNegativeInclusionInfo"), u"APP_Other");
    }
    OrvikSetRoot(orvik::test::TestRoot().c_str());
  }
}

TEST_F(OrvikSetupTest, HelpAndAnEmptyRoot) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    // Built by hand because Setup adds --root and merges the two output streams. Here stderr is
    // discarded, so the usage text is found only if it goes to stdout.
    std::string cmd = "'" + orvik::test::BuildOut() + "/orvik-setup' " + help + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0);
    // A search backwards from position 0 can match only at the start, so this checks that the
    // output begins with the usage line.
    EXPECT_EQ(out.rfind("usage: orvik-setup", 0), 0u) << out;
  }
  // An empty --root is a mistake, not the default root.
  SetupRun r = Setup("", "");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("orvik-setup: --root needs a folder (it is empty)"), std::string::npos) << r.out;
  r = Setup(NewFolder(), "--bogus");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("unknown option \"--bogus\""), std::string::npos) << r.out;
}

// "--root=DIR" is the same as "--root DIR", as in the other tools (scripts/run passes its
// options on as they were given).
TEST_F(OrvikSetupTest, RootGivenWithAnEqualsSign) {
  // Takes the whole argument string, since Setup always writes --root and the folder as two
  // separate words.
  auto run = [](const std::string& args) {
    std::string cmd = "'" + orvik::test::BuildOut() + "/orvik-setup' " + args + " 2>&1";
    SetupRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  };
  std::string dir = NewFolder();
  SetupRun r = run("'--root=" + dir + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Installation root: " + dir), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/registry.db"));
  // Nothing follows the equals sign, and the message must be the same as for an empty separate
  // argument.
  r = run("--root=");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("orvik-setup: --root needs a folder (it is empty)"), std::string::npos) << r.out;
}

TEST_F(OrvikSetupTest, ReadOnlyRootStopsAtTheFirstFailingStep) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a read-only tmpfs needs root";
  }
  const std::string root = NewFolder();
  // The mount point has to exist before the mount.
  std::filesystem::create_directories(root);
  // Root passes ordinary permission checks, so removing write permission from the folder would not
  // stop the tool. A read-only mount refuses writes even to root.
  if (mount("tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  SetupRun r = Setup(root, "");
  // Done before the checks, so a failure cannot leave the mount behind for a later NewFolder to
  // stumble on. MNT_DETACH takes it out of the tree even while something still uses it.
  umount2(root.c_str(), MNT_DETACH);
  // 1 means that a step failed, as opposed to 2 for bad options. The output is then compared as a
  // whole, so any further line would fail the test.
  EXPECT_EQ(r.status, 1) << r.out;
  // One line: the step, the path and the cause; no report of a root that is not there.
  EXPECT_EQ(r.out, "orvik-setup: step \"drives\" failed: cannot map C: to " + root + "/drive_c in " + root +
                       "/dosdevices: Access is denied. (error 5)\n");
}

}  // namespace
