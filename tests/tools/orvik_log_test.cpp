// orvik-log: the local log's detection lines and the on-demand scans' records in words and as
// JSON, newest last; names in the ANSI code page shown as themselves; --since; lines of another
// shape left out (and counted) rather than misread; the tool run on a laid root.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logview.h"
#include "orvik_test.h"
#include "win32/text.h"

namespace fs = std::filesystem;
using orvik::logview::Entry;

namespace {

// Checks the log viewer at two levels: the orvik::logview functions called directly, and the built
// orvik-log program run on a freshly laid root. ParseLogLine and ParseScanRecord turn raw text
// into Entry values, and Text and Json turn an Entry into a line of output. Times travel as one
// decimal number made of year, month, day, hour, minute and second, so 20261218191200 is 19:12:00
// on 18 December 2026. The fixture's Run leaves its results in out_ and err_, which the next Run
// overwrites.
TEST(OrvikLogView, LogLinesAreReadOrRefusedByTheirShape) {
  // The fields of a line, parted by <;>, are date, time, virus, action, scan, one that is not
  // compared here, and file.
  struct Case {
    std::u16string line;
    bool ok;
    // The log's time has hours and minutes but no seconds, and no leading zeros: 5 is 00:05, so on
    // 20260101 it becomes 20260101000500.
    uint64_t when;
    int action, scan;
    std::u16string virus, file;
  };
  const Case cases[] = {
      {u"20261218<;>1912<;>Eicar_test_file<;>4<;>1<;>0<;>C:\\eicar.com<;>", true, 20261218191200, 4, 1,
       u"Eicar_test_file", u"C:\\eicar.com"},
      // An early hour has fewer digits; a compressed file's display name has a blank and parentheses.
      {u"20260101<;>5<;>Test_Virus<;>1<;>3<;>0<;>C:\\a b\\z.zip (in\\x.com)<;>", true, 20260101000500, 1, 3,
       u"Test_Virus", u"C:\\a b\\z.zip (in\\x.com)"},
      // A line cut at the log's length has no closing separator.
      {u"20261218<;>2359<;>V<;>14<;>2<;>0<;>C:\\long", true, 20261218235900, 14, 2, u"V", u"C:\\long"},
      {u"20261318<;>1912<;>V<;>4<;>1<;>0<;>C:\\x<;>", false, 0, 0, 0, u"", u""},  // month 13
      {u"20261218<;>1960<;>V<;>4<;>1<;>0<;>C:\\x<;>", false, 0, 0, 0, u"", u""},  // minute 60
      {u"20261218<;>1912<;>V<;>x<;>1<;>0<;>C:\\x<;>", false, 0, 0, 0, u"", u""},
      {u"20261218<;>1912<;>V<;>4<;>1<;>C:\\x<;>", false, 0, 0, 0, u"", u""},      // a field short
      {u"garbage", false, 0, 0, 0, u"", u""},
      {u"", false, 0, 0, 0, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(std::u16string_view(c.line)));
    Entry e;
    ASSERT_EQ(orvik::logview::ParseLogLine(c.line, &e), c.ok);
    // For a refused line the content of the entry is left unchecked, so callers should look at it
    // only after a true result.
    if (!c.ok) continue;
    EXPECT_EQ(e.when, c.when);
    EXPECT_EQ(e.actionIndex, c.action);
    EXPECT_EQ(e.scanNumber, c.scan);
    EXPECT_EQ(e.virus, c.virus);
    EXPECT_EQ(e.file, c.file);
  }
}

// A result record fills two entries, the start first and the end second, so the array passed in
// needs room for two. The return value tells how many were filled, and 0 means the text gave
// nothing.
TEST(OrvikLogView, ScanRecordsGiveTheStartAndEndOfOnDemandScans) {
  Entry e[2];
  ASSERT_EQ(orvik::logview::ParseScanRecord(
                "cgiOnScanResult.dll?UID={G}&STARTDATE=20261218&STARTTIME=101500&STOPDATE=20261218&STOPTIME=102007"
                "&SUCCESS=1&INFECT=1&INFECTFILES=3&EVENT=4&RELEASE=8.0",
                e),
            2);
  EXPECT_EQ(e[0].kind, Entry::kScanStart);
  EXPECT_EQ(e[0].when, 20261218101500u);
  EXPECT_EQ(e[1].kind, Entry::kScanEnd);
  EXPECT_EQ(e[1].when, 20261218102007u);
  // INFECT and INFECTFILES are kept apart: the JSON below has "infected":1 from the first and
  // "infected_files":3 from the second.
  EXPECT_EQ(e[1].infectedFiles, 3);
  EXPECT_EQ(orvik::logview::Text(e[1]),
            "2026-12-18 10:20:07  Scan Now scan ended: 3 infected files (started 2026-12-18 10:15:00)");
  EXPECT_EQ(orvik::logview::Json(e[1]),
            "{\"time\":\"2026-12-18 10:20:07\",\"record\":\"scan-end\",\"scan\":\"Scan Now\",\"scan_number\":3,"
            "\"started\":\"2026-12-18 10:15:00\",\"success\":1,\"infected\":1,\"infected_files\":3}");
  // A plain event record has a single time and no start or end, so it fills one entry. EVENT=3
  // reads as a scheduled scan, where EVENT=4 above reads as Scan Now.
  ASSERT_EQ(orvik::logview::ParseScanRecord("cgiOnScan.exe?UID={G}&DATE=20261218&TIME=030000&EVENT=3", e), 1);
  EXPECT_EQ(orvik::logview::Text(e[0]), "2026-12-18 03:00:00  scheduled scan event");
  // Real-time detection events, detection records and damaged texts give nothing.
  for (const char* text : {"cgiOnScan.exe?UID={G}&DATE=20261218&TIME=030000&EVENT=2",
                           "cgiLog.exe?UID={G}&VIRUS=x&EVENT=4", "cgiOnScan.exe?UID={G}&DATE=2026&TIME=03&EVENT=4",
                           "no query at all", ""})
    EXPECT_EQ(orvik::logview::ParseScanRecord(text, e), 0) << text;
}

TEST(OrvikLogView, SinceTakesDatesTimesAndAges) {
  // Ten minutes past midnight on the first of a month makes short ages cross a day and a month:
  // 11m back is 23:59 on 28 February. Subtracting from the decimal number would not give that, so
  // the age has to go through real calendar time.
  const uint64_t now = 20260301001000;  // 1 March, 00:10:00
  struct Case {
    const char* text;
    bool ok;
    uint64_t want;
  };
  // A date alone means its midnight, and a clock time alone means that time on the day of now. An
  // hour without minutes is refused, as are a month 13, an hour 25 and a negative age.
  for (const Case& c : {Case{"2026-02-28", true, 20260228000000}, Case{"2026-02-28 23:05", true, 20260228230500},
                        Case{"2026-02-28T23:05:09", true, 20260228230509}, Case{"00:05", true, 20260301000500},
                        Case{"10m", true, 20260301000000}, Case{"11m", true, 20260228235900},
                        Case{"1d", true, 20260228001000}, Case{"30s", true, 20260301000930},
                        Case{"2h", true, 20260228221000}, Case{"2026-13-01", false, 0}, Case{"25:00", false, 0},
                        Case{"yesterday", false, 0}, Case{"", false, 0}, Case{"-5m", false, 0},
                        Case{"2026-02-28 23", false, 0}}) {
    SCOPED_TRACE(c.text);
    uint64_t got = 0;
    ASSERT_EQ(orvik::logview::ParseSince(c.text, now, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(OrvikLogView, TextShowsTheActionInWordsAndNamesThatCannotMoveTheTerminal) {
  Entry e;
  ASSERT_TRUE(orvik::logview::ParseLogLine(u"20261218<;>1912<;>Eicar_test_file<;>10<;>1<;>0<;>C:\\x\u202Etxt.exe<;>", &e));
  EXPECT_EQ(orvik::logview::Text(e),
            "2026-12-18 19:12  Eicar_test_file  clean failed, quarantined  C:\\x\\u{202E}txt.exe  (real-time scan)");
  EXPECT_EQ(orvik::logview::Json(e),
            "{\"time\":\"2026-12-18 19:12\",\"record\":\"detection\",\"scan\":\"real-time\",\"scan_number\":1,"
            "\"virus\":\"Eicar_test_file\",\"action\":\"clean failed, quarantined\",\"action_index\":10,"
            "\"file\":\"C:\\\\x\xE2\x80\xAEtxt.exe\"}");
  // An index that has no words of its own still gives a printable text.
  EXPECT_STREQ(orvik::logview::ActionWords(99), "unknown action");
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lays a new root with orvik-setup before each test. program_ is the folder below it that holds
// the log in Misc and the scan records in HLog.
class OrvikLogTool : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    root_ = orvik::test::TestRoot() + "/logroot";
    fs::remove_all(root_);
    ASSERT_EQ(Run("orvik-setup", "--root '" + root_ + "'"), 0);
    program_ = root_ + "/drive_c/Program Files/Quolvex/Vantora";
  }
  int Run(const std::string& tool, const std::string& args) {
    // args reaches the shell as written, so callers quote paths and values with blanks themselves.
    // The output files lie beside the root, not in it, because the shell opens them before
    // orvik-setup has made the root folder.
    const std::string cmd = "'" + orvik::test::BuildOut() + "/" + tool + "' " + args + " </dev/null >'" + root_ +
                            ".out' 2>'" + root_ + ".err'";
    const int st = std::system(cmd.c_str());
    out_ = Slurp(root_ + ".out");
    err_ = Slurp(root_ + ".err");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void Record(const std::string& name, const std::string& text) {
    std::ofstream f(program_ + "/HLog/" + name, std::ios::binary);
    const uint32_t n = uint32_t(text.size());
    // A record file starts with the length of its text as four bytes, lowest first: 300 would be
    // 2C 01 00 00. The text follows without a terminator.
    const char len[4] = {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)};
    f.write(len, 4);
    f << text;
  }
  std::string root_, program_, out_, err_;
};

TEST_F(OrvikLogTool, DetectionsAndScansNewestLastFromALaidRoot) {
  // A root with nothing recorded is no failure: the status is 0 and the remark goes to standard
  // error, which leaves standard output empty for a reader of the data.
  ASSERT_EQ(Run("orvik-log", "--root '" + root_ + "'"), 0);
  EXPECT_EQ(out_, "");
  EXPECT_NE(err_.find("no detections recorded"), std::string::npos) << err_;
  {
    // The inner block closes the stream, so the lines are on disk before the tool reads them.
    std::ofstream log(program_ + "/Misc/brxnt35.log", std::ios::binary);
    log << "20261218<;>1010<;>Eicar_test_file<;>1<;>1<;>0<;>C:\\caf\xE9.com<;>\r\n"  // 0xE9: e acute in 1252
        << "not a record\r\n"
        << "20261218<;>1016<;>Test_Virus<;>0<;>3<;>0<;>C:\\pub\\v.exe<;>\r\n";
  }
  Record("o20070001.LOG",
         "cgiOnScanResult.dll?UID={G}&STARTDATE=20261218&STARTTIME=101500&STOPDATE=20261218&STOPTIME=102007"
         "&SUCCESS=1&INFECT=1&INFECTFILES=1&EVENT=4&RELEASE=8.0");
  Record("o20070002.LOG", "cgiOnScan.exe?UID={G}&DATE=20261218&TIME=102007&EVENT=4");  // the same end
  // A record that is no scan event. It gives no output line, and it is not counted below either,
  // because the count is about lines of the log.
  Record("r10100003.LOG", "cgiLog.exe?UID={G}&EVENT=2");
  ASSERT_EQ(Run("orvik-log", "--root '" + root_ + "'"), 0);
  // Both sources are merged by time: the start at 10:15:00 from the scan record falls between the
  // log's detections of 10:10 and 10:16. The end at 10:20:07 appears once although two records
  // carry it.
  EXPECT_EQ(out_,
            "2026-12-18 10:10  Eicar_test_file  quarantined  C:\\caf\xC3\xA9.com  (real-time scan)\n"
            "2026-12-18 10:15:00  Scan Now scan started\n"
            "2026-12-18 10:16  Test_Virus  cleaned  C:\\pub\\v.exe  (Scan Now scan)\n"
            "2026-12-18 10:20:07  Scan Now scan ended: 1 infected file (started 2026-12-18 10:15:00)\n");
  EXPECT_NE(err_.find("1 line(s) of the log are not detection records"), std::string::npos) << err_;
  // A detection belongs to every second of its minute.
  ASSERT_EQ(Run("orvik-log", "--root '" + root_ + "' --since '2026-12-18 10:16:30' --json"), 0);
  // The start at 10:15:00 lies before the limit and drops out. The detection of 10:16 stays,
  // because its minute runs to 10:16:59 and so reaches past 10:16:30.
  EXPECT_EQ(out_,
            "{\"time\":\"2026-12-18 10:16\",\"record\":\"detection\",\"scan\":\"Scan Now\",\"scan_number\":3,"
            "\"virus\":\"Test_Virus\",\"action\":\"cleaned\",\"action_index\":0,\"file\":\"C:\\\\pub\\\\v.exe\"}\n"
            "{\"time\":\"2026-12-18 10:20:07\",\"record\":\"scan-end\",\"scan\":\"Scan Now\",\"scan_number\":3,"
            "\"started\":\"2026-12-18 10:15:00\",\"success\":1,\"infected\":1,\"infected_files\":1}\n");
  // Mistakes on the command line give status 2; a folder that is no installation root gives 1.
  EXPECT_EQ(Run("orvik-log", "--root '" + root_ + "' --since soon"), 2);
  EXPECT_EQ(Run("orvik-log", "--root '" + root_ + "' --what"), 2);
  EXPECT_EQ(Run("orvik-log", "--root '" + orvik::test::TestRoot() + "'"), 1);
  EXPECT_NE(err_.find("not an Orvik installation root"), std::string::npos) << err_;
}

}  // namespace
