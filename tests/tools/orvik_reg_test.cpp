// orvik-reg: the console tool's syntax, output layout, prompts and exit status, and .reg files
// in every format round-tripping every data type.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

// Runs orvik-reg as a child process and checks it from two sides: what it prints and returns, and
// what the registry holds when read back through the Reg* functions in the test process. RunTool
// feeds standard input and collects both output streams over pipes. Each test has its own key
// under SOFTWARE\OrvikRegTool and its own folder, both named after the test; SetUp and TearDown
// delete the key. Open, Create and Get work below that key, and ReadTree takes a snapshot of it,
// so that the state before an export can be compared with the state after an import.
extern char** environ;

using orvik::test::OrvikTest;

namespace {

// The status stays -1 when the tool was not started or did not exit normally.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the built orvik-reg with `args`, feeding `input` on its standard input.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  std::string prog = orvik::test::BuildOut() + "/orvik-reg";
  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int in[2], out[2], err[2];
  Result r;
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // These actions run in the child in the order they were added, so the pipe ends are closed after
  // their copies became 0, 1 and 2. If the child kept in[1] open, its own standard input would
  // never reach the end.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> argv{const_cast<char*>(prog.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop the child's ends: while it held out[1] or err[1] open, the reads below
  // would never see the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // The input is written whole before any output is read, so keep it short; the answers to prompts
  // here are a few bytes.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // Closing gives the tool the end of its input. With an empty input this is the case of a prompt
  // that gets no answer.
  close(in[1]);
  // Both streams are watched together, so a tool that fills one pipe while the other is silent is
  // not left blocked.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, because a closed stream may report it without POLLIN; the read then
      // returns 0 and the stream is finished.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so a finished stream no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each byte becomes one UTF-16 unit, which is right for ASCII only. Names with other characters
// are written as u"" literals in the tests.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The length is given, so zero bytes inside the data are kept.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Holds the raw bytes, terminators included, so a comparison also notices a missing or an extra
// zero at the end of a string.
struct Val {
  DWORD type;
  std::string data;
  bool operator==(const Val& o) const { return type == o.type && data == o.data; }
};
using Tree = std::map<std::string, std::map<std::string, Val>>;  // key path -> value name -> value

// Everything below a key, read through the API (names upper-cased for comparison).
void ReadTree(HKEY k, const std::string& path, Tree* t) {
  // The lookup makes an entry even for a key without values, so empty keys count when two trees
  // are compared.
  auto& vals = (*t)[path];
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    BYTE data[8192];
    // n and size go in as the room available and come back as the length used, so they are set
    // anew in each round.
    DWORD n = 256, size = sizeof data, type = 0;
    // Any error ends the loop, not just the end of the values. Data longer than the 8192 bytes
    // here would end it as well, so test values have to stay below that.
    if (RegEnumValueW(k, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string nm;
    // Names are cut to one char per unit and keep the case in which the registry returns them.
    // Both snapshots of a comparison go through the same conversion.
    for (DWORD j = 0; j < n; ++j) nm.push_back(char(name[j]));
    vals[nm] = Val{type, Bytes(data, size)};
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD n = 256;
    if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub;
    ASSERT_EQ(RegOpenKeyExW(k, name, 0, KEY_READ, &sub), ERROR_SUCCESS);
    std::string nm;
    for (DWORD j = 0; j < n; ++j) nm.push_back(char(name[j]));
    ReadTree(sub, path + "\\" + nm, t);
    RegCloseKey(sub);
  }
}

class OrvikRegTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    sub_ = std::string("SOFTWARE\\OrvikRegTool\\") + info->name();
    key_ = "HKLM\\" + sub_;
    long_key_ = "HKEY_LOCAL_MACHINE\\" + sub_;
    // Removes what a run that was broken off may have left. The result is ignored because the key
    // is usually not there.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(sub_).c_str());
    dir_ = orvik::test::TestRoot() + "/orvik-reg-" + info->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(sub_).c_str()); }

  // The caller closes the key. On failure the test is marked as failed and the handle returned is
  // not usable.
  HKEY Open(const std::string& below = "") {
    HKEY k = nullptr;
    std::string p = sub_ + (below.empty() ? "" : "\\" + below);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(p).c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS) << p;
    return k;
  }
  // Missing keys on the way are made too, so "Sub\\Deep" gives both Sub and Deep. The caller
  // closes the handle.
  HKEY Create(const std::string& below = "") {
    HKEY k = nullptr;
    std::string p = sub_ + (below.empty() ? "" : "\\" + below);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(p).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    return k;
  }
  Val Get(const std::string& name, const std::string& below = "") {
    HKEY k = Open(below);
    BYTE data[4096];
    DWORD size = sizeof data, type = 0;
    // The type 0xffffffff stands for a value that does not exist, and tests compare with it after
    // a deletion. The key itself has to exist, as Open reports a failure otherwise.
    Val v{0xffffffff, ""};
    if (RegQueryValueExW(k, Wide(name).c_str(), nullptr, &type, data, &size) == ERROR_SUCCESS) v = Val{type, Bytes(data, size)};
    RegCloseKey(k);
    return v;
  }
  void ExpectOneLineError(const Result& r) {
    EXPECT_EQ(r.status, 1);
    // An empty text must be ruled out first: find would give npos, which equals size() - 1 for
    // size 0, and the next check would pass.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }

  // Gives a folder a registry of its own, as orvik-setup does first (the tool refuses a folder
  // without one).
  void MakeRoot(const std::string& folder) {
    // The root is a setting of the whole process. It is switched for the creation of the key and
    // set back afterwards, because the other helpers work on the test root.
    OrvikSetRoot(folder.c_str());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    OrvikSetRoot(orvik::test::TestRoot().c_str());
  }

  std::string sub_, key_, long_key_, dir_;
};

