// The hive: the root's registry.db (SQLite, WAL) shared by every process of the root, its
// schema, volatile keys of earlier boots, the change log and the shared wake-up word that lets a
// commit in one process wake the notification waiters of all others.
#include "hive.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "win32/clock.h"
#include "win32/internal/arena.h"
#include "win32/internal/root.h"
#include "win32/text.h"
#include "vfs.h"

namespace w32::reg {
namespace {

constexpr int kSchemaVersion = 2;
constexpr uint32_t kWakeMagic = 0x4f525735u;  // "ORW5"
// The change log keeps this many recent records; a waiter further behind sees a change.
constexpr int64_t kChangeKeep = 4096;
constexpr int64_t kPruneEvery = 512;
constexpr size_t kCacheMaxEntries = 4096;
constexpr int kCheckpointFrames = 1000;
constexpr uint64_t kWriterQueueMs = 60000;  // real milliseconds
constexpr size_t kCacheMaxData = 4096;

uint64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::mutex g_hive_mutex;
std::shared_ptr<Hive>* g_hive = nullptr;  // never freed: handles may outlive static destructors
bool g_hooked = false;

std::mutex g_boot_mutex;
std::string* g_boot_override = nullptr;

const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID",
    // One row per key. fold: upper-cased name (UTF-16BE) for case-insensitive lookup and
    // enumeration order; name: the name as created (UTF-16LE). A key's last-write time is the
    // latest of its own `written` (subkeys, deletions) and its values'. A value's `ord` is its
    // place in enumeration, taken from its key's next_ord when it is created.
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " fold BLOB NOT NULL, name BLOB NOT NULL, class BLOB, volatile INTEGER NOT NULL DEFAULT 0,"
    " written INTEGER NOT NULL, next_ord INTEGER NOT NULL DEFAULT 0)",
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_child ON keys(parent, fold)",
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, ord INTEGER NOT NULL, written INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID",
    // What changed, for notification waiters: the key whose subkeys or values changed (or
    // which was deleted) and its folded path, for subtree matching.
    "CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY, key INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " path BLOB NOT NULL)",
};

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

int64_t NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

std::u16string FoldText(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = ToUpperW(c);
  return out;
}

std::string FoldBlob(std::u16string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    char16_t u = ToUpperW(c);
    out.push_back(char(u >> 8));
    out.push_back(char(u & 0xff));
  }
  return out;
}

std::string Utf16Blob(std::u16string_view s) {
  std::string out(s.size() * 2, '\0');
  if (!s.empty()) std::memcpy(out.data(), s.data(), out.size());
  return out;
}

std::u16string FromUtf16Blob(const void* p, size_t bytes) {
  std::u16string out(bytes / 2, u'\0');
  if (!out.empty()) std::memcpy(out.data(), p, out.size() * 2);
  return out;
}

LONG ErrorFromSqlite(int rc) {
  // A page whose checksum does not match, or a page missing from a cut file, is damage.
  if (rc == SQLITE_IOERR_DATA || rc == SQLITE_IOERR_SHORT_READ || rc == SQLITE_CORRUPT_VTAB) return ERROR_BADDB;
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_LOCK_VIOLATION;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA: return ERROR_BADDB;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_CANTWRITE;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

std::string BootId() {
  {
    std::lock_guard<std::mutex> lock(g_boot_mutex);
    if (g_boot_override) return *g_boot_override;
  }
  if (const char* env = std::getenv("ORVIK_BOOT_ID"); env && *env) return env;
  static const std::string* kernel = [] {
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    return new std::string(id.empty() ? "unknown-boot" : id);
  }();
  return *kernel;
}

void SetBootIdOverride(const char* id) {
  {
    std::lock_guard<std::mutex> lock(g_boot_mutex);
    static std::string* original_env = nullptr;
    static bool saved = false;
    if (!saved) {
      saved = true;
      if (const char* env = std::getenv("ORVIK_BOOT_ID")) original_env = new std::string(env);
    }
    delete g_boot_override;
    g_boot_override = id ? new std::string(id) : nullptr;
    if (id) setenv("ORVIK_BOOT_ID", id, 1);
    else if (original_env) setenv("ORVIK_BOOT_ID", original_env->c_str(), 1);
    else unsetenv("ORVIK_BOOT_ID");
  }
  Hive::Reset();
  // Open the hive of the new boot now, so that the volatile keys of the old one are gone for
  // the handles that are still open too.
  LONG ignored;
  Hive::Current(&ignored);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Hive> Hive::Current(LONG* error) {
  std::lock_guard<std::mutex> lock(g_hive_mutex);
  if (!g_hooked) {
    g_hooked = true;
    OnRootChange([] { Hive::Reset(); });
  }
  if (!g_hive) g_hive = new std::shared_ptr<Hive>;
  if (*g_hive) return *g_hive;
  std::shared_ptr<Hive> h(new Hive);
  LONG e = h->Open();
  if (e != ERROR_SUCCESS) {
    *error = e;
    return nullptr;
  }
  *g_hive = h;
  return h;
}

void Hive::Reset() {
  std::shared_ptr<Hive> old;
  {
    std::lock_guard<std::mutex> lock(g_hive_mutex);
    if (g_hive) old = std::move(*g_hive);
    if (g_hive) g_hive->reset();
  }
  // `old` dies here (outside the lock) unless handles still use it.
}

Hive::~Hive() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    stop_ = true;
    if (page_)
      for (size_t i = 0; i < watches_.size(); ++i) CountWatcher(-1);
    watches_.clear();
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) {
    if (page_) Wake();
    if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
    else watcher_.join();
  }
  for (auto& s : stmts_) sqlite3_finalize(s.second);
  if (db) sqlite3_close_v2(db);
  if (page_) munmap(page_, kWakePageSize);
}

