// The on-access monitor against a fake scanner, in folders under the test's throw-away root.
// Accesses that must be scanned come from child processes (the monitor never scans its own
// process). Prevention needs fanotify permission events, hence root; without it those tests
// skip with a message and the inotify mode is tested alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "fake_scanner.h"
#include "orvik_test.h"

namespace fs = std::filesystem;
using namespace orvik::onaccess;
using orvik::onaccess::test::FakeScanner;

namespace {

// Permission events need CAP_SYS_ADMIN (root, outside a restricted container).
bool IsRoot() {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// First thing in a forked child: a child holding a copy of the monitor's fanotify descriptor
// would keep its group alive after the test process ended, and wait for an answer forever.
void CloseInherited() { close_range(3, ~0u, 0); }

#define REQUIRE_ROOT()                                                                      \
  if (!IsRoot()) GTEST_SKIP() << "fanotify permission events unavailable (need root): prevention untested"

// Runs open(path) [+ read + close] in a child process; returns 0 or the errno of the open.
int OpenInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) _exit(errno);
    char b[64];
    (void)!read(fd, b, sizeof b);
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Writes a file from a child process (so that the monitor sees a foreign writer).
void WriteInChild(const std::string& path, const std::string& content) {
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) _exit(1);
    (void)!write(fd, content.data(), content.size());
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// Written by this process (not scanned by the monitor).
void WriteHere(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

template <typename F>
bool WaitFor(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

class MonitorTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    static int n = 0;
    base_ = orvik::test::TestRoot() + "/onaccess" + std::to_string(getpid()) + "_" + std::to_string(n++);
    watched_ = base_ + "/watched";
    outside_ = base_ + "/outside";
    fs::create_directories(watched_ + "/sub");
    fs::create_directories(outside_);
  }
  void TearDown() override {
    monitor_.Stop();
    scanner_.Release();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  Options Opts() {
    Options o;
    o.folders = {watched_};
    o.verdict_bound = std::chrono::milliseconds(20000);
    return o;
  }
  std::string base_, watched_, outside_;
  FakeScanner scanner_;
  Monitor monitor_;
};

TEST_F(MonitorTest, InfectedOpenDeniedWhileOnAllowedAfterStop) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/sub/bad.txt", "xx INFECTED xx");
  WriteHere(watched_ + "/good.txt", "fine");
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  EXPECT_EQ(monitor_.CurrentMode(), Mode::Fanotify);
  EXPECT_EQ(OpenInChild(watched_ + "/sub/bad.txt"), EPERM);
  EXPECT_EQ(OpenInChild(watched_ + "/good.txt"), 0);
  EXPECT_EQ(monitor_.GetStats().denied, 1u);
  monitor_.Stop();
  EXPECT_EQ(OpenInChild(watched_ + "/sub/bad.txt"), 0);
}

// Filesystem marks are tried on a tmpfs of the test's own, so that they never touch the file
// system the rest of the machine works on.
TEST_F(MonitorTest, WrittenFileScannedAtCloseAndOutsideIgnored) {
  REQUIRE_ROOT();
  for (MarkMode mode : {MarkMode::Folders, MarkMode::Filesystem}) {
    SCOPED_TRACE(mode == MarkMode::Folders ? "folders" : "filesystem");
    std::string top = base_;
    if (mode == MarkMode::Filesystem) {
      top = base_ + "/tmpfs";
      fs::create_directories(top);
      if (mount("orvik-test", top.c_str(), "tmpfs", 0, "size=16m") != 0) {
        // A filesystem mark on the machine's own file system is not an option in a test.
        std::cout << "[ SKIPPED  ] filesystem marks: no tmpfs of our own (" << strerror(errno) << ")\n";
        continue;
      }
    }
    std::string watched = top + "/watched", outside = top + "/outside";
    fs::create_directories(watched + "/sub");
    fs::create_directories(outside);
    Options o = Opts();
    o.folders = {watched};
    o.marks = mode;
    ASSERT_TRUE(monitor_.Start(o, &scanner_));
    WriteInChild(watched + "/sub/w.txt", "INFECTED");
    WriteInChild(outside + "/w.txt", "INFECTED");
    EXPECT_EQ(OpenInChild(outside + "/w.txt"), 0);
    EXPECT_TRUE(WaitFor([&] {  // the writer's own open is scanned too; wait for the close
      for (auto& c : scanner_.Calls())
        if (c.path == watched + "/sub/w.txt" && c.access == Access::CloseWrite && c.infected) return true;
      return false;
    }));
    EXPECT_EQ(OpenInChild(watched + "/sub/w.txt"), EPERM);
    EXPECT_EQ(scanner_.CallsFor(outside + "/w.txt"), 0u);
    if (mode == MarkMode::Filesystem) {
      EXPECT_GE(monitor_.GetStats().outside, 1u);
    }
    monitor_.Stop();
    if (mode == MarkMode::Filesystem) umount2(top.c_str(), MNT_DETACH);
  }
}

TEST_F(MonitorTest, OwnAndExcludedProcessesAreNotScanned) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/a.txt", "INFECTED");
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  // Own process.
  {
    int fd = open((watched_ + "/a.txt").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(scanner_.CallsFor("/a.txt"), 0u);
  // An excluded child: it waits for a byte on a pipe, so its pid is known beforehand.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char b;
    (void)!read(go[0], &b, 1);
    CloseInherited();
    int fd = open((watched_ + "/a.txt").c_str(), O_RDONLY);
    _exit(fd < 0 ? errno : 0);
  }
  monitor_.SetExcludedPids({pid});
  (void)!write(go[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(scanner_.CallsFor("/a.txt"), 0u);
  // Anyone else is scanned (and denied).
  monitor_.SetExcludedPids({});
  EXPECT_EQ(OpenInChild(watched_ + "/a.txt"), EPERM);
  EXPECT_EQ(scanner_.CallsFor("/a.txt"), 1u);
  EXPECT_GE(monitor_.GetStats().skipped_pid, 2u);
}

// Cache hit without ignore marks; ignore marks (the kernel no longer asks); both voided by a
// write and by a generation change.
TEST_F(MonitorTest, VerdictCacheAndIgnoreMarks) {
  REQUIRE_ROOT();
  for (bool ignore_marks : {false, true}) {
    SCOPED_TRACE(ignore_marks ? "ignore marks" : "cache only");
    std::string f = watched_ + (ignore_marks ? "/c2.txt" : "/c1.txt");
    std::string tail = ignore_marks ? "/c2.txt" : "/c1.txt";
    WriteHere(f, "clean");
    Options o = Opts();
    o.use_ignore_marks = ignore_marks;
    ASSERT_TRUE(monitor_.Start(o, &scanner_));
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(scanner_.CallsFor(tail), 1u);
    Stats s = monitor_.GetStats();
    if (ignore_marks) {
      EXPECT_EQ(s.ignore_marks, 1u);
      EXPECT_EQ(s.events, 1u) << "opens of a known-clean file must not reach the monitor";
    } else {
      EXPECT_EQ(s.cache_hits, 2u);
    }
    // A write: scanned at close, and the next open is asked again (new content).
    WriteInChild(f, "INFECTED now");
    ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor(tail) >= 2; }));
    EXPECT_EQ(OpenInChild(f), EPERM);
    // Back to clean (written here: a foreign writer cannot even open the infected file), learnt
    // again, then a pattern change voids it.
    WriteHere(f, "clean again");
    size_t before = scanner_.CallsFor(tail);
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(scanner_.CallsFor(tail), before + 1);
    before++;
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(scanner_.CallsFor(tail), before);
    // A pattern reload: the scanner's generation moves and the monitor is told.
    scanner_.BumpGeneration();
    monitor_.Invalidate();
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(scanner_.CallsFor(tail), before + 1);
    EXPECT_EQ(OpenInChild(f), 0);
    EXPECT_EQ(scanner_.CallsFor(tail), before + 1);
    // A generation change alone is noticed too, at the latest by the reader's periodic look.
    scanner_.BumpGeneration();
    ASSERT_TRUE(WaitFor([&] {
      OpenInChild(f);
      return scanner_.CallsFor(tail) > before + 1;
    }));
    monitor_.Stop();
  }
}

