// UTF-16 and ANSI string functions of the C runtime and the kernel (lstr*, Char*), with
// Unicode case mapping and Windows' linguistic comparison order for lstrcmp/lstrcmpi.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "text_internal.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/text.h"

using namespace orvik::text;

namespace {

bool IsSpaceW(WCHAR c) {
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// 99 lies above the largest base, 36, so the single test DigitValue(c) < base ends a number at a
// foreign character and at the terminator alike.
int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

struct Parsed {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;  // magnitude exceeded the limit
  // First unit not consumed, or the start of the string when nothing was converted. ParseInteger
  // sets it before its first return.
  const WCHAR* end;
};

// The C runtime's integer syntax: white space, sign, optional 0x for base 16 (base 0: 0x, 0 or
// decimal), digits. limit is the largest magnitude accepted.
Parsed ParseInteger(const WCHAR* s, int base, uint64_t limitPositive, uint64_t limitNegative) {
  Parsed r;
  r.end = s;
  // The result is then magnitude 0 with end at s, so callers return 0 and hand s back as the end
  // pointer.
  if (s == nullptr || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return r;
  }
  const WCHAR* p = s;
  while (IsSpaceW(*p)) ++p;
  // The comparison sees the character before the step, so a plus sign is skipped without setting
  // negative.
  if (*p == u'-' || *p == u'+') r.negative = *p++ == u'-';
  // The prefix counts only when a hex digit follows. "0x1F" skips two units and reads 1F; "0xg"
  // leaves p on the 0, which converts to 0 with end at the x.
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading 0 is not skipped: it is read as an octal digit, so a lone "0" still counts as a
    // number.
    base = p[0] == u'0' ? 8 : 10;
  }
  const uint64_t limit = r.negative ? limitNegative : limitPositive;
  const WCHAR* digits = p;
  for (; DigitValue(*p) < base; ++p) {
    const uint64_t d = static_cast<uint64_t>(DigitValue(*p));
    // After an overflow the digits are still consumed, so that end lands behind the whole number.
    if (r.overflow) continue;
    // Tests before multiplying, so the product cannot wrap. With limit 2147483647 and magnitude
    // 214748364, digit 7 gives (limit - 7) / 10 = 214748364 and passes; digit 8 gives 214748363
    // and overflows.
    if (r.magnitude > (limit - d) / static_cast<uint64_t>(base)) {
      r.overflow = true;
      continue;
    }
    r.magnitude = r.magnitude * static_cast<uint64_t>(base) + d;
  }
  if (p == digits) {
    r.negative = false;
    return r;  // no digits: end stays at the start
  }
  r.end = p;
  return r;
}

template <typename T>
T SignedResult(const Parsed& p, T min, T max) {
  if (p.overflow) {
    errno = ERANGE;
    return p.negative ? min : max;
  }
  // Negates in unsigned arithmetic, because the magnitude of the minimum does not fit a positive
  // T: 0x80000000 becomes 0xFFFFFFFF80000000, whose low 32 bits are INT32_MIN.
  if (p.negative) return static_cast<T>(0 - p.magnitude);
  return static_cast<T>(p.magnitude);
}

// A minus sign is accepted and wraps within T: "-1" has magnitude 1 and gives 0xFFFFFFFF for a
// 32-bit type. An overflow gives max whatever the sign.
template <typename T>
T UnsignedResult(const Parsed& p, T max) {
  if (p.overflow) {
    errno = ERANGE;
    return max;
  }
  return p.negative ? static_cast<T>(0 - static_cast<T>(p.magnitude)) : static_cast<T>(p.magnitude);
}

// Result of the case-insensitive comparisons for a null argument, together with EINVAL. The
// difference of two characters cannot reach it, so it is distinct from an ordinary result.
constexpr int kNlsCmpError = INT_MAX;

// ---------------------------------------------------------------------------------------------
// Linguistic comparison. Each character is decomposed canonically; a base character weighs at
// the first level by class (punctuation < digits < letters) and its uppercase form, nonspacing
// marks weigh at the second level, case at the third (lowercase first), hyphen, apostrophe and
// controls only at the fourth; the fifth level is the code units themselves.

struct Element {
  uint32_t primary = 0;  // 0: ignorable at the first level
  // The nonspacing mark itself, or 0 for other elements.
  uint16_t secondary = 0;
  uint8_t tertiary = 0;
  // The hyphen, apostrophe or control itself. Primary and secondary are then 0, which makes the
  // first three levels skip the element.
  uint16_t special = 0;
  uint16_t raw = 0;
};

bool IsPunctuationRange(char16_t c) {
  return (c >= 0x00A0 && c <= 0x00BF) || c == 0x00D7 || c == 0x00F7 || (c >= 0x2000 && c <= 0x2BFF) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE6F) || (c >= 0xFF01 && c <= 0xFF0F) ||
         (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Weighs one decomposed unit. "b" gets primary 0x30042 and tertiary 0, "B" the same primary and
// tertiary 1; "7" gets 0x20037 and "." gets 0x1002E, so both sort before letters.
Element BaseElement(char16_t b) {
  Element e;
  e.raw = b;
  // Tested first, since a hyphen would otherwise get a class 1 weight below and "co-op" would no
  // longer sort next to "coop".
  if (b == u'-' || b == u'\'' || b == 0x00AD || b < 0x20 || (b >= 0x7F && b < 0xA0)) {
    e.special = b;
    return e;
  }
  if (IsNonspacingMark(b)) {
    e.secondary = b;
    return e;
  }
  char16_t u = Upper(b);
  // Applied after uppercasing: fullwidth a, 0xFF41, goes to 0xFF21 and then to 0x41, so it ties
  // with a plain "a" on the first four levels.
  if (u >= 0xFF01 && u <= 0xFF5E) u = static_cast<char16_t>(u - 0xFF01 + 0x21);  // fullwidth forms
  uint32_t cls;
  if (u < 0x80) {
    cls = (u >= u'0' && u <= u'9') ? 2 : (u >= u'A' && u <= u'Z') ? 3 : 1;
  } else if (Lower(u) != u || Upper(b) != b) {
    // A unit with a case partner is taken for a letter. The others go by the punctuation ranges,
    // and what those do not list is class 3 too.
    cls = 3;
  } else {
    cls = IsPunctuationRange(u) ? 1 : 3;
  }
  // The class sits above the 16 bits of the unit, so it decides before the character does.
  e.primary = (cls << 16) | u;
  e.tertiary = Lower(b) != b ? 1 : 0;
  return e;
}

// Walks a null-terminated string in decomposed form. When pending_ reaches 0, Next expands one
// source unit into buf_ and then hands the entries out by pos_. It keeps a pointer to the string,
// which must outlive it.
class ElementIter {
 public:
  explicit ElementIter(const WCHAR* s) : p_(s) {}
  // Next element, false at the end.
  bool Next(Element* e) {
    if (pending_ == 0) {
      if (*p_ == 0) return false;
      // pending_ is 0 here, so Expand fills buf_ from the front and pos_ has to go back to 0 with
      // it.
      Expand(*p_++, 0);
      pos_ = 0;
    }
    const char16_t c = buf_[pos_++];
    --pending_;
    // The first entry is the innermost base. Those behind it were stored as marks by Expand, so
    // they go to the second level without a table lookup.
    if (pos_ == 1) {
      *e = BaseElement(c);
    } else {
      *e = Element{};
      e->secondary = c;
      e->raw = c;
    }
    return true;
  }

 private:
  // Recursion stores the base first and adds the marks on the way back. U+1EA5 splits into U+00E2
  // and U+0301, and U+00E2 into "a" and U+0302, so the buffer holds a, U+0302, U+0301.
  void Expand(char16_t c, int depth) {
    char16_t base, mark;
    if (depth < 4 && DecomposePair(c, &base, &mark)) {
      Expand(base, depth + 1);
      if (pending_ < kMax) buf_[pending_++] = mark;
      return;
    }
    if (pending_ < kMax) buf_[pending_++] = c;
  }
  // The depth limit of 4 allows one base and four marks, so the eight entries are enough.
  static constexpr int kMax = 8;
  const WCHAR* p_;
  char16_t buf_[kMax];
  int pending_ = 0;
  int pos_ = 0;
};

// Compares on one level. A key of 0 means the element does not count there, and each side skips
// such elements by itself: on the first level "a-b" and "ab" both yield the keys of a and b. The
// first unequal pair decides.
template <typename Key>
int CompareLevel(const WCHAR* a, const WCHAR* b, Key key) {
  ElementIter ia(a), ib(b);
  Element ea, eb;
  for (;;) {
    uint32_t ka = 0, kb = 0;
    bool ha, hb;
    while ((ha = ia.Next(&ea)) && (ka = key(ea)) == 0) {
    }
    while ((hb = ib.Next(&eb)) && (kb = key(eb)) == 0) {
    }
    // If just one side has run out, it is a prefix of the other on this level and sorts first.
    if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
    if (ka != kb) return ka < kb ? -1 : 1;
  }
}

// Makes one whole pass per level and goes on only after a tie, so a weak difference cannot
// override a stronger one: "Ab" sorts before "ac" because b and c decide before case is looked at.
int LinguisticCompare(const WCHAR* a, const WCHAR* b, bool ignoreCase) {
  // Null equals null and sorts before a non-null string, even an empty one.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  // Equal strings (equal once uppercased, for lstrcmpi) are equal at every level.
  size_t i = 0;
  if (ignoreCase) {
    while (a[i] != 0 && Upper(a[i]) == Upper(b[i])) ++i;
  } else {
    while (a[i] != 0 && a[i] == b[i]) ++i;
  }
  if (a[i] == 0 && b[i] == 0) return 0;
  int r = CompareLevel(a, b, [](const Element& e) { return e.primary; });
  // Level 2 counts base characters too (as "no mark"), so that "e" sorts before "é".
  if (r == 0) r = CompareLevel(a, b, [](const Element& e) -> uint32_t {
    // "ea" gives 1, 1 and "éa" gives 1, 0x10301, 1, so the second pair decides for the unmarked
    // string.
    return e.primary != 0 ? 1u : (e.secondary != 0 ? 0x10000u + e.secondary : 0u);
  });
  if (r == 0 && !ignoreCase) r = CompareLevel(a, b, [](const Element& e) -> uint32_t {
    // The 1 keeps lowercase letters, whose tertiary is 0, from being skipped.
    return e.primary != 0 ? 1u + e.tertiary : 0u;
  });
  if (r == 0) r = CompareLevel(a, b, [](const Element& e) -> uint32_t {
    // Base characters count as 1 to hold their place: in "coop" and "co-op" the third pair is 1
    // against 0x1002D, so the form without the hyphen sorts first.
    return e.special != 0 ? 0x10000u + e.special : (e.primary != 0 ? 1u : 0u);
  });
  if (r == 0 && !ignoreCase) r = CompareLevel(a, b, [](const Element& e) -> uint32_t {
    // The offset makes the key nonzero, so this pass skips nothing.
    return 0x10000u + e.raw;
  });
  return r;
}

// ANSI text as the ANSI code page reads it, for the narrow comparisons.
class AnsiAsWide {
 public:
  explicit AnsiAsWide(const char* s) {
    if (s == nullptr) return;
    const DWORD saved = GetLastError();  // a comparison leaves the last error alone
    Convert(s);
    SetLastError(saved);
  }
  const WCHAR* get() const { return ptr_; }

 private:
  // Tries the fixed buffer first. If the text does not fit, the second call asks for the size,
  // terminator included, and the third converts into the heap. On failure ptr_ stays null, which
  // sends AnsiCompare to its fallback.
  void Convert(const char* s) {
    const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, small_, kSmall);
    if (n > 0) {
      ptr_ = small_;
      return;
    }
    const int need = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    if (need <= 0) return;
    big_.reset(new (std::nothrow) WCHAR[static_cast<size_t>(need)]);
    if (big_ && MultiByteToWideChar(CP_ACP, 0, s, -1, big_.get(), need) > 0) ptr_ = big_.get();
  }
  static constexpr int kSmall = 260;
  WCHAR small_[kSmall];
  std::unique_ptr<WCHAR[]> big_;
  // May point into small_ of this same object, so an instance must not be copied or moved.
  const WCHAR* ptr_ = nullptr;
};

int AnsiCompare(const char* a, const char* b, bool ignoreCase) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  AnsiAsWide wa(a), wb(b);
  if (wa.get() != nullptr && wb.get() != nullptr) return LinguisticCompare(wa.get(), wb.get(), ignoreCase);
  int r = std::strcmp(a, b);  // out of memory: ordinal order at least
  // strcmp promises just a sign, so the value is reduced to the -1, 0 and 1 that LinguisticCompare
  // gives.
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Case mapping of ANSI text in place, character by character through the ANSI code page; a
// character whose other case has a different length or does not exist stays as it is.
void MapAnsiCase(char* s, size_t n, bool upper) {
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(CP_ACP));
  auto map = [upper](char16_t c) { return upper ? Upper(c) : Lower(c); };
  const CodePageTables* t = cp ? cp->Tables() : nullptr;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (upper && b >= 'a' && b <= 'z') s[i] = static_cast<char>(b - 32);
      if (!upper && b >= 'A' && b <= 'Z') s[i] = static_cast<char>(b + 32);
      ++i;
      continue;
    }
    if (t == nullptr) {
      // UTF-8 as the ANSI code page: decode one sequence and map within it.
      const size_t len = AnsiCharLength(s + i, n - i);
      WCHAR w[2];
      // A result of 1 means the sequence is a single UTF-16 unit. A character that needs a
      // surrogate pair is left as it is.
      if (MultiByteToWideChar(CP_ACP, 0, s + i, static_cast<int>(len), w, 2) == 1) {
        const WCHAR m = map(w[0]);
        char back[4];
        if (m != w[0] && WideCharToMultiByte(CP_ACP, 0, &m, 1, back, 4, nullptr, nullptr) == static_cast<int>(len))
          std::memcpy(s + i, back, len);
      }
      i += len;
      continue;
    }
    char16_t w = t->single[b];
    if (w == CodePageTables::kLead) {
      // A lead byte at the end of the buffer or before a terminator has no partner. It is passed
      // alone, so s[i + 1] is not read beyond n.
      if (i + 1 >= n || s[i + 1] == 0) {
        ++i;
        continue;
      }
      w = t->Double(b, static_cast<uint8_t>(s[i + 1]));
      if (w != CodePageTables::kNoChar) {
        const char16_t m = map(w);
        const uint16_t code = t->encode[m];
        // Two bytes are being replaced, so the new code must have two as well. A best-fit code is
        // refused because it stands for a different character than m.
        if (m != w && code != CodePageTables::kNoCode && code >= 0x100 && !t->IsBestFit(m)) {
          s[i] = static_cast<char>(code >> 8);
          s[i + 1] = static_cast<char>(code & 0xFF);
        }
      }
      // Skips both bytes even when the pair has no character; otherwise a second byte in the ASCII
      // range could be changed as if it were a letter.
      i += 2;
      continue;
    }
    if (w != CodePageTables::kNoChar) {
      const char16_t m = map(w);
      const uint16_t code = t->encode[m];
      // One byte may be replaced just by a one-byte code, which keeps the text at its length.
      if (m != w && code != CodePageTables::kNoCode && code < 0x100 && !t->IsBestFit(m))
        s[i] = static_cast<char>(code);
    }
    ++i;
  }
}

