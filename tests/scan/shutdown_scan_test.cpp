// The boot-sector scan at shutdown through the real stand-in drivers: only removable drives
// with media are scanned (one infected, one without media, one unformatted, a fixed one
// infected too), only on the shutdown event with "ScanShutDown" on and an update context, an
// infected boot sector is cleaned and logged as real time's, a clean that fails is logged as
// no action and beeps all the same.
#include "config/realtime_config.h"
#include "detect/virus_found.h"
#include "on_demand_fixture.h"
#include "scan/shutdown_scan.h"
#include "win32/window.h"

namespace orvik::test {
namespace {

using ShutdownScanTest = OnDemandScanTest;

struct ShutdownRun {
  const char* what;
  DWORD ctrlType;
  DWORD scanShutDown;
  bool context;
  bool scansL;  // the infected removable drive is scanned and cleaned
};

TEST_F(ShutdownScanTest, OnlyTheShutdownEventWithTheSettingAndAContextScansRemovableDrivesWithMedia) {
  const ShutdownRun runs[] = {
      {"shutdown", CTRL_SHUTDOWN_EVENT, 1, true, true},
      {"console close", CTRL_CLOSE_EVENT, 1, true, false},
      {"log-off", CTRL_LOGOFF_EVENT, 1, true, false},
      {"setting off", CTRL_SHUTDOWN_EVENT, 0, true, false},
      {"no context", CTRL_SHUTDOWN_EVENT, 1, false, false},
  };
  // M: removable without a disk, N: an unformatted removable disk; K: fixed and infected.
  const std::string m = TestRoot() + "/sd_m" + id_, n = TestRoot() + "/sd_n" + id_;
  fs::create_directories(m);
  fs::create_directories(n);
  ASSERT_TRUE(OrvikSetDriveFolder(u'M', m.c_str()));
  ASSERT_TRUE(OrvikSetDriveType(u'M', DRIVE_REMOVABLE));
  ASSERT_TRUE(OrvikSetDriveMedia(u'M', ORVIK_MEDIA_ABSENT));
  ASSERT_TRUE(OrvikSetDriveFolder(u'N', n.c_str()));
  ASSERT_TRUE(OrvikSetDriveType(u'N', DRIVE_REMOVABLE));
  ASSERT_TRUE(OrvikSetDriveMedia(u'N', ORVIK_MEDIA_UNFORMATTED));
  for (const ShutdownRun& r : runs) {
    SCOPED_TRACE(r.what);
    StartTrace(9);
    ASSERT_TRUE(OrvikSetDriveBootSector(u'L', BootSector("ORVIK-BOOT-SAMPLE").data(), 512));
    ASSERT_TRUE(OrvikSetDriveBootSector(u'K', BootSector("ORVIK-BOOT-SAMPLE").data(), 512));
    ASSERT_TRUE(OrvikSetDriveBootSector(u'N', BootSector("clean").data(), 512));
    RTConfig.dwScanShutDown = r.scanShutDown;
    if (r.context) {
      ASSERT_TRUE(qxntUpdScanBegin());
    } else {
      qxntUpdScanEnd();
    }
    const size_t logLines = LogLines().size();
    OrvikUiResetCalls();
    EXPECT_EQ(ShutdownScanHandler(r.ctrlType), 0);
    EXPECT_EQ(BootSectorHolds(u'L', "ORVIK-BOOT-SAMPLE"), !r.scansL);
    EXPECT_TRUE(BootSectorHolds(u'K', "ORVIK-BOOT-SAMPLE"));  // fixed drives are never scanned here
    const bool began = Traced("Begin to ShutDown Scan  ...");
    EXPECT_EQ(began, r.ctrlType == CTRL_SHUTDOWN_EVENT && r.scanShutDown != 0);
    int notReady = 0;
    for (const std::string& t : TraceTexts()) notReady += t == "[ShutDown Scan] Device doesn't ready or scanning handle is NULL.";
    // Every letter but the scanned removable drives with media (L: and the unformatted N:).
    EXPECT_EQ(notReady, !began ? 0 : r.context ? 24 : 26);
    EXPECT_EQ(Traced("[ShutDown Scan] Scan Boot Virus (N:\\) OK."), r.scansL);
    EXPECT_EQ(Traced("[ShutDown Scan] Clean Boot Virus, Drive = L:\\, Name =BOOT_Orvik_Sample, Res=1"), r.scansL);
    EXPECT_EQ(OrvikUiCallCount("MessageBeep"), r.scansL ? 5u : 0u);
    EXPECT_EQ(LogLines().size(), logLines + (r.scansL ? 1 : 0));
  }
  qxntUpdScanEnd();
  // The one detection: logged as real time's (scan number 1), cleaned (action index 0).
  const std::vector<std::string> q = Queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("VIRUS=BOOT%5fOrvik%5fSample&"), std::string::npos) << q[0];
  EXPECT_NE(q[0].find("drive%20L%3a"), std::string::npos) << q[0];
  EXPECT_EQ(g_RemoteBootEntry.dwDrive, DWORD(u'L' - u'A'));
  EXPECT_EQ(g_LocalLogRecord.bScanNumber, 1);
  EXPECT_EQ(g_LocalLogRecord.bActionIndex, 0);
  OrvikSetDriveFolder(u'M', nullptr);
  OrvikSetDriveFolder(u'N', nullptr);
}

TEST_F(ShutdownScanTest, ABootSectorThatCannotBeCleanedIsLoggedAsNoActionAndStillBeeps) {
  ASSERT_TRUE(OrvikSetDriveBootSector(u'L', BootSector("ORVIK-BOOT-STUCK").data(), 512));
  RTConfig.dwScanShutDown = 1;
  ASSERT_TRUE(qxntUpdScanBegin());
  OrvikUiResetCalls();
  EXPECT_EQ(ShutdownScanHandler(CTRL_SHUTDOWN_EVENT), 0);
  qxntUpdScanEnd();
  EXPECT_TRUE(Traced("[ShutDown Scan] Clean Boot Virus, Drive = L:\\, Name =BOOT_Orvik_Stuck, Res=0"));
  EXPECT_TRUE(BootSectorHolds(u'L', "ORVIK-BOOT-STUCK"));
  EXPECT_EQ(OrvikUiCallCount("MessageBeep"), 5u);
  EXPECT_EQ(g_LocalLogRecord.bScanNumber, 1);
  EXPECT_EQ(g_LocalLogRecord.bActionIndex, 4);
  const std::vector<std::string> q = Queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("VIRUS=BOOT%5fOrvik%5fStuck&"), std::string::npos) << q[0];
}

}  // namespace
}  // namespace orvik::test
