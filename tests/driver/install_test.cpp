// Kernel driver installation and removal, on test driver images (TestDrv.sys copies named as
// the product's drivers) in a program folder on drive C: the NT start with both services
// running, a fresh install, an engine that needs time, an engine that cannot be created or
// started, the stop routines (both running, a filter refusing to stop), the XP start fresh and
// as a migration with and without a running engine, and the pre-filter's registry set-up.
// Every trace line the routines write is read back through the real trace library.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/install.h"
#include "orvik_test.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace {

// The closing backslash matters: tests append file names directly, and the same text, backslash
// included, is the expected ZuviNTHome value.
const std::u16string kFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
const std::u16string kSvc = u"SYSTEM\\CurrentControlSet\\Services\\";
// Narrow copy of the folder, because the trace lines it is compared with are read back as narrow
// text.
const std::string kFolderA = "C:\\Program Files\\Quolvex\\Vantora\\";

// Tests handle files by host path while the routines see Windows paths; this maps one to the other
// through the same root that SetUp fills.
std::string Host(const std::u16string& win) {
  std::string host;
  DWORD e = 0;
  w32::ResolveWindowsPath(win.c_str(), &host, &e);
  return host;
}

// Fixture with a program folder, a loaded program module and an open service manager for each
// test. A test first brings services and registry into the wanted state, then calls StartTrace,
// runs one routine, and compares Traces with the exact lines expected; so lines from the
// preparation never mix with those under test. Service states, registry values and mapped images
// are checked afterwards.
class InstallTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    const std::string out = orvik::test::BuildOut();
    // Drive C of the test root is its drive_c folder.
    fs::create_directories(w32::RootDir() + "/drive_c/Program Files/Quolvex/Vantora");
    // StartTrace puts its log files here.
    fs::create_directories(w32::RootDir() + "/drive_c/WINDOWS/Temp");
    const std::string folder = Host(kFolder);
    // All four images are copies of one test driver. Tests steer a copy through values in its
    // service's Parameters key: StartDelay, StartGate, StartStatus and RefuseStop.
    for (const char* image : {"ZuviNt.sys", "QxFilter.sys", "QxXPFlt.sys", "QxPreFlt.sys"})
      fs::copy_file(out + "/TestDrv.sys", folder + "/" + image, fs::copy_options::skip_existing);
    // The trace library is found beside the program's module.
    fs::copy_file(out + "/qxdbg20.dll", folder + "/qxdbg20.dll", fs::copy_options::skip_existing);
    // The module only has to sit in the program folder, so that the trace library copied above
    // lies beside it; VtaDog.dll is used under the name Orvik.dll.
    fs::copy_file(out + "/VtaDog.dll", folder + "/Orvik.dll", fs::copy_options::skip_existing);
    module_ = LoadLibraryW((kFolder + u"Orvik.dll").c_str());
    // A failed ASSERT here skips the test body, but gtest still runs TearDown, which is why
    // module_ is tested there before it is freed.
    ASSERT_NE(module_, nullptr) << GetLastError();
    SetProgramModule(module_);
    // The image paths and ZuviNTHome that the tests expect are built on this folder, so it must
    // equal kFolder exactly.
    StringCchCopyW(g_szProgramFolder, MAX_PATH, kFolder.c_str());
    // Full access covers creating a service as well as querying, which the duplicate display name
    // test needs.
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(scm_);
    // Tracing ends before the module is withdrawn and unloaded, since the trace library was
    // located through that module.
    FreeDebugTrace();
    SetProgramModule(nullptr);
    if (module_) FreeLibrary(module_);
  }

  // Starts capturing every trace level; earlier lines are dropped.
  void StartTrace() {
    // Every call moves to a new ini and log, so Traces returns just the lines since the latest
    // StartTrace. A test that calls it twice reads install1.log, then install2.log.
    ++trace_n_;
    log_ = u"C:\\WINDOWS\\Temp\\install" + Utf8ToUtf16(std::to_string(trace_n_)) + u".log";
    std::u16string ini = u"C:\\VtaDebug" + Utf8ToUtf16(std::to_string(trace_n_)) + u".ini";
    {
      // The inner block closes the stream, so the ini is fully on disk before InitDebugTrace reads
      // it.
      std::ofstream f(Host(ini), std::ios::trunc);
      f << "[Debug]\r\nLevel=9\r\nFile=" << Utf16ToUtf8(log_) << "\r\n";
    }
    // The previous trace session is ended first, so that the next line starts one with the new
    // ini.
    FreeDebugTrace();
    ASSERT_TRUE(InitDebugTrace(Utf16ToUtf8(ini).c_str()));
  }
  // Reads the whole log from the start on each call and keeps no state, so it can also be called
  // from another thread while a routine is still writing. Lines without the [-REAL-] tag are left
  // out.
  std::vector<std::string> Traces() {
    std::vector<std::string> out;
    std::ifstream f(Host(log_), std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
      // The file is opened in binary, so the carriage return of a CR LF ending stays on the line
      // and would spoil the exact comparisons.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t tag = line.find("[-REAL-]");
      // 8 is the length of "[-REAL-]"; what stands before the tag is dropped and the text kept
      // begins at the routine's name in brackets.
      if (tag != std::string::npos) out.push_back(line.substr(tag + 8));
    }
    return out;
  }

  // RegCreateKeyExW opens the key or creates it with its missing parents, so a Parameters value
  // can be planted before the service itself exists. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  void SetDword(const std::u16string& key, const char16_t* name, DWORD v) {
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
  }
  void SetText(const std::u16string& key, const char16_t* name, const std::u16string& text) {
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    // The size is in bytes and counts the terminator: a 4-character text is stored as (4 + 1) * 2
    // = 10 bytes.
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD((text.size() + 1) * 2));
    RegCloseKey(h);
  }
  // False for a missing key, a missing value or a value of another type, so EXPECT_FALSE on it
  // serves as a check for absence.
  bool GetDword(const std::u16string& key, const char16_t* name, DWORD* v) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0) return false;
    DWORD type = 0, size = sizeof *v;
    LSTATUS r = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(v), &size);
    RegCloseKey(h);
    return r == 0 && type == REG_DWORD;
  }
  // Raw value data (strings with their terminators), and its type.
  std::u16string Raw(const std::u16string& key, const char16_t* name, DWORD* type = nullptr) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != 0) return u"<no key>";
    WCHAR buf[600] = {};
    DWORD t = 0, size = sizeof buf;
    LSTATUS r = RegQueryValueExW(h, name, nullptr, &t, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    if (type) *type = t;
    // The length comes from the stored size, not from a terminator, so embedded and closing NULs
    // stay in the result and are compared too.
    return r == 0 ? std::u16string(buf, size / 2) : u"<none>";
  }
  // Adds one NUL, to match what Raw returns. Nested calls build string lists: Z(Z(Z(u"ZuviNt") +
  // u"QxPreFilter")) is ZuviNt, NUL, QxPreFilter, NUL, NUL.
  static std::u16string Z(const std::u16string& s) { return s + u'\0'; }

  // 0 means the service could not be opened. It cannot be confused with a real state, as
  // SERVICE_STOPPED is 1.
  DWORD State(const char16_t* name) {
    SC_HANDLE h = OpenServiceW(scm_, name, SERVICE_QUERY_STATUS);
    if (!h) return 0;
    SERVICE_STATUS st{};
    QueryServiceStatus(h, &st);
    CloseServiceHandle(h);
    return st.dwCurrentState;
  }
  bool Exists(const char16_t* name) {
    SC_HANDLE h = OpenServiceW(scm_, name, SERVICE_QUERY_STATUS);
    if (h) CloseServiceHandle(h);
    return h != nullptr;
  }
  // The test drivers are loaded into this process, so a loaded image shows in its own map list.
  // The path ends the line, hence the match on the line's end; the leading slash in the argument
  // makes it match a whole file name.
  bool Mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) return true;
    return false;
  }
  std::u16string Home() { return Raw(kRealTimeKey, u"ZuviNTHome"); }

  // Both NT-family services installed (by the routine itself), then stopped when asked.
  void InstallNt(bool stop) {
    // Once this has run, a further start takes the "had been created" path, because stopping
    // leaves both services registered.
    ASSERT_EQ(qxntStartKernelDrivers(), 1);
    ASSERT_EQ(State(u"ZuviNt"), SERVICE_RUNNING);
    ASSERT_EQ(State(u"QxFilter"), SERVICE_RUNNING);
    if (stop) {
      // The stop routine returns 1 here because the engine was running and this call stopped it.
      ASSERT_EQ(qxntStopKernelDrivers(), 1);
    }
  }

  SC_HANDLE scm_ = nullptr;
  HMODULE module_ = nullptr;
  std::u16string log_;
  int trace_n_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(InstallTest, NtFreshInstallCreatesAndStartsBothWithTheirSettings) {
  // Started before the routine so that the full list is compared: order, wording and the absence
  // of further lines all count.
  StartTrace();
  EXPECT_EQ(qxntStartKernelDrivers(), 1);
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStartKernelDrivers] szDependency = ZuviNt",
                          "[qxntStartKernelDrivers] CreateService -- (ZuviNt) successfully.",
                          "[qxntStartKernelDrivers] Start Service -- (ZuviNt) successfully.",
                          "[qxntStartKernelDrivers] CreateService -- (QxFilter) successfully.",
                          "[qxntStartKernelDrivers] Start Service -- (QxFilter) successfully.",
                          "[qxntStartKernelDrivers::Install] Everything is OK.",
                      }));
  EXPECT_EQ(State(u"ZuviNt"), SERVICE_RUNNING);
  EXPECT_EQ(State(u"QxFilter"), SERVICE_RUNNING);
  struct Want {
    const char16_t* service;
    const char16_t* display;
    const char16_t* image;
  };
  // The two services share type, start mode, error control and group; the names and image file are
  // what differs.
  for (Want w : {Want{u"ZuviNt", u"Quolvex ZUVI NT", u"ZuviNt.sys"}, Want{u"QxFilter", u"Quolvex Filter", u"QxFilter.sys"}}) {
    std::u16string key = kSvc + w.service;
    DWORD type = 0, start = 0, err = 0;
    ASSERT_TRUE(GetDword(key, u"Type", &type));
    GetDword(key, u"Start", &start);
    GetDword(key, u"ErrorControl", &err);
    EXPECT_EQ(type, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(start, SERVICE_AUTO_START);
    EXPECT_EQ(err, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(Raw(key, u"DisplayName"), Z(w.display));
    EXPECT_EQ(Raw(key, u"ImagePath"), Z(kFolder + w.image));
    EXPECT_EQ(Raw(key, u"Group"), Z(u"Extended Base"));
  }
  DWORD tag = 0;
  EXPECT_TRUE(GetDword(kSvc + u"ZuviNt", u"Tag", &tag)) << "the engine is created with a tag";
  EXPECT_FALSE(GetDword(kSvc + u"QxFilter", u"Tag", &tag));
  // A dependency list ends with an extra NUL after its last name, hence the double Z.
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"DependOnService"), Z(Z(u"ZuviNt")));
  EXPECT_EQ(Raw(kSvc + u"ZuviNt", u"DependOnService"), u"<none>");
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  DWORD v = 0;
  // Compared with the value this system reports instead of a fixed number, so the check holds on
  // any machine.
  ASSERT_TRUE(GetDword(kSvc + u"ZuviNt\\Parameters", u"AllocationGranularity", &v));
  EXPECT_EQ(v, si.dwAllocationGranularity);
  ASSERT_TRUE(GetDword(kSvc + u"QxFilter\\Parameters", u"DebugLogFlags", &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(GetDword(kSvc + u"QxFilter\\Parameters", u"LocalCH", &v));
  EXPECT_EQ(v, 1u);
  DWORD type = 0;
  EXPECT_EQ(Raw(kRealTimeKey, u"ZuviNTHome", &type), Z(kFolder));
  EXPECT_EQ(type, REG_SZ);
  // A running state alone would not show that the right file was loaded; the process map does.
  EXPECT_TRUE(Mapped("/ZuviNt.sys"));
  EXPECT_TRUE(Mapped("/QxFilter.sys"));
}

TEST_F(InstallTest, NtStartWithBothRunningStartsNothing) {
  InstallNt(false);
  // Parameters are written only by a start that created the service.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kSvc + u"ZuviNt\\Parameters").c_str());
  // The result is not checked, since the key may already have gone with its tree. It must be
  // absent before the start, so that the last check of this test shows nothing wrote it again.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kSvc + u"ZuviNt\\Parameters").c_str());
  HKEY rt;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &rt), 0);
  // InstallNt has already written this value; removing it makes its return proof that the routine
  // writes it even when it starts nothing.
  RegDeleteValueW(rt, u"ZuviNTHome");
  RegCloseKey(rt);
  StartTrace();
  EXPECT_EQ(qxntStartKernelDrivers(), 1);
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStartKernelDrivers] szDependency = ZuviNt",
                          "[qxntStartKernelDrivers] ZuviNt had been created !",
                          "[qxntStartKernelDrivers] QxFilter had been created !",
                          "[qxntStartKernelDrivers::Install] Everything is OK.",
                      }));
  EXPECT_EQ(Home(), Z(kFolder));
  DWORD v = 0;
  EXPECT_FALSE(GetDword(kSvc + u"ZuviNt\\Parameters", u"AllocationGranularity", &v));
}

