// The local log line, the upload records byte for byte, their names and the escaping.
#include <atomic>
#include <set>

#include "detect/record_folder.h"
#include "detect_fixture.h"
#include "win32/hostname.h"

namespace orvik::test {
namespace {

using LogFilesTest = DetectTest;

// Encodes into a buffer of exactly the given size, prefilled with X, so a missing terminator shows
// up as stray X characters in the returned text. A value cut for lack of room still has to report
// success, because the cases with small sizes pass through the same EXPECT_TRUE.
std::string Encode(const std::u16string& text, size_t size = 780) {
  std::vector<char> out(size, 'X');
  EXPECT_TRUE(EncodeQueryValue(text.c_str(), out.data(), size));
  return out.data();
}

// GetFirstAction gives only the first action code, while ServerActionsOf splits the same index
// into two actions, each with a status. Both must agree on the first code: index 10 gives 5 in the
// first table and {5, -1, 4, 1} in the second.
TEST(LogFormatTest, FirstActionAndServerCodes) {
  // Entry i is the code expected for index i, so the 19 entries cover 0 to 18 and must stay in
  // index order.
  const int first[] = {5, 4, 2, 3, 1, 5, 4, 2, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  for (int i = 0; i <= 18; ++i) EXPECT_EQ(GetFirstAction(i), first[i]) << i;
  struct Row {
    int index;
    ServerActions a;
  };
  // Index 40 lies past the 0 to 18 range checked above and must yield the same four values as 17,
  // which pins the result for an unknown index.
  const Row rows[] = {{0, {5, 1, 0, 0}},   {1, {4, 1, 0, 0}},    {4, {1, 1, 0, 0}},   {5, {5, 0, 0, 0}},
                      {6, {4, -1, 0, 0}},  {9, {5, -1, 0, 0}},   {10, {5, -1, 4, 1}}, {13, {5, -1, 1, 1}},
                      {14, {5, -1, 4, -1}}, {16, {5, -1, 3, -1}}, {17, {5, -1, 0, -1}}, {40, {5, -1, 0, -1}}};
  for (const Row& r : rows) {
    const ServerActions a = ServerActionsOf(r.index);
    EXPECT_EQ(a.nFirstAction, r.a.nFirstAction) << r.index;
    EXPECT_EQ(a.nFirstStatus, r.a.nFirstStatus) << r.index;
    EXPECT_EQ(a.nSecondAction, r.a.nSecondAction) << r.index;
    EXPECT_EQ(a.nSecondStatus, r.a.nSecondStatus) << r.index;
  }
}

// The name is the prefix, two digits of minute, two of second, then the number padded to at least
// three digits. The hour is not part of it.
TEST(LogFormatTest, RecordNameCarriesMillisecondPlusSequence) {
  SYSTEMTIME t = {};
  t.wMinute = 12;
  t.wSecond = 34;
  WCHAR name[32];
  // 998 + 5 is 1003, which does not wrap at 1000 or carry into the seconds: 12, 34 and 1003 give
  // r12341003.LOG, one digit longer than usual. The 7 below is padded to 007.
  FormatRecordName('r', t, 998 + 5, name, 32);
  EXPECT_EQ(std::u16string(name), u"r12341003.LOG");
  t.wMinute = 1;
  t.wSecond = 2;
  FormatRecordName('o', t, 7, name, 32);
  EXPECT_EQ(std::u16string(name), u"o0102007.LOG");
}

// Letters and digits pass through, and other characters become lower-case hex escapes of their
// UTF-8 bytes, apart from the two exceptions noted in the cases. Decoding such a value is
// therefore ambiguous where the source text itself holds a percent sign.
TEST(LogFormatTest, QueryValueEscaping) {
  struct Case {
    std::u16string text;
    std::string encoded;
  };
  // The emoji is the pair D83D DE00. Each half is encoded as three bytes of its own, ED A0 BD and
  // ED B8 80, instead of the four bytes of standard UTF-8.
  const Case cases[] = {
      {u"a b.exe", "a%20b%2eexe"},
      {u"C:\\Temp\\", "C%3a%5cTemp%5c"},
      {u"100%\"", "100%\""},  // percent sign and double quote are not escaped
      {u" ~`!@#$^&*()-_+={[}]:;'<,>.?/|\\",
       "%20%7e%60%21%40%23%24%5e%26%2a%28%29%2d%5f%2b%3d%7b%5b%7d%5d%3a%3b%27%3c%2c%3e%2e%3f%2f%7c%5c"},
      {u"AZaz09", "AZaz09"},
      {u"\u00e9", "%c3%a9"},
      {u"\u20ac", "%e2%82%ac"},
      {u"\U0001F600", "%ed%a0%bd%ed%b8%80"},  // each surrogate on its own
      {u"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.text), c.encoded);
  // Cut to the room left, never beyond size - 1 bytes.
  EXPECT_EQ(Encode(u"a b", 5), "a%20");
  // The full result a%20b needs six bytes with its terminator. Size 4 leaves room for three
  // characters, so the cut falls inside the escape and leaves a%2; a reader of a cut value must
  // expect an incomplete escape at its end.
  EXPECT_EQ(Encode(u"a b", 4), "a%2");
  EXPECT_EQ(Encode(u"a b", 1), "");
  // UrlEscape appends.
  char out[16] = "x=";
  // The buffer must already hold a terminated string, since the escaped text goes after it. The
  // size passed is that of the whole buffer, not of the space remaining.
  UrlEscape("a.b", out, sizeof out);
  EXPECT_STREQ(out, "x=a%2eb");
}

TEST(LogFormatTest, Utf8EncodesEachUnit) {
  // The result is an array the caller owns and frees with delete[], hence the unique_ptr of
  // char[]. A null input gives null instead of an empty string.
  std::unique_ptr<char[]> u(ToUtf8(u"A\u00e9\u20ac\U0001F600"));
  ASSERT_TRUE(u);
  EXPECT_EQ(std::string(u.get()), "A\xc3\xa9\xe2\x82\xac\xed\xa0\xbd\xed\xb8\x80");
  EXPECT_EQ(ToUtf8(nullptr), nullptr);
}

// A boot message is escaped twice on its way into a query record. This first pass works on wide
// text and leaves the colon and full stop alone; EncodeQueryValue then escapes those two.
TEST(LogFormatTest, BootMessageEscaping) {
  WCHAR out[200] = {};
  EscapeBootMessage(u"A boot or partition virus has been found on drive C:.", out, 200);
  EXPECT_EQ(std::u16string(out), u"A%20boot%20or%20partition%20virus%20has%20been%20found%20on%20drive%20C:.");
  char encoded[780];
  // The second pass works only because EncodeQueryValue leaves percent signs as they are. If it
  // escaped them, every %20 from the first pass would turn into %2520.
  EncodeQueryValue(out, encoded, sizeof encoded);
  EXPECT_STREQ(encoded, "A%20boot%20or%20partition%20virus%20has%20been%20found%20on%20drive%20C%3a%2e");
  // The leading > shows that the message is appended to what the buffer holds, so the caller must
  // terminate the buffer first. Unlike EncodeQueryValue, this function does escape the percent
  // sign, to %25, while & stays plain.
  WCHAR set[100] = u">";
  EscapeBootMessage(u" ~`!@#$%^*;'<,>&a", set, 100);
  EXPECT_EQ(std::u16string(set), u">%20%7e%60%21%40%23%24%25%5e%2a%3b%27%3c%2c%3e&a");
  // Six units hold five characters and the terminator, which a%20b fills exactly, so the second
  // space and the c are dropped.
  WCHAR small[6] = {};
  EscapeBootMessage(u"a b c", small, 6);
  EXPECT_EQ(std::u16string(small), u"a%20b");
}

// The time field has no leading zero on the hour: 09:05 is written as 905, whereas the query
// records write six digits such as 093005. The fourth argument of PrepareLogItem and then the
// sixth follow the virus name; the text "cleaned" does not appear in the line.
TEST_F(LogFilesTest, LocalLogLineOfTheExample) {
  SetTime(2006, 3, 15, 9, 5, 0, 0);
  ASSERT_TRUE(PrepareLogItem(u"C:\\Temp\\a.com", u"EICAR", &g_LocalLogRecord, 0, u"cleaned", 1));
  ASSERT_TRUE(WriteLocalLogRecord(&g_LocalLogRecord));
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "20060315<;>905<;>EICAR<;>0<;>1<;>0<;>C:\\Temp\\a.com<;>");
}

// The file name is the part that gives way when the line is too long. The earlier fields and the
// final separator survive, so a reader that splits on the separator still finds every field.
// LogLines returns only lines ended by CR LF, so the line end must survive the cut too.
TEST_F(LogFilesTest, LongLocalLogLineIsCutBeforeItsClosingSeparator) {
  std::u16string longName = u"C:\\" + std::u16string(1100, u'x');
  PrepareLogItem(longName.c_str(), u"EICAR", &g_LocalLogRecord, 2, u"", 3);
  WriteLocalLogRecord(&g_LocalLogRecord);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kLocalLogLineMax);
  EXPECT_EQ(lines[0].rfind("20060315<;>930<;>EICAR<;>2<;>3<;>0<;>C:\\xxx", 0), 0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "x<;>");
}

// Index 12 supplies the action fields at the end of the text: 5 with status -1, then 3 with status
// 1.
TEST_F(LogFilesTest, QueryRecordOfTheExampleByteForByte) {
  ASSERT_TRUE(AddOneLogRecord4HTTP(0, u"C:\\Temp\\a b.exe", u"EICAR", u"", 12, u"", 0, 0));
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 1u);
  // Only the prefix, minute 30 and second 05 are compared. The digits after them depend on the
  // millisecond, and the clock keeps running after SetTime.
  EXPECT_EQ(records[0].first.substr(0, 5), "r3005");
  const std::string text =
      "cgiLog.exe?UID={12345678-9ABC-4DEF-8123-456789ABCDEF}&DATE=20060315&TIME=093005&EVENT=2&LOGIN=jdoe&"
      "VIRUS=EICAR&FILE=a%20b%2eexe&COMPRESSEDFILE=&DIRECTORY=C%3a%5cTemp%5c&INFECTIONSOURCE=&FIRSTACTION=5&"
      "FIRSTSTATUS=-1&SECONDACTION=3&SECONDSTATUS=1";
  // The record starts with the length of the text as four bytes, lowest byte first, not counting
  // the prefix itself. Filling only two of them is enough for a text shorter than 65536 bytes.
  std::string expected(4, '\0');
  expected[0] = char(text.size() & 0xFF);
  expected[1] = char(text.size() >> 8);
  EXPECT_EQ(records[0].second, expected + text);
  EXPECT_TRUE(Records("FLog").empty());
  EXPECT_EQ(g_dwLogSequence, 1u);
}

// The scan type picks both the name prefix and the EVENT value: 0 gives r and 2, 1 gives p and 3,
// 2 gives o and 4. Type 6 shares o and 4 with type 2.
TEST_F(LogFilesTest, QueryRecordVariants) {
  struct Case {
    int scanType;
    std::u16string path, extract;
    int index;
    char prefix;
    std::string expect;  // a piece of the query text
  };
  // The boot case passes text that is already escaped, so its %20 must come through unchanged
  // while the colon and full stop become %3a and %2e. Without a backslash in the path, DIRECTORY
  // stays empty.
  const Case cases[] = {
      {0, u"nofolder.exe", u"", 1, 'r', "&FILE=nofolder%2eexe&COMPRESSEDFILE=&DIRECTORY=&"},
      {0, u"C:\\Temp\\arc.zip", u"in.exe", 0, 'r', "&FILE=arc%2ezip&COMPRESSEDFILE=in%2eexe&DIRECTORY=C%3a%5cTemp%5c&"},
      {1, u"C:\\a.exe", u"", 0, 'p', "&EVENT=3&"},
      {2, u"C:\\100%.exe", u"", 5, 'o', "&EVENT=4&LOGIN=jdoe&VIRUS=EICAR&FILE=100%%2eexe&"},
      {2, u"C:\\a.exe", u"", 5, 'o', "&FIRSTACTION=5&FIRSTSTATUS=0&SECONDACTION=0&SECONDSTATUS=0"},
      // A boot detection of Scan Now (3 + scan number 3): the whole path is the file.
      {6, u"A%20boot%20C:.", u"", 4, 'o', "&EVENT=4&LOGIN=jdoe&VIRUS=EICAR&FILE=A%20boot%20C%3a%2e&COMPRESSEDFILE=&DIRECTORY=&"},
  };
  // Sessions do not reach the records of the on-demand scans.
  std::ofstream(w32::RootDir() + "/net_sessions") << "PC3\tbob\t10\t0\n";
  for (const Case& c : cases) {
    std::error_code ec;
    std::filesystem::remove_all(Host(ProgramFolder()) + "/HLog", ec);
    // The depth argument is 1 only when there is an extracted name, matching a file found inside a
    // container; otherwise it is 0.
    AddOneLogRecord4HTTP(c.scanType, c.path.c_str(), u"EICAR", c.extract.c_str(), c.index, u"", c.extract.empty() ? 0 : 1, 0);
    const auto records = Records("HLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first[0], c.prefix);
    const std::string text = QueryText(records[0].second);
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
    // Real-time records are left out of this check because they may name the session set up above
    // as their source.
    if (c.scanType != 0) {
      EXPECT_NE(text.find("&INFECTIONSOURCE=&"), std::string::npos) << text;
    }
  }
}

// With the last argument set, the record goes to FLog as a fixed binary layout instead of query
// text. Its size adds up as 16 + 40 + 64 + 16 + 16 + 20 + 4 * 520 + 260 + 16 = 2528 bytes, so
// changing one field moves all offsets after it.
TEST_F(LogFilesTest, QuarantineRecordLayout) {
  StringCchCopyW(RTConfig.szUserName, kUserNameChars, std::u16string(40, u'u').c_str());
  ASSERT_TRUE(AddOneLogRecord4HTTP(0, u"C:\\Temp\\arc.zip", u"EICAR", u"in.exe", 10, u"", 1, 1));
  const auto records = Records("FLog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(Records("HLog").empty());
  const std::string& r = records[0].second;
  ASSERT_EQ(r.size(), 2528u);
  auto dword = [&](size_t o) {
    int32_t v;
    std::memcpy(&v, r.data() + o, 4);
    return v;
  };
  // Reads a field strictly within its own size and demands a terminator there, so text running
  // over into the next field is reported at its offset.
  auto text = [&](size_t o, size_t size) {
    std::string s = r.substr(o, size);
    EXPECT_NE(s.find('\0'), std::string::npos) << "field at " << o << " not terminated";
    return std::string(s.c_str());
  };
  EXPECT_EQ(dword(0), 1);
  EXPECT_EQ(dword(4), 1);
  EXPECT_EQ(dword(8), 0x016A9163);
  EXPECT_EQ(dword(12), 0);
  EXPECT_EQ(text(16, 40), "{12345678-9ABC-4DEF-8123-456789ABCDEF}");
  EXPECT_EQ(text(56, 64), std::string(32, 'u'));  // 33 bytes with the terminator
  EXPECT_EQ(text(120, 16), "20060315");
  EXPECT_EQ(text(136, 16), "093005");
  EXPECT_EQ(text(152, 20), "EICAR");
  EXPECT_EQ(text(172, 520), "arc.zip");
  EXPECT_EQ(text(692, 520), "arc.zip");
  EXPECT_EQ(text(1212, 520), "in.exe");
  EXPECT_EQ(text(1732, 520), "C:\\Temp\\");
  EXPECT_EQ(text(2252, 260), "");
  // The last four numbers are the first action and status, then the second action and status, the
  // same values ServerActionsOf gives for index 10.
  EXPECT_EQ(dword(2512), 5);
  EXPECT_EQ(dword(2516), -1);
  EXPECT_EQ(dword(2520), 4);
  EXPECT_EQ(dword(2524), 1);
  // Zeroed beyond each text.
  EXPECT_EQ(r.substr(56 + 32, 64 - 32), std::string(32, '\0'));
}

TEST_F(LogFilesTest, UserNameFieldsHaveTheSizesOfTheirRecords) {
  struct Case {
    int scanType;
    int quarantine;
    std::u16string user;
    std::string expect;  // the LOGIN value, or the quarantine record's user field
  };
  const std::u16string spaces(100, u' ');
  const Case cases[] = {
      {0, 0, std::u16string(100, u'u'), std::string(100, 'u')},  // LOGIN is not cut to 32
      {2, 0, std::u16string(255, u'u'), std::string(255, 'u')},  // as much as the setting holds
      {0, 0, spaces, [] {  // encoded, then cut to 259 bytes
         // 100 spaces would encode to 300 bytes. 86 whole escapes make 258, and the 259th byte is
         // the percent sign of the next one, so the limit applies after encoding and may split an
         // escape.
         std::string e;
         for (int i = 0; i < 86; ++i) e += "%20";
         return e + "%";
       }()},
      {0, 1, std::u16string(100, u'u'), std::string(32, 'u')},  // real time: 33 bytes
      {1, 1, std::u16string(40, u'u'), std::string(40, 'u')},   // the others: the 64-byte field
      {2, 1, std::u16string(100, u'u'), std::string(63, 'u')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scanType << "/" << c.quarantine << "/" << c.user.size());
    std::error_code ec;
    std::filesystem::remove_all(Host(ProgramFolder()) + "/HLog", ec);
    std::filesystem::remove_all(Host(ProgramFolder()) + "/FLog", ec);
    StringCchCopyW(RTConfig.szUserName, kUserNameChars, c.user.c_str());
    ASSERT_TRUE(AddOneLogRecord4HTTP(c.scanType, u"C:\\a.exe", u"EICAR", u"", 1, u"", 0, c.quarantine));
    if (c.quarantine) {
      const auto records = Records("FLog");
      ASSERT_EQ(records.size(), 1u);
      // The user field starts at offset 56. Reading runs to the first zero byte, so a name that
      // filled all 64 bytes would run on into the date at 120 and fail the comparison.
      EXPECT_EQ(std::string(records[0].second.c_str() + 56), c.expect);
    } else {
      const auto records = Records("HLog");
      ASSERT_EQ(records.size(), 1u);
      const std::string text = QueryText(records[0].second);
      // The 7 is the length of "&LOGIN=". The value is taken up to the next field, so anything
      // extra behind the name would show as well.
      const size_t at = text.find("&LOGIN=") + 7, end = text.find("&VIRUS=");
      EXPECT_EQ(text.substr(at, end - at), c.expect);
    }
  }
}

// Names as the layer shows host names (win32/hostname.h): whatever they hold, the local log
// gets one line of eight fields, and the records split file and folder at the real separator.
TEST_F(LogFilesTest, HostileNamesNeitherForgeLinesNorShiftFieldsNorNameAnotherPath) {
  struct Case {
    std::string host;         // the name in C:\pub
    std::string shown;        // the name in the ANSI log line and the quarantine record
    std::string encodedFile;  // FILE of the query record
  };
  // HostNameToWindows moves a character that Windows names cannot hold to U+F000 plus its code:
  // carriage return becomes U+F00D, sent as %ef%80%8d, and the backslash U+F05C. The invalid byte
  // FF becomes U+DCFF. None of these exist in the ANSI texts, where each appears as a question
  // mark.
  const Case cases[] = {
      {"x\r\n20060315<;>905<;>FAKE<;>0<;>1<;>0<;>C:\\ok.com<;>", "x??20060315?;?905?;?FAKE?;?0?;?1?;?0?;?C??ok.com?;?",
       "x%ef%80%8d%ef%80%8a20060315%ef%80%bc%3b%ef%80%be905%ef%80%bc%3b%ef%80%beFAKE%ef%80%bc%3b%ef%80%be0%ef%80%bc%3b"
       "%ef%80%be1%ef%80%bc%3b%ef%80%be0%ef%80%bc%3b%ef%80%beC%ef%80%ba%ef%81%9cok%2ecom%ef%80%bc%3b%ef%80%be"},
      {"a\\..\\..\\victim.com", "a?..?..?victim.com", "a%ef%81%9c%2e%2e%ef%81%9c%2e%2e%ef%81%9cvictim%2ecom"},
      {"bad\xff.com", "bad?.com", "bad%ed%b3%bf%2ecom"},
      {"100%.com", "100%.com", "100%%2ecom"},  // "%" stays as it is in the query record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::error_code ec;
    // The log and both record folders are removed before each case, so that the counts of one
    // below refer to this case alone.
    std::filesystem::remove(Host(ProgramFolder()) + "/Misc/brxnt35.log", ec);
    std::filesystem::remove_all(Host(ProgramFolder()) + "/HLog", ec);
    std::filesystem::remove_all(Host(ProgramFolder()) + "/FLog", ec);
    const std::u16string path = u"C:\\pub\\" + w32::HostNameToWindows(c.host);
    ASSERT_TRUE(PrepareLogItem(path.c_str(), u"EICAR", &g_LocalLogRecord, 0, u"", 1));
    ASSERT_TRUE(WriteLocalLogRecord(&g_LocalLogRecord));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "20060315<;>930<;>EICAR<;>0<;>1<;>0<;>C:\\pub\\" + c.shown + "<;>");

    ASSERT_TRUE(AddOneLogRecord4HTTP(0, path.c_str(), u"EICAR", u"", 0, u"", 0, 0));
    const auto query = Records("HLog");
    ASSERT_EQ(query.size(), 1u);
    const std::string text = QueryText(query[0].second);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    // The expected piece runs from FILE through DIRECTORY, so it also shows that no extra field
    // slipped in between and that the folder ends at the real backslash after pub.
    EXPECT_NE(text.find("&FILE=" + c.encodedFile + "&COMPRESSEDFILE=&DIRECTORY=C%3a%5cpub%5c&"), std::string::npos)
        << text;

    ASSERT_TRUE(AddOneLogRecord4HTTP(0, path.c_str(), u"EICAR", u"", 1, u"", 0, 1));
    const auto quarantine = Records("FLog");
    ASSERT_EQ(quarantine.size(), 1u);
    const std::string& r = quarantine[0].second;
    // 172 and 692 both hold the file name and 1732 the folder, as in the quarantine layout.
    EXPECT_EQ(std::string(r.c_str() + 172), c.shown);
    EXPECT_EQ(std::string(r.c_str() + 692), c.shown);
    EXPECT_EQ(std::string(r.c_str() + 1732), "C:\\pub\\");
  }
}

TEST_F(LogFilesTest, NamesNeverReplaceAWaitingRecord) {
  // Two records of one millisecond differ by the sequence number.
  AddOneLogRecord4HTTP(0, u"C:\\a.exe", u"V", u"", 0, u"", 0, 0);
  AddOneLogRecord4HTTP(0, u"C:\\b.exe", u"V", u"", 0, u"", 0, 0);
  auto records = Records("HLog");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].first, records[1].first);
  // Waiting records of the names the next ones would take stay as they were: the new ones
  // move on to free names.
  std::error_code ec;
  std::filesystem::remove_all(Host(ProgramFolder()) + "/HLog", ec);
  // Resetting the sequence and the clock makes the next names start again near r3005000, inside
  // the range of 200 names occupied below.
  g_dwLogSequence = 0;
  std::filesystem::create_directories(Host(ProgramFolder()) + "/HLog");
  SetTime(2006, 3, 15, 9, 30, 5, 0);
  for (int i = 0; i < 200; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "r3005%03d.LOG", i);
    std::ofstream(Host(ProgramFolder()) + "/HLog/" + n) << "waiting";
  }
  // A scan-event record of the same millisecond shares the pattern.
  AddOnScanRecord4HTTP(2);
  AddOneLogRecord4HTTP(0, u"C:\\a.exe", u"V", u"", 0, u"", 0, 0);
  records = Records("HLog");
  ASSERT_EQ(records.size(), 202u);
  // Records are sorted by name, so the new ones, whose numbers must lie above 199, come after the
  // 200 waiting files.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(records[size_t(i)].second, "waiting") << records[size_t(i)].first;
  EXPECT_EQ(records[200].first.substr(0, 5), "r3005");
  EXPECT_EQ(records[201].first.substr(0, 5), "r3005");
  // The two texts are joined because the test does not depend on which of the new records sorts
  // first.
  std::string texts = QueryText(records[200].second) + QueryText(records[201].second);
  EXPECT_NE(texts.find("cgiOnScan.exe?UID="), std::string::npos);
  EXPECT_NE(texts.find("cgiLog.exe?UID="), std::string::npos);
  // Nothing half-written stays behind.
  for (const auto& r : records) EXPECT_EQ(r.first.find(".tmp"), std::string::npos);
}

