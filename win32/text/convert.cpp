// MultiByteToWideChar / WideCharToMultiByte with Windows' size, flag and error rules, the UTF-8
// and UTF-7 codecs, and the whole-string conversion helpers built on them.
#include <algorithm>
#include <climits>
#include <cstring>

#include "text_internal.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/text.h"

namespace orvik::text {
namespace {

// How a codec run ended. The codecs stop at the first character that is refused in strict mode
// (Invalid) or that the sink cannot take (Overflow), so units put before that point are already in
// the sink. ConversionResult turns the value into a return count or a Windows error.
enum class Status { Ok, Invalid, Overflow };

// Output sinks: a character's units are put together, so nothing is ever split.
template <typename T>
struct CountSink {
  // Nothing is stored and put cannot fail, so a run over this sink ends in Ok or Invalid and n is
  // the size a real buffer would need.
  size_t n = 0;
  bool put(const T*, size_t k) {
    n += k;
    return true;
  }
};

// Writes to a caller's buffer of cap units. n never exceeds cap, so cap - n cannot wrap. A put
// that does not fit copies nothing: with one unit left, a surrogate pair is refused whole instead
// of leaving half of it behind.
template <typename T>
struct BufferSink {
  T* dst;
  size_t cap;
  size_t n = 0;
  bool put(const T* u, size_t k) {
    if (cap - n < k) return false;
    std::memcpy(dst + n, u, k * sizeof(T));
    n += k;
    return true;
  }
};

template <typename S>
struct StringSink {
  // Held by reference, so the string must outlive the sink. Units are appended after whatever the
  // string already holds, while n counts just those added here.
  S& s;
  size_t n = 0;
  bool put(const typename S::value_type* u, size_t k) {
    s.append(u, k);
    n += k;
    return true;
  }
};

template <typename Sink>
bool Put1(Sink& out, char16_t c) {
  return out.put(&c, 1);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

template <typename Sink>
Status DecodeUtf8(const uint8_t* s, size_t n, bool strict, Sink& out) {
  // Each pass of the loop handles an ASCII run, a single bad lead byte, a truncated or broken
  // sequence, or one complete character. Every branch advances i by at least one, so the loop ends
  // on any input.
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      // ASCII run.
      size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      // The run is widened in pieces of at most 64 units to save a put per character; 100 ASCII
      // bytes go out as 64 and then 36.
      char16_t buf[64];
      while (i < j) {
        size_t k = std::min<size_t>(j - i, 64);
        for (size_t m = 0; m < k; ++m) buf[m] = s[i + m];
        if (!out.put(buf, k)) return Status::Overflow;
        i += k;
      }
      continue;
    }
    size_t len;
    // Only the second byte ever has a narrower range than 80..BF. The narrowing below rejects
    // overlong forms, surrogates and values above U+10FFFF while reading, so cp needs no range
    // check afterwards.
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      // E0 followed by 80..9F would encode a value below 0x800, which has a two-byte form.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      // F0 followed by 80..8F would be a value below 0x10000, and F4 followed by 90 or more would
      // pass U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes that cannot start a character: stray continuation bytes 80..BF, C0 and C1 (overlong
      // only) and F5..FF. Each is replaced on its own.
      if (strict) return Status::Invalid;
      if (!Put1(out, 0xFFFD)) return Status::Overflow;
      ++i;
      continue;
    }
    // Maximal valid prefix: an ill-formed sequence becomes one U+FFFD per maximal subpart.
    size_t k = 1;
    // Stops at the end of input or at the first byte out of range, leaving k as the number of
    // bytes accepted. For E2 82 AC, cp goes 0x02, 0x82, 0x20AC.
    for (; k < len && i + k < n; ++k) {
      const uint8_t c = s[i + k];
      const uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (k < len) {
      if (strict) return Status::Invalid;
      if (!Put1(out, 0xFFFD)) return Status::Overflow;
      // Skips just the accepted bytes, so the offending byte is read again as a possible start. E2
      // 82 41 gives U+FFFD and then 'A'; F0 80 80 gives three U+FFFD, since 80 is not a valid
      // second byte after F0.
      i += k;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      // The 20 bits left after the subtraction are split ten and ten. U+1F600 becomes 0xF600,
      // giving D800 + 3D = D83D and DC00 + 200 = DE00.
      cp -= 0x10000;
      const char16_t pair[2] = {static_cast<char16_t>(0xD800 + (cp >> 10)),
                                static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
      if (!out.put(pair, 2)) return Status::Overflow;
    } else if (!Put1(out, static_cast<char16_t>(cp))) {
      return Status::Overflow;
    }
  }
  return Status::Ok;
}

// The reverse of DecodeUtf8. Surrogate pairs are joined before encoding, so they give one
// four-byte sequence and never two three-byte ones. A lone surrogate is Invalid in strict mode and
// otherwise becomes U+FFFD, bytes EF BF BD.
template <typename Sink>
Status EncodeUtf8(const char16_t* s, size_t n, bool strict, Sink& out) {
  size_t i = 0;
  while (i < n) {
    uint32_t c = s[i];
    if (c < 0x80) {
      size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      char buf[64];
      while (i < j) {
        size_t k = std::min<size_t>(j - i, 64);
        for (size_t m = 0; m < k; ++m) buf[m] = static_cast<char>(s[i + m]);
        if (!out.put(buf, k)) return Status::Overflow;
        i += k;
      }
      continue;
    }
    // Advancing first makes s[i] the unit after c, which the pair test below relies on; the low
    // half is consumed only if the test succeeds.
    ++i;
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i] - 0xDC00);
        ++i;
      } else {
        if (strict) return Status::Invalid;
        c = 0xFFFD;
      }
    }
    // Four bytes are enough, since c is at most 0x10FFFF here. The sequence is put in one call so
    // a full buffer cannot end in the middle of it.
    char buf[4];
    size_t k;
    if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      k = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      k = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      k = 4;
    }
    if (!out.put(buf, k)) return Status::Overflow;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// UTF-7 (RFC 2152). Set D, the optional direct characters except '\' and '~', and white space