// The Char functions take a pointer or a character in the same argument, and a value below 0x10000
// means a character. Null falls in this group and comes back as null.
bool IsSingleCharArg(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// C runtime, wide

size_t wcslen(const WCHAR* s) {
  const WCHAR* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t wcsnlen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  WCHAR* d = dst;
  while ((*d++ = *src++) != 0) {
  }
  return dst;
}

// Fills up to n with zeros. If src has n or more units, dst gets no terminator.
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

// n limits the units taken from src and the terminator comes on top, so dst needs room for n + 1
// more.
WCHAR* wcsncat(WCHAR* dst, const WCHAR* src, size_t n) {
  WCHAR* d = dst + wcslen(dst);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  d[i] = 0;
  return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) ++a, ++b;
  return static_cast<int>(*a) - static_cast<int>(*b);
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i] || a[i] == 0) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  }
  return 0;
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Tested before the end of the string, so a search for 0 finds the terminator.
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}

// The cast selects the const overload; without it the function would call itself.
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* last = nullptr;
  for (;; ++s) {
    if (*s == c) last = s;
    if (*s == 0) return last;
  }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsstr(const WCHAR* s, const WCHAR* sub) {
  if (*sub == 0) return s;
  for (; *s; ++s) {
    // At the end of s the comparison with a nonzero sub[i] fails, so the inner loop does not run
    // past the terminator.
    size_t i = 0;
    while (sub[i] && s[i] == sub[i]) ++i;
    if (sub[i] == 0) return s;
  }
  return nullptr;
}

