// Resources written by mkres and read back: version resources through GetFileVersionInfoW and
// VerQueryValueW, string tables through LoadStringW with Windows' length rules and language
// choice, the executable's own resources, files without any.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

// A result of -1 means the child could not be started. The callers expect 0 or 1, so a missing
// mkres fails their checks and is not mistaken for a refused description.
int RunMkres(const std::vector<std::string>& args) {
  int pid = orvik::test::SpawnChild(orvik::test::BuildOut() + "/mkres", args);
  return pid > 0 ? orvik::test::WaitChild(pid) : -1;
}

class ResourceTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    c_ = orvik::test::TestRoot() + "/drive_c";
    fs::create_directories(c_ + "/res");
    ASSERT_TRUE(OrvikSetDriveFolder(u'C', c_.c_str()));
  }
  // A copy of testmod.dll on C:\res with the described resources; its Windows path.
  std::u16string Make(const std::string& name, const std::string& description) {
    std::string desc = c_ + "/res/" + name + ".txt";
    // The stream is a temporary and closes at the end of this statement, so the description is
    // complete on disk before mkres reads it.
    std::ofstream(desc) << description;
    std::string out = c_ + "/res/" + name;
    // Overwriting makes each call start from the plain module again, even when the name was used
    // before in the same test. Resources from an earlier call do not carry over.
    fs::copy_file(orvik::test::BuildOut() + "/testmod.dll", out, fs::copy_options::overwrite_existing);
    EXPECT_EQ(RunMkres({desc, out}), 0) << description;
    return u"C:\\res\\" + W(name);
  }
  // Returns an empty vector when the size is 0, that is, when the file has no version resource or
  // cannot be read. The handle starts at 7 so that the check for 0 shows that the call wrote it.
  std::vector<BYTE> VersionBlock(const std::u16string& file) {
    DWORD handle = 7;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> block(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
    }
    return block;
  }
  std::string c_;
};

std::string QueryString(const std::vector<BYTE>& block, const char16_t* sub, UINT* len = nullptr) {
  LPVOID p = nullptr;
  UINT n = 0;
  if (!VerQueryValueW(block.data(), sub, &p, &n)) return "<none>";
  if (len) *len = n;
  return N(std::u16string(static_cast<const WCHAR*>(p), n ? n - 1 : 0));
}

TEST_F(ResourceTest, VersionResourcesAsWindowsLaysThemOut) {
  struct {
    const char* description;
    // Each DWORD packs two 16-bit parts, the first in the high half. 8.0.1010.0 gives ms = 8 << 16
    // = 0x00080000 and ls = 1010 << 16 = 0x03F20000. Parts left out count as 0, so 65535.1 gives
    // 0xFFFF0001 and 0.
    DWORD ms, ls;            // file version
    // The text is independent of the numbers: setting only the numeric FileVersion adds no string,
    // and "String FileVersion =" gives an empty string, not an absent one.
    const char* file_version_text;  // "<none>" when absent
  } cases[] = {
      {"FileVersion = 8.0.1010.0\nString FileVersion = 8.310-1002\n", 0x00080000, 0x03F20000, "8.310-1002"},
      {"FileVersion = 1.2.3.4\nProductVersion=1.2\n", 0x00010002, 0x00030004, "<none>"},
      {"Translation = 0409,04B0\nString FileVersion =\n", 0, 0, ""},
      {"FileVersion=65535.1\nString SpecialBuild = \"  spaced  \"\n", 0xFFFF0001, 0, "<none>"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<BYTE> block = VersionBlock(Make("v" + std::to_string(i++) + ".dll", c.description));
    ASSERT_FALSE(block.empty());
    // The block starts with its own length and the VS_VERSION_INFO key.
    uint16_t total;
    memcpy(&total, block.data(), 2);
    EXPECT_EQ(total, block.size());
    // The key follows three 16-bit header words, hence offset 6, and has 15 characters before its
    // terminator.
    EXPECT_EQ(N(std::u16string(reinterpret_cast<const char16_t*>(block.data() + 6), 15)), "VS_VERSION_INFO");
    LPVOID p = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &n));
    ASSERT_EQ(n, sizeof(VS_FIXEDFILEINFO));
    // The fixed part is aligned to 4 bytes relative to the start of the block: the key ends at 6 +
    // 16 * 2 = 38, so the value begins at 40. Comparing remainders keeps the check valid wherever
    // the vector's storage happens to lie.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, reinterpret_cast<uintptr_t>(block.data()) % 4);
    VS_FIXEDFILEINFO fixed;
    memcpy(&fixed, p, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwFileVersionMS, c.ms);
    EXPECT_EQ(fixed.dwFileVersionLS, c.ls);
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &n));
    ASSERT_EQ(n, 4u);
    DWORD tr;
    memcpy(&tr, p, 4);
    // The language is in the low word and the code page in the high word. Only one of the cases
    // has a Translation line; the others must get the same pair by default.
    EXPECT_EQ(tr, 0x04B00409u);
    EXPECT_EQ(QueryString(block, u"\\StringFileInfo\\040904B0\\FileVersion"), c.file_version_text);
  }
  std::vector<BYTE> block = VersionBlock(Make("sp.dll", "String SpecialBuild = \"  spaced  \"\n"));
  UINT len = 0;
  EXPECT_EQ(QueryString(block, u"\\StringFileInfo\\040904B0\\SpecialBuild", &len), "  spaced  ");
  EXPECT_EQ(len, 11u);  // characters with the terminator
}