// are written directly; everything else in '+'-introduced modified base64.

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of indexing kBase64. The result is 0..63, or -1 for any other byte, which is how
// DecodeUtf7 finds the end of a base64 run.
int Base64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Utf7Direct(char16_t c) {
  if (c >= 0x80) return false;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the string's terminating zero, so c == 0 has to be excluded explicitly.
  // EncodeUtf7 tests for zero separately and writes it as a plain byte.
  return std::strchr("'(),-./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}", static_cast<int>(c)) != nullptr && c != 0;
}

// There is no strict mode: bytes of 0x80 and above outside a base64 run become U+FFFD, and the
// only failure is a full sink.
template <typename Sink>
Status DecodeUtf7(const uint8_t* s, size_t n, Sink& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b != '+') {
      if (!Put1(out, b < 0x80 ? static_cast<char16_t>(b) : char16_t{0xFFFD})) return Status::Overflow;
      ++i;
      continue;
    }
    ++i;
    // "+-" is the escape for a literal plus sign, so it must be tested before a base64 run is
    // started.
    if (i < n && s[i] == '-') {
      if (!Put1(out, u'+')) return Status::Overflow;
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    while (i < n) {
      int v = Base64Value(s[i]);
      if (v < 0) break;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      ++i;
      // At most 15 bits are pending before a digit is added, so one digit completes at most one
      // unit. "AKM" supplies 18 bits: the first 16 are 0x00A3 and the last 2 are padding, dropped
      // when the run ends. Bits already used are shifted upward and masked off.
      if (nbits >= 16) {
        nbits -= 16;
        if (!Put1(out, static_cast<char16_t>((bits >> nbits) & 0xFFFF))) return Status::Overflow;
      }
    }
    if (i < n && s[i] == '-') ++i;  // the explicit end of the base64 run is absorbed
  }
  return Status::Ok;
}

