// Win32 services under the manager and the service host: the dispatcher's connection, status
// reports and their log, controls and their refusals, ends that are not clean, image paths,
// and orvik-sc's commands (start, query, interrogate, stop, shutdown, run with systemd
// notifications), on the small test service.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

std::u16string W(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

// The fields kept from one line of the status log. state holds the Win32 number: 1 stopped, 2
// start pending, 3 stop pending, 4 running. win32 is the exit code; the line's type and
// service-specific code are not kept.
struct Report {
  unsigned seq = 0, pid = 0, state = 0, controls = 0, win32 = 0, checkpoint = 0, waithint = 0;
};

// Create puts each service handle in open_, and TearDown ends what still runs and closes them.
// Tests therefore neither close the handles nor need to stop their services, even when an
// assertion ends them early.
class ScmHostTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    service_exe_ = w32::HostToWindowsPath(orvik::test::BuildOut() + "/scm_test_service");
  }
  void TearDown() override {
    for (SC_HANDLE h : open_) {
      // Leave nothing running behind a test.
      SERVICE_STATUS_PROCESS p{};
      DWORD n = 0;
      // The process id is 0 for a service that is not running, and kill with 0 would signal the
      // test's own process group, so it is tested before the kill. SIGKILL also ends services that
      // ignore a stop or hang while starting.
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &n) &&
          p.dwProcessId)
        kill(pid_t(p.dwProcessId), SIGKILL);
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm_);
  }

  SC_HANDLE Create(const std::string& name, const std::u16string& image) {
    SC_HANDLE h = CreateServiceW(scm_, W(name).c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    EXPECT_NE(h, nullptr) << GetLastError();
    if (h) open_.push_back(h);
    return h;
  }
  // The program path is quoted so that blanks in the build folder do not split it; the arguments
  // follow the closing quote.
  SC_HANDLE CreateTestService(const std::string& name, const std::string& args = "") {
    return Create(name, u"\"" + service_exe_ + u"\"" + (args.empty() ? u"" : u" " + W(args)));
  }

  SERVICE_STATUS Status(SC_HANDLE h) {
    // Starts zeroed, so a failed query gives state 0, which is not a state of any service and
    // cannot satisfy a wait.
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(h, &st));
    return st;
  }
  // Polls until the state is reached. The bound is real time and generous: every caller expects
  // the state to come, and a loaded machine (sanitizers, two cores) may need far longer than the
  // scaled clock's 60 s.
  DWORD WaitState(SC_HANDLE h, DWORD state, int max_real_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    DWORD s = Status(h).dwCurrentState;
    while (s != state && std::chrono::steady_clock::now() < deadline) {
      Sleep(50);
      s = Status(h).dwCurrentState;
    }
    // Returns the state last seen even when time runs out, so the caller's comparison both fails
    // and shows where the service got stuck.
    return s;
  }

  // The reports of the service's last run (the log keeps earlier runs; each run's first line
  // has seq 1). A line is "<date> <time> <seq> pid=... waithint=<n>".
  std::vector<Report> Log(const std::string& name) {
    std::vector<Report> out;
    std::ifstream in(w32::ScmStatusLogPath(W(name)));
    std::string line;
    while (std::getline(in, line)) {
      Report r;
      char word[32];
      int year, month, day, hour, minute, second, ms;
      // sscanf counts only stored fields: seven for the date and time, then seq, pid, state, the
      // state's name, controls, win32, checkpoint and waithint, 15 in all. The %*x and %*u fields
      // are skipped and not counted. A line that does not match completely is left out, and %31s
      // leaves room for the terminator in word.
      if (std::sscanf(line.c_str(),
                      "%4d-%2d-%2d %2d:%2d:%2d.%3d %u pid=%u type=0x%*x state=%u %31s controls=0x%x win32=%u "
                      "specific=%*u checkpoint=%u waithint=%u",
                      &year, &month, &day, &hour, &minute, &second, &ms, &r.seq, &r.pid, &r.state, word, &r.controls,
                      &r.win32, &r.checkpoint, &r.waithint) == 15) {
        if (r.seq == 1) out.clear();
        out.push_back(r);
      }
    }
    return out;
  }

  // Reads the controls noted for a service, one to a line in order of arrival, such as "control=1"
  // for a stop, 4 for interrogate and 5 for shutdown. Without the file the result is empty.
  std::vector<std::string> Controls(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(w32::RuntimeDir() + "/scm/" + name + ".controls");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  // Runs orvik-sc and returns its exit status and standard output.
  std::pair<int, std::string> Tool(const std::string& args) {
    // Standard error is dropped, so tests that compare the output exactly see only what the tool
    // prints as its result.
    std::string cmd = orvik::test::BuildOut() + "/orvik-sc " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A tool ended by a signal gives -1, which no test expects as an exit status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // Runs orvik-sc with both output streams together.
  std::pair<int, std::string> ToolAll(const std::string& args) {
    // For checks of messages that may go to standard error. Lines from the two streams arrive in
    // one string.
    std::string cmd = orvik::test::BuildOut() + "/orvik-sc " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> open_;
  std::u16string service_exe_;
};

// What the manager records of a report: a stopped service accepts no controls, whatever its
// last report claimed, and the service-specific exit code counts only beside the Win32 code
// ERROR_SERVICE_SPECIFIC_ERROR (it is recorded as 0 otherwise).
TEST_F(ScmHostTest, RecordOfAStoppedServiceAndItsServiceSpecificCode) {
  const struct {
    const char* name;
    const char* args;
    // 1066 is ERROR_SERVICE_SPECIFIC_ERROR. In "claims" it is given as the specific code beside
    // exit code 0, so it is recorded as 0; "specific" has it as the exit code, so 42 is kept;
    // "plain" ends with 5, so its 7 is dropped.
    DWORD running_specific, stopped_win32, stopped_specific;
  } cases[] = {
      {"claims", "--controls-always --specific 1066", 0, 0, 0},
      {"specific", "--controls-always --specific 42 --exit-code 1066", 0, 1066, 42},
      {"plain", "--exit-code 5 --specific 7", 0, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SC_HANDLE h = CreateTestService(c.name, c.args);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
    EXPECT_EQ(Status(h).dwServiceSpecificExitCode, c.running_specific);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
    // st was filled when the control was answered, which can be before the service has stopped, so
    // the final record is read afresh.
    st = Status(h);
    EXPECT_EQ(st.dwControlsAccepted, 0u);
    EXPECT_EQ(st.dwWin32ExitCode, c.stopped_win32);
    EXPECT_EQ(st.dwServiceSpecificExitCode, c.stopped_specific);
    EXPECT_EQ(st.dwCheckPoint, 0u);
    EXPECT_EQ(st.dwWaitHint, 0u);
  }
}

TEST_F(ScmHostTest, ServiceReportsItsWayThroughStartAndStop) {
  SC_HANDLE h = CreateTestService("life", "--pending 3 --stop-steps 2 --exit-code 1066");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
  SERVICE_STATUS st{};
  // Interrogating makes the service report again, which adds the second running line to the log
  // checked below.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // The service does not accept pause, so the manager refuses it without passing it on: the
  // controls checked at the end are only 4 and 1.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
  SERVICE_STATUS_PROCESS p{};
  DWORD n = 0;
  ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &n));
  EXPECT_NE(p.dwProcessId, 0u);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING) << "the handler's report comes back with the control";
  EXPECT_GE(st.dwCheckPoint, 1u);
  ASSERT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
  EXPECT_EQ(Status(h).dwWin32ExitCode, 1066u);

  // The log: the manager's record, then every report in order.
  struct Want {
    unsigned state, checkpoint, waithint;
  };
  // Traced from the arguments: the manager's first record, three check points for --pending 3,
  // running, the answer to the interrogation, the stop handler's report with check point 1, two
  // more for --stop-steps 2, and stopped. That makes ten lines.
  const Want want[] = {{2, 0, 2000}, {2, 1, 1000}, {2, 2, 1000}, {2, 3, 1000}, {4, 0, 0}, {4, 0, 0},
                       {3, 1, 3000}, {3, 2, 2000}, {3, 3, 2000}, {1, 0, 0}};
  auto log = Log("life");
  // The sizes must agree before want is indexed by the log's positions. The lambda runs only on
  // failure and then prints the whole log.
  ASSERT_EQ(log.size(), std::size(want)) << [&] {
    std::ifstream in(w32::ScmStatusLogPath(u"life"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].seq, i + 1);
    EXPECT_EQ(log[i].state, want[i].state);
    EXPECT_EQ(log[i].checkpoint, want[i].checkpoint);
    EXPECT_EQ(log[i].waithint, want[i].waithint);
    // The first line is the manager's own record, so its process id is not compared with that of
    // the service.
    if (i > 0) {
      EXPECT_EQ(log[i].pid, p.dwProcessId);
    }
  }
  EXPECT_EQ(log.back().win32, 1066u);
  EXPECT_EQ(Controls("life"), (std::vector<std::string>{"control=4", "control=1"}));
  // The service's process is gone with its last report.
  for (int i = 0; i < 500 && kill(pid_t(p.dwProcessId), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Signal 0 sends nothing and only tells whether the process exists. The loop above allows up to
  // 500 * 10 ms, because the process may still be exiting after its last report.
  EXPECT_NE(kill(pid_t(p.dwProcessId), 0), 0);
}

TEST_F(ScmHostTest, ControlsWaitUntilTheServiceRuns) {
  // Thirty pending steps keep the service starting while the refusals below are checked.
  SC_HANDLE h = CreateTestService("early", "--pending 30");
  ASSERT_TRUE(StartServiceW(h, 0, nullptr));
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // The status is filled in although the control was refused, so the caller can see why.
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &st)) << "only the system sends shutdown";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // The refused calls must not have disturbed the start: the service still comes up and then takes
  // the stop.
  ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
}

