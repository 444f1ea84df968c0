// Zip files with entries libarchive cannot expand: Deflate64 (method 9) and implode (method 6).
// PKWARE's APPNOTE.TXT gives the layout read here: the end of central directory record (and its
// Zip64 form), central directory headers (method, flags, sizes, local header offset, Zip64
// extra field 0x0001), local file headers. Such a zip is read whole by this reader: stored,
// deflated (zlib), Deflate64 (inflate64.cpp) and imploded entries are expanded and their
// CRC-32 checked; other methods are reported as not read. Zips without such entries stay with
// libarchive. Implode as APPNOTE's section on it gives it: two or three Shannon-Fano trees
// (literals if general purpose bit 2, lengths, distances), each stored as a byte count and bytes
// of (values - 1) << 4 | (bit length - 1); codes assigned from the longest length down and read
// bit-reversed; a 1 bit before a literal (8 raw bits without a literal tree), a 0 bit before a
// match: 6 raw low distance bits (7 with the 8 KiB window of bit 1), the distance tree's high
// bits, the length tree's length (63: plus 8 raw bits) plus the minimum (3 with a literal tree,
// else 2); distances before the start read zeros.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/container.h"
#include "archive/inflate64.h"

namespace orvik::archive {
namespace {

uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

struct Entry {
  std::string name;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
};

// The central directory's place, from the end of central directory record (and the Zip64 one).
bool FindDirectory(const uint8_t* d, size_t size, uint64_t* cd_offset, uint64_t* cd_size, uint64_t* count) {
  if (size < 22) return false;
  size_t lo = size > 65557 ? size - 65557 : 0;
  for (size_t at = size - 22 + 1; at-- > lo;) {
    if (memcmp(d + at, "PK\x05\x06", 4) != 0) continue;
    *count = Le16(d + at + 10);
    *cd_size = Le32(d + at + 12);
    *cd_offset = Le32(d + at + 16);
    if ((*cd_offset == 0xFFFFFFFF || *count == 0xFFFF) && at >= 20 && memcmp(d + at - 20, "PK\x06\x07", 4) == 0) {
      uint64_t z = Le64(d + at - 20 + 8);
      if (z > size || size - z < 56 || memcmp(d + z, "PK\x06\x06", 4) != 0) return false;
      *count = Le64(d + z + 32);
      *cd_size = Le64(d + z + 40);
      *cd_offset = Le64(d + z + 48);
    }
    return *cd_offset <= size && *cd_size <= size - *cd_offset;
  }
  return false;
}

// The central directory's entries (at most `limit`); false when it is unreadable.
bool ReadDirectory(const uint8_t* d, size_t size, std::vector<Entry>* out, size_t limit) {
  uint64_t off, len, count;
  if (!FindDirectory(d, size, &off, &len, &count)) return false;
  size_t at = size_t(off), end = size_t(off + len);
  while (at + 46 <= end && memcmp(d + at, "PK\x01\x02", 4) == 0 && out->size() < limit) {
    Entry e;
    e.flags = Le16(d + at + 8);
    e.method = Le16(d + at + 10);
    e.crc = Le32(d + at + 16);
    e.csize = Le32(d + at + 20);
    e.usize = Le32(d + at + 24);
    size_t nlen = Le16(d + at + 28), xlen = Le16(d + at + 30), clen = Le16(d + at + 32);
    e.offset = Le32(d + at + 42);
    if (at + 46 + nlen + xlen + clen > end) return false;
    e.name.assign(reinterpret_cast<const char*>(d + at + 46), nlen);
    // Zip64: the sizes and offset that are 0xFFFFFFFF follow in the extra field 0x0001.
    const uint8_t* x = d + at + 46 + nlen;
    for (size_t k = 0; k + 4 <= xlen;) {
      uint16_t id = Le16(x + k), n = Le16(x + k + 2);
      if (k + 4 + n > xlen) break;
      if (id == 0x0001) {
        const uint8_t* f = x + k + 4;
        size_t left = n;
        auto take = [&](uint64_t* v) {
          if (*v != 0xFFFFFFFF || left < 8) return;
          *v = Le64(f);
          f += 8;
          left -= 8;
        };
        take(&e.usize);
        take(&e.csize);
        take(&e.offset);
      }
      k += 4 + n;
    }
    out->push_back(std::move(e));
    at += 46 + nlen + xlen + clen;
  }
  return true;
}

bool HasUnreadMethods(const uint8_t* d, size_t size) {
  std::vector<Entry> entries;
  if (!ReadDirectory(d, size, &entries, 1u << 16)) return false;
  for (const Entry& e : entries)
    if (e.method == 9 || e.method == 6) return true;
  return false;
}

using LsbBits = LsbBitReader;

// A Shannon-Fano tree: per bit length, the codes (MSB first) and their values.
struct SfTree {
  std::vector<std::vector<std::pair<uint16_t, uint16_t>>> by_len = std::vector<std::vector<std::pair<uint16_t, uint16_t>>>(17);
  bool Read(LsbBits& in, int n) {
    uint8_t count;
    if (!in.Byte(&count)) return false;
    std::vector<uint8_t> len;
    for (int i = 0; i <= count; ++i) {
      uint8_t b;
      if (!in.Byte(&b)) return false;
      for (int k = 0; k <= (b >> 4); ++k) len.push_back(uint8_t((b & 15) + 1));
    }
    if (int(len.size()) != n) return false;
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return len[size_t(a)] < len[size_t(b)]; });
    uint32_t code = 0, inc = 0, last = 0;
    for (int i = n - 1; i >= 0; --i) {
      int v = order[size_t(i)];
      code += inc;
      if (len[size_t(v)] != last) {
        last = len[size_t(v)];
        inc = 1u << (16 - last);
      }
      by_len[last].push_back({uint16_t((code & 0xFFFF) >> (16 - last)), uint16_t(v)});
    }
    for (auto& codes : by_len) std::sort(codes.begin(), codes.end());
    return true;
  }
  int Decode(LsbBits& in) const {
    uint32_t v = 0;
    for (int l = 1; l <= 16; ++l) {
      v = (v << 1) | in.Bit();
      const auto& codes = by_len[size_t(l)];
      auto it = std::lower_bound(codes.begin(), codes.end(), std::make_pair(uint16_t(v), uint16_t(0)));
      if (it != codes.end() && it->first == v) return it->second;
    }
    return -1;
  }
};

