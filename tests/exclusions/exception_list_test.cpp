// Exception lists: the record's life and stamp, the registry refresh, default folders, the
// on-demand matching rules, the engine's multi-string form and the push to the driver.
#include <atomic>
#include <fstream>
#include <thread>

#include "exclusions/exception_list.h"
#include "exclusions_fixture.h"

namespace orvik::test {
namespace {

// Drives one exception record through initialisation, registry refreshes, inserts, matching calls
// and the push to the driver, and checks the outcome by return value, by list text and by captured
// trace lines. The record starts zeroed, which is not a valid state: a test either initialises it
// or relies on the first refresh or match to do so. Values are written to the real-time key first
// and reach the record only through a refresh, while default folders come from product keys read
// at initialisation. Registry values stay in place within a test, so a later load builds on the
// earlier ones. A trace check needs the capture started just before the call it examines.
class ExceptionListTest : public ExclusionsTest {
 protected:
  void SetUp() override {
    ExclusionsTest::SetUp();
    // A zeroed record fails the stamp check, which is what lets the tests observe the first-use
    // initialisation.
    list_ = ExceptionList{};
  }
  void TearDown() override {
    // Releases the record's buffers before the base class takes its environment down. It also runs
    // on records that were never initialised or hold only a default-folder list, so the release
    // has to cope with both.
    DeinitExceptionList(&list_);
    ExclusionsTest::TearDown();
  }

  // Writes the values into the real-time key and reads them into the record.
  void Load(const std::vector<std::pair<std::u16string, std::u16string>>& strings) {
    // Only the named values are written. Others set earlier in the same test remain in the key and
    // are read again by the refresh.
    for (const auto& [name, value] : strings) RegSetString(kRtKey, name, value);
    Refresh();
  }
  // Returns void because a fatal gtest assertion leaves its function with a plain return. If the
  // open fails, only this helper ends early and the calling test goes on.
  void Refresh() {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    GetExceptionListFromReg(h, &list_);
    RegCloseKey(h);
  }
  // A server product's folder: row 1 of the product table.
  void AddProductFolder(const std::u16string& folder) {
    // Call this before the record is first initialised, since InitExceptionList is what collects
    // these folders into lpszDefaultFolders.
    RegSetString(kQuolvexKey + u"\\Kelvane File Server\\CurrentVersion", u"ProgramDirectory", folder);
  }
  // Gives a null list a text of its own, so that a comparison can tell a list never allocated from
  // an empty one.
  static std::u16string Text(LPCWSTR s) { return s ? s : u"(null)"; }
  // A literal with embedded NULs, all of it but its own terminator.
  template <size_t N>
  static std::u16string Units(const char16_t (&s)[N]) {
    // The explicit length keeps the embedded NULs, where construction from a pointer alone would
    // stop at the first: u"A\0B" has N = 4 and yields 3 units. In such literals a digit from 0 to
    // 7 right after \0 would be absorbed into the octal escape.
    return std::u16string(s, N - 1);
  }

