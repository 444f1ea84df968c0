// The spyware exception list: names extracted from pattern files (written by the pattern
// library from mkptn sources) through zuvi32.dll, the stored default negative list, the
// pattern-change test, and the list that reaches the driver.
#include <filesystem>
#include <sstream>

#include "exclusions/spyware_list.h"
#include "exclusions_fixture.h"
#include "ptn.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

// One signature of a generated pattern. The flag picks the type word in the source, so {"APP_One"}
// is written as Spyware and {"EICAR_Test", false} as Virus.
struct Sig {
  std::string name;
  bool spyware = true;
};

class SpywareListTest : public ExclusionsTest {
 protected:
  void SetUp() override {
    ExclusionsTest::SetUp();
    InstallDll();
  }

  // The error_code overload turns a failed copy into a test failure with its message instead of an
  // exception. RemoveDll needs no such care, since removing an absent file is no error.
  void InstallDll() {
    std::error_code ec;
    fs::copy_file(BuildOut() + "/zuvi32.dll", Host(ProgramFolder() + u"zuvi32.dll"), fs::copy_options::overwrite_existing,
                  ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  void RemoveDll() { fs::remove(Host(ProgramFolder() + u"zuvi32.dll")); }

  // A pattern file of the program folder built from an mkptn source.
  void WritePattern(bool spywareFamily, int number, const std::vector<Sig>& sigs) {
    // Both type lines go into either family's source, so a virus pattern can also carry a spyware
    // signature, as WriteDefaultPatterns needs.
    std::ostringstream src;
    src << "pattern " << (spywareFamily ? "spyware" : "virus") << "\nnumber " << number << "\n"
        << "type Virus clean delete\ntype Spyware move delete\n";
    int n = 0;
    for (const auto& s : sigs) {
      char hex[32];
      // The running number and the low byte of the pattern number keep the byte strings distinct
      // even when a name repeats. The first signature of pattern 201 becomes 5a5649, 00000001, c9.
      std::snprintf(hex, sizeof hex, "5a5649%08x%02x", ++n, number & 0xFF);
      src << "signature " << s.name << " " << (s.spyware ? "Spyware" : "Virus") << " " << hex << "\n";
    }
    orvik::ptn::Pattern p;
    std::string error;
    // A fatal assertion here leaves only this helper. The calling test records the failure but
    // runs on, so later mismatches may merely follow from a pattern that was not written.
    ASSERT_TRUE(orvik::ptn::ParseSource(src.str(), &p, &error)) << error;
    const std::string file = orvik::ptn::FileName(p.family, number);
    ASSERT_TRUE(orvik::ptn::WriteFile(Host(ProgramFolder()) + "/" + file, p, &error)) << error;
  }
  // The usual pair: a virus pattern with one virus and one spyware name, a spyware pattern.
  void WriteDefaultPatterns(const std::vector<Sig>& spyware) {
    WritePattern(false, 101, {{"EICAR_Test", false}, {"APP_InVirusPtn", true}});
    WritePattern(true, 201, spyware);
  }
  // The file names are fixed to numbers 101 and 201, so WriteDefaultPatterns has to run first. The
  // call must succeed even where no name matches; an empty list is a result, not a failure.
  std::string Names(const char* categories, DWORD* count = nullptr) {
    std::string names;
    DWORD n = 0;
    const std::string dir = ProgramFolderA();
    EXPECT_TRUE(GetSpywareListFromZuviPtn((dir + "eng$ptn.101").c_str(), (dir + "qxaptn.201").c_str(), categories,
                                          &names, &n));
    if (count) *count = n;
    return names;
  }
  // Reads the stored list directly from the registry. The two bracketed texts keep an absent key
  // and an absent value apart from a value stored as an empty string.
  static std::u16string AllSupport() {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpyKey.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"(no key)";
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h, u"DefaultNegativeAllSupportList", nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      RegCloseKey(h);
      return u"(missing)";
    }
    // The size is in bytes, and one extra zero unit guarantees a terminator whatever was stored.
    // "OLD," takes 10 bytes with its NUL, giving 6 units here and 4 after the resize below.
    std::u16string v(size / 2 + 1, 0);
    RegQueryValueExW(h, u"DefaultNegativeAllSupportList", nullptr, &type, reinterpret_cast<LPBYTE>(v.data()), &size);
    RegCloseKey(h);
    v.resize(std::char_traits<char16_t>::length(v.c_str()));
    return v;
  }
};

TEST_F(SpywareListTest, CategoriesChooseTheNames) {
  // Of the seven signatures in the two patterns, EICAR_Test and APP_NotSpy are not spyware and the
  // second APP_One is a duplicate, which leaves the four names that (ALL) yields.
  WriteDefaultPatterns({{"APP_One"}, {"APP_Two"}, {"ADW_Three"}, {"APP_NotSpy", false}, {"APP_One"}});
  struct Case {
    const char* categories;
    std::string names;
    DWORD count;
  };
  // Names come in pattern order, virus pattern first, whatever the order of the categories. An
  // empty piece, as in "ADW,,APP", matches nothing rather than everything, and "APP_T" shows that
  // a category is a plain prefix, not a whole word before the underscore.
  const Case cases[] = {
      {"APP", "APP_InVirusPtn,APP_One,APP_Two,", 3},
      {"(ALL)", "APP_InVirusPtn,APP_One,APP_Two,ADW_Three,", 4},
      {"APP,ADW", "APP_InVirusPtn,APP_One,APP_Two,ADW_Three,", 4},
      {"ADW,,APP", "APP_InVirusPtn,APP_One,APP_Two,ADW_Three,", 4},
      {"APP_T", "APP_Two,", 1},
      {"app", "", 0},  // prefixes are case-sensitive
      {"(all)", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    DWORD count = 99;
    EXPECT_EQ(Names(c.categories, &count), c.names) << c.categories;
    EXPECT_EQ(count, c.count) << c.categories;
  }
}

TEST_F(SpywareListTest, OnlySixteenPrefixesCount) {
  WriteDefaultPatterns({{"P17_Name"}, {"P16_Name"}});
  std::string cats;
  // Builds "P01,P02,...,P17". The padding matters: an unpadded "P1" would be a prefix of both
  // P16_Name and P17_Name, and the seventeenth entry could no longer be seen to be ignored.
  for (int i = 1; i <= 17; ++i) cats += (i > 1 ? "," : "") + std::string(i < 10 ? "P0" : "P") + std::to_string(i);
  EXPECT_EQ(Names(cats.c_str()), "P16_Name,");
}

TEST_F(SpywareListTest, PrefixModeStopsAt1024AllModeDoesNot) {
  std::vector<Sig> many;
  for (int i = 0; i < 2000; ++i) many.push_back({"APP_" + std::to_string(i)});
  WriteDefaultPatterns(many);
  DWORD count = 0;
  std::string names = Names("APP", &count);
  EXPECT_EQ(count, 1024u);
  // APP_InVirusPtn takes the first of the 1024 places, so the spyware pattern fills the other 1023
  // with APP_0 to APP_1022.
  std::string want = "APP_InVirusPtn,";
  for (int i = 0; i < 1023; ++i) want += "APP_" + std::to_string(i) + ",";
  EXPECT_EQ(names, want);
  Names("(ALL)", &count);
  // The one spyware name of the virus pattern plus the 2000 generated ones; EICAR_Test is not
  // counted.
  EXPECT_EQ(count, 2001u);
}

TEST_F(SpywareListTest, MissingDllOrPatternsLeaveTheStoredList) {
  // Each stage below supplies what the previous one lacked, so the dump gets one step further
  // before it fails. "OLD," has to survive each time, because a failed extraction must not wipe a
  // usable list.
  CSpywareCleanSetting store;
  store.put_DefltNegativeAllSupportList(u"OLD,");
  store.put_DefltNegativeCategory(u"APP");

  // No spyware pattern.
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] GetSpywarePatternName fail"));
  EXPECT_EQ(AllSupport(), u"OLD,");

  // No virus pattern.
  WritePattern(true, 201, {{"APP_One"}});
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] ZVGetLastPattern() fail"));
  EXPECT_EQ(AllSupport(), u"OLD,");

