// Processes and sections: command-line rules, program lookup, exit codes, waits, and a child
// mapping its parent's section.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Tests build command lines and paths as UTF-8 and convert them here for the wide calls.
std::u16string U(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

// Helper program started by most tests. Its first argument picks a mode, such as report, exit,
// wait, env or section.
std::string Child() { return orvik::test::BuildOut() + "/process_child"; }

// A file that cannot be opened gives an empty list and no error, so callers check the number of
// lines before they index.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(f, l)) lines.push_back(l);
  return lines;
}

// Gives each test a numbered folder of its own, so report files of different tests do not mix.
// Start and Finish go together: Start returns two open handles on success, and Finish waits for
// the process, reads its code and closes both.
class ProcessTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    dir_ = orvik::test::TestRoot() + "/proc-" + std::to_string(++counter_);
    std::filesystem::create_directories(dir_);
  }

  // Starts a command line; returns the process information (hProcess null on failure).
  PROCESS_INFORMATION Start(const std::u16string& line, DWORD flags = 0, const std::u16string* app = nullptr,
                            LPVOID env = nullptr, const std::u16string* cwd = nullptr) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW takes a writable command line and may change it, so it gets a copy and the
    // caller's string stays as it was for later comparisons.
    std::u16string mutable_line = line;
    if (!CreateProcessW(app ? app->c_str() : nullptr, mutable_line.data(), nullptr, nullptr, FALSE, flags, env,
                        cwd ? cwd->c_str() : nullptr, &si, &pi))
      pi.hProcess = nullptr;
    return pi;
  }

  // The handles in pi are closed on return and must not be used again. The checks are EXPECT and
  // not ASSERT because a function that returns a value cannot use ASSERT. The odd start value of
  // code keeps a failed query from looking like an ordinary exit code. The wait is limited to 60
  // seconds, so a stuck child fails the test instead of hanging it.
  DWORD Finish(PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  std::string dir_;
  // Static because a new fixture object is made for each test. ProgramLookupRules also uses the
  // number to name its folder on drive C:.
  static inline int counter_ = 0;
};

TEST_F(ProcessTest, CommandLineToArgvFollowsTheRuntimeRules) {
  // Backslashes count only before a quote. Three and a quote give one backslash and a literal
  // quote, so a\\\"b becomes a\"b. Four and a quote give two backslashes and the quote starts or
  // ends a group. Two quotes inside a group give one literal quote and end the group: a"b"" c d
  // splits into ab", c and d.
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog \"a b c\" d e", {u"prog", u"a b c", u"d", u"e"}},
      {u"prog \"ab\\\"c\" \"\\\\\" d", {u"prog", u"ab\"c", u"\\", u"d"}},
      {u"prog a\\\\\\b d\"e f\"g h", {u"prog", u"a\\\\\\b", u"de fg", u"h"}},
      {u"prog a\\\\\\\"b c d", {u"prog", u"a\\\"b", u"c", u"d"}},
      {u"prog a\\\\\\\\\"b c\" d e", {u"prog", u"a\\\\b c", u"d", u"e"}},
      {u"prog a\"b\"\" c d", {u"prog", u"ab\"", u"c", u"d"}},
      // The program name: quotes group, backslashes are plain.
      {u"\"C:\\Program Files\\x\\\" y", {u"C:\\Program Files\\x\\", u"y"}},
      {u"C:\\a\"b c\"\\d.exe  \t z", {u"C:\\ab c\\d.exe", u"z"}},
      // Blanks between and after arguments, empty quoted arguments, an open quote at the end.
      {u"p   \"\"  x  ", {u"p", u"", u"x"}},
      {u"p \"open quote", {u"p", u"open quote"}},
      {u"p a\\", {u"p", u"a\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.line));
    int n = -1;
    LPWSTR* argv = CommandLineToArgvW(c.line, &n);
    ASSERT_NE(argv, nullptr);
    // Must stop the test on a mismatch, because the loop below indexes the expected list with n.
    ASSERT_EQ(size_t(n), c.args.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::u16string(argv[i]), c.args[size_t(i)]) << i;
    // The array has a null entry after the last argument, as a C argv does.
    EXPECT_EQ(argv[n], nullptr);
    // One LocalFree releases the array together with its strings.
    LocalFree(argv);
  }
}

