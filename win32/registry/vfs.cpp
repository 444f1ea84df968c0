// The hive's SQLite file layer: the platform's own, with one change for write-ahead logs. SQLite
// writes each log frame as two system calls (the 24-byte frame header, then the page right
// after it); this layer holds the header back and writes both with the page in one call. Every
// other operation on the log first writes what is held back, so the file's contents, the order
// of writes relative to syncs and locks, and what other processes can see are as before: the
// log's index (which tells readers which frames exist) is only updated after the page is written.
//
// Page checksums: a hive created with kPageChecksumBytes reserved at the end of each page gets
// a checksum of the rest of the page (and its page number) written there whenever a whole page
// is written to the database file (by checkpoints), and checked whenever a whole page is read
// from it. A page that does not match, or is missing from a file cut short, reads as
// SQLITE_IOERR_DATA, which the registry reports as a damaged hive instead of returning wrong
// data. The reserved bytes of every page handed to SQLite are cleared (SQLite never reads them),
// so the pages it writes to the log carry no checksum, and neither does a page that another
// SQLite client later copies from the log into the file: eight zero bytes mean "no checksum"
// (the page is left to SQLite's own checks), never damage. A page whose bytes hold a checksum
// that does not match is damage, unless the hive says its file was last written by another
// client (kHiveUnstampedOp, vfs.h): such a client keeps the checksums of the pages it changed,
// so they no longer prove anything until the registry has written every page again.
// Pages in the write-ahead log get theirs when they are copied back; there, every whole page
// read is checked against the log's own frame checksum (which SQLite itself checks only when it
// recovers the log), except the frames of the write transaction this connection has under way
// (SQLite may rewrite those in place and sets their checksums only when it commits).
//
// Log recovery: when SQLite rebuilds the log's index from the file (the first process after all
// have closed, or a reader without write access) it stops at the first frame that fails its
// checksum and drops everything after it without a word. The layer scans the log first and
// reports damage (SQLITE_IOERR_DATA) when committed frames of the same log follow that frame;
// a log cut inside its last write is left to SQLite, which rolls that write back (ScanLog).
//
// Locks: the writer, checkpoint and recovery locks of the hive owner's connections are kept in
// a lock file only the owner may open, so that no other user who may read the hive can hold
// up a writer (OwnerLock).
#include "vfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <unistd.h>

