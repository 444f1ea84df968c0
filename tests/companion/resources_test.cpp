// brxntres.dll as orvik-setup installs it: the product language of its version resource is
// what --lang says, is kept on a later run without --lang, and changes with a new --lang.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

namespace {

using orvik::test::BuildOut;
using orvik::test::TestRoot;

LANGID InstalledLanguage(const std::string& root, std::string* table = nullptr) {
  const std::u16string path = Utf8ToUtf16(root + "/drive_c/Program Files/Quolvex/Vantora/brxntres.dll");
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (!size) return 0;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return 0;
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &len) || len < 4) return 0;
  WORD lang, codepage;
  std::memcpy(&lang, value, 2);
  std::memcpy(&codepage, static_cast<BYTE*>(value) + 2, 2);
  if (table) {
    WCHAR key[64];
    StringCchPrintfW(key, 64, u"\\StringFileInfo\\%04X%04X\\OriginalFilename", lang, codepage);
    *table = VerQueryValueW(block.data(), key, &value, &len) ? Utf16ToUtf8(static_cast<WCHAR*>(value)) : "";
  }
  return lang;
}

int RunSetup(const std::string& root, const std::string& args) {
  const std::string cmd = BuildOut() + "/orvik-setup --root " + root + " " + args + " > /dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(ResourcesSetupTest, LangSetsTheProductLanguage) {
  const std::string root = TestRoot() + "/lang-root";
  ASSERT_EQ(RunSetup(root, ""), 0);
  std::string table;
  EXPECT_EQ(InstalledLanguage(root, &table), 0x0409);
  EXPECT_EQ(table, "brxntres.dll");
  ASSERT_EQ(RunSetup(root, "--lang 0x0411"), 0);
  EXPECT_EQ(InstalledLanguage(root, &table), 0x0411);
  EXPECT_EQ(table, "brxntres.dll");  // the string table was renamed with it
  ASSERT_EQ(RunSetup(root, ""), 0);
  EXPECT_EQ(InstalledLanguage(root), 0x0411);  // kept without --lang
  ASSERT_EQ(RunSetup(root, "--lang 0x0407"), 0);
  EXPECT_EQ(InstalledLanguage(root), 0x0407);
}

}  // namespace
