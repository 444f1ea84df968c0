// End to end: a detection reaches every reader. A demo root (orvik-setup --demo), the service
// under orvik-sc and the monitor brxntmon running; writing the EICAR test file under C:\ adds
// one local log line, one upload record with the client GUID, grows "TotalInfected" and
// "TotalScanned", writes the last-infection values and makes the monitor print one alert. After
// a restart of the service the totals continue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/hostname.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

extern char** environ;

namespace orvik::test {
namespace {

// orvik-setup lays out a quiet trace; these tests read the detail lines, so they trace every level.
void TraceEveryLevel() { WritePrivateProfileStringW(u"Debug", u"Level", u"9", u"C:\\VtaDebug.ini"); }

namespace fs = std::filesystem;

const std::u16string kProduct = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
const std::u16string kMisc = kProduct + u"\\Misc.";
const std::u16string kRealTime = kProduct + u"\\Real Time Scan Configuration";
const std::u16string kProgramFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kStepMs = 60000;

class DetectionE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
#ifndef ORVIK_HAS_ONACCESS
    GTEST_SKIP() << "on-access monitoring is not in this build: nothing scans a file written under C:\\";
#endif
    char tmpl[] = "/tmp/orvik-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    const int r = Tool("orvik-setup", {"--demo"});
    if (r == 2) GTEST_SKIP() << "orvik-setup has no --demo in this build: the stand-in drivers are not here yet";
    ASSERT_EQ(r, 0) << "orvik-setup --demo failed";
    TraceEveryLevel();
  }
  void TearDown() override {
    if (root_.empty()) return;
    StopService();
    StopMonitor();
    if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  int Tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    const int pid = SpawnChild(name, args);
    if (pid <= 0) return INT_MIN;
    return WaitChild(pid, kStepMs);
  }
  static bool WaitFor(const std::function<bool()>& done, int ms = kStepMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::string Host(const std::u16string& windowsPath) {
    std::string host;
    DWORD error = 0;
    w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error);
    return host;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  DWORD Dword(const std::u16string& name) {
    HKEY h = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMisc.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
    RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return v;
  }
  std::u16string String(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    WCHAR buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 2;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<absent>";
    LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? std::u16string(buf) : u"<absent>";
  }
  void SetText(const std::u16string& key, const std::u16string& name, const std::u16string& v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), DWORD((v.size() + 1) * 2));
    RegCloseKey(h);
  }
  void SetDword(const std::u16string& key, const std::u16string& name, DWORD v) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
  }

  std::vector<std::string> LogLines() {
    const std::string all = Slurp(Host(kProgramFolder + u"Misc\\brxnt35.log"));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = all.find("\r\n", start)) != std::string::npos; start = p + 2) lines.push_back(all.substr(start, p - start));
    return lines;
  }
  // Detection records: query records in HLog (not scan events) and quarantine records in FLog.
  std::vector<std::string> DetectionRecords() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const char* folder : {"HLog", "FLog"})
      for (const auto& e : fs::directory_iterator(Host(kProgramFolder) + "/" + folder, ec)) {
        const std::string data = Slurp(e.path().string());
        if (std::string(folder) == "FLog" || data.find("cgiLog.exe?") != std::string::npos) out.push_back(data);
      }
    return out;
  }

  bool StartService() {
    if (Tool("orvik-sc", {"start", "orvik"}) != 0) return false;
    // Real-time start-up has ended once the monitor has been told that it is complete.
    // The files are written at once: while the settings pushed right after start-up still
    // renew the on-access marks, a written file is reported once all the same.
    return WaitFor([&] { return MonitorLines("message class=").size() > monitorMessages_; });
  }
  // Whether the service's real-time start-up asked the driver to start monitoring: false when
  // the build's start-up has no such step yet.
  bool StartMonitorAttempted() {
    const std::string trace = Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"));
    return trace.find("IOT_StartMonitor") != std::string::npos;
  }
  void StopService() { Tool("orvik-sc", {"stop", "orvik"}); }

  void StartMonitor() {
    monitorOut_ = root_ + "/brxntmon.out";
    const std::string path = BuildOut() + "/brxntmon";
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, monitorOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&monitor_, path.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(WaitFor([&] { return !MonitorLines("ready").empty(); }));
  }
  void StopMonitor() {
    if (monitor_ <= 0) return;
    kill(monitor_, SIGTERM);
    int status = 0;
    waitpid(monitor_, &status, 0);
    monitor_ = -1;
  }
  std::vector<std::string> MonitorLines(const std::string& prefix) {
    std::ifstream f(monitorOut_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    return lines;
  }

  void WriteEicar(const std::string& name) {
    std::ofstream f(Host(u"C:\\") + "/" + name, std::ios::binary | std::ios::trunc);
    f << kEicar;
  }

  std::string root_;
  std::string monitorOut_;
  pid_t monitor_ = -1;
  size_t monitorMessages_ = 0;
};