TEST_F(InstallTest, SixPollsWhileTheEngineStartsLeaveTheFilter54Seconds) {
  InstallNt(true);
  // The shared budget is charged a second for each poll that still finds the engine starting;
  // the second slept right after StartService is not charged. The engine is still starting at
  // the routine's first poll (a second after its start) and at five more; it is up at the
  // seventh (about 6.5 s after its start), so the filter's wait begins with 54 s left. (An
  // engine up within 5 s would be seen at the fifth poll and leave 56.) It
  // comes up half a second after its gate opens, and the gate opens when the routine reports
  // 55 seconds left, so neither poll around that moment depends on how fast this machine is.
  const std::u16string gate_name = u"InstallTestEngineGate";
  // A manual-reset event stays signalled once set, so it does not matter whether the engine is
  // already waiting at that moment. The driver knows it by the name stored in StartGate.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, gate_name.c_str());
  SetDword(kSvc + u"ZuviNt\\Parameters", u"StartDelay", 500);
  SetText(kSvc + u"ZuviNt\\Parameters", u"StartGate", gate_name);
  // A larger scale than the 0.01 put back afterwards leaves the opener thread time to find the
  // 55-second line and open the gate between two polls.
  OrvikSetTimeScale(0.5);
  StartTrace();
  // Lets the opener end even if the awaited line never appears; without it a failing routine would
  // leave join waiting for good.
  std::atomic<bool> done{false};
  std::thread opener([&] {
    const std::string mark = "[qxntStartKernelDrivers] Service not started yet, time out left 55 seconds";
    while (!done.load()) {
      // The whole line must match, so one that is only half written is passed over and found
      // complete on a later round.
      for (const auto& line : Traces())
        if (line == mark) {
          SetEvent(gate);
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // EXPECT and not ASSERT: returning from the test here would destroy a thread not yet joined,
  // which ends the process.
  EXPECT_EQ(qxntStartKernelDrivers(), 1);
  done = true;
  opener.join();
  CloseHandle(gate);
  OrvikSetTimeScale(0.01);
  Lines want{"[qxntStartKernelDrivers] szDependency = ZuviNt", "[qxntStartKernelDrivers] ZuviNt had been created !",
             "[qxntStartKernelDrivers] Service isn't running, call StartService to start",
             "[qxntStartKernelDrivers] Wait start to complete, time out 60 seconds"};
  // Gives 59, 58, 57, 56, 55 and 54: six charged polls, so 60 - 6 = 54 seconds remain.
  for (int left = 59; left >= 54; --left)
    want.push_back("[qxntStartKernelDrivers] Service not started yet, time out left " + std::to_string(left) +
                   " seconds");
  // The filter is found running at its first poll, so its wait starts and ends at 54 with nothing
  // charged.
  for (const char* s : {"[qxntStartKernelDrivers] Service started, time out left 54 seconds",
                        "[qxntStartKernelDrivers] QxFilter had been created !",
                        "[qxntStartKernelDrivers] Service isn't running, call StartService to start",
                        "[qxntStartKernelDrivers] Wait start to complete, time out 54 seconds",
                        "[qxntStartKernelDrivers] Service started, time out left 54 seconds",
                        "[qxntStartKernelDrivers::Install] Everything is OK."})
    want.push_back(s);
  EXPECT_EQ(Traces(), want);
  EXPECT_EQ(State(u"QxFilter"), SERVICE_RUNNING);
}

TEST_F(InstallTest, EngineThatCannotBeCreatedEndsTheStartAtOnce) {
  // Another service already shows the engine's display name.
  SC_HANDLE other = CreateServiceW(scm_, u"Squatter", u"Quolvex ZUVI NT", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.sys", nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
  // The names of services and their display names must not clash; the engine's creation therefore
  // fails with 1078, the duplicate name error.
  ASSERT_NE(other, nullptr);
  CloseServiceHandle(other);
  StartTrace();
  EXPECT_EQ(qxntStartKernelDrivers(), 0);
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStartKernelDrivers] szDependency = ZuviNt",
                          "[qxntStartKernelDrivers] CreateService Failed (" + kFolderA + "ZuviNt.sys), Error 1078 !",
                      }));
  EXPECT_FALSE(Exists(u"ZuviNt"));
  EXPECT_FALSE(Exists(u"QxFilter"));
  // Not even the key exists, so the routine gave up before it reached the step that stores the
  // program folder.
  EXPECT_EQ(Home(), u"<no key>");
}

TEST_F(InstallTest, ExistingEngineThatFailsToStartEndsTheRoutineNormally) {
  InstallNt(true);
  // The driver is told to fail its start with this status, which StartService reports as Win32
  // error 31.
  SetDword(kSvc + u"ZuviNt\\Parameters", u"StartStatus", 0xC0000001u);
  HKEY rt;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &rt), 0);
  RegDeleteValueW(rt, u"ZuviNTHome");
  RegCloseKey(rt);
  StartTrace();
  // The result is 1 although the engine failed: for a service that already exists, a failed start
  // ends the work early but is not reported to the caller. Only the trace shows it.
  EXPECT_EQ(qxntStartKernelDrivers(), 1);
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStartKernelDrivers] szDependency = ZuviNt",
                          "[qxntStartKernelDrivers] ZuviNt had been created !",
                          "[qxntStartKernelDrivers] Service isn't running, call StartService to start",
                          "[qxntStartKernelDrivers] StartService Fail: return 31",
                          "[qxntStartKernelDrivers::Install] Everything is OK.",
                      }));
  EXPECT_EQ(State(u"QxFilter"), SERVICE_STOPPED) << "the filter is not handled";
  EXPECT_EQ(Home(), Z(kFolder));
}