int Hive::BusyHandler(void* self, int count) {
  Hive* h = static_cast<Hive*>(self);
  uint64_t now = MonoNs();
  if (count == 0) h->busy_deadline_ns_ = now + h->busy_budget_ns_;
  if (now >= h->busy_deadline_ns_) return 0;
  // Writers hold the lock for tens of microseconds: poll quickly at first, then back off.
  useconds_t us = count < 20 ? 20 : count < 200 ? 100 : 1000;
  usleep(us);
  return 1;
}

namespace {

// Whether an open descriptor is a page this process may map: a regular file of one link, one
// page long, owned by this process's user or by root, writable by its owner alone. `own` tells
// whether it is ours.
bool TrustedPage(int fd, bool* own) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != off_t(kWakePageSize)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  *own = st.st_uid == me;
  return true;
}

LONG ErrnoToError(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// Whether no other user can put an entry of their own in `dir`: a folder of this process's
// user or root's, writable by nobody else (or sticky, where only an entry's owner may replace it).
bool SafeFolder(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

// A hive file that holds nothing: missing, or of size 0.
bool HiveFileEmpty(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_size == 0;
}

}  // namespace

// Makes a new page whole under a temporary name (space reserved for real, so a full disk is an
// error here and never a fault later) and puts it in place: where there is nothing (a process
// that got there first wins), or over an entry this process may not adopt (a link, a FIFO,
// another user's file, a page of the wrong size, mode or version). ERROR_ALREADY_EXISTS when
// another process's good page is in place now.
LONG Hive::CreateWakePage(const std::string& dir, const std::string& path) {
  std::string temp = dir + "/.registry.wake." + std::to_string(getpid()) + "." + std::to_string(MonoNs() % 1000000007ull);
  int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoToError(errno);
  auto fail = [&](LONG e) {
    close(fd);
    unlink(temp.c_str());
    return e;
  };
  // Ours since O_EXCL made it: its mode is set exactly, whatever the umask.
  if (fchmod(fd, 0644) != 0) return fail(ErrnoToError(errno));
  int r = posix_fallocate(fd, 0, off_t(kWakePageSize));
  if (r != 0) return fail(ErrnoToError(r));
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != off_t(kWakePageSize)) return fail(ERROR_REGISTRY_IO_FAILED);
  void* p = mmap(nullptr, kWakePageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(ErrnoToError(errno));
  auto* page = static_cast<WakePage*>(p);
  std::memset(page, 0, sizeof *page);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&page->write_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  __atomic_store_n(&page->magic, kWakeMagic, __ATOMIC_RELEASE);
  // First try to be the first; an entry already there is replaced only when it is not one this
  // process may adopt (the caller looked), and only if the entry is still not a good page.
  if (link(temp.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) {
      munmap(p, kWakePageSize);
      return fail(ErrnoToError(errno));
    }
    int old = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    bool own = false;
    bool good = false;
    if (old >= 0) {
      if (TrustedPage(old, &own)) {
        void* q = mmap(nullptr, kWakePageSize, PROT_READ, MAP_SHARED, old, 0);
        if (q != MAP_FAILED) {
          good = __atomic_load_n(&static_cast<WakePage*>(q)->magic, __ATOMIC_ACQUIRE) == kWakeMagic;
          munmap(q, kWakePageSize);
        }
      }
      close(old);
    }
    if (good) {
      munmap(p, kWakePageSize);
      return fail(ERROR_ALREADY_EXISTS);
    }
    // rename replaces the entry itself (a link is replaced, never followed).
    if (rename(temp.c_str(), path.c_str()) != 0) {
      LONG e = ErrnoToError(errno);
      munmap(p, kWakePageSize);
      return fail(e);
    }
  } else {
    unlink(temp.c_str());
  }
  // The entry must now be this very page (another process may have replaced it meanwhile).
  struct stat mine, there;
  if (fstat(fd, &mine) != 0 || lstat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
      mine.st_dev != there.st_dev) {
    munmap(p, kWakePageSize);
    close(fd);
    return ERROR_ALREADY_EXISTS;
  }
  close(fd);
  page_ = page;
  page_writable_ = true;
  return ERROR_SUCCESS;
}

LONG Hive::OpenWakePage() {
  // The page lives in the root's runtime folder so that every process of the root maps the
  // same word.
  std::string dir = RuntimeDir();
  std::string path = dir + "/registry.wake";
  LONG last = ERROR_REGISTRY_IO_FAILED;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Never through a link; O_NONBLOCK so that a planted FIFO cannot hold the open.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    bool writable = fd >= 0;
    int err = errno;
    if (fd < 0 && err == EACCES) {
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      err = errno;
    }
    if (fd >= 0) {
      bool own = false;
      if (TrustedPage(fd, &own)) {
        void* p = mmap(nullptr, kWakePageSize, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return ErrnoToError(errno);
        auto* page = static_cast<WakePage*>(p);
        if (__atomic_load_n(&page->magic, __ATOMIC_ACQUIRE) == kWakeMagic) {
          page_ = page;
          page_writable_ = writable;
          return ERROR_SUCCESS;
        }
        munmap(p, kWakePageSize);
      } else {
        close(fd);
      }
    } else if (err != ENOENT && err != ELOOP && err != ENXIO && err != EISDIR) {
      last = ErrnoToError(err);
    }
    // Missing, or not a page this process may adopt (another user's, a link, a FIFO, the
    // wrong size or mode, not set up): a page of our own takes its place.
    LONG e = CreateWakePage(dir, path);
    if (e == ERROR_SUCCESS) return e;
    // Anything else (no right to make a page there, a full disk) is the answer.
    if (e != ERROR_ALREADY_EXISTS) return last != ERROR_REGISTRY_IO_FAILED ? last : e;
  }
  return last;
}

LONG Hive::Open() {
  const std::string& root = RootDir();
  mkdir(root.c_str(), 0755);
  path_ = root + "/registry.db";
  LONG e = OpenWakePage();
  if (e != ERROR_SUCCESS) return e;
  shared_ = SafeFolder(RuntimeDir());
  // A hive that was laid and is now missing or empty has been lost: it is not laid again
  // behind everyone's back (orvik-setup --force sets the page aside to start over).
  if (__atomic_load_n(&page_->laid, __ATOMIC_ACQUIRE) && HiveFileEmpty(path_)) return ERROR_BADDB;
  return OpenDatabase();
}

LONG Hive::OpenDatabase() {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (page_writable_ ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, HiveVfs());
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  sqlite3_extended_result_codes(db, 1);
  uint64_t budget = RealNsForVirtualMs(30000);
  busy_budget_ns_ = std::max<uint64_t>(budget, 1000000000ull);
  sqlite3_busy_handler(db, &Hive::BusyHandler, this);
  // Checkpoints run inside the commit that crosses the threshold, while this process still
  // holds the root's writer lock: nobody appends meanwhile, so the log starts over afterwards.
  sqlite3_wal_autocheckpoint(db, kCheckpointFrames);

  std::lock_guard<std::mutex> lock(mu);
  // The page checksums of a file another client wrote last are taken for stale, not damage,
  // while the shared page says so (vfs.h).
  sqlite3_file_control(db, "main", kHiveUnstampedOp, &page_->unstamped);
  // The log stays when the last connection closes, emptied (journal_size_limit cuts it to
  // nothing then; it never limits a log during use, which stays below the limit): a missing log
  // tells that another client closed the hive last.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_exec(db, "PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
  // A new hive gets small pages: registry rows are small, and every commit writes its pages to
  // the log and checksums them, so a small page makes the common one-value commit cheaper. It
  // also keeps eight bytes of each page for the page checksum the file layer keeps (vfs.cpp).
  // (No effect on an existing file, which keeps the layout it was created with; a locked or
  // damaged file is reported by the journal mode below.)
  sqlite3_exec(db, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
  int reserve = kPageChecksumBytes;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  LONG e = NoteForeignClose();
  if (e != ERROR_SUCCESS) return e;
  // journal_mode reads the header: a damaged file fails here, before anything is written. The
  // switch of a brand-new file to the log needs it to itself: processes opening the same new
  // hive at once take turns on the writer lock, and a turn that still finds the file busy
  // (a reader of another kind) tries again within the busy budget.
  bool queued = page_writable_ && HiveFileEmpty(path_) && QueueWrite() == ERROR_SUCCESS;
  uint64_t deadline = MonoNs() + busy_budget_ns_;
  bool wal = false;
  for (;;) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    wal = rc == SQLITE_ROW && sqlite3_column_text(s, 0) &&
          std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal") == 0;
    sqlite3_finalize(s);
    bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc == SQLITE_ROW && !wal);
    if (!busy || MonoNs() >= deadline) break;
    usleep(1000);
  }
  if (queued) EndWrite();
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  if (!wal) return ERROR_LOCK_VIOLATION;
  rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  e = InitSchema();
  if (e != ERROR_SUCCESS) return e;
  e = Restamp();
  if (e != ERROR_SUCCESS) return e;
  return PurgeOldBoot();
}

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// Before this connection first reads the hive (which makes its log): a hive file that holds
// pages with no log beside it was closed last by another SQLite client, which may have copied
// pages into it with checksums it did not renew. The shared page says so until Restamp. Looked
// at under the writer lock, which every opener that may write takes here, so that none of them
// reads the file before the word is set.
LONG Hive::NoteForeignClose() {
  if (!page_writable_ || HiveFileEmpty(path_)) return ERROR_SUCCESS;
  if (Exists(path_ + "-wal") && !__atomic_load_n(&page_->unstamped, __ATOMIC_ACQUIRE)) return ERROR_SUCCESS;
  LONG e = QueueWrite();
  if (e != ERROR_SUCCESS) return e;
  if (!HiveFileEmpty(path_) && !Exists(path_ + "-wal")) __atomic_store_n(&page_->unstamped, 1u, __ATOMIC_RELEASE);
  EndWrite();
  return ERROR_SUCCESS;
}

