// Scans and their actions: file scans with pass, rename, move, clean (with backup) and delete
// and the real outcome of each attempt; boot-sector and partition scans and the boot clean from
// the drives' images; the notification packets; the folder search; the encrypted form.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "archive/deep_scan.h"
#include "filter_internal.h"
#include "qcrypt.h"
#include "win32/drive.h"
#include "win32/hostname.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/text.h"

namespace orvik::filter {
namespace {

std::u16string FolderOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}
std::u16string NameOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}
std::u16string Join(std::u16string folder, const std::u16string& name) {
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder + u"\\" + name;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder the actions may write into: it exists, is a folder and is not read-only (neither
// the read-only attribute nor a mode without write bits, which root would otherwise ignore).
DWORD CheckWritableFolder(const std::u16string& folder) {
  DWORD a = GetFileAttributesW(folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  if (a & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  struct stat st;
  std::string host = HostPath(folder);
  if (host.empty() || ::stat(host.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
  if ((st.st_mode & 0222) == 0) return ERROR_ACCESS_DENIED;
  return 0;
}

// A name in the folder that is not taken: the name, else "name.1" ... "name.999".
bool FreeName(const std::u16string& folder, const std::u16string& name, std::u16string* out) {
  std::u16string candidate = Join(folder, name);
  for (int i = 1; Exists(candidate); ++i) {
    if (i > 999) return false;
    candidate = Join(folder, name + u"." + Wide(std::to_string(i)));
  }
  *out = candidate;
  return true;
}

// What a file the actions move, rename, clean or back up keeps: its owner, group, mode, times
// and extended attributes (the DOS attributes among them). The service acts as root, so a file
// it rewrites or copies would otherwise become root's and be taken from its owner.
struct FileMeta {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
  struct timespec atime{}, mtime{};
  std::vector<std::pair<std::string, std::string>> xattrs;
};

FileMeta MetaOf(int fd, const struct stat& st) {
  FileMeta m;
  m.known = true;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mode = st.st_mode & 07777;
  m.atime = st.st_atim;
  m.mtime = st.st_mtim;
  std::vector<char> names(4096);
  ssize_t n;
  while ((n = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE && names.size() < (1u << 20))
    names.resize(names.size() * 4);
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string name(names.data() + at);
    at += ssize_t(name.size()) + 1;
    if (name.empty()) continue;
    std::string value(256, '\0');
    ssize_t k;
    while ((k = ::fgetxattr(fd, name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE &&
           value.size() < (1u << 20))
      value.resize(value.size() * 4);
    if (k >= 0) m.xattrs.emplace_back(name, value.substr(0, size_t(k)));
  }
  return m;
}

// A file in a folder the actions keep infected files in (quarantine, backup) is its owner's
// to nobody: its mode keeps only the owner's read and write, and no access list of its own
// (which could name other users) goes with it.
bool IsAccessList(const std::string& xattr) { return xattr.rfind("system.posix_acl_", 0) == 0; }

// Gives the open file the owner, group, extended attributes, mode and times of meta (as far as
// this process may; each step is tried on its own). The owner goes first (a change of owner
// clears set-id bits and file capabilities), the mode after the attributes (an access list
// sets the group bits), the times last.
void ApplyMeta(int fd, const FileMeta& m, bool kept) {
  if (!m.known) return;
  if (::fchown(fd, m.uid, m.gid) != 0) {
    // Not root: the file stays this process's; the rest still applies.
  }
  for (const auto& [name, value] : m.xattrs) {
    if (kept && IsAccessList(name)) continue;
    ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
  }
  if (kept) {
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) ::fremovexattr(fd, acl);
    // The mode the file had, for a restore (the quarantine tool): in the trusted namespace,
    // which only root reads and writes, else (the service not root) in the user namespace.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%o", unsigned(m.mode & 07777));
    if (::fsetxattr(fd, qcrypt::kModeXattr, text, size_t(n), 0) != 0)
      ::fsetxattr(fd, qcrypt::kModeXattrUser, text, size_t(n), 0);
  }
  ::fchmod(fd, kept ? (m.mode & 0600) : m.mode);
  const struct timespec times[2] = {m.atime, m.mtime};
  ::futimens(fd, times);
}

// A folder infected files are kept in is made one that only its owner may enter — when the
// service owns it, nobody else may write in it (so no other user keeps files there that this
// would lock away) and it holds no folders (a quarantine or backup folder holds files).
void GuardFolder(const std::u16string& folder) {
  std::string host = HostPath(folder);
  if (host.empty()) return;
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0022) || !(st.st_mode & 0077)) {
    ::close(fd);
    return;
  }
  bool folders = false;
  if (DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat es;
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(es.st_mode))) {
        folders = true;
        break;
      }
    }
    ::closedir(d);
  }
  if (!folders) ::fchmod(fd, st.st_mode & 07700);
  ::close(fd);
}

// The host folders the settings name for infected files (every context's move, second move
// and backup folders), as real paths. A drive's own folder (or "/") is never one: that would
// take every file of the drive out of the actions.
std::vector<std::string> KeptFolders() {
  std::vector<std::u16string> named;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [id, c] : s.contexts)
      for (const std::u16string* f : {&c->movePath, &c->secondMovePath, &c->backupPath})
        if (!f->empty() && std::find(named.begin(), named.end(), *f) == named.end()) named.push_back(*f);
  }
  std::vector<std::string> out;
  for (const std::u16string& f : named) {
    w32::ResolvedPath r;
    DWORD e = 0;
    if (!w32::ResolveWindowsPathEx(f.c_str(), &r, &e) || !r.exists || !r.is_dir || r.leaf.empty() || !r.self.Valid())
      continue;
    char link[64], real[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", r.self.Get());
    const ssize_t n = ::readlink(link, real, sizeof real - 1);
    if (n <= 1) continue;
    real[n] = 0;
    out.emplace_back(real);
  }
  return out;
}

// Whether the open file lies in one of the kept folders (or below).
bool InKeptFolder(int fd) {
  char link[64], real[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, real, sizeof real - 1);
  if (n <= 0) return false;
  real[n] = 0;
  const std::string file(real);
  for (const std::string& f : KeptFolders())
    if (file.size() > f.size() + 1 && file.compare(0, f.size(), f) == 0 && file[f.size()] == '/') return true;
  return false;
}

// The metadata of a file named by its Windows path, read beneath its resolved folder.
FileMeta MetaOfPath(const std::u16string& path) {
  w32::ResolvedPath r;
  DWORD e = 0;
  FileMeta m;
  if (!w32::ResolveWindowsPathEx(path.c_str(), &r, &e) || !r.exists || !r.dir.Valid() || r.leaf.empty()) return m;
  int fd = ::openat(r.dir.Get(), r.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return m;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) m = MetaOf(fd, st);
  ::close(fd);
  return m;
}

// Applies meta to the file a Windows path names now (opened beneath its folder, never through
// a link).
void ApplyMetaToPath(const std::u16string& path, const FileMeta& m, bool kept) {
  if (!m.known) return;
  w32::ResolvedPath r;
  DWORD e = 0;
  if (!w32::ResolveWindowsPathEx(path.c_str(), &r, &e) || !r.exists || !r.dir.Valid() || r.leaf.empty()) return;
  int fd = ::openat(r.dir.Get(), r.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ApplyMeta(fd, m, kept);
  ::close(fd);
}

struct Attempt {
  bool ok = false;
  DWORD error = 0;
  std::u16string newPath;
};

Attempt Move(const std::u16string& path, const std::u16string& folder) {
  Attempt a;
  if (folder.empty()) {
    a.error = ERROR_PATH_NOT_FOUND;
    return a;
  }
  if ((a.error = CheckWritableFolder(folder)) != 0) return a;
  std::u16string target;
  if (!FreeName(folder, NameOf(path), &target)) {
    a.error = ERROR_FILE_EXISTS;
    return a;
  }
  // A move to another drive copies the file: what it keeps is given back to the copy.
  const FileMeta meta = MetaOfPath(path);
  if (!MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    a.error = GetLastError();
    return a;
  }
  ApplyMetaToPath(target, meta, true);
  GuardFolder(folder);
  a.ok = true;
  a.newPath = target;
  return a;
}

Attempt Rename(const std::u16string& path, const std::u16string& extension) {
  Attempt a;
  std::u16string folder = FolderOf(path), name = NameOf(path);
  if ((a.error = CheckWritableFolder(folder)) != 0) return a;
  size_t dot = name.rfind(u'.');
  std::u16string renamed = (dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot)) + extension;
  std::u16string target;
  if (!FreeName(folder, renamed, &target)) {
    a.error = ERROR_FILE_EXISTS;
    return a;
  }
  if (!MoveFileExW(path.c_str(), target.c_str(), 0)) {
    a.error = GetLastError();
    return a;
  }
  a.ok = true;
  a.newPath = target;
  return a;
}

Attempt Delete(const std::u16string& path) {
  Attempt a;
  if ((a.error = CheckWritableFolder(FolderOf(path))) != 0) return a;
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(path.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (!DeleteFileW(path.c_str())) {
    a.error = GetLastError();
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(path.c_str(), attrs);
    return a;
  }
  a.ok = true;
  return a;
}

// The clean reads and replaces files that other users may write beside, as root: both go
// through the layer's resolution, which hands back a descriptor of the folder that holds the
// file (beneath the drive's folder, never through a link), and work relative to it, so that no
// folder swapped for a link can send the cleaned bytes or the rename outside the drive.
bool ResolveBeneath(const std::u16string& path, w32::ResolvedPath* where, int* err) {
  DWORD e = 0;
  if (!w32::ResolveWindowsPathEx(path.c_str(), where, &e) || !where->dir.Valid() || where->leaf.empty()) {
    *err = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == 0 ? ENOENT : EACCES;
    return false;
  }
  return true;
}

bool ReadWhole(const std::u16string& path, std::vector<uint8_t>* out, FileMeta* meta, int* err) {
  w32::ResolvedPath where;
  if (!ResolveBeneath(path, &where, err)) return false;
  int fd = ::openat(where.dir.Get(), where.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > engine::kMaxCleanSize) {
    *err = errno ? errno : (S_ISREG(st.st_mode) ? EFBIG : EINVAL);
    ::close(fd);
    return false;
  }
  *meta = MetaOf(fd, st);
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t k = ::read(fd, out->data() + got, out->size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

// Writes data under the file's name through a temporary file beside it; the new file gets
// what meta says the old one had (kept: the narrowed form of a kept folder, see ApplyMeta).
bool WriteReplacing(const std::u16string& path, const std::vector<uint8_t>& data, const FileMeta& meta, bool kept,
                    int* err) {
  w32::ResolvedPath where;
  if (!ResolveBeneath(path, &where, err)) return false;
  const int dir = where.dir.Get();
  std::string tmp = where.leaf + ".qxclean" + std::to_string(::getpid());
  // Only this process may open it until it has its owner's mode.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(dir, tmp.c_str(), 0);  // a leftover of an earlier run of this process id
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    *err = errno;
    return false;
  }
  size_t at = 0;
  bool ok = true;
  while (ok && at < data.size()) {
    ssize_t k = ::write(fd, data.data() + at, data.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) ok = false;
    else at += size_t(k);
  }
  if (ok) ApplyMeta(fd, meta, kept);
  if (ok && ::fsync(fd) != 0) ok = false;
  *err = errno;
  ::close(fd);
  if (ok && ::renameat(dir, tmp.c_str(), dir, where.leaf.c_str()) != 0) ok = false, *err = errno;
  if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
  return ok;
}

// Clean: the cleaned content replaces the file under its name; with the backup flag the
// original goes first into the backup folder (in encrypted form with the backup-encode flag).
Attempt Clean(const ContextSettings& c, const engine::Database& db, const ptn::Signature& sig,
              const std::u16string& path, const engine::ScanOptions& options) {
  Attempt a;
  if (!sig.cleanable) {
    a.error = ERROR_NOT_SUPPORTED;
    return a;
  }
  if ((a.error = CheckWritableFolder(FolderOf(path))) != 0) return a;
  std::vector<uint8_t> content;
  FileMeta meta;
  int err = 0;
  if (!ReadWhole(path, &content, &meta, &err)) {
    a.error = Win32Error(err);
    return a;
  }
  std::vector<uint8_t> original = content;
  if (!engine::CleanContent(db, &content, ptn::Target::File, options)) {
    a.error = ERROR_NOT_SUPPORTED;
    return a;
  }
  if (c.Flag(IOT_FN_SET_BACKUP_FLAG)) {
    if (c.backupPath.empty()) {
      a.error = ERROR_PATH_NOT_FOUND;
      return a;
    }
    if ((a.error = CheckWritableFolder(c.backupPath)) != 0) return a;
    std::u16string backup;
    if (!FreeName(c.backupPath, NameOf(path), &backup)) {
      a.error = ERROR_FILE_EXISTS;
      return a;
    }
    std::string backupHost = HostPath(backup);
    if (backupHost.empty() || !WriteReplacing(backup, original, meta, true, &err)) {
      a.error = Win32Error(err);
      return a;
    }
    if (c.Flag(IOT_FN_SET_BACKUP_ENCODE_FLAG)) {
      if (!qcrypt::Encrypt(backupHost, backupHost, &err)) {
        ::unlink(backupHost.c_str());
        a.error = Win32Error(err);
        return a;
      }
      ApplyMetaToPath(backup, meta, true);  // the encrypted form is written anew
    }
    GuardFolder(c.backupPath);
  }
  if (!WriteReplacing(path, content, meta, false, &err)) {
    a.error = Win32Error(err);
    return a;
  }
  a.ok = true;
  return a;
}

Attempt RunAction(LONG action, bool second, const ContextSettings& c, const engine::Database& db,
                  const ptn::Signature& sig, const std::u16string& path, const engine::ScanOptions& o) {
  switch (action) {
    case IOT_ACTION_RENAME:
      return Rename(path, second ? c.secondRenameExtension : c.renameExtension);
    case IOT_ACTION_MOVE:
      return Move(path, second && !c.secondMovePath.empty() ? c.secondMovePath : c.movePath);
    case IOT_ACTION_CLEAN:
      return Clean(c, db, sig, path, o);
    case IOT_ACTION_DELETE:
      return Delete(path);
    default: {  // pass and the further action leave the file
      Attempt a;
      a.ok = true;
      return a;
    }
  }
}

engine::ScanOptions OptionsOf(const ContextSettings& c) {
  engine::ScanOptions o;
  o.spyware = c.Flag(IOT_FN_SET_SPYWARE_FLAG);
  o.excludedSpyware = c.excludedSpyware;
  return o;
}

// Appends a NUL-terminated text to the string area; returns its offset (0 for none but the
// first). Texts are cut so that the packet keeps to the fetch buffer.
struct PacketWriter {
  std::vector<BYTE> bytes;
  size_t Add(const std::u16string& text, size_t maxChars) {
    size_t offset = (bytes.size() - IOT_PACKET_STRING_AREA) / sizeof(WCHAR);
    size_t n = std::min(text.size(), maxChars);
    const BYTE* p = reinterpret_cast<const BYTE*>(text.data());
    bytes.insert(bytes.end(), p, p + n * sizeof(WCHAR));
    bytes.push_back(0);
    bytes.push_back(0);
    return offset;
  }
  size_t Room() const {
    return bytes.size() >= IOT_PACKET_BUFFER_SIZE ? 0 : (IOT_PACKET_BUFFER_SIZE - bytes.size()) / sizeof(WCHAR);
  }
};

constexpr size_t kSpareBuffers = 256;

}  // namespace

void GuardKeptFolder(const std::u16string& folder) { GuardFolder(folder); }

std::vector<BYTE> TakePacketBuffer() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.packetMu);
  if (s.spareBuffers.empty()) return {};
  std::vector<BYTE> b = std::move(s.spareBuffers.back());
  s.spareBuffers.pop_back();
  return b;
}

