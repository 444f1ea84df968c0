// InstallShield cabinets ("ISc(" files), after the layout the Debian library libunshield (1.4)
// reads. Every file of a set starts with a common header: signature, version word, volume
// information, the offset and size of the cabinet descriptor. The descriptor (absent from a
// cabinet whose header lives in a separate <prefix>1.hdr) gives the file table's offset and
// size, the directory and file counts and, from version 6 on, where the file descriptors start.
// Version word: top byte 1 -> version in bits 12-15; top byte 2 or 4 -> low 16 bits / 100.
//   Version 5 and earlier: the file table lists offsets of the directory names, then of each
//   file's descriptor (name, directory, flags, expanded and compressed sizes (32 bits), data
//   offset, MD5 in version 5). The volume header after the common header (40 bytes) says which
//   files (first and last index) this volume holds.
//   Version 6 and later: the file table lists the directory names; the file descriptors (0x57
//   bytes each: flags, sizes and data offset in 64 bits, MD5, name, directory, links to a file
//   sharing the same data, volume number) follow it. Names are UTF-16 from version 17 on.
// File flags: 1 split across volumes, 2 obfuscated (each byte b at position i from the start of
// the file's data becomes ror8(b ^ 0xD5, 2) - i % 0x47), 4 compressed (chunks, each a 16-bit
// length and that many bytes of raw deflate), 8 invalid. Data offsets are from the start of the
// cabinet file the data is in.
//
// Members are named directory/name. A cabinet whose header is in a separate file is read with
// that file when the walk can read it beside the cabinet on disk (MemberOut::ReadBeside); a
// header file alone holds no file data and is not opened. In such a set, members whose data is
// in another volume are left to that volume's own scan; a member that continues in the next
// volume is read as far as this one holds it and reported. A cabinet holding its own header is
// read whole, whatever its name.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "archive/container.h"

namespace orvik::archive {
namespace {

constexpr uint32_t kSignature = 0x28635349;  // "ISc("
constexpr uint16_t kSplit = 1, kObfuscated = 2, kCompressed = 4, kInvalid = 8;
constexpr uint8_t kLinkPrevious = 1;
constexpr size_t kCommonHeader = 20, kDescriptorMin = 0x30, kFileV5 = 0x2a, kFileV6 = 0x57;

uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32); }

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool EndsWithHdr(const std::string& name) {
  std::string l = Lower(name);
  return l.size() >= 4 && l.compare(l.size() - 4, 4, ".hdr") == 0;
}

// The parsed header of a set (from the cabinet itself or its .hdr file).
struct Header {
  const uint8_t* d = nullptr;
  size_t n = 0;
  int major = 0;
  uint64_t table = 0;  // where the file table starts: descriptor offset + file table offset
  uint32_t table_offset2 = 0, dirs = 0, files = 0;

  bool V5() const { return major == 0 || major == 5; }
  bool Unicode() const { return major >= 17; }

  // The NUL-terminated name at offset `off` from the file table (empty when out of bounds).
  std::string Name(uint64_t off) const {
    uint64_t at = table + off;
    std::string s;
    if (at >= n) return s;
    const size_t cap = 1024;  // longer names are cut: they only name a member
    if (!Unicode()) {
      for (size_t i = size_t(at); i < n && d[i] && s.size() < cap; ++i) s.push_back(char(d[i]));
      return s;
    }
    // UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
    for (size_t i = size_t(at); i + 1 < n && s.size() < cap; i += 2) {
      uint32_t c = Le16(d + i);
      if (c == 0) break;
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < n && Le16(d + i + 2) >= 0xDC00 && Le16(d + i + 2) < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (Le16(d + i + 2) - 0xDC00);
        i += 2;
      } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;
      }
      if (c < 0x80) {
        s.push_back(char(c));
      } else if (c < 0x800) {
        s.push_back(char(0xC0 | (c >> 6)));
        s.push_back(char(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        s.push_back(char(0xE0 | (c >> 12)));
        s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(char(0x80 | (c & 0x3F)));
      } else {
        s.push_back(char(0xF0 | (c >> 18)));
        s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(char(0x80 | (c & 0x3F)));
      }
    }
    return s;
  }

