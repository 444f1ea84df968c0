// Tests of the quarantine encryption against the stand-in filter driver: a pass over a folder of
// plain, already encrypted and left-over temporary files, the list and temporary names, the
// failures that must leave the original (read-only folder, a replacement refused, every
// temporary name taken), what the encrypted file keeps, and the worker's wake-up on a move.
#include "maintenance/quarantine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/iot.h"
#include "platform/helpers.h"
#include "qcrypt.h"
#include "service/realtime.h"
#include "service/service.h"
#include "spine_test.h"
#include "stand_in_drivers.h"
#include "win32/internal/root.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

// The same folder that SetUpTestSuite names by its host path; both forms go to StartStandInDrivers
// and have to agree.
const std::u16string kDrivers = u"C:\\Program Files\\Quolvex\\QuarantineDrivers\\";

// A missing file and an empty one both read as "", so a comparison with "" does not prove that the
// file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteAll(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
// Repeatable bytes that differ by seed: byte 0 is 7 for seed 1 and 14 for seed 2. i * 131 alone
// repeats every 256 bytes; i >> 9 shifts the pattern every 512, so blocks that are swapped or
// written twice show up in large files.
std::string Content(int seed, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}
// The original bytes of an encrypted file, or "" when it is not one.
std::string Decrypted(const std::string& path) {
  // The copy lies beside the file and is removed before returning, so a later Names() does not
  // list it. An encrypted empty file also gives "", which is why the tests check such a file with
  // IsEncryptedHost.
  const std::string out = path + ".restored";
  int err = 0;
  if (!qcrypt::Restore(path, out, &err)) return "";
  std::string s = ReadAll(out);
  fs::remove(out);
  return s;
}
bool IsEncryptedHost(const std::string& path) {
  int err = 0;
  return qcrypt::IsEncrypted(path, nullptr, &err);
}
// Sorted because a directory iterator has no fixed order. The order is by byte value, so capitals
// come before small letters, and subfolders are listed along with files.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class QuarantineTest : public SpineTest {
 protected:
  static void SetUpTestSuite() {
    // Called for its effect, as the result is dropped, and before w32::RootDir() is read on the
    // next line.
    TestRoot();
    StartStandInDrivers(w32::RootDir() + "/drive_c/Program Files/Quolvex/QuarantineDrivers", kDrivers);
  }
  static void TearDownTestSuite() { StopStandInDrivers(); }

  void SetUp() override {
    SpineTest::SetUp();
    fs::create_directories(w32::RootDir() + "/drive_c/QEngine");
    fs::copy_file(BuildOut() + "/demo/eng$ptn.100", w32::RootDir() + "/drive_c/QEngine/eng$ptn.100",
                  fs::copy_options::overwrite_existing);
    // A failed assertion here makes gtest skip the test body, but TearDown still runs.
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\QEngine", nullptr, 0, 2)) << std::hex << GetLastError();
    suspect_ = ProgramFolder() + u"suspect";
    suspectHost_ = Host(ProgramFolder()) + "/suspect";
    fs::create_directories(suspectHost_);
    // A pass does nothing while this flag is TRUE, so a value left from elsewhere would make the
    // tests fail for no visible reason.
    g_bRealTimeEnding = FALSE;
    StartTrace(9);
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    std::error_code ec;
    // Tests leave read-only files and folders here, which could stop remove_all, so the owner gets
    // all rights back first. The error code forms let a test that made no QData folder pass
    // through without an exception.
    for (const auto& e : fs::recursive_directory_iterator(w32::RootDir() + "/drive_c/QData", ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator visits only what lies inside QData, not the folder itself.
    fs::permissions(w32::RootDir() + "/drive_c/QData", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(w32::RootDir() + "/drive_c/QData", ec);
    SpineTest::TearDown();
  }

  // A registry record of an encryption under way in the process pid, as QxEncrypt makes it.
  static void RecordTemp(const std::u16string& temp, DWORD pid) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProductKey) + u"\\QxEncryptTemp").c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The value's name is the full Windows path of the temporary file and its data the process id,
    // by which a pass tells a dead process's file from one still in use.
    ASSERT_EQ(RegSetValueExW(k, temp.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // A folder of drive C: for one case.
  std::u16string DataFolder(const std::string& name) {
    // Created by its host path and returned as the Windows path of the same folder. Staying under
    // QData is what gets it removed by TearDown.
    fs::create_directories(w32::RootDir() + "/drive_c/QData/" + name);
    return u"C:\\QData\\" + Utf8ToUtf16(name);
  }

  // One folder in two forms, neither with a trailing separator: the Windows path goes to the code
  // under test, the host path to the checks that look at the files directly.
  std::u16string suspect_;
  std::string suspectHost_;
};

// Puts each kind of file a pass can meet into one folder, runs the pass, then compares names,
// contents and trace. A second run has to leave the encrypted files byte for byte the same.
TEST_F(QuarantineTest, PassEncryptsPlainFilesLeavesEncryptedOnesAndDeletesLeftovers) {
  // One large file, one of a few bytes and one of none.
  const std::string plainA = Content(1, 300000), plainB = Content(2, 10), plainC = Content(3, 0);
  WriteAll(suspectHost_ + "/a.exe", plainA);
  WriteAll(suspectHost_ + "/b.doc", plainB);
  WriteAll(suspectHost_ + "/empty.com", plainC);
  // Already encrypted: left exactly as it is.
  WriteAll(suspectHost_ + "/done.src", Content(4, 5000));
  int err = 0;
  // Encrypted through qcrypt directly, so the pass meets a finished file that it did not make
  // itself. The source is removed afterwards to keep it out of the expected names.
  ASSERT_TRUE(qcrypt::Encrypt(suspectHost_ + "/done.src", suspectHost_ + "/done.exe", &err)) << err;
  fs::remove(suspectHost_ + "/done.src");
  const std::string doneBytes = ReadAll(suspectHost_ + "/done.exe");
  // What an interrupted pass of a process that is gone leaves: a complete encrypted copy (its
  // registry record names it) and the driver's partial file.
  ASSERT_TRUE(qcrypt::Encrypt(suspectHost_ + "/a.exe", suspectHost_ + "/QxEncryptTemp.000", &err));
  // This one has no registry record and is still deleted: the qctmp ending marks it by name alone,
  // and the capitals show that case does not matter.
  WriteAll(suspectHost_ + "/QXENCRYPTTEMP.001.qctmp4242", "half");
  // 0x7FFFFFF0 lies far above the highest process id Linux hands out, so the record is bound to
  // look like one of a process that is gone.
  RecordTemp(suspect_ + u"\\QxEncryptTemp.000", 0x7FFFFFF0);
  // Not leftovers: a quarantined file that has a temporary file's name but no record, names
  // that only look alike, and a folder.
  WriteAll(suspectHost_ + "/QxEncryptTemp.002", "quarantined under that name");
  WriteAll(suspectHost_ + "/QxEncryptTemp.01", "x");
  fs::create_directories(suspectHost_ + "/sub");
  WriteAll(suspectHost_ + "/sub/inner.exe", "inner");

  EncryptSuspectThread(nullptr);  // no hServDoneEvent: one pass and the end

  EXPECT_EQ(Names(suspectHost_), (std::vector<std::string>{"QxEncryptTemp.002", "QxEncryptTemp.01", "a.exe", "b.doc",
                                                           "done.exe", "empty.com", "sub"}));
  // Without a record the name alone does not make it a leftover, so its content is encrypted like
  // that of other files and can be restored.
  EXPECT_EQ(Decrypted(suspectHost_ + "/QxEncryptTemp.002"), "quarantined under that name");
  EXPECT_TRUE(IsEncryptedHost(suspectHost_ + "/a.exe"));
  EXPECT_EQ(Decrypted(suspectHost_ + "/a.exe"), plainA);
  EXPECT_EQ(Decrypted(suspectHost_ + "/b.doc"), plainB);
  // Decrypted() would return "" for a plain empty file as well, so only this check tells the two
  // apart.
  EXPECT_TRUE(IsEncryptedHost(suspectHost_ + "/empty.com"));
  // Unchanged bytes show that the file was not encrypted a second time.
  EXPECT_EQ(ReadAll(suspectHost_ + "/done.exe"), doneBytes);
  EXPECT_TRUE(IsEncryptedHost(suspectHost_ + "/QxEncryptTemp.01"));  // an ordinary file of the folder
  // A pass does not go down into subfolders.
  EXPECT_EQ(ReadAll(suspectHost_ + "/sub/inner.exe"), "inner");

  const std::string folder = Utf16ToUtf8(suspect_);
  EXPECT_TRUE(Traced("[EncryptSuspectThread] ==> EncryptSuspectThread"));
  EXPECT_TRUE(Traced("[ProcessVirus] ==> ProcessVirus(" + folder + ",1)"));
  EXPECT_TRUE(Traced("[QxEncrypt] Encrypt " + folder + "\\a.exe success."));
  EXPECT_TRUE(Traced("[QxEncrypt] " + folder + "\\done.exe is already encrypted."));
  EXPECT_TRUE(Traced("[ProcessVirus] Delete the temporary file " + folder + "\\QxEncryptTemp.000."));
  EXPECT_TRUE(Traced("[ProcessVirus] Delete the temporary file " + folder + "\\QXENCRYPTTEMP.001.qctmp4242."));
  EXPECT_TRUE(Traced("[ProcessVirus] <== ProcessVirus(" + folder + ",1)"));
  EXPECT_TRUE(Traced("[EncryptSuspectThread] <== EncryptSuspectThread"));
  EXPECT_LT(TraceIndex("[ProcessVirus] Delete the temporary file " + folder + "\\QxEncryptTemp.000."),
            TraceIndex("[QxEncrypt] ==> QxEncrypt(" + folder + "\\a.exe)"))
      << "leftovers go before the files are encrypted";

  // A second pass changes nothing.
  const std::string encryptedA = ReadAll(suspectHost_ + "/a.exe");
  EncryptSuspectThread(nullptr);
  // Compares the encrypted bytes, not the restored ones, so a file that was needlessly encrypted
  // again would be noticed.
  EXPECT_EQ(ReadAll(suspectHost_ + "/a.exe"), encryptedA);
  EXPECT_EQ(ReadAll(suspectHost_ + "/done.exe"), doneBytes);
}

// A temporary file of an encryption that a crash cut short is found again through the registry
// wherever it lies (beside a file encrypted in place too) and deleted by the next pass; what
// this process has under way, and files that are no temporary files, are left alone.
TEST_F(QuarantineTest, PassDeletesTheTemporaryFilesOfEncryptionsAKilledProcessLeft) {
  const std::u16string folder = DataFolder("journal");
  const std::string host = Host(folder);
  WriteAll(host + "/v.exe", "plain original");
  WriteAll(host + "/QxEncryptTemp.004", "complete copy");
  // Has no record of its own; it goes together with QxEncryptTemp.004, whose name it extends.
  WriteAll(host + "/QxEncryptTemp.004.qctmp999", "partial");
  WriteAll(host + "/QxEncryptTemp.005", "this process's own");
  WriteAll(host + "/keep.txt", "not a temporary file");
  const std::u16string key = std::u16string(kProductKey) + u"\\QxEncryptTemp";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const DWORD dead = 0x7FFFFFF0, self = GetCurrentProcessId();
  // Each record has its own outcome. For .004 the file, its partial file and the record go. For
  // .005 the process is alive, so file and record stay. For keep.txt the record goes but the file
  // stays, because a record alone must not get a file deleted that lacks a temporary name.
  for (const auto& [name, pid] : {std::pair{folder + u"\\QxEncryptTemp.004", dead},
                                  std::pair{folder + u"\\QxEncryptTemp.005", self},
                                  std::pair{folder + u"\\keep.txt", dead}})
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid),
              ERROR_SUCCESS);
  EncryptSuspectThread(nullptr);
  EXPECT_EQ(Names(host), (std::vector<std::string>{"QxEncryptTemp.005", "keep.txt", "v.exe"}));
  EXPECT_EQ(ReadAll(host + "/v.exe"), "plain original") << "files outside the quarantine are not the pass's";
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(k, (folder + u"\\QxEncryptTemp.004").c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k, (folder + u"\\keep.txt").c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_FILE_NOT_FOUND);
  // RegQueryValueExW takes the buffer size in and writes the data size back through the same
  // variable, so it is set again before the query that has to succeed.
  size = sizeof value;
  EXPECT_EQ(RegQueryValueExW(k, (folder + u"\\QxEncryptTemp.005").c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  // Removed by hand because the pass rightly kept it; the check below needs a key without any
  // values.
  RegDeleteValueW(k, (folder + u"\\QxEncryptTemp.005").c_str());
  RegCloseKey(k);
  // An encryption records its temporary file only while it is under way.
  ASSERT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 1);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  WCHAR name[512];
  DWORD cch = 512;
  // No value at index 0 means that the key is empty: QxEncrypt has taken its own record out again.
  EXPECT_EQ(RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
}

// With the flag set, the thread function has to return before it starts a pass, not merely skip
// the files, so the test also checks that ProcessVirus left no entry in the trace.
TEST_F(QuarantineTest, NothingIsEncryptedWhileTheDriversAreUnloading) {
  WriteAll(suspectHost_ + "/a.exe", "plain");
  g_bRealTimeEnding = TRUE;
  EncryptSuspectThread(nullptr);
  g_bRealTimeEnding = FALSE;
  EXPECT_EQ(ReadAll(suspectHost_ + "/a.exe"), "plain");
  EXPECT_TRUE(Traced("[EncryptSuspectThread] Kernel driver unload."));
  EXPECT_FALSE(Traced("[ProcessVirus] ==> ProcessVirus(" + Utf16ToUtf8(suspect_) + ",1)"));
}

// Encryption puts a new file under the old name, so nothing carries over by itself. The test gives
// the original unusual metadata, encrypts it and compares each item with what was set or read
// before.
TEST_F(QuarantineTest, EncryptedFileKeepsOwnerGroupModeTimesAndAttributes) {
  const std::u16string folder = DataFolder("meta");
  const std::string host = Host(folder) + "/kept.exe";
  WriteAll(host, Content(5, 4096));
  ::chmod(host.c_str(), 0640);
  ASSERT_EQ(::setxattr(host.c_str(), "user.test", "v1", 2, 0), 0);
  // Only root may give a file away. Otherwise the owner and group checks below still run, with the
  // test's own ids.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(host.c_str(), 65534, 65534), 0);
  }
  // Access time first, then modification time. The 500 nanoseconds would be lost if the time were
  // copied in whole seconds.
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat(host.c_str(), &before), 0);

  ASSERT_EQ(QxEncrypt((folder + u"\\kept.exe").c_str()), 1);
  struct stat after;
  ASSERT_EQ(::stat(host.c_str(), &after), 0);
  // A different inode proves that the file was replaced and not rewritten in place, so the checks
  // that follow really test copied metadata.
  EXPECT_NE(after.st_ino, before.st_ino) << "the encrypted file took the name";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 500);
  // Zeroed because the attribute is stored as two bytes without a terminator, and EXPECT_STREQ
  // needs one.
  char value[8] = {};
  EXPECT_EQ(::getxattr(host.c_str(), "user.test", value, sizeof value), 2);
  EXPECT_STREQ(value, "v1");
  EXPECT_EQ(Decrypted(host), Content(5, 4096));
  EXPECT_EQ(Names(Host(folder)), std::vector<std::string>{"kept.exe"});

  // A read-only file is encrypted too and stays read-only.
  WriteAll(Host(folder) + "/ro.exe", "read only");
  ::chmod((Host(folder) + "/ro.exe").c_str(), 0444);
  ASSERT_EQ(QxEncrypt((folder + u"\\ro.exe").c_str()), 1);
  EXPECT_EQ(Decrypted(Host(folder) + "/ro.exe"), "read only");
  EXPECT_NE(GetFileAttributesW((folder + u"\\ro.exe").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Names(Host(folder)), (std::vector<std::string>{"kept.exe", "ro.exe"}));
}