// Writes every page of the hive again, so that each gets its checksum: a hive made before pages
// carried checksums (rewritten with room for them; VACUUM keeps every key and value) and a
// hive another client wrote last (checked with SQLite's own check first: what it finds is
// damage, and the hive is not rewritten over it).
LONG Hive::Restamp() {
  if (!page_writable_) return ERROR_SUCCESS;
  // Read through the connection's own descriptor (vfs.h says why).
  auto reserve = [&] { return HiveReserveBytes(db); };
  auto unstamped = [&] { return __atomic_load_n(&page_->unstamped, __ATOMIC_ACQUIRE) != 0; };
  // -1: not written back yet (a new hive, whose pages get the room as they are made).
  int r = reserve();
  if ((r < 0 || r == kPageChecksumBytes) && !unstamped()) return ERROR_SUCCESS;
  LONG e = QueueWrite();
  if (e != ERROR_SUCCESS) return e;
  r = reserve();
  int rc = SQLITE_OK;
  bool damaged = false;
  if (unstamped()) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    damaged = rc == SQLITE_ROW && !(sqlite3_column_text(s, 0) &&
                                    std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
    sqlite3_finalize(s);
  }
  const bool room = r >= 0 && r != kPageChecksumBytes;
  const bool again = unstamped() || room;
  if (rc == SQLITE_OK && !damaged && again) {
    int want = kPageChecksumBytes;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &want);
    rc = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Every page is now in the log, or back in the file with its checksum.
    if (rc == SQLITE_OK) __atomic_store_n(&page_->unstamped, 0u, __ATOMIC_RELEASE);
  }
  EndWrite();
  if (damaged) return ERROR_BADDB;
  // A rewrite that could not run now (the file busy with a client of another kind) is tried
  // again by the next process to open the hive; the hive is usable meanwhile. A file cut short
  // or a hive that cannot get room for its checksums is an error, as before.
  if (rc != SQLITE_OK && (room || rc == SQLITE_IOERR_DATA || (rc & 0xff) == SQLITE_CORRUPT)) return ErrorFromSqlite(rc);
  if (again && rc == SQLITE_OK) Wake();
  return ERROR_SUCCESS;
}

