// scripts/run: the service runs in the root the script lays out (--root DIR or --root=DIR of
// orvik-setup's options, else ORVIK_ROOT, else ~/.orvik), and only one service runs on a root.
// The build and the tools are stand-ins that record their arguments, so the script's own logic
// is what is tested.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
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
    // `query` answers what the file "running" says; every other command is recorded.
    Stub(top_ + "/build/out/orvik-sc",
         "if [ \"$3\" = query ]; then cat \"$(dirname \"$0\")/running\" 2>/dev/null; exit 0; fi\n"
         "echo \"$@\" > \"$(dirname \"$0\")/sc.args\"");
    fs::create_directories(top_ + "/home");
    std::ofstream(top_ + "/build/out/Orvik.exe") << "";
  }
  void Stub(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/usr/bin/env bash\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // Runs the script with the arguments (shell words); the arguments each tool got.
  std::pair<std::string, std::string> Run(const std::string& args, int want = 0, const std::string& env = "") {
    fs::remove(top_ + "/build/out/setup.args");
    fs::remove(top_ + "/build/out/sc.args");
    std::string cmd = "cd '" + top_ + "' && env -u ORVIK_ROOT -u ORVIK_BUILD_OUT HOME='" + top_ + "/home' " + env + " '" + top_ +
                      "/scripts/run' " + args + " >'" + top_ + "/out.txt' 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == want) << cmd;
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
    std::string args;
    std::string setup;
    std::string sc;
  };
  const std::string t = top_;
  // The root is laid out with the demo patterns, so that real-time scanning runs; the service
  // host always gets the root, made absolute.
  for (const Case& c : {Case{"--root x --server", "--demo --root x --server", "--root " + t + "/x run orvik"},
                        Case{"--windows 5.0 --root=" + t + "/y", "--demo --windows 5.0 --root=" + t + "/y",
                             "--root " + t + "/y run orvik"},
                        Case{"--root '" + t + "/with space'", "--demo --root " + t + "/with space",
                             "--root " + t + "/with space run orvik"},
                        Case{"", "--demo", "--root " + t + "/home/.orvik run orvik"}}) {
    SCOPED_TRACE(c.args);
    auto [setup, sc] = Run(c.args);
    EXPECT_EQ(setup, c.setup);
    EXPECT_EQ(sc, c.sc);
  }
  auto [setup, sc] = Run("", 0, "ORVIK_ROOT='" + t + "/env'");
  EXPECT_EQ(sc, "--root " + t + "/env run orvik");
}

// A second run on a root whose service runs (started by another run, orvik-sc start or the
// unit) says so and neither refreshes the root nor starts anything; an empty root is refused.
TEST_F(ScriptsRunTest, ASecondRunOnOneRootIsRefusedWithAClearMessage) {
  fs::create_directories(top_ + "/r");
  std::ofstream(top_ + "/r/registry.db") << "";
  std::ofstream(top_ + "/build/out/running") << "        STATE              : 4  RUNNING \n";
  auto [setup, sc] = Run("--root r", 1);
  EXPECT_EQ(setup, "");
  EXPECT_EQ(sc, "");
  std::ifstream in(top_ + "/out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("already runs on " + top_ + "/r"), std::string::npos) << text;
  // Stopped: the run goes ahead.
  std::ofstream(top_ + "/build/out/running") << "        STATE              : 1  STOPPED \n";
  std::tie(setup, sc) = Run("--root r");
  EXPECT_EQ(sc, "--root " + top_ + "/r run orvik");
  // Held by a run that is still under way (its lock on the root folder).
  const std::string hold = "flock '" + top_ + "/r' -c 'cd \"" + top_ + "\" && env -u ORVIK_ROOT -u ORVIK_BUILD_OUT HOME=\"" + top_ +
                           "/home\" scripts/run --root r' >'" + top_ + "/out.txt' 2>&1";
  int st = std::system(hold.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  std::ifstream in2(top_ + "/out.txt");
  text.assign((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Orvik already runs on " + top_ + "/r (another scripts/run holds it)"), std::string::npos)
      << text;
  std::tie(setup, sc) = Run("--root ''", 2);
  EXPECT_EQ(setup, "");
}

}  // namespace
