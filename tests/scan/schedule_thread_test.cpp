// The scheduled scan through the real stand-in drivers: a run over two drives with a boot and
// three file detections (records with EVENT=3, the total of all drives, its own traces and
// flags), a stop half-way (a result record that says so), the status values both scans write,
// and the hand-over between the two scans through the settings reader: Scan Now pre-empts a
// running scheduled scan, a scheduled request during Scan Now is dropped.
#include <atomic>
#include <mutex>
#include <tuple>
#include <chrono>
#include <thread>

#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "on_demand_fixture.h"
#include "scan/remote_scan.h"
#include "scan/scan_status.h"
#include "win32/window.h"

namespace orvik::test {
namespace {

using ScheduleScanTest = OnDemandScanTest;

template <class Fn>
bool WaitFor(Fn&& fn, int seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

DWORD RealTimeDword(const char16_t* name) {
  DWORD v = 0xFFFFFFFF;
  RegGetDword(kRealTimeKey, name, &v);
  return v;
}

TEST_F(ScheduleScanTest, TwoDrivesGiveTheScheduledRecordsTheTotalOfAllDrivesAndItsFlags) {
  ASSERT_TRUE(OrvikSetDriveBootSector(u'L', BootSector("ORVIK-BOOT-SAMPLE").data(), 512));
  fs::create_directories(k_ + "/sub");
  std::ofstream(k_ + "/one.com", std::ios::binary) << kEicar;
  std::ofstream(k_ + "/sub/two.com", std::ios::binary) << kEicar;
  std::ofstream(l_ + "/three.com", std::ios::binary) << kEicar;
  std::ofstream(l_ + "/clean.com", std::ios::binary) << "clean";
  const std::u16string key(kPrescheduledScanKey);
  RegSetDword(key, u"ScanBoot", 1);
  RegSetDword(key, u"ScanAllFiles", 1);
  RegSetDword(key, u"VirusFoundAction", 0);
  RegSetDword(kRealTimeKey, u"PreSchedule", 1);
  RegSetDword(kRealTimeKey, u"StopSchedule", 1);
  RegSetDword(kRealTimeKey, u"StopRemote", 1);  // Scan Now's request is not the scheduled scan's to reset
  const DWORD runs = StatusDword(u"RunNumber", 0);
  g_bStopSchedule = FALSE;
  hScheduleThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the slot a started thread holds
  EXPECT_EQ(ScheduleScanThread(nullptr), 0u);
  EXPECT_EQ(hScheduleThread.load(), nullptr);
  EXPECT_EQ(g_ScheduleDriveList.count, 2u);
  EXPECT_TRUE(Traced("SConfig.dwDrive = 00000111"));
  EXPECT_TRUE(Traced("nSchScanDrive = 2"));
  EXPECT_TRUE(Traced("[Schedule]  dsDriveTable[i-1].Real= \\Device\\Harddisk1\\Partition1"));
  EXPECT_FALSE(Traced("Begin Check Drive ..."));
  EXPECT_FALSE(Traced("cCurDrive=L"));
  EXPECT_TRUE(Traced("[Schedule] Now Scan drive (K:\\)."));
  EXPECT_TRUE(Traced("[Schedule] Found Boot Virus, Drive = L:\\, Name."));
  EXPECT_TRUE(Traced("[Remote] Scan partition of physical disk, index = 1"));
  const std::vector<std::string> q = Queries();
  const std::vector<std::string> expected = {
      "cgiLog.exe?", "FILE=two%2eCOM&", "cgiLog.exe?", "FILE=one%2eCOM&", "cgiLog.exe?", "VIRUS=BOOT%5fOrvik%5fSample&",
      "cgiLog.exe?", "FILE=three%2eCOM&", "cgiOnScan.exe?", "&EVENT=3",
      // Every drive's detections: K: 2 and L: 1.
      "cgiOnScanResult.dll?", "&SUCCESS=1&INFECT=1&INFECTFILES=3&EVENT=3&"};
  ASSERT_EQ(q.size(), expected.size() / 2);
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].rfind(expected[2 * i], 0), 0u) << i << ": " << q[i];
    EXPECT_NE(q[i].find(expected[2 * i + 1]), std::string::npos) << q[i];
  }
  EXPECT_NE(q[0].find("&EVENT=3&"), std::string::npos) << q[0];  // a scheduled scan's detection
  EXPECT_EQ(RealTimeDword(u"PreSchedule"), 0u);
  EXPECT_EQ(RealTimeDword(u"StopSchedule"), 0u);
  EXPECT_EQ(RealTimeDword(u"StopRemote"), 1u);
  // The status values: a new run, ended, with its counts.
  EXPECT_EQ(StatusDword(u"RunNumber"), runs + 1);
  EXPECT_EQ(StatusDword(u"ScanType"), 1u);
  EXPECT_EQ(StatusDword(u"Running"), 0u);
  EXPECT_EQ(StatusDword(u"Stopped"), 0u);
  EXPECT_EQ(StatusDword(u"FilesScanned"), 4u);
  EXPECT_EQ(StatusDword(u"Detections"), 4u);
  EXPECT_EQ(StatusDword(u"ProcessId"), GetCurrentProcessId());
  EXPECT_EQ(StatusString(u"StartTime").size(), 19u);
  EXPECT_EQ(StatusString(u"EndTime").size(), 19u);
  EXPECT_EQ(StatusString(u"CurrentFolder"), u"");
}

