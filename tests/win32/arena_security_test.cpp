// The object arenas and named sections against another local user: each attack runs as nobody
// (dropped to with setpriv) against processes of root, in an installation root of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/arena.h"
#include "win32/internal/arena_layout.h"
#include "win32/windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvik::test::BuildOut;
using orvik::test::KillChild;
using orvik::test::WaitChild;

// The key the layer derives from a root path (it names the root's files in /dev/shm).
std::string KeyOf(const std::string& root) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 16; ++i) key += digits[(h >> (60 - 4 * i)) & 0xf];
  return key;
}

// Starts argv with ORVIK_ROOT set to root.
int Spawn(const std::vector<std::string>& args, const std::string& root) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ORVIK_ROOT=", 11) != 0) env_store.push_back(*e);
  env_store.push_back("ORVIK_ROOT=" + root);
  std::vector<char*> env, argv;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

std::vector<std::string> AsRoot(std::vector<std::string> args) {
  args.insert(args.begin(), BuildOut() + "/arena_child");
  return args;
}

std::vector<std::string> AsNobody(std::vector<std::string> args) {
  // A copy nobody can run wherever the build lies.
  args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                             orvik::test::StagedProgram("arena_child")});
  return args;
}

bool WaitForFile(const std::string& path, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ArenaSecurityTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacks run as nobody against processes of root";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    char tmpl[] = "/tmp/orvik-xuser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    marks_ = tmpl;
    chmod(marks_.c_str(), 01777);
    // A root nobody can reach (it never exists: the layer needs only its name here).
    root_ = marks_ + "/root";
    int probe = Spawn(AsNobody({}), root_);
    ASSERT_GT(probe, 0);
    int rc = WaitChild(probe, 60000);
    ASSERT_EQ(rc, 64) << "nobody cannot run the staged copy of arena_child";
  }
  void TearDown() override {
    for (int pid : children_) KillChild(pid);
    if (!root_.empty()) {
      std::string prefix = "orvik-" + KeyOf(root_) + "-";
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path(), ec);
    }
    if (!marks_.empty()) {
      std::error_code ec;
      fs::remove_all(marks_, ec);
    }
  }
  int Start(const std::vector<std::string>& args) {
    int pid = Spawn(args, root_);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // Runs to its end (a generous bound: only a hang reaches it).
  int Run(const std::vector<std::string>& args, int timeout_ms = 120000) {
    int pid = Spawn(args, root_);
    if (pid <= 0) return INT_MIN + 1;
    int rc = WaitChild(pid, timeout_ms);
    if (rc == INT_MIN) KillChild(pid);
    return rc;
  }
  std::string Shm(const std::string& what) { return "/dev/shm/orvik-" + KeyOf(root_) + "-" + what; }

  std::string marks_, root_;
  std::vector<int> children_;
};