namespace w32::reg {
namespace {

constexpr int kFrameHeader = 24;
constexpr int kMaxMerged = 65536 + kFrameHeader;  // largest page size plus the header

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
  bool main;       // the database file itself
  bool checksums;  // its header reserves the checksum bytes
  int page_size;   // from its header (0 until seen)
  File* partner;   // the log of this database file, or the database file of this log
  sqlite3_int64 own_from;  // log: where this connection's uncommitted frames begin
  bool wal_header_ok;      // log: `wal_header` holds a header read from it
  unsigned char wal_header[32];
  unsigned char* scratch;  // log: previous checksum + previous page + frame header + page
  int scratch_size;
  int held;  // bytes of `header` not yet written (0 or kFrameHeader)
  sqlite3_int64 held_at;
  unsigned char header[kFrameHeader];
  unsigned char* merged;  // scratch for header + page, allocated on first use
  // Database file: its path, whether this connection's shared memory is writable (it is one of
  // the hive owner's), and its own descriptor of the owner's lock file (-1 until needed).
  char* path;
  bool shm_owner;
  int lock_fd;
  int shm_fd;  // the process's descriptor of the -shm file for the byte locks (-2: not looked up)
  // Database file: a word that is non-zero while the file may hold pages another client wrote
  // (see HiveUnstampedOp); null: every checksum counts.
  const uint32_t* unstamped;
};

File* Self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int Flush(File* f) {
  if (!f->held) return SQLITE_OK;
  f->held = 0;
  return f->real->pMethods->xWrite(f->real, f->header, kFrameHeader, f->held_at);
}

// The page checksum: two running sums over the page's 32-bit words (every single-bit change
// alters them), seeded with the page number so that a page in the wrong place fails too.
void PageChecksum(const unsigned char* page, int size, uint64_t pgno, unsigned char out[8]) {
  uint32_t s1 = uint32_t(pgno) ^ 0x4f52564bu, s2 = uint32_t(pgno >> 32) ^ 0x48495645u;
  int words = (size - kPageChecksumBytes) / 4;
  for (int i = 0; i + 1 < words; i += 2) {
    uint32_t a, b;
    std::memcpy(&a, page + 4 * i, 4);
    std::memcpy(&b, page + 4 * i + 4, 4);
    s1 += a + s2;
    s2 += b + s1;
  }
  if (words & 1) {
    uint32_t a;
    std::memcpy(&a, page + 4 * (words - 1), 4);
    s1 += a + s2;
    s2 += s1;
  }
  // Eight zero bytes mean "no checksum": a sum that comes out as zero is stored as 1.
  if (s1 == 0 && s2 == 0) s1 = 1;
  std::memcpy(out, &s1, 4);
  std::memcpy(out + 4, &s2, 4);
}

bool NoChecksum(const unsigned char* field) {
  static const unsigned char kNone[kPageChecksumBytes] = {};
  return std::memcmp(field, kNone, kPageChecksumBytes) == 0;
}

// Learns the layout from the database header (the first 100 bytes of page 1).
void NoteHeader(File* f, const void* buf, int n, sqlite3_int64 off) {
  if (!f->main || off != 0 || n < 100) return;
  const unsigned char* d = static_cast<const unsigned char*>(buf);
  if (std::memcmp(d, "SQLite format 3", 16) != 0) return;
  int size = (d[16] << 8) | d[17];
  if (size == 1) size = 65536;
  f->page_size = size;
  f->checksums = d[20] == kPageChecksumBytes;
}

bool WholePage(const File* f, int n, sqlite3_int64 off) {
  return f->main && f->checksums && f->page_size >= 512 && n == f->page_size && off % f->page_size == 0;
}

uint32_t Get4(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

constexpr int kWalHeader = 32;
constexpr int kMaxScratch = 2 * 65536 + 24 + 32;
constexpr sqlite3_int64 kNoneOwn = INT64_MAX;

// The log's running checksum over `n` bytes (a multiple of 8), words in the log's byte order.
void WalSum(bool swap, const unsigned char* p, int n, uint32_t* s1, uint32_t* s2) {
  for (int i = 0; i < n; i += 8) {
    uint32_t a, b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + i + 4, 4);
    if (swap) {
      a = __builtin_bswap32(a);
      b = __builtin_bswap32(b);
    }
    *s1 += a + *s2;
    *s2 += b + *s1;
  }
}

bool WalHeaderOk(const unsigned char* hdr) { return (Get4(hdr) & 0xfffffffeu) == 0x377f0682u; }

int WalPageSize(const unsigned char* hdr) {
  int size = int(Get4(hdr + 8));
  return size == 1 ? 65536 : size;
}

// Whether a frame (its 24-byte header, then its page) carries the checksum that follows the
// previous one (`prev`: the previous frame's checksum, or the log header's for the first) and
// the log's current salts.
bool FrameOk(const unsigned char* hdr, const unsigned char* prev, const unsigned char* frame, const unsigned char* page,
             int n) {
  const bool big = (Get4(hdr) & 1) != 0;
  const bool swap = big != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  uint32_t s1 = Get4(prev), s2 = Get4(prev + 4);
  WalSum(swap, frame, 8, &s1, &s2);
  WalSum(swap, page, n, &s1, &s2);
  return std::memcmp(frame + 8, hdr + 16, 8) == 0 && s1 == Get4(frame + 16) && s2 == Get4(frame + 20);
}

// What a scan of the whole log found.
enum class LogState { kWhole, kTornTail, kDamaged, kUnknown };

bool ValidPageSize(int size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The page size of the database file this log belongs to, read from its header.
int DatabasePageSize(File* f) {
  if (!f->partner) return 0;
  if (f->partner->page_size) return f->partner->page_size;
  unsigned char d[100];
  sqlite3_file* r = f->partner->real;
  if (!r || !r->pMethods || r->pMethods->xRead(r, d, sizeof d, 0) != SQLITE_OK) return 0;
  if (std::memcmp(d, "SQLite format 3", 16) != 0) return 0;
  int size = (d[16] << 8) | d[17];
  return size == 1 ? 65536 : size;
}

// Scans the log the way SQLite's recovery does (the frames it keeps: from the first, each with
// the header's salts and a checksum that follows on from the previous frame's, up to the last
// commit frame among them) and then looks beyond the point where recovery stops. A power loss
// while the last frames were written leaves nothing after them but frames that never formed a
// committed transaction. A frame that fails its checksum followed by a commit frame of the same
// log (its salts, its checksum following on from the frame before it as stored) means frames
// were changed after they were written: recovery would drop committed transactions without a
// word, so that is damage. A header that fails its own checksum while its first frame follows
// on from it is damage too (recovery would drop the whole log).
LogState ScanLog(File* f, sqlite3_int64* bad_frame) {
  sqlite3_file* r = f->real;
  *bad_frame = 0;
  sqlite3_int64 size = 0;
  if (r->pMethods->xFileSize(r, &size) != SQLITE_OK) return LogState::kUnknown;
  if (size < kWalHeader) return LogState::kWhole;
  unsigned char hdr[kWalHeader];
  if (r->pMethods->xRead(r, hdr, kWalHeader, 0) != SQLITE_OK) return LogState::kUnknown;
  const bool magic = WalHeaderOk(hdr);
  int page = magic && ValidPageSize(WalPageSize(hdr)) ? WalPageSize(hdr) : 0;
  bool header_ok = false;
  if (page) {
    const bool big = (Get4(hdr) & 1) != 0;
    uint32_t s1 = 0, s2 = 0;
    WalSum(big != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__), hdr, 24, &s1, &s2);
    header_ok = s1 == Get4(hdr + 24) && s2 == Get4(hdr + 28);
  }
  if (!page) page = DatabasePageSize(f);
  if (!ValidPageSize(page)) return header_ok ? LogState::kWhole : LogState::kUnknown;
  const sqlite3_int64 frame_size = sqlite3_int64(page) + 24;
  const sqlite3_int64 frames = (size - kWalHeader) / frame_size;
  if (frames == 0) return LogState::kWhole;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[size_t(2 * frame_size)]);
  if (!buf) return LogState::kUnknown;
  unsigned char* prev = buf.get();              // the previous frame (header and page)
  unsigned char* cur = buf.get() + frame_size;  // this one
  auto read_frame = [&](sqlite3_int64 i, unsigned char* into) {  // i: 1 for the first
    return r->pMethods->xRead(r, into, int(frame_size), kWalHeader + (i - 1) * frame_size) == SQLITE_OK;
  };
  // The checksum the first frame follows on from.
  unsigned char header_sum[8];
  std::memcpy(header_sum, hdr + 24, 8);
  // The first frame no recovery keeps.
  sqlite3_int64 stop = 1;
  unsigned char salts[8];
  std::memcpy(salts, hdr + 16, 8);
  if (header_ok) {
    // Recovery's own walk: the running checksum equals each good frame's stored one.
    for (sqlite3_int64 i = 1; i <= frames; ++i, stop = i) {
      if (!read_frame(i, cur)) return LogState::kUnknown;
      const unsigned char* from = i == 1 ? header_sum : prev + 16;
      if (Get4(cur) == 0 || !FrameOk(hdr, from, cur, cur + 24, page)) break;
      std::swap(prev, cur);
    }
    if (stop > frames) return LogState::kWhole;
  } else {
    // The header is bad: the frames are this log's when the first follows on from the checksum
    // the header stores or from the one its bytes give (whichever part of it changed), in
    // either byte order.
    if (!read_frame(1, cur)) return LogState::kUnknown;
    bool ours = false;
    for (int order = 0; order < 2 && !ours; ++order) {
      unsigned char h[kWalHeader];
      std::memcpy(h, hdr, kWalHeader);
      const uint32_t m = 0x377f0682u | uint32_t(order);
      h[0] = uint8_t(m >> 24), h[1] = uint8_t(m >> 16), h[2] = uint8_t(m >> 8), h[3] = uint8_t(m);
      std::memcpy(h + 16, cur + 8, 8);  // the frame's own salts
      uint32_t s1 = 0, s2 = 0;
      WalSum(bool(order) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__), hdr, 24, &s1, &s2);
      unsigned char computed[8] = {uint8_t(s1 >> 24), uint8_t(s1 >> 16), uint8_t(s1 >> 8), uint8_t(s1),
                                   uint8_t(s2 >> 24), uint8_t(s2 >> 16), uint8_t(s2 >> 8), uint8_t(s2)};
      ours = Get4(cur) != 0 && (FrameOk(h, header_sum, cur, cur + 24, page) || FrameOk(h, computed, cur, cur + 24, page));
      if (ours) std::memcpy(hdr, h, kWalHeader);
    }
    if (!ours) return LogState::kWhole;  // a header torn as a new log began over old frames
    std::memcpy(salts, cur + 8, 8);
    std::memcpy(hdr + 16, salts, 8);
    if (Get4(cur + 4) != 0) return LogState::kDamaged;
    std::swap(prev, cur);  // frame 1 is intact: the search below starts after it
  }
  // Beyond the stop: an intact commit frame of this log is a committed transaction recovery
  // would drop.
  sqlite3_int64 first = header_ok ? stop + 1 : 2;
  if (header_ok && !read_frame(stop, prev)) return LogState::kUnknown;
  for (sqlite3_int64 i = first; i <= frames; ++i) {
    if (!read_frame(i, cur)) return LogState::kUnknown;
    if (Get4(cur) != 0 && Get4(cur + 4) != 0 && FrameOk(hdr, prev + 16, cur, cur + 24, page)) {
      *bad_frame = header_ok ? stop : 0;
      return LogState::kDamaged;
    }
    std::swap(prev, cur);
  }
  return LogState::kTornTail;
}