TEST_F(ScmHostTest, EndsThatAreNotCleanAreReported) {
  struct Case {
    const char* name;
    const char* args;
    // 0 means that StartServiceW succeeded.
    DWORD start_error;     // StartServiceW
    DWORD final_exit;      // the stopped service's Win32 exit code
  };
  // "crash" gets far enough for its start to succeed, and its end is found afterwards. "notsvc"
  // never connects a dispatcher, so the start itself times out, and the same error is recorded as
  // the exit code.
  for (Case c : {Case{"crash", "--crash", 0, ERROR_PROCESS_ABORTED},
                 Case{"notsvc", "--no-dispatcher", ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_REQUEST_TIMEOUT}}) {
    SCOPED_TRACE(c.name);
    SC_HANDLE h = CreateTestService(c.name, c.args);
    EXPECT_EQ(StartServiceW(h, 0, nullptr) ? 0u : GetLastError(), c.start_error);
    EXPECT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
    EXPECT_EQ(Status(h).dwWin32ExitCode, c.final_exit);
    // The log must close with a stopped record in both cases, although neither service went
    // through an orderly stop.
    EXPECT_EQ(Log(c.name).back().state, SERVICE_STOPPED);
  }
  SC_HANDLE missing = Create("missing", u"C:\\Nowhere\\svc.exe");
  EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  SC_HANDLE missing2 = Create("missing2", u"C:\\svc.exe");
  EXPECT_FALSE(StartServiceW(missing2, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A start that fails before any process exists still leaves its reason in the service's status.
  EXPECT_EQ(Status(missing2).dwWin32ExitCode, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(ScmHostTest, ImagePathsQuotedOrNotWithArguments) {
  // A copy of the service in a folder with blanks; it finds the layer through the library path.
  fs::path dir = fs::path(orvik::test::TestRoot()) / "drive_c" / "Program Files" / "Svc Test";
  fs::create_directories(dir);
  fs::copy_file(fs::path(orvik::test::BuildOut()) / "scm_test_service", dir / "svc.exe",
                fs::copy_options::skip_existing);
  setenv("LD_LIBRARY_PATH", orvik::test::BuildOut().c_str(), 1);
  struct Case {
    const char* name;
    const char16_t* image;
  };
  // Without quotes the path is ambiguous, since "C:\Program" could be the program and the rest its
  // arguments; the existing file has to decide. "noext" leaves out the extension, which must be
  // supplied when the file is looked up.
  for (Case c : {Case{"unquoted", u"C:\\Program Files\\Svc Test\\svc.exe --pending 2"},
                 Case{"quoted", u"\"C:\\Program Files\\Svc Test\\svc.exe\" --pending 2"},
                 Case{"noext", u"\"C:\\Program Files\\Svc Test\\svc\" --pending 2"}}) {
    SCOPED_TRACE(c.name);
    SC_HANDLE h = Create(c.name, c.image);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
    auto log = Log(c.name);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2].checkpoint, 2u) << "the arguments reached the service";
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
  }
}

TEST_F(ScmHostTest, ToolQueryPrintsTheStatusRecord) {
  CreateTestService("quiet");
  auto [rc, out] = Tool("query quiet");
  EXPECT_EQ(rc, 0);
  // The text is compared exactly, including the blank after the name and after STOPPED. 1077
  // (0x435) is the exit code of a service that has not been started yet.
  EXPECT_EQ(out,
            "\nSERVICE_NAME: quiet \n"
            "        TYPE               : 10  WIN32_OWN_PROCESS  \n"
            "        STATE              : 1  STOPPED \n"
            "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
            "        WIN32_EXIT_CODE    : 1077  (0x435)\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
            "        CHECKPOINT         : 0x0\n"
            "        WAIT_HINT          : 0x0\n");
  auto [rc2, out2] = Tool("query nosuch");
  EXPECT_EQ(rc2, 1);
  // rfind with position 0 tests for a prefix, so the message text after the number is left open.
  // 1060 means that the service does not exist, and 1062 below that it is not running.
  EXPECT_EQ(out2.rfind("[SC] OpenService FAILED 1060:", 0), 0u) << out2;
  auto [rc3, out3] = Tool("--root " + orvik::test::TestRoot() + " stop quiet");
  EXPECT_EQ(rc3, 1);
  EXPECT_EQ(out3.rfind("[SC] ControlService FAILED 1062:", 0), 0u) << out3;
}

TEST_F(ScmHostTest, ToolSendsEachControl) {
  SC_HANDLE h = CreateTestService("ctl", "--pending 2 --console");
  auto [rc, out] = Tool("start ctl");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("STATE              : 4  RUNNING \n                                (STOPPABLE, NOT_PAUSABLE, "
                     "ACCEPTS_SHUTDOWN)"),
            std::string::npos)
      << out;
  std::tie(rc, out) = Tool("interrogate ctl");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("4  RUNNING"), std::string::npos);
  // Programs cannot send this control through ControlService, as ControlsWaitUntilTheServiceRuns
  // checks, but the tool can.
  std::tie(rc, out) = Tool("shutdown ctl");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("1  STOPPED"), std::string::npos) << out;
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  // The service saw the console's shutdown event (its handler waits for it) and the control.
  auto controls = Controls("ctl");
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0], "control=4");
  // The interrogation surely came first, but the console event and the shutdown control may be
  // noted in either order. Sorting the rest puts "console=6" before "control=5". 6 is
  // CTRL_SHUTDOWN_EVENT.
  std::sort(controls.begin() + 1, controls.end());
  EXPECT_EQ(controls[1], "console=6");
  EXPECT_EQ(controls[2], "control=5");

  CreateTestService("ctl2", "--stop-steps 3");
  std::tie(rc, out) = Tool("start ctl2");
  std::tie(rc, out) = Tool("stop ctl2");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("1  STOPPED"), std::string::npos) << "stop waits through STOP_PENDING: " << out;
  EXPECT_EQ(Controls("ctl2"), (std::vector<std::string>{"control=1"}));
}

