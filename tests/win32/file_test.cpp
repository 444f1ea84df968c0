// The file API and Windows path resolution: the drive map, case and separators, escapes out of
// a drive refused, dispositions, share modes within and across processes, attributes and
// read-only files, wildcards, short and full path forms, the C runtime's text mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/handles.h"
#include "win32/internal/path.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

// Drives the Windows file calls and, for each result, looks at the same file on the host through
// std::filesystem, POSIX calls or streams, so an error in the layer cannot hide behind the layer
// itself. A test names a file once: Win() gives the path handed to the API and Host() the path
// where that file must lie. SetUp() has to map the drives first, since every C: path here rests on
// that mapping. W() and N() convert between the UTF-8 of the tests and the UTF-16 of the API, and
// failed comparisons print as readable text because of N().
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }

// Reads in binary so that carriage returns and Ctrl+Z reach the comparison unchanged. A file that
// cannot be opened gives an empty string, the same as an empty file, so tests of absence use
// fs::exists instead.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first, so a test can name a deep path in one call. The stream is
// a temporary that closes at the end of its statement: the data is on the host before the next
// line looks for it.
void WriteHost(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Expands symbolic links in the test root, so that expected host paths compare equal as text with
// what the resolver returns. If realpath fails, the path comes back as given.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? buf : p;
}

// Each test works in a folder of its own on C:, and may use D: (mapped) and Q: (unmapped).
class FileTest : public OrvikTest {
 protected:
  // Runs before each test and maps the drives anew, so a test does not depend on mappings an
  // earlier one left behind. The folder name comes from a counter (t1, t2 and so on), which keeps
  // the tests of one process out of each other's files.
  void SetUp() override {
    OrvikTest::SetUp();
    static int counter = 0;
    const std::string& root = orvik::test::TestRoot();
    // Only the root is resolved, as drive_c may not exist yet at this point; its name is appended
    // to the resolved path.
    c_root_ = Real(root) + "/drive_c";
    fs::create_directories(c_root_);
    fs::create_directories(root + "/drive_d");
    ASSERT_TRUE(OrvikSetDriveFolder(u'C', (root + "/drive_c").c_str()));
    // D: is given in relative form on purpose; SecondDriveAndLongPaths checks that it ends up at
    // drive_d under the test root.
    ASSERT_TRUE(OrvikSetDriveFolder(u'D', "../drive_d"));
    // Q: must have no folder, because tests use it as the drive that is not mapped.
    OrvikRemoveDrive(u'Q');
    name_ = "t" + std::to_string(++counter);
    host_ = c_root_ + "/" + name_;
    fs::create_directories(host_);
    win_ = u"C:\\" + W(name_);
  }
  // Windows path and host path of a name in the test's folder.
  std::u16string Win(const std::string& rel) const { return win_ + u"\\" + W(rel); }
  // Joins with the name exactly as written, with no case folding: the caller must give the case
  // the file has on the host.
  std::string Host(const std::string& rel) const { return host_ + "/" + rel; }

  // c_root_ is the host folder of C: without a trailing slash, name_ the bare folder name, and
  // host_ is c_root_ and name_ joined. win_ is the same folder as a Windows path, also without a
  // trailing separator.
  std::string c_root_, name_, host_;
  std::u16string win_;
};

