// OLE2 compound files (Office 97-2003 documents, MSI packages, anything structured storage)
// through libgsf (Debian libgsf-1-dev): every stream of every storage is a member, named by its
// path of storages. Two readers of our own read what such streams hold:
//   - "\1Ole10Native" streams: the packager's embedded file (ole_package.h);
//   - the "PowerPoint Document" stream: its ExOleObjStg records, which hold embedded objects
//     either as they are or zlib-compressed after a u32 decompressed size ([MS-PPT]:
//     ExOleObjStgUncompressedAtom, ExOleObjStgCompressedAtom; record headers of 8 bytes:
//     recVer 4 bits, recInstance 12 bits, recType 16 bits, recLen 32 bits; recVer 0xF is a
//     container whose records follow).
//   - VBA projects (a "VBA" storage with its "dir" stream): each module's source, which its
//     stream holds compressed after the module's performance cache, is a member
//     "<storage>/VBA/<module>.vba" of its own. [MS-OVBA] describes both: the "dir" stream's
//     records (2.3.4.2: id u16, size u32, data; PROJECTVERSION's size field is followed by six
//     bytes), MODULESTREAMNAME (0x001A) and MODULEOFFSET (0x0031) of each module up to its
//     terminator (0x002B); and the compression (2.4.1: a signature byte 1, then chunks of a
//     16-bit header (size - 3 in 12 bits, signature 3, compressed flag) holding flag bytes
//     for 8 tokens each: a literal byte, or a copy token whose offset takes the bits the
//     position in the chunk needs, at least 4, and the length the rest).
// OLE2 files and these embedded objects count against the OLE layer limit.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive/container.h"
#include "archive/ole_package.h"

namespace orvik::archive {
namespace {

const uint8_t kOle2Magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// MSI packages store table and stream names in a compressed form: UTF-16 code units from
// 0x3800 hold two characters of a 64-letter alphabet, from 0x4800 one, 0x4840 marks a table.
std::string MsiName(const std::string& utf8) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      unsigned cp = (c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
      if (cp >= 0x3800 && cp < 0x4800) {
        cp -= 0x3800;
        out.push_back(kAlphabet[cp & 0x3F]);
        out.push_back(kAlphabet[(cp >> 6) & 0x3F]);
        changed = true;
        i += 3;
        continue;
      }
      if (cp >= 0x4800 && cp < 0x4840) {
        out.push_back(kAlphabet[cp - 0x4800]);
        changed = true;
        i += 3;
        continue;
      }
      if (cp == 0x4840) {
        out.push_back('!');
        changed = true;
        i += 3;
        continue;
      }
    }
    out.push_back(char(c));
    ++i;
  }
  return changed ? out : utf8;
}

// [MS-OVBA] decompression of a compressed container, chunk by chunk to sink; false when damaged
// (what came before the damage has been handed over) or the sink wanted no more (*stopped).
bool OvbaDecompress(const uint8_t* d, size_t n, const std::function<bool(const uint8_t*, size_t)>& sink, bool* stopped) {
  *stopped = false;
  if (n < 1 || d[0] != 0x01) return false;
  size_t pos = 1;
  std::vector<uint8_t> chunk;
  chunk.reserve(4096);
  while (n - pos >= 2) {
    uint16_t header = Le16(d + pos);
    if (((header >> 12) & 7) != 3) return false;
    size_t end = std::min(n, pos + (header & 0x0FFF) + 3);
    pos += 2;
    chunk.clear();
    if (!(header & 0x8000)) {
      size_t k = std::min<size_t>(4096, end - pos);
      chunk.assign(d + pos, d + pos + k);
      pos += k;
    } else {
      while (pos < end) {
        uint8_t flags = d[pos++];
        for (int bit = 0; bit < 8 && pos < end; ++bit) {
          if (!(flags & (1 << bit))) {
            if (chunk.size() >= 4096) return false;
            chunk.push_back(d[pos++]);
            continue;
          }
          if (end - pos < 2) return false;
          uint16_t token = Le16(d + pos);
          pos += 2;
          size_t diff = chunk.size();
          int bits = 4;
          while (bits < 12 && (size_t(1) << bits) < diff) ++bits;
          uint16_t lenmask = uint16_t(0xFFFF >> bits);
          size_t len = size_t(token & lenmask) + 3, off = size_t(token >> (16 - bits)) + 1;
          if (off > diff || chunk.size() + len > 4096) return false;
          for (size_t i = 0; i < len; ++i) chunk.push_back(chunk[chunk.size() - off]);
        }
      }
    }
    if (!chunk.empty() && !sink(chunk.data(), chunk.size())) {
      *stopped = true;
      return false;
    }
    pos = end;
  }
  return true;
}

