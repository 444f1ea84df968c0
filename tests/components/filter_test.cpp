// The service's driver channel against the real drivers (ZuviNt.sys and QxXPFlt.sys started
// through the service control manager): initialisation with a good and a damaged newest
// pattern, settings reaching the contexts, scans with each action and their real outcomes,
// boot and partition scans and the boot clean, the folder search, the encrypted form, the type
// queries, the notification order and a pattern swap while scans run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "driver/iot.h"
#include "orvik_test.h"
#include "pattern_damage.h"
#include "stand_in_drivers.h"
#include "ptn.h"
#include "qcrypt.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

const std::u16string kProgram = u"C:\\Program Files\\Quolvex\\Vantora\\";
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kTestVirus = "<<ORVIK-TEST-VIRUS:CLEANABLE>>";
const std::string kSpyware = "ORVIK-SPYWARE-SAMPLE:APP-TRACKER";
const std::string kBootSample = "ORVIK-BOOT-SAMPLE";
const std::string kPartSample = "ORVIK-PART-SAMPLE";

// Host path of a path on drive C: of the test root (also for names that do not exist yet).
std::string Host(const std::u16string& win) {
  std::string p = Utf16ToUtf8(win.substr(3));
  std::replace(p.begin(), p.end(), '\\', '/');
  return TestRoot() + "/drive_c/" + p;
}
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteWin(const std::u16string& path, const std::string& data) {
  std::string host = Host(path);
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << data;
}
std::string SourceText(const char* name) {
  return ReadHost(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/" + name);
}
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
  return h;
}
// The demo virus pattern with a partition-table sample, under the number given.
void WriteVirusPattern(const std::u16string& folder, int number, const std::string& extra = "") {
  std::string text = SourceText("virus.src");
  text.replace(text.find("number 100"), 10, "number " + std::to_string(number));
  text.replace(text.find("version 10000"), 13, "version " + std::to_string(number * 100));
  text += "signature PART_Orvik_Sample Virus " + Hex(kPartSample) + " offset=446 target=partition\n" + extra;
  ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(ptn::ParseSource(text, &p, &err)) << err;
  std::string host = Host(folder + u"\\" + W(ptn::FileName(ptn::Family::Virus, number)));
  fs::create_directories(fs::path(host).parent_path());
  ASSERT_TRUE(ptn::WriteFile(host, p, &err)) << err;
}

// What a callback saw.
struct Seen {
  DWORD kind, context;
  LONG result;
  std::u16string file, virus, more0;
  LONG first, second;
  bool firstOk, secondOk;
  DWORD drive;
  std::string bootName;
  DWORD user;
};
std::mutex g_mu;
std::vector<Seen> g_seen;

void Collect(DetectionRecord* r, DWORD user) {
  Seen s{};
  s.kind = r->dwKind;
  s.context = r->hContext;
  s.result = r->nResult;
  s.user = user;
  if (r->dwKind == IOT_KIND_BOOT) {
    s.drive = r->BootResult.dwDrive;
    s.bootName = r->BootResult.szVirusName;
  } else {
    if (r->pszFileName) s.file = r->pszFileName;
    if (r->pszVirusName) s.virus = r->pszVirusName;
    if (r->apszMoreText[0]) s.more0 = r->apszMoreText[0];
  }
  s.first = r->nFirstAction;
  s.second = r->nSecondAction;
  s.firstOk = r->bFirstActionOK;
  s.secondOk = r->bSecondActionOK;
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(s);
}

std::vector<Seen> SeenNow() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_seen;
}

bool WaitFor(size_t n, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (SeenNow().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class FilterTest : public OrvikTest {
 protected:
  static void SetUpTestSuite() {
    StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/Vantora", kProgram);
  }

  // The drivers stop like the service stops them: filter first, then the engine.
  static void TearDownTestSuite() { EXPECT_TRUE(StopStandInDrivers()); }

  void SetUp() override {
    OrvikTest::SetUp();
    static int n = 0;
    id_ = std::to_string(++n);
    engine_ = u"C:\\Engine" + W(id_);
    data_ = u"C:\\Data" + W(id_);
    fs::create_directories(Host(data_));
    WriteVirusPattern(engine_, 100);
    std::lock_guard<std::mutex> lock(g_mu);
    g_seen.clear();
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    std::error_code ec;
    fs::permissions(Host(data_ + u"\\ro"), fs::perms::owner_all, ec);
  }

  void Open() { ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), Collect, 7, 2)) << std::hex << GetLastError(); }

  std::string View() { return ReadHost(w32::RuntimeDir() + "/qxfilter/state.txt"); }
  // Waits until the published view holds the text (it is rewritten within 200 ms of a change).
  bool ViewHas(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (View().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string id_;
  std::u16string engine_, data_;
};

TEST_F(FilterTest, InitialisationLoadsTheNewestPatternAndAnswersItsQueries) {
  WriteVirusPattern(engine_, 99);  // older
  Open();
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), engine_ + u"\\eng$ptn.100");
  PatternInfo info{};
  ASSERT_TRUE(IOT_GetPatternInfo(0, &info));
  EXPECT_EQ(info.dwPatternNumber & 0xFFFF, 100u);
  EXPECT_EQ(info.bYear, 126);
  EXPECT_EQ(info.bMonth, 12);
  EXPECT_EQ(info.bDay, 1);
  WCHAR ext[2049] = {};
  DWORD count = 2049;
  ASSERT_TRUE(IOT_GetDefaultExtensionList(0, ext, &count));
  EXPECT_EQ(std::u16string(ext, count), u"COM;EXE;DLL;SYS;DOC;XLS;PPT;HTM;HTML;VBS;JS;ZIP;TXT");
  // Major types, then the types of one virus.
  TypeListDescriptor d{0, nullptr};
  LONG types = IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &d);
  ASSERT_EQ(types, 5);
  std::vector<VirusTypeEntry> entries(5);
  d = {5, entries.data()};
  EXPECT_EQ(IOT_GetEngineTypeInfo(0, IOT_TYPE_SELECT_MAJOR, 0, &d), 5);
  EXPECT_STREQ(entries[0].szTypeName, "Virus");
  EXPECT_EQ(entries[0].nFirstAction, IOT_ACTION_CLEAN);
  EXPECT_EQ(entries[0].nSecondAction, IOT_ACTION_MOVE);
  BYTE major[64] = {};
  EXPECT_EQ(IOT_GetVirusTypeInfo(0, "ORVIK_Test_Virus.A", IOT_TYPE_SELECT_MAJOR, 0, major), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(major + 4), "Virus");
  TypeListDescriptor minors{0, nullptr};
  ASSERT_EQ(IOT_GetVirusTypeInfo(0, "ORVIK_Test_Virus.A", IOT_TYPE_SELECT_MINORS, 0, &minors), 1);
  VirusTypeEntry minor{};
  minors = {1, &minor};
  EXPECT_EQ(IOT_GetVirusTypeInfo(0, "ORVIK_Test_Virus.A", IOT_TYPE_SELECT_MINORS, 0, &minors), 1);
  EXPECT_STREQ(minor.szTypeName, "SystemClean");
  EXPECT_LT(IOT_GetVirusTypeInfo(0, "No_Such_Virus", IOT_TYPE_SELECT_MAJOR, 0, major), 0);
  EXPECT_EQ(GetLastError(), IOT_ERR_VIRUS_TYPE_QUERY);
  EXPECT_TRUE(ViewHas("pattern=virus eng$ptn.100 version=10000"));
}

