// The on-demand folder walker against the real stand-in drivers: which files the extension
// rules hand to the scanner (and under which name), excluded folders, the order of the two
// passes, a hidden folder, the throttle on the layer's scaled clock, when the stop flag is
// seen, and trees a plain recursion would never leave (a link loop, 10 000 levels).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "driver/iot.h"
#include "exclusions/exception_list.h"
#include "ptn.h"
#include "scan/scan_dir.h"
#include "spine_test.h"
#include "stand_in_drivers.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

const std::u16string kDrivers = u"C:\\Program Files\\Quolvex\\ScanDrivers\\";
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kScanLine = "(Test for CPU Usage)Scan a File, file name = ";

std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::atomic<int> g_detections{0};
void Collect(DetectionRecord* r, DWORD) {
  if (r->nResult > 0) ++g_detections;
}

class ScanDirTest : public SpineTest {
 protected:
  static void SetUpTestSuite() {
    StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/ScanDrivers", kDrivers);
  }
  static void TearDownTestSuite() { EXPECT_TRUE(StopStandInDrivers()); }

  void SetUp() override {
    SpineTest::SetUp();
    static int n = 0;
    id_ = Utf8ToUtf16(std::to_string(++n));
    engine_ = u"C:\\Engine" + id_;
    root_ = u"C:\\Walk" + id_;
    fs::create_directories(Host(root_ + u"\\"));
    // The demo virus pattern: the EICAR string is a detection.
    std::string text = ReadHost(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src");
    ptn::Pattern p;
    std::string err;
    ASSERT_TRUE(ptn::ParseSource(text, &p, &err)) << err;
    fs::create_directories(Host(engine_ + u"\\"));
    ASSERT_TRUE(ptn::WriteFile(Host(engine_ + u"\\") + "/" + ptn::FileName(ptn::Family::Virus, 100), p, &err)) << err;
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), Collect, 0, 2)) << std::hex << GetLastError();
    ctx_ = IOT_InitializeManualScanConext(Collect, 1);
    ASSERT_NE(ctx_, IOT_INVALID_CONTEXT);
    // Pass keeps every file where it is, so a case can be walked again.
    TypeActionRecord rec{};
    rec.nFirstAction = IOT_ACTION_PASS;
    rec.nSecondAction = IOT_ACTION_PASS;
    for (const char* type : {"Virus", "Trojan", "Worm", "Test_Virus", "Spyware"}) {
      std::strcpy(rec.szTypeName, type);
      ASSERT_TRUE(IOT_SetMajorTypeAction(ctx_, &rec));
    }
    std::memset(&cfg_, 0, sizeof cfg_);
    InitExceptionList(&cfg_.exceptionList);
    cfg_.exceptionList.bExceptBuiltInFolder = 0;
    g_bStopRemote = FALSE;
    g_bStopSchedule = FALSE;
    g_detections = 0;
    StartTrace(9);
  }
  void TearDown() override {
    g_bStopRemote = FALSE;
    g_bStopSchedule = FALSE;
    DeinitExceptionList(&cfg_.exceptionList);
    if (ctx_ != IOT_INVALID_CONTEXT) IOT_DeInitializeManualScanConext(ctx_);
    IOT_DeInitializeDeviceAndScanEngine();
    SpineTest::TearDown();
  }

  // Writes a file under the walk's root (relative path with backslashes).
  void Put(const std::u16string& rel, const std::string& data = "plain") {
    std::string host = Host(root_ + u"\\") + "/" + Utf16ToUtf8(rel);
    std::replace(host.begin(), host.end(), '\\', '/');
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << data;
  }
  std::string HostOf(const std::u16string& rel) {
    std::string host = Host(root_ + u"\\") + "/" + Utf16ToUtf8(rel);
    std::replace(host.begin(), host.end(), '\\', '/');
    return host;
  }
  // The paths handed to the scanner, in order, as the trace shows them.
  std::vector<std::string> Scanned() const {
    std::vector<std::string> out;
    for (const std::string& t : TraceTexts())
      if (t.rfind(kScanLine, 0) == 0) {
        std::string p = t.substr(kScanLine.size());
        if (!p.empty() && p.back() == ' ') p.pop_back();
        out.push_back(p);
      }
    return out;
  }
  std::string RootA() const { return Utf16ToUtf8(root_); }
  LONG Walk(int which = kScanStopRemote) { return qxntScanDir(ctx_, root_.c_str(), &cfg_, which); }
  void Ext(const std::u16string& list) {
    std::fill(std::begin(cfg_.szExtList), std::end(cfg_.szExtList), 0);
    std::copy(list.begin(), list.end(), cfg_.szExtList);
  }

  std::u16string id_, engine_, root_;
  DWORD ctx_ = IOT_INVALID_CONTEXT;
  ScanConfig cfg_;
};

