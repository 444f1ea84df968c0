// INI profile files: Windows' reading rules as one table of cases, the write rules, the ANSI
// code page, and atomic replacement.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// These tests run the private-profile calls against real files and compare buffers, return values
// and raw bytes on disk. The fixture gives each test its own emptied folder, reachable by a
// Windows path for the calls under test and by a host path for planting and inspecting bytes
// without them. The reading and integer tests share one sample text, while the write test applies
// a chain of edits to one file, so its steps depend on their order. The last test reads while a
// second thread rewrites the file. Wide copies char by char without decoding, so it suits ASCII
// text such as test names and paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class IniTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    win_dir_ = u"C:\\IniTest\\" + Wide(info->name());
    DWORD err = 0;
    std::string drive;
    ASSERT_TRUE(w32::ResolveWindowsPath(u"C:\\", &drive, &err)) << err;
    host_dir_ = drive + "/IniTest/" + info->name();
    std::filesystem::remove_all(host_dir_);
    std::filesystem::create_directories(host_dir_);
  }
  std::u16string Win(const char* name) const { return win_dir_ + u"\\" + Wide(name); }
  std::string Host(const char* name) const { return host_dir_ + "/" + name; }
  // Binary mode keeps CR LF, lone LF and bytes such as 0xFF exactly as given. The stream closes on
  // return, so the bytes are in the file before the caller's next profile call.
  void Put(const char* name, const std::string& bytes) const {
    std::ofstream f(Host(name), std::ios::binary);
    f << bytes;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file, so absence has
  // to be tested with exists().
  std::string Get(const char* name) const {
    std::ifstream f(Host(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // Both members name the same folder: a file put under host_dir_ is the one the calls find under
  // win_dir_.
  std::u16string win_dir_;
  std::string host_dir_;
};

// Nearly every line is a case for the tables below. A new key in [Settings] leaves the list rows
// alone, but a new section, or a new key in [List] or [Empty Section], changes the expected names
// and lengths. The last line has no line end on purpose, to show that its value is still read.
const char kSample[] =
    "; leading comment\r\n"
    "Orphan=before any section\r\n"
    "[Settings]\r\n"
    "  Name = Value with spaces  \r\n"
    "Quoted=\"  padded  \"\r\n"
    "Single='x'\r\n"
    "Mismatch=\"abc'\r\n"
    "Lone=\"\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    ";Commented=1\r\n"
    "\tTabbed\t=\ttabs\t\r\n"
    "Dup=first\r\n"
    "Dup=second\r\n"
    "Inner=a=b ; not a comment\r\n"
    "Num=42abc\r\n"
    "Neg=-17\r\n"
    "Plus=+5\r\n"
    "NotNum=abc\r\n"
    "Sign=-\r\n"
    "Lead=   12\r\n"
    "Hex=0x10\r\n"
    "Wrap=4294967297\r\n"
    "QuotedNum=\"33\"\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "key=other\r\n"
    "[List]\r\n"
    "a=1\r\n"
    "bb=2\r\n"
    "ccc=3\r\n"
    "[Empty Section]\r\n"
    "LastLine=no newline";

TEST_F(IniTest, ReadingRules) {
  Put("sample.ini", kSample);
  std::u16string file = Win("sample.ini");
  struct Case {
    const char16_t* app;  // null: section names
    const char16_t* key;  // null: key names
    const char16_t* def;
    DWORD size;
    std::u16string expected;  // what the buffer holds up to the returned length (+ NULs for lists)
    // For a list this counts the NUL after each name but not the final one: a, bb and ccc give 2 +
    // 3 + 4 = 9, so size 10 just fits. With size 9 the list is cut to 7 characters and two NULs.
    DWORD returned;
  } cases[] = {
      {u"Settings", u"Name", u"def", 64, u"Value with spaces", 17},
      {u"SETTINGS", u"name", u"def", 64, u"Value with spaces", 17},
      {u" Settings ", u" Name ", u"def", 64, u"Value with spaces", 17},
      {u"Settings", u"Quoted", u"def", 64, u"  padded  ", 10},
      {u"Settings", u"Single", u"def", 64, u"x", 1},
      {u"Settings", u"Mismatch", u"def", 64, u"\"abc'", 5},
      {u"Settings", u"Lone", u"def", 64, u"\"", 1},
      {u"Settings", u"Empty", u"def", 64, u"", 0},
      {u"Settings", u"NoEquals", u"def", 64, u"", 0},
      {u"Settings", u";Commented", u"def", 64, u"def", 3},
      {u"Settings", u"Tabbed", u"def", 64, u"tabs", 4},
      {u"Settings", u"Dup", u"def", 64, u"first", 5},
      {u"Settings", u"Inner", u"def", 64, u"a=b ; not a comment", 19},
      {u"Settings", u"Missing", u"def  \t", 64, u"def", 3},
      {u"Settings", u"Missing", nullptr, 64, u"", 0},
      {u"Nowhere", u"Name", u"dflt", 64, u"dflt", 4},
      {u"Other", u"KEY", u"def", 64, u"other", 5},
      {u"", u"Orphan", u"def", 64, u"def", 3},
      {u"Empty Section", u"LastLine", u"", 64, u"no newline", 10},
      // Values cut to size - 1, terminated.
      {u"Settings", u"Name", u"def", 6, u"Value", 5},
      {u"Settings", u"Name", u"def", 1, u"", 0},
      {u"Settings", u"Missing", u"default", 4, u"def", 3},
      {u"Settings", u"Name", u"def", 18, u"Value with spaces", 17},
      // Lists: each name terminated, a final NUL; when cut, size - 2 and two NULs.
      {nullptr, nullptr, u"def", 64, std::u16string(u"Settings\0Other\0List\0Empty Section\0\0", 35), 34},
      {u"List", nullptr, u"def", 64, std::u16string(u"a\0bb\0ccc\0\0", 10), 9},
      {u"List", nullptr, u"def", 10, std::u16string(u"a\0bb\0ccc\0\0", 10), 9},
      {u"List", nullptr, u"def", 9, std::u16string(u"a\0bb\0cc\0\0", 9), 7},
      {u"List", nullptr, u"def", 8, std::u16string(u"a\0bb\0c\0\0", 8), 6},
      {u"List", nullptr, u"def", 2, std::u16string(u"\0\0", 2), 0},
      {u"Empty Section", nullptr, u"def", 64, std::u16string(u"LastLine\0\0", 10), 9},
      {u"Nowhere", nullptr, u"def", 64, std::u16string(u"\0", 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app ? "app" : "(null)") + " / " + (c.key ? std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key)) : "(null)") +
                 " / size " + std::to_string(c.size));
    // The filler makes a missing terminator visible, and the four extra elements give an overrun
    // somewhere to land. With size 6, "Value" and its NUL fill elements 0 to 5, and element 6 must
    // still be '#'.
    std::vector<char16_t> buf(c.size + 4, u'#');
    DWORD r = GetPrivateProfileStringW(c.app, c.key, c.def, buf.data(), c.size, file.c_str());
    EXPECT_EQ(r, c.returned);
    bool list = !c.app || !c.key;
    // Lists hold NULs inside, so their whole expected text is compared; a value is compared with
    // one more element, its terminator. The length comes from the table and not from r, so a wrong
    // return value cannot make the comparison read outside buf.
    size_t check = list ? c.expected.size() : c.returned + 1;
    std::u16string got(buf.data(), check);
    EXPECT_EQ(got, list ? c.expected : c.expected + u'\0');
    EXPECT_EQ(buf[c.size], u'#');  // never past the buffer
  }
  // A null buffer yields 0 even though the key exists and the stated size is 10.
  EXPECT_EQ(GetPrivateProfileStringW(u"Settings", u"Name", u"d", nullptr, 10, file.c_str()), 0u);
}

TEST_F(IniTest, IntegerRules) {
  Put("sample.ini", kSample);
  std::u16string file = Win("sample.ini");
  struct Case {
    const char16_t* key;
    INT def;
    // Negative results come back as their unsigned bit pattern, -17 as 4294967279. Digits are read
    // up to the first other character, so 42abc gives 42 and 0x10 gives 0. 4294967297 is 2^32 + 1
    // and wraps to 1. Text without leading digits gives the default, and so does an empty value,
    // which the string call returns as empty instead.
    UINT expected;
  } cases[] = {
      {u"Num", 7, 42},           {u"Neg", 7, UINT(-17)}, {u"Plus", 7, 5},         {u"NotNum", 7, 7},
      {u"Sign", 7, 7},           {u"Lead", 7, 12},       {u"Hex", 7, 0},          {u"Wrap", 7, 1},
      {u"QuotedNum", 7, 33},     {u"Empty", 7, 7},       {u"Missing", -3, UINT(-3)}, {u"Name", 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key, c.key + std::char_traits<char16_t>::length(c.key)));
    EXPECT_EQ(GetPrivateProfileIntW(u"Settings", c.key, c.def, file.c_str()), c.expected);
  }
  EXPECT_EQ(GetPrivateProfileIntA("settings", "num", 0, "C:\\IniTest\\IntegerRules\\sample.ini"), 42u);
}