  // No DLL.
  WritePattern(false, 101, {{"EICAR_Test", false}});
  // Both patterns exist by now, so the failure can only come from the extraction step.
  RemoveDll();
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] GetSpywareListFromZuviPtn():fail."));
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] function exit."));
  EXPECT_EQ(AllSupport(), u"OLD,");
  // The outputs start with junk to prove that a failed call clears them rather than leaving the
  // caller's old values.
  std::string names = "x";
  DWORD count = 5;
  EXPECT_FALSE(GetSpywareListFromZuviPtn("C:\\a", "C:\\b", "APP", &names, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(names, "");

  // A library without the engine's exports under the DLL's name.
  std::filesystem::copy_file(BuildOut() + "/VtaDog.dll", Host(ProgramFolder() + u"zuvi32.dll"),
                             std::filesystem::copy_options::overwrite_existing);
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] GetSpywareListFromZuviPtn():fail."));
  EXPECT_EQ(AllSupport(), u"OLD,");
}

TEST_F(SpywareListTest, DumpWritesTheNamesOfTheNewestPatterns) {
  // The older patterns hold names that would pass the APP category, so choosing either by mistake
  // would show up in the list. EICAR_Test adds nothing because it is no spyware, and ADW_Three
  // falls to the category.
  WritePattern(false, 100, {{"APP_OldVirusPtn", true}});
  WritePattern(false, 101, {{"EICAR_Test", false}});
  WritePattern(true, 200, {{"APP_Old"}});
  WritePattern(true, 201, {{"APP_One"}, {"APP_Two"}, {"ADW_Three"}});
  CSpywareCleanSetting store;
  store.put_DefltNegativeCategory(u"APP");
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_EQ(AllSupport(), u"APP_One,APP_Two,");
  const std::string dir = ProgramFolderA();
  // The whole trace is compared, so the order counts too: the category is read first, then the
  // spyware pattern is looked up, then the virus pattern.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{
                              "[DumpSpywareDefltNegativList] szSpywareType=(APP),len=(3)",
                              "[DumpSpywareDefltNegativList] spyeare pattern file: " + dir + "qxaptn.201",
                              "[DumpSpywareDefltNegativList] zuvi pattern file: " + dir + "eng$ptn.101",
                              "[DumpSpywareDefltNegativList] GetSpywareListFromZuviPtn():succeed.",
                              "[DumpSpywareDefltNegativList] function exit.",
                          }));

  // Without a category the list is written empty.
  RegDeleteKeyTree(kSpyKey);
  // The old text is put back after the key was deleted, so an empty result proves that the dump
  // overwrote it. An untouched value would read "OLD,", an absent one "(missing)".
  store.put_DefltNegativeAllSupportList(u"OLD,");
  StartTrace();
  DumpSpywareDefltNegativList();
  EXPECT_TRUE(Traced("[DumpSpywareDefltNegativList] szSpywareType=(),len=(0)"));
  EXPECT_EQ(AllSupport(), u"");
}

