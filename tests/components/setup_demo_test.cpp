// orvik-setup installs the driver images (each with its version resource) into the program
// folder, and with --demo the demo patterns, which pass the service's pattern check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "maintenance/patterns.h"
#include "orvik_test.h"
#include "win32/windows.h"

namespace orvik::test {
namespace {

const std::u16string kProgram = u"C:\\Program Files\\Quolvex\\Vantora\\";

// Each failing step (no file, no version resource, no such string) gives an empty string, so the
// caller needs one check. Only the block for language 0409 (US English) and code page 04B0 (1200,
// Unicode) is looked up.
std::u16string FileVersion(const std::u16string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (!size) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  WCHAR* text = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), u"\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<LPVOID*>(&text), &len))
    return {};
  // The text lies inside data, so it must be copied before that buffer is freed on return.
  return std::u16string(text);
}

TEST(SetupDemoTest, DriversWithVersionsAndTheDemoPatterns) {
  const std::string cmd = BuildOut() + "/orvik-setup --root " + TestRoot() + " --demo >/dev/null";
  int rc = std::system(cmd.c_str());
  // system() returns a wait status, not the exit code: exit 1 arrives as 256. The checks below
  // need the installed files, hence ASSERT.
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  for (const char16_t* image : {u"ZuviNt.sys", u"QxFilter.sys", u"QxXPFlt.sys", u"QxPreFlt.sys"}) {
    std::u16string path = kProgram + image;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(FileVersion(path).empty()) << "no version resource";
  }
  // Success is the pattern number itself, here 100, not a plain true.
  EXPECT_EQ(CheckPatternFile("C:\\Program Files\\Quolvex\\Vantora\\eng$ptn.100"), 100);
  EXPECT_EQ(CheckPatternFile("C:\\Program Files\\Quolvex\\Vantora\\qxaptn.100"), 100);
  PatternFileEntry e{};
  // Only the prefix is passed, so the search has to find the 100 itself.
  ASSERT_EQ(ZVGetLastPattern("C:\\Program Files\\Quolvex\\Vantora", "qxaptn.", &e, 1), 0);
  EXPECT_STREQ(e.szName, "qxaptn.100");
}

}  // namespace
}  // namespace orvik::test