// Expands an imploded entry of usize bytes; false when damaged or refused (*refused).
bool Explode(const uint8_t* p, size_t n, uint16_t flags, uint64_t usize,
             const std::function<bool(const uint8_t*, size_t)>& sink, bool* refused) {
  *refused = false;
  LsbBits in(p, n);
  const bool literals = flags & 4, big = flags & 2;
  SfTree lit, len, dist;
  if ((literals && !lit.Read(in, 256)) || !len.Read(in, 64) || !dist.Read(in, 64)) return false;
  const int low = big ? 7 : 6, minimum = literals ? 3 : 2;
  std::vector<uint8_t> win(1u << 13, 0), out;
  out.reserve(64u << 10);
  uint64_t pos = 0;
  auto put = [&](uint8_t b) {
    win[pos & (win.size() - 1)] = b;
    ++pos;
    out.push_back(b);
    if (out.size() == out.capacity()) {
      if (!sink(out.data(), out.size())) return *refused = true, false;
      out.clear();
    }
    return true;
  };
  while (pos < usize) {
    if (in.Bit()) {
      int c = literals ? lit.Decode(in) : int(in.Get(8));
      if (c < 0 || in.over() || !put(uint8_t(c))) return false;
      continue;
    }
    uint32_t d = in.Get(low);
    int hi = dist.Decode(in);
    int l = len.Decode(in);
    if (hi < 0 || l < 0 || in.over()) return false;
    d = (uint32_t(hi) << low | d) + 1;
    uint32_t count = uint32_t(l) + (l == 63 ? in.Get(8) : 0) + uint32_t(minimum);
    for (uint32_t i = 0; i < count && pos < usize; ++i)
      if (!put(d > pos ? 0 : win[(pos - d) & (win.size() - 1)])) return false;
  }
  if (!out.empty() && !sink(out.data(), out.size())) return *refused = true, false;
  return true;
}