// The units of a base64 run are encoded as they stand, with no pairing or checking of surrogates,
// so there is no Invalid outcome.
template <typename Sink>
Status EncodeUtf7(const char16_t* s, size_t n, Sink& out) {
  size_t i = 0;
  while (i < n) {
    const char16_t c = s[i];
    if (c == u'+') {
      if (!out.put("+-", 2)) return Status::Overflow;
      ++i;
      continue;
    }
    if (Utf7Direct(c) || c == 0) {
      const char ch = static_cast<char>(c);
      if (!out.put(&ch, 1)) return Status::Overflow;
      ++i;
      continue;
    }
    // A base64 run over every following unit that is not written directly.
    size_t j = i;
    while (j < n && !Utf7Direct(s[j]) && s[j] != 0 && s[j] != u'+') ++j;
    char buf[64];
    size_t len = 0;
    // Collects the run's output and passes it on only when the buffer is full, so a long run may
    // reach the sink in several puts. The remainder is flushed once the run is complete.
    auto emit = [&](char ch) {
      if (len == sizeof(buf)) {
        if (!out.put(buf, len)) return false;
        len = 0;
      }
      buf[len++] = ch;
      return true;
    };
    if (!emit('+')) return Status::Overflow;
    uint32_t bits = 0;
    int nbits = 0;
    for (size_t k = i; k < j; ++k) {
      // At most 4 bits are left over from the previous unit, so no more than 20 are pending and 32
      // are plenty.
      bits = (bits << 16) | s[k];
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        if (!emit(kBase64[(bits >> nbits) & 0x3F])) return Status::Overflow;
      }
    }
    // The last bits are padded with zeros on the right to fill a digit. U+00A3 yields 000000,
    // 001010 and a remaining 0011, padded to 001100: digits A, K, M, written as "+AKM".
    if (nbits > 0 && !emit(kBase64[(bits << (6 - nbits)) & 0x3F])) return Status::Overflow;
    // The run ends implicitly unless the next character could be read as part of it.
    if (j < n && s[j] < 0x80 && (Base64Value(static_cast<uint8_t>(s[j])) >= 0 || s[j] == u'-') &&
        !emit('-'))
      return Status::Overflow;
    // A following '+' counts as a base64 digit, so U+00A3 and then '+' is written "+AKM-+-";
    // without the first '-' the decoder would take the plus into the run.
    if (len > 0 && !out.put(buf, len)) return Status::Overflow;
    i = j;
  }
  return Status::Ok;
}

// ---------------------------------------------------------------------------------------------
// Single- and double-byte code pages

// Glyphs of the control bytes of the OEM code pages (MB_USEGLYPHCHARS).
const char16_t kOemGlyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

template <typename Sink>
bool PutDecomposed(Sink& out, char16_t c) {
  char16_t base, mark;
  // The base may itself decompose, so it is expanded first and the marks follow it from the
  // innermost outward. The recursion ends at a character DecomposePair cannot split.
  if (DecomposePair(c, &base, &mark)) return PutDecomposed(out, base) && Put1(out, mark);
  return Put1(out, c);
}

