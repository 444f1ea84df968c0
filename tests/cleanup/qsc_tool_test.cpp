// Tests of QSC.EXE run through the cleanup library: the demo test virus's leftovers removed
// (files and registry values) with the cleaned count and a report, a file in use giving the
// needs-reboot code, the spyware pattern with excluded names, the listing mode, and a section
// with a bad checksum or a missing pattern giving the tool's failure codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/qsc_lib.h"
#include "cleanup/qsc_section.h"
#include "platform/helpers.h"
#include "qsc_fixture.h"

namespace orvik::test {
namespace {

const std::u16string kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::u16string kToolbarKey = u"SOFTWARE\\Microsoft\\Internet Explorer\\Toolbar";
const std::u16string kStatusKey = std::u16string(kProductKey) + u"\\QSC Status";

// Each test follows one path: plant leftovers, set options on ctx_.h, call QSCExecute, then judge
// the run by the files, the registry values, VirusCount and the report texts. Options are set once
// per context, and later runs in the same test rely on them.
class QscToolTest : public QscTest {
 protected:
  // The base fixture comes first because Init and the context are built on it. A fatal failure
  // here makes GoogleTest skip the test body, so the bodies use ctx_.h without checking it.
  void SetUp() override {
    QscTest::SetUp();
    ASSERT_EQ(Init(), QSC_OK);
    ASSERT_EQ(QSCInitContext(&ctx_.h, 0), QSC_OK);
  }

  // Writes through the host path and checks through the Windows path, so the mapping between the
  // two is proved as well. The stream is a temporary, closed at the end of its statement, so the
  // file is complete before the check. The assertion leaves only this helper; the calling test
  // runs on.
  static void Plant(const std::u16string& windowsPath) {
    std::ofstream(Host(windowsPath), std::ios::binary) << "leftover";
    ASSERT_TRUE(FileExists(windowsPath)) << Utf16ToUtf8(windowsPath);
  }
  // A failed read counts as an absent value, whatever the reason for the failure.
  static bool ValueExists(const std::u16string& key, const std::u16string& name) {
    std::u16string v;
    return RegGetString(key, name, &v);
  }
  // Two files and one autostart value make up a single threat, so a run that cleans all three
  // reports a count of 1, not 3.
  void PlantVirus() {
    Plant(u"C:\\WINDOWS\\orvtvdrop.exe");
    Plant(u"C:\\WINDOWS\\Temp\\orvtv.tmp");
    RegSetString(kRunKey, u"OrvikTestVirus", u"C:\\WINDOWS\\orvtvdrop.exe");
  }
  // Two separate threats, each with a file and a registry value: the tracker and the toolbar. That
  // lets a test exclude one by name and still see the other cleaned.
  void PlantSpyware() {
    Plant(u"C:\\WINDOWS\\orvtrack.dat");
    RegSetString(kRunKey, u"OrvikTracker", u"C:\\WINDOWS\\orvtrack.dat");
    Plant(u"C:\\WINDOWS\\orvtbar.dll");
    RegSetString(kToolbarKey, u"OrvikToolbar", u"{0}");
  }
  // The start value 0xFFFF keeps a missing VirusCount from passing as a count of 0 or 1.
  static DWORD Count() {
    DWORD v = 0xFFFF;
    EXPECT_TRUE(RegGetDword(kStatusKey, u"VirusCount", &v));
    return v;
  }
  // Collects the report files whose names begin with prefix; rfind(prefix, 0) == 0 is the
  // starts-with test. With the error code a missing folder gives an empty list instead of an
  // exception. The order of the directory is unspecified, so callers assert a size of one before
  // they use reports[0].
  std::vector<std::string> Reports(const std::string& prefix) const {
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(HostFile("report"), ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0) texts.push_back(ReadText(e.path().string()));
    return texts;
  }