TEST_F(SpywareListTest, InitWritesOnlyMissingDefaults) {
  StartTrace();
  InitSpywareDefltNegativList();
  std::u16string t;
  ASSERT_TRUE(RegGetString(kSpyKey, u"DefaultNegativeCategory", &t));
  EXPECT_EQ(t, u"APP");
  DWORD v = 0;
  ASSERT_TRUE(RegGetDword(kSpyKey, u"DefaultNegativeInclusionList", &v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"==>[InitSpywareDefltNegativList] ",
                                                    "[InitSpywareDefltNegativList] put_EnableCriticExclusionFlag(true)",
                                                    "<==[InitSpywareDefltNegativList] "}));

  // An empty category and a zero flag are still present values. Initialisation goes by presence,
  // not content, so a setting that was deliberately emptied or switched off survives it.
  RegSetString(kSpyKey, u"DefaultNegativeCategory", u"");
  RegSetDword(kSpyKey, u"DefaultNegativeInclusionList", 0);
  StartTrace();
  InitSpywareDefltNegativList();
  ASSERT_TRUE(RegGetString(kSpyKey, u"DefaultNegativeCategory", &t));
  EXPECT_EQ(t, u"");
  ASSERT_TRUE(RegGetDword(kSpyKey, u"DefaultNegativeInclusionList", &v));
  EXPECT_EQ(v, 0u);
  // StartTrace dropped the lines of the first run, so this sees only the second one, which had
  // nothing to write.
  EXPECT_FALSE(Traced("[InitSpywareDefltNegativList] put_EnableCriticExclusionFlag(true)"));
}