TEST_F(ScheduleScanTest, AStopHalfWayGivesAFailedResultRecordAndTheStatusSaysStopped) {
  for (int i = 0; i < 40; ++i) std::ofstream(k_ + "/c" + std::to_string(i) + ".com", std::ios::binary) << "clean";
  std::ofstream(k_ + "/a.com", std::ios::binary) << kEicar;
  std::ofstream(l_ + "/three.com", std::ios::binary) << kEicar;
  const std::u16string key(kPrescheduledScanKey);
  RegSetDword(key, u"ScanAllFiles", 1);
  RegSetDword(key, u"ScanSpeed", 1);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load() && !Traced("[Schedule] Now Scan drive (K:\\).")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The status shows the run while it walks.
    EXPECT_EQ(StatusDword(u"Running"), 1u);
    EXPECT_EQ(StatusDword(u"ScanType"), 1u);
    g_bStopSchedule = TRUE;
  });
  EXPECT_EQ(ScheduleScanThread(nullptr), 0u);
  done = true;
  stopper.join();
  EXPECT_TRUE(Traced("[Schedule] Quit (K:\\)."));
  EXPECT_FALSE(Traced("[Schedule] Now Scan drive (L:\\)."));
  const std::vector<std::string> q = Queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_NE(q[0].find("FILE=a%2eCOM&"), std::string::npos) << q[0];
  EXPECT_NE(q[1].find("&EVENT=3"), std::string::npos) << q[1];
  EXPECT_NE(q[2].find("&SUCCESS=0&INFECT=0&INFECTFILES=-1&EVENT=3&"), std::string::npos) << q[2];
  EXPECT_EQ(RealTimeDword(u"PreSchedule"), 0u);
  EXPECT_EQ(RealTimeDword(u"StopSchedule"), 0u);
  EXPECT_FALSE(g_bStopSchedule.load());
  EXPECT_EQ(StatusDword(u"Running"), 0u);
  EXPECT_EQ(StatusDword(u"Stopped"), 1u);
  EXPECT_EQ(StatusDword(u"Detections"), 1u);
  EXPECT_GE(StatusDword(u"FilesScanned"), 1u);
}

TEST_F(ScheduleScanTest, ARunEndingAfterALaterRunBeganLeavesTheLaterRecordAlone) {
  // A scheduled scan that ends only after the Scan Now pre-empting it has begun.
  ScanStatusRun scheduled, now;
  ScanStatusBegin(&scheduled, kScanStatusSchedule);
  scheduled.dwFilesScanned = 7;
  ScanStatusBegin(&now, kScanStatusRemote);
  EXPECT_EQ(now.dwRunNumber, scheduled.dwRunNumber + 1);
  ScanStatusProgress(&scheduled, u"C:\\old", 6, true);
  ScanStatusEnd(&scheduled, true);
  EXPECT_EQ(StatusDword(u"RunNumber"), now.dwRunNumber);
  EXPECT_EQ(StatusDword(u"ScanType"), kScanStatusRemote);
  EXPECT_EQ(StatusDword(u"Running"), 1u);
  EXPECT_EQ(StatusDword(u"Stopped"), 0u);
  EXPECT_EQ(StatusDword(u"FilesScanned"), 0u);
  EXPECT_EQ(StatusString(u"CurrentFolder"), u"");
  now.dwFilesScanned = 3;
  ScanStatusProgress(&now, u"C:\\new\\x.com", 6, true);
  EXPECT_EQ(StatusString(u"CurrentFolder"), u"C:\\new");
  ScanStatusEnd(&now, false);
  EXPECT_EQ(StatusDword(u"Running"), 0u);
  EXPECT_EQ(StatusDword(u"FilesScanned"), 3u);
}

