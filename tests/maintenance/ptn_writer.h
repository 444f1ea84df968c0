// Test helper: pattern files built section by section, with the CRC the inventory expects or
// a deliberately broken one, written to a Windows path of the test root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::test {

// Reference CRC of pattern sections, computed bit by bit (independent of the table routine).
uint32_t ReferenceCrc(const uint8_t* data, size_t n, uint32_t crc = 0);

struct PtnSection {
  uint32_t kind = 0x1ABDC01Au;  // a plain kind: the CRC covers the whole data
  int16_t count = 0;            // data length = count * size
  int16_t size = 1;
  int16_t number = 0;
  std::vector<uint8_t> data;    // count * size bytes (shorter or longer only for damaged files)
  bool breakCrc = false;        // store a CRC that does not match
  bool rawCrc = false;          // store crc as given
  uint32_t crc = 0;
};

// A plain section of n bytes of data.
PtnSection PlainSection(int16_t number, size_t n, uint8_t seed = 1);
// A table section: 26-byte table header with the six words at 10..20 = w, word 22 = a,
// word 24 = b, followed by `extra` bytes of data beyond the CRC prefix (which is
// 4 * 6 * w + 8 * a + 2 * b + 512 bytes).
PtnSection TableSection(uint32_t kind, int16_t number, uint16_t w, uint16_t a, uint16_t b, size_t extra);
// A version section whose record area holds the given records (type, data).
struct PtnRecord {
  uint32_t type;
  std::vector<uint8_t> data;
  int32_t lengthOverride = -1;  // store another dwLength than data.size()
};
PtnSection VersionSection(int16_t number, const std::vector<PtnRecord>& records, int extraArea = 0);
// Version record of type 1 with the version in its first four bytes.
PtnRecord VersionRecord(uint32_t version);

// The bytes of a file made of the sections (CRC filled in).
std::vector<uint8_t> BuildPattern(const std::vector<PtnSection>& sections);
// Host path of a Windows path of the current root, also when its folders do not exist yet.
std::string HostPathFor(const std::u16string& windowsPath);
// Writes bytes to a Windows path (folders created). Returns false on failure.
bool WriteWindowsFile(const std::u16string& path, const std::vector<uint8_t>& bytes);
// A valid pattern of that number with the version in a version section, and one plain section.
std::vector<uint8_t> ValidPattern(int16_t number, uint32_t version);
// A valid pattern without version section (its version is number * 100).
std::vector<uint8_t> ValidPatternWithoutVersion(int16_t number);
// A pattern whose plain section has a broken CRC (with the version record intact).
std::vector<uint8_t> DamagedPattern(int16_t number, uint32_t version);

}  // namespace orvik::test