TEST_F(DetectionE2E, EicarUnderCReachesEveryReaderAndTotalsSurviveARestart) {
  SetDword(kRealTime, u"PopVirusFoundAlert", 1);
  // The demo pattern's test-virus type passes by default; deleted, the file is gone after its
  // detection and no later open of it is a detection of its own.
  SetText(kRealTime, u"CustAction", u"Test_Virus-4-4");
  const std::u16string guid = String(kProduct, u"GUID");
  ASSERT_NE(guid, u"<absent>");
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  if (!StartMonitorAttempted()) GTEST_SKIP() << "the real-time start-up of this build does not start monitoring yet";
  ASSERT_NE(Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log")).find(">> IOT_StartMonitor OK."), std::string::npos);

  WriteEicar("eicar.com");
  ASSERT_TRUE(WaitFor([&] { return !LogLines().empty() && !MonitorLines("alert ").empty() && !DetectionRecords().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more is to come
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{8}<;>\d{1,4}<;>[^<]+<;>\d{1,2}<;>1<;>0<;>C:\\eicar\.com<;>)")))
      << lines[0];
  EXPECT_FALSE(fs::exists(Host(u"C:\\eicar.com")));
  const auto records = DetectionRecords();
  ASSERT_EQ(records.size(), 1u);
  char guidA[64] = {};
  WideCharToMultiByte(CP_ACP, 0, guid.c_str(), -1, guidA, sizeof guidA, nullptr, nullptr);
  EXPECT_NE(records[0].find(guidA), std::string::npos);
  EXPECT_EQ(Dword(u"TotalInfected"), 1u);
  EXPECT_GE(Dword(u"TotalScanned"), 1u);
  EXPECT_EQ(String(kMisc, u"LastInfectedFileName"), u"C:\\eicar.com");
  EXPECT_NE(String(kMisc, u"LastInfectedVirusName"), u"<absent>");
  EXPECT_NE(String(kMisc, u"LastInfectedDateTime"), u"<absent>");
  const auto alerts = MonitorLines("alert ");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("alert scan=0 "), std::string::npos) << alerts[0];
  EXPECT_NE(alerts[0].find(" file=C:\\eicar.com "), std::string::npos) << alerts[0];
  const DWORD scanned = Dword(u"TotalScanned");

  // The same after a restart: the totals go on from the registry.
  StopService();
  monitorMessages_ = MonitorLines("message class=").size();
  ASSERT_TRUE(StartService());
  WriteEicar("eicar2.com");
  // The upload record is the last thing a detection writes.
  ASSERT_TRUE(WaitFor([&] {
    return LogLines().size() >= 2 && MonitorLines("alert ").size() >= 2 && DetectionRecords().size() >= 2;
  }));
  EXPECT_EQ(Dword(u"TotalInfected"), 2u);
  EXPECT_GT(Dword(u"TotalScanned"), scanned);
  EXPECT_EQ(String(kMisc, u"LastInfectedFileName"), u"C:\\eicar2.com");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more is to come
  EXPECT_EQ(DetectionRecords().size(), 2u);
  EXPECT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(MonitorLines("alert ").size(), 2u);
}

// A file the service moved to the quarantine folder is never taken for a new infection: reading
// it is refused (while it is still infected; then it is encrypted) and adds no log line, count,
// record or rename; the folder is root's alone and the file keeps only its owner's read and
// write.
TEST_F(DetectionE2E, QuarantinedFileIsNeverDetectedAgain) {
  SetText(kRealTime, u"CustAction", u"Test_Virus-2-2");  // move to the quarantine folder
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  if (!StartMonitorAttempted()) GTEST_SKIP() << "the real-time start-up of this build does not start monitoring yet";
  WriteEicar("doc1.exe");
  const std::string kept = Host(kProgramFolder + u"Suspect") + "/doc1.exe";
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 1 && !DetectionRecords().empty() && fs::exists(kept); }));
  const DWORD infected = Dword(u"TotalInfected");
  EXPECT_EQ(infected, 1u);
  // The quarantine worker encrypts the file soon after the move: an open is refused while it
  // is still infected, and gives the encrypted form after; never the infected bytes.
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char head[8] = {};
      EXPECT_EQ(::read(fd, head, sizeof head), 8);
      EXPECT_EQ(std::string(head, 8), "OQXENC01") << "an open of the infected file was let through";
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more is to come
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(Dword(u"TotalInfected"), infected);
  EXPECT_EQ(DetectionRecords().size(), 1u);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(kept + ".1"));
  struct stat st;
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::stat(Host(kProgramFolder + u"Suspect").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the quarantine folder is open to other users";
}

