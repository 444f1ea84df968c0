// The detection callbacks fed with DetectionRecords directly: action index, quarantine flag,
// pending lists, summaries, counting, alerts and boot detections.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "detect_fixture.h"

namespace orvik::test {
namespace {

// Adds to DetectTest the session list and two helpers that read output back: Fields splits a local
// log line, and WaitForAlerts waits for what reached the listening monitor. The tests below hand a
// TestRecord to a callback, then compare the log lines, the counters, the HLog and FLog records
// and the alerts with one another.
class VirusFoundTest : public DetectTest {
 protected:
  void SetUp() override {
    DetectTest::SetUp();
    // Windows XP with one active session user.
    std::ofstream(w32::RootDir() + "/wts_sessions") << "0 Console Active alice\n";
  }
  void TearDown() override {
    // The error_code overload does not throw, so a session file that is already gone cannot stop
    // the base TearDown from running.
    std::error_code ec;
    std::filesystem::remove(w32::RootDir() + "/wts_sessions", ec);
    DetectTest::TearDown();
  }
  // The fields of a local log line.
  static std::vector<std::string> Fields(const std::string& line) {
    // Every field ends with the separator, so "a<;>b<;>" gives {a, b}, and text after the last
    // separator is dropped. A whole log line therefore gives seven fields; [3] is the action index
    // and [6] the file shown.
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t p; (p = line.find("<;>", start)) != std::string::npos; start = p + 3) f.push_back(line.substr(start, p - start));
    return f;
  }
  // Alerts arrive asynchronously, so this polls for up to 30 seconds. The count is read once more
  // at the end, so an alert that comes in just at the deadline still counts. Call it before
  // indexing AlertData().
  bool WaitForAlerts(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AlertData().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return AlertData().size() >= n;
  }
};

// A first action that succeeded decides the index alone. If it failed, the second action matters
// only after a clean (3): {3,0,2,1} gives 10, {3,0,2,0} gives 14, and a second action of -1 gives
// 5. The flag is 1 when quarantine (2) succeeds as first action or is reached as second action,
// even if it then fails; a failed first quarantine (index 6) leaves it 0.
TEST(ActionIndexTest, Table) {
  struct Row {
    LONG a1;
    BYTE ok1;
    LONG a2;
    BYTE ok2;
    int index;
    DWORD flag;
  };
  const Row rows[] = {
      {3, 1, 0, 0, 0, 0},   {2, 1, 0, 0, 1, 1},   {4, 1, 0, 0, 2, 0},   {1, 1, 0, 0, 3, 0},
      {0, 1, 0, 0, 4, 0},   {25, 1, 0, 0, 4, 0},  {3, 0, -1, 0, 5, 0},  {2, 0, 0, 0, 6, 0},
      {4, 0, 0, 0, 7, 0},   {1, 0, 0, 0, 8, 0},   {3, 0, 3, 1, 9, 0},   {0, 0, 0, 0, 9, 0},
      {25, 0, 0, 0, 9, 0},  {3, 0, 2, 1, 10, 1},  {3, 0, 4, 1, 11, 0},  {3, 0, 1, 1, 12, 0},
      {3, 0, 0, 1, 13, 0},  {3, 0, 3, 0, 13, 0},  {3, 0, 25, 1, 13, 0}, {3, 0, 2, 0, 14, 1},
      {3, 0, 4, 0, 15, 0},  {3, 0, 1, 0, 16, 0},  {3, 0, 0, 0, 17, 0},  {3, 0, 25, 0, 17, 0},
  };
  for (const Row& r : rows) {
    // Starts from 0 in every row, so a 1 from an earlier row cannot carry over into the next
    // check.
    DWORD flag = 0;
    EXPECT_EQ(GetActionIndex(r.a1, r.ok1, r.a2, r.ok2, &flag), r.index) << r.a1 << "," << int(r.ok1) << "," << r.a2
                                                                        << "," << int(r.ok2);
    EXPECT_EQ(flag, r.flag) << r.a1 << "," << r.a2;
  }
}

// Walks one setting through three monitor states: no handle, a handle with no listener, and a
// handle with a listener. Only the middle one turns the flag of a successful quarantine from 1 to
// 0; the action index is the same throughout.
TEST_F(VirusFoundTest, SendVirusLogForciblyClearsTheFlagOnlyWithoutAMonitor) {
  DWORD flag = 0;
  RegSetDword(kMisc, u"SendVirusLogForcibly", 1);
  // No IPC handle: the monitor counts as present.
  EXPECT_EQ(GetActionIndex(2, 1, 0, 0, &flag), 1);
  EXPECT_EQ(flag, 1u);
  // A handle, and nobody listening as the monitor.
  g_hIPC = VIPC_Init(nullptr, 0, "RT");
  ASSERT_NE(g_hIPC, 0u);
  flag = 0;
  EXPECT_EQ(GetActionIndex(2, 1, 0, 0, &flag), 1);
  EXPECT_EQ(flag, 0u);
  flag = 0;
  // The monitor is still absent here, but with the setting at 0 the flag stays 1. The record is a
  // failed clean followed by a quarantine, so the second-action path is covered as well.
  RegSetDword(kMisc, u"SendVirusLogForcibly", 0);
  EXPECT_EQ(GetActionIndex(3, 0, 2, 1, &flag), 10);
  EXPECT_EQ(flag, 1u);
  // The monitor answers.
  receiver_ = VIPC_Init(TakeAlert, 0, "RT");
  VIPC_ReceiveStart(kIpcReceiverMonitor, receiver_);
  RegSetDword(kMisc, u"SendVirusLogForcibly", 1);
  flag = 0;
  EXPECT_EQ(GetActionIndex(2, 1, 0, 0, &flag), 1);
  EXPECT_EQ(flag, 1u);
}

// Joins the flag rule to the records: with the setting at 1 and no listener the flag becomes 0, so
// the detection is kept as a query record in HLog and nothing goes to FLog.
TEST_F(VirusFoundTest, QuarantinedWithoutMonitorGivesAQueryRecord) {
  RegSetDword(kMisc, u"SendVirusLogForcibly", 1);
  g_hIPC = VIPC_Init(nullptr, 0, "RT");
  TestRecord r(0, 1, u"C:\\Temp\\q.exe", u"EICAR");
  r.Actions(2, 1);
  fnVirusFound(&r, 0);
  EXPECT_TRUE(Records("FLog").empty());
  ASSERT_EQ(Records("HLog").size(), 2u);  // the scan event and the query record
}

// The monitor runs in the logged-on user's session, as another user than the service: it
// answers the service's check, gets the alert, and a quarantined file keeps its quarantine
// record with "SendVirusLogForcibly" 1.
TEST_F(VirusFoundTest, AMonitorOfAnotherUserAnswersAndGetsTheAlert) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the monitor as nobody";
  // The mode of the root is kept so that it can be put back at the end. Mode 0755 lets the other
  // user enter and read the folder, but not write in it.
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  chmod(TestRoot().c_str(), 0755);
  RegSetDword(kMisc, u"SendVirusLogForcibly", 1);
  RegSetDword(kRealTimeKey, u"PopVirusFoundAlert", 1);
  RTConfig.dwPopVirusFoundAlert = 1;
  g_hIPC = VIPC_Init(nullptr, 0, "RT");  // loads the library and lays out the folders
  ASSERT_NE(g_hIPC, 0u);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The handler given to VIPC_Init is a lambda without captures, so it can reach the pipe only
  // through a variable of static storage.
  static int out;
  out = p[1];
  const pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user, because a process that has given up root may no longer
    // change its group. The child leaves by _exit throughout, so it does not run the exit handlers
    // inherited from the test process.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    DWORD h = VIPC_Init(
        [](void* rec) {
          DWORD id;
          // The command id is read from byte 32 of the record and sent through the pipe as four
          // raw bytes, so the parent sees the commands in the order they were handled.
          std::memcpy(&id, static_cast<const BYTE*>(rec) + 32, 4);
          if (write(out, &id, 4) != 4) _exit(101);
          return 0;
        },
        0, "RT");
    // Cleared first, so that an error read after VIPC_ReceiveStart comes from that call and not
    // from an earlier one.
    SetLastError(0);
    VIPC_ReceiveStart(kIpcReceiverMonitor, h);
    // Tells the parent whether listening started: 0 for yes, 0xFFFFFFFF for no. The parent blocks
    // on this value before it reports the detection, so the check cannot be sent too early.
    const DWORD ready = GetLastError() ? 0xFFFFFFFFu : 0;
    if (write(out, &ready, 4) != 4) _exit(102);
    // Keeps the process alive to take commands until the parent sends SIGTERM.
    pause();
    _exit(0);
  }
  DWORD got = 1;
  ASSERT_EQ(read(p[0], &got, 4), 4);
  ASSERT_EQ(got, 0u) << "the monitor as nobody could not listen";
  TestRecord r(0, 1, u"C:\\Temp\\q.exe", u"EICAR");
  r.Actions(2, 1);
  fnVirusFound(&r, 0);
  std::vector<DWORD> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(read(p[0], &got, 4), 4);
    ids.push_back(got);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(p[0]);
  close(p[1]);
  // st_mode also holds the file type; the mask keeps just the permission bits that chmod takes.
  chmod(TestRoot().c_str(), rootStat.st_mode & 07777);
  EXPECT_EQ(ids, (std::vector<DWORD>{0x1002, kAlertCommandId}));  // the check, then the alert
  // The monitor answered, so the flag stayed 1 and the detection went to FLog instead of becoming
  // a second HLog record.
  EXPECT_EQ(Records("FLog").size(), 1u);
  EXPECT_EQ(Records("HLog").size(), 1u);  // the scan event only
}

