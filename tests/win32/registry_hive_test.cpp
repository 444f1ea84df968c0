// The hive's files against what can happen to them: another local user attacking the shared
// wake page and the log index's lock bytes (run as `nobody`), damage to registry.db and to its
// write-ahead log (tables of cases, through the layer and through orvik-setup, orvik-sc and
// orvik-reg), many processes opening a brand-new hive at once, and a full file system.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

using orvik::test::BuildOut;
using orvik::test::KillChild;
using orvik::test::OrvikTest;
using orvik::test::SpawnChild;
using orvik::test::StagedProgram;
using orvik::test::TestRoot;
using orvik::test::WaitChild;

namespace {

namespace fs = std::filesystem;

const char kSetpriv[] = "/usr/bin/setpriv";
const WCHAR kKey[] = u"SOFTWARE\\OrvikHiveTest";
const std::u16string kMarker = u"MARKER-0123456789-ABCDEFGHIJKLMNOP";

const BYTE* Bytes(const void* p) { return static_cast<const BYTE*>(p); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int status = -1;  // exit code; 128 + signal when the program was killed by one
  std::string out;
};

// Runs a built tool through the shell, with its output and errors.
ToolRun Tool(const std::string& args) {
  std::string cmd = BuildOut() + "/" + args + " 2>&1";
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

void RealSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits (real time, generous) until `done` holds.
template <class F>
bool WaitFor(F done, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    RealSleepMs(5);
  }
  return true;
}

class HiveTest : public OrvikTest {
 protected:
  void TearDown() override { OrvikSetRoot(TestRoot().c_str()); }

  // Writes the marker value (REG_SZ) and a DWORD below kKey of the current root.
  void WriteMarker() {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"Marker", 0, REG_SZ, Bytes(kMarker.c_str()), DWORD((kMarker.size() + 1) * 2)),
              ERROR_SUCCESS);
    DWORD v = 0x12345678;
    ASSERT_EQ(RegSetValueExW(k, u"Number", 0, REG_DWORD, Bytes(&v), sizeof v), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // Reads the marker back: the result, and the text when it succeeded.
  LSTATUS ReadMarker(std::u16string* text) {
    HKEY k = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k);
    if (r != ERROR_SUCCESS) return r;
    WCHAR buf[128] = {};
    DWORD size = sizeof buf - 2, type = 0;
    r = RegQueryValueExW(k, u"Marker", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(k);
    if (r == ERROR_SUCCESS) *text = std::u16string(buf);
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Another user against the wake page. The tests run as root and drop to `nobody` for the attack.

class HiveAttackTest : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attack runs as nobody against a root-side writer";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs " << kSetpriv << " to drop to nobody";
    // A root other users can reach (the test root itself is private to root).
    char tmpl[] = "/tmp/orvik-hive-attack-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (int pid : nobody_) KillChild(pid);
    HiveTest::TearDown();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  int AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                    StagedProgram("registry_attack_child")};
    all.insert(all.end(), args.begin(), args.end());
    int pid = SpawnChild(kSetpriv, all);
    nobody_.push_back(pid);
    return pid;
  }

  std::string base_;
  std::vector<int> nobody_;
};

TEST_F(HiveAttackTest, AnotherUserCanNeitherStallNorCrashTheWriters) {
  std::string root = base_ + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  OrvikSetRoot(root.c_str());
  WriteMarker();
  std::string page = root + "/run/registry.wake";
  struct stat st;
  ASSERT_EQ(lstat(page.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 4096);

  // nobody tries to open it for writing, cut it and map it writable, then holds a file lock.
  int probe = AsNobody({"probe", page, "1500"});
  ASSERT_GT(probe, 0);
  RealSleepMs(200);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  for (DWORD i = 0; i < 50; ++i)
    ASSERT_EQ(RegSetValueExW(k, u"During", 0, REG_DWORD, Bytes(&i), sizeof i), ERROR_SUCCESS);
  RegCloseKey(k);
  // A new root process opening the hive meanwhile is not held up either.
  int writer = SpawnChild("registry_child", {"set", "SOFTWARE\\OrvikHiveTest", "FromChild", "5"});
  EXPECT_EQ(WaitChild(writer, 60000), 0);
  EXPECT_EQ(WaitChild(probe, 60000), 0) << "another user could open, cut or map the wake page for writing";
  // Another user does not write root's hive (the page is not theirs to take the lock in).
  std::vector<std::string> set = {"--reuid=65534", "--regid=65534", "--clear-groups", StagedProgram("registry_child"),
                                  "set", "SOFTWARE\\OrvikHiveTest", "Number", "1"};
  int other = SpawnChild(kSetpriv, set);
  EXPECT_NE(WaitChild(other, 60000), 0);
  std::u16string text;
  EXPECT_EQ(ReadMarker(&text), ERROR_SUCCESS);
  EXPECT_EQ(text, kMarker);
  // Read by a new process, so that no cache of this one can hide a change.
  ToolRun q = Tool("orvik-reg --root '" + root + "' query 'HKLM\\SOFTWARE\\OrvikHiveTest'");
  EXPECT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("0x12345678"), std::string::npos) << q.out;
}