TEST(ScanDirNames, RealDirNames) {
  EXPECT_FALSE(IsRealDirName(u""));
  EXPECT_FALSE(IsRealDirName(u"."));
  EXPECT_FALSE(IsRealDirName(u".."));
  EXPECT_FALSE(IsRealDirName(nullptr));
  EXPECT_TRUE(IsRealDirName(u"..."));
  EXPECT_TRUE(IsRealDirName(u".git"));
  EXPECT_TRUE(IsRealDirName(u"a"));
}

struct ExtCase {
  const char16_t* extList;
  DWORD scanAll, scanCompressed;
  const char16_t* file;
  const char* scannedAs;  // name handed to the scanner, or null when skipped
};

TEST_F(ScanDirTest, ExtensionRulesChooseTheFilesAndTheNamesTheScannerSees) {
  const ExtCase cases[] = {
      {u".DOC,.DOCX", 0, 0, u"a.doc", "a.doc"},
      {u".DOC,.DOCX", 0, 0, u"a.docx", "a.docx"},
      {u".DOC,.DOCX", 0, 0, u"a.do", nullptr},      // first .DO is followed by C
      {u".DOCX .DOC", 0, 0, u"b.doc", nullptr},     // first .DOC is followed by X
      {u".EXE .COM", 0, 0, u"v.com", "v.com"},       // space separated, end of text
      {u".C,.DOC", 0, 0, u"x.c", nullptr},           // .C is a part of .CO_
      {u".C,.DOC", 0, 1, u"x.c", "x.c"},
      {u".EXE", 0, 0, u"p.zip", nullptr},
      {u".EXE", 0, 1, u"p.zip", "p.zip"},            // taken as a compressed file
      {u".EXE", 0, 1, u"p.t", "p.t"},                // a part of .TAR counts as well
      {u".DOC", 0, 0, u"README", nullptr},
      {u".DOC", 0, 0, u"trail.", nullptr},
      {u"", 1, 0, u"backup.rb7", nullptr},
      {u"", 1, 0, u"backup.RBF", nullptr},
      {u"", 1, 0, u"backup.rb7x", "backup.RB7X"},
      {u"", 1, 0, u"report.doc", "report.DOC"},
      {u"", 1, 0, u"README", "README"},
      {u"", 1, 0, u"arc.gz", nullptr},
      {u"", 1, 1, u"arc.gz", "arc.GZ"},
      {u"", 1, 0, u"m.c", nullptr},
      // The engine's default list names its extensions without dots.
      {u"COM,EXE,DLL", 0, 0, u"v.exe", "v.exe"},
      {u"COM;EXE", 0, 0, u"w.exe", "w.exe"},
      {u"COMX,EXE", 0, 0, u"v.com", nullptr},
      {u"XCOM,EXE", 0, 0, u"w.com", nullptr},
      {u"COM,EXE", 0, 0, u"v.xe", nullptr},
  };
  int n = 0;
  for (const ExtCase& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.file) + " with ExtList " + Utf16ToUtf8(c.extList));
    root_ = u"C:\\Walk" + id_ + u"\\case" + Utf8ToUtf16(std::to_string(++n));
    Put(c.file);
    Ext(c.extList);
    cfg_.dwScanAllFiles = c.scanAll;
    cfg_.dwScanCompressed = c.scanCompressed;
    const size_t before = Scanned().size();
    EXPECT_EQ(Walk(), 0);
    std::vector<std::string> now = Scanned();
    now.erase(now.begin(), now.begin() + static_cast<long>(before));
    if (c.scannedAs)
      EXPECT_EQ(now, std::vector<std::string>{RootA() + "\\" + c.scannedAs});
    else
      EXPECT_TRUE(now.empty()) << now.front();
  }
}