TEST_F(FilterTest, DamagedNewestPatternFailsWithItsPathAndTheNextOneLoadsOnceItIsGone) {
  WriteVirusPattern(engine_, 101);
  std::string host = Host(engine_ + u"\\eng$ptn.101");
  std::string bytes = ReadHost(host);
  bytes[bytes.size() - 10] ^= 0x55;  // a signature section's CRC no longer matches
  std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), Collect, 0, 2));
  EXPECT_EQ(GetLastError(), 0xF02Fu);  // a pattern error: the service deletes the file and retries
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), engine_ + u"\\eng$ptn.101");
  ASSERT_TRUE(DeleteFileW((engine_ + u"\\eng$ptn.101").c_str()));
  Open();
  PatternInfo info{};
  ASSERT_TRUE(IOT_GetPatternInfo(0, &info));
  EXPECT_EQ(info.dwPatternNumber & 0xFFFF, 100u);
  // A folder without any virus pattern is not a pattern error.
  IOT_DeInitializeDeviceAndScanEngine();
  fs::create_directories(Host(u"C:\\Empty" + W(id_)));
  EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx((u"C:\\Empty" + W(id_)).c_str(), Collect, 0, 2));
  EXPECT_EQ(GetLastError(), 0xF00Fu);
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), u"");
}

TEST_F(FilterTest, EveryDamagedPatternIsAPatternErrorWithItsPathAndTheViewSaysWhy) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    const std::u16string folder = engine_ + u"\\" + W(std::to_string(&d - kDamages));
    WriteVirusPattern(folder, 100);
    const std::u16string file = folder + u"\\eng$ptn.100";
    std::string bytes = ReadHost(Host(file));
    d.apply(bytes);
    std::ofstream(Host(file), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(folder.c_str(), Collect, 0, 2));
    const DWORD e = GetLastError() & 0xFFFF;
    EXPECT_TRUE(e == 0xF026 || e == 0xF028 || (e >= 0xF02F && e <= 0xF032)) << std::hex << e;
    EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), file);
    EXPECT_TRUE(ViewHas("last_pattern_file=" + Utf16ToUtf8(file) + "\nlast_pattern_error=/"));
    EXPECT_EQ(View().find("\npattern=virus"), std::string::npos);
    // With the file deleted nothing is left: not a pattern error, and the view says so.
    ASSERT_TRUE(DeleteFileW(file.c_str()));
    EXPECT_FALSE(IOT_InitializeDeviceAndScanEngineEx(folder.c_str(), Collect, 0, 2));
    EXPECT_EQ(GetLastError(), 0xF00Fu);
    EXPECT_TRUE(ViewHas("last_pattern_file=\nlast_pattern_error=no virus pattern file in " + Utf16ToUtf8(folder)));
  }
}

