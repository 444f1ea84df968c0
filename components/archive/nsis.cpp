// NSIS installers: the installer's data follows the executable stub (the PE image's overlay, on
// a 512-byte boundary) and starts with the "first header" NSIS's own format description gives
// (fileform.h of its sources): flags, 0xDEADBEEF, "NullsoftInst", the header's length, the
// length of all that follows. Then either blocks one after another (u32 length, high bit set
// when compressed, and the data: the script header first, then one block per installed file),
// or one solid stream holding the same as u32 length + data records. Compression is zlib's
// deflate or LZMA (5 bytes of properties, then raw LZMA); NSIS's variant of bzip2 is reported as
// not read; a CRC-32 ends the data unless flag 4 says there is none. Members are "header" and "file<N>" (the names live in the script and are not read).
// The PE headers read to find the overlay: the section table's raw data ends (the PE format's
// public description).
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/container.h"

namespace orvik::archive {
namespace {

constexpr uint64_t kMaxDictionary = 64u << 20;

// Where the overlay of a PE image starts (end of its sections' raw data), if the headers lie
// within n bytes.
bool PeOverlay(const uint8_t* d, size_t n, uint64_t* at) {
  if (n < 0x40 || d[0] != 'M' || d[1] != 'Z') return false;
  uint32_t pe = Le32(d + 0x3C);
  if (pe > n || n - pe < 24 || memcmp(d + pe, "PE\0\0", 4) != 0) return false;
  uint32_t sections = Le16(d + pe + 6), opt = Le16(d + pe + 20);
  uint64_t table = uint64_t(pe) + 24 + opt;
  if (table + uint64_t(sections) * 40 > n) return false;
  uint64_t end = 0;
  for (uint32_t i = 0; i < sections; ++i) {
    const uint8_t* s = d + table + i * 40;
    end = std::max<uint64_t>(end, uint64_t(Le32(s + 20)) + Le32(s + 16));
  }
  *at = end;
  return end > 0;
}

bool IsFirstHeader(const uint8_t* p) {
  return Le32(p + 4) == 0xDEADBEEFu && memcmp(p + 8, "NullsoftInst", 12) == 0;
}

// The first header's offset within the whole image, or 0.
uint64_t FindFirstHeader(const uint8_t* d, size_t size) {
  uint64_t overlay;
  if (!PeOverlay(d, size, &overlay)) return 0;
  uint64_t at = (overlay + 511) / 512 * 512;
  for (int i = 0; i < 64 && at + 28 <= size; ++i, at += 512)
    if (IsFirstHeader(d + at)) return at;
  return 0;
}

bool PlausibleLzma(const uint8_t* p, size_t n) {
  if (n < 5 || p[0] >= 9 * 5 * 5) return false;
  uint32_t dict = Le32(p + 1);
  return p[0] == 0x5D && dict >= (1u << 12) && (dict & (dict - 1)) == 0;
}

using Sink = std::function<bool(const uint8_t*, size_t)>;
enum class Result { Done, Damaged, Stopped, Unsupported };

Result Deflate(const uint8_t* p, size_t n, const Sink& sink) {
  switch (InflateTo(p, n, -15, sink)) {
    case InflateResult::Done: return Result::Done;
    case InflateResult::Stopped: return Result::Stopped;
    case InflateResult::Damaged: break;
  }
  return Result::Damaged;
}

// Raw LZMA after its 5 bytes of properties; without an end marker the stream ends with its input.
Result Lzma(const uint8_t* p, size_t n, const Sink& sink) {
  if (!PlausibleLzma(p, n)) return Result::Damaged;
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 6)) return Result::Damaged;
  unsigned props = p[0];
  opt.lc = props % 9;
  props /= 9;
  opt.lp = props % 5;
  opt.pb = props / 5;
  opt.dict_size = Le32(p + 1);
  if (opt.dict_size > kMaxDictionary) return Result::Unsupported;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return Result::Damaged;
  s.next_in = p + 5;
  s.avail_in = n - 5;
  std::vector<uint8_t> buf(64u << 10);
  Result r = Result::Damaged;
  for (;;) {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    lzma_ret rc = lzma_code(&s, s.avail_in ? LZMA_RUN : LZMA_FINISH);
    size_t got = buf.size() - s.avail_out;
    if (got && !sink(buf.data(), got)) {
      r = Result::Stopped;
      break;
    }
    if (rc == LZMA_STREAM_END || (s.avail_in == 0 && got == 0 && (rc == LZMA_OK || rc == LZMA_BUF_ERROR))) {
      r = Result::Done;
      break;
    }
    if (rc != LZMA_OK) break;
  }
  lzma_end(&s);
  return r;
}