  bool Entry(uint64_t index, uint32_t* v) const {
    uint64_t at = table + 4 * index;
    if (at > n || n - at < 4) return false;
    *v = Le32(d + at);
    return true;
  }
};

int MajorVersion(uint32_t word) {
  if (word >> 24 == 1) return int((word >> 12) & 0xF);
  if (word >> 24 == 2 || word >> 24 == 4) return int((word & 0xFFFF) / 100);
  return 0;
}

// Whether d holds a header with a cabinet descriptor; false when it has none (the header is
// elsewhere) or the descriptor lies outside the file (*why says so).
bool ParseHeader(const uint8_t* d, size_t n, Header* h, std::string* why) {
  if (n < kCommonHeader || Le32(d) != kSignature) {
    *why = "not a cabinet header";
    return false;
  }
  uint64_t off = Le32(d + 12), size = Le32(d + 16);
  if (size == 0) {
    *why = "";
    return false;
  }
  if (off > n || n - off < kDescriptorMin) {
    *why = "cabinet descriptor outside the file";
    return false;
  }
  const uint8_t* c = d + off;
  h->d = d;
  h->n = n;
  h->major = MajorVersion(Le32(d + 4));
  h->table = off + Le32(c + 0x0c);
  h->dirs = Le32(c + 0x1c);
  h->files = Le32(c + 0x28);
  h->table_offset2 = Le32(c + 0x2c);
  return true;
}

struct FileEntry {
  std::string name;
  uint16_t flags = 0;
  uint64_t expanded = 0, compressed = 0, data = 0;
  uint32_t name_offset = 0, directory = 0, volume = 0;
  uint8_t link = 0;
};

// File descriptor `i`; false when it lies outside the header.
bool ReadEntry(const Header& h, uint32_t i, FileEntry* f) {
  if (h.V5()) {
    uint32_t off;
    if (!h.Entry(uint64_t(h.dirs) + i, &off)) return false;
    uint64_t at = h.table + off;
    if (at > h.n || h.n - at < kFileV5) return false;
    const uint8_t* p = h.d + at;
    f->name_offset = Le32(p);
    f->directory = Le32(p + 4);
    f->flags = Le16(p + 8);
    f->expanded = Le32(p + 10);
    f->compressed = Le32(p + 14);
    f->data = Le32(p + 38);
  } else {
    uint64_t at = h.table + h.table_offset2 + uint64_t(i) * kFileV6;
    if (at > h.n || h.n - at < kFileV6) return false;
    const uint8_t* p = h.d + at;
    f->flags = Le16(p);
    f->expanded = Le64(p + 2);
    f->compressed = Le64(p + 10);
    f->data = Le64(p + 18);
    f->name_offset = Le32(p + 58);
    f->directory = Le16(p + 62);
    f->link = p[84];
    f->volume = Le16(p + 85);
  }
  std::string base = f->name_offset ? h.Name(f->name_offset) : std::string();
  uint32_t dir_off;
  std::string dir = f->directory < h.dirs && h.Entry(f->directory, &dir_off) ? h.Name(dir_off) : std::string();
  if (base.empty()) base = "file" + std::to_string(i + 1);
  // Folders joined with '/' as in the other containers' member names.
  std::replace(dir.begin(), dir.end(), '\\', '/');
  std::replace(base.begin(), base.end(), '\\', '/');
  f->name = dir.empty() ? base : dir + "/" + base;
  return true;
}

