#include "archive/archive.h"

#include "archive/container.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

namespace orvik::archive {

const char* ProblemName(Problem p) {
  switch (p) {
    case Problem::Damaged: return "damaged";
    case Problem::Encrypted: return "encrypted";
    case Problem::LayerLimit: return "layer limit";
    case Problem::EntryCount: return "entry count limit";
    case Problem::EntrySize: return "entry size limit";
    case Problem::TotalSize: return "expanded size limit";
    case Problem::Ratio: return "compression ratio limit";
    case Problem::Time: return "time limit";
    case Problem::Unsupported: return "not supported";
  }
  return "?";
}

namespace {

constexpr size_t kBlock = 64u << 10;

bool StartsWith(const uint8_t* h, size_t n, const char* magic, size_t m, size_t at = 0) {
  return n >= at + m && memcmp(h + at, magic, m) == 0;
}

bool TarChecksumOk(const uint8_t* h, size_t n) {
  if (n < 512 || h[0] == 0) return false;
  // The stored checksum first (octal digits after blanks): most files fail here at once.
  unsigned stored = 0;
  size_t i = 148;
  while (i < 156 && h[i] == ' ') ++i;
  bool digits = false;
  for (; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i, digits = true) stored = stored * 8 + unsigned(h[i] - '0');
  if (!digits) return false;
  unsigned sum = 0;
  for (size_t k = 0; k < 512; ++k) sum += (k >= 148 && k < 156) ? ' ' : h[k];
  return stored == sum;
}

}  // namespace

bool MayBeArchive(const void* head, size_t n) {
  const auto* h = static_cast<const uint8_t*>(head);
  return StartsWith(h, n, "PK\x03\x04", 4) || StartsWith(h, n, "PK\x05\x06", 4) ||
         StartsWith(h, n, "PK\x07\x08", 4) ||                                       // zip
         StartsWith(h, n, "\x1f\x8b", 2) || StartsWith(h, n, "\x1f\x9d", 2) ||        // gzip, compress
         StartsWith(h, n, "BZh", 3) || StartsWith(h, n, "\xfd" "7zXZ\x00", 6) ||      // bzip2, xz
         StartsWith(h, n, "\x5d\x00\x00", 3) ||                                      // lzma
         StartsWith(h, n, "7z\xbc\xaf\x27\x1c", 6) || StartsWith(h, n, "Rar!\x1a\x07", 6) ||
         StartsWith(h, n, "MSCF", 4) || StartsWith(h, n, "-lh", 3, 2) || StartsWith(h, n, "-lz", 3, 2) ||
         StartsWith(h, n, "ustar", 5, 257) || TarChecksumOk(h, n);
}

namespace {

// The file on disk, read with pread at an offset of our own.
struct FdSource {
  int fd;
  int64_t offset = 0;
  int64_t size = 0;
  std::vector<char> buf = std::vector<char>(kBlock);
};

la_ssize_t FdRead(struct archive* a, void* ud, const void** out) {
  auto* s = static_cast<FdSource*>(ud);
  ssize_t n;
  do n = pread(s->fd, s->buf.data(), s->buf.size(), s->offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    archive_set_error(a, errno, "read error");
    return -1;
  }
  s->offset += n;
  *out = s->buf.data();
  return n;
}

la_int64_t FdSeek(struct archive*, void* ud, la_int64_t off, int whence) {
  auto* s = static_cast<FdSource*>(ud);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->offset : s->size;
  int64_t to = base + off;
  if (to < 0) return ARCHIVE_FATAL;
  s->offset = to;
  return to;
}

la_int64_t FdSkip(struct archive*, void* ud, la_int64_t request) {
  auto* s = static_cast<FdSource*>(ud);
  int64_t left = std::max<int64_t>(0, s->size - s->offset);
  int64_t n = std::min<int64_t>(request, left);
  s->offset += n;
  return n;
}

struct Reader {
  struct archive* a = nullptr;
  Reader() {
    a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_raw(a);
  }
  ~Reader() {
    if (a) archive_read_free(a);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

std::string BaseName(const std::string& p) {
  size_t s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The name of the single file inside a compressed one: its own name without the suffix.
std::string RawEntryName(const std::string& container) {
  std::string base = BaseName(container);
  std::string lower = base;
  for (char& ch : lower) ch = char(tolower((unsigned char)ch));
  static const char* kSuffixes[][2] = {{".tgz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"},
                                       {".txz", ".tar"}, {".gz", ""},       {".bz2", ""},
                                       {".xz", ""},      {".lzma", ""},     {".z", ""}};
  for (auto& sfx : kSuffixes) {
    size_t n = strlen(sfx[0]);
    if (lower.size() > n && lower.compare(lower.size() - n, n, sfx[0]) == 0)
      return base.substr(0, base.size() - n) + sfx[1];
  }
  return base.empty() ? "data" : base;
}

// An inner entry read as a stream for the archive inside it; every block also goes to the
// entry's own sink.
// Control characters (OLE2 stream names start with some) are left out of a member's name.
std::string CleanName(const std::string& n) {
  std::string out;
  for (char c : n)
    if ((unsigned char)c >= 0x20 && c != 0x7F) out.push_back(c);
  return out.empty() ? std::string("data") : out;
}

struct EntrySource;
struct ContainerCtx;

class Walker {
 public:
  Walker(const Limits& l, Visitor& v) : L(l), v(v) {
    if (L.max_millis) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(L.max_millis);
  }

  // Opens the archive on `a` (callbacks already set up) as the archive at `self`; false when
  // its content is not an archive (nothing reported then).
  bool Open(struct archive* a, int open_rc, const Location& self) {
    if (open_rc != ARCHIVE_OK && open_rc != ARCHIVE_WARN) {
      // The raw reader takes any non-empty content, so an open fails otherwise only when a
      // recognised compression breaks off before its first entry: a damaged archive. An empty
      // file (no format) and a read error of the file itself (the caller's to report) are not.
      if (archive_errno(a) == EILSEQ || archive_errno(a) == EIO) return false;  // EILSEQ: no format
      if (!LayerAllows(Family::Compressed, self)) return true;
      Fail(a, self);
      v.ArchiveDone(self);
      return true;
    }
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) {
      // An empty archive of a real format is still an archive.
      int fmt = archive_format(a);
      if (fmt == ARCHIVE_FORMAT_EMPTY || (fmt & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) return false;
      if (LayerAllows(Family::Compressed, self)) v.ArchiveDone(self);
      return true;
    }
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_FAILED) {
      int fmt = archive_format(a);
      if (fmt == 0 || (fmt & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
        if (archive_filter_count(a) <= 1) return false;  // not an archive at all
      }
      if (!LayerAllows(Family::Compressed, self)) return true;
      Fail(a, self);
      v.ArchiveDone(self);
      return true;
    }
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW &&
        archive_filter_count(a) <= 1)
      return false;  // plain data: libarchive's raw reader takes anything
    if (!LayerAllows(Family::Compressed, self)) return true;
    ++open_[0];
    WalkEntries(a, e, self);
    --open_[0];
    v.ArchiveDone(self);
    return true;
  }

  // Whether one more container of family f may be opened at self; reported when the family is
  // scanned but the chain is at its limit.
  bool LayerAllows(Family f, const Location& self) {
    unsigned limit = f == Family::Ole ? L.ole_layers : L.layers;
    if (open_[int(f)] + 1 <= limit) return true;
    if (limit > 0)
      Report(self, Problem::LayerLimit,
             f == Family::Ole ? "not opened: at the OLE layer limit" : "not opened: at the layer limit");
    return false;
  }

  // Content held in memory at self (a member, or the file on disk mapped): opened with the
  // reader that takes it, if any. True when it was a container.
  bool OpenContent(const uint8_t* data, size_t size, const Location& self);

  // The stop flag with the stop request and the time bound polled.
  bool Stopped() {
    if (stop) return true;
    if (v.Cancelled()) stop = true;
    if (deadline && ++polls_ % 16 == 0 && std::chrono::steady_clock::now() > *deadline) {
      Report(root, Problem::Time, "walk ended after " + std::to_string(L.max_millis) + " ms");
      stop = true;
    }
    return stop;
  }

  void Report(const Location& where, Problem p, const std::string& detail) {
    result.problems.push_back(p);
    v.Report(where, p, detail);
  }

  void Fail(struct archive* a, const Location& self) {
    const char* msg = archive_error_string(a);
    // (Asking a reader without a chosen format about encryption is not safe in libarchive.)
    bool encrypted = (archive_format(a) != 0 && archive_read_has_encrypted_entries(a) > 0) ||
                     (msg && (strstr(msg, "ncrypt") || strstr(msg, "assphrase")));
    Report(self, encrypted ? Problem::Encrypted : Problem::Damaged, msg ? msg : "unreadable");
  }

  void WalkEntries(struct archive* a, struct archive_entry* e, const Location& self) {
    std::vector<std::string> chain = self.containers;
    chain.push_back(self.name);
    bool raw = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
    uint64_t expanded_here = 0;
    for (bool first = true;; first = false) {
      if (Stopped()) return;
      if (!first) {
        int rc = archive_read_next_header(a, &e);
        if (rc == ARCHIVE_EOF) return;
        if (rc == ARCHIVE_FATAL || rc == ARCHIVE_FAILED) {
          Fail(a, self);
          return;
        }
      }
      if (archive_entry_filetype(e) != AE_IFREG) continue;
      Location loc;
      loc.containers = chain;
      const char* pn = archive_entry_pathname(e);
      loc.name = raw ? RawEntryName(self.name) : (pn ? pn : "");
      loc.depth = int(chain.size());
      if (result.entries >= L.max_entries) {
        Report(loc, Problem::EntryCount, "more entries than " + std::to_string(L.max_entries));
        stop = true;
        return;
      }
      result.entries++;
      if (archive_entry_is_data_encrypted(e) > 0) {
        Report(loc, Problem::Encrypted, "entry data encrypted");
        continue;
      }
      if (archive_entry_size_is_set(e) && uint64_t(archive_entry_size(e)) > L.max_entry_size) {
        Report(loc, Problem::EntrySize, "entry of " + std::to_string(archive_entry_size(e)) + " bytes");
        continue;
      }
      int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
      if (!ReadEntry(a, loc, declared, &expanded_here, self)) return;
    }
  }

  // Counts n bytes expanded from archive a; false when a limit ends the archive's walk.
  bool Account(struct archive* a, size_t n, uint64_t* expanded_here, const Location& self) {
    result.expanded += n;
    *expanded_here += n;
    if (result.expanded > L.max_total) {
      Report(self, Problem::TotalSize, "more than " + std::to_string(L.max_total) + " bytes expanded");
      stop = true;
      return false;
    }
    if (*expanded_here > L.ratio_floor) {
      uint64_t in = uint64_t(std::max<la_int64_t>(1, archive_filter_bytes(a, -1)));
      if (*expanded_here / in > L.max_ratio) {
        Report(self, Problem::Ratio,
               std::to_string(*expanded_here) + " bytes from " + std::to_string(in));
        return false;
      }
    }
    return true;
  }

  // One entry: its bytes to its sink; an archive inside it walked in turn. False ends the walk
  // of the archive the entry belongs to.
  bool ReadEntry(struct archive* a, const Location& loc, int64_t declared, uint64_t* expanded_here,
                 const Location& self);

  // Any layer to open at all.
  bool MayNest() const { return L.layers > 0 || L.ole_layers > 0; }

  Limits L;
  Visitor& v;
  WalkResult result;
  Location root;
  int fd = -1;  // the file on disk, when the walk has it (for files beside it)
  bool stop = false;
  unsigned open_[2] = {0, 0};  // containers open on the current chain, by family
  std::optional<std::chrono::steady_clock::time_point> deadline;
  unsigned polls_ = 0;
};

struct EntrySource {
  Walker* w;
  struct archive* parent;
  const Location* loc;
  const Location* parent_self;
  EntrySink* sink;
  bool sink_on;
  uint64_t* expanded_here;
  uint64_t entry_bytes = 0;
  bool eof = false;
  bool failed = false;   // the parent's data could not be read
  bool limited = false;  // a limit ended it
  std::vector<char> buf = std::vector<char>(kBlock);

  // Reads the next block of the entry; 0 at its end or when it cannot go on.
  ssize_t Next() {
    if (eof || failed || limited) return 0;
    if (w->Stopped()) {
      limited = true;
      return 0;
    }
    la_ssize_t n = archive_read_data(parent, buf.data(), buf.size());
    if (n < 0) {
      failed = true;
      return 0;
    }
    if (n == 0) {
      eof = true;
      return 0;
    }
    entry_bytes += uint64_t(n);
    if (entry_bytes > w->L.max_entry_size) {
      w->Report(*loc, Problem::EntrySize, "entry larger than " + std::to_string(w->L.max_entry_size) + " bytes");
      limited = true;
      return 0;
    }
    if (!w->Account(parent, size_t(n), expanded_here, *parent_self)) {
      limited = true;
      return 0;
    }
    if (sink_on && sink) sink_on = sink->Feed(buf.data(), size_t(n));
    if (head.size() < 4096) head.insert(head.end(), buf.data(), buf.data() + std::min<size_t>(size_t(n), 4096 - head.size()));
    return n;
  }
  std::vector<uint8_t> head;  // the entry's first bytes (what a reader would recognise)
};

la_ssize_t EntryRead(struct archive*, void* ud, const void** out) {
  auto* s = static_cast<EntrySource*>(ud);
  ssize_t n = s->Next();
  *out = s->buf.data();
  return n;
}

bool Walker::ReadEntry(struct archive* a, const Location& loc, int64_t declared, uint64_t* expanded_here,
                       const Location& self) {
  std::unique_ptr<EntrySink> sink = v.Entry(loc);
  EntrySource src{this, a, &loc, &self, sink.get(), sink != nullptr, expanded_here};
  bool may_nest = MayNest();  // a container at the limit is still recognised and reported
  if (may_nest && declared >= 0 && uint64_t(declared) <= kMemoryOpenLimit) {
    // Small: into memory, then opened from there (formats that seek work).
    std::vector<char> content;
    content.reserve(size_t(declared));
    for (;;) {
      ssize_t n = src.Next();
      if (n <= 0) break;
      content.insert(content.end(), src.buf.data(), src.buf.data() + n);
      if (content.size() > kMemoryOpenLimit) break;
    }
    if (src.eof && !stop) {
      OpenContent(reinterpret_cast<const uint8_t*>(content.data()), content.size(), loc);
    } else if (content.size() > kMemoryOpenLimit) {
      // Longer than declared: the rest as a plain stream.
      while (src.Next() > 0) {
      }
    }
  } else if (may_nest && L.layers > 0) {
    // Large or of unknown size: a libarchive format inside is read as a stream.
    Reader inner;
    int rc = archive_read_open(inner.a, &src, nullptr, EntryRead, nullptr);
    bool opened = Open(inner.a, rc, loc);
    while (src.Next() > 0) {  // what the inner reader did not take still goes to the sink
    }
    // A container of the other readers' formats is only opened from memory: reported.
    if (!opened && src.eof && PickReader(src.head.data(), src.head.size(), src.entry_bytes, loc.name))
      Report(loc, Problem::EntrySize,
             "not opened: " + std::to_string(src.entry_bytes) + " bytes, more than " +
                 std::to_string(kMemoryOpenLimit) + " held for opening");
  } else {
    while (src.Next() > 0) {
    }
  }
  if (src.failed) Fail(a, self);
  if (sink) sink->End(src.eof);
  return !src.failed && !src.limited && !stop;
}

// A file named `name` (without regard to case) in the folder of the file behind fd, read whole:
// a regular file of the same owner on the same file system, not a link, at most kFileReadLimit
// bytes. The folder is the one the descriptor's file is in now (its path from /proc).
bool ReadWhole(int fd, uint64_t size, std::vector<uint8_t>* out);
bool ReadFileBeside(int fd, const std::string& name, std::vector<uint8_t>* out) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 1 || path[0] != '/') return false;
  std::string self(path, size_t(n));
  if (self.size() > 10 && self.compare(self.size() - 10, 10, " (deleted)") == 0) return false;
  std::string folder = self.substr(0, self.find_last_of('/'));
  if (folder.empty()) folder = "/";
  struct stat me;
  if (fstat(fd, &me) != 0) return false;
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  std::string found;
  if (int lfd = dup(dfd); lfd >= 0) {
    if (DIR* dir = fdopendir(lfd)) {
      int seen = 0;
      while (struct dirent* e = readdir(dir)) {
        if (++seen > 100000) break;
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
          found = e->d_name;
          break;
        }
      }
      closedir(dir);
    } else {
      close(lfd);
    }
  }
  bool ok = false;
  int f = found.empty() ? -1 : openat(dfd, found.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dfd);
  if (f < 0) return false;
  struct stat st;
  if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me.st_uid && st.st_dev == me.st_dev &&
      st.st_ino != me.st_ino && uint64_t(st.st_size) <= kFileReadLimit)
    ok = ReadWhole(f, uint64_t(st.st_size), out);
  close(f);
  return ok;
}