// The monitor window's messages, as its window procedure received them.
std::mutex g_messagesLock;
std::vector<std::tuple<UINT, WPARAM, LPARAM>> g_messages;
LRESULT CALLBACK MonitorProc(HWND, UINT message, WPARAM w, LPARAM l) {
  if (message < 1776 || message > 1779) return 0;  // the window's own (destruction)
  std::lock_guard<std::mutex> lock(g_messagesLock);
  g_messages.emplace_back(message, w, l);
  return 0;
}
size_t MessageCount() {
  std::lock_guard<std::mutex> lock(g_messagesLock);
  return g_messages.size();
}

TEST_F(ScheduleScanTest, BothScansTellTheMonitorWindowTheirStartAndEnd) {
  {
    std::lock_guard<std::mutex> lock(g_messagesLock);
    g_messages.clear();
  }
  HWND monitor = OrvikCreateWindowW(u"BRXNTMONCLASS", nullptr, MonitorProc, 0);
  ASSERT_NE(monitor, nullptr);
  std::ofstream(k_ + "/one.com", std::ios::binary) << "clean";
  EXPECT_EQ(RemoteScanThread(nullptr), 0u);
  ASSERT_TRUE(WaitFor([] { return MessageCount() >= 2; }));
  EXPECT_EQ(ScheduleScanThread(nullptr), 0u);
  ASSERT_TRUE(WaitFor([] { return MessageCount() >= 4; }));
  DestroyWindow(monitor);
  std::lock_guard<std::mutex> lock(g_messagesLock);
  const std::vector<std::tuple<UINT, WPARAM, LPARAM>> expected = {
      {1778u, 0, 0}, {1779u, 0, 0}, {1778u, 0, 0}, {1779u, 0, 0}};
  EXPECT_EQ(g_messages, expected);
  EXPECT_TRUE(Traced("Find IO Monitor Program !"));
}

// The settings reader starts the scans: Scan Now requested while a scheduled scan walks stops
// it and runs after it; a scheduled request while Scan Now walks is dropped.
TEST_F(ScheduleScanTest, ScanNowPreemptsTheScheduledScanAndAScheduledRequestDuringScanNowIsDropped) {
  OrvikSetTimeScale(0.01);  // the 5-second hand-over wait and the throttle pauses, a hundred times faster
  for (int i = 0; i < 400; ++i) std::ofstream(k_ + "/c" + std::to_string(i) + ".com", std::ios::binary) << "clean";
  std::ofstream(l_ + "/three.com", std::ios::binary) << kEicar;
  for (const std::u16string& key : {std::u16string(kPrescheduledScanKey), std::u16string(kScanNowKey)}) {
    RegSetDword(key, u"ScanAllFiles", 1);
    RegSetDword(key, u"ScanSpeed", 3);
  }
  const DWORD runs = StatusDword(u"RunNumber", 0);
  RegSetDword(kRealTimeKey, u"Remote", 0);
  RegSetDword(kRealTimeKey, u"StopRemote", 0);
  RegSetDword(kRealTimeKey, u"StopSchedule", 0);
  RegSetDword(kRealTimeKey, u"PreSchedule", 1);
  qxntReadRegistry();
  ASSERT_TRUE(WaitFor([&] { return Traced("[Schedule] Now Scan drive (K:\\)."); }));
  RegSetDword(kRealTimeKey, u"Remote", 1);
  qxntReadRegistry();  // stops the scheduled scan, waits, starts Scan Now
  ASSERT_TRUE(WaitFor([&] { return Traced("[Remote] Now Scan drive (K:\\)."); }));
  EXPECT_TRUE(Traced("[Schedule] Quit (K:\\)."));
  // The scheduled request of a due schedule meets the running Scan Now.
  RegSetDword(kRealTimeKey, u"PreSchedule", 1);
  qxntReadRegistry();
  EXPECT_EQ(RealTimeDword(u"PreSchedule"), 0u);
  EXPECT_EQ(hScheduleThread.load(), nullptr);
  g_bStopRemote = TRUE;
  ASSERT_TRUE(WaitFor([&] { return !hRemoteThread.load() && !hScheduleThread.load(); }));
  EXPECT_EQ(StatusDword(u"RunNumber"), runs + 2);
  EXPECT_EQ(StatusDword(u"ScanType"), 2u);
  std::vector<std::string> results;
  for (const std::string& q : Queries())
    if (q.rfind("cgiOnScanResult.dll?", 0) == 0) results.push_back(q);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("&INFECTFILES=-1&EVENT=3&"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("&EVENT=4&"), std::string::npos) << results[1];
  EXPECT_EQ(RealTimeDword(u"Remote"), 0u);
  EXPECT_EQ(RealTimeDword(u"PreSchedule"), 0u);
}

}  // namespace
}  // namespace orvik::test