LONG Hive::Check(std::string* detail) {
  if (detail) detail->clear();
  LONG e = ERROR_SUCCESS;
  std::shared_ptr<Hive> h = Current(&e);
  if (!h) {
    if (detail) {
      struct stat st;
      std::string path = RootDir() + "/registry.db";
      if (e != ERROR_BADDB) *detail = "registry.db cannot be opened";
      else if (stat(path.c_str(), &st) != 0) *detail = "registry.db is missing although the root's hive was laid";
      else if (st.st_size == 0) *detail = "registry.db is empty although the root's hive was laid";
      else *detail = "registry.db or its log registry.db-wal is damaged";
    }
    return e;
  }
  std::lock_guard<std::mutex> lock(h->mu);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h->db, "PRAGMA quick_check", -1, &s, nullptr);
  std::string first;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) first = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  std::string message = sqlite3_errmsg(h->db);
  sqlite3_finalize(s);
  if (rc == SQLITE_ROW && first == "ok") {
    // The pages in use are sound; the log may still hold committed transactions behind a
    // damaged frame that the next recovery would drop. Writers of the root wait meanwhile.
    bool queued = h->page_writable_ && h->QueueWrite() == ERROR_SUCCESS;
    bool damaged = HiveLogDamaged(h->db);
    if (queued) h->EndWrite();
    if (!damaged) return ERROR_SUCCESS;
    if (detail) *detail = "registry.db-wal is damaged: committed changes follow a frame that fails its checksum";
    return ERROR_BADDB;
  }
  if (rc == SQLITE_ROW) {
    if (detail) *detail = first;
    return ERROR_BADDB;
  }
  if (detail) *detail = message;
  e = ErrorFromSqlite(rc);
  return e == ERROR_REGISTRY_IO_FAILED ? ERROR_BADDB : e;
}

