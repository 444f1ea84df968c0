// Inflate for zip entries, including Deflate64 ("enhanced deflate", zip method 9), which zlib
// does not read. The format is RFC 1951 (DEFLATE); Deflate64 as PKWARE's APPNOTE (section 4.4.5,
// method 9) and its common description give it: a 64 KiB window, length code 285 with 16 extra
// bits on a base of 3, and distance codes 30 and 31 (bases 32769 and 49153, 14 extra bits).
// Input from memory, output handed on in blocks of up to 32 KiB; memory: the 64 KiB window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/bit_reader.h"

namespace orvik::archive {

class Inflater {
 public:
  enum class Status { Done, Damaged, Truncated, Stopped };
  Inflater(const uint8_t* in, size_t size, bool deflate64);
  // Decodes the whole stream; sink false stops it (Stopped).
  Status Run(const std::function<bool(const uint8_t*, size_t)>& sink);
  uint64_t produced() const { return total_; }

 private:
  struct Huffman {
    uint16_t count[16];
    uint16_t symbol[320];
  };
  static bool Build(Huffman* h, const uint8_t* lengths, int n);
  int Decode(const Huffman& h);
  bool Put(uint8_t b);
  bool Flush(bool all);
  Status Stored();
  Status Codes(const Huffman& lit, const Huffman& dist);
  Status Dynamic();
  Status Fixed();

  LsbBitReader bits_;
  bool d64_;
  std::vector<uint8_t> win_;
  uint64_t total_ = 0, flushed_ = 0;
  const std::function<bool(const uint8_t*, size_t)>* sink_ = nullptr;
  bool stopped_ = false;
};

}  // namespace orvik::archive
