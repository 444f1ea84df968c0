// Patterns of the damage-cleanup tool ("qsc.ptn" for viruses, "qxadce.ptn" for spyware): what
// each known threat leaves behind on a system (files, registry values), so that QSC.EXE can
// remove it. Shared by mkptn (text source to file and back) and QSC.EXE. Plain C++, no layer.
//
// File form: sections, each a 14-byte header and its data (little-endian, no padding):
//   0 u32 kind   4 u16 count   6 u32 crc   10 u16 number   12 u16 size     data: count*size bytes
// with the CRC-32 of the reflected polynomial 0xEDB88320 over the data, from 0, not inverted.
// The sections, in this order (the numbered header second, right after the first section's
// table, where any reader of the format looks for it):
//   0x1ABDD11A version   count 1, size 4: u32 version (build)
//   0x1ABDE21A threats   count 1, size = the table's length; the header that carries the
//                        pattern number the cleanup library reports. Per threat: u8 length +
//                        name, u8 leftover count, each leftover u8 kind (0 file, 1 registry
//                        value under HKEY_LOCAL_MACHINE), u16 length + path (Windows path, or
//                        key path), u8 length + value name (empty for a file)
//   0x1ABDE01A info      count 1, size 6: u8 format (1), u8 family (0 virus, 1 spyware),
//                        u16 year, u8 month, u8 day
// Texts are 8-bit (the tool's ANSI code page). A reader skips sections of other kinds.
//
// Text source: one statement per line; "#" starts a comment; tokens are separated by blanks, a
// token with blanks goes in double quotes:
//   pattern cleanup|spyware-cleanup   the family (required, first statement)
//   number N                          0..65535 (required)
//   version V                         the build (default N * 100)
//   date YYYY-MM-DD                   (default 2000-01-01)
//   threat NAME                       a threat; the leftovers below belong to it
//   file PATH                         a file it leaves behind
//   regvalue KEY NAME                 a registry value it leaves behind (key under HKLM)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::qscptn {

inline constexpr uint32_t kVersionSection = 0x1ABDD11Au;
inline constexpr uint32_t kInfoSection = 0x1ABDE01Au;
inline constexpr uint32_t kThreatSection = 0x1ABDE21Au;
inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kMaxData = 65535;
inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxPath = 259;

enum class Family : uint8_t { Virus = 0, Spyware = 1 };
enum class Kind : uint8_t { File = 0, RegistryValue = 1 };

struct Leftover {
  Kind kind = Kind::File;
  std::string path;       // file path, or registry key path
  std::string valueName;  // registry values only
};

struct Threat {
  std::string name;
  std::vector<Leftover> leftovers;
};

struct Pattern {
  Family family = Family::Virus;
  int number = 0;
  uint32_t version = 0;  // 0 in a source without "version": number * 100
  int year = 2000, month = 1, day = 1;
  std::vector<Threat> threats;
};

// "qsc.ptn" or "qxadce.ptn".
std::string FileName(Family family);
// True when the bytes begin like a cleanup pattern (a 4-byte version section followed by the
// threat table).
bool LooksLikeCleanupPattern(const uint8_t* data, size_t size);

bool Encode(const Pattern& pattern, std::vector<uint8_t>* out, std::string* error);
bool Decode(const uint8_t* data, size_t size, Pattern* out, std::string* error);
bool ParseSource(const std::string& text, Pattern* out, std::string* error);
std::string DumpSource(const Pattern& pattern);

}  // namespace orvik::qscptn