// A new (empty, clean) file is written by its creator at once and opened again: the ignore
// mark of the clean empty file must never outlive that write.
TEST_F(MonitorTest, WriteRightAfterACleanOpenIsCaught) {
  REQUIRE_ROOT();
  scanner_.SetQuick(true);  // scanned by the reader: the answer comes at once
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  const int kRounds = 2000;
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    int missed = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::string p = watched_ + "/n" + std::to_string(i);
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) _exit(100);
      (void)!write(fd, "INFECTED", 8);
      close(fd);
      int again = open(p.c_str(), O_RDONLY);
      if (again >= 0) {
        missed++;
        close(again);
      }
    }
    _exit(missed > 99 ? 99 : missed);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "reopens of a just-infected file that were allowed";
}

TEST_F(MonitorTest, SlowVerdictAnsweredAllowAtBound) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/slow.txt", "INFECTED");
  Options o = Opts();
  o.verdict_bound = std::chrono::milliseconds(100);
  scanner_.Block();
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenInChild(watched_ + "/slow.txt"), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_EQ(monitor_.GetStats().timed_out, 1u);
  scanner_.Release();
  // The late verdict is not written a second time (the answer is already given).
  ASSERT_TRUE(WaitFor([&] { return monitor_.GetStats().scanned == 1; }));
  EXPECT_EQ(monitor_.GetStats().denied, 0u);
}