TEST_F(InstallTest, EngineThatNeverComesUpSpendsTheWholeBudget) {
  InstallNt(true);
  // The engine's start never completes (a gate nobody opens).
  const std::u16string gate = u"InstallTestNeverGate";
  // No event of this name exists yet, so the engine stays in its starting state through all the
  // polls.
  SetText(kSvc + u"ZuviNt\\Parameters", u"StartGate", gate);
  StartTrace();
  EXPECT_EQ(qxntStartKernelDrivers(), 1);
  Lines t = Traces();
  // 4 opening lines, 60 countdown lines from 59 to 0, the give-up line, 3 for the filter and the
  // closing one: 4 + 60 + 1 + 3 + 1 = 69. It is an ASSERT because the fixed indexes below need
  // that size.
  ASSERT_EQ(t.size(), 69u);
  EXPECT_EQ(t[3], "[qxntStartKernelDrivers] Wait start to complete, time out 60 seconds");
  EXPECT_EQ(t[63], "[qxntStartKernelDrivers] Service not started yet, time out left 0 seconds");
  EXPECT_EQ(t[64], "[qxntStartKernelDrivers] Service can't be started after 60 seconds");
  EXPECT_EQ(t[65], "[qxntStartKernelDrivers] QxFilter had been created !");
  // The filter depends on the engine that is still starting: its start fails.
  EXPECT_EQ(t[66], "[qxntStartKernelDrivers] Service isn't running, call StartService to start");
  // 1068 is the Win32 error for a dependency that failed to start. Unlike a refused engine start,
  // a timeout still lets the routine go on to the filter.
  EXPECT_EQ(t[67], "[qxntStartKernelDrivers] StartService Fail: return 1068");
  EXPECT_EQ(t.back(), "[qxntStartKernelDrivers::Install] Everything is OK.");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, gate.c_str());
  SetEvent(ev);  // lets the engine finish, so that the process ends cleanly
  CloseHandle(ev);
  // Waits until the engine is really up before the fixture is torn down; the limit of 1000 rounds
  // keeps a stuck engine from hanging the run.
  for (int i = 0; i < 1000 && State(u"ZuviNt") != SERVICE_RUNNING; ++i) Sleep(10);
}

