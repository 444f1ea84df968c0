// Test fixture: damage done to the bytes of a pattern file as the pattern library writes it
// (version, info, type and signature sections in that order), one case per way a file breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::test {

// Damage done to a pattern file's bytes (sections as the library writes them).
struct Damage {
  const char* what;
  void (*apply)(std::string& bytes);
};
inline void PutU16(std::string& b, size_t at, uint16_t v) { b[at] = char(v & 0xFF), b[at + 1] = char(v >> 8); }
inline const Damage kDamages[] = {
    {"cut to 200 bytes", [](std::string& b) { b.resize(200); }},
    {"cut after the type section", [](std::string& b) {
       size_t at = 0;
       for (int i = 0; i < 3; ++i) at += 14 + size_t(uint8_t(b[at + 4]) | (uint8_t(b[at + 5]) << 8));
       b.resize(at);
     }},
    {"a signature byte changed (CRC)", [](std::string& b) { b[b.size() - 10] ^= 0x55; }},
    {"a header's number changed", [](std::string& b) { PutU16(b, 10, 99); }},
    {"the version section's data changed", [](std::string& b) { b[14 + 8] ^= 1; }},
    {"zero-filled", [](std::string& b) { b.assign(b.size(), '\0'); }},
    {"huge counts", [](std::string& b) { PutU16(b, 14 + 12 + 4, 0x7FFF), PutU16(b, 14 + 12 + 12, 0x7FFF); }},
    {"empty", [](std::string& b) { b.clear(); }},
};

}  // namespace orvik::test
