// ARJ archives, after the format's technical note distributed with ARJ (TECHNOTE): headers
// "\x60\xEA", u16 basic header size (0 ends the archive), the basic header (first_hdr_size,
// versions, host, flags, method, file type, time, compressed and original size, CRC-32, ...,
// then the name and the comment as NUL-terminated texts), its CRC-32, extended headers (u16 size,
// data, CRC) up to a size of 0, then the entry's compressed data. The first header is the
// archive's own. Methods: 0 stored; 1-3 the LZ77 + static Huffman coding of blocks (16-bit block
// size, then the code-length code, the literal/length code and the position code, read MSB
// first); 4 the "fastest" coding (lengths and positions as runs of 1 bits then a number).
// Garbled (password) entries are reported as encrypted, multi-volume continuations as damaged.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/bit_reader.h"
#include "archive/container.h"

namespace orvik::archive {
namespace {

using BitsIn = MsbBitReader;

// A canonical code from lengths (shorter codes first, symbols in order within a length);
// a table with a single symbol and no bits when `only` is set.
struct Code {
  std::vector<uint16_t> count = std::vector<uint16_t>(17), symbol;
  int only = -1;
  bool Build(const uint8_t* len, int n) {
    only = -1;
    std::fill(count.begin(), count.end(), 0);
    symbol.assign(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
      if (len[i] > 16) return false;
      count[len[i]]++;
    }
    count[0] = 0;
    int left = 1;
    for (int l = 1; l <= 16; ++l) {
      left = (left << 1) - count[l];
      if (left < 0) return false;
    }
    std::vector<uint16_t> offs(18, 0);
    for (int l = 1; l <= 16; ++l) offs[l + 1] = uint16_t(offs[l] + count[l]);
    for (int i = 0; i < n; ++i)
      if (len[i]) symbol[offs[len[i]]++] = uint16_t(i);
    return true;
  }
  int Decode(BitsIn& b) const {
    if (only >= 0) return only;
    int code = 0, first = 0, index = 0;
    for (int l = 1; l <= 16; ++l) {
      code |= int(b.Bit());
      int c = count[l];
      if (code - first < c) return symbol[size_t(index + code - first)];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return -1;
  }
};

constexpr int kNC = 510, kNP = 17, kNT = 19, kCBIT = 9, kPBIT = 5, kTBIT = 5, kThreshold = 3;
constexpr size_t kWin = 1u << 16;

class Window {
 public:
  explicit Window(MemberOut& out) : out_(out), w_(kWin) {}
  bool Put(uint8_t c) {
    w_[pos_ & (kWin - 1)] = c;
    ++pos_;
    if ((pos_ & (kWin / 2 - 1)) == 0) return Flush();
    return true;
  }
  bool Copy(uint64_t back, uint32_t len) {
    if (back >= pos_ || back >= kWin) return false;
    for (uint32_t i = 0; i < len; ++i)
      if (!Put(w_[(pos_ - back - 1) & (kWin - 1)])) return false;
    return true;
  }
  bool Flush() {
    if (!ok_) return false;
    uint64_t n = pos_ - flushed_;
    if (n) ok_ = out_.Data(&w_[flushed_ & (kWin - 1)], size_t(n)), crc_ = uint32_t(crc32(crc_, &w_[flushed_ & (kWin - 1)], uInt(n)));
    flushed_ = pos_;
    return ok_;
  }
  uint64_t pos() const { return pos_; }
  bool ok() const { return ok_; }
  uint32_t crc() const { return crc_; }