TEST_F(ProcessTest, ChildSeesItsCommandLineExactlyAndArgvSplitByWindowsRules) {
  // Each tail is checked twice: inside the raw line, where quotes and double blanks must survive,
  // and as split arguments. The last row holds UTF-8 text that is converted to UTF-16 for the call
  // and must come back as the same bytes.
  struct Case {
    std::string tail;  // after "<program>" report <out>
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {" a \"b c\"  d", {"a", "b c", "d"}},
      {" /SMH=1234 /PI=99", {"/SMH=1234", "/PI=99"}},
      {" \"x \\\"y\\\" z\" \\\\server\\share\\", {"x \"y\" z", "\\\\server\\share\\"}},
      {" caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", {"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    std::string out = dir_ + "/report" + std::to_string(++i);
    std::string line = "\"" + Child() + "\" report " + out + c.tail;
    PROCESS_INFORMATION pi = Start(U(line));
    ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
    ASSERT_EQ(Finish(pi), 0u);
    auto lines = ReadLines(out);
    // The report starts with four fixed lines: the raw command line, argv[0], the mode and the
    // output path. The tail's arguments follow from index 4.
    ASSERT_EQ(lines.size(), 4 + c.args.size());
    EXPECT_EQ(lines[0], line);
    EXPECT_EQ(lines[1], Child());  // argv[0]: the program name without its quotes
    EXPECT_EQ(lines[2], "report");
    EXPECT_EQ(lines[3], out);
    for (size_t k = 0; k < c.args.size(); ++k) EXPECT_EQ(lines[4 + k], c.args[k]) << k;
  }
}

TEST_F(ProcessTest, ApplicationNameWithoutCommandLineIsTheCommandLine) {
  // With only the application name, the child's line is that name.
  std::u16string app = U(Child());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(app.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(Finish(pi), 64u);  // no mode given: the child's usage exit

  // With both, the program is the application name and the line goes unchanged to the child.
  std::string out = dir_ + "/both";
  std::u16string line = U("anything-at-all report " + out + " x");
  // The first word of the line names no program. The start succeeds because the application name
  // decides what runs, while argv[0] still comes from the line.
  pi = Start(line, 0, &app);
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_EQ(Finish(pi), 0u);
  auto lines = ReadLines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], Utf16ToUtf8(line));
  EXPECT_EQ(lines[1], "anything-at-all");
}

TEST_F(ProcessTest, ProgramLookupRules) {
  // A folder with blanks in the drive C: of the root, with the child under a ".exe" name and
  // a decoy at the shorter prefix that is not a program.
  std::string c_drive = orvik::test::TestRoot() + "/drive_c";
  std::filesystem::create_directories(orvik::test::TestRoot() + "/dosdevices");
  std::error_code ec;
  // Maps drive C: to drive_c. The target is relative to the dosdevices folder that holds the link.
  // The error code is taken and ignored, since the link may already exist.
  std::filesystem::create_directory_symlink("../drive_c", orvik::test::TestRoot() + "/dosdevices/c:", ec);
  // The counter keeps the name unique within a run; copy_file below throws if its target already
  // exists.
  std::string folder = c_drive + "/Lookup Dir " + std::to_string(counter_);
  std::filesystem::create_directories(folder + "/sub dir");
  // Copies of the child (links leading out of the drive are not followed), beside the layer.
  for (const char* n : {"prog.exe", "tool.exe", "noext"})
    std::filesystem::copy_file(Child(), folder + "/sub dir/" + n);
  std::filesystem::create_symlink(orvik::test::BuildOut() + "/liborvikwin32.so", folder + "/sub dir/liborvikwin32.so");
  { std::ofstream(folder + "/sub dir/data.exe") << "not a program"; }
  { std::ofstream(folder + "/sub dir/plain.exe") << "\x7f" "ELF"; }
  // Without execute permission the file is refused with ERROR_ACCESS_DENIED, although it begins
  // with the ELF mark. data.exe has no such mark and fails with ERROR_BAD_EXE_FORMAT instead.
  chmod((folder + "/sub dir/plain.exe").c_str(), 0644);
  std::string win = "C:\\Lookup Dir " + std::to_string(counter_) + "\\sub dir\\";

  // Each line ends with the report mode, and the loop adds the output path. Rows that start a
  // program can then check that the line arrived unchanged, with the name as typed and not as it
  // was found.
  struct Case {
    std::string line;
    DWORD error;  // 0: starts and reports
  } cases[] = {
      {"\"" + win + "prog.exe\" report", 0},
      {"\"" + win + "prog\" report", 0},         // ".exe" appended
      {"\"" + win + "PROG.EXE\" report", 0},     // names without regard to case
      {"\"" + win + "missing.exe\" report", ERROR_FILE_NOT_FOUND},
      {"\"" + win + "data.exe\" report", ERROR_BAD_EXE_FORMAT},
      {"\"" + win + "plain.exe\" report", ERROR_ACCESS_DENIED},
      {"\"" + win + "\" report", ERROR_ACCESS_DENIED},  // a folder
      {"\"\" report", ERROR_FILE_NOT_FOUND},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = dir_ + "/lookup" + std::to_string(++i);
    PROCESS_INFORMATION pi = Start(U(c.line + " " + out));
    if (c.error) {
      EXPECT_EQ(pi.hProcess, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
    EXPECT_EQ(Finish(pi), 0u);
    auto lines = ReadLines(out);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line + " " + out);
  }

  // Unquoted with blanks: the prefixes are tried from the shortest. The child's argv splits
  // at the blanks too (argv[1] "Dir"), so it ends with its usage code 64.
  PROCESS_INFORMATION pi = Start(U(win + "prog report x"));
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  EXPECT_EQ(Finish(pi), 64u);
  // A program at a shorter prefix wins: a script standing at "C:\Lookup.exe".
  std::string marker = dir_ + "/prefix-ran";
  std::string script = c_drive + "/Lookup.exe";
  { std::ofstream(script) << "#!/bin/sh\necho ran > '" << marker << "'\nexit 9\n"; }
  chmod(script.c_str(), 0755);
  // The same line as before, but now C:\Lookup.exe exists and the shortest prefix matches. Exit
  // code 9 and the marker file both show that the script ran and not prog.exe.
  pi = Start(U(win + "prog report x"));
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  EXPECT_EQ(Finish(pi), 9u);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // If it stayed, any later unquoted line beginning with C:\Lookup and a blank would start the
  // script.
  std::filesystem::remove(script);

  // lpApplicationName is taken as given: no extension is added.
  std::u16string app = U(win + "tool");
  pi = Start(u"tool report x", 0, &app);
  EXPECT_EQ(pi.hProcess, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A bare name is found in the current folder; a host program without extension too.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(folder + "/sub dir");
  std::string out = dir_ + "/bare";
  pi = Start(U("noext report " + out));
  // The current folder belongs to the whole process. It is put back before the ASSERT, so a
  // failure here does not leave later tests in the wrong folder.
  std::filesystem::current_path(old);
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_FALSE(ReadLines(out).empty());
}

TEST_F(ProcessTest, ExitCodesSurviveAsTheThirtyTwoBitValue) {
  // A POSIX parent normally sees just the low 8 bits of an exit status: 256 would arrive as 0 and
  // -1 as 255. These rows require the full 32 bits, with negative numbers in two's complement, so
  // -5 becomes 0xFFFFFFFB. The last row returns the same value that marks a running process, so
  // that code alone does not prove a process is still running; Finish waits first.
  struct Case {
    const char* how;
    const char* arg;
    DWORD expected;
  } cases[] = {
      {"exit", "0", 0},
      {"exit", "3", 3},
      {"exit", "256", 256},
      {"exit", "-1", 0xFFFFFFFFu},
      {"exit", "-5", 0xFFFFFFFBu},
      {"exit", "0x7fffffff", 0x7FFFFFFFu},
      {"exitprocess", "0xC0000005", 0xC0000005u},
      {"exitprocess", "-2147483648", 0x80000000u},
      {"exitprocess", "259", STILL_ACTIVE},  // a child may return this value too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.arg);
    PROCESS_INFORMATION pi = Start(U("\"" + Child() + "\" " + c.how + " " + c.arg));
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(Finish(pi), c.expected);
  }
}

TEST_F(ProcessTest, ProgramsOutsideTheLayerGiveTheirStatusAndSignalsGiveStatusCodes) {
  // The shell is not built on the layer, so its ordinary exit status has to be passed on as the
  // code.
  PROCESS_INFORMATION pi = Start(u"/bin/sh -c \"exit 42\"");
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  EXPECT_EQ(Finish(pi), 42u);
  pi = Start(U("\"" + Child() + "\" crash"));
  ASSERT_NE(pi.hProcess, nullptr);
  // The child dies from a signal and has no exit code of its own; the layer reports a Windows
  // status code in its place.
  EXPECT_EQ(Finish(pi), STATUS_ILLEGAL_INSTRUCTION);
}

TEST_F(ProcessTest, HandlesAreWaitableAndStillActiveWhileRunning) {
  // The process id in the name keeps test runs at the same time from sharing an event.
  std::u16string ev_name = U("proc-go-" + std::to_string(GetCurrentProcessId()));
  // Manual reset and not yet set. The child waits on it by name, which keeps it running during the
  // checks below, and then exits with the number given as its last argument.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, ev_name.c_str());
  ASSERT_NE(go, nullptr);
  PROCESS_INFORMATION pi = Start(U("\"" + Child() + "\" wait " + Utf16ToUtf8(ev_name) + " 7"));
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of 0 asks for the state without blocking. The thread handle must behave like the
  // process handle, unsignaled until the child ends.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_TIMEOUT);
  // A second handle by id shares the end and the code.
  HANDLE again = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId);
  ASSERT_NE(again, nullptr);
  SetEvent(go);
  HANDLE both[2] = {pi.hProcess, pi.hThread};
  // TRUE asks for both handles to be signaled, not just one of them.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(again, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(again);
  // An ended process stays signaled and keeps its code, so Finish can wait and read again after
  // the checks above.
  EXPECT_EQ(Finish(pi), 7u);
  CloseHandle(go);
}

TEST_F(ProcessTest, TerminateProcessSetsTheCodeAndAccessRightsAreChecked) {
  std::u16string ev_name = U("proc-never-" + std::to_string(GetCurrentProcessId()));
  // Nothing sets this event, so the child can end only through TerminateProcess.
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, ev_name.c_str());
  PROCESS_INFORMATION pi = Start(U("\"" + Child() + "\" wait " + Utf16ToUtf8(ev_name) + " 0"));
  ASSERT_NE(pi.hProcess, nullptr);
  // Opened with the right to wait and nothing more. Ending the process and reading its code must
  // both be denied, while the wait further down must work.
  HANDLE weak = OpenProcess(SYNCHRONIZE, FALSE, pi.dwProcessId);
  ASSERT_NE(weak, nullptr);
  EXPECT_FALSE(TerminateProcess(weak, 1));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  DWORD code;
  EXPECT_FALSE(GetExitCodeProcess(weak, &code));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The handle from CreateProcessW carries full access, so the same call that failed through the
  // weak handle works here.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 0xE0000001u));
  EXPECT_EQ(WaitForSingleObject(weak, 60000), WAIT_OBJECT_0);
  CloseHandle(weak);
  EXPECT_EQ(Finish(pi), 0xE0000001u);
  CloseHandle(never);
}

TEST_F(ProcessTest, OpenProcessOfAProcessTheLayerDidNotStart) {
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Far above the highest process id Linux can give out, so no process can have it.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  std::u16string ev_name = U("proc-other-" + std::to_string(GetCurrentProcessId()));
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, ev_name.c_str());
  // Started by the test support and not by CreateProcessW, so the layer has no record of this
  // child and must follow it by its id alone.
  int pid = orvik::test::SpawnChild("process_child", {"wait", Utf16ToUtf8(ev_name), "0"});
  ASSERT_GT(pid, 0);
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, DWORD(pid));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  // Collects the child's status after the handle has reported the end, so the wait above has to
  // notice the exit before the child is reaped.
  EXPECT_EQ(orvik::test::WaitChild(pid), 0);
  CloseHandle(h);
  CloseHandle(go);

  // This process: always running.
  HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(self);
}