WCHAR* wcsstr(WCHAR* s, const WCHAR* sub) { return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), sub)); }

const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* set) {
  for (; *s; ++s)
    if (wcschr(set, *s) != nullptr) return s;
  return nullptr;
}

WCHAR* wcspbrk(WCHAR* s, const WCHAR* set) { return const_cast<WCHAR*>(wcspbrk(static_cast<const WCHAR*>(s), set)); }

// The test of s[n] must stay in front: wcschr finds 0 in a set as its terminator, so without it
// the loop would go past the end of s.
size_t wcsspn(const WCHAR* s, const WCHAR* set) {
  size_t n = 0;
  while (s[n] && wcschr(set, s[n]) != nullptr) ++n;
  return n;
}

size_t wcscspn(const WCHAR* s, const WCHAR* set) {
  size_t n = 0;
  while (s[n] && wcschr(set, s[n]) == nullptr) ++n;
  return n;
}

LONG wcstol(const WCHAR* s, WCHAR** end, int base) {
  Parsed p = ParseInteger(s, base, 0x7FFFFFFFull, 0x80000000ull);
  if (end) *end = const_cast<WCHAR*>(p.end);
  return SignedResult<LONG>(p, INT32_MIN, INT32_MAX);
}

// Both signs share the limit, so "-4294967295" is in range and wraps to 1.
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base) {
  Parsed p = ParseInteger(s, base, 0xFFFFFFFFull, 0xFFFFFFFFull);
  if (end) *end = const_cast<WCHAR*>(p.end);
  return UnsignedResult<ULONG>(p, UINT32_MAX);
}

LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base) {
  Parsed p = ParseInteger(s, base, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull);
  if (end) *end = const_cast<WCHAR*>(p.end);
  return SignedResult<LONGLONG>(p, INT64_MIN, INT64_MAX);
}

ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base) {
  Parsed p = ParseInteger(s, base, UINT64_MAX, UINT64_MAX);
  if (end) *end = const_cast<WCHAR*>(p.end);
  return UnsignedResult<ULONGLONG>(p, UINT64_MAX);
}

int _wtoi(const WCHAR* s) {
  if (s == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return SignedResult<int>(ParseInteger(s, 10, 0x7FFFFFFFull, 0x80000000ull), INT32_MIN, INT32_MAX);
}

LONG _wtol(const WCHAR* s) { return _wtoi(s); }

LONGLONG _wtoi64(const WCHAR* s) {
  if (s == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return SignedResult<LONGLONG>(ParseInteger(s, 10, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull), INT64_MIN,
                                INT64_MAX);
}

WCHAR ToUpperW(WCHAR c) { return Upper(c); }
WCHAR ToLowerW(WCHAR c) { return Lower(c); }
WCHAR towupper(WCHAR c) { return Upper(c); }
WCHAR towlower(WCHAR c) { return Lower(c); }
// Values outside 16 bits, such as -1, come back unchanged; the cast would turn them into some
// other character.
int towupper(int c) { return (c >= 0 && c <= 0xFFFF) ? Upper(static_cast<char16_t>(c)) : c; }
int towlower(int c) { return (c >= 0 && c <= 0xFFFF) ? Lower(static_cast<char16_t>(c)) : c; }

// Folds to lowercase, whereas CompareStringOrdinal folds to uppercase. The order differs for
// characters between the two ranges: "_" (0x5F) sorts before "a" (0x61) here, but after "A" (0x41)
// there.
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (;; ++a, ++b) {
    const int ca = Lower(*a), cb = Lower(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  // Comes before the null check, so null strings are accepted when nothing is compared.
  if (n == 0) return 0;
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (size_t i = 0; i < n; ++i) {
    const int ca = Lower(a[i]), cb = Lower(b[i]);
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

WCHAR* _wcsupr(WCHAR* s) {
  if (s == nullptr) return nullptr;
  for (WCHAR* p = s; *p; ++p) *p = Upper(*p);
  return s;
}

WCHAR* _wcslwr(WCHAR* s) {
  if (s == nullptr) return nullptr;
  for (WCHAR* p = s; *p; ++p) *p = Lower(*p);
  return s;
}

// The copy comes from malloc, so the caller releases it with free.
WCHAR* _wcsdup(const WCHAR* s) {
  if (s == nullptr) return nullptr;
  const size_t n = wcslen(s) + 1;
  auto* d = static_cast<WCHAR*>(std::malloc(n * sizeof(WCHAR)));
  if (d == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(d, s, n * sizeof(WCHAR));
  return d;
}

// ---------------------------------------------------------------------------------------------
// C runtime, narrow ("C" locale: ASCII letters only)

namespace {
// Takes unsigned char so that bytes from 0x80 up count as positive and sort after ASCII.
int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
}  // namespace

int _stricmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (;; ++a, ++b) {
    const int ca = AsciiLower(static_cast<unsigned char>(*a)), cb = AsciiLower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int _strnicmp(const char* a, const char* b, size_t n) {
  if (n == 0) return 0;
  if (a == nullptr || b == nullptr) {
    errno = EINVAL;
    return kNlsCmpError;
  }
  for (size_t i = 0; i < n; ++i) {
    const int ca = AsciiLower(static_cast<unsigned char>(a[i])), cb = AsciiLower(static_cast<unsigned char>(b[i]));
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

char* _strupr(char* s) {
  if (s == nullptr) return nullptr;
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  return s;
}

char* _strlwr(char* s) {
  if (s == nullptr) return nullptr;
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Kernel string functions

int WINAPI lstrlenW(LPCWSTR s) { return s == nullptr ? 0 : static_cast<int>(wcsnlen(s, INT_MAX)); }

LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  return wcscpy(dst, src);
}

// n includes the terminator: with n 4, "abcdef" is copied as "abc" and a 0. With n of 0 or less
// dst is returned without a write.
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int n) {
  if (dst == nullptr || src == nullptr) return nullptr;
  if (n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  return wcscat(dst, src);
}

int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return LinguisticCompare(a, b, false); }

int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return LinguisticCompare(a, b, true); }

int WINAPI lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(strnlen(s, INT_MAX)); }

LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  return std::strcpy(dst, src);
}

LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int n) {
  if (dst == nullptr || src == nullptr) return nullptr;
  if (n <= 0) return dst;
  int i = 0;
  for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src) {
  if (dst == nullptr || src == nullptr) return nullptr;
  return std::strcat(dst, src);
}

int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) { return AnsiCompare(a, b, false); }

int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return AnsiCompare(a, b, true); }

// A length of -1 means up to the terminator. With an explicit length a 0 unit is compared like the
// others. Failure returns 0, which is none of the CSTR_ results.
int WINAPI CompareStringOrdinal(LPCWSTR a, int na, LPCWSTR b, int nb, BOOL ignoreCase) {
  if (a == nullptr || b == nullptr || na < -1 || nb < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t la = na == -1 ? wcslen(a) : static_cast<size_t>(na);
  const size_t lb = nb == -1 ? wcslen(b) : static_cast<size_t>(nb);
  const size_t n = std::min(la, lb);
  for (size_t i = 0; i < n; ++i) {
    const WCHAR ca = ignoreCase ? Upper(a[i]) : a[i];
    const WCHAR cb = ignoreCase ? Upper(b[i]) : b[i];
    if (ca != cb) return ca < cb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  return la == lb ? CSTR_EQUAL : (la < lb ? CSTR_LESS_THAN : CSTR_GREATER_THAN);
}

LPWSTR WINAPI CharUpperW(LPWSTR s) {
  if (IsSingleCharArg(s)) {
    const WCHAR c = static_cast<WCHAR>(reinterpret_cast<uintptr_t>(s) & 0xFFFF);
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Upper(c)));
  }
  return _wcsupr(s);
}

LPWSTR WINAPI CharLowerW(LPWSTR s) {
  if (IsSingleCharArg(s)) {
    const WCHAR c = static_cast<WCHAR>(reinterpret_cast<uintptr_t>(s) & 0xFFFF);
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Lower(c)));
  }
  return _wcslwr(s);
}