TEST_F(FilterTest, SettingsReachTheContextsAndThePublishedView) {
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 9);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  ASSERT_TRUE(IOT_SetBackupFlag(0, TRUE));
  ASSERT_TRUE(IOT_SetDecompressLayer(ctx, 3));
  ASSERT_TRUE(IOT_SetMovePath(ctx, u"C:\\Quarantine"));
  ASSERT_TRUE(IOT_SetRenameExtension(ctx, u".ABC"));
  EXPECT_EQ(IOT_SetZipClean(ctx, TRUE), 0);
  EXPECT_EQ(IOT_SetZipClean(ctx, FALSE), 1);  // the previous setting
  TypeActionRecord rec{};
  rec.nFirstAction = IOT_ACTION_DELETE;
  rec.nSecondAction = IOT_ACTION_PASS;
  std::strcpy(rec.szTypeName, "Trojan");
  ASSERT_TRUE(IOT_SetMajorTypeAction(ctx, &rec));
  ASSERT_TRUE(IOT_SetExceptionSpywareNameList(ctx, u"APP_One\0APP_Two\0"));
  ASSERT_TRUE(IOT_SetFilterFlags(0x1FF));
  ASSERT_TRUE(IOT_SetFilterExtension(u"EXE,COM"));
  ASSERT_TRUE(IOT_SetExceptionFolderList(u"C:\\Skip\0D:\\Other\0"));
  ASSERT_TRUE(IOT_AddExceptionProcess(4242));
  ASSERT_TRUE(IOT_StartMonitor());
  std::ostringstream c;
  c << "[context 0x" << std::hex << ctx << "]";
  EXPECT_TRUE(ViewHas(c.str()));
  std::string v = View();
  size_t at = v.find(c.str());
  ASSERT_NE(at, std::string::npos);
  std::string mine = v.substr(at, v.find("\n[", at + 1) - at);
  EXPECT_NE(mine.find("value_0x11e=3"), std::string::npos) << mine;
  EXPECT_NE(mine.find("move_path=C:\\Quarantine"), std::string::npos) << mine;
  EXPECT_NE(mine.find("rename_extension=.ABC"), std::string::npos) << mine;
  EXPECT_NE(mine.find("type_action=Trojan,4,0"), std::string::npos) << mine;
  EXPECT_NE(mine.find("excluded_spyware=APP_One,APP_Two"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("flag_0x11d=1"), std::string::npos) << "the backup flag went to the default context and real time";
  std::string rt = v.substr(v.find("[context 0x0]"));
  EXPECT_NE(rt.substr(0, rt.find("\n[", 1)).find("flag_0x11d=1"), std::string::npos) << v;
  EXPECT_NE(v.find("monitor=on"), std::string::npos);
  // How the drives are covered: a mount mark on each drive's bind mount as root.
  EXPECT_NE(v.find(geteuid() == 0 ? "\nmonitor_marks=mount\n" : "\nmonitor_marks=inotify\n"), std::string::npos) << v;
  EXPECT_NE(v.find("filter_flags=0x1ff"), std::string::npos);
  EXPECT_NE(v.find("filter_extension=EXE,COM"), std::string::npos);
  EXPECT_NE(v.find("exception_folders=C:\\Skip|D:\\Other"), std::string::npos);
  EXPECT_NE(v.find("exception_processes=4242"), std::string::npos);
  ASSERT_TRUE(IOT_StopMonitor());
  EXPECT_TRUE(ViewHas("monitor=off"));
  EXPECT_TRUE(ViewHas("monitor_marks=none"));
  EXPECT_TRUE(IOT_DeInitializeManualScanConext(ctx));
  EXPECT_FALSE(IOT_SetBackupFlag(ctx, TRUE));  // the context is gone
}

struct ActionCase {
  const char* name;
  const std::string* content;
  LONG first, second;        // per-type action of the content's type
  bool readOnlyMove;         // the move folder is read-only
  bool backup;
  bool encodeBackup;
  bool firstOk, secondOk;
  const char* fate;          // "stays", "gone", "moved", "renamed", "cleaned"
};