// Follows one cleaned file through every output. The clock stands at 09:30:05: the log line shows
// it as 930, while the query and the registry value keep the seconds. Index 0 in the log line and
// "cleaned the file" in the texts are the same outcome.
TEST_F(VirusFoundTest, RealTimeDetectionReachesEveryReader) {
  ListenAsMonitor();
  TestRecord r(0, 1, u"C:\\Temp\\a.com", u"EICAR");
  r.Actions(3, 1);
  fnVirusFound(&r, 0);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "20060315<;>930<;>EICAR<;>0<;>1<;>0<;>C:\\Temp\\a.com<;>");
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  EXPECT_EQ(MiscDword(u"TotalScanned"), 1u);
  EXPECT_EQ(MiscString(u"LastScannedFileName"), u"C:\\Temp\\a.com");
  EXPECT_EQ(MiscString(u"LastInfectedFileName"), u"C:\\Temp\\a.com");
  EXPECT_EQ(MiscString(u"LastInfectedVirusName"), u"EICAR");
  EXPECT_EQ(MiscString(u"LastInfectedAction"), u"Vantora cleaned the file.");
  EXPECT_EQ(MiscString(u"LastInfectedDateTime"), u"2006/03/15 09:30:05");
  // The scan event and the query record, both real-time.
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 2u);
  std::string all;
  for (const auto& rec : records) {
    // The first letter of a record's name gives the kind of scan: 'r' here, 'o' for Scan-Now and
    // 'p' for a scheduled scan in the tests below.
    EXPECT_EQ(rec.first[0], 'r');
    // The added newline marks where each query ends, so the search for "EVENT=2" plus a newline
    // matches just the scan event; the detection's query goes on with LOGIN.
    all += QueryText(rec.second) + "\n";
  }
  EXPECT_NE(all.find("cgiOnScan.exe?UID={12345678-9ABC-4DEF-8123-456789ABCDEF}&DATE=20060315&TIME=093005&EVENT=2\n"),
            std::string::npos);
  EXPECT_NE(all.find("&EVENT=2&LOGIN=jdoe&VIRUS=EICAR&FILE=a%2ecom&"), std::string::npos) << all;
  // The alert carries the session user; the records the configured one.
  ASSERT_TRUE(WaitForAlerts(1));
  const std::string a = AlertData()[0];
  // The offsets leave room for a terminator after each UTF-16 text: 8 + 2*32 = 72, 72 + 2*530 =
  // 1132, 1132 + 2*256 = 1644, and 1644 + 2*256 = 2156, which leaves four bytes.
  ASSERT_EQ(a.size(), 2160u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(AlertText(a, 8, 31), u"EICAR");
  EXPECT_EQ(AlertText(a, 72, 529), u"C:\\Temp\\a.com");
  EXPECT_EQ(AlertText(a, 1132, 255), u"alice");
  EXPECT_EQ(AlertText(a, 1644, 255), u"Vantora cleaned the file.");
}