// Whether the log is damaged. A writer appending while it is scanned can make a frame look
// torn for a moment: damage counts only when scans a little apart find it at the same place.
bool LogDamaged(File* f) {
  sqlite3_int64 where = -1;
  for (int round = 0; round < 3; ++round) {
    if (round) usleep(2000);
    sqlite3_int64 at = 0;
    if (ScanLog(f, &at) != LogState::kDamaged) return false;
    if (round && at != where) return false;
    where = at;
  }
  sqlite3_log(SQLITE_IOERR_DATA, "hive log damaged at frame %lld: committed transactions follow it",
              static_cast<long long>(where));
  return true;
}

// A read from the log. A whole page of a frame (outside this connection's own write under
// way) is read in the same system call as the previous frame's checksum and its own frame
// header, and checked against them.
int ReadWalChecked(File* f, void* buf, int n, sqlite3_int64 off) {
  sqlite3_file* r = f->real;
  auto plain = [&] { return r->pMethods->xRead(r, buf, n, off); };
  // SQLite reads the log's header when it rebuilds the log's index from the file (and when a
  // reader without write access builds a private one): the whole log is looked at first, so
  // that damage is reported instead of dropping what follows it.
  if (n == kWalHeader && off == 0) {
    int rc = plain();
    if (rc == SQLITE_OK && LogDamaged(f)) return SQLITE_IOERR_DATA;
    return rc;
  }
  if (n < 512 || off >= f->own_from) return plain();
  auto load_header = [&] {
    f->wal_header_ok = r->pMethods->xRead(r, f->wal_header, kWalHeader, 0) == SQLITE_OK && WalHeaderOk(f->wal_header);
  };
  if (!f->wal_header_ok || WalPageSize(f->wal_header) != n) load_header();
  if (!f->wal_header_ok || WalPageSize(f->wal_header) != n) return plain();
  const sqlite3_int64 frame_size = sqlite3_int64(n) + 24, first = kWalHeader + 24;
  if (off < first || (off - first) % frame_size != 0) return plain();
  const sqlite3_int64 index = (off - first) / frame_size;  // 0: the first frame
  const sqlite3_int64 from = index == 0 ? 0 : off - 24 - frame_size + 16;
  const int len = int(off + n - from);
  if (len > kMaxScratch) return plain();
  if (f->scratch_size < len) {
    delete[] f->scratch;
    f->scratch_size = 0;
    f->scratch = new (std::nothrow) unsigned char[size_t(2 * n + 24 + 32)];
    if (!f->scratch) return plain();
    f->scratch_size = 2 * n + 24 + 32;
  }
  int rc = r->pMethods->xRead(r, f->scratch, len, from);
  if (rc != SQLITE_OK) return plain();
  std::memcpy(buf, f->scratch + len - n, size_t(n));
  const unsigned char* frame = f->scratch + len - n - 24;
  const unsigned char* page = static_cast<const unsigned char*>(buf);
  if (index == 0) {
    std::memcpy(f->wal_header, f->scratch, kWalHeader);
    f->wal_header_ok = WalHeaderOk(f->wal_header);
    if (f->wal_header_ok && FrameOk(f->wal_header, f->wal_header + 24, frame, page, n)) return SQLITE_OK;
  } else {
    if (FrameOk(f->wal_header, f->scratch, frame, page, n)) return SQLITE_OK;
    // The log may have started over since its header was read here: look again.
    load_header();
    if (f->wal_header_ok && FrameOk(f->wal_header, f->scratch, frame, page, n)) return SQLITE_OK;
  }
  sqlite3_log(SQLITE_IOERR_DATA, "hive log frame %lld fails its checksum", static_cast<long long>(index + 1));
  return SQLITE_IOERR_DATA;
}