TEST_F(ScmHostTest, ToolStartGivesUpWhenTheWaitHintRunsOut) {
  SC_HANDLE h = CreateTestService("hang", "--hang");
  auto [rc, out] = Tool("start hang");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("2  START_PENDING"), std::string::npos) << out;
  EXPECT_NE(out.find("CHECKPOINT         : 0x1"), std::string::npos) << out;
  // 0x7d0 is 2000 ms. The service stays at check point 1, so once that hint has passed without
  // progress the tool gives up.
  EXPECT_NE(out.find("WAIT_HINT          : 0x7d0"), std::string::npos) << out;
  // Giving up does not end the service: it is left pending, and TearDown kills it.
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_START_PENDING);
}

// orvik-sc start succeeds once the service runs, however many check points that takes; a start
// that ends otherwise is a failure said with its reason.
TEST_F(ScmHostTest, ToolStartSaysWhetherTheServiceRuns) {
  // "slow" passes through twelve check points, so the tool has to keep waiting as long as there is
  // progress. "refused" passes on the service's own exit code, 5, while "hung" gets 1070, the
  // error for a service that hung on starting.
  const struct {
    const char* name;
    const char* args;
    int rc;
    const char* state;   // in the status record printed
    const char* failed;  // the failure line, or "" for none
  } cases[] = {
      {"slow", "--pending 12", 0, "4  RUNNING", ""},
      {"refused", "--pending 2 --start-fails 5", 1, "1  STOPPED", "[SC] StartService FAILED 5:"},
      {"hung", "--hang", 1, "2  START_PENDING", "[SC] StartService FAILED 1070:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTestService(c.name, c.args);
    auto [rc, out] = Tool(std::string("start ") + c.name);
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.state), std::string::npos) << out;
    if (*c.failed) {
      // The failure line has to come first, ahead of the status record.
      EXPECT_EQ(out.rfind(c.failed, 0), 0u) << out;
    } else {
      EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    }
  }
}

