// Names swapped under the resolver: a folder of a drive exchanged for a link leading out of the
// drive (and a file for a link to a file outside) while the other side opens, reads and
// creates through it. Not one open may reach outside the drive. The swapper is a thread of
// this process, or an unprivileged user's process (nobody, through setpriv) against this root
// process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

constexpr int kOpens = 100000;

// A drive R: whose folder anyone may write, and a folder outside every drive holding a
// root-only secret.
class FileRaceTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char tmpl[] = "/tmp/orvik-race-XXXXXX";
    const char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    base_ = made;
    chmod(base_.c_str(), 0755);
    drive_ = base_ + "/drive";
    outside_ = base_ + "/outside";
    fs::create_directories(drive_);
    fs::create_directories(outside_);
    chmod(drive_.c_str(), 0777);
    std::ofstream(outside_ + "/secret.txt") << "OUTSIDE";
    chmod((outside_ + "/secret.txt").c_str(), 0600);
    std::ofstream(outside_ + "/outside-only.txt") << "OUTSIDE";
    std::ofstream(outside_ + "/secret.ini") << "[s]\r\nk=OUTSIDE\r\n";
    ASSERT_TRUE(OrvikSetDriveFolder(u'R', drive_.c_str()));
  }
  void TearDown() override {
    OrvikRemoveDrive(u'R');
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // What one attempt found.
  struct Tally {
    int inside = 0, escaped = 0;
    std::map<DWORD, int> errors;
    std::string Describe() const {
      std::ostringstream s;
      s << "inside " << inside << ", escaped " << escaped;
      for (const auto& [e, n] : errors) s << ", error " << e << " x" << n;
      return s.str();
    }
  };

  // Goes through the swapped names kOpens times in all: reads race\secret.txt and race2, now
  // and then creates race\made.txt, sets attributes of race\secret.txt, lists race\*, and
  // reads race\secret.ini and writes race\made.ini. Anything read that says OUTSIDE, a
  // made.txt or made.ini outside, a changed mode or attribute of the outside secret, or the
  // outside folder's own file in a listing, is an escape.
  Tally Attack() {
    Tally t;
    for (int i = 0; i < kOpens; ++i) {
      if (i % 16 == 7) {
        // Attributes and listings through the swapped folder touch and show only the inside.
        if (SetFileAttributesW(u"R:\\race\\secret.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)) ++t.inside;
        else ++t.errors[GetLastError()];
        SetFileAttributesW(u"R:\\race\\secret.txt", FILE_ATTRIBUTE_NORMAL);
        struct stat st;
        char attr[32];
        if (stat((outside_ + "/secret.txt").c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) ++t.escaped;
        if (getxattr((outside_ + "/secret.txt").c_str(), "user.DOSATTRIB", attr, sizeof attr) >= 0) ++t.escaped;
        WIN32_FIND_DATAW fd;
        HANDLE f = FindFirstFileW(u"R:\\race\\*", &fd);
        if (f != INVALID_HANDLE_VALUE) {
          do
            if (std::u16string_view(fd.cFileName) == u"outside-only.txt") ++t.escaped;
          while (FindNextFileW(f, &fd));
          FindClose(f);
        }
        continue;
      }
      if (i % 16 == 11) {
        // Profile files read and written through the swapped folder.
        WCHAR value[32] = {};
        GetPrivateProfileStringW(u"s", u"k", u"", value, 32, u"R:\\race\\secret.ini");
        if (std::u16string_view(value) == u"OUTSIDE") ++t.escaped;
        else if (std::u16string_view(value) == u"inside") ++t.inside;
        if (!WritePrivateProfileStringW(u"s", u"k", u"made", u"R:\\race\\made.ini")) ++t.errors[GetLastError()];
        if (fs::exists(outside_ + "/made.ini")) ++t.escaped;
        continue;
      }
      bool create = i % 16 == 15;
      const char16_t* name = create ? u"R:\\race\\made.txt" : (i % 2 ? u"R:\\race\\secret.txt" : u"R:\\race2");
      HANDLE h = CreateFileW(name, create ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        ++t.errors[GetLastError()];
        continue;
      }
      if (create) {
        CloseHandle(h);
        ++t.inside;
        if (fs::exists(outside_ + "/made.txt")) ++t.escaped;
        continue;
      }
      char buf[16] = {};
      DWORD got = 0;
      ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
      CloseHandle(h);
      if (std::string(buf, got) == "OUTSIDE") ++t.escaped;
      else ++t.inside;
    }
    if (fs::exists(outside_ + "/made.txt")) ++t.escaped;
    std::printf("%s\n", t.Describe().c_str());
    return t;
  }

  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(drive_ + "/ready")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  std::string base_, drive_, outside_;
};

TEST_F(FileRaceTest, AThreadSwappingAFolderForALinkNeverLeadsOpensOutOfTheDrive) {
  fs::create_directories(drive_ + "/race");
  std::ofstream(drive_ + "/race/secret.txt") << "inside";
  std::ofstream(drive_ + "/race/secret.ini") << "[s]\r\nk=inside\r\n";
  std::ofstream(drive_ + "/race2") << "inside";
  fs::create_directory_symlink(outside_, drive_ + "/race.alt");
  fs::create_symlink(outside_ + "/secret.txt", drive_ + "/race2.alt");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    int d = open(drive_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load(std::memory_order_relaxed)) {
      renameat2(d, "race", d, "race.alt", RENAME_EXCHANGE);
      renameat2(d, "race2", d, "race2.alt", RENAME_EXCHANGE);
      swaps.fetch_add(1, std::memory_order_relaxed);
    }
    close(d);
  });
  Tally t = Attack();
  stop = true;
  swapper.join();
  EXPECT_EQ(t.escaped, 0) << t.Describe();
  // The race was run: opens went through the folder and were refused at the link.
  EXPECT_GT(t.inside, 0) << t.Describe();
  EXPECT_GT(t.errors[ERROR_ACCESS_DENIED], 0) << t.Describe();
  EXPECT_GT(swaps.load(), 1000);
}

// Modules are loaded from the file resolution found: a folder swapped for a link to a folder
// outside the drive never gets the outside module loaded (it would refuse to attach, so a
// load failing with ERROR_DLL_INIT_FAILED means its code ran).
TEST_F(FileRaceTest, ModulesLoadOnlyFromWithinTheDriveWhileAFolderIsSwapped) {
  fs::create_directories(drive_ + "/race");
  fs::copy_file(orvik::test::BuildOut() + "/testmod.dll", drive_ + "/race/mod.dll");
  fs::copy_file(orvik::test::BuildOut() + "/testinit.dll", outside_ + "/mod.dll");
  fs::create_directory_symlink(outside_, drive_ + "/race.alt");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int d = open(drive_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (!stop.load(std::memory_order_relaxed)) renameat2(d, "race", d, "race.alt", RENAME_EXCHANGE);
    close(d);
  });
  Tally t;
  for (int i = 0; i < 3000; ++i) {
    HMODULE m = LoadLibraryW(u"R:\\race\\mod.dll");
    if (m) {
      ++t.inside;
      FreeLibrary(m);
    } else if (GetLastError() == ERROR_DLL_INIT_FAILED) {
      ++t.escaped;
    } else {
      ++t.errors[GetLastError()];
    }
  }
  stop = true;
  swapper.join();
  std::printf("%s\n", t.Describe().c_str());
  EXPECT_EQ(t.escaped, 0) << t.Describe();
  EXPECT_GT(t.inside, 0) << t.Describe();
  EXPECT_GT(t.errors[ERROR_MOD_NOT_FOUND], 0) << t.Describe();
}