// Files whose names hold CR LF, "<;>" or "\": one log line each with its fields in place, the
// file named as itself in every reader, the file that was found deleted and no other.
TEST_F(DetectionE2E, HostileNamesReachEveryReaderAsThemselves) {
  SetDword(kRealTime, u"PopVirusFoundAlert", 1);
  SetText(kRealTime, u"CustAction", u"Test_Virus-4-4");
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  if (!StartMonitorAttempted()) GTEST_SKIP() << "the real-time start-up of this build does not start monitoring yet";
  { std::ofstream(Host(u"C:\\") + "/victim.com", std::ios::binary) << "clean victim"; }
  const struct {
    std::string name, shown;  // the host name; how the ANSI log shows it
  } cases[] = {
      {"x\r\n20060315<;>905<;>FAKE<;>0<;>1<;>0<;>C:\\fake.com<;>.com",
       "x??20060315?;?905?;?FAKE?;?0?;?1?;?0?;?C??fake.com?;?.com"},
      {"a\\..\\..\\victim.com", "a?..?..?victim.com"},
  };
  for (const auto& c : cases) WriteEicar(c.name);
  ASSERT_TRUE(WaitFor([&] {
    return LogLines().size() >= 2 && MonitorLines("alert ").size() >= 2 && DetectionRecords().size() >= 2;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more is to come
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string tail = "<;>1<;>0<;>C:\\" + c.shown + "<;>";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
                            }),
              1);
    EXPECT_FALSE(fs::exists(Host(u"C:\\" + w32::HostNameToWindows(c.name))));
  }
  for (const auto& l : lines) {
    size_t fields = 0;
    for (size_t p = 0; (p = l.find("<;>", p)) != std::string::npos; p += 3) ++fields;
    EXPECT_EQ(fields, 7u) << l;
  }
  for (const auto& r : DetectionRecords()) EXPECT_EQ(r.find_first_of("\r\n"), std::string::npos);
  const std::u16string last = String(kMisc, u"LastInfectedFileName");
  EXPECT_TRUE(last == u"C:\\" + w32::HostNameToWindows(cases[0].name) ||
              last == u"C:\\" + w32::HostNameToWindows(cases[1].name));
  const auto alerts = MonitorLines("alert ");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].find('\r'), std::string::npos);
  EXPECT_EQ(Slurp(Host(u"C:\\victim.com")), "clean victim");
}