// A service that accepts the stop while it starts can be stopped then: orvik-sc stop waits for
// it to stop, and the start that was waiting for it reports that it did not come up.
TEST_F(ScmHostTest, StopWhileStartingIsHonoured) {
  SC_HANDLE h = CreateTestService("long", "--pending 1000 --stoppable-start");
  const std::string out = orvik::test::TestRoot() + "/start.out";
  // The start runs in a separate process because it blocks until the service is up, and the stop
  // must be sent meanwhile. The shell is there to redirect its output to a file.
  const int starter = orvik::test::SpawnChild("/bin/sh", {"-c", orvik::test::BuildOut() + "/orvik-sc start long >" + out});
  ASSERT_GT(starter, 0);
  SERVICE_STATUS st{};
  // Check point 2 can only come from the service, since the manager's own first record has 0. By
  // then the controls it accepts while starting are known. The wait is bounded at about 6000 * 10
  // ms.
  for (int i = 0; i < 6000 && !(st.dwCurrentState == SERVICE_START_PENDING && st.dwCheckPoint >= 2); ++i) {
    st = Status(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
  auto [rc, stopped] = Tool("stop long");
  EXPECT_EQ(rc, 0) << stopped;
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  // Waiting for the starter also ensures that its output file is complete before it is read.
  EXPECT_NE(orvik::test::WaitChild(starter), 0);
  std::ifstream f(out);
  const std::string said((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said.rfind("[SC] StartService FAILED", 0), 0u) << said;
  EXPECT_EQ(Controls("long"), (std::vector<std::string>{"control=1"}));
}

TEST_F(ScmHostTest, ToolRunTurnsSignalsIntoAStopAndNotifiesSystemd) {
  SC_HANDLE h = CreateTestService("fg", "--pending 2 --stop-steps 1");
  std::string sock = orvik::test::TestRoot() + "/notify.sock";
  // With a datagram socket each notification stays one message. It is bound before the tool
  // starts, so even the earliest message has somewhere to go, and the messages queue up until they
  // are read at the end.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind fails if the path already exists.
  unlink(sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  int pid = orvik::test::SpawnChild("orvik-sc", {"run", "fg"});
  // The variable is set only around the spawn: the tool inherits it, and processes started later
  // do not.
  unsetenv("NOTIFY_SOCKET");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The tool returns only once the service has stopped, so the state, the controls and the queued
  // messages can be read without polling.
  EXPECT_EQ(orvik::test::WaitChild(pid), 0);
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Controls("fg"), (std::vector<std::string>{"control=1"}));
  std::vector<std::string> notes;
  char buf[256];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) notes.emplace_back(buf, size_t(n));
  close(fd);
  // Gives the position of the first message that starts with the prefix, or -1 if there is none.
  auto index = [&](const std::string& prefix) {
    for (size_t i = 0; i < notes.size(); ++i)
      if (notes[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  // Both messages must exist before their order is compared, since a missing READY=1 would give -1
  // and pass the comparison.
  ASSERT_GE(index("READY=1"), 0);
  ASSERT_GE(index("STOPPING=1"), 0);
  EXPECT_LT(index("READY=1"), index("STOPPING=1"));
  EXPECT_GE(index("EXTEND_TIMEOUT_USEC="), 0);
  EXPECT_LT(index("EXTEND_TIMEOUT_USEC="), index("READY=1")) << "the start's wait hints extend the time-out";
}

TEST_F(ScmHostTest, ToolStopFailsWhileTheServiceStillRuns) {
  // The stop control is taken and nothing happens (as when the service cannot record its
  // reports): the tool must not call that a stop.
  SC_HANDLE h = CreateTestService("deaf", "--ignore-stop");
  auto [rc, out] = Tool("start deaf");
  ASSERT_EQ(rc, 0) << out;
  // The explanation is not part of the tool's normal result, so both streams are read.
  std::tie(rc, out) = ToolAll("stop deaf");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("4  RUNNING"), std::string::npos) << out;
  EXPECT_NE(out.find("orvik-sc: the service deaf has not stopped: it is RUNNING"), std::string::npos) << out;
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ScmHostTest, ToolHelpUnknownWordsAndWrongRoots) {
  // Help must work without a usable root, so the last form names one that does not exist.
  for (const char* help : {"--help", "-h", "--root /nonexistent --help"}) {
    SCOPED_TRACE(help);
    auto [rc, out] = ToolAll(help);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("usage: orvik-sc"), std::string::npos) << out;
  }
  struct Case {
    const char* args;
    int rc;
    const char* message;
  };
  // 2 stands for a wrong command line and 1 for a root that cannot be used. The '' is for the
  // shell, which turns it into an empty argument.
  for (Case c : {Case{"bogus life", 2, "orvik-sc: unknown command \"bogus\""},
                 Case{"--frob query life", 2, "orvik-sc: unknown option \"--frob\""},
                 Case{"query", 2, "orvik-sc: query needs a service name"},
                 Case{"--root '' query life", 1, "orvik-sc: the installation root is empty"}}) {
    SCOPED_TRACE(c.args);
    auto [rc, out] = ToolAll(c.args);
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // A mistyped root is refused and left as it was.
  const std::string typo = orvik::test::TestRoot() + "/not-a-root";
  fs::create_directories(typo);
  for (const std::string& form : {"--root " + typo, "--root=" + typo}) {
    auto [rc, out] = ToolAll(form + " query orvik");
    EXPECT_EQ(rc, 1) << out;
    // The whole output is compared, so no other line may come with the message.
    EXPECT_EQ(out, "orvik-sc: not an Orvik installation root: " + typo + " (run orvik-setup --root " + typo + ")\n");
  }
  EXPECT_TRUE(fs::is_empty(typo));
}

TEST_F(ScmHostTest, StatusLogKeepsEarlierRunsWithTheTimeOfEachReport) {
  SC_HANDLE h = CreateTestService("twice");
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    ASSERT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
  }
  const std::string path = w32::ScmStatusLogPath(u"twice");
  auto lines = [](const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  };
  // The only capture group is the sequence number, which is 1 on the first line of each run and so
  // counts the runs.
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\d+) pid=\d+ type=0x10 state=\d \S+ controls=0x[0-9a-f]+ win32=\d+ specific=\d+ checkpoint=\d+ waithint=\d+)");
  int starts = 0;
  for (const std::string& l : lines(path)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    if (m[1] == "1") ++starts;
  }
  EXPECT_EQ(starts, 2) << "both runs are in the log";
  EXPECT_EQ(Log("twice").back().state, unsigned(SERVICE_STOPPED));

  // Past its bound the log moves to ".1" (replacing an older one) and a new one begins.
  {
    std::ofstream(path + ".1") << "the oldest run\n";
    // 1100 lines of 1024 bytes add 1,126,400 bytes. The enclosing block closes the stream, so
    // everything is on disk before the file is read back.
    std::ofstream f(path, std::ios::app);
    std::string filler(1023, 'x');
    for (int i = 0; i < 1100; ++i) f << filler << "\n";
  }
  const auto before = lines(path);
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_EQ(WaitState(h, SERVICE_RUNNING), SERVICE_RUNNING);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  ASSERT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
  // The old log must have moved whole, earlier runs and filler together, and the placeholder
  // written to ".1" must be gone.
  EXPECT_EQ(lines(path + ".1"), before);
  const auto now = lines(path);
  ASSERT_FALSE(now.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(now.front(), m, shape)) << now.front();
  // The new log begins with the first line of the third run, so the move happens before a run's
  // first record and does not split the run.
  EXPECT_EQ(m[1], "1");
  // Only the few lines of one run may be there; any filler carried over would soon exceed this
  // size.
  EXPECT_LT(fs::file_size(path), 4096u);
}

}  // namespace