// Each byte is looked up in t.single, which gives a character, kNoChar for an undefined byte, or
// kLead when the following byte is needed. Glyph substitution and decomposition are applied to the
// result of that lookup.
template <typename Sink>
Status DecodeTable(const CodePageInfo& cp, const CodePageTables& t, DWORD flags, const uint8_t* s, size_t n,
                   Sink& out) {
  const bool strict = flags & MB_ERR_INVALID_CHARS;
  const bool composite = flags & MB_COMPOSITE;
  // The glyph flag is accepted for every table code page but takes effect only on OEM ones.
  const bool glyphs = (flags & MB_USEGLYPHCHARS) && cp.oem;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80 && b != 0 && t.asciiIdentity && !glyphs) {
      // ASCII run (no glyphs to substitute, nothing to decompose).
      size_t j = i + 1;
      while (j < n && s[j] < 0x80 && s[j] != 0) ++j;
      char16_t buf[64];
      while (i < j) {
        const size_t k = std::min<size_t>(j - i, 64);
        for (size_t m = 0; m < k; ++m) buf[m] = s[i + m];
        if (!out.put(buf, k)) return Status::Overflow;
        i += k;
      }
      continue;
    }
    char16_t w = t.single[b];
    size_t used = 1;
    if (w == CodePageTables::kLead) {
      if (i + 1 < n) {
        const uint8_t trail = s[i + 1];
        w = t.Double(b, trail);
        // An undefined pair with a byte in the trail range is one bad character; otherwise the
        // lead byte alone is bad and the next byte is read on its own.
        if (w != CodePageTables::kNoChar || trail >= 0x40) used = 2;
      } else {
        // A lead byte at the very end of the input has no partner and is handled like an undefined
        // byte: refused in strict mode, otherwise replaced by the code page's default.
        w = CodePageTables::kNoChar;
      }
    }
    if (w == CodePageTables::kNoChar) {
      if (strict) return Status::Invalid;
      w = cp.unicodeDefault;
    } else if (glyphs && (b < 0x20 || b == 0x7F) && used == 1 && b != 0) {
      w = b == 0x7F ? char16_t{0x2302} : kOemGlyphs[b];
    }
    if (!(composite ? PutDecomposed(out, w) : Put1(out, w))) return Status::Overflow;
    i += used;
  }
  return Status::Ok;
}

// The replacement for characters the code page cannot write. WideToMb fills it with one byte, or
// two when the caller gave a double-byte character.
struct DefaultChar {
  char bytes[2];
  size_t len;
};

template <typename Sink>
bool PutCode(Sink& out, uint16_t code) {
  // Codes below 0x100 are single bytes; larger ones hold the lead byte in the high half, so 0x82A0
  // is written as 82 A0.
  if (code < 0x100) {
    const char c = static_cast<char>(code);
    return out.put(&c, 1);
  }
  const char pair[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out.put(pair, 2);
}

// Encodes by direct lookup of each unit in t.encode. With WC_COMPOSITECHECK, a base and its marks
// are first tried as one precomposed character. Whatever has no code is replaced by def and
// recorded in usedDefault, which is only ever set, so the caller must start it at false.
template <typename Sink>
Status EncodeTable(const CodePageTables& t, DWORD flags, const char16_t* s, size_t n, const DefaultChar& def,
                   bool* usedDefault, Sink& out) {
  const bool noBestFit = flags & WC_NO_BEST_FIT_CHARS;
  const bool compositeCheck = flags & WC_COMPOSITECHECK;
  auto lookup = [&](char16_t c) -> uint16_t {
    uint16_t code = t.encode[c];
    // Under WC_NO_BEST_FIT_CHARS an approximate mapping counts as no mapping at all, so the
    // default character is written and reported.
    if (code != CodePageTables::kNoCode && noBestFit && t.IsBestFit(c)) return CodePageTables::kNoCode;
    return code;
  };
  auto putDefault = [&]() {
    *usedDefault = true;
    return out.put(def.bytes, def.len);
  };
  size_t i = 0;
  while (i < n) {
    char16_t c = s[i];
    if (c < 0x80 && t.asciiIdentity) {
      // ASCII run; under WC_COMPOSITECHECK its last character may be the base of marks.
      size_t j = i + 1;
      while (j < n && s[j] < 0x80) ++j;
      // Holds back the last ASCII character so the composing step can see it with its mark. For
      // "abe" plus U+0301 only "ab" is written here. If the held character was the whole run, j
      // equals i and control falls through to that step.
      if (compositeCheck && j < n && IsNonspacingMark(s[j])) --j;
      if (j > i) {
        char buf[64];
        while (i < j) {
          const size_t k = std::min<size_t>(j - i, 64);
          for (size_t m = 0; m < k; ++m) buf[m] = static_cast<char>(s[i + m]);
          if (!out.put(buf, k)) return Status::Overflow;
          i += k;
        }
        continue;
      }
    }
    if (compositeCheck && i + 1 < n && IsNonspacingMark(s[i + 1])) {
      // Base character and nonspacing marks: the precomposed form when there is one the code
      // page can write; otherwise as WC_DISCARDNS / WC_DEFAULTCHAR / WC_SEPCHARS say.
      char16_t composed = c;
      size_t j = i + 1;
      while (j < n && IsNonspacingMark(s[j])) {
        char16_t next = ComposePair(composed, s[j]);
        // Composition is greedy and stops at the first mark that does not combine; j then points
        // at that mark, which the main loop picks up if the composed form is written.
        if (next == 0) break;
        composed = next;
        ++j;
      }
      if (j > i + 1) {
        // For 'e' plus U+0301, composed is U+00E9, and one code replaces both units. If the code
        // page lacks it, the flags below decide, starting again from the bare base c.
        uint16_t code = lookup(composed);
        if (code != CodePageTables::kNoCode) {
          if (!PutCode(out, code)) return Status::Overflow;
          i = j;
          continue;
        }
      }
      // Tested before WC_DEFAULTCHAR, so discarding wins when both flags are given. The base is
      // written alone and all its marks are skipped.
      if (flags & WC_DISCARDNS) {
        uint16_t code = lookup(c);
        if (!(code != CodePageTables::kNoCode ? PutCode(out, code) : putDefault())) return Status::Overflow;
        i += 1;
        while (i < n && IsNonspacingMark(s[i])) ++i;
        continue;
      }
      if (flags & WC_DEFAULTCHAR) {
        // One default character stands for the base together with all its marks.
        if (!putDefault()) return Status::Overflow;
        i += 1;
        while (i < n && IsNonspacingMark(s[i])) ++i;
        continue;
      }
      // WC_SEPCHARS: base and marks each on their own.
    }
    size_t units = 1;
    uint16_t code = CodePageTables::kNoCode;
    // Surrogates are never looked up, because the table is indexed by single units. A pair
    // consumes two units and a lone surrogate one, and either gives one default character.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      units = 2;  // one default character for the pair
    } else if (c < 0xD800 || c > 0xDFFF) {
      code = lookup(c);
    }
    if (!(code != CodePageTables::kNoCode ? PutCode(out, code) : putDefault())) return Status::Overflow;
    i += units;
  }
  return Status::Ok;
}

