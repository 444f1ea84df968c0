// Readers of our own for formats no distribution library reads: uuencoded and BinHex data (in
// files and in mail) and the objects embedded in RTF documents. Each decodes as it goes and hands
// the bytes over in blocks, so what a member expands to is bounded by the walk's limits, not by
// this code.
#include <cstring>
#include <string>
#include <vector>

#include "archive/container.h"
#include "archive/ole_package.h"

namespace orvik::archive {
namespace {

// Collects decoded bytes and hands them to the current member in blocks.
class BlockOut {
 public:
  explicit BlockOut(MemberOut& out) : out_(out) { buf_.reserve(kSize); }
  bool Put(uint8_t b) {
    buf_.push_back(b);
    return buf_.size() < kSize || Flush();
  }
  bool Flush() {
    if (!ok_) return false;
    if (!buf_.empty()) ok_ = out_.Data(buf_.data(), buf_.size());
    buf_.clear();
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  static constexpr size_t kSize = 64u << 10;
  MemberOut& out_;
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};

// ---- uuencode ------------------------------------------------------------------------------
// The format of the POSIX uuencode utility (IEEE Std 1003.1, "uuencode", both the historical
// encoding and -m base64): "begin[-base64] <mode> <name>", encoded lines, then "end" (or "====").

struct Line {
  const uint8_t* p;
  size_t n;
};

// The line at *at (without its CR LF); *at moves past it. False at the end of the data.
bool NextLine(const uint8_t* d, size_t size, size_t* at, Line* l) {
  if (*at >= size) return false;
  const uint8_t* s = d + *at;
  const void* nl = memchr(s, '\n', size - *at);
  size_t n = nl ? size_t(static_cast<const uint8_t*>(nl) - s) : size - *at;
  *at += n + (nl ? 1 : 0);
  if (n && s[n - 1] == '\r') --n;
  *l = {s, n};
  return true;
}

bool IsBeginLine(const uint8_t* p, size_t n, bool* base64, std::string* name) {
  size_t i;
  if (n > 13 && memcmp(p, "begin-base64 ", 13) == 0) {
    *base64 = true;
    i = 13;
  } else if (n > 6 && memcmp(p, "begin ", 6) == 0) {
    *base64 = false;
    i = 6;
  } else {
    return false;
  }
  size_t digits = 0;
  while (i < n && p[i] >= '0' && p[i] <= '7') ++i, ++digits;
  if (digits == 0 || digits > 4 || i >= n || p[i] != ' ') return false;
  ++i;
  if (i >= n) return false;
  if (name) name->assign(reinterpret_cast<const char*>(p + i), n - i);
  return true;
}

// Offset of the first begin line within the data, or npos (line by line: a begin line starts
// one).
size_t FindBegin(const uint8_t* d, size_t n) {
  bool b64;
  for (size_t at = 0; at < n;) {
    const void* nl = memchr(d + at, '\n', n - at);
    size_t len = nl ? size_t(static_cast<const uint8_t*>(nl) - (d + at)) : n - at;
    if (d[at] == 'b') {
      size_t l = len && d[at + len - 1] == '\r' ? len - 1 : len;
      if (IsBeginLine(d + at, l, &b64, nullptr)) return at;
    }
    if (!nl) break;
    at += len + 1;
  }
  return std::string::npos;
}

int B64(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

class Uu : public ContainerReader {
 public:
  const char* Name() const override { return "uuencoded data"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return FindBegin(h, n) != std::string::npos;
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    size_t at = 0;
    while (!out.Stopped()) {
      size_t b = FindBegin(d + at, size - at);
      if (b == std::string::npos) return;
      at += b;
      Line l{};  // empty unless NextLine fills it (it does here: at lies on the begin line found)
      NextLine(d, size, &at, &l);
      bool base64 = false;
      MemberInfo m;
      IsBeginLine(l.p, l.n, &base64, &m.name);
      bool want = out.Begin(m);
      BlockOut bo(out);
      bool ended = false;
      uint32_t acc = 0;
      int bits = 0;
      while (NextLine(d, size, &at, &l)) {
        if (!base64 && l.n == 3 && memcmp(l.p, "end", 3) == 0) {
          ended = true;
          break;
        }
        if (base64 && l.n >= 4 && memcmp(l.p, "====", 4) == 0) {
          ended = true;
          break;
        }
        if (!want || !bo.ok()) continue;
        if (base64) {
          for (size_t i = 0; i < l.n; ++i) {
            int v = B64(l.p[i]);
            if (v < 0) continue;
            acc = (acc << 6) | uint32_t(v);
            bits += 6;
            if (bits >= 8) {
              bits -= 8;
              if (!bo.Put(uint8_t(acc >> bits))) break;
            }
          }
          continue;
        }
        if (l.n == 0) continue;
        size_t len = size_t((l.p[0] - 32) & 63);
        size_t produced = 0;
        for (size_t i = 1; produced < len; i += 4) {
          uint8_t c[4];
          for (int k = 0; k < 4; ++k) c[k] = i + size_t(k) < l.n ? uint8_t((l.p[i + size_t(k)] - 32) & 63) : 0;
          uint8_t o[3] = {uint8_t(c[0] << 2 | c[1] >> 4), uint8_t(c[1] << 4 | c[2] >> 2), uint8_t(c[2] << 6 | c[3])};
          for (int k = 0; k < 3 && produced < len; ++k, ++produced)
            if (!bo.Put(o[k])) break;
          if (!bo.ok()) break;
        }
      }
      if (want) {
        bool ok = bo.Flush();
        if (!ended) out.Problem(Problem::Damaged, "uuencoded data of " + m.name + " ends before its end line");
        out.End(ok && ended);
      }
      if (!ended) return;
    }
  }
};

// ---- BinHex 4.0 ----------------------------------------------------------------------------
// RFC 1741: after the "(This file must be converted with BinHex 4.0)" line, the data between two
// ':' in a 64-character alphabet (6 bits each); 0x90 marks a run of the byte before it. The
// decoded stream: name length, name, 0, type, creator, flags, data and resource fork lengths,
// header CRC, the data fork and its CRC, the resource fork and its CRC (CRC-16/XMODEM).

const char kHqx[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const char kHqxMark[] = "(This file must be converted";

class HqxStream {
 public:
  HqxStream(const uint8_t* d, size_t n) : d_(d), n_(n) {
    for (int i = 0; i < 256; ++i) map_[i] = -1;
    for (int i = 0; i < 64; ++i) map_[uint8_t(kHqx[i])] = int8_t(i);
  }
  // Places the stream after the ':' that opens the data; false if there is none.
  bool Start() {
    const void* m = memmem(d_, n_, kHqxMark, sizeof kHqxMark - 1);
    if (!m) return false;
    at_ = size_t(static_cast<const uint8_t*>(m) - d_);
    while (at_ < n_ && d_[at_] != '\n' && d_[at_] != '\r') ++at_;
    while (at_ < n_ && d_[at_] != ':') ++at_;
    if (at_ >= n_) return false;
    ++at_;
    return true;
  }
  // The next byte after the run-length step; false at the closing ':' or the end of the data.
  bool Next(uint8_t* out) {
    if (repeat_ > 0) {
      --repeat_;
      *out = last_;
      return true;
    }
    uint8_t b;
    if (!Raw(&b)) return false;
    if (b == 0x90) {
      uint8_t count;
      if (!Raw(&count)) return false;
      if (count == 0) {
        last_ = 0x90;
        *out = 0x90;
        return true;
      }
      if (count == 1) return Next(out);  // a run of one: nothing more
      repeat_ = count - 2;
      *out = last_;
      return true;
    }
    last_ = b;
    *out = b;
    return true;
  }
  bool closed() const { return closed_; }

 private:
  // The next byte of the 6-bit decoding.
  bool Raw(uint8_t* out) {
    while (bits_ < 8) {
      if (at_ >= n_ || closed_) return false;
      uint8_t c = d_[at_++];
      if (c == ':') {
        closed_ = true;
        return false;
      }
      int8_t v = map_[c];
      if (v < 0) continue;  // line breaks and blanks
      acc_ = (acc_ << 6) | uint32_t(v);
      bits_ += 6;
    }
    bits_ -= 8;
    *out = uint8_t(acc_ >> bits_);
    return true;
  }
  const uint8_t* d_;
  size_t n_, at_ = 0;
  int8_t map_[256];
  uint32_t acc_ = 0;
  int bits_ = 0;
  unsigned repeat_ = 0;
  uint8_t last_ = 0;
  bool closed_ = false;
};

uint16_t Crc16(uint16_t crc, uint8_t b) {
  crc ^= uint16_t(b) << 8;
  for (int k = 0; k < 8; ++k) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  return crc;
}

class BinHex : public ContainerReader {
 public:
  const char* Name() const override { return "BinHex data"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return ContainsText(h, std::min<size_t>(n, 4096), kHqxMark);
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    HqxStream s(d, size);
    if (!s.Start()) return out.Problem(Problem::Damaged, "no BinHex data after its first line");
    uint16_t crc = 0;
    auto get = [&](uint8_t* b) {
      if (!s.Next(b)) return false;
      crc = Crc16(crc, *b);
      return true;
    };
    uint8_t hdr[64 + 21];
    uint8_t len;
    if (!get(&len) || len < 1 || len > 63) return out.Problem(Problem::Damaged, "BinHex header unreadable");
    for (size_t i = 0; i < size_t(len) + 19; ++i)
      if (!get(&hdr[i])) return out.Problem(Problem::Damaged, "BinHex header cut off");
    uint16_t want = uint16_t(crc);
    uint8_t c1, c2;
    if (!s.Next(&c1) || !s.Next(&c2)) return out.Problem(Problem::Damaged, "BinHex header cut off");
    if (uint16_t(c1 << 8 | c2) != want) out.Problem(Problem::Damaged, "BinHex header CRC does not match");
    std::string name(reinterpret_cast<const char*>(hdr), len);
    const uint8_t* p = hdr + len + 1 + 4 + 4 + 2;
    uint32_t forks[2] = {uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3],
                         uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]};
    for (int f = 0; f < 2 && !out.Stopped(); ++f) {
      if (forks[f] == 0) {
        uint8_t a, b;  // the empty fork's CRC
        if (!s.Next(&a) || !s.Next(&b)) return;
        continue;
      }
      MemberInfo m;
      m.name = f == 0 ? name : name + ".rsrc";
      m.size = forks[f];
      bool want = out.Begin(m);
      BlockOut bo(out);
      crc = 0;
      uint32_t got = 0;
      uint8_t b;
      bool early = false;  // not wanted further: the rest is not decoded
      while (got < forks[f]) {
        if (!get(&b)) break;
        ++got;
        if (!want || !bo.Put(b)) {
          early = true;
          break;
        }
      }
      if (early || !bo.Flush()) {
        if (want) out.End(false);
        return;
      }
      if (got < forks[f]) {
        out.Problem(Problem::Damaged, "BinHex fork of " + m.name + " cut off");
        out.End(false);
        return;
      }
      uint16_t fork_crc = crc;
      if (!s.Next(&c1) || !s.Next(&c2) || uint16_t(c1 << 8 | c2) != fork_crc)
        out.Problem(Problem::Damaged, "BinHex fork CRC of " + m.name + " does not match");
      out.End(true);
    }
  }
};

// ---- RTF embedded objects ------------------------------------------------------------------
// The RTF specification (version 1.9.1): an object is a group "{\object ... {\*\objdata <hex>}}";
// the hex digits are an OLE1 EmbeddedObject as [MS-OLEDS] 2.2.4 describes it: ObjectHeader
// (OLEVersion, FormatID 2 = embedded, ClassName as LengthPrefixedAnsiString), TopicName,
// ItemName, NativeDataSize and NativeData. Native data of the class "Package" is the packager's
// own layout (read in ole_package); any other is handed over as it is (an OLE2 document inside
// is opened in turn).

class Rtf : public ContainerReader {
 public:
  const char* Name() const override { return "RTF document"; }
  Family family() const override { return Family::Ole; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return StartsWithText(h, n, "{\\rt");
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    static const char kWord[] = "\\objdata";
    size_t at = 0;
    int objects = 0;
    while (at < size && !out.Stopped()) {
      const void* f = memmem(d + at, size - at, kWord, sizeof kWord - 1);
      if (!f) return;
      at = size_t(static_cast<const uint8_t*>(f) - d) + sizeof kWord - 1;
      if (at < size && ((d[at] >= 'a' && d[at] <= 'z') || (d[at] >= 'A' && d[at] <= 'Z'))) continue;
      std::vector<uint8_t> obj;
      int depth = 0, nibble = -1;
      bool closed = false;
      for (; at < size; ++at) {
        uint8_t c = d[at];
        if (c == '{') {
          ++depth;
        } else if (c == '}') {
          if (depth-- == 0) {
            closed = true;
            ++at;
            break;
          }
        } else if (c == '\\') {
          // A control word (letters, an optional numeric parameter, one blank) or symbol.
          size_t j = at + 1;
          if (j < size && ((d[j] >= 'a' && d[j] <= 'z') || (d[j] >= 'A' && d[j] <= 'Z'))) {
            while (j < size && ((d[j] >= 'a' && d[j] <= 'z') || (d[j] >= 'A' && d[j] <= 'Z'))) ++j;
            if (j < size && d[j] == '-') ++j;
            while (j < size && d[j] >= '0' && d[j] <= '9') ++j;
            if (j < size && d[j] == ' ') ++j;
            at = j - 1;
          } else {
            at = j;
          }
        } else if (depth == 0) {
          int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (v < 0) continue;
          if (nibble < 0) {
            nibble = v;
          } else {
            obj.push_back(uint8_t(nibble << 4 | v));
            nibble = -1;
          }
        }
      }
      ++objects;
      if (!closed) out.Problem(Problem::Damaged, "object data runs to the end of the document");
      if (obj.empty()) continue;
      if (!EmitObject(obj, objects, out)) return;
    }
  }

