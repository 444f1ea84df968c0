// Scan Now through the real stand-in drivers: two drives (a fixed one on the first partition
// of disk 1, a removable one), a boot-sector detection and three file detections, the records
// the run writes in their order, the registry flags it resets, and a stop request half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "on_demand_fixture.h"
#include "driver/iot.h"
#include "ptn.h"
#include "scan/remote_scan.h"
#include "scan/scan_dir.h"
#include "service/realtime.h"
#include "stand_in_drivers.h"
#include "win32/drive.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

using RemoteScanTest = OnDemandScanTest;

// ScanAllFiles lets the walk take files whatever the extension list holds, and it also hands each
// name over with its extension in capitals, so two.com appears in the record as two%2eCOM.
TEST_F(RemoteScanTest, TwoDrivesWithABootAndThreeFileDetectionsGiveTheRecordsInOrder) {
  std::vector<unsigned char> boot(512, 0);
  const std::string sample = "ORVIK-BOOT-SAMPLE";
  // The 17 bytes of the sample go to offsets 3 to 19 of the 512-byte sector; the rest stays zero.
  std::copy(sample.begin(), sample.end(), boot.begin() + 3);
  ASSERT_TRUE(OrvikSetDriveBootSector(u'L', boot.data(), 512));
  fs::create_directories(k_ + "/sub");
  std::ofstream(k_ + "/one.com", std::ios::binary) << kEicar;
  std::ofstream(k_ + "/sub/two.com", std::ios::binary) << kEicar;
  std::ofstream(l_ + "/three.com", std::ios::binary) << kEicar;
  std::ofstream(l_ + "/clean.com", std::ios::binary) << "clean";
  RegSetDword(std::u16string(kScanNowKey), u"ScanBoot", 1);
  RegSetDword(std::u16string(kScanNowKey), u"ScanAllFiles", 1);
  RegSetDword(std::u16string(kScanNowKey), u"VirusFoundAction", 0);
  EXPECT_EQ(RemoteScanThread(nullptr), 0u);
  EXPECT_EQ(g_RemoteDriveList.count, 2u);
  // The field holds the disk number plus one, so disk 1 gives 2. That leaves 0 free for a drive
  // with no disk to scan for partition viruses.
  EXPECT_EQ(g_RemoteDriveList.items[0].dwPhysicalDiskPlusOne, 2u);
  EXPECT_TRUE(Traced("RConfig.dwDrive = 00000111"));  // as the settings reader leaves it
  EXPECT_TRUE(Traced("[Remote] Scan partition of physical disk, index = 1"));
  // The detections in scan order (subfolders first, the boot sector of L: before its files),
  // then the scan-event record and the scan-result record.
  const std::vector<std::string> q = Queries();
  // The strings come in pairs, one pair for each record: the text it must start with, then a text
  // it must contain. The 12 strings describe 6 records. INFECTFILES=3 counts the three infected
  // files; the boot-sector detection is not among them.
  const std::vector<std::string> expected = {
      "cgiLog.exe?", "FILE=two%2eCOM&", "cgiLog.exe?", "FILE=one%2eCOM&", "cgiLog.exe?", "VIRUS=BOOT%5fOrvik%5fSample&",
      "cgiLog.exe?", "FILE=three%2eCOM&", "cgiOnScan.exe?", "&EVENT=4", "cgiOnScanResult.dll?",
      "&SUCCESS=1&INFECT=1&INFECTFILES=3&EVENT=4&"};
  // Stops the test on a wrong count, because the loop below indexes expected by the number of
  // records found.
  ASSERT_EQ(q.size(), expected.size() / 2);
  for (size_t i = 0; i < q.size(); ++i) {
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(q[i].rfind(expected[2 * i], 0), 0u) << i << ": " << q[i];
    EXPECT_NE(q[i].find(expected[2 * i + 1]), std::string::npos) << q[i];
  }
  EXPECT_NE(q[2].find("drive%20L%3a"), std::string::npos) << q[2];
  // The value 7 differs from the expected 0, so the first check below passes only if the read has
  // stored something.
  DWORD v = 7;
  EXPECT_TRUE(RegGetDword(kRealTimeKey, u"Remote", &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(RegGetDword(kRealTimeKey, u"StopRemote", &v));
  EXPECT_EQ(v, 0u);
}

TEST_F(RemoteScanTest, AStopHalfWayEndsTheRunWithItsEndRecordsAndTheFlagsReset) {
  // At speed 1 the walk pauses 50 ms after every second entry, so these 40 files and a.com give 20
  // pauses, about a second in which the stop can arrive.
  for (int i = 0; i < 40; ++i) std::ofstream(k_ + "/c" + std::to_string(i) + ".com", std::ios::binary) << "clean";
  std::ofstream(k_ + "/a.com", std::ios::binary) << kEicar;  // the first file of K:
  std::ofstream(l_ + "/three.com", std::ios::binary) << kEicar;
  RegSetDword(std::u16string(kScanNowKey), u"ScanAllFiles", 1);
  RegSetDword(std::u16string(kScanNowKey), u"ScanSpeed", 1);
  // Lets the stopper leave its loop if the awaited trace never comes; without it the join below
  // would wait for ever.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    // Raises the stop once the walk of K: has begun (it takes a second at speed 1).
    while (!done.load() && !Traced("[Remote] Now Scan drive (K:\\).")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_bStopRemote = TRUE;
  });
  EXPECT_EQ(RemoteScanThread(nullptr), 0u);
  done = true;
  stopper.join();
  EXPECT_TRUE(Traced("[Remote] Quit (K:\\)."));
  EXPECT_FALSE(Traced("[Remote] Now Scan drive (L:\\)."));
  const std::vector<std::string> q = Queries();
  // The detection of the stopped walk comes before the end records, which count only the
  // drives walked to their end.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_NE(q[0].find("FILE=a%2eCOM&"), std::string::npos) << q[0];
  EXPECT_EQ(q[1].rfind("cgiOnScan.exe?", 0), 0u) << q[1];
  EXPECT_NE(q[1].find("&EVENT=4"), std::string::npos);
  // A stopped run still reports SUCCESS=1. The detection in a.com has its own record but is
  // missing from these totals, as the walk of K: did not reach its end.
  EXPECT_NE(q[2].find("&SUCCESS=1&INFECT=0&INFECTFILES=0&EVENT=4&"), std::string::npos) << q[2];
  DWORD v = 7;
  EXPECT_TRUE(RegGetDword(kRealTimeKey, u"Remote", &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(RegGetDword(kRealTimeKey, u"StopRemote", &v));
  EXPECT_EQ(v, 0u);
  // The run lowers the flag in memory as well as the registry value, so a later scan in the same
  // process does not stop at its first file.
  EXPECT_FALSE(g_bStopRemote.load());
}

struct DriveCase {
  WCHAR letter;
  UINT type;
  const char16_t* device;
  bool listed;
  // Disk number plus one, or 0 when the drive leads to no partition scan. K: on the first
  // partition of disk 1 gives 2, while M: on the second partition of disk 0 gives 0.
  DWORD diskPlusOne;
  bool bootScanned;
};

TEST_F(RemoteScanTest, TheDriveSurveyChoosesDrivesDisksAndBootScansAndTheEventsTellTheEnd) {
  // The cases stand in letter order, since the list built by the run is compared with its order
  // included. A CD-ROM is listed without a boot scan; network and RAM drives are left out
  // altogether.
  const DriveCase cases[] = {
      {u'K', DRIVE_FIXED, u"\\Device\\Harddisk1\\Partition1", true, 2, true},
      {u'L', DRIVE_REMOVABLE, u"\\Device\\Floppy0", true, 0, true},
      {u'M', DRIVE_FIXED, u"\\Device\\Harddisk0\\Partition2", true, 0, true},
      {u'N', DRIVE_CDROM, u"\\Device\\CdRom0", true, 0, false},
      {u'R', DRIVE_REMOTE, u"\\Device\\LanmanRedirector", false, 0, false},
      {u'V', DRIVE_FIXED, u"\\Device\\HarddiskVolume1", true, 1, true},
      {u'W', DRIVE_RAMDISK, u"\\Device\\Ramdisk", false, 0, false},
  };
  for (const DriveCase& c : cases) {
    const std::string host = TestRoot() + "/now_" + char(c.letter) + id_;
    fs::create_directories(host);
    ASSERT_TRUE(OrvikSetDriveFolder(c.letter, host.c_str()));
    ASSERT_TRUE(OrvikSetDriveType(c.letter, c.type));
    ASSERT_TRUE(OrvikSetDriveDevice(c.letter, c.device));
    ASSERT_TRUE(OrvikSetDriveMedia(c.letter, ORVIK_MEDIA_PRESENT));
  }
  // Taken after the loop, so that the stored table reflects the devices just set and not the
  // fixture's two drives.
  DriveTableEntry table[IOT_DRIVE_COUNT];
  IOT_GetRealDeviceNameForAllDrive(table);
  IotStoreDriveTable(table);
  // A partition virus on disk 1, found through K:.
  std::vector<unsigned char> part(512, 0);
  const std::string sample = "ORVIK-PART-SAMPLE";
  // Offset 446 is where the partition entries begin in a master boot record.
  std::copy(sample.begin(), sample.end(), part.begin() + 446);
  ASSERT_TRUE(OrvikSetDiskPartitionTable(1, part.data(), 512));
  RegSetDword(std::u16string(kScanNowKey), u"ScanBoot", 1);
  // From Windows 2000 on, the Global prefix puts a named object in the namespace shared by all
  // sessions.
  const std::u16string prefix = IsWin2000OrLater() ? u"Global\\" : u"";
  HANDLE start = CreateGlobalEvent((prefix + u"QuolvexVantoraClientStartAnimateEvent").c_str(), TRUE, FALSE);
  HANDLE stop = CreateGlobalEvent((prefix + u"QuolvexVantoraClientStopAnimateEvent").c_str(), TRUE, TRUE);
  ASSERT_TRUE(start && stop);

  EXPECT_EQ(RemoteScanThread(nullptr), 0u);
  EXPECT_TRUE(Traced("CreateGlobalEvent(Start/stop animate) ok"));
  // A wait of 0 ms only polls. When the run has ended, the stop event must be signalled and the
  // start event not.
  EXPECT_EQ(WaitForSingleObject(stop, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(start, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(start);
  CloseHandle(stop);
  std::vector<std::pair<WCHAR, DWORD>> listed;
  for (DWORD i = 0; i < g_RemoteDriveList.count; ++i)
    listed.emplace_back(g_RemoteDriveList.items[i].szRoot[0], g_RemoteDriveList.items[i].dwPhysicalDiskPlusOne);
  std::vector<std::pair<WCHAR, DWORD>> expected;
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(std::string(1, char(c.letter)));
    if (c.listed) expected.emplace_back(c.letter, c.diskPlusOne);
    const std::string root = std::string(1, char(c.letter)) + ":\\";
    // Comparing with the flag checks both directions: a listed drive must be traced, and an
    // unlisted one must not be.
    EXPECT_EQ(Traced("[Remote] Now Scan drive (" + root + ")."), c.listed);
    EXPECT_EQ(Traced("cCurDrive=" + std::string(1, char(c.letter))), c.bootScanned);
  }
  EXPECT_EQ(listed, expected);
  // Index 1 comes from K:, whose stored value is 2. Index 0 below can come only from V:, because
  // M: stores 0 although it lies on disk 0.
  EXPECT_TRUE(Traced("[Remote] Scan partition of physical disk, index = 1"));
  EXPECT_TRUE(Traced("[Remote] Scan partition of physical disk, index = 0"));  // through V:
  EXPECT_TRUE(Traced("[Remote] Found Partition Virus, Drive = K:\\, Virus Name =PART_Orvik_Sample."));
  const std::vector<std::string> q = Queries();
  ASSERT_FALSE(q.empty());
  // The partition virus is the first record of the run and names K:, the drive through which disk
  // 1 was reached.
  EXPECT_NE(q[0].find("VIRUS=PART%5fOrvik%5fSample&"), std::string::npos) << q[0];
  EXPECT_NE(q[0].find("drive%20K%3a"), std::string::npos) << q[0];
  // Puts a clean table back on disk 1, so that a later test does not find the sample there.
  std::vector<unsigned char> clean(512, 0);
  OrvikSetDiskPartitionTable(1, clean.data(), 512);
}

}  // namespace
}  // namespace orvik::test