  ExceptionList list_{};
};

TEST_F(ExceptionListTest, InitGivesEmptyListsAndAValidStamp) {
  EXPECT_FALSE(CheckExceptionListCheckSum(&list_));
  InitExceptionList(&list_);
  ASSERT_TRUE(CheckExceptionListCheckSum(&list_));
  EXPECT_EQ(Text(list_.lpszExceptionFiles), u"");
  EXPECT_EQ(Text(list_.lpszExceptionFolders), u"");
  EXPECT_EQ(Text(list_.lpszExceptionExtension), u"");
  // With no product installed the default list stays null, unlike the three customized lists,
  // which get an empty string.
  EXPECT_EQ(list_.lpszDefaultFolders, nullptr);
  EXPECT_EQ(list_.bExceptBuiltInFolder, 1u);

  StartTrace();
  // Initialising a record whose stamp is already valid is reported in the trace, and the record
  // comes out valid again.
  InitExceptionList(&list_);
  EXPECT_TRUE(Traced(
      "[DORoDAZido - InitExceptionList]. CheckExceptionListCheckSum -- already initiated -- need de-initiate."));
  EXPECT_TRUE(CheckExceptionListCheckSum(&list_));

  // A replaced buffer without a new stamp is recognised.
  LPWSTR old = list_.lpszExceptionFiles;
  // Both buffers hold an empty string, so a stamp over the text alone would still match. The
  // failed check shows that it depends on the pointer.
  list_.lpszExceptionFiles = new WCHAR[1]{};
  EXPECT_FALSE(CheckExceptionListCheckSum(&list_));
  SetExceptionListCheckSum(&list_);
  EXPECT_TRUE(CheckExceptionListCheckSum(&list_));
  // The old buffer is freed only now. Had it been freed before the new allocation, the same
  // address could have come back and the stamp would have matched. The record owns the new buffer
  // from here on.
  delete[] old;

  DeinitExceptionList(&list_);
  EXPECT_FALSE(CheckExceptionListCheckSum(&list_));
  // A zero stamp beside null pointers does not count as valid, so a released record is initialised
  // again at its next use.
  EXPECT_EQ(list_.dwCheckSum, 0u);
  EXPECT_EQ(list_.lpszExceptionFiles, nullptr);
  EXPECT_EQ(list_.lpszExceptionFolders, nullptr);
  EXPECT_EQ(list_.lpszExceptionExtension, nullptr);
  EXPECT_EQ(list_.lpszDefaultFolders, nullptr);
}

// An empty extension list must not be taken for the entry that excludes files without an
// extension. README, NAME. and the README below a dotted folder would show that mistake.
TEST_F(ExceptionListTest, FreshRecordExcludesNothing) {
  InitExceptionList(&list_);
  for (const char16_t* folder : {u"C:\\", u"C:\\TEMP\\", u"D:\\DATA\\X\\", u"C:", u"\\\\SERVER\\SHARE\\"})
    EXPECT_FALSE(IsExceptionFolder(&list_, folder)) << Utf16ToUtf8(folder);
  for (const char16_t* file : {u"C:\\A\\X.EXE", u"C:\\A\\README", u"C:\\A\\NAME.", u"C:\\A.B\\README"})
    EXPECT_FALSE(IsExceptionFile(&list_, file)) << Utf16ToUtf8(file);
}

TEST_F(ExceptionListTest, UseBeforeInitInitialisesTheRecord) {
  struct Case {
    const char* trace;
    // Receives the record to use. The refresh case ignores it, because Refresh works on the
    // fixture's record, which is the same one.
    std::function<void(ExceptionList*)> use;
  };
  const Case cases[] = {
      {"[DORoDAZido - IsExceptionFolder]. !CheckExceptionListCheckSum -- Need initiate",
       [](ExceptionList* l) { EXPECT_FALSE(IsExceptionFolder(l, u"C:\\TEMP\\")); }},
      {"[DORoDAZido - IsExceptionFile]. !CheckExceptionListCheckSum -- Need initiate",
       [](ExceptionList* l) { EXPECT_FALSE(IsExceptionFile(l, u"C:\\A\\X.EXE")); }},
      {"[DORoDAZido - InsertExceptionFolder]. !CheckExceptionListCheckSum -- Need initiate",
       [](ExceptionList* l) { InsertExceptionFolder(l, u"C:\\NEW", 0); }},
      {"[DORoDAZido - GetExceptionListFromReg]. !CheckExceptionListCheckSum -- Need initiate",
       [this](ExceptionList*) { Refresh(); }},
  };
  for (const auto& c : cases) {
    // Puts the record back into the invalid state, as the previous case has just initialised it.
    DeinitExceptionList(&list_);
    StartTrace();
    c.use(&list_);
    EXPECT_TRUE(Traced(c.trace)) << c.trace;
    EXPECT_TRUE(CheckExceptionListCheckSum(&list_)) << c.trace;
  }
  // A default-folder insert makes no check.
  DeinitExceptionList(&list_);
  // The loop has already traced this very text for an insert into the customized list, so checking
  // for its absence needs a new capture.
  StartTrace();
  // The last argument selects the list: 1 for the default folders, 0 for the customized ones. Only
  // the insert with 0 initialises and stamps the record, so here the default list gets its text
  // while the stamp stays invalid.
  InsertExceptionFolder(&list_, u"C:\\DEF", 1);
  EXPECT_FALSE(Traced("[DORoDAZido - InsertExceptionFolder]. !CheckExceptionListCheckSum -- Need initiate"));
  EXPECT_EQ(Text(list_.lpszDefaultFolders), u"C:\\DEF|");
  EXPECT_FALSE(CheckExceptionListCheckSum(&list_));
}

TEST_F(ExceptionListTest, FoldersMatchWholeComponents) {
  const std::u16string longEntry = u"C:\\" + std::u16string(258, u'L');  // 261 characters
  // Kept in a named variable because the table stores its c_str() pointer, which must stay valid
  // until the loop is done. The source is cut to 260 characters, so an entry of 261 cannot match
  // even the folder directly below it.
  const std::u16string belowLong = longEntry + u"\\";
  Load({{u"ExcludedFolder", u"C:\\TEMP|D:\\DATA\\|E|" + longEntry + u"|F:|g:\\Lower"}});
  struct Case {
    const char16_t* folder;
    bool excluded;
  };
  const Case cases[] = {
      {u"C:\\TEMP\\", true},       {u"C:\\TEMP\\SUB\\", true},  {u"C:\\TEMP", true},
      {u"c:\\temp\\", true},       {u"C:\\TEMPX\\", false},     {u"C:\\TEMP2\\", false},
      {u"C:\\TEM\\", false},       {u"D:\\DATA\\X\\", true},    {u"D:\\DATA\\", true},
      {u"D:\\DATAX\\", false},     {u"E:\\", false},            {u"E\\", false},
      {u"F:\\ANY\\WHERE\\", true}, {u"G:\\LOWER\\", true},      {u"C:\\", false},
      {belowLong.c_str(), false},
      {u"X", false},               {u"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsExceptionFolder(&list_, c.folder), c.excluded) << Utf16ToUtf8(c.folder);
  // A null folder or a null record gives the answer "not excluded".
  EXPECT_FALSE(IsExceptionFolder(&list_, nullptr));
  EXPECT_FALSE(IsExceptionFolder(nullptr, u"C:\\TEMP\\"));
}

TEST_F(ExceptionListTest, OverLongFolderIsCutToTheBuffer) {
  // A 260-character entry matches a longer folder that begins with it, since the source is
  // cut to 260 characters (and then has no room for a backslash).
  const std::u16string entry = u"C:\\" + std::u16string(256, u'D') + u"\\";  // 260
  Load({{u"ExcludedFolder", entry}});
  EXPECT_TRUE(IsExceptionFolder(&list_, (entry + u"SUB\\").c_str()));
  // This folder has 261 characters and is cut to 260, which leaves an X where the entry has its
  // closing backslash. The cut therefore does not make every long folder match.
  EXPECT_FALSE(IsExceptionFolder(&list_, (u"C:\\" + std::u16string(256, u'D') + u"X\\").c_str()));
}

TEST_F(ExceptionListTest, DefaultFoldersCountUnlessTurnedOff) {
  AddProductFolder(u"C:\\PROD");
  struct Case {
    bool setFlag;
    DWORD flag;
    bool excluded;
  };
  // A missing flag counts as on, and so does any non-zero number such as 7. Only an explicit 0
  // turns the default folders off.
  for (const Case c : {Case{false, 0, true}, Case{true, 1, true}, Case{true, 0, false}, Case{true, 7, true}}) {
    // Removes the flag of the previous case, so that the case without one really has none. The
    // placeholder value then creates the key again, without which the open in Refresh would fail.
    RegDeleteKeyTree(kRtKey);
    RegSetDword(kRtKey, u"Placeholder", 0);
    if (c.setFlag) RegSetDword(kRtKey, u"ExcludeQuolvexProduct", c.flag);
    StartTrace();
    Refresh();
    // The default list is filled whatever the flag says, as the flag acts only when a folder is
    // matched. Repeated refreshes do not add the folder a second time either.
    EXPECT_EQ(Text(list_.lpszDefaultFolders), u"C:\\PROD|");
    EXPECT_EQ(IsExceptionFolder(&list_, u"C:\\PROD\\BIN\\"), c.excluded) << c.setFlag << " " << c.flag;
    EXPECT_EQ(Traced("[Orvik] IsExceptionFolder : This folder ( C:\\PROD\\BIN\\ ) is exception folder (default folder)."),
              c.excluded);
    EXPECT_FALSE(IsExceptionFolder(&list_, u"C:\\PRODUCT\\"));
  }
  // A flag that cannot be read as 32 bits counts as 1.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  // Eight zero bytes are telling: if the first four were accepted as a number, the flag would
  // become 0. The last case left it at 7, so the expected 1 is not a leftover either.
  const BYTE eight[8] = {0};
  RegSetValueExW(h, u"ExcludeQuolvexProduct", 0, REG_BINARY, eight, sizeof eight);
  RegCloseKey(h);
  Refresh();
  EXPECT_EQ(list_.bExceptBuiltInFolder, 1u);
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\PROD\\"));
}

// The trace names both the folder asked about and the entry that matched it, which tells a
// customized match from one in the default list.
TEST_F(ExceptionListTest, CustomizedFolderTracesItsKind) {
  Load({{u"ExcludedFolder", u"C:\\TEMP"}});
  StartTrace();
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\TEMP\\SUB\\"));
  EXPECT_TRUE(Traced("[DORoDAZido - IsExceptionFolder] -- lpszSrcFolder : C:\\TEMP\\SUB\\"));
  EXPECT_TRUE(Traced("[DORoDAZido - IsExceptionFolder] -- customized lpszExceFolders : C:\\TEMP"));
  EXPECT_TRUE(Traced("[Orvik] IsExceptionFolder : This folder ( C:\\TEMP\\SUB\\ ) is exception folder (customized folder)."));
}

TEST_F(ExceptionListTest, ExtensionRules) {
  struct Case {
    const char16_t* list;
    const char16_t* path;
    bool excluded;
  };
  // Separators depend on the position. In "EXE COM" the blank belongs to the first entry, so
  // neither extension matches, while in "DOC,EXE COM" a comma has ended the first entry and the
  // blank splits EXE from COM. Wildcards are compared only over the shorter of the two lengths:
  // EXE* has 4 characters and EXE has 3, so the star is never reached and the lengths differ. The
  // entry "" stands for files without an extension.
  const Case cases[] = {
      {u".EXE, .COM", u"C:\\A\\X.exe", true},
      {u".EXE, .COM", u"C:\\A\\Y.COM", true},
      {u".EXE, .COM", u"C:\\A\\Y.DOC", false},
      {u"exe", u"C:\\A\\X.exe", false},  // only the file's extension is upper-cased
      {u"exe", u"C:\\A\\X.EXE", false},
      {u"EXE COM", u"C:\\A\\X.EXE", false},  // blank separates only after the first entry
      {u"EXE COM", u"C:\\A\\X.COM", false},
      {u"EXE; COM", u"C:\\A\\X.EXE", true},
      {u"EXE; COM", u"C:\\A\\X.COM", true},
      {u"DOC,EXE COM", u"C:\\A\\X.COM", true},
      {u"*", u"C:\\A\\X.EXE", true},
      {u"*", u"C:\\A\\X.Y", true},
      {u"*", u"C:\\A\\README", false},
      {u"E*", u"C:\\A\\X.EXE", true},
      {u"E*", u"C:\\A\\X.E", false},  // the * is not reached within min(e, x)
      {u"EXE*", u"C:\\A\\X.EXE", false},
      {u"EX?", u"C:\\A\\X.EXE", true},
      {u"EX?", u"C:\\A\\X.EX", false},
      {u"E?E", u"C:\\A\\X.EXE", true},
      {u"E?E", u"C:\\A\\X.EEE", true},
      {u"E?E", u"C:\\A\\X.EX", false},
      {u"TXT", u"C:\\A\\X.TAR.TXT", true},  // the last dot decides
      {u"TAR", u"C:\\A\\X.TAR.TXT", false},
      {u"\"\"", u"C:\\A\\README", true},
      {u"DOC,\"\",EXE", u"C:\\A.B\\README", true},  // a dot before the last backslash
      {u"\"\"", u"C:\\A\\NAME.", true},             // a trailing dot counts as no extension
      {u"\"\"", u"C:\\A\\NAME.TXT", false},
      {u"EXE", u"C:\\A\\README", false},
      {u"ADS_ON,EXE", u"C:\\A\\X.EXE", true},
      {u"ADS_ON", u"C:\\A\\X.ADS_ON", true},
  };
  for (const auto& c : cases) {
    // Each list in the table is non-empty and so replaces the one before. An empty list would
    // leave the previous case's entries in force.
    Load({{u"ExcludedExt", c.list}});
    EXPECT_EQ(IsExceptionFile(&list_, c.path), c.excluded) << Utf16ToUtf8(c.list) << " / " << Utf16ToUtf8(c.path);
  }
  Load({{u"ExcludedExt", u"EXE"}});
  StartTrace();
  // The trace shows the path with its lower-case extension, so the upper-casing for the comparison
  // does not alter the caller's text.
  EXPECT_TRUE(IsExceptionFile(&list_, u"C:\\A\\X.exe"));
  EXPECT_TRUE(Traced("IsExceptionFile : This file ( C:\\A\\X.exe ) with exception extension."));
}

TEST_F(ExceptionListTest, FileEntriesByFullPathOrBaseName) {
  // An entry with a path is compared with the whole path, one without a path with the base name
  // alone. B.DOC in another folder therefore stays unexcluded, although C.TXT is excluded in any
  // folder.
  Load({{u"ExcludedFile", u"C:\\A\\B.DOC|C.TXT"}});
  struct Case {
    const char16_t* path;
    bool excluded;
    // Null where no match is expected, in which case the trace is not examined.
    const char* trace;
  };
  const Case cases[] = {
      {u"c:\\a\\b.doc", true, "IsExceptionFile : This file ( c:\\a\\b.doc ) with exception full name."},
      {u"D:\\ANY\\c.txt", true, "IsExceptionFile : This file ( D:\\ANY\\c.txt ) with exception base name."},
      {u"D:\\ANY\\B.DOC", false, nullptr},
      {u"C:\\A\\SUB\\B.DOC", false, nullptr},
      {u"C:\\A\\C.TXT.BAK", false, nullptr},
      {u"C.TXT", false, nullptr},  // no backslash: neither list is consulted
      {u"C:C.TXT", false, nullptr},
  };
  for (const auto& c : cases) {
    StartTrace();
    EXPECT_EQ(IsExceptionFile(&list_, c.path), c.excluded) << Utf16ToUtf8(c.path);
    if (c.trace) {
      EXPECT_TRUE(Traced(c.trace)) << c.trace;
    }
  }
  // Even the extension list * does not apply to a name without a backslash. The file list from the
  // first load is still in the registry, but holds no X.EXE.
  Load({{u"ExcludedExt", u"*"}});
  EXPECT_FALSE(IsExceptionFile(&list_, u"X.EXE"));
  EXPECT_FALSE(IsExceptionFile(&list_, nullptr));
}

TEST_F(ExceptionListTest, EmptyOrMissingValuesKeepTheOldList) {
  Load({{u"ExcludedFolder", u"C:\\OLD"}, {u"ExcludedFile", u"A.TXT"}, {u"ExcludedExt", u"EXE"}});
  // Only the folder value is emptied here, and the file and extension values are read again as
  // they were.
  Load({{u"ExcludedFolder", u""}});
  EXPECT_EQ(Text(list_.lpszExceptionFolders), u"C:\\OLD");
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\OLD\\"));
  // An empty value of size 0 too.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  // Covers the two remaining ways of having no text: a value that exists with no data at all, and
  // below it one that is deleted.
  RegSetValueExW(h, u"ExcludedFile", 0, REG_SZ, nullptr, 0);
  RegDeleteValueW(h, u"ExcludedExt");
  RegCloseKey(h);
  Refresh();
  EXPECT_EQ(Text(list_.lpszExceptionFiles), u"A.TXT");
  EXPECT_EQ(Text(list_.lpszExceptionExtension), u"EXE");
  // A non-empty value replaces the old list as a whole and is not merged with it, so C:\OLD stops
  // matching.
  Load({{u"ExcludedFolder", u"C:\\NEW"}});
  EXPECT_FALSE(IsExceptionFolder(&list_, u"C:\\OLD\\"));
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\NEW\\"));
}

TEST_F(ExceptionListTest, ValueWithoutTerminatorReadsAsText) {
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  // Six units and no closing NUL, so the reader has to end the string itself. The value is stored
  // as binary and still accepted, which shows that the registry type does not matter here.
  const char16_t raw[] = {u'C', u':', u'\\', u'R', u'A', u'W'};
  RegSetValueExW(h, u"ExcludedFolder", 0, REG_BINARY, reinterpret_cast<const BYTE*>(raw), sizeof raw);
  // Three bytes make one full unit, X, and half of another. The missing high byte has to read as
  // zero, which gives Y and the text XY.
  const BYTE odd[] = {'X', 0, 'Y'};  // an odd length
  RegSetValueExW(h, u"ExcludedFile", 0, REG_SZ, odd, sizeof odd);
  RegCloseKey(h);
  Refresh();
  EXPECT_EQ(Text(list_.lpszExceptionFolders), u"C:\\RAW");
  EXPECT_EQ(Text(list_.lpszExceptionFiles), std::u16string(u"X") + char16_t(u'Y'));
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\RAW\\"));
}

TEST_F(ExceptionListTest, RefreshTracesTheListsCut) {
  const std::u16string longList = std::u16string(300, u'F');
  // Written before the load, so that the refresh picks it up and the trace reports the flag as 0
  // rather than its default of 1.
  RegSetDword(kRtKey, u"ExcludeQuolvexProduct", 0);
  StartTrace();
  Load({{u"ExcludedFolder", u"C:\\TEMP"}, {u"ExcludedFile", longList}, {u"ExcludedExt", u"EXE"}});
  const auto t = TraceTexts();
  const int begin = TraceIndex(">> DORoDAZido - GetExceptionListFromReg. -- Begin");
  ASSERT_GE(begin, 0);
  // The stamp is cast to a signed number because the trace prints it that way. The search starts
  // at the begin line, so that a stamp traced earlier is not picked up.
  const int stamp = TraceIndex("[DORoDAZido - GetExceptionListFromReg] SetExceptionListCheckSum = " +
                               std::to_string(static_cast<int>(list_.dwCheckSum)), begin);
  ASSERT_GT(stamp, begin);
  // Everything after the stamp line is compared as one list, so an additional, missing or
  // reordered trace line fails the test.
  const std::vector<std::string> tail(t.begin() + stamp + 1, t.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      ">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionFolders [C:\\TEMP]",
                      ">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionFiles [" + std::string(260, 'F') + "]",
                      ">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionExtension [EXE]",
                      ">>DORoDAZido -  GetExceptionListFromReg. -- bExceptBuiltInFolder [0]",
                      ">>DORoDAZido -  GetExceptionListFromReg. -- End",
                  }));
  // The cut to 260 characters affects the trace only. The record keeps all 300.
  EXPECT_EQ(Text(list_.lpszExceptionFiles), longList);
}

TEST_F(ExceptionListTest, InsertsGoInFrontNewestFirst) {
  InitExceptionList(&list_);
  InsertExceptionFolder(&list_, u"A", 1);
  InsertExceptionFolder(&list_, u"B", 1);
  // Each insert puts the entry and a bar before the existing text: A gives "A|", then B gives
  // "B|A|".
  EXPECT_EQ(Text(list_.lpszDefaultFolders), u"B|A|");
  StartTrace();
  InsertExceptionFolder(&list_, u"C:\\ONE", 0);
  InsertExceptionFolder(&list_, u"C:\\TWO", 0);
  EXPECT_EQ(Text(list_.lpszExceptionFolders), u"C:\\TWO|C:\\ONE|");
  // Inserting replaces the buffer, so the record has to be stamped again. Otherwise the next use
  // would find it invalid and initialise it.
  EXPECT_TRUE(CheckExceptionListCheckSum(&list_));
  EXPECT_TRUE(Traced("[DORoDAZido - InsertExceptionFolder] SetExceptionListCheckSum = " +
                     std::to_string(static_cast<int>(list_.dwCheckSum))));
  // A null folder or a null record leaves the list as it was.
  InsertExceptionFolder(&list_, nullptr, 0);
  InsertExceptionFolder(nullptr, u"X", 0);
  EXPECT_EQ(Text(list_.lpszExceptionFolders), u"C:\\TWO|C:\\ONE|");
}

TEST_F(ExceptionListTest, FormatEngineStringJoinsBothLists) {
  // The array is larger than the capacity passed below and is filled with # so that a write beyond
  // that capacity shows up.
  WCHAR out[16];
  std::fill(std::begin(out), std::end(out), u'#');
  // Each bar becomes a NUL and two more NULs close the result. The two lists have 4 and 2
  // characters, so 4 + 2 + 2 = 8 units are needed, exactly the capacity given, and the # at index
  // 8 must survive.
  ASSERT_TRUE(FormatEngineString(u"A|B|", out, 8, u"C|"));
  EXPECT_EQ(std::u16string(out, 9), Units(u"A\0B\0C\0\0\0#"));

  std::fill(std::begin(out), std::end(out), u'#');
  ASSERT_TRUE(FormatEngineString(u"X|Y", out, 16, nullptr));
  EXPECT_EQ(std::u16string(out, 6), Units(u"X\0Y\0\0#"));

  // A first list without a closing bar stays apart from the second.
  std::fill(std::begin(out), std::end(out), u'#');
  // The missing bar is supplied between the lists and counts towards the size: 3 + 1 + 2 + 2 = 8
  // units, so a capacity of 7 is refused. Without it, B and C would run together as one entry.
  ASSERT_TRUE(FormatEngineString(u"A|B", out, 8, u"C|"));
  EXPECT_EQ(std::u16string(out, 9), Units(u"A\0B\0C\0\0\0#"));
  EXPECT_FALSE(FormatEngineString(u"A|B", out, 7, u"C|"));

  // Two null lists are valid input and give an empty result.
  ASSERT_TRUE(FormatEngineString(nullptr, out, 16, nullptr));
  EXPECT_EQ(out[0], 0);

  StartTrace();
  EXPECT_FALSE(FormatEngineString(u"A|B|", out, 7, u"C|"));
  EXPECT_TRUE(Traced(">> FormatEngineString. -- IsBadWritePtr"));
  EXPECT_FALSE(FormatEngineString(u"A", nullptr, 16, nullptr));
}

TEST_F(ExceptionListTest, ServerProductsGiveDefaultFolders) {
  const std::u16string q = kQuolvexKey + u"\\";
  RegSetString(q + u"Kelvane File Server\\CurrentVersion", u"ProgramDirectory", u"C:\\P1");
  RegSetString(q + u"Mirrowen Gateway\\CurrentVersion", u"IniDir", u"C:\\INI");
  RegSetString(q + u"Mirrowen Gateway\\CurrentVersion", u"DataDir", u"");  // empty adds nothing
  RegSetString(q + u"Mirrowen Gateway\\CurrentVersion", u"AppDir", u"C:\\APP");
  RegSetString(q + u"Pellis Mail Server", u"Program Directory", u"C:\\P4");
  RegSetString(q + u"Ovrand Messaging\\RealTimeScan\\IMCScan\\ScanOption\\Advance", u"QuarantineFolder", u"C:\\Q10");
  RegSetString(q + u"Ovrand Messaging\\QuarantineManager", u"QMDir", u"C:\\QM");
  RegSetString(q + u"Quennet Content Gateway\\CurrentVersion", u"FTCFArchiveDir", u"C:\\FTCF");
  RegSetString(q + u"Quennet Content Gateway\\CurrentVersion", u"HomeDir", u"C:\\HOME");
  StartTrace();
  InitExceptionList(&list_);
  // Read from right to left, this is the order of insertion, as each folder goes in front. That
  // order comes from the product table, not from the writes above: HomeDir was written after
  // FTCFArchiveDir but inserted before it.
  const std::u16string want = u"C:\\FTCF|C:\\HOME|C:\\QM|C:\\Q10|C:\\P4|C:\\APP|C:\\INI|C:\\P1|";
  EXPECT_EQ(Text(list_.lpszDefaultFolders), want);
  EXPECT_TRUE(Traced("[Orvik] : Get quolvex product's folders = " + Utf16ToUtf8(want)));
  EXPECT_TRUE(Traced("[Orvik] : [ExcludeDatabaseFolder] The Vantora client is not installed on an Vantora server"));
  EXPECT_TRUE(IsExceptionFolder(&list_, u"C:\\QM\\X\\"));
  EXPECT_FALSE(IsExceptionFolder(&list_, u"C:\\DATA\\"));
}

TEST_F(ExceptionListTest, ManagementServerDatabaseFolder) {
  const std::u16string info = kQuolvexKey + u"\\Vantora\\service\\Information";
  WCHAR out[261] = {};
  StartTrace();
  EXPECT_FALSE(GetServerDatabaseFolder(out, 261));
  EXPECT_TRUE(Traced("RegOpenKeyEx Software\\Quolvex\\Vantora\\service\\Information failed. err = 2"));

  // Creates the key without the install path, so the open succeeds and the failure moves on to the
  // value query.
  RegSetDword(info, u"Other", 1);
  StartTrace();
  EXPECT_FALSE(GetServerDatabaseFolder(out, 261));
  EXPECT_TRUE(Traced("RegQueryValueEx \"Local_Path\" failed. err = 2"));

  // A longer install path than 260 bytes fails too.
  RegSetString(info, u"Local_Path", u"C:\\" + std::u16string(140, u'V') + u"\\");
  // The path has 3 + 140 + 1 = 144 characters, which would fit if the limit counted characters. In
  // UTF-16 they take 288 bytes, more than 260.
  EXPECT_FALSE(GetServerDatabaseFolder(out, 261));

  RegSetString(info, u"Local_Path", u"C:\\VNCE\\");
  StartTrace();
  ASSERT_TRUE(GetServerDatabaseFolder(out, 261));
  EXPECT_EQ(Text(out), u"C:\\VNCE\\httpdb");
  EXPECT_TRUE(Traced("VNCE Install Path = C:\\VNCE\\"));
  EXPECT_TRUE(Traced("HTTPDB Path = C:\\VNCE\\httpdb"));

  std::filesystem::create_directories(Host(u"C:\\VNCE\\"));
  {
    // The enclosing block closes the stream, so the text is on disk before the lookup reads it.
    // The DB_PATH entry then takes precedence over the httpdb folder below the install path.
    std::ofstream f(Host(u"C:\\VNCE\\vtascan.ini"));
    f << "[INI_DBFILE_SECTION]\r\nDB_PATH=D:\\DB\\HTTPDB\r\n";
  }
  ASSERT_TRUE(GetServerDatabaseFolder(out, 261));
  EXPECT_EQ(Text(out), u"D:\\DB\\HTTPDB");
  // A buffer that is too small still succeeds, with the path cut to fit: 5 units hold the 4
  // characters D:\D and the terminator.
  WCHAR small[5] = {};
  ASSERT_TRUE(GetServerDatabaseFolder(small, 5));
  EXPECT_EQ(Text(small), u"D:\\D");

  // Default folder unless ExcludeDatabaseFolder is 0.
  struct Case {
    bool set;
    DWORD value;
    bool included;
    const char* trace;
  };
  for (const Case c : {Case{false, 0, true, "[Orvik] : [ExcludeDatabaseFolder] Include the folder of Vantora database to exception folder"},
                       Case{true, 2, true, "[Orvik] : [ExcludeDatabaseFolder] Include the folder of Vantora database to exception folder"},
                       Case{true, 0, false, "[Orvik] : [ExcludeDatabaseFolder] Do not include the folder of Vantora database to exception folder"}}) {
    RegDeleteKeyTree(kRtKey);
    RegSetDword(kRtKey, u"Placeholder", 0);
    if (c.set) RegSetDword(kRtKey, u"ExcludeDatabaseFolder", c.value);
    StartTrace();
    // From the second case on the record is already valid, and initialising it again must drop the
    // old default list. Otherwise the last case would still show the database folder instead of a
    // null list.
    InitExceptionList(&list_);
    EXPECT_TRUE(Traced(c.trace)) << c.trace;
    EXPECT_EQ(Text(list_.lpszDefaultFolders), c.included ? u"D:\\DB\\HTTPDB|" : u"(null)");
    EXPECT_EQ(IsExceptionFolder(&list_, u"D:\\DB\\HTTPDB\\LOGS\\"), c.included);
  }
}

TEST_F(ExceptionListTest, PushSendsFilesFoldersAndExtensions) {
  OpenChannel();
  AddProductFolder(u"C:\\NoProd");
  // None of these paths exists, so no short form can be found and the second slot of each entry is
  // empty. That keeps the expected bytes independent of the file system.
  Load({{u"ExcludedFile", u"C:\\NoA.DOC|NoB.TXT"}, {u"ExcludedFolder", u"C:\\NoTemp|D:\\NoData"}, {u"ExcludedExt", u"EXE;COM"}});
  ASSERT_TRUE(PushExceptionListToEngine(&list_));
  // Requires exactly one request of the function. If there is none, an empty call is returned, so
  // that the comparison fails instead of indexing an empty list.
  auto only = [](DWORD fn) {
    auto calls = fake().CallsOf(fn);
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? FakeCall{} : calls[0];
  };
  // Packed path lists: each entry, its short form (none for a missing path), a closing NUL.
  EXPECT_EQ(only(IOT_FN_SET_EXCEPTION_FILE_LIST).InputUnits(),
            Units(u"C:\\NoA.DOC\0\0NoB.TXT\0\0\0"));
  EXPECT_EQ(only(IOT_FN_SET_EXCEPTION_FOLDER_LIST).InputUnits(),
            Units(u"C:\\NoTemp\0\0D:\\NoData\0\0C:\\NoProd\0\0\0"));
  // The extensions travel as plain text just as they stand in the registry, while the two path
  // lists are packed.
  EXPECT_EQ(only(IOT_FN_SET_EXCEPTION_EXTENSION).InputText(), u"EXE;COM");

  // Without the default folders, only the customized ones.
  RegSetDword(kRtKey, u"ExcludeQuolvexProduct", 0);
  // The push works from the record, so the changed flag has no effect until a refresh has read it.
  // The earlier calls are cleared next, since the helper accepts only one per function.
  Refresh();
  fake().ClearCalls();
  ASSERT_TRUE(PushExceptionListToEngine(&list_));
  EXPECT_EQ(only(IOT_FN_SET_EXCEPTION_FOLDER_LIST).InputUnits(),
            Units(u"C:\\NoTemp\0\0D:\\NoData\0\0\0"));

  // A failing operation makes the push fail, the others are still sent.
  fake().ClearCalls();
  fake().FailCall(IOT_FN_SET_EXCEPTION_FILE_LIST, STATUS_ACCESS_DENIED);
  EXPECT_FALSE(PushExceptionListToEngine(&list_));
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_EXCEPTION_FOLDER_LIST), 1u);
  EXPECT_EQ(fake().CountOf(IOT_FN_SET_EXCEPTION_EXTENSION), 1u);
}