 private:
  static bool EmitObject(const std::vector<uint8_t>& o, int index, MemberOut& out) {
    const std::string fallback = "object" + std::to_string(index);
    size_t at = 8;
    auto str = [&](std::string* s) {
      if (at + 4 > o.size()) return false;
      uint32_t n = Le32(&o[at]);
      at += 4;
      if (n > o.size() - at) return false;
      if (s) s->assign(reinterpret_cast<const char*>(&o[at]), n ? n - 1 : 0);
      at += n;
      return true;
    };
    std::string cls;
    if (o.size() < 8 || Le32(&o[4]) != 2 || !str(&cls) || !str(nullptr) || !str(nullptr) || at + 4 > o.size()) {
      out.Problem(Problem::Damaged, "embedded object without an OLE1 header");
      return EmitMember(out, fallback, o.data(), o.size());
    }
    uint32_t n = Le32(&o[at]);
    at += 4;
    if (n > o.size() - at) {
      out.Problem(Problem::Damaged, "embedded object shorter than its native data size");
      n = uint32_t(o.size() - at);
    }
    const uint8_t* native = o.data() + at;
    if (cls == "Package") {
      PackageFile pf;
      if (ParsePackage(native, n, &pf)) return EmitMember(out, pf.name, pf.data, pf.size);
    }
    return EmitMember(out, cls.empty() ? fallback : CleanObjectName(cls), native, n);
  }
  static std::string CleanObjectName(const std::string& s) { return s; }
};

// ---- HTML carrying encoded data --------------------------------------------------------------
// RFC 2397 "data" URLs with ";base64," (RFC 4648 base64) in an HTML document: each one decoded
// is a member "data<N>.<subtype>". A document recognised by its first tag (after blanks and a
// UTF-8 byte order mark): <!DOCTYPE html, <html, <head, <body, <script, <svg.

class Html : public ContainerReader {
 public:
  const char* Name() const override { return "HTML document"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    size_t i = 0;
    if (n >= 3 && h[0] == 0xEF && h[1] == 0xBB && h[2] == 0xBF) i = 3;
    while (i < n && i < 256 && (h[i] == ' ' || h[i] == '\t' || h[i] == '\r' || h[i] == '\n')) ++i;
    if (i >= n || h[i] != '<') return false;
    for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<svg"}) {
      size_t m = strlen(tag);
      if (n - i >= m && strncasecmp(reinterpret_cast<const char*>(h + i), tag, m) == 0) return true;
    }
    return false;
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    static const char kMark[] = ";base64,";
    int index = 0;
    for (size_t at = 0; at < size && !out.Stopped();) {
      const void* f = memmem(d + at, size - at, kMark, sizeof kMark - 1);
      if (!f) return;
      size_t m = size_t(static_cast<const uint8_t*>(f) - d);
      at = m + sizeof kMark - 1;
      // "data:<type>/<subtype>" before it (at most 128 bytes back).
      size_t lo = m > 128 ? m - 128 : 0;
      size_t k = m;
      while (k > lo && d[k - 1] != ':' && d[k - 1] != '"' && d[k - 1] != '\'' && d[k - 1] != '(') --k;
      if (k < 5 || d[k - 1] != ':' || strncasecmp(reinterpret_cast<const char*>(d + k - 5), "data:", 5) != 0) continue;
      std::string type(reinterpret_cast<const char*>(d + k), m - k);
      size_t slash = type.find('/');
      std::string sub = slash == std::string::npos ? "bin" : type.substr(slash + 1);
      sub = sub.substr(0, sub.find(';'));
      if (sub.empty() || sub.size() > 32) sub = "bin";
      MemberInfo mi;
      mi.name = "data" + std::to_string(++index) + "." + sub;
      if (!out.Begin(mi)) continue;
      BlockOut bo(out);
      uint32_t acc = 0;
      int bits = 0;
      for (; at < size; ++at) {
        uint8_t c = d[at];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '%' && size - at >= 3 && d[at + 1] == '3' && (d[at + 2] == 'D' || d[at + 2] == 'd')) {
          at += 2;  // "=" escaped in a URL
          continue;
        }
        if (c == '=') continue;
        int v = B64(c);
        if (v < 0) break;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          if (!bo.Put(uint8_t(acc >> bits))) break;
        }
      }
      bool ok = bo.Flush();
      out.End(ok);
    }
  }
};

}  // namespace

const ContainerReader& HtmlReader() {
  static const Html r;
  return r;
}

const ContainerReader& UuReader() {
  static const Uu r;
  return r;
}
const ContainerReader& BinHexReader() {
  static const BinHex r;
  return r;
}
const ContainerReader& RtfReader() {
  static const Rtf r;
  return r;
}

}  // namespace orvik::archive