// The quarantine, end to end: an infected file the service moves to the quarantine folder is
// encrypted there while the service runs (an open never gives its infected bytes), the
// quarantine tool lists it with its virus and origin from the log, and its restore gives back
// the exact bytes with the mode and times the file had.
TEST_F(DetectionE2E, MovedFileIsEncryptedListedAndRestoredExactly) {
  SetText(kRealTime, u"CustAction", u"Test_Virus-2-2");  // move to the quarantine folder
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  if (!StartMonitorAttempted()) GTEST_SKIP() << "the real-time start-up of this build does not start monitoring yet";
  const std::string payload = std::string(kEicar) + "\r\nand some bytes of its own\x01\x02\xFF";
  {
    const std::string path = Host(u"C:\\") + "/payload.exe";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, payload.data(), payload.size()), ssize_t(payload.size()));
    ASSERT_EQ(::fchmod(fd, 0640), 0);
    const struct timespec times[2] = {{1500000000, 0}, {1600000000, 123456789}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);  // scanned here: detected and moved
  }
  const std::string kept = Host(kProgramFolder + u"Suspect") + "/payload.exe";
  // Until the worker has encrypted it an open is refused (it is still infected); after, the
  // open gives the encrypted form. Never the infected bytes.
  std::string seen;
  ASSERT_TRUE(WaitFor([&] {
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[8] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    seen.assign(head, n > 0 ? size_t(n) : 0);
    return true;
  })) << "the quarantined file was never encrypted";
  EXPECT_EQ(seen, "OQXENC01");
  // Encrypted by its name in the quarantine folder as the move gave it (the folder named by the
  // settings, "Suspect"); the worker traces it just after the encrypted file took the name.
  EXPECT_TRUE(WaitFor([&] {
    return Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"))
               .find("[QxEncrypt] Encrypt " + Utf16ToUtf8(kProgramFolder) + "Suspect\\payload.exe success.") !=
           std::string::npos;
  }));
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 1; }));
  struct stat st;
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a quarantined file is its owner's only";
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

  // list: the file, encrypted, with its virus and where it came from.
  auto run = [&](std::vector<std::string> args, std::string* out) {
    const std::string file = root_ + "/quarantine.out";
    const std::string path = BuildOut() + "/orvik-quarantine";
    args.insert(args.begin(), {path, "--root", root_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return INT_MIN;
    const int status = WaitChild(pid, kStepMs);
    *out = Slurp(file);
    return status;
  };
  std::string out;
  ASSERT_EQ(run({"list"}, &out), 0) << out;
  const std::string line = out.substr(out.find("payload.exe"));
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^payload\.exe +encrypted +)" + std::to_string(payload.size()) +
                                                 R"( +\S+ +\d{4}-\d\d-\d\d \d\d:\d\d +C:\\payload\.exe\n)")))
      << out;

  // restore into a folder outside the drives (inside one it would be scanned and moved again).
  const std::string back = root_ + "/restored";
  fs::create_directories(back);
  std::ofstream(back + "/payload.exe") << "someone else's";
  EXPECT_EQ(run({"restore", "payload.exe", "--to", back}, &out), 1) << out;
  EXPECT_NE(out.find("exists (use --force to replace it)"), std::string::npos) << out;
  EXPECT_EQ(Slurp(back + "/payload.exe"), "someone else's");
  EXPECT_TRUE(fs::exists(kept));
  fs::remove(back + "/payload.exe");
  ASSERT_EQ(run({"restore", "payload.exe", "--to", back}, &out), 0) << out;
  EXPECT_EQ(Slurp(back + "/payload.exe"), payload);
  ASSERT_EQ(::stat((back + "/payload.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_FALSE(fs::exists(kept)) << "a restored file leaves the quarantine";
  ASSERT_EQ(run({"list"}, &out), 0) << out;
  EXPECT_NE(out.find("No files in quarantine."), std::string::npos) << out;
  EXPECT_EQ(run({"delete", "payload.exe"}, &out), 1);
  EXPECT_NE(out.find("no such file in quarantine: payload.exe"), std::string::npos) << out;
  // The worker, waiting for the next move, ends with the service.
  StopService();
  EXPECT_NE(Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log")).find("[EncryptSuspectThread] <== EncryptSuspectThread"),
            std::string::npos);
}

// Outbreak prevention on the running service: a requester in this process asks for a deny-write
// policy ("OppRun" 1) and sees the request taken (0) and done (3) with "EVENT_OPP3"; then this
// process can no longer write into the denied folder or a denied file name, while the service
// still writes its own log there; a policy with "Enable" 0 lifts the ban.
TEST_F(DetectionE2E, OutbreakPreventionDeniesWritesToOthersOnly) {
  SetText(kRealTime, u"CustAction", u"Test_Virus-4-4");
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  const std::string misc = Host(kProgramFolder + u"Misc");
  fs::create_directories(Host(u"C:\\") + "/share/sub");
  std::ofstream(misc + "/before.txt") << "before";
  const std::u16string policy = kProgramFolder + u"ReVav.ini";
  auto writePolicy = [&](int enable) {
    std::ofstream(Host(policy), std::ios::binary | std::ios::trunc)
        << "[SLF_PRODUCT_VANTORA_CE]\r\nEnable=" << enable
        << "\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=" << "C:\\Program Files\\Quolvex\\Vantora\\Misc"
        << "\r\nTotalDenyWriteFileName=2\r\nDenyWriteFileName1=AUTORUN.INF\r\nDenyWriteFileName2=C:\\share\\*.d?c\r\n";
  };
  // One request as a requester makes it: every value of "OppRun" seen, in order.
  auto request = [&](std::vector<DWORD>* seen) {
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP3");
    ASSERT_NE(done, nullptr);
    SetText(kRealTime, u"OppIniPath", policy);
    SetText(kRealTime, u"ZuviNTHome", kProgramFolder);
    SetText(kRealTime, u"OppTrustPort", u"4343");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTime.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    auto run = [&] {
      DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
      RegQueryValueExW(key, u"OppRun", nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
      return v;
    };
    SetDword(kRealTime, u"OppRun", 1);
    seen->push_back(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    bool signalled = false;
    while (std::chrono::steady_clock::now() < deadline) {
      signalled = signalled || WaitForSingleObject(done, 0) == WAIT_OBJECT_0;
      const DWORD v = run();
      if (v != seen->back()) seen->push_back(v);
      if (signalled && v == 3) break;
    }
    EXPECT_TRUE(signalled);
    RegCloseKey(key);
    CloseHandle(done);
  };
  auto writeErrno = [](const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  };

  writePolicy(1);
  std::vector<DWORD> seen;
  request(&seen);
  EXPECT_EQ(seen, (std::vector<DWORD>{1, 0, 3}));
  EXPECT_EQ(String(kRealTime, u"OppIniPath"), policy);
  HKEY key = nullptr;
  DWORD result = 0xFFFFFFFF, type = 0, size = sizeof result;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTime.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  RegQueryValueExW(key, u"OppReturn", nullptr, &type, reinterpret_cast<LPBYTE>(&result), &size);
  RegCloseKey(key);
  EXPECT_EQ(result, 1u);

  // This process is another process to the service: its writes are refused, its reads are not.
  EXPECT_EQ(writeErrno(misc + "/before.txt"), EPERM);
  EXPECT_EQ(writeErrno(misc + "/new.txt"), EPERM);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/sub/autorun.inf"), EPERM);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/sub/readme.txt"), 0);
  // A name with a folder applies in that folder alone.
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/Letter.DOC"), EPERM);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/sub/letter.doc"), 0);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/letter.docx"), 0);
  EXPECT_FALSE(fs::exists(Host(u"C:\\") + "/share/Letter.DOC"));  // the refused creation left nothing
  EXPECT_EQ(Slurp(misc + "/before.txt"), "before");
  // The service's own writes there go on: a detection adds its log line to Misc\brxnt35.log.
  WriteEicar("eicar.com");
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] {
    lines = LogLines();
    return !lines.empty();
  }));
  EXPECT_NE(lines[0].find("C:\\eicar.com"), std::string::npos);
  // Administrators see the ban in the filter's state view.
  EXPECT_TRUE(WaitFor([&] {
    return Slurp(root_ + "/run/qxfilter/state.txt").find("deny_write=on (fanotify open permission) folders=1 names=2") !=
           std::string::npos;
  })) << Slurp(root_ + "/run/qxfilter/state.txt");

  // "Enable" 0: lifted.
  writePolicy(0);
  seen.clear();
  request(&seen);
  EXPECT_EQ(seen.back(), 3u);
  EXPECT_EQ(writeErrno(misc + "/before.txt"), 0);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/sub/autorun.inf"), 0);

  // In force again, then the service is killed outright: nothing of the ban outlives it, and
  // the next start applies nothing by itself (the policy file still says "Enable" 1).
  writePolicy(1);
  seen.clear();
  request(&seen);
  EXPECT_EQ(writeErrno(misc + "/before.txt"), EPERM);
  const DWORD pid = w32::ScmServiceProcessId(u"orvik");
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return kill(pid_t(pid), 0) != 0; }));
  EXPECT_EQ(writeErrno(misc + "/before.txt"), 0);
  monitorMessages_ = MonitorLines("message class=").size();
  ASSERT_TRUE(StartService());
  EXPECT_EQ(writeErrno(misc + "/before.txt"), 0);
  EXPECT_EQ(writeErrno(Host(u"C:\\") + "/share/sub/autorun.inf"), 0);
  EXPECT_TRUE(WaitFor([&] {
    const std::string view = Slurp(root_ + "/run/qxfilter/state.txt");
    return view.find("owner_pid=" + std::to_string(pid) + "\n") == std::string::npos &&
           view.find("deny_write=off\n") != std::string::npos;
  })) << Slurp(root_ + "/run/qxfilter/state.txt");
}


