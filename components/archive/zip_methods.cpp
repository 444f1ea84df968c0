// Zip files with entries libarchive cannot expand: Deflate64 (method 9) and implode (method 6).
// PKWARE's APPNOTE.TXT gives the layout read here: the end of central directory record (and its
// Zip64 form), central directory headers (method, flags, sizes, local header offset, Zip64
// extra field 0x0001), local file headers. Such a zip is read whole by this reader: stored,
// deflated (zlib) and Deflate64 entries (inflate64.cpp) are expanded and their CRC-32 checked;
// implode and the other methods are reported as not read. Zips without such entries stay with
// libarchive.
#include <zlib.h>

#include <cstring>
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
      if (e.method != 0 && e.method != 8 && e.method != 9) {
        out.Problem(Problem::Unsupported,
                    e.name + ": method " + std::to_string(e.method) + (e.method == 6 ? " (implode)" : "") + " not read");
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
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = uInt(n);
    std::vector<uint8_t> buf(64u << 10);
    bool done = false;
    for (;;) {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t got = buf.size() - z.avail_out;
      if (got && !sink(buf.data(), got)) break;
      if (rc == Z_STREAM_END) {
        done = true;
        break;
      }
      if (rc != Z_OK) {
        out.Problem(Problem::Damaged, name + ": deflated data damaged");
        break;
      }
    }
    inflateEnd(&z);
    return done;
  }
};

}  // namespace

bool ZipHasUnreadMethods(const uint8_t* d, size_t size) { return HasUnreadMethods(d, size); }

const ContainerReader& ZipMethodsReader() {
  static const ZipMethods r;
  return r;
}

}  // namespace orvik::archive
