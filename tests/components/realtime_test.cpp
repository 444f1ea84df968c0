// Real-time monitoring through the service's driver channel against the real drivers: between
// IOT_StartMonitor and IOT_StopMonitor accesses under C: of the test root are scanned with the
// real-time settings and reported as context-0 packets. The drivers run in this process, which
// the monitor never scans, so accesses come from child processes. Prevention (denied opens)
// needs fanotify permission events: those tests run as root and skip otherwise.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "driver/iot.h"
#include "orvik_test.h"
#include "win32/hostname.h"
#include "stand_in_drivers.h"
#include "ptn.h"
#include "win32/drive.h"
#include "win32/internal/path.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

const std::u16string kProgram = u"C:\\Program Files\\Quolvex\\Vantora\\";
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Host(const std::u16string& win) {
  std::string p = Utf16ToUtf8(win.substr(3));
  std::replace(p.begin(), p.end(), '\\', '/');
  return TestRoot() + "/drive_c/" + p;
}
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

bool PermissionEvents() {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}
#define REQUIRE_ROOT() \
  if (!PermissionEvents()) GTEST_SKIP() << "denied opens need fanotify permission events (root)"

// A child process that does one thing to a host path; returns 0 or the errno.
enum class Op { Open, Write };
int InChild(Op op, const std::string& path, const std::string& content = "") {
  pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0u, 0);
    int fd = op == Op::Open ? open(path.c_str(), O_RDONLY) : open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) _exit(errno);
    if (op == Op::Write) (void)!write(fd, content.data(), content.size());
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

la_ssize_t Append(struct archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}
std::string Zip(const std::string& name, const std::string& content) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_size(e, la_int64_t(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct Seen {
  DWORD kind, context;
  LONG result, depth;
  std::u16string file, virus, more0, more1;
  std::vector<std::u16string> containers;
  LONG first;
  bool firstOk;
};
std::mutex g_mu;
std::vector<Seen> g_seen;

void Collect(DetectionRecord* r, DWORD) {
  Seen s{};
  s.kind = r->dwKind;
  s.context = r->hContext;
  s.result = r->nResult;
  s.depth = r->nContainerDepth;
  if (r->pszFileName) s.file = r->pszFileName;
  if (r->pszVirusName) s.virus = r->pszVirusName;
  if (r->apszMoreText[0]) s.more0 = r->apszMoreText[0];
  if (r->apszMoreText[1]) s.more1 = r->apszMoreText[1];
  for (LONG i = 0; i < r->nContainerDepth && i < LONG(IOT_CONTAINER_SLOTS); ++i)
    if (r->apszContainer[i]) s.containers.push_back(r->apszContainer[i]);
  s.first = r->nFirstAction;
  s.firstOk = r->bFirstActionOK;
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(s);
}

std::vector<Seen> SeenFor(const std::u16string& file, bool infectedOnly = true) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Seen> out;
  for (auto& s : g_seen)
    if (s.file == file && (!infectedOnly || s.result > 0)) out.push_back(s);
  return out;
}

template <typename F>
bool WaitUntil(F f, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

class RealTimeTest : public OrvikTest {
 protected:
  static void SetUpTestSuite() {
    StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/Vantora", kProgram);
  }
  static void TearDownTestSuite() { StopStandInDrivers(); }

  void SetUp() override {
    OrvikTest::SetUp();
    static int n = 0;
    id_ = std::to_string(++n);
    engine_ = u"C:\\RtEngine" + W(id_);
    data_ = u"C:\\RtData" + W(id_);
    quarantine_ = u"C:\\RtSuspect" + W(id_);
    fs::create_directories(Host(data_));
    fs::create_directories(Host(quarantine_));
    WritePattern(100, "");
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
    }
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), Collect, 0, 2)) << std::hex << GetLastError();
    DriveTableEntry table[IOT_DRIVE_COUNT];
    IOT_GetRealDeviceNameForAllDrive(table);
    ASSERT_TRUE(IOT_SetDriveTable(table));
    ASSERT_TRUE(IOT_SetFilterFlags(0x1FF));
    ASSERT_TRUE(IOT_SetFilterExtension(u"*"));
    ASSERT_TRUE(IOT_SetMovePath(0, quarantine_.c_str()));
  }
  void TearDown() override {
    IOT_StopMonitor();
    IOT_DeInitializeDeviceAndScanEngine();
  }

  // The demo virus pattern, with extra source lines, as eng$ptn.<number> of the engine folder.
  void WritePattern(int number, const std::string& extra) {
    std::ifstream f(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    text.replace(text.find("number 100"), 10, "number " + std::to_string(number));
    text.replace(text.find("version 10000"), 13, "version " + std::to_string(number * 100));
    text += extra;
    ptn::Pattern p;
    std::string err;
    ASSERT_TRUE(ptn::ParseSource(text, &p, &err)) << err;
    std::string host = Host(engine_ + u"\\" + W(ptn::FileName(ptn::Family::Virus, number)));
    fs::create_directories(fs::path(host).parent_path());
    ASSERT_TRUE(ptn::WriteFile(host, p, &err)) << err;
  }

  void SetAction(const char* type, LONG first, LONG second) {
    TypeActionRecord rec{};
    rec.nFirstAction = first;
    rec.nSecondAction = second;
    std::strncpy(rec.szTypeName, type, sizeof rec.szTypeName - 1);
    ASSERT_TRUE(IOT_SetMajorTypeAction(0, &rec));
  }

  std::string id_;
  std::u16string engine_, data_, quarantine_;
};