 private:
  MemberOut& out_;
  std::vector<uint8_t> w_;
  uint64_t pos_ = 0, flushed_ = 0;
  bool ok_ = true;
  uint32_t crc_ = 0;
};

// Code lengths of the code-length or position code.
bool ReadPtLen(BitsIn& b, Code* code, int nn, int nbit, int special) {
  int n = int(b.Get(nbit));
  if (n == 0) {
    code->only = int(b.Get(nbit));
    return code->only < nn;
  }
  if (n > nn) return false;
  std::vector<uint8_t> len(size_t(nn), 0);
  for (int i = 0; i < n;) {
    int c = int(b.Get(3));
    if (c == 7)
      while (b.Bit()) {
        if (++c > 16 || b.over()) return false;
      }
    len[size_t(i++)] = uint8_t(c);
    if (i == special) {
      int z = int(b.Get(2));
      while (z-- > 0 && i < nn) len[size_t(i++)] = 0;
    }
  }
  return code->Build(len.data(), nn);
}

bool ReadCLen(BitsIn& b, const Code& pt, Code* code) {
  int n = int(b.Get(kCBIT));
  if (n == 0) {
    code->only = int(b.Get(kCBIT));
    return code->only < kNC;
  }
  if (n > kNC) return false;
  std::vector<uint8_t> len(kNC, 0);
  for (int i = 0; i < n;) {
    int c = pt.Decode(b);
    if (c < 0 || b.over()) return false;
    if (c <= 2) {
      int z = c == 0 ? 1 : c == 1 ? int(b.Get(4)) + 3 : int(b.Get(kCBIT)) + 20;
      while (z-- > 0 && i < kNC) len[size_t(i++)] = 0;
    } else {
      len[size_t(i++)] = uint8_t(c - 2);
    }
  }
  return code->Build(len.data(), kNC);
}

// Methods 1-3.
bool DecodeLzh(BitsIn& b, uint64_t size, Window& w) {
  Code pt, c, p;
  uint32_t block = 0;
  while (w.pos() < size) {
    if (block == 0) {
      block = b.Get(16);
      if (!ReadPtLen(b, &pt, kNT, kTBIT, 3) || !ReadCLen(b, pt, &c) || !ReadPtLen(b, &p, kNP, kPBIT, -1)) return false;
      if (b.over()) return false;
    }
    --block;
    int sym = c.Decode(b);
    if (sym < 0 || b.over()) return false;
    if (sym <= 255) {
      if (!w.Put(uint8_t(sym))) return w.ok();
      continue;
    }
    uint32_t len = uint32_t(sym - (256 - kThreshold));
    int j = p.Decode(b);
    if (j < 0) return false;
    uint32_t back = j == 0 ? 0 : (1u << (j - 1)) + b.Get(j - 1);
    if (b.over() || !w.Copy(back, uint32_t(std::min<uint64_t>(len, size - w.pos())))) return w.ok() && false;
  }
  return true;
}

// Method 4: a number coded as 1 bits (each a width step) ended by a 0 or the top width.
uint32_t RunNumber(BitsIn& b, int start, int stop) {
  uint32_t plus = 0, pwr = 1u << start;
  int width = start;
  for (; width < stop; ++width) {
    if (!b.Bit()) break;
    plus += pwr;
    pwr <<= 1;
  }
  return (width ? b.Get(width) : 0) + plus;
}

bool DecodeFast(BitsIn& b, uint64_t size, Window& w) {
  while (w.pos() < size) {
    uint32_t c = RunNumber(b, 0, 7);
    if (b.over()) return false;
    if (c == 0) {
      if (!w.Put(uint8_t(b.Get(8)))) return w.ok();
      continue;
    }
    uint32_t len = c - 1 + kThreshold;
    uint32_t back = RunNumber(b, 9, 13);
    if (b.over() || !w.Copy(back, uint32_t(std::min<uint64_t>(len, size - w.pos())))) return false;
  }
  return true;
}

class Arj : public ContainerReader {
 public:
  const char* Name() const override { return "ARJ archive"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    if (n < 12 || h[0] != 0x60 || h[1] != 0xEA) return false;
    size_t hs = Le16(h + 2);
    if (hs < 30 || hs > 2600 || n < 4 + hs + 4) return hs >= 30 && hs <= 2600 && h[6] == 2;  // (short head)
    return Le32(h + 4 + hs) == uint32_t(crc32(0, h + 4, uInt(hs)));  // the archive header's CRC
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    size_t at = 0;
    for (bool first = true; !out.Stopped(); first = false) {
      if (size - at < 4 || d[at] != 0x60 || d[at + 1] != 0xEA) return out.Problem(Problem::Damaged, "ARJ header missing");
      size_t hs = Le16(d + at + 2);
      if (hs == 0) return;  // the end
      if (hs < 30 || size - at - 4 < hs + 4) return out.Problem(Problem::Damaged, "ARJ header cut off");
      const uint8_t* h = d + at + 4;
      if (Le32(h + hs) != uint32_t(crc32(0, h, uInt(hs)))) return out.Problem(Problem::Damaged, "ARJ header CRC does not match");
      size_t fhs = h[0];
      uint8_t flags = h[4], method = h[5], type = h[6];
      uint32_t csize = Le32(h + 12), osize = Le32(h + 16), crc = Le32(h + 20);
      std::string name;
      if (fhs < hs) {
        const void* z = memchr(h + fhs, 0, hs - fhs);
        name.assign(reinterpret_cast<const char*>(h + fhs), z ? size_t(static_cast<const uint8_t*>(z) - (h + fhs)) : hs - fhs);
      }
      at += 4 + hs + 4;
      // Extended headers.
      for (;;) {
        if (size - at < 2) return out.Problem(Problem::Damaged, "ARJ header cut off");
        size_t xs = Le16(d + at);
        at += 2;
        if (xs == 0) break;
        if (size - at < xs + 4) return out.Problem(Problem::Damaged, "ARJ extended header cut off");
        at += xs + 4;
      }
      if (first) continue;  // the archive's own header: no data
      if (csize > size - at) return out.Problem(Problem::Damaged, "data of " + name + " cut off");
      const uint8_t* data = d + at;
      at += csize;
      if (type != 0 && type != 1) continue;  // folders, labels
      MemberInfo m;
      m.name = name;
      m.size = osize;
      m.encrypted = flags & 0x01;
      if (flags & 0x08) out.Problem(Problem::Damaged, name + ": continued from another volume");
      if (method > 4) {
        out.Problem(Problem::Unsupported, name + ": method " + std::to_string(method) + " not read");
        continue;
      }
      if (!out.Begin(m)) continue;
      Window w(out);
      BitsIn b(data, csize);
      bool ok;
      if (method == 0) {
        ok = true;
        for (uint32_t i = 0; i < csize && ok; ++i) ok = w.Put(data[i]);
      } else if (method == 4) {
        ok = DecodeFast(b, osize, w);
      } else {
        ok = DecodeLzh(b, osize, w);
      }
      bool flushed = w.Flush();
      if (!ok && w.ok()) out.Problem(Problem::Damaged, name + ": compressed data damaged");
      else if (ok && flushed && w.crc() != crc) out.Problem(Problem::Damaged, name + ": CRC-32 does not match");
      out.End(ok && flushed);
    }
  }
};

}  // namespace

const ContainerReader& ArjReader() {
  static const Arj r;
  return r;
}

}  // namespace orvik::archive
