/*
 * Converts patterns between three shapes: a Pattern in memory, a binary file made of sections, and
 * a text source. ParseSource and DumpSource handle the text; Encode and Decode handle the bytes,
 * and WriteFile and ReadFile add the disk work to them. Each section carries a CRC and the pattern
 * number. Signature bytes are XORed with a key stream that depends on the signature's position, so
 * writer and reader must take fields and signatures in the same order. The interned texts are
 * shared between threads under one mutex.
 */
#include "ptn.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace orvik::ptn {
namespace {

// Each entry is the CRC of one byte value, taken through eight steps of the bit-reversed CRC-32
// polynomial. For 128, seven shifts leave 1, and the eighth step drops that bit and leaves
// 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeTable();

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes, so eight bytes are
// taken per step (large patterns hold tens of MiB of sections).
constexpr std::array<std::array<uint32_t, 256>, 8> MakeSlices() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = MakeTable();
  // Table k is table k - 1 carried over one more zero byte, so the tables must be filled in rising
  // order.
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcSlices = MakeSlices();

// Decode refuses a file when it meets a section of one of these kinds, and gives it a status apart
// from the one for a CRC mismatch.
bool IsForeignTable(uint32_t kind) {
  return kind == 0x1ABDA11Au || kind == 0x1ABDA21Au || kind == 0x1ABDA41Au || kind == 0x1ABDA81Au ||
         kind == 0x1ABDA91Au || kind == 0x1ABDAA1Au || kind == 0x1ABDAB1Au;
}

// ---- little-endian writer / reader ----------------------------------------------------
struct Writer {
  std::vector<uint8_t> b;
  void u8(uint32_t v) { b.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void raw(const void* p, size_t n) {
    const uint8_t* s = static_cast<const uint8_t*>(p);
    b.insert(b.end(), s, s + n);
  }
  // The length goes into one byte, so a longer text would get a length that does not match its
  // data. Encode passes each text through Fits8 first.
  void str8(const std::string& s) {
    u8(uint32_t(s.size()));
    raw(s.data(), s.size());
  }
};

// Bounds-checked little-endian reader over memory it does not own. The first read past the end
// clears ok for good, and from then on each read gives zero or an empty value, so a caller may
// read a whole record and test ok once.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool ok = true;
  bool need(size_t k) {
    // at never passes n, so n - at cannot wrap, whereas at + k could for a large k.
    if (!ok || n - at < k) ok = false;
    return ok;
  }
  uint32_t u8() { return need(1) ? p[at++] : 0; }
  uint32_t u16() {
    if (!need(2)) return 0;
    uint32_t v = p[at] | (uint32_t(p[at + 1]) << 8);
    at += 2;
    return v;
  }
  uint32_t u32() {
    // The low half has its own statement because C++ does not fix the order in which the operands
    // of | are evaluated, and both reads move at.
    uint32_t lo = u16();
    return lo | (u16() << 16);
  }
  std::string str8() {
    size_t k = u8();
    if (!need(k)) return {};
    std::string s(reinterpret_cast<const char*>(p + at), k);
    at += k;
    return s;
  }
  std::vector<uint8_t> bytes(size_t k) {
    if (!need(k)) return {};
    std::vector<uint8_t> v(p + at, p + at + k);
    at += k;
    return v;
  }
  bool done() const { return ok && at == n; }
};

bool Fits8(const std::string& s, size_t max, const char* what, const std::string& owner, std::string* error) {
  if (s.size() <= max) return true;
  *error = std::string(what) + " too long (at most " + std::to_string(max) + " bytes): " + owner;
  return false;
}

// Cuts data into sections of at most kMaxSectionData bytes, each with its own header and CRC. The
// item size is written as 1, so the count field is the byte length, which Decode gets back as
// count times size. The do-while writes one header even for empty data; without it Decode would
// call the file incomplete.
void AppendSections(std::vector<uint8_t>* out, uint32_t kind, int number, const std::vector<uint8_t>& data) {
  size_t at = 0;
  do {
    size_t n = std::min(kMaxSectionData, data.size() - at);
    Writer h;
    h.u32(kind);
    h.u16(uint32_t(n));
    h.u32(Crc(0, data.data() + at, n));
    h.u16(uint32_t(number));
    h.u16(1);
    out->insert(out->end(), h.b.begin(), h.b.end());
    out->insert(out->end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  } while (at < data.size());
}

// The key stream of signature k (see ptn.h): xorshift32 from seed + 0x9E3779B9 * (k + 1).
struct KeyStream {
  uint32_t x;
  KeyStream(uint32_t seed, size_t k) : x(seed + 0x9E3779B9u * uint32_t(k + 1)) {
    // Shifts and XOR turn zero into zero, so a stream that began there would never leave it and
    // the data would be stored unchanged. Seed 0x61C88647 with k = 0 is such a case: the sum wraps
    // to 0.
    if (x == 0) x = 0x9E3779B9u;
  }
  uint8_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return uint8_t(x);
  }
};

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for a negative char, which a byte from 0x80 up
  // can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a whole decimal number from lo to hi, both included, and writes out only on success.
// strtoll reports overflow through errno, so errno is cleared first; a leftover character, such as
// the x of 12x, is caught by *end.
bool ParseNumber(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A word gives its index in names, so "clean" is 3. Anything else must be a decimal number from 0
// to 255 that IsActionCode accepts. ActionName goes the other way and must keep the same word
// order.
bool ParseAction(const std::string& s, int* out) {
  static const char* const names[] = {"pass", "rename", "move", "clean", "delete"};
  std::string l = Lower(s);
  for (int i = 0; i < 5; ++i)
    if (l == names[i]) {
      *out = i;
      return true;
    }
  long long v = 0;
  if (!ParseNumber(s, 0, 255, &v) || !IsActionCode(int(v))) return false;
  *out = int(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps a name to one token of the text source: blanks split tokens, # opens a comment, a comma
// separates minor types and = ends an option's key. The loop variable is unsigned so that bytes
// from 0x80 up do not compare as less than a blank.
bool ValidName(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == '#' || c == ',' || c == '=' || c == 0x7F) return false;
  return true;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  // The <= keeps the empty piece after a trailing separator: "a," gives "a" and "". In a minor=
  // list that empty piece then fails as an unknown type.
  while (at <= s.size()) {
    size_t e = s.find(sep, at);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

const char* TargetName(Target t) {
  switch (t) {
    case Target::Boot:
      return "boot";
    case Target::Partition:
      return "partition";
    default:
      return "file";
  }
}

}  // namespace

// One code, kActionFurther, is accepted besides the range from pass to delete. ActionName prints
// codes above 4 as digits, a form that ParseAction also reads.
bool IsActionCode(int action) { return (action >= kActionPass && action <= kActionDelete) || action == kActionFurther; }

// The result points into types, so adding a type may move the vector and leave the pointer
// dangling. ParseSource uses it only within the statement that looked it up.
const VirusType* Pattern::FindType(const std::string& name) const {
  for (const VirusType& t : types)
    if (t.name == name) return &t;
  return nullptr;
}

// crc is the running value, with no inversion before or after, so a buffer may be taken in pieces
// by handing each result to the next call, starting from 0. 19 bytes take two steps of eight and
// then three single ones.
uint32_t Crc(uint32_t crc, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const auto& t = kCrcSlices;
  for (; length >= 8; p += 8, length -= 8) {
    // Building the words from single bytes makes the result independent of the machine's byte
    // order and of alignment. The first byte uses table 7 because seven more bytes of this step
    // follow it. The old crc reaches only the first four bytes.
    const uint32_t one = (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
    const uint32_t two = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
          t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
  }
  for (; length > 0; ++p, --length) crc = kCrcTable[(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Reads the number from a three-character extension: the first character gives the hundreds, 0-9
// and then a-z for 10-35 in either case, and the other two must be digits. "eng$ptn.a12" gives 10
// * 100 + 12 = 1012. Other shapes give -1, which equals no decoded number, so ReadFile rejects
// such a name.
int NumberFromName(const std::string& nameOrPath) {
  // The directory is cut off first, so that a dot in it is not taken for the start of the
  // extension.
  size_t slash = nameOrPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? nameOrPath : nameOrPath.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot - 1 != 3) return -1;
  const char* e = name.c_str() + dot + 1;
  int first;
  if (e[0] >= '0' && e[0] <= '9') first = e[0] - '0';
  else if (e[0] >= 'a' && e[0] <= 'z') first = e[0] - 'a' + 10;
  else if (e[0] >= 'A' && e[0] <= 'Z') first = e[0] - 'A' + 10;
  else return -1;
  if (e[1] < '0' || e[1] > '9' || e[2] < '0' || e[2] > '9') return -1;
  return first * 100 + (e[1] - '0') * 10 + (e[2] - '0');
}

// Pads to three characters, so 7 gives "007", and uses lower-case letters from 1000 up. A number
// out of range gives an empty text.
std::string ExtensionFromNumber(int number) {
  if (number < 0 || number > kMaxNumber) return {};
  int first = number / 100;
  std::string s;
  s += first < 10 ? char('0' + first) : char('a' + first - 10);
  s += char('0' + (number / 10) % 10);
  s += char('0' + number % 10);
  return s;
}

std::string FileName(Family family, int number) {
  return std::string(family == Family::Spyware ? "qxaptn." : "eng$ptn.") + ExtensionFromNumber(number);
}

std::string ActionName(int action) {
  static const char* const names[] = {"pass", "rename", "move", "clean", "delete"};
  if (action >= 0 && action <= 4) return names[action];
  return std::to_string(action);
}

// ---- Shared texts ------------------------------------------------------------------------
namespace {
// Guards both the set of texts and the set of lists. It is not recursive, so nothing that runs
// under it may call Intern.
std::mutex g_internMu;
}  // namespace

// The sets live as long as the program or module that holds this code: a module's patterns
// go with it when it is unloaded (a set held through a pointer would be lost there).
const std::string* SharedText::Intern(const std::string& s) {
  static std::set<std::string> texts;
  std::lock_guard<std::mutex> lock(g_internMu);
  // A std::set does not move its nodes, so the pointer stays good while other texts are added. An
  // equal text finds the node already there, so equal texts share one address.
  return &*texts.insert(s).first;
}

const std::string* SharedText::Empty() {
  static const std::string* empty = Intern(std::string());
  return empty;
}

const std::vector<std::string>* SharedTexts::Intern(const std::vector<std::string>& v) {
  // Lists compare element by element, so the same texts in another order make a separate entry.
  static std::set<std::vector<std::string>> lists;
  std::lock_guard<std::mutex> lock(g_internMu);
  return &*lists.insert(v).first;
}

const std::vector<std::string>* SharedTexts::Empty() {
  static const std::vector<std::string>* empty = Intern({});
  return empty;
}

// Size and capacity sit in a header in front of the bytes, in one heap block. A size above 0xFFFF
// is cut to 0xFFFF without an error, and size 0 frees the block and leaves a null pointer.
void ByteRun::resize(size_t n, uint8_t fill) {
  n = std::min<size_t>(n, 0xFFFF);
  const size_t old = size();
  if (n == 0) {
    std::free(p_);
    p_ = nullptr;
    return;
  }
  const size_t cap = p_ ? Header()[1] : 0;
  // Shrinking keeps the block and its capacity. A run of 10 bytes sized exactly and then grown to
  // 11 gets room for 20.
  if (n > cap) {
    // Exact for the first size (the usual case: a run is sized once), doubling after that.
    const size_t want = old ? std::min<size_t>(0xFFFF, std::max(n, cap * 2)) : n;
    auto* q = static_cast<uint8_t*>(std::realloc(p_, kHeader + want));
    // p_ is replaced only after this test, so when realloc fails the old block is still owned and
    // unchanged.
    if (!q) throw std::bad_alloc();
    p_ = q;
    Header()[1] = uint16_t(want);
  }
  // Needed even when the block did not grow, because an earlier shrink leaves old bytes behind.
  if (n > old) std::memset(p_ + kHeader + old, fill, n - old);
  Header()[0] = uint16_t(n);
}

// An empty mask stands for one that fixes every byte, so a mask made only of 0xFF can be dropped.
// One other value keeps the whole mask.
void Signature::CompactMask() {
  for (uint8_t m : mask)
    if (m != 0xFF) return;
  mask = {};
}

std::string HexOf(const Signature& sig) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < sig.bytes.size(); ++i) {
    if (i < sig.bytes.size() && sig.MaskAt(i) == 0) {
      s += "??";
    } else {
      s += digits[sig.bytes[i] >> 4];
      s += digits[sig.bytes[i] & 15];
    }
  }
  return s;
}

// ---- File form -------------------------------------------------------------------------
bool Encode(const Pattern& p, std::vector<uint8_t>* out, std::string* error) {
  if (p.number < 0 || p.number > kMaxNumber) {
    *error = "pattern number out of range 0-" + std::to_string(kMaxNumber) + ": " + std::to_string(p.number);
    return false;
  }
  if (p.extensions.size() > 0xFFFF) {
    *error = "extension list too long";
    return false;
  }
  // A failure after this point can leave some sections in out, so its content counts only when the
  // result is true.
  out->clear();
  // Version 0 means not set and is derived from the number: 123 gives 12300.
  const uint32_t version = p.version ? p.version : uint32_t(p.number) * 100u;
  Writer v;
  // A record of type 1, length 4 and the version itself. Decode steps over records of other types
  // by their length.
  v.u32(1);
  v.u32(4);
  v.u32(version);
  AppendSections(out, kVersionSection, p.number, v.b);

  Writer info;
  // Decode reads these fields in the same order. The seed stands last because it is present only
  // in the masked format, which the first byte announces.
  info.u8(kFormatMasked);
  info.u8(uint32_t(p.family));
  info.u16(uint32_t(p.year));
  info.u8(uint32_t(p.month));
  info.u8(uint32_t(p.day));
  info.u16(uint32_t(p.extensions.size()));
  info.raw(p.extensions.data(), p.extensions.size());
  info.u32(p.maskSeed);
  AppendSections(out, kInfoSection, p.number, info.b);

  Writer types;
  for (const VirusType& t : p.types) {
    if (!Fits8(t.name, kMaxTypeName, "type name", t.name, error)) return false;
    types.u8(t.minor ? 1 : 0);
    types.u16(uint16_t(t.firstAction));
    types.u16(uint16_t(t.secondAction));
    types.str8(t.name);
  }
  AppendSections(out, kTypesSection, p.number, types.b);

  Writer sigs;
  size_t index = 0;
  for (const Signature& s : p.signatures) {
    // Signatures for boot sectors and partitions have a name limit of their own.
    if (!Fits8(s.name, s.target == Target::File ? kMaxName : kMaxBootName, "signature name", s.name, error) ||
        !Fits8(s.type, kMaxTypeName, "type name", s.name, error) ||
        !Fits8(s.category, kMaxName, "category", s.name, error))
      return false;
    // A mask is either empty or exactly as long as the bytes. A signature without bytes is stopped
    // here because Decode would reject the file.
    if (s.bytes.empty() || s.bytes.size() > kMaxSignatureBytes || (!s.mask.empty() && s.mask.size() != s.bytes.size())) {
      *error = "signature bytes missing or too long: " + s.name;
      return false;
    }
    if (s.minors.size() > 255) {
      *error = "too many minor types: " + s.name;
      return false;
    }
    sigs.str8(s.name);
    sigs.str8(s.type);
    sigs.u8((s.cleanable ? 1u : 0u) | (s.anchored ? 2u : 0u));
    sigs.u8(uint32_t(s.target));
    sigs.u32(s.offset);
    sigs.str8(s.category);
    sigs.u8(uint32_t(s.minors.size()));
    for (const std::string& m : s.minors) {
      if (!Fits8(m, kMaxTypeName, "minor type", s.name, error)) return false;
      sigs.str8(m);
    }
    sigs.u16(uint32_t(s.bytes.size()));
    // index is the signature's place in the file. One stream runs through both loops: with three
    // bytes, its first three values go to the bytes and the next three to the mask. The mask takes
    // as many bytes as the signature even when it is empty in memory.
    KeyStream key(p.maskSeed, index++);
    for (uint8_t b : s.bytes) sigs.u8(b ^ key.Next());
    for (size_t i = 0; i < s.bytes.size(); ++i) sigs.u8(s.MaskAt(i) ^ key.Next());
  }
  AppendSections(out, kSignaturesSection, p.number, sigs.b);
  return true;
}

bool Decode(const uint8_t* data, size_t size, Pattern* out, std::string* error, int* status) {
  int dummy = 0;
  // A caller may pass null when it does not need the status. The status starts as malformed, and
  // only the branches with a more exact answer change it before they return.
  if (!status) status = &dummy;
  *status = kStatusMalformed;
  std::vector<uint8_t> ver, info, types, sigs;
  bool haveVersion = false, haveInfo = false, haveTypes = false, haveSigs = false, first = true;
  int number = -1;
  size_t at = 0;
  // This pass checks the sections and gathers their data by kind; no field is parsed until the
  // whole file has passed. Sections of one kind are joined in file order, which undoes the cutting
  // in AppendSections.
  while (at < size) {
    if (size - at < kSectionHeaderSize) {
      *error = "truncated section header at offset " + std::to_string(at);
      return false;
    }
    Reader h{data + at, kSectionHeaderSize};
    uint32_t kind = h.u32();
    int16_t count = int16_t(h.u16());
    uint32_t crc = h.u32();
    int16_t num = int16_t(h.u16());
    int16_t wsize = int16_t(h.u16());
    // A negative value would become a huge size_t. With both at 32767 or less, the product below
    // stays under 2^30 and cannot overflow.
    if (count < 0 || wsize < 0) {
      *error = "negative section length at offset " + std::to_string(at);
      return false;
    }
    // Tested ahead of the data length and the CRC, so such a file is refused for its kind even if
    // it is also cut short or damaged.
    if (IsForeignTable(kind)) {
      *error = "not a pattern of this engine (table section at offset " + std::to_string(at) + ")";
      *status = kStatusRefused;
      return false;
    }
    size_t n = size_t(count) * size_t(wsize);
    at += kSectionHeaderSize;
    if (size - at < n) {
      *error = "truncated section at offset " + std::to_string(at - kSectionHeaderSize);
      return false;
    }
    if (number < 0) number = num;
    if (num != number) {
      *error = "section numbers differ (" + std::to_string(num) + " and " + std::to_string(number) + ")";
      *status = kStatusNumber;
      return false;
    }
    if (Crc(0, data + at, n) != crc) {
      *error = "CRC mismatch in section at offset " + std::to_string(at - kSectionHeaderSize);
      *status = kStatusCrc;
      return false;
    }
    // For an unknown kind sink stays null: the section had to pass the number and CRC checks, but
    // its data is skipped. A version section counts only as the first section of the file; later
    // on it is skipped in the same way.
    std::vector<uint8_t>* sink = nullptr;
    if (kind == kVersionSection && first) sink = &ver, haveVersion = true;
    else if (kind == kInfoSection) sink = &info, haveInfo = true;
    else if (kind == kTypesSection) sink = &types, haveTypes = true;
    else if (kind == kSignaturesSection) sink = &sigs, haveSigs = true;
    if (sink) sink->insert(sink->end(), data + at, data + at + n);
    first = false;
    at += n;
  }
  if (!haveInfo) {
    *error = "no information section: not a pattern of this engine";
    return false;
  }
  // Every file of this format carries all four sections (an empty table still has its
  // section), so a file cut at a section boundary is told from a complete one.
  if (!haveVersion || !haveTypes || !haveSigs) {
    *error = std::string("no ") + (!haveVersion ? "version" : !haveTypes ? "type" : "signature") +
             " section: the file is incomplete";
    return false;
  }
  // Filled aside and moved to out at the very end, so a failure leaves the caller's pattern as it
  // was.
  Pattern p;
  p.number = number < 0 ? 0 : number;
  uint32_t format = 0;
  {
    Reader r{ver.data(), ver.size()};
    // Fewer than 8 bytes cannot hold a type and a length, so the loop ends there without an error.
    // A length that runs past the data ends it as well.
    while (r.ok && r.n - r.at >= 8) {
      uint32_t type = r.u32(), len = r.u32();
      std::vector<uint8_t> d = r.bytes(len);
      if (!r.ok) break;
      // The top byte is widened first, since shifting it by 24 as an int could reach the sign bit.
      if (type == 1 && d.size() >= 4) p.version = d[0] | (d[1] << 8) | (d[2] << 16) | (uint32_t(d[3]) << 24);
    }
  }
  {
    Reader r{info.data(), info.size()};
    format = r.u8();
    uint32_t family = r.u8();
    p.year = int(r.u16());
    p.month = int(r.u8());
    p.day = int(r.u8());
    size_t n = r.u16();
    std::vector<uint8_t> e = r.bytes(n);
    p.extensions.assign(e.begin(), e.end());
    // The plain format has no seed, and its signatures are taken as they are stored.
    if (format == kFormatMasked) p.maskSeed = r.u32();
    if (!r.ok || (format != kFormatPlain && format != kFormatMasked) || family > 1) {
      *error = "malformed information section";
      return false;
    }
    p.family = Family(family);
  }
  {
    Reader r{types.data(), types.size()};
    while (r.ok && r.at < r.n) {
      VirusType t;
      t.minor = (r.u8() & 1) != 0;
      t.firstAction = int16_t(r.u16());
      t.secondAction = int16_t(r.u16());
      t.name = r.str8();
      // A record cut short is not added; r.done() below turns it into an error.
      if (r.ok) p.types.push_back(std::move(t));
    }
    if (!r.done()) {
      *error = "malformed type section";
      return false;
    }
  }
  {
    Reader r{sigs.data(), sigs.size()};
    while (r.ok && r.at < r.n) {
      Signature s;
      s.name = r.str8();
      s.type = r.str8();
      uint32_t flags = r.u8();
      uint32_t target = r.u8();
      s.offset = r.u32();
      s.category = r.str8();
      uint32_t minors = r.u8();
      // Stops at the first failed read instead of adding up to 255 empty names.
      for (uint32_t i = 0; i < minors && r.ok; ++i) s.minors.push_back(r.str8());
      size_t n = r.u16();
      s.bytes = r.bytes(n);
      std::vector<uint8_t> mask = r.bytes(n);
      s.cleanable = flags & 1;
      s.anchored = flags & 2;
      if (!r.ok) break;
      if (format == kFormatMasked) {
        // This signature is not in the list yet, so the list's size is its index from 0, the same
        // k that Encode used. The bytes must be unmasked before the mask because both draw on one
        // stream.
        KeyStream key(p.maskSeed, p.signatures.size());
        for (uint8_t& b : s.bytes) b ^= key.Next();
        for (uint8_t& m : mask) m ^= key.Next();
      }
      // target is tested while it is still a number, ahead of the cast to Target below.
      if (target > 2 || n == 0 || s.name.empty()) {
        *error = "malformed signature: " + s.name;
        return false;
      }
      s.target = Target(target);
      // A mask that fixes every byte is not kept (see Signature::mask).
      if (std::any_of(mask.begin(), mask.end(), [](uint8_t m) { return m != 0xFF; })) s.mask = mask;
      p.signatures.push_back(std::move(s));
    }
    if (!r.done()) {
      *error = "malformed signature section";
      return false;
    }
  }
  *out = std::move(p);
  *status = 0;
  return true;
}

bool ReadFile(const std::string& hostPath, Pattern* out, std::string* error, int* status, std::vector<uint8_t>* bytes) {
  int dummy = 0;
  if (!status) status = &dummy;
  std::ifstream f(hostPath, std::ios::binary);
  if (!f) {
    *error = "cannot open " + hostPath + ": " + std::strerror(errno);
    *status = kStatusOpen;
    return false;
  }
  // In one piece when the size is known (large patterns hold tens of MiB).
  std::vector<uint8_t> data;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  if (size > 0) {
    // The size found above may be out of date by now. gcount trims the buffer if the file has
    // shrunk, and the peek below finds data that was added.
    data.resize(size_t(size));
    f.read(reinterpret_cast<char*>(data.data()), size);
    data.resize(size_t(f.gcount()));
    // A short read sets the end and fail bits, and good() would then skip the look for more data.
    // The bad bit is left alone so that a real read error is still reported.
    if (f.eof()) f.clear(f.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
  }
  if (f.good() && f.peek() != std::ifstream::traits_type::eof()) {
    // It grew meanwhile: read the rest as it comes.
    data.insert(data.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (f.bad()) {
    *error = "cannot read " + hostPath;
    *status = kStatusMalformed;
    return false;
  }
  if (!Decode(data.data(), data.size(), out, error, status)) {
    *error = hostPath + ": " + *error;
    return false;
  }
  // The extension must match the number in the sections, so a file renamed to another number is
  // rejected. out already holds the decoded pattern by now, so callers must go by the result.
  int named = NumberFromName(hostPath);
  if (named != out->number) {
    *error = hostPath + ": the name's number " + std::to_string(named) + " is not the pattern's " +
             std::to_string(out->number);
    *status = kStatusNumber;
    return false;
  }
  if (bytes) *bytes = std::move(data);
  return true;
}

bool WriteFile(const std::string& hostPath, const Pattern& pattern, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!Encode(pattern, &bytes, error)) return false;
  // The data is written beside the target and then renamed over it. On POSIX systems rename
  // replaces a file in one step within a directory, so a reader opens the old file or the new one
  // and not a half-written one.
  std::string tmp = hostPath + ".tmp" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Sends the buffered bytes out before f is tested; an error such as a full disk would
    // otherwise show up only in the destructor, where it is lost.
    f.flush();
    if (!f) {
      *error = "cannot write " + tmp + ": " + std::strerror(errno);
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), hostPath.c_str()) != 0) {
    *error = "cannot create " + hostPath + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// ---- Text source -----------------------------------------------------------------------
bool ParseSourceVersion(const std::string& token, uint32_t* version) {
  long long v = 0;
  if (!ParseNumber(token, 1, 0xFFFFFFFFLL, &v)) return false;
  *version = uint32_t(v);
  return true;
}

bool ParseSourceDate(const std::string& token, int* year, int* month, int* day) {
  int y = 0, m = 0, d = 0;
  char extra = 0;
  // The final %c catches trailing text: a character after the day makes sscanf convert four items
  // instead of three. The results are written only when all the checks pass.
  if (std::sscanf(token.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 || y < 1900 || y > 2155 || m < 1 ||
      m > 12 || d < 1 || d > 31)
    return false;
  *year = y, *month = m, *day = d;
  return true;
}

// Takes one statement per line and stops at the first error, leaving out untouched. A type must
// stand above the signatures that name it, since FindType sees only what has been read so far. A
// second number, version, date or extensions line replaces the first, while a second "pattern" or
// a repeated type name is an error.
bool ParseSource(const std::string& text, Pattern* out, std::string* error) {
  Pattern p;
  bool haveFamily = false, haveNumber = false;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& m) {
    *error = "line " + std::to_string(lineNo) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    size_t hash = line.find('#');
    // The comment is cut off before the line is split, so no value can contain #.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> tok;
    for (std::string t; ls >> t;) tok.push_back(t);
    if (tok.empty()) continue;
    const std::string kw = Lower(tok[0]);
    if (!haveFamily && kw != "pattern") return fail("the first statement must be \"pattern virus|spyware\"");
    auto want = [&](size_t n) { return tok.size() == n; };
    if (kw == "pattern") {
      if (haveFamily) return fail("\"pattern\" given twice");
      if (!want(2)) return fail("usage: pattern virus|spyware");
      std::string f = Lower(tok[1]);
      if (f == "virus") p.family = Family::Virus;
      else if (f == "spyware") p.family = Family::Spyware;
      else return fail("unknown pattern family \"" + tok[1] + "\" (virus or spyware)");
      haveFamily = true;
    } else if (kw == "number") {
      long long v = 0;
      if (!want(2) || !ParseNumber(tok[1], 0, kMaxNumber, &v))
        return fail("number must be 0-" + std::to_string(kMaxNumber));
      p.number = int(v);
      haveNumber = true;
    } else if (kw == "version") {
      if (!want(2) || !ParseSourceVersion(tok[1], &p.version)) return fail("version must be 1-4294967295");
    } else if (kw == "date") {
      if (!want(2) || !ParseSourceDate(tok[1], &p.year, &p.month, &p.day))
        return fail("date must be YYYY-MM-DD (1900-2155)");
    } else if (kw == "extensions") {
      if (!want(2)) return fail("usage: extensions EXT;EXT;...");
      p.extensions = tok[1];
    } else if (kw == "type") {
      if (tok.size() != 4 && tok.size() != 5) return fail("usage: type NAME FIRST SECOND [minor]");
      VirusType t;
      t.name = tok[1];
      if (!ValidName(t.name) || t.name.size() > kMaxTypeName)
        return fail("type name must be 1-" + std::to_string(kMaxTypeName) + " bytes without blanks");
      int a = 0, b = 0;
      if (!ParseAction(tok[2], &a)) return fail("unknown action \"" + tok[2] + "\"");
      if (!ParseAction(tok[3], &b)) return fail("unknown action \"" + tok[3] + "\"");
      t.firstAction = int16_t(a);
      t.secondAction = int16_t(b);
      if (tok.size() == 5) {
        if (Lower(tok[4]) != "minor") return fail("unexpected \"" + tok[4] + "\" (only \"minor\" may follow)");
        t.minor = true;
      }
      if (p.FindType(t.name)) return fail("type \"" + t.name + "\" defined twice");
      p.types.push_back(t);
    } else if (kw == "signature") {
      if (tok.size() < 4) return fail("usage: signature NAME TYPE HEX [options]");
      Signature s;
      s.name = tok[1];
      s.type = tok[2];
      if (!ValidName(s.name) || s.name.size() > kMaxName)
        return fail("signature name must be 1-" + std::to_string(kMaxName) + " bytes without blanks");
      const VirusType* type = p.FindType(s.type);
      if (!type) return fail("unknown type \"" + s.type + "\" (define it with \"type\" first)");
      if (type->minor) return fail("\"" + s.type + "\" is a minor type");
      const std::string& hex = tok[3];
      if (hex.size() % 2 || hex.empty()) return fail("hex bytes must be pairs of digits or ??");
      for (size_t i = 0; i < hex.size(); i += 2) {
        if (hex[i] == '?' && hex[i + 1] == '?') {
          s.bytes.push_back(0);
          s.mask.push_back(0);
          continue;
        }
        int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return fail("bad hex byte \"" + hex.substr(i, 2) + "\"");
        s.bytes.push_back(uint8_t(hi * 16 + lo));
        s.mask.push_back(0xFF);
      }
      if (s.bytes.size() > kMaxSignatureBytes)
        return fail("signature longer than " + std::to_string(kMaxSignatureBytes) + " bytes");
      // Must come before CompactMask, which empties the mask of a fully fixed signature; this loop
      // would then find no fixed byte and reject it.
      bool anyFixed = false;
      for (uint8_t m : s.mask) anyFixed |= m != 0;
      if (!anyFixed) return fail("signature made only of ?? bytes");
      s.CompactMask();
      for (size_t i = 4; i < tok.size(); ++i) {
        const std::string& o = tok[i];
        size_t eq = o.find('=');
        // Without = substr takes the whole option, which is how a bare "cleanable" matches.
        // "offset=" with no value and "cleanable=1" match no branch and end as unknown options.
        std::string key = Lower(o.substr(0, eq)), val = eq == std::string::npos ? "" : o.substr(eq + 1);
        if (key == "cleanable" && eq == std::string::npos) {
          s.cleanable = true;
        } else if (key == "minor" && !val.empty()) {
          for (const std::string& m : Split(val, ',')) {
            const VirusType* mt = p.FindType(m);
            if (!mt || !mt->minor) return fail("unknown minor type \"" + m + "\"");
            s.minors.push_back(m);
          }
        } else if (key == "offset" && !val.empty()) {
          long long v = 0;
          if (!ParseNumber(val, 0, 0x7FFFFFFF, &v)) return fail("offset must be 0-2147483647");
          // The flag and not the offset marks an anchored signature, so offset=0 differs from no
          // offset at all.
          s.anchored = true;
          s.offset = uint32_t(v);
        } else if (key == "target" && !val.empty()) {
          std::string t = Lower(val);
          if (t == "file") s.target = Target::File;
          else if (t == "boot") s.target = Target::Boot;
          else if (t == "partition") s.target = Target::Partition;
          else return fail("target must be file, boot or partition");
        } else if (key == "category" && !val.empty()) {
          if (!ValidName(val) || val.size() > kMaxName) return fail("bad category \"" + val + "\"");
          s.category = val;
        } else {
          return fail("unknown option \"" + o + "\"");
        }
      }
      // Checked after the loop because target and offset may come in either order. 12 bytes at
      // offset 500 end at 512 and fit; 13 do not.
      if (s.target != Target::File) {
        if (s.name.size() > kMaxBootName)
          return fail("boot-sector signature names have at most " + std::to_string(kMaxBootName) + " bytes");
        if (s.bytes.size() > 512 || (s.anchored && s.offset + s.bytes.size() > 512))
          return fail("a boot-sector signature must fit in 512 bytes");
      }
      p.signatures.push_back(std::move(s));
    } else {
      return fail("unknown statement \"" + tok[0] + "\"");
    }
  }
  if (!haveFamily) {
    lineNo = lineNo ? lineNo : 1;
    return fail("empty source: \"pattern virus|spyware\" is missing");
  }
  if (!haveNumber) return fail("\"number\" is missing");
  *out = std::move(p);
  return true;
}

// Prints the statements in the order ParseSource needs, with "pattern" first and the types ahead
// of the signatures. A version of 0 is shown as the number times 100, the value Encode would
// store.
std::string DumpSource(const Pattern& p) {
  std::ostringstream o;
  o << "pattern " << (p.family == Family::Spyware ? "spyware" : "virus") << "\n";
  o << "number " << p.number << "\n";
  o << "version " << (p.version ? p.version : uint32_t(p.number) * 100u) << "\n";
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.year, p.month, p.day);
  o << "date " << date << "\n";
  if (!p.extensions.empty()) o << "extensions " << p.extensions << "\n";
  for (const VirusType& t : p.types)
    o << "type " << t.name << " " << ActionName(t.firstAction) << " " << ActionName(t.secondAction)
      << (t.minor ? " minor" : "") << "\n";
  for (const Signature& s : p.signatures) {
    o << "signature " << s.name << " " << s.type << " " << HexOf(s);
    if (!s.minors.empty()) {
      o << " minor=";
      for (size_t i = 0; i < s.minors.size(); ++i) o << (i ? "," : "") << s.minors[i];
    }
    if (s.cleanable) o << " cleanable";
    if (s.anchored) o << " offset=" << s.offset;
    if (s.target != Target::File) o << " target=" << TargetName(s.target);
    if (!s.category.empty()) o << " category=" << s.category;
    o << "\n";
  }
  return o.str();
}

}  // namespace orvik::ptn