// Whether a read of `n` bytes at `off` of a log is one frame's page of a checked hive.
bool WalPageRead(const File* f, int n, sqlite3_int64 off) {
  const File* db = f->partner;
  if (!db || !db->checksums || db->page_size < 512 || n != db->page_size) return false;
  const sqlite3_int64 frame_size = sqlite3_int64(n) + 24, first = kWalHeader + 24;
  return off >= first && (off - first) % frame_size == 0;
}

int ReadWal(File* f, void* buf, int n, sqlite3_int64 off) {
  int rc = ReadWalChecked(f, buf, n, off);
  // SQLite's copy of the page carries no checksum (see the top of the file).
  if (rc == SQLITE_OK && WalPageRead(f, n, off))
    std::memset(static_cast<unsigned char*>(buf) + n - kPageChecksumBytes, 0, kPageChecksumBytes);
  return rc;
}

int Close(sqlite3_file* pf) {
  File* f = Self(pf);
  if (f->partner) f->partner->partner = nullptr;
  f->partner = nullptr;
  int rc = Flush(f);
  int rc2 = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  delete[] f->merged;
  f->merged = nullptr;
  delete[] f->scratch;
  f->scratch = nullptr;
  // Only OFD locks are ever taken through this descriptor: closing it drops nothing else.
  if (f->lock_fd >= 0) close(f->lock_fd);
  f->lock_fd = -1;
  f->shm_fd = -2;
  std::free(f->path);
  f->path = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}