LONG Hive::InitSchema() {
  // Fast path: an existing hive of our schema needs no write.
  for (int round = 0; round < 2; ++round) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name='schema'", -1, &s, nullptr);
    int v = 0;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) v = sqlite3_column_int(s, 0);
      sqlite3_finalize(s);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    } else {
      sqlite3_finalize(s);
      if ((rc & 0xff) != SQLITE_ERROR) return ErrorFromSqlite(rc);  // SQLITE_ERROR: no such table yet
    }
    if (v != 0) {
      // Laid: from now on a missing or empty file is a lost hive.
      if (page_writable_ && !__atomic_load_n(&page_->laid, __ATOMIC_ACQUIRE))
        __atomic_store_n(&page_->laid, 1u, __ATOMIC_RELEASE);
      if (v == 1) return Migrate1();
      return v == kSchemaVersion ? ERROR_SUCCESS : ERROR_BADDB;
    }
    if (round == 1) break;
    LONG e = LayNewSchema();
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_BADDB;
}

// Lays the schema and the fixed keys of a new hive, unless another process did meanwhile (it
// is looked at again under the write lock). A file that has tables but no schema row is
// someone else's database; one whose page says it was laid has lost its contents.
LONG Hive::LayNewSchema() {
  if (!page_writable_) return ERROR_ACCESS_DENIED;
  LONG e = Begin();
  if (e != ERROR_SUCCESS) return e;
  int rc;
  {
    sqlite3_stmt* t = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM sqlite_master),"
                                " (SELECT count(*) FROM sqlite_master WHERE name='meta')", -1, &t, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(t);
    int tables = rc == SQLITE_ROW ? sqlite3_column_int(t, 0) : 0;
    int meta = rc == SQLITE_ROW ? sqlite3_column_int(t, 1) : 0;
    sqlite3_finalize(t);
    if (rc != SQLITE_ROW) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
    if (meta) {  // another process laid it first
      Rollback();
      return ERROR_SUCCESS;
    }
    if (tables > 0 || __atomic_load_n(&page_->laid, __ATOMIC_ACQUIRE)) {
      Rollback();
      return ERROR_BADDB;
    }
  }
  sqlite3_stmt* s;
  for (const char* sql : kSchema) {
    rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
  }
  s = Stmt("INSERT OR IGNORE INTO meta(name, value) VALUES('schema', ?1)");
  sqlite3_bind_int(s, 1, kSchemaVersion);
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    Rollback();
    return ErrorFromSqlite(rc);
  }
  int64_t now = NowFileTime();
  struct Root {
    int64_t id;
    const char16_t* name;
  } roots[] = {{kMachineRoot, u"HKEY_LOCAL_MACHINE"}, {kUsersRoot, u"HKEY_USERS"}};
  for (const Root& r : roots) {
    s = Stmt("INSERT OR IGNORE INTO keys(id, parent, fold, name, written) VALUES(?1, 0, ?2, ?3, ?4)");
    std::string fold = FoldBlob(r.name), name = Utf16Blob(r.name);
    sqlite3_bind_int64(s, 1, r.id);
    sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, now);
    rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
  }
  // The keys other predefined handles map to exist from the start, as on Windows.
  struct Path {
    int64_t root;
    std::u16string root_path;
    std::vector<std::u16string> parts;
  } paths[] = {
      {kUsersRoot, u"HKEY_USERS", {u".DEFAULT"}},
      {kMachineRoot, u"HKEY_LOCAL_MACHINE", {u"SOFTWARE", u"Classes"}},
      {kMachineRoot, u"HKEY_LOCAL_MACHINE", {u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"}},
  };
  for (const Path& p : paths) {
    int64_t parent = p.root;
    std::u16string parent_path = p.root_path;
    for (const auto& part : p.parts) {
      int64_t id = 0;
      e = CreateChild(parent, parent_path, part, nullptr, false, &id);
      if (e != ERROR_SUCCESS) {
        Rollback();
        return e;
      }
      parent = id;
      parent_path += u'\\';
      parent_path += FoldText(part);
    }
  }
  s = Stmt("INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?1)");
  std::string boot = BootId();
  sqlite3_bind_text(s, 1, boot.c_str(), int(boot.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) {
    Rollback();
    return ErrorFromSqlite(rc);
  }
  e = Commit();
  if (e != ERROR_SUCCESS) return e;
  __atomic_store_n(&page_->laid, 1u, __ATOMIC_RELEASE);
  Wake();
  return ERROR_SUCCESS;
}

// Version 1 hives lack the values' own last-write time.
LONG Hive::Migrate1() {
  LONG e = Begin();
  if (e != ERROR_SUCCESS) return e;
  sqlite3_stmt* s = Stmt("SELECT value FROM meta WHERE name='schema'");
  int rc = sqlite3_step(s);
  int v = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
  sqlite3_reset(s);
  if (v == 1) {
    rc = sqlite3_exec(db,
                      "ALTER TABLE vals ADD COLUMN written INTEGER NOT NULL DEFAULT 0;"
                      "UPDATE meta SET value=2 WHERE name='schema'",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
  }
  return Commit();
}

LONG Hive::PurgeOldBoot() {
  std::string boot = BootId();
  auto same_boot = [&](LONG* err) {
    sqlite3_stmt* s = Stmt("SELECT value FROM meta WHERE name='boot'");
    int rc = sqlite3_step(s);
    bool same = rc == SQLITE_ROW && sqlite3_column_text(s, 0) &&
                boot == reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    *err = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? ERROR_SUCCESS : ErrorFromSqlite(rc);
    sqlite3_reset(s);
    return same;
  };
  LONG e = ERROR_SUCCESS;
  if (same_boot(&e) || e != ERROR_SUCCESS) return e;
  e = Begin();
  if (e != ERROR_SUCCESS) return e;
  if (same_boot(&e) || e != ERROR_SUCCESS) {  // another process purged first
    Rollback();
    return e;
  }
  // Volatile keys of the earlier boot vanish; their handles (if any survived) see them deleted.
  std::vector<int64_t> gone;
  {
    sqlite3_stmt* s = Stmt("SELECT id FROM keys WHERE volatile=1");
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) gone.push_back(sqlite3_column_int64(s, 0));
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
  }
  for (int64_t id : gone) {
    e = LogChange(id, kChangeDeleted, std::u16string());
    if (e != ERROR_SUCCESS) {
      Rollback();
      return e;
    }
  }
  const char* sqls[] = {"DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile=1)",
                        "DELETE FROM keys WHERE volatile=1"};
  for (const char* sql : sqls) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Rollback();
      return ErrorFromSqlite(rc);
    }
  }
  sqlite3_stmt* s = Stmt("INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?1)");
  sqlite3_bind_text(s, 1, boot.c_str(), int(boot.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    Rollback();
    return ErrorFromSqlite(rc);
  }
  e = Commit();
  if (e == ERROR_SUCCESS) Wake();
  return e;
}

sqlite3_stmt* Hive::Stmt(const char* sql) {
  for (auto& s : stmts_)
    if (s.first == sql) {
      sqlite3_reset(s.second);
      sqlite3_clear_bindings(s.second);
      return s.second;
    }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    // A null statement is safe to use: every step on it fails with SQLITE_MISUSE.
    sqlite3_finalize(st);
    return nullptr;
  }
  stmts_.emplace_back(sql, st);
  return st;
}