TEST_F(InstallTest, StopBothRunningReportsTheEngineStopped) {
  InstallNt(false);
  StartTrace();
  // The XP stop routine is used on services the NT start installed; it finds them because both
  // families share the names ZuviNt and QxFilter.
  EXPECT_EQ(qxxpStopKernelDrivers(), 1);
  // The two groups of three lines name no service. The filter comes first, since the engine cannot
  // stop while a running service depends on it.
  EXPECT_EQ(Traces(), (Lines{
                          "[qxxpStopKernelDrivers] Service isn't stoped, call StopService to stop",
                          "[qxxpStopKernelDrivers] Wait stop to complete, time out 30 seconds",
                          "[qxxpStopKernelDrivers] Service stopped, time out left 30 seconds",
                          "[qxxpStopKernelDrivers] Service isn't stoped, call StopService to stop",
                          "[qxxpStopKernelDrivers] Wait stop to complete, time out 30 seconds",
                          "[qxxpStopKernelDrivers] Service stopped, time out left 30 seconds",
                          "[qxxpStopKernelDrivers ::Uninstall] Everything is OK.",
                      }));
  EXPECT_EQ(State(u"ZuviNt"), SERVICE_STOPPED);
  EXPECT_FALSE(Mapped("/ZuviNt.sys")) << "the engine's image is unloaded";
  // Stopped already: nothing to stop, and the result says the engine was not stopped here.
  StartTrace();
  // 0 is no error here: the result tells whether this call stopped the engine. The XP start relies
  // on the same result when it migrates.
  EXPECT_EQ(qxntStopKernelDrivers(), 0);
  EXPECT_EQ(Traces(), (Lines{"[qxntStopKernelDrivers ::Uninstall] Everything is OK."}));
  EXPECT_TRUE(Exists(u"ZuviNt")) << "stopping deletes nothing";
}

