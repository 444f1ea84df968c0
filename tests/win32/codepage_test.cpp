// Tests of the code page conversions: round trips, the size and buffer rules, default
// characters, flags and errors, lead bytes, code page information and the ANSI/OEM settings.
#include "win32/codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/errors.h"
#include "win32/internal/root.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error; the cast
// keeps the low eight bits, also where char is signed.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Converts with an exactly sized buffer after a size query; fails the test on any error.
std::string ToMb(UINT cp, const std::u16string& w, DWORD flags = 0) {
  // The null buffer with size 0 asks only for the byte count. The length is passed explicitly, so
  // no terminator is counted, and empty text cannot be tested through this helper because the
  // count has to be above zero.
  const int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  EXPECT_GT(n, 0) << "size query, error " << GetLastError();
  // A failed query gives an empty string, so the caller's comparison normally fails too, and a
  // negative count cannot turn into a huge size_t.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    // The buffer holds exactly the n bytes announced, so this fails if the query and the real
    // conversion disagree. The last two arguments stay null because UTF-8 and UTF-7 refuse a used
    // flag, and UTF-8 also a default character.
    EXPECT_EQ(WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr), n);
  }
  return out;
}

// The reverse of ToMb, with the same query and exact buffer. Counts are UTF-16 units, not
// characters: the four UTF-8 bytes of U+1F600 give n = 2, a surrogate pair.
std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
  const int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  EXPECT_GT(n, 0) << "size query, error " << GetLastError();
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n), n);
  }
  return out;
}

// One suite named after the area, which is what a ctest -R selection goes by. Each test starts
// from the default code pages.
class codepage : public ::testing::Test {
 protected:
  void SetUp() override {
    orvik::test::TestRoot();  // never the machine's default root, whose registry may set the ACP
    // The variables may already be set in the shell that runs the tests, so they are cleared
    // before the first test as well as after each one.
    Reset();
  }
  void TearDown() override { Reset(); }
  // Clears the process settings and the environment variables, the two levels that override the
  // registry. It does not touch the registry itself, so a test that writes a code page there has
  // to remove it.
  static void Reset() {
    unsetenv("ORVIK_ACP");
    unsetenv("ORVIK_OEMCP");
    // Zero is not taken as a code page here: it withdraws the process setting, so that the
    // environment, the registry or the default decides again.
    OrvikSetAnsiCodePage(0);
    OrvikSetOemCodePage(0);
  }
};

// Rows must be reversible, since the same pair is checked in both directions; one-way best-fit
// mappings belong in DefaultCharacterAndUsedFlag.
TEST_F(codepage, RoundTrips) {
  struct Case {
    UINT cp;
    std::u16string text;
    std::string bytes;
  };
  // The rows mix widths on purpose. In 932 three kanji take two bytes and two halfwidth kana one,
  // so 5 units become 8 bytes. The trail byte of ヂ is 0x61, the same as the letter before it, so
  // bytes cannot be decoded one by one. In UTF-7 the two units 2262 0391 are 32 bits, which need
  // six base64 digits, ImIDkQ, and a literal plus is written as +-.
  const Case cases[] = {
      {1252, u"café €", Bytes({0x63, 0x61, 0x66, 0xE9, 0x20, 0x80})},
      {1252, u"\u0081", Bytes({0x81})},  // undefined positions keep their C1 value
      {1250, u"Łódź", Bytes({0xA3, 0xF3, 0x64, 0x9F})},
      {1251, u"Привет", Bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2})},
      {932, u"日本語ｶﾅ", Bytes({0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0xB6, 0xC5})},
      {932, u"aヂ\\~", Bytes({0x61, 0x83, 0x61, 0x5C, 0x7E})},
      {936, u"中文€", Bytes({0xD6, 0xD0, 0xCE, 0xC4, 0x80})},
      {949, u"한국어 텍스트", Bytes({0xC7, 0xD1, 0xB1, 0xB9, 0xBE, 0xEE, 0x20, 0xC5, 0xD8, 0xBD, 0xBA, 0xC6, 0xAE})},
      {950, u"中文€", Bytes({0xA4, 0xA4, 0xA4, 0xE5, 0xA3, 0xE1})},
      {CP_UTF8, u"a€\U0001F600", Bytes({0x61, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
      {CP_UTF7, u"A≢Α.", "A+ImIDkQ."},
      {CP_UTF7, u"Hi Mom -☺-! 1+1", "Hi Mom -+Jjo--! 1+-1"},
      {437, u"é░", Bytes({0x82, 0xB0})},
      {850, u"É", Bytes({0x90})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.cp << " " << Utf16ToUtf8(c.text));
    EXPECT_EQ(ToMb(c.cp, c.text), c.bytes);
    EXPECT_EQ(ToWide(c.cp, c.bytes), c.text);
  }
}

TEST_F(codepage, TerminatedInputIncludesTheTerminator) {
  // With length -1 the source is read up to its zero, which is converted and counted: h, é and the
  // terminator make 3, from four bytes.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  // The X fill makes a write past the reported count visible in the last cell.
  WCHAR w[4] = {u'X', u'X', u'X', u'X'};
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, w, 4), 3);
  EXPECT_EQ(std::u16string(w), u"hé");
  // Two double-byte characters and a single zero byte: 2 + 2 + 1.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"日本", -1, nullptr, 0, nullptr, nullptr), 5);
  // An explicit length does not add one.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, w, 4), 3);
  // The three letters have replaced the terminator from the earlier call, so w is not terminated
  // now and must not be read as a string.
  EXPECT_EQ(w[3], u'X');
}