TEST_F(IniTest, MissingFileGivesTheDefault) {
  std::u16string file = Win("absent.ini");
  WCHAR buf[16];
  // Cleared so that the error checked below must come from the read that follows.
  SetLastError(0);
  EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"fallback", buf, 16, file.c_str()), 8u);
  EXPECT_EQ(std::u16string(buf), u"fallback");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetPrivateProfileIntW(u"S", u"K", 5, file.c_str()), 5u);
  // When section names are asked for, the default "x" is not used: the result is an empty list.
  EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, u"x", buf, 16, file.c_str()), 0u);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(IniTest, WritesKeepEveryOtherLine) {
  // The text mixes line ends, has a note after a value and ends without a line end, so a writer
  // that normalised the file would fail the byte comparison.
  const std::string original =
      "; settings of the scanner\r\n"
      "[Scan]\r\n"
      "Mode = fast   ; trailing note\r\n"
      "Depth=3\r\n"
      "\r\n"
      "[Log]\r\n"
      "Level=2\n"  // a lone LF stays a lone LF
      "Path=C:\\log";
  Put("w.ini", original);
  std::u16string file = Win("w.ini");
  // A null value deletes the key, and a null key deletes the whole section. Expected is the entire
  // file after the step, and each step starts from the result of the one before, so a step added
  // or moved changes all later texts. A new key goes before the blank line that ends its section;
  // after the unterminated Path line, a CR LF is added first. Deleting Mode takes its trailing
  // note along, since that is part of the value.
  struct Step {
    const char16_t* app;
    const char16_t* key;
    const char16_t* value;
    std::string expected;
  } steps[] = {
      {u"SCAN", u"depth", u"4",
       "; settings of the scanner\r\n[Scan]\r\nMode = fast   ; trailing note\r\nDepth=4\r\n\r\n[Log]\r\nLevel=2\nPath=C:\\log"},
      {u"Scan", u"New", u"v",
       "; settings of the scanner\r\n[Scan]\r\nMode = fast   ; trailing note\r\nDepth=4\r\nNew=v\r\n\r\n[Log]\r\nLevel=2\n"
       "Path=C:\\log"},
      {u"Log", u"Extra", u"e",
       "; settings of the scanner\r\n[Scan]\r\nMode = fast   ; trailing note\r\nDepth=4\r\nNew=v\r\n\r\n[Log]\r\nLevel=2\n"
       "Path=C:\\log\r\nExtra=e\r\n"},
      {u"Fresh", u"K", u"1",
       "; settings of the scanner\r\n[Scan]\r\nMode = fast   ; trailing note\r\nDepth=4\r\nNew=v\r\n\r\n[Log]\r\nLevel=2\n"
       "Path=C:\\log\r\nExtra=e\r\n\r\n[Fresh]\r\nK=1\r\n"},
      {u"Scan", u"mode", nullptr,
       "; settings of the scanner\r\n[Scan]\r\nDepth=4\r\nNew=v\r\n\r\n[Log]\r\nLevel=2\nPath=C:\\log\r\nExtra=e\r\n\r\n"
       "[Fresh]\r\nK=1\r\n"},
      {u"log", nullptr, nullptr, "; settings of the scanner\r\n[Scan]\r\nDepth=4\r\nNew=v\r\n\r\n[Fresh]\r\nK=1\r\n"},
      {u"Gone", u"x", nullptr, "; settings of the scanner\r\n[Scan]\r\nDepth=4\r\nNew=v\r\n\r\n[Fresh]\r\nK=1\r\n"},
      {u"Gone", nullptr, nullptr, "; settings of the scanner\r\n[Scan]\r\nDepth=4\r\nNew=v\r\n\r\n[Fresh]\r\nK=1\r\n"},
      {u"Fresh", u"K", u"  spaced  ",
       "; settings of the scanner\r\n[Scan]\r\nDepth=4\r\nNew=v\r\n\r\n[Fresh]\r\nK=  spaced  \r\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.expected);
    EXPECT_TRUE(WritePrivateProfileStringW(s.app, s.key, s.value, file.c_str()));
    EXPECT_EQ(Get("w.ini"), s.expected);
  }
  // The written value reads back trimmed.
  WCHAR buf[16];
  EXPECT_EQ(GetPrivateProfileStringW(u"Fresh", u"K", u"", buf, 16, file.c_str()), 6u);
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(host_dir_)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "w.ini");
  }
  // The loop alone would also pass on an empty folder; the count proves that w.ini is still there.
  EXPECT_EQ(entries, 1);
}