TEST_F(SpywareListTest, PatternChangeAgainstTheRecordedNumber) {
  const std::u16string misc = std::u16string(kProductKey) + u"\\Misc.";
  struct Case {
    bool pattern;
    bool recorded;
    DWORD value;
    bool changed;
  };
  // Only a pattern whose number equals the recorded one counts as unchanged. Without a pattern the
  // answer is true even when nothing is recorded and both numbers trace as 0, so a bare comparison
  // of the two would not be enough.
  for (const Case c : {Case{false, false, 0, true}, Case{false, true, 201, true}, Case{true, false, 0, true},
                       Case{true, true, 0, true}, Case{true, true, 200, true}, Case{true, true, 201, false}}) {
    fs::remove(Host(ProgramFolder() + u"qxaptn.201"));
    if (c.pattern) WritePattern(true, 201, {{"APP_One"}});
    RegDeleteKeyTree(misc);
    // Keeps the key in existence, so the rows without a recorded number test a missing value, not
    // a missing key.
    RegSetDword(misc, u"Placeholder", 0);
    if (c.recorded) RegSetDword(misc, u"SpyPatternVer", c.value);
    StartTrace();
    EXPECT_EQ(IsSpywarePatternChange(), c.changed) << c.pattern << c.recorded << c.value;
    EXPECT_TRUE(Traced("[IsSpywarePatternChange]SpyPtn=(" + std::to_string(c.pattern ? 201 : 0) + ") "));
    EXPECT_TRUE(Traced("[IsSpywarePatternChange]dwValue=(" + std::to_string(c.value) + ") "));
  }
}

TEST_F(SpywareListTest, ExclusionItemsAreTheSupportListMinusInclusions) {
  struct Case {
    std::u16string inclusion, all, out;
  };
  // Names are compared whole and case-sensitively, so "app_one" removes nothing. Empty pieces are
  // dropped on both sides: "APP_One,,APP_Two" less ",APP_Two,," leaves "APP_One,", where the comma
  // follows the name kept.
  const Case cases[] = {
      {u"APP_One", u"APP_One,APP_Two,", u"APP_Two,"},
      {u"", u"APP_One,APP_Two,", u"APP_One,APP_Two,"},
      {u"APP_One,APP_Two", u"APP_One,APP_Two,", u""},
      {u"app_one", u"APP_One,", u"APP_One,"},
      {u",APP_Two,,", u"APP_One,,APP_Two", u"APP_One,"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    // The result is 1 even when no name is left, so callers have to look at the text to see that
    // it is empty.
    EXPECT_EQ(GetDefltNegExclusionItem(c.inclusion, c.all, &out), 1);
    EXPECT_EQ(out, c.out) << Utf16ToUtf8(c.inclusion) << " / " << Utf16ToUtf8(c.all);
  }
  StartTrace();
  std::u16string out;
  GetDefltNegExclusionItem(u"APP_One", u"APP_One,APP_Two,", &out);
  // The trace shows the result without its closing comma, though the returned text has one.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"[GetDefltNegExclusionItem]:Begin",
                                                    "[GetDefltNegExclusionItem] sInclusionList: APP_One",
                                                    "[GetDefltNegExclusionItem] sExclusionList: APP_Two"}));
}