TEST_F(VirusFoundTest, CleanAndFailedReportsAreCountedOnly) {
  // The second argument is the scan result. Both 0 (no virus) and a negative error raise
  // TotalScanned and set the last scanned name, but write no log line or record.
  TestRecord clean(0, 0, u"C:\\Temp\\ok.txt", u"");
  fnVirusFound(&clean, 0);
  EXPECT_TRUE(Traced("[No Virus] => C:\\Temp\\ok.txt OK."));
  TestRecord failed(0, -3, u"C:\\Temp\\bad.txt", u"");
  fnVirusFound(&failed, 0);
  EXPECT_TRUE(Traced("fnVirusFound return error = -3."));
  FlushScannedFileCount();  // the second count within half a second waits for the flusher
  EXPECT_EQ(MiscDword(u"TotalScanned"), 2u);
  EXPECT_EQ(MiscString(u"LastScannedFileName"), u"C:\\Temp\\bad.txt");
  EXPECT_EQ(MiscDword(u"TotalInfected"), 0xFFFFFFFFu);  // never written
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Records("HLog").empty());
}

TEST_F(VirusFoundTest, DroppedSummariesAreNotCounted) {
  // A summary whose container was passed, cleaned, or deleted while it still exists.
  const std::u16string existing = ProgramFolder() + u"Misc\\still.zip";
  // The file has to exist: a summary that says "deleted" is dropped only while its container is
  // still there. The next test uses a path that is gone, and the same action is counted.
  std::ofstream(Host(existing)) << "x";
  // A depth of -1 marks the record as the summary of a container.
  TestRecord passed(0, 1, u"C:\\Temp\\p.zip", u"EICAR", -1);
  passed.Actions(0, 1);
  TestRecord cleaned(0, 1, u"C:\\Temp\\c.zip", u"EICAR", -1);
  cleaned.Actions(3, 1, 2, 0);
  TestRecord deleted(0, 1, existing, u"EICAR", -1);
  deleted.Actions(4, 1);
  // std::addressof gives the wrapper's own address whatever its operator& returns; r->r is then
  // the record that both functions take.
  for (TestRecord* r : {std::addressof(passed), std::addressof(cleaned), std::addressof(deleted)}) {
    EXPECT_FALSE(IsReportableDetection(&r->r));
    fnVirusFound(&r->r, 0);
  }
  EXPECT_EQ(MiscDword(u"TotalScanned"), 0xFFFFFFFFu);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 0xFFFFFFFFu);
  // A clean that succeeded with a second action that succeeded too: the second one counts,
  // and the clean is seen as failed.
  TestRecord twice(0, 1, u"C:\\Temp\\t.zip", u"EICAR", -1);
  twice.Actions(3, 1, 2, 1);
  EXPECT_TRUE(IsReportableDetection(&twice.r));
  // IsReportableDetection writes to the record it checks. The call below therefore starts from
  // {3,0,2,1}, which the action table maps to index 10, a failed clean with a successful
  // quarantine.
  EXPECT_EQ(twice.r.bFirstActionOK, 0);
  fnVirusFound(&twice.r, 0);
  EXPECT_EQ(MiscDword(u"TotalScanned"), 1u);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  EXPECT_EQ(MiscString(u"LastInfectedVirusName"), u"VirusInside");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(VirusFoundTest, VirusInsideSummaryCountsWithoutLogLine) {
  ListenAsMonitor();
  TestRecord summary(0, 1, u"C:\\Temp\\gone.zip", u"EICAR", -1);
  summary.Actions(4, 1);  // deleted, and the file is gone
  fnVirusFound(&summary, 0);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  // A summary is recorded under the fixed name "VirusInside" in place of the virus name it
  // carries.
  EXPECT_EQ(MiscString(u"LastInfectedVirusName"), u"VirusInside");
  EXPECT_EQ(MiscString(u"LastInfectedFileName"), u"C:\\Temp\\gone.zip");
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Records("FLog").empty());
  ASSERT_EQ(Records("HLog").size(), 1u);  // the scan event only
  EXPECT_TRUE(Traced("Skip AddOneLogRecord4HTTP on compressed virus file"));
  // The absence of an alert cannot be waited for, so a stray one gets 50 ms to arrive before the
  // list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(AlertData().empty());
}

