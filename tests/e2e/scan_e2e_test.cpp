// End to end: Scan Now from the command line. A demo root with a seeded tree on C: (an infected
// member of a zip archive included), the service under orvik-sc; `orvik-scan now` finds exactly
// the infected files the extension rules choose, exits 1, and its summary, the status values,
// the local log, the upload records and the totals agree with the files. A slow scan is followed
// with --no-wait, status and stop, and on a terminal; a service that is not running, or was
// killed, is an error (exit 2) whatever its last records say; another user cannot request a
// scan; the system shutdown cleans a removable disk's boot sector.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/drive.h"
#include "win32/windows.h"

extern char** environ;

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kProduct = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
const std::u16string kMisc = kProduct + u"\\Misc.";
const std::u16string kStatus = kProduct + u"\\Scan Status";
const std::u16string kScanNow = kProduct + u"\\Scan Now Configuration";
const std::u16string kProgramFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kStepMs = 120000;

struct Result {
  int status = INT_MIN;
  std::string out, err;
};

class ScanE2E : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char tmpl[] = "/tmp/orvik-scan-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    OrvikSetRoot(root_.c_str());
    setenv("ORVIK_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Run("orvik-setup", {"--demo"}).status, 0);
    // Every level of the trace: the test reads the line of each scanned file.
    WritePrivateProfileStringW(u"Debug", u"Level", u"9", u"C:\\VtaDebug.ini");
  }
  void TearDown() override {
    if (root_.empty()) return;
    Run("orvik-sc", {"stop", "orvik"});
    // A service killed by a case leaves its on-access bind mount of a drive folder behind.
    std::ifstream mounts("/proc/self/mounts");
    std::vector<std::string> under;
    for (std::string dev, dir, rest; mounts >> dev >> dir && std::getline(mounts, rest);)
      if (dir.rfind(root_ + "/", 0) == 0) under.push_back(dir);
    for (auto it = under.rbegin(); it != under.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) {
      // A process of the root that is still ending may write into it meanwhile: tried again.
      std::error_code ec;
      for (int i = 0; i < 20 && fs::exists(root_, ec); ++i) {
        fs::remove_all(root_, ec);
        if (fs::exists(root_, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // Runs a built program with --root, stdout and stderr kept.
  Result Run(const std::string& name, std::vector<std::string> args, int timeoutMs = kStepMs) {
    args.insert(args.begin(), {"--root", root_});
    return RunPath(BuildOut() + "/" + name, std::move(args), timeoutMs);
  }
  // Runs a program by its path with exactly these arguments, stdout and stderr kept.
  Result RunPath(const std::string& path, std::vector<std::string> args, int timeoutMs = kStepMs) {
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = root_ + "/out." + std::to_string(++runs_), err = out + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Result r;
    const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    r.status = WaitChild(pid, timeoutMs);
    if (r.status == INT_MIN) KillChild(pid);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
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
  static DWORD Dword(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return v;
    RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size);
    RegCloseKey(h);
    return v;
  }
  static std::string Text(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    WCHAR buf[2100] = {};
    DWORD type = 0, size = sizeof buf - 2;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<absent>";
    LONG r = RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS ? Utf16ToUtf8(buf) : "<absent>";
  }
  static void SetDword(const std::u16string& key, const std::u16string& name, DWORD v) {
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
  // The query texts of the upload records.
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Host(kProgramFolder) + "/HLog", ec)) {
      const std::string data = Slurp(e.path().string());
      if (data.size() > 4) out.push_back(data.substr(4));
    }
    return out;
  }
  // The Windows paths of the files the trace says the walker handed to the scan.
  std::vector<std::string> ScannedFiles() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log")));
    const std::string mark = "(Test for CPU Usage)Scan a File, file name = ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string path = line.substr(at + mark.size());
      while (!path.empty() && (path.back() == ' ' || path.back() == '\r')) path.pop_back();
      out.push_back(path);
    }
    return out;
  }
  void Put(const std::string& windowsRelative, const std::string& content) {
    std::string rel = windowsRelative;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const std::string host = Host(u"C:\\") + "/" + rel;
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
  }
  bool StartService() { return Run("orvik-sc", {"start", "orvik"}).status == 0; }
  DWORD ServicePid() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE h = scm ? OpenServiceW(scm, u"orvik", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (h) QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
    if (h) CloseServiceHandle(h);
    if (scm) CloseServiceHandle(scm);
    return st.dwCurrentState == SERVICE_RUNNING ? st.dwProcessId : 0;
  }

  std::string root_;
  int runs_ = 0;
};