// The walk's side of one container read by a ContainerReader: every limit, each member's sink,
// and the member's bytes kept (up to kMemoryOpenLimit) to open what is inside it.
struct ContainerCtx : MemberOut {
  ContainerCtx(Walker* w, const Location& self, uint64_t in_size) : w(w), self(self), in_size(in_size) {
    chain = self.containers;
    chain.push_back(self.name);
  }
  ~ContainerCtx() override { End(false); }

  bool Begin(const MemberInfo& m) override {
    End(false);
    if (Stopped()) return false;
    loc = Location{chain, CleanName(m.name), int(chain.size())};
    if (w->result.entries >= w->L.max_entries) {
      w->Report(loc, Problem::EntryCount, "more entries than " + std::to_string(w->L.max_entries));
      w->stop = true;
      return false;
    }
    w->result.entries++;
    if (m.encrypted) {
      w->Report(loc, Problem::Encrypted, "entry data encrypted");
      return false;
    }
    if (m.size >= 0 && uint64_t(m.size) > w->L.max_entry_size) {
      w->Report(loc, Problem::EntrySize, "entry of " + std::to_string(m.size) + " bytes");
      return false;
    }
    sink = w->v.Entry(loc);
    sink_on = sink != nullptr;
    keep = w->MayNest() && (m.size < 0 || uint64_t(m.size) <= kMemoryOpenLimit);
    content.clear();
    head.clear();
    bytes = 0;
    limited = false;
    active = true;
    return true;
  }

