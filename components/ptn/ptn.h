// Pattern files of the scan engine: the in-memory pattern (signatures, virus types, spyware
// names, number, version, date, default extensions), its file form and its text source.
// Shared by tools/mkptn, the engine (ZuviNt.sys) and the engine DLL (zuvi32.dll).
//
// File form. A pattern file is a sequence of sections, each a 14-byte header followed by its
// data (all little-endian, no padding):
//   0 u32 kind   4 i16 count   6 u32 crc   10 i16 number   12 i16 size      data: count*size bytes
// "number" is the pattern number, the same in every section and in the file name's
// three-character extension ("eng$ptn.123", "qxaptn.a01" = 1001). "crc" is the CRC-32 of the
// reflected polynomial 0xEDB88320 over the section's data, starting from 0, no final
// inversion. The sections this library writes, in this order:
//   0x1ABDD11A version   count 1, size = length of the record area; records of
//                        u32 type, u32 length, data; type 1 holds the u32 version (build)
//   0x1ABDE01A info      u8 format (2), u8 family (0 virus, 1 spyware), u16 year, u8 month,
//                        u8 day, u16 length + default extension list (";"-separated, ANSI),
//                        u32 mask seed (format 2 only)
//   0x1ABDE11A types     per type: u8 flags (bit 0: minor type), i16 first action,
//                        i16 second action, u8 length + name (at most 17 bytes)
//   0x1ABDE21A signatures per signature: u8 length + name, u8 length + major type,
//                        u8 flags (bit 0 cleanable, bit 1 anchored), u8 target (0 file,
//                        1 boot sector, 2 partition table), u32 anchor offset,
//                        u8 length + category, u8 count + (u8 length + minor type) each,
//                        u16 length n, n bytes, n mask bytes (0xFF: this byte, 0x00: any byte),
//                        both masked in format 2 (below)
// Masked signature bytes (format 2). A pattern file must never itself match a signature it
// carries, or every scan of the program folder would report the product's own files. So the 2n
// bytes and mask bytes of the k-th signature of the file (k from 0, in file order) are stored
// XORed with a key stream: x = seed + 0x9E3779B9 * (k + 1) (as u32; 0x9E3779B9 when that is 0),
// then for each byte x ^= x << 13, x ^= x >> 17, x ^= x << 5 and the byte is XORed with the low
// 8 bits of x. The seed is the info section's; mkptn picks another one should the masked file
// still match one of its own signatures. Format 1 files (no seed) hold the bytes as they are
// and are still read.
// A section's data is at most 32767 bytes (size 1); a longer table is carried by consecutive
// sections of the same kind, whose data are joined before reading. Kinds other than these are
// skipped by the reader, so later formats can add sections; the four above must all be present
// (an empty table is written as an empty section), so a file cut between sections is refused.
// The table kinds 0x1ABDA11A/A21A/A41A and the refused kinds 0x1ABDA81A..AB1A are never written.
//
// Text source (mkptn). One statement per line; "#" starts a comment; tokens are separated by
// blanks:
//   pattern virus|spyware                 the family (required, first statement)
//   number N                              0..3599 (required)
//   version V                             the build (default N * 100)
//   date YYYY-MM-DD                       (default 2000-01-01)
//   extensions LIST                       default scan extensions, e.g. COM;EXE;DOC
//   type NAME FIRST SECOND [minor]        a virus type and its default actions
//   signature NAME TYPE HEX [options]     HEX: pairs of hex digits or ?? for any byte
//     options: minor=A,B  cleanable  offset=N (the match starts at byte N)
//              target=file|boot|partition  category=CAT (spyware names)
// Actions are pass, rename, move, clean, delete or a number (25 is the further action).
// Dump writes the canonical form of the same statements, which parses back to the same pattern.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace orvik::ptn {

inline constexpr uint32_t kVersionSection = 0x1ABDD11Au;
inline constexpr uint32_t kInfoSection = 0x1ABDE01Au;
inline constexpr uint32_t kTypesSection = 0x1ABDE11Au;
inline constexpr uint32_t kSignaturesSection = 0x1ABDE21Au;
inline constexpr size_t kSectionHeaderSize = 14;
inline constexpr size_t kMaxSectionData = 32767;
inline constexpr size_t kMaxTypeName = 17;       // fits the engine's 18-byte type name field
inline constexpr size_t kMaxName = 63;           // signature names and categories
inline constexpr size_t kMaxBootName = 26;       // boot-sector names fit the 27-byte record field
inline constexpr size_t kMaxSignatureBytes = 4096;
inline constexpr int kMaxNumber = 3599;
inline constexpr uint32_t kFormatPlain = 1;   // signature bytes as they are (still read)
inline constexpr uint32_t kFormatMasked = 2;  // signature bytes masked (written)
inline constexpr uint32_t kDefaultMaskSeed = 0x5A17C3E9u;

