// Unicode character services of the text core: case maps, nonspacing marks, canonical pair
// (de)composition and best-fit bases, looked up in tables built once from unidata.cpp.
#include <algorithm>
#include <utility>

#include "text_internal.h"

namespace orvik::text {
namespace {

// Both maps live in static storage (256 KiB), filled on first use.
struct CaseMaps {
  char16_t upper[0x10000];
  char16_t lower[0x10000];
  // Runs on the first lookup at or above 0x80, since Upper and Lower answer ASCII without the
  // maps.
  CaseMaps() {
    Fill(upper, unidata::kUpperRuns, unidata::kUpperRunsCount);
    Fill(lower, unidata::kLowerRuns, unidata::kLowerRunsCount);
  }
  // Starts from the identity so that a unit outside the runs maps to itself, then moves every
  // stride-th unit of a run: first 0x100, stride 2 and delta 1 would send 0x100 to 0x101 and skip
  // 0x101.
  static void Fill(char16_t* map, const unidata::CaseRun* runs, size_t n) {
    for (size_t c = 0; c < 0x10000; ++c) map[c] = static_cast<char16_t>(c);
    for (size_t i = 0; i < n; ++i) {
      const auto& r = runs[i];
      // A 32-bit counter can step past a last of 0xFFFF and stop, where a 16-bit one would wrap to
      // 0.
      for (uint32_t c = r.first; c <= r.last; c += r.stride)
        map[c] = static_cast<char16_t>(static_cast<int32_t>(c) + r.delta);
    }
  }
};

// C++ constructs a function-local static once, even when several threads make the first call
// together.
const CaseMaps& Maps() {
  static const CaseMaps maps;
  return maps;
}

}  // namespace

char16_t Upper(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return Maps().upper[c];
}

char16_t Lower(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return Maps().lower[c];
}

bool IsNonspacingMark(char16_t c) {
  if (c < 0x0300) return false;
  const auto* begin = unidata::kNonspacingMarks;
  const auto* end = begin + unidata::kNonspacingMarksCount;
  // Finds the first range starting after c, so the range before it is the sole candidate. The
  // table has to be sorted by first without overlaps.
  const auto* it = std::upper_bound(begin, end, c, [](char16_t v, const unidata::CodeRange& r) {
    return v < r.first;
  });
  if (it == begin) return false;
  --it;
  return c >= it->first && c <= it->last;
}

// Splits one level; base may itself decompose, so a full expansion repeats the call. On false the
// outputs are untouched.
bool DecomposePair(char16_t c, char16_t* base, char16_t* mark) {
  if (c < 0xC0) return false;
  const auto* begin = unidata::kDecompositions;
  const auto* end = begin + unidata::kDecompositionsCount;
  const auto* it = std::lower_bound(begin, end, c, [](const unidata::Decomposition& d, char16_t v) {
    return d.composed < v;
  });
  if (it == end || it->composed != c) return false;
  *base = it->base;
  *mark = it->mark;
  return true;
}

// Returns 0 for a pair without a composed form. The table must be sorted by base, then mark.
char16_t ComposePair(char16_t base, char16_t mark) {
  const auto* begin = unidata::kCompositions;
  const auto* end = begin + unidata::kCompositionsCount;
  const auto* it = std::lower_bound(begin, end, std::make_pair(base, mark),
                             [](const unidata::Decomposition& d, std::pair<char16_t, char16_t> k) {
                               return d.base != k.first ? d.base < k.first : d.mark < k.second;
                             });
  if (it == end || it->base != base || it->mark != mark) return 0;
  return it->composed;
}

char16_t BestFitBase(char16_t c) {
  const auto* begin = unidata::kBestFit;
  const auto* end = begin + unidata::kBestFitCount;
  const auto* it = std::lower_bound(begin, end, c, [](const unidata::BestFit& b, char16_t v) {
    return b.from < v;
  });
  if (it == end || it->from != c) return 0;
  return it->to;
}

}  // namespace orvik::text
