// Tests of the text core: the printf engine's conversions and the cutting rules of each entry
// point, case-insensitive comparison, bounded copies, case mapping and number parsing.
#include "win32/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "win32/codepage.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// Conversions: one table for both widths. Wide results are compared as UTF-8, narrow results
// byte for byte (the ANSI code page is 1252 here).

struct Conversion {
  std::string name;
  std::string expected;
  // Called by the loop over the table, so the conversion runs under the code page in force at that
  // time.
  std::function<std::string()> run;
};

template <typename... A>
Conversion W(const char16_t* fmt, const char* expected, A... args) {
  // The capture copies pointers, not the text behind them, so string arguments must live until run
  // is called; literals do.
  return {Utf16ToUtf8(fmt), expected, [=]() {
            WCHAR buf[256];
            const int n = _snwprintf(buf, 256, fmt, args...);
            // The text is taken by the returned length, not up to a terminator, so a wrong count
            // shows up in the comparison. A negative count must be caught first, since as a size_t
            // it would be huge.
            return n < 0 ? std::string("<-1>") : Utf16ToUtf8(std::u16string_view(buf, static_cast<size_t>(n)));
          }};
}

// In the narrow functions plain %s and %c take narrow text and the capitals wide text, the reverse
// of the wide functions. The prefixes h, l and w name the width outright in both.
template <typename... A>
Conversion A8(const char* fmt, const char* expected, A... args) {
  // The prefix tells a narrow row from a wide row with the same format when one fails.
  return {std::string("A:") + fmt, expected, [=]() {
            char buf[256];
            const int n = _snprintf(buf, 256, fmt, args...);
            return n < 0 ? std::string("<-1>") : std::string(buf, static_cast<size_t>(n));
          }};
}

// One suite named after the area, which is what a ctest -R selection goes by. Every test
// starts with the ANSI code page 1252.
class text : public ::testing::Test {
 protected:
  // Some tests switch to code page 932, so 1252 is set before each one rather than assumed.
  void SetUp() override {
    unsetenv("ORVIK_ACP");
    OrvikSetAnsiCodePage(1252);
  }
  void TearDown() override { OrvikSetAnsiCodePage(0); }
};

