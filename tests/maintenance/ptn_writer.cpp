/*
 * Assembles pattern files in memory from sections and writes them to the host file behind a
 * Windows path. The section makers fill data, count and size; BuildPattern then puts a 14-byte
 * header with the CRC before each section's data, so a test may still change the data or the CRC
 * flags until that call. Numbers go out low byte first.
 */
#include "ptn_writer.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "win32/internal/path.h"
#include "win32/text.h"

namespace orvik::test {

// Uses the reflected CRC-32 polynomial with no inversion before or after, so a result passed back
// in as crc continues over the next piece of data. Starting from 0, the single byte 0x01 gives
// 0x77073096.
uint32_t ReferenceCrc(const uint8_t* data, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

namespace {

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

bool IsTable(uint32_t kind) { return kind == 0x1ABDA11Au || kind == 0x1ABDA21Au || kind == 0x1ABDA41Au; }

// A table section is covered only up to the end of a prefix whose length its header words give.
// With all eight words 1 the prefix is 4 * 6 + 8 + 2 + 512 = 546, so 572 bytes count. The min
// keeps a shortened section within its data.
uint32_t SectionCrc(const PtnSection& s) {
  if (IsTable(s.kind) && s.data.size() >= 26) {
    auto word = [&](size_t off) { return static_cast<uint32_t>(s.data[off] | (s.data[off + 1] << 8)); };
    uint32_t words = 0;
    for (size_t off = 10; off <= 20; off += 2) words += word(off);
    size_t prefix = 4 * words + 8 * word(22) + 2 * word(24) + 512;
    size_t n = std::min(s.data.size(), 26 + prefix);
    return ReferenceCrc(s.data.data(), n);
  }
  return ReferenceCrc(s.data.data(), s.data.size());
}

}  // namespace

PtnSection PlainSection(int16_t number, size_t n, uint8_t seed) {
  PtnSection s;
  s.number = number;
  s.count = static_cast<int16_t>(n);
  s.size = 1;
  s.data.resize(n);
  for (size_t i = 0; i < n; ++i) s.data[i] = static_cast<uint8_t>(seed + i * 7);
  return s;
}

PtnSection TableSection(uint32_t kind, int16_t number, uint16_t w, uint16_t a, uint16_t b, size_t extra) {
  PtnSection s;
  s.kind = kind;
  s.number = number;
  std::vector<uint8_t> d(10, 0x5A);
  for (int i = 0; i < 6; ++i) Put16(d, w);
  Put16(d, a);
  Put16(d, b);
  // Has to agree with the sum in SectionCrc, or the extra bytes would fall under the CRC.
  const size_t prefix = 4u * 6u * w + 8u * a + 2u * b + 512u;
  for (size_t i = 0; i < prefix + extra; ++i) d.push_back(static_cast<uint8_t>(i * 13 + 3));
  s.data = d;
  s.count = static_cast<int16_t>(d.size());
  s.size = 1;
  return s;
}

PtnRecord VersionRecord(uint32_t version) {
  PtnRecord r{1, {}};
  Put32(r.data, version);
  return r;
}

PtnSection VersionSection(int16_t number, const std::vector<PtnRecord>& records, int extraArea) {
  PtnSection s;
  s.kind = 0x1ABDD11Au;
  s.number = number;
  for (const PtnRecord& r : records) {
    Put32(s.data, r.type);
    // An override changes only the stored length; the record's data still follows in full.
    Put32(s.data, r.lengthOverride >= 0 ? static_cast<uint32_t>(r.lengthOverride) : static_cast<uint32_t>(r.data.size()));
    s.data.insert(s.data.end(), r.data.begin(), r.data.end());
  }
  s.data.resize(s.data.size() + static_cast<size_t>(extraArea), 0);
  s.count = 1;
  // One VersionRecord makes 4 + 4 + 4 = 12 bytes here.
  s.size = static_cast<int16_t>(s.data.size());
  return s;
}

std::vector<uint8_t> BuildPattern(const std::vector<PtnSection>& sections) {
  std::vector<uint8_t> out;
  for (const PtnSection& s : sections) {
    uint32_t crc = s.rawCrc ? s.crc : SectionCrc(s);
    // Flipping a single bit guarantees a mismatch with the computed CRC.
    if (s.breakCrc) crc ^= 0x00010000u;
    Put32(out, s.kind);
    Put16(out, static_cast<uint16_t>(s.count));
    Put32(out, crc);
    Put16(out, static_cast<uint16_t>(s.number));
    Put16(out, static_cast<uint16_t>(s.size));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

std::string HostPathFor(const std::u16string& windowsPath) {
  std::string host;
  DWORD error = 0;
  if (w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error)) return host;
  // Folders that do not exist yet: the parent's host path and the name.
  std::u16string path = windowsPath;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= path.size()) return host;
  const std::string parent = HostPathFor(path.substr(0, slash + 1));
  return parent.empty() ? parent : parent + "/" + Utf16ToUtf8(path.substr(slash + 1));
}

bool WriteWindowsFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  const std::string host = HostPathFor(path);
  if (host.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
  // An error in creating the folders is not looked at above; it shows here, as a stream that does
  // not open.
  std::ofstream f(host, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::vector<uint8_t> ValidPattern(int16_t number, uint32_t version) {
  return BuildPattern({VersionSection(number, {VersionRecord(version)}), PlainSection(number, 100)});
}

std::vector<uint8_t> ValidPatternWithoutVersion(int16_t number) { return BuildPattern({PlainSection(number, 64)}); }

std::vector<uint8_t> DamagedPattern(int16_t number, uint32_t version) {
  PtnSection broken = PlainSection(number, 100);
  broken.breakCrc = true;
  return BuildPattern({VersionSection(number, {VersionRecord(version)}), broken});
}

}  // namespace orvik::test