// A member's stored bytes in the cabinet, deobfuscated on the way when the member says so.
class DataReader {
 public:
  DataReader(const uint8_t* p, size_t avail, bool obfuscated) : p_(p), avail_(avail), obf_(obfuscated) {}
  // Up to n bytes into dst; how many there were.
  size_t Take(uint8_t* dst, size_t n) {
    n = std::min(n, avail_ - at_);
    memcpy(dst, p_ + at_, n);
    if (obf_)
      for (size_t i = 0; i < n; ++i, ++seed_) {
        uint8_t b = uint8_t(dst[i] ^ 0xD5);
        b = uint8_t((b >> 2) | (b << 6));
        dst[i] = uint8_t(b - seed_ % 0x47);
      }
    at_ += n;
    return n;
  }

 private:
  const uint8_t* p_;
  size_t avail_, at_ = 0;
  bool obf_;
  uint32_t seed_ = 0;
};

enum class Outcome { Done, Cut, Damaged, Stopped };

// Stored data: `size` bytes (of which `avail` are in this file).
Outcome CopyStored(DataReader& in, uint64_t size, MemberOut& out) {
  std::vector<uint8_t> buf(64u << 10);
  while (size > 0) {
    size_t got = in.Take(buf.data(), size_t(std::min<uint64_t>(size, buf.size())));
    if (got == 0) return Outcome::Cut;
    if (!out.Data(buf.data(), got)) return Outcome::Stopped;
    size -= got;
  }
  return Outcome::Done;
}

// Compressed data: chunks of a 16-bit length and raw deflate, `size` bytes in all. A chunk ends
// at its final block, or (as some writers leave it) at a sync flush with its input used up.
Outcome Inflate(DataReader& in, uint64_t size, uint64_t* produced, MemberOut& out) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Outcome::Damaged;
  std::vector<uint8_t> chunk(0xFFFF), buf(64u << 10);
  Outcome r = Outcome::Done;
  while (size > 0 && r == Outcome::Done) {
    uint8_t len2[2];
    if (size < 2) {
      r = Outcome::Damaged;
      break;
    }
    if (in.Take(len2, 2) < 2) {
      r = Outcome::Cut;
      break;
    }
    size -= 2;
    size_t len = Le16(len2);
    if (len == 0 || len > size) {
      r = Outcome::Damaged;
      break;
    }
    size_t got = in.Take(chunk.data(), len);
    size -= len;
    inflateReset(&z);
    z.next_in = chunk.data();
    z.avail_in = uInt(got);
    for (;;) {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      size_t n = buf.size() - z.avail_out;
      *produced += n;
      if (n && !out.Data(buf.data(), n)) {
        r = Outcome::Stopped;
        break;
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        if (got < len) r = Outcome::Cut;
        break;
      }
      if (rc != Z_OK) {
        r = got < len ? Outcome::Cut : Outcome::Damaged;
        break;
      }
      if (out.Stopped()) {
        r = Outcome::Stopped;
        break;
      }
    }
  }
  inflateEnd(&z);
  return r;
}

// The number of this cabinet in its set ("data2.cab" is 2), 0 when its name has none.
uint32_t VolumeNumber(const std::string& base) {
  size_t dot = base.find_last_of('.');
  size_t end = dot == std::string::npos ? base.size() : dot, start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(base[start - 1]))) --start;
  if (start == end || end - start > 5) return 0;
  return uint32_t(std::stoul(base.substr(start, end - start)));
}