TEST_F(ProcessTest, CreationFlagsEnvironmentAndFolder) {
  // Flags that cannot go together, or that the layer cannot honour, fail clearly.
  EXPECT_EQ(Start(U("\"" + Child() + "\" exit 0"), DETACHED_PROCESS | CREATE_NEW_CONSOLE).hProcess, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Start(U("\"" + Child() + "\" exit 0"), CREATE_SUSPENDED).hProcess, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(Start(u"").hProcess, nullptr);

  for (DWORD flags : {DWORD(DETACHED_PROCESS), DWORD(CREATE_NEW_CONSOLE)}) {
    PROCESS_INFORMATION pi = Start(U("\"" + Child() + "\" exit 5"), flags);
    ASSERT_NE(pi.hProcess, nullptr);
    EXPECT_EQ(Finish(pi), 5u);
  }

  // A Unicode environment block, and a current folder given as a Windows path.
  std::u16string block = u"ORVIK_PROBE=block value";
  block.push_back(0);
  block += u"=C:=C:\\ignored";
  block.push_back(0);
  block.push_back(0);
  std::string out = dir_ + "/env";
  std::u16string cwd = U(dir_);
  PROCESS_INFORMATION pi =
      Start(U("\"" + Child() + "\" env " + out + " orvik_probe"), CREATE_UNICODE_ENVIRONMENT, nullptr,
            block.data(), &cwd);
  ASSERT_NE(pi.hProcess, nullptr);
  EXPECT_EQ(Finish(pi), 0u);
  auto lines = ReadLines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "block value");  // looked up without regard to case
  // The child's second line is its current folder. Both sides are made canonical, so symbolic
  // links in the path do not cause a false mismatch.
  EXPECT_EQ(std::filesystem::canonical(lines[1]), std::filesystem::canonical(dir_));

  std::u16string missing = U(dir_ + "/no-such-folder");
  EXPECT_EQ(Start(U("\"" + Child() + "\" exit 0"), 0, nullptr, nullptr, &missing).hProcess, nullptr);
  // A separate error for the folder, so that it is not mistaken for a missing program.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
}

