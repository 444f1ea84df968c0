// Detections from the stand-in filter and engine drivers: real notification packets of the
// real-time context delivered to fnVirusFound, with the demo patterns (the EICAR test file and
// the cleanable test virus whose minor type is "SystemClean").
#include "detect_fixture.h"
#include "driver/iot.h"
#include "stand_in_drivers.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

const std::u16string kDrivers = u"C:\\Program Files\\Quolvex\\Drivers\\";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class StandInTest : public DetectTest {
 protected:
  static void SetUpTestSuite() {
    TestRoot();
    StartStandInDrivers(w32::RootDir() + "/drive_c/Program Files/Quolvex/Drivers", kDrivers);
  }
  static void TearDownTestSuite() { StopStandInDrivers(); }
  void SetUp() override {
    DetectTest::SetUp();
    fs::create_directories(w32::RootDir() + "/drive_c/Engine");
    fs::create_directories(w32::RootDir() + "/drive_c/Data");
    for (const char* p : {"eng$ptn.100", "qxaptn.100"})
      fs::copy_file(BuildOut() + "/demo/" + p, w32::RootDir() + "/drive_c/Engine/" + p, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", fnVirusFound, 0, 2)) << std::hex << GetLastError();
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    DetectTest::TearDown();
  }
  static std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(w32::RootDir() + "/drive_c/Data")) out.push_back(e.path().filename().string());
    return out;
  }
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(w32::RootDir() + "/drive_c/Data/" + name, std::ios::binary) << content;
  }
  bool WaitScanned(DWORD n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (MiscDword(u"TotalScanned") != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return MiscDword(u"TotalScanned") == n;
  }
  bool WaitForLines(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LogLines().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return LogLines().size() >= n;
  }
};

TEST_F(StandInTest, EicarDeletedByTheFilterIsLoggedCountedAndRecorded) {
  Write("e.com", kEicar);
  EXPECT_GT(IOT_ScanFile(0, u"C:\\Data\\e.com", IOT_ACTION_DELETE), 0);
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(LogLines()[0], "20060315<;>930<;>Eicar_test_file<;>2<;>1<;>0<;>C:\\Data\\e.com<;>");
  EXPECT_FALSE(fs::exists(w32::RootDir() + "/drive_c/Data/e.com"));
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  EXPECT_TRUE(WaitScanned(1));  // counted after the logging
  EXPECT_EQ(MiscString(u"LastInfectedAction"), u"Vantora deleted the file.");
  std::string all;
  for (const auto& r : Records("HLog")) all += QueryText(r.second) + "\n";
  EXPECT_NE(all.find("&VIRUS=Eicar%5ftest%5ffile&FILE=e%2ecom&COMPRESSEDFILE=&DIRECTORY=C%3a%5cData%5c&"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("&FIRSTACTION=2&FIRSTSTATUS=1&SECONDACTION=0&SECONDSTATUS=0"), std::string::npos);
  EXPECT_FALSE(g_bQSCVirusPending.load());
}

TEST_F(StandInTest, CleanedTestVirusOfMinorTypeSystemCleanRequestsTheCleanupTool) {
  Write("sc.exe", "header <<ORVIK-TEST-VIRUS:CLEANABLE>> trailer");
  Write("ok.txt", "clean");
  EXPECT_EQ(IOT_ScanFile(0, u"C:\\Data\\ok.txt", -1), 0);
  EXPECT_GT(IOT_ScanFile(0, u"C:\\Data\\sc.exe", IOT_ACTION_CLEAN), 0);
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(LogLines()[0], "20060315<;>930<;>ORVIK_Test_Virus.A<;>0<;>1<;>0<;>C:\\Data\\sc.exe<;>");
  EXPECT_TRUE(g_bQSCVirusPending.load());
  EXPECT_FALSE(g_bQSCSpywarePending.load());
  EXPECT_TRUE(Traced("[fnVirusFound] the major type name is Virus"));
  EXPECT_TRUE(Traced("[fnVirusFound] the C:\\Data\\sc.exe(C:\\Data\\sc.exe) needs to launch QSC"));
  // Both reports were counted as scanned, in whatever order they arrived.
  EXPECT_TRUE(WaitScanned(2));
}

// An infected file the action could not take away is encrypted where it lies: a failed move,
// delete, or clean followed by a failed move, delete or rename (indexes 6, 7, 14, 15, 16).
// Other outcomes leave it as it is, and so does a detection inside a compressed file.
TEST_F(StandInTest, FileLeftInPlaceByAFailedActionIsEncryptedWhereItLies) {
  const struct {
    const char* name;
    LONG a1;
    BYTE ok1;
    LONG a2;
    BYTE ok2;
    LONG depth;
    bool encrypted;
  } cases[] = {
      {"i6.exe", 2, 0, 0, 0, 0, true},   {"i7.exe", 4, 0, 0, 0, 0, true},   {"i14.exe", 3, 0, 2, 0, 0, true},
      {"i15.exe", 3, 0, 4, 0, 0, true},  {"i16.exe", 3, 0, 1, 0, 0, true},  {"i8.exe", 1, 0, 0, 0, 0, false},
      {"i5.exe", 3, 0, 99, 0, 0, false}, {"i13.exe", 3, 0, 0, 1, 0, false}, {"i4.exe", 0, 1, 0, 0, 0, false},
      {"zip14.zip", 3, 0, 2, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string("infected ") + c.name;
    Write(c.name, content);
    const std::u16string path = u"C:\\Data\\" + Utf8ToUtf16(c.name);
    TestRecord rec(0, 1, c.depth > 0 ? u"inner.exe" : path, u"Eicar_test_file", c.depth, c.depth > 0 ? path : u"");
    rec.Actions(c.a1, c.ok1, c.a2, c.ok2);
    fnVirusFound(&rec, 0);
    const std::string host = w32::RootDir() + "/drive_c/Data/" + c.name;
    BYTE info[IOT_ENCRYPT_INFO_SIZE];
    EXPECT_EQ(IOT_IsFileEncrypted(path.c_str(), info) != FALSE, c.encrypted);
    if (!c.encrypted) {
      std::ifstream f(host, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), content);
    }
    EXPECT_EQ(Traced("[QxEncrypt] Encrypt " + Utf16ToUtf8(path) + " success."), c.encrypted);
  }
  EXPECT_TRUE(Traced("Skip encode content of compressed file:C:\\Data\\zip14.zip"));
}

// The same from a real scan: a move without a quarantine folder to move to fails, and the
// file is encrypted in place once its detection has been handled.
TEST_F(StandInTest, FailedMoveOfARealScanEncryptsTheFileInPlace) {
  Write("moved.com", kEicar);
  EXPECT_GT(IOT_ScanFile(0, u"C:\\Data\\moved.com", IOT_ACTION_MOVE), 0);
  ASSERT_TRUE(WaitForLines(1));
  EXPECT_EQ(LogLines()[0], "20060315<;>930<;>Eicar_test_file<;>6<;>1<;>0<;>C:\\Data\\moved.com<;>");
  BYTE info[IOT_ENCRYPT_INFO_SIZE];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!IOT_IsFileEncrypted(u"C:\\Data\\moved.com", info) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(IOT_IsFileEncrypted(u"C:\\Data\\moved.com", info));
  EXPECT_EQ(Names(), std::vector<std::string>{"moved.com"});
}

}  // namespace
}  // namespace orvik::test