// A detection inside an archive is counted as scanned at once, under the archive's name, but its
// log line is held back until the archive's own outcome is known. That outcome then replaces the
// inner index: 5 becomes 1 in all four lines.
TEST_F(VirusFoundTest, InnerDetectionsWaitForTheirContainer) {
  for (const char16_t* inner : {u"a.exe", u"b.exe", u"c.exe"}) {
    TestRecord r(0, 1, inner, u"EICAR", 1, u"C:\\Temp\\arc.zip");
    r.Actions(3, 0, -1, 0);  // clean failed, no second action: index 5
    fnVirusFound(&r, 0);
  }
  EXPECT_EQ(g_PendingVirusInfo[0].size(), 3u);
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(MiscDword(u"TotalScanned"), 3u);
  EXPECT_EQ(MiscString(u"LastScannedFileName"), u"C:\\Temp\\arc.zip");
  TestRecord container(0, 1, u"C:\\Temp\\arc.zip", u"EICAR");
  container.Actions(2, 1);  // quarantined: index 1
  fnVirusFound(&container, 0);
  EXPECT_TRUE(g_PendingVirusInfo[0].empty());
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  // The held lines come first, in order of detection, each as the container path with the inner
  // name in brackets. The container's own line is last.
  const char* shown[] = {"C:\\Temp\\arc.zip (a.exe)", "C:\\Temp\\arc.zip (b.exe)", "C:\\Temp\\arc.zip (c.exe)",
                         "C:\\Temp\\arc.zip"};
  for (size_t i = 0; i < 4; ++i) {
    const auto f = Fields(lines[i]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[3], "1") << lines[i];
    EXPECT_EQ(f[6], shown[i]);
  }
  EXPECT_EQ(MiscDword(u"TotalInfected"), 4u);
  // The inner ones keep their own quarantine flag (0): query records; the container's is 1.
  EXPECT_EQ(Records("FLog").size(), 1u);
  EXPECT_EQ(Records("HLog").size(), 4u + 3u);  // four scan events, three query records
}