TEST_F(ScanDirTest, InfectedFilesAreCountedAndScanErrorsAreTracedNotCounted) {
  Ext(u".COM,.TXT");
  Put(u"one.com", kEicar);
  Put(u"sub\\two.com", kEicar);
  Put(u"sub\\clean.txt", "clean");
  Put(u"three.txt", kEicar);
  EXPECT_EQ(Walk(), 3);
  EXPECT_EQ(Scanned().size(), 4u);
  // A file that cannot be read is traced with its error and the walk goes on.
  fs::permissions(HostOf(u"one.com"), fs::perms::none);
  if (::access(HostOf(u"one.com").c_str(), R_OK) != 0) {  // not when running as root
    EXPECT_EQ(Walk(), 2);
    bool traced = false;
    for (const std::string& t : TraceTexts())
      if (t.rfind("[ScanAFile] File = " + RootA() + "\\one.com, Error = ", 0) == 0) traced = true;
    EXPECT_TRUE(traced);
  }
  fs::permissions(HostOf(u"one.com"), fs::perms::owner_all);
}

TEST_F(ScanDirTest, AnExcludedFolderIsNotEnteredAndAnExcludedFileNotScanned) {
  Ext(u".COM");
  Put(u"skip\\deep\\a.com", kEicar);
  Put(u"skip\\b.com", kEicar);
  Put(u"keep\\c.com", kEicar);
  Put(u"keep\\d.com", kEicar);
  cfg_.dwEnableExclusion = 1;
  std::u16string folder = root_ + u"\\SKIP\\";
  CharUpperW(folder.data());
  InsertExceptionFolder(&cfg_.exceptionList, folder.c_str(), 0);
  ASSERT_TRUE(IsExceptionFolder(&cfg_.exceptionList, folder.c_str()));
  // And one file by its full path.
  LPWSTR old = cfg_.exceptionList.lpszExceptionFiles;
  std::u16string file = root_ + u"\\keep\\d.com";
  cfg_.exceptionList.lpszExceptionFiles = new WCHAR[file.size() + 2]{};
  std::copy(file.begin(), file.end(), cfg_.exceptionList.lpszExceptionFiles);
  delete[] old;
  SetExceptionListCheckSum(&cfg_.exceptionList);
  ASSERT_TRUE(IsExceptionFile(&cfg_.exceptionList, file.c_str()));

  EXPECT_EQ(Walk(), 1);
  EXPECT_EQ(Scanned(), std::vector<std::string>{RootA() + "\\keep\\c.com"});
  // Without "EnableExclusion" the list is not applied.
  cfg_.dwEnableExclusion = 0;
  EXPECT_EQ(Walk(), 4);
  // The whole tree excluded: nothing at all.
  cfg_.dwEnableExclusion = 1;
  std::u16string all = root_ + u"\\";
  CharUpperW(all.data());
  InsertExceptionFolder(&cfg_.exceptionList, all.c_str(), 0);
  EXPECT_EQ(Walk(), 0);
}

