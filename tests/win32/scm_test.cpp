// The service control manager: the database in the registry, handles and access rights,
// creation, configuration, deletion, and kernel-driver services run by the in-process kernel
// (start, pending start, failed starts, stop, refused stop, dependencies, devices, other
// processes).
#include <chrono>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../components/testdriver/testdriver.h"
#include "orvik_test.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace {

// Widens byte by byte with no decoding, so it suits the plain ASCII names used here and would
// garble UTF-8 text.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Ends in a backslash so that a service name can be appended directly. The path is relative to
// HKEY_LOCAL_MACHINE.
const std::u16string kServices = u"SYSTEM\\CurrentControlSet\\Services\\";

// Fixture that owns one full-access manager handle and a list of service handles that are closed
// when the test ends. Closing a handle does not stop a driver, so tests that start one also stop
// it themselves, unless the driver refuses.
class ScmTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use scm_ without
    // checking it.
    ASSERT_NE(scm_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Service handles go first and the manager handle last. Handles given to Close have already
    // left the list, so none is closed twice.
    for (SC_HANDLE h : open_) CloseServiceHandle(h);
    CloseServiceHandle(scm_);
  }

  // A copy of the test driver at C:\Drivers\<file> (each service loads its own copy). An
  // existing copy is kept: it may still be mapped by this process's kernel.
  std::u16string DriverImage(const std::string& file) {
    // drive_c under the test root is what the emulated side sees as C:, so this host path and the
    // returned C:\Drivers path name the same file.
    fs::path dir = fs::path(orvik::test::TestRoot()) / "drive_c" / "Drivers";
    fs::create_directories(dir);
    fs::copy_file(fs::path(orvik::test::BuildOut()) / "TestDrv.sys", dir / file, fs::copy_options::skip_existing);
    return u"C:\\Drivers\\" + W(file);
  }

  // Creating the Parameters key also creates the service key above it, so tests call this before
  // CreateDriver to have the values in place for the first start. The bare key does not count as
  // an existing service, because it has no Type value yet.
  void SetParams(const std::u16string& name, const std::map<std::u16string, DWORD>& params) {
    HKEY k;
    // In a helper an ASSERT leaves only the helper. The test that called it goes on, with the
    // failure recorded.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kServices + name + u"\\Parameters").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    for (auto& [v, d] : params)
      RegSetValueExW(k, v.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
    RegCloseKey(k);
  }

  // The text counterpart of SetParams, used to hand a driver the name of the event that it waits
  // for.
  void SetText(const std::u16string& name, const std::u16string& value, const std::u16string& text) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kServices + name + u"\\Parameters").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The registry takes the size in bytes with the terminator included: "ScmTestSlowGate" has 15
    // characters, so 16 units or 32 bytes are written.
    RegSetValueExW(k, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
  }

  // Reads back a number that a driver left under its Parameters key. A missing key or value gives
  // 0, the same as a stored 0.
  DWORD Param(const std::u16string& name, const std::u16string& value) {
    HKEY k;
    DWORD v = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + name + u"\\Parameters").c_str(), 0, KEY_READ, &k) != 0)
      return 0;
    RegQueryValueExW(k, value.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(k);
    return v;
  }

  // Passes the handle through unchanged so it can wrap a create or open call. A null handle is not
  // recorded and nothing else is called, so the caller can still read GetLastError from the failed
  // call.
  SC_HANDLE Keep(SC_HANDLE h) {
    if (h) open_.push_back(h);
    return h;
  }

  // Registers a kernel driver whose display name equals its service name, which the duplicate
  // display name checks rely on. The dependency list ends with two nulls: a literal such as
  // u"DepBase\0" supplies one and the compiler adds the other.
  SC_HANDLE CreateDriver(const std::u16string& name, const std::u16string& image, const WCHAR* deps = nullptr,
                         DWORD start = SERVICE_DEMAND_START) {
    return Keep(CreateServiceW(scm_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                               SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, deps, nullptr, nullptr));
  }

  // For tests that need a handle closed midway, as deletion does. The handle leaves the list
  // first, or TearDown would close it a second time.
  void Close(SC_HANDLE h) {
    open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    CloseServiceHandle(h);
  }

  DWORD State(SC_HANDLE h) {
    // Zeroed so that a failed query returns 0, which is no valid service state, besides recording
    // a test failure.
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(h, &st));
    return st.dwCurrentState;
  }

  // Polls until the state is reached. The bound is real time and generous: every caller expects
  // the state to come, and a loaded machine (sanitizers, two cores) may need far longer than the
  // scaled clock's 60 s.
  DWORD WaitState(SC_HANDLE h, DWORD state, int max_real_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    // The state is read once before the loop, so a state already reached returns without sleeping.
    DWORD s = State(h);
    while (s != state && std::chrono::steady_clock::now() < deadline) {
      Sleep(50);
      s = State(h);
    }
    // On a timeout this is the last state seen, so the caller's comparison fails and shows where
    // the service got stuck.
    return s;
  }

  HANDLE OpenDevice(const std::u16string& link) {
    return CreateFileW((u"\\\\.\\" + link).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  }

  // Asks the driver itself for its marker, so a right answer shows that the open handle still
  // reaches a loaded driver.
  DWORD Marker(HANDLE dev) {
    DWORD m = 0, n = 0;
    EXPECT_TRUE(DeviceIoControl(dev, TESTDRV_IOCTL_MARKER, nullptr, 0, &m, sizeof m, &n, nullptr));
    return m;
  }

  // Runs the child program and returns the values it wrote.
  std::map<std::string, DWORD> Child(const std::vector<std::string>& args) {
    // The counter gives each child its own output file, so results from an earlier child in the
    // same test cannot be read by mistake.
    std::string out = orvik::test::TestRoot() + "/child." + std::to_string(++child_seq_);
    // The child takes its output path as the first argument, followed by the command and its
    // operands.
    std::vector<std::string> a{out};
    a.insert(a.end(), args.begin(), args.end());
    int pid = orvik::test::SpawnChild("scm_child", a);
    EXPECT_GT(pid, 0);
    // The child must have exited before its file is read, otherwise the values could be
    // incomplete.
    EXPECT_EQ(orvik::test::WaitChild(pid), 0);
    std::map<std::string, DWORD> values;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      // A line such as "state=4" becomes values["state"] = 4. Lines without an equals sign are
      // skipped, and a value that is not a number makes std::stoul throw.
      if (eq != std::string::npos) values[line.substr(0, eq)] = DWORD(std::stoul(line.substr(eq + 1)));
    }
    return values;
  }

  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> open_;
  int child_seq_ = 0;
};

