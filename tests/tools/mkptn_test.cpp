// mkptn as a newcomer meets it: help on --help and -h (exit 0, on standard output), a wrong
// word named in the message, usage errors exit 2.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvik_test.h"

namespace {

struct MkptnRun {
  int status = -1;
  std::string out;
};

// Runs mkptn with the arguments; `out` gets standard output, and standard error too when
// `withErrors` is set.
MkptnRun Mkptn(const std::string& args, bool withErrors) {
  std::string cmd = "'" + orvik::test::BuildOut() + "/mkptn' " + args + (withErrors ? " 2>&1" : " 2>/dev/null");
  MkptnRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(MkptnTest, HelpPrintsUsageAndExitsZero) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    MkptnRun r = Mkptn(help, false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("usage: mkptn", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("mkptn build SOURCE"), std::string::npos) << r.out;
  }
}

TEST(MkptnTest, WrongWordsAreNamed) {
  struct Case {
    const char* args;
    const char* said;
  } cases[] = {
      {"frob x.ptn", "unknown command \"frob\""},
      {"build src.txt --bogus", "unknown option \"--bogus\""},
      {"dump", "usage: mkptn"},
      {"", "usage: mkptn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    MkptnRun r = Mkptn(c.args, true);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
}

// -o names a folder to write into or a file to write: a folder that is not there is said to be
// missing, and only a file name with the wrong pattern number is told the number it needs.
TEST(MkptnTest, OutputThatIsNotThereIsNamed) {
  const std::string dir = orvik::test::TestRoot() + "/mkptn-out";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string src = dir + "/src.txt";
  {
    std::ofstream f(src);
    f << "pattern spyware\nnumber 100\nversion 10000\ndate 2026-12-01\ntype Spyware move delete\n"
         "signature APP_T Spyware 4f52564b category=APP\n";
  }
  const struct {
    std::string out;
    int status;
    std::string said;
  } cases[] = {
      {dir + "/missing", 1, dir + "/missing: no such folder"},
      {dir + "/missing/", 1, dir + "/missing/: no such folder"},
      {dir + "/missing/qxaptn.100", 1, dir + "/missing: no such folder"},
      {dir + "/qxaptn.101", 1, dir + "/qxaptn.101: the file name must end in .100"},
      {dir + "/qxaptn.100", 0, dir + "/qxaptn.100"},
      {dir, 0, dir + "/qxaptn.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    MkptnRun r = Mkptn("build '" + src + "' -o '" + c.out + "'", true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.said.find("must end in") == std::string::npos) {
      EXPECT_EQ(r.out.find("must end in"), std::string::npos);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

}  // namespace
