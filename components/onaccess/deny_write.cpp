// Deny-write guard (see deny_write.h). One thread reads the permission group and the inotify
// watch of new folders; it never opens a file under a marked folder itself (its own open would
// wait for its own answer): it reads only /proc and lists folders, whose opens raise no event
// (the marks do not ask about folders).
#include "onaccess/deny_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>
#include <unordered_map>

namespace orvik::onaccess {
namespace {

constexpr uint64_t kPermMarks = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD;
constexpr uint32_t kFolderWatch = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

bool Below(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

bool WritesFlags(uint64_t flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_CREAT)) != 0;
}

// What the waiting thread's open asks for: 1 writing, 0 reading, -1 cannot be told; *create
// when it may have made the file (O_CREAT, creat).
int WriteIntent(pid_t tid, bool* create) {
  *create = false;
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/syscall", int(tid));
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = 0;
  // The event may be read before the opener has gone to sleep waiting for the answer; until it
  // has, the kernel says "running". It goes to sleep at once (it waits for us): ask again.
  for (int attempt = 0; attempt < 4000; ++attempt) {
    n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0 || strncmp(buf, "running", 7) != 0) break;
    if (attempt < 50) sched_yield();
    else usleep(50);
  }
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // "NR ARG1 ... ARG6 SP PC", numbers in hexadecimal after the first; "running" or "-1 SP PC"
  // when the thread is not in a call.
  char* p = buf;
  char* end = nullptr;
  long nr = strtol(p, &end, 10);
  if (end == p || nr < 0) return -1;
  uint64_t args[6] = {};
  p = end;
  for (uint64_t& a : args) {
    a = strtoull(p, &end, 16);
    if (end == p) return -1;
    p = end;
  }
  auto judge = [create](uint64_t flags) {
    *create = (flags & O_CREAT) != 0;
    return WritesFlags(flags) ? 1 : 0;
  };
  switch (nr) {
#ifdef SYS_open
    case SYS_open: return judge(args[1]);
#endif
#ifdef SYS_creat
    case SYS_creat: *create = true; return 1;
#endif
    case SYS_openat: return judge(args[2]);
    case SYS_open_by_handle_at: return judge(args[2]);
    case SYS_execve:
#ifdef SYS_execveat
    case SYS_execveat:
#endif
#ifdef SYS_uselib
    case SYS_uselib:
#endif
      return 0;
    default:
      return -1;
  }
}

bool OwnThread(pid_t tid) {
  if (tid <= 0) return false;
  char name[64];
  snprintf(name, sizeof name, "/proc/self/task/%d", int(tid));
  return access(name, F_OK) == 0;
}

// A file's identity: device, inode and birth time (a reused inode number is another file).
struct FileId {
  dev_t dev;
  ino_t ino;
  int64_t birth;
  bool operator<(const FileId& o) const {
    return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : birth < o.birth;
  }
};

}  // namespace

struct DenyWriteGuard::Impl {
  DenyWriteRules rules;
  int fan = -1, ino = -1, wake = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  std::unordered_map<int, std::string> watches;  // inotify watch -> folder (reader only after start)
  // Files made a moment ago in a marked folder (inotify), until an open of theirs is decided: a
  // refused open that made its file takes the empty file away again.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> created;
  std::atomic<bool> complete{true};  // every folder of the trees carries its mark and watch
  std::set<FileId> files;  // protected files (reader only after start)
  std::atomic<uint64_t> events{0}, denied{0}, own{0}, reads{0}, marked{0};

  ~Impl() {
    if (reader.joinable()) {
      stop = true;
      uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
      reader.join();
    }
    // Closing the group lets the kernel allow whatever it still holds for us.
    for (int fd : {fan, ino, wake})
      if (fd >= 0) close(fd);
  }

