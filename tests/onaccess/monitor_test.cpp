// The on-access monitor against a fake scanner, in folders under the test's throw-away root.
// Accesses that must be scanned come from child processes (the monitor never scans its own
// process). Prevention needs fanotify permission events, hence root; without it those tests
// skip with a message and the inotify mode is tested alone.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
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

// A large file (big lane; here every file is one) whose verdict does not come in time is let
// through at the bound.
TEST_F(MonitorTest, SlowVerdictAnsweredAllowAtBound) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/slow.txt", "INFECTED");
  Options o = Opts();
  o.verdict_bound = std::chrono::milliseconds(100);
  o.fast_lane_bytes = 0;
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

// A small file is never let through by the bound: it waits for its verdict, and a scanner that
// hangs past the hard bound gets it denied.
TEST_F(MonitorTest, SmallFileNeverAllowedByTimeOut) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/small.txt", "INFECTED");
  WriteHere(watched_ + "/late.txt", "INFECTED");
  Options o = Opts();
  o.verdict_bound = std::chrono::milliseconds(50);
  o.small_hard_bound = std::chrono::milliseconds(400);
  scanner_.Block();
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  // Released well after the bound, before the hard bound: the verdict decides.
  std::thread releaser([&] {
    scanner_.WaitBlocked(1, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    scanner_.Release();
  });
  EXPECT_EQ(OpenInChild(watched_ + "/small.txt"), EPERM);
  releaser.join();
  EXPECT_EQ(monitor_.GetStats().timed_out, 0u);
  // A scanner that never answers: denied at the hard bound.
  scanner_.Block();
  EXPECT_EQ(OpenInChild(watched_ + "/late.txt"), EPERM);
  EXPECT_EQ(monitor_.GetStats().timed_out_denied, 1u);
  scanner_.Release();
}

// The saturation attack: huge sparse files opened in a loop keep every large-file scanner busy
// (each open of one is let through at the bound); small infected files written and opened
// meanwhile are all denied.
TEST_F(MonitorTest, HugeFilesDelayNoSmallVerdict) {
  REQUIRE_ROOT();
  const int kHuge = 64, kSmall = 10;
  for (int i = 0; i < kHuge; ++i) {
    std::string p = watched_ + "/huge" + std::to_string(i) + ".bin";
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(20) << 30), 0) << strerror(errno);
    close(fd);
  }
  Options o = Opts();
  o.verdict_bound = std::chrono::milliseconds(1000);
  o.workers = 4;
  o.big_workers = 2;
  scanner_.SetSlowAbove(1 << 20, 3000);
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  std::vector<pid_t> openers;
  for (int i = 0; i < kHuge; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      CloseInherited();
      std::string p = watched_ + "/huge" + std::to_string(i) + ".bin";
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      while (std::chrono::steady_clock::now() < end) {
        int fd = open(p.c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
      }
      _exit(0);
    }
    openers.push_back(pid);
  }
  // Every large-file scanner is busy (and opens queue behind them).
  ASSERT_TRUE(WaitFor([&] { return scanner_.CallsFor(".bin") >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pid_t small = fork();
  if (small == 0) {
    CloseInherited();
    int allowed = 0;
    for (int i = 0; i < kSmall; ++i) {
      std::string p = watched_ + "/fresh" + std::to_string(i) + ".com";
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) _exit(100);
      (void)!write(fd, "xx INFECTED xx", 14);
      close(fd);
      int again = open(p.c_str(), O_RDONLY);
      if (again >= 0) {
        allowed++;
        close(again);
      }
    }
    _exit(allowed);
  }
  int status = 0;
  waitpid(small, &status, 0);
  for (pid_t pid : openers) waitpid(pid, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "small infected files let through";
  Stats s = monitor_.GetStats();
  EXPECT_GT(s.timed_out, 0u) << "the large files did not saturate their lane";
  EXPECT_GT(s.shared_scans, 0u);
  EXPECT_EQ(s.timed_out_denied, 0u);
  scanner_.Release();
}

// One file opened by 100 processes at once: one scan, every opener gets its verdict.
TEST_F(MonitorTest, ConcurrentOpensShareOneScan) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/one.txt", "xx INFECTED xx");
  const int kOpeners = 100;
  scanner_.Block();
  ASSERT_TRUE(monitor_.Start(Opts(), &scanner_));
  std::vector<pid_t> pids;
  for (int i = 0; i < kOpeners; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      CloseInherited();
      int fd = open((watched_ + "/one.txt").c_str(), O_RDONLY);
      _exit(fd < 0 ? errno : 0);
    }
    pids.push_back(pid);
  }
  ASSERT_TRUE(WaitFor([&] { return monitor_.GetStats().events >= uint64_t(kOpeners); }, 30000));
  scanner_.Release();
  int denied = 0;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == EPERM) denied++;
  }
  EXPECT_EQ(denied, kOpeners);
  EXPECT_EQ(scanner_.CallsFor("/one.txt"), 1u);
  EXPECT_EQ(monitor_.GetStats().shared_scans, uint64_t(kOpeners - 1));
}

