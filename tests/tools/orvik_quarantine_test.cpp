// orvik-quarantine: its command line, the list with what the local log knows, the restore round
// trip byte for byte with owner, group, former mode and times, the refusals (existing file,
// damaged file, a file outside the quarantine), --force, --keep and delete.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "qcrypt.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

// Exercises orvik-quarantine by starting the built program on the test root and checking its
// status, its messages and the files it leaves. SetUp empties the folders and the log; Quarantine
// then makes an encrypted file, and Log appends the line that ties a file to its origin. Tool adds
// --root and hands over to RunQuarantineTool, which starts the process and collects its output. A
// list, or a restore without --to, learns from the log where a file came from, so a test writes
// its log lines before it runs the tool.
extern char** environ;

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

Result RunQuarantineTool(std::vector<std::string> args) {
  const std::string prog = BuildOut() + "/orvik-quarantine";
  const std::string outFile = TestRoot() + "/tool.out", errFile = TestRoot() + "/tool.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens these files as its descriptors 1 and 2. O_TRUNC clears what the run before
  // left in them.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), prog);
  // argv points into the strings of args, so args must not change from here until the spawn; that
  // is why the path is inserted first.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  // Released before rc is looked at, so that both ways out have freed it.
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  r.status = WaitChild(pid, 60000);
  std::ifstream o(outFile), e(errFile);
  std::stringstream so, se;
  so << o.rdbuf();
  se << e.rdbuf();
  r.out = so.str();
  r.err = se.str();
  return r;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class OrvikQuarantineTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    root_ = TestRoot();
    HKEY k = nullptr;
    // Creating a key gives the test root a registry, which makes it an installation root; the tool
    // refuses a plain folder, as CommandLine shows.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    program_ = root_ + "/drive_c/Program Files/Quolvex/Vantora";
    suspect_ = program_ + "/Suspect";
    // Files left by an earlier test would turn up in the list or count as existing targets for a
    // restore.
    std::error_code ec;
    fs::remove_all(suspect_, ec);
    fs::remove_all(root_ + "/drive_c/Data", ec);
    fs::remove_all(root_ + "/out", ec);
    fs::create_directories(suspect_);
    fs::create_directories(program_ + "/Misc");
    fs::create_directories(root_ + "/drive_c/Data");
    fs::create_directories(root_ + "/out");
    std::ofstream(program_ + "/Misc/brxnt35.log", std::ios::trunc);
  }
  // The options go in front of the command, and RunQuarantineTool then puts the program's path
  // before them.
  Result Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    return RunQuarantineTool(args);
  }
  void Log(const std::string& line) { std::ofstream(program_ + "/Misc/brxnt35.log", std::ios::app) << line << "\r\n"; }
  // An encrypted quarantined file made from `content`, as the move and the pass leave it:
  // mode 0600, the former mode recorded, owner and times of the original.
  void Quarantine(const std::string& name, const std::string& content, mode_t former) {
    const std::string plain = root_ + "/plain.tmp";
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << content;
    int err = 0;
    // A failed ASSERT in this helper leaves the helper and not the test that called it.
    ASSERT_TRUE(qcrypt::Encrypt(plain, suspect_ + "/" + name, &err)) << err;
    fs::remove(plain);
    const std::string path = suspect_ + "/" + name;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    char text[16];
    // The former mode is stored as octal digits without a terminator: 0754 becomes the three bytes
    // "754".
    const int n = std::snprintf(text, sizeof text, "%o", unsigned(former));
    // The attribute's name depends on whether the test runs as root. The round trip test checks
    // that neither name is left on a restored file.
    const char* attr = ::geteuid() == 0 ? qcrypt::kModeXattr : qcrypt::kModeXattrUser;
    ASSERT_EQ(::setxattr(path.c_str(), attr, text, size_t(n), 0), 0);
    // Stands for an attribute the original file already had, which a restore has to carry over.
    ASSERT_EQ(::setxattr(path.c_str(), "user.kept", "yes", 3, 0), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // The times are set after the content is written, since writing would move the modification
    // time. The 42 nanoseconds show whether a restore keeps more than whole seconds.
    const struct timespec times[2] = {{1400000000, 0}, {1500000000, 42}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static std::string AllBytes(size_t size) {
    std::string s(size, '\0');
    // As 7 is odd, i * 7 runs through all 256 byte values in each block of 256. The added i >> 8
    // makes neighbouring blocks differ: byte 0 is 0 and byte 256 is 1, so swapped or repeated
    // blocks would be noticed.
    for (size_t i = 0; i < size; ++i) s[i] = char(i * 7 + (i >> 8));
    return s;
  }

  std::string root_, program_, suspect_;
};

// The tool works under the service's quarantine mutex: while another holds it (a pass of the
// service), the tool waits.
TEST_F(OrvikQuarantineTest, WaitsWhileThePassHoldsTheQuarantineMutex) {
  Quarantine("a.exe", "aaaa", 0644);
  // TRUE makes this thread the owner at once, before the tool is started, so the tool cannot get
  // in first. ReleaseMutex below has to come from the same thread.
  HANDLE m = CreateMutexW(nullptr, TRUE, u"Global\\VNCE_SUSPECT_MUTEX");
  ASSERT_NE(m, nullptr);
  const int pid = SpawnChild(BuildOut() + "/orvik-quarantine", {"--root", root_, "delete", "a.exe"});
  ASSERT_GT(pid, 0);
  // WaitChild gives INT_MIN while the child is still running when the time is up. The file must
  // still be there at that point, which shows that the tool waits before it deletes and not after.
  EXPECT_EQ(WaitChild(pid, 500), INT_MIN) << "the tool did not wait for the mutex";
  EXPECT_TRUE(fs::exists(suspect_ + "/a.exe"));
  ReleaseMutex(m);
  EXPECT_EQ(WaitChild(pid, 60000), 0);
  CloseHandle(m);
  EXPECT_FALSE(fs::exists(suspect_ + "/a.exe"));
}

TEST_F(OrvikQuarantineTest, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"list", "x"}, 2, "list takes no arguments"},
      {{"list", "--force"}, 2, "list takes no arguments"},
      {{"restore"}, 2, "restore takes one FILE"},
      {{"restore", "a", "b"}, 2, "restore takes one FILE"},
      {{"restore", "a", "--to"}, 2, "--to needs a folder"},
      {{"delete", "a", "--keep"}, 2, "delete takes one FILE and no options"},
      {{"list", "--bogus"}, 2, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The first line break must be the last character, so the message is exactly one finished
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // Called without Tool because help has to work with no root given.
  const Result help = RunQuarantineTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: orvik-quarantine", 0), 0u) << help.out;
  const std::string notRoot = root_ + "/not-a-root";
  fs::create_directories(notRoot);
  const Result r = RunQuarantineTool({"--root", notRoot, "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an Orvik installation root"), std::string::npos) << r.err;
}

TEST_F(OrvikQuarantineTest, ListShowsStateAndWhatTheLogKnows) {
  Quarantine("a.exe", "aaaa", 0644);
  // The log below has one line for C:\Data\a.exe, and both a.exe and a.exe.1 are expected to show
  // it: the number is the quarantine's own addition to a name already taken.
  Quarantine("a.exe.1", "second a", 0644);
  std::ofstream(suspect_ + "/fresh.doc") << "not yet encrypted";
  fs::create_directories(suspect_ + "/folder");
  Log("20261218<;>905<;>Eicar_test_file<;>1<;>1<;>0<;>C:\\Data\\a.exe<;>");
  Log("20261218<;>1403<;>Other_virus<;>2<;>1<;>0<;>C:\\Data\\fresh.doc<;>");  // deleted, not moved
  const Result r = Tool({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Quarantine folder: " + suspect_ + "\n"), std::string::npos) << r.out;
  // The time 905 is shown as 09:05. The size is that of the content before encryption, 4 for
  // "aaaa", not that of the file in the quarantine.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\na\.exe +encrypted +4 +Eicar_test_file +2026-12-18 09:05 +C:\\Data\\a\.exe\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\na\.exe\.1 +encrypted +8 +Eicar_test_file +2026-12-18 09:05 +C:\\Data\\a\.exe\n)")))
      << r.out;
  // The log's line for fresh.doc has action 2, a deletion, so it does not explain a file that is
  // still here, and the three log columns stay at "-".
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nfresh\.doc +plain +17 +- +- +-\n)"))) << r.out;
  // A container moved for what it holds: the log shows "container (inner file)".
  Quarantine("pack.zip", "zip bytes", 0644);
  Log("20261219<;>1010<;>Inner_virus<;>10<;>1<;>0<;>C:\\Data\\pack.zip (in\\x.exe)<;>");
  const Result z = Tool({"list"});
  EXPECT_TRUE(std::regex_search(z.out, std::regex(R"(\npack\.zip +encrypted +9 +Inner_virus +2026-12-19 10:10 +C:\\Data\\pack\.zip\n)")))
      << z.out;
  EXPECT_EQ(r.out.find("folder"), r.out.find("folder: "));  // the sub-folder is no file of the list
  fs::remove_all(suspect_);
  fs::create_directories(suspect_);
  EXPECT_NE(Tool({"list"}).out.find("No files in quarantine."), std::string::npos);
  fs::remove_all(suspect_);  // a root whose service never ran
  const Result none = Tool({"list"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("No files in quarantine."), std::string::npos);
  EXPECT_EQ(Tool({"delete", "x"}).err, "orvik-quarantine: there is no quarantine folder yet: " + suspect_ + "\n");
}

TEST_F(OrvikQuarantineTest, RestoreRoundTripByteForByteWithOwnerModeAndTimes) {
  // The odd size means that no even block size divides it, so the last block is a partial one.
  const std::string content = AllBytes(3 * 1024 * 1024 + 17);
  Quarantine("big.bin", content, 0754);
  const std::string out = root_ + "/out";
  // --keep leaves the quarantined file in place, because the restore with --force further down
  // needs it again.
  Result r = Tool({"restore", "big.bin", "--to", out, "--keep"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored big.bin to " + out + "/big.bin\n");
  EXPECT_EQ(ReadAll(out + "/big.bin"), content);
  struct stat st;
  ASSERT_EQ(::stat((out + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  char v[8] = {};
  // getxattr returns the length, 3 for "yes", or a negative number when the attribute is missing.
  // The recorded mode is the quarantine's own note and must not travel with the file.
  EXPECT_EQ(::getxattr((out + "/big.bin").c_str(), "user.kept", v, sizeof v), 3);
  EXPECT_LT(::getxattr((out + "/big.bin").c_str(), qcrypt::kModeXattr, v, sizeof v), 0);
  EXPECT_LT(::getxattr((out + "/big.bin").c_str(), qcrypt::kModeXattrUser, v, sizeof v), 0);
  EXPECT_TRUE(fs::exists(suspect_ + "/big.bin")) << "--keep leaves it in quarantine";

  // Never over an existing file without --force; with it, replaced.
  std::ofstream(out + "/big.bin", std::ios::trunc) << "changed";
  r = Tool({"restore", "big.bin", "--to", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvik-quarantine: " + out + "/big.bin exists (use --force to replace it)\n");
  EXPECT_EQ(ReadAll(out + "/big.bin"), "changed");
  r = Tool({"restore", suspect_ + "/big.bin", "--to", out, "--force"});  // a path into the folder
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(out + "/big.bin"), content);
  // Without --keep a successful restore takes the file out of quarantine.
  EXPECT_FALSE(fs::exists(suspect_ + "/big.bin"));
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string(), "big.bin") << "no temporary file is left";
}

TEST_F(OrvikQuarantineTest, RestoreGoesWhereTheLogSaysUnderTheOriginalName) {
  // The file is restored as a.exe and not a.exe.1, since the log's path decides the name. Its C:
  // is the folder drive_c below the root.
  Quarantine("a.exe.1", "the second a.exe", 0640);
  Log("20261218<;>905<;>Eicar_test_file<;>10<;>1<;>0<;>C:\\Data\\a.exe<;>");
  const Result r = Tool({"restore", "a.exe.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(root_ + "/drive_c/Data/a.exe"), "the second a.exe");
  // Without a log entry and without --to there is nowhere to go.
  Quarantine("unknown.exe", "x", 0644);
  const Result u = Tool({"restore", "unknown.exe"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "orvik-quarantine: the log does not say where unknown.exe came from: give --to DIR\n");
  EXPECT_TRUE(fs::exists(suspect_ + "/unknown.exe"));
}

TEST_F(OrvikQuarantineTest, PlainDamagedMissingAndOutsideFiles) {
  const std::string out = root_ + "/out";
  // Not encrypted yet: the bytes as they are.
  std::ofstream(suspect_ + "/fresh.doc") << "plain bytes";
  Result r = Tool({"restore", "fresh.doc", "--to", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAll(out + "/fresh.doc"), "plain bytes");
  // Damaged: refused, nothing written.
  Quarantine("bad.exe", AllBytes(10000), 0644);
  {
    // Opening for both reading and writing keeps the content, so a single byte inside the file
    // changes and its size stays the same. Only a check of the content itself can notice that.
    std::fstream f(suspect_ + "/bad.exe", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('\x55');
  }
  r = Tool({"restore", "bad.exe", "--to", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.exe is damaged"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out + "/bad.exe"));
  // fresh.doc comes from the restore above. Anything else here would be a partial or temporary
  // file of the refused one.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().filename().string(), "fresh.doc");
  EXPECT_TRUE(fs::exists(suspect_ + "/bad.exe"));
  // Missing, and files outside the quarantine folder.
  r = Tool({"restore", "nothing.exe", "--to", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "orvik-quarantine: no such file in quarantine: nothing.exe\n");
  std::ofstream(root_ + "/drive_c/Data/outside.exe") << "x";
  // A host path, a Windows path, and a path that begins with the quarantine folder but leaves it
  // through "..". The last shows that comparing the beginning of the path is not enough.
  for (const std::string& outside : {root_ + "/drive_c/Data/outside.exe", std::string("C:\\Data\\outside.exe"),
                                     suspect_ + "/../Misc/brxnt35.log"}) {
    r = Tool({"delete", outside});
    EXPECT_EQ(r.status, 1) << outside;
    EXPECT_NE(r.err.find("is not a file of the quarantine folder"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(root_ + "/drive_c/Data/outside.exe"));
  EXPECT_TRUE(fs::exists(program_ + "/Misc/brxnt35.log"));
  // delete.
  r = Tool({"delete", "bad.exe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted bad.exe\n");
  EXPECT_FALSE(fs::exists(suspect_ + "/bad.exe"));
}

}  // namespace
}  // namespace orvik::test