// Each buffer is one element too short, and the byte just past the stated size of b is checked for
// its X. What a failed call leaves inside the buffer is not checked.
TEST_F(codepage, TooSmallBufferFailsWithoutOverrun) {
  char b[8] = "XXXXXXX";
  // Clearing the error first keeps a value left by an earlier call from passing the check.
  SetLastError(0);
  // The text needs 4 bytes, so the second character would straddle the end of the 3 allowed.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"日本", 2, b, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(b[3], 'X');
  WCHAR w[4] = {u'X', u'X', u'X', u'X'};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, w, 4), 0) << "the terminator does not fit";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0);
  // One character, but two UTF-16 units in and four UTF-8 bytes out, against room for three.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", 2, b, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(b[3], 'X');
}

TEST_F(codepage, DefaultCharacterAndUsedFlag) {
  struct Case {
    UINT cp;
    DWORD flags;
    std::u16string text;
    const char* defaultChar;
    std::string bytes;
    BOOL used;
  };
  // The last rows show what happens to a combining accent. WC_COMPOSITECHECK joins e and U+0301
  // into 0xE9; without it the accent alone becomes a question mark. x with an accent has no
  // composed form, so WC_DISCARDNS drops the accent and WC_DEFAULTCHAR replaces letter and accent
  // together with one default.
  const Case cases[] = {
      {1252, 0, u"a日b", "#", "a#b", TRUE},
      {1252, 0, u"a日b", nullptr, "a?b", TRUE},
      {1252, 0, u"plain", nullptr, "plain", FALSE},
      {1252, 0, u"\U0001F600", nullptr, "?", TRUE},        // one default for a surrogate pair
      {1252, 0, u"āĉ", nullptr, "ac", FALSE},              // best fit: base letters
      {1252, WC_NO_BEST_FIT_CHARS, u"āĉ", nullptr, "??", TRUE},
      {1252, 0, u"ＡＢ", nullptr, "AB", FALSE},              // best fit: fullwidth forms
      {437, 0, u"Ł–", nullptr, "L-", FALSE},                // best fit: look-alikes
      {932, 0, u"x한", nullptr, "x?", TRUE},
      // Several sequences decode to these; Windows writes the first NEC row form for the
      // symbols and the IBM extension for the roman numeral.
      {932, 0, u"≒∵ⅰ", nullptr, "\x81\xE0\x81\xE6\xFA\x40", FALSE},
      {932, 0, u"¥", nullptr, "\\", FALSE},  // best fit
      {932, WC_NO_BEST_FIT_CHARS, u"¥", nullptr, "?", TRUE},
      {932, 0, u"x한", "\x81\x45", "x\x81\x45", TRUE},    // a double-byte default character
      {1252, WC_COMPOSITECHECK, u"ae\u0301", nullptr, "a\xE9", FALSE},
      {1252, 0, u"e\u0301", nullptr, "e?", TRUE},
      {1252, WC_COMPOSITECHECK | WC_DISCARDNS, u"x\u0301y", nullptr, "xy", FALSE},
      {1252, WC_COMPOSITECHECK | WC_DEFAULTCHAR, u"x\u0301y", nullptr, "?y", TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.cp << " flags " << c.flags << " " << Utf16ToUtf8(c.text));
    char out[16] = {};
    BOOL used = c.used ? FALSE : TRUE;  // must be overwritten either way
    const int n = WideCharToMultiByte(c.cp, c.flags, c.text.data(), static_cast<int>(c.text.size()), out,
                                      sizeof(out), c.defaultChar, &used);
    // The source length is explicit, so no terminator is converted and the returned count gives
    // the length.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), c.bytes);
    EXPECT_EQ(used, c.used);
  }
}