class InstallShield : public ContainerReader {
 public:
  const char* Name() const override { return "InstallShield cabinet"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string& name) const override {
    return n >= kCommonHeader && Le32(h) == kSignature && !EndsWithHdr(name);
  }
  void Read(const uint8_t* d, size_t size, const std::string& name, MemberOut& out) const override {
    Header h;
    std::string why;
    std::vector<uint8_t> beside;
    if (!ParseHeader(d, size, &h, &why)) {
      if (!why.empty()) return out.Problem(Problem::Damaged, why);
      // The header is in the set's .hdr file (libunshield's naming: the cabinet's name up to
      // its first digit or dot, then "1.hdr"), or else in the set's first cabinet.
      std::string base = BaseName(name);
      std::string prefix = base.substr(0, base.find_first_of("0123456789."));
      bool found = false;
      for (const std::string& other : {prefix + "1.hdr", prefix + "1.cab"}) {
        if (Lower(other) == Lower(base) || !out.ReadBeside(other, &beside)) continue;
        if (ParseHeader(beside.data(), beside.size(), &h, &why)) {
          found = true;
          break;
        }
      }
      if (!found)
        return out.Problem(Problem::Unsupported, "not read: the cabinet's header " + prefix + "1.hdr is not beside it");
    }
    // A cabinet of a set with its header beside it holds the files of its own volume (the number
    // in its name, as the set names them; version 5: the files its volume header lists). One
    // holding its header is read whole: whatever its name, every file of the header is looked for
    // in it.
    const bool of_set = !beside.empty();
    const uint32_t volume = of_set ? VolumeNumber(BaseName(name)) : 0;
    uint64_t first = 0, last = UINT64_MAX;
    if (of_set && h.V5() && size >= kCommonHeader + 16) {
      first = Le32(d + kCommonHeader + 8);
      last = Le32(d + kCommonHeader + 12);
      if (last < first) first = 0, last = UINT64_MAX;
    }
    const uint64_t fit = h.V5() ? (h.n > h.table ? (h.n - h.table) / 4 : 0)
                                : (h.n > h.table + h.table_offset2 ? (h.n - h.table - h.table_offset2) / kFileV6 : 0);
    uint32_t files = h.files;
    if ((h.V5() ? uint64_t(h.dirs) + files : files) > fit) {
      out.Problem(Problem::Damaged, "file table of " + std::to_string(h.files) + " files cut off");
      files = uint32_t(std::min<uint64_t>(files, h.V5() ? (fit > h.dirs ? fit - h.dirs : 0) : fit));
    }
    for (uint32_t i = 0; i < files && !out.Stopped(); ++i) {
      FileEntry f;
      if (!ReadEntry(h, i, &f)) {
        out.Problem(Problem::Damaged, "file descriptor " + std::to_string(i) + " outside the header");
        return;
      }
      if ((f.flags & kInvalid) || f.data == 0 || f.name_offset == 0) continue;
      if (f.link & kLinkPrevious) continue;  // shares the data of an earlier file
      if (h.V5() ? (i < first || i > last) : (volume && f.volume && f.volume != volume)) continue;
      const uint64_t stored = (f.flags & kCompressed) ? f.compressed : f.expanded;
      if (f.data > size) {
        out.Problem(Problem::Damaged, f.name + ": data outside the cabinet");
        continue;
      }
      MemberInfo m;
      m.name = f.name;
      m.size = f.expanded <= uint64_t(INT64_MAX) ? int64_t(f.expanded) : -1;
      if (!out.Begin(m)) continue;
      DataReader in(d + f.data, size - size_t(f.data), f.flags & kObfuscated);
      uint64_t produced = 0;
      Outcome r = (f.flags & kCompressed) ? Inflate(in, stored, &produced, out) : CopyStored(in, stored, out);
      if (r == Outcome::Done && (f.flags & kCompressed) && produced != f.expanded) r = Outcome::Damaged;
      out.End(r == Outcome::Done);
      if (r == Outcome::Stopped) continue;
      if (r == Outcome::Cut)
        out.Problem((f.flags & kSplit) ? Problem::Unsupported : Problem::Damaged,
                    (f.flags & kSplit) ? f.name + ": continues in the next cabinet of the set (not read)"
                                       : f.name + ": data cut off");
      else if (r == Outcome::Damaged)
        out.Problem(Problem::Damaged, f.name + ": compressed data damaged");
    }
  }
};

}  // namespace

const ContainerReader& InstallShieldReader() {
  static const InstallShield r;
  return r;
}

}  // namespace orvik::archive