TEST_F(ScanDirTest, SubfoldersComeBeforeFilesAndAHiddenFolderIsAlsoHandedOverAsAFile) {
  cfg_.dwScanAllFiles = 1;
  Put(u"a.com");
  Put(u"z.com");
  Put(u"sub\\b.com");
  Put(u"sub\\inner\\c.com");
  Put(u"hid\\h.com");
  const std::u16string hidden = root_ + u"\\hid";
  ASSERT_TRUE(SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN)) << GetLastError();
  ASSERT_EQ(GetFileAttributesW(hidden.c_str()), DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Walk(), 0);
  const std::string r = RootA();
  EXPECT_EQ(Scanned(), (std::vector<std::string>{r + "\\hid\\h.COM", r + "\\sub\\inner\\c.COM", r + "\\sub\\b.COM",
                                                 r + "\\a.COM", r + "\\hid", r + "\\z.COM"}));
}

struct ThrottleCase {
  DWORD speed;
  int files;
  bool chosen;  // false: every file is skipped by its extension
  int pauses;
};

TEST_F(ScanDirTest, ThrottlePausesEverySecondEntryOnTheScaledClock) {
  const ThrottleCase cases[] = {
      {2, 10, true, 5},
      {2, 11, true, 5},
      {2, 10, false, 5},  // skipped entries are counted too
      {3, 4, true, 2},
      {0, 10, true, 0},
      {20, 10, true, 5},  // pauses of 20 s of the scaled clock: one more would show
  };
  Ext(u".COM");
  int n = 0;
  for (const ThrottleCase& c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed) + ", " + std::to_string(c.files) + " files");
    root_ = u"C:\\Walk" + id_ + u"\\t" + Utf8ToUtf16(std::to_string(++n));
    for (int i = 0; i < c.files; ++i) Put(Utf8ToUtf16("f" + std::to_string(i) + (c.chosen ? ".com" : ".txt")));
    cfg_.dwScanSpeed = c.speed;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Walk(), 0);
    const ULONGLONG elapsed = GetTickCount64() - start;
    const ULONGLONG pause = 50ull * c.speed * c.speed;
    EXPECT_GE(elapsed, pause * c.pauses);
    // At speed 20 a pause is far longer than the rest of the walk: one pause more would show.
    if (c.speed >= 20) {
      EXPECT_LT(elapsed, pause * (c.pauses + 1)) << "elapsed " << elapsed;
    }
    EXPECT_TRUE(Traced("(Test for CPU Usage)Sleep Time = " + std::to_string(c.speed) + " * " +
                       std::to_string(c.speed) + " *50"));
  }
}

struct StopCase {
  int which;            // the flag the walk watches
  bool raiseRemote;     // g_bStopRemote raised before the walk (else g_bStopSchedule)
  LONG result;
  size_t scanned;
};

TEST_F(ScanDirTest, TheStopFlagIsSeenOnlyAfterAScannedFile) {
  Ext(u".COM");
  // Folders are walked in name order: the first holds only skipped files.
  Put(u"a\\x.txt");
  Put(u"a\\y.txt");
  Put(u"b\\v1.com", kEicar);
  Put(u"b\\v2.com", kEicar);
  Put(u"top.com", kEicar);
  const StopCase cases[] = {
      {kScanStopRemote, true, -1, 1},
      {kScanStopSchedule, false, -1, 1},
      {kScanStopSchedule, true, 3, 3},   // the other scan's flag does not stop this one
      {kScanStopRemote, false, 3, 3},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.which) + (c.raiseRemote ? " remote raised" : " schedule raised"));
    g_bStopRemote = c.raiseRemote;
    g_bStopSchedule = !c.raiseRemote;
    const size_t before = Scanned().size();
    EXPECT_EQ(Walk(c.which), c.result);
    std::vector<std::string> now = Scanned();
    now.erase(now.begin(), now.begin() + static_cast<long>(before));
    ASSERT_EQ(now.size(), c.scanned);
    EXPECT_EQ(now.front(), RootA() + "\\b\\v1.com");
  }
}

