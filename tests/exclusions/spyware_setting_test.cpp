// The spyware settings store: every accessor with the key absent, with values present, and
// the writes it makes.
#include "exclusions/spyware_setting.h"
#include "exclusions_fixture.h"

namespace orvik::test {
namespace {

using SpywareSettingTest = ExclusionsTest;

TEST_F(SpywareSettingTest, KeyAbsentGivesTheMissingResults) {
  CSpywareCleanSetting s;
  WCHAR buf[16] = {};
  struct Flag {
    const char* name;
    bool (CSpywareCleanSetting::*get)();
    bool want;
  };
  // The critic flag is the only one that reads true without a stored value. Its Has method still
  // answers false, which is how a caller tells that default from a stored 1.
  for (const Flag f : {Flag{"EnableExclusion", &CSpywareCleanSetting::get_EnableExclusionFlag, false},
                       Flag{"EnableClean", &CSpywareCleanSetting::get_EnableCleanFlag, false},
                       Flag{"EnableCriticExclusion", &CSpywareCleanSetting::get_EnableCriticExclusionFlag, true},
                       Flag{"HasEnableCriticExclusion", &CSpywareCleanSetting::HasEnableCriticExclusionFlag, false},
                       Flag{"HasDefltNegativeCategory", &CSpywareCleanSetting::HasDefltNegativeCategory, false},
                       Flag{"DefltNegativeRedump", &CSpywareCleanSetting::get_DefltNegativeRedumpFlag, false},
                       Flag{"EnableCookieExclusion", &CSpywareCleanSetting::get_EnableCookieExclusion, false}})
    EXPECT_EQ((s.*f.get)(), f.want) << f.name;
  struct Str {
    const char* name;
    DWORD (CSpywareCleanSetting::*get)(LPWSTR, DWORD);
  };
  for (const Str g : {Str{"ExclusionList", &CSpywareCleanSetting::get_ExclusionList},
                      Str{"InclusionInfo", &CSpywareCleanSetting::get_DefltNegativeInclusionInfo},
                      Str{"Category", &CSpywareCleanSetting::get_DefltNegativeCategory},
                      Str{"AllSupportList", &CSpywareCleanSetting::get_DefltNegativeAllSupportList}}) {
    // Tried first as a size query with no buffer, then as a real read; a missing value gives 0
    // both ways.
    EXPECT_EQ((s.*g.get)(nullptr, 0), 0u) << g.name;
    EXPECT_EQ((s.*g.get)(buf, sizeof buf), 0u) << g.name;
  }
  EXPECT_EQ(s.get_CookieExclusionCount(), 0u);
  EXPECT_EQ(s.get_CookieExclusion(1, buf, sizeof buf), 0u);
  // Reading created nothing.
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpyKey.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(SpywareSettingTest, FlagsAreTrueOnlyForOne) {
  CSpywareCleanSetting s;
  struct Case {
    DWORD value;
    bool want;
  };
  // The 2 shows that the getters compare with 1 rather than test for non-zero.
  // HasEnableCriticExclusionFlag looks only at presence, so it stays true for 0 and 2 as well.
  for (const Case c : {Case{1, true}, Case{0, false}, Case{2, false}}) {
    RegSetDword(kSpyKey, u"AdditionalThreatExclusionList", c.value);
    RegSetDword(kSpyKey, u"AdditionalThreatCleanEnable", c.value);
    RegSetDword(kSpyKey, u"DefaultNegativeInclusionList", c.value);
    RegSetDword(kSpyKey, u"DefaultNegativeRedump", c.value);
    RegSetDword(kSpyKey, u"EnableCookieExclusion", c.value);
    EXPECT_EQ(s.get_EnableExclusionFlag(), c.want) << c.value;
    EXPECT_EQ(s.get_EnableCleanFlag(), c.want) << c.value;
    EXPECT_EQ(s.get_EnableCriticExclusionFlag(), c.want) << c.value;
    EXPECT_TRUE(s.HasEnableCriticExclusionFlag()) << c.value;
    EXPECT_EQ(s.get_DefltNegativeRedumpFlag(), c.want) << c.value;
    EXPECT_EQ(s.get_EnableCookieExclusion(), c.want) << c.value;
  }
  RegSetDword(kSpyKey, u"CookieExclusionCount", 7);
  EXPECT_EQ(s.get_CookieExclusionCount(), 7u);
}

TEST_F(SpywareSettingTest, StringGettersReportTheSizeAndRead) {
  CSpywareCleanSetting s;
  RegSetString(kSpyKey, u"AdditionalThreatExclusionInfo", u"X,Y");
  RegSetString(kSpyKey, u"CookieExclusion3", u"ads.example");
  RegSetString(kSpyKey, u"DefaultNegativeCategory", u"");
  // Sizes are in bytes and include the terminator: "X,Y" is 3 units plus a NUL, so 8.
  EXPECT_EQ(s.get_ExclusionList(nullptr, 0), 8u);
  WCHAR buf[32];
  // The filler leaves no stray zero behind the text, so the terminator found below must come from
  // the getter.
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(s.get_ExclusionList(buf, sizeof buf), 8u);
  EXPECT_EQ(std::u16string(buf), u"X,Y");
  EXPECT_EQ(ReadSpywareString([&](LPWSTR b, DWORD cb) { return s.get_ExclusionList(b, cb); }), u"X,Y");
  // The index becomes part of the value name, here CookieExclusion3, whose 11 characters and NUL
  // take 24 bytes. Index 2 has no value and gives 0.
  EXPECT_EQ(s.get_CookieExclusion(3, nullptr, 0), 24u);
  EXPECT_EQ(s.get_CookieExclusion(2, nullptr, 0), 0u);
  // The category was stored as an empty string, which still counts as present.
  EXPECT_TRUE(s.HasDefltNegativeCategory());
  // A buffer too small is left as the caller made it, terminated.
  WCHAR small[3] = {0, 0, 0};
  // The buffer holds 6 bytes, yet the answer is the 8 that are needed. A caller therefore has to
  // compare the result with its own size before using the text; a non-zero result alone does not
  // mean it was read.
  EXPECT_EQ(s.get_ExclusionList(small, sizeof small), 8u);
  EXPECT_EQ(small[2], 0);
}

TEST_F(SpywareSettingTest, SettersWriteTheValues) {
  CSpywareCleanSetting s;
  EXPECT_EQ(s.put_EnableExclusionFlag(true), ERROR_SUCCESS);
  EXPECT_EQ(s.put_EnableCleanFlag(true), ERROR_SUCCESS);
  // False is stored as 0, not removed, because a missing critic flag would read as true again.
  // That is why the Has check at the end still succeeds.
  EXPECT_EQ(s.put_EnableCriticExclusionFlag(false), ERROR_SUCCESS);
  s.put_ExclusionList(u"A,B");
  s.put_DefltNegativeCategory(u"APP,ADW");
  s.put_DefltNegativeAllSupportList(u"APP_One,");
  DWORD v = 9;
  // The values are read straight from the registry first, which pins their names and types. Going
  // through the getters alone would miss a wrong name shared by setter and getter.
  ASSERT_TRUE(RegGetDword(kSpyKey, u"AdditionalThreatExclusionList", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(RegGetDword(kSpyKey, u"AdditionalThreatCleanEnable", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(RegGetDword(kSpyKey, u"DefaultNegativeInclusionList", &v));
  EXPECT_EQ(v, 0u);
  std::u16string t;
  ASSERT_TRUE(RegGetString(kSpyKey, u"AdditionalThreatExclusionInfo", &t));
  EXPECT_EQ(t, u"A,B");
  ASSERT_TRUE(RegGetString(kSpyKey, u"DefaultNegativeCategory", &t));
  EXPECT_EQ(t, u"APP,ADW");
  ASSERT_TRUE(RegGetString(kSpyKey, u"DefaultNegativeAllSupportList", &t));
  EXPECT_EQ(t, u"APP_One,");
  EXPECT_TRUE(s.get_EnableExclusionFlag());
  EXPECT_FALSE(s.get_EnableCriticExclusionFlag());
  EXPECT_TRUE(s.HasEnableCriticExclusionFlag());
}

TEST_F(SpywareSettingTest, CriticFlagTwoIsFalseButPresent) {
  CSpywareCleanSetting s;
  // The default of true applies only to an absent value; any stored number other than 1, such as
  // this 2, must not fall back to it.
  RegSetDword(kSpyKey, u"DefaultNegativeInclusionList", 2);
  EXPECT_FALSE(s.get_EnableCriticExclusionFlag());
  EXPECT_TRUE(s.HasEnableCriticExclusionFlag());
}

TEST_F(SpywareSettingTest, RedumpFalseLeavesNoValue) {
  CSpywareCleanSetting s;
  EXPECT_EQ(s.put_DefltNegativeRedumpFlag(true), ERROR_SUCCESS);
  EXPECT_TRUE(s.get_DefltNegativeRedumpFlag());
  // Unlike the critic flag, clearing this one deletes the value. The getter alone cannot show
  // that, since it returns false for both 0 and absent, so the registry is asked as well.
  EXPECT_EQ(s.put_DefltNegativeRedumpFlag(false), ERROR_SUCCESS);
  EXPECT_FALSE(s.get_DefltNegativeRedumpFlag());
  DWORD v = 0;
  EXPECT_FALSE(RegGetDword(kSpyKey, u"DefaultNegativeRedump", &v));
}

TEST_F(SpywareSettingTest, InterfaceFlagsLiveInMemory) {
  // Overrides just the two list methods, so the flag accessors called below are the interface's
  // own versions, not the registry-backed ones of CSpywareCleanSetting.
  struct Plain : ISpywareCleanSetting {
    DWORD get_ExclusionList(LPWSTR, DWORD) override { return 0; }
    LONG put_ExclusionList(LPCWSTR) override { return 0; }
  } p;
  // The starting state without any store: exclusion on, clean off.
  EXPECT_TRUE(p.get_EnableExclusionFlag());
  EXPECT_FALSE(p.get_EnableCleanFlag());
  p.put_EnableCriticExclusionFlag(false);  // the same byte as the exclusion flag
  EXPECT_FALSE(p.get_EnableExclusionFlag());
  p.put_EnableCleanFlag(true);
  EXPECT_TRUE(p.get_EnableCleanFlag());
  HKEY h = nullptr;
  // None of the puts above may have created the key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpyKey.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(SpywareSettingTest, ReplaceCharSplitsInPlace) {
  WCHAR text[] = u"A,BC,,D";
  ReplaceChar(text, u',');
  // The explicit length of 8 makes the comparison run past the embedded NULs: seven characters
  // plus the terminator. The two adjacent commas become two NULs, so walking the pieces meets an
  // empty one between BC and D.
  EXPECT_EQ(std::u16string(text, 8), std::u16string(u"A\0BC\0\0D\0", 8));
  // A null text has to be accepted and ignored.
  ReplaceChar(nullptr, u',');
}

}  // namespace
}  // namespace orvik::test