TEST_F(text, PrintfConversionTable) {
  // A null string prints as "(null)", and a precision cuts that text like any other: %.2s gives
  // "(n".
  const char16_t* kNullW = nullptr;
  const char* kNullA = nullptr;
  const Conversion table[] = {
      // integers
      W(u"%d|%i", "42|-7", 42, -7),
      W(u"%u", "4294967295", -1),
      W(u"%x %X", "ffffffff ABCDEF", -1, 0xABCDEF),
      W(u"%o", "10", 8),
      W(u"%#x %#X %#o %#x", "0xff 0XFF 010 0", 255, 255, 8, 0),
      W(u"[%5d][%-5d][%05d]", "[   42][42   ][-0042]", 42, 42, -42),
      W(u"[%+d][% d][%+ d][% d]", "[+5][ 5][+5][-5]", 5, 5, 5, -5),
      W(u"[%.3d][%8.3d][%08.3d][%.0d]", "[007][     007][     007][]", 7, 7, 7, 0),
      W(u"[%-08d]", "[5       ]", 5),
      W(u"[%*d][%-*d][%*d]", "[    42][1   ][1   ]", 6, 42, 4, 1, -4, 1),
      W(u"[%.*d][%.*d]", "[005][5]", 3, 5, -1, 5),
      W(u"%hd %hu %hhd", "1 65535 -1", 65537, -1, 255),
      W(u"%ld %lu %lx", "2147483647 4294967295 ffffffff", 0x7fffffff, -1, -1),
      W(u"%lld", "-9223372036854775808", INT64_MIN),
      W(u"%I64d %I64x %I64u", "-5000000000000 ffffffffffffffff 18446744073709551615", -5000000000000LL, -1LL,
        UINT64_MAX),
      W(u"%I32d %I32x", "-1 ffffffff", -1, -1),
      W(u"%Iu %zu %Id", "18446744073709551615 123 -3", SIZE_MAX, size_t{123}, intptr_t{-3}),
      W(u"%p", "0000000000001234", reinterpret_cast<void*>(0x1234)),
      W(u"100%% %y", "100% y"),
      // strings and characters in the wide functions
      W(u"%s|%ls|%ws", "wide|wide|wide", u"wide", u"wide", u"wide"),
      W(u"%hs|%S", "narrow|narrow", "narrow", "narrow"),
      W(u"[%6s][%-6s][%.2s][%05s]", "[   abc][abc   ][ab][000ab]", u"abc", u"abc", u"abcdef", u"ab"),
      W(u"[%.3hs][%5.1hs]", "[abc][    x]", "abcdef", "xyz"),
      W(u"%hs", "caf\xc3\xa9 \xe2\x82\xac", "caf\xe9 \x80"),  // through code page 1252
      W(u"%s|%hs|%.2s", "(null)|(null)|(n", kNullW, kNullA, kNullW),
      W(u"%c%hc%lc%C", "Zn\xc3\xa9x", u'Z', 'n', u'\u00e9', 'x'),
      W(u"[%3c][%-3c]", "[  a][a  ]", u'a', u'a'),
      // floating point
      W(u"%f %.2f %e %g", "1.500000 3.14 1.234568e+04 0.0001", 1.5, 3.14159, 12345.678, 0.0001),
      W(u"[%08.3f][%-7.1f][%+.1f]", "[-001.500][2.8    ][+2.0]", -1.5, 2.75, 2.0),
      // the narrow functions
      A8("%s|%hs|%ls|%ws|%S", "narrow|narrow|wide|wide|wide", "narrow", "narrow", u"wide", u"wide", u"wide"),
      A8("%c%C%lc", "q\xe9\xe9", 'q', u'\u00e9', u'\u00e9'),
      A8("%ls|%.1ls|%s|%ls", "\x80?|a|(null)|(null)", u"\u20ac\u65e5", u"ab", kNullA, kNullW),
      A8("[%5.1s][%ld][%u]", "[    x][-2][4294967294]", "xyz", -2, -2),
  };
  // EXPECT lets the remaining rows run after a bad one. In the narrow rows a character missing
  // from code page 1252 comes out as '?', while the euro sign has its own byte, 0x80.
  for (const auto& c : table) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST_F(text, PrecisionNeverSplitsADoubleByteCharacter) {
  OrvikSetAnsiCodePage(932);
  // For %hs the precision counts source bytes: three cover the first character and only the lead
  // byte of the second, which is dropped. Four take both.
  EXPECT_EQ(FormatW(u"[%.3hs][%.4hs]", "\x93\xfa\x96\x7b", "\x93\xfa\x96\x7b"), u"[日][日本]");
  // For %ls in a narrow function the precision counts output bytes. The kanji need two each, so 3
  // keeps one and 1 keeps none; the halfwidth katakana is a single byte.
  EXPECT_EQ(FormatA("[%.3ls][%.1ls][%ls]", u"日本", u"日", u"ｶ"), "[\x93\xfa][][\xb6]");
  EXPECT_EQ(FormatW(u"%hc%C", 0xB6, 'a'), u"ｶa");
}

// ---------------------------------------------------------------------------------------------
// Cutting rules of each entry point.

struct CutCase {
  size_t count;
  int result;
  size_t written;   // characters of "abcdef" in the buffer
  bool terminated;  // a terminator follows them
};

// The C runtime's bounded forms: no terminator when the output fits exactly, -1 when it does
// not fit.
const CutCase kSnprintfCuts[] = {
    {8, 6, 6, true},
    {7, 6, 6, true},
    {6, 6, 6, false},
    {4, -1, 4, false},
    {1, -1, 1, false},
};

TEST_F(text, SnwprintfAndSnprintfCutting) {
  for (const auto& c : kSnprintfCuts) {
    WCHAR w[10];
    char a[10];
    // Filling with X makes an untouched slot differ from a written terminator.
    for (int i = 0; i < 10; ++i) w[i] = u'X', a[i] = 'X';
    EXPECT_EQ(_snwprintf(w, c.count, u"%s", u"abcdef"), c.result) << c.count;
    EXPECT_EQ(_snprintf(a, c.count, "%s", "abcdef"), c.result) << c.count;
    EXPECT_EQ(std::u16string(w, c.written), std::u16string(u"abcdef").substr(0, c.written));
    EXPECT_EQ(std::string(a, c.written), std::string("abcdef").substr(0, c.written));
    // With count 6 the text fills the limit and slot 6 keeps its X; with count 7 the terminator
    // lands there.
    EXPECT_EQ(w[c.written], c.terminated ? u'\0' : u'X') << c.count;
    EXPECT_EQ(a[c.written], c.terminated ? '\0' : 'X') << c.count;
    // The first slot beyond the limit. For count 8 this is index 8, so the arrays must be larger
    // than the largest count.
    EXPECT_EQ(w[c.count], u'X') << "wrote past count " << c.count;
    EXPECT_EQ(a[c.count], 'X') << "wrote past count " << c.count;
  }
  // A null buffer with count 0 only measures: "12345-ab" has 8 characters, and the result is that
  // length instead of -1.
  EXPECT_EQ(_snwprintf(nullptr, 0, u"%d-%s", 12345, u"ab"), 8);
  EXPECT_EQ(_snprintf(nullptr, 0, "%d-%s", 12345, "ab"), 8);
  EXPECT_EQ(_scwprintf(u"%5d", 1), 5);
}

TEST_F(text, SwprintfTerminatesAndReportsCut) {
  WCHAR buf[8];
  for (auto& c : buf) c = u'X';
  // Here the last slot is kept for the terminator: a count of 4 leaves "abc" and a zero, and the
  // cut is still reported as -1.
  EXPECT_EQ(swprintf(buf, 4, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(buf[4], u'X');
  EXPECT_EQ(swprintf(buf, 7, u"%s", u"abcdef"), 6);
  EXPECT_EQ(std::u16string(buf), u"abcdef");
}

TEST_F(text, StrsafeAlwaysTerminates) {
  // Every call below produces "abcdef" when there is room.
  struct Case {
    size_t cch;
    HRESULT hr;
    // Characters before the terminator; when the text is cut this is cch - 1.
    size_t kept;
  };
  const Case cases[] = {
      {8, S_OK, 6},
      {7, S_OK, 6},
      {6, STRSAFE_E_INSUFFICIENT_BUFFER, 5},
      {2, STRSAFE_E_INSUFFICIENT_BUFFER, 1},
  };
  for (const auto& c : cases) {
    const std::u16string wantW = std::u16string(u"abcdef").substr(0, c.kept);
    const std::string wantA = std::string("abcdef").substr(0, c.kept);
    WCHAR w[10];
    char a[10];
    auto reset = [&] {
      for (int i = 0; i < 10; ++i) w[i] = u'X', a[i] = 'X';
    };
    reset();
    EXPECT_EQ(StringCchPrintfW(w, c.cch, u"%hs%d", "abc", 456), c.hr) << c.cch;
    // This call formats "abc456", so its expectation cannot share wantW.
    EXPECT_EQ(std::u16string(w), u"abc456"s.substr(0, c.kept)) << c.cch;
    EXPECT_EQ(w[c.cch], u'X') << c.cch;
    EXPECT_EQ(StringCchPrintfA(a, c.cch, "%s", "abcdef"), c.hr) << c.cch;
    EXPECT_EQ(std::string(a), wantA);
    EXPECT_EQ(a[c.cch], 'X') << c.cch;
    reset();
    EXPECT_EQ(StringCchCopyW(w, c.cch, u"abcdef"), c.hr);
    EXPECT_EQ(std::u16string(w), wantW);
    EXPECT_EQ(StringCchCopyA(a, c.cch, "abcdef"), c.hr);
    EXPECT_EQ(std::string(a), wantA);
    reset();
    // Both buffers start as "a", so appending "bcdef" must end in the same six characters and the
    // same cuts. With cch 2 the "a" and the terminator fill the room and nothing is appended.
    w[0] = u'a', w[1] = 0;
    a[0] = 'a', a[1] = 0;
    EXPECT_EQ(StringCchCatW(w, c.cch, u"bcdef"), c.hr);
    EXPECT_EQ(std::u16string(w), wantW);
    EXPECT_EQ(StringCchCatA(a, c.cch, "bcdef"), c.hr);
    EXPECT_EQ(std::string(a), wantA);
    EXPECT_EQ(w[c.cch], u'X') << c.cch;
  }
  WCHAR one[1] = {u'X'};
  // Only the terminator fits: the text is dropped, but the buffer still becomes a valid empty
  // string.
  EXPECT_EQ(StringCchCopyW(one, 1, u"abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(one[0], u'\0');
  WCHAR w[4] = {u'X', u'X', u'X', u'X'};
  EXPECT_EQ(StringCchPrintfW(w, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
  // The constant is widened to size_t before 1 is added, so the sum does not overflow an int. A
  // size beyond the maximum is refused before the destination is touched, so this four-slot buffer
  // is not overrun.
  EXPECT_EQ(StringCchCopyW(w, size_t{STRSAFE_MAX_CCH} + 1, u"x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(w[0], u'X') << "an invalid size leaves the buffer alone";
  // All four slots hold X, so no end is found within cch to append to.
  EXPECT_EQ(StringCchCatW(w, 4, u"y"), STRSAFE_E_INVALID_PARAMETER) << "destination not terminated";
  size_t len = 99;
  EXPECT_EQ(StringCchLengthW(u"abc", 4, &len), S_OK);
  EXPECT_EQ(len, 3u);
  // cch includes the terminator, so "abc" needs 4. With 3 none is found, and the length is set to
  // 0 instead of keeping the earlier 3.
  EXPECT_EQ(StringCchLengthW(u"abc", 3, &len), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(len, 0u);
}

TEST_F(text, WsprintfCapsAt1024) {
  const std::u16string longText(2000, u'w');
  const std::string longNarrow(2000, 'n');
  std::u16string wbuf(2048, u'X');
  std::string abuf(2048, 'X');
  // The call takes no size, so the limit is fixed at 1024 slots with the terminator: 1023 of the
  // 2000 characters stay. A cut returns the kept length, not -1, so the caller cannot tell it from
  // a full result of that length.
  EXPECT_EQ(wsprintfW(wbuf.data(), u"%s", longText.c_str()), 1023);
  EXPECT_EQ(wbuf[1022], u'w');
  EXPECT_EQ(wbuf[1023], u'\0');
  EXPECT_EQ(wbuf[1024], u'X');
  EXPECT_EQ(wsprintfA(abuf.data(), "%s", longNarrow.c_str()), 1023);
  EXPECT_EQ(abuf[1023], '\0');
  EXPECT_EQ(abuf[1024], 'X');
  WCHAR small[16];
  EXPECT_EQ(wsprintfW(small, u"%ld-%hs-%c", -5, "x", u'y'), 6);
  EXPECT_EQ(std::u16string(small), u"-5-x-y");
}

TEST_F(text, FormatWIsNeverCut) {
  const std::u16string longText(5000, u'z');
  // The 5000 characters plus the two angle brackets; the result is a string that grows, with no
  // caller's buffer to fill.
  EXPECT_EQ(FormatW(u"<%s>", longText.c_str()).size(), 5002u);
  EXPECT_EQ(FormatA("%05d|%s", 42, "ok"), "00042|ok");
}

// ---------------------------------------------------------------------------------------------
// String functions

TEST_F(text, CaseInsensitiveWithNonAsciiLetters) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    // Only the sign of the _wcsicmp result is compared, whereas lstrcmpiW must return exactly -1,
    // 0 or 1.
    int wcsicmpSign;
    int lstrcmpi;
  };
  const Case cases[] = {
      {u"ÄÖÜ ÉÈ", u"äöü éè", 0, 0},
      {u"ПРИВЕТ", u"привет", 0, 0},
      {u"ΣΟΦΙΑ", u"σοφια", 0, 0},
      // Final sigma: lowercasing keeps it apart from sigma, uppercasing (Windows) joins them.
      {u"ς", u"σ", -1, 0},
      {u"Ǆ", u"ǆ", 0, 0},
      {u"e", u"é", -1, -1},
      // Lowercasing puts '_' (0x5F) before letters; so does the linguistic order.
      {u"_", u"A", -1, -1},
      {u"abc", u"abd", -1, -1},
  };
  for (const auto& c : cases) {
    const int r = _wcsicmp(c.a, c.b);
    // Reduces a result of any size to its sign: 12 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.wcsicmpSign) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
    EXPECT_EQ(lstrcmpiW(c.a, c.b), c.lstrcmpi) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
  }
  // The sharp s stays one character, so the first difference is U+00DF against 's' (0x73), which
  // makes the left side greater.
  EXPECT_GT(_wcsicmp(u"straße", u"STRASSE"), 0) << "no one-to-many folding";
  // The lengths end both texts after three units, so the differing fourth is not read. A length of
  // -1 means up to the terminator.
  EXPECT_EQ(CompareStringOrdinal(u"äbcX", 3, u"ÄBCD", 3, TRUE), CSTR_EQUAL);
  EXPECT_EQ(CompareStringOrdinal(u"ς", -1, u"Σ", -1, TRUE), CSTR_EQUAL);
  // 'B' is 0x42 and 'a' is 0x61, so without case folding B comes first, against the alphabet.
  EXPECT_EQ(CompareStringOrdinal(u"B", -1, u"a", -1, FALSE), CSTR_LESS_THAN) << "code unit order";
  EXPECT_EQ(CompareStringOrdinal(u"ab", -1, u"A", -1, TRUE), CSTR_GREATER_THAN);
  EXPECT_EQ(_wcsnicmp(u"ÄBCx", u"äbcy", 3), 0);
  EXPECT_NE(_wcsnicmp(u"ÄBCx", u"äbcy", 4), 0);
  EXPECT_EQ(_stricmp("Hello", "hELLO"), 0);
  EXPECT_LT(_stricmp("_", "A"), 0);
  EXPECT_EQ(_strnicmp("abcX", "ABCy", 3), 0);
}

TEST_F(text, LinguisticOrder) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int lstrcmp;
  };
  const Case cases[] = {
      {u"a", u"A", -1},             // lowercase first
      {u"B", u"a", 1},              // letters alphabetically, not by code unit
      {u"e", u"é", -1},             // unaccented first
      {u"é", u"f", -1},             // accents do not move a letter past the next one
      {u"e\u0301", u"é", 0},        // canonically equivalent
      {u"coop", u"co-op", -1},      // hyphens weigh only at the last levels
      {u"9", u"a", -1},             // digits before letters
      {u"abc", u"abc", 0},
      {u"ab", u"abc", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lstrcmpW(c.a, c.b), c.lstrcmp) << Utf16ToUtf8(c.a) << " vs " << Utf16ToUtf8(c.b);
  // A null argument takes part in the order: it comes before "a" and equals another null.
  EXPECT_EQ(lstrcmpW(nullptr, u"a"), -1);
  EXPECT_EQ(lstrcmpiW(nullptr, nullptr), 0);
  EXPECT_EQ(lstrcmpiA("Caf\xc9", "caf\xe9"), 0) << "code page 1252 letters";
}

TEST_F(text, LstrcpynCutsAndTerminates) {
  struct Case {
    int n;
    const char16_t* result;  // null: buffer untouched
  };
  // n includes the terminator, so 4 keeps three characters and 1 gives an empty string. With 0
  // there is no room even for the terminator: nothing is written, yet the destination is still
  // returned.
  const Case cases[] = {{4, u"abc"}, {1, u""}, {8, u"abcdefg"}, {20, u"abcdefg"}, {0, nullptr}};
  for (const auto& c : cases) {
    WCHAR w[24];
    char a[24];
    for (int i = 0; i < 24; ++i) w[i] = u'X', a[i] = 'X';
    EXPECT_EQ(lstrcpynW(w, u"abcdefg", c.n), w);
    EXPECT_EQ(lstrcpynA(a, "abcdefg", c.n), a);
    if (c.result == nullptr) {
      EXPECT_EQ(w[0], u'X');
      EXPECT_EQ(a[0], 'X');
      continue;
    }
    const size_t len = std::u16string(c.result).size();
    EXPECT_EQ(std::u16string(w), c.result) << c.n;
    EXPECT_EQ(Utf8ToUtf16(a), c.result) << c.n;
    // For n = 20 this is index 8, so the spare room is not filled with zeros as strncpy would do.
    EXPECT_EQ(w[len + 1], u'X') << "wrote past the terminator, n=" << c.n;
  }
  EXPECT_EQ(lstrlenW(nullptr), 0);
  EXPECT_EQ(lstrlenW(u"abc"), 3);
}

TEST_F(text, CharUpperStringAndSingleCharacter) {
  WCHAR s[] = u"straße äöü ÿ ǆ";
  // The change is made in place and the same pointer comes back, so the length must not grow: the
  // sharp s stays as it is.
  EXPECT_EQ(CharUpperW(s), s);
  EXPECT_EQ(std::u16string(s), u"STRAßE ÄÖÜ Ÿ Ǆ");
  EXPECT_EQ(CharLowerW(s), s);
  EXPECT_EQ(std::u16string(s), u"straße äöü ÿ ǆ");
  // A pointer value with only its low 16 bits in use is taken as one character and the answer
  // comes back in the same form. The letter ä travels as the pointer value 0xE4.
  auto single = [](WCHAR c) { return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(c)); };
  EXPECT_EQ(CharUpperW(single(u'ä')), single(u'Ä'));
  EXPECT_EQ(CharUpperW(single(u'z')), single(u'Z'));
  EXPECT_EQ(CharLowerW(single(u'Ж')), single(u'ж'));
  WCHAR buf[] = u"abcdef";
  // The count decides how far to go, not a terminator: 3 of the 6 letters change.
  EXPECT_EQ(CharUpperBuffW(buf, 3), 3u);
  EXPECT_EQ(std::u16string(buf), u"ABCdef");
  EXPECT_EQ(ToUpperW(u'ω'), u'Ω');
  EXPECT_EQ(ToUpperW(u'ᾳ'), u'ᾼ') << "simple mapping where the full one has two characters";
  // The full lowercase of this letter is an i plus a combining dot; a single unit can hold only
  // the i.
  EXPECT_EQ(CharLowerW(single(u'İ')), single(u'i'));
  EXPECT_EQ(towlower(u'Ω'), u'ω');
}

TEST_F(text, CharUpperAFollowsTheAnsiCodePage) {
  char latin[] = "caf\xe9";
  OrvikSetAnsiCodePage(1252);
  CharUpperA(latin);
  EXPECT_STREQ(latin, "CAF\xc9");
  // In 932 the trail byte of a double-byte character may look like a lowercase ASCII letter
  // (0x83 0x61 is a katakana letter); only real letters change: fullwidth a -> fullwidth A.
  char japanese[] = "a\x83\x61\x82\x81z";
  OrvikSetAnsiCodePage(932);
  CharUpperA(japanese);
  OrvikSetAnsiCodePage(0);
  EXPECT_STREQ(japanese, "A\x83\x61\x82\x60Z");
}

TEST_F(text, NumberParsingWidthsAndOverflow) {
  WCHAR* end = nullptr;
  const WCHAR* s = u"  -0x1Fz";
  // Base 0 takes the base from the prefix, so 0x1F with the sign is -31. The end is at 2 spaces +
  // sign + "0x" + 2 digits = 7, on the z.
  EXPECT_EQ(wcstol(s, &end, 0), -31);
  EXPECT_EQ(end, s + 7);
  // A successful parse does not clear errno, so it must be zeroed before each check.
  errno = 0;
  EXPECT_EQ(wcstol(u"99999999999", nullptr, 10), INT32_MAX);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // The lowest value is still in range, so it is no overflow and errno stays 0.
  EXPECT_EQ(wcstol(u"-2147483648", nullptr, 10), INT32_MIN);
  EXPECT_EQ(errno, 0);
  // The negation wraps at 32 bits: 2^32 - 1 = 4294967295.
  EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 4294967295u);
  EXPECT_EQ(wcstoul(u"017", nullptr, 0), 15u);
  const WCHAR* none = u"xyz";
  EXPECT_EQ(wcstol(none, &end, 10), 0);
  // With no digits the end pointer goes back to the start, which tells this 0 from a parsed zero.
  EXPECT_EQ(end, none);
  EXPECT_EQ(_wtoi(u"12abc"), 12);
  EXPECT_EQ(_wtoi(u"-99999999999"), INT32_MIN);
  EXPECT_EQ(_wtoi64(u"123456789012"), 123456789012LL);
}

TEST_F(text, UtfReplacementCharacters) {
  // The literal is split because b would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // 0xC3 needs a continuation byte and '(' is not one: only the lead byte is replaced, and '(' is
  // kept.
  EXPECT_EQ(Utf8ToUtf16("a\xC3(b"), u"a\uFFFD(b");
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD") << "a cut sequence is one replacement";
  // 0xED cannot be followed by 0xA0, so each of the three bytes is replaced on its own, unlike the
  // valid start 0xE2 0x82 above.
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD") << "encoded surrogates are invalid";
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf8ToUtf16(static_cast<const char*>(nullptr)), u"");
}

}  // namespace
