// The printf engine with the Windows conventions of the wide and narrow functions, and every
// entry point built on it: wsprintf, the C runtime's bounded forms, strsafe, FormatW/FormatA.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "text_internal.h"
#include "win32/text.h"

namespace orvik::text {
namespace {

// Output: writes what fits in cap units, counts everything.
template <typename C>
struct Out {
  C* buf;
  size_t cap;
  // Goes on growing after the buffer is full, so callers detect truncation by comparing it with
  // cap. It also keeps the stored text a plain prefix: once len reaches cap, no later and shorter
  // piece can slip in.
  size_t len = 0;
  std::basic_string<C>* grow = nullptr;  // set: append everything (FormatW/FormatA)

  // In grow mode buf and cap are ignored, which is why grow is tested first and buf may then be
  // null.
  void put(C c) {
    if (grow) {
      grow->push_back(c);
    } else if (len < cap) {
      buf[len] = c;
    }
    ++len;
  }
  // Stores the part that fits but adds all of n to len. With cap 5 and len 3, a run of 4 copies 2
  // units and leaves len at 7.
  void put(const C* s, size_t n) {
    if (grow) {
      grow->append(s, n);
    } else if (len < cap) {
      const size_t k = std::min(n, cap - len);
      std::memcpy(buf + len, s, k * sizeof(C));
    }
    len += n;
  }
  void fill(C c, size_t n) {
    if (grow) {
      grow->append(n, c);
    } else if (len < cap) {
      const size_t k = std::min(n, cap - len);
      for (size_t i = 0; i < k; ++i) buf[len + i] = c;
    }
    len += n;
  }
};

// Size prefixes as the integer conversions read them. None, l and i32 all end in the default
// 32-bit case, since a Windows long has 32 bits; ll and L read 64 bits, and ptr reads the size of
// a pointer.
enum class Len { None, hh, h, l, ll, i32, ptr, L };

// One parsed conversion. Format fills a fresh one for each percent sign, so no flag leaks into the
// next conversion.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  size_t width = 0;
  // Zero is a real value, distinct from -1: "%.0s" prints no text, while "%s" prints the whole
  // string.
  long precision = -1;  // -1: none
  Len len = Len::None;
  bool wideMod = false;    // l or w on c/s
  bool narrowMod = false;  // h on c/s
};

// Keeps a precision written in digits within int, because PutFloat hands it to snprintf as an int
// argument.
constexpr long kMaxPrecision = INT_MAX;

// Width is a minimum: text that is already as wide or wider gets no padding, and the test also
// keeps the subtraction from wrapping.
template <typename C>
void Pad(Out<C>& out, size_t width, size_t used, C c) {
  if (width > used) out.fill(c, width - used);
}

// Widens by value without the code page, so it is meant for ASCII only, such as digits, signs and
// the C library's number text.
template <typename C>
void PutAscii(Out<C>& out, const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.put(static_cast<C>(static_cast<unsigned char>(s[i])));
}

// Takes sign and magnitude separately so that one routine serves all bases and the full 64-bit
// range. The output is padding, prefix, zeros and digits, with the order of the first two
// depending on the flags.
template <typename C>
void PutInteger(Out<C>& out, const Spec& sp, uint64_t magnitude, bool negative, bool isSigned, unsigned base,
                bool upper) {
  // Base 8 is the longest case: a 64-bit value needs 22 digits.
  char digits[72];
  size_t nd = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are later written backwards. Zero produces none here; its
  // single "0" comes from the default minimum of one digit.
  for (uint64_t v = magnitude; v != 0; v /= base) digits[nd++] = set[v % base];
  // Precision is the minimum number of digits; precision 0 with value 0 prints no digits.
  size_t minDigits = sp.precision < 0 ? 1 : static_cast<size_t>(sp.precision);
  if (magnitude == 0 && sp.precision == 0) minDigits = 0;
  // For "%.5d" with 42, nd is 2, so 3 zeros are added and the result is "00042".
  size_t zeros = minDigits > nd ? minDigits - nd : 0;
  char prefix[2];
  size_t np = 0;
  if (isSigned) {
    if (negative)
      prefix[np++] = '-';
    else if (sp.plus)
      prefix[np++] = '+';
    else if (sp.space)
      prefix[np++] = ' ';
  }
  // Zero gets no 0x prefix, so "%#x" with 0 prints just "0".
  if (sp.alt && base == 16 && magnitude != 0) {
    prefix[np++] = '0';
    prefix[np++] = upper ? 'X' : 'x';
  }
  // The octal form needs a leading zero, not a prefix, so one is added only if precision has not
  // supplied it: 8 becomes "010", and "%#.0o" with 0 still prints "0".
  if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
  const size_t body = np + zeros + nd;
  // Left alignment is tested before the zero flag and so overrides it; zeros on the right would
  // change the number.
  if (sp.left) {
    PutAscii(out, prefix, np);
    out.fill(static_cast<C>('0'), zeros);
    for (size_t i = nd; i-- > 0;) out.put(static_cast<C>(digits[i]));
    Pad(out, sp.width, body, static_cast<C>(' '));
    return;
  }
  // Zero padding goes between the prefix and the digits: "%06d" with -42 has a body of 3 and gives
  // "-00042". An explicit precision turns the flag off, and the width is then filled with spaces.
  if (sp.zero && sp.precision < 0) {
    PutAscii(out, prefix, np);
    Pad(out, sp.width, body, static_cast<C>('0'));
  } else {
    Pad(out, sp.width, body, static_cast<C>(' '));
    PutAscii(out, prefix, np);
  }
  out.fill(static_cast<C>('0'), zeros);
  for (size_t i = nd; i-- > 0;) out.put(static_cast<C>(digits[i]));
}

// Text of the other width, converted through the ANSI code page.
struct WideCollector final : WideUnitSink {
  Out<char16_t>* out;  // null: count only
  size_t count = 0;
  bool put(const char16_t* u, size_t n) override {
    // The count must advance whether or not text is emitted, since the first pass uses it to work
    // out the padding.
    if (out) out->put(u, n);
    count += n;
    return true;
  }
};

// Narrow output with a byte limit that never splits a multi-byte character.
struct NarrowCollector final : NarrowUnitSink {
  Out<char>* out;
  size_t limit;
  size_t count = 0;
  bool put(const char* b, size_t n) override {
    size_t take = n;
    // Only pure ASCII can be cut at any byte. A piece holding any other byte is refused whole:
    // with limit 5 and count 4, a three-byte character is dropped and count stays 4. Returning
    // false then stops the encoder.
    if (count + n > limit) {
      bool ascii = true;
      for (size_t i = 0; i < n; ++i) ascii = ascii && static_cast<unsigned char>(b[i]) < 0x80;
      if (!ascii) return false;
      take = limit - count;
    }
    if (out) out->put(b, take);
    count += take;
    return take == n;
  }
};

// Strings and characters are padded with zeros too under the 0 flag, as the C runtime does.
template <typename C>
C PadChar(const Spec& sp) {
  return static_cast<C>(sp.zero && !sp.left ? '0' : ' ');
}

// The length n is already cut to the precision by the caller, so s need not be terminated.
template <typename C>
void PutSameWidth(Out<C>& out, const Spec& sp, const C* s, size_t n) {
  const C pad = PadChar<C>(sp);
  if (!sp.left) Pad(out, sp.width, n, pad);
  out.put(s, n);
  if (sp.left) Pad(out, sp.width, n, pad);
}

// Narrow text into wide output; n bytes.
void PutOtherWidth(Out<char16_t>& out, const Spec& sp, const char* s, size_t n) {
  WideCollector count;
  count.out = nullptr;
  DecodeAnsi(s, n, count);
  const char16_t pad = PadChar<char16_t>(sp);
  if (!sp.left) Pad(out, sp.width, count.count, pad);
  WideCollector emit;
  emit.out = &out;
  DecodeAnsi(s, n, emit);
  if (sp.left) Pad(out, sp.width, count.count, pad);
}

// Wide text into narrow output; n units, at most limit bytes.
void PutOtherWidth(Out<char>& out, const Spec& sp, const char16_t* s, size_t n) {
  // Here precision limits the bytes produced, not the units read. Both passes must use the same
  // limit, or the padding would not match the text written.
  const size_t limit = sp.precision < 0 ? SIZE_MAX : static_cast<size_t>(sp.precision);
  NarrowCollector count;
  count.out = nullptr;
  count.limit = limit;
  EncodeAnsi(s, n, count);
  const char pad = PadChar<char>(sp);
  if (!sp.left) Pad(out, sp.width, count.count, pad);
  NarrowCollector emit;
  emit.out = &out;
  emit.limit = limit;
  EncodeAnsi(s, n, emit);
  if (sp.left) Pad(out, sp.width, count.count, pad);
}

// The precision is tested before s[n] is read, so with a precision the argument may lack a
// terminator as long as it holds that many elements.
template <typename T>
size_t BoundedLength(const T* s, long precision) {
  size_t n = 0;
  if (precision < 0) {
    while (s[n]) ++n;
  } else {
    while (n < static_cast<size_t>(precision) && s[n]) ++n;
  }
  return n;
}

// The wide flag describes the argument, while C describes the output. When they agree the text is
// copied; otherwise it goes through the ANSI code page.
template <typename C>
void PutString(Out<C>& out, const Spec& sp, const void* arg, bool wide) {
  if (arg == nullptr) {
    static const char kNull[] = "(null)";
    // Precision cuts this text as well: "%.3s" with a null pointer prints "(nu".
    const size_t n = BoundedLength(kNull, sp.precision);
    C tmp[6];
    for (size_t i = 0; i < n; ++i) tmp[i] = static_cast<C>(kNull[i]);
    PutSameWidth(out, sp, tmp, n);
    return;
  }
  constexpr bool kWideOut = sizeof(C) == sizeof(char16_t);
  // The branches below use if constexpr because PutOtherWidth exists only for the opposite width.
  // An ordinary else would have to compile a call with no matching overload.
  if (wide == kWideOut) {
    const C* s = static_cast<const C*>(arg);
    PutSameWidth(out, sp, s, BoundedLength(s, sp.precision));
  } else if constexpr (kWideOut) {
    // Precision counts bytes of the narrow text, cut at a character boundary.
    const char* s = static_cast<const char*>(arg);
    size_t n = BoundedLength(s, sp.precision);
    // Only text stopped by the precision can end inside a character; a shorter n means the
    // terminator was reached. With two-byte characters and precision 3, end moves to 2, the next
    // character would reach 4, and n becomes 2.
    if (sp.precision >= 0 && n == static_cast<size_t>(sp.precision)) {
      size_t end = 0;
      while (end < n) {
        const size_t k = AnsiLeadLength(static_cast<uint8_t>(s[end]));
        if (end + k > n) break;  // the character would cross the precision
        end += k;
      }
      n = end;
    }
    PutOtherWidth(out, sp, s, n);
  } else {
    const char16_t* s = static_cast<const char16_t*>(arg);
    PutOtherWidth(out, sp, s, BoundedLength(s, sp.precision));
  }
}

// The specification is taken by value so that precision can be cleared without changing the
// caller's copy. A zero value is output like any other character, since the length is fixed at 1
// and no terminator is looked for.
template <typename C>
void PutChar(Out<C>& out, Spec sp, int value, bool wide) {
  sp.precision = -1;  // precision does not apply to characters
  constexpr bool kWideOut = sizeof(C) == sizeof(char16_t);
  if (wide == kWideOut) {
    const C c = static_cast<C>(value);
    PutSameWidth(out, sp, &c, 1);
  } else if constexpr (kWideOut) {
    const char c = static_cast<char>(value);
    PutOtherWidth(out, sp, &c, 1);
  } else {
    const char16_t c = static_cast<char16_t>(value);
    PutOtherWidth(out, sp, &c, 1);
  }
}

template <typename C>
void PutFloat(Out<C>& out, const Spec& sp, char conv, long double value, bool isLong) {
  // The digits come from the C library; sign, zero padding and width are ours.
  char spec[32];
  // Rebuilds a narrow format without the width and the 0 and - flags. For "%+08.2f" the C library
  // sees "%+.*f", and the padding is added below.
  size_t k = 0;
  spec[k++] = '%';
  if (sp.plus) spec[k++] = '+';
  if (sp.space) spec[k++] = ' ';
  if (sp.alt) spec[k++] = '#';
  if (sp.precision >= 0) {
    spec[k++] = '.';
    spec[k++] = '*';
  }
  if (isLong) spec[k++] = 'L';
  spec[k++] = conv;
  spec[k] = 0;
  const int prec = sp.precision >= 0 ? static_cast<int>(sp.precision) : 0;
  char small[128];
  int n;
  if (isLong)
    n = sp.precision >= 0 ? std::snprintf(small, sizeof(small), spec, prec, value)
                          : std::snprintf(small, sizeof(small), spec, value);
  else
    n = sp.precision >= 0 ? std::snprintf(small, sizeof(small), spec, prec, static_cast<double>(value))
                          : std::snprintf(small, sizeof(small), spec, static_cast<double>(value));
  // On failure nothing is written for this conversion. Format has already taken the argument, so
  // the conversions that follow still read the right ones.
  if (n < 0) return;
  const char* text = small;
  std::unique_ptr<char[]> big;
  // snprintf returns the full length even when it truncates, so a second call with exactly n + 1
  // bytes gets everything. A large value under 'f' can need hundreds of digits.
  if (static_cast<size_t>(n) >= sizeof(small)) {
    big.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!big) return;
    if (isLong)
      sp.precision >= 0 ? std::snprintf(big.get(), static_cast<size_t>(n) + 1, spec, prec, value)
                        : std::snprintf(big.get(), static_cast<size_t>(n) + 1, spec, value);
    else
      sp.precision >= 0
          ? std::snprintf(big.get(), static_cast<size_t>(n) + 1, spec, prec, static_cast<double>(value))
          : std::snprintf(big.get(), static_cast<size_t>(n) + 1, spec, static_cast<double>(value));
    text = big.get();
  }
  const size_t len = static_cast<size_t>(n);
  // The sign, and the 0x of the hexadecimal forms, must stay ahead of any padding zeros. "%08.2f"
  // with -3.5 yields "-3.50", signLen 1 and 3 zeros, giving "-0003.50".
  size_t signLen = (len > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
  if ((conv == 'a' || conv == 'A') && len >= signLen + 2 && text[signLen] == '0') signLen += 2;  // 0x
  // Infinity and NaN start with a letter, so they are padded with spaces even under the 0 flag.
  const bool finite = len > signLen && text[signLen] >= '0' && text[signLen] <= '9';
  if (sp.left) {
    PutAscii(out, text, len);
    Pad(out, sp.width, len, static_cast<C>(' '));
  } else if (sp.zero && finite) {
    PutAscii(out, text, signLen);
    Pad(out, sp.width, len, static_cast<C>('0'));
    PutAscii(out, text + signLen, len - signLen);
  } else {
    Pad(out, sp.width, len, static_cast<C>(' '));
    PutAscii(out, text, len);
  }
}

// The engine. C is the character type of the function (format and output).
template <typename C>
void Format(Out<C>& out, const C* fmt, va_list* ap) {
  constexpr bool kWideFn = sizeof(C) == sizeof(char16_t);
  const C* p = fmt;
  while (*p) {
    if (*p != static_cast<C>('%')) {
      const C* run = p;
      while (*p && *p != static_cast<C>('%')) ++p;
      out.put(run, static_cast<size_t>(p - run));
      continue;
    }
    const C* start = p++;
    Spec sp;
    // Flags may come in any order and repeat. This loop also takes a leading zero, so "%08d" sets
    // the zero flag and leaves 8 as the width.
    for (;; ++p) {
      if (*p == '-')
        sp.left = true;
      else if (*p == '+')
        sp.plus = true;
      else if (*p == ' ')
        sp.space = true;
      else if (*p == '0')
        sp.zero = true;
      else if (*p == '#')
        sp.alt = true;
      else
        break;
    }
    if (*p == '*') {
      ++p;
      const int w = va_arg(*ap, int);
      if (w < 0) {
        sp.left = true;
        // A negative width argument means left alignment. It is widened before negation because
        // the lowest int has no positive counterpart in int.
        sp.width = static_cast<size_t>(-static_cast<long long>(w));
      } else {
        sp.width = static_cast<size_t>(w);
      }
    } else {
      while (*p >= '0' && *p <= '9') {
        // Clamping at each digit keeps a very long digit string from wrapping the width around to
        // a small number.
        sp.width = std::min<size_t>(sp.width * 10 + static_cast<size_t>(*p - '0'), INT_MAX);
        ++p;
      }
    }
    if (*p == '.') {
      ++p;
      // A point with no digits after it means precision 0, not none.
      sp.precision = 0;
      if (*p == '*') {
        ++p;
        const int pr = va_arg(*ap, int);
        // A negative precision argument counts as if no precision had been given, unlike a
        // negative width, which is used without its sign.
        sp.precision = pr < 0 ? -1 : pr;
      } else {
        while (*p >= '0' && *p <= '9') {
          sp.precision = std::min<long>(sp.precision * 10 + (*p - '0'), kMaxPrecision);
          ++p;
        }
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        sp.narrowMod = true;
        // One prefix serves two purposes: len matters to the integer conversions, the modifier
        // flag to characters and strings. The l and w prefixes work the same way.
        sp.len = Len::h;
        if (*p == 'h') {
          ++p;
          sp.len = Len::hh;
        }
        break;
      case 'l':
        ++p;
        sp.wideMod = true;
        sp.len = Len::l;
        if (*p == 'l') {
          ++p;
          sp.len = Len::ll;
        }
        break;
      case 'w':
        ++p;
        sp.wideMod = true;
        sp.len = Len::l;
        break;
      case 'L':
        ++p;
        sp.len = Len::L;
        break;
      case 'q':
      case 'j':
        ++p;
        sp.len = Len::ll;
        break;
      case 'z':
      case 't':
        ++p;
        sp.len = Len::ptr;
        break;
      case 'I':
        // Looking ahead through p[1] and p[2] stays inside the format, because && stops at the
        // first mismatch, the terminator included.
        if (p[1] == '6' && p[2] == '4') {
          p += 3;
          sp.len = Len::ll;
        } else if (p[1] == '3' && p[2] == '2') {
          p += 3;
          sp.len = Len::i32;
        } else {
          ++p;
          sp.len = Len::ptr;
        }
        break;
      default:
        break;
    }
    const C conv = *p;
    // Tested before p advances, so the loop cannot step past the terminator.
    if (conv == 0) {
      // A lone or unfinished conversion at the end is written as it stands.
      out.put(start, static_cast<size_t>(p - start));
      break;
    }
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        switch (sp.len) {
          // Variadic arguments narrower than int arrive promoted to int, so they are read as int
          // and then cut down: "%hhd" with 255 prints -1.
          case Len::hh: v = static_cast<signed char>(va_arg(*ap, int)); break;
          case Len::h: v = static_cast<short>(va_arg(*ap, int)); break;
          case Len::ll:
          case Len::L: v = va_arg(*ap, long long); break;
          case Len::ptr: v = va_arg(*ap, intptr_t); break;
          default: v = static_cast<int32_t>(va_arg(*ap, int)); break;
        }
        const bool neg = v < 0;
        // Negating in unsigned arithmetic gives the right magnitude even for the lowest 64-bit
        // value, where signed negation would overflow.
        const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutInteger(out, sp, mag, neg, true, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t v;
        switch (sp.len) {
          case Len::hh: v = static_cast<unsigned char>(va_arg(*ap, unsigned)); break;
          case Len::h: v = static_cast<unsigned short>(va_arg(*ap, unsigned)); break;
          case Len::ll:
          case Len::L: v = va_arg(*ap, unsigned long long); break;
          case Len::ptr: v = va_arg(*ap, uintptr_t); break;
          default: v = static_cast<uint32_t>(va_arg(*ap, unsigned)); break;
        }
        const unsigned base = conv == 'o' ? 8 : (conv == 'u' ? 10 : 16);
        PutInteger(out, sp, v, false, false, base, conv == 'X');
        break;
      }
      case 'p': {
        // Uppercase hexadecimal, as many digits as a pointer has.
        const uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
        Spec ps = sp;
        // Setting the precision also disables zero padding in PutInteger, so a larger width is
        // filled with spaces.
        ps.precision = static_cast<long>(sizeof(void*) * 2);
        ps.alt = false;
        ps.plus = ps.space = false;
        PutInteger(out, ps, v, false, false, 16, true);
        break;
      }
      case 'c':
      case 'C': {
        // The lowercase letter means the function's own width and the uppercase one the opposite;
        // an explicit h, l or w overrides both. In a wide function "%C" takes a narrow character,
        // but "%lC" a wide one.
        bool wide = conv == 'c' ? kWideFn : !kWideFn;
        if (sp.narrowMod) wide = false;
        if (sp.wideMod) wide = true;
        PutChar(out, sp, va_arg(*ap, int), wide);
        break;
      }
      case 's':
      case 'S': {
        bool wide = conv == 's' ? kWideFn : !kWideFn;
        if (sp.narrowMod) wide = false;
        if (sp.wideMod) wide = true;
        PutString(out, sp, va_arg(*ap, const void*), wide);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        const bool isLong = sp.len == Len::L;
        // long double and double are passed differently, so each is read as its own type before
        // being widened to a common one. A float arrives already promoted to double.
        const long double v = isLong ? va_arg(*ap, long double) : va_arg(*ap, double);
        PutFloat(out, sp, static_cast<char>(conv), v, isLong);
        break;
      }
      case 'n':
        // Writing the count through a pointer is disabled, as in the Windows C runtime.
        (void)va_arg(*ap, void*);
        break;
      case '%':
        out.put(static_cast<C>('%'));
        break;
      default:
        // Not a conversion: the character itself.
        out.put(conv);
        break;
    }
  }
}

// Returns the full length, which may exceed cap, and writes no terminator. The copy leaves the
// caller's list unread, and it gives Format a true va_list object to point at, since a va_list
// parameter may have decayed to a pointer.
template <typename C>
size_t FormatInto(C* buf, size_t cap, const C* fmt, va_list ap) {
  Out<C> out{buf, cap};
  va_list copy;
  va_copy(copy, ap);
  Format(out, fmt, &copy);
  va_end(copy);
  return out.len;
}

// No size is passed in, so the caller's buffer must hold the result and its terminator, up to 1024
// characters. Longer text is cut to 1023, and the return value is the stored length, so it does
// not reveal the cut.
template <typename C>
int WsprintfImpl(C* buf, const C* fmt, va_list ap) {
  constexpr size_t kMax = 1024;  // characters, terminator included
  if (buf == nullptr || fmt == nullptr) return 0;
  const size_t len = FormatInto(buf, kMax - 1, fmt, ap);
  const size_t stored = std::min(len, kMax - 1);
  buf[stored] = 0;
  return static_cast<int>(stored);
}

// The whole count is given to the text, with no place reserved for a terminator. With count 5,
// "abcd" is terminated and returns 4, "abcde" fills the buffer unterminated and returns 5, and
// "abcdef" stores the first five and returns -1.
template <typename C>
int SnprintfImpl(C* buf, size_t count, const C* fmt, va_list ap) {
  if (fmt == nullptr || (buf == nullptr && count != 0)) {
    errno = EINVAL;
    return -1;
  }
  const size_t len = FormatInto(buf, count, fmt, ap);
  // A null buffer, accepted only with count 0, asks for the length needed.
  if (buf == nullptr) return len > INT_MAX ? -1 : static_cast<int>(len);
  if (len < count) {
    buf[len] = 0;
    return static_cast<int>(len);
  }
  if (len == count && len <= INT_MAX) return static_cast<int>(len);  // fits exactly, no terminator
  return -1;
}

template <typename C>
int CountImpl(const C* fmt, va_list ap) {
  if (fmt == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Zero capacity makes this a pure counting run. The result leaves out the terminator, so a
  // buffer sized from it needs one more element.
  const size_t len = FormatInto<C>(nullptr, 0, fmt, ap);
  return len > INT_MAX ? -1 : static_cast<int>(len);
}

// Text that does not fit is still stored as a terminated prefix, so the buffer is usable after the
// insufficient-buffer result. A cch of 1 leaves room for the terminator only.
template <typename C>
HRESULT StringCchPrintfImpl(C* dst, size_t cch, const C* fmt, va_list ap) {
  if (dst == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (fmt == nullptr) {
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  const size_t len = FormatInto(dst, cch - 1, fmt, ap);
  if (len > cch - 1) {
    dst[cch - 1] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  dst[len] = 0;
  return S_OK;
}

// Copies until the buffer, max or the source runs out, and terminates in each case. A null source
// acts as an empty string.
template <typename C>
HRESULT CopyImpl(C* dst, size_t cch, const C* src, size_t max) {
  if (dst == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t i = 0;
  if (src != nullptr)
    for (; i < cch - 1 && i < max && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  // Stopping at max is not truncation. With cch 4, "abcd" is cut to "abc", but with max 3 the same
  // copy succeeds, and src[3] is not read because i < max is tested first.
  const bool cut = src != nullptr && i == cch - 1 && i < max && src[i] != 0;
  return cut ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <typename C>
HRESULT CatImpl(C* dst, size_t cch, const C* src) {
  if (dst == nullptr || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t n = 0;
  while (n < cch && dst[n]) ++n;
  // The search found a terminator within cch, so at least one element remains for CopyImpl, which
  // may overwrite that terminator.
  if (n == cch) return STRSAFE_E_INVALID_PARAMETER;  // destination not terminated
  return CopyImpl(dst + n, cch - n, src, SIZE_MAX);
}

// cchMax includes the terminator: "abc" needs at least 4, and 0 always fails. len may be null when
// only the check is wanted, and is set to 0 on failure.
template <typename C>
HRESULT LengthImpl(const C* s, size_t cchMax, size_t* len) {
  if (s == nullptr || cchMax > STRSAFE_MAX_CCH) {
    if (len) *len = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t n = 0;
  while (n < cchMax && s[n]) ++n;
  if (n == cchMax) {
    if (len) *len = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (len) *len = n;
  return S_OK;
}

// A null format gives an empty string. The result grows as needed, so no length limit or
// truncation applies.
template <typename C>
std::basic_string<C> VFormatImpl(const C* fmt, va_list ap) {
  std::basic_string<C> r;
  if (fmt == nullptr) return r;
  Out<C> out{nullptr, 0};
  out.grow = &r;
  va_list copy;
  va_copy(copy, ap);
  Format(out, fmt, &copy);
  va_end(copy);
  return r;
}

}  // namespace
}  // namespace orvik::text

using namespace orvik::text;

int WINAPI wvsprintfW(LPWSTR buf, LPCWSTR fmt, va_list args) { return WsprintfImpl(buf, fmt, args); }

int WINAPI wsprintfW(LPWSTR buf, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = WsprintfImpl(buf, fmt, ap);
  va_end(ap);
  return r;
}

int WINAPI wvsprintfA(LPSTR buf, LPCSTR fmt, va_list args) { return WsprintfImpl(buf, fmt, args); }

int WINAPI wsprintfA(LPSTR buf, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = WsprintfImpl(buf, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args) {
  return SnprintfImpl(buf, count, fmt, args);
}

int _snwprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = SnprintfImpl(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _vsnprintf(char* buf, size_t count, const char* fmt, va_list args) { return SnprintfImpl(buf, count, fmt, args); }

int _snprintf(char* buf, size_t count, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = SnprintfImpl(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

int _vscwprintf(const WCHAR* fmt, va_list args) { return CountImpl(fmt, args); }

int _scwprintf(const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = CountImpl(fmt, ap);
  va_end(ap);
  return r;
}

int _vscprintf(const char* fmt, va_list args) { return CountImpl(fmt, args); }

int _scprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = CountImpl(fmt, ap);
  va_end(ap);
  return r;
}

// Unlike _vsnwprintf, this reserves a place for the terminator and always writes it. Text of
// exactly count characters therefore returns -1, with its first count - 1 characters stored.
int vswprintf(WCHAR* buf, size_t count, const WCHAR* fmt, va_list args) {
  if (buf == nullptr || fmt == nullptr || count == 0) {
    errno = EINVAL;
    return -1;
  }
  const size_t len = FormatInto(buf, count - 1, fmt, args);
  buf[std::min(len, count - 1)] = 0;
  return (len <= count - 1 && len <= INT_MAX) ? static_cast<int>(len) : -1;
}

int swprintf(WCHAR* buf, size_t count, const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vswprintf(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

HRESULT StringCchVPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, va_list args) {
  return StringCchPrintfImpl(dst, cch, fmt, args);
}

HRESULT StringCchPrintfW(LPWSTR dst, size_t cch, LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const HRESULT r = StringCchPrintfImpl(dst, cch, fmt, ap);
  va_end(ap);
  return r;
}

HRESULT StringCchVPrintfA(LPSTR dst, size_t cch, LPCSTR fmt, va_list args) {
  return StringCchPrintfImpl(dst, cch, fmt, args);
}

HRESULT StringCchPrintfA(LPSTR dst, size_t cch, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const HRESULT r = StringCchPrintfImpl(dst, cch, fmt, ap);
  va_end(ap);
  return r;
}

// SIZE_MAX as the limit leaves only the source's terminator or the end of the buffer to stop the
// copy.
HRESULT StringCchCopyW(LPWSTR dst, size_t cch, LPCWSTR src) { return CopyImpl(dst, cch, src, SIZE_MAX); }
HRESULT StringCchCopyA(LPSTR dst, size_t cch, LPCSTR src) { return CopyImpl(dst, cch, src, SIZE_MAX); }
// At most n elements of the source are read, so it needs no terminator if it holds that many.
HRESULT StringCchCopyNW(LPWSTR dst, size_t cch, LPCWSTR src, size_t n) { return CopyImpl(dst, cch, src, n); }
HRESULT StringCchCopyNA(LPSTR dst, size_t cch, LPCSTR src, size_t n) { return CopyImpl(dst, cch, src, n); }
HRESULT StringCchCatW(LPWSTR dst, size_t cch, LPCWSTR src) { return CatImpl(dst, cch, src); }
HRESULT StringCchCatA(LPSTR dst, size_t cch, LPCSTR src) { return CatImpl(dst, cch, src); }
HRESULT StringCchLengthW(LPCWSTR s, size_t cchMax, size_t* len) { return LengthImpl(s, cchMax, len); }
HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* len) { return LengthImpl(s, cchMax, len); }

std::u16string VFormatW(const WCHAR* fmt, va_list args) { return VFormatImpl(fmt, args); }

std::u16string FormatW(const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string r = VFormatImpl(fmt, ap);
  va_end(ap);
  return r;
}

std::string VFormatA(const char* fmt, va_list args) { return VFormatImpl(fmt, args); }

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = VFormatImpl(fmt, ap);
  va_end(ap);
  return r;
}
