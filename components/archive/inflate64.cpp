/*
 * Decodes DEFLATE and Deflate64 block by block. Run reads each block's header and hands over to
 * Stored, Fixed or Dynamic; the last two supply code tables to Codes, which turns symbols into
 * bytes. Every output byte goes through Put into a ring window that serves both as history for
 * copies and as the output buffer that Flush empties into the sink. total_ and flushed_ count
 * bytes written and handed on, and like the bit position they carry over from block to block.
 */
#include "archive/inflate64.h"

namespace orvik::archive {
namespace {

// kFlush is half the window, so pending bytes go out before the ring can overwrite them, and a
// block starting at 0 or 32768 never wraps.
constexpr size_t kWindow = 1u << 16, kMask = kWindow - 1, kFlush = 1u << 15;

// Indexed by symbol minus 257: symbol 266 gives entry 9, base 13 with one extra bit, so length 13
// or 14.
const uint16_t kLenBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

}  // namespace

Inflater::Inflater(const uint8_t* in, size_t size, bool deflate64) : bits_(in, size), d64_(deflate64), win_(kWindow) {}

// Canonical codes from their lengths (RFC 1951 3.2.2): count per length, symbols by code order.
bool Inflater::Build(Huffman* h, const uint8_t* lengths, int n) {
  for (auto& c : h->count) c = 0;
  for (int i = 0; i < n; ++i) h->count[lengths[i]]++;
  if (h->count[0] == n) return true;  // no codes: decoding fails if one is used
  int left = 1;
  // left counts the codes still free at each length; three codes of length 1 give 2 - 3 = -1.
  // Unused codes are accepted here, and Decode returns -1 if one turns up.
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return false;  // more codes than the lengths allow
  }
  // offs is where each length's symbols start. Lengths {2, 1, 2} give offs[1] = 0 and offs[2] = 1,
  // so symbol becomes {1, 0, 2} and the codes are 10, 0 and 11.
  uint16_t offs[16];
  offs[1] = 0;
  for (int len = 1; len < 15; ++len) offs[len + 1] = uint16_t(offs[len] + h->count[len]);
  for (int i = 0; i < n; ++i)
    if (lengths[i]) h->symbol[offs[lengths[i]]++] = uint16_t(i);
  return true;
}