  bool Data(const void* p, size_t n) override {
    if (!active || limited) return false;
    if (n == 0) return true;
    if (Stopped()) {
      limited = true;
      return false;
    }
    bytes += n;
    if (bytes > w->L.max_entry_size) {
      w->Report(loc, Problem::EntrySize, "entry larger than " + std::to_string(w->L.max_entry_size) + " bytes");
      limited = true;
      return false;
    }
    w->result.expanded += n;
    expanded += n;
    if (w->result.expanded > w->L.max_total) {
      w->Report(self, Problem::TotalSize, "more than " + std::to_string(w->L.max_total) + " bytes expanded");
      w->stop = true;
      limited = true;
      return false;
    }
    if (expanded > w->L.ratio_floor && expanded / std::max<uint64_t>(1, in_size) > w->L.max_ratio) {
      w->Report(self, Problem::Ratio, std::to_string(expanded) + " bytes from " + std::to_string(in_size));
      ratio_hit = true;
      limited = true;
      return false;
    }
    const auto* b = static_cast<const uint8_t*>(p);
    if (sink_on) sink_on = sink->Feed(b, n);
    if (head.size() < 4096) head.insert(head.end(), b, b + std::min<size_t>(n, 4096 - head.size()));
    if (keep) {
      if (content.size() + n > kMemoryOpenLimit) {
        keep = false;
        too_large = true;
        std::vector<uint8_t>().swap(content);
      } else {
        content.insert(content.end(), b, b + n);
      }
    }
    return true;
  }