TEST_F(VirusFoundTest, FailedQuarantineLeavesFileForEncryptionUnlessCompressed) {
  TestRecord r(0, 1, u"in.exe", u"EICAR", 1, u"C:\\Temp\\arc.zip");
  r.Actions(3, 0, 2, 0);  // index 14, quarantine flag 1
  fnVirusFound(&r, 0);
  EXPECT_TRUE(Traced("Skip encode content of compressed file:C:\\Temp\\arc.zip"));
  EXPECT_EQ(g_PendingVirusInfo[0].size(), 1u);
  // No container record follows, so the entry is still pending and can be read directly. Index 14
  // and flag 1 match the {3,0,2,0} row of the action table.
  EXPECT_EQ(g_PendingVirusInfo[0][0].dwActionIndex, 14u);
  EXPECT_EQ(g_PendingVirusInfo[0][0].dwQuarantineFlag, 1u);
}

// Indexes 9 and 17 have no text and give an empty string, so a caller has to accept one.
TEST_F(VirusFoundTest, ActionTextsOfTheCases) {
  WCHAR text[260];
  EXPECT_EQ(std::u16string(GetActionText(10, text, 260)),
            u"Vantora detected a security risk but is unable to clean the infected file. Vantora quarantined the file.");
  EXPECT_EQ(std::u16string(GetActionText(9, text, 260)), u"");
  EXPECT_EQ(std::u16string(GetActionText(17, text, 260)), u"");
  EXPECT_EQ(std::u16string(GetActionText(16, text, 260)),
            u"Vantora detected a security risk but is unable to clean or rename the file.");
}