// Must run before MbToWide, which ignores flags that its chosen codec does not use instead of
// reporting them.
bool ValidMbFlags(const CodePageInfo& cp, DWORD flags) {
  switch (cp.kind) {
    case CpKind::Utf8:
      return (flags & ~DWORD{MB_ERR_INVALID_CHARS}) == 0;
    case CpKind::Utf7:
      return flags == 0;
    default:
      if (flags & ~DWORD{MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS}) return false;
      // The two forms exclude each other. Giving neither is allowed and acts as precomposed, since
      // DecodeTable tests only MB_COMPOSITE.
      return (flags & (MB_PRECOMPOSED | MB_COMPOSITE)) != (MB_PRECOMPOSED | MB_COMPOSITE);
  }
}

// WC_ERR_INVALID_CHARS is accepted for UTF-8 alone. For table code pages the discard, separate and
// default flags may be combined; EncodeTable's order of tests settles which applies.
bool ValidWcFlags(const CodePageInfo& cp, DWORD flags) {
  switch (cp.kind) {
    case CpKind::Utf8:
      return (flags & ~DWORD{WC_ERR_INVALID_CHARS}) == 0;
    case CpKind::Utf7:
      return flags == 0;
    default:
      return (flags & ~DWORD{WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                             WC_NO_BEST_FIT_CHARS}) == 0;
  }
}

