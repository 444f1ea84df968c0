// scripts/run: the service runs in the root the script lays out (--root DIR or --root=DIR of
// orvik-setup's options), not on the default root. The build and the tools are stand-ins that
// record their arguments, so the script's own logic is what is tested.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvik_test.h"

namespace fs = std::filesystem;

namespace {

class ScriptsRunTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    top_ = orvik::test::TestRoot() + "/top-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(top_ + "/scripts");
    fs::create_directories(top_ + "/build/out");
    fs::copy_file(std::string(ORVIK_SOURCE_DIR) + "/scripts/run", top_ + "/scripts/run",
                  fs::copy_options::overwrite_existing);
    Stub(top_ + "/scripts/build", "exit 0");
    Stub(top_ + "/build/out/orvik-setup", "echo \"$@\" > \"$(dirname \"$0\")/setup.args\"");
    Stub(top_ + "/build/out/orvik-sc", "echo \"$@\" > \"$(dirname \"$0\")/sc.args\"");
    std::ofstream(top_ + "/build/out/Orvik.exe") << "";
  }
  void Stub(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/usr/bin/env bash\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Runs the script with the arguments (shell words); the arguments each tool got.
  std::pair<std::string, std::string> Run(const std::string& args) {
    std::string cmd = "env -u ORVIK_ROOT '" + top_ + "/scripts/run' " + args + " >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
    auto read = [&](const std::string& name) {
      std::ifstream in(top_ + "/build/out/" + name);
      std::string line;
      std::getline(in, line);
      return line;
    };
    return {read("setup.args"), read("sc.args")};
  }
  std::string top_;
};

TEST_F(ScriptsRunTest, TheServiceRunsInTheRootThatWasLaidOut) {
  struct Case {
    const char* args;
    const char* setup;
    const char* sc;
  };
  // The root is laid out with the demo patterns, so that real-time scanning runs.
  for (Case c : {Case{"--root /tmp/x --server", "--demo --root /tmp/x --server", "--root /tmp/x run orvik"},
                 Case{"--windows 5.0 --root=/tmp/y", "--demo --windows 5.0 --root=/tmp/y", "--root /tmp/y run orvik"},
                 Case{"--root '/tmp/with space'", "--demo --root /tmp/with space", "--root /tmp/with space run orvik"},
                 Case{"", "--demo", "run orvik"}}) {
    SCOPED_TRACE(c.args);
    auto [setup, sc] = Run(c.args);
    EXPECT_EQ(setup, c.setup);
    EXPECT_EQ(sc, c.sc);
  }
}

}  // namespace