// The scheduled scan's thread writes its scan-event records while the delivery thread writes
// the scan's detection records: both under the prefix p and the local time, so records of one
// millisecond meet. Every record must land under a name of its own, none half-written.
TEST_F(LogFilesTest, ConcurrentWritersOfOneMillisecondEachKeepTheirRecord) {
  constexpr int kEach = 150;
  // The layer's clock slowed down (a millisecond lasts a second): the writes share milliseconds.
  OrvikSetTimeScale(1000.0);
  SetTime(2006, 3, 15, 9, 30, 5, 0);
  std::atomic<int> ready{0};
  // Each thread reports in and spins until both have, so the loops overlap instead of one
  // finishing before the other starts.
  auto start = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread events([&] {
    start();
    for (int i = 0; i < kEach; ++i) AddOnScanRecord4HTTP(3);
  });
  std::thread detections([&] {
    start();
    for (int i = 0; i < kEach; ++i) AddOneLogRecord4HTTP(1, u"C:\\a.exe", u"V", u"", 0, u"", 0, 0);
  });
  events.join();
  detections.join();
  const auto records = Records("HLog");
  int scanEvents = 0, queries = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r.first.find(".tmp"), std::string::npos) << r.first;
    // QueryText returns a marker text when the length prefix does not match the contents, so a
    // torn record matches neither program name and ends in ADD_FAILURE.
    const std::string text = QueryText(r.second);
    if (text.rfind("cgiOnScan.exe?", 0) == 0) ++scanEvents;
    else if (text.rfind("cgiLog.exe?", 0) == 0) ++queries;
    else ADD_FAILURE() << r.first << ": " << text;
  }
  // A record overwritten by the other thread, or one that was not written at all, would make one
  // of these counts fall short of 150.
  EXPECT_EQ(scanEvents, kEach);
  EXPECT_EQ(queries, kEach);
}