// The upper-case extension of a name ("" when it has none).
std::string UpperExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return "";
  std::string e = name.substr(dot + 1);
  for (char& c : e) c = char(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

TEST_F(ScanE2E, ScanNowFindsTheInfectedFilesOfASeededTreeAndEveryRecordAgrees) {
  // The tree: clean and infected files, nested; an infected file whose extension the rules do
  // not choose (".dat") is not scanned and not found.
  struct Seed {
    const char* path;
    bool infected;
  };
  const Seed seeds[] = {
      {"seed\\clean1.com", false},         {"seed\\clean2.txt", false},        {"seed\\notes.dat", false},
      {"seed\\a\\virus1.com", true},       {"seed\\a\\clean3.exe", false},     {"seed\\a\\b\\virus2.exe", true},
      {"seed\\a\\b\\c\\virus3.doc", true}, {"seed\\a\\b\\c\\clean4.doc", false}, {"seed\\d\\virus4.txt", true},
      {"seed\\d\\hidden.dat", true},       {"seed\\d\\README", false},
  };
  for (const Seed& s : seeds) Put(s.path, s.infected ? std::string(kEicar) : std::string("clean content ") + s.path);
  // A zip archive (made by zip) with an infected member: the deep scan of real time looks inside.
  const std::string member = root_ + "/member";
  fs::create_directories(member);
  std::ofstream(member + "/inner.com", std::ios::binary) << kEicar;
  fs::create_directories(Host(u"C:\\") + "/seed/pack");
  const std::string zip = "cd '" + member + "' && zip -q '" + Host(u"C:\\") + "/seed/pack/box.zip' inner.com";
  ASSERT_EQ(std::system(zip.c_str()), 0) << zip;
  ASSERT_TRUE(StartService());
  DWORD infectedBefore = Dword(kMisc, u"TotalInfected");
  if (infectedBefore == 0xFFFFFFFF) infectedBefore = 0;  // no detection yet
  const size_t logBefore = LogLines().size();

  const Result r = Run("orvik-scan", {"now"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Scan Now started (run 1"), std::string::npos) << r.out;

  // Which seeded files the rules choose: the engine's default list, as the service recorded it.
  std::set<std::string> chosen, infected;
  const std::string defaults = "," + Text(kMisc, u"DefaultExt") + ",";
  for (const Seed& s : seeds) {
    const std::string e = UpperExtension(s.path);
    if (e.empty() || defaults.find("," + e + ",") == std::string::npos) continue;
    chosen.insert(std::string("C:\\") + s.path);
    if (s.infected) infected.insert(std::string("C:\\") + s.path);
  }
  ASSERT_EQ(infected.size(), 4u);  // the .dat file is not among them
  ASSERT_NE(defaults.find(",ZIP,"), std::string::npos);
  chosen.insert("C:\\seed\\pack\\box.zip");
  infected.insert("C:\\seed\\pack\\box.zip");
  std::set<std::string> scannedSeeds;
  const std::vector<std::string> scanned = ScannedFiles();
  for (const std::string& p : scanned)
    if (p.rfind("C:\\seed\\", 0) == 0) scannedSeeds.insert(p);
  EXPECT_EQ(scannedSeeds, chosen);

  // The status values and the summary line.
  EXPECT_EQ(Dword(kStatus, u"Running"), 0u);
  EXPECT_EQ(Dword(kStatus, u"ScanType"), 2u);
  EXPECT_EQ(Dword(kStatus, u"Stopped"), 0u);
  EXPECT_EQ(Dword(kStatus, u"Detections"), 5u);  // infected files, the archive counted once
  EXPECT_EQ(Dword(kStatus, u"FilesScanned"), DWORD(scanned.size()));
  const std::string summary = "Scan Now finished: " + std::to_string(scanned.size()) + " files scanned, 5 detections";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  EXPECT_EQ(Text(kStatus, u"StartTime").size(), 19u);
  EXPECT_EQ(Text(kStatus, u"EndTime").size(), 19u);

  // The local log: one line per infected file, scan number 3 (Scan Now), and for the archive
  // one for its member and one for the archive itself.
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), logBefore + 6);
  std::set<std::string> logged;
  for (size_t i = logBefore; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("<;>3<;>0<;>C:\\seed\\"), std::string::npos) << lines[i];
    const size_t at = lines[i].find("C:\\seed\\");
    if (at != std::string::npos) logged.insert(lines[i].substr(at, lines[i].size() - at - 3));
  }
  std::set<std::string> expectedLog = infected;
  expectedLog.insert("C:\\seed\\pack\\box.zip (inner.com)");
  EXPECT_EQ(logged, expectedLog);
  EXPECT_EQ(Dword(kMisc, u"TotalInfected"), infectedBefore + 6);
  EXPECT_NE(expectedLog.count(Text(kMisc, u"LastInfectedFileName")), 0u) << Text(kMisc, u"LastInfectedFileName");

  // The upload records: the six detections of Scan Now and its scan-event record.
  int detections = 0, events = 0, members = 0;
  for (const std::string& q : Queries()) {
    if (q.rfind("cgiLog.exe?", 0) == 0) {
      ++detections;
      EXPECT_NE(q.find("&EVENT=4&"), std::string::npos) << q;
      members += q.find("&FILE=box%2ezip&COMPRESSEDFILE=inner%2ecom&") != std::string::npos;
    }
    if (q.rfind("cgiOnScan.exe?", 0) == 0) {
      ++events;
      EXPECT_NE(q.find("&EVENT=4"), std::string::npos) << q;
    }
  }
  EXPECT_EQ(detections, 6);
  EXPECT_EQ(members, 1);
  EXPECT_EQ(events, 1);

  // status tells the same last scan, and the detections in its exit status.
  const Result s = Run("orvik-scan", {"status"});
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  EXPECT_NE(s.out.find("Scan:       none running"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find(std::to_string(scanned.size()) + " files, 5 detections"), std::string::npos) << s.out;
}

TEST_F(ScanE2E, ASlowScanIsFollowedStoppedAndAKilledServiceIsNotRunning) {
  for (int i = 0; i < 300; ++i) Put("slow\\f" + std::to_string(i) + ".com", "clean");
  SetDword(kScanNow, u"ScanSpeed", 10);  // 5 s of the scaled clock after every second entry
  // No service: an error, nothing requested.
  Result r = Run("orvik-scan", {"now"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("the service is not running"), std::string::npos) << r.err;
  ASSERT_TRUE(StartService());

  r = Run("orvik-scan", {"now", "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Scan Now started"), std::string::npos) << r.out;
  ASSERT_TRUE(WaitFor([&] { return Dword(kStatus, u"FilesScanned") != 0xFFFFFFFF && Dword(kStatus, u"FilesScanned") > 2; }));
  r = Run("orvik-scan", {"status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Scan:       Scan Now running since"), std::string::npos) << r.out;
  // A second request while it runs follows the running scan (not followed here: --no-wait).
  r = Run("orvik-scan", {"--no-wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is already running"), std::string::npos) << r.out;

  r = Run("orvik-scan", {"stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The Scan Now stopped"), std::string::npos) << r.out;
  EXPECT_EQ(Dword(kStatus, u"Running"), 0u);
  EXPECT_EQ(Dword(kStatus, u"Stopped"), 1u);
  EXPECT_LT(Dword(kStatus, u"FilesScanned"), 300u);
  r = Run("orvik-scan", {"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No on-demand scan is running."), std::string::npos) << r.out;

  // A scan the service is killed in: its record still says running, the service is gone.
  r = Run("orvik-scan", {"now", "--no-wait"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(WaitFor([&] { return Dword(kStatus, u"Running") == 1; }));
  const DWORD pid = ServicePid();
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return kill(pid_t(pid), 0) != 0; }));
  EXPECT_EQ(Dword(kStatus, u"Running"), 1u);
  r = Run("orvik-scan", {"status"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("Scan:       none running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("did not end"), std::string::npos) << r.out;
  r = Run("orvik-scan", {"now"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  r = Run("orvik-scan", {"stop"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  // Started again, the service takes up the request the killed run left unanswered ("Remote"
  // is reset only at a run's end): a new run in the new process, which stop ends.
  const DWORD killedRun = Dword(kStatus, u"RunNumber");
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor([&] { return Dword(kStatus, u"RunNumber") == killedRun + 1; }));
  EXPECT_EQ(Dword(kStatus, u"ProcessId"), ServicePid());
  r = Run("orvik-scan", {"status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Service:    running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("running since"), std::string::npos) << r.out;
  r = Run("orvik-scan", {"stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(ScanE2E, TheSystemShutdownCleansTheBootSectorOfTheRemovableDiskWithMediaAndLogsIt) {
  // A: holds an infected disk, B: is an empty drive whose last image was infected as well.
  const std::string sample = "ORVIK-BOOT-SAMPLE";
  std::vector<unsigned char> boot(512, 0);
  std::copy(sample.begin(), sample.end(), boot.begin() + 3);
  for (WCHAR letter : {u'A', u'B'}) {
    const std::string host = root_ + "/floppy_" + char(letter);
    fs::create_directories(host);
    ASSERT_TRUE(OrvikSetDriveFolder(letter, host.c_str()));
    ASSERT_TRUE(OrvikSetDriveType(letter, DRIVE_REMOVABLE));
    ASSERT_TRUE(OrvikSetDriveMedia(letter, letter == u'A' ? ORVIK_MEDIA_PRESENT : ORVIK_MEDIA_ABSENT));
    ASSERT_TRUE(OrvikSetDriveBootSector(letter, boot.data(), 512));
  }
  auto holds = [&](WCHAR letter) {
    std::vector<unsigned char> now(512, 0);
    DWORD got = 0;
    if (!OrvikGetDriveBootSector(letter, now.data(), 512, &got)) return false;
    return std::search(now.begin(), now.end(), sample.begin(), sample.end()) != now.end();
  };
  ASSERT_TRUE(StartService());
  const size_t logBefore = LogLines().size();
  const Result r = Run("orvik-sc", {"shutdown", "orvik"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(holds(u'A'));
  EXPECT_TRUE(holds(u'B'));
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), logBefore + 1);
  // Logged as a real-time detection (scan number 1), cleaned (action index 0).
  EXPECT_NE(lines.back().find("<;>BOOT_Orvik_Sample<;>0<;>1<;>"), std::string::npos) << lines.back();
  const std::string trace = Slurp(Host(u"C:\\WINDOWS\\Temp\\VtaDebug.log"));
  EXPECT_NE(trace.find("[ShutDown Scan] Clean Boot Virus, Drive = A:\\, Name =BOOT_Orvik_Sample, Res=1"),
            std::string::npos);
  // Five simple beeps from the service.
  std::istringstream calls(Slurp(root_ + "/run/uicalls.log"));
  int beeps = 0;
  for (std::string line; std::getline(calls, line);) beeps += line.find(" MessageBeep 0xffffffff") != std::string::npos;
  EXPECT_EQ(beeps, 5);
}

TEST_F(ScanE2E, OnATerminalNowShowsOneProgressLineAndAStoppedScanIsNotCalledClean) {
  for (int i = 0; i < 300; ++i) Put("slow\\f" + std::to_string(i) + ".com", "clean");
  SetDword(kScanNow, u"ScanSpeed", 10);
  ASSERT_TRUE(StartService());
  const std::string path = BuildOut() + "/orvik-scan";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), "--root", root_.c_str(), "now", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child has ended (EIO)
      out.append(buf, size_t(n));
    }
    // Once the progress line has shown the slow folder, the scan is stopped from another command.
    if (!stopped && out.find(" 0 detections, C:\\slow") != std::string::npos) {
      stopped = true;
      EXPECT_EQ(Run("orvik-scan", {"stop"}).status, 0);
    }
  }
  close(master);
  EXPECT_EQ(WaitChild(pid, kStepMs), 2) << out;
  EXPECT_TRUE(stopped) << out;
  // The line is redrawn in place: a carriage return, the counts and folder, the rest cleared.
  EXPECT_NE(out.find("\r[00:"), std::string::npos) << out;
  EXPECT_NE(out.find("\033[K"), std::string::npos) << out;
  EXPECT_NE(out.find(" files, 0 detections, C:\\slow"), std::string::npos) << out;
  EXPECT_NE(out.find("Scan Now stopped before its end"), std::string::npos) << out;
  EXPECT_NE(out.find("not known to be clean"), std::string::npos) << out;
}

TEST_F(ScanE2E, AnotherUserCannotRequestAScan) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as nobody needs root";
  const std::string staged = StagedProgram("orvik-scan");
  ASSERT_FALSE(staged.empty());
  ASSERT_TRUE(StartService());
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::string> nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", staged, "--root", root_};
  std::vector<std::string> args = nobody;
  args.push_back("now");
  Result r = RunPath("/usr/bin/setpriv", args);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Access is denied. (error 5)"), std::string::npos) << r.err;
  EXPECT_NE(Dword(kProduct + u"\\Real Time Scan Configuration", u"Remote"), 1u);
  EXPECT_EQ(Dword(kStatus, u"RunNumber"), 0xFFFFFFFFu);  // no scan ran
  args = nobody;
  args.push_back("stop");
  r = RunPath("/usr/bin/setpriv", args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;  // nothing runs: nothing to stop
  EXPECT_NE(r.out.find("No on-demand scan is running."), std::string::npos) << r.out;
}

TEST_F(ScanE2E, ADailyScheduleRunsTheScheduledScanOnceAtItsTime) {
  if (OrvikTimeScale() > 0.02) GTEST_SKIP() << "the schedule's minutes need the layer's fast clock (ORVIK_TIME_SCALE)";
  Put("seed\\virus.com", kEicar);
  // Daily, three minutes of the service's clock after now (a hundred times faster here: the
  // time comes about two seconds after the start).
  time_t now = time(nullptr) + 180;
  tm at{};
  localtime_r(&now, &at);
  const std::u16string schedule = kProduct + u"\\Prescheduled Scan Configuration";
  SetDword(schedule, u"Frequency", 3);
  SetDword(schedule, u"AmPm", at.tm_hour >= 12 ? 2 : 1);
  SetDword(schedule, u"Hour", at.tm_hour == 0 ? 12 : at.tm_hour > 12 ? at.tm_hour - 12 : at.tm_hour);
  SetDword(schedule, u"Minute", DWORD(at.tm_min));
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor([&] {
    return Dword(kStatus, u"RunNumber") == 1 && Dword(kStatus, u"Running") == 0 && Text(kStatus, u"EndTime").size() == 19;
  }));
  EXPECT_EQ(Dword(kStatus, u"ScanType"), 1u);
  EXPECT_EQ(Dword(kStatus, u"Stopped"), 0u);
  EXPECT_EQ(Dword(kStatus, u"Detections"), 1u);
  // The request is reset last, after the record's end.
  EXPECT_TRUE(WaitFor([&] { return Dword(kProduct + u"\\Real Time Scan Configuration", u"PreSchedule") == 0; }));
  // Its detection as a scheduled scan's (scan number 2), the start record of the schedule and
  // the end record of the scan, both EVENT=3.
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("<;>2<;>0<;>C:\\seed\\virus.com<;>"), std::string::npos) << lines[0];
  int events = 0;
  for (const std::string& q : Queries())
    if (q.rfind("cgiOnScan.exe?", 0) == 0) {
      ++events;
      EXPECT_NE(q.find("&EVENT=3"), std::string::npos) << q;
    }
  EXPECT_EQ(events, 2);
  const Result r = Run("orvik-scan", {"status"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Last scan:  scheduled scan (run 1)"), std::string::npos) << r.out;
  // Not again within the next minutes of its clock.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Dword(kStatus, u"RunNumber"), 1u);
}

TEST_F(ScanE2E, StopEndsARunningScheduledScan) {
  if (OrvikTimeScale() > 0.02) GTEST_SKIP() << "the schedule's minutes need the layer's fast clock (ORVIK_TIME_SCALE)";
  for (int i = 0; i < 300; ++i) Put("slow\\f" + std::to_string(i) + ".com", "clean");
  time_t now = time(nullptr) + 180;
  tm at{};
  localtime_r(&now, &at);
  const std::u16string schedule = kProduct + u"\\Prescheduled Scan Configuration";
  SetDword(schedule, u"Frequency", 3);
  SetDword(schedule, u"AmPm", 3);  // neither a.m. nor p.m.: the hour as stored
  SetDword(schedule, u"Hour", DWORD(at.tm_hour));
  SetDword(schedule, u"Minute", DWORD(at.tm_min));
  SetDword(schedule, u"ScanSpeed", 10);
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(WaitFor([&] { return Dword(kStatus, u"Running") == 1; }));
  EXPECT_EQ(Dword(kStatus, u"ScanType"), 1u);
  const Result r = Run("orvik-scan", {"stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Stopping the scheduled scan (run 1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The scheduled scan stopped"), std::string::npos) << r.out;
  EXPECT_EQ(Dword(kStatus, u"Stopped"), 1u);
  EXPECT_LT(Dword(kStatus, u"FilesScanned"), 300u);
  const std::u16string realTime = kProduct + u"\\Real Time Scan Configuration";
  EXPECT_TRUE(WaitFor([&] { return Dword(realTime, u"StopSchedule") == 0 && Dword(realTime, u"PreSchedule") == 0; }));
}

TEST_F(ScanE2E, BadCommandLinesAndRootsAreErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"now", "stop"}, "one command at a time"},
      {{"scan"}, "unknown command"},
      {{"now", "--fast"}, "unknown option"},
  };
  for (const Case& c : cases) {
    const Result r = Run("orvik-scan", c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Not an installation root, and an empty --root.
  const std::string path = BuildOut() + "/orvik-scan";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--root", "/tmp", "status"}, std::vector<std::string>{"--root=", "now"}}) {
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_EQ(WaitChild(pid, kStepMs), 2) << args[0];
  }
}

}  // namespace
}  // namespace orvik::test