void RecyclePacketBuffer(std::vector<BYTE> buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > IOT_PACKET_BUFFER_SIZE + 16) return;
  buffer.clear();
  State& s = S();
  std::lock_guard<std::mutex> lock(s.packetMu);
  if (s.spareBuffers.size() < kSpareBuffers) s.spareBuffers.push_back(std::move(buffer));
}

namespace {

// Queues a packet; a detection (urgent) or a backlog ends the wait of a lingering fetch.
void Enqueue(std::vector<BYTE> packet, bool urgent) {
  State& s = S();
  size_t count;
  {
    std::lock_guard<std::mutex> lock(s.packetMu);
    s.packets.push_back(std::move(packet));
    count = s.packets.size();
    s.packetCount.store(count, std::memory_order_seq_cst);
  }
  ++s.counters.packetsQueued;
  if (urgent) s.urgentPackets.fetch_add(1, std::memory_order_seq_cst);
  if ((urgent || count >= kFetchBacklog) && s.lingering.load(std::memory_order_seq_cst)) WakeLingeringFetch();
}

// Folders recently resolved for scans: the Windows folder as given -> a descriptor of its host
// folder. Resolving a Windows path walks the drive store and every component on descriptors,
// which costs more than reading a small file; a scan of the next file of the same folder
// opens the name beneath the cached descriptor instead (exact name, not following a link)
// and falls back to the full resolution when that does not find the file or the name needs
// Windows' name rules. Only folders that resolved component by component (no link followed,
// the name given in its normal form) are kept, so a descriptor is exactly what resolution
// would give while no folder entry along the way changes: the drive store, the drive's
// folder and every folder from it down to the cached one are watched (inotify), and the
// events are read before every use, so a rename, removal or replacement along the way (or a
// new drive map) drops the cache before the next scan could use it. Entries also expire
// after a few seconds.
class FolderCache {
 public:
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  // The cached folder's descriptor, or null.
  std::shared_ptr<w32::HostFd> Find(const std::u16string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    if (map_.empty()) return nullptr;
    // The events are read unless they were read within the last kEventLag: a change along a
    // cached folder is seen by every scan that starts that long after it.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRead_ >= kEventLag) {
      ReadEventsLocked();
      lastRead_ = now;
    }
    auto it = map_.find(folder);
    if (it == map_.end()) return nullptr;
    if (it->second.generation != S().driveGeneration.load() || now - it->second.at > std::chrono::seconds(5)) {
      map_.erase(it);
      return nullptr;
    }
    return it->second.fd;
  }