TEST_F(LogFilesTest, RecordFoldersNobodyDrainsKeepTheNewestRecords) {
  // A forwarder that never ran left the bound's worth of records, oldest first by write time
  // (their names say nothing about their age).
  namespace fs = std::filesystem;
  const std::string dir = Host(ProgramFolder()) + "/HLog";
  fs::create_directories(dir);
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (DWORD i = 0; i < kMaxWaitingRecords; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "r%07u.LOG", unsigned((i * 7919u) % 10000000u));
    const std::string path = dir + "/" + n;
    std::ofstream(path) << "waiting " << i;
    // The write times lie one second apart, starting a day back, so a lower i means an older
    // record and the one added below is the newest.
    fs::last_write_time(path, base + std::chrono::seconds(i));
  }
  std::ofstream(dir + "/~r0000000.tmp") << "being written";  // never counted or removed
  AddOnScanRecord4HTTP(2);
  auto records = Records("HLog");
  // The 100 oldest went; the 900 newest and the new record stay.
  ASSERT_EQ(records.size(), size_t(kRecordsAfterPruning) + 2);
  // Records are recognised by their contents, which carry i. With 1000 records and 900 to keep,
  // the loop expects 0 to 99 gone and 100 to 999 present.
  std::set<std::string> kept;
  for (const auto& r : records) kept.insert(r.second);
  for (DWORD i = 0; i < kMaxWaitingRecords; ++i)
    EXPECT_EQ(kept.count("waiting " + std::to_string(i)), i >= kMaxWaitingRecords - kRecordsAfterPruning ? 1u : 0u)
        << i;
  EXPECT_EQ(kept.count("being written"), 1u);
  const auto texts = TraceTexts();
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) {
                           return t.rfind("[MakeRoomForRecord] 100 records no one forwarded removed from ", 0) == 0 &&
                                  t.find(", 900 kept.") != std::string::npos;
                         }),
            texts.end());
  // Below the bound again: the next records are written without removing anything, up to it.
  for (DWORD i = 0; i < kMaxWaitingRecords - kRecordsAfterPruning - 1; ++i)
    EXPECT_EQ(MakeRoomForRecord(Utf8ToUtf16(Utf16ToUtf8(ProgramFolder()) + "HLog").c_str()), 0u);
  // A forwarder that drains the folder meanwhile: the next listing finds room, nothing goes.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  // The return value is the number of records removed. The 900 kept, the new one and the 99 calls
  // above add up to the bound of 1000, so this call reaches it, yet must remove nothing from the
  // emptied folder.
  EXPECT_EQ(MakeRoomForRecord(Utf8ToUtf16(Utf16ToUtf8(ProgramFolder()) + "HLog").c_str()), 0u);
}