// Picks the codec by code page kind. Invalid can come back only when MB_ERR_INVALID_CHARS is set,
// so callers passing zero flags get replacement characters instead.
template <typename Sink>
Status MbToWide(const CodePageInfo& cp, DWORD flags, const uint8_t* s, size_t n, Sink& out) {
  switch (cp.kind) {
    case CpKind::Utf8:
      return DecodeUtf8(s, n, flags & MB_ERR_INVALID_CHARS, out);
    case CpKind::Utf7:
      return DecodeUtf7(s, n, out);
    default:
      return DecodeTable(cp, *cp.Tables(), flags, s, n, out);
  }
}

// defaultChar and usedDefault matter only to table code pages; the UTF-8 and UTF-7 encoders leave
// *usedDefault untouched.
template <typename Sink>
Status WideToMb(const CodePageInfo& cp, DWORD flags, const char16_t* s, size_t n, const char* defaultChar,
                bool* usedDefault, Sink& out) {
  switch (cp.kind) {
    case CpKind::Utf8:
      return EncodeUtf8(s, n, flags & WC_ERR_INVALID_CHARS, out);
    case CpKind::Utf7:
      return EncodeUtf7(s, n, out);
    default: {
      DefaultChar def{{'?', 0}, 1};
      if (defaultChar != nullptr) {
        def.bytes[0] = defaultChar[0];
        def.len = 1;
        // The second byte is read only when the first is a lead byte of a double-byte code page,
        // so a one-character string is never read past its terminator.
        if (cp.kind == CpKind::Dbcs && cp.IsLead(static_cast<uint8_t>(defaultChar[0])) && defaultChar[1] != 0) {
          def.bytes[1] = defaultChar[1];
          def.len = 2;
        }
      }
      return EncodeTable(*cp.Tables(), flags, s, n, def, usedDefault, out);
    }
  }
}

bool Overlap(const void* a, size_t an, const void* b, size_t bn) {
  // Compared as integers because ordering pointers into unrelated objects is not defined by the
  // language. The ranges are half open, so buffers that merely touch do not overlap.
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bn && pb < pa + an;
}

}  // namespace

namespace {
const CodePageInfo& AnsiCodePage() {
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(CP_ACP));
  if (cp == nullptr) cp = FindCodePage(CP_UTF8);  // the process code page is always valid
  return *cp;
}
}  // namespace

void DecodeAnsi(const char* s, size_t n, WideUnitSink& out) {
  // Zero flags mean bad input is replaced, not refused. The status is not passed on, so a sink
  // whose put returns false simply ends the conversion early.
  MbToWide(AnsiCodePage(), 0, reinterpret_cast<const uint8_t*>(s), n, out);
}

void EncodeAnsi(const char16_t* s, size_t n, NarrowUnitSink& out) {
  bool used = false;
  WideToMb(AnsiCodePage(), 0, s, n, nullptr, &used, out);
}

}  // namespace orvik::text

using namespace orvik::text;