TEST_F(ScanDirTest, LinkLoopsEndAndLinkedFoldersAreNotEntered) {
  Ext(u".COM");
  Put(u"a\\f.com", kEicar);
  Put(u"a\\b\\g.com", kEicar);
  fs::create_directory_symlink("..", HostOf(u"a\\b\\up"));    // back to a
  fs::create_directory_symlink(".", HostOf(u"a\\self"));
  fs::create_directory_symlink("a", HostOf(u"alias"));        // the same folder under a second name
  EXPECT_EQ(Walk(), 2);
  const std::string r = RootA();
  EXPECT_EQ(Scanned(), (std::vector<std::string>{r + "\\a\\b\\g.com", r + "\\a\\f.com"}));
  // The find operations mark links as reparse points.
  IotFindData e{};
  DWORD h = IOT_FindFirstFile((root_ + u"\\*.*").c_str(), &e);
  ASSERT_NE(h, IOT_INVALID_FIND);
  bool sawAlias = false;
  do {
    if (std::u16string(e.cFileName) != u"alias") continue;
    sawAlias = true;
    EXPECT_EQ(e.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  } while (IOT_FindNextFile(h, &e));
  IOT_FindClose(h);
  EXPECT_TRUE(sawAlias);
}

TEST_F(ScanDirTest, ADriveRootIsWalkedThroughItsDoubleBackslashPattern) {
  Ext(u".COM");
  const std::string host = TestRoot() + "/drive_k" + Utf16ToUtf8(id_);
  fs::create_directories(host + "/sub");
  std::ofstream(host + "/k.com", std::ios::binary) << kEicar;
  std::ofstream(host + "/sub/s.com", std::ios::binary) << kEicar;
  ASSERT_TRUE(OrvikSetDriveFolder(u'K', ("../drive_k" + Utf16ToUtf8(id_)).c_str()));
  ASSERT_TRUE(OrvikSetDriveType(u'K', DRIVE_FIXED));
  root_ = u"K:\\";
  EXPECT_EQ(Walk(), 2);
  EXPECT_EQ(Scanned(), (std::vector<std::string>{"K:\\sub\\s.com", "K:\\k.com"}));
  ASSERT_TRUE(OrvikSetDriveFolder(u'K', nullptr));
}

// Removes a chain of single-child folders named d without forming its deep path.
void RemoveChain(const std::string& top) {
  const std::string d = top + "/d", e = top + "/e";
  while (::access(d.c_str(), F_OK) == 0) {
    if (::rename((d + "/d").c_str(), e.c_str()) != 0) {
      fs::remove_all(d);
      break;
    }
    fs::remove_all(d);
    ::rename(e.c_str(), d.c_str());
  }
}

TEST_F(ScanDirTest, ATenThousandLevelTreeEndsCleanlyAtTheDepthBound) {
  Ext(u".COM");
  const std::string top = Host(root_ + u"\\");
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const int depth = 10000;
  auto infect = [&](int at) {
    int f = ::openat(at, "v.com", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, kEicar.data(), kEicar.size()), ssize_t(kEicar.size()));
    ::close(f);
  };
  for (int i = 1; i <= depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    if (i == int(kScanMaxDepth)) infect(fd);  // the deepest level walked
  }
  infect(fd);  // beyond the bound
  ::close(fd);
  Put(u"top.com", kEicar);
  EXPECT_EQ(Walk(), 2);
  const std::vector<std::string> scanned = Scanned();
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned.back(), RootA() + "\\top.com");
  // The deepest file walked goes to the scanner in the long form its path needs.
  std::string deepest = "\\\\?\\" + RootA();
  for (size_t i = 0; i < kScanMaxDepth; ++i) deepest += "\\d";
  EXPECT_EQ(scanned.front(), deepest + "\\v.com");
  // The folder one level further is traced and not entered.
  bool traced = false;
  for (const std::string& t : TraceTexts())
    if (t.rfind("qxntScanDir : Folder too deep, not walked: " + RootA() + "\\d\\d", 0) == 0) traced = true;
  EXPECT_TRUE(traced);
  RemoveChain(top);
}

}  // namespace
}  // namespace orvik::test