// The whole of a stream (up to max bytes); false when it is larger or unreadable.
bool ReadStream(GsfInput* s, size_t max, std::vector<uint8_t>* out) {
  gsf_off_t size = gsf_input_size(s);
  if (size < 0 || uint64_t(size) > max) return false;
  out->resize(size_t(size));
  return size == 0 || gsf_input_read(s, size_t(size), out->data()) != nullptr;
}

class Ole2 : public ContainerReader {
 public:
  const char* Name() const override { return "OLE2 compound file"; }
  Family family() const override { return Family::Ole; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return n >= 8 && memcmp(h, kOle2Magic, 8) == 0;
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
    GsfInput* in = gsf_input_memory_new(d, gsf_off_t(size), FALSE);
    if (!in) return out.Problem(Problem::Damaged, "OLE2 file unreadable");
    GError* err = nullptr;
    GsfInfile* ole = gsf_infile_msole_new(in, &err);
    g_object_unref(in);
    if (!ole) {
      out.Problem(Problem::Damaged, std::string("OLE2 file unreadable: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
      return;
    }
    Storage(ole, "", 0, out);
    g_object_unref(ole);
  }

 private:
  static void Vba(GsfInfile* vba, const std::string& prefix, MemberOut& out) {
    GsfInput* dirs = gsf_infile_child_by_name(vba, "dir");
    if (!dirs) return;
    std::vector<uint8_t> raw, dir;
    bool read = ReadStream(dirs, 1u << 20, &raw);
    g_object_unref(dirs);
    bool stopped = false;
    if (!read || !OvbaDecompress(raw.data(), raw.size(), [&](const uint8_t* p, size_t n) {
          dir.insert(dir.end(), p, p + n);
          return dir.size() <= (16u << 20);
        }, &stopped)) {
      if (dir.empty()) return out.Problem(Problem::Damaged, "VBA project's dir stream unreadable");
    }
    // The modules: stream name and source offset, each up to its terminator.
    std::vector<std::pair<std::string, uint32_t>> modules;
    std::string name;
    uint32_t offset = 0;
    for (size_t at = 0; dir.size() - at >= 6;) {
      uint16_t id = Le16(&dir[at]);
      uint32_t size = Le32(&dir[at + 2]);
      at += 6;
      if (id == 0x0009) size = 6;  // PROJECTVERSION: six bytes after its reserved size field
      if (size > dir.size() - at) break;
      if (id == 0x001A) name.assign(reinterpret_cast<const char*>(&dir[at]), size);
      if (id == 0x0031 && size >= 4) offset = Le32(&dir[at]);
      if (id == 0x002B) {
        if (!name.empty()) modules.push_back({name, offset});
        name.clear();
        offset = 0;
      }
      if (id == 0x0010) break;
      at += size;
    }
    for (auto& [module, off] : modules) {
      if (out.Stopped()) return;
      GsfInput* ms = gsf_infile_child_by_name(vba, module.c_str());
      if (!ms) {
        out.Problem(Problem::Damaged, "VBA module stream " + module + " missing");
        continue;
      }
      std::vector<uint8_t> content;
      bool ok = ReadStream(ms, kMemoryOpenLimit, &content);
      g_object_unref(ms);
      if (!ok || off > content.size()) {
        out.Problem(Problem::Damaged, "VBA module stream " + module + " unreadable");
        continue;
      }
      MemberInfo m;
      m.name = prefix + module + ".vba";
      if (!out.Begin(m)) continue;
      bool done = OvbaDecompress(content.data() + off, content.size() - off,
                                 [&](const uint8_t* p, size_t n) { return out.Data(p, n); }, &stopped);
      if (!done && !stopped) out.Problem(Problem::Damaged, "VBA module " + module + ": compressed source damaged");
      out.End(done);
    }
  }

  static void Storage(GsfInfile* dir, const std::string& prefix, int depth, MemberOut& out) {
    if (depth > 32) return out.Problem(Problem::Damaged, "OLE2 storages nested too deep");
    if (prefix == "VBA/" || (prefix.size() > 5 && prefix.compare(prefix.size() - 5, 5, "/VBA/") == 0)) Vba(dir, prefix, out);
    int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n && !out.Stopped(); ++i) {
      GsfInput* child = gsf_infile_child_by_index(dir, i);
      if (!child) {
        out.Problem(Problem::Damaged, "OLE2 directory entry unreadable");
        continue;
      }
      const char* raw = gsf_input_name(child);
      std::string name = prefix + MsiName(raw ? raw : "");
      if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
        Storage(GSF_INFILE(child), name + "/", depth + 1, out);
      } else {
        Stream(child, name, out);
      }
      g_object_unref(child);
    }
  }
  static void Stream(GsfInput* s, const std::string& name, MemberOut& out) {
    MemberInfo m;
    m.name = name;
    m.size = int64_t(gsf_input_size(s));
    if (m.size <= 0 || !out.Begin(m)) return;
    bool ok = true;
    while (ok && gsf_input_remaining(s) > 0) {
      size_t n = size_t(std::min<gsf_off_t>(gsf_input_remaining(s), 64 << 10));
      const guint8* p = gsf_input_read(s, n, nullptr);
      if (!p) {
        out.Problem(Problem::Damaged, "OLE2 stream " + name + " cut off");
        out.End(false);
        return;
      }
      ok = out.Data(p, n);
    }
    out.End(ok);
  }
};

