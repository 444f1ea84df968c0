// DOS attributes of host files (mode bits and user.DOSATTRIB), FILETIME conversion, and share
// modes recorded as open-file-description locks on marker bytes at the end of the offset range.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "files_internal.h"
#include "win32/file.h"
#include "win32/internal/root.h"

namespace w32::files {
namespace {

constexpr const char* kXattr = "user.DOSATTRIB";
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDiff = 116444736000000000LL;

bool ReadXattr(const std::string& path, DWORD* value) {
  char buf[64];
  ssize_t n = getxattr(path.c_str(), kXattr, buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  char* end = nullptr;
  unsigned long v = strtoul(buf, &end, 16);
  if (end == buf) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

}  // namespace

FILETIME ToFileTime(const struct timespec& ts) {
  int64_t t = static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpochDiff;
  if (t < 0) t = 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

struct timespec FromFileTime(const FILETIME& ft) {
  int64_t t = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochDiff;
  struct timespec ts;
  ts.tv_sec = t / 10000000LL;
  ts.tv_nsec = (t % 10000000LL) * 100;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    ts.tv_sec -= 1;
  }
  return ts;
}

bool IsReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

DWORD HostAttributes(const std::string& path, const struct stat& st) {
  DWORD kept = 0;
  bool has = ReadXattr(path, &kept);
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) {
    a = FILE_ATTRIBUTE_DIRECTORY;
    if (has) a |= kept & (kKeptAttributes | FILE_ATTRIBUTE_READONLY);
  } else {
    a = has ? (kept & kKeptAttributes) : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
    if (!S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
  }
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool SetHostAttributes(const std::string& path, const struct stat& st, DWORD attrs, DWORD* error) {
  bool dir = S_ISDIR(st.st_mode);
  DWORD kept = attrs & (kKeptAttributes | (dir ? FILE_ATTRIBUTE_READONLY : 0));
  // Store the kept bits first, so that a refusal changes nothing.
  DWORD current = 0;
  bool had = ReadXattr(path, &current);
  DWORD default_kept = dir ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  if (had || kept != default_kept) {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "0x%X", kept);
    if (setxattr(path.c_str(), kXattr, buf, n, 0) != 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) {
        // No user attributes here: only READONLY and ARCHIVE are representable.
        if (kept != default_kept) {
          *error = ERROR_NOT_SUPPORTED;
          return false;
        }
      } else {
        *error = Win32ErrorFromErrno(errno);
        return false;
      }
    }
  }
  if (!dir) {
    mode_t mode = st.st_mode & 07777;
    mode_t want = mode;
    if (attrs & FILE_ATTRIBUTE_READONLY) {
      want = mode & ~static_cast<mode_t>(0222);
    } else if (IsReadOnly(st)) {
      mode_t mask = umask(0);
      umask(mask);
      want = mode | (0222 & ~mask) | 0200;
    }
    if (want != mode && chmod(path.c_str(), want) != 0) {
      *error = Win32ErrorFromErrno(errno);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Share modes. What the opens of a file in this process have and deny is counted in a table of
// the process (by device and inode); for each marker byte of the file with a non-zero count,
// one descriptor of the process's own (a reading open of the file kept while any handle of the
// process has it open) holds a read lock (F_OFD_SETLK) on that byte, one per access had and one
// per access denied. A new open conflicts when a marker it would hold is opposed by the
// process's own count or by a lock of another process, which F_OFD_GETLK on the process's
// descriptor reports (a description's own locks never conflict with it). So the kernel's lock
// list of a file holds at most six locks per process however often it is opened, and an open
// costs the same at the first handle as at the ten-thousandth. Open file description locks
// vanish when the process dies. The check and the recording run under a gate (a flock of the
// root) so two opens cannot pass the check at the same time.

namespace {

constexpr off_t kMarkerBase = LLONG_MAX - 64;
enum Marker { kHasRead = 0, kHasWrite, kHasDelete, kDenyRead, kDenyWrite, kDenyDelete, kMarkers };

bool Held(int fd, Marker m) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + m;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool Lock(int fd, Marker m, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + m;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

uint8_t Bits(const ShareSet& s) {
  const bool want[kMarkers] = {s.read, s.write, s.del, s.deny_read, s.deny_write, s.deny_del};
  uint8_t b = 0;
  for (int m = 0; m < kMarkers; ++m)
    if (want[m]) b |= static_cast<uint8_t>(1u << m);
  return b;
}

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct FileKeyHash {
  size_t operator()(const FileKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(k.dev));
  }
};
struct Opens {
  int fd = -1;               // the process's descriptor that holds the locks
  uint32_t count[kMarkers] = {};
  uint32_t handles = 0;
};

std::mutex g_table_mutex;
std::unordered_map<FileKey, Opens, FileKeyHash>* g_table = nullptr;  // guarded; never freed

bool KeyOf(int fd, FileKey* key) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  key->dev = st.st_dev;
  key->ino = st.st_ino;
  return true;
}

std::mutex g_gate_mutex;
int g_gate_fd = -1;
std::string* g_gate_root = nullptr;
// Until when (monotonic ns) the gate is only tried, not waited on: set when a wait ran out,
// so a lock another user keeps costs one bounded wait, not one per open.
int64_t g_gate_stalled_until = 0;

}  // namespace

ShareSet MakeShareSet(DWORD access, DWORD share) {
  if (access & GENERIC_ALL) access |= FILE_ALL_ACCESS;
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
  ShareSet s;
  s.read = access & (FILE_READ_DATA | FILE_EXECUTE);
  s.write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  s.del = access & DELETE;
  if (!s.Empty()) {
    s.deny_read = !(share & FILE_SHARE_READ);
    s.deny_write = !(share & FILE_SHARE_WRITE);
    s.deny_del = !(share & FILE_SHARE_DELETE);
  }
  return s;
}

// The gate file is opened read-only (flock needs no more), never through a link, and only when
// it is a regular file. Anyone who can open it can hold its lock, so the lock is waited on for
// a bounded time only: past that the open goes on ungated (its check and recording are then
// not serialised with other processes' opens) rather than stall behind another user, and for
// a minute afterwards opens only try the gate, so a holder that keeps it delays one open, not
// every open.
ShareGate::ShareGate() {
  g_gate_mutex.lock();
  const std::string& root = RootDir();
  if (!g_gate_root || *g_gate_root != root) {
    if (g_gate_fd >= 0) close(g_gate_fd);
    std::string path = RuntimeDir() + "/share.lock";
    g_gate_fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (g_gate_fd >= 0 && (fstat(g_gate_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(g_gate_fd);
      g_gate_fd = -1;
    }
    if (!g_gate_root) g_gate_root = new std::string(root);
    else *g_gate_root = root;
    g_gate_stalled_until = 0;  // another root's gate
  }
  fd_ = -1;
  if (g_gate_fd < 0) return;
  constexpr int kWaitMs = 2000;  // real time: far beyond any check of a well-behaved peer
  // After a wait that ran out, opens for this long only try the gate once.
  constexpr int64_t kStalledNs = 60LL * 1000000000LL;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int64_t start_ns = int64_t(start.tv_sec) * 1000000000LL + start.tv_nsec;
  const bool stalled = start_ns < g_gate_stalled_until;
  for (int round = 0;; ++round) {
    if (flock(g_gate_fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = g_gate_fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (stalled) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= kWaitMs) {
      g_gate_stalled_until = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec + kStalledNs;
      return;
    }
    struct timespec pause = {0, round < 10 ? 50000L : 1000000L};
    nanosleep(&pause, nullptr);
  }
}

ShareGate::~ShareGate() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
  g_gate_mutex.unlock();
}

bool CheckShare(int fd, const ShareSet& s) {
  if (s.Empty()) return true;
  FileKey key;
  if (!KeyOf(fd, &key)) return true;
  const bool need[kMarkers] = {s.deny_read, s.deny_write, s.deny_del, s.read, s.write, s.del};
  // need[m]: this open conflicts with anyone holding marker m.
  std::lock_guard<std::mutex> lock(g_table_mutex);
  const Opens* mine = nullptr;
  if (g_table) {
    auto it = g_table->find(key);
    if (it != g_table->end()) mine = &it->second;
  }
  int probe = mine ? mine->fd : fd;
  for (int m = 0; m < kMarkers; ++m) {
    if (!need[m]) continue;
    if ((mine && mine->count[m]) || Held(probe, static_cast<Marker>(m))) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  return true;
}

bool RecordShare(int fd, const ShareSet& s, ShareToken* token) {
  *token = ShareToken{};
  if (s.Empty()) return true;
  FileKey key;
  if (!KeyOf(fd, &key)) return false;
  try {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (!g_table) g_table = new std::unordered_map<FileKey, Opens, FileKeyHash>();
    Opens& o = (*g_table)[key];
    if (o.fd < 0) {
      // A reading description of its own (read locks need one), else one shared with fd.
      o.fd = open(FdPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (o.fd >= 0 && (fstat(o.fd, &st) != 0 || st.st_dev != key.dev || st.st_ino != key.ino)) {
        close(o.fd);
        o.fd = -1;
      }
      if (o.fd < 0) o.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (o.fd < 0) {
        g_table->erase(key);
        return false;
      }
    }
    uint8_t bits = Bits(s);
    bool ok = true;
    for (int m = 0; m < kMarkers; ++m)
      if (bits & (1u << m) && o.count[m]++ == 0 && !Lock(o.fd, static_cast<Marker>(m), F_RDLCK)) ok = false;
    ++o.handles;
    token->dev = key.dev;
    token->ino = key.ino;
    token->bits = bits;
    token->recorded = true;
    return ok;
  } catch (...) {
    return false;
  }
}

void ReleaseShare(ShareToken* token) {
  if (!token->recorded) return;
  token->recorded = false;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (!g_table) return;
  auto it = g_table->find(FileKey{static_cast<dev_t>(token->dev), static_cast<ino_t>(token->ino)});
  if (it == g_table->end()) return;
  Opens& o = it->second;
  for (int m = 0; m < kMarkers; ++m)
    if (token->bits & (1u << m) && o.count[m] && --o.count[m] == 0) Lock(o.fd, static_cast<Marker>(m), F_UNLCK);
  if (o.handles && --o.handles == 0) {
    close(o.fd);
    g_table->erase(it);
  }
}

bool MayDelete(int object, DWORD* error) {
  int fd = open(FdPath(object).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  bool ok = !Held(fd, kDenyDelete);
  close(fd);
  if (!ok) *error = ERROR_SHARING_VIOLATION;
  return ok;
}

}  // namespace w32::files