Result Expand(const uint8_t* p, size_t n, const Sink& sink) {
  if (PlausibleLzma(p, n)) return Lzma(p, n, sink);
  if (n >= 3 && p[0] == 0x31 && p[1] == 0x41 && p[2] == 0x59) return Result::Unsupported;  // bzip2 block
  return Deflate(p, n, sink);
}

class Nsis : public ContainerReader {
 public:
  const char* Name() const override { return "NSIS installer"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t total, const std::string&) const override {
    return n == total && n > 0x40 && h[0] == 'M' && h[1] == 'Z' && FindFirstHeader(h, n) != 0;
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    uint64_t fh = FindFirstHeader(d, size);
    if (!fh) return;
    uint64_t start = fh + 28;
    uint64_t end = std::min<uint64_t>(size, fh + std::max<uint32_t>(28, Le32(d + fh + 24)));
    if (end > size || start > end) end = size;
    // A CRC-32 of the whole ends the data unless the flags say there is none (4).
    if (!(Le32(d + fh) & 4) && end - start >= 4) end -= 4;
    const uint8_t* p = d + start;
    size_t n = size_t(end - start);
    // Blocks one after another when the first length is a compressed block that fits and its
    // data starts as LZMA or deflate would; else one solid stream.
    bool blocks = n >= 4 && (Le32(p) & 0x80000000u) && (Le32(p) & 0x7FFFFFFFu) <= n - 4 &&
                  !(PlausibleLzma(p, n) && !PlausibleLzma(p + 4, n - 4));
    if (blocks) return Blocks(p, n, out);
    Solid(p, n, out);
  }

 private:
  static void Report(Result r, const std::string& what, MemberOut& out) {
    if (r == Result::Damaged) out.Problem(Problem::Damaged, what + ": compressed data damaged");
    if (r == Result::Unsupported) out.Problem(Problem::Unsupported, what + ": compression not read");
  }
  static void Blocks(const uint8_t* p, size_t n, MemberOut& out) {
    size_t at = 0;
    for (int index = 0; n - at >= 4 && !out.Stopped(); ++index) {
      uint32_t len = Le32(p + at);
      bool compressed = len & 0x80000000u;
      len &= 0x7FFFFFFFu;
      at += 4;
      if (len > n - at) return out.Problem(Problem::Damaged, "installer block runs past the data");
      std::string name = index == 0 ? "header" : "file" + std::to_string(index);
      if (!compressed) {
        if (!EmitMember(out, name, p + at, len)) return;
      } else {
        MemberInfo m;
        m.name = name;
        if (out.Begin(m)) {
          Result r = Expand(p + at, len, [&](const uint8_t* b, size_t k) { return out.Data(b, k); });
          Report(r, name, out);
          out.End(r == Result::Done);
        }
      }
      at += len;
    }
  }
  static void Solid(const uint8_t* p, size_t n, MemberOut& out) {
    // The stream's records: u32 length, then that many bytes of a member.
    uint8_t lenbuf[4];
    int have = 0;
    uint64_t left = 0;
    int index = 0;
    bool in_member = false, wanted = false;
    auto sink = [&](const uint8_t* b, size_t k) {
      while (k > 0) {
        if (out.Stopped()) return false;
        if (!in_member) {
          lenbuf[have++] = *b++;
          --k;
          if (have < 4) continue;
          have = 0;
          left = Le32(lenbuf) & 0x7FFFFFFFu;
          MemberInfo m;
          m.name = index == 0 ? "header" : "file" + std::to_string(index);
          m.size = int64_t(left);
          ++index;
          wanted = out.Begin(m);
          in_member = true;
          if (left == 0) {
            if (wanted) out.End(true);
            in_member = false;
          }
          continue;
        }
        size_t take = size_t(std::min<uint64_t>(left, k));
        if (wanted) wanted = out.Data(b, take);
        b += take;
        k -= take;
        left -= take;
        if (left == 0) {
          if (wanted) out.End(true);
          in_member = false;
        }
      }
      return true;
    };
    Result r = Expand(p, n, sink);
    if (in_member && wanted) out.End(false);
    if (r == Result::Done && in_member) out.Problem(Problem::Damaged, "installer data cut off");
    Report(r, "solid data", out);
  }
};

}  // namespace

bool PeOverlayStart(const uint8_t* head, size_t n, uint64_t* at) { return PeOverlay(head, n, at); }
bool IsNsisFirstHeader(const uint8_t* p28) { return IsFirstHeader(p28); }

const ContainerReader& NsisReader() {
  static const Nsis r;
  return r;
}

}  // namespace orvik::archive