TEST_F(InstallTest, FilterRefusingToStopLeavesTheEngineRunning) {
  // Set before the installation, so the value is already there when the filter's driver first
  // starts.
  SetDword(kSvc + u"QxFilter\\Parameters", u"RefuseStop", 1);
  InstallNt(false);
  StartTrace();
  EXPECT_EQ(qxntStopKernelDrivers(), 0);
  // The filter answers the stop request with 1052, an invalid control. Only one request is traced,
  // so the engine was never asked to stop.
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStopKernelDrivers] Service isn't stoped, call StopService to stop",
                          "[qxntStopKernelDrivers] ControlService (QxFilter) Failed, Error = 1052 !",
                          "[qxntStopKernelDrivers ::Uninstall] Everything is OK.",
                      }));
  EXPECT_EQ(State(u"ZuviNt"), SERVICE_RUNNING);
  EXPECT_EQ(State(u"QxFilter"), SERVICE_RUNNING);
}

TEST_F(InstallTest, StopWithoutServicesFailsAtTheFilter) {
  StartTrace();
  EXPECT_EQ(qxntStopKernelDrivers(), 0);
  // The first open fails with 1060, no such service, and the routine leaves at once, without the
  // closing line that the other stops write.
  EXPECT_EQ(Traces(), (Lines{"[qxntStopKernelDrivers] OpenService (QxFilter) Failed, Error = 1060 !"}));
}