  // Records the folder of a resolved file, when it qualifies (see above).
  void Put(const std::u16string& folder, const w32::ResolvedPath& r) {
    if (!r.drive || !r.dir.Valid() || r.leaf.empty()) return;
    // The normal form: the folder as given is the folder of the resolved Windows path.
    const size_t slash = r.windows.rfind(u'\\');
    if (slash == std::u16string::npos || r.windows.compare(0, slash, folder) != 0 || slash != folder.size()) return;
    if (folder.size() < 2 || folder[1] != u':') return;
    // Component by component: Windows names and host names pair up (matched case-insensitively).
    std::vector<std::u16string> win = Split(folder.substr(std::min<size_t>(folder.size(), 3)), u'\\');
    const std::string hostFolder = r.host.substr(0, r.host.rfind('/'));
    if (hostFolder.compare(0, r.drive_root.size(), r.drive_root) != 0) return;
    std::vector<std::string> host;
    for (const std::u16string& h : Split(w32::HostNameToWindows(hostFolder.substr(r.drive_root.size())), u'/'))
      host.push_back(w32::WindowsNameToHost(h));
    if (win.size() != host.size()) return;
    for (size_t i = 0; i < win.size(); ++i)
      if (!SameName(win[i], w32::HostNameToWindows(host[i]))) return;
    auto fd = std::make_shared<w32::HostFd>(::fcntl(r.dir.Get(), F_DUPFD_CLOEXEC, 0));
    if (!fd->Valid()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (inotify_ >= 0 && watches_.size() >= 8192) {
      // Watches of folders long dropped: start again with none.
      ::close(inotify_);
      inotify_ = -1;
      watches_.clear();
      map_.clear();
    }
    if (inotify_ < 0) {
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (inotify_ < 0) return;
    }
    ReadEventsLocked();
    const uint64_t before = events_;
    // The drive store (and the root, for the store's creation), the drive's folder and each
    // folder below it, each with the name of the next one.
    // (A root without a drive store has the default drive map.)
    const std::string store = w32::RootDir() + "/dosdevices";
    if (!WatchLocked(w32::RootDir(), u"dosdevices", false)) return;
    if (!WatchLocked(store, {}, true) && errno != ENOENT) return;
    std::string at = r.drive_root;
    for (size_t i = 0; i <= host.size(); ++i) {
      if (!WatchLocked(at, i < host.size() ? w32::HostNameToWindows(host[i]) : std::u16string(), false)) return;
      if (i < host.size()) at += "/" + host[i];
    }
    // The watched folder must be the one resolved: anything changed since is seen as an event.
    struct stat a, b;
    if (::fstat(fd->Get(), &a) != 0 || ::stat(at.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      return;
    ReadEventsLocked();
    if (events_ != before) return;
    if (map_.size() >= 4096) map_.clear();
    map_[folder] = Entry{std::move(fd), S().driveGeneration.load(), std::chrono::steady_clock::now()};
  }

 private:
  struct Entry {
    std::shared_ptr<w32::HostFd> fd;
    uint64_t generation;
    std::chrono::steady_clock::time_point at;
  };

  static std::vector<std::u16string> Split(const std::u16string& s, char16_t sep) {
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find(sep, i);
      if (j == std::u16string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  static std::u16string Folded(const std::u16string& s) {
    std::u16string f(s);
    for (char16_t& c : f) c = ToUpperW(c);
    return f;
  }
  static bool SameName(const std::u16string& a, const std::u16string& b) { return Folded(a) == Folded(b); }

  // Watches a folder: an event about the folder itself, or one naming `child` (any case) in
  // it, or any event at all in it (all), drops the cache.
  bool WatchLocked(const std::string& folder, const std::u16string& child, bool all) {
    const uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    int wd = inotify_add_watch(inotify_, folder.c_str(), kMask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) return false;
    Watch& w = watches_[wd];
    w.all = w.all || all;
    if (!child.empty()) w.names.insert(Folded(child));
    return true;
  }

  void ReadEventsLocked() {
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t len; (len = ::read(inotify_, buf, sizeof buf)) > 0;) {
      for (char* q = buf; q < buf + len;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(q);
        q += sizeof(struct inotify_event) + e->len;
        ++events_;
        bool drop = true;
        auto w = watches_.find(e->wd);
        if (!(e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT)) && w != watches_.end())
          drop = w->second.all || (e->len && w->second.names.count(Folded(w32::HostNameToWindows(e->name))) != 0);
        if ((e->mask & IN_IGNORED) && w != watches_.end()) watches_.erase(w);
        if (drop) map_.clear();
      }
    }
  }

  struct Watch {
    bool all = false;
    std::set<std::u16string> names;
  };
  static constexpr auto kEventLag = std::chrono::microseconds(50);
  std::mutex mu_;
  int inotify_ = -1;
  uint64_t events_ = 0;  // events read so far
  std::chrono::steady_clock::time_point lastRead_{};
  std::unordered_map<std::u16string, Entry> map_;
  std::unordered_map<int, Watch> watches_;
};
FolderCache g_folders;

// A final name the cache may open as it is: what Windows' name rules would leave unchanged.
bool PlainName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|')
      return false;
  return !w32::IsDosDeviceName(name, nullptr);
}

// The probe read of a file opened for a scan (see ScanFile), one buffer per scanning thread.
constexpr size_t kProbeBytes = 64u << 10;
std::vector<uint8_t>& ProbeBuffer() {
  thread_local std::vector<uint8_t> buffer(kProbeBytes);
  return buffer;
}

constexpr int kScanOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// Opens a file to scan by its Windows path beneath its resolved folder, never by a host path
// string (not blocking: a FIFO or a device under a scanned name must not hold the scan); -1
// with errno.
int OpenForScan(const std::u16string& path) {
  const size_t slash = path.rfind(u'\\');
  const bool split = slash != std::u16string::npos && slash + 1 < path.size() && path.size() < MAX_PATH;
  if (split) {
    const std::u16string leaf = path.substr(slash + 1);
    if (PlainName(leaf)) {
      if (std::shared_ptr<w32::HostFd> dir = g_folders.Find(path.substr(0, slash))) {
        int fd = ::openat(dir->Get(), w32::WindowsNameToHost(leaf).c_str(), kScanOpenFlags);
        if (fd >= 0 || (errno != ENOENT && errno != ELOOP)) return fd;
      }
    }
  }
  w32::ResolvedPath r;
  DWORD error = 0;
  if (!w32::ResolveWindowsPathEx(path.c_str(), &r, &error)) {
    errno = error == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return -1;
  }
  if (!r.exists) {
    errno = ENOENT;
    return -1;
  }
  int fd = r.leaf.empty() ? ::openat(r.dir.Get(), ".", O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                          : ::openat(r.dir.Get(), r.leaf.c_str(), kScanOpenFlags);
  if (fd >= 0 && split) g_folders.Put(path.substr(0, slash), r);
  return fd;
}

}  // namespace

void QueuePacket(const FilePacket& fp) {
  std::shared_ptr<const ContextSettings> ctx = ContextOf(fp.context);
  PacketWriter w;
  w.bytes = TakePacketBuffer();
  // Room for every text at once, so that the packet is written without growing.
  size_t chars = fp.file.size() + fp.virus.size() + fp.extra.size() + 8 + IOT_MORE_TEXT_SLOTS;
  for (const auto& c : fp.containers) chars += c.size() + 1;
  for (const auto& t : fp.moreText) chars += t.size();
  w.bytes.reserve(std::min<size_t>(IOT_PACKET_STRING_AREA + chars * sizeof(WCHAR), IOT_PACKET_BUFFER_SIZE + 16));
  w.bytes.resize(IOT_PACKET_STRING_AREA);
  NotificationPacket head{};
  DetectionRecord& r = head.Record;
  r.dwKind = fp.kind;
  r.nResult = fp.result;
  r.hContext = fp.context;
  r.nContainerDepth = fp.depth;
  r.nFirstAction = fp.firstAction;
  r.bFirstActionOK = fp.firstOk ? 1 : 0;
  r.nSecondAction = fp.secondAction;
  r.bSecondActionOK = fp.secondOk ? 1 : 0;
  r.dwActionInfo = fp.actionInfo;
  if (ctx) {
    r.pfnCallback = ctx->callback;
    r.pUserValue = ctx->userValue;
  }
  // Budget: each text gets a share of what is left, the file name first (always offset 0).
  const size_t perText = 1024;
  w.Add(fp.file, std::min<size_t>(2048, w.Room() / 2));
  if (fp.result > 0 && !fp.virus.empty()) {
    r.pszVirusName = IotOffsetField(w.Add(fp.virus, std::min<size_t>(255, w.Room() / 4)));
    r.pszVirusExtra = IotOffsetField(w.Add(fp.extra.empty() ? fp.virus : fp.extra, std::min<size_t>(255, w.Room() / 4)));
  }
  for (size_t i = 0; i < fp.containers.size() && i < IOT_CONTAINER_SLOTS; ++i)
    r.apszContainer[i] = IotOffsetField(w.Add(fp.containers[i], std::min(perText, w.Room() / 8)));
  for (size_t i = 0; i < IOT_MORE_TEXT_SLOTS; ++i)
    if (!fp.moreText[i].empty()) r.apszMoreText[i] = IotOffsetField(w.Add(fp.moreText[i], std::min(perText, w.Room() / 8)));
  head.lStatus = 0;
  head.cbPacket = DWORD(w.bytes.size());
  std::memcpy(w.bytes.data(), &head, IOT_PACKET_STRING_AREA);
  Enqueue(std::move(w.bytes), fp.result > 0);
}

void QueueBootPacket(DWORD context, LONG result, DWORD drive, const std::string& virus) {
  std::shared_ptr<const ContextSettings> ctx = ContextOf(context);
  NotificationPacket head{};
  DetectionRecord& r = head.Record;
  r.dwKind = IOT_KIND_BOOT;
  r.nResult = result;
  r.hContext = context;
  r.BootResult.dwDrive = drive;
  std::strncpy(r.BootResult.szVirusName, virus.c_str(), sizeof r.BootResult.szVirusName - 1);
  if (ctx) {
    r.pfnCallback = ctx->callback;
    r.pUserValue = ctx->userValue;
  }
  head.cbPacket = IOT_PACKET_STRING_AREA + 2;
  std::vector<BYTE> bytes(head.cbPacket, 0);
  std::memcpy(bytes.data(), &head, IOT_PACKET_STRING_AREA);
  Enqueue(std::move(bytes), result > 0);
}

void WakeLingeringFetch() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.lingerMu);
    s.lingerWake = true;
  }
  s.lingerCv.notify_one();
}

