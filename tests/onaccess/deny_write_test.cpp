// The deny-write guard with real fanotify permission events, in folders under the test's
// throw-away root. The guard spares its own process, so the refused opens come from forked
// children; the test process's own writes must keep working. Needs root (permission events);
// without it the tests skip with a message.
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "onaccess/deny_write.h"
#include "orvik_test.h"

namespace fs = std::filesystem;
using namespace orvik::onaccess;

namespace {

bool CanUsePermissionEvents() {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define REQUIRE_ROOT() \
  if (!CanUsePermissionEvents()) GTEST_SKIP() << "fanotify permission events unavailable (need root): guard untested"

enum class How { Open, Creat, Openat2 };

// In a child process: opens path with the flags (by the call given), writes a byte when the
// open may write, closes. 0 or the errno of the open.
int OpenInChild(const std::string& path, int flags, How how = How::Open) {
  pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0u, 0);  // no copy of the guard's group in the child
    int fd = -1;
    if (how == How::Creat) {
      fd = creat(path.c_str(), 0644);
    } else if (how == How::Openat2) {
      open_how oh{};
      oh.flags = uint64_t(flags);
      oh.mode = (flags & O_CREAT) ? 0644 : 0;
      fd = int(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &oh, sizeof oh));
    } else {
      fd = open(path.c_str(), flags, 0644);
    }
    if (fd < 0) _exit(errno);
    if ((flags & O_ACCMODE) != O_RDONLY || how == How::Creat) (void)!write(fd, "x", 1);
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }

// A wait that ends early only on success; the bound keeps a loaded machine from failing it.
bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DenyWriteTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    base_ = orvik::test::TestRoot() + "/denywrite-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(base_);
    fs::create_directories(base_ + "/denied/sub");
    fs::create_directories(base_ + "/open/sub");
    Put(base_ + "/denied/old.txt", "old");
    Put(base_ + "/denied/sub/deep.txt", "deep");
    Put(base_ + "/open/free.txt", "free");
  }
  void TearDown() override {
    guard_.Stop();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string base_;
  DenyWriteGuard guard_;
};

