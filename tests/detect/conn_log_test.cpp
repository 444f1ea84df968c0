// The connection log: entries byte for byte, the status and force rules, the registry switch,
// the day's file, the mutex names, the bounded host look-ups, and two processes writing one
// file.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_program.h"
#include "detect/conn_log.h"
#include "detect_fixture.h"
#include "platform/helpers.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kProduct = kProductKey;

// The test's resolver: "srv1" is 10.0.0.1, this computer 10.0.0.17 and 192.168.1.5, "stall"
// answers only when released, everything else fails. Each name asked is recorded.
struct FakeResolver {
  static std::mutex lock;
  static std::condition_variable released;
  static bool release;
  static bool stallAll;  // every look-up waits for the release
  static std::vector<std::string> asked;
  static bool Lookup(const char* name, std::vector<DWORD>* out) {
    std::unique_lock l(lock);
    asked.push_back(name);
    const std::string n = name;
    char host[256] = {};
    gethostname(host, sizeof host);
    if (stallAll || n == "stall") {
      released.wait(l, [] { return release; });
      out->push_back(inet_addr("10.9.9.9"));
      return true;
    }
    if (n == "srv1") {
      out->push_back(inet_addr("10.0.0.1"));
      return true;
    }
    if (n == host) {
      out->push_back(inet_addr("10.0.0.17"));
      out->push_back(inet_addr("192.168.1.5"));
      return true;
    }
    return false;
  }
  static std::vector<std::string> Asked() {
    std::lock_guard l(lock);
    return asked;
  }
  static void Release() {
    {
      std::lock_guard l(lock);
      release = true;
    }
    released.notify_all();
  }
};
std::mutex FakeResolver::lock;
std::condition_variable FakeResolver::released;
bool FakeResolver::release = false;
bool FakeResolver::stallAll = false;
std::vector<std::string> FakeResolver::asked;

// The detection fixture's program folder, product keys and fixed local time (at real-time
// speed, so that a time set by a case stays within its second).
class ConnLogTest : public DetectTest {
 protected:
  void SetUp() override {
    DetectTest::SetUp();
    RegSetString(kProduct, u"Server", u"srv1");
    RegSetDword(kProduct, u"ServerPort", 8080);
    RegSetDword(kProduct, u"LocalServerPort", 21112);
    RegSetString(kProduct, u"GUID", u"{12345678-9ABC-4DEF-8123-456789ABCDEF}");
    DeleteValue(kConnLogSwitchValue);
    g_nConnLastStatus = kConnStatusNone;
    {
      std::lock_guard l(FakeResolver::lock);
      FakeResolver::asked.clear();
      FakeResolver::release = false;
      FakeResolver::stallAll = false;
    }
    SetConnLogHostLookup(FakeResolver::Lookup);
    std::error_code ec;
    fs::remove_all(Host(ProgramFolder() + u"ConnLog"), ec);
    WCHAR name[256] = {};
    DWORD size = 256;
    GetComputerNameW(name, &size);
    computer_ = Utf16ToUtf8(name);
  }
  void TearDown() override {
    FakeResolver::Release();
    SetConnLogHostLookup(nullptr);
    RegSetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", u"5.1");
    DetectTest::TearDown();
  }
  static void DeleteValue(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProduct.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }

  std::string FileOf(const std::string& date) const {
    return Host(ProgramFolder() + u"ConnLog\\Conn_" + Utf8ToUtf16(date) + u".log");
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // One entry as the file holds it (CR LF line ends).
  std::string Entry(const std::string& when, const std::string& action, const std::string& tail,
                    const std::string& ip = "10.0.0.1", const std::string& clientIp = "10.0.0.17  192.168.1.5  ",
                    const std::string& server = "srv1") const {
    return std::string(89, '=') + "\r\n* Date Time:[" + when + "]\r\n* Server Information: \r\n\t\tServer Name:[" +
           server + "]  IP:[" + ip + "]  Port:[8080]\r\n* Client Information: \r\n\t\tComputer Name:[" + computer_ +
           "]  Port:[21112]\r\n\t\tClient IP:[" + clientIp + "] \r\n\t\tGUID:[{12345678-9ABC-4DEF-8123-456789ABCDEF}] " +
           "\r\n* Action: " + action + "\r\n" + tail;
  }

  std::string computer_;
};

TEST_F(ConnLogTest, TheServiceStartEntryByteForByteAndTheSwitchCreated) {
  ConnLog log;
  ASSERT_EQ(log.Error(), 0u);
  EXPECT_EQ(Utf16ToUtf8(log.FilePath()),
            Utf16ToUtf8(ProgramFolder()) + "ConnLog\\Conn_20060315.log");
  log.LogAction(u"Realtime Scan", u"Started.");
  EXPECT_EQ(Read(FileOf("20060315")),
            Entry("20060315 09:30:05", "Realtime Scan", "* Result: Started.\r\n\r\n"));
  DWORD v = 0;
  ASSERT_TRUE(RegGetDword(kProduct, kConnLogSwitchValue, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(g_nConnLastStatus.load(), 1);
}

TEST_F(ConnLogTest, EntriesWithoutResultOrActionShowTheConnectionState) {
  ConnLog log;
  EXPECT_TRUE(log.WriteEntry(1, FALSE, u"Connect", nullptr));
  EXPECT_TRUE(log.WriteEntry(0, FALSE, nullptr, nullptr));
  EXPECT_TRUE(log.WriteEntry(0, TRUE, u"", u""));
  EXPECT_EQ(Read(FileOf("20060315")),
            Entry("20060315 09:30:05", "Connect",
                  "* Connection status: Online\r\n* Result: Connection established OK.\r\n\r\n") +
                Entry("20060315 09:30:05", "Other actions, please refer the reason.",
                      "* Connection status: Offline\r\n* Result: Connection failed\r\n\r\n") +
                Entry("20060315 09:30:05", "Other actions, please refer the reason.",
                      "* Connection status: Offline\r\n* Result: Connection failed\r\n\r\n"));
}

TEST_F(ConnLogTest, AnEntryIsWrittenFirstOnAStatusChangeOrWhenForced) {
  const struct {
    LONG status;
    BOOL force;
    bool written;
  } steps[] = {{0, FALSE, true},  {0, FALSE, false}, {1, FALSE, true}, {1, FALSE, false},
               {1, TRUE, true},   {0, FALSE, true},  {0, TRUE, true}};
  ConnLog log;
  std::string expected;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    const std::u16string result = u"step " + Utf8ToUtf16(std::to_string(n++));
    EXPECT_EQ(log.WriteEntry(s.status, s.force, u"Poll", result.c_str()), s.written ? TRUE : FALSE);
    EXPECT_EQ(g_nConnLastStatus.load(), s.status);
    if (s.written) expected += Entry("20060315 09:30:05", "Poll", "* Result: " + Utf16ToUtf8(result) + "\r\n\r\n");
  }
  EXPECT_EQ(Read(FileOf("20060315")), expected);
}

TEST_F(ConnLogTest, TheRegistrySwitchAndTheKeyDecideWhetherAnythingIsWritten) {
  RegSetDword(kProduct, kConnLogSwitchValue, 0);
  {
    ConnLog log;
    log.LogAction(u"Realtime Scan", u"Started.");
    EXPECT_FALSE(log.WriteEntry(1, TRUE, u"a", u"b"));
    RegSetDword(kProduct, kConnLogSwitchValue, 2);
    EXPECT_FALSE(log.WriteEntry(1, TRUE, u"a", u"b"));
    RegSetString(kProduct, kConnLogSwitchValue, u"1");  // not a DWORD
    EXPECT_FALSE(log.WriteEntry(1, TRUE, u"a", u"b"));
    // One text missing: LogAction writes nothing.
    RegSetDword(kProduct, kConnLogSwitchValue, 1);
    log.LogAction(nullptr, u"b");
    log.LogAction(u"a", nullptr);
  }
  EXPECT_EQ(Read(FileOf("20060315")), "");
  EXPECT_EQ(g_nConnLastStatus.load(), kConnStatusNone);

  // Without the product key there is no switch to read: nothing is written and nothing is made.
  RegDeleteKeyTree(kProduct);
  ConnLog log;
  log.LogAction(u"Realtime Scan", u"Started.");
  EXPECT_FALSE(log.WriteEntry(1, TRUE, u"a", u"b"));
  EXPECT_EQ(Read(FileOf("20060315")), "");
  DWORD v = 0;
  EXPECT_FALSE(RegGetDword(kProduct, kConnLogSwitchValue, &v));
}

TEST_F(ConnLogTest, WideTextIsWrittenInTheAnsiCodePage) {
  // Code page 1252, the root's default: e-acute and the euro sign have their bytes, a Cyrillic
  // letter has none and becomes "?".
  ConnLog log;
  log.LogAction(u"Realtime Scan", u"caf\u00e9 \u20ac \u0416.");
  EXPECT_EQ(Read(FileOf("20060315")),
            Entry("20060315 09:30:05", "Realtime Scan", "* Result: caf\xe9 \x80 ?.\r\n\r\n"));
}

TEST_F(ConnLogTest, TheFirstEntryOfANewDayGoesToThatDaysFile) {
  SetTime(2006, 3, 15, 23, 59, 59, 0);
  ConnLog log;
  log.LogAction(u"Realtime Scan", u"Started.");
  SetTime(2006, 3, 16, 0, 0, 1, 0);
  log.LogAction(u"Realtime Scan", u"Stopped");
  EXPECT_EQ(Read(FileOf("20060315")), Entry("20060315 23:59:59", "Realtime Scan", "* Result: Started.\r\n\r\n"));
  EXPECT_EQ(Read(FileOf("20060316")), Entry("20060316 00:00:01", "Realtime Scan", "* Result: Stopped\r\n\r\n"));
  EXPECT_EQ(Utf16ToUtf8(log.FilePath()), Utf16ToUtf8(ProgramFolder()) + "ConnLog\\Conn_20060316.log");
}

TEST_F(ConnLogTest, TheServerAddressAsWrittenOrResolvedWithinItsBound) {
  const struct {
    const char16_t* server;
    std::string ip;
    bool looked_up;
  } cases[] = {
      {u"10.0.0.1", "10.0.0.1", false},
      {u"10.1", "10.0.0.1", false},  // a dotted address is normalised
      {u"srv1", "10.0.0.1", true},
      {u"no-such-host", "Can not resolve!!", true},
      {u"", "Can not resolve!!", false},  // no server: this computer is not it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.server));
    RegSetString(kProduct, u"Server", c.server);
    {
      std::lock_guard l(FakeResolver::lock);
      FakeResolver::asked.clear();
    }
    ConnLog log;
    EXPECT_EQ(Utf16ToUtf8(log.GetServerIP()), c.ip);
    const auto asked = FakeResolver::Asked();
    EXPECT_EQ(std::find(asked.begin(), asked.end(), Utf16ToUtf8(c.server)) != asked.end(), c.looked_up);
  }
}

TEST_F(ConnLogTest, ALookUpThatHangsCostsTheEntryItsAddressesNotTheEntry) {
  OrvikSetTimeScale(0.01);  // the bound passes in a few milliseconds
  RegSetString(kProduct, u"Server", u"stall");
  ConnLog log;
  log.LogAction(u"Realtime Scan", u"Started.");
  const std::string text = Read(FileOf("20060315"));
  EXPECT_NE(text.find("\t\tServer Name:[stall]  IP:[Can not resolve!!]  Port:[8080]\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* Result: Started.\r\n\r\n"), std::string::npos);
  // A look-up finished after its bound changes nothing and frees what it used.
  FakeResolver::Release();
  EXPECT_EQ(Utf16ToUtf8(log.GetServerIP()), "10.9.9.9");
}

TEST_F(ConnLogTest, WithEveryLookUpHangingTheEntryStillComesWithinOneBound) {
  OrvikSetTimeScale(0.01);
  {
    std::lock_guard l(FakeResolver::lock);
    FakeResolver::stallAll = true;
  }
  ConnLog log;
  SetTime(2006, 3, 15, 9, 30, 5, 0);
  OrvikSetTimeScale(1.0);
  // At real-time speed the bound is 1.5 s: both look-ups run side by side within it.
  log.LogAction(u"Realtime Scan", u"Stopped");
  EXPECT_EQ(Read(FileOf("20060315")), Entry("20060315 09:30:05", "Realtime Scan", "* Result: Stopped\r\n\r\n",
                                             "Can not resolve!!", ""));
  EXPECT_TRUE(WaitFor([] { return FakeResolver::Asked().size() == 2; }));  // both were asked
}

TEST_F(ConnLogTest, TheMutexNameFollowsTheLogNameAndTheWindowsVersion) {
  const struct {
    const char16_t* version;
    std::u16string name;
    std::u16string mutex;
  } cases[] = {
      {u"5.1", u"", u"Global\\" + std::u16string(kConnLogMutexName)},
      {u"4.0", u"", kConnLogMutexName},
      {u"5.0", u"Mine", u"Global\\Mine"},
      {u"4.0", u"Mine", u"Mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.version) + " " + Utf16ToUtf8(c.name));
    RegSetString(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", c.version);
    ConnLog log(c.name);
    HANDLE h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, c.mutex.c_str());
    EXPECT_NE(h, nullptr);
    if (h) CloseHandle(h);
  }
}

TEST_F(ConnLogTest, ALogWithoutItsMutexFailsWithTheSystemsErrorCode) {
  // The name is an event's: no mutex can be created or opened by it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\TakenName");
  ASSERT_NE(event, nullptr);
  ConnLog log(u"TakenName");
  EXPECT_EQ(log.Error(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(log.fail());
  EXPECT_FALSE(log.WriteEntry(1, TRUE, u"Realtime Scan", u"Started."));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  log.LogAction(u"Realtime Scan", u"Started.");
  CloseHandle(event);
  EXPECT_FALSE(fs::exists(FileOf("20060315")));
  EXPECT_EQ(g_nConnLastStatus.load(), kConnStatusNone);
}

TEST_F(ConnLogTest, AMutexKeptByAnotherWriterCostsOnlyThatEntry) {
  OrvikSetTimeScale(0.01);
  ConnLog log;
  std::atomic<bool> held{false}, done{false};
  std::thread other([&] {
    HANDLE m = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, (u"Global\\" + std::u16string(kConnLogMutexName)).c_str());
    if (m && WaitForSingleObject(m, 0) == WAIT_OBJECT_0) {
      held = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ReleaseMutex(m);
    }
    held = true;
    if (m) CloseHandle(m);
  });
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  EXPECT_FALSE(log.WriteEntry(1, TRUE, u"Realtime Scan", u"Started."));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
  EXPECT_EQ(g_nConnLastStatus.load(), 1);  // the status is taken even so
  done = true;
  other.join();
  OrvikSetTimeScale(1.0);
  SetTime(2006, 3, 15, 9, 30, 5, 0);
  EXPECT_TRUE(log.WriteEntry(0, TRUE, u"Realtime Scan", u"Stopped"));
  EXPECT_EQ(Read(FileOf("20060315")), Entry("20060315 09:30:05", "Realtime Scan", "* Result: Stopped\r\n\r\n"));
}

TEST_F(ConnLogTest, AFileThatCannotBeOpenedTakesNoEntry) {
  // The log folder's name taken by a file: neither the folder nor the day's file can be made.
  std::ofstream(Host(ProgramFolder() + u"ConnLog"), std::ios::binary) << "x";
  ConnLog log;
  EXPECT_EQ(log.Error(), 0u);
  EXPECT_TRUE(log.fail());
  EXPECT_FALSE(log.WriteEntry(1, TRUE, u"Realtime Scan", u"Started."));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_WRITE_FAULT));
  EXPECT_EQ(Read(Host(ProgramFolder() + u"ConnLog")), "x");
}

// Two processes of the product write the same day's file: every entry whole, none lost. The
// entries are long, so that each takes the file more than one write.
TEST_F(ConnLogTest, TwoProcessesWritingOneFileNeverInterleaveLines) {
  constexpr int kEach = 150;
  constexpr size_t kPad = 20000;
  const std::string pad(kPad, 'x');
  // The child's clock is the real one: both write into the file of the real day.
  OrvikResetLocalTime();
  SetConnLogHostLookup(nullptr);
  RegSetString(kProduct, u"Server", u"10.0.0.1");
  SYSTEMTIME now;
  GetLocalTime(&now);
  char date[16];
  std::snprintf(date, sizeof date, "%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  // The child's clock at real-time speed too, so that its mutex waits have their full second.
  const std::string scale = std::getenv("ORVIK_TIME_SCALE") ? std::getenv("ORVIK_TIME_SCALE") : "";
  setenv("ORVIK_TIME_SCALE", "1", 1);
  ChildProgram child("conn_log_child", {Utf16ToUtf8(ProgramFolder()), std::to_string(kEach), "Child", std::to_string(kPad)});
  if (scale.empty())
    unsetenv("ORVIK_TIME_SCALE");
  else
    setenv("ORVIK_TIME_SCALE", scale.c_str(), 1);
  ASSERT_GT(child.pid, 0);
  int mine = 0;
  {
    ConnLog log;
    for (int i = 0; i < kEach; ++i) {
      const std::u16string result = u"entry " + Utf8ToUtf16(std::to_string(i) + " " + pad);
      mine += log.WriteEntry(1, TRUE, u"Parent", result.c_str()) ? 1 : 0;
    }
  }
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(mine, kEach);
  EXPECT_EQ(child.Lines(), std::vector<std::string>{"done " + std::to_string(kEach)});

  // The file again as entries: each is its 11 lines in order, one writer's numbers in order.
  std::ifstream f(FileOf(date), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) {
    ASSERT_FALSE(l.empty() || l.back() != '\r') << "a line without its CR LF: " << l;
    l.pop_back();
    lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), size_t(2 * kEach * 11));
  int next[2] = {0, 0};
  for (size_t e = 0; e < lines.size(); e += 11) {
    SCOPED_TRACE(e);
    EXPECT_EQ(lines[e], std::string(89, '='));
    EXPECT_EQ(lines[e + 1].rfind("* Date Time:[", 0), 0u);
    EXPECT_EQ(lines[e + 2], "* Server Information: ");
    EXPECT_EQ(lines[e + 3].rfind("\t\tServer Name:[10.0.0.1]  IP:[10.0.0.1]  Port:[8080]", 0), 0u);
    EXPECT_EQ(lines[e + 4], "* Client Information: ");
    EXPECT_EQ(lines[e + 5].rfind("\t\tComputer Name:[", 0), 0u);
    EXPECT_EQ(lines[e + 6].rfind("\t\tClient IP:[", 0), 0u);
    EXPECT_EQ(lines[e + 7], "\t\tGUID:[{12345678-9ABC-4DEF-8123-456789ABCDEF}] ");
    const bool parent = lines[e + 8] == "* Action: Parent";
    EXPECT_TRUE(parent || lines[e + 8] == "* Action: Child") << lines[e + 8];
    EXPECT_EQ(lines[e + 9], "* Result: entry " + std::to_string(next[parent ? 0 : 1]++) + " " + pad);
    EXPECT_EQ(lines[e + 10], "");
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

}  // namespace
}  // namespace orvik::test