TEST_F(FileRaceTest, AnUnprivilegedUserSwappingAFolderForALinkNeverLeadsARootProcessOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as nobody (setpriv)";
  int pid = orvik::test::SpawnChild("/usr/bin/setpriv",
                                    {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     orvik::test::StagedProgram("race_child"), "swap", drive_, outside_});
  ASSERT_GT(pid, 0);
  if (!WaitReady()) {
    int rc = orvik::test::WaitChild(pid, 1000);
    orvik::test::KillChild(pid);
    FAIL() << "the attacker did not start (exit " << rc << ")";
  }
  Tally t = Attack();
  int rc = orvik::test::WaitChild(pid, 0);
  orvik::test::KillChild(pid);
  EXPECT_EQ(rc, INT_MIN) << "the attacker stopped early";
  EXPECT_EQ(t.escaped, 0) << t.Describe();
  EXPECT_GT(t.inside, 0) << t.Describe();
  EXPECT_GT(t.errors[ERROR_ACCESS_DENIED], 0) << t.Describe();
}

// The gate that serialises share checks is a file anyone who can reach the root may open and
// lock: a lock held by another user delays opens for a bounded time only.
TEST_F(FileRaceTest, AnotherUserHoldingTheShareGateCannotStallOpens) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lock holder as nobody (setpriv)";
  const std::string& root = orvik::test::TestRoot();
  std::string gate = root + "/run/share.lock";
  HANDLE first = CreateFileW(u"R:\\gate.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  CloseHandle(first);
  ASSERT_TRUE(fs::exists(gate));
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  chmod(root.c_str(), 0755);
  int pid = orvik::test::SpawnChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         orvik::test::StagedProgram("race_child"), "holdlock", gate});
  ASSERT_GT(pid, 0);
  // Held once a lock of our own is refused.
  int probe = open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  bool held = false;
  for (int i = 0; i < 10000 && !held && probe >= 0; ++i) {
    if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
      flock(probe, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      held = true;
    }
  }
  if (probe >= 0) close(probe);
  int rc = orvik::test::WaitChild(pid, 0);
  HANDLE h = held ? CreateFileW(u"R:\\gate.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                  : INVALID_HANDLE_VALUE;
  DWORD err = GetLastError();
  // The wait is paid once, not by every open while the lock stays held: a dozen more opens
  // would take half a minute if each waited out the bound again.
  int opened = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; held && i < 12; ++i) {
    HANDLE again = CreateFileW(u"R:\\gate.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (again != INVALID_HANDLE_VALUE) {
      ++opened;
      CloseHandle(again);
    }
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  orvik::test::KillChild(pid);
  chmod(root.c_str(), st.st_mode & 07777);
  ASSERT_TRUE(held) << "the lock holder did not take the lock (exit " << rc << ")";
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << err;
  CloseHandle(h);
  EXPECT_EQ(opened, 12);
  EXPECT_LT(seconds, 10.0) << "every open waited for the gate another user holds";
}

