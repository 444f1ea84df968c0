// Internal interfaces of the text core: Unicode data tables and the helpers the printf engine,
// the string functions and the code page converters share. Not part of the layer's API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/codepage.h"
#include "win32/types.h"

namespace orvik::text {

namespace unidata {
// Every stride-th code point in [first, last] maps to itself plus delta.
struct CaseRun {
  uint16_t first;
  uint16_t last;
  int32_t delta;
  uint16_t stride;
};
// A canonical decomposition into exactly two characters.
struct Decomposition {
  uint16_t composed;
  uint16_t base;
  uint16_t mark;
};
struct CodeRange {
  uint16_t first;
  uint16_t last;
};
struct BestFit {
  uint16_t from;
  uint16_t to;
};

extern const CaseRun kUpperRuns[];
extern const size_t kUpperRunsCount;
extern const CaseRun kLowerRuns[];
extern const size_t kLowerRunsCount;
extern const Decomposition kDecompositions[];  // sorted by composed
extern const size_t kDecompositionsCount;
extern const Decomposition kCompositions[];  // composable under NFC, sorted by (base, mark)
extern const size_t kCompositionsCount;
extern const CodeRange kNonspacingMarks[];  // sorted
extern const size_t kNonspacingMarksCount;
extern const BestFit kBestFit[];  // sorted by from
extern const size_t kBestFitCount;
}  // namespace unidata

// Simple (one to one) Unicode case mappings; surrogates and unmapped characters map to
// themselves.
char16_t Upper(char16_t c);
char16_t Lower(char16_t c);

bool IsNonspacingMark(char16_t c);
// The canonical two-character decomposition of c, if it has one.
bool DecomposePair(char16_t c, char16_t* base, char16_t* mark);
// The precomposed character for base + mark, or 0.
char16_t ComposePair(char16_t base, char16_t mark);
// The character that stands in for c in a code page that lacks c (its base letter, the ASCII
// form of a fullwidth character, ...), or 0.
char16_t BestFitBase(char16_t c);

// Receivers of converted text. A put carries one or more whole characters; returning false
// stops the conversion.
struct WideUnitSink {
  virtual bool put(const char16_t* units, size_t n) = 0;
};
struct NarrowUnitSink {
  virtual bool put(const char* bytes, size_t n) = 0;
};
// Converts through the ANSI code page without allocating and without touching the last error:
// invalid input becomes the code page's Unicode default character, unmappable characters the
// default character (or U+FFFD's UTF-8 form when the ANSI code page is UTF-8).
void DecodeAnsi(const char* s, size_t n, WideUnitSink& out);
void EncodeAnsi(const char16_t* s, size_t n, NarrowUnitSink& out);

// Length in bytes of a character of the ANSI code page that starts with byte b.
size_t AnsiLeadLength(uint8_t b);
// Length in bytes of the character starting at s (1 or 2 in the ANSI code page; for UTF-8 the
// sequence length), never more than n.
size_t AnsiCharLength(const char* s, size_t n);

}  // namespace orvik::text

namespace orvik::text {

enum class CpKind : uint8_t { Utf8, Utf7, Sbcs, Dbcs };

// Conversion tables of a single- or double-byte code page, built once from the system's
// converters and read-only afterwards (so conversions need no lock).
struct CodePageTables {
  static constexpr char16_t kNoChar = 0xFFFF;  // byte (sequence) undefined
  static constexpr char16_t kLead = 0xFFFE;    // lead byte of a double-byte character
  static constexpr uint16_t kNoCode = 0xFFFF;  // UTF-16 unit not representable
  char16_t single[256];
  std::vector<char16_t> dbl;      // (lead - 0x80) * 256 + trail
  std::vector<uint16_t> encode;   // UTF-16 unit -> byte, or lead << 8 | trail
  std::vector<uint64_t> bestFit;  // bit set: encode[] entry does not round-trip
  bool asciiIdentity = true;      // bytes 0x00-0x7F are U+0000-U+007F

  char16_t Double(uint8_t lead, uint8_t trail) const {
    return dbl.empty() ? kNoChar : dbl[(static_cast<size_t>(lead) - 0x80) * 256 + trail];
  }
  bool IsBestFit(char16_t c) const { return (bestFit[c >> 6] >> (c & 63)) & 1; }
};

struct CodePageInfo {
  UINT id;
  CpKind kind;
  const char* converter;  // iconv name
  const char* name;       // descriptive name for GetCPInfoEx
  bool oem;               // an OEM code page (MB_USEGLYPHCHARS applies)
  uint8_t lead[MAX_LEADBYTES];
  char16_t unicodeDefault;
  // Null for UTF-8/UTF-7, and when the system lacks the converter.
  const CodePageTables* Tables() const;
  bool IsLead(uint8_t b) const {
    for (int i = 0; i + 1 < MAX_LEADBYTES && lead[i]; i += 2)
      if (b >= lead[i] && b <= lead[i + 1]) return true;
    return false;
  }
};

// CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_MACCP resolved to the actual code page.
UINT ResolveCodePage(UINT codePage);
// The code page's description, or null when the code page is unknown or unavailable.
const CodePageInfo* FindCodePage(UINT codePage);

}  // namespace orvik::text