// A String line without brackets goes into the table of each declared translation, while
// String[language,code page] goes into that one alone. The tables are named by the two numbers
// together, so 0409 with 04B0 finds nothing here although 0409 with 04E4 exists.
TEST_F(ResourceTest, QueriesIgnoreLetterCaseAndSeveralTranslations) {
  std::vector<BYTE> block = VersionBlock(Make("multi.dll",
                                              "FileVersion = 8.0.0.1\n"
                                              "Translation = 0411, 04B0\n"
                                              "Translation = 0409, 04E4\n"
                                              "String CompanyName = Quolvex\n"
                                              "String[0411,04B0] FileDescription = \u30b9\u30ad\u30e3\u30f3\n"
                                              "String[0409,04E4] FileDescription = Scanner\\tservice\n"));
  struct {
    const char16_t* sub;
    const char* value;
  } cases[] = {
      {u"\\StringFileInfo\\041104B0\\CompanyName", "Quolvex"},
      {u"\\stringfileinfo\\041104b0\\companyname", "Quolvex"},
      {u"\\StringFileInfo\\040904E4\\CompanyName", "Quolvex"},
      {u"\\StringFileInfo\\041104B0\\FileDescription", "\u30b9\u30ad\u30e3\u30f3"},
      {u"\\StringFileInfo\\040904e4\\FILEDESCRIPTION", "Scanner\tservice"},
      {u"\\StringFileInfo\\040904B0\\CompanyName", "<none>"},
      {u"\\StringFileInfo\\041104B0\\Missing", "<none>"},
      {u"\\NoSuchBlock", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.sub));
    EXPECT_EQ(QueryString(block, c.sub), c.value);
  }
  LPVOID p = nullptr;
  UINT n = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &n));
  // Two translations of 4 bytes each, in the order of their lines in the description.
  ASSERT_EQ(n, 8u);
  DWORD tr[2];
  memcpy(tr, p, 8);
  EXPECT_EQ(tr[0], 0x04B00411u);
  EXPECT_EQ(tr[1], 0x04E40409u);
}

TEST_F(ResourceTest, FilesWithoutVersions) {
  std::ofstream(c_ + "/res/plain.txt") << "text";
  fs::copy_file(orvik::test::BuildOut() + "/testmod.dll", c_ + "/res/bare.dll", fs::copy_options::overwrite_existing);
  Make("strings-only.dll", "1001 = only strings\n");
  struct {
    const char16_t* file;
    DWORD error;
  } cases[] = {
      {u"C:\\res\\bare.dll", ERROR_RESOURCE_DATA_NOT_FOUND},
      {u"C:\\res\\strings-only.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {u"C:\\res\\missing.dll", ERROR_FILE_NOT_FOUND},
      {u"C:\\nowhere\\missing.dll", ERROR_PATH_NOT_FOUND},
      {u"C:\\res\\plain.txt", ERROR_BAD_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.file));
    DWORD handle = 5;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.file, &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    BYTE buf[64];
    EXPECT_FALSE(GetFileVersionInfoW(c.file, 0, sizeof buf, buf));
  }
}

