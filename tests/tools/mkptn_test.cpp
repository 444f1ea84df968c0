// mkptn as a newcomer meets it: help on --help and -h (exit 0, on standard output), a wrong
// word named in the message, usage errors exit 2.
#include <sys/wait.h>

#include <cstdio>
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

}  // namespace
