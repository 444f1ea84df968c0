// Bits of a compressed stream in memory, one at a time, for the small decoders of the container
// readers: DEFLATE and implode take a byte's bits from its lowest (LsbFirst), ARJ's Huffman
// coding from its highest (MsbFirst). Reading past the end gives zero bits and sets over(), which
// a decoder checks after each code, so a truncated stream ends as damaged and never reads outside
// its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::archive {

enum class BitOrder { LsbFirst, MsbFirst };

template <BitOrder Order>
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  uint32_t Bit() {
    if (cnt_ == 0) {
      if (pos_ >= n_) {
        over_ = true;
        return 0;
      }
      cur_ = p_[pos_++];
      cnt_ = 8;
    }
    --cnt_;
    if constexpr (Order == BitOrder::LsbFirst) {
      const uint32_t b = cur_ & 1u;
      cur_ = uint8_t(cur_ >> 1);
      return b;
    } else {
      return (cur_ >> cnt_) & 1u;
    }
  }
  // k bits (k <= 32) as a number: the first bit lowest (LsbFirst) or highest (MsbFirst).
  uint32_t Get(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i) {
      if constexpr (Order == BitOrder::LsbFirst) v |= Bit() << i;
      else v = (v << 1) | Bit();
    }
    return v;
  }
  // Drops the rest of the current byte (stored blocks, tree descriptions start on a byte).
  void Align() { cnt_ = 0; }
  // Whole bytes from the byte boundary (call Align first when bits were read).
  bool Byte(uint8_t* b) {
    if (pos_ >= n_) return false;
    *b = p_[pos_++];
    return true;
  }
  size_t Left() const { return n_ - pos_; }
  const uint8_t* Here() const { return p_ + pos_; }
  void Skip(size_t n) { pos_ += n <= n_ - pos_ ? n : n_ - pos_; }
  bool over() const { return over_; }

 private:
  const uint8_t* p_;
  size_t n_, pos_ = 0;
  uint8_t cur_ = 0;
  int cnt_ = 0;
  bool over_ = false;
};

using LsbBitReader = BitReader<BitOrder::LsbFirst>;
using MsbBitReader = BitReader<BitOrder::MsbFirst>;

}  // namespace orvik::archive
