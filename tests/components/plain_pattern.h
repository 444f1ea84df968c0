// Fixture builder: a pattern in the first file form, which holds the signature bytes as they
// are (info format 1, no mask seed). Files of that form exist and must still be read; the
// library itself no longer writes it. Tables must fit one section each (small patterns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ptn.h"

namespace orvik::test {

inline std::vector<uint8_t> PlainFormPattern(const ptn::Pattern& p) {
  struct W {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(uint8_t(v)); }
    void u16(uint32_t v) { u8(v), u8(v >> 8); }
    void u32(uint32_t v) { u16(v), u16(v >> 16); }
    void raw(const void* d, size_t n) { b.insert(b.end(), (const uint8_t*)d, (const uint8_t*)d + n); }
    void str8(const std::string& s) { u8(uint32_t(s.size())), raw(s.data(), s.size()); }
  };
  std::vector<uint8_t> out;
  auto section = [&](uint32_t kind, const W& data) {
    W h;
    h.u32(kind);
    h.u16(uint32_t(data.b.size()));
    h.u32(ptn::Crc(0, data.b.data(), data.b.size()));
    h.u16(uint32_t(p.number));
    h.u16(1);
    out.insert(out.end(), h.b.begin(), h.b.end());
    out.insert(out.end(), data.b.begin(), data.b.end());
  };
  W v, info, types, sigs;
  v.u32(1), v.u32(4), v.u32(p.version ? p.version : uint32_t(p.number) * 100u);
  section(ptn::kVersionSection, v);
  info.u8(ptn::kFormatPlain), info.u8(uint32_t(p.family)), info.u16(uint32_t(p.year)), info.u8(uint32_t(p.month));
  info.u8(uint32_t(p.day)), info.u16(uint32_t(p.extensions.size())), info.raw(p.extensions.data(), p.extensions.size());
  section(ptn::kInfoSection, info);
  for (const ptn::VirusType& t : p.types)
    types.u8(t.minor ? 1 : 0), types.u16(uint16_t(t.firstAction)), types.u16(uint16_t(t.secondAction)), types.str8(t.name);
  section(ptn::kTypesSection, types);
  for (const ptn::Signature& s : p.signatures) {
    sigs.str8(s.name), sigs.str8(s.type), sigs.u8((s.cleanable ? 1u : 0u) | (s.anchored ? 2u : 0u));
    sigs.u8(uint32_t(s.target)), sigs.u32(s.offset), sigs.str8(s.category), sigs.u8(uint32_t(s.minors.size()));
    for (const std::string& m : s.minors) sigs.str8(m);
    sigs.u16(uint32_t(s.bytes.size())), sigs.raw(s.bytes.data(), s.bytes.size());
    for (size_t i = 0; i < s.bytes.size(); ++i) sigs.u8(s.MaskAt(i));
  }
  section(ptn::kSignaturesSection, sigs);
  return out;
}

}  // namespace orvik::test