class ZipMethods : public ContainerReader {
 public:
  const char* Name() const override { return "zip (Deflate64, implode)"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t total, const std::string&) const override {
    // Needs the whole zip (a member held in memory, or a file on disk the walk read whole).
    return n == total && StartsWithText(h, n, "PK\x03\x04") && HasUnreadMethods(h, n);
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    std::vector<Entry> entries;
    if (!ReadDirectory(d, size, &entries, size_t(-1))) return out.Problem(Problem::Damaged, "zip central directory unreadable");
    for (const Entry& e : entries) {
      if (out.Stopped()) return;
      if (!e.name.empty() && e.name.back() == '/') continue;  // a folder
      MemberInfo m;
      m.name = e.name;
      m.size = int64_t(e.usize);
      m.encrypted = e.flags & 1;
      if (e.offset > size || size - e.offset < 30 || memcmp(d + e.offset, "PK\x03\x04", 4) != 0) {
        out.Problem(Problem::Damaged, "local header of " + e.name + " missing");
        continue;
      }
      uint64_t data = e.offset + 30 + Le16(d + e.offset + 26) + Le16(d + e.offset + 28);
      if (data > size || e.csize > size - data) {
        out.Problem(Problem::Damaged, "data of " + e.name + " cut off");
        continue;
      }
      if (e.method != 0 && e.method != 8 && e.method != 9 && e.method != 6) {
        out.Problem(Problem::Unsupported, e.name + ": method " + std::to_string(e.method) + " not read");
        continue;
      }
      if (!out.Begin(m)) continue;
      const uint8_t* p = d + data;
      uint32_t crc = 0;
      bool wanted = true;
      auto sink = [&](const uint8_t* b, size_t n) {
        crc = uint32_t(crc32(crc, b, uInt(n)));
        return wanted = out.Data(b, n);
      };
      bool ok = false;
      if (e.method == 0) {
        ok = true;
        for (uint64_t at = 0; at < e.csize && ok; at += 65536) ok = sink(p + at, size_t(std::min<uint64_t>(65536, e.csize - at)));
      } else if (e.method == 6) {
        bool refused = false;
        ok = Explode(p, size_t(e.csize), e.flags, e.usize, sink, &refused);
        if (!ok && !refused) out.Problem(Problem::Damaged, e.name + ": imploded data damaged");
      } else if (e.method == 9) {
        Inflater inf(p, size_t(e.csize), true);
        Inflater::Status s = inf.Run(sink);
        ok = s == Inflater::Status::Done;
        if (s == Inflater::Status::Damaged || s == Inflater::Status::Truncated)
          out.Problem(Problem::Damaged, e.name + ": Deflate64 data damaged");
      } else {
        ok = Inflate(p, size_t(e.csize), sink, e.name, out);
      }
      if (ok && wanted && crc != e.crc && !(e.flags & 1)) out.Problem(Problem::Damaged, e.name + ": CRC-32 does not match");
      out.End(ok && wanted);
    }
  }

 private:
  template <typename F>
  static bool Inflate(const uint8_t* p, size_t n, F& sink, const std::string& name, MemberOut& out) {
    const InflateResult r = InflateTo(p, n, -15, [&](const uint8_t* b, size_t len) { return sink(b, len); });
    if (r == InflateResult::Damaged) out.Problem(Problem::Damaged, name + ": deflated data damaged");
    return r == InflateResult::Done;
  }
};

}  // namespace

bool ZipHasUnreadMethods(const uint8_t* d, size_t size) { return HasUnreadMethods(d, size); }

const ContainerReader& ZipMethodsReader() {
  static const ZipMethods r;
  return r;
}

}  // namespace orvik::archive