void SignalNotification() {
  State& s = S();
  if (!s.signalPending.exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> lock(s.eventMu);
  if (s.notify) KeSetEvent(s.notify, 0, FALSE);
}

namespace {

// Win32 errors the compressed-layer problems are reported with (the layer declares no names
// for them): the file is corrupt, encrypted, of a method not read, or too large to open within
// the limits.
constexpr DWORD kErrorFileCorrupt = 1392, kErrorFileEncrypted = 6002, kErrorFileTooLarge = 223;

DWORD ProblemError(archive::Problem p) {
  switch (p) {
    case archive::Problem::Damaged: return kErrorFileCorrupt;
    case archive::Problem::Encrypted: return kErrorFileEncrypted;
    case archive::Problem::Unsupported: return ERROR_NOT_SUPPORTED;  // a method no reader expands
    default: return kErrorFileTooLarge;  // a limit
  }
}

// Names the compressed-layer walk reports, in their Windows form: the file on disk as the scan
// named it (containers[0], and the name of a problem of the whole file), an entry's name (bytes
// of the archive) in the layer's form of host names, so that no entry name holding CR LF, "\"
// or bytes that are not UTF-8 is shown as anything but itself.
std::u16string EntryName(const std::string& name, const std::string& outer, const std::u16string& path) {
  return name == outer ? path : w32::HostNameToWindows(name);
}
std::vector<std::u16string> ContainerNames(const std::vector<std::string>& v, const std::u16string& path) {
  std::vector<std::u16string> out;
  for (size_t i = 0; i < v.size(); ++i) out.push_back(i == 0 ? path : w32::HostNameToWindows(v[i]));
  return out;
}

// A problem packet is of kind 2, whose containers the channel does not pass on: its chain
// travels as one text instead, the containers from the file on disk inwards, each ended by
// "|" — a character no name in its Windows form holds (an entry's "|" is encoded), so the
// text splits back into exactly the names.
std::u16string ProblemChain(const std::vector<std::u16string>& containers) {
  std::u16string chain;
  for (const std::u16string& c : containers) chain += c + u'|';
  return chain;
}

}  // namespace

ScanOutcome ScanFile(DWORD context, int fd, const std::u16string& path, LONG action, bool reportClean) {
  State& s = S();
  ScanOutcome out;
  FilePacket fp;
  fp.context = context;
  fp.file = path;
  std::shared_ptr<const ContextSettings> ctx = ContextOf(context);
  engine::Engine* eng = GetEngine();
  if (!ctx || !eng) {
    out.result = -LONG(ERROR_INVALID_HANDLE);
    return out;
  }
  std::shared_ptr<const engine::Database> db = eng->Current();
  const engine::ScanOptions options = OptionsOf(*ctx);
  int own = -1;
  int err = 0;
  const bool given = fd >= 0;
  if (fd < 0) {
    if ((own = OpenForScan(path)) < 0) err = errno;
    fd = own;
  } else if (::lseek(fd, 0, SEEK_SET) != 0) {
    err = errno;
  }
  archive::DeepScanResult deep;
  const std::string outerName = Narrow(path);
  const archive::Limits limits = LimitsOf(*ctx);
  bool scanned = false;
  if (!err && own >= 0) {
    // A file opened here is read from its start into a probe buffer first. A read that gives
    // fewer bytes than asked and more than none has read a regular file to its end: FIFOs,
    // sockets and terminals refuse a positioned read (ESPIPE), folders any read (EISDIR), and
    // device nodes cannot be made by other users. Such a file (the common small one) is
    // scanned from the buffer without asking fstat, its layers (if its first bytes are a
    // container's) walked from the buffer too; everything else takes the way below.
    std::vector<uint8_t>& probe = ProbeBuffer();
    ssize_t k;
    do k = ::pread(fd, probe.data(), kProbeBytes, 0);
    while (k < 0 && errno == EINTR);
    if (k > 0 && size_t(k) < kProbeBytes) {
      deep = archive::ScanDeepMemory(db, probe.data(), size_t(k), Narrow(path), options, limits, {}, fd);
      err = deep.outer.error;
      scanned = true;
    }
  }
  struct stat st;
  // Only regular files have contents to scan; anything else (a FIFO, a device, a folder) is
  // reported as unreadable rather than read without end or passed as clean.
  if (!scanned && !err && ::fstat(fd, &st) != 0) err = errno;
  if (!scanned && !err && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (!scanned && !err) {
    deep = archive::ScanDeep(db, fd, outerName, options, limits);
    err = deep.outer.error;
  }
  // A file in a folder the settings keep infected files in (quarantine, backup) is what an
  // action left there: it is never acted on or reported again (no move, rename, clean, log
  // line or count); an infected one is still answered as infected (an open of it is refused).
  const bool kept = !err && deep.infected() && InKeptFolder(fd);
  if (own >= 0) ::close(own);
  ++s.counters.filesScanned;
  const engine::ScanResult& r = deep.outer;
  if (kept) {
    ++s.counters.keptLeftAlone;
    const ptn::Signature& sig = r.infected() ? *r.matches.front().sig : *deep.inner.front().result.matches.front().sig;
    out.result = 1;
    out.virus = Wide(sig.name);
    return out;
  }
  // Problems of the compressed layers, in the order met.
  for (const archive::ProblemReport& pr : deep.problems) {
    FilePacket pp;
    pp.kind = IOT_KIND_OTHER_FILE_EVENT;
    pp.context = context;
    pp.result = -LONG(ProblemError(pr.problem));
    pp.file = EntryName(pr.where.name, outerName, path);
    pp.containers = ContainerNames(pr.where.containers, path);
    pp.depth = pr.where.depth;
    pp.actionInfo = ProblemError(pr.problem);
    pp.moreText[1] = Wide(std::string(archive::ProblemName(pr.problem)) + ": " + pr.detail);
    pp.moreText[IOT_PROBLEM_CHAIN_TEXT] = ProblemChain(pp.containers);
    QueuePacket(pp);
  }
  if (err) {
    ++s.counters.errors;
    out.result = -LONG(Win32Error(err));
    fp.result = out.result;
    fp.actionInfo = Win32Error(err);
  } else if (!deep.infected()) {
    out.result = 0;
  } else {
    ++s.counters.infected;
    // The signature that decides the actions: the file's own, else the first one inside.
    const ptn::Signature& sig = r.infected() ? *r.matches.front().sig : *deep.inner.front().result.matches.front().sig;
    LONG first = IOT_ACTION_PASS, second = IOT_ACTION_PASS;
    if (const ptn::VirusType* t = db->FindType(sig.type)) first = t->firstAction, second = t->secondAction;
    for (const auto& ta : ctx->typeActions)
      if (ta.type == sig.type) first = ta.first, second = ta.second;
    if (action != -1) first = action;
    // A detection inside a compressed file cannot be cut out of it: cleaning fails there and
    // the second action runs on the file on disk.
    // A file handed over open (real time) is acted on by its name only while that name still
    // leads to the file that was scanned: a user who swapped a folder of the path for a link
    // in the meantime must not make the service rename, move or delete another file.
    bool same = true;
    if (given) {
      struct stat now;
      std::string host = HostPath(path);
      same = !host.empty() && ::lstat(host.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    }
    Attempt a1 = !same ? Attempt{false, ERROR_FILE_NOT_FOUND, {}}
                 : first == IOT_ACTION_CLEAN && !r.infected() ? Attempt{false, ERROR_NOT_SUPPORTED, {}}
                                                              : RunAction(first, false, *ctx, *db, sig, path, options);
    Attempt a2;
    if (!a1.ok && !same) {
      a2 = Attempt{false, ERROR_FILE_NOT_FOUND, {}};
      s.counters.actionsFailed += 2;
    } else if (!a1.ok) {
      ++s.counters.actionsFailed;
      a2 = RunAction(second, true, *ctx, *db, sig, path, options);
      if (!a2.ok) ++s.counters.actionsFailed;
    }
    out.result = 1;
    out.virus = Wide(sig.name);
    out.firstAction = first;
    out.secondAction = second;
    out.firstOk = a1.ok;
    out.secondOk = !a1.ok && a2.ok;
    out.newPath = a1.ok ? a1.newPath : a2.newPath;
    fp.result = 1;
    fp.virus = out.virus;
    fp.extra = Wide(sig.type);
    fp.firstAction = first;
    fp.secondAction = second;
    fp.firstOk = out.firstOk;
    fp.secondOk = out.secondOk;
    fp.actionInfo = a1.ok ? 0 : (a2.ok ? a1.error : a2.error);
    fp.moreText[0] = out.newPath;
    // Inner detections first, then the summary of the file on disk.
    for (const archive::InnerDetection& d : deep.inner) {
      FilePacket ip = fp;
      const ptn::Signature& is = *d.result.matches.front().sig;
      ip.file = EntryName(d.where.name, outerName, path);
      ip.virus = Wide(is.name);
      ip.extra = Wide(is.type);
      ip.containers = ContainerNames(d.where.containers, path);
      ip.depth = d.where.depth;
      QueuePacket(ip);
    }
    if (!deep.inner.empty()) {
      FilePacket summary = fp;
      summary.depth = -1;
      QueuePacket(summary);
      if (!r.infected()) {  // the summary stands for the file on disk
        SignalNotification();
        return out;
      }
    }
  }
  fp.depth = 0;
  if (fp.result != 0 || reportClean) QueuePacket(fp);
  SignalNotification();
  return out;
}

// ---- Boot sectors and partition tables -------------------------------------------------
LONG HandleBootScan(DWORD fn, IotRequestBlock* b) {
  engine::Engine* eng = GetEngine();
  if (!eng) return kStatusNotInitialized;
  BootScanResult* result = static_cast<BootScanResult*>(b->pData2);
  if (!result) return kStatusBadRequest;
  const DWORD unit = b->dwParam2;
  const bool partition = fn == IOT_FN_SCAN_PARTITION_VIRUS;
  if ((!partition && unit > 25) || (partition && unit > 99)) return kStatusBadRequest;
  const ptn::Target target = partition ? ptn::Target::Partition : ptn::Target::Boot;
  std::vector<uint8_t> sector(512);
  DWORD got = 0;
  BOOL ok = partition ? OrvikGetDiskPartitionTable(unit, sector.data(), 512, &got)
                      : OrvikGetDriveBootSector(WCHAR(u'A' + unit), sector.data(), 512, &got);
  S().counters.bootScans++;
  if (!ok || got != 512) return kStatusCannotRead;
  auto db = eng->Current();
  engine::ScanOptions o;
  engine::ScanResult r = engine::ScanBuffer(*db, sector.data(), sector.size(), o, target);
  std::memset(result, 0, sizeof *result);
  result->dwDrive = unit;
  if (!r.infected()) {
    if (fn == IOT_FN_CLEAN_BOOT_VIRUS) return 0;
    QueueBootPacket(b->hContext, 0, unit, "");
    SignalNotification();
    return 0;
  }
  const std::string name = r.matches.front().sig->name;
  std::strncpy(result->szVirusName, name.c_str(), sizeof result->szVirusName - 1);
  if (fn == IOT_FN_CLEAN_BOOT_VIRUS) {
    if (!engine::CleanContent(*db, &sector, target, o)) return kStatusCannotClean;
    if (!OrvikSetDriveBootSector(WCHAR(u'A' + unit), sector.data(), 512)) return kStatusWriteFailed;
    return 0;
  }
  S().counters.infected++;
  QueueBootPacket(b->hContext, 1, unit, name);
  SignalNotification();
  return 1;
}

// ---- Folder search ---------------------------------------------------------------------
namespace {
void FillFind(IotFindData* e, const WIN32_FIND_DATAW& fd) {
  std::memset(e, 0, sizeof *e);
  e->dwFileAttributes = fd.dwFileAttributes;
  size_t n = 0;
  while (n < 303 && fd.cFileName[n]) ++n;
  std::memcpy(e->cFileName, fd.cFileName, n * sizeof(WCHAR));
}
}  // namespace

LONG HandleFind(DWORD fn, IotRequestBlock* b) {
  State& s = S();
  if (fn == IOT_FN_FIND_FIRST_FILE) {
    if (!b->pData1 || !b->pData2) return kStatusBadRequest;
    std::u16string pattern(static_cast<const WCHAR*>(b->pData2));
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return kStatusNoMoreFiles;
    FillFind(static_cast<IotFindData*>(b->pData1), fd);
    std::lock_guard<std::mutex> lock(s.mu);
    DWORD id = s.nextFind++;
    s.finds[id].find = h;
    b->hContext = id;
    return 0;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.finds.find(b->hContext);
    if (it == s.finds.end()) return kStatusBadContext;
    h = it->second.find;
    if (fn == IOT_FN_FIND_CLOSE) s.finds.erase(it);
  }
  if (fn == IOT_FN_FIND_CLOSE) {
    FindClose(h);
    return 0;
  }
  if (!b->pData1) return kStatusBadRequest;
  WIN32_FIND_DATAW fd{};
  if (!FindNextFileW(h, &fd)) return kStatusNoMoreFiles;
  FillFind(static_cast<IotFindData*>(b->pData1), fd);
  return 0;
}

// ---- Encrypted form --------------------------------------------------------------------
// The encrypted file is written anew (as root) into a file made new beside the destination and
// renamed onto it: it gets what the source had, owner, group, mode, times and extended
// attributes, so that it can take the source's place. Source and destination are reached by
// descriptors of their resolved folders (never through a link), since the folder may be one
// that other users write in. Like the actions, it writes only into a folder that is not
// read-only.
LONG HandleEncrypt(IotRequestBlock* b) {
  if (!b->pData1 || !b->pData2) return kStatusBadRequest;
  const std::u16string srcPath = static_cast<const WCHAR*>(b->pData1);
  const std::u16string dstPath = static_cast<const WCHAR*>(b->pData2);
  if (CheckWritableFolder(FolderOf(dstPath)) != 0) return kStatusWriteFailed;
  w32::ResolvedPath rs, rd;
  int err = 0;
  if (!ResolveBeneath(srcPath, &rs, &err) || !ResolveBeneath(dstPath, &rd, &err)) return kStatusCannotRead;
  const int in = ::openat(rs.dir.Get(), rs.leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (in < 0) return kStatusCannotRead;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return kStatusCannotRead;
  }
  const bool same = rd.self.Valid() && [&] {
    struct stat ds;
    return ::fstat(rd.self.Get(), &ds) == 0 && ds.st_dev == st.st_dev && ds.st_ino == st.st_ino;
  }();
  qcrypt::Info info;
  int e = 0;
  std::string inHost = "/proc/self/fd/" + std::to_string(in);
  if (same && qcrypt::IsEncrypted(inHost, &info, &e)) {  // encrypted twice is encrypted once
    ::close(in);
    return 0;
  }
  const FileMeta meta = MetaOf(in, st);
  const int dir = rd.dir.Get();
  const std::string tmp = rd.leaf + ".qctmp" + std::to_string(::getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int out = ::openat(dir, tmp.c_str(), flags, 0600);
  if (out < 0 && errno == EEXIST) {
    ::unlinkat(dir, tmp.c_str(), 0);  // a leftover of an earlier process with this id
    out = ::openat(dir, tmp.c_str(), flags, 0600);
  }
  if (out < 0) {
    ::close(in);
    return kStatusWriteFailed;
  }
  bool ok = qcrypt::EncryptFd(in, out, &err);
  ::close(in);
  if (ok) ApplyMeta(out, meta, false);
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  // A new destination stays new: a file someone made under its name meanwhile is not replaced.
  if (ok && same && ::renameat(dir, tmp.c_str(), dir, rd.leaf.c_str()) != 0) ok = false;
  if (ok && !same && ::renameat2(dir, tmp.c_str(), dir, rd.leaf.c_str(), rd.exists ? 0 : RENAME_NOREPLACE) != 0)
    ok = false;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return kStatusWriteFailed;
  }
  return 0;
}

LONG HandleIsEncrypted(const void* in, ULONG cbIn, IotEncryptionReply* reply) {
  if (!in || cbIn < sizeof(WCHAR)) return kStatusBadRequest;
  std::u16string path(static_cast<const WCHAR*>(in), std::min<size_t>(cbIn / sizeof(WCHAR), 32768));
  path = path.substr(0, path.find(u'\0'));
  std::string host = HostPath(path);
  qcrypt::Info info;
  int err = 0;
  std::memset(reply->abInfo, 0, sizeof reply->abInfo);
  bool enc = !host.empty() && qcrypt::IsEncrypted(host, &info, &err);
  if (host.empty() || err) return kStatusCannotRead;
  if (!enc) return kStatusNotEncrypted;
  // Information area: format 1, original size, CRC of the original.
  DWORD format = 1;
  std::memcpy(reply->abInfo, &format, 4);
  std::memcpy(reply->abInfo + 4, &info.originalSize, 8);
  std::memcpy(reply->abInfo + 12, &info.crc, 4);
  return 0;
}

}  // namespace orvik::filter
