// The tools' shared parts: the one table of Win32 error texts, the cutting of echoed names,
// and what counts as an installation root.
#include "tooling.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "orvik_test.h"
#include "win32/errors.h"

namespace {

using orvik::tools::ErrorText;
using orvik::tools::IsInstallationRoot;
using orvik::tools::Shorten;

TEST(ToolingTest, ErrorTextsAreTheSystemsWithTheCode) {
  struct Case {
    DWORD code;
    const char* text;
  };
  for (Case c : {Case{ERROR_ACCESS_DENIED, "Access is denied. (error 5)"},
                 Case{ERROR_PATH_NOT_FOUND, "The system cannot find the path specified. (error 3)"},
                 Case{ERROR_INVALID_PARAMETER, "The parameter is incorrect. (error 87)"},
                 Case{ERROR_DISK_FULL, "There is not enough space on the disk. (error 112)"},
                 Case{ERROR_BADDB, "The configuration registry database is corrupt. (error 1009)"},
                 Case{ERROR_CANTWRITE, "The configuration registry key could not be written. (error 1013)"},
                 Case{ERROR_SERVICE_DOES_NOT_EXIST,
                      "The specified service does not exist as an installed service. (error 1060)"},
                 Case{4242, "error 4242"}}) {
    EXPECT_EQ(ErrorText(c.code), c.text);
  }
  // Every code the registry and the service manager of the layer give has a text.
  for (DWORD code : {2u, 5u, 6u, 8u, 13u, 32u, 33u, 87u, 112u, 122u, 183u, 234u, 259u, 1009u, 1010u, 1011u, 1012u,
                     1013u, 1015u, 1016u, 1018u, 1021u, 1051u, 1052u, 1053u, 1056u, 1058u, 1060u, 1061u, 1062u,
                     1063u, 1067u, 1072u, 1073u, 1077u})
    EXPECT_NE(*orvik::tools::Win32Message(code), '\0') << code;
}

TEST(ToolingTest, LongNamesAreCutReadably) {
  EXPECT_EQ(Shorten("short"), "short");
  const std::string cut = Shorten(std::string(100000, 'k'));
  EXPECT_EQ(cut, std::string(77, 'k') + "... (100000 bytes)");
  // Never inside a character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
  const std::string s = Shorten(accents, 10);
  EXPECT_EQ(s.substr(0, 9), "\xC3\xA9\xC3\xA9\xC3\xA9...");
}

TEST(ToolingTest, ARootHasARegistryOfItsOwn) {
  const std::string dir = orvik::test::TestRoot() + "/tooling-root";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(IsInstallationRoot(dir));
  std::filesystem::create_directories(dir + "/registry.db");  // a folder is no registry
  EXPECT_FALSE(IsInstallationRoot(dir));
  std::filesystem::remove(dir + "/registry.db");
  std::ofstream(dir + "/registry.db") << "";
  EXPECT_TRUE(IsInstallationRoot(dir));
  EXPECT_FALSE(IsInstallationRoot(dir + "/missing"));
}

}  // namespace