TEST_F(InstallTest, XpFreshInstallCreatesAllThreeInOrder) {
  StartTrace();
  EXPECT_EQ(qxxpStartKernelDrivers(), 1);
  // The pre-filter is created between the engine and the filter because the filter depends on
  // both. The szDependency line shows just ZuviNt although the stored list, checked below, has two
  // names: the list's first NUL ends the printed text.
  EXPECT_EQ(Traces(), (Lines{
                          "[qxxpStartKernelDrivers] CreateService -- (ZuviNt) successfully.",
                          "[qxxpStartKernelDrivers] Start Service -- (ZuviNt) successfully.",
                          "[qxxpStartKernelDrivers] CreateService -- (QxPreFilter) successfully.",
                          "[qxxpStartKernelDrivers] Start Service -- (QxPreFilter) successfully.",
                          "[qxxpStartKernelDrivers] szDependency = ZuviNt",
                          "[qxxpStartKernelDrivers] CreateService -- (QxFilter) successfully.",
                          "[qxxpStartKernelDrivers] Start Service -- (QxFilter) successfully.",
                          "[qxxpStartKernelDrivers::Install] Everything is OK.",
                      }));
  for (const char16_t* s : {u"ZuviNt", u"QxPreFilter", u"QxFilter"}) {
    EXPECT_EQ(State(s), SERVICE_RUNNING);
    // The XP start uses this group for all three services, whereas the NT start puts its two in
    // Extended Base.
    EXPECT_EQ(Raw(kSvc + s, u"Group"), Z(u"FSFilter Anti-Virus"));
  }
  EXPECT_EQ(Raw(kSvc + u"QxPreFilter", u"ImagePath"), Z(kFolder + u"QxPreFlt.sys"));
  EXPECT_EQ(Raw(kSvc + u"QxPreFilter", u"DisplayName"), Z(u"Quolvex PreFilter"));
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"ImagePath"), Z(kFolder + u"QxXPFlt.sys"));
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"DependOnService"), Z(Z(Z(u"ZuviNt") + u"QxPreFilter")));
  // The key itself must be absent. SetupPreFilterRegistry, by contrast, does write
  // EnableMiniFilter under it.
  EXPECT_EQ(Raw(kSvc + u"QxPreFilter\\Parameters", u"EnableMiniFilter"), u"<no key>")
      << "the pre-filter gets no parameters";
  EXPECT_EQ(Home(), Z(kFolder));
}

