// The fixture of the on-demand scan tests: the stand-in filter and engine drivers started once
// for the suite, an engine with the demo patterns and a partition sample, and two drives (K:
// fixed on the first partition of disk 1, L: removable with media) on throw-away folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detect_fixture.h"
#include "driver/iot.h"
#include "ptn.h"
#include "service/realtime.h"
#include "stand_in_drivers.h"
#include "win32/drive.h"

namespace orvik::test {

namespace fs = std::filesystem;

inline const std::u16string kDrivers = u"C:\\Program Files\\Quolvex\\ScanNowDrivers\\";
inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class OnDemandScanTest : public DetectTest {
 protected:
  static void SetUpTestSuite() {
    StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/ScanNowDrivers", kDrivers);
  }
  static void TearDownTestSuite() { EXPECT_TRUE(StopStandInDrivers()); }

  void SetUp() override {
    DetectTest::SetUp();
    static int n = 0;
    id_ = std::to_string(++n);
    engine_ = u"C:\\NowEngine" + Utf8ToUtf16(id_);
    ptn::Pattern p;
    std::string err;
    std::string text = ReadAll(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src");
    std::string hex;
    for (unsigned char c : std::string("ORVIK-PART-SAMPLE")) {
      static const char d[] = "0123456789abcdef";
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    text += "signature PART_Orvik_Sample Virus " + hex + " offset=446 target=partition\n";
    // A boot virus the engine cannot clean.
    hex.clear();
    for (unsigned char c : std::string("ORVIK-BOOT-STUCK")) {
      static const char d[] = "0123456789abcdef";
      hex += d[c >> 4];
      hex += d[c & 15];
    }
    text += "signature BOOT_Orvik_Stuck Virus " + hex + " offset=3 target=boot\n";
    ASSERT_TRUE(ptn::ParseSource(text, &p, &err)) << err;
    fs::create_directories(Host(engine_ + u"\\"));
    ASSERT_TRUE(ptn::WriteFile(Host(engine_ + u"\\") + "/" + ptn::FileName(ptn::Family::Virus, 100), p, &err)) << err;
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), nullptr, 0, 2)) << std::hex << GetLastError();
    // C: holds the test's own files: as a RAM disk it is never scanned.
    ASSERT_TRUE(OrvikSetDriveType(u'C', DRIVE_RAMDISK));
    k_ = TestRoot() + "/now_k" + id_;
    l_ = TestRoot() + "/now_l" + id_;
    fs::create_directories(k_);
    fs::create_directories(l_);
    ASSERT_TRUE(OrvikSetDriveFolder(u'K', k_.c_str()));
    ASSERT_TRUE(OrvikSetDriveType(u'K', DRIVE_FIXED));
    ASSERT_TRUE(OrvikSetDriveDevice(u'K', u"\\Device\\Harddisk1\\Partition1"));
    ASSERT_TRUE(OrvikSetDriveFolder(u'L', l_.c_str()));
    ASSERT_TRUE(OrvikSetDriveType(u'L', DRIVE_REMOVABLE));
    ASSERT_TRUE(OrvikSetDriveMedia(u'L', ORVIK_MEDIA_PRESENT));
    DriveTableEntry table[IOT_DRIVE_COUNT];
    IOT_GetRealDeviceNameForAllDrive(table);
    IotStoreDriveTable(table);
    g_dwClientUseCgiOnScanResult = 1;
    RegSetDword(kRealTimeKey, u"Remote", 1);
  }
  void TearDown() override {
    g_hRemoteScanContext.Close(true);
    IOT_DeInitializeDeviceAndScanEngine();
    OrvikSetDriveType(u'C', DRIVE_FIXED);
    for (WCHAR letter : {u'K', u'L', u'M', u'N', u'R', u'V', u'W'}) OrvikSetDriveFolder(letter, nullptr);
    g_dwClientUseCgiOnScanResult = 0;
    g_bStopRemote = FALSE;
    g_bStopSchedule = FALSE;
    DetectTest::TearDown();
  }

  // The query texts of the upload records, in the order they were written (their names carry
  // the millisecond plus a sequence number, which does not order records of one second).
  std::vector<std::string> Queries() const {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Host(ProgramFolder()) + "/HLog", ec))
      found.emplace_back(fs::last_write_time(e.path(), ec), QueryText(ReadAll(e.path().string())));
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // A boot sector holding sample at offset 3.
  static std::vector<unsigned char> BootSector(const std::string& sample) {
    std::vector<unsigned char> boot(512, 0);
    std::copy(sample.begin(), sample.end(), boot.begin() + 3);
    return boot;
  }
  static bool BootSectorHolds(WCHAR letter, const std::string& sample) {
    std::vector<unsigned char> boot(512, 0);
    DWORD got = 0;
    if (!OrvikGetDriveBootSector(letter, boot.data(), 512, &got)) return false;
    return std::search(boot.begin(), boot.end(), sample.begin(), sample.end()) != boot.end();
  }
  // A DWORD or text of the scans' status key.
  static DWORD StatusDword(const char16_t* name, DWORD missing = 0xFFFFFFFF) {
    DWORD v = missing;
    RegGetDword(u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Scan Status", name, &v);
    return v;
  }
  static std::u16string StatusString(const char16_t* name) {
    std::u16string v = u"<absent>";
    RegGetString(u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Scan Status", name, &v);
    return v;
  }

  std::string id_, k_, l_;
  std::u16string engine_;
};

}  // namespace orvik::test