TEST_F(FilterTest, ScansCarryOutTheActionsAndReportTheRealOutcome) {
  const std::string infected = "Dear reader," + kTestVirus + " the rest stays.";
  const std::string eicar = kEicar;
  const ActionCase cases[] = {
      {"pass", &eicar, IOT_ACTION_PASS, IOT_ACTION_PASS, false, false, false, true, false, "stays"},
      {"delete", &eicar, IOT_ACTION_DELETE, IOT_ACTION_PASS, false, false, false, true, false, "gone"},
      {"rename", &eicar, IOT_ACTION_RENAME, IOT_ACTION_PASS, false, false, false, true, false, "renamed"},
      {"move", &eicar, IOT_ACTION_MOVE, IOT_ACTION_PASS, false, false, false, true, false, "moved"},
      {"move_readonly_then_delete", &eicar, IOT_ACTION_MOVE, IOT_ACTION_DELETE, true, false, false, false, true, "gone"},
      {"move_readonly_then_pass", &eicar, IOT_ACTION_MOVE, IOT_ACTION_PASS, true, false, false, false, true, "stays"},
      {"clean_not_cleanable_then_move", &eicar, IOT_ACTION_CLEAN, IOT_ACTION_MOVE, false, false, false, false, true, "moved"},
      {"clean", &infected, IOT_ACTION_CLEAN, IOT_ACTION_MOVE, false, false, false, true, false, "cleaned"},
      {"clean_with_backup", &infected, IOT_ACTION_CLEAN, IOT_ACTION_MOVE, false, true, false, true, false, "cleaned"},
      {"clean_with_encoded_backup", &infected, IOT_ACTION_CLEAN, IOT_ACTION_MOVE, false, true, true, true, false,
       "cleaned"},
  };
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 5);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  const std::u16string quarantine = data_ + u"\\q", readOnly = data_ + u"\\ro", backup = data_ + u"\\bak";
  for (const auto& f : {quarantine, readOnly, backup}) fs::create_directories(Host(f));
  fs::permissions(Host(readOnly), fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(IOT_SetBackupPath(ctx, backup.c_str()));
  ASSERT_TRUE(IOT_SetSecondMovePath(ctx, quarantine.c_str()));
  size_t seen = 0;
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string file = data_ + u"\\" + W(c.name) + u".txt";
    WriteWin(file, *c.content);
    ASSERT_TRUE(IOT_SetMovePath(ctx, (c.readOnlyMove ? readOnly : quarantine).c_str()));
    ASSERT_TRUE(IOT_SetBackupFlag(ctx, c.backup));
    ASSERT_TRUE(IOT_SetBackupEncodeFlag(ctx, c.encodeBackup));
    TypeActionRecord rec{};
    rec.nFirstAction = c.first;
    rec.nSecondAction = c.second;
    std::strcpy(rec.szTypeName, c.content == &eicar ? "Test_Virus" : "Virus");
    ASSERT_TRUE(IOT_SetMajorTypeAction(ctx, &rec));
    EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), -1), 1);
    ASSERT_TRUE(WaitFor(++seen));
    Seen s = SeenNow().back();
    EXPECT_EQ(s.kind, IOT_KIND_FILE);
    EXPECT_EQ(s.context, ctx);
    EXPECT_EQ(s.user, 5u);
    EXPECT_EQ(s.file, file);
    EXPECT_EQ(s.virus, c.content == &eicar ? u"Eicar_test_file" : u"ORVIK_Test_Virus.A");
    EXPECT_EQ(s.first, c.first);
    EXPECT_EQ(s.second, c.second);
    EXPECT_EQ(s.firstOk, c.firstOk);
    EXPECT_EQ(s.secondOk, c.secondOk);
    const std::string fate = c.fate;
    const bool there = fs::exists(Host(file));
    EXPECT_EQ(there, fate == "stays" || fate == "cleaned");
    if (fate == "stays") {
      EXPECT_EQ(ReadHost(Host(file)), *c.content);
    }
    if (fate == "cleaned") {
      EXPECT_EQ(ReadHost(Host(file)), "Dear reader, the rest stays.");
    }
    if (fate == "moved" || fate == "renamed") {
      ASSERT_FALSE(s.more0.empty());
      EXPECT_EQ(ReadHost(Host(s.more0)), *c.content) << "the bytes went with the file";
      if (fate == "moved") {
        EXPECT_EQ(s.more0, quarantine + u"\\" + W(c.name) + u".txt");
      } else {
        EXPECT_EQ(s.more0, data_ + u"\\" + W(c.name) + u".VIR");
      }
    }
    if (std::string(c.name) == "clean_with_backup") {
      EXPECT_EQ(ReadHost(Host(backup + u"\\clean_with_backup.txt")), infected);
    }
    if (c.encodeBackup) {
      // The backup is kept in encrypted form and gives back the infected original.
      const std::string bak = Host(backup + u"\\" + W(c.name) + u".txt");
      qcrypt::Info info;
      int err = 0;
      EXPECT_TRUE(qcrypt::IsEncrypted(bak, &info, &err)) << err;
      ASSERT_TRUE(qcrypt::Restore(bak, bak + ".plain", &err)) << err;
      EXPECT_EQ(ReadHost(bak + ".plain"), infected);
    }
  }
  EXPECT_FALSE(fs::exists(Host(backup + u"\\clean.txt"))) << "no backup without the backup flag";
  EXPECT_TRUE(fs::is_empty(Host(readOnly)));
  // A clean file, a missing file, an unreadable one, an explicit action.
  WriteWin(data_ + u"\\clean.doc", "nothing to see");
  EXPECT_EQ(IOT_ScanFile(ctx, (data_ + u"\\clean.doc").c_str(), -1), 0);
  EXPECT_EQ(IOT_ScanFile(ctx, (data_ + u"\\missing.doc").c_str(), -1), -1);
  EXPECT_EQ(GetLastError(), IotTranslateStatus(-1021));
  // A FIFO under a scanned name is reported unreadable at once, not read without end.
  ASSERT_EQ(::mkfifo(Host(data_ + u"\\pipe.txt").c_str(), 0644), 0);
  EXPECT_EQ(IOT_ScanFile(ctx, (data_ + u"\\pipe.txt").c_str(), -1), -1);
  WriteWin(data_ + u"\\explicit.com", kEicar);
  EXPECT_EQ(IOT_ScanFile(ctx, (data_ + u"\\explicit.com").c_str(), IOT_ACTION_DELETE), 1);
  EXPECT_FALSE(fs::exists(Host(data_ + u"\\explicit.com")));
  ASSERT_TRUE(WaitFor(seen + 4));
  auto all = SeenNow();
  EXPECT_EQ(all[seen].result, 0);
  EXPECT_EQ(all[seen + 1].result, -LONG(ERROR_FILE_NOT_FOUND)) << "an unreadable file is reported with its error";
  EXPECT_LT(all[seen + 2].result, 0);
  EXPECT_EQ(all[seen + 3].first, IOT_ACTION_DELETE);
  EXPECT_TRUE(all[seen + 3].firstOk);
}

// What nobody (65534) may do with a file: 0 when the open succeeds, else its errno.
int OpenAsNobody(const std::string& host, int flags) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string Xattr(const std::string& host, const char* name) {
  char v[256];
  const ssize_t n = ::getxattr(host.c_str(), name, v, sizeof v);
  return n < 0 ? "<none>" : std::string(v, size_t(n));
}

// A file of nobody's, with a mode, a time and an extended attribute of its own.
void MakeNobodysFile(const std::string& host, const std::string& content) {
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chown(host.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0664), 0);
  ASSERT_EQ(::setxattr(host.c_str(), "user.orvik.note", "nobody's", 8, 0), 0) << errno;
  const struct timespec times[2] = {{1000000000, 0}, {1012608000, 123456789}};  // mtime 2002-02-02
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
}

// The test root made reachable by nobody for the duration of a case (the folders on the way
// to its files too), and given back its mode after.
class ReachableByNobody {
 public:
  explicit ReachableByNobody(const std::vector<std::string>& folders) {
    if (::stat(TestRoot().c_str(), &root_) != 0) root_.st_mode = 0;
    chmod(TestRoot().c_str(), 0755);
    for (const std::string& d : folders) chmod(d.c_str(), 0755);
  }
  ~ReachableByNobody() {
    if (root_.st_mode) chmod(TestRoot().c_str(), root_.st_mode & 07777);
  }
  ReachableByNobody(const ReachableByNobody&) = delete;
  ReachableByNobody& operator=(const ReachableByNobody&) = delete;

 private:
  struct stat root_ {};
};

struct KeepCase {
  const char* name;
  LONG action;
  bool backup;
  const char* where;  // "in place", "renamed", "moved"
};