TEST_F(DenyWriteTest, OpensForWritingBelowAFolderAreRefusedToOthers) {
  REQUIRE_ROOT();
  DenyWriteRules rules;
  rules.folders = {base_ + "/denied"};
  ASSERT_TRUE(guard_.Apply(rules)) << strerror(errno);
  ASSERT_TRUE(guard_.Active());

  struct Case {
    const char* file;
    int flags;
    How how;
    int expected;  // 0 or the errno of the open
  } cases[] = {
      {"denied/old.txt", O_RDONLY, How::Open, 0},
      {"denied/sub/deep.txt", O_RDONLY, How::Open, 0},
      {"denied/old.txt", O_WRONLY, How::Open, EPERM},
      {"denied/old.txt", O_RDWR, How::Open, EPERM},
      {"denied/old.txt", O_WRONLY | O_APPEND, How::Open, EPERM},
      {"denied/old.txt", O_RDONLY | O_TRUNC, How::Open, EPERM},
      {"denied/sub/deep.txt", O_WRONLY | O_TRUNC, How::Open, EPERM},
      {"denied/new.txt", O_WRONLY | O_CREAT, How::Open, EPERM},
      {"denied/creat.txt", 0, How::Creat, EPERM},
      {"denied/old.txt", O_WRONLY, How::Openat2, EPERM},
      // openat2's flags are in the caller's memory, not to be trusted: refused even for reading.
      {"denied/old.txt", O_RDONLY, How::Openat2, EPERM},
      {"open/free.txt", O_RDONLY, How::Openat2, 0},
      {"open/free.txt", O_WRONLY | O_TRUNC, How::Open, 0},
      {"open/sub/made.txt", O_WRONLY | O_CREAT, How::Open, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenInChild(base_ + "/" + c.file, c.flags, c.how), c.expected)
        << c.file << " flags 0x" << std::hex << c.flags << " call " << int(c.how);
  // Nothing refused reached the files, and the files the refused opens made are gone again.
  EXPECT_FALSE(fs::exists(base_ + "/denied/new.txt"));
  EXPECT_FALSE(fs::exists(base_ + "/denied/creat.txt"));
  EXPECT_TRUE(guard_.GetStats().complete);
  EXPECT_EQ(Slurp(base_ + "/denied/old.txt"), "old");
  EXPECT_EQ(Slurp(base_ + "/denied/sub/deep.txt"), "deep");
  EXPECT_EQ(Slurp(base_ + "/open/free.txt"), "x");

  // An empty file this process made stays when another process's creating open of it is refused.
  Put(base_ + "/denied/empty.txt", "");
  EXPECT_EQ(OpenInChild(base_ + "/denied/empty.txt", O_WRONLY | O_CREAT), EPERM);
  EXPECT_TRUE(fs::exists(base_ + "/denied/empty.txt"));
  // This process writes as before.
  Put(base_ + "/denied/old.txt", "mine");
  EXPECT_EQ(Slurp(base_ + "/denied/old.txt"), "mine");
  Put(base_ + "/denied/sub/own.txt", "own");
  EXPECT_EQ(Slurp(base_ + "/denied/sub/own.txt"), "own");
  const DenyWriteStats st = guard_.GetStats();
  EXPECT_GE(st.denied, 8u);
  EXPECT_GE(st.own, 2u);
  EXPECT_GE(st.reads, 2u);

  // Lifted: the others write again.
  guard_.Stop();
  EXPECT_FALSE(guard_.Active());
  EXPECT_EQ(OpenInChild(base_ + "/denied/old.txt", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(Slurp(base_ + "/denied/old.txt"), "x");
}

// The guard may read an opener's call before the opener has gone to sleep waiting for the
// answer; a read must then still be told from a write, never refused. Several readers at once,
// many opens each.
TEST_F(DenyWriteTest, ReadsAreNeverRefusedWhileOpenersRace) {
  REQUIRE_ROOT();
  DenyWriteRules rules;
  rules.folders = {base_ + "/denied"};
  ASSERT_TRUE(guard_.Apply(rules));
  const std::string file = base_ + "/denied/old.txt";
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close_range(3, ~0u, 0);
      int refused = 0;
      for (int i = 0; i < 2000; ++i) {
        int fd = open(file.c_str(), i % 2 ? O_RDONLY : O_WRONLY);
        if (i % 2 && fd < 0) ++refused;
        if (!(i % 2) && fd >= 0) ++refused;  // a write that went through
        if (fd >= 0) close(fd);
      }
      _exit(refused > 250 ? 250 : refused);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "opens judged wrongly by one child";
  }
  EXPECT_EQ(Slurp(file), "old");
}

// A file of a denied folder reached through another name: a hard link made outside before the
// rules came, or after them (link() is no open), and a file made in the folder later and linked
// out. Its other names are refused for writing too; an unrelated file beside them is not.
TEST_F(DenyWriteTest, HardLinksOutsideTheFolderAreRefusedToo) {
  REQUIRE_ROOT();
  ASSERT_EQ(link((base_ + "/denied/old.txt").c_str(), (base_ + "/open/before-link.txt").c_str()), 0);
  DenyWriteRules rules;
  rules.folders = {base_ + "/denied"};
  ASSERT_TRUE(guard_.Apply(rules));
  ASSERT_EQ(link((base_ + "/denied/sub/deep.txt").c_str(), (base_ + "/open/after-link.txt").c_str()), 0);
  Put(base_ + "/denied/later.txt", "later");
  ASSERT_TRUE(WaitUntil([&] {
    // The creation is seen through the folder's watch; until then the later file has no mark.
    ::unlink((base_ + "/open/later-link.txt").c_str());
    if (link((base_ + "/denied/later.txt").c_str(), (base_ + "/open/later-link.txt").c_str()) != 0) return false;
    return OpenInChild(base_ + "/open/later-link.txt", O_WRONLY) == EPERM;
  }));
  EXPECT_EQ(OpenInChild(base_ + "/open/before-link.txt", O_WRONLY | O_TRUNC), EPERM);
  EXPECT_EQ(OpenInChild(base_ + "/open/after-link.txt", O_RDWR), EPERM);
  EXPECT_EQ(OpenInChild(base_ + "/open/before-link.txt", O_RDONLY), 0);
  EXPECT_EQ(OpenInChild(base_ + "/open/free.txt", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(Slurp(base_ + "/denied/old.txt"), "old");
  EXPECT_EQ(Slurp(base_ + "/denied/sub/deep.txt"), "deep");
  EXPECT_EQ(Slurp(base_ + "/denied/later.txt"), "later");
}

TEST_F(DenyWriteTest, AFolderMadeLaterIsCoveredWithItsTree) {
  REQUIRE_ROOT();
  DenyWriteRules rules;
  rules.folders = {base_ + "/denied"};
  ASSERT_TRUE(guard_.Apply(rules));
  // Made by this process (or moved in): the guard marks it as inotify reports it.
  fs::create_directories(base_ + "/denied/later/deeper");
  fs::create_directories(base_ + "/elsewhere/inner");
  Put(base_ + "/elsewhere/inner/moved.txt", "moved");
  fs::rename(base_ + "/elsewhere", base_ + "/denied/movedin");
  EXPECT_TRUE(WaitUntil([&] { return OpenInChild(base_ + "/denied/later/deeper/f.txt", O_WRONLY | O_CREAT) == EPERM; }));
  EXPECT_TRUE(WaitUntil([&] {
    return OpenInChild(base_ + "/denied/movedin/inner/moved.txt", O_WRONLY | O_TRUNC) == EPERM;
  }));
  EXPECT_EQ(Slurp(base_ + "/denied/movedin/inner/moved.txt"), "moved");
}

TEST_F(DenyWriteTest, NamedFilesAreRefusedBelowTheRootsOnly) {
  REQUIRE_ROOT();
  Put(base_ + "/open/sub/autorun.inf", "[autorun]");
  Put(base_ + "/open/sub/readme.txt", "readme");
  DenyWriteRules rules;
  rules.name_roots = {base_ + "/open"};
  rules.name_denied = [](const std::string& path) { return path.size() >= 12 && path.substr(path.size() - 12) == "/autorun.inf"; };
  ASSERT_TRUE(guard_.Apply(rules));
  EXPECT_EQ(OpenInChild(base_ + "/open/sub/autorun.inf", O_WRONLY | O_TRUNC), EPERM);
  EXPECT_EQ(OpenInChild(base_ + "/open/autorun.inf", O_WRONLY | O_CREAT), EPERM);
  EXPECT_EQ(OpenInChild(base_ + "/open/sub/autorun.inf", O_RDONLY), 0);
  EXPECT_EQ(OpenInChild(base_ + "/open/sub/readme.txt", O_WRONLY | O_TRUNC), 0);
  // Outside the roots the name is free.
  EXPECT_EQ(OpenInChild(base_ + "/denied/autorun.inf", O_WRONLY | O_CREAT), 0);
  EXPECT_EQ(Slurp(base_ + "/open/sub/autorun.inf"), "[autorun]");

  // New rules replace the old ones at once.
  DenyWriteRules folders;
  folders.folders = {base_ + "/denied"};
  ASSERT_TRUE(guard_.Apply(folders));
  EXPECT_EQ(OpenInChild(base_ + "/open/sub/autorun.inf", O_WRONLY | O_TRUNC), 0);
  EXPECT_EQ(OpenInChild(base_ + "/denied/old.txt", O_WRONLY | O_TRUNC), EPERM);
  // Empty rules lift everything.
  ASSERT_TRUE(guard_.Apply(DenyWriteRules{}));
  EXPECT_FALSE(guard_.Active());
  EXPECT_EQ(OpenInChild(base_ + "/denied/old.txt", O_WRONLY | O_TRUNC), 0);
}

// The rules belong to the process that holds the guard: killed outright, it leaves nothing
// behind that refuses a write.
TEST_F(DenyWriteTest, NothingOutlivesAKilledHolder) {
  REQUIRE_ROOT();
  const std::string ready = base_ + "/deny.ready";
  const int pid = orvik::test::SpawnChild("deny_write_child", {base_ + "/denied"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }));
  // This process is not the holder: its writes are refused.
  int fd = open((base_ + "/denied/old.txt").c_str(), O_WRONLY | O_TRUNC);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EPERM);
  if (fd >= 0) close(fd);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WaitUntil([&] { return OpenInChild(base_ + "/denied/old.txt", O_WRONLY | O_TRUNC) == 0; }));
  Put(base_ + "/denied/old.txt", "after");
  EXPECT_EQ(Slurp(base_ + "/denied/old.txt"), "after");
}

}  // namespace