// What a conversion entry point returns for the converter's outcome: the units produced, or
// 0 with the Windows error.
static int ConversionResult(Status st, size_t produced) {
  if (st == Status::Invalid) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (st == Status::Overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Mainly reached when counting, since a real buffer's size is itself an int: 800,000,000 units
  // of three UTF-8 bytes each need 2,400,000,000 bytes, above INT_MAX.
  if (produced > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return 0;
  }
  return static_cast<int>(produced);
}

// With cchDst zero the conversion runs against a CountSink and returns the size needed; otherwise
// the same conversion writes to dst. Both use the same codec and flags, so the counted size fits
// exactly.
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int cbSrc, LPWSTR dst, int cchDst) {
  if (src == nullptr || cbSrc == 0 || cbSrc < -1 || cchDst < 0 || (dst == nullptr && cchDst != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A length of -1 includes the terminator, which is then converted and counted. With an explicit
  // length the output is terminated only if the source range contains a zero.
  const size_t n = cbSrc == -1 ? std::strlen(src) + 1 : static_cast<size_t>(cbSrc);
  if (cchDst != 0 && Overlap(src, n, dst, static_cast<size_t>(cchDst) * sizeof(WCHAR))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(codePage));
  if (cp == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Flags can be checked only once the code page is known, because the permitted set depends on
  // its kind.
  if (!ValidMbFlags(*cp, flags)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  Status st;
  size_t produced;
  if (cchDst == 0) {
    CountSink<char16_t> out;
    st = MbToWide(*cp, flags, bytes, n, out);
    produced = out.n;
  } else {
    BufferSink<char16_t> out{dst, static_cast<size_t>(cchDst)};
    st = MbToWide(*cp, flags, bytes, n, out);
    produced = out.n;
  }
  return ConversionResult(st, produced);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int cchSrc, LPSTR dst, int cbDst,
                               LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (src == nullptr || cchSrc == 0 || cchSrc < -1 || cbDst < 0 || (dst == nullptr && cbDst != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n;
  // The terminator is counted here too, so the output is zero-terminated and its size includes
  // that byte.
  if (cchSrc == -1) {
    n = 0;
    while (src[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(cchSrc);
  }
  if (cbDst != 0 && Overlap(src, n * sizeof(WCHAR), dst, static_cast<size_t>(cbDst))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(codePage));
  if (cp == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // These encoders have no default character, so asking for one, or for a report of its use, is a
  // parameter error and is tested before the flags.
  if ((cp->kind == CpKind::Utf8 || cp->kind == CpKind::Utf7) &&
      (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!ValidWcFlags(*cp, flags)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  bool used = false;
  Status st;
  size_t produced;
  if (cbDst == 0) {
    CountSink<char> out;
    st = WideToMb(*cp, flags, src, n, defaultChar, &used, out);
    produced = out.n;
  } else {
    BufferSink<char> out{dst, static_cast<size_t>(cbDst)};
    st = WideToMb(*cp, flags, src, n, defaultChar, &used, out);
    produced = out.n;
  }
  // Set even when the conversion fails for lack of space, but left unwritten when an argument
  // check above has already returned.
  if (usedDefaultChar != nullptr) *usedDefaultChar = used ? TRUE : FALSE;
  return ConversionResult(st, produced);
}

std::u16string MultiByteToUtf16(std::string_view s, UINT codePage) {
  std::u16string r;
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(codePage));
  // An unknown code page falls back to 1252 and then to UTF-8 here, where MultiByteToWideChar
  // would report an error.
  if (cp == nullptr) cp = FindCodePage(1252);
  if (cp == nullptr) cp = FindCodePage(CP_UTF8);
  // Without MB_COMPOSITE no decoder yields more than one unit per source byte, so this reservation
  // is enough for the whole result.
  r.reserve(s.size());
  StringSink<std::u16string> out{r};
  MbToWide(*cp, 0, reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
  return r;
}

std::string Utf16ToMultiByte(std::u16string_view s, UINT codePage) {
  std::string r;
  const CodePageInfo* cp = FindCodePage(ResolveCodePage(codePage));
  if (cp == nullptr) cp = FindCodePage(1252);
  if (cp == nullptr) cp = FindCodePage(CP_UTF8);
  // Only a starting size: a unit can take three bytes in UTF-8, and the string grows as the sink
  // appends.
  r.reserve(s.size());
  bool used = false;
  StringSink<std::string> out{r};
  WideToMb(*cp, 0, s.data(), s.size(), nullptr, &used, out);
  return r;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string r;
  r.reserve(s.size());
  StringSink<std::string> out{r};
  // Non-strict encoding into a growing string has no failing outcome, so the status is not
  // examined.
  EncodeUtf8(s.data(), s.size(), false, out);
  return r;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  StringSink<std::u16string> out{r};
  DecodeUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size(), false, out);
  return r;
}

std::string Utf16ToUtf8(const WCHAR* s) {
  // A string view must not be built from a null pointer, so null gives an empty string. The view
  // stops before the terminator, which is therefore not part of the result.
  if (s == nullptr) return {};
  return Utf16ToUtf8(std::u16string_view(s));
}

std::u16string Utf8ToUtf16(const char* s) {
  if (s == nullptr) return {};
  return Utf8ToUtf16(std::string_view(s));
}