TEST_F(IniTest, WriteCreatesFileAndFailsCleanly) {
  std::u16string file = Win("new.ini");
  EXPECT_TRUE(WritePrivateProfileStringW(u"Sec", u"Key", u"Val", file.c_str()));
  // The first section of a new file gets no blank line before it, unlike a section appended to
  // existing text.
  EXPECT_EQ(Get("new.ini"), "[Sec]\r\nKey=Val\r\n");
  // Deleting from a file that does not exist does not create it.
  EXPECT_TRUE(WritePrivateProfileStringW(u"Sec", u"Key", nullptr, Win("none.ini").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Host("none.ini")));
  // A missing folder, a missing section name.
  std::u16string nodir = win_dir_ + u"\\no\\such\\dir\\x.ini";
  SetLastError(0);
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"K", u"V", nodir.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, u"K", u"V", file.c_str()));
  // The cache flush (all null, or only the file) returns FALSE and changes nothing.
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(WritePrivateProfileStringA(nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, file.c_str()));
  // The raw bytes show that none of the refused calls above, including the one with a key but no
  // section, touched the file.
  EXPECT_EQ(Get("new.ini"), "[Sec]\r\nKey=Val\r\n");
}

TEST_F(IniTest, FilesAreInTheAnsiCodePage) {
  std::string file = "C:\\IniTest\\FilesAreInTheAnsiCodePage\\cp.ini";
  // The expectations need an ANSI code page that maps 0xE9 to U+00E9 and 0x80 to U+20AC, as
  // Windows-1252 does.
  ASSERT_TRUE(WritePrivateProfileStringA("Sect", "Word", "caf\xe9", file.c_str()));
  EXPECT_EQ(Get("cp.ini"), "[Sect]\r\nWord=caf\xe9\r\n");
  WCHAR wbuf[16];
  EXPECT_EQ(GetPrivateProfileStringW(u"Sect", u"Word", u"", wbuf, 16, Wide(file).c_str()), 4u);
  EXPECT_EQ(std::u16string(wbuf), u"caf\u00e9");
  ASSERT_TRUE(WritePrivateProfileStringW(u"Sect", u"Euro", u"\u20ac5", Wide(file).c_str()));
  // The literal is split because a hex escape takes every hex digit that follows: "\x805" would be
  // read as one character.
  EXPECT_EQ(Get("cp.ini"), "[Sect]\r\nWord=caf\xe9\r\nEuro=\x80" "5\r\n");
  char abuf[8];
  EXPECT_EQ(GetPrivateProfileStringA("sect", "euro", "", abuf, sizeof abuf, file.c_str()), 2u);
  EXPECT_STREQ(abuf, "\x80" "5");
  // Size 3 leaves room for two characters and the terminator, so "caf\xe9" is cut to "ca".
  EXPECT_EQ(GetPrivateProfileStringA("sect", "word", "", abuf, 3, file.c_str()), 2u);
  EXPECT_STREQ(abuf, "ca");
  // A file with a UTF-16 byte-order mark is read as such and stays UTF-16 when written.
  std::u16string text = u"[U]\r\nName=\u0416\u4e2d\r\n";
  std::string utf16 = "\xff\xfe";
  // Low byte first, to match the FF FE mark: U+0416 becomes 16 04.
  for (char16_t c : text) {
    utf16.push_back(char(c & 0xff));
    utf16.push_back(char(c >> 8));
  }
  Put("u16.ini", utf16);
  std::u16string u16file = Win("u16.ini");
  EXPECT_EQ(GetPrivateProfileStringW(u"U", u"Name", u"", wbuf, 16, u16file.c_str()), 2u);
  EXPECT_EQ(std::u16string(wbuf), u"\u0416\u4e2d");
  ASSERT_TRUE(WritePrivateProfileStringW(u"U", u"More", u"\u4e2d", u16file.c_str()));
  std::string after = Get("u16.ini");
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.substr(0, 2), "\xff\xfe");
  EXPECT_EQ(GetPrivateProfileStringW(u"U", u"More", u"", wbuf, 16, u16file.c_str()), 1u);
}