  bool Open() {
    const unsigned flags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_TID;
    fan = fanotify_init(FAN_CLASS_PRE_CONTENT | flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0 && errno == EINVAL) fan = fanotify_init(FAN_CLASS_CONTENT | flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan < 0) return false;
    ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ino < 0 || wake < 0) return false;
    return true;
  }

  // Marks dir and every folder below it (symbolic links are not followed).
  void MarkTree(const std::string& top) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR, kPermMarks, AT_FDCWD,
                        dir.c_str()) != 0) {
        // Gone meanwhile, or not a folder: nothing to guard. Out of marks: the guard is partial.
        if (errno != ENOENT && errno != ENOTDIR) complete = false;
        continue;
      }
      marked++;
      int wd = inotify_add_watch(ino, dir.c_str(), kFolderWatch);
      if (wd >= 0) watches[wd] = dir;
      else if (errno != ENOENT && errno != ENOTDIR) complete = false;
      DIR* d = opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          isDir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) todo.push_back(std::move(child));
        else if (InDeniedFolder(dir) && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)) MarkFile(child);
      }
      closedir(d);
    }
  }

  bool InDeniedFolder(const std::string& dir) const {
    for (const std::string& f : rules.folders)
      if (dir == f || Below(dir, f)) return true;
    return false;
  }

  // Protected files: a file of a denied folder carries a mark of its own, so an open of it
  // through another name (a hard link made elsewhere) is asked about too, and is recognised by
  // its identity (FileId).
  static bool IdOf(int dirfd, const char* path, int flags, FileId* id) {
    struct statx sx;
    if (statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0) return false;
    if (!S_ISREG(sx.stx_mode)) return false;
    id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id->ino = sx.stx_ino;
    id->birth = (sx.stx_mask & STATX_BTIME) ? int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec : 0;
    return true;
  }
  void MarkFile(const std::string& path) {
    FileId id;
    if (!IdOf(AT_FDCWD, path.c_str(), 0, &id)) return;
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) complete = false;
      return;
    }
    files.insert(id);
  }
  bool ProtectedFile(int fd) const {
    FileId id;
    return !files.empty() && IdOf(fd, "", AT_EMPTY_PATH, &id) && files.count(id) != 0;
  }

  void MarkAll() {
    for (const std::string& f : rules.folders) MarkTree(f);
    if (rules.name_denied)
      for (const std::string& f : rules.name_roots) MarkTree(f);
  }

  bool Covered(const std::string& path, int fd) const {
    for (const std::string& f : rules.folders)
      if (Below(path, f)) return true;
    if (rules.name_denied)
      for (const std::string& f : rules.name_roots)
        if (Below(path, f) && rules.name_denied(path)) return true;
    return ProtectedFile(fd);
  }

  bool Decide(const fanotify_event_metadata& m) {
    events++;
    if (OwnThread(m.pid)) {
      own++;
      if (!created.empty()) created.erase(FdPath(m.fd));  // made by this process: not ours to take
      return true;
    }
    const std::string path = FdPath(m.fd);
    auto made = created.end();
    if (!created.empty()) made = created.find(path);
    if (path.empty() || !Covered(path, m.fd)) {
      if (made != created.end()) created.erase(made);
      return true;
    }
    bool create = false;
    if (WriteIntent(m.pid, &create) == 0) {
      reads++;
      if (made != created.end()) created.erase(made);
      return true;
    }
    denied++;
    if (create) TakeBackMade(m.fd, path);
    return false;
  }

  // The refused open made its file (the folder's inotify watch reported its creation, and no
  // open of it was decided since): the empty file goes again, if it is still that one.
  void TakeBackMade(int fd, const std::string& path) {
    auto it = created.find(path);
    if (it == created.end()) return;
    const bool fresh = std::chrono::steady_clock::now() - it->second < std::chrono::seconds(5);
    created.erase(it);
    if (!fresh) return;
    struct stat mine, now;
    if (fstat(fd, &mine) != 0 || lstat(path.c_str(), &now) != 0) return;
    if (!S_ISREG(now.st_mode) || now.st_size != 0 || now.st_nlink != 1 || now.st_dev != mine.st_dev ||
        now.st_ino != mine.st_ino)
      return;
    unlink(path.c_str());
  }

  void NoteCreated(const std::string& path) {
    const auto now = std::chrono::steady_clock::now();
    if (created.size() >= 4096) {
      for (auto it = created.begin(); it != created.end();)
        it = now - it->second > std::chrono::seconds(5) ? created.erase(it) : std::next(it);
      if (created.size() >= 4096) created.clear();
    }
    created[path] = now;
  }

  void ReadGroup() {
    alignas(fanotify_event_metadata) char buf[8192];
    for (;;) {
      ssize_t n = read(fan, buf, sizeof buf);
      if (n <= 0) return;
      // The creations of the files these opens made were queued before the opens: known first.
      ReadFolders();
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;
        if (m->mask & FAN_OPEN_PERM) {
          fanotify_response r{m->fd, Decide(*m) ? uint32_t(FAN_ALLOW) : uint32_t(FAN_DENY)};
          (void)!write(fan, &r, sizeof r);
        }
        close(m->fd);
      }
    }
  }

  void ReadFolders() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(ino, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          MarkAll();  // some new folders were missed: look at every tree again
          continue;
        }
        if (e->mask & IN_IGNORED) {
          watches.erase(e->wd);
          if (marked) marked--;
          continue;
        }
        if (!e->len) continue;
        auto it = watches.find(e->wd);
        if (it == watches.end()) continue;
        const std::string child = it->second + "/" + e->name;
        if (e->mask & IN_ISDIR) {
          MarkTree(child);
          continue;
        }
        if (e->mask & IN_CREATE) NoteCreated(child);
        if (InDeniedFolder(it->second)) MarkFile(child);  // made or moved in
      }
    }
  }

  void Loop() {
    pollfd fds[3] = {{fan, POLLIN, 0}, {ino, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Folders first: the creation of a folder comes before the opens in it.
      if (fds[1].revents) ReadFolders();
      if (fds[0].revents) ReadGroup();
    }
  }
};

DenyWriteGuard::DenyWriteGuard() = default;
DenyWriteGuard::~DenyWriteGuard() { Stop(); }

bool DenyWriteGuard::Apply(const DenyWriteRules& rules) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rules.Empty()) {
    impl_.reset();
    return true;
  }
  auto next = std::make_unique<Impl>();
  next->rules = rules;
  if (!next->Open()) {
    int e = errno;
    impl_.reset();
    errno = e;
    return false;
  }
  next->MarkAll();
  Impl* raw = next.get();
  next->reader = std::thread([raw] { raw->Loop(); });
  impl_ = std::move(next);  // the old group goes only now
  return true;
}

void DenyWriteGuard::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  impl_.reset();
}

bool DenyWriteGuard::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_ != nullptr;
}

DenyWriteStats DenyWriteGuard::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  DenyWriteStats s;
  if (!impl_) return s;
  s.events = impl_->events;
  s.denied = impl_->denied;
  s.own = impl_->own;
  s.reads = impl_->reads;
  s.folders_marked = impl_->marked;
  s.complete = impl_->complete;
  return s;
}

}  // namespace orvik::onaccess