// A status on its way (the engine folder refused as the deny-write pattern path): the requester
// process sees "OppRun" 2 and "EVENT_OPP2", answers on "EVENT_OPP1", and the run then ends (3).
TEST_F(DetectionE2E, OutbreakStatusReachesTheRequesterProcess) {
  StartMonitor();
  ASSERT_TRUE(StartService()) << "the service did not end its real-time start-up";
  const std::u16string policy = kProgramFolder + u"ReVav.ini";
  std::ofstream(Host(policy), std::ios::binary | std::ios::trunc)
      << "[SLF_PRODUCT_VANTORA_CE]\r\nEnable=1\r\nTotalDenyWriteFolder=1\r\nDenyWriteFolder1=C:\\share\r\n";
  fs::create_directories(Host(u"C:\\") + "/share");
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP3");
  HANDLE reported = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP2");
  HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, u"EVENT_OPP1");
  ASSERT_TRUE(done && reported && ack);
  SetText(kRealTime, u"OppIniPath", policy);
  SetText(kRealTime, u"ZuviNTHome", u"C:\\no engine here");
  SetDword(kRealTime, u"OppRun", 1);
  auto value = [&](const char16_t* name) {
    HKEY h = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTime.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
    RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return v;
  };
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(reported, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(value(u"OppRun"), 2u);  // the service waits for the answer meanwhile
  EXPECT_EQ(value(u"OppStatus"), DWORD(-2016));
  EXPECT_EQ(WaitForSingleObject(done, 0), DWORD(WAIT_TIMEOUT));
  SetEvent(ack);
  ASSERT_TRUE(WaitFor([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(value(u"OppRun"), 3u);
  EXPECT_EQ(value(u"OppReturn"), 1u);  // the policy itself was applied
  int fd = open((Host(u"C:\\") + "/share/x.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(fd, -1);
  if (fd >= 0) close(fd);
  for (HANDLE h : {done, reported, ack}) CloseHandle(h);
}

}  // namespace
}  // namespace orvik::test