TEST_F(IniTest, SectionsAsLines) {
  Put("s.ini", "[A]\r\nx = 1\r\n;c\r\nbare\r\ny=\"q\"\r\n[B]\r\n");
  std::u16string file = Win("s.ini");
  WCHAR buf[32];
  // Entries come back as lines: the blanks around "=" go, the comment is dropped, and "bare" stays
  // without an "=". The quotes around q remain, although reading a single value strips them. The
  // lengths are 4 + 5 + 6 = 15, with a final NUL that is not counted.
  DWORD r = GetPrivateProfileSectionW(u"a", buf, 32, file.c_str());
  EXPECT_EQ(std::u16string(buf, r + 1), std::u16string(u"x=1\0bare\0y=\"q\"\0\0", 16));
  EXPECT_EQ(r, 15u);
  // Size 6 allows 6 - 2 = 4 characters, which is exactly "x=1" and its NUL; two more NULs close
  // the cut list.
  EXPECT_EQ(GetPrivateProfileSectionW(u"a", buf, 6, file.c_str()), 4u);
  EXPECT_EQ(std::u16string(buf, 6), std::u16string(u"x=1\0\0\0", 6));
  EXPECT_EQ(GetPrivateProfileSectionW(u"B", buf, 32, file.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileSectionNamesW(buf, 32, file.c_str()), 4u);
  EXPECT_EQ(std::u16string(buf, 5), std::u16string(u"A\0B\0\0", 5));
}

TEST_F(IniTest, NameWithoutFolderIsInTheWindowsFolder) {
  // Two levels up from the test's folder is the root of the drive.
  std::string windows = host_dir_ + "/../../WINDOWS";
  std::filesystem::create_directories(windows);
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"K", u"1", u"orvik-ini-test.ini"));
  EXPECT_TRUE(std::filesystem::exists(windows + "/orvik-ini-test.ini"));
  // The full path in another letter case must reach the file just written by its bare name.
  EXPECT_EQ(GetPrivateProfileIntW(u"S", u"K", 0, u"C:\\Windows\\ORVIK-INI-TEST.INI"), 1u);
  // This file lies outside the folder that SetUp clears, so it has to be removed here.
  std::filesystem::remove(windows + "/orvik-ini-test.ini");
}

TEST_F(IniTest, ReadersNeverSeeAHalfWrittenFile) {
  std::u16string file = Win("race.ini");
  // The padding makes the file longer and stands before V, so a read of a partly written file
  // would be likely to miss V and return the default.
  std::u16string padding(4000, u'p');
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"Pad", padding.c_str(), file.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"V", u"even", file.c_str()));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) WritePrivateProfileStringW(u"S", u"V", i % 2 ? u"odd" : u"even", file.c_str());
    done = true;
  });
  int reads = 0, bad = 0;
  // The second condition guarantees at least ten reads even if the writer finishes first.
  while (!done.load() || reads < 10) {
    WCHAR buf[8];
    GetPrivateProfileStringW(u"S", u"V", u"MISSING", buf, 8, file.c_str());
    std::u16string v(buf);
    // V exists before the thread starts and only alternates between these two values, so "MISSING"
    // or a cut word means that a reader saw an intermediate state.
    if (v != u"odd" && v != u"even") ++bad;
    ++reads;
  }
  // The thread uses locals by reference and must be joined before they go. A fatal assertion
  // inside the loop would return with the thread still joinable and end the program, which is why
  // failures are counted and checked afterwards.
  writer.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