LONG Hive::Begin() {
  LONG e = QueueWrite();
  return e != ERROR_SUCCESS ? e : BeginTransaction();
}

LONG Hive::BeginTransaction() {
  sqlite3_stmt* s = Stmt("BEGIN IMMEDIATE");
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    EndWrite();
    return ErrorFromSqlite(rc);
  }
  return ERROR_SUCCESS;
}

LONG Hive::QueueWrite() {
  // Only the page's owner writes: the word and the lock are shared with its processes alone.
  if (!page_writable_) return ERROR_ACCESS_DENIED;
  // Writers of the root queue on the page's lock first, then take SQLite's. The queue may be
  // long (every writer of the root), so its time-out is generous and in real time.
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += time_t(kWriterQueueMs / 1000);
  int r = pthread_mutex_clocklock(&page_->write_lock, CLOCK_MONOTONIC, &deadline);
  if (r == EOWNERDEAD) r = pthread_mutex_consistent(&page_->write_lock);
  if (r == ETIMEDOUT) return ERROR_LOCK_VIOLATION;
  if (r != 0) return ERROR_REGISTRY_IO_FAILED;
  writing_ = true;
  return ERROR_SUCCESS;
}

void Hive::EndWrite() {
  if (!writing_) return;
  writing_ = false;
  pthread_mutex_unlock(&page_->write_lock);
}

LONG Hive::Commit() {
  sqlite3_stmt* s = Stmt("COMMIT");
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    Rollback();
    return ErrorFromSqlite(rc);
  }
  EndWrite();
  return ERROR_SUCCESS;
}

void Hive::Rollback() {
  if (!sqlite3_get_autocommit(db)) {
    sqlite3_stmt* s = Stmt("ROLLBACK");
    if (sqlite3_step(s) != SQLITE_DONE) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_reset(s);
  }
  EndWrite();
}