enum class Family : uint8_t { Virus = 0, Spyware = 1 };
enum class Target : uint8_t { File = 0, Boot = 1, Partition = 2 };

// Engine action codes.
inline constexpr int kActionPass = 0, kActionRename = 1, kActionMove = 2, kActionClean = 3, kActionDelete = 4,
                     kActionFurther = 25;
bool IsActionCode(int action);

struct VirusType {
  std::string name;
  int16_t firstAction = kActionPass;
  int16_t secondAction = kActionPass;
  bool minor = false;
};

// A text that many signatures share (their type, category or list of minor types): each
// distinct value is kept once for the life of the process and a signature holds a pointer to
// it. One copy per signature made a pattern of a million signatures some 100 MB larger. The
// set only grows; it holds what the loaded patterns named (a few names in real patterns).
class SharedText {
 public:
  SharedText() = default;
  SharedText(const std::string& s) : p_(Intern(s)) {}  // NOLINT: a drop-in for std::string
  SharedText(const char* s) : p_(Intern(s)) {}         // NOLINT
  operator const std::string&() const { return *p_; }  // NOLINT
  const std::string& str() const { return *p_; }
  bool empty() const { return p_->empty(); }
  size_t size() const { return p_->size(); }
  const char* c_str() const { return p_->c_str(); }
  // Values are kept once, so equal values share the pointer.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_; }
  friend bool operator==(const SharedText& a, const std::string& b) { return *a.p_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return *a.p_ == b; }
  friend std::string operator+(const std::string& a, const SharedText& b) { return a + *b.p_; }
  friend std::string operator+(const SharedText& a, const std::string& b) { return *a.p_ + b; }
  friend std::string operator+(const char* a, const SharedText& b) { return a + *b.p_; }
  template <class Stream>
  friend Stream& operator<<(Stream& os, const SharedText& t) {
    os << *t.p_;
    return os;
  }

 private:
  static const std::string* Intern(const std::string& s);
  static const std::string* Empty();
  const std::string* p_ = Empty();
};

// A list of texts kept once per distinct list, the same way (the minor types of a signature).
class SharedTexts {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;
  SharedTexts() = default;
  SharedTexts(const std::vector<std::string>& v) : p_(Intern(v)) {}  // NOLINT
  SharedTexts(std::initializer_list<std::string> v) : p_(Intern(std::vector<std::string>(v))) {}
  operator const std::vector<std::string>&() const { return *p_; }  // NOLINT
  size_t size() const { return p_->size(); }
  bool empty() const { return p_->empty(); }
  const std::string& operator[](size_t i) const { return (*p_)[i]; }
  const_iterator begin() const { return p_->begin(); }
  const_iterator end() const { return p_->end(); }
  void push_back(const std::string& s) {
    std::vector<std::string> v = *p_;
    v.push_back(s);
    p_ = Intern(v);
  }
  friend bool operator==(const SharedTexts& a, const SharedTexts& b) { return a.p_ == b.p_; }

 private:
  static const std::vector<std::string>* Intern(const std::vector<std::string>& v);
  static const std::vector<std::string>* Empty();
  const std::vector<std::string>* p_ = Empty();
};