// Writes through a shared writable mapping raise no modification event. Attacker: a process
// with a file it may write (here owned by nobody). (a) The mapping is writable before the clean scan; (b) the file is known
// clean first, then opened for writing and mapped. Either way, after EICAR is written into the
// mapping, no open may read it.
TEST_F(MonitorTest, WritesThroughSharedMappingAreNeverKnownClean) {
  REQUIRE_ROOT();
  for (int variant = 0; variant < 3; ++variant) {
    // 0, 1: leases (ignore marks), on the reader and on a worker; 2: no lease to be had (the
    // bound reached): cache entries alone.
    const bool quick = variant != 1;
    SCOPED_TRACE(variant == 0 ? "reader" : variant == 1 ? "worker" : "no leases");
    scanner_.SetQuick(quick);
    Options o = Opts();
    if (variant == 2) o.lease_cap = 0;
    ASSERT_TRUE(monitor_.Start(o, &scanner_));
    const int kRounds = 12;
    int escaped = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (bool mapped_first : {true, false}) {
        std::string f = watched_ + "/map" + std::to_string(round) + (mapped_first ? "a" : "b") + std::to_string(variant);
        WriteHere(f, std::string(4096, '.'));
        // The attacker's own file (a file only root may write needs no lease: root is trusted).
        ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        // The attacker: a child that keeps only its ends of the pipes.
        int go[2], ready[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
          // Close everything but the two pipe ends this child uses.
          for (int fd = 3; fd < 1024; ++fd)
            if (fd != go[0] && fd != ready[1]) close(fd);
          char b = 0;
          if (!mapped_first) {
            // Known clean first: wait until the parent has had it scanned.
            if (read(go[0], &b, 1) != 1) _exit(1);
          }
          int fd = open(f.c_str(), O_RDWR);
          if (fd < 0) _exit(2);
          char* map = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
          if (map == MAP_FAILED) _exit(3);
          close(fd);
          map[0] = '.';  // the page is writable from here on
          if (write(ready[1], "r", 1) != 1) _exit(4);
          if (mapped_first && read(go[0], &b, 1) != 1) _exit(5);  // scanned clean meanwhile
          memcpy(map + 100, "INFECTED", 8);
          if (write(ready[1], "w", 1) != 1) _exit(6);
          if (read(go[0], &b, 1) != 1) _exit(7);  // held until the parent has looked
          munmap(map, 4096);
          _exit(0);
        }
        close(go[0]);
        close(ready[1]);
        char b;
        if (mapped_first) {
          ASSERT_EQ(read(ready[0], &b, 1), 1);
          EXPECT_EQ(OpenInChild(f), 0);  // clean now
          EXPECT_EQ(OpenInChild(f), 0);
          ASSERT_EQ(write(go[1], "g", 1), 1);
        } else {
          EXPECT_EQ(OpenInChild(f), 0);  // known clean: cached and silenced
          EXPECT_EQ(OpenInChild(f), 0);
          ASSERT_EQ(write(go[1], "g", 1), 1);
          ASSERT_EQ(read(ready[0], &b, 1), 1);
        }
        ASSERT_EQ(read(ready[0], &b, 1), 1);  // EICAR is in the file now
        if (OpenInChild(f) != EPERM) escaped++;
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        close(ready[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
      }
    }
    EXPECT_EQ(escaped, 0) << "of " << 2 * kRounds;
    Stats s = monitor_.GetStats();
    if (variant == 2) {
      EXPECT_EQ(s.ignore_marks, 0u);
      EXPECT_GT(s.cache_hits, 0u);  // known clean before the writer came
    } else {
      EXPECT_GT(s.lease_breaks, 0u);
      EXPECT_GT(s.ignore_marks, 0u);
    }
    EXPECT_GT(s.not_cached, 0u);
    monitor_.Stop();
  }
}

// The two races of a new folder (made, or moved in) and a file opened in it at once. With
// mount marks neither has a window; a folder cannot be renamed in from another mount at all
// (what mv then does is a copy, made through the marked mount).
static int NewFolderRaces(const std::string& watched, const std::string& outside, bool move_in, int attempts) {
  auto* escapes = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (escapes == MAP_FAILED) return -1;
  *escapes = 0;
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    int escaped = 0;
    for (int i = 0; i < attempts; ++i) {
      std::string d = watched + "/r" + std::to_string(i) + (move_in ? "m" : "k");
      if (move_in) {
        std::string o = outside + "/r" + std::to_string(i);
        if (mkdir(o.c_str(), 0755) != 0) _exit(101);
        int fd = open((o + "/f.com").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        (void)!write(fd, "xx INFECTED xx", 14);
        close(fd);
        if (rename(o.c_str(), d.c_str()) != 0) {
          if (errno != EXDEV) _exit(102);
          // As mv does across mounts: a new folder and a copy of the file.
          if (mkdir(d.c_str(), 0755) != 0) _exit(103);
          int in = open((o + "/f.com").c_str(), O_RDONLY);
          int out = open((d + "/f.com").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
          char buf[64];
          ssize_t n = read(in, buf, sizeof buf);
          if (n > 0) (void)!write(out, buf, size_t(n));
          close(in);
          close(out);
        }
      } else {
        if (mkdir(d.c_str(), 0755) != 0) _exit(104);
        int fd = open((d + "/f.com").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        (void)!write(fd, "xx INFECTED xx", 14);
        close(fd);
      }
      int again = open((d + "/f.com").c_str(), O_RDONLY);
      if (again >= 0) {
        escaped++;
        close(again);
      }
    }
    *escapes = escaped;
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int n = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? *escapes : -WEXITSTATUS(status);
  munmap(escapes, sizeof(int));
  return n;
}

TEST_F(MonitorTest, NoWindowForNewOrMovedInFolders) {
  REQUIRE_ROOT();
  scanner_.SetQuick(true);
  Options o = Opts();
  o.marks = MarkMode::Mount;
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  ASSERT_EQ(monitor_.GetStats().mount_marks, 1u) << "no bind mount could be made here";
  EXPECT_EQ(NewFolderRaces(watched_, outside_, false, 800), 0) << "escapes of 800 (mkdir)";
  EXPECT_EQ(NewFolderRaces(watched_, outside_, true, 800), 0) << "escapes of 800 (moved in)";
  monitor_.Stop();
  // The bind mount is gone with the monitor.
  std::ifstream mi("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mi, line)) EXPECT_EQ(line.find(" " + watched_ + " "), std::string::npos) << line;
}

// Where no bind mount can be made (here: the tree lies in an unbindable mount, in a mount
// namespace of the test's own), the monitor says it fell back to folder marks and why, and
// still refuses an infected open; where it can, it says "mount".
TEST_F(MonitorTest, FallBackFromMountMarksIsToldAndStillGuards) {
  REQUIRE_ROOT();
  WriteHere(watched_ + "/sub/x.txt", "INFECTED");
  Options o = Opts();
  o.marks = MarkMode::Mount;
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  EXPECT_EQ(monitor_.MarksDescription(), "mount");
  monitor_.Stop();
  int* out = static_cast<int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(out, MAP_FAILED);
  char* text = reinterpret_cast<char*>(out + 4);
  pid_t pid = fork();
  if (pid == 0) {
    CloseInherited();
    if (unshare(CLONE_NEWNS) != 0) _exit(101);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(102);
    if (mount(base_.c_str(), base_.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(103);
    if (mount(nullptr, base_.c_str(), nullptr, MS_UNBINDABLE, nullptr) != 0) _exit(104);
    FakeScanner scanner;
    Monitor m;
    if (!m.Start(o, &scanner)) _exit(105);
    out[0] = int(m.GetStats().mount_marks);
    std::snprintf(text, 2000, "%s", m.MarksDescription().c_str());
    out[1] = OpenInChild(watched_ + "/sub/x.txt");
    m.Stop();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(std::string(text).rfind("folders (fell back from mount marks: ", 0), 0u) << text;
  EXPECT_EQ(out[1], EPERM) << "an infected open was let through on folder marks";
  munmap(out, 4096);
}

// A bind mount left by a killed monitor is taken over, not stacked, and removed at the end.
TEST_F(MonitorTest, LeftOverBindMountTakenOver) {
  REQUIRE_ROOT();
  ASSERT_EQ(mount(watched_.c_str(), watched_.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  Options o = Opts();
  o.marks = MarkMode::Mount;
  ASSERT_TRUE(monitor_.Start(o, &scanner_));
  EXPECT_EQ(monitor_.GetStats().mount_marks, 1u);
  WriteHere(watched_ + "/sub/x.txt", "INFECTED");
  EXPECT_EQ(OpenInChild(watched_ + "/sub/x.txt"), EPERM);
  monitor_.Stop();
  int mounts = 0;
  std::ifstream mi("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mi, line))
    if (line.find(" " + watched_ + " ") != std::string::npos) mounts++;
  EXPECT_EQ(mounts, 0);
}

// Folder marks alone (the mode used where no bind mount can be made): how many of the races
// escape there. Not run by default (it asserts nothing; run it by name to see the window).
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