int Read(sqlite3_file* pf, void* buf, int n, sqlite3_int64 off) {
  File* f = Self(pf);
  int rc = Flush(f);
  if (rc != SQLITE_OK) return rc;
  if (f->wal) return ReadWal(f, buf, n, off);
  rc = f->real->pMethods->xRead(f->real, buf, n, off);
  if (!f->main) return rc;
  if (rc == SQLITE_OK) NoteHeader(f, buf, n, off);
  if (!WholePage(f, n, off)) return rc;
  // A page the header says exists but the file does not hold: the file was cut.
  if (rc == SQLITE_IOERR_SHORT_READ) return SQLITE_IOERR_DATA;
  if (rc != SQLITE_OK) return rc;
  auto* page = static_cast<unsigned char*>(buf);
  unsigned char* field = page + n - kPageChecksumBytes;
  if (!NoChecksum(field)) {
    unsigned char sum[8];
    PageChecksum(page, n, uint64_t(off / n) + 1, sum);
    if (std::memcmp(field, sum, kPageChecksumBytes) != 0 &&
        !(f->unstamped && __atomic_load_n(f->unstamped, __ATOMIC_ACQUIRE) != 0)) {
      sqlite3_log(SQLITE_IOERR_DATA, "hive page %lld fails its checksum", static_cast<long long>(off / n + 1));
      return SQLITE_IOERR_DATA;
    }
  }
  std::memset(field, 0, kPageChecksumBytes);  // SQLite's copy carries none
  return SQLITE_OK;
}