TEST_F(codepage, ParameterAndFlagErrors) {
  char b[8];
  WCHAR w[8];
  BOOL used;
  struct Case {
    const char* what;
    int result;
    DWORD error;
  };
  // The helpers clear the last error and use the shared scratch buffers, whose contents are not
  // examined; the results that matter are the return value and the error.
  auto wc = [&](UINT cp, DWORD flags, LPCWSTR s, int n, LPCSTR def, LPBOOL u) {
    SetLastError(0);
    return WideCharToMultiByte(cp, flags, s, n, b, sizeof(b), def, u);
  };
  // A cch of -2 stands for the full size of w, because -1 is itself a value under test. A null out
  // is replaced by w, so the null output row has to call the function directly.
  auto mb = [&](UINT cp, DWORD flags, LPCSTR s, int n, LPWSTR out = nullptr, int cch = -2) {
    SetLastError(0);
    return MultiByteToWideChar(cp, flags, s, n, out ? out : w, cch == -2 ? 8 : cch);
  };
  // The calls are stored and run one at a time in the loop, so that the error is read right after
  // the call that set it.
  const std::vector<std::pair<std::string, std::function<int()>>> calls = {
      {"utf8 with default char", [&] { return wc(CP_UTF8, 0, u"a", 1, "?", nullptr); }},
      {"utf8 with used flag", [&] { return wc(CP_UTF8, 0, u"a", 1, nullptr, &used); }},
      {"utf7 with used flag", [&] { return wc(CP_UTF7, 0, u"a", 1, nullptr, &used); }},
      {"null source", [&] { return wc(1252, 0, nullptr, 1, nullptr, nullptr); }},
      {"zero length", [&] { return mb(1252, 0, "a", 0); }},
      {"unknown code page", [&] { return mb(12345, 0, "a", 1); }},
      {"null output with size", [&] { return MultiByteToWideChar(1252, 0, "a", 1, nullptr, 4); }},
      {"negative output size", [&] { return mb(1252, 0, "a", 1, w, -1); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_EQ(call(), 0) << what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << what;
  }
  // Flag errors have their own code, both for an unknown bit and for a known flag that the code
  // page does not accept. The other arguments are valid, so the flags are the sole reason for
  // refusal.
  const std::vector<std::pair<std::string, std::function<int()>>> badFlags = {
      {"MB_PRECOMPOSED with UTF-8", [&] { return mb(CP_UTF8, MB_PRECOMPOSED, "a", 1); }},
      {"MB_ERR_INVALID_CHARS with UTF-7", [&] { return mb(CP_UTF7, MB_ERR_INVALID_CHARS, "a", 1); }},
      {"MB_PRECOMPOSED|MB_COMPOSITE", [&] { return mb(1252, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1); }},
      {"unknown MB flag", [&] { return mb(1252, 0x100, "a", 1); }},
      {"WC_ERR_INVALID_CHARS with 1252", [&] { return wc(1252, WC_ERR_INVALID_CHARS, u"a", 1, nullptr, nullptr); }},
      {"WC_COMPOSITECHECK with UTF-8", [&] { return wc(CP_UTF8, WC_COMPOSITECHECK, u"a", 1, nullptr, nullptr); }},
  };
  for (const auto& [what, call] : badFlags) {
    EXPECT_EQ(call(), 0) << what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS)) << what;
  }
}