  Context ctx_;
};

TEST_F(QscToolTest, CleansTheTestVirusLeftovers) {
  PlantVirus();
  // A stale count, so the 1 expected below must have been written by this run and not added to the
  // old value, which would give 78.
  RegSetDword(kStatusKey, u"VirusCount", 77);
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_PATTERN_NAME, "qsc.ptn"), QSC_OK);
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\Temp\\orvtv.tmp"));
  EXPECT_FALSE(ValueExists(kRunKey, u"OrvikTestVirus"));
  EXPECT_EQ(Count(), 1u);
  const auto reports = Reports("QSC_");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("cleaned: ORVIK_Test_Virus.A"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("removed file C:\\WINDOWS\\orvtvdrop.exe"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("threats cleaned: 1"), std::string::npos) << reports[0];

  // Nothing left: a second run cleans nothing.
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  // The count describes the last run only: it drops from 1 to 0 rather than keeping the earlier
  // result.
  EXPECT_EQ(Count(), 0u);
  // A read-only leftover goes too; an unrelated value of the key stays.
  Plant(u"C:\\WINDOWS\\orvtvdrop.exe");
  // DeleteFile refuses a read-only file on Windows, so this passes only if the attribute is dealt
  // with before the removal.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\WINDOWS\\orvtvdrop.exe", FILE_ATTRIBUTE_READONLY));
  RegSetString(kRunKey, u"Other", u"x");
  EXPECT_EQ(QSCExecute(ctx_.h, 0), 0u);
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
  EXPECT_TRUE(ValueExists(kRunKey, u"Other"));
  EXPECT_EQ(Count(), 1u);
}

TEST_F(QscToolTest, FileInUseNeedsAReboot) {
  PlantVirus();
  // Share mode 0 denies every other open, including one for deletion, for as long as h stays open.
  HANDLE h = CreateFileW(u"C:\\WINDOWS\\orvtvdrop.exe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(int(QSCExecute(ctx_.h, 1)), QSC_EXIT_NEED_REBOOT);
  EXPECT_TRUE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
  // What could go, went.
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\Temp\\orvtv.tmp"));
  EXPECT_FALSE(ValueExists(kRunKey, u"OrvikTestVirus"));
  // The threat counts as cleaned even though one of its files is still waiting for removal.
  EXPECT_EQ(Count(), 1u);
  const auto reports = Reports("QSC_");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("in use, removal needs a reboot: C:\\WINDOWS\\orvtvdrop.exe"), std::string::npos);
  CloseHandle(h);
  // With the handle closed the file can go at once, so the same call now returns 0 without a
  // reboot.
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
}

TEST_F(QscToolTest, SpywareCleanupLeavesExcludedNames) {
  PlantSpyware();
  PlantVirus();
  ASSERT_EQ(QSCSetBoolOption(ctx_.h, QSC_OPT_FULL_SCAN, FALSE), QSC_OK);
  ASSERT_EQ(QSCSetIntOption(ctx_.h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_PATTERN_NAME, "qxadce.ptn"), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_SPYWARE_EXCLUSIONS, "Some_Other_Name"), QSC_OK);
  // Given in lower case while the report spells it APP_Orvik_Toolbar, so the exclusion has to
  // match without regard to case. The other name matches nothing planted.
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_SPYWARE_EXCLUSIONS, "app_orvik_toolbar"), QSC_OK);
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\orvtrack.dat"));
  EXPECT_FALSE(ValueExists(kRunKey, u"OrvikTracker"));
  EXPECT_TRUE(FileExists(u"C:\\WINDOWS\\orvtbar.dll"));  // excluded
  EXPECT_TRUE(ValueExists(kToolbarKey, u"OrvikToolbar"));
  EXPECT_TRUE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));  // not in the spyware pattern
  // Two spyware threats were planted and one is excluded, which leaves 1. The virus is not counted
  // because this pattern does not know it.
  EXPECT_EQ(Count(), 1u);
  const auto reports = Reports("QSC_");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("excluded: APP_Orvik_Toolbar"), std::string::npos) << reports[0];
}

TEST_F(QscToolTest, ListingModeListsTheSpywareNames) {
  PlantSpyware();
  ASSERT_EQ(QSCSetIntOption(ctx_.h, QSC_OPT_EXECUTE_MODE, QSC_MODE_LIST_SPYWARE), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_PATTERN_NAME, "qxadce.ptn"), QSC_OK);
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  // The whole file is compared, so the order, the CRLF after each name and the absence of further
  // entries are all part of the expectation.
  EXPECT_EQ(ReadText(HostFile("report/QSCSpyware.lst")), "APP_Orvik_Tracker\r\nAPP_Orvik_Toolbar\r\n");
  EXPECT_TRUE(FileExists(u"C:\\WINDOWS\\orvtrack.dat"));  // listing cleans nothing
}

