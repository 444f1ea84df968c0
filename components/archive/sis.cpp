// Symbian installation files (SIS, EPOC release 3/5 and 6), after the format's public
// description of its header and file records: UIDs (UID2 0x1000006D for release 3/5, 0x10003A12
// for release 6; UID3 0x10000419), counts of languages and files, options (1: names in UTF-16,
// 8: data not compressed), and the pointer to the file records. Records: 0 a file, 1 a file per
// language (type, details, source and destination names as length + pointer, the data's length
// and pointer, per language; release 6 adds the original lengths and a MIME type), 3/4 a
// condition (its size and bytes), 5/6 else and end if. Data is zlib-compressed unless option 8.
// Members are named by their destination path. Option records (2) end the walk (reported).
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/container.h"

namespace orvik::archive {
namespace {

constexpr uint32_t kUidR5 = 0x1000006D, kUidR6 = 0x10003A12, kUid3 = 0x10000419;

class Sis : public ContainerReader {
 public:
  const char* Name() const override { return "Symbian installation file"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return n >= 0x44 && (Le32(h + 4) == kUidR5 || Le32(h + 4) == kUidR6) && Le32(h + 8) == kUid3;
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    const bool r6 = Le32(d + 4) == kUidR6;
    const uint32_t languages = std::max<uint32_t>(1, Le16(d + 0x12)), files = Le16(d + 0x14);
    const uint16_t options = Le16(d + 0x24);
    const bool unicode = options & 1, compressed = !(options & 8);
    size_t at = Le32(d + 0x34);
    auto u32 = [&](uint32_t* v) {
      if (at > size || size - at < 4) return false;
      *v = Le32(d + at);
      at += 4;
      return true;
    };
    auto text = [&](uint32_t len, uint32_t ptr) {
      std::string s;
      if (ptr > size || len > size - ptr) return s;
      if (!unicode) return std::string(reinterpret_cast<const char*>(d + ptr), len);
      for (uint32_t i = 0; i + 1 < len; i += 2) {
        uint16_t c = Le16(d + ptr + i);
        s.push_back(c < 0x80 ? char(c) : '_');
      }
      return s;
    };
    for (uint32_t rec = 0; rec < files && !out.Stopped(); ++rec) {
      uint32_t type;
      if (!u32(&type)) return out.Problem(Problem::Damaged, "SIS file records cut off");
      if (type == 5 || type == 6) continue;
      if (type == 3 || type == 4) {
        uint32_t len;
        if (!u32(&len) || len > size - at) return out.Problem(Problem::Damaged, "SIS condition cut off");
        at += len;
        continue;
      }
      if (type == 2) return out.Problem(Problem::Unsupported, "SIS option records not read");
      if (type > 1) return out.Problem(Problem::Damaged, "SIS record of type " + std::to_string(type));
      uint32_t ftype, details, slen, sptr, dlen, dptr;
      if (!u32(&ftype) || !u32(&details) || !u32(&slen) || !u32(&sptr) || !u32(&dlen) || !u32(&dptr))
        return out.Problem(Problem::Damaged, "SIS file record cut off");
      uint32_t copies = type == 1 ? languages : 1;
      if (copies > 256) return out.Problem(Problem::Damaged, "SIS language count too large");
      std::vector<uint32_t> lens(copies), ptrs(copies), orig(copies);
      for (uint32_t i = 0; i < copies; ++i)
        if (!u32(&lens[i])) return out.Problem(Problem::Damaged, "SIS file record cut off");
      for (uint32_t i = 0; i < copies; ++i)
        if (!u32(&ptrs[i])) return out.Problem(Problem::Damaged, "SIS file record cut off");
      if (r6) {
        uint32_t mlen, mptr;
        for (uint32_t i = 0; i < copies; ++i)
          if (!u32(&orig[i])) return out.Problem(Problem::Damaged, "SIS file record cut off");
        if (!u32(&mlen) || !u32(&mptr)) return out.Problem(Problem::Damaged, "SIS file record cut off");
      }
      std::string name = text(dlen, dptr);
      if (name.empty()) name = text(slen, sptr);
      size_t slash = name.find_last_of("\\\\/");
      std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      if (base.empty()) base = "file" + std::to_string(rec + 1);
      for (uint32_t i = 0; i < copies && !out.Stopped(); ++i) {
        if (ftype == 3) continue;  // a file to be made at installation: no data
        if (ptrs[i] > size || lens[i] > size - ptrs[i]) {
          out.Problem(Problem::Damaged, "data of " + base + " cut off");
          continue;
        }
        std::string member = copies > 1 ? base + "." + std::to_string(i + 1) : base;
        if (!compressed) {
          if (!EmitMember(out, member, d + ptrs[i], lens[i])) return;
          continue;
        }
        MemberInfo m;
        m.name = member;
        if (r6) m.size = orig[i];
        if (!out.Begin(m)) continue;
        bool ok = Inflate(d + ptrs[i], lens[i], out);
        if (!ok && !out.Stopped()) out.Problem(Problem::Damaged, member + ": compressed data damaged");
        out.End(ok);
      }
    }
  }

 private:
  static bool Inflate(const uint8_t* p, size_t n, MemberOut& out) {
    return InflateTo(p, n, 15, [&](const uint8_t* b, size_t len) { return out.Data(b, len); }) ==
           InflateResult::Done;
  }
};

}  // namespace

const ContainerReader& SisReader() {
  static const Sis r;
  return r;
}

}  // namespace orvik::archive