TEST_F(codepage, InvalidInput) {
  struct Case {
    UINT cp;
    std::string bytes;
    std::u16string lenient;  // without MB_ERR_INVALID_CHARS
  };
  // A bad lead byte costs one replacement and does not swallow what follows: in the last row 0x81
  // becomes U+30FB, and the space and z are decoded as usual. The four-byte form beyond U+10FFFF
  // gives one U+FFFD per byte.
  const Case cases[] = {
      {CP_UTF8, "a\xC3(", u"a\uFFFD("},
      {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong form
      {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {932, "a\x81", u"a\u30FB"},                     // lead byte at the end
      {932, "\x81\x20z", u"\u30FB z"},                // lead byte before a non-trail byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.cp);
    EXPECT_EQ(ToWide(c.cp, c.bytes), c.lenient);
    WCHAR w[16];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()), w, 16),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  char b[8];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, u"a\xDC00", 2, b, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(ToMb(CP_UTF8, u"a\xDC00"), "a\xEF\xBF\xBD");
}

TEST_F(codepage, CompositeAndGlyphFlags) {
  EXPECT_EQ(ToWide(1252, "\xE9", MB_COMPOSITE), u"e\u0301");
  EXPECT_EQ(ToWide(1252, "\xE9", MB_PRECOMPOSED), u"é");
  // The same two bytes are control characters or pictures depending on the flag; the plain call
  // below keeps their values 0x01 and 0x7F.
  EXPECT_EQ(ToWide(437, "\x01\x7F", MB_USEGLYPHCHARS), u"☺⌂");
  EXPECT_EQ(ToWide(437, "\x01\x7F"), u"\x01\x7F");
}

TEST_F(codepage, LeadBytes) {
  struct Case {
    UINT cp;
    int byte;
    BOOL lead;
  };
  // Values sit on both sides of the range ends: in 932, 0x9F leads and 0xA0 does not, and 0xDF is
  // a single-byte kana. 0xC3 begins a UTF-8 sequence but is no lead byte, since the term covers
  // double-byte code pages.
  const Case cases[] = {
      {932, 0x80, FALSE}, {932, 0x81, TRUE},  {932, 0x9F, TRUE},  {932, 0xA0, FALSE}, {932, 0xDF, FALSE},
      {932, 0xE0, TRUE},  {932, 0xFC, TRUE},  {932, 0xFD, FALSE}, {936, 0x80, FALSE}, {936, 0x81, TRUE},
      {936, 0xFE, TRUE},  {936, 0xFF, FALSE}, {949, 0xA1, TRUE},  {950, 0x81, TRUE},  {950, 0x7F, FALSE},
      {1252, 0x81, FALSE}, {CP_UTF8, 0xC3, FALSE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDBCSLeadByteEx(c.cp, static_cast<BYTE>(c.byte)), c.lead) << c.cp << " " << c.byte;

  CPINFO info{};
  ASSERT_TRUE(GetCPInfo(932, &info));
  EXPECT_EQ(info.MaxCharSize, 2u);
  EXPECT_EQ(info.DefaultChar[0], '?');
  // The ranges are pairs of first and last byte, 81 to 9F and E0 to FC. The remaining elements are
  // zero, so the comparison also checks the zero pair that ends the list.
  const BYTE lead932[MAX_LEADBYTES] = {0x81, 0x9F, 0xE0, 0xFC};
  EXPECT_EQ(std::memcmp(info.LeadByte, lead932, MAX_LEADBYTES), 0);
  ASSERT_TRUE(GetCPInfo(1252, &info));
  EXPECT_EQ(info.MaxCharSize, 1u);
  // info still holds the ranges of 932 from the call before, so this also shows that the field is
  // overwritten.
  EXPECT_EQ(info.LeadByte[0], 0);
  ASSERT_TRUE(GetCPInfo(CP_UTF8, &info));
  EXPECT_EQ(info.MaxCharSize, 4u);
  SetLastError(0);
  EXPECT_FALSE(GetCPInfo(4242, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(IsValidCodePage(950));
  EXPECT_FALSE(IsValidCodePage(4242));
  // CP_ACP is accepted by the conversions as an alias for the current setting, but is not a code
  // page in its own right.
  EXPECT_FALSE(IsValidCodePage(CP_ACP));
}

TEST_F(codepage, AnsiAndOemSettings) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  EXPECT_FALSE(IsDBCSLeadByte(0x81));

  setenv("ORVIK_ACP", "932", 1);
  setenv("ORVIK_OEMCP", "850", 1);
  // The variables take effect although GetACP has already been called in this test, so the first
  // answer must not be cached.
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(GetOEMCP(), 850u);
  EXPECT_TRUE(IsDBCSLeadByte(0x81));
  EXPECT_EQ(ToMb(CP_ACP, u"日"), Bytes({0x93, 0xFA}));
  EXPECT_EQ(ToMb(CP_OEMCP, u"É"), Bytes({0x90}));

  OrvikSetAnsiCodePage(936);  // the process setting wins over the environment
  EXPECT_EQ(GetACP(), 936u);
  EXPECT_EQ(ToMb(CP_THREAD_ACP, u"中"), Bytes({0xD6, 0xD0}));
  SetLastError(0);
  OrvikSetAnsiCodePage(4242);  // refused, the setting stays
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetACP(), 936u);
  OrvikSetAnsiCodePage(0);
  // With the process setting withdrawn, the value 932 still in the environment shows through
  // again.
  EXPECT_EQ(GetACP(), 932u);

  setenv("ORVIK_ACP", "not-a-number", 1);
  EXPECT_EQ(GetACP(), 1252u);
  setenv("ORVIK_ACP", "65000", 1);  // UTF-7 cannot be the ANSI code page
  EXPECT_EQ(GetACP(), 1252u);
}

// The root's registry names the ANSI code page when neither the process nor the environment do;
// it is read once, and again only for another root.
TEST_F(codepage, AnsiCodePageFromTheRootsRegistry) {
  // This call is also a step of the test: it makes the registry be read while there is no ACP
  // value, and that result is kept.
  EXPECT_EQ(GetACP(), 1252u);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const WCHAR acp[] = u"932";
  // sizeof includes the terminator, as REG_SZ data should: four units, 8 bytes.
  ASSERT_EQ(RegSetValueExW(k, u"ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(acp), sizeof acp), ERROR_SUCCESS);
  EXPECT_EQ(GetACP(), 1252u);  // already read for this root
  // Setting the root discards the value kept from the registry, so the next GetACP reads the 932
  // written above.
  OrvikSetRoot(orvik::test::TestRoot().c_str());
  EXPECT_EQ(GetACP(), 932u);
  setenv("ORVIK_ACP", "1251", 1);
  EXPECT_EQ(GetACP(), 1251u);  // the environment still wins
  unsetenv("ORVIK_ACP");
  // A value with trailing letters is rejected as a whole, not read as 12, and the default applies.
  const WCHAR bad[] = u"12x";
  RegSetValueExW(k, u"ACP", 0, REG_SZ, reinterpret_cast<const BYTE*>(bad), sizeof bad);
  OrvikSetRoot(orvik::test::TestRoot().c_str());
  EXPECT_EQ(GetACP(), 1252u);
  RegDeleteValueW(k, u"ACP");
  RegCloseKey(k);
  // This has to follow the deletion: the next read then finds no ACP value, and later tests start
  // from 1252.
  OrvikSetRoot(orvik::test::TestRoot().c_str());
}

TEST_F(codepage, ConcurrentFirstUseBuildsOneTable) {
  // 1253 is used by no other test, so its tables are built while these threads race.
  const std::u16string text = u"Καλημέρα κόσμε";
  const std::string expected =
      Bytes({0xCA, 0xE1, 0xEB, 0xE7, 0xEC, 0xDD, 0xF1, 0xE1, 0x20, 0xEA, 0xFC, 0xF3, 0xEC, 0xE5});
  // Sized before the threads start, so each thread writes to its own element without a lock and
  // nothing reallocates.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      // The 14 characters take one byte each in 1253, so 32 bytes are ample.
      char buf[32];
      const int n = WideCharToMultiByte(1253, 0, text.data(), static_cast<int>(text.size()), buf, 32, nullptr, nullptr);
      results[i].assign(buf, static_cast<size_t>(n > 0 ? n : 0));
    });
  // All threads must be joined before the results are read; the comparisons then run on the test's
  // own thread.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