TEST_F(InstallTest, XpMigrationReplacesTheNtFilter) {
  // The engine must be left running: the migration goes on only if stopping the old drivers
  // reports the engine stopped.
  InstallNt(false);
  StartTrace();
  EXPECT_EQ(qxxpStartKernelDrivers(), 1);
  // The two services are treated differently: the engine is kept and restarted ("had been
  // created"), while the filter is created anew, with another image and a longer dependency list.
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStopKernelDrivers] Service isn't stoped, call StopService to stop",
                          "[qxntStopKernelDrivers] Wait stop to complete, time out 30 seconds",
                          "[qxntStopKernelDrivers] Service stopped, time out left 30 seconds",
                          "[qxntStopKernelDrivers] Service isn't stoped, call StopService to stop",
                          "[qxntStopKernelDrivers] Wait stop to complete, time out 30 seconds",
                          "[qxntStopKernelDrivers] Service stopped, time out left 30 seconds",
                          "[qxntStopKernelDrivers ::Uninstall] Everything is OK.",
                          "[qxxpStartKernelDrivers] ZuviNt had been created !",
                          "[qxxpStartKernelDrivers] Service isn't running, call StartService to start",
                          "[qxxpStartKernelDrivers] Wait start to complete, time out 60 seconds",
                          "[qxxpStartKernelDrivers] Service started, time out left 60 seconds",
                          "[qxxpStartKernelDrivers] CreateService -- (QxPreFilter) successfully.",
                          "[qxxpStartKernelDrivers] Start Service -- (QxPreFilter) successfully.",
                          "[qxxpStartKernelDrivers] szDependency = ZuviNt",
                          "[qxxpStartKernelDrivers] CreateService -- (QxFilter) successfully.",
                          "[qxxpStartKernelDrivers] Start Service -- (QxFilter) successfully.",
                          "[qxxpStartKernelDrivers::Install] Everything is OK.",
                      }));
  EXPECT_EQ(Raw(kSvc + u"ZuviNt", u"Group"), Z(u"FSFilter Anti-Virus"));
  EXPECT_EQ(Raw(kSvc + u"ZuviNt", u"ImagePath"), Z(kFolder + u"ZuviNt.sys")) << "only the group changes";
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"ImagePath"), Z(kFolder + u"QxXPFlt.sys"));
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"DependOnService"), Z(Z(Z(u"ZuviNt") + u"QxPreFilter")));
  for (const char16_t* s : {u"ZuviNt", u"QxPreFilter", u"QxFilter"}) EXPECT_EQ(State(s), SERVICE_RUNNING);
  EXPECT_TRUE(Mapped("/QxXPFlt.sys"));
  // Checked as well as the new image, because a service can be running under the same name while
  // the old file is still loaded.
  EXPECT_FALSE(Mapped("/QxFilter.sys")) << "the old filter's image is unloaded";
  EXPECT_TRUE(fs::exists(Host(kFolder + u"QxFilter.sys"))) << "the old image file stays";
  EXPECT_EQ(Home(), Z(kFolder));
}

TEST_F(InstallTest, XpMigrationWithTheEngineStoppedGoesNoFurther) {
  // With the engine stopped beforehand, the NT stop routine has nothing to stop and returns 0,
  // which the XP start takes as a failure to stop the old drivers.
  InstallNt(true);
  HKEY rt;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &rt), 0);
  RegDeleteValueW(rt, u"ZuviNTHome");
  RegCloseKey(rt);
  StartTrace();
  // As with a failed engine start, the caller still gets 1, and ZuviNTHome is still written, as
  // the last check shows.
  EXPECT_EQ(qxxpStartKernelDrivers(), 1);
  EXPECT_EQ(Traces(), (Lines{
                          "[qxntStopKernelDrivers ::Uninstall] Everything is OK.",
                          "[qxxpStartKernelDrivers] Stop old kernel drivers failed",
                          "[qxxpStartKernelDrivers::Install] Everything is OK.",
                      }));
  EXPECT_EQ(Raw(kSvc + u"QxFilter", u"ImagePath"), Z(kFolder + u"QxFilter.sys")) << "the NT filter stays";
  EXPECT_FALSE(Exists(u"QxPreFilter"));
  EXPECT_EQ(Raw(kSvc + u"ZuviNt", u"Group"), Z(u"Extended Base"));
  EXPECT_EQ(Home(), Z(kFolder));
}