TEST_F(QscToolTest, ReportFolderAndReportSwitch) {
  PlantVirus();
  // The test creates neither level of this folder; the run has to make both.
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_REPORT_DIR, "C:\\QscReports\\deep"), QSC_OK);
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host(u"C:\\QscReports\\deep"), ec)) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
  // Planted again so the second run has something to clean, and the missing report can't be
  // explained by an idle run.
  PlantVirus();
  ASSERT_EQ(QSCSetBoolOption(ctx_.h, QSC_OPT_DISABLE_REPORT_OUTPUT, TRUE), QSC_OK);
  EXPECT_EQ(QSCExecute(ctx_.h, 1), 0u);
  n = 0;
  for (const auto& e : std::filesystem::directory_iterator(Host(u"C:\\QscReports\\deep"), ec)) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);  // no second report
  EXPECT_FALSE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
}

TEST_F(QscToolTest, MissingOrDamagedPatternFails) {
  PlantVirus();
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_PATTERN_NAME, "missing.ptn"), QSC_OK);
  EXPECT_EQ(int(QSCExecute(ctx_.h, 1)), -4);
  std::vector<uint8_t> bad = ReadBytes(HostFile("qsc.ptn"));
  // XOR with 0xFF flips all eight bits, so the byte is certain to differ whatever it held. The
  // damaged copy gets its own name and leaves qsc.ptn intact.
  bad[bad.size() - 3] ^= 0xFF;  // the threat table no longer matches its CRC
  WriteBytes(HostFile("bad.ptn"), bad);
  ASSERT_EQ(QSCSetStringOption(ctx_.h, QSC_OPT_PATTERN_NAME, "bad.ptn"), QSC_OK);
  EXPECT_EQ(int(QSCExecute(ctx_.h, 1)), -4);
  EXPECT_TRUE(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"));
}

// The tool started by hand with sections of our own: a bad checksum, a bad header, and a
// command line without a section.
TEST_F(QscToolTest, BadSectionsAreRefused) {
  PlantVirus();
  // Runs a command line to its end and returns the exit code as a signed number, so codes such as
  // -93 compare directly. CreateProcess may write into the command line, hence the mutable copy.
  // 0x7FFFFFFF means the process did not start and matches no code expected here.
  auto run = [&](const std::string& commandLine) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::string line = commandLine;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
      return int(0x7FFFFFFF);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
  };
  const std::string exe = "\"" + Folder() + "QSC.EXE\"";
  const std::string pid = std::to_string(GetCurrentProcessId());
  for (int damage : {1, 2, 0}) {  // the sound one last: it cleans
    SCOPED_TRACE(damage);
    QSCSharedSection section;
    const QSCIntRecord mode(QSC_OPT_EXECUTE_MODE, QSC_MODE_CLEAN);
    const QSCIntRecord end(0, 0);
    ASSERT_TRUE(section.Create(mode.Size() + end.Size()));
    ASSERT_TRUE(section.WriteRecord(mode));
    ASSERT_TRUE(section.WriteRecord(end));
    // Sealing comes before the damage below; sealing afterwards could make the checksum fit the
    // altered bytes again.
    ASSERT_TRUE(section.Seal());
    auto* view = static_cast<BYTE*>(MapViewOfFile(section.SectionHandle(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    if (damage == 1) view[8] ^= 1;       // checksum
    if (damage == 2) view[0] = 16;       // data offset
    UnmapViewOfFile(view);
    // The handle isn't inherited, and its value means something only in this process. The process
    // id goes with it so the tool can reach the section through its parent.
    const std::string line = exe + " /SMH=" +
                             std::to_string(static_cast<unsigned long long>(uintptr_t(section.SectionHandle()))) +
                             " /PI=" + pid;
    // Both kinds of damage give -93 and leave the leftover in place; only the intact section gives
    // 0 and removes it.
    EXPECT_EQ(run(line), damage == 0 ? 0 : -93);
    EXPECT_EQ(FileExists(u"C:\\WINDOWS\\orvtvdrop.exe"), damage != 0);
  }
  // No section to open gives -1, as distinct from -93 for a section that was opened and then
  // refused.
  EXPECT_EQ(run(exe), -1);
  EXPECT_EQ(run(exe + " /SMH=123456 /PI=" + pid), -1);  // no such section in the parent
}

}  // namespace
}  // namespace orvik::test