TEST_F(LogFilesTest, ScanEventAndResultRecords) {
  AddOnScanRecord4HTTP(3);
  // The three numbers end up as SUCCESS, INFECT and INFECTFILES, and the two texts as the start
  // date and time. The stop date and time come from the local clock, which the fixture sets to
  // 09:30:05.
  ScanStartInfo info = {1, 2, 3, "20060315", "090000"};
  AddOnScanResultRecord4HTTP(4, &info);
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 2u);
  // The result record was written second but comes first here, since event 4 takes the prefix o,
  // which sorts before the p of event 3.
  EXPECT_EQ(records[0].first.substr(0, 5), "o3005");
  EXPECT_EQ(QueryText(records[0].second),
            "cgiOnScanResult.dll?UID={12345678-9ABC-4DEF-8123-456789ABCDEF}&STARTDATE=20060315&STARTTIME=090000&"
            "STOPDATE=20060315&STOPTIME=093005&SUCCESS=1&INFECT=2&INFECTFILES=3&EVENT=4&RELEASE=8.0");
  EXPECT_EQ(records[1].first.substr(0, 5), "p3005");
  EXPECT_EQ(QueryText(records[1].second),
            "cgiOnScan.exe?UID={12345678-9ABC-4DEF-8123-456789ABCDEF}&DATE=20060315&TIME=093005&EVENT=3");
}

// The first call would write to FLog and the second to HLog, so both folders are covered. The flag
// needs no restoring, because SetUp turns it on again for the next test.
TEST_F(LogFilesTest, NoRecordsOutsideUploadMode) {
  g_bCorpMode = FALSE;
  AddOneLogRecord4HTTP(0, u"C:\\a.exe", u"V", u"", 0, u"", 0, 1);
  AddOnScanRecord4HTTP(2);
  EXPECT_TRUE(Records("HLog").empty());
  EXPECT_TRUE(Records("FLog").empty());
}

}  // namespace
}  // namespace orvik::test