TEST_F(VirusFoundTest, ScanNowDetectionsRaiseNoAlert) {
  ListenAsMonitor();
  TestRecord r(0, 1, u"C:\\Data\\x.doc", u"EICAR");
  r.Actions(4, 1);
  fnRemoteVirusFound(&r, 0);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  EXPECT_EQ(MiscDword(u"TotalScanned"), 0xFFFFFFFFu);  // on-demand reports are not counted as scanned
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first[0], 'o');
  EXPECT_NE(QueryText(records[0].second).find("&EVENT=4&"), std::string::npos);
  // The fifth log field depends on the kind of scan: 3 here, 1 in the real-time tests.
  EXPECT_EQ(Fields(LogLines().at(0)).at(4), "3");
  EXPECT_TRUE(Traced("==>fnRemoteVirusFound(0)"));
  EXPECT_TRUE(Traced("<==fnRemoteVirusFound()"));
  // A kind-1 record of an on-demand context is ignored.
  TestRecord boot(1, 1, u"", u"");
  fnRemoteVirusFound(&boot, 0);
  fnScheduleVirusFound(&boot, 0);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(AlertData().empty());
}

TEST_F(VirusFoundTest, ScheduledDetectionAlertsByItsOwnSetting) {
  ListenAsMonitor();
  // This switch is in SConfig; the real-time tests set the one in RTConfig. The first byte of the
  // alert is 1 for a scheduled scan, against 0 for real-time.
  SConfig.dwPopVirusFoundAlert = 1;
  TestRecord r(0, 1, u"C:\\Data\\s.exe", u"EICAR");
  r.Actions(1, 1);
  fnScheduleVirusFound(&r, 0);
  ASSERT_TRUE(WaitForAlerts(1));
  EXPECT_EQ(AlertData()[0][0], 1);
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first[0], 'p');
  EXPECT_NE(QueryText(records[0].second).find("&EVENT=3&"), std::string::npos);
  EXPECT_NE(QueryText(records[0].second).find("&INFECTIONSOURCE=&"), std::string::npos);
}