int Write(sqlite3_file* pf, const void* buf, int n, sqlite3_int64 off) {
  File* f = Self(pf);
  if (f->wal && off >= kWalHeader && off < f->own_from) f->own_from = off;
  if (f->main) {
    NoteHeader(f, buf, n, off);
    // The reserved bytes are ours (SQLite never reads them). The checksum goes into a copy:
    // the page written may be SQLite's cached one, which is to carry none.
    if (WholePage(f, n, off)) {
      if (!f->merged) f->merged = new (std::nothrow) unsigned char[kMaxMerged];
      if (!f->merged) return SQLITE_IOERR_NOMEM;
      std::memcpy(f->merged, buf, size_t(n));
      PageChecksum(f->merged, n, uint64_t(off / n) + 1, f->merged + n - kPageChecksumBytes);
      return f->real->pMethods->xWrite(f->real, f->merged, n, off);
    }
  }
  if (f->wal && !f->held && n == kFrameHeader) {
    std::memcpy(f->header, buf, kFrameHeader);
    f->held = kFrameHeader;
    f->held_at = off;
    return SQLITE_OK;
  }
  if (f->held && off == f->held_at + kFrameHeader && n > 0 && n + kFrameHeader <= kMaxMerged) {
    if (!f->merged) f->merged = new (std::nothrow) unsigned char[kMaxMerged];
    if (f->merged) {
      std::memcpy(f->merged, f->header, kFrameHeader);
      std::memcpy(f->merged + kFrameHeader, buf, size_t(n));
      f->held = 0;
      return f->real->pMethods->xWrite(f->real, f->merged, n + kFrameHeader, f->held_at);
    }
  }
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xWrite(f->real, buf, n, off);
}

int Truncate(sqlite3_file* pf, sqlite3_int64 size) {
  File* f = Self(pf);
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* pf, int flags) {
  File* f = Self(pf);
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* pf, sqlite3_int64* size) {
  File* f = Self(pf);
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* pf, int level) {
  File* f = Self(pf);
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xLock(f->real, level);
}

int Unlock(sqlite3_file* pf, int level) {
  File* f = Self(pf);
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xUnlock(f->real, level);
}