TEST_F(InstallTest, PreFilterRegistryIsWrittenWhenItsKeyIsMissing) {
  // A version resource on the pre-filter's image, and a security value on the engine's key.
  const std::string folder = Host(kFolder);
  {
    // The two versions differ on purpose, 3.1.0.1099 as the number and 3.1.1099 as the string, so
    // the check below can tell which one the routine copies.
    std::ofstream d(folder + "/version.txt");
    d << "FileVersion = 3.1.0.1099\nTranslation = 0409, 04B0\nString FileVersion = 3.1.1099\n";
  }
  // The plain copy made by SetUp has no version resource; mkres builds a new image in its place
  // from TestDrv.sys.
  fs::remove(folder + "/QxPreFlt.sys");
  int pid = orvik::test::SpawnChild("mkres", {"-o", folder + "/QxPreFlt.sys", folder + "/version.txt",
                                              orvik::test::BuildOut() + "/TestDrv.sys"});
  ASSERT_EQ(orvik::test::WaitChild(pid), 0) << "mkres could not add the version resource";
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kSvc + u"ZuviNt\\Security").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            0);
  // The content is compared only byte for byte with what arrives under the pre-filter's key.
  const BYTE sd[20] = {1, 0, 4, 0x80, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RegSetValueExW(h, u"Security", 0, REG_BINARY, sd, sizeof sd);
  RegCloseKey(h);

  SetupPreFilterRegistry();
  const std::u16string key = kSvc + u"QxPreFilter";
  DWORD type = 0, v = 0;
  EXPECT_EQ(Raw(key, u"DisplayName", &type), Z(u"Quolvex PreFilter"));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Raw(key, u"Group"), Z(u"FSFilter Anti-Virus"));
  EXPECT_EQ(Raw(key, u"ImagePath", &type), Z(u"\\??\\" + kFolder + u"QxPreFlt.sys"));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(Raw(key, u"Version", &type), Z(u"3.1.1099"));
  EXPECT_EQ(type, REG_SZ);
  // Error control normal, automatic start and kernel driver type, given as the numbers stored in
  // the registry.
  for (auto [name, want] : {std::pair{u"ErrorControl", 1u}, std::pair{u"Start", 2u}, std::pair{u"Type", 1u}}) {
    ASSERT_TRUE(GetDword(key, name, &v));
    EXPECT_EQ(v, want);
  }
  // DefaultInstance must name the subkey that holds Altitude and Flags, so the two checks after it
  // use that same name in their path.
  EXPECT_EQ(Raw(key + u"\\Instances", u"DefaultInstance"), Z(u"QxPreFlt Instance"));
  EXPECT_EQ(Raw(key + u"\\Instances\\QxPreFlt Instance", u"Altitude"), Z(u"32900"));
  ASSERT_TRUE(GetDword(key + u"\\Instances\\QxPreFlt Instance", u"Flags", &v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(GetDword(key + u"\\Parameters", u"EnableMiniFilter", &v));
  EXPECT_EQ(v, 0u);
  std::u16string sec = Raw(key + u"\\Security", u"Security", &type);
  EXPECT_EQ(type, REG_BINARY);
  // Raw packs the binary data two bytes to a unit: 20 bytes give 10 units. The ASSERT keeps memcmp
  // from reading past a shorter value.
  ASSERT_EQ(sec.size() * 2, sizeof sd);
  EXPECT_EQ(std::memcmp(sec.data(), sd, sizeof sd), 0);
  // The key now exists: the pre-filter is a service of the manager, and a second run writes nothing.
  EXPECT_TRUE(Exists(u"QxPreFilter"));
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k), 0);
  // The deleted value is a marker: had the second run written the settings again, DisplayName
  // would be back.
  RegDeleteValueW(k, u"DisplayName");
  RegCloseKey(k);
  SetupPreFilterRegistry();
  EXPECT_EQ(Raw(key, u"DisplayName"), u"<none>");
}

TEST_F(InstallTest, PreFilterRegistryWithoutVersionOrSecuritySkipsOnlyThose) {
  SetupPreFilterRegistry();
  const std::u16string key = kSvc + u"QxPreFilter";
  EXPECT_EQ(Raw(key, u"Version"), u"<none>") << "the test image has no version resource";
  // The engine has no Security key in this test, so there is nothing to copy and the pre-filter's
  // own key is not created either.
  EXPECT_EQ(Raw(key + u"\\Security", u"Security"), u"<no key>");
  EXPECT_EQ(Raw(key, u"DisplayName"), Z(u"Quolvex PreFilter"));
  EXPECT_EQ(Raw(key + u"\\Instances", u"DefaultInstance"), Z(u"QxPreFlt Instance"));
}

}  // namespace
