// The Debian package: CPack builds orvik_<version>_<arch>.deb from this build; dpkg installs
// it into a throw-away root folder (its install scripts run there through DPKG_ROOT), where
// orvik-setup has laid the installation root the configuration names; the packaged programs
// start the service on it, which handles the test file; the unit passes systemd's check; and
// dpkg removes the programs (keeping the data) and a purge removes the rest.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "orvik_test.h"

namespace fs = std::filesystem;

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

class PackageE2E : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    for (const char* p : {"cpack", "dpkg", "dpkg-deb"})
      if (!Have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps installs it)";
    char tmpl[] = "/tmp/orvik-pkg-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/root";
  }
  void TearDown() override {
    if (top_.empty()) return;
    const std::string sc = root_ + "/usr/lib/orvik/orvik-sc";
    if (fs::exists(sc)) Sh(Quote(sc) + " --root " + Quote(root_ + "/var/lib/orvik") + " stop orvik");
    if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) {
      std::error_code ec;
      fs::remove_all(top_, ec);
    }
  }
  // Runs a shell command; its exit code, its output in out_.
  int Sh(const std::string& cmd) {
    const std::string o = top_ + "/cmd.out";
    const int st = std::system((cmd + " </dev/null >" + Quote(o) + " 2>&1").c_str());
    out_ = Slurp(o);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Dpkg(const std::string& args) {
    return "dpkg --root=" + Quote(root_) +
           " --force-script-chrootless --force-depends --force-not-root --log=/dev/null " + args;
  }
  static bool WaitFor(const std::function<bool()>& done, int ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }
  std::string top_, root_, out_;
};

TEST_F(PackageE2E, InstallsIntoAThrowAwayRootRunsAndRemovesCleanly) {
  ASSERT_EQ(Sh("cpack --config " + Quote(std::string(ORVIK_BINARY_DIR) + "/CPackConfig.cmake") + " -B " +
               Quote(top_ + "/pkg")),
            0)
      << out_;
  std::string deb;
  for (const auto& e : fs::directory_iterator(top_ + "/pkg"))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << out_;
  EXPECT_TRUE(std::regex_match(fs::path(deb).filename().string(), std::regex(R"(orvik_\d+\.\d+\.\d+_[a-z0-9]+\.deb)")))
      << deb;

  // What it holds: the program folder's files, the unit, no test or benchmark program.
  ASSERT_EQ(Sh("dpkg-deb -c " + Quote(deb)), 0) << out_;
  for (const char* f : {"./usr/lib/orvik/Orvik.exe", "./usr/lib/orvik/liborvikwin32.so", "./usr/lib/orvik/QxXPFlt.sys",
                        "./usr/lib/orvik/demo/eng$ptn.100", "./usr/lib/systemd/system/orvik.service",
                        "./usr/bin/orvik-sc -> ../lib/orvik/orvik-sc", "./usr/share/orvik/orvik.conf"})
    EXPECT_NE(out_.find(f), std::string::npos) << f;
  EXPECT_EQ(out_.find("_test"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("bench_"), std::string::npos);
  EXPECT_EQ(out_.find("TestDrv"), std::string::npos);
  EXPECT_EQ(out_.find("fake_"), std::string::npos);
  EXPECT_EQ(out_.find(".hsdb"), std::string::npos);

  for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
    fs::create_directories(root_ + d);
  std::ofstream(root_ + "/var/lib/dpkg/status") << "";
  ASSERT_EQ(Sh(Dpkg("-i " + Quote(deb))), 0) << out_;
  const std::string inst = root_ + "/var/lib/orvik";
  EXPECT_TRUE(fs::exists(inst + "/registry.db")) << "orvik-setup did not run at install:\n" << out_;
  EXPECT_NE(Slurp(root_ + "/etc/orvik/orvik.conf").find("ORVIK_ROOT=/var/lib/orvik"), std::string::npos);
  EXPECT_TRUE(fs::exists(inst + "/drive_c/Program Files/Quolvex/Vantora/eng$ptn.100"));

  // The packaged programs run the service on it.
  const std::string bin = root_ + "/usr/bin/";
  ASSERT_EQ(Sh(Quote(bin + "orvik-sc") + " --root " + Quote(inst) + " start orvik"), 0) << out_;
  EXPECT_NE(out_.find("RUNNING"), std::string::npos) << out_;
  // The filter publishes its view once monitoring is on, just after the start.
  EXPECT_TRUE(WaitFor([&] {
    return Sh(Quote(bin + "orvik-sc") + " --root " + Quote(inst) + " query orvik") == 0 &&
           out_.find("REAL_TIME_FILTER   : RUNNING") != std::string::npos;
  })) << out_;
  std::ofstream(inst + "/drive_c/eicar.com") << kEicar;
  const std::string log = inst + "/drive_c/Program Files/Quolvex/Vantora/Misc/brxnt35.log";
  EXPECT_TRUE(WaitFor([&] { return Slurp(log).find("<;>C:\\eicar.com<;>") != std::string::npos; }))
      << "the packaged service did not log the test file";
  if (fs::exists(bin + "orvik-log")) {
    ASSERT_EQ(Sh(Quote(bin + "orvik-log") + " --root " + Quote(inst)), 0) << out_;
    EXPECT_NE(out_.find("C:\\eicar.com  (real-time scan)"), std::string::npos) << out_;
  }
  ASSERT_EQ(Sh(Quote(bin + "orvik-sc") + " --root " + Quote(inst) + " stop orvik"), 0) << out_;

  // The unit passes systemd's own check (only the units of a system the throw-away root lacks
  // are missing there).
  if (Have("systemd-analyze")) {
    Sh("systemd-analyze --root=" + Quote(root_) + " verify " + Quote(root_ + "/usr/lib/systemd/system/orvik.service"));
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);)
      if (line.find(".target not found") == std::string::npos) ADD_FAILURE() << "systemd-analyze: " << line;
  }

  // Removed: the programs and the unit go, the data stays until a purge.
  ASSERT_EQ(Sh(Dpkg("-r orvik")), 0) << out_;
  EXPECT_FALSE(fs::exists(root_ + "/usr/lib/orvik/Orvik.exe"));
  EXPECT_FALSE(fs::exists(root_ + "/usr/bin/orvik-sc"));
  EXPECT_FALSE(fs::exists(root_ + "/usr/lib/systemd/system/orvik.service"));
  EXPECT_TRUE(fs::exists(log));
  ASSERT_EQ(Sh(Dpkg("--purge orvik")), 0) << out_;
  EXPECT_FALSE(fs::exists(inst));
  EXPECT_FALSE(fs::exists(root_ + "/etc/orvik"));
}

}  // namespace