int CheckReserved(sqlite3_file* pf, int* out) {
  File* f = Self(pf);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int FileControl(sqlite3_file* pf, int op, void* arg) {
  File* f = Self(pf);
  if (op == kHiveUnstampedOp) {
    if (!f->main) return SQLITE_NOTFOUND;
    f->unstamped = static_cast<const uint32_t*>(arg);
    return SQLITE_OK;
  }
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* pf) { return Self(pf)->real->pMethods->xSectorSize(Self(pf)->real); }

int DeviceCharacteristics(sqlite3_file* pf) {
  return Self(pf)->real->pMethods->xDeviceCharacteristics(Self(pf)->real);
}

int ShmMap(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  File* f = Self(pf);
  sqlite3_file* r = f->real;
  if (r->pMethods->iVersion < 2) return SQLITE_IOERR;
  int rc = r->pMethods->xShmMap(r, region, size, extend, out);
  // A writable mapping: this connection is one of the owner's (SQLite maps read-only, and
  // says so, for a user who may not write the file).
  if (region == 0) f->shm_owner = rc == SQLITE_OK;
  return rc;
}

// The locks a writer waits on: the log's writer lock, the checkpointer's and recovery's
// (slots 0-2 of the log index's eight). SQLite keeps them as record locks on bytes of the -shm
// file, which every user who may read the hive can open, and a read lock there is all it takes
// to hold up every writer. For the hive owner's connections these three live in a lock file only
// the owner may open (registry.db-lock, mode 0600), one open file description per connection so
// that connections of one process exclude each other too. The -shm bytes are still taken (for
// writers of the hive that do not use this layer), but a read lock another process holds there
// only turns an exclusive lock into a shared one: no exclusive holder can coexist with either.
// Readers of other users keep SQLite's own locks: the read slots (3-7), which writers only try
// and never wait on.
constexpr int kOwnerSlots = 3;
constexpr off_t kShmLockBase = 120;  // SQLite's first lock byte in the -shm file

std::mutex g_shm_fd_mutex;

// A descriptor of the -shm file for the byte locks above, shared by the connections of this
// process and never closed: closing any descriptor of a file drops every record lock the
// process holds on it, SQLite's included.
int ShmFd(const char* db_path) {
  static std::vector<std::pair<std::string, int>>* fds = new std::vector<std::pair<std::string, int>>;
  std::string shm = std::string(db_path) + "-shm";
  struct stat st;
  if (stat(shm.c_str(), &st) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_shm_fd_mutex);
  for (auto& e : *fds) {
    struct stat have;
    if (e.first == shm && fstat(e.second, &have) == 0 && have.st_ino == st.st_ino && have.st_dev == st.st_dev)
      return e.second;
  }
  int fd = open(shm.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  fds->emplace_back(shm, fd);
  return fd;
}

// This connection's descriptor of the owner's lock file: made by this process (then its mode
// is set exactly), or one of this user's own regular files that nobody else may open.
int LockFd(File* f) {
  if (f->lock_fd >= 0) return f->lock_fd;
  if (!f->path) return -1;
  std::string path = std::string(f->path) + "-lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    if (fchmod(fd, 0600) != 0) {
      close(fd);
      return -1;
    }
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
                    (st.st_mode & 077) != 0)) {
      sqlite3_log(SQLITE_IOERR_LOCK, "hive lock file %s is not this user's own", path.c_str());
      close(fd);
      fd = -1;
    }
  }
  f->lock_fd = fd;
  return fd;
}