TEST_F(HiveAttackTest, PlantedEntriesAreNeverFollowedNorAdopted) {
  const char* kinds[] = {"link", "file", "empty", "fifo"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    std::string root = base_ + "/" + kind;
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // A careless runtime folder that every user may write in.
    std::string run = root + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0777), 0);
    ASSERT_EQ(chmod(run.c_str(), 0777), 0);
    std::string secret = root + "/secret";
    {
      std::ofstream f(secret);
      f << "secret";
    }
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string page = run + "/registry.wake";
    int plant = AsNobody({"plant", kind, page, secret, "20000"});
    ASSERT_GT(plant, 0);
    struct stat st;
    ASSERT_TRUE(WaitFor([&] { return lstat(page.c_str(), &st) == 0 && st.st_uid == 65534; }))
        << "nobody could not plant the entry";

    // The root-side writer: a new process of the root.
    OrvikSetRoot(root.c_str());
    int writer = SpawnChild("registry_child", {"set", "SOFTWARE\\OrvikHiveTest", "Planted", "9"});
    EXPECT_EQ(WaitChild(writer, 60000), 0);
    // The link's target was neither changed in mode nor written through.
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(secret), "secret");
    // What is in place now is a page of root's.
    ASSERT_EQ(lstat(page.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The folder stays open to others, so this process works without trusting the page: what
    // another process writes is still seen at once.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(k, u"Planted", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 9u);
    writer = SpawnChild("registry_child", {"set", "SOFTWARE\\OrvikHiveTest", "Planted", "10"});
    EXPECT_EQ(WaitChild(writer, 60000), 0);
    size = sizeof v;
    EXPECT_EQ(RegQueryValueExW(k, u"Planted", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 10u);
    RegCloseKey(k);
    OrvikSetRoot(TestRoot().c_str());
    KillChild(plant);
    WaitChild(plant, 60000);
  }
}

// nobody read-locks SQLite's lock bytes of the log index (registry.db-shm, readable by every
// user so that other users may read the hive): the writer's, the checkpointer's, recovery's,
// the read slots and the one that tells whether the index is in use. Root's writers, in this
// process and in new ones, go on; other users still read.
TEST_F(HiveAttackTest, ReadLocksOnTheLogIndexHoldUpNoWriter) {
  std::string root = base_ + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  OrvikSetRoot(root.c_str());
  WriteMarker();
  std::string shm = root + "/registry.db-shm";
  int fd = open(shm.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int locker = AsNobody({"shmlock", shm, "120", "9", "20000"});
  ASSERT_GT(locker, 0);
  // Until the lock is seen from here (record locks of other processes show in F_GETLK).
  ASSERT_TRUE(WaitFor([&] {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 120;
    fl.l_len = 1;
    return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_RDLCK && fl.l_pid == locker;
  })) << "nobody could not lock the log index";
  close(fd);

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  for (DWORD i = 0; i < 50; ++i)
    ASSERT_EQ(RegSetValueExW(k, u"During", 0, REG_DWORD, Bytes(&i), sizeof i), ERROR_SUCCESS) << "write " << i;
  RegCloseKey(k);
  int writer = SpawnChild("registry_child", {"set", "SOFTWARE\\OrvikHiveTest", "FromChild", "5"});
  EXPECT_EQ(WaitChild(writer, 60000), 0);
  // The writers' own lock file is root's alone.
  struct stat st;
  ASSERT_EQ(lstat((root + "/registry.db-lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another user still reads, and sees what root wrote.
  std::vector<std::string> query = {"--reuid=65534", "--regid=65534", "--clear-groups", StagedProgram("orvik-reg"),
                                    "--root", root, "query", "HKLM\\SOFTWARE\\OrvikHiveTest", "/v", "FromChild"};
  int reader = SpawnChild(kSetpriv, query);
  EXPECT_EQ(WaitChild(reader, 60000), 0) << "another user could not read the hive";
  ToolRun q = Tool("orvik-reg --root '" + root + "' query 'HKLM\\SOFTWARE\\OrvikHiveTest'");
  EXPECT_EQ(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("0x31"), std::string::npos) << q.out;  // During = 49
  EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Damage to registry.db.

enum class Damage { BitFlip, Emptied, Truncated, Vanished };

struct DamageCase {
  const char* name;
  Damage damage;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class HiveDamageTest : public HiveTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(HiveDamageTest, IsReportedAndNeverLaidOverSilently) {
  const DamageCase& c = GetParam();
  std::string root = TestRoot() + "/damage-" + c.name;
  fs::remove_all(root);
  ToolRun setup = Tool("orvik-setup --root '" + root + "'");
  ASSERT_EQ(setup.status, 0) << setup.out;
  OrvikSetRoot(root.c_str());
  WriteMarker();
  std::u16string text;
  ASSERT_EQ(ReadMarker(&text), ERROR_SUCCESS);
  ASSERT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
  // Switching away closes the hive: the last connection writes everything back into the file.
  OrvikSetRoot(TestRoot().c_str());
  std::string db = root + "/registry.db";
  std::string before = ReadFile(db);
  std::string needle(reinterpret_cast<const char*>(kMarker.data()), kMarker.size() * 2);
  size_t at = before.find(needle);
  ASSERT_NE(at, std::string::npos) << "the marker is not in registry.db itself";

  switch (c.damage) {
    case Damage::BitFlip:
      before[at + 10] = char(before[at + 10] ^ 0x04);  // 'A'..: one bit of the text
      {
        std::ofstream f(db, std::ios::binary | std::ios::trunc);
        f << before;
      }
      break;
    case Damage::Emptied: ASSERT_EQ(truncate(db.c_str(), 0), 0); break;
    case Damage::Truncated: ASSERT_EQ(truncate(db.c_str(), off_t(before.size() / 2)), 0); break;
    case Damage::Vanished: ASSERT_EQ(unlink(db.c_str()), 0); break;
  }
  bool exists = c.damage != Damage::Vanished;
  std::string damaged = exists ? ReadFile(db) : std::string();

  // Through the layer: never wrong data as success, and the check says damaged.
  OrvikSetRoot(root.c_str());
  text.clear();
  LSTATUS r = ReadMarker(&text);
  EXPECT_TRUE(r != ERROR_SUCCESS || text == kMarker) << "wrong data returned as success";
  if (c.damage == Damage::BitFlip) {
    EXPECT_EQ(r, ERROR_BADDB);
  }
  char detail[256] = {};
  EXPECT_EQ(OrvikCheckRegistry(detail, sizeof detail), ERROR_BADDB);
  EXPECT_NE(detail[0], 0);
  OrvikSetRoot(TestRoot().c_str());

  // orvik-setup refuses to lay the root again, and leaves the file as it was.
  ToolRun again = Tool("orvik-setup --root '" + root + "'");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("damaged"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("--force"), std::string::npos) << again.out;
  EXPECT_EQ(fs::exists(db), exists);
  if (exists) {
    EXPECT_EQ(ReadFile(db), damaged);
  }

  // The service manager does not take a damaged hive for a missing service.
  ToolRun start = Tool("orvik-sc --root '" + root + "' start orvik");
  EXPECT_NE(start.status, 0) << start.out;
  EXPECT_NE(start.out.find("1009"), std::string::npos) << start.out;
  EXPECT_EQ(start.out.find("1060"), std::string::npos) << start.out;
  Tool("orvik-sc --root '" + root + "' stop orvik");  // only in case it started after all

  // --force sets the damaged files aside (kept) and lays a new hive.
  ToolRun force = Tool("orvik-setup --root '" + root + "' --force");
  EXPECT_EQ(force.status, 0) << force.out;
  bool kept = false;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    bool side = n.size() > 4 && (n.compare(n.size() - 4, 4, "-wal") == 0 || n.compare(n.size() - 4, 4, "-shm") == 0);
    if (n.rfind("registry.db.damaged-", 0) == 0 && !side) {
      kept = true;
      if (exists) {
        EXPECT_EQ(ReadFile(e.path().string()), damaged);
      }
    }
  }
  EXPECT_EQ(kept, exists);
  OrvikSetRoot(root.c_str());
  EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(ReadMarker(&text), ERROR_FILE_NOT_FOUND);  // a new hive: the old values are not in it
}

INSTANTIATE_TEST_SUITE_P(Cases, HiveDamageTest,
                         ::testing::Values(DamageCase{"BitFlip", Damage::BitFlip},
                                           DamageCase{"Emptied", Damage::Emptied},
                                           DamageCase{"Truncated", Damage::Truncated},
                                           DamageCase{"Vanished", Damage::Vanished}),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// A page still in the write-ahead log (this process keeps the hive open, so the log stays as
// it is): another process reading it finds the damage instead of wrong data.
TEST_F(HiveTest, BitFlipInTheLogIsDamageToo) {
  std::string root = TestRoot() + "/damage-log";
  fs::remove_all(root);
  OrvikSetRoot(root.c_str());
  WriteMarker();
  std::string wal = root + "/registry.db-wal";
  std::string log = ReadFile(wal);
  std::string needle(reinterpret_cast<const char*>(kMarker.data()), kMarker.size() * 2);
  size_t at = log.rfind(needle);
  ASSERT_NE(at, std::string::npos) << "the marker is not in the log";
  {
    std::fstream f(wal, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at + 10));
    f.put(char(log[at + 10] ^ 0x04));
  }
  ToolRun q = Tool("orvik-reg --root '" + root + "' query 'HKLM\\SOFTWARE\\OrvikHiveTest'");
  EXPECT_NE(q.status, 0) << q.out;
  EXPECT_NE(q.out.find("1009"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.find("Marker"), std::string::npos) << "data returned from a damaged page: " << q.out;
}

// Damage to the write-ahead log of a hive no process has open: tools exit without writing the
// log back, so a freshly laid root keeps its whole hive there, and the next process to open
// it rebuilds the log's index from the file. Changed frames are reported (never dropped with
// what follows them), a last write cut short by a power loss is rolled back silently.

enum class LogDamage { None, MidLogBitFlip, HeaderBitFlip, LastFrameCut, LastFrameHalfZeroed };

struct LogDamageCase {
  const char* name;
  LogDamage damage;
};

void PrintTo(const LogDamageCase& c, std::ostream* os) { *os << c.name; }

class HiveLogDamageTest : public HiveTest, public ::testing::WithParamInterface<LogDamageCase> {};

TEST_P(HiveLogDamageTest, IsReportedUnlessOnlyTheLastWriteWasCut) {
  const LogDamageCase& c = GetParam();
  std::string root = TestRoot() + "/log-" + c.name;
  fs::remove_all(root);
  ToolRun setup = Tool("orvik-setup --root '" + root + "'");
  ASSERT_EQ(setup.status, 0) << setup.out;
  std::string marker;
  for (char16_t ch : kMarker) marker.push_back(char(ch));
  std::string key = "'HKLM\\SOFTWARE\\OrvikHiveTest'";
  ToolRun add = Tool("orvik-reg --root '" + root + "' add " + key + " /v Marker /t REG_SZ /d " + marker + " /f");
  ASSERT_EQ(add.status, 0) << add.out;
  add = Tool("orvik-reg --root '" + root + "' add " + key + " /v Last /t REG_DWORD /d 7 /f");
  ASSERT_EQ(add.status, 0) << add.out;

  std::string wal = root + "/registry.db-wal";
  std::string log = ReadFile(wal);
  constexpr size_t kHeader = 32, kFrame = 1024 + 24;
  ASSERT_GT(log.size(), kHeader + 8 * kFrame) << "the hive is not in its log: nothing to test";
  size_t frames = (log.size() - kHeader) / kFrame;
  ASSERT_EQ(log.size(), kHeader + frames * kFrame);
  size_t last = kHeader + (frames - 1) * kFrame;
  switch (c.damage) {
    case LogDamage::None: break;
    case LogDamage::MidLogBitFlip: log[kHeader + (frames / 2) * kFrame + 24 + 300] ^= 0x04; break;
    case LogDamage::HeaderBitFlip: log[13] ^= 0x01; break;  // the checkpoint sequence number
    case LogDamage::LastFrameCut: log.resize(last + kFrame / 3); break;
    case LogDamage::LastFrameHalfZeroed: std::fill(log.begin() + long(last + kFrame / 2), log.end(), '\0'); break;
  }
  {
    std::ofstream f(wal, std::ios::binary | std::ios::trunc);
    f << log;
  }
  const bool damaged = c.damage == LogDamage::MidLogBitFlip || c.damage == LogDamage::HeaderBitFlip;
  const bool cut = c.damage == LogDamage::LastFrameCut || c.damage == LogDamage::LastFrameHalfZeroed;

  // A new process: it rebuilds the log's index from the file.
  ToolRun q = Tool("orvik-reg --root '" + root + "' query " + key);
  if (damaged) {
    EXPECT_NE(q.out.find("1009"), std::string::npos) << q.out;
    EXPECT_EQ(q.out.find("Marker"), std::string::npos) << "values returned from a damaged log: " << q.out;
  } else {
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find(marker), std::string::npos) << q.out;
    // The cut write (the last transaction) is rolled back, and only it.
    EXPECT_EQ(q.out.find("Last") != std::string::npos, !cut) << q.out;
  }

  OrvikSetRoot(root.c_str());
  char detail[256] = {};
  EXPECT_EQ(OrvikCheckRegistry(detail, sizeof detail), damaged ? ERROR_BADDB : ERROR_SUCCESS) << detail;
  std::u16string text;
  LSTATUS r = ReadMarker(&text);
  if (damaged) {
    EXPECT_EQ(r, ERROR_BADDB);
  } else {
    EXPECT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(text, kMarker);
  }
  OrvikSetRoot(TestRoot().c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, HiveLogDamageTest,
                         ::testing::Values(LogDamageCase{"Clean", LogDamage::None},
                                           LogDamageCase{"MidLogBitFlip", LogDamage::MidLogBitFlip},
                                           LogDamageCase{"HeaderBitFlip", LogDamage::HeaderBitFlip},
                                           LogDamageCase{"LastFrameCut", LogDamage::LastFrameCut},
                                           LogDamageCase{"LastFrameHalfZeroed", LogDamage::LastFrameHalfZeroed}),
                         [](const ::testing::TestParamInfo<LogDamageCase>& i) { return std::string(i.param.name); });

// A frame of the log changed while the hive is in use (its index is in shared memory, so no
// process rebuilds it): the check finds the committed changes recovery would later drop.
TEST_F(HiveTest, CheckFindsADamagedFrameOfALogInUse) {
  std::string root = TestRoot() + "/log-in-use";
  fs::remove_all(root);
  OrvikSetRoot(root.c_str());
  WriteMarker();
  ASSERT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
  std::string wal = root + "/registry.db-wal";
  std::string log = ReadFile(wal);
  constexpr size_t kHeader = 32, kFrame = 1024 + 24;
  ASSERT_GT(log.size(), kHeader + 8 * kFrame);
  {
    // The first frame's page: long superseded by later frames, so no read meets it.
    std::fstream f(wal, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(kHeader + 24 + 200));
    f.put(char(log[kHeader + 24 + 200] ^ 0x10));
  }
  char detail[256] = {};
  EXPECT_EQ(OrvikCheckRegistry(detail, sizeof detail), ERROR_BADDB);
  EXPECT_NE(std::string(detail).find("registry.db-wal"), std::string::npos) << detail;
  OrvikSetRoot(TestRoot().c_str());
}

// Blobs of the stored format: names as UTF-16LE, folded names as upper-case UTF-16BE (ASCII here).
std::string HexLe(const std::string& s) {
  std::string out;
  char b[8];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X00", c);
    out += b;
  }
  return "X'" + out + "'";
}
std::string HexFold(const std::string& s) {
  std::string out;
  char b[8];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "00%02X", std::toupper(c));
    out += b;
  }
  return "X'" + out + "'";
}

// A hive written before pages carried checksums (made here by plain SQLite, with no bytes
// reserved at the end of its pages) is rewritten once with them when it is next opened, and
// keeps every value.
TEST_F(HiveTest, HiveWithoutChecksumsGetsThemAndKeepsItsValues) {
  auto open = reinterpret_cast<decltype(&sqlite3_open_v2)>(dlsym(RTLD_DEFAULT, "sqlite3_open_v2"));
  auto exec = reinterpret_cast<decltype(&sqlite3_exec)>(dlsym(RTLD_DEFAULT, "sqlite3_exec"));
  auto close = reinterpret_cast<decltype(&sqlite3_close)>(dlsym(RTLD_DEFAULT, "sqlite3_close"));
  ASSERT_TRUE(open && exec && close);
  std::string root = TestRoot() + "/unchecked";
  fs::remove_all(root);
  fs::create_directories(root);
  std::string db = root + "/registry.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(open(db.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  std::string marker;
  for (char16_t c : kMarker) marker.push_back(char(c));
  std::string sql =
      "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; BEGIN;"
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
      "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, fold BLOB NOT NULL,"
      " name BLOB NOT NULL, class BLOB, volatile INTEGER NOT NULL DEFAULT 0, written INTEGER NOT NULL,"
      " next_ord INTEGER NOT NULL DEFAULT 0);"
      "CREATE UNIQUE INDEX keys_child ON keys(parent, fold);"
      "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL,"
      " data BLOB NOT NULL, ord INTEGER NOT NULL, written INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(key, fold))"
      " WITHOUT ROWID;"
      "CREATE TABLE changes(seq INTEGER PRIMARY KEY, key INTEGER NOT NULL, kind INTEGER NOT NULL,"
      " path BLOB NOT NULL);"
      "INSERT INTO meta VALUES('schema', 2);"
      "INSERT INTO keys(id, parent, fold, name, written) VALUES(1, 0, " + HexFold("HKEY_LOCAL_MACHINE") + ", " +
      HexLe("HKEY_LOCAL_MACHINE") + ", 0), (2, 0, " + HexFold("HKEY_USERS") + ", " + HexLe("HKEY_USERS") +
      ", 0), (3, 1, " + HexFold("SOFTWARE") + ", " + HexLe("SOFTWARE") + ", 0), (4, 3, " +
      HexFold("OrvikHiveTest") + ", " + HexLe("OrvikHiveTest") + ", 0);"
      "UPDATE keys SET next_ord=1 WHERE id=4;"
      "INSERT INTO vals VALUES(4, " + HexFold("Marker") + ", " + HexLe("Marker") + ", 1, " +
      HexLe(marker + std::string(1, '\0')) + ", 1, 0);"
      "COMMIT;";
  ASSERT_EQ(exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  close(raw);
  ASSERT_EQ(ReadFile(db).at(20), 0);

  OrvikSetRoot(root.c_str());
  std::u16string text;
  EXPECT_EQ(ReadMarker(&text), ERROR_SUCCESS);
  EXPECT_EQ(text, kMarker);
  EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
  OrvikSetRoot(TestRoot().c_str());
  EXPECT_EQ(ReadFile(db).at(20), 8) << "no room was made for the page checksums";
  OrvikSetRoot(root.c_str());
  EXPECT_EQ(ReadMarker(&text), ERROR_SUCCESS);
  EXPECT_EQ(text, kMarker);
  EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
}

// A plain SQLite client against a laid root (sqlite3, the tool an administrator reaches for):
// its integrity check checkpoints the log into the file and removes the log and its index when
// it closes, and its writes change pages without renewing their checksums. The hive stays
// usable through all of it, and once the registry has had it back, damage is found again.

std::string Sqlite3(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) out += " [sqlite3 failed]";
  return out;
}

TEST_F(HiveTest, PlainSqliteClientLeavesTheHiveUsable) {
  ASSERT_EQ(access("/usr/bin/sqlite3", X_OK), 0) << "needs the sqlite3 program (scripts/deps installs it)";
  for (bool closed_by_registry : {false, true}) {
    SCOPED_TRACE(closed_by_registry ? "hive closed by the registry (pages in the file)" : "laid root (hive in its log)");
    std::string root = TestRoot() + (closed_by_registry ? "/plain-closed" : "/plain-laid");
    fs::remove_all(root);
    ToolRun setup = Tool("orvik-setup --root '" + root + "'");
    ASSERT_EQ(setup.status, 0) << setup.out;
    std::string key = "'HKLM\\SOFTWARE\\OrvikHiveTest'";
    if (closed_by_registry) {
      OrvikSetRoot(root.c_str());
      WriteMarker();
      OrvikSetRoot(TestRoot().c_str());  // closing writes every page back, with its checksum
    } else {
      std::string marker(kMarker.begin(), kMarker.end());
      ToolRun add = Tool("orvik-reg --root '" + root + "' add " + key + " /v Marker /t REG_SZ /d " + marker + " /f");
      ASSERT_EQ(add.status, 0) << add.out;
      add = Tool("orvik-reg --root '" + root + "' add " + key + " /v Number /t REG_DWORD /d 0x12345678 /f");
      ASSERT_EQ(add.status, 0) << add.out;
    }
    std::string db = root + "/registry.db";

    // Read and integrity check: the log goes into the file and is removed.
    EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check"), "ok\n");
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_NE(Sqlite3(db, "SELECT count(*) FROM vals"), "0\n");
    ToolRun q = Tool("orvik-reg --root '" + root + "' query " + key);
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find("0x12345678"), std::string::npos) << q.out;
    ToolRun again = Tool("orvik-setup --root '" + root + "'");
    EXPECT_EQ(again.status, 0) << again.out;

    // A write: Number becomes 0x0BADF00D (little-endian data), committed and checkpointed by
    // the plain client, which closes last.
    std::string out =
        Sqlite3(db, "UPDATE vals SET data=X'0DF0AD0B' WHERE fold=" + HexFold("Number") + "; SELECT changes()");
    EXPECT_EQ(out, "1\n");
    EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check"), "ok\n");
    q = Tool("orvik-reg --root '" + root + "' query " + key);
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_NE(q.out.find("0xbadf00d"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find(std::string(kMarker.begin(), kMarker.end())), std::string::npos) << q.out;

    // The registry writes and checks it; a later bit flip in the file is damage again.
    OrvikSetRoot(root.c_str());
    char detail[256] = {};
    EXPECT_EQ(OrvikCheckRegistry(detail, sizeof detail), ERROR_SUCCESS) << detail;
    WriteMarker();
    std::u16string text;
    EXPECT_EQ(ReadMarker(&text), ERROR_SUCCESS);
    EXPECT_EQ(text, kMarker);
    OrvikSetRoot(TestRoot().c_str());
    EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check"), "ok\n") << "the registry's file fails SQLite's own check";
    // That check removed the log: the registry's next open rewrites every page, then closes.
    OrvikSetRoot(root.c_str());
    EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
    OrvikSetRoot(TestRoot().c_str());
    std::string bytes = ReadFile(db);
    std::string needle(reinterpret_cast<const char*>(kMarker.data()), kMarker.size() * 2);
    size_t at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos) << "the marker is not in registry.db itself";
    {
      std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(std::streamoff(at + 10));
      f.put(char(bytes[at + 10] ^ 0x04));
    }
    OrvikSetRoot(root.c_str());
    text.clear();
    EXPECT_EQ(ReadMarker(&text), ERROR_BADDB) << "a changed page was not found";
    EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_BADDB);
    OrvikSetRoot(TestRoot().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Many processes opening the same brand-new hive at once.

TEST_F(HiveTest, ManyProcessesOpenABrandNewHiveAtOnce) {
  constexpr int kRounds = 8, kProcesses = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::string root = TestRoot() + "/fresh-" + std::to_string(round);
    fs::remove_all(root);
    setenv("ORVIK_ROOT", root.c_str(), 1);  // for the children only
    std::vector<int> pids;
    for (int p = 0; p < kProcesses; ++p)
      pids.push_back(SpawnChild("registry_child", {"set", "SOFTWARE\\OrvikHiveTest", "P" + std::to_string(p),
                                                   std::to_string(p)}));
    setenv("ORVIK_ROOT", TestRoot().c_str(), 1);
    for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(WaitChild(pids[size_t(p)], 120000), 0) << "round " << round;
    OrvikSetRoot(root.c_str());
    EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, DWORD(kProcesses));
    RegCloseKey(k);
    OrvikSetRoot(TestRoot().c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Writers killed at random moments. Each writer appends the name of every value whose write
// returned success to a file of its own; after the kills, every such value must be in the hive
// with its data, and the hive must pass its check. The rounds start on brand-new hives (their
// first writes lay the file out and switch it to the log) and go on writing to them across
// checkpoints. A write torn by the kill may be lost: it was never acknowledged.

// What a writer stored under its name (see registry_child write-ack).
bool HoldsWhatWasWritten(HKEY k, const std::string& name, long index, std::string* why) {
  std::u16string w(name.begin(), name.end());
  BYTE buf[2048];
  DWORD type = 0, size = sizeof buf;
  LSTATUS r = RegQueryValueExW(k, w.c_str(), nullptr, &type, buf, &size);
  if (r != ERROR_SUCCESS) {
    *why = name + ": error " + std::to_string(r);
    return false;
  }
  if (index % 3 == 2) {
    std::u16string text(size_t(100 + (index * 37) % 400), char16_t(u'a' + index % 26));
    bool same = type == REG_SZ && size == (text.size() + 1) * 2 && std::memcmp(buf, text.c_str(), size) == 0;
    if (!same) *why = name + ": other data";
    return same;
  }
  DWORD v = 0;
  std::memcpy(&v, buf, sizeof v);
  bool same = type == REG_DWORD && size == sizeof v && v == DWORD(index);
  if (!same) *why = name + ": other data";
  return same;
}

TEST_F(HiveTest, AcknowledgedWritesSurviveWritersKilledAtRandom) {
  constexpr int kRounds = 6, kWaves = 4, kWriters = 6;
  std::mt19937 rng(std::random_device{}());
  long acknowledged_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string root = TestRoot() + "/kill-" + std::to_string(round);
    fs::remove_all(root);
    fs::create_directories(root);
    // Odd rounds start on a root orvik-setup laid (its hive still in the log), even ones on
    // nothing at all.
    if (round % 2) {
      ToolRun setup = Tool("orvik-setup --root '" + root + "'");
      ASSERT_EQ(setup.status, 0) << setup.out;
    }
    std::vector<std::string> ack_files;
    for (int wave = 0; wave < kWaves; ++wave) {
      setenv("ORVIK_ROOT", root.c_str(), 1);  // for the children only
      std::vector<int> pids;
      for (int w = 0; w < kWriters; ++w) {
        std::string prefix = "W" + std::to_string(wave) + "_" + std::to_string(w) + "_";
        std::string acks = root + "/acks-" + prefix;
        ack_files.push_back(acks);
        pids.push_back(SpawnChild("registry_child", {"write-ack", "SOFTWARE\\OrvikKill", prefix, "100000", acks}));
      }
      setenv("ORVIK_ROOT", TestRoot().c_str(), 1);
      // The first wave of a brand-new hive is killed early (while the file is being laid out),
      // later ones after a while of writing.
      int most = wave == 0 ? 60 : 400;
      std::vector<std::pair<int, int>> order;
      for (int pid : pids) order.emplace_back(int(rng() % unsigned(most)), pid);
      std::sort(order.begin(), order.end());
      // Meanwhile this process opens the hive, reads and closes it, again and again (as tools
      // and restarted services do): a close that finds itself the last connection writes the
      // log back and removes it, which must never happen under the writers' feet.
      auto start = std::chrono::steady_clock::now();
      for (auto [at, pid] : order) {
        while (std::chrono::steady_clock::now() < start + std::chrono::milliseconds(at)) {
          OrvikSetRoot(root.c_str());
          HKEY probe = nullptr;
          if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &probe) == ERROR_SUCCESS) RegCloseKey(probe);
          OrvikSetRoot(TestRoot().c_str());
          RealSleepMs(int(rng() % 5));
        }
        KillChild(pid);
      }
    }
    OrvikSetRoot(root.c_str());
    char detail[256] = {};
    EXPECT_EQ(OrvikCheckRegistry(detail, sizeof detail), ERROR_SUCCESS) << detail;
    HKEY k = nullptr;
    LSTATUS open = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\OrvikKill", 0, KEY_READ, &k);
    long acknowledged = 0, lost = 0;
    std::string first_lost;
    for (const std::string& file : ack_files) {
      std::istringstream lines(ReadFile(file));
      std::string name;
      while (std::getline(lines, name)) {
        ++acknowledged;
        long index = std::strtol(name.c_str() + name.rfind('_') + 1, nullptr, 10);
        std::string why = "the key cannot be opened: error " + std::to_string(open);
        if (open != ERROR_SUCCESS || !HoldsWhatWasWritten(k, name, index, &why)) {
          if (!lost++) first_lost = why;
        }
      }
    }
    if (k) RegCloseKey(k);
    EXPECT_EQ(lost, 0) << lost << " of " << acknowledged << " acknowledged values lost; first: " << first_lost;
    acknowledged_total += acknowledged;
    OrvikSetRoot(TestRoot().c_str());
  }
  EXPECT_GT(acknowledged_total, 0) << "no write was acknowledged before the kills: nothing was tested";
}

// ---------------------------------------------------------------------------------------------
// A full file system (a small tmpfs, mounted for the test).

class FullDiskTest : public HiveTest {
 protected:
  void SetUp() override {
    HiveTest::SetUp();
    mnt_ = TestRoot() + "/small-fs";
    fs::create_directories(mnt_);
    if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      int err = errno;
      mnt_.clear();
      GTEST_SKIP() << "cannot mount a small tmpfs (" << std::strerror(err) << "): needs root";
    }
  }
  void TearDown() override {
    HiveTest::TearDown();
    if (!mnt_.empty()) umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Fills the file system to the last byte.
  void Fill() {
    std::string filler = mnt_ + "/filler";
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::string block(65536, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    while (std::fwrite("x", 1, 1, f) == 1) {
    }
    std::fclose(f);
  }
  void Free() { fs::remove(mnt_ + "/filler"); }

  std::string mnt_;
};

TEST_F(FullDiskTest, SetupSaysSoAndFails) {
  std::string root = mnt_ + "/root";
  fs::create_directories(root);
  Fill();
  ToolRun r = Tool("orvik-setup --root '" + root + "'");
  Free();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("not enough space on the disk"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Installation root:"), std::string::npos) << "a success summary on failure: " << r.out;
}

TEST_F(FullDiskTest, WriteFailsWithDiskFullAndLosesNothing) {
  std::string root = mnt_ + "/root";
  fs::create_directories(root);
  OrvikSetRoot(root.c_str());
  WriteMarker();
  Fill();
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  std::string big(256 * 1024, '\x5a');
  EXPECT_EQ(RegSetValueExW(k, u"Big", 0, REG_BINARY, Bytes(big.data()), DWORD(big.size())), ERROR_DISK_FULL);
  std::u16string text;
  EXPECT_EQ(ReadMarker(&text), ERROR_SUCCESS);
  EXPECT_EQ(text, kMarker);
  EXPECT_EQ(RegQueryValueExW(k, u"Big", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  Free();
  EXPECT_EQ(RegSetValueExW(k, u"Big", 0, REG_BINARY, Bytes(big.data()), DWORD(big.size())), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(OrvikCheckRegistry(nullptr, 0), ERROR_SUCCESS);
  // Another process opening the hive on a full disk gets an error, not a crash.
  OrvikSetRoot(TestRoot().c_str());
  std::string fresh = mnt_ + "/fresh";
  fs::create_directories(fresh);
  Fill();
  setenv("ORVIK_ROOT", fresh.c_str(), 1);
  int pid = SpawnChild("registry_child", {"try-set", "SOFTWARE\\OrvikHiveTest", "X", "1"});
  setenv("ORVIK_ROOT", TestRoot().c_str(), 1);
  int status = WaitChild(pid, 60000);
  Free();
  EXPECT_EQ(status, int(ERROR_DISK_FULL)) << "the child should fail with ERROR_DISK_FULL, not die of a signal";
}

}  // namespace