// The actions run as root on files of other users: a cleaned, renamed or moved file and a backup
// copy keep their owner, group, modification time and extended attributes; the file that stays
// with its owner keeps its mode too, and its owner can still write it. Quarantine and backup
// copies keep only the owner's read and write, in a folder only root may enter: nobody, their
// owner, can open them no more.
TEST_F(FilterTest, ActedOnFilesKeepTheirOwnerModeTimesAndAttributesAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files are nobody's, the service's actions root's";
  ReachableByNobody reachable({Host(u"C:\\"), Host(data_)});
  const std::string infected = "Dear reader," + kTestVirus + " the rest stays.";
  const KeepCase cases[] = {
      {"clean", IOT_ACTION_CLEAN, false, "in place"},
      {"clean_backup", IOT_ACTION_CLEAN, true, "in place"},
      {"rename", IOT_ACTION_RENAME, false, "renamed"},
      {"move", IOT_ACTION_MOVE, false, "moved"},
  };
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 5);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  const std::u16string users = data_ + u"\\users", quarantine = data_ + u"\\q", backup = data_ + u"\\bak";
  for (const auto& f : {users, quarantine, backup}) {
    fs::create_directories(Host(f));
    chmod(Host(f).c_str(), 0755);
  }
  ASSERT_EQ(::chown(Host(users).c_str(), 65534, 65534), 0);
  ASSERT_TRUE(IOT_SetMovePath(ctx, quarantine.c_str()));
  ASSERT_TRUE(IOT_SetBackupPath(ctx, backup.c_str()));
  size_t seen = 0;
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string file = users + u"\\" + W(c.name) + u".txt";
    MakeNobodysFile(Host(file), infected);
    ASSERT_TRUE(IOT_SetBackupFlag(ctx, c.backup));
    EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), c.action), 1);
    ASSERT_TRUE(WaitFor(++seen));
    const Seen got = SeenNow().back();
    ASSERT_TRUE(got.firstOk) << "the action failed";
    const std::string where = c.where;
    const std::string now = where == "in place" ? Host(file) : Host(got.more0);
    struct stat st;
    ASSERT_EQ(::stat(now.c_str(), &st), 0) << now;
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1012608000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(Xattr(now, "user.orvik.note"), "nobody's");
    if (where == "moved") {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "a quarantined file keeps only its owner's read and write";
      EXPECT_EQ(ReadHost(now), infected);
      struct stat q;
      ASSERT_EQ(::stat(Host(quarantine).c_str(), &q), 0);
      EXPECT_EQ(q.st_mode & 07777, 0700u) << "only root enters the quarantine folder";
      EXPECT_EQ(OpenAsNobody(now, O_RDONLY), EACCES) << "its owner can no longer read it";
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0664u);
      EXPECT_EQ(OpenAsNobody(now, O_WRONLY), 0) << "its owner can still write it";
      if (where == "in place") {
        EXPECT_EQ(ReadHost(now), "Dear reader, the rest stays.");
      }
    }
    if (c.backup) {
      const std::string copy = Host(backup + u"\\" + W(c.name) + u".txt");
      struct stat b;
      ASSERT_EQ(::stat(copy.c_str(), &b), 0);
      EXPECT_EQ(b.st_uid, 65534u);
      EXPECT_EQ(b.st_gid, 65534u);
      EXPECT_EQ(b.st_mode & 07777, 0600u);
      EXPECT_EQ(b.st_mtim.tv_sec, 1012608000);
      EXPECT_EQ(Xattr(copy, "user.orvik.note"), "nobody's");
      EXPECT_EQ(ReadHost(copy), infected);
      struct stat bf;
      ASSERT_EQ(::stat(Host(backup).c_str(), &bf), 0);
      EXPECT_EQ(bf.st_mode & 07777, 0700u);
      EXPECT_EQ(OpenAsNobody(copy, O_RDONLY), EACCES);
    }
  }
}