// Each case blocks the encryption at a different point. Whatever the point, QxEncrypt must return
// 0, the original must keep its bytes, and the folder must hold nothing else.
TEST_F(QuarantineTest, FailuresLeaveTheOriginalAndNoTemporaryFile) {
  const std::string plain = Content(6, 70000);
  const struct {
    const char* what;
    // Sets up the obstacle. A case that opens a handle returns it through held, which otherwise
    // stays null.
    void (*arrange)(const std::u16string& folder, HANDLE* held);
    const char* trace;  // what the trace says about the failure (after the path)
  } cases[] = {
      {"read-only folder (mode)",
       [](const std::u16string& f, HANDLE*) { ::chmod(QuarantineTest::Host(f).c_str(), 0555); }, "Fail to encrypt"},
      {"read-only folder (attribute)",
       [](const std::u16string& f, HANDLE*) {
         SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
       },
       "Fail to encrypt"},
      {"the original held open without delete sharing",
       [](const std::u16string& f, HANDLE* held) {
         *held = CreateFileW((f + u"\\v.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
       },
       "Fail to replace"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string folder = DataFolder("fail" + std::to_string(i++));
    WriteAll(Host(folder) + "/v.exe", plain);
    HANDLE held = nullptr;
    c.arrange(folder, &held);
    // If the open failed, nothing would stand in the way of the replacement and the case would
    // test nothing.
    if (std::string(c.trace) == "Fail to replace") {
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 0);
    if (held && held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(ReadAll(Host(folder) + "/v.exe"), plain);
    EXPECT_EQ(Names(Host(folder)), std::vector<std::string>{"v.exe"});
    bool traced = false;
    // rfind with position 0 matches only at the start of a line, so whatever follows the path in
    // the trace does not matter.
    for (const std::string& t : TraceTexts())
      traced = traced || t.rfind(std::string("[QxEncrypt] ") + c.trace + " " + Utf16ToUtf8(folder) + "\\v.exe", 0) == 0;
    EXPECT_TRUE(traced);
    EXPECT_TRUE(Traced("[QxEncrypt] <== QxEncrypt(" + Utf16ToUtf8(folder) + "\\v.exe)"));
    // Undoes both kinds of read-only, whichever the case used, so the folder can be removed later.
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    ::chmod(Host(folder).c_str(), 0755);
  }
}

// The folder may be one that other users write in: a folder swapped for a link out of the
// drive, or a link planted at the driver's temporary name, never makes the service read or
// write outside.
TEST_F(QuarantineTest, LinksNeverLeadTheEncryptionOutOfTheDrive) {
  // Lies beside drive_c under the test root, so no Windows path of drive C: should reach it.
  const std::string outside = TestRoot() + "/outside";
  fs::create_directories(outside);
  WriteAll(outside + "/x.exe", "outside x");
  WriteAll(outside + "/victim", "victim");
  const std::u16string folder = DataFolder("links");
  fs::create_directory_symlink(outside, Host(folder) + "/out");
  EXPECT_EQ(QxEncrypt((folder + u"\\out\\x.exe").c_str()), 0);
  EXPECT_EQ(ReadAll(outside + "/x.exe"), "outside x");
  // A link where the driver makes its partial file: removed, the victim untouched.
  WriteAll(Host(folder) + "/v.exe", "infected");
  const std::string planted = Host(folder) + "/QxEncryptTemp.000.qctmp" + std::to_string(::getpid());
  fs::create_symlink(outside + "/victim", planted);
  EXPECT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 1);
  EXPECT_EQ(ReadAll(outside + "/victim"), "victim");
  EXPECT_EQ(Decrypted(Host(folder) + "/v.exe"), "infected");
  // Nothing was added outside the drive either, which the unchanged contents alone would not show.
  EXPECT_EQ(Names(outside), (std::vector<std::string>{"victim", "x.exe"}));
  // The planted link is gone, while the folder link that was refused is still there.
  EXPECT_EQ(Names(Host(folder)), (std::vector<std::string>{"out", "v.exe"}));
}

// The detection handlers of several threads encrypt files of one folder at once: each file
// ends as its own encrypted form, never another's.
TEST_F(QuarantineTest, ConcurrentEncryptionsInOneFolderKeepEachFileItsOwn) {
  const std::u16string folder = DataFolder("concurrent");
  const int kFiles = 16;
  // Seed and size both depend on i, so a file that ended up with another's content differs in
  // length as well as in bytes.
  for (int i = 0; i < kFiles; ++i) WriteAll(Host(folder) + "/f" + std::to_string(i), Content(100 + i, 20000 + i));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // i is captured by value because the loop changes it while threads already run. QxEncrypt
  // returns 1 for success, so the sum has to reach 16.
  for (int i = 0; i < kFiles; ++i)
    threads.emplace_back([&, i] { ok += QxEncrypt((folder + u"\\f" + Utf8ToUtf16(std::to_string(i))).c_str()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kFiles);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(Decrypted(Host(folder) + "/f" + std::to_string(i)), Content(100 + i, 20000 + i)) << i;
  // One entry for each file, so no temporary file was left behind.
  EXPECT_EQ(Names(Host(folder)).size(), size_t(kFiles));
}

// Numbers run from 000 to 999 and the lowest free one is taken. The test fills the folder step by
// step until none is left, then checks that QxEncrypt gives up without touching the file.
TEST_F(QuarantineTest, TemporaryNamesAndAllThousandTaken) {
  const std::u16string folder = DataFolder("names");
  const std::string host = Host(folder);
  // Filled beforehand so that a cleared buffer can be told from one that was never written.
  WCHAR out[MAX_PATH] = u"junk";
  EXPECT_EQ(PrepareTempFileName(nullptr, out, MAX_PATH), 0);
  EXPECT_EQ(PrepareTempFileName(folder.c_str(), nullptr, MAX_PATH), 0);
  ASSERT_EQ(PrepareTempFileName(folder.c_str(), out, MAX_PATH), 1);
  EXPECT_EQ(std::u16string(out), folder + u"\\QxEncryptTemp.000");
  WriteAll(host + "/QxEncryptTemp.000", "");
  WriteAll(host + "/qxencrypttemp.001", "");  // names are compared without regard to case
  ASSERT_EQ(PrepareTempFileName(folder.c_str(), out, MAX_PATH), 1);
  EXPECT_EQ(std::u16string(out), folder + u"\\QxEncryptTemp.002");
  // Too small a buffer gives no name rather than a cut one.
  WCHAR small[8] = u"junk";
  // The return value is 1 even though no name fits, so a caller has to look at the first character
  // to learn whether it got a name.
  ASSERT_EQ(PrepareTempFileName(folder.c_str(), small, 8), 1);
  EXPECT_EQ(small[0], 0);

  // 000 and 001 exist already; these 998 files complete the thousand.
  for (int n = 2; n < 1000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/QxEncryptTemp.%03d", n);
    WriteAll(host + name, "");
  }
  ASSERT_EQ(PrepareTempFileName(folder.c_str(), out, MAX_PATH), 1);
  EXPECT_EQ(out[0], 0) << "all 1000 names taken";
  WriteAll(host + "/v.exe", "infected");
  EXPECT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 0);
  EXPECT_EQ(ReadAll(host + "/v.exe"), "infected");
  // The 1000 taken names and v.exe.
  EXPECT_EQ(Names(host).size(), 1001u);
}

// The expected list is made with the same Win32 search and then reversed, since the host's
// directory order cannot be known in advance.
TEST_F(QuarantineTest, FileListHoldsTheFilesInReverseListingOrder) {
  EXPECT_EQ(GetFileList(nullptr), nullptr);
  EXPECT_TRUE(Traced("[GetFileList] <== GetFileList((null))"));
  const std::u16string folder = DataFolder("list");
  // "...dots" checks that only the exact entries . and .. are dropped, not every name that begins
  // with a dot.
  for (const char* n : {"one", "two.exe", "three.doc", "...dots"}) WriteAll(Host(folder) + "/" + n, n);
  fs::create_directories(Host(folder) + "/dir");
  std::vector<std::u16string> listed;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    std::u16string n = fd.cFileName;
    if (n != u"." && n != u".." && !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) listed.push_back(folder + u"\\" + n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::reverse(listed.begin(), listed.end());
  FileListNode* list = GetFileList(folder.c_str());
  std::vector<std::u16string> got;
  // The paths are copied into strings here because the nodes must not be read after
  // ReleaseFileList.
  for (FileListNode* n = list; n; n = n->pNext) got.push_back(n->pszPath);
  ReleaseFileList(list);
  EXPECT_EQ(got, listed);
  // Two empty lists would be equal too, so the count is checked as well; the folder dir is not in
  // it.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(Traced("[ReleaseFileList] <== ReleaseFileList"));
}

// The rule the table spells out: QxEncryptTemp, a dot and exactly three digits, in any case,
// optionally followed by .qctmp and at least one digit. Anything before, after or in between makes
// it an ordinary name.
TEST_F(QuarantineTest, LeftoverNames) {
  const struct {
    const char16_t* name;
    bool leftover;
  } cases[] = {
      {u"QxEncryptTemp.000", true},        {u"qxencrypttemp.999", true},  {u"QxEncryptTemp.123.qctmp77", true},
      {u"QxEncryptTemp.12", false},        {u"QxEncryptTemp.1234", false}, {u"QxEncryptTemp.12a", false},
      {u"QxEncryptTemp.123.qctmp", false}, {u"QxEncryptTemp.123.qctmpx", false}, {u"QxEncryptTemp000", false},
      {u"xQxEncryptTemp.000", false},      {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQxEncryptLeftover(c.name), c.leftover) << Utf16ToUtf8(c.name);
  EXPECT_FALSE(IsQxEncryptLeftover(nullptr));
}

TEST_F(QuarantineTest, CopyClearsReadOnlyAndReportsFailures) {
  const std::u16string folder = DataFolder("copy");
  WriteAll(Host(folder) + "/src", "source");
  WriteAll(Host(folder) + "/dst", "old");
  ::chmod((Host(folder) + "/src").c_str(), 0444);
  ::chmod((Host(folder) + "/dst").c_str(), 0444);
  EXPECT_FALSE(QxCopyFile(nullptr, (folder + u"\\dst").c_str(), FALSE));
  // TRUE forbids overwriting, so the copy fails with error 80, ERROR_FILE_EXISTS, and the old
  // target remains for the next call.
  EXPECT_FALSE(QxCopyFile((folder + u"\\src").c_str(), (folder + u"\\dst").c_str(), TRUE));
  EXPECT_TRUE(Traced("[QxCopyFile] CopyFile(" + Utf16ToUtf8(folder) + "\\src," + Utf16ToUtf8(folder) +
                     "\\dst,1) error = 80"));
  // The target is read-only at this point, and the copy still has to replace its content.
  EXPECT_TRUE(QxCopyFile((folder + u"\\src").c_str(), (folder + u"\\dst").c_str(), FALSE));
  EXPECT_EQ(ReadAll(Host(folder) + "/dst"), "source");
  EXPECT_TRUE(Traced("[QxCopyFile] <== QxCopyFile"));
}

TEST_F(QuarantineTest, AlreadyEncryptedAndMissingFiles) {
  const std::u16string folder = DataFolder("edge");
  WriteAll(Host(folder) + "/v.exe", "x");
  ASSERT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 1);
  const std::string once = ReadAll(Host(folder) + "/v.exe");
  // Returns 1 again although nothing is done: success means that the file is encrypted, not that
  // this call did it.
  EXPECT_EQ(QxEncrypt((folder + u"\\v.exe").c_str()), 1);
  EXPECT_EQ(ReadAll(Host(folder) + "/v.exe"), once);
  EXPECT_TRUE(Traced("[QxEncrypt] " + Utf16ToUtf8(folder) + "\\v.exe is already encrypted."));
  EXPECT_EQ(QxEncrypt(nullptr), 0);
  EXPECT_EQ(QxEncrypt((folder + u"\\missing.exe").c_str()), 0);
  // The trace names the temporary file that was chosen, but the listing below shows that none
  // stays behind when the source is missing.
  EXPECT_TRUE(Traced("[QxEncrypt] Fail to encrypt " + Utf16ToUtf8(folder) + "\\missing.exe ==> " +
                     Utf16ToUtf8(folder) + "\\QxEncryptTemp.000"));
  EXPECT_EQ(Names(Host(folder)), std::vector<std::string>{"v.exe"});
  EXPECT_FALSE(QxIsFileEncrypted(nullptr));
}

TEST_F(QuarantineTest, WorkerRunsAnotherPassWhenAFileIsQuarantinedAndEndsWithTheService) {
  // Manual reset, so once set it stays signalled however many waits look at it.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(done, nullptr);
  // Set before the thread starts: without this event EncryptSuspectThread makes one pass and
  // returns instead of waiting for more work.
  hServDoneEvent = done;
  WriteAll(suspectHost_ + "/first.exe", "first");
  HANDLE worker = CreateThread(nullptr, 0, EncryptSuspectThread, nullptr, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  // Polls until the file is encrypted or a minute is over. The last look decides the result, so a
  // timeout comes back as false and fails the caller's check.
  auto waitEncrypted = [&](const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!IsEncryptedHost(suspectHost_ + "/" + name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return IsEncryptedHost(suspectHost_ + "/" + name);
  };
  EXPECT_TRUE(waitEncrypted("first.exe"));
  // A move with its new name: that file is encrypted (another file the pass did not see is
  // not looked at), then a move without a name: a whole pass.
  WriteAll(suspectHost_ + "/second.exe", "second");
  // In place before the notification, so the worker could have taken it. That it stays plain until
  // the call with nullptr shows that a named move handles just that file.
  WriteAll(suspectHost_ + "/unnamed.exe", "unnamed");
  QxNotifyQuarantined((suspect_ + u"\\second.exe").c_str());
  EXPECT_TRUE(waitEncrypted("second.exe"));
  EXPECT_EQ(Decrypted(suspectHost_ + "/second.exe"), "second");
  EXPECT_EQ(ReadAll(suspectHost_ + "/unnamed.exe"), "unnamed");
  QxNotifyQuarantined(nullptr);
  EXPECT_TRUE(waitEncrypted("unnamed.exe"));
  SetEvent(done);
  EXPECT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0);
  CloseHandle(worker);
  // Cleared before the handle is closed, so that no later test waits on a closed handle and their
  // passes end after one run again.
  hServDoneEvent = nullptr;
  CloseHandle(done);
  EXPECT_TRUE(Traced("[EncryptSuspectThread] <== EncryptSuspectThread"));
}

TEST_F(QuarantineTest, ThePassWaitsForAnotherHolderOfTheMutex) {
  WriteAll(suspectHost_ + "/held.exe", "held");
  // Another process's hold is the same as this handle's: the named mutex is system-wide.
  HANDLE other = CreateMutexW(nullptr, TRUE, kSuspectMutexName);
  ASSERT_NE(other, nullptr);
  // The pass needs a thread of its own: a Windows mutex can be taken again by the thread that owns
  // it, so a call from here would not wait.
  std::thread t([&] { EncryptSuspectThread(nullptr); });
  // Gives the other thread time to reach the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadAll(suspectHost_ + "/held.exe"), "held") << "nothing is encrypted while another holds the mutex";
  // Only the owning thread can release it, and it has to happen before join, or both threads would
  // wait for each other.
  ReleaseMutex(other);
  t.join();
  CloseHandle(other);
  EXPECT_EQ(Decrypted(suspectHost_ + "/held.exe"), "held");
}

}  // namespace
}  // namespace orvik::test
