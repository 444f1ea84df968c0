/*
 * Picks the reader for a piece of content and holds tools that readers can share. PickReader
 * offers the first bytes to the readers in table order, and the first to accept wins. The small
 * helpers read little-endian fields and look for text marks; InflateTo expands zlib data, and
 * EmitMember passes on a member already held in memory. Both move data in blocks of at most 64 KiB
 * and stop once the receiver refuses one.
 */
#include "archive/container.h"

#include <cstring>

#include <zlib.h>

namespace orvik::archive {

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

bool StartsWithText(const uint8_t* h, size_t n, const char* text, size_t at) {
  size_t m = strlen(text);
  return n >= at + m && memcmp(h + at, text, m) == 0;
}

bool ContainsText(const uint8_t* h, size_t n, const char* text) {
  size_t m = strlen(text);
  for (size_t at = 0; at + m <= n;) {
    // The count covers only the starts where the whole text still fits: with n 10, a 4-letter text
    // and at 0 that is 7 starts, 0 to 6.
    const void* f = memchr(h + at, text[0], n - at - m + 1);
    if (!f) return false;
    size_t i = size_t(static_cast<const uint8_t*>(f) - h);
    if (memcmp(h + i, text, m) == 0) return true;
    at = i + 1;
  }
  return false;
}

InflateResult InflateTo(const uint8_t* p, size_t n, int window_bits,
                        const std::function<bool(const uint8_t*, size_t)>& sink) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return InflateResult::Damaged;
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = uInt(n);
  std::vector<uint8_t> buf(64u << 10);
  InflateResult r = InflateResult::Damaged;
  for (;;) {
    z.next_out = buf.data();
    z.avail_out = uInt(buf.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = buf.size() - z.avail_out;
    // Output goes to the sink before rc is looked at, so bytes expanded ahead of damage still
    // arrive.
    if (got && !sink(buf.data(), got)) {
      r = InflateResult::Stopped;
      break;
    }
    if (rc == Z_STREAM_END) {
      r = InflateResult::Done;
      break;
    }
    // Input that runs out before the end mark also leaves here, with r still Damaged.
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return r;
}

bool EmitMember(MemberOut& out, const std::string& name, const uint8_t* data, size_t size) {
  MemberInfo m;
  m.name = name;
  m.size = int64_t(size);
  // A refused member is no failure: the result is true unless the whole walk stopped.
  if (!out.Begin(m)) return !out.Stopped();
  size_t at = 0;
  bool ok = true;
  while (at < size && ok) {
    size_t n = std::min<size_t>(size - at, 64u << 10);
    ok = out.Data(data + at, n);
    at += n;
  }
  out.End(ok);
  return !out.Stopped();
}

const std::vector<const ContainerReader*>& Readers() {
  // Cheap signature checks first; readers that recognise by the member's name last.
  static const std::vector<const ContainerReader*> all = {
      &ZipMethodsReader(), &Ole2Reader(), &ArjReader(), &SisReader(), &InstallShieldReader(), &SzddReader(), &KwajReader(),   &ChmReader(),        &PdfReader(),
      &RtfReader(),  &BinHexReader(), &MimeReader(), &UuReader(),         &OleNativeReader(),
      &PowerPointReader(), &NsisReader(), &HtmlReader()};
  return all;
}

const ContainerReader* PickReader(const uint8_t* head, size_t n, uint64_t total, const std::string& name) {
  if (n == 0) return nullptr;
  for (const ContainerReader* r : Readers())
    if (r->Sniff(head, n, total, name)) return r;
  return nullptr;
}

}  // namespace orvik::archive