// No temporary file of an export is left in the folder.
bool NoExportTemporary(const std::string& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().find("orvik-reg-tmp") != std::string::npos) return false;
  return true;
}

// Adds no terminator. Where the registry should hold one, the tests append two zero bytes or write
// \0 into the literal with an explicit length.
std::string U16(const std::u16string& s) { return Bytes(s.data(), s.size() * 2); }

TEST_F(OrvikRegTest, AddThenQueryEveryType) {
  DWORD dw31 = 0x1f, dw42 = 42;
  // One more than 32 bits can hold, so a tool that cut the number would store 0.
  ULONGLONG qw = 0x100000000ull;
  struct Case {
    std::vector<std::string> args;  // after "add KEY"
    // The columns are parted by four blanks. A value without data, like None, still has the blanks
    // after its type.
    std::string query_line;         // the value's line in `query`
    // String types are stored with their terminator, and REG_MULTI_SZ with one more: a\0bc\0d
    // gives the eight units a, 0, b, c, 0, d, 0, 0.
    Val stored;
  } cases[] = {
      {{"/v", "Str", "/d", "hello world"}, "    Str    REG_SZ    hello world", {REG_SZ, U16(u"hello world") + std::string(2, '\0')}},
      {{"/v", "Exp", "/t", "REG_EXPAND_SZ", "/d", "%SystemRoot%\\x"},
       "    Exp    REG_EXPAND_SZ    %SystemRoot%\\x",
       {REG_EXPAND_SZ, U16(u"%SystemRoot%\\x") + std::string(2, '\0')}},
      {{"/v", "Hex", "/t", "reg_dword", "/d", "0x1F"}, "    Hex    REG_DWORD    0x1f", {REG_DWORD, Bytes(&dw31, 4)}},
      {{"/v", "Dec", "/t", "REG_DWORD", "/d", "42"}, "    Dec    REG_DWORD    0x2a", {REG_DWORD, Bytes(&dw42, 4)}},
      {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x100000000"}, "    Q    REG_QWORD    0x100000000", {REG_QWORD, Bytes(&qw, 8)}},
      {{"/v", "Bin", "/t", "REG_BINARY", "/d", "0102ff"}, "    Bin    REG_BINARY    0102FF", {REG_BINARY, "\x01\x02\xff"}},
      {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0bc\\0d"},
       "    Multi    REG_MULTI_SZ    a\\0bc\\0d",
       {REG_MULTI_SZ, U16(std::u16string(u"a\0bc\0d\0\0", 8))}},
      {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "x#y"},
       "    Sep    REG_MULTI_SZ    x\\0y",
       {REG_MULTI_SZ, U16(std::u16string(u"x\0y\0\0", 5))}},
      {{"/v", "None", "/t", "REG_NONE"}, "    None    REG_NONE    ", {REG_NONE, ""}},
      {{"/ve", "/d", "default text"}, "    (Default)    REG_SZ    default text", {REG_SZ, U16(u"default text") + std::string(2, '\0')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query_line);
    std::vector<std::string> args{"add", key_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // /f suppresses the question about an existing value, which nobody would answer here.
    args.push_back("/f");
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The operation completed successfully.\n");
    // /ve names the default value and has no name after it, so args[1] would be "/d" in that case.
    std::string name = c.args[0] == "/ve" ? "" : c.args[1];
    EXPECT_EQ(Get(name), c.stored);
    // The default value is asked for with the short HKLM and the others with the long root name.
    // The output below has the long form either way.
    Result q = RunTool(name.empty() ? std::vector<std::string>{"query", key_, "/ve"}
                                : std::vector<std::string>{"query", long_key_, "/v", name});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "\nHKEY_LOCAL_MACHINE\\" + sub_ + "\n" + c.query_line + "\n\n");
  }
}

TEST_F(OrvikRegTest, QueryLayout) {
  HKEY k = Create();
  DWORD one = 1;
  // The size is in bytes and includes the terminator: three characters and a zero are 4 units, so
  // 8 bytes.
  RegSetValueExW(k, u"Alpha", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x y"), 8);
  RegSetValueExW(k, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(k);
  HKEY s = Create("Sub\\Deep");
  RegSetValueExW(s, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"d"), 4);
  RegCloseKey(s);
  RegCloseKey(Create("Other"));
  std::string base = "HKEY_LOCAL_MACHINE\\" + sub_;
  Result r = RunTool({"query", key_});
  EXPECT_EQ(r.status, 0);
  // Values come first, then a blank line and the direct subkeys. Other stands before Sub although
  // it was created later, and Deep is missing because it lies a level lower.
  EXPECT_EQ(r.out, "\n" + base + "\n    Alpha    REG_SZ    x y\n    Count    REG_DWORD    0x1\n\n" + base + "\\Other\n" +
                       base + "\\Sub\n");
  r = RunTool({"query", key_, "/s"});
  EXPECT_EQ(r.status, 0);
  // With /s each key is a block of its own, headed by its full path, and a key without values
  // shows just that heading.
  EXPECT_EQ(r.out, "\n" + base + "\n    Alpha    REG_SZ    x y\n    Count    REG_DWORD    0x1\n\n" + base + "\\Other\n\n" +
                       base + "\\Sub\n\n" + base + "\\Sub\\Deep\n    (Default)    REG_SZ    d\n\n");
  // The default value of a key that has none.
  r = RunTool({"query", key_ + "\\Other", "/ve"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n" + base + "\\Other\n    (Default)    REG_SZ    (value not set)\n\n");
  // The value is stored as Count, so the search has to ignore case. With /s the output ends with a
  // tally instead of a list of subkeys.
  r = RunTool({"query", key_, "/v", "count", "/s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n" + base + "\n    Count    REG_DWORD    0x1\n\nEnd of search: 1 match(es) found.\n");
}

TEST_F(OrvikRegTest, ErrorsGiveOneLineAndStatusOne) {
  // The key has to exist so that the cases below fail for their own reason and not for a missing
  // key.
  RegCloseKey(Create());
  struct Case {
    // "KEY" stands for the test's own key and is replaced in the loop. Among the bad data,
    // 0x100000000 is one more than a REG_DWORD can hold, and abc has an odd number of digits and
    // so is not whole bytes.
    std::vector<std::string> args;
    std::string message_start;
  } cases[] = {
      {{}, "ERROR: Invalid syntax."},
      {{"frobnicate", "HKLM\\x"}, "ERROR: Invalid syntax. \"frobnicate\" is not an operation."},
      {{"query"}, "ERROR: Invalid syntax."},
      {{"query", "HKXX\\Software"}, "ERROR: Invalid key name."},
      {{"query", "HKLM\\SOFTWARE\\OrvikRegTool\\NoSuchKey"}, "ERROR: The system was unable to find"},
      {{"query", "KEY", "/v", "missing"}, "ERROR: The system was unable to find"},
      {{"query", "KEY", "/v", "a", "/ve"}, "ERROR: Invalid syntax."},
      {{"query", "KEY", "/v"}, "ERROR: Invalid syntax."},
      {{"add", "KEY", "/v", "d", "/t", "REG_DWORD", "/d", "12x", "/f"}, "ERROR: Invalid data"},
      {{"add", "KEY", "/v", "d", "/t", "REG_DWORD", "/d", "0x100000000", "/f"}, "ERROR: Invalid data"},
      {{"add", "KEY", "/v", "d", "/t", "REG_BINARY", "/d", "abc", "/f"}, "ERROR: Invalid data"},
      {{"add", "KEY", "/v", "d", "/t", "REG_WHAT", "/d", "1", "/f"}, "ERROR: Invalid type"},
      {{"delete", "KEY", "/v", "missing", "/f"}, "ERROR: The system was unable to find"},
      {{"delete", "HKLM", "/f"}, "ERROR: A root key cannot be deleted."},
      {{"import", "/nonexistent/file.reg"}, "ERROR: Cannot open"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "KEY" ? key_ : a);
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Result r = RunTool(args);
    ExpectOneLineError(r);
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << r.err;
  }
  // Nothing was written by the failed adds.
  EXPECT_EQ(Get("d").type, 0xffffffffu);
}

TEST_F(OrvikRegTest, PromptsUnlessForced) {
  ASSERT_EQ(RunTool({"add", key_, "/v", "V", "/d", "one"}).status, 0);  // new value: no question
  Result r = RunTool({"add", key_, "/v", "V", "/d", "two"}, "n\n");
  // A refused overwrite counts as status 1, so a script can tell that the old value is still
  // there.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Value V exists, overwrite (Yes/No)?"), std::string::npos);
  EXPECT_EQ(Get("V").data, U16(u"one") + std::string(2, '\0'));
  r = RunTool({"add", key_, "/v", "V", "/d", "two"}, "yes\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("V").data, U16(u"two") + std::string(2, '\0'));
  // RunTool closes the pipe without writing, so the tool finds the end of its input where it
  // expects an answer.
  r = RunTool({"add", key_, "/v", "V", "/d", "three"});  // no answer at all: cancelled
  EXPECT_EQ(r.status, 1);
  r = RunTool({"delete", key_, "/v", "V"}, "no\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Get("V").type, REG_SZ);
  // "Y" is taken as agreement just like the "yes" above.
  r = RunTool({"delete", key_, "/v", "V"}, "Y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Get("V").type, 0xffffffffu);
}

TEST_F(OrvikRegTest, DeleteForms) {
  HKEY k = Create();
  DWORD v = 1;
  // The empty name is the key's default value, which /ve and /va have to treat differently.
  for (const char16_t* n : {u"a", u"b", u""}) RegSetValueExW(k, n, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  RegCloseKey(k);
  HKEY s = Create("Child");
  RegSetValueExW(s, u"c", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  RegCloseKey(s);
  // Three reaches of delete follow: /ve takes the default value alone, /va the values of this key
  // but no subkey, and neither option the key with everything below it.
  EXPECT_EQ(RunTool({"delete", key_, "/ve", "/f"}).status, 0);
  EXPECT_EQ(Get("").type, 0xffffffffu);
  EXPECT_EQ(Get("a").type, REG_DWORD);
  EXPECT_EQ(RunTool({"delete", key_, "/va", "/f"}).status, 0);
  EXPECT_EQ(Get("a").type, 0xffffffffu);
  EXPECT_EQ(Get("b").type, 0xffffffffu);
  EXPECT_EQ(Get("c", "Child").type, REG_DWORD);  // /va leaves subkeys alone
  EXPECT_EQ(RunTool({"delete", long_key_, "/f"}).status, 0);
  HKEY gone;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(sub_).c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // The key is already gone, so a second delete is an error and not a quiet success.
  Result r = RunTool({"delete", key_, "/f"});
  ExpectOneLineError(r);
}

TEST_F(OrvikRegTest, RootOptionSelectsAnotherRoot) {
  std::string other = dir_ + "/other-root";
  std::filesystem::create_directories(other);
  // Without a registry in it the folder would be refused, as HelpAndWrongRoots shows.
  MakeRoot(other);
  ASSERT_EQ(RunTool({"--root", other, "add", key_, "/v", "Elsewhere", "/d", "1", "/f"}).status, 0);
  HKEY k;  // not in the test root
  // The test process still works on the test root, so not finding the key here proves that the add
  // went to the other one.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(sub_).c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(other + "/registry.db"));
  // The option is accepted after the operation as well as before it.
  Result r = RunTool({"query", key_, "/v", "Elsewhere", "--root", other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Elsewhere    REG_SZ    1"), std::string::npos);
}

TEST_F(OrvikRegTest, ExportImportRoundTripsEveryType) {
  HKEY k = Create();
  DWORD dw = 0x12345678;
  ULONGLONG qw = 0x0102030405060708ull;
  std::string big(300, '\0');
  // 300 bytes run through all 256 values and then 0 to 43 again, so zero bytes, quotes and line
  // breaks occur in the data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i);
  // Some values do not fit the usual form of their type: NoNul has no terminator, ShortDword has
  // fewer than four bytes, and Custom has a type number without a name. Written as plain quoted
  // text or dword: they would come back changed, so export has to keep type and bytes exactly.
  struct V {
    const char16_t* name;
    DWORD type;
    std::string data;
  } values[] = {
      {u"", REG_SZ, U16(std::u16string(u"the default\0", 12))},
      {u"Plain", REG_SZ, U16(std::u16string(u"C:\\Program Files\\\"quoted\"\0", 27))},
      {u"Name \"with\" \\ chars", REG_SZ, U16(std::u16string(u"x\0", 2))},
      {u"NoNul", REG_SZ, U16(u"abc")},
      {u"Lines", REG_SZ, U16(std::u16string(u"a\r\nb\0", 5))},
      {u"Unicode", REG_SZ, U16(std::u16string(u"\u00e9\u4e2d\0", 3))},
      {u"Expand", REG_EXPAND_SZ, U16(std::u16string(u"%TEMP%\\x\0", 9))},
      {u"Dword", REG_DWORD, Bytes(&dw, 4)},
      {u"Qword", REG_QWORD, Bytes(&qw, 8)},
      {u"Binary", REG_BINARY, big},
      {u"EmptyBinary", REG_BINARY, ""},
      {u"Multi", REG_MULTI_SZ, U16(std::u16string(u"one\0two\0\0", 9))},
      {u"None", REG_NONE, "\x01"},
      {u"Custom", 0x12345, "\xaa\xbb"},
      {u"ShortDword", REG_DWORD, "\x07\x00"},
  };
  for (const V& v : values)
    ASSERT_EQ(RegSetValueExW(k, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()), DWORD(v.data.size())),
              ERROR_SUCCESS);
  RegCloseKey(k);
  HKEY s = Create("Sub\\Deeper");
  RegSetValueExW(s, u"d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4);
  RegCloseKey(s);
  // A key without values has to survive the round trip too; ReadTree records it as an empty entry.
  RegCloseKey(Create("Empty"));

  Tree before;
  k = Open();
  ReadTree(k, "", &before);
  RegCloseKey(k);
  std::string a = dir_ + "/a.reg", b = dir_ + "/b.reg";
  Result r = RunTool({"export", key_, a});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream fa(a, std::ios::binary);
  std::string text_a((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
  // The file starts with the bytes FF FE, the byte-order mark of little-endian UTF-16, and the
  // text follows in that encoding.
  std::string header = "\xff\xfe" + U16(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\");
  ASSERT_EQ(text_a.substr(0, header.size()), header);
  EXPECT_NE(text_a.find(U16(u"\"Dword\"=dword:12345678\r\n")), std::string::npos);
  EXPECT_NE(text_a.find(U16(u"@=\"the default\"\r\n")), std::string::npos);
  // Quotes and backslashes are escaped in the name of a value as they are in its data.
  EXPECT_NE(text_a.find(U16(u"\"Name \\\"with\\\" \\\\ chars\"=\"x\"\r\n")), std::string::npos);
  // The number in parentheses is the type in hexadecimal, b for REG_QWORD. The bytes come lowest
  // first, so 0x0102030405060708 starts with 08.
  EXPECT_NE(text_a.find(U16(u"\"Qword\"=hex(b):08,07,06,05,04,03,02,01\r\n")), std::string::npos);
  // The nine units of one\0two\0\0 give 18 bytes, both closing zeros included.
  EXPECT_NE(text_a.find(U16(u"\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\r\n")),
            std::string::npos);

  // The tree is deleted first, so what is found afterwards can only have come from the import.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(sub_).c_str()), ERROR_SUCCESS);
  r = RunTool({"import", a});
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after;
  k = Open();
  ReadTree(k, "", &after);
  RegCloseKey(k);
  EXPECT_EQ(after, before);
  // Exporting again gives the same file.
  r = RunTool({"export", key_, b, "/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream fb(b, std::ios::binary);
  std::string text_b((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text_b, text_a);
  // An existing file is only overwritten with /y or a yes.
  r = RunTool({"export", key_, b}, "n\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(OrvikRegTest, ImportsEveryTextFormat) {
  std::string key = "HKEY_LOCAL_MACHINE\\" + sub_;
  // Version 5 in UTF-8 (no byte-order mark): strings with escapes, a continued hex line,
  // comments, HKLM spelled short, deletions.
  std::string v5 =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[" + key + "\\A]\r\n"
      "@=\"def\"\r\n"
      "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
      "\"Word\"=dword:0000002a\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
      "\"Gone\"=\"soon\"\r\n"
      "\"Gone\"=-\r\n"
      "\"Caf\xc3\xa9\"=\"\xe4\xb8\xad\"\r\n"
      "\r\n"
      "[HKLM\\" + sub_ + "\\B\\C]\r\n"
      "\"x\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "[" + key + "\\Doomed\\Child]\r\n"
      "\"y\"=dword:1\r\n"
      "[-" + key + "\\Doomed]\r\n"
      "\"ignored\"=dword:1\r\n";
  {
    std::ofstream f(dir_ + "/v5.reg", std::ios::binary);
    f << v5;
  }
  // The lines take effect in file order: Gone is set and then removed, and Doomed\Child is made
  // before its parent is deleted. The value line after the deleted key must not bring that key
  // back.
  Result r = RunTool({"import", dir_ + "/v5.reg"});
  ASSERT_EQ(r.status, 0) << r.err;
  DWORD w = 42, one = 1;
  ULONGLONG q = 1;
  EXPECT_EQ(Get("", "A"), (Val{REG_SZ, U16(std::u16string(u"def\0", 4))}));
  EXPECT_EQ(Get("Path", "A"), (Val{REG_SZ, U16(std::u16string(u"C:\\dir\\\"q\"\0", 11))}));
  EXPECT_EQ(Get("Word", "A"), (Val{REG_DWORD, Bytes(&w, 4)}));
  // A backslash at the end of a hex line continues it, and the blanks before 03 are skipped.
  EXPECT_EQ(Get("Bin", "A"), (Val{REG_BINARY, "\x01\x02\x03\x04"}));
  // In version 5 the bytes of a string type are UTF-16, two per character: 25,00,41,00,25,00 is
  // %A% and 00,00 ends it.
  EXPECT_EQ(Get("Exp", "A"), (Val{REG_EXPAND_SZ, U16(std::u16string(u"%A%\0", 4))}));
  EXPECT_EQ(Get("Gone", "A").type, 0xffffffffu);
  {
    // Get cannot be used here, since Wide turns each byte of a name into a unit of its own and
    // would not produce é.
    HKEY a = Open("A");
    BYTE data[16];
    DWORD size = sizeof data, type = 0;
    EXPECT_EQ(RegQueryValueExW(a, u"Caf\u00e9", nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(Bytes(data, size), U16(std::u16string(u"\u4e2d\0", 2)));
    RegCloseKey(a);
  }
  // The section was headed [HKLM\...], so the short root name works inside a file too.
  EXPECT_EQ(Get("x", "B\\C"), (Val{REG_QWORD, Bytes(&q, 8)}));
  HKEY doomed;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(sub_ + "\\Doomed").c_str(), 0, KEY_READ, &doomed),
            ERROR_FILE_NOT_FOUND);

  // The same format in UTF-16 with its byte-order mark.
  std::u16string v5w = u"Windows Registry Editor Version 5.00\r\n\r\n[" + Wide(key) + u"\\W]\r\n\"n\"=dword:00000001\r\n";
  {
    std::ofstream f(dir_ + "/v5w.reg", std::ios::binary);
    f << "\xff\xfe" << U16(v5w);
  }
  r = RunTool({"import", dir_ + "/v5w.reg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Get("n", "W"), (Val{REG_DWORD, Bytes(&one, 4)}));

  // REGEDIT4: the ANSI code page, string types as ANSI bytes.
  std::string v4 =
      "REGEDIT4\r\n\r\n[" + key + "\\Old]\r\n"
      "\"Word\"=\"caf\xe9\"\r\n"
      "\"Exp\"=hex(2):25,41,25,00\r\n"
      "\"List\"=hex(7):61,00,62,00,00\r\n";
  {
    std::ofstream f(dir_ + "/v4.reg", std::ios::binary);
    f << v4;
  }
  r = RunTool({"import", dir_ + "/v4.reg"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The single byte E9 becomes the one character U+00E9, so the stored text has four characters
  // and a terminator.
  EXPECT_EQ(Get("Word", "Old"), (Val{REG_SZ, U16(std::u16string(u"caf\u00e9\0", 5))}));
  // REGEDIT4 has one byte per character in hex(2), so four bytes in the file become eight in the
  // registry, the same value that version 5 gave for Exp.
  EXPECT_EQ(Get("Exp", "Old"), (Val{REG_EXPAND_SZ, U16(std::u16string(u"%A%\0", 4))}));
  EXPECT_EQ(Get("List", "Old"), (Val{REG_MULTI_SZ, U16(std::u16string(u"a\0b\0\0", 5))}));

  // Not a registry file, and a broken line: clear errors.
  {
    std::ofstream f(dir_ + "/bad.reg", std::ios::binary);
    // The key line is well formed, but there is no header before it, and without a header the
    // format is unknown.
    f << "[HKEY_LOCAL_MACHINE\\X]\r\n";
  }
  r = RunTool({"import", dir_ + "/bad.reg"});
  ExpectOneLineError(r);
  EXPECT_EQ(r.err, "ERROR: The specified file is not a registry file.\n");
  {
    std::ofstream f(dir_ + "/broken.reg", std::ios::binary);
    // Header and key are good here, so the error has to come from the digits zz.
    f << "REGEDIT4\r\n[" << key << "\\Broken]\r\n\"v\"=dword:zz\r\n";
  }
  r = RunTool({"import", dir_ + "/broken.reg"});
  ExpectOneLineError(r);
}

TEST_F(OrvikRegTest, HelpAndWrongRoots) {
  for (const char* help : {"/?", "-h", "--help", "-?"}) {
    SCOPED_TRACE(help);
    Result r = RunTool({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: orvik-reg", 0), 0u) << r.out;
  }
  // A folder without a registry is not a root: refused, and nothing is made in it.
  const std::string typo = dir_ + "/mistyped";
  std::filesystem::create_directories(typo);
  // Covers both spellings of the option, with one operation that reads and one that writes. The
  // writing one matters for the check below, because it would otherwise create a registry in the
  // mistyped folder.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--root", typo, "query", key_},
                                                                 {"--root=" + typo, "add", key_, "/v", "x", "/f"}}) {
    Result r = RunTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: not an Orvik installation root: " + typo + " (run orvik-setup --root " + typo + ")\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(typo));
  Result r = RunTool({"--root", "", "query", key_});
  ExpectOneLineError(r);
  EXPECT_NE(r.err.find("the installation root is empty"), std::string::npos) << r.err;
}

TEST_F(OrvikRegTest, ErrorsNameTheCauseAndCutLongNames) {
  const std::string huge = "HKLM\\SOFTWARE\\" + std::string(100000, 'k');
  for (const char* op : {"query", "export"}) {
    SCOPED_TRACE(op);
    std::vector<std::string> args{op, huge};
    // export needs a target file. Without it the tool would complain about the syntax and not
    // reach the key name.
    if (std::string(op) == "export") args.push_back(dir_ + "/huge.reg");
    Result r = RunTool(args);
    ExpectOneLineError(r);
    // 87 is the Windows code ERROR_INVALID_PARAMETER, so the user gets the cause and not a report
    // of a missing key.
    EXPECT_EQ(r.err.rfind("ERROR: The parameter is incorrect. (error 87)", 0), 0u) << r.err.substr(0, 200);
    // The name alone has 100000 characters, so staying under 300 proves that it is shortened in
    // the message.
    EXPECT_LT(r.err.size(), 300u);
  }
  Result r = RunTool({"add", key_, "/v", "n", "/t", "REG_DWORD", "/d", std::string(5000, '9'), "/f"});
  ExpectOneLineError(r);
  EXPECT_LT(r.err.size(), 300u);
}

TEST_F(OrvikRegTest, ExportWritesOnlyNewOrRegularFiles) {
  HKEY k = Create();
  RegSetValueExW(k, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
  RegCloseKey(k);
  namespace fs = std::filesystem;
  // The target of the symbolic link below. If export wrote through the link, this text would
  // change.
  const std::string kept = dir_ + "/kept.txt";
  { std::ofstream(kept) << "not to be touched"; }
  struct Case {
    const char* name;
    // Returns false when the object cannot be made, which the loop accepts for the device alone.
    std::function<bool(const std::string&)> make;
    fs::file_type type;
  };
  std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, fs::file_type::fifo},
      {"link", [&](const std::string& p) { return symlink(kept.c_str(), p.c_str()) == 0; }, fs::file_type::symlink},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, fs::file_type::directory},
      {"device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; },
       fs::file_type::character},  // a copy of /dev/full (root only)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ + "/" + c.name + ".reg";
    if (!c.make(target)) {
      // Creating a device node needs root. A failure of any other kind of object ends the test
      // here.
      ASSERT_STREQ(c.name, "device") << "cannot make the " << c.name;
      std::printf("not root: the device case is left out\n");
      continue;
    }
    // With /y there is no question to answer, so the refusal comes from the kind of target.
    Result r = RunTool({"export", key_, target, "/y"});
    ExpectOneLineError(r);
    EXPECT_NE(r.err.find("export writes only a new file or over a regular file"), std::string::npos) << r.err;
    // symlink_status looks at the link itself and not at what it points to, so a link replaced by
    // a regular file would be noticed.
    EXPECT_EQ(fs::symlink_status(target).type(), c.type);
    EXPECT_TRUE(NoExportTemporary(dir_));
  }
  std::ifstream in(kept);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not to be touched");

  // Over a regular file: its mode (and, as root, its owner) stay.
  const std::string file = dir_ + "/private.reg";
  { std::ofstream(file) << "old"; }
  // 0600 differs from the 0644 a new file gets below, so a file that was simply created afresh
  // would show up by its mode.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  Result r = RunTool({"export", key_, file, "/y"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // The old text has three bytes, so a larger file proves that the export really replaced it.
  EXPECT_GT(st.st_size, 3);
  // A new file gets the usual mode.
  const std::string fresh = dir_ + "/fresh.reg";
  // The tool inherits this mask, which makes the expected mode certain: 0666 without the bits of
  // 022 is 0644. The old mask is set back before the first check that could leave the test.
  mode_t mask = umask(022);
  r = RunTool({"export", key_, fresh});
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(NoExportTemporary(dir_));
}

TEST_F(OrvikRegTest, ExportOnAFullDiskLeavesTheOldFileAndNoTemporary) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  const std::string mnt = dir_ + "/small";
  std::filesystem::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // The destructor unmounts on each way out of the test, a failed ASSERT included. MNT_DETACH lets
  // this work even while a file there is still open.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  HKEY k = Create();
  std::string big(4000, 'z');
  std::u16string wide(big.begin(), big.end());
  // Each value has 4001 units, so 8002 bytes, and twenty of them make about 160 KB to export, far
  // more than the filled disk can take.
  for (int i = 0; i < 20; ++i) {
    std::u16string name = u"v" + Wide(std::to_string(i));
    RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   DWORD((wide.size() + 1) * 2));
  }
  RegCloseKey(k);
  const std::string target = mnt + "/old.reg";
  { std::ofstream(target) << "old"; }
  {
    std::ofstream fill(mnt + "/filler", std::ios::binary);
    std::string block(4096, '\0');
    // Writes until the stream fails, which happens when the tmpfs is full. old.reg was written
    // before, while there was still room.
    while (fill.write(block.data(), std::streamsize(block.size()))) {
    }
  }
  Result r = RunTool({"export", key_, target, "/y"});
  ExpectOneLineError(r);
  // 112 is the Windows code ERROR_DISK_FULL, so the failed write is reported by its cause.
  EXPECT_NE(r.err.find("There is not enough space on the disk. (error 112)"), std::string::npos) << r.err;
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The old content can survive only if the new text is completed elsewhere before it takes the
  // place of the target. Writing straight into the file would have cut it first.
  EXPECT_EQ(text, "old");
  EXPECT_TRUE(NoExportTemporary(mnt));
}

}  // namespace