// Files in the folders the settings keep infected files in (every context's move, second move
// and backup folders) are what an action left there: scanning them again, with the configured
// actions or an explicit one, by the context or by real time, acts on nothing and reports
// nothing, though an infected one is still answered infected. A folder beside them is not one.
TEST_F(FilterTest, FilesInQuarantineAndBackupFoldersAreNeverActedOnAgain) {
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 5);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  const std::u16string quarantine = data_ + u"\\q", backup = data_ + u"\\bak", beside = data_ + u"\\q2";
  for (const auto& f : {quarantine, backup, beside}) fs::create_directories(Host(f));
  for (const auto& f : {quarantine, backup}) chmod(Host(f).c_str(), 0755);
  ASSERT_TRUE(IOT_SetMovePath(ctx, quarantine.c_str()));
  ASSERT_TRUE(IOT_SetBackupPath(ctx, backup.c_str()));
  // Named, they are closed to other users at once; a folder others may write in is left as it
  // is (their files in it would be locked away), and so is one that holds folders.
  for (const auto& f : {quarantine, backup}) {
    struct stat st;
    ASSERT_EQ(::stat(Host(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << Utf16ToUtf8(f);
  }
  const std::u16string shared = data_ + u"\\shared", nested = data_ + u"\\nested";
  fs::create_directories(Host(shared));
  fs::create_directories(Host(nested + u"\\sub"));
  chmod(Host(shared).c_str(), 01777);
  chmod(Host(nested).c_str(), 0755);
  ASSERT_TRUE(IOT_SetSecondMovePath(ctx, shared.c_str()));
  DWORD other = IOT_InitializeManualScanConext(nullptr, 0);
  ASSERT_TRUE(IOT_SetMovePath(other, nested.c_str()));
  struct stat st;
  ASSERT_EQ(::stat(Host(shared).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(Host(nested).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(IOT_DeInitializeManualScanConext(other));
  ASSERT_TRUE(IOT_SetSecondMovePath(ctx, quarantine.c_str()));
  TypeActionRecord rec{};
  rec.nFirstAction = IOT_ACTION_MOVE;
  rec.nSecondAction = IOT_ACTION_RENAME;
  std::strcpy(rec.szTypeName, "Test_Virus");
  ASSERT_TRUE(IOT_SetMajorTypeAction(ctx, &rec));
  // Quarantined by the first scan.
  WriteWin(data_ + u"\\doc1.exe", kEicar);
  ASSERT_EQ(IOT_ScanFile(ctx, (data_ + u"\\doc1.exe").c_str(), -1), 1);
  ASSERT_TRUE(WaitFor(1));
  const std::u16string kept = quarantine + u"\\doc1.exe";
  ASSERT_EQ(SeenNow()[0].more0, kept);
  WriteWin(backup + u"\\old.exe", kEicar);
  // Scanned again in every way: infected, and left where it is.
  for (const std::u16string& f : {kept, backup + u"\\old.exe"}) {
    SCOPED_TRACE(Utf16ToUtf8(f));
    EXPECT_EQ(IOT_ScanFile(ctx, f.c_str(), -1), 1);
    EXPECT_EQ(IOT_ScanFile(ctx, f.c_str(), IOT_ACTION_DELETE), 1);
    EXPECT_EQ(IOT_ScanFile(0, f.c_str(), IOT_ACTION_RENAME), 1);
    EXPECT_EQ(ReadHost(Host(f)), kEicar);
  }
  EXPECT_FALSE(fs::exists(Host(kept + u".1")));
  EXPECT_FALSE(fs::exists(Host(quarantine + u"\\doc1.VIR")));
  // A folder beside the quarantine is acted on as any other.
  WriteWin(beside + u"\\doc2.exe", kEicar);
  EXPECT_EQ(IOT_ScanFile(ctx, (beside + u"\\doc2.exe").c_str(), -1), 1);
  ASSERT_TRUE(WaitFor(2));
  const auto all = SeenNow();
  ASSERT_EQ(all.size(), 2u) << "a kept file was reported";
  EXPECT_EQ(all[1].file, beside + u"\\doc2.exe");
  EXPECT_EQ(all[1].more0, quarantine + u"\\doc2.exe");
  EXPECT_TRUE(ViewHas("kept_left_alone=6"));
}

// The clean rewrites files as root in folders other users may write: a folder swapped for a
// link to somewhere outside the drive while the clean runs must never let the cleaned bytes or
// the rename land there.
TEST_F(FilterTest, CleanNeverWritesThroughAFolderSwappedForALink) {
  const std::string infected = "Dear reader," + kTestVirus + " the rest stays.";
  const std::string outside = fs::temp_directory_path().string() + "/orvik-clean-outside-" + Utf16ToUtf8(W(id_));
  fs::remove_all(outside);
  fs::create_directories(outside);
  std::ofstream(outside + "/victim.txt", std::ios::binary) << infected;
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 6);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  TypeActionRecord rec{};
  rec.nFirstAction = IOT_ACTION_CLEAN;
  rec.nSecondAction = IOT_ACTION_PASS;
  std::strcpy(rec.szTypeName, "Virus");
  ASSERT_TRUE(IOT_SetMajorTypeAction(ctx, &rec));
  const std::u16string folder = data_ + u"\\swap";
  const std::string real = Host(folder), parked = Host(data_ + u"\\parked");
  fs::create_directories(real);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      // The real folder and a link to the outside take turns under the scanned name.
      fs::rename(real, parked, ec);
      fs::create_directory_symlink(outside, real, ec);
      std::this_thread::yield();
      fs::remove(real, ec);
      fs::rename(parked, real, ec);
      std::this_thread::yield();
    }
  });
  const std::u16string file = folder + u"\\victim.txt";
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(real, ec))) {
      std::ofstream(real + "/victim.txt", std::ios::binary) << infected;
    }
    IOT_ScanFile(ctx, file.c_str(), -1);
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(ReadHost(outside + "/victim.txt"), infected) << "the clean wrote outside the drive";
  size_t strays = 0;
  for (const auto& e : fs::directory_iterator(outside)) strays += e.path().filename() != "victim.txt";
  EXPECT_EQ(strays, 0u) << "a temporary file of the clean was left outside the drive";
  fs::remove_all(outside);
}

// Scans of one folder open their files beneath a kept descriptor of it: a folder renamed,
// replaced by another or by a link leading out of the drive is seen by the next scans, and no
// scan ever reads the file the link leads to.
TEST_F(FilterTest, KeptFoldersFollowRenamesAndNeverLeadOutOfTheDrive) {
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 0);
  const std::u16string folder = data_ + u"\\sub", file = folder + u"\\a.txt";
  WriteWin(file, kEicar);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 1);
  // The folder moves away (its file made clean) and a link to a folder outside the drive,
  // holding an infected a.txt, takes its name.
  const std::string outside = TestRoot() + "/outside" + id_;
  fs::create_directories(outside);
  std::ofstream(outside + "/a.txt", std::ios::binary) << kEicar;
  fs::rename(Host(folder), Host(data_ + u"\\moved"));
  std::ofstream(Host(data_ + u"\\moved\\a.txt"), std::ios::binary | std::ios::trunc) << "clean now";
  fs::create_directory_symlink(outside, Host(folder));
  // The link is refused; never once is the outside file scanned (a change is seen by every
  // scan that starts 50 us after it, the lag the waits below outlast).
  LONG r = 0;
  for (int i = 0; i < 200 && (r = IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS)) != -1; ++i) {
    ASSERT_NE(r, 1) << "a scan read the file outside the drive";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(r, -1);
  // A real folder in its place again: its file is the one scanned.
  fs::remove(Host(folder));
  WriteWin(file, "another clean file");
  ASSERT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 0);
  fs::remove_all(Host(folder));
  fs::rename(Host(data_ + u"\\moved"), Host(folder));
  WriteWin(file, kEicar);
  for (int i = 0; i < 200 && (r = IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS)) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r, 1);
  fs::remove_all(outside);
}