int OfdLock(int fd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

// Slots [offset, offset + n) of the owner's locks (all below kOwnerSlots).
int OwnerLock(File* f, int offset, int n, int flags) {
  int fd = LockFd(f);
  if (fd < 0) return SQLITE_IOERR_LOCK;
  if (f->shm_fd == -2) f->shm_fd = ShmFd(f->path);
  const int shm = f->shm_fd;
  if (flags & SQLITE_SHM_UNLOCK) {
    if (shm >= 0) OfdLock(shm, F_UNLCK, kShmLockBase + offset, n);
    return OfdLock(fd, F_UNLCK, offset, n) == 0 ? SQLITE_OK : SQLITE_IOERR_UNLOCK;
  }
  const bool excl = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  if (OfdLock(fd, excl ? F_WRLCK : F_RDLCK, offset, n) != 0)
    return errno == EAGAIN || errno == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
  if (shm < 0) return SQLITE_OK;
  if (OfdLock(shm, excl ? F_WRLCK : F_RDLCK, kShmLockBase + offset, n) == 0) return SQLITE_OK;
  if (excl && (errno == EAGAIN || errno == EACCES)) {
    // Held there by someone. A writer of another kind holds it exclusively: wait for it. Read
    // locks (whoever holds them) keep every other writer out as well as ours would.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShmLockBase + offset;
    fl.l_len = n;
    if (fcntl(shm, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_RDLCK && OfdLock(shm, F_RDLCK, kShmLockBase + offset, n) == 0)
      return SQLITE_OK;
  }
  OfdLock(fd, F_UNLCK, offset, n);
  return SQLITE_BUSY;
}

int ShmLock(sqlite3_file* pf, int offset, int n, int flags) {
  File* f = Self(pf);
  sqlite3_file* r = f->real;
  if (r->pMethods->iVersion < 2) return SQLITE_IOERR;
  int rc = SQLITE_OK;
  if (f->shm_owner && offset < kOwnerSlots) {
    const int own = std::min(n, kOwnerSlots - offset);
    rc = OwnerLock(f, offset, own, flags);
    if (rc == SQLITE_OK && own < n) {
      rc = r->pMethods->xShmLock(r, kOwnerSlots, n - own, flags);
      if (rc != SQLITE_OK && !(flags & SQLITE_SHM_UNLOCK)) OwnerLock(f, offset, own, SQLITE_SHM_UNLOCK);
    }
  } else {
    rc = r->pMethods->xShmLock(r, offset, n, flags);
  }
  // The log's writer lock (slot 0) let go: this connection's frames are all committed (or
  // given up) now, with their checksums in place.
  if (offset == 0 && (flags & SQLITE_SHM_UNLOCK) && f->partner) f->partner->own_from = kNoneOwn;
  return rc;
}

void ShmBarrier(sqlite3_file* pf) {
  sqlite3_file* r = Self(pf)->real;
  if (r->pMethods->iVersion >= 2) r->pMethods->xShmBarrier(r);
}

int ShmUnmap(sqlite3_file* pf, int del) {
  File* f = Self(pf);
  f->shm_owner = false;
  f->shm_fd = -2;
  sqlite3_file* r = f->real;
  return r->pMethods->iVersion >= 2 ? r->pMethods->xShmUnmap(r, del) : SQLITE_OK;
}

int Fetch(sqlite3_file* pf, sqlite3_int64 off, int n, void** out) {
  File* f = Self(pf);
  *out = nullptr;
  int rc = Flush(f);
  if (rc != SQLITE_OK) return rc;
  // Pages of a checked file are always read (and checked), never mapped.
  if (f->main && f->checksums) return SQLITE_OK;
  return f->real->pMethods->iVersion >= 3 ? f->real->pMethods->xFetch(f->real, off, n, out) : SQLITE_OK;
}

int Unfetch(sqlite3_file* pf, sqlite3_int64 off, void* p) {
  sqlite3_file* r = Self(pf)->real;
  return r->pMethods->iVersion >= 3 ? r->pMethods->xUnfetch(r, off, p) : SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,       Close,      Read,       Write,    Truncate, Sync,       FileSize,     Lock,
    Unlock,  CheckReserved, FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
    ShmUnmap, Fetch,    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = Self(pf);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->checksums = false;
  f->page_size = 0;
  f->partner = nullptr;
  f->own_from = kNoneOwn;
  f->wal_header_ok = false;
  f->scratch = nullptr;
  f->scratch_size = 0;
  f->held = 0;
  f->held_at = 0;
  f->merged = nullptr;
  f->path = f->main && name ? strdup(name) : nullptr;
  f->shm_owner = false;
  f->lock_fd = -1;
  f->shm_fd = -2;
  f->unstamped = nullptr;
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when opening failed.
  if (f->real->pMethods) f->base.pMethods = &kMethods;
  if (rc == SQLITE_OK && f->wal && name) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db && db->pMethods == &kMethods) {
      File* main = Self(db);
      main->partner = f;
      f->partner = main;
    }
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int SleepUs(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastErrorText(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_real->iVersion >= 2 && g_real->xCurrentTimeInt64) return g_real->xCurrentTimeInt64(g_real, out);
  double d = 0;
  int rc = g_real->xCurrentTime(g_real, &d);
  *out = sqlite3_int64(d * 86400000.0);
  return rc;
}

}  // namespace

int HiveReserveBytes(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return -1;
  unsigned char header[100];
  if (f->pMethods->xRead(f, header, sizeof header, 0) != SQLITE_OK) return -1;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return -1;
  return header[20];
}

int HiveSync(sqlite3* db) {
  for (int op : {SQLITE_FCNTL_JOURNAL_POINTER, SQLITE_FCNTL_FILE_POINTER}) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", op, &f) != SQLITE_OK || !f || !f->pMethods) continue;
    int rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

bool HiveLogDamaged(sqlite3* db) {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal) return false;
  if (wal->pMethods != &kMethods || !Self(wal)->wal) return false;
  File* f = Self(wal);
  if (!f->real || !f->real->pMethods) return false;
  if (Flush(f) != SQLITE_OK) return false;
  return LogDamaged(f);
}

const char* HiveVfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real) return;
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = int(sizeof(File)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "orvik-hive";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = SleepUs;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastErrorText;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    ok = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return ok ? "orvik-hive" : nullptr;
}

}  // namespace w32::reg