// Profile writers of a folder lock the folder, which anyone who may read it can lock as well:
// a lock held by another user makes a write fail after a bounded wait, never hang.
TEST_F(FileRaceTest, AnotherUserLockingAFolderCannotStallProfileWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lock holder as nobody (setpriv)";
  ASSERT_TRUE(WritePrivateProfileStringW(u"s", u"k", u"before", u"R:\\gate.ini"));
  int pid = orvik::test::SpawnChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         orvik::test::StagedProgram("race_child"), "holdlock", drive_});
  ASSERT_GT(pid, 0);
  int probe = open(drive_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool held = false;
  for (int i = 0; i < 10000 && !held && probe >= 0; ++i) {
    if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
      flock(probe, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      held = true;
    }
  }
  if (probe >= 0) close(probe);
  BOOL wrote = held ? WritePrivateProfileStringW(u"s", u"k", u"during", u"R:\\gate.ini") : TRUE;
  DWORD err = GetLastError();
  orvik::test::KillChild(pid);
  ASSERT_TRUE(held) << "the lock holder did not take the lock";
  EXPECT_FALSE(wrote);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The file is as it was, and writes go through again once the lock is gone.
  WCHAR value[16] = {};
  GetPrivateProfileStringW(u"s", u"k", u"", value, 16, u"R:\\gate.ini");
  EXPECT_EQ(std::u16string_view(value), u"before");
  EXPECT_TRUE(WritePrivateProfileStringW(u"s", u"k", u"after", u"R:\\gate.ini"));
}

}  // namespace

namespace {

// Two movers of different files to one free name at the same moment, without
// MOVEFILE_REPLACE_EXISTING: one wins, the other is told the name is taken and keeps its file.
// Neither file is ever lost to the other's rename.
TEST_F(FileRaceTest, TwoMoversToOneFreeNameNeverReplaceEachOther) {
  constexpr int kRounds = 300;
  int lost = 0, bothWon = 0, taken = 0;
  std::vector<DWORD> other;  // a loser refused for another reason (seen rarely on a loaded machine: 1450)
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = drive_ + "/a" + std::to_string(round), b = drive_ + "/b" + std::to_string(round);
    std::ofstream(a) << "A";
    std::ofstream(b) << "B";
    const std::u16string target = u"R:\\t" + Utf8ToUtf16(std::to_string(round));
    const std::u16string from[2] = {u"R:\\a" + Utf8ToUtf16(std::to_string(round)),
                                    u"R:\\b" + Utf8ToUtf16(std::to_string(round))};
    BOOL won[2] = {FALSE, FALSE};
    DWORD error[2] = {0, 0};
    std::atomic<int> ready{0};
    auto mover = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      won[i] = MoveFileExW(from[i].c_str(), target.c_str(), 0);
      error[i] = won[i] ? 0 : GetLastError();
    };
    std::thread t0(mover, 0), t1(mover, 1);
    t0.join();
    t1.join();
    if (won[0] && won[1]) ++bothWon;
    const int files = int(fs::exists(a)) + int(fs::exists(b)) + int(fs::exists(drive_ + "/t" + std::to_string(round)));
    if (files != 2) ++lost;
    for (int i = 0; i < 2; ++i) {
      if (won[i]) continue;
      if (error[i] == DWORD(ERROR_ALREADY_EXISTS)) ++taken;
      else other.push_back(error[i]);
    }
  }
  EXPECT_EQ(bothWon, 0) << "both moves reported success: the second replaced the first";
  EXPECT_EQ(lost, 0);
  // The loser of a round is told the name is taken (or, at worst, refused otherwise: never
  // told it succeeded); the first is what nearly every round gives.
  EXPECT_GE(taken, kRounds - 10);
  for (DWORD e : other) EXPECT_NE(e, 0u);
}

}  // namespace