TEST_F(FilterTest, SpywareIsFoundOnlyWithTheSwitchAndNotWhenExcluded) {
  Open();
  std::u16string spy = kProgram + u"qxaptn.100";
  fs::copy_file(BuildOut() + "/demo/qxaptn.100", Host(spy), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(IOT_LoadSpecificPattern(0, spy.c_str())) << std::hex << GetLastError();
  EXPECT_EQ(std::u16string(IOT_GetPatternFileName()), spy);
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 0);
  std::u16string file = data_ + u"\\tracker.exe";
  WriteWin(file, "MZ...." + kSpyware + "....");
  EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 0);
  ASSERT_TRUE(IOT_SetSpyWareFlag(ctx, TRUE));
  EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 1);
  ASSERT_TRUE(IOT_SetExceptionSpywareNameList(ctx, u"APP_Orvik_Tracker\0\0"));
  EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 0);
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(SeenNow()[1].virus, u"APP_Orvik_Tracker");
  BYTE major[64] = {};
  EXPECT_EQ(IOT_GetVirusTypeInfo(0, "APP_Orvik_Tracker", IOT_TYPE_SELECT_MAJOR, 0, major), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(major + 4), "Spyware");
}

TEST_F(FilterTest, BootSectorAndPartitionScansAndTheBootClean) {
  Open();
  std::string sector(512, '\x11');
  sector.replace(3, kBootSample.size(), kBootSample);
  ASSERT_TRUE(OrvikSetDriveBootSector(u'A', sector.data(), 512));
  std::string table(512, '\0');
  table.replace(446, kPartSample.size(), kPartSample);
  ASSERT_TRUE(OrvikSetDiskPartitionTable(0, table.data(), 512));
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 3);
  BootScanResult r{};
  EXPECT_EQ(IOT_ScanBootVirus(ctx, 0, &r), 1);
  EXPECT_EQ(r.dwDrive, 0u);
  EXPECT_STREQ(r.szVirusName, "BOOT_Orvik_Sample");
  BootScanResult p{};
  EXPECT_EQ(IOT_ScanPartitionVirus(ctx, 0, &p), 1);
  EXPECT_STREQ(p.szVirusName, "PART_Orvik_Sample");
  EXPECT_EQ(IOT_ScanBootVirus(ctx, 2, &r), -1) << "C: has no boot-sector image";
  ASSERT_TRUE(WaitFor(2));
  auto seen = SeenNow();
  EXPECT_EQ(seen[0].kind, IOT_KIND_BOOT);
  EXPECT_EQ(seen[0].result, 1);
  EXPECT_EQ(seen[0].bootName, "BOOT_Orvik_Sample");
  EXPECT_EQ(seen[1].bootName, "PART_Orvik_Sample");
  // The clean overwrites the sample and keeps the sector's other bytes.
  BootScanResult c{};
  ASSERT_TRUE(IOT_CleanBootVirus(ctx, 0, &c)) << std::hex << GetLastError();
  EXPECT_STREQ(c.szVirusName, "BOOT_Orvik_Sample");
  char now[512];
  DWORD got = 0;
  ASSERT_TRUE(OrvikGetDriveBootSector(u'A', now, 512, &got));
  std::string expect = sector;
  std::fill(expect.begin() + 3, expect.begin() + 3 + long(kBootSample.size()), '\0');
  EXPECT_EQ(std::string(now, 512), expect);
  EXPECT_EQ(IOT_ScanBootVirus(ctx, 0, &r), 0);
  // A partition sample is not cleanable in the demo pattern; the boot-sector call on a drive
  // without a sample succeeds with nothing to do.
  EXPECT_TRUE(IOT_CleanBootVirus(ctx, 0, &c));
}

TEST_F(FilterTest, DriveChangesReachTheDriverThroughTheDriveChangeEvent) {
  Open();
  EXPECT_TRUE(ViewHas("drives=C:=\\Device\\HarddiskVolume1:3"));
  // A new removable drive: the driver signals the drive-change event, the channel sends the
  // table again.
  fs::create_directories(TestRoot() + "/drive_r" + id_);
  ASSERT_TRUE(OrvikSetDriveFolder(u'R', (TestRoot() + "/drive_r" + id_).c_str()));
  ASSERT_TRUE(OrvikSetDriveType(u'R', DRIVE_REMOVABLE));
  EXPECT_TRUE(ViewHas("R:=\\Device\\"));
  EXPECT_TRUE(ViewHas(":2"));
  OrvikRemoveDrive(u'R');
}

TEST_F(FilterTest, FolderSearchListsTheFolder) {
  Open();
  for (const char* name : {"a.txt", "B.DOC", "c"}) WriteWin(data_ + u"\\" + W(name), "x");
  fs::create_directories(Host(data_ + u"\\sub"));
  IotFindData e{};
  DWORD h = IOT_FindFirstFile((data_ + u"\\*.*").c_str(), &e);
  ASSERT_NE(h, IOT_INVALID_FIND) << std::hex << GetLastError();
  std::set<std::u16string> names;
  std::u16string dirs;
  do {
    names.insert(e.cFileName);
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) dirs += std::u16string(e.cFileName) + u";";
  } while (IOT_FindNextFile(h, &e));
  EXPECT_EQ(GetLastError(), IotTranslateStatus(-1001));
  EXPECT_TRUE(IOT_FindClose(h));
  EXPECT_FALSE(IOT_FindClose(h));
  for (const char16_t* n : {u"a.txt", u"B.DOC", u"c", u"sub"}) EXPECT_TRUE(names.count(n)) << Utf16ToUtf8(n);
  EXPECT_NE(dirs.find(u"sub;"), std::u16string::npos);
  EXPECT_EQ(IOT_FindFirstFile((data_ + u"\\nothing\\*.*").c_str(), &e), IOT_INVALID_FIND);
}