// The bytes (or mask bytes) of one signature: a vector of at most 65 535 bytes in one pointer,
// its length kept in front of the bytes in the same allocation. Three pointer-sized words of a
// vector per run added 32 MB to a pattern of a million signatures.
class ByteRun {
 public:
  using value_type = uint8_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;
  ByteRun() = default;
  ByteRun(const std::vector<uint8_t>& v) { assign(v.begin(), v.end()); }  // NOLINT: a drop-in for the vector
  ByteRun(const ByteRun& o) { assign(o.begin(), o.end()); }
  ByteRun(ByteRun&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ByteRun& operator=(const ByteRun& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  ByteRun& operator=(ByteRun&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ByteRun() { std::free(p_); }
  size_t size() const { return p_ ? Header()[0] : 0; }
  bool empty() const { return size() == 0; }
  uint8_t* data() { return p_ ? p_ + kHeader : nullptr; }
  const uint8_t* data() const { return p_ ? p_ + kHeader : nullptr; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  const uint8_t& operator[](size_t i) const { return data()[i]; }
  uint8_t& back() { return data()[size() - 1]; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  // Lengths past 65 535 are cut there (a signature holds at most 4 096 bytes).
  void resize(size_t n, uint8_t fill = 0);
  void assign(size_t n, uint8_t value) {
    resize(0);
    resize(n, value);
  }
  // Sized once (a run is built from a whole vector or range far more often than byte by byte).
  template <class It>
  void assign(It first, It last) {
    resize(0);
    resize(size_t(std::distance(first, last)));
    for (uint8_t* out = data(); out != data() + size(); ++out, ++first) *out = uint8_t(*first);
  }
  void push_back(uint8_t b) {
    const size_t n = size();
    resize(n + 1);
    if (size() > n) data()[n] = b;
  }
  friend bool operator==(const ByteRun& a, const ByteRun& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  static constexpr size_t kHeader = 4;  // u16 length, u16 capacity
  uint16_t* Header() const { return reinterpret_cast<uint16_t*>(p_); }
  uint8_t* p_ = nullptr;
};

struct Signature {
  std::string name;                 // the virus (or spyware) name reported
  SharedText type;                  // major type, e.g. "Virus", "Spyware"
  SharedTexts minors;               // minor types, e.g. "SystemClean"
  SharedText category;              // spyware category, e.g. "APP"
  ByteRun bytes;
  // Per byte 0xFF: bytes[i] must match; 0x00: any byte. Empty when every byte must match
  // (most signatures): read it through MaskAt.
  ByteRun mask;
  uint32_t offset = 0;
  Target target = Target::File;
  bool cleanable = false;           // cleaning cuts the matched bytes out of the file
  bool anchored = false;            // the match must start at offset
  bool IsSpyware() const { return type == "Spyware"; }
  uint8_t MaskAt(size_t i) const { return mask.empty() ? 0xFF : mask[i]; }
  // Drops a mask that fixes every byte.
  void CompactMask();
};

struct Pattern {
  Family family = Family::Virus;
  int number = 0;
  uint32_t version = 0;             // 0 in a source without "version": number * 100
  int year = 2000, month = 1, day = 1;
  std::string extensions;
  std::vector<VirusType> types;
  std::vector<Signature> signatures;
  uint32_t maskSeed = kDefaultMaskSeed;  // the key of the masked signature bytes in the file
  // The type of that name, or null.
  const VirusType* FindType(const std::string& name) const;
};

// CRC-32 of the pattern sections, continued from crc.
uint32_t Crc(uint32_t crc, const void* data, size_t length);
// Number from the three-character extension of a name or path; -1 when it has none.
int NumberFromName(const std::string& nameOrPath);
// "123", "a01" for 0..3599; empty outside.
std::string ExtensionFromNumber(int number);
// "eng$ptn.NNN" or "qxaptn.NNN".
std::string FileName(Family family, int number);

// Why a file was refused, in the codes of the service's pattern check (which the filter
// reports as its driver status).
inline constexpr int kStatusCrc = -1;        // a section's CRC does not match
inline constexpr int kStatusNumber = -3;     // section numbers differ (or differ from the name's)
inline constexpr int kStatusRefused = -4;    // a section kind this engine does not read
inline constexpr int kStatusOpen = -94;      // the file cannot be opened
inline constexpr int kStatusMalformed = -96; // truncated or malformed

// File form. Encode fails (false, error) when a field does not fit the format.
bool Encode(const Pattern& pattern, std::vector<uint8_t>* out, std::string* error);
// Reads a whole pattern file; false with a one-line error for a damaged or foreign file
// (bad CRC, numbers that differ, truncated section, malformed table).
// status (optional) receives one of the kStatus codes.
bool Decode(const uint8_t* data, size_t size, Pattern* out, std::string* error, int* status = nullptr);
// bytes (optional) receives the file's content as read.
bool ReadFile(const std::string& hostPath, Pattern* out, std::string* error, int* status = nullptr,
              std::vector<uint8_t>* bytes = nullptr);
// Writes through a temporary file in the same folder, so a reader never sees half a file.
bool WriteFile(const std::string& hostPath, const Pattern& pattern, std::string* error);

// Values of the statements every pattern source has (the cleanup patterns' too): a version
// of 1-4294967295, a date "YYYY-MM-DD" of 1900-2155.
bool ParseSourceVersion(const std::string& token, uint32_t* version);
bool ParseSourceDate(const std::string& token, int* year, int* month, int* day);

// Text source. Parse fails with "line N: message" in error.
bool ParseSource(const std::string& text, Pattern* out, std::string* error);
std::string DumpSource(const Pattern& pattern);
// "pass", "rename", ... or the number.
std::string ActionName(int action);
// Signature bytes as source hex ("58354f21??41").
std::string HexOf(const Signature& sig);

}  // namespace orvik::ptn