// What nobody puts at the names root's first object call will use: a link to a file only
// root may read, a file of its own, a FIFO, a shared arena of its own with the lock taken.
TEST_F(ArenaSecurityTest, PlantedNamesNeitherFoolNorStallRoot) {
  for (const char* mode : {"symlink", "file", "fifo", "locked"}) {
    SCOPED_TRACE(mode);
    TearDown();
    children_.clear();
    char tmpl[] = "/tmp/orvik-xuser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    marks_ = tmpl;
    chmod(marks_.c_str(), 01777);
    root_ = marks_ + "/root";
    std::string secret = marks_ + "/secret";
    {
      std::ofstream(secret) << "root only";
      chmod(secret.c_str(), 0600);
    }
    std::string ready = marks_ + "/ready";
    if (std::string(mode) == "locked") {
      ASSERT_GT(Start(AsNobody({"plant", mode, secret, ready})), 0);
      ASSERT_TRUE(WaitForFile(ready, 60));
    } else {
      ASSERT_EQ(Run(AsNobody({"plant", mode, secret, ready})), 0);
    }
    // Neither fooled nor stalled (a stall ends in the run's bound, as INT_MIN).
    EXPECT_EQ(Run(AsRoot({"basic"})), 0);
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link's target was chmod'ed";
    EXPECT_EQ(ReadAll(secret), "root only");
    // Root's arenas are files of root's: the private one 0600, the shared one 0666.
    bool private_found = false;
    std::string prefix = "orvik-" + KeyOf(root_) + "-u0-v" + std::to_string(w32::arena_layout::kVersion);
    for (const auto& e : fs::directory_iterator("/dev/shm")) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) != 0) continue;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      if (S_ISREG(st.st_mode) && st.st_uid == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
        private_found = true;
      } else {
        EXPECT_EQ(st.st_uid, 65534u) << n << ": nobody's plant, left alone or replaced";
      }
    }
    EXPECT_TRUE(private_found);
    ASSERT_EQ(lstat(Shm("shared-v" + std::to_string(w32::arena_layout::kVersion)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
}

// Nobody scribbles the shared arena while root works: root never crashes or hangs, its private
// objects keep their exact behaviour, and other root processes starting meanwhile work too.
TEST_F(ArenaSecurityTest, ScribblingTheSharedArenaNeverHurtsRoot) {
  struct Case {
    const char* mode;
    const char* seconds;
  } cases[] = {
      {"hold-lock", "2"}, {"truncate", "2"},     {"indexes", "2"},   {"random", "2"},
      {"magic", "2"},     {"forge-grants", "2"}, {"null-dacl", "2"}, {"fuzz", "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    int victim = Start(AsRoot({"victim", c.seconds}));
    ASSERT_GT(victim, 0);
    int attacker = Start(AsNobody({"attack", c.mode, std::to_string(std::atoi(c.seconds) + 1)}));
    ASSERT_GT(attacker, 0);
    // Root processes that attach while the arena is being scribbled.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Run(AsRoot({"basic", "private"})), 0);
    EXPECT_EQ(WaitChild(victim, 120000), 0) << "the victim crashed (negative: its signal), hung or saw a fault";
    EXPECT_EQ(WaitChild(attacker, 120000), 0) << "9: nobody opened root's private event";
    for (int pid : children_) KillChild(pid);
    children_.clear();
  }
}

// Nobody cuts root's null-DACL section short under root's view: root lives on.
TEST_F(ArenaSecurityTest, NullDaclSectionCutShortUnderAViewNeverEndsRoot) {
  int victim = Start(AsRoot({"section-victim", "2"}));
  ASSERT_GT(victim, 0);
  EXPECT_EQ(Run(AsNobody({"truncate-section", "3"})), 0) << "2: the section never appeared";
  EXPECT_EQ(WaitChild(victim, 120000), 0) << "negative: the signal that ended root's process";
}

// Nobody takes all it can through the API; root still makes private and null-DACL objects.
TEST_F(ArenaSecurityTest, ExhaustionByAnotherUserLeavesRootItsObjects) {
  std::string counts = marks_ + "/counts";
  ASSERT_GT(Start(AsNobody({"exhaust", counts})), 0);
  ASSERT_TRUE(WaitForFile(counts, 120));
  std::istringstream in(ReadAll(counts));
  long priv = 0, priv_error = 0, shared = 0, shared_error = 0;
  in >> priv >> priv_error >> shared >> shared_error;
  EXPECT_GT(priv, 1000);
  EXPECT_EQ(shared, w32::arena_layout::kSharedObjectQuota);
  EXPECT_EQ(shared_error, ERROR_NOT_ENOUGH_QUOTA);
  EXPECT_EQ(Run(AsRoot({"basic"})), 0);
}

// Root's objects without a null DACL cannot be opened by nobody; those with one can, and a
// signal from nobody reaches root's waiter, as on Windows.
TEST_F(ArenaSecurityTest, OnlyNullDaclObjectsAreOpenToOtherUsers) {
  // This process works in its own test root; the children are told that one.
  root_ = orvik::test::TestRoot();
  HANDLE priv = CreateEventW(nullptr, TRUE, FALSE, u"xuser-private");
  ASSERT_NE(priv, nullptr);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE shared = CreateEventW(&sa, TRUE, FALSE, u"Global\\xuser-shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(Run(AsNobody({"open-private", "xuser-private"})), 0);
  EXPECT_EQ(WaitForSingleObject(priv, 0), WAIT_TIMEOUT);
  EXPECT_EQ(Run(AsNobody({"set-shared", "xuser-shared"})), 0);
  EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_OBJECT_0);
  // The private arena is a file of root's that nobody may open.
  struct stat st;
  ASSERT_EQ(stat(w32::ArenaPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CloseHandle(priv);
  CloseHandle(shared);
  std::error_code ec;
  fs::remove(Shm("u65534-v" + std::to_string(w32::arena_layout::kVersion)), ec);  // nobody's own arena; this process's go with the test root
  root_.clear();
}

// A full /dev/shm: the arena and a named section fail with ERROR_DISK_FULL, not SIGBUS. Needs
// root (a mount namespace of its own), not another user.
class FullShmTest : public orvik::test::OrvikTest {};

TEST_F(FullShmTest, ArenaAndSectionGiveDiskFullNotBusError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs at /dev/shm in a mount namespace of its own";
  long arena_kb = long(sizeof(w32::arena_layout::Arena) / 1024);
  struct Case {
    const char* what;
    long free_kb;
  } cases[] = {
      {"event", 64},                  // no room for the arena
      {"section", arena_kb + 1024},  // room for the arena, not for a 4 MiB section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string root = orvik::test::TestRoot() + "/full";
    int pid = Spawn(AsRoot({"full-shm", std::to_string(c.free_kb), c.what}), root);
    ASSERT_GT(pid, 0);
    int rc = WaitChild(pid, 120000);
    if (rc == INT_MIN) KillChild(pid);
    if (rc == 77) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here";
    EXPECT_EQ(rc, 0) << "1: it succeeded; 2: another error; negative: the signal that ended it";
  }
}

}  // namespace