TEST_F(VirusFoundTest, BootDetectionsCarryTheComputerName) {
  ListenAsMonitor();
  TestRecord boot(1, 1, u"", u"");
  // Drives count from zero: 2 is shown as C:, and the 0 passed to ReportBootDetection further down
  // as A:.
  boot.r.BootResult.dwDrive = 2;
  std::strcpy(boot.r.BootResult.szVirusName, "Stoned.A");
  fnVirusFound(&boot, 0);
  WCHAR computer[64];
  DWORD n = 64;
  GetComputerNameW(computer, &n);
  ASSERT_TRUE(WaitForAlerts(1));
  const std::string a = AlertData()[0];
  // A real-time file detection puts the session user "alice" in this field; a boot detection puts
  // the computer name there.
  EXPECT_EQ(AlertText(a, 1132, 255), std::u16string(computer));
  EXPECT_EQ(AlertText(a, 72, 529), u"A boot or partition virus has been found on drive C:.");
  EXPECT_EQ(AlertText(a, 1644, 255), u"Vantora took no action on the file.");
  // With no file to name, the sentence about the drive takes the place of the path. In the query
  // it fills FILE, while DIRECTORY and COMPRESSEDFILE stay empty. No action was set, and the index
  // is 4.
  EXPECT_EQ(LogLines().at(0), "20060315<;>930<;>Stoned.A<;>4<;>1<;>0<;>A boot or partition virus has been found on drive C:.<;>");
  auto records = Records("HLog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first[0], 'r');
  EXPECT_NE(QueryText(records[0].second)
                .find("&EVENT=2&LOGIN=jdoe&VIRUS=Stoned%2eA&FILE=A%20boot%20or%20partition%20virus%20has%20been%20found"
                      "%20on%20drive%20C%3a%2e&COMPRESSEDFILE=&DIRECTORY=&"),
            std::string::npos)
      << QueryText(records[0].second);
  // A Scan-Now boot detection, cleaned: scan type 2 everywhere, and it does alert.
  ReportBootDetection(&g_RemoteBootEntry, 0, u"Boot.B", kEventRemoteBoot, 1);
  ASSERT_TRUE(WaitForAlerts(2));
  EXPECT_EQ(AlertData()[1][0], 2);
  records = Records("HLog");
  ASSERT_EQ(records.size(), 2u);
  // Picks the Scan-Now record by its letter, so the test does not depend on the order in which
  // Records returns the two.
  const auto& o = records[0].first[0] == 'o' ? records[0] : records[1];
  EXPECT_EQ(o.first[0], 'o');
  EXPECT_NE(QueryText(o.second).find("&EVENT=4&"), std::string::npos);
  EXPECT_NE(QueryText(o.second).find("drive%20A%3a%2e&COMPRESSEDFILE=&DIRECTORY=&"), std::string::npos);
  // The last argument of 1 passed above shows up here as action 5 with status 1.
  EXPECT_NE(QueryText(o.second).find("&FIRSTACTION=5&FIRSTSTATUS=1&"), std::string::npos);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 2u);
}

// A monitor that takes every command and never answers (each send to it waits for the IPC
// library's time-out, seconds): a real-time detection stuck in its sends to it holds up no
// other detection, whose log line, record and count are written while the first still waits.
struct HungMonitor {
  // Guards released and entered. The one condition variable serves both ways: the handler
  // announces that a command came in, and the test announces the release.
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  int entered = 0;
};
// The handler is a plain function that gets just the command, so it finds its state here. While
// this is null, commands return at once.
HungMonitor* g_hung = nullptr;
int HangOnEveryCommand(void*) {
  HungMonitor* h = g_hung;
  if (!h) return 0;
  std::unique_lock l(h->lock);
  ++h->entered;
  h->cv.notify_all();
  // Waiting gives up the lock, so the test can take it to set released. The flag stays true, so
  // commands that arrive after the release pass straight through, and the 60 second limit ends the
  // wait even if no release comes.
  h->cv.wait_for(l, std::chrono::seconds(60), [h] { return h->released; });
  return 0;
}