TEST_F(FilterTest, EncryptionIsIdempotentAndRestoresTheExactBytes) {
  Open();
  std::string original;
  for (int i = 0; i < 300000; ++i) original += char(i * 7 + (i >> 8));
  const std::u16string src = data_ + u"\\sample.bin", enc = data_ + u"\\sample.enc", again = data_ + u"\\again.enc";
  WriteWin(src, original);
  BYTE info[IOT_ENCRYPT_INFO_SIZE];
  EXPECT_FALSE(IOT_IsFileEncrypted(src.c_str(), info));
  EXPECT_EQ(GetLastError(), IotTranslateStatus(-1010));
  ASSERT_TRUE(IOT_EncryptFile(src.c_str(), enc.c_str())) << std::hex << GetLastError();
  EXPECT_TRUE(IOT_IsFileEncrypted(enc.c_str(), info));
  uint64_t size = 0;
  std::memcpy(&size, info + 4, 8);
  EXPECT_EQ(size, original.size());
  const std::string encrypted = ReadHost(Host(enc));
  EXPECT_EQ(encrypted.find(original.substr(1000, 64)), std::string::npos);
  ASSERT_TRUE(IOT_EncryptFile(enc.c_str(), again.c_str()));
  EXPECT_EQ(ReadHost(Host(again)), encrypted) << "an encrypted file is not encrypted twice";
  ASSERT_TRUE(IOT_EncryptFile(enc.c_str(), enc.c_str()));
  EXPECT_EQ(ReadHost(Host(enc)), encrypted);
  int err = 0;
  ASSERT_TRUE(qcrypt::Restore(Host(enc), Host(data_ + u"\\restored.bin"), &err)) << err;
  EXPECT_EQ(ReadHost(Host(data_ + u"\\restored.bin")), original);
  // In place, as the quarantine worker does it: encrypted under the same name.
  ASSERT_TRUE(IOT_EncryptFile(src.c_str(), src.c_str()));
  EXPECT_TRUE(IOT_IsFileEncrypted(src.c_str(), info));
  std::string damaged = encrypted;
  damaged[5000] ^= 1;
  std::ofstream(Host(data_ + u"\\damaged.enc"), std::ios::binary) << damaged;
  EXPECT_FALSE(qcrypt::Restore(Host(data_ + u"\\damaged.enc"), Host(data_ + u"\\out.bin"), &err));
  EXPECT_EQ(err, EILSEQ);
  EXPECT_FALSE(fs::exists(Host(data_ + u"\\out.bin")));
}

TEST_F(FilterTest, NotificationsArriveInScanOrderRealTimeAndOnDemandApart) {
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 1);
  std::vector<std::u16string> files;
  for (int i = 0; i < 50; ++i) {
    files.push_back(data_ + u"\\f" + W(std::to_string(i)) + u".txt");
    WriteWin(files.back(), i % 7 == 0 ? kEicar : "clean " + std::to_string(i));
  }
  for (const auto& f : files) IOT_ScanFile(ctx, f.c_str(), IOT_ACTION_PASS);
  WriteWin(data_ + u"\\rt.txt", kEicar);
  EXPECT_EQ(IOT_ScanFile(0, (data_ + u"\\rt.txt").c_str(), IOT_ACTION_PASS), 1);
  ASSERT_TRUE(WaitFor(files.size() + 1));
  auto seen = SeenNow();
  std::vector<std::u16string> order;
  for (const Seen& s : seen)
    if (s.context == ctx) order.push_back(s.file);
  EXPECT_EQ(order, files);
  size_t rt = 0;
  for (const Seen& s : seen)
    if (s.context == 0) {
      ++rt;
      EXPECT_EQ(s.user, 7u) << "real-time packets carry the initialisation's callback and value";
      EXPECT_EQ(s.virus, u"Eicar_test_file");
    }
  EXPECT_EQ(rt, 1u);
}

TEST_F(FilterTest, PatternSwapDuringScansNeverShowsAHalfLoadedPattern) {
  // Two virus patterns that name the EICAR file differently: every scan sees one or the other.
  // Two virus patterns that know the start of the EICAR string under different names (the demo's
  // full EICAR signature does not match the file): every scan sees one or the other, never none.
  WriteVirusPattern(engine_, 201, "signature Eicar_A Virus " + Hex(kEicar.substr(0, 30)) + "\n");
  WriteVirusPattern(engine_, 202, "signature Eicar_B Virus " + Hex(kEicar.substr(0, 30)) + "\n");
  Open();
  DWORD ctx = IOT_InitializeManualScanConext(nullptr, 0);
  std::u16string file = data_ + u"\\eicar.com";
  WriteWin(file, kEicar.substr(0, 30) + " and no more");
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0}, bad{0};
  std::thread scanner([&] {
    while (!stop) {
      if (IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS) != 1) ++bad;
      ++scans;
    }
  });
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(IOT_LoadSpecificPattern(0, (engine_ + (i % 2 ? u"\\eng$ptn.201" : u"\\eng$ptn.202")).c_str()))
        << std::hex << GetLastError();
  stop = true;
  scanner.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(scans.load(), 0);
  // A damaged pattern is refused with its status; the loaded one stays.
  WriteWin(engine_ + u"\\eng$ptn.203", "not a pattern");
  EXPECT_FALSE(IOT_LoadSpecificPattern(0, (engine_ + u"\\eng$ptn.203").c_str()));
  EXPECT_EQ(GetLastError(), 0xF028u);
  EXPECT_EQ(IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS), 1);
}

}  // namespace
}  // namespace orvik::test