// Goes by the count alone, so zeros inside the buffer do not stop it.
DWORD WINAPI CharUpperBuffW(LPWSTR s, DWORD n) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < n; ++i) s[i] = Upper(s[i]);
  return n;
}

DWORD WINAPI CharLowerBuffW(LPWSTR s, DWORD n) {
  if (s == nullptr) return 0;
  for (DWORD i = 0; i < n; ++i) s[i] = Lower(s[i]);
  return n;
}

LPSTR WINAPI CharUpperA(LPSTR s) {
  if (IsSingleCharArg(s)) {
    char c = static_cast<char>(reinterpret_cast<uintptr_t>(s) & 0xFF);
    // With a table code page, a lone lead byte has no partner here and comes back unchanged.
    MapAnsiCase(&c, 1, true);
    return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<unsigned char>(c)));
  }
  MapAnsiCase(s, std::strlen(s), true);
  return s;
}

LPSTR WINAPI CharLowerA(LPSTR s) {
  if (IsSingleCharArg(s)) {
    char c = static_cast<char>(reinterpret_cast<uintptr_t>(s) & 0xFF);
    MapAnsiCase(&c, 1, false);
    return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<unsigned char>(c)));
  }
  MapAnsiCase(s, std::strlen(s), false);
  return s;
}

