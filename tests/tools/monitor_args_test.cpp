// brxntmon, qxlisten and the client stand-ins (Popsnare.exe, BrxNT) read their command line as the administrator's tools do: the same root
// rule (an empty --root and a folder that is no installation root are refused, and nothing is
// made in them), --help on standard output with exit 0, and a second listener told in words.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"

namespace fs = std::filesystem;
using orvik::test::OrvikTest;

namespace {

// Starts the built programs as child processes and checks their exit status, standard output and
// standard error. The fixture's Tool goes through a shell with both streams sent to files, which
// it reads back afterwards, so a run overwrites the files of the one before. The first test puts a
// table of command lines to four programs. The second lays a root with orvik-setup, keeps one
// qxlisten alive in a forked child and starts another on the same root while the first still
// listens.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Inside single quotes the shell takes everything literally except the single quote, so each one
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty
// string becomes '', which still counts as an argument; the empty --root case depends on that.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class MonitorArgsTest : public OrvikTest {
 protected:
  ToolRun Tool(const std::string& name, const std::vector<std::string>& args) {
    const std::string dir = orvik::test::TestRoot();
    const std::string out = dir + "/args.out", err = dir + "/args.err";
    std::string cmd = Quote(orvik::test::BuildOut() + "/" + name);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " </dev/null >" + Quote(out) + " 2>" + Quote(err);
    ToolRun r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  // The folder is removed first because the test ends by checking that it is empty, and leftovers
  // of an earlier run would fail it.
  std::string Folder(const std::string& leaf) {
    const std::string d = orvik::test::TestRoot() + "/" + leaf;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }
};

TEST_F(MonitorArgsTest, CommandLineAsTheOtherTools) {
  const std::string plain = Folder("not-a-root");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // what standard output starts with ("" for nothing)
    const char* err;  // a text standard error holds ("" for nothing at all)
  } cases[] = {
      {{"--help"}, 0, "usage: ", ""},
      {{"-h"}, 0, "usage: ", ""},
      {{"--root", ""}, 1, "", "the installation root is empty"},
      {{"--root="}, 1, "", "the installation root is empty"},
      {{"--root", plain}, 1, "", "not an Orvik installation root: "},
      {{"--root"}, 2, "", "--root needs a folder"},
      {{"--bogus"}, 2, "", "unknown option \"--bogus\""},
      {{"extra"}, 2, "", "unknown option \"extra\""},
  };
  for (const char* tool : {"brxntmon", "qxlisten", "Popsnare.exe", "BrxNT"}) {
    for (const auto& c : cases) {
      const std::string what = std::string(tool) + " " + (c.args.empty() ? "" : c.args[0]);
      const ToolRun r = Tool(tool, c.args);
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
      // rfind from position 0 can match only at the start, so this is a prefix test that includes
      // the program's own name, as in "usage: qxlisten".
      if (*c.out)
        EXPECT_EQ(r.out.rfind(std::string(c.out) + tool, 0), 0u) << what << ": " << r.out;
      else
        EXPECT_EQ(r.out, "") << what;
      if (*c.err) {
        EXPECT_NE(r.err.find(std::string(tool) + ": " + c.err), std::string::npos) << what << ": " << r.err;
      } else {
        EXPECT_EQ(r.err, "") << what;
      }
    }
  }
  // Nothing was made in the folder that is not a root.
  EXPECT_TRUE(fs::is_empty(plain));
}

TEST_F(MonitorArgsTest, SecondListenerIsToldOneAlreadyListens) {
  const std::string root = orvik::test::TestRoot() + "/laid";
  fs::remove_all(root);
  ASSERT_EQ(Tool("orvik-setup", {"--root", root}).status, 0);
  const std::string ready = orvik::test::TestRoot() + "/first.out";
  // A "ready" left in an old file would end the wait below before the new listener is up.
  fs::remove(ready);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    std::freopen(ready.c_str(), "w", stdout);
    const std::string prog = orvik::test::BuildOut() + "/qxlisten";
    execl(prog.c_str(), prog.c_str(), "--root", root.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the copy of the test process without running its
    // exit handlers.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Slurp(ready).find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(Slurp(ready).find("ready"), std::string::npos);
  // The first listener must still be running here, so SIGTERM is sent only after this run has come
  // back, and waitpid then collects the child.
  const ToolRun second = Tool("qxlisten", {"--root", root});
  kill(first, SIGTERM);
  int st = 0;
  waitpid(first, &st, 0);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("qxlisten: another qxlisten already listens as receiver 1 on this root"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
}

}  // namespace