class ApplySpywareTest : public SpywareListTest {
 protected:
  void SetUp() override {
    SpywareListTest::SetUp();
    OpenChannel();
  }
  // The one request of the operation: the context and the name list as the driver read it
  // (every name with its NUL); nullopt text for a reset.
  struct Sent {
    DWORD context = 0;
    bool reset = false;
    std::u16string names;
  };
  // Expects exactly one request since the calls were last cleared. A null pData2 marks a reset,
  // which keeps it apart from a list that was sent but is empty.
  Sent Only() {
    auto calls = fake().CallsOf(IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST);
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    return {calls[0].block.hContext, calls[0].block.pData2 == nullptr, calls[0].text28};
  }
  // Taking the length from the array keeps embedded NULs, where a plain pointer would stop at the
  // first. N - 1 drops just the literal's own terminator: "X\0Y\0" has N = 5 and gives 4 units.
  template <size_t N>
  static std::u16string Units(const char16_t (&s)[N]) {
    return std::u16string(s, N - 1);
  }
};

TEST_F(ApplySpywareTest, AdministratorsListJoinedWithTheDefaultPart) {
  RegSetDword(kSpyKey, u"AdditionalThreatExclusionList", 1);
  RegSetString(kSpyKey, u"AdditionalThreatExclusionInfo", u"X,Y");
  RegSetString(kSpyKey, u"DefaultNegativeAllSupportList", u"APP_One,APP_Two,");
  RegSetString(kSpyKey, u"DefaultNegativeInclusionInfo", u"APP_One");
  // DefaultNegativeInclusionList was not set above. A missing flag counts as on, so the default
  // part is still used, as the trace below confirms.
  CSpywareCleanSetting store;
  StartTrace();
  ASSERT_TRUE(ApplyZuviSpywareExceptionList(&store, 0x7003));
  Sent s = Only();
  EXPECT_EQ(s.context, 0x7003u);
  EXPECT_FALSE(s.reset);
  // The administrator's names come first, then the default names less the included APP_One, with a
  // NUL after each name in place of the comma.
  EXPECT_EQ(s.names, Units(u"X\0Y\0APP_Two\0"));
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{
                              "[ApplyZuviSpywareExceptionList]:Begin(HANDLE=7003)",
                              "[ApplyZuviSpywareExceptionList]:get_EnableExclusionFlag true",
                              "[ApplyZuviSpywareExceptionList]:get_ExclusionList() not NULL",
                              "[ApplyZuviSpywareExceptionList]:get_EnableCriticExclusionFlag true",
                              "[ApplyZuviSpywareExceptionList]:get_DefltNegativeAllSupportList() not NULL",
                              "[GetDefltNegExclusionItem]:Begin",
                              "[GetDefltNegExclusionItem] sInclusionList: APP_One",
                              "[GetDefltNegExclusionItem] sExclusionList: APP_Two",
                          }));
}