// The first thread is known to be inside a send before the second starts. The second detection's
// log line must then appear while the first has not returned.
TEST_F(VirusFoundTest, StalledMonitorHoldsUpOnlyTheDetectionWhoseSendItIs) {
  HungMonitor hung;
  g_hung = &hung;
  g_hIPC = VIPC_Init(nullptr, 0, "RT");
  ASSERT_NE(g_hIPC, 0u);
  receiver_ = VIPC_Init(HangOnEveryCommand, 0, "RT");
  VIPC_ReceiveStart(kIpcReceiverMonitor, receiver_);
  RegSetDword(kRealTimeKey, u"PopVirusFoundAlert", 1);
  RTConfig.dwPopVirusFoundAlert = 1;
  auto release = [&] {
    std::lock_guard l(hung.lock);
    hung.released = true;
    hung.cv.notify_all();
  };
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    TestRecord r(0, 1, u"C:\\stuck\\a.exe", u"RT.Virus");
    r.Actions(4, 1);
    fnVirusFound(&r, 0);
    firstDone = true;
  });
  {
    std::unique_lock l(hung.lock);
    // The wait is on a count, not on a bare notification, so a command that came in before this
    // line is not missed.
    ASSERT_TRUE(hung.cv.wait_for(l, std::chrono::seconds(60), [&] { return hung.entered > 0; }))
        << "the first detection never reached the monitor";
  }
  // A Scan-Now boot detection on another thread while the first waits for the monitor.
  std::thread second([] { ReportBootDetection(&g_RemoteBootEntry, 0, u"Boot.B", kEventRemoteBoot, 1); });
  auto hasSecondLine = [&] {
    for (const auto& l : LogLines())
      if (l.find("<;>Boot.B<;>") != std::string::npos) return true;
    return false;
  };
  bool secondLogged = false, firstStillWaiting = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    // Taken before the log is read, so the time spent reading the log does not count against the
    // first detection.
    const bool waiting = !firstDone.load();
    if (hasSecondLine()) {
      secondLogged = true;
      firstStillWaiting = waiting;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The release comes before the joins, so the first thread need not sit out its remaining sends.
  // The results are checked after both threads have ended, which also makes the counts below
  // final.
  release();
  first.join();
  second.join();
  // hung is local to this test, while the receiver is still registered, so the pointer is cleared
  // before hung goes out of scope.
  g_hung = nullptr;
  EXPECT_TRUE(secondLogged);
  EXPECT_TRUE(firstStillWaiting) << "the second detection was written only after the first one's sends ended";
  // Both kept: lines, counts and records in the order the handlers took the lock.
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The later detection stands first: the real-time one writes its line only after its sends to
  // the monitor have ended.
  EXPECT_NE(lines[0].find("<;>Boot.B<;>"), std::string::npos);
  EXPECT_NE(lines[1].find("<;>RT.Virus<;>"), std::string::npos);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 2u);
  // Only the real-time file raises TotalScanned; the boot detection raises TotalInfected alone.
  EXPECT_EQ(MiscDword(u"TotalScanned"), 1u);
  EXPECT_EQ(Records("HLog").size(), 3u);  // the boot record, the scan event and the detection
}

// Runs 40 detections through each of two callbacks at once. They share the log, the counters and
// the record folder, so a lost update would show as a total below 80.
TEST_F(VirusFoundTest, ConcurrentHandlersDoNotInterleave) {
  // Real-time and Scan-Now detections from two threads: every line whole, every count kept.
  auto run = [](bool realTime, int n) {
    for (int i = 0; i < n; ++i) {
      // The path prefix and the virus name both tell which thread made the detection, and the
      // number keeps every path different.
      std::u16string name = (realTime ? u"C:\\rt\\f" : u"C:\\rn\\f") + Utf8ToUtf16(std::to_string(i)) + u".exe";
      TestRecord r(0, 1, name, realTime ? u"RT.Virus" : u"RN.Virus");
      r.Actions(4, 1);
      if (realTime)
        fnVirusFound(&r, 0);
      else
        fnRemoteVirusFound(&r, 0);
    }
  };
  std::thread a(run, true, 40), b(run, false, 40);
  a.join();
  b.join();
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 80u);
  for (const auto& l : lines) {
    const auto f = Fields(l);
    ASSERT_EQ(f.size(), 7u) << l;
    // Both sides must agree, so a line with the virus name of one thread and the path of the other
    // fails even when it still has seven fields.
    EXPECT_EQ(f[2] == "RT.Virus", f[6].rfind("C:\\rt\\", 0) == 0) << l;
  }
  EXPECT_EQ(MiscDword(u"TotalInfected"), 80u);
  // Scan counts in quick succession may still be held back, so they are flushed before the total
  // is read. It is 40, because Scan-Now detections do not raise it.
  FlushScannedFileCount();
  EXPECT_EQ(MiscDword(u"TotalScanned"), 40u);
  EXPECT_EQ(Records("HLog").size(), 40u + 80u);  // every name distinct
}

}  // namespace
}  // namespace orvik::test