TEST_F(ProcessTest, EnvironmentVariableSizesAndCase) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"Orvik_Env_Test", u"abc"));
  WCHAR buf[8];
  // On success the result is the length without the terminator, 3 for abc. When the buffer is too
  // small it is the size needed with the terminator, 4, so a caller can tell the two apart by
  // comparing with its buffer size.
  EXPECT_EQ(GetEnvironmentVariableW(u"ORVIK_ENV_TEST", buf, 8), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(GetEnvironmentVariableW(u"orvik_env_test", buf, 3), 4u);  // too small: size with terminator
  EXPECT_EQ(GetEnvironmentVariableW(u"orvik_env_test", nullptr, 0), 4u);
  ASSERT_TRUE(SetEnvironmentVariableW(u"ORVIK_ENV_TEST", nullptr));  // removes the same variable
  // The result 0 can also mean an empty value, so the last error is cleared first and then tells
  // that the variable is missing.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"Orvik_Env_Test", buf, 8), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
  // The first equals sign separates name from value, so a name may not contain one.
  EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
}

TEST_F(ProcessTest, CommandLineRebuiltForAProcessStartedOutsideTheLayer) {
  // Started by plain posix_spawn: the child rebuilds a line whose split gives its argv back.
  std::vector<std::string> args = {"report", dir_ + "/rebuilt", "a b", "q\"uote", "trail\\", "", "x\\\"y"};
  int pid = orvik::test::SpawnChild("process_child", args);
  ASSERT_EQ(orvik::test::WaitChild(pid), 0);
  auto lines = ReadLines(dir_ + "/rebuilt");
  ASSERT_GE(lines.size(), 1u);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(U(lines[0]).c_str(), &n);
  ASSERT_NE(argv, nullptr);
  // The program name comes first in the split line, which gives the one extra entry here and the
  // shift by one in the loop.
  ASSERT_EQ(size_t(n), args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(Utf16ToUtf8(argv[i + 1]), args[i]) << i;
  LocalFree(argv);
}

TEST_F(ProcessTest, ChildMapsItsParentsSectionByHandleValueAndProcessId) {
  // The section has no name and the child inherits no handles. It can reach the memory only
  // through this process's id and the handle's number.
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(s, nullptr);
  char* view = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::strcpy(view, "from parent");
  // The command line the cleanup tool is given: the handle in decimal and this process's id.
  std::string line = "\"" + Child() + "\" section " + std::to_string(GetCurrentProcessId()) + " " +
                     std::to_string(uintptr_t(s));
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &si, &pi));
  EXPECT_EQ(Finish(pi), 0u);
  // The child writes 64 bytes into the section, clear of the parent's text at the start. Reading
  // its text through the parent's own view shows that both processes map the same memory.
  EXPECT_STREQ(view + 64, "from child");
  ASSERT_TRUE(UnmapViewOfFile(view));
  // A handle value that is not a section there, and one whose digits only begin the same.
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(OrvikOpenParentSection(GetCurrentProcessId(), other), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // Multiplying by 10 and adding 4 puts one more digit after the same decimal digits: 120 would
  // become 1204. A lookup that compared only the beginning of the number would wrongly find the
  // section.
  HANDLE longer = reinterpret_cast<HANDLE>(uintptr_t(s) * 10 + 4);
  EXPECT_EQ(OrvikOpenParentSection(GetCurrentProcessId(), longer), nullptr);
  EXPECT_EQ(OrvikOpenParentSection(0x7FFFFFF0u, s), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Once the parent closed it, the value names nothing.
  CloseHandle(s);
  EXPECT_EQ(OrvikOpenParentSection(GetCurrentProcessId(), s), nullptr);
  CloseHandle(other);
}

TEST_F(ProcessTest, ViewRules) {
  // Three times 64 KiB, so that views can start at offsets 0, 65536 and 131072.
  HANDLE rw = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536, nullptr);
  HANDLE ro = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
  ASSERT_NE(rw, nullptr);
  ASSERT_NE(ro, nullptr);
  // An offset must be a multiple of 65536, so 100 fails. A size of 0 means up to the end of the
  // section. 65536 + 196608 passes the end at 196608, and an offset of 196608 leaves nothing to
  // map. A read-only section may still be mapped for copy-on-write, because those writes stay
  // private to the view.
  struct Case {
    HANDLE h;
    DWORD access;
    DWORD offset;
    SIZE_T bytes;
    DWORD error;  // 0: maps
  } cases[] = {
      {rw, FILE_MAP_WRITE, 0, 0, 0},
      {rw, FILE_MAP_READ, 65536, 65536, 0},
      {rw, FILE_MAP_READ, 100, 10, ERROR_MAPPED_ALIGNMENT},
      {rw, FILE_MAP_READ, 65536, 3 * 65536, ERROR_ACCESS_DENIED},  // beyond the end
      {rw, FILE_MAP_READ, 3 * 65536, 0, ERROR_ACCESS_DENIED},
      {ro, FILE_MAP_READ, 0, 0, 0},
      {ro, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {ro, FILE_MAP_COPY, 0, 0, 0},
      {nullptr, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.access << " at " << c.offset << " bytes " << c.bytes);
    SetLastError(0);
    void* v = MapViewOfFile(c.h, c.access, 0, c.offset, c.bytes);
    if (c.error) {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_NE(v, nullptr);
      // Only the exact start address of a view unmaps it. The attempt one byte further on must
      // fail and leave the view in place for the real unmap, and the second unmap must fail
      // because the view is gone.
      EXPECT_FALSE(UnmapViewOfFile(static_cast<char*>(v) + 1));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
      EXPECT_TRUE(UnmapViewOfFile(v));
      EXPECT_FALSE(UnmapViewOfFile(v));
    }
  }
  // Two views of one section see the same memory; a copy-on-write view does not write back.
  auto* a = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_WRITE, 0, 0, 0));
  // This view starts at offset 65536, so its byte 0 is byte 65536 of the other two.
  auto* b = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_READ, 0, 65536, 0));
  auto* c = static_cast<char*>(MapViewOfFile(rw, FILE_MAP_COPY, 0, 0, 0));
  a[65536] = 'x';
  EXPECT_EQ(b[0], 'x');
  // The first write to this page gives the view a private copy, so the shared byte keeps its x.
  c[65536] = 'y';
  EXPECT_EQ(a[65536], 'x');
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
  UnmapViewOfFile(c);
  // Bad sizes and protections, and sections of ordinary files.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x1234, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(rw);
  CloseHandle(ro);
}

TEST_F(ProcessTest, NamedSectionsAreSharedAndGoWithTheirLastHandle) {
  std::u16string name = U("Global\\orvik-sec-" + std::to_string(GetCurrentProcessId()));
  HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name.c_str() + 7);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  HANDLE c = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(c, nullptr);
  auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
  auto* vc = static_cast<char*>(MapViewOfFile(c, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(va, nullptr);
  ASSERT_NE(vc, nullptr);
  // Offset 8000 lies within the first size of 8192 but far beyond the 100 bytes asked for later.
  std::strcpy(va + 8000, "shared");  // the existing size, not the one asked the second time
  EXPECT_STREQ(vc + 8000, "shared");
  // Views are unmapped before the handles are closed, as a mapped view would also keep the section
  // alive and spoil the checks on the last handle.
  UnmapViewOfFile(va);
  UnmapViewOfFile(vc);
  // Names are case-sensitive.
  std::u16string upper = name;
  for (auto& ch : upper) ch = ToUpperW(ch);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, upper.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseHandle(a);
  CloseHandle(b);
  HANDLE d = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  EXPECT_NE(d, nullptr);  // c still holds it
  CloseHandle(d);
  CloseHandle(c);
  // With c closed no handle is left, so the name is gone and can no longer be opened.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