TEST_F(ApplySpywareTest, WhichSourcesAreUsed) {
  struct Case {
    const char* name;
    int exclusionFlag;  // -1: missing
    const char16_t* exclusionInfo;  // null: missing
    int criticFlag;
    const char16_t* allSupport;
    bool reset;
    std::u16string names;
  };
  // A reset goes out when no enabled source has a stored list. The last row differs: its list
  // exists but the inclusions take out its only name, so an empty list is sent instead. The
  // explicit lengths keep the NULs: two names of 7 units with a NUL each make 16.
  const Case cases[] = {
      {"admin only", 1, u"X,Y", 0, u"APP_One,", false, std::u16string(u"X\0Y\0", 4)},
      {"admin list with empty pieces", 1, u",X,,Y,", 0, nullptr, false, std::u16string(u"X\0Y\0", 4)},
      {"default only (critic flag missing)", -1, u"X", -1, u"APP_One,APP_Two,", false,
       std::u16string(u"APP_One\0APP_Two\0", 16)},
      {"admin flag 2 is off", 2, u"X", 0, u"APP_One,", true, u""},
      {"both off", 0, u"X", 0, u"APP_One,", true, u""},
      {"both lists missing", 1, nullptr, 1, nullptr, true, u""},
      {"all names included again", 0, nullptr, 1, u"APP_One,", false, u""},
  };
  for (const auto& c : cases) {
    RegDeleteKeyTree(kSpyKey);
    RegSetDword(kSpyKey, u"Placeholder", 0);
    if (c.exclusionFlag >= 0) RegSetDword(kSpyKey, u"AdditionalThreatExclusionList", c.exclusionFlag);
    if (c.exclusionInfo) RegSetString(kSpyKey, u"AdditionalThreatExclusionInfo", c.exclusionInfo);
    if (c.criticFlag >= 0) RegSetDword(kSpyKey, u"DefaultNegativeInclusionList", c.criticFlag);
    if (c.allSupport) RegSetString(kSpyKey, u"DefaultNegativeAllSupportList", c.allSupport);
    if (std::string(c.name) == "all names included again")
      RegSetString(kSpyKey, u"DefaultNegativeInclusionInfo", u"APP_One");
    // Without this, Only would also count the requests of the earlier rows.
    fake().ClearCalls();
    StartTrace();
    CSpywareCleanSetting store;
    ASSERT_TRUE(ApplyZuviSpywareExceptionList(&store, 0)) << c.name;
    Sent s = Only();
    EXPECT_EQ(s.reset, c.reset) << c.name;
    EXPECT_EQ(s.names, c.names) << c.name;
    EXPECT_EQ(Traced(">> IOT_SetExceptionSpywareNameList (reset exception list) OK!"), c.reset) << c.name;
  }
}

TEST_F(ApplySpywareTest, DriverFailureIsReported) {
  CSpywareCleanSetting store;
  // The status stays in force for both calls: the first fails on a reset, as nothing is
  // configured, and the second on a real name list.
  fake().SetStatus(IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST, -90);
  StartTrace();
  EXPECT_FALSE(ApplyZuviSpywareExceptionList(&store, 0));
  EXPECT_FALSE(Traced(">> IOT_SetExceptionSpywareNameList (reset exception list) OK!"));
  RegSetDword(kSpyKey, u"AdditionalThreatExclusionList", 1);
  RegSetString(kSpyKey, u"AdditionalThreatExclusionInfo", u"X");
  EXPECT_FALSE(ApplyZuviSpywareExceptionList(&store, 0));
}

TEST_F(ApplySpywareTest, DumpedListReachesTheEngine) {
  WriteDefaultPatterns({{"APP_One"}, {"APP_Two"}, {"ADW_Three"}});
  // This has to precede the dump: it stores the category APP, without which the dump would write
  // an empty list. The dump then stores three names, and the inclusion takes out APP_Two.
  InitSpywareDefltNegativList();
  DumpSpywareDefltNegativList();
  RegSetString(kSpyKey, u"DefaultNegativeInclusionInfo", u"APP_Two");
  CSpywareCleanSetting store;
  ASSERT_TRUE(ApplyZuviSpywareExceptionList(&store, 0));
  EXPECT_EQ(Only().names, Units(u"APP_InVirusPtn\0APP_One\0"));
}

}  // namespace
}  // namespace orvik::test