class OleNative : public ContainerReader {
 public:
  const char* Name() const override { return "embedded package"; }
  Family family() const override { return Family::Ole; }
  bool Sniff(const uint8_t*, size_t n, uint64_t, const std::string& name) const override {
    return n >= 6 && (name == "Ole10Native" || (name.size() > 12 && name.compare(name.size() - 12, 12, "/Ole10Native") == 0));
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    uint32_t total = Le32(d);
    size_t n = std::min<size_t>(size - 4, total);
    PackageFile pf;
    if (!ParsePackage(d + 4, n, &pf)) return out.Problem(Problem::Damaged, "embedded package unreadable");
    EmitMember(out, pf.name, pf.data, pf.size);
  }
};

class PowerPoint : public ContainerReader {
 public:
  const char* Name() const override { return "PowerPoint document stream"; }
  Family family() const override { return Family::Ole; }
  bool Sniff(const uint8_t*, size_t n, uint64_t, const std::string& name) const override {
    return n >= 8 && name == "PowerPoint Document";
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    size_t at = 0;
    int objects = 0;
    while (size - at >= 8 && !out.Stopped()) {
      uint16_t verInst = Le16(d + at), type = Le16(d + at + 2);
      uint32_t len = Le32(d + at + 4);
      at += 8;
      if ((verInst & 0xF) == 0xF) continue;  // a container: its records follow
      if (len > size - at) return out.Problem(Problem::Damaged, "PowerPoint record runs past the stream");
      if (type == 0x1011) {  // ExOleObjStg
        std::string name = "ExOleObjStg" + std::to_string(++objects);
        if ((verInst >> 4) == 1) {
          if (!Inflate(d + at + std::min<size_t>(4, len), len < 4 ? 0 : len - 4, name, out)) return;
        } else if (!EmitMember(out, name, d + at, len)) {
          return;
        }
      }
      at += len;
    }
  }

 private:
  static bool Inflate(const uint8_t* p, size_t n, const std::string& name, MemberOut& out) {
    MemberInfo m;
    m.name = name;
    if (!out.Begin(m)) return !out.Stopped();
    const InflateResult r = InflateTo(p, n, 15, [&](const uint8_t* b, size_t len) { return out.Data(b, len); });
    if (r == InflateResult::Damaged) out.Problem(Problem::Damaged, "compressed object " + name + " damaged");
    out.End(r == InflateResult::Done);
    return !out.Stopped();
  }
};

}  // namespace

const ContainerReader& Ole2Reader() {
  static const Ole2 r;
  return r;
}
const ContainerReader& OleNativeReader() {
  static const OleNative r;
  return r;
}
const ContainerReader& PowerPointReader() {
  static const PowerPoint r;
  return r;
}

}  // namespace orvik::archive