TEST_F(MonitorTest, StopAnswersPendingEvents) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/p.txt", "INFECTED");
  scanner_.Block();
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  int result = -1;
  std::thread opener([&] { result = OpenInChild(watched_ + "/p.txt"); });
  ASSERT_TRUE(scanner_.WaitBlocked(1, 10000));
  std::thread stopper([&] { monitor_.Stop(); });
  opener.join();  // released by Stop, before the scanner returns
  EXPECT_EQ(result, 0);
  scanner_.Release();
  stopper.join();
  EXPECT_GE(monitor_.GetStats().answered_on_stop, 1u);
}

TEST_F(MonitorTest, KilledMonitorReleasesWaitingReader) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/k.txt", "clean");
  int child = orvik::test::SpawnChild("onaccess_child", {watched_});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(base_ + "/child.ready"); }, 30000));
  std::atomic<bool> done{false};
  int result = -1;
  std::thread opener([&] {
    result = OpenInChild(watched_ + "/k.txt");
    done = true;
  });
  // The reader is held by the child's scanner, which never answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  kill(child, SIGKILL);
  orvik::test::WaitChild(child);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 30000));
  opener.join();
  EXPECT_EQ(result, 0);
}

TEST_F(MonitorTest, NewFoldersAreMonitored) {
  REQUIRE_ROOT();
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  fs::create_directories(watched_ + "/new/deeper");
  // The mark of a new folder follows its creation asynchronously; what is written meanwhile is
  // caught by the walk of the new folder.
  WriteInChild(watched_ + "/new/deeper/x.txt", "INFECTED");
  ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor("/new/deeper/x.txt") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return OpenInChild(watched_ + "/new/deeper/x.txt") == EPERM; }));
  // Moved in from outside.
  fs::create_directories(outside_ + "/moved");
  WriteHere(outside_ + "/moved/y.txt", "INFECTED");
  fs::rename(outside_ + "/moved", watched_ + "/moved");
  ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor("/moved/y.txt") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return OpenInChild(watched_ + "/moved/y.txt") == EPERM; }));
}

