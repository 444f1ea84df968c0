#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  }
  return "?";
}

namespace {

constexpr size_t kBlock = 64u << 10;

bool StartsWith(const uint8_t* h, size_t n, const char* magic, size_t m, size_t at = 0) {
  return n >= at + m && memcmp(h + at, magic, m) == 0;
}

bool TarChecksumOk(const uint8_t* h, size_t n) {
  if (n < 512) return false;
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  unsigned stored = 0;
  size_t i = 148;
  while (i < 156 && h[i] == ' ') ++i;
  bool digits = false;
  for (; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i, digits = true) stored = stored * 8 + unsigned(h[i] - '0');
  return digits && stored == sum && h[0] != 0;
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
struct EntrySource;

class Walker {
 public:
  Walker(const Limits& l, Visitor& v) : L(l), v(v) {}

  // Opens the archive on `a` (callbacks already set up) as the archive at `self`; false when
  // its content is not an archive (nothing reported then).
  bool Open(struct archive* a, int open_rc, const Location& self) {
    if (open_rc != ARCHIVE_OK && open_rc != ARCHIVE_WARN) {
      // The raw reader takes any non-empty content, so an open fails otherwise only when a
      // recognised compression breaks off before its first entry: a damaged archive. An empty
      // file (no format) and a read error of the file itself (the caller's to report) are not.
      if (archive_errno(a) == EILSEQ || archive_errno(a) == EIO) return false;  // EILSEQ: no format
      Fail(a, self);
      v.ArchiveDone(self);
      return true;
    }
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) {
      // An empty archive of a real format is still an archive.
      int fmt = archive_format(a);
      return fmt != ARCHIVE_FORMAT_EMPTY && (fmt & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_RAW
                 ? (v.ArchiveDone(self), true)
                 : false;
    }
    if (rc == ARCHIVE_FATAL || rc == ARCHIVE_FAILED) {
      int fmt = archive_format(a);
      if (fmt == 0 || (fmt & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
        if (archive_filter_count(a) <= 1) return false;  // not an archive at all
      }
      Fail(a, self);
      v.ArchiveDone(self);
      return true;
    }
    if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW &&
        archive_filter_count(a) <= 1)
      return false;  // plain data: libarchive's raw reader takes anything
    if (int(self.containers.size()) + 1 > int(L.layers)) {
      Report(self, Problem::LayerLimit, "not opened: at the layer limit");
      return true;
    }
    WalkEntries(a, e, self);
    v.ArchiveDone(self);
    return true;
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
      if (stop || v.Cancelled()) {
        stop = true;
        return;
      }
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

  Limits L;
  Visitor& v;
  WalkResult result;
  bool stop = false;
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
    if (w->stop || w->v.Cancelled()) {
      w->stop = true;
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
    return n;
  }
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
  bool may_nest = L.layers > 0;  // an archive at the limit is still recognised and reported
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
    if (src.eof && !stop && MayBeArchive(content.data(), std::min<size_t>(content.size(), 512))) {
      Reader inner;
      int rc = archive_read_open_memory(inner.a, content.data(), content.size());
      Open(inner.a, rc, loc);
    } else if (content.size() > kMemoryOpenLimit) {
      // Longer than declared: the rest as a plain stream.
      while (src.Next() > 0) {
      }
    }
  } else if (may_nest) {
    Reader inner;
    int rc = archive_read_open(inner.a, &src, nullptr, EntryRead, nullptr);
    Open(inner.a, rc, loc);
    while (src.Next() > 0) {  // what the inner reader did not take still goes to the sink
    }
  } else {
    while (src.Next() > 0) {
    }
  }
  if (src.failed) Fail(a, self);
  if (sink) sink->End(src.eof);
  return !src.failed && !src.limited && !stop;
}

WalkResult RunWalk(struct archive* a, int rc, const std::string& disk_name, const Limits& limits, Visitor& visitor) {
  Walker w(limits, visitor);
  if (limits.layers == 0) return w.result;
  Location self;
  self.name = disk_name;
  self.depth = 0;
  w.result.is_archive = w.Open(a, rc, self);
  return w.result;
}

}  // namespace

WalkResult Walk(int fd, const std::string& disk_name, const Limits& limits, Visitor& visitor) {
  if (limits.layers == 0) return {};
  FdSource src{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  src.size = st.st_size;
  uint8_t head[512];
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0 || !MayBeArchive(head, size_t(got))) return {};
  Reader r;
  archive_read_set_read_callback(r.a, FdRead);
  archive_read_set_seek_callback(r.a, FdSeek);
  archive_read_set_skip_callback(r.a, FdSkip);
  archive_read_set_callback_data(r.a, &src);
  int rc = archive_read_open1(r.a);
  return RunWalk(r.a, rc, disk_name, limits, visitor);
}

WalkResult WalkMemory(const void* data, size_t size, const std::string& disk_name, const Limits& limits,
                      Visitor& visitor) {
  if (limits.layers == 0 || !MayBeArchive(data, std::min<size_t>(size, 512))) return {};
  Reader r;
  int rc = archive_read_open_memory(r.a, data, size);
  return RunWalk(r.a, rc, disk_name, limits, visitor);
}

}  // namespace orvik::archive