  void End(bool complete) override {
    if (!active) return;
    active = false;
    bool done = complete && !limited;
    if (done && keep && !w->stop) {
      w->OpenContent(content.data(), content.size(), loc);
    } else if (done && w->MayNest() && (too_large || !keep) &&
               PickReader(head.data(), head.size(), bytes, loc.name)) {
      w->Report(loc, Problem::EntrySize,
                "not opened: " + std::to_string(bytes) + " bytes, more than " + std::to_string(kMemoryOpenLimit) +
                    " held for opening");
    }
    if (sink) sink->End(done);
    sink.reset();
    std::vector<uint8_t>().swap(content);
    too_large = false;
  }

  void Problem(archive::Problem p, const std::string& detail) override { w->Report(self, p, detail); }
  bool Stopped() override { return ratio_hit || w->Stopped(); }
  bool ReadBeside(const std::string& name, std::vector<uint8_t>* out) override {
    return self.containers.empty() && w->fd >= 0 && w->L.files_beside && ReadFileBeside(w->fd, name, out);
  }

  Walker* w;
  Location self;
  uint64_t in_size;
  std::vector<std::string> chain;
  uint64_t expanded = 0;
  bool ratio_hit = false;
  // The current member.
  bool active = false, sink_on = false, keep = false, limited = false, too_large = false;
  Location loc;
  std::unique_ptr<EntrySink> sink;
  std::vector<uint8_t> content, head;
  uint64_t bytes = 0;
};