// Names in another case are found from a kept listing of the folder: it must follow every
// change, made through the layer or straight on the host, at once.
TEST_F(FileTest, OtherCaseLookupsFollowEveryChangeOfTheFolder) {
  // The folder is made as "big" and later asked for as "BIG", so the folder's own name needs
  // folding as well as the file names in it.
  for (int i = 0; i < 300; ++i) WriteHost(Host("big/file" + std::to_string(i) + ".txt"), "x");
  // Resolves a name inside BIG and returns only the last component of the host path, which shows
  // the case that was picked. Resolution must succeed even for a name that does not exist; the
  // last component is then the name as asked.
  auto resolved = [&](const std::string& rel) {
    std::string host;
    DWORD err = 0;
    std::u16string wp = Win("BIG\\" + rel);
    EXPECT_TRUE(w32::ResolveWindowsPath(wp.c_str(), &host, &err)) << rel << " " << err;
    return host.substr(host.rfind('/') + 1);
  };
  EXPECT_EQ(resolved("FILE7.TXT"), "file7.txt");
  // Created, renamed and removed on the host, each looked up at once.
  for (int i = 0; i < 200; ++i) {
    const std::string n = "Late" + std::to_string(i) + ".Txt", upper = "LATE" + std::to_string(i) + ".TXT";
    WriteHost(Host("big/" + n), "y");
    ASSERT_EQ(resolved(upper), n);
    // The rename is made with the host's own call, so the layer gets no notice of it and has to
    // find out by itself that its listing is out of date.
    ASSERT_EQ(::rename(Host("big/" + n).c_str(), Host("big/moved" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(resolved(upper), upper);  // gone: the name as asked
    ASSERT_EQ(resolved("MOVED" + std::to_string(i)), "moved" + std::to_string(i));
    ASSERT_EQ(::unlink(Host("big/moved" + std::to_string(i)).c_str()), 0);
    // After the removal the name comes back in the upper case of the request. A stale listing
    // would still answer with the lower-case "moved" name.
    ASSERT_EQ(resolved("MOVED" + std::to_string(i)), "MOVED" + std::to_string(i));
  }
  // Made through the layer.
  HANDLE h = CreateFileW(Win("big\\Record.LOG").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The stored case is the one given at creation, Record.LOG, and later lookups return it whatever
  // case they use.
  EXPECT_EQ(resolved("record.log"), "Record.LOG");
  // CREATE_NEW must see Record.LOG as the same file although the host would accept RECORD.log as a
  // second name.
  h = CreateFileW(Win("big\\RECORD.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  // The source is found by folding (record.LOG is stored as Record.LOG), while the new name is
  // stored exactly as written.
  ASSERT_TRUE(MoveFileExW(Win("big\\record.LOG").c_str(), Win("big\\Kept.LOG").c_str(), 0));
  EXPECT_EQ(resolved("KEPT.log"), "Kept.LOG");
  EXPECT_EQ(resolved("RECORD.LOG"), "RECORD.LOG");
  // Two host names of one folded form: the smallest answers, the other once it is gone.
  WriteHost(Host("big/ab.txt"), "1");
  // Upper-case letters come before lower-case ones in byte order, so "AB.txt" is smaller than
  // "ab.txt". The request "Ab.TXT" equals neither of them and has to go through folding.
  WriteHost(Host("big/AB.txt"), "2");
  EXPECT_EQ(resolved("Ab.TXT"), "AB.txt");
  ASSERT_EQ(::unlink(Host("big/AB.txt").c_str()), 0);
  EXPECT_EQ(resolved("Ab.TXT"), "ab.txt");
  // The folder replaced by another of the same name.
  fs::remove_all(Host("big"));
  // The new folder has the same path but other contents. A listing kept by path alone would still
  // offer file7.txt, so the last check expects FILE7.TXT back as asked.
  WriteHost(Host("big/Fresh.txt"), "z");
  EXPECT_EQ(resolved("FRESH.TXT"), "Fresh.txt");
  EXPECT_EQ(resolved("FILE7.TXT"), "FILE7.TXT");
}

// One row of the resolver table. The error is compared only when expected is nullptr, and an empty
// expected string means the folder of C: itself.
struct ResolveCase {
  const char* path;      // Windows path; "%" stands for the test's folder name
  const char* expected;  // host path relative to the C: folder, or nullptr when it fails
  DWORD error;
};

// Replaces every "%" by the test's folder name. The search starts from the beginning each time, so
// the loop ends only because the name itself holds no "%"; names such as t3 keep to that.
std::string Expand(const char* s, const std::string& name) {
  std::string out(s);
  for (size_t p; (p = out.find('%')) != std::string::npos;) out.replace(p, 1, name);
  return out;
}

TEST_F(FileTest, ResolvesThroughTheDriveMapCaseInsensitively) {
  WriteHost(Host("Program Files/Quolvex/Misc/brxnt35.log"), "x");
  // The success rows cover folded case, forward and doubled separators, "." and "..", and ".." at
  // the drive's root, which stays at the root. They also drop the trailing dot and space of
  // "brxnt35.log. " and accept the three device prefixes. A missing last component is still a
  // success (New File.txt), because a caller may be about to create it, but a missing folder or a
  // file used as a folder gives ERROR_PATH_NOT_FOUND.
  const ResolveCase cases[] = {
      {"C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"c:\\%\\PROGRAM FILES\\quolvex\\MISC\\BRXNT35.LOG", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:/%/Program Files/Quolvex/Misc/brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:\\%\\\\Program Files\\\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:\\%\\Program Files\\.\\Quolvex\\..\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:\\..\\..\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log. ", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"\\\\?\\C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"\\??\\C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"\\\\.\\C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log", "%/Program Files/Quolvex/Misc/brxnt35.log", 0},
      {"C:\\%\\Program Files\\Quolvex\\Misc\\New File.txt", "%/Program Files/Quolvex/Misc/New File.txt", 0},
      {"C:\\", "", 0},
      {"C:\\%\\Program Files\\Nowhere\\new.txt", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:\\%\\Program Files\\Quolvex\\Misc\\brxnt35.log\\inner", nullptr, ERROR_PATH_NOT_FOUND},
      {"Q:\\%\\file.txt", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:\\%\\bad|name", nullptr, ERROR_INVALID_NAME},
      {"C:\\%\\what?", nullptr, ERROR_INVALID_NAME},
      {"C:\\%\\a:b", nullptr, ERROR_INVALID_NAME},
      {"\\\\server\\share\\file.txt", nullptr, ERROR_BAD_NETPATH},
      {"\\\\?\\UNC\\server\\share\\file.txt", nullptr, ERROR_BAD_NETPATH},
      {"", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    std::string path = Expand(c.path, name_);
    SCOPED_TRACE(path);
    std::string host;
    DWORD err = 0;
    std::u16string wp = W(path);
    bool ok = w32::ResolveWindowsPath(wp.c_str(), &host, &err);
    if (c.expected) {
      ASSERT_TRUE(ok) << err;
      // The slash is added only when something follows it: "C:\" must give the drive folder
      // without a trailing slash.
      std::string want = c_root_ + (*c.expected ? "/" + Expand(c.expected, name_) : "");
      EXPECT_EQ(host, want);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.error);
    }
  }
}

TEST_F(FileTest, SecondDriveAndLongPaths) {
  std::string host;
  DWORD err = 0;
  // The lower-case drive letter must find D:, and data.txt need not exist.
  ASSERT_TRUE(w32::ResolveWindowsPath(u"d:\\data.txt", &host, &err));
  EXPECT_EQ(host, Real(orvik::test::TestRoot() + "/drive_d") + "/data.txt");
  // The path is at least 306 characters: five for "C:\t1", one separator and 300 letters. That is
  // above MAX_PATH, which is 260.
  std::u16string long_path = win_ + u"\\" + std::u16string(300, u'a');
  EXPECT_FALSE(w32::ResolveWindowsPath(long_path.c_str(), &host, &err));
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

// Puts two files in one folder whose names differ only in case. A request that equals a host name
// gets that file; otherwise the smallest host name that folds to the request is taken. For
// "readme.txt" that is README.TXT, since "E" sorts before "e" at the second letter.
TEST_F(FileTest, ExactNameWinsOverCaseFolding) {
  WriteHost(Host("Readme.txt"), "mixed");
  WriteHost(Host("README.TXT"), "upper");
  struct {
    const char* given;
    const char* found;
  } cases[] = {{"Readme.txt", "Readme.txt"}, {"README.TXT", "README.TXT"}, {"readme.txt", "README.TXT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string host;
    DWORD err;
    ASSERT_TRUE(w32::ResolveWindowsPath(Win(c.given).c_str(), &host, &err));
    EXPECT_EQ(host, Host(c.found));
  }
}

// Lookups by a name in another case keep a folder's listing while the folder stays unchanged;
// every change made beside the layer (another process creating, renaming or removing names)
// is seen by the very next lookup, whether the listing was kept (the folder unchanged for a
// while first) or just read.
TEST_F(FileTest, CaseFoldedLookupsFollowChangesMadeBySomeoneElse) {
  // What a step does to the folder on the host before the lookups; kNone repeats the lookups on an
  // unchanged folder.
  enum Op { kCreate, kRemove, kRename, kNone };
  // The steps build on each other and their order matters. Step 2 adds MIXED.TXT beside Mixed.txt,
  // step 3 removes it so that Mixed.txt answers again, and step 4 renames that one away so that
  // nothing matches. Neither spelling looked up equals a name used here, so an exact match cannot
  // cut the folding short.
  const struct {
    bool settle;  // let the folder's change time age first, so the listing read before is kept
    Op op;
    const char* a;
    const char* b;      // the new name of a rename
    const char* found;  // what "sub\mIxEd.TxT" and "SUB\mixed.txt" resolve to (nullptr: nothing)
  } steps[] = {
      {false, kCreate, "Mixed.txt", nullptr, "Mixed.txt"},
      {true, kNone, nullptr, nullptr, "Mixed.txt"},
      {false, kCreate, "MIXED.TXT", nullptr, "MIXED.TXT"},  // the smallest host name wins
      {true, kRemove, "MIXED.TXT", nullptr, "Mixed.txt"},
      {true, kRename, "Mixed.txt", "other.txt", nullptr},
      {false, kRename, "other.txt", "mixed.TXT", "mixed.TXT"},
      {true, kNone, nullptr, nullptr, "mixed.TXT"},
      {false, kRemove, "mixed.TXT", nullptr, nullptr},
      {true, kNone, nullptr, nullptr, nullptr},
      {false, kCreate, "MIXED.txt", nullptr, "MIXED.txt"},
  };
  fs::create_directories(Host("Sub"));
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    // The pause comes before the change, so the listing read in the previous step is old enough to
    // be kept when the change arrives. Steps without it change the folder right after it was read.
    if (step.settle) usleep(80 * 1000);  // the file system's clock, not the layer's
    const std::string dir = Host("Sub") + "/";
    if (step.op == kCreate) WriteHost(dir + step.a, "x");
    if (step.op == kRemove) {
      ASSERT_TRUE(fs::remove(dir + step.a));
    }
    if (step.op == kRename) fs::rename(dir + step.a, dir + step.b);
    // Two spellings are looked up after each change: the first follows the change directly, the
    // second may be answered from what the first one read.
    for (const char* given : {"sub\\mIxEd.TxT", "SUB\\mixed.txt"}) {
      SCOPED_TRACE(given);
      w32::ResolvedPath r;
      DWORD err = 0;
      ASSERT_TRUE(w32::ResolveWindowsPathEx(Win(given).c_str(), &r, &err)) << err;
      EXPECT_EQ(r.exists, step.found != nullptr);
      // Cuts off the folder part: "sub\" and "SUB\" are both four characters.
      const std::string leaf = std::string(given).substr(4);
      // The folder part appears in its stored case, "Sub", even when the file is not found; only
      // the missing last component keeps the case of the request.
      EXPECT_EQ(r.host, dir + (step.found ? step.found : leaf));
    }
  }
}

// A folder's listing changing while many threads look names up in it: each lookup finds a name
// that exists when the lookup is made in the exact case, and the right one when it is not.
TEST_F(FileTest, CaseFoldedLookupsWhileTheFolderChanges) {
  fs::create_directories(Host("busy"));
  // The Keep files are written before the thread starts and are not touched afterwards, so a
  // lookup that misses one can only come from the listing being changed or reread.
  for (int k = 0; k < 50; ++k) WriteHost(Host("busy/Keep" + std::to_string(k)), "k");
  std::atomic<bool> stop{false};
  // Works on the host alone and goes round twenty names, so the folder gains and loses entries
  // during the lookups without growing.
  std::thread churn([&] {
    for (int n = 0; !stop; ++n) {
      const std::string f = Host("busy/Churn" + std::to_string(n % 20));
      WriteHost(f, "c");
      fs::remove(f);
    }
  });
  // The 2000 rounds go through the 50 files 40 times. The request is lower-case "keep" against the
  // stored "Keep", so each lookup depends on the listing.
  for (int round = 0; round < 2000; ++round) {
    const int k = round % 50;
    w32::ResolvedPath r;
    DWORD err = 0;
    const std::u16string given = Win("BUSY\\keep" + std::to_string(k));
    ASSERT_TRUE(w32::ResolveWindowsPathEx(given.c_str(), &r, &err)) << err;
    ASSERT_TRUE(r.exists) << round;
    ASSERT_EQ(r.host, Host("busy/Keep" + std::to_string(k)));
  }
  stop = true;
  // The thread uses stop and this fixture by reference, so it has to end before either goes away.
  churn.join();
}

TEST_F(FileTest, SymbolicLinksMayNotLeaveTheDrive) {
  // The target folder lies beside drive_c under the test root, and so outside every mapped drive.
  // The test's name in it keeps it apart from other tests.
  std::string outside = orvik::test::TestRoot() + "/outside-" + name_;
  fs::create_directories(outside);
  WriteHost(outside + "/secret.txt", "secret");
  fs::create_directories(Host("inner"));
  WriteHost(Host("inner/ok.txt"), "ok");
  fs::create_directory_symlink(outside, Host("out"));
  fs::create_directory_symlink("inner", Host("in"));
  // The target does not exist, so the link can only do harm when a file is created through it.
  fs::create_symlink(outside + "/new.txt", Host("dangling"));
  // From drive_c/tN the first ".." reaches drive_c and the second the test root, so this link
  // leaves the drive without an absolute path.
  fs::create_symlink("../../outside-" + name_ + "/secret.txt", Host("relative"));

  std::string host;
  DWORD err = 0;
  // The link is found in another case, and the result names the folder it points to, not the link.
  ASSERT_TRUE(w32::ResolveWindowsPath(Win("IN\\ok.txt").c_str(), &host, &err));
  EXPECT_EQ(host, Host("inner/ok.txt"));
  // Covers a file reached through a linked folder, the linked folder itself, and a link with a
  // relative target. The error is "access denied", not "not found", although the targets exist.
  for (const char* escape : {"out\\secret.txt", "out", "relative"}) {
    SCOPED_TRACE(escape);
    EXPECT_FALSE(w32::ResolveWindowsPath(Win(escape).c_str(), &host, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // Creating through a dangling link that points outside creates nothing there.
  HANDLE h = CreateFileW(Win("dangling").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Checks the host directly: a failed return value alone would not show that nothing was made
  // outside.
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  // The attribute query must be refused as well, or it would tell whether a file exists outside
  // the drive.
  EXPECT_EQ(GetFileAttributesW(Win("out\\secret.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // A listing shows the link that stays inside, not those that lead out.
  WIN32_FIND_DATAW fd;
  std::set<std::string> listed;
  HANDLE f = FindFirstFileW(Win("*").c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  do listed.insert(N(fd.cFileName));
  while (FindNextFileW(f, &fd));
  FindClose(f);
  // "out", "dangling" and "relative" are missing from the listing, although all three lie in the
  // folder on the host.
  EXPECT_EQ(listed, (std::set<std::string>{".", "..", "in", "inner"}));
}

// Links within the drive are followed the way the host follows them (a relative target from
// the folder the link physically lies in), chains included; loops and escapes are refused.
TEST_F(FileTest, LinksWithinTheDriveResolveLikeTheHost) {
  fs::create_directories(Host("a/b"));
  WriteHost(Host("a/x.txt"), "x");
  WriteHost(Host("a/b/y.txt"), "y");
  fs::create_directory_symlink("a/b", Host("l"));                 // relative, to a folder
  fs::create_symlink("../x.txt", Host("a/b/up"));                  // ".." from where it lies
  fs::create_symlink("l", Host("chain"));                          // a link to a link
  fs::create_symlink(Host("a/x.txt"), Host("abs"));                // absolute, into the drive
  fs::create_symlink("loop2", Host("loop1"));
  fs::create_symlink("loop1", Host("loop2"));
  fs::create_symlink("a/new.txt", Host("dangling-in"));            // dangling, within the drive
  fs::create_symlink("../../../../../../../../etc/passwd", Host("dotdot"));
  fs::create_directory_symlink(c_root_, Host("root"));             // the drive's own folder
  struct {
    const char* path;
    const char* expected;  // host path relative to the test's folder ("" its C: root), or null
    DWORD error;
  } cases[] = {
      {"l\\y.txt", "a/b/y.txt", 0},      {"L\\Y.TXT", "a/b/y.txt", 0},  {"l\\up", "a/x.txt", 0},
      {"chain\\up", "a/x.txt", 0},       {"abs", "a/x.txt", 0},         {"root", "", 0},
      {"loop1", nullptr, ERROR_CANT_RESOLVE_FILENAME},                  {"dotdot", nullptr, ERROR_ACCESS_DENIED},
      {"dangling-in", "a/new.txt", 0},
  };
  // For refused links only the error matters: a loop gives ERROR_CANT_RESOLVE_FILENAME and a way
  // out of the drive ERROR_ACCESS_DENIED. The dangling link inside the drive resolves to its
  // target although that file does not exist yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string host;
    DWORD err = 0;
    bool ok = w32::ResolveWindowsPath(Win(c.path).c_str(), &host, &err);
    if (!c.expected) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_TRUE(ok) << err;
    // An empty expected string stands for the link to the drive's own folder, which is still
    // within the drive and so allowed.
    EXPECT_EQ(host, *c.expected ? Host(c.expected) : c_root_);
  }
  // Creating through the dangling link within the drive makes its target.
  HANDLE h = CreateFileW(Win("dangling-in").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // CREATE_NEW succeeds because it is the link's target that counts as the file, and that does not
  // exist; the link's own entry is no obstacle.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  EXPECT_TRUE(fs::is_regular_file(Host("a/new.txt")));
}

TEST_F(FileTest, HostPathsGetTheirWindowsForm) {
  std::string d_root = Real(orvik::test::TestRoot() + "/drive_d");
  // A drive inside another drive's folder: the longer folder wins.
  fs::create_directories(Host("nested"));
  // N: lies within the folder of C:, so a file in it has two possible Windows names. The expected
  // one is N:\deep.txt, not the longer path on C:.
  ASSERT_TRUE(OrvikSetDriveFolder(u'N', Host("nested").c_str()));
  struct {
    std::string host;
    std::u16string windows;
  } cases[] = {
      {c_root_, u"C:\\"},
      {Host("Program Files/x.log"), win_ + u"\\Program Files\\x.log"},
      {d_root + "/a/b", u"D:\\a\\b"},
      {Host("nested/deep.txt"), u"N:\\deep.txt"},
      {"/usr/bin", u"\\\\?\\unix\\usr\\bin"},
      {"/", u"\\\\?\\unix\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::u16string w = w32::HostToWindowsPath(c.host);
    EXPECT_EQ(N(w), N(c.windows));
  }
  // The outside form resolves back to the host path within the executable's own folder tree
  // (the way GetModuleFileNameW names it), and nowhere else.
  std::string exe = Real("/proc/self/exe");
  std::string host;
  DWORD err = 0;
  ASSERT_TRUE(w32::ResolveWindowsPath(w32::HostToWindowsPath(exe).c_str(), &host, &err)) << err;
  EXPECT_EQ(host, exe);
  // Resolving is not enough: the same form must also be usable to open the file for reading.
  HANDLE h = CreateFileW(w32::HostToWindowsPath(exe).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  for (const char16_t* outside : {u"\\\\?\\unix\\usr\\bin", u"\\\\?\\unix\\etc\\shadow", u"\\\\?\\unix\\"}) {
    SCOPED_TRACE(N(outside));
    EXPECT_FALSE(w32::ResolveWindowsPath(outside, &host, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // The path starts inside the permitted folder and climbs out with "..", so a check of the prefix
  // alone would let it through. It has to be judged after the ".." is applied.
  std::u16string above = w32::HostToWindowsPath(exe.substr(0, exe.rfind('/'))) + u"\\..\\CMakeCache.txt";
  EXPECT_FALSE(w32::ResolveWindowsPath(above.c_str(), &host, &err));
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The mapping belongs to the whole process, and SetUp() does not remove N:, so it is taken away
  // here.
  OrvikRemoveDrive(u'N');
}

TEST_F(FileTest, RelativePathsFollowTheCurrentFolder) {
  fs::create_directories(Host("Program Files/Quolvex"));
  // The current folder belongs to the process, not to the test; it is saved here and put back at
  // the end so that later tests start from the same place.
  WCHAR saved[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Win("program files").c_str()));
  WCHAR buf[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
  // The current folder keeps the case it was set with, "program files", although the folder on the
  // host is "Program Files".
  EXPECT_EQ(N(buf), N(win_ + u"\\program files"));
  // A path with a drive letter but no separator starts from that drive's current folder:
  // "c:rel.txt" lands in program files, while D: has none set and starts at its root. A leading
  // separator alone means the root of the current drive. A trailing separator is kept, and ".."
  // stops at the root, so "C:\x\..\..\y\" gives "C:\y\".
  struct {
    const char16_t* in;
    std::u16string full;
  } cases[] = {
      {u"Quolvex\\a.txt", win_ + u"\\program files\\Quolvex\\a.txt"},
      {u"..\\b.txt", win_ + u"\\b.txt"},
      {u"\\root.txt", u"C:\\root.txt"},
      {u"c:rel.txt", win_ + u"\\program files\\rel.txt"},
      {u"D:rel.txt", u"D:\\rel.txt"},
      {u"c:", win_ + u"\\program files"},
      {u"D:", u"D:\\"},
      {u"C:\\x\\..\\..\\y\\", u"C:\\y\\"},
      {u"C:/a/./b//c", u"C:\\a\\b\\c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.in));
    LPWSTR part = nullptr;
    DWORD n = GetFullPathNameW(c.in, MAX_PATH, buf, &part);
    // On success the count leaves out the terminator, so it equals the length of the text.
    ASSERT_EQ(n, c.full.size());
    EXPECT_EQ(N(buf), N(c.full));
    // The pointer names the last component inside buf. With a trailing separator there is no such
    // component and it must be null.
    if (c.full.back() == u'\\') EXPECT_EQ(part, nullptr);
    else EXPECT_EQ(N(part), N(c.full.substr(c.full.rfind(u'\\') + 1)));
  }
  std::string host;
  DWORD err;
  // The resolver starts from the same current folder, but its host path carries the stored case of
  // both components.
  ASSERT_TRUE(w32::ResolveWindowsPath(u"quolvex", &host, &err));
  EXPECT_EQ(host, Host("Program Files/Quolvex"));
  EXPECT_FALSE(SetCurrentDirectoryW(Win("missing").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(SetCurrentDirectoryW(saved));
}

TEST_F(FileTest, FullPathSizeRules) {
  std::u16string full = u"C:\\abc\\def";
  WCHAR buf[32];
  std::fill(std::begin(buf), std::end(buf), u'#');
  // The text is 10 characters long. Size 0 and size 10 both return 11, the room needed with the
  // terminator, and size 11 succeeds and returns 10. A caller can tell the two outcomes apart by
  // comparing the result with the size it passed.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\def", 0, nullptr, nullptr), full.size() + 1);
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\def", static_cast<DWORD>(full.size()), buf, nullptr), full.size() + 1);
  EXPECT_EQ(buf[0], u'#');  // untouched
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\def", static_cast<DWORD>(full.size() + 1), buf, nullptr), full.size());
  EXPECT_EQ(N(buf), N(full));
}

// ---------------------------------------------------------------------------------------------

struct DispositionCase {
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD error;  // last error after the call
  const char* content_after;  // host content after open + close, nullptr = no file
};

// Runs each disposition once on a missing and once on an existing file. The existing one holds
// "old", so its content afterwards shows whether the open kept or emptied it.
TEST_F(FileTest, CreationDispositions) {
  const DispositionCase cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " new"));
    // Each row has a name of its own, so no row finds a file left by another.
    std::string rel = "d" + std::to_string(i++);
    if (c.exists) WriteHost(Host(rel), "old");
    HANDLE h = CreateFileW(Win(rel).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
    // Taken at once, before another call can replace it. It matters on success too: CREATE_ALWAYS
    // and OPEN_ALWAYS report ERROR_ALREADY_EXISTS with a valid handle, and a plain success must
    // clear the error left by the failed row before it.
    DWORD err = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(err, c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content_after) EXPECT_EQ(ReadHost(Host(rel)), c.content_after);
    else EXPECT_FALSE(fs::exists(Host(rel)));
  }
  // Zero is no disposition, so the call fails on its parameters and not on the missing file.
  EXPECT_EQ(CreateFileW(Win("x").c_str(), GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A missing folder gives ERROR_PATH_NOT_FOUND, where a missing file in an existing folder gave
  // ERROR_FILE_NOT_FOUND in the table above.
  EXPECT_EQ(CreateFileW(Win("missing\\x").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Access and share mode of two opens of one file, in the order they are made. The first is
// expected to succeed in every row; only the second may be refused.
struct ShareCase {
  DWORD access1, share1, access2, share2;
  bool second_opens;
};

TEST_F(FileTest, ShareModesBetweenOpens) {
  const DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  // The check runs both ways: the first open must share what the second asks for, and the second
  // must share what the first already has. In the fourth row the writer shares reading, but the
  // reader does not share writing and is refused; the fifth row adds FILE_SHARE_WRITE to the
  // reader and passes.
  const ShareCase cases[] = {
      {R, 0, R, SR | SW, false},            // share mode 0 refuses everyone
      {R, SR, R, SR, true},                 // readers sharing reading
      {R, SR, Wr, SR | SW, false},          // the first does not share writing
      {Wr, SR, R, SR, false},               // the second does not share the first's writing
      {Wr, SR, R, SR | SW, true},
      {R | Wr, SR | SW, R | Wr, SR | SW, true},
      {0, 0, R | Wr, 0, true},              // opens without data access do not take part
      {R | Wr, 0, 0, 0, true},
      {R, SR, DELETE, SR | SW, false},      // deletion not shared
      {R, SR | FILE_SHARE_DELETE, DELETE, SR | SW, true},
  };
  WriteHost(Host("shared.txt"), "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    HANDLE a = CreateFileW(Win("shared.txt").c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = CreateFileW(Win("shared.txt").c_str(), c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    else CloseHandle(b);
    // The first handle is closed in each round, since its share mode would otherwise carry over
    // into the next row.
    CloseHandle(a);
  }
  // Closing the last handle lifts the restriction.
  HANDLE c = CreateFileW(Win("shared.txt").c_str(), R | Wr, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  CloseHandle(c);
}

TEST_F(FileTest, DeletionAndRenamingRespectShareDelete) {
  WriteHost(Host("busy.txt"), "x");
  // The handle shares reading but not deletion. Deleting and renaming both need deletion shared,
  // so both fail and the file stays where it is.
  HANDLE h = CreateFileW(Win("busy.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(Win("busy.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(Win("busy.txt").c_str(), Win("moved.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(fs::exists(Host("busy.txt")));
  CloseHandle(h);
  h = CreateFileW(Win("busy.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // With deletion shared the call succeeds while the handle is still open. The host is looked at
  // only after that handle is closed.
  EXPECT_TRUE(DeleteFileW(Win("busy.txt").c_str()));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(Host("busy.txt")));
}

// A file's share restrictions last as long as any handle of the process that set them, in the
// process and for other processes, however many handles there were.
TEST_F(FileTest, ShareModesLastAsLongAsAnyHandle) {
  WriteHost(Host("many.txt"), "x");
  // Event names are visible to other processes, so the process id and the test's name keep runs
  // that overlap from using each other's events.
  std::string ready = "files-many-ready-" + name_ + std::to_string(getpid());
  std::string done = "files-many-done-" + name_ + std::to_string(getpid());
  HANDLE ev_ready = CreateEventW(nullptr, TRUE, FALSE, W(ready).c_str());
  HANDLE ev_done = CreateEventW(nullptr, TRUE, TRUE, W(done).c_str());  // the child may leave at once
  // Starts another process that tries to open the file, and takes exit code 0 to mean that it
  // could. A failed start counts as "could not open".
  auto child_opens = [&] {
    int pid = orvik::test::SpawnChild("files_child", {"hold", N(Win("many.txt")), "3", ready, done});
    return pid > 0 && orvik::test::WaitChild(pid) == 0;
  };
  std::vector<HANDLE> held;
  for (int i = 0; i < 50; ++i) {
    HANDLE h = CreateFileW(Win("many.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
    held.push_back(h);
  }
  // Closing one of 50 handles, and then all but one, must leave the restriction as it was. A layer
  // that dropped the restriction at the first close would fail at 49.
  for (size_t keep : {size_t(49), size_t(1)}) {
    while (held.size() > keep) {
      CloseHandle(held.back());
      held.pop_back();
    }
    SCOPED_TRACE(keep);
    // Asks to write while sharing everything the readers need, so the refusal can only come from
    // the readers not sharing writing.
    HANDLE w = CreateFileW(Win("many.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(child_opens());
  }
  // Only this last close frees the file, after which both this process and a child must be able to
  // open it.
  CloseHandle(held.back());
  held.clear();
  HANDLE w = CreateFileW(Win("many.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  EXPECT_TRUE(child_opens());
  CloseHandle(ev_ready);
  CloseHandle(ev_done);
}

TEST_F(FileTest, ShareModesAcrossProcesses) {
  WriteHost(Host("held.txt"), "x");
  std::string ready = "files-ready-" + name_ + std::to_string(getpid());
  std::string done = "files-done-" + name_ + std::to_string(getpid());
  HANDLE ev_ready = CreateEventW(nullptr, TRUE, FALSE, W(ready).c_str());
  // Starts unsignalled, unlike in the test above, so that the child keeps its handle until this
  // test lets it go.
  HANDLE ev_done = CreateEventW(nullptr, TRUE, FALSE, W(done).c_str());
  int pid = orvik::test::SpawnChild("files_child", {"hold", N(Win("held.txt")), "0", ready, done});
  ASSERT_GT(pid, 0);
  // Without this wait the open below could come before the child's and succeed. The limit of 20
  // seconds keeps a child that fails to start from hanging the test.
  ASSERT_EQ(WaitForSingleObject(ev_ready, 20000), WAIT_OBJECT_0);
  HANDLE h = CreateFileW(Win("held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(Win("held.txt").c_str()));
  // The child has to be released before it is waited for, or both would wait for each other.
  SetEvent(ev_done);
  EXPECT_EQ(orvik::test::WaitChild(pid), 0);
  // The child's open ended with the child.
  h = CreateFileW(Win("held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  CloseHandle(ev_ready);
  CloseHandle(ev_done);
}

TEST_F(FileTest, ReadOnlyFilesRefuseDeletionAndWriting) {
  WriteHost(Host("ro.txt"), "keep");
  ASSERT_TRUE(SetFileAttributesW(Win("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat(Host("ro.txt").c_str(), &st), 0);
  // The read-only attribute is kept as a host mode without any write bit, so host programs see it
  // too.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Setting attributes replaces the whole set: the archive bit of a fresh file is gone and only
  // READONLY is left.
  EXPECT_EQ(GetFileAttributesW(Win("ro.txt").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(Win("ro.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // CREATE_ALWAYS is tried as well because it would empty the file. The later read of "keep" shows
  // that the refusal came before any truncation.
  for (DWORD disposition : {static_cast<DWORD>(OPEN_EXISTING), static_cast<DWORD>(CREATE_ALWAYS)}) {
    EXPECT_EQ(CreateFileW(Win("ro.txt").c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  HANDLE h = CreateFileW(Win("ro.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ReadHost(Host("ro.txt")), "keep");
  // NORMAL clears the read-only bit, and the deletion refused above then succeeds.
  ASSERT_TRUE(SetFileAttributesW(Win("ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(Win("ro.txt").c_str()));
  EXPECT_FALSE(fs::exists(Host("ro.txt")));
}

TEST_F(FileTest, AttributesRoundTrip) {
  // What is set and what is read back differ in three ways. A folder always adds DIRECTORY, bits
  // that cannot be set are dropped, and NORMAL stands for "no other bit" and so gives way to
  // DIRECTORY on a folder.
  struct {
    DWORD set;
    DWORD read_back;
    bool folder;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, false},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, false},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN, false},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, false},
      {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY,
       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY, false},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_COMPRESSED, FILE_ATTRIBUTE_NORMAL, false},  // not settable
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, true},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, true},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.set << (c.folder ? " folder" : " file"));
    std::string rel = "a" + std::to_string(i++);
    if (c.folder) fs::create_directories(Host(rel));
    else WriteHost(Host(rel), "x");
    // A fresh file is ARCHIVE, a fresh folder DIRECTORY only.
    EXPECT_EQ(GetFileAttributesW(Win(rel).c_str()),
              c.folder ? static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY) : static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetFileAttributesW(Win(rel).c_str(), c.set));
    EXPECT_EQ(GetFileAttributesW(Win(rel).c_str()), c.read_back);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Both query calls must agree, so the extended form is checked against the same value.
    ASSERT_TRUE(GetFileAttributesExW(Win(rel).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, c.read_back);
    // Clears a read-only bit so that the entry does not stand in the way of later removal.
    SetFileAttributesW(Win(rel).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // The kept bits are in user.DOSATTRIB as hex text.
  WriteHost(Host("x.txt"), "x");
  ASSERT_TRUE(SetFileAttributesW(Win("x.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  char buf[32] = {};
  // One byte is held back so that the zeroed buffer stays terminated; the attribute itself is read
  // as plain bytes. HIDDEN is 0x2 and ARCHIVE 0x20, together 0x22.
  ASSERT_GT(getxattr(Host("x.txt").c_str(), "user.DOSATTRIB", buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "0x22");
  EXPECT_EQ(GetFileAttributesW(Win("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing file and a missing folder on the way to it give different errors.
  EXPECT_EQ(GetFileAttributesW(Win("missing\\deeper").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// Recreating a hidden file succeeds only when the caller names the hidden attribute again, so a
// program cannot clear it by accident. The file recreated here also gets the archive bit, which
// the caller did not ask for.
TEST_F(FileTest, CreateAlwaysRefusesToDropHiddenOrSystem) {
  WriteHost(Host("h.txt"), "x");
  ASSERT_TRUE(SetFileAttributesW(Win("h.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(CreateFileW(Win("h.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE h = CreateFileW(Win("h.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(Win("h.txt").c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE h = CreateFileW(Win("rw.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Position 6 is the "w" of "hello world". Only 5 bytes are left, so the read of 16 succeeds with
  // a count of 5.
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(n, 0u);
  // The file has 11 bytes, and three before the end is position 8.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 8u);
  // The two halves form one 64-bit distance: a high part of -1 with a low part of -20 is -20. From
  // position 8 that leads to -12, which is refused.
  LONG high = -1;
  EXPECT_EQ(SetFilePointer(h, -20, &high, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  LARGE_INTEGER pos{}, to{};
  to.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
  // Cuts the file at the current position, 5, and leaves "hello".
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts at a value other than zero, so the check shows that the call really wrote the high
  // part.
  DWORD size_high = 7;
  EXPECT_EQ(GetFileSize(h, &size_high), 5u);
  EXPECT_EQ(size_high, 0u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
  // 2001-01-01 00:00:00 UTC as a FILETIME.
  FILETIME when;
  when.dwLowDateTime = 0xC89DC000u;
  when.dwHighDateTime = 0x01C07385u;
  // The two halves make 126227808000000000 units of 100 nanoseconds since 1601, or 12622780800
  // seconds. Less the 11644473600 seconds between 1601 and 1970 that is 978307200, the host time
  // checked below.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
  FILETIME written{};
  ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
  EXPECT_EQ(written.dwHighDateTime, when.dwHighDateTime);
  EXPECT_EQ(written.dwLowDateTime, when.dwLowDateTime);
  struct stat st;
  ASSERT_EQ(stat(Host("rw.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 978307200);
  CloseHandle(h);
  EXPECT_EQ(ReadHost(Host("rw.bin")), "hello");
  // A handle without the access asked for.
  h = CreateFileW(Win("rw.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Changing times needs its own access right, and a handle opened only for reading does not have
  // it.
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  // The handle was closed on the line before, so its value must no longer be accepted.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FileTest, OverlappedRequestsCompleteAtOnce) {
  HANDLE h = CreateFileW(Win("ov.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov = {};
  // Writing at offset 4 of an empty file leaves a gap: bytes 0 to 3 read as zero, "abcd" follows,
  // and the file is 8 bytes long.
  ov.Offset = 4;
  ov.hEvent = ev;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &ov));
  // The request is already complete when the call returns: Internal holds the status, InternalHigh
  // the byte count, and the event is signalled.
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 4u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The event needs a manual reset; without it the second wait would succeed on the signal of the
  // write.
  ResetEvent(ev);
  char buf[8] = {};
  OVERLAPPED rd = {};
  rd.Offset = 2;
  rd.hEvent = ev;
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, &rd));
  EXPECT_EQ(n, 6u);
  // From offset 2 the read gives two zeros of the gap and "abcd", 6 bytes of the 8 asked for. The
  // length is passed explicitly because the text begins with zero bytes.
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0abcd", 6));
  EXPECT_EQ(rd.InternalHigh, 6u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  OVERLAPPED eof = {};
  // Offset 100 is past the 8 bytes of the file. A request with an offset fails there with
  // ERROR_HANDLE_EOF, while a plain read at the end succeeds with a count of 0.
  eof.Offset = 100;
  EXPECT_FALSE(ReadFile(h, buf, 8, &n, &eof));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(eof.Internal, static_cast<ULONG_PTR>(ERROR_HANDLE_EOF));
  CloseHandle(ev);
  CloseHandle(h);
}

TEST_F(FileTest, FoldersAndTheirRules) {
  EXPECT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(Win("no\\parent").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  WriteHost(Host("dir/f.txt"), "x");
  // The folder is given in another case, and the error shows that it was found and refused because
  // it still holds f.txt.
  EXPECT_FALSE(RemoveDirectoryW(Win("DIR").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // The calls keep to their kind: removing a file as a folder gives ERROR_DIRECTORY, and deleting
  // a folder as a file ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(Win("dir\\f.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(Win("dir").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(Win("dir").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and here a trailing separator is
  // accepted. The same separator after a file name is refused further down with
  // ERROR_INVALID_NAME.
  HANDLE h = CreateFileW(Win("dir\\").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(Win("dir\\f.txt\\").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  // The file has to go first, as the folder can be removed only when it is empty.
  EXPECT_TRUE(DeleteFileW(Win("dir\\f.txt").c_str()));
  EXPECT_TRUE(RemoveDirectoryW(Win("dir").c_str()));
  EXPECT_FALSE(fs::exists(Host("dir")));
  EXPECT_FALSE(RemoveDirectoryW(u"C:\\"));
}

TEST_F(FileTest, CopyAndMove) {
  WriteHost(Host("src.txt"), "source");
  WriteHost(Host("dst.txt"), "old");
  // TRUE as the last argument means that an existing target makes the copy fail, and its content
  // must then be untouched.
  EXPECT_FALSE(CopyFileW(Win("src.txt").c_str(), Win("dst.txt").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadHost(Host("dst.txt")), "old");
  EXPECT_TRUE(CopyFileW(Win("src.txt").c_str(), Win("dst.txt").c_str(), FALSE));
  EXPECT_EQ(ReadHost(Host("dst.txt")), "source");
  ASSERT_TRUE(SetFileAttributesW(Win("src.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(CopyFileW(Win("src.txt").c_str(), Win("copy.txt").c_str(), TRUE));
  // The copy takes over the source's attributes and gains the archive bit, although the source no
  // longer has it.
  EXPECT_EQ(GetFileAttributesW(Win("copy.txt").c_str()),
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  // A read-only target is not overwritten.
  EXPECT_FALSE(CopyFileW(Win("dst.txt").c_str(), Win("copy.txt").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(Win("none.txt").c_str(), Win("x.txt").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  WriteHost(Host("m1.txt"), "one");
  WriteHost(Host("m2.txt"), "two");
  // Without MOVEFILE_REPLACE_EXISTING an existing target blocks the move. The error is
  // ERROR_ALREADY_EXISTS, not the ERROR_FILE_EXISTS that the copy gives.
  EXPECT_FALSE(MoveFileExW(Win("m1.txt").c_str(), Win("m2.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(Win("m1.txt").c_str(), Win("m2.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadHost(Host("m2.txt")), "one");
  EXPECT_FALSE(fs::exists(Host("m1.txt")));
  // The target folds to the source itself, so it must not count as an existing file. The host then
  // has only the new spelling.
  EXPECT_TRUE(MoveFileW(Win("m2.txt").c_str(), Win("M2.TXT").c_str()));  // a change of case only
  EXPECT_TRUE(fs::exists(Host("M2.TXT")));
  EXPECT_FALSE(fs::exists(Host("m2.txt")));
  // The move goes to another drive and so into another host folder; the content has to arrive
  // there.
  EXPECT_TRUE(MoveFileW(Win("M2.TXT").c_str(), u"D:\\moved.txt"));
  EXPECT_EQ(ReadHost(orvik::test::TestRoot() + "/drive_d/moved.txt"), "one");
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> FindAll(const std::u16string& pattern, DWORD* error) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled in the first entry, so it is stored before the next one is
  // fetched. The last error is read before FindClose, which could change it.
  do names.push_back(N(fd.cFileName));
  while (FindNextFileW(h, &fd));
  *error = GetLastError();
  FindClose(h);
  return names;
}

TEST_F(FileTest, WildcardTable) {
  for (const char* f : {"qx123.bak", "QX1.BAK", "qx1234.bak", "qxab.bak", "qxab.bak.old", "readme", "Read.me", "a.b.c",
                        "noext"})
    WriteHost(Host(f), "x");
  fs::create_directories(Host("sub"));
  struct {
    const char* mask;
    std::vector<std::string> expected;  // in listing order
  } cases[] = {
      {"*", {".", "..", "a.b.c", "noext", "QX1.BAK", "qx123.bak", "qx1234.bak", "qxab.bak", "qxab.bak.old", "Read.me",
             "readme", "sub"}},
      {"*.*", {".", "..", "a.b.c", "noext", "QX1.BAK", "qx123.bak", "qx1234.bak", "qxab.bak", "qxab.bak.old",
               "Read.me", "readme", "sub"}},
      {"qx???.bak", {"QX1.BAK", "qx123.bak", "qxab.bak"}},
      {"QX???.BAK", {"QX1.BAK", "qx123.bak", "qxab.bak"}},
      {"*.bak", {"QX1.BAK", "qx123.bak", "qx1234.bak", "qxab.bak"}},
      {"*.", {".", "..", "noext", "readme", "sub"}},
      {"read*", {"Read.me", "readme"}},
      {"*.ME", {"Read.me"}},
      {"no?xt", {"noext"}},
      {"?.b.c", {"a.b.c"}},
      {"qx*.bak.*", {"QX1.BAK", "qx123.bak", "qx1234.bak", "qxab.bak", "qxab.bak.old"}},
      {"readme.*", {"readme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    DWORD err = 0;
    std::vector<std::string> got = FindAll(Win(c.mask), &err);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  }
  DWORD err = 0;
  // A pattern that matches nothing and a folder that does not exist are told apart by the error.
  EXPECT_TRUE(FindAll(Win("zzz*"), &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FindAll(Win("nowhere\\*.*"), &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A name without wildcards finds that entry, in its stored case.
  EXPECT_EQ(FindAll(Win("README"), &err), std::vector<std::string>{"readme"});
  // A drive root lists no "." or "..", also when written with a doubled separator.
  std::vector<std::string> root = FindAll(u"C:\\\\*.*", &err);
  // Finding this test's folder exactly once shows that the doubled separator still led to the root
  // and that the missing "." is not just an empty listing.
  EXPECT_EQ(std::count(root.begin(), root.end(), "."), 0);
  EXPECT_EQ(std::count(root.begin(), root.end(), name_), 1);
}

TEST_F(FileTest, FindDataDescribesEntries) {
  WriteHost(Host("sized.bin"), std::string(1234, 'z'));
  SetFileAttributesW(Win("sized.bin").c_str(), FILE_ATTRIBUTE_HIDDEN);
  WIN32_FIND_DATAW fd;
  // Only sized.bin begins with "s", so the next call must end the search.
  HANDLE h = FindFirstFileW(Win("s*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(N(fd.cFileName), "sized.bin");
  EXPECT_EQ(fd.nFileSizeLow, 1234u);
  EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  // Files have no separate short name here, so the field is left empty.
  EXPECT_EQ(fd.cAlternateFileName[0], 0);
  EXPECT_FALSE(FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  // The search handle is gone after the first close, and a second one must report failure.
  EXPECT_FALSE(FindClose(h));
  WIN32_FIND_DATAA fa;
  h = FindFirstFileA(N(Win("S*.BIN")).c_str(), &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fa.cFileName, "sized.bin");
  FindClose(h);
}

TEST_F(FileTest, ShortPathsAreTheLongPathsThatExist) {
  WriteHost(Host("Program Files/Long Name File.txt"), "x");
  std::u16string path = Win("Program Files\\Long Name File.txt");
  // Asked with no buffer, the call returns the room needed with the terminator; on success it
  // returns the length without it.
  DWORD need = GetShortPathNameW(path.c_str(), nullptr, 0);
  EXPECT_EQ(need, path.size() + 1);
  std::vector<WCHAR> buf(need, u'#');
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buf.data(), need - 1), need);  // too small: untouched
  EXPECT_EQ(buf[0], u'#');
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buf.data(), need), path.size());
  EXPECT_EQ(N(buf.data()), N(path));
  // In place, as callers may do.
  std::vector<WCHAR> same(path.begin(), path.end());
  // The extra zeros terminate the path and give the call room, as the same buffer is both input
  // and output here.
  same.resize(300, 0);
  EXPECT_EQ(GetShortPathNameW(same.data(), same.data(), 300), path.size());
  EXPECT_EQ(N(same.data()), N(path));
  // Unlike resolving, this call requires the last component to exist as well.
  EXPECT_EQ(GetShortPathNameW(Win("Program Files\\nothing.txt").c_str(), buf.data(), need), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetShortPathNameW(Win("nowhere\\nothing.txt").c_str(), buf.data(), need), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FileTest, TextModeAppendWritesCrLf) {
  std::u16string path = Win("Misc.log");
  // The second round has to add to the file the first one left, so the expected content holds
  // both.
  for (int round = 0; round < 2; ++round) {
    FILE* f = _wfopen(path.c_str(), u"at");
    ASSERT_NE(f, nullptr);
    fputs("line one\n", f);
    fprintf(f, "line %d\n", round);
    // Text mode turns each LF into CR LF and does not look at what stands before it, so "raw\r\n"
    // becomes "raw\r\r\n".
    fwrite("raw\r\n", 1, 5, f);
    fclose(f);
  }
  EXPECT_EQ(ReadHost(Host("Misc.log")),
            "line one\r\nline 0\r\nraw\r\r\nline one\r\nline 1\r\nraw\r\r\n");
  // Text-mode reading turns CR LF back into LF and stops at Ctrl+Z.
  WriteHost(Host("in.txt"), "a\r\nb\rc\r\n\x1a" "after");
  // The literal above is split after \x1a because the letters "af" would otherwise be read as more
  // hex digits. A CR without an LF, as between b and c, stays as it is.
  FILE* f = _wfopen(Win("in.txt").c_str(), u"rt");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "a\nb\rc\n");
  // Binary mode writes what it is given; the narrow form takes an ANSI path.
  FILE* b = nullptr;
  ASSERT_EQ(fopen_s(&b, N(Win("bin.dat")).c_str(), "ab"), 0);
  fputs("x\ny\n", b);
  fclose(b);
  EXPECT_EQ(ReadHost(Host("bin.dat")), "x\ny\n");
  // Cleared first, so that EINVAL below can only come from the call with the unknown mode.
  errno = 0;
  EXPECT_EQ(_wfopen(path.c_str(), u"q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(_wfopen(Win("none.txt").c_str(), u"r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The stream's open shares reading and writing, not deletion.
  f = _wfopen(path.c_str(), u"a");
  ASSERT_NE(f, nullptr);
  // The stream's handle blocks deletion just as a handle from CreateFileW without
  // FILE_SHARE_DELETE does.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  fclose(f);
}

TEST_F(FileTest, TempFolderSpaceAndErrorMode) {
  WCHAR buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  ASSERT_GT(n, 0u);
  // The returned length leaves out the terminator, so n - 1 is the last character, and the folder
  // must end in a separator.
  EXPECT_EQ(buf[n - 1], u'\\');
  EXPECT_EQ(GetFileAttributesW(buf) & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // A buffer of 2 is too small; the call then returns the size needed, one more than the length
  // before.
  EXPECT_EQ(GetTempPathW(2, buf), n + 1);
  WCHAR name[MAX_PATH];
  // With 0 as the number the call picks one itself and also creates the file, which the attribute
  // query then finds.
  UINT u = GetTempFileNameW(win_.c_str(), u"vta", 0, name);
  ASSERT_NE(u, 0u);
  EXPECT_EQ(GetFileAttributesW(name), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  // A search from the end limited to position 0 is a test for "starts with".
  EXPECT_EQ(N(name).rfind(N(win_) + "\\vta", 0), 0u);
  ULARGE_INTEGER avail{}, total{}, free_total{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &avail, &total, &free_total));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free_total.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(u"Q:\\", &avail, &total, &free_total));
  UINT old = SetErrorMode(SEM_FAILCRITICALERRORS);
  // The call returns the mode in force before it, so this one line checks the new mode and puts
  // the old one back.
  EXPECT_EQ(SetErrorMode(old), static_cast<UINT>(SEM_FAILCRITICALERRORS));
}

// Stands in for the device opener and knows a single name. The handle value is only a mark to
// compare with, so the test does not close it. The null check comes first because a string view
// cannot be built from a null pointer.
HANDLE FakeOpener(const WCHAR* name, DWORD, DWORD, DWORD) {
  return name && std::u16string_view(name) == u"\\\\.\\QXTEST" ? reinterpret_cast<HANDLE>(0x4242) : INVALID_HANDLE_VALUE;
}

TEST_F(FileTest, DeviceNamesGoToTheKernel) {
  // The opener is shared by the whole process, so the one found here is put back at the end.
  w32::DeviceOpener saved = w32::GetDeviceOpener();
  w32::SetDeviceOpener(&FakeOpener);
  EXPECT_EQ(CreateFileW(u"\\\\.\\QXTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            reinterpret_cast<HANDLE>(0x4242));
  // Drive paths in the device namespace stay files.
  WriteHost(Host("dev.txt"), "x");
  // The result has the form \\.\C:\..., which looks like a device. FakeOpener would refuse it, so
  // a valid handle shows that the path did not go there.
  std::u16string p = u"\\\\.\\" + Win("dev.txt");
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Without an opener an unknown device must be reported as not found.
  w32::SetDeviceOpener(nullptr);
  EXPECT_EQ(CreateFileW(u"\\\\.\\QXTEST", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  w32::SetDeviceOpener(saved);
}

// The file exists on the host while the handle is open and disappears with the close, with no call
// to DeleteFileW.
TEST_F(FileTest, DeleteOnClose) {
  HANDLE h = CreateFileW(Win("tmp.txt").c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(Host("tmp.txt")));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(Host("tmp.txt")));
}

// DOS device names never become files: NUL is the null device, the others are devices this
// machine does not have (ERROR_FILE_NOT_FOUND, as Windows reports an absent port).
TEST_F(FileTest, DosDeviceNamesAreDevicesNotFiles) {
  // What a name must turn out to be: the null device, a device that is not there, or an ordinary
  // file.
  enum Kind { kNull, kAbsent, kFile };
  // A name is judged by the part before its first dot, without trailing spaces and in any case:
  // "nul.tar.gz" and "lpt9 .x" are devices, but "my.nul" is not. COM and LPT need exactly one
  // digit from 1 to 9, where the superscript one counts too, so COM0, COM10 and LPT are files.
  struct {
    std::u16string name;  // relative to the test's folder unless absolute
    Kind kind;
  } cases[] = {
      {u"NUL", kNull},          {u"nul", kNull},           {u"Nul.txt", kNull},       {u"nul.tar.gz", kNull},
      {u"nul  .txt", kNull},    {u"NUL. .", kNull},        {u"nul:", kNull},          {u"\\\\.\\NUL", kNull},
      {u"C:\\NUL", kNull},      {u"CON", kAbsent},         {u"con.log", kAbsent},     {u"AUX", kAbsent},
      {u"prn.txt", kAbsent},    {u"COM1", kAbsent},        {u"com9.dat", kAbsent},    {u"LPT1", kAbsent},
      {u"lpt9 .x", kAbsent},    {u"COM\u00B9", kAbsent},   {u"\\\\.\\COM1", kAbsent}, {u"COM0", kFile},
      {u"COM10", kFile},        {u"LPT", kFile},           {u"null", kFile},          {u"nul1.txt", kFile},
      {u"xnul", kFile},         {u"CONx.txt", kFile},      {u"my.nul", kFile},        {u"aux1", kFile},
  };
  for (const auto& c : cases) {
    // Names with a backslash are already complete; the others are placed in the test's folder,
    // which shows that a folder in front does not turn a device into a file.
    std::u16string name = c.name.find(u'\\') != std::u16string::npos ? c.name : win_ + u"\\" + c.name;
    SCOPED_TRACE(N(name));
    // CREATE_ALWAYS would make a file out of any name taken for one, so a device that is missed
    // shows up in the folder afterwards.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD err = GetLastError();
    if (c.kind == kAbsent) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(err, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
      // A device name must not become a folder either.
      EXPECT_FALSE(CreateDirectoryW(name.c_str(), nullptr));
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << err;
    if (c.kind == kNull) {
      // Writes succeed and vanish; reads give the end of the file.
      std::string data(1 << 20, 'x');
      // got starts at 1, so the zero expected below must have been written by the read.
      DWORD put = 0, got = 1;
      EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
      EXPECT_EQ(put, data.size());
      char buf[16];
      EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
      EXPECT_FALSE(CreateDirectoryW(name.c_str(), nullptr));
    }
    CloseHandle(h);
    // Real files are deleted again, so whatever is still in the folder after the loop must come
    // from a device name.
    if (c.kind == kFile) {
      EXPECT_TRUE(DeleteFileW(name.c_str())) << GetLastError();
    }
  }
  // Nothing was left behind as a file or folder, here or at the drive's root.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(host_)) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
  // C:\NUL was opened at the root of the drive, outside the folder just listed, and is checked
  // separately.
  EXPECT_FALSE(fs::exists(c_root_ + "/NUL"));
  // The C runtime's opens go the same way.
  FILE* f = _wfopen((win_ + u"\\nul.log").c_str(), u"w");
  ASSERT_NE(f, nullptr);
  // The write must report success although the data goes nowhere, as a program logging to NUL
  // expects.
  EXPECT_GT(fprintf(f, "discarded\n"), 0);
  fclose(f);
  EXPECT_FALSE(fs::exists(Host("nul.log")));
}

}  // namespace