DWORD WINAPI CharUpperBuffA(LPSTR s, DWORD n) {
  if (s == nullptr) return 0;
  MapAnsiCase(s, n, true);
  return n;
}

DWORD WINAPI CharLowerBuffA(LPSTR s, DWORD n) {
  if (s == nullptr) return 0;
  MapAnsiCase(s, n, false);
  return n;
}

LPSTR WINAPI CharNextA(LPCSTR s) {
  if (s == nullptr) return nullptr;
  if (*s == 0) return const_cast<LPSTR>(s);
  // Looks at most four bytes ahead and stops at the terminator, so a character cut short is not
  // measured beyond the string's end.
  return const_cast<LPSTR>(s + AnsiCharLength(s, strnlen(s, 4)));
}

// In a double-byte code page a byte does not show whether it is a second half, so this walks
// forward from start and returns the last character that begins before s.
LPSTR WINAPI CharPrevA(LPCSTR start, LPCSTR s) {
  if (start == nullptr || s == nullptr) return nullptr;
  if (s <= start) return const_cast<LPSTR>(start);
  const char* p = start;
  for (;;) {
    const char* next = CharNextA(p);
    if (next >= s || next == p) return const_cast<LPSTR>(p);
    p = next;
  }
}

// A character counts as uppercase when it has a lowercase form, so a digit is neither upper nor
// lower.
BOOL WINAPI IsCharUpperW(WCHAR c) { return Lower(c) != c ? TRUE : FALSE; }

BOOL WINAPI IsCharLowerW(WCHAR c) { return Upper(c) != c ? TRUE : FALSE; }