LONG Hive::LogChange(int64_t key, int kind, const std::u16string& path, int64_t* seq_out) {
  if (seq_out) *seq_out = 0;
  if (shared_ && __atomic_load_n(&page_->watchers, __ATOMIC_SEQ_CST) == 0) return ERROR_SUCCESS;
  sqlite3_stmt* s = Stmt("INSERT INTO changes(key, kind, path) VALUES(?1, ?2, ?3)");
  std::string blob = Utf16Blob(path);
  sqlite3_bind_int64(s, 1, key);
  sqlite3_bind_int(s, 2, kind);
  sqlite3_bind_blob(s, 3, blob.data(), int(blob.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  int64_t seq = sqlite3_last_insert_rowid(db);
  if (seq_out) *seq_out = seq;
  if (seq % kPruneEvery == 0) {
    s = Stmt("DELETE FROM changes WHERE seq <= ?1");
    sqlite3_bind_int64(s, 1, seq - kChangeKeep);
    rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  return ERROR_SUCCESS;
}

uint32_t Hive::Wake() {
  if (!page_writable_) return WakeSeq();
  uint32_t now = __atomic_add_fetch(&page_->seq, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&page_->sleepers, __ATOMIC_SEQ_CST) != 0) Futex(&page_->seq, FUTEX_WAKE, INT_MAX, nullptr);
  return now;
}

bool Hive::CachedValue(int64_t key, const std::string& fold, DWORD* type, std::string* data) {
  if (!shared_) return false;
  auto it = cache_.find(CacheKey(key, fold));
  if (it == cache_.end() || it->second.stamp != WakeSeq()) return false;
  if (type) *type = it->second.type;
  if (data) *data = it->second.data;
  return true;
}

void Hive::CacheValue(int64_t key, const std::string& fold, uint32_t stamp, DWORD type, const std::string& data) {
  if (data.size() > kCacheMaxData || !shared_) return;
  if (cache_.size() >= kCacheMaxEntries) cache_.clear();
  CacheEntry& e = cache_[CacheKey(key, fold)];
  e.stamp = stamp;
  e.type = type;
  e.data = data;
}

std::string Hive::CacheKey(int64_t key, const std::string& fold) {
  std::string k(reinterpret_cast<const char*>(&key), sizeof key);
  return k + fold;
}

void Hive::SleepOnWake(uint32_t seen, uint64_t max_ns) {
  if (!shared_) {
    uint64_t step = std::min<uint64_t>(max_ns, 5000000ull);
    timespec ts{time_t(step / 1000000000ull), long(step % 1000000000ull)};
    nanosleep(&ts, nullptr);
    return;
  }
  if (!page_writable_) {
    // A reader of another user cannot say that it sleeps: it looks again after a short while.
    uint64_t step = std::min<uint64_t>(max_ns, 20000000ull);
    timespec ts{time_t(step / 1000000000ull), long(step % 1000000000ull)};
    if (__atomic_load_n(&page_->seq, __ATOMIC_SEQ_CST) == seen) Futex(&page_->seq, FUTEX_WAIT, seen, &ts);
    return;
  }
  __atomic_add_fetch(&page_->sleepers, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&page_->seq, __ATOMIC_SEQ_CST) == seen) {
    timespec ts{time_t(max_ns / 1000000000ull), long(max_ns % 1000000000ull)};
    Futex(&page_->seq, FUTEX_WAIT, seen, &ts);
  }
  __atomic_sub_fetch(&page_->sleepers, 1, __ATOMIC_SEQ_CST);
}

LONG Hive::Arm(int64_t key, int64_t* seq) {
  LONG e = Begin();
  if (e != ERROR_SUCCESS) return e;
  *seq = MaxChangeSeq(&e);
  if (e == ERROR_SUCCESS && !KeyExists(key, &e) && e == ERROR_SUCCESS) e = ERROR_KEY_DELETED;
  Rollback();
  return e;
}

int64_t Hive::MaxChangeSeq(LONG* error) {
  sqlite3_stmt* s = Stmt("SELECT coalesce(max(seq), 0) FROM changes");
  int rc = sqlite3_step(s);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_reset(s);
  *error = rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(rc);
  return v;
}

LONG Hive::ChangesSince(int64_t after, std::vector<Change>* out, bool* gap) {
  out->clear();
  *gap = false;
  sqlite3_stmt* s = Stmt("SELECT seq, key, kind, path FROM changes WHERE seq > ?1 ORDER BY seq");
  sqlite3_bind_int64(s, 1, after);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Change c;
    c.seq = sqlite3_column_int64(s, 0);
    c.key = sqlite3_column_int64(s, 1);
    c.kind = sqlite3_column_int(s, 2);
    c.path = FromUtf16Blob(sqlite3_column_blob(s, 3), size_t(sqlite3_column_bytes(s, 3)));
    out->push_back(std::move(c));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  if (!out->empty() && out->front().seq > after + 1) *gap = true;
  return ERROR_SUCCESS;
}

bool Hive::KeyExists(int64_t id, LONG* error) {
  sqlite3_stmt* s = Stmt("SELECT 1 FROM keys WHERE id=?1");
  sqlite3_bind_int64(s, 1, id);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  *error = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? ERROR_SUCCESS : ErrorFromSqlite(rc);
  return rc == SQLITE_ROW;
}

int64_t Hive::Child(int64_t parent, const std::string& fold, bool* is_volatile, LONG* error) {
  sqlite3_stmt* s = Stmt("SELECT id, volatile FROM keys WHERE parent=?1 AND fold=?2");
  sqlite3_bind_int64(s, 1, parent);
  sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  int64_t id = 0;
  if (rc == SQLITE_ROW) {
    id = sqlite3_column_int64(s, 0);
    if (is_volatile) *is_volatile = sqlite3_column_int(s, 1) != 0;
  }
  sqlite3_reset(s);
  *error = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? ERROR_SUCCESS : ErrorFromSqlite(rc);
  return id;
}

LONG Hive::CreateChild(int64_t parent, const std::u16string& parent_path, std::u16string_view name,
                       const std::u16string* cls, bool is_volatile, int64_t* id) {
  std::string fold = FoldBlob(name);
  LONG e;
  bool vol = false;
  *id = Child(parent, fold, &vol, &e);
  if (e != ERROR_SUCCESS || *id) return e;
  int64_t now = NowFileTime();
  sqlite3_stmt* s = Stmt("INSERT INTO keys(parent, fold, name, class, volatile, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  std::string nm = Utf16Blob(name);
  std::string cl = cls ? Utf16Blob(*cls) : std::string();
  sqlite3_bind_int64(s, 1, parent);
  sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
  sqlite3_bind_blob(s, 3, nm.data(), int(nm.size()), SQLITE_STATIC);
  if (cls) sqlite3_bind_blob(s, 4, cl.data(), int(cl.size()), SQLITE_STATIC);
  sqlite3_bind_int(s, 5, is_volatile ? 1 : 0);
  sqlite3_bind_int64(s, 6, now);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  *id = sqlite3_last_insert_rowid(db);
  s = Stmt("UPDATE keys SET written=?2 WHERE id=?1");
  sqlite3_bind_int64(s, 1, parent);
  sqlite3_bind_int64(s, 2, now);
  rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  return LogChange(parent, kChangeName, parent_path);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous notifications: one watcher thread per hive wakes on every commit of the root,
// reads the new change records once and sets the events of the watches they satisfy.

namespace {

int MatchWatch(int64_t key, const std::u16string& path, bool subtree, DWORD filter, const Change& c) {
  if (c.kind == kChangeDeleted && c.key == key) return 2;
  bool self = c.key == key;
  bool below = subtree && !path.empty() && c.path.size() > path.size() && c.path[path.size()] == u'\\' &&
               c.path.compare(0, path.size(), path) == 0;
  if (!self && !below) return 0;
  if ((c.kind & (kChangeName | kChangeLastSet)) & filter) return 1;
  return 0;
}

}  // namespace

int MatchChange(int64_t key, const std::u16string& path, bool subtree, DWORD filter, const Change& c) {
  return MatchWatch(key, path, subtree, filter, c);
}

void Hive::AddWatch(AsyncWatch w) {
  {
    // Counted in by the caller before arming; counted out when it fires or is closed.
    std::lock_guard<std::mutex> lock(watch_mu_);
    watches_.push_back(std::move(w));
    if (!watcher_.joinable()) watcher_ = std::thread([this] { WatcherLoop(); });
  }
  watch_cv_.notify_all();
}

void Hive::CloseWatches(const KeyObject* owner) {
  if (!owner) return;
  std::vector<HandlePtr> fire;
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    for (size_t i = 0; i < watches_.size();) {
      if (watches_[i].owner == owner) {
        fire.push_back(std::move(watches_[i].event));
        watches_.erase(watches_.begin() + long(i));
        CountWatcher(-1);
      } else {
        ++i;
      }
    }
  }
  for (auto& ev : fire)
    if (ev) ArenaSetEvent(ev->ArenaSlot());
}

void Hive::WatcherLoop() {
  std::vector<Change> changes;
  for (;;) {
    uint32_t seen;
    int64_t from = INT64_MAX;
    {
      std::unique_lock<std::mutex> lock(watch_mu_);
      watch_cv_.wait(lock, [&] { return stop_ || !watches_.empty(); });
      if (stop_) return;
      seen = WakeSeq();
      for (const auto& w : watches_) from = std::min(from, w.last_seq);
    }
    bool gap = false;
    LONG e;
    {
      std::lock_guard<std::mutex> lock(mu);
      e = ChangesSince(from, &changes, &gap);
    }
    std::vector<HandlePtr> fire;
    bool again = false;
    if (e == ERROR_SUCCESS) {
      std::lock_guard<std::mutex> lock(watch_mu_);
      int64_t upto = changes.empty() ? from : changes.back().seq;
      for (size_t i = 0; i < watches_.size();) {
        AsyncWatch& w = watches_[i];
        if (w.last_seq < from) {  // armed after this round read its start: next round
          again = true;
          ++i;
          continue;
        }
        // Records this watch needed were pruned: report a change rather than miss one.
        bool hit = gap && changes.front().seq > w.last_seq + 1;
        for (const Change& c : changes)
          if (c.seq > w.last_seq && MatchWatch(w.key_id, w.path, w.subtree, w.filter, c)) hit = true;
        w.last_seq = std::max(w.last_seq, upto);
        if (hit) {
          fire.push_back(std::move(w.event));
          watches_.erase(watches_.begin() + long(i));
          CountWatcher(-1);
        } else {
          ++i;
        }
      }
    }
    for (auto& ev : fire)
      if (ev) ArenaSetEvent(ev->ArenaSlot());
    if (again) continue;
    // A failed read (locked or damaged file) is retried at the next wake or after a while.
    SleepOnWake(seen, e == ERROR_SUCCESS ? 1000000000ull : 20000000ull);
  }
}

void KeyObject::OnHandleClosed() {
  closed.store(true);
  if (!hive) return;
  hive->CloseWatches(this);
  if (sync_waiters.load() > 0) hive->Wake();
}

}  // namespace w32::reg