// A flood of written files through a queue of 4: every detection arrives.
TEST_F(MonitorTest, FloodLosesNoDetection) {
  REQUIRE_ROOT();
  Options o = Opts();
  o.queue_capacity = 4;
  o.workers = 2;
  scanner_.SetDelay(1);
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  // Eight writers at once: each close adds an event that blocks nobody, so the queue fills.
  const int kWriters = 8, kPerWriter = 50, kFiles = kWriters * kPerWriter;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      CloseInherited();
      for (int i = 0; i < kPerWriter; ++i) {
        int n = w * kPerWriter + i;
        std::string p = watched_ + "/f" + std::to_string(n);
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) _exit(1);
        const char* text = n % 10 == 0 ? "INFECTED" : "clean";
        (void)!write(fd, text, strlen(text));
        close(fd);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(WaitFor([&] {
    size_t infected = 0;
    for (auto& c : scanner_.Calls())
      if (c.infected && c.access == Access::CloseWrite) infected++;
    return infected >= kFiles / 10;
  }, 60000));
  EXPECT_GT(monitor_.GetStats().reports_suppressed, 0u);
  EXPECT_EQ(monitor_.GetStats().overflow, 0u);
}

// Settings renewed again and again while files are written: every renewal moves the scanner's
// generation, and in folder mode the monitor then marks the folders in a fresh group before the
// old one is emptied. A close raised in between reaches both groups; it must still be scanned
// (and reported) once, and none may be missed. Many folders widen the time both groups hold
// marks.
TEST_F(MonitorTest, WrittenFileScannedOnceWhileSettingsRenew) {
  REQUIRE_ROOT();
  for (int d = 0; d < 300; ++d) fs::create_directories(watched_ + "/d" + std::to_string(d));
  Options o = Opts();
  o.workers = 4;
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  std::atomic<bool> done{false};
  std::thread renew([&] {
    while (!done) {
      scanner_.BumpGeneration();
      monitor_.Invalidate();
    }
  });
  const int kFiles = 300;
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    for (int i = 0; i < kFiles; ++i) {
      std::string p = watched_ + "/w" + std::to_string(i);
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) _exit(1);
      (void)!write(fd, "INFECTED", 8);
      close(fd);
      usleep(200);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto written = [&](std::map<std::string, int>& per_file) {
    per_file.clear();
    for (auto& c : scanner_.Calls())
      if (c.access == Access::CloseWrite) per_file[c.path]++;
    return per_file.size();
  };
  std::map<std::string, int> per_file;
  EXPECT_TRUE(WaitFor([&] { return written(per_file) >= size_t(kFiles); }, 60000))
      << "written files never scanned: " << kFiles - per_file.size();
  // Late twins, if any, arrive within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  renew.join();
  written(per_file);
  int twice = 0;
  for (auto& [path, n] : per_file)
    if (n > 1) twice++;
  EXPECT_EQ(twice, 0) << "written files scanned more than once";
  EXPECT_EQ(per_file.size(), size_t(kFiles));
}

TEST_F(MonitorTest, UnprivilegedModeScansWrittenFiles) {
  Options o = Opts();
  o.privileged = false;
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  EXPECT_EQ(monitor_.CurrentMode(), Mode::Inotify);
  EXPECT_STREQ(ModeName(Mode::Inotify), "inotify (no prevention, written files scanned)");
  WriteHere(watched_ + "/sub/i.txt", "INFECTED");
  fs::create_directories(watched_ + "/later");
  WriteHere(watched_ + "/later/j.txt", "INFECTED");
  WriteHere(outside_ + "/o.txt", "INFECTED");
  ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor("/sub/i.txt") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor("/later/j.txt") >= 1; }));
  EXPECT_EQ(scanner_.CallsFor("/o.txt"), 0u);
}

TEST_F(MonitorTest, StartFailsWithoutFolders) {
  Options o;
  o.folders = {base_ + "/missing"};
  EXPECT_FALSE(monitor_.Start(o, &scanner_));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(monitor_.Running());
}

}  // namespace