// ---- manager and database ------------------------------------------------------------------

TEST_F(ScmTest, ManagerOpensOnlyTheLocalActiveDatabase) {
  struct Case {
    const WCHAR* machine;
    const WCHAR* db;
    DWORD error;
  };
  // Error 0 marks the combinations that must open. Null, empty, "\\." and "\\localhost" all mean
  // this machine, and the database name is matched without regard to case.
  for (Case c : {Case{nullptr, nullptr, 0}, Case{u"", SERVICES_ACTIVE_DATABASEW, 0}, Case{u"\\\\.", nullptr, 0},
                 Case{u"\\\\localhost", u"servicesactive", 0}, Case{u"\\\\elsewhere", nullptr, 1722},
                 Case{nullptr, u"Nonsense", ERROR_DATABASE_DOES_NOT_EXIST}}) {
    SC_HANDLE h = OpenSCManagerW(c.machine, c.db, SC_MANAGER_CONNECT);
    if (c.error == 0) {
      EXPECT_NE(h, nullptr);
      CloseServiceHandle(h);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A service handle is not a manager handle, and neither is an event.
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The cast gets a real but wrong kind of handle past the compiler, so the refusal has to come
  // from a check of the handle's type.
  EXPECT_EQ(OpenServiceW(reinterpret_cast<SC_HANDLE>(ev), u"x", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The refused close leaves the event open, which is why CloseHandle still has to release it
  // below.
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(ev)));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(ev);
}

// Creates a service with nearly every argument filled in and reads the raw registry values back,
// terminators included, since the stored form is what is being checked.
TEST_F(ScmTest, CreateServiceWritesTheDatabaseValues) {
  DWORD tag = 0;
  // Service and group dependencies share one list, in which a leading plus sign marks a group.
  SC_HANDLE h = Keep(CreateServiceW(scm_, u"DbDrv", u"Db Driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"C:\\x\\DbDrv.sys", u"Extended Base",
                                    &tag, u"DepA\0DepB\0+SomeGroup\0", nullptr, nullptr));
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(tag, 1u);
  HKEY k;
  // The key is opened in lower case although the service was created as DbDrv, because registry
  // key names ignore case.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"dbdrv").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  auto dword = [&](const WCHAR* v) {
    // Starts from a value that none of the checks expect, so a value that was not written cannot
    // pass for a real one.
    DWORD d = 0xDEAD, type = 0, size = sizeof d;
    EXPECT_EQ(RegQueryValueExW(k, v, nullptr, &type, reinterpret_cast<LPBYTE>(&d), &size), ERROR_SUCCESS) << char(v[0]);
    EXPECT_EQ(type, REG_DWORD);
    return d;
  };
  // Returns the stored text with its terminators. The size comes back in bytes, so half of it is
  // the number of characters: DepA and DepB as a list take 22 bytes, which is 11 units with the
  // closing null.
  auto raw = [&](const WCHAR* v, DWORD* type) {
    WCHAR buf[128] = {};
    DWORD size = sizeof buf;
    RegQueryValueExW(k, v, nullptr, type, reinterpret_cast<LPBYTE>(buf), &size);
    return std::u16string(buf, size / 2);
  };
  EXPECT_EQ(dword(u"Type"), SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(dword(u"Start"), SERVICE_AUTO_START);
  EXPECT_EQ(dword(u"ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(dword(u"Tag"), 1u);
  DWORD type = 0;
  // Built as a string of one null character, because a literal "\0" converted from a pointer would
  // come out empty and the terminators would drop out of the expected text.
  const std::u16string nul(1, u'\0');
  EXPECT_EQ(raw(u"ImagePath", &type), u"C:\\x\\DbDrv.sys" + nul);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(raw(u"DisplayName", &type), u"Db Driver" + nul);
  EXPECT_EQ(raw(u"Group", &type), u"Extended Base" + nul);
  // The single list from the call is split in two: DepA and DepB land here, and SomeGroup goes to
  // DependOnGroup without its plus sign.
  EXPECT_EQ(raw(u"DependOnService", &type), u"DepA" + nul + u"DepB" + nul + nul);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(raw(u"DependOnGroup", &type), u"SomeGroup" + nul + nul);
  RegCloseKey(k);

  // Tags count up within a group.
  DWORD tag2 = 0, tag3 = 0;
  // The group is spelled in another case on purpose. It must count as the same group as Extended
  // Base and yield tag 2, while the next service opens a new group and gets tag 1 again.
  ASSERT_NE(Keep(CreateServiceW(scm_, u"DbDrv2", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, u"C:\\x\\2.sys", u"extended base", &tag2, nullptr, nullptr,
                                nullptr)),
            nullptr);
  ASSERT_NE(Keep(CreateServiceW(scm_, u"DbDrv3", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, u"C:\\x\\3.sys", u"Other Group", &tag3, nullptr, nullptr,
                                nullptr)),
            nullptr);
  EXPECT_EQ(tag2, 2u);
  EXPECT_EQ(tag3, 1u);

  // A Win32 service runs as LocalSystem unless told otherwise.
  ASSERT_NE(Keep(CreateServiceW(scm_, u"DbSvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, u"C:\\x\\svc.exe", nullptr, nullptr,
                                nullptr, nullptr, nullptr)),
            nullptr);
  // The lambdas capture k by reference, so raw reads from this newly opened key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"DbSvc").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(raw(u"ObjectName", &type), u"LocalSystem" + nul);
  RegCloseKey(k);
}

TEST_F(ScmTest, CreateServiceRefusesBadRequests) {
  // Serves two cases below: its service name clashes with TAKEN, and its display name, which
  // CreateDriver sets to the same text, clashes with "taken".
  ASSERT_NE(CreateDriver(u"Taken", u"C:\\x.sys"), nullptr);
  DWORD tag = 0;
  // The fields follow the argument order of CreateServiceW, with a label in front and the expected
  // error at the end.
  struct Case {
    const char* what;
    const WCHAR* name;
    const WCHAR* display;
    DWORD type, start, err;
    const WCHAR* path;
    const WCHAR* group;
    DWORD* tag;
    const WCHAR* deps;
    DWORD error;
  };
  // Most rows start from a valid request of type 1, start 3 and error control 1 (kernel driver,
  // demand start, normal) and break one rule. The last row hides the self-reference in second
  // place and in another case, so the whole list has to be searched, ignoring case.
  const Case cases[] = {
      {"exists (any case)", u"TAKEN", nullptr, 1, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_SERVICE_EXISTS},
      {"backslash in name", u"a\\b", nullptr, 1, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_NAME},
      {"empty name", u"", nullptr, 1, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_NAME},
      {"unknown type", u"N1", nullptr, 0x40, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"interactive driver", u"N1", nullptr, 0x101, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"boot start of a process", u"N1", nullptr, 0x10, 0, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"start type 5", u"N1", nullptr, 1, 5, 1, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"error control 4", u"N1", nullptr, 1, 3, 4, u"p", nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"no image", u"N1", nullptr, 1, 3, 1, nullptr, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"tag without group", u"N1", nullptr, 1, 3, 1, u"p", nullptr, &tag, nullptr, ERROR_INVALID_PARAMETER},
      {"tag for a process", u"N1", nullptr, 0x10, 3, 1, u"p", u"G", &tag, nullptr, ERROR_INVALID_PARAMETER},
      {"display name taken", u"N1", u"taken", 1, 3, 1, u"p", nullptr, nullptr, nullptr, ERROR_DUPLICATE_SERVICE_NAME},
      {"depends on itself", u"N1", nullptr, 1, 3, 1, u"p", nullptr, nullptr, u"X\0n1\0", ERROR_CIRCULAR_DEPENDENCY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an error code left by the previous row cannot satisfy this one.
    SetLastError(0);
    EXPECT_EQ(CreateServiceW(scm_, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start, c.err, c.path, c.group,
                             c.tag, c.deps, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Most rows reuse the name N1, so this one lookup shows that none of them left a key behind.
  HKEY k;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"N1").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS)
      << "a refused creation leaves nothing";
  // The request itself is valid, so the refusal can only come from the handle, which lacks the
  // right to create services.
  SC_HANDLE weak = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_EQ(CreateServiceW(weak, u"N2", nullptr, SERVICE_ALL_ACCESS, 1, 3, 1, u"p", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseServiceHandle(weak);
}

TEST_F(ScmTest, OpenServiceFindsServicesCaseInsensitively) {
  ASSERT_NE(CreateDriver(u"OpenMe", u"C:\\x.sys"), nullptr);
  SC_HANDLE h = OpenServiceW(scm_, u"OPENME", SERVICE_QUERY_STATUS);
  EXPECT_NE(h, nullptr);
  CloseServiceHandle(h);
  EXPECT_EQ(OpenServiceW(scm_, u"NotThere", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  // A slash makes the name invalid, which is reported as such and not as a service that does not
  // exist.
  EXPECT_EQ(OpenServiceW(scm_, u"a/b", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
  // A key without a Type value is not a service.
  HKEY k;
  // Creating the subkey creates JustAKey above it, with no values of its own.
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"JustAKey\\Parameters").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                  nullptr, &k, nullptr);
  RegCloseKey(k);
  EXPECT_EQ(OpenServiceW(scm_, u"JustAKey", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(ScmTest, EveryCallChecksTheRightsOfItsHandle) {
  ASSERT_NE(CreateDriver(u"Rights", DriverImage("Rights.sys")), nullptr);
  // This handle carries the query status right and nothing else. The calls in the table below each
  // need a different right.
  SC_HANDLE q = Keep(OpenServiceW(scm_, u"Rights", SERVICE_QUERY_STATUS));
  ASSERT_NE(q, nullptr);
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(q, &st));
  struct Case {
    const char* what;
    BOOL r;
  };
  // The calls run while the array is being filled, in the order written. Only their results are
  // kept, so the error code is checked afterwards with a separate call.
  const Case cases[] = {
      {"start", StartServiceW(q, 0, nullptr)},
      {"stop", ControlService(q, SERVICE_CONTROL_STOP, &st)},
      {"interrogate", ControlService(q, SERVICE_CONTROL_INTERROGATE, &st)},
      {"change", ChangeServiceConfigW(q, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"delete", DeleteService(q)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.r);
  }
  EXPECT_FALSE(StartServiceW(q, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  DWORD needed = 0;
  // A null buffer of size 0 would otherwise give a buffer size error, so access denied shows that
  // the rights are checked first.
  EXPECT_FALSE(QueryServiceConfigW(q, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The reverse case: the right to read the configuration does not include the right to read the
  // status.
  SC_HANDLE cfg = Keep(OpenServiceW(scm_, u"Rights", SERVICE_QUERY_CONFIG));
  EXPECT_FALSE(QueryServiceStatus(cfg, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Generic rights map onto the service's: execute allows starting it.
  SC_HANDLE ex = Keep(OpenServiceW(scm_, u"Rights", GENERIC_EXECUTE | SERVICE_QUERY_STATUS));
  EXPECT_TRUE(StartServiceW(ex, 0, nullptr)) << GetLastError();
  // Generic execute covers stopping as well, so the same handle can end what it started.
  EXPECT_TRUE(ControlService(ex, SERVICE_CONTROL_STOP, &st)) << GetLastError();
}

TEST_F(ScmTest, ChangeServiceConfigChangesOnlyWhatItIsGiven) {
  SC_HANDLE h = Keep(CreateServiceW(scm_, u"Cfg", u"Cfg Display", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"C:\\cfg.sys", u"Extended Base", nullptr,
                                    u"Dep1\0", nullptr, nullptr));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(CreateDriver(u"Other", u"C:\\o.sys"), nullptr);
  // The structure holds pointers to strings stored further on in the same buffer. Returning the
  // vector keeps its heap block, so the pointers stay valid; a copy would still point into the
  // original block.
  auto config = [&] {
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data()), DWORD(buf.size()),
                                    &needed));
    return buf;
  };
  // Takes the vector by reference because the result points into it. Strings read through the
  // result are good only until b is assigned again.
  auto cfg = [](std::vector<BYTE>& b) { return reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(b.data()); };
  // Nothing given: nothing changes.
  ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
  auto b = config();
  EXPECT_EQ(cfg(b)->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(std::u16string(cfg(b)->lpLoadOrderGroup), u"Extended Base");
  EXPECT_EQ(std::u16string(cfg(b)->lpBinaryPathName), u"C:\\cfg.sys");
  // The conversion stops at the first null, so this compares the first entry of the list, here the
  // only one.
  EXPECT_EQ(std::u16string(cfg(b)->lpDependencies), u"Dep1");
  EXPECT_EQ(std::u16string(cfg(b)->lpDisplayName), u"Cfg Display");
  // Only the group.
  ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                   u"FSFilter Anti-Virus", nullptr, nullptr, nullptr, nullptr, nullptr));
  b = config();
  EXPECT_EQ(std::u16string(cfg(b)->lpLoadOrderGroup), u"FSFilter Anti-Virus");
  EXPECT_EQ(cfg(b)->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(std::u16string(cfg(b)->lpDependencies), u"Dep1");
  // Start type and an empty dependency list (which removes them).
  ASSERT_TRUE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, u"\0", nullptr, nullptr, nullptr));
  b = config();
  EXPECT_EQ(cfg(b)->dwStartType, SERVICE_DEMAND_START);
  // An empty list starts with its closing null. The call passed an empty string for this, as a
  // null pointer would have meant no change.
  EXPECT_EQ(cfg(b)->lpDependencies[0], 0);
  // Refusals.
  EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, u"OTHER"));
  // CreateDriver gave the service Other a display name equal to its name, so OTHER collides with
  // it when case is ignored.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DUPLICATE_SERVICE_NAME));
  EXPECT_FALSE(ChangeServiceConfigW(h, SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // Boot start is meant for drivers, so asking for it together with a process type is refused.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Too small a buffer tells the size.
  DWORD needed = 0;
  // Eight bytes cannot hold even the fixed part of the structure. The size reported must exceed
  // that part, because the strings are stored behind it.
  BYTE small[8];
  EXPECT_FALSE(QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(small), sizeof small, &needed));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));
  // A buffer of exactly the reported size must be enough, so the reported size has to count every
  // string and terminator.
  std::vector<BYTE> exact(needed);
  EXPECT_TRUE(QueryServiceConfigW(h, reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(exact.data()), needed, &needed));
}

// A deletion request only marks the service. Removal needs two things, the driver stopped and the
// last handle closed, and the steps below meet them one at a time to show that neither is enough
// alone.
TEST_F(ScmTest, DeletionWaitsForTheStopAndTheLastHandle) {
  SC_HANDLE h = CreateDriver(u"Doomed", DriverImage("Doomed.sys"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  // A second handle shows that the mark belongs to the service and not to the handle that set it.
  SC_HANDLE other = Keep(OpenServiceW(scm_, u"Doomed", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(DeleteService(h));
  EXPECT_FALSE(DeleteService(other));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The marked service still occupies its name, and the error reports the mark, not a plain
  // duplicate.
  EXPECT_EQ(CreateDriver(u"Doomed", u"C:\\x.sys"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(ChangeServiceConfigW(other, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  Close(h);
  // Now no service handle is left but the driver still runs, so the service must survive and can
  // be opened again.
  Close(other);
  SC_HANDLE again = Keep(OpenServiceW(scm_, u"Doomed", SERVICE_ALL_ACCESS));
  ASSERT_NE(again, nullptr) << "still running: not deleted yet";
  SERVICE_STATUS st{};
  EXPECT_FALSE(StartServiceW(again, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
  // Stopping is still allowed on a marked service, otherwise the deletion could not complete.
  ASSERT_TRUE(ControlService(again, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // The driver is stopped, so closing this last handle is what removes the service and its key.
  Close(again);
  EXPECT_EQ(OpenServiceW(scm_, u"Doomed", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
  HKEY k;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"Doomed").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  // The name is free again.
  EXPECT_NE(CreateDriver(u"Doomed", u"C:\\x.sys"), nullptr);
}

// ---- kernel drivers -----------------------------------------------------------------------

TEST_F(ScmTest, NeverStartedServiceIsStopped) {
  // Creation does not look for the image, so a path at which the test puts no file is good enough
  // here.
  SC_HANDLE h = CreateDriver(u"Fresh", u"C:\\x.sys");
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // A service that was not yet started has its own exit code, which sets it apart from one that
  // ran and stopped with 0.
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_NEVER_STARTED));
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(ScmTest, DriverRunsInThisProcessKernelUntilStopped) {
  // Set before the start. The same value must come back through the device, which ties the answer
  // to this driver and its Parameters key.
  SetParams(u"Alpha", {{u"Marker", 0xA1}});
  SC_HANDLE h = CreateDriver(u"Alpha", DriverImage("Alpha.sys"));
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  // Opened in capitals although the service is called Alpha, so the device lookup has to ignore
  // case.
  HANDLE dev = OpenDevice(u"ALPHA");
  ASSERT_NE(dev, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(Marker(dev), 0xA1u);
  // With its device open the driver stays loaded: the stop waits, STOP_PENDING.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(State(h), SERVICE_STOP_PENDING);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(OpenDevice(u"ALPHA"), INVALID_HANDLE_VALUE) << "no new opens while stopping";
  // The handle opened before the stop keeps working while the stop is pending.
  EXPECT_EQ(Marker(dev), 0xA1u);
  CloseHandle(dev);
  // Closing the last device handle lets the pending stop finish. That may take a moment, so the
  // state is polled.
  EXPECT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
  // The count is kept in the registry and outlives the driver: 1 after this stop and 2 after the
  // next shows one unload for each stop.
  EXPECT_EQ(Param(u"Alpha", u"Unloads"), 1u);
  EXPECT_EQ(OpenDevice(u"ALPHA"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // It starts again (a fresh load of the image).
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  // No device is open this time, so the stop completes within the call and there is nothing to
  // wait for.
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(Param(u"Alpha", u"Unloads"), 2u);
  // The status log holds the transitions in order.
  std::ifstream log(w32::RuntimeDir() + "/scm/alpha.status.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("state=2 START_PENDING"), std::string::npos) << all;
  // Compares the first occurrence of each line. The log spans both runs, so the first RUNNING must
  // come before the STOPPED that ended the first run.
  EXPECT_LT(all.find("state=4 RUNNING"), all.find("state=1 STOPPED")) << all;
}

TEST_F(ScmTest, ImagePathFormsResolveLikeTheKernel) {
  fs::create_directories(fs::path(orvik::test::TestRoot()) / "drive_c" / "WINDOWS" / "System32" / "drivers");
  fs::copy_file(fs::path(orvik::test::BuildOut()) / "TestDrv.sys",
                fs::path(orvik::test::TestRoot()) / "drive_c" / "WINDOWS" / "System32" / "drivers" / "Rel.sys",
                fs::copy_options::skip_existing);
  DriverImage("Forms.sys");
  struct Case {
    const char16_t* name;
    const char16_t* image;
  };
  // The first two forms lead to Forms.sys, as an NT path and as a drive path in another case. The
  // other three lead to Rel.sys: relative to the Windows directory, through \SystemRoot, and
  // through a variable that has to be expanded.
  for (Case c : {Case{u"FormNt", u"\\??\\C:\\Drivers\\Forms.sys"}, Case{u"FormWin", u"c:\\drivers\\FORMS.SYS"},
                 Case{u"FormRel", u"System32\\drivers\\Rel.sys"}, Case{u"FormRoot", u"\\SystemRoot\\System32\\drivers\\Rel.sys"},
                 Case{u"FormVar", u"%SystemRoot%\\System32\\drivers\\Rel.sys"}}) {
    // The trace needs narrow text, and the names are ASCII, so narrowing unit by unit loses
    // nothing.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    SC_HANDLE h = CreateDriver(c.name, c.image);
    ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << GetLastError();
    SERVICE_STATUS st{};
    // Each service is stopped before the next one starts, so two services that share a file do not
    // run at the same time.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  }
}

TEST_F(ScmTest, BrokenImagesAndFailingEntriesFailTheStart) {
  fs::path dir = fs::path(orvik::test::TestRoot()) / "drive_c" / "Drivers";
  // The folder has to exist, because a missing file in a real folder and a missing folder must
  // give two different errors.
  fs::create_directories(dir);
  std::ofstream(dir / "Text.sys") << "not an image";
  fs::copy_file(fs::path(orvik::test::BuildOut()) / "TestNoEntry.sys", dir / "NoEntry.sys",
                fs::copy_options::skip_existing);
  DriverImage("Failing.sys");
  // Makes the driver's entry return this failure status, which the start must report as
  // ERROR_GEN_FAILURE.
  SetParams(u"BadFail", {{u"StartStatus", 0xC0000001u}});
  struct Case {
    const char16_t* name;
    const char16_t* image;
    DWORD error;
  };
  for (Case c : {Case{u"BadMissing", u"C:\\Drivers\\Missing.sys", ERROR_FILE_NOT_FOUND},
                 Case{u"BadFolder", u"C:\\NoFolder\\Missing.sys", ERROR_PATH_NOT_FOUND},
                 Case{u"BadText", u"C:\\Drivers\\Text.sys", ERROR_BAD_EXE_FORMAT},
                 Case{u"BadEntry", u"C:\\Drivers\\NoEntry.sys", ERROR_BAD_EXE_FORMAT},
                 Case{u"BadFail", u"C:\\Drivers\\Failing.sys", ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    SC_HANDLE h = CreateDriver(c.name, c.image);
    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(h, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    // The error is kept as the exit code too, so someone who did not make the start call can still
    // learn why it failed.
    EXPECT_EQ(st.dwWin32ExitCode, c.error);
  }
  EXPECT_EQ(OpenDevice(u"BadFail"), INVALID_HANDLE_VALUE) << "a failed driver leaves no device";
  // The image is a good one, so the refusal comes from the start type alone.
  SC_HANDLE off = CreateDriver(u"Off", DriverImage("Off.sys"), nullptr, SERVICE_DISABLED);
  EXPECT_FALSE(StartServiceW(off, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DISABLED));
}

TEST_F(ScmTest, PendingStartEndsAsTheDriverReports) {
  // The slow driver finishes its start only when the test opens the gate.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, u"ScmTestSlowGate");
  SetParams(u"Slow", {{u"StartDelay", 100}});
  SetText(u"Slow", u"StartGate", u"ScmTestSlowGate");
  // This driver has no gate. It delays and then fails with a status that reaches the service as
  // ERROR_ACCESS_DENIED.
  SetParams(u"SlowFail", {{u"StartDelay", 2000}, {u"StartStatus", 0xC0000022u}});
  SC_HANDLE slow = CreateDriver(u"Slow", DriverImage("Slow.sys"));
  SC_HANDLE fail = CreateDriver(u"SlowFail", DriverImage("SlowFail.sys"));
  ASSERT_TRUE(StartServiceW(slow, 0, nullptr)) << GetLastError();
  // The start succeeds although this driver will fail later. Once a start is pending, the outcome
  // shows only in the service status.
  ASSERT_TRUE(StartServiceW(fail, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(slow, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  // A starting driver accepts no controls, so the stop below is refused and the state stays as it
  // was.
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  EXPECT_FALSE(ControlService(slow, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  EXPECT_EQ(State(slow), SERVICE_START_PENDING);
  // Opened only after the checks of the pending state, so those cannot race with the driver
  // finishing its start.
  SetEvent(gate);
  EXPECT_EQ(WaitState(slow, SERVICE_RUNNING), SERVICE_RUNNING);
  // The event has to live until Slow has passed it, so the handle is closed after the driver is
  // seen running.
  CloseHandle(gate);
  EXPECT_EQ(WaitState(fail, SERVICE_STOPPED), SERVICE_STOPPED);
  ASSERT_TRUE(QueryServiceStatus(fail, &st));
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(OpenDevice(u"SlowFail"), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ControlService(slow, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
}

// A driver whose pending start fails from its own thread: whoever queries the service while
// the driver retires sees it starting, or stopped with the driver's error, never stopped with
// no error (a status read from the record just before the driver left the kernel's tables).
TEST_F(ScmTest, FailedPendingStartIsNeverSeenStoppedWithoutItsError) {
  // With a delay this short the failure lands close to the return of the entry, before it in some
  // rounds and after it in others. Both outcomes are accepted below.
  SetParams(u"Flaky", {{u"StartDelay", 5}, {u"StartStatus", 0xC0000022u}});
  SC_HANDLE h = CreateDriver(u"Flaky", DriverImage("Flaky.sys"));
  ASSERT_NE(h, nullptr) << GetLastError();
  // Two polling threads and the test thread share the flag and the counters, so they are atomic.
  std::atomic<bool> done{false};
  std::atomic<int> stoppedWithoutError{0}, stoppedSeen{0};
  // Each poller opens its own handle and spins without sleeping, to have a good chance of hitting
  // the brief moment when the driver goes away.
  auto poll = [&] {
    SC_HANDLE q = OpenServiceW(scm_, u"Flaky", SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    while (!done.load()) {
      if (!QueryServiceStatus(q, &st) || st.dwCurrentState != SERVICE_STOPPED) continue;
      ++stoppedSeen;
      // Before the first start the exit code is ERROR_SERVICE_NEVER_STARTED, which is not 0, so
      // that early stopped state is not counted here.
      if (st.dwWin32ExitCode == 0) ++stoppedWithoutError;
    }
    CloseServiceHandle(q);
  };
  std::thread a(poll), b(poll);
  for (int round = 0; round < 60; ++round) {
    // A failure that comes before the entry has returned is the start's own answer.
    if (!StartServiceW(h, 0, nullptr) && GetLastError() != DWORD(ERROR_ACCESS_DENIED)) {
      ADD_FAILURE() << "round " << round << ": " << GetLastError();
      break;
    }
    // Each round must end stopped, or the next start would be refused because the service is still
    // starting.
    EXPECT_EQ(WaitState(h, SERVICE_STOPPED), SERVICE_STOPPED);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(h, &st));
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_ACCESS_DENIED)) << "round " << round;
  }
  // The pollers leave their loops only when they see this flag, so it has to be set before the
  // joins.
  done = true;
  a.join();
  b.join();
  // Without this check the zero below would prove nothing if the pollers had missed the stopped
  // state altogether.
  EXPECT_GT(stoppedSeen.load(), 0);
  EXPECT_EQ(stoppedWithoutError.load(), 0);
}

TEST_F(ScmTest, DriverWithoutUnloadRefusesTheStop) {
  // With this parameter the driver comes up without an unload routine, so there is no way to stop
  // it and it stays running when the test ends.
  SetParams(u"Stubborn", {{u"RefuseStop", 1}});
  SC_HANDLE h = CreateDriver(u"Stubborn", DriverImage("Stubborn.sys"));
  ASSERT_TRUE(StartServiceW(h, 0, nullptr));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwControlsAccepted, 0u);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  // Not the error of a pending service: here the control itself is not supported, while a pending
  // service cannot take it at the moment.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
  // The status is filled in even though the stop was refused.
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // Interrogate works although the service lists no accepted controls.
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &st));
  // Shutdown is not a control that a caller may send, so it counts as a bad parameter and not as
  // one this driver declines.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(ScmTest, DependenciesStartFirstAndHoldTheirStop) {
  SC_HANDLE base = CreateDriver(u"DepBase", DriverImage("DepBase.sys"));
  // The middle one comes up only when the gate opens, which happens once it is seen starting:
  // the start of the top one has to wait for it.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, u"ScmTestDepGate");
  SetText(u"DepMid", u"StartGate", u"ScmTestDepGate");
  SC_HANDLE mid = CreateDriver(u"DepMid", DriverImage("DepMid.sys"), u"DepBase\0");
  // Lists both others, and DepMid needs DepBase as well, so DepBase is reached by two routes yet
  // must be started once.
  SC_HANDLE top = CreateDriver(u"DepTop", DriverImage("DepTop.sys"), u"DepMid\0DepBase\0");
  // The start of DepTop blocks until DepMid runs, so the gate has to be opened from another
  // thread. It uses a handle of its own to watch DepMid.
  std::thread opener([&] {
    SC_HANDLE watch = OpenServiceW(scm_, u"DepMid", SERVICE_QUERY_STATUS);
    SERVICE_STATUS ws{};
    while (QueryServiceStatus(watch, &ws) && ws.dwCurrentState != SERVICE_START_PENDING) Sleep(10);
    CloseServiceHandle(watch);
    SetEvent(gate);
  });
  // The test starts DepTop alone. That the other two are running afterwards is the work of this
  // call.
  EXPECT_TRUE(StartServiceW(top, 0, nullptr)) << GetLastError();
  opener.join();
  CloseHandle(gate);
  EXPECT_EQ(State(base), SERVICE_RUNNING);
  EXPECT_EQ(State(mid), SERVICE_RUNNING) << "a starting dependency is waited for";
  EXPECT_EQ(State(top), SERVICE_RUNNING);
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(base, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DEPENDENT_SERVICES_RUNNING));
  // The stops go from the top down, because a service cannot be stopped while one that depends on
  // it is running.
  ASSERT_TRUE(ControlService(top, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(ControlService(mid, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(ControlService(base, SERVICE_CONTROL_STOP, &st));

  struct Case {
    const char16_t* name;
    const WCHAR* deps;
    DWORD error;
  };
  CreateDriver(u"DepOff", DriverImage("DepOff.sys"), nullptr, SERVICE_DISABLED);
  // DepLoopB does not exist yet at this point. Creation accepts unknown dependencies, and the loop
  // comes to light when a start follows the list.
  CreateDriver(u"DepLoopA", DriverImage("DepLoopA.sys"), u"DepLoopB\0");
  CreateDriver(u"DepLoopB", DriverImage("DepLoopB.sys"), u"DepLoopA\0");
  // Ghost was not created at all, while DepOff exists but is disabled, so the two give different
  // errors. DepNeedsLoop is not part of the loop itself; following DepLoopA to DepLoopB and back
  // is enough to refuse it.
  for (Case c : {Case{u"DepNeedsGhost", u"Ghost\0", ERROR_SERVICE_DEPENDENCY_DELETED},
                 Case{u"DepNeedsOff", u"DepOff\0", ERROR_SERVICE_DEPENDENCY_FAIL},
                 Case{u"DepNeedsLoop", u"DepLoopA\0", ERROR_CIRCULAR_DEPENDENCY}}) {
    SC_HANDLE h = CreateDriver(c.name, DriverImage("Dep.sys"), c.deps);
    EXPECT_FALSE(StartServiceW(h, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    // A failed dependency leaves the service stopped, not stuck in a pending start.
    EXPECT_EQ(State(h), SERVICE_STOPPED);
  }
}

TEST_F(ScmTest, OtherProcessesSeeTheStateButNotTheDevices) {
  SC_HANDLE h = CreateDriver(u"Shared", DriverImage("Shared.sys"));
  ASSERT_TRUE(StartServiceW(h, 0, nullptr));
  // The child is a separate process with no driver loaded, so the state it reports has to come
  // from what the processes share.
  auto q = Child({"query", "Shared"});
  EXPECT_EQ(q["result"], 0u);
  EXPECT_EQ(q["state"], SERVICE_RUNNING);
  EXPECT_EQ(Child({"start", "Shared"})["result"], DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  // The device exists only inside the process that loaded the driver, so the child finds no such
  // name. The same open succeeds below in this process.
  EXPECT_EQ(Child({"open", "Shared"})["result"], DWORD(ERROR_FILE_NOT_FOUND));
  HANDLE dev = OpenDevice(u"Shared");
  ASSERT_NE(dev, INVALID_HANDLE_VALUE);
  // Closed before the child asks for the stop, as an open device would leave the service in
  // STOP_PENDING.
  CloseHandle(dev);
  // A stop from another process reaches this process's kernel.
  auto s = Child({"stop", "Shared"});
  EXPECT_EQ(s["result"], 0u);
  EXPECT_EQ(s["state"], SERVICE_STOPPED);
  EXPECT_EQ(State(h), SERVICE_STOPPED);
  EXPECT_EQ(OpenDevice(u"Shared"), INVALID_HANDLE_VALUE);
}

TEST_F(ScmTest, DriverOfAProcessThatEndedIsStopped) {
  SC_HANDLE h = CreateDriver(u"Orphan", DriverImage("Orphan.sys"));
  // The child gets this event by name and signals it, so the test does not look at the state
  // before the driver is up.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"ScmTestOrphanReady");
  std::string out = orvik::test::TestRoot() + "/orphan.out";
  int pid = orvik::test::SpawnChild("scm_child", {out, "host", "Orphan", "ScmTestOrphanReady"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(State(h), SERVICE_RUNNING);
  // The driver runs in the child, not here, yet a second start is refused: a service runs in one
  // process at a time.
  EXPECT_FALSE(StartServiceW(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
  orvik::test::KillChild(pid);
  // Read once without polling, so the first query after the kill must already notice that the host
  // process is gone, though it had no chance to report a stop.
  EXPECT_EQ(State(h), SERVICE_STOPPED);
  ASSERT_TRUE(StartServiceW(h, 0, nullptr)) << "the driver can now be loaded here";
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  CloseHandle(ready);
}

TEST_F(ScmTest, DispatcherOutsideTheManagerFails) {
  // The child was started by the test and not by the service manager, so its dispatcher has no
  // manager to connect to.
  EXPECT_EQ(Child({"dispatch"})["result"], DWORD(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  // A lambda without captures converts to the plain function pointer that the call expects. The
  // call must return null because this process hosts no such service.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"x", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_IN_EXE));
  SERVICE_STATUS st{};
  // The value 1 is a made-up handle that was not returned by a registration.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(1), &st));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
