// The compressed formats of Microsoft's tools through libmspack (Debian libmspack-dev): SZDD and
// KWAJ files (compress.exe / expand.exe) and CHM help files (every file in their directory,
// stored or LZX-compressed). libmspack reads and writes through our own mspack_system: the
// input from memory, the output straight to the member, so a write the walk refuses (a limit)
// ends the decompression at once.
#include <mspack.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/container.h"

namespace orvik::archive {
namespace {

// What a "file name" given to libmspack points at: our memory input or the member output.
struct MemFile {
  bool output = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  MemberOut* out = nullptr;
  uint64_t* written = nullptr;  // bytes handed to the member (shared by the copies opened)
  bool refused = false;         // the member wanted no more
};

mspack_file* Open(mspack_system*, const char* name, int) {
  // The name is our pointer; each open gets its own position.
  auto* f = new MemFile(*reinterpret_cast<const MemFile*>(name));
  f->pos = 0;
  return reinterpret_cast<mspack_file*>(f);
}
void Close(mspack_file* f) { delete reinterpret_cast<MemFile*>(f); }
int Read(mspack_file* file, void* buf, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (f->output || bytes < 0) return -1;
  size_t n = std::min<size_t>(size_t(bytes), f->size - f->pos);
  memcpy(buf, f->data + f->pos, n);
  f->pos += n;
  return int(n);
}
int Write(mspack_file* file, void* buf, int bytes) {
  auto* f = reinterpret_cast<MemFile*>(file);
  if (!f->output || bytes < 0) return -1;
  if (bytes && !f->out->Data(buf, size_t(bytes))) {
    f->refused = true;
    return -1;
  }
  *f->written += uint64_t(bytes);
  return bytes;
}
int Seek(mspack_file* file, off_t offset, int mode) {
  auto* f = reinterpret_cast<MemFile*>(file);
  off_t base = mode == MSPACK_SYS_SEEK_START ? 0 : mode == MSPACK_SYS_SEEK_CUR ? off_t(f->pos) : off_t(f->size);
  off_t to = base + offset;
  if (to < 0 || uint64_t(to) > f->size) return -1;
  f->pos = size_t(to);
  return 0;
}
off_t Tell(mspack_file* file) { return off_t(reinterpret_cast<MemFile*>(file)->pos); }
void Message(mspack_file*, const char*, ...) {}
// Zeroed: libmspack frees fields of a KWAJ header it never set when the header is cut short.
void* Alloc(mspack_system*, size_t n) { return calloc(1, n); }
void Free(void* p) { free(p); }
void Copy(void* src, void* dst, size_t n) { memmove(dst, src, n); }

mspack_system System() {
  mspack_system s{};
  s.open = Open;
  s.close = Close;
  s.read = Read;
  s.write = Write;
  s.seek = Seek;
  s.tell = Tell;
  s.message = Message;
  s.alloc = Alloc;
  s.free = Free;
  s.copy = Copy;
  return s;
}

char* Key(MemFile* f) { return reinterpret_cast<char*>(f); }

std::string BaseName(const std::string& p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

const char* ErrorText(int e) {
  switch (e) {
    case MSPACK_ERR_SIGNATURE: return "bad signature";
    case MSPACK_ERR_DATAFORMAT: return "bad data format";
    case MSPACK_ERR_CHECKSUM: return "bad checksum";
    case MSPACK_ERR_DECRUNCH: return "decompression failed";
    case MSPACK_ERR_READ: return "cut off";
    default: return "unreadable";
  }
}

// One member extracted through `extract`; false when the walk stopped.
template <typename F>
bool Extract(MemberOut& out, const MemberInfo& m, F extract) {
  if (!out.Begin(m)) return !out.Stopped();
  MemFile o;
  uint64_t written = 0;
  o.output = true;
  o.out = &out;
  o.written = &written;
  int rc = extract(Key(&o));
  // A refused write is the walk's limit (already reported), not damage.
  bool refused = rc == MSPACK_ERR_WRITE || rc == MSPACK_ERR_OPEN;
  if (rc != MSPACK_ERR_OK && !refused)
    out.Problem(Problem::Damaged, m.name + ": " + ErrorText(rc));
  bool short_data = rc == MSPACK_ERR_OK && m.size >= 0 && written < uint64_t(m.size);
  if (short_data)
    out.Problem(Problem::Damaged, m.name + ": " + std::to_string(written) + " of " + std::to_string(m.size) + " bytes");
  out.End(rc == MSPACK_ERR_OK && !short_data);
  return !out.Stopped();
}

class Szdd : public ContainerReader {
 public:
  const char* Name() const override { return "SZDD file"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return StartsWithText(h, n, "SZDD\x88\xf0\x27\x33") || StartsWithText(h, n, "SZ \x88\xf0\x27\x33\xd1");
  }
  void Read(const uint8_t* d, size_t size, const std::string& name, MemberOut& out) const override {
    mspack_system sys = System();
    msszdd_decompressor* z = mspack_create_szdd_decompressor(&sys);
    if (!z) return;
    MemFile in{false, d, size};
    msszddd_header* h = z->open(z, Key(&in));
    if (!h) {
      out.Problem(Problem::Damaged, std::string("SZDD header: ") + ErrorText(z->last_error(z)));
    } else {
      MemberInfo m;
      m.name = BaseName(name);
      if (!m.name.empty() && h->missing_char) m.name.back() = h->missing_char;
      m.size = int64_t(h->length);
      Extract(out, m, [&](char* key) { return z->extract(z, h, key); });
      z->close(z, h);
    }
    mspack_destroy_szdd_decompressor(z);
  }
};

class Kwaj : public ContainerReader {
 public:
  const char* Name() const override { return "KWAJ file"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return StartsWithText(h, n, "KWAJ\x88\xf0\x27\xd1");
  }
  void Read(const uint8_t* d, size_t size, const std::string& name, MemberOut& out) const override {
    mspack_system sys = System();
    mskwaj_decompressor* z = mspack_create_kwaj_decompressor(&sys);
    if (!z) return;
    MemFile in{false, d, size};
    mskwajd_header* h = z->open(z, Key(&in));
    if (!h) {
      out.Problem(Problem::Damaged, std::string("KWAJ header: ") + ErrorText(z->last_error(z)));
    } else {
      MemberInfo m;
      m.name = h->filename && *h->filename ? std::string(h->filename) : BaseName(name);
      if (h->headers & MSKWAJ_HDR_HASLENGTH) m.size = int64_t(h->length);
      Extract(out, m, [&](char* key) { return z->extract(z, h, key); });
      z->close(z, h);
    }
    mspack_destroy_kwaj_decompressor(z);
  }
};

class Chm : public ContainerReader {
 public:
  const char* Name() const override { return "CHM help file"; }
  bool Sniff(const uint8_t* h, size_t n, uint64_t, const std::string&) const override {
    return StartsWithText(h, n, "ITSF");
  }
  void Read(const uint8_t* d, size_t size, const std::string&, MemberOut& out) const override {
    mspack_system sys = System();
    mschm_decompressor* z = mspack_create_chm_decompressor(&sys);
    if (!z) return;
    MemFile in{false, d, size};
    mschmd_header* h = z->open(z, Key(&in));
    if (!h) {
      out.Problem(Problem::Damaged, std::string("CHM directory: ") + ErrorText(z->last_error(z)));
    } else {
      for (mschmd_file* f = h->files; f && !out.Stopped(); f = f->next) {
        if (f->length <= 0) continue;
        MemberInfo m;
        m.name = f->filename ? f->filename : "file";
        if (!m.name.empty() && m.name[0] == '/') m.name.erase(0, 1);
        m.size = int64_t(f->length);
        if (!Extract(out, m, [&](char* key) { return z->extract(z, f, key); })) break;
      }
      z->close(z, h);
    }
    mspack_destroy_chm_decompressor(z);
  }
};

}  // namespace

const ContainerReader& SzddReader() {
  static const Szdd r;
  return r;
}
const ContainerReader& KwajReader() {
  static const Kwaj r;
  return r;
}
const ContainerReader& ChmReader() {
  static const Chm r;
  return r;
}

}  // namespace orvik::archive