int Inflater::Decode(const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    code |= int(bits_.Bit());
    int count = h.count[len];
    // first is the lowest code of this length and index its place in symbol. With the codes 10, 0
    // and 11, the bits 1, 1 reach length 2 with code 3, first 2, index 1, giving symbol[2] = 2.
    if (code - first < count) return h.symbol[index + (code - first)];
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

bool Inflater::Put(uint8_t b) {
  win_[total_ & kMask] = b;
  ++total_;
  return total_ - flushed_ < kFlush || Flush(false);
}

bool Inflater::Flush(bool all) {
  while (total_ - flushed_ >= kFlush || (all && total_ > flushed_)) {
    size_t n = size_t(std::min<uint64_t>(kFlush, total_ - flushed_));
    if (!(*sink_)(&win_[flushed_ & kMask], n)) {
      stopped_ = true;
      return false;
    }
    flushed_ += n;
  }
  return true;
}

Inflater::Status Inflater::Stored() {
  bits_.Align();
  if (bits_.Left() < 4) return Status::Truncated;
  const uint8_t* h = bits_.Here();
  uint32_t len = uint32_t(h[0] | h[1] << 8), nlen = uint32_t(h[2] | h[3] << 8);
  bits_.Skip(4);
  // The second field is the complement of the length: 5 comes with 0xFFFA. Length 0 is valid and
  // yields nothing.
  if (len != (~nlen & 0xFFFF)) return Status::Damaged;
  if (bits_.Left() < len) return Status::Truncated;
  for (uint8_t b; len > 0 && bits_.Byte(&b); --len)
    if (!Put(b)) return Status::Stopped;
  return Status::Done;
}

Inflater::Status Inflater::Codes(const Huffman& lit, const Huffman& dist) {
  for (;;) {
    int sym = Decode(lit);
    // Checked before sym, because the zero bits supplied past the end can form a valid code.
    if (bits_.over()) return Status::Truncated;
    if (sym < 0) return Status::Damaged;
    if (sym < 256) {
      if (!Put(uint8_t(sym))) return Status::Stopped;
      continue;
    }
    if (sym == 256) return Status::Done;
    sym -= 257;
    if (sym >= 29) return Status::Damaged;
    // Deflate64 lengths reach 3 + 65535 = 65538 here, where plain DEFLATE has a fixed 258.
    uint32_t len = (d64_ && sym == 28) ? 3 + bits_.Get(16) : kLenBase[sym] + bits_.Get(kLenExtra[sym]);
    int ds = Decode(dist);
    if (bits_.over()) return Status::Truncated;
    if (ds < 0 || ds >= (d64_ ? 32 : 30)) return Status::Damaged;
    uint32_t d = kDistBase[ds] + bits_.Get(kDistExtra[ds]);
    if (bits_.over()) return Status::Truncated;
    // A distance beyond total_ would point before the first output byte. At 65536 the source is
    // the very slot Put is about to overwrite, which works because it is read first.
    if (d > total_ || d > kWindow) return Status::Damaged;
    // One byte at a time, since source and target may overlap: distance 1 with length 5 repeats
    // the last byte five times.
    for (uint32_t i = 0; i < len; ++i)
      if (!Put(win_[(total_ - d) & kMask])) return Status::Stopped;
  }
}

Inflater::Status Inflater::Fixed() {
  // Built once on first use and shared by all inflaters. Symbols 286 and 287 get codes to fill the
  // table, but Codes rejects them.
  static const auto tables = [] {
    std::pair<Huffman, Huffman> t;
    uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    Build(&t.first, l, 288);
    for (int i = 0; i < 32; ++i) l[i] = 5;
    Build(&t.second, l, 32);
    return t;
  }();
  return Codes(tables.first, tables.second);
}

Inflater::Status Inflater::Dynamic() {
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int nlen = int(bits_.Get(5)) + 257, ndist = int(bits_.Get(5)) + 1, ncode = int(bits_.Get(4)) + 4;
  if (bits_.over()) return Status::Truncated;
  if (nlen > 288 || ndist > 32) return Status::Damaged;
  uint8_t lengths[320] = {};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = uint8_t(bits_.Get(3));
  Huffman lencode, lit, dist;
  if (!Build(&lencode, lengths, 19)) return Status::Damaged;
  // The array is reused for the real lengths, which must start from zero.
  for (int i = 0; i < 19; ++i) lengths[i] = 0;
  // Literal and distance lengths form one sequence, so a repeat may run from the first table into
  // the second.
  for (int i = 0; i < nlen + ndist;) {
    int sym = Decode(lencode);
    if (bits_.over()) return Status::Truncated;
    if (sym < 0) return Status::Damaged;
    if (sym < 16) {
      lengths[i++] = uint8_t(sym);
      continue;
    }
    uint8_t value = 0;
    int rep;
    if (sym == 16) {
      if (i == 0) return Status::Damaged;
      value = lengths[i - 1];
      rep = 3 + int(bits_.Get(2));
    } else if (sym == 17) {
      rep = 3 + int(bits_.Get(3));
    } else {
      rep = 11 + int(bits_.Get(7));
    }
    // Tested before writing, so a repeat cannot pass the announced total, at most 288 + 32 = 320,
    // the size of the array.
    if (i + rep > nlen + ndist) return Status::Damaged;
    while (rep--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return Status::Damaged;  // no end-of-block code
  if (!Build(&lit, lengths, nlen) || !Build(&dist, lengths + nlen, ndist)) return Status::Damaged;
  return Codes(lit, dist);
}

Inflater::Status Inflater::Run(const std::function<bool(const uint8_t*, size_t)>& sink) {
  // Only the address is kept, so the sink must live until Run returns.
  sink_ = &sink;
  for (;;) {
    int last = int(bits_.Bit());
    int type = int(bits_.Get(2));
    if (bits_.over()) return Status::Truncated;
    Status s = type == 0 ? Stored() : type == 1 ? Fixed() : type == 2 ? Dynamic() : Status::Damaged;
    if (stopped_) return Status::Stopped;
    if (s != Status::Done) {
      // Bytes decoded before the damage or cut are still handed on; a refusal by the sink then
      // takes precedence over the block's status.
      Flush(true);
      return stopped_ ? Status::Stopped : s;
    }
    if (last) break;
  }
  if (!Flush(true)) return Status::Stopped;
  return Status::Done;
}

}  // namespace orvik::archive