TEST_F(ExceptionListTest, RefreshAndMatchingOnOtherThreadsShareTheRecordSafely) {
  // Loads the record before any thread starts. The entries checked by the matchers are in the
  // registry values, so each refresh brings them back and every answer stays the same throughout.
  Load({{u"ExcludedFolder", u"C:\\TEMP|D:\\DATA"}, {u"ExcludedFile", u"A.TXT"}, {u"ExcludedExt", u"EXE"}});
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> matchers;
  for (int i = 0; i < 3; ++i)
    matchers.emplace_back([&] {
      while (!stop) {
        if (!IsExceptionFolder(&list_, u"C:\\TEMP\\X\\")) ++wrong;
        if (!IsExceptionFile(&list_, u"C:\\B\\A.TXT")) ++wrong;
        // The one check that expects no match. It would catch a matcher reading a half-replaced
        // list as a match.
        if (IsExceptionFile(&list_, u"C:\\B\\A.DOC")) ++wrong;
      }
    });
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  for (int i = 0; i < 200; ++i) {
    GetExceptionListFromReg(h, &list_);
    // The next refresh replaces the folder list and drops this entry again, so the list changes in
    // content and length all the time without growing from round to round.
    InsertExceptionFolder(&list_, u"E:\\MORE", 0);
  }
  RegCloseKey(h);
  // The matchers loop until this is set, so it has to come before the joins. The joins in turn
  // come before the fixture releases the record that the threads read.
  stop = true;
  for (auto& t : matchers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik::test