bool Walker::OpenContent(const uint8_t* data, size_t size, const Location& self) {
  if (Stopped()) return false;
  if (const ContainerReader* r = PickReader(data, size, size, self.name)) {
    if (!LayerAllows(r->family(), self)) return true;
    if (size > r->MaxInput()) {
      Report(self, Problem::EntrySize,
             std::string("not opened: ") + r->Name() + " of " + std::to_string(size) + " bytes");
      return true;
    }
    ++open_[int(r->family())];
    {
      ContainerCtx ctx(this, self, size);
      r->Read(data, size, self.name, ctx);
    }
    --open_[int(r->family())];
    v.ArchiveDone(self);
    return true;
  }
  if (L.layers == 0 || !MayBeArchive(data, std::min<size_t>(size, 512))) return false;
  Reader inner;
  int rc = archive_read_open_memory(inner.a, data, size);
  return Open(inner.a, rc, self);
}

// A file on disk of one of the readers' formats, read into memory whole (up to the reader's
// MaxInput, itself bounded by kFileReadLimit). Not mapped: a file truncated by its owner while
// mapped would end the process with SIGBUS.
bool ReadWhole(int fd, uint64_t size, std::vector<uint8_t>* out) {
  out->resize(size_t(size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = pread(fd, out->data() + got, out->size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  out->resize(got);  // a file cut meanwhile: what there was
  return got > 0;
}

// Whether an executable on disk carries an installer's data after its image.
bool HasInstallerOverlay(int fd, const uint8_t* head, size_t n, uint64_t size) {
  uint64_t overlay;
  if (!PeOverlayStart(head, n, &overlay)) return false;
  uint8_t fh[28];
  uint64_t at = (overlay + 511) / 512 * 512;
  return at + sizeof fh <= size && pread(fd, fh, sizeof fh, off_t(at)) == ssize_t(sizeof fh) && IsNsisFirstHeader(fh);
}

// Whether a zip on disk lists entries only our own zip reader expands: its end record and
// central directory (up to 4 MiB) are read to see.
bool ZipNeedsWholeRead(int fd, uint64_t size) {
  uint64_t tail = std::min<uint64_t>(size, 65557);
  std::vector<uint8_t> t(static_cast<size_t>(tail));
  if (pread(fd, t.data(), t.size(), off_t(size - tail)) != ssize_t(t.size())) return false;
  for (size_t at = t.size() >= 22 ? t.size() - 22 + 1 : 0; at-- > 0;) {
    if (memcmp(&t[at], "PK\x05\x06", 4) != 0) continue;
    uint64_t cd_size = Le32(&t[at + 12]), cd_off = Le32(&t[at + 16]);
    if (cd_off == 0xFFFFFFFF) return true;  // Zip64: let the whole read decide
    if (cd_off > size || cd_size > size - cd_off || cd_size > (4u << 20)) return false;
    // The directory and an end record after it, as a small zip of their own.
    std::vector<uint8_t> cd(static_cast<size_t>(cd_size) + 22);
    if (pread(fd, cd.data(), size_t(cd_size), off_t(cd_off)) != ssize_t(cd_size)) return false;
    memcpy(&cd[size_t(cd_size)], &t[at], 22);
    memset(&cd[size_t(cd_size) + 16], 0, 4);  // the directory now starts at 0
    return ZipHasUnreadMethods(cd.data(), cd.size());
  }
  return false;
}

}  // namespace

bool MayBeContainer(const void* head, size_t n, const std::string& name) {
  n = std::min(n, kSniffBytes);
  const auto* h = static_cast<const uint8_t*>(head);
  if (n >= 2 && h[0] == 'M' && h[1] == 'Z') return true;  // an executable: its overlay decides
  return MayBeArchive(head, std::min<size_t>(n, 512)) || PickReader(static_cast<const uint8_t*>(head), n, n, name) != nullptr;
}

WalkResult Walk(int fd, const std::string& disk_name, const Limits& limits, Visitor& visitor) {
  if (limits.layers == 0 && limits.ole_layers == 0) return {};
  FdSource src{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  src.size = st.st_size;
  uint8_t head[4096];
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0) return {};
  Walker w(limits, visitor);
  w.root.name = disk_name;
  w.fd = fd;
  if (const ContainerReader* r = PickReader(head, std::min(size_t(got), kSniffBytes), uint64_t(st.st_size), disk_name)) {
    if (!w.LayerAllows(r->family(), w.root)) return w.result;
    if (uint64_t(st.st_size) > std::min(r->MaxInput(), kFileReadLimit)) {
      w.Report(w.root, Problem::EntrySize,
               std::string("not opened: ") + r->Name() + " of " + std::to_string(st.st_size) + " bytes");
      w.result.is_archive = true;
      return w.result;
    }
    std::vector<uint8_t> content;
    if (!ReadWhole(fd, uint64_t(st.st_size), &content)) return w.result;
    w.result.is_archive = w.OpenContent(content.data(), content.size(), w.root);
    return w.result;
  }
  // An executable: an installer's data in its overlay (one more read, of 28 bytes, to see).
  if (limits.layers > 0 && got >= 0x40 && head[0] == 'M' && head[1] == 'Z' &&
      uint64_t(st.st_size) <= kFileReadLimit && HasInstallerOverlay(fd, head, size_t(got), uint64_t(st.st_size))) {
    std::vector<uint8_t> content;
    if (!ReadWhole(fd, uint64_t(st.st_size), &content)) return w.result;
    w.result.is_archive = w.OpenContent(content.data(), content.size(), w.root);
    return w.result;
  }
  if (limits.layers == 0 || !MayBeArchive(head, std::min<size_t>(size_t(got), 512))) return {};
  if (got >= 4 && memcmp(head, "PK\x03\x04", 4) == 0 && uint64_t(st.st_size) <= kFileReadLimit &&
      ZipNeedsWholeRead(fd, uint64_t(st.st_size))) {
    std::vector<uint8_t> content;
    if (!ReadWhole(fd, uint64_t(st.st_size), &content)) return w.result;
    w.result.is_archive = w.OpenContent(content.data(), content.size(), w.root);
    return w.result;
  }
  Reader r;
  archive_read_set_read_callback(r.a, FdRead);
  archive_read_set_seek_callback(r.a, FdSeek);
  archive_read_set_skip_callback(r.a, FdSkip);
  archive_read_set_callback_data(r.a, &src);
  int rc = archive_read_open1(r.a);
  w.result.is_archive = w.Open(r.a, rc, w.root);
  return w.result;
}

WalkResult WalkMemory(const void* data, size_t size, const std::string& disk_name, const Limits& limits,
                      Visitor& visitor, int beside_fd) {
  if ((limits.layers == 0 && limits.ole_layers == 0) ||
      !MayBeContainer(data, size, disk_name))
    return {};
  Walker w(limits, visitor);
  w.root.name = disk_name;
  w.fd = beside_fd;
  w.result.is_archive = w.OpenContent(static_cast<const uint8_t*>(data), size, w.root);
  return w.result;
}

}  // namespace orvik::archive