// A file written under C:\ with the EICAR string: one real-time detection packet, and the
// configured action (move to the quarantine folder) carried out.
TEST_F(RealTimeTest, WrittenInfectedFileIsReportedAndMoved) {
  SetAction("Test_Virus", IOT_ACTION_MOVE, IOT_ACTION_PASS);
  ASSERT_TRUE(IOT_StartMonitor());
  const std::u16string file = data_ + u"\\dropped.com";
  ASSERT_EQ(InChild(Op::Write, Host(file), kEicar), 0);
  ASSERT_TRUE(WaitUntil([&] { return !SeenFor(file).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more may follow
  auto seen = SeenFor(file);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].context, 0u);
  EXPECT_EQ(seen[0].kind, IOT_KIND_FILE);
  EXPECT_EQ(seen[0].virus, u"Eicar_test_file");
  EXPECT_EQ(seen[0].first, IOT_ACTION_MOVE);
  EXPECT_TRUE(seen[0].firstOk);
  EXPECT_EQ(seen[0].more0, quarantine_ + u"\\dropped.com");
  EXPECT_FALSE(fs::exists(Host(file)));
  EXPECT_TRUE(fs::exists(Host(quarantine_ + u"\\dropped.com")));
}

TEST_F(RealTimeTest, InfectedOpenDeniedWhileOnAllowedAfterStop) {
  REQUIRE_ROOT();
  const std::u16string file = data_ + u"\\old.com";
  std::ofstream(Host(file), std::ios::binary) << kEicar;  // written before monitoring (this process)
  ASSERT_TRUE(IOT_StartMonitor());
  EXPECT_EQ(InChild(Op::Open, Host(file)), EPERM);
  ASSERT_TRUE(WaitUntil([&] { return !SeenFor(file).empty(); }));
  EXPECT_EQ(SeenFor(file)[0].context, 0u);
  // Incoming scanning off (filter flags without 0x2): the next open is not scanned.
  ASSERT_TRUE(IOT_SetFilterFlags(0x1FD));
  EXPECT_EQ(InChild(Op::Open, Host(file)), 0);
  ASSERT_TRUE(IOT_SetFilterFlags(0x1FF));
  EXPECT_EQ(InChild(Op::Open, Host(file)), EPERM);
  ASSERT_TRUE(IOT_StopMonitor());
  EXPECT_EQ(InChild(Op::Open, Host(file)), 0);
}

// The saturation attack with the real engine: 64 sparse files of 20 GiB each (no space to
// their writer), EICAR at their end, opened again and again by 64 processes; then 10 fresh
// small infected files. The holes are not read, so every huge file is judged by its data at
// once: none of their opens and none of the small files' is let through.
TEST_F(RealTimeTest, HugeSparseFilesAreJudgedByTheirDataAndDelayNoSmallVerdict) {
  REQUIRE_ROOT();
  SetAction("Test_Virus", IOT_ACTION_PASS, IOT_ACTION_PASS);
  const int kHuge = 64, kSmall = 10, kOpens = 20;
  const off_t size = off_t(20) << 30;
  for (int i = 0; i < kHuge; ++i) {
    int fd = ::open(Host(data_ + u"\\huge" + W(std::to_string(i)) + u".bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, size) != 0) GTEST_SKIP() << "no 20 GiB sparse file here: " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, kEicar.data(), kEicar.size(), size - 1000), ssize_t(kEicar.size()));
    ::close(fd);
  }
  ASSERT_TRUE(IOT_StartMonitor());
  std::vector<pid_t> openers;
  for (int i = 0; i < kHuge; ++i) {
    const std::string p = Host(data_ + u"\\huge" + W(std::to_string(i)) + u".bin");
    pid_t pid = fork();
    if (pid == 0) {
      close_range(3, ~0u, 0);
      int allowed = 0;
      for (int k = 0; k < kOpens; ++k) {
        int fd = ::open(p.c_str(), O_RDONLY);
        if (fd >= 0) allowed++, ::close(fd);
      }
      _exit(allowed);
    }
    openers.push_back(pid);
  }
  std::vector<std::string> small;
  for (int i = 0; i < kSmall; ++i) small.push_back(Host(data_ + u"\\fresh" + W(std::to_string(i)) + u".com"));
  pid_t fresh = fork();
  if (fresh == 0) {
    close_range(3, ~0u, 0);
    int allowed = 0;
    for (const std::string& p : small) {
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) _exit(100);
      (void)!::write(fd, kEicar.data(), kEicar.size());
      ::close(fd);
      int again = ::open(p.c_str(), O_RDONLY);
      if (again >= 0) allowed++, ::close(again);
    }
    _exit(allowed);
  }
  int hugeAllowed = 0, status = 0;
  for (pid_t pid : openers) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    hugeAllowed += WEXITSTATUS(status);
  }
  ASSERT_EQ(waitpid(fresh, &status, 0), fresh);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "small infected files let through";
  EXPECT_EQ(hugeAllowed, 0) << "opens of huge infected files let through, of " << kHuge * kOpens;
  ASSERT_TRUE(IOT_StopMonitor());
  for (int i = 0; i < kHuge; ++i) fs::remove(Host(data_ + u"\\huge" + W(std::to_string(i)) + u".bin"));
}

// Excluded folder, extension and process are not scanned; taking an exclusion back applies to
// the next access.
TEST_F(RealTimeTest, ExclusionsApplyToTheNextAccess) {
  REQUIRE_ROOT();
  fs::create_directories(Host(data_ + u"\\skip"));
  const std::u16string inFolder = data_ + u"\\skip\\a.com", byExt = data_ + u"\\b.log", byPid = data_ + u"\\c.com";
  for (auto* f : {&inFolder, &byExt, &byPid}) std::ofstream(Host(*f), std::ios::binary) << kEicar;
  std::u16string folders = data_ + u"\\skip" + std::u16string(1, u'\0');
  ASSERT_TRUE(IOT_SetExceptionFolderList(folders.c_str()));
  ASSERT_TRUE(IOT_SetExceptionExtension(u"LOG;TMP"));
  ASSERT_TRUE(IOT_StartMonitor());
  EXPECT_EQ(InChild(Op::Open, Host(inFolder)), 0);
  EXPECT_EQ(InChild(Op::Open, Host(byExt)), 0);
  // An excluded process: its id is known before it opens (it waits on a pipe).
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char b;
    (void)!read(go[0], &b, 1);
    close_range(3, ~0u, 0);
    int fd = open(Host(byPid).c_str(), O_RDONLY);
    _exit(fd < 0 ? errno : 0);
  }
  ASSERT_TRUE(IOT_AddExceptionProcess(DWORD(pid)));
  (void)!write(go[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(SeenFor(inFolder, false).empty());
  EXPECT_TRUE(SeenFor(byExt, false).empty());
  EXPECT_TRUE(SeenFor(byPid, false).empty());
  // Exclusions taken back: the next accesses are scanned and denied.
  ASSERT_TRUE(IOT_SetExceptionFolderList(u""));
  ASSERT_TRUE(IOT_SetExceptionExtension(u""));
  EXPECT_EQ(InChild(Op::Open, Host(inFolder)), EPERM);
  EXPECT_EQ(InChild(Op::Open, Host(byExt)), EPERM);
  // Filter extensions: only the listed ones are scanned.
  ASSERT_TRUE(IOT_SetFilterExtension(u"EXE,DOC"));
  EXPECT_EQ(InChild(Op::Open, Host(byPid)), 0);
}

// Names a Windows name cannot hold: judged by the extension Windows reads from them, reported
// in the layer's Windows form, and acted on as themselves (never as the path their raw bytes
// would spell).
TEST_F(RealTimeTest, HostileNamesAreJudgedReportedAndActedOnAsThemselves) {
  REQUIRE_ROOT();
  SetAction("Test_Virus", IOT_ACTION_MOVE, IOT_ACTION_PASS);
  ASSERT_TRUE(IOT_SetFilterExtension(u"COM"));
  ASSERT_TRUE(IOT_SetExceptionExtension(u"LOG"));
  const std::string folder = Host(data_);
  std::ofstream(TestRoot() + "/drive_c/victim.com", std::ios::binary) << "clean victim";
  struct Case {
    std::string name;
    int open;  // the errno of an open
  };
  const Case cases[] = {
      {"dot.com.", EPERM},       {"blank.com  ", EPERM},           {"stream.com:x", EPERM},
      {"mixed.com. :s", EPERM},  {"bytes.c\xffm", EPERM},          {"a\\..\\..\\..\\victim.com", EPERM},
      {"line\r\nx.com", EPERM},  {"colon:x.com", EPERM},            {"kept.log.", 0},
      {"other.txt.", 0},         {"nul.com", EPERM},
  };
  for (const Case& c : cases) std::ofstream(folder + "/" + c.name, std::ios::binary) << kEicar;
  ASSERT_TRUE(IOT_StartMonitor());
  for (const Case& c : cases) {
    const std::u16string win = data_ + u"\\" + w32::HostNameToWindows(c.name);
    SCOPED_TRACE(Utf16ToUtf8(std::u16string_view(win)));
    EXPECT_EQ(InChild(Op::Open, folder + "/" + c.name), c.open);
    if (c.open == 0) continue;
    ASSERT_TRUE(WaitUntil([&] { return !SeenFor(win).empty(); }));
    const Seen s = SeenFor(win)[0];
    EXPECT_EQ(s.first, IOT_ACTION_MOVE);
    EXPECT_TRUE(s.firstOk);
    EXPECT_EQ(s.more0, quarantine_ + u"\\" + w32::HostNameToWindows(c.name));
    EXPECT_TRUE(fs::exists(Host(quarantine_) + "/" + c.name));
    EXPECT_FALSE(fs::exists(folder + "/" + c.name));
  }
  std::ifstream victim(TestRoot() + "/drive_c/victim.com");
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "clean victim");
}

// A file known clean is not scanned again; a pattern that detects it voids that at once.
TEST_F(RealTimeTest, PatternReloadVoidsKnownCleanFiles) {
  REQUIRE_ROOT();
  const std::u16string file = data_ + u"\\doc.txt";
  std::ofstream(Host(file), std::ios::binary) << "harmless until pattern 101: ORVIK-NEW-SAMPLE";
  ASSERT_TRUE(IOT_StartMonitor());
  EXPECT_EQ(InChild(Op::Open, Host(file)), 0);
  ASSERT_TRUE(WaitUntil([&] { return SeenFor(file, false).size() == 1; }));
  EXPECT_EQ(InChild(Op::Open, Host(file)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SeenFor(file, false).size(), 1u) << "a known-clean file was scanned again";
  WritePattern(101, "signature New_Sample Virus 4f5256494b2d4e45572d53414d504c45\n");  // ORVIK-NEW-SAMPLE
  std::u16string pattern = engine_ + u"\\eng$ptn.101";
  ASSERT_TRUE(IOT_LoadSpecificPattern(0, pattern.c_str())) << std::hex << GetLastError();
  EXPECT_EQ(InChild(Op::Open, Host(file)), EPERM);
  ASSERT_TRUE(WaitUntil([&] { return !SeenFor(file).empty(); }));
  EXPECT_EQ(SeenFor(file)[0].virus, u"New_Sample");
}

// A detection inside a zip written under C:\: the inner file's packet (innermost name, the zip
// as its container, depth 1), then the summary record of the zip (depth -1).
TEST_F(RealTimeTest, DetectionInsideAnArchive) {
  ASSERT_TRUE(IOT_SetDecompressLayer(0, 2));
  ASSERT_TRUE(IOT_StartMonitor());
  const std::u16string zip = data_ + u"\\mail.zip";
  ASSERT_EQ(InChild(Op::Write, Host(zip), Zip("readme.com", kEicar)), 0);
  ASSERT_TRUE(WaitUntil([&] { return !SeenFor(zip).empty(); }));
  auto inner = SeenFor(u"readme.com");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].depth, 1);
  EXPECT_EQ(inner[0].containers, std::vector<std::u16string>{zip});
  EXPECT_EQ(inner[0].virus, u"Eicar_test_file");
  auto summary = SeenFor(zip);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_LT(summary[0].depth, 0);
  // Order: the inner record before the summary.
  std::lock_guard<std::mutex> lock(g_mu);
  size_t iInner = 0, iSummary = 0;
  for (size_t i = 0; i < g_seen.size(); ++i) {
    if (g_seen[i].file == u"readme.com") iInner = i;
    if (g_seen[i].file == zip && g_seen[i].result > 0) iSummary = i;
  }
  EXPECT_LT(iInner, iSummary);
}

// A drive that appears while monitoring (the drive table sent again) is watched from then on.
TEST_F(RealTimeTest, NewDriveFromANewDriveTable) {
  ASSERT_TRUE(IOT_StartMonitor());
  std::string folder = TestRoot() + "/drive_e" + id_;
  fs::create_directories(folder);
  ASSERT_TRUE(OrvikSetDriveFolder(u'E', folder.c_str()));
  DriveTableEntry table[IOT_DRIVE_COUNT];
  IOT_GetRealDeviceNameForAllDrive(table);
  ASSERT_TRUE(IOT_SetDriveTable(table));
  ASSERT_EQ(InChild(Op::Write, folder + "/new.com", kEicar), 0);
  EXPECT_TRUE(WaitUntil([&] { return !SeenFor(u"E:\\new.com").empty(); }));
  OrvikRemoveDrive(u'E');
  IOT_GetRealDeviceNameForAllDrive(table);
  IOT_SetDriveTable(table);
}

}  // namespace
}  // namespace orvik::test