TEST_F(ResourceTest, ACutCopyStaysWithinItsLength) {
  std::u16string file = Make("cut.dll", "FileVersion = 8.0.0.1\nString FileVersion = 8.310-1002\n");
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  // Makes sure that 100 bytes really cut the resource short; otherwise the checks below would
  // prove nothing.
  ASSERT_GT(size, 120u);
  std::vector<BYTE> small(100);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, 100, small.data()));
  LPVOID p = nullptr;
  UINT n = 0;
  // The fixed part begins at 40 and takes 52 bytes, so it ends at 92. The string table comes after
  // it and cannot be complete in the remaining 8 bytes, so the next query must fail instead of
  // reading past the vector.
  EXPECT_TRUE(VerQueryValueW(small.data(), u"\\", &p, &n));  // the fixed part fits in 100 bytes
  EXPECT_FALSE(VerQueryValueW(small.data(), u"\\StringFileInfo\\040904B0\\FileVersion", &p, &n));
  // n held the size of the fixed part after the first query, so 0 shows that the failed query
  // reset it.
  EXPECT_EQ(n, 0u);
}

// Strings are stored in blocks of 16, where block id / 16 + 1 holds the string in slot id % 16. So
// 15 is the last slot of block 1, 16 the first of block 2, 1001 is slot 9 of block 63, and 65535
// the last slot of block 4096.
TEST_F(ResourceTest, LoadStringFollowsWindowsRules) {
  std::u16string file = Make("strings.dll",
                             "0 = zero\n"
                             "15 = end of the first block\n"
                             "16 = start of the second\n"
                             "1001 = Virus found: %s\n"
                             "1002 = line one\\nline two\n"
                             "65535 = last\n");
  HMODULE m = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  struct {
    UINT id;
    const char* text;
  } cases[] = {{0, "zero"}, {15, "end of the first block"}, {16, "start of the second"},
               {1001, "Virus found: %s"}, {1002, "line one\nline two"}, {65535, "last"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    WCHAR buf[64];
    int n = LoadStringW(m, c.id, buf, 64);
    // The expected texts are plain ASCII, so strlen in bytes equals the count of UTF-16
    // characters.
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    EXPECT_EQ(N(buf), c.text);
  }
  // A buffer too small: cut to size − 1 and terminated.
  WCHAR small[6];
  EXPECT_EQ(LoadStringW(m, 1001, small, 6), 5);
  EXPECT_EQ(N(small), "Virus");
  // With room for one character, only the terminator is written.
  EXPECT_EQ(LoadStringW(m, 1001, small, 1), 0);
  EXPECT_EQ(small[0], 0);
  // Size 0: a read-only pointer to the text itself, which is not terminated.
  const WCHAR* direct = nullptr;
  // With size 0 the buffer argument is taken as the address of a pointer, hence the cast. The text
  // lies in the module's resource data, so direct must not be used after FreeLibrary, and its
  // length is known only from the return value.
  EXPECT_EQ(LoadStringW(m, 1001, reinterpret_cast<LPWSTR>(&direct), 0), 15);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(N(std::u16string(direct, 15)), "Virus found: %s");
  // Missing strings, in a present block and in an absent one.
  WCHAR buf[16] = {u'x'};
  // 1003 falls in block 63 beside 1001 and 1002, where its slot is empty. The buffer begins with
  // 'x', so the check that follows shows that a terminator was written.
  EXPECT_EQ(LoadStringW(m, 1003, buf, 16), 0);
  EXPECT_EQ(buf[0], 0);
  // 5000 would be in block 313, which does not exist, so here the lookup of the block itself fails
  // and sets the error.
  EXPECT_EQ(LoadStringW(m, 5000, buf, 16), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  char narrow[8];
  // The narrow form cuts in the same way: 8 bytes hold 7 characters and the terminator.
  EXPECT_EQ(LoadStringA(m, 1001, narrow, 8), 7);
  EXPECT_STREQ(narrow, "Virus f");
  FreeLibrary(m);
  // A module without resources.
  HMODULE bare = LoadLibraryW(u"testmod.dll");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(LoadStringW(bare, 1001, buf, 16), 0);
  // This differs from the error for an absent block above: the module has no resources to search.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  FreeLibrary(bare);
}

// A Language line applies to the string lines after it, so both.dll holds block 63 twice, once for
// each language.
TEST_F(ResourceTest, StringTableLanguages) {
  std::u16string both = Make("both.dll",
                             "Language = 0411\n"
                             "1001 = \u30a6\u30a4\u30eb\u30b9\n"
                             "Language = 0409\n"
                             "1001 = Virus\n");
  std::u16string ja = Make("ja.dll", "Language = 0411\n1001 = \u30a6\u30a4\u30eb\u30b9\n");
  HMODULE mb = LoadLibraryExW(both.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE mj = LoadLibraryExW(ja.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(mb, nullptr);
  ASSERT_NE(mj, nullptr);
  WCHAR buf[32];
  ASSERT_GT(LoadStringW(mb, 1001, buf, 32), 0);
  EXPECT_EQ(N(buf), "Virus");  // US English before others
  ASSERT_GT(LoadStringW(mj, 1001, buf, 32), 0);
  EXPECT_EQ(N(buf), "\u30a6\u30a4\u30eb\u30b9");  // the only language there is
  SetThreadUILanguage(0x0411);
  ASSERT_GT(LoadStringW(mb, 1001, buf, 32), 0);
  EXPECT_EQ(N(buf), "\u30a6\u30a4\u30eb\u30b9");
  // The language is a setting of the thread and would outlast this test, so it is undone before
  // going on.
  SetThreadUILanguage(0);
  HRSRC r = FindResourceExW(mb, RT_STRING, MAKEINTRESOURCEW(1001 / 16 + 1), 0x0411);
  ASSERT_NE(r, nullptr);
  // A block is 16 length words followed by the characters of its strings. One string of 4
  // characters gives 32 + 8 = 40 bytes; the empty slots cost only their length words.
  EXPECT_EQ(SizeofResource(mb, r), 2u * 16 + 2 * 4);
  // An explicit language must match exactly. LoadStringW above fell back to the only language
  // there was, but this call does not.
  EXPECT_EQ(FindResourceExW(mb, RT_STRING, MAKEINTRESOURCEW(1001 / 16 + 1), 0x0407), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  EXPECT_EQ(FindResourceW(mb, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  FreeLibrary(mb);
  FreeLibrary(mj);
}

TEST_F(ResourceTest, BuildGivesModulesTheirResources) {
  // testmodres.dll got its resources from orvik_add_resources at build time.
  HMODULE m = LoadLibraryW(u"testmodres.dll");
  ASSERT_NE(m, nullptr);
  // The exports must still be found in a module that had resources added.
  EXPECT_NE(GetProcAddress(m, "TestModAdd"), nullptr);
  WCHAR buf[64];
  ASSERT_GT(LoadStringW(m, 1001, buf, 64), 0);
  EXPECT_EQ(N(buf), "Built with the module");
  WCHAR path[MAX_PATH * 4];
  ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH * 4), 0u);
  std::vector<BYTE> block = VersionBlock(path);
  EXPECT_EQ(QueryString(block, u"\\StringFileInfo\\040904b0\\FileVersion"), "8.310-1002");
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), RT_VERSION);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(SizeofResource(m, r), block.size());
  // The version functions must return the resource's own bytes unchanged. LockResource points into
  // the loaded module, so the comparison has to come before FreeLibrary.
  EXPECT_EQ(memcmp(LockResource(LoadResource(m, r)), block.data(), block.size()), 0);
  FreeLibrary(m);
}

TEST_F(ResourceTest, TheExecutableReadsItsOwnStrings) {
  // A copy of the child program beside it (so that it finds the layer), with strings.
  std::string copy = orvik::test::BuildOut() + "/files_child-res-" + std::to_string(getpid());
  std::string desc = c_ + "/res/child.txt";
  std::ofstream(desc) << "1001 = Real-time scan\n1002 = \u30b9\u30ad\u30e3\u30f3\n";
  // With -o the result goes to the copy and files_child itself stays without strings, which the
  // check of the original below depends on.
  ASSERT_EQ(RunMkres({"-o", copy, desc, orvik::test::BuildOut() + "/files_child"}), 0);
  for (auto [id, text] : {std::pair<const char*, const char*>{"1001", "Real-time scan"},
                          {"1002", "\u30b9\u30ad\u30e3\u30f3"}}) {
    int pid = orvik::test::SpawnChild(copy, {"loadstring", id, text});
    EXPECT_EQ(orvik::test::WaitChild(pid), 0) << id;
  }
  // The original has none; a language copy loaded as data gives its strings to the caller.
  int pid = orvik::test::SpawnChild("files_child", {"loadstring", "1001", ""});
  EXPECT_EQ(orvik::test::WaitChild(pid), 0);
  HMODULE m = LoadLibraryExW(W(copy).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  WCHAR buf[32];
  ASSERT_GT(LoadStringW(m, 1001, buf, 32), 0);
  EXPECT_EQ(N(buf), "Real-time scan");
  FreeLibrary(m);
  // The copy lies in the build folder, not under the test root, so the test removes it itself.
  fs::remove(copy);
}

TEST_F(ResourceTest, MkresRefusesBadDescriptionsAndRemoves) {
  std::string file = c_ + "/res/target.dll";
  fs::copy_file(orvik::test::BuildOut() + "/testmod.dll", file, fs::copy_options::overwrite_existing);
  // The entries are, in order: five version parts, a part above 65535, a translation without a
  // code page, a repeated string id, an unknown key, a line without "=", an unknown escape, and a
  // string for a translation that no line declares.
  const char* bad[] = {
      "FileVersion = 1.2.3.4.5\n", "FileVersion = 70000\n", "Translation = 0409\n", "1001 = a\n1001 = b\n",
      "NoSuchKey = 1\n",           "just text\n",           "1 = bad \\q escape\n", "String[0411,04B0] X = y\n",
  };
  for (const char* d : bad) {
    SCOPED_TRACE(d);
    std::string desc = c_ + "/res/bad.txt";
    std::ofstream(desc, std::ios::trunc) << d;
    EXPECT_EQ(RunMkres({desc, file}), 1);
    // A refusal must leave the target as it was. The file is not copied anew between cases, so
    // anything written by one of them would show here.
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\res\\target.dll", nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  }
  // Writing twice replaces; --remove takes the section out again.
  Make("target.dll", "FileVersion = 1.0\n");
  std::string desc = c_ + "/res/second.txt";
  std::ofstream(desc) << "FileVersion = 2.0\n";
  // Runs mkres on the file that already holds version 1.0. Make is not used for this step, because
  // it would start from a fresh copy and replace nothing.
  ASSERT_EQ(RunMkres({desc, file}), 0);
  std::vector<BYTE> block = VersionBlock(u"C:\\res\\target.dll");
  LPVOID p;
  UINT n;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &p, &n));
  VS_FIXEDFILEINFO fixed;
  memcpy(&fixed, p, sizeof fixed);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00020000u);
  ASSERT_EQ(RunMkres({"--remove", file}), 0);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\res\\target.dll", nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  // The object still loads after all this.
  HMODULE m = LoadLibraryW(u"C:\\res\\target.dll");
  EXPECT_NE(m, nullptr);
  FreeLibrary(m);
}

TEST_F(ResourceTest, MkresHelpDocumentsTheDescriptionFormat) {
  // Standard error is joined to the output, so the message for an unknown option is caught too.
  // The quotes keep a build path with blanks in one piece for the shell.
  auto run = [](const std::string& args, int* status) {
    std::string cmd = "'" + orvik::test::BuildOut() + "/mkres' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[1024];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns a wait status that has to be decoded. If popen failed, -1 does not count as a
    // normal exit, so the caller sees -1.
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    int status = -1;
    std::string out = run(help, &status);
    EXPECT_EQ(status, 0);
    for (const char* part : {"usage: mkres", "FileVersion = ", "Translation = ", "String NAME = VALUE", "1001 = VALUE",
                             "Escapes in values"})
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  int status = -1;
  std::string out = run("--frobnicate a b", &status);
  // A wrong command line gives 2, whereas a description that is refused gives 1.
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("mkres: unknown option \"--frobnicate\""), std::string::npos) << out;
}

}  // namespace
