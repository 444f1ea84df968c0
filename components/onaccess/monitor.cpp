// On-access monitor (see onaccess.h). Threads: one reader (fanotify groups or inotify, the
// folder-creation watch, the verdict deadlines) and the workers. The reader never waits for a
// worker: it answers what it can decide at once (own and excluded processes, outside paths,
// cache hits) and queues the rest. When the queue holds queue_capacity events with their
// descriptors, further close-write events are queued by path only (their descriptor closed),
// and permission events are queued anyway: each one holds a waiting thread, so their number is
// bounded by the machine's threads, and none is ever lost. A reader that blocked on a full queue
// could deadlock with a worker whose scanner opens a file under a monitored folder: that open
// waits for an answer only the reader gives.
#include "onaccess/onaccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "onaccess/verdict_cache.h"

namespace orvik::onaccess {

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Fanotify: return "fanotify (open denied when infected, written files scanned)";
    case Mode::Inotify: return "inotify (no prevention, written files scanned)";
    default: return "off";
  }
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPermMask = FAN_OPEN_PERM | FAN_CLOSE_WRITE;
constexpr int kGenerationPollMs = 100;
constexpr int kSpinUs = 50;

std::string FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What a written file looked like when its scan (and whatever the scanner did to it) was over.
bool SameState(const struct stat& a, const struct stat& b) {
  return SameContent(a, b) && a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const {
    return std::hash<uint64_t>()(uint64_t(k.ino) * 1000003u ^ uint64_t(k.dev));
  }
};

// One fanotify permission group; closing it lets the kernel answer whatever it still holds.
struct Group {
  int fd = -1;
  bool retired = false;
  explicit Group(int f) : fd(f) {}
  ~Group() {
    if (fd >= 0) close(fd);
  }
};

// What identifies one content of one file: opens of the same key share one scan.
struct ShareKey {
  dev_t dev;
  ino_t ino;
  int64_t ctime_ns;
  int64_t size;
  bool operator==(const ShareKey& o) const {
    return dev == o.dev && ino == o.ino && ctime_ns == o.ctime_ns && size == o.size;
  }
};
struct ShareKeyHash {
  size_t operator()(const ShareKey& k) const {
    return std::hash<uint64_t>()(uint64_t(k.ino) * 1000003u ^ uint64_t(k.dev) ^ uint64_t(k.ctime_ns));
  }
};
ShareKey ShareKeyOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
          int64_t(st.st_size)};
}

struct Pending {
  std::shared_ptr<Group> group;  // null in inotify mode
  int fd = -1;                   // event descriptor; -1: path only
  bool perm = false;
  Access access = Access::Open;
  pid_t pid = 0;
  std::string path;
  Clock::time_point deadline;
  Clock::time_point hard_deadline;  // fast lane: denied past it
  bool big = false;                 // big lane: may be allowed at the bound
  bool leader = false;              // others wait for this scan (share)
  ShareKey share{};
  std::atomic<bool> answered{false};
  std::atomic<bool> deny_result{false};  // the verdict (for those waiting on this scan)
  uint32_t wepoch = 0;                   // the file's write epoch when the event was read
  ~Pending() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

struct Monitor::Impl {
  Options opt;
  Scanner* scanner = nullptr;
  Mode mode = Mode::Off;
  pid_t self = getpid();
  std::vector<std::string> roots;  // real paths of the folders

  // fanotify
  std::shared_ptr<Group> group;                    // current permission group
  std::vector<std::shared_ptr<Group>> retired;     // older groups still answering
  int dir_group = -1;                              // folder creation watch (Folders mode)
  std::vector<int> root_fds;                       // mount descriptors for open_by_handle_at
  // inotify
  int ino = -1;
  std::unordered_map<int, std::string> wd_path;

  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  uint64_t seen_generation = 0;
  std::atomic<uint64_t> mark_epoch{0};  // moves on every flush of ignore marks
  std::atomic<uint64_t> local_generation{0};  // moves on Invalidate()
  std::mutex void_lock;
  std::condition_variable void_cv;
  uint64_t voided = 0;  // how many times the reader voided verdicts

  // The generation verdicts are tagged with: the scanner's, moved on by Invalidate().
  uint64_t Gen() const { return scanner->Generation() + (local_generation.load() << 40); }

  std::thread reader;
  std::vector<std::thread> workers;

  std::mutex qlock;
  std::condition_variable qcv, big_cv;
  std::deque<std::shared_ptr<Pending>> queue;      // fast lane
  std::deque<std::shared_ptr<Pending>> big_queue;  // big lane
  size_t queued_with_fd = 0;
  // Permission events in arrival order (reader): big-lane ones end at the verdict bound, fast
  // ones at the hard bound.
  std::deque<std::shared_ptr<Pending>> deadlines, small_deadlines;

  std::mutex inflight_lock;  // permission events taken by workers, for Stop()
  std::vector<std::shared_ptr<Pending>> inflight;

  mutable std::mutex pid_lock;
  std::set<pid_t> excluded;

  VerdictCache cache;

  // Written files: one close is scanned once. While a generation change swaps groups, both
  // groups hold folder marks for a moment and a close raised then arrives twice (and a close of
  // a file nobody changed since adds nothing). A close-write scan of a file waits for any other
  // one of the same file, and is skipped when the file is still exactly as the last scan left
  // it (content and links: a deletion or quarantine by that scan is part of what it left).
  struct WrittenState {
    bool busy = false;
    bool scanned = false;
    struct stat after {};
  };
  std::mutex written_lock;
  std::condition_variable written_cv;
  std::unordered_map<InodeKey, WrittenState, InodeKeyHash> written;
  std::deque<InodeKey> written_order;  // oldest first, for the bound below
  static constexpr size_t kWrittenKept = 4096;

  struct Counters {
    std::atomic<uint64_t> events{0}, outside{0}, skipped_pid{0}, scanned{0}, cache_hits{0},
        denied{0}, timed_out{0}, answered_on_stop{0}, ignore_marks{0}, reports_suppressed{0},
        overflow{0}, folders_marked{0}, mount_marks{0}, shared_scans{0}, big_lane{0},
        timed_out_denied{0}, infected_hits{0}, lease_breaks{0}, not_cached{0};
  } c;

  // Content found infected (its open denied at once, without another scan); the same key and
  // validity as clean verdicts.
  VerdictCache infected{1u << 16};

  // Shared scans: the openers waiting for the scan of a key already queued or running.
  std::mutex share_lock;
  std::unordered_map<ShareKey, std::vector<std::shared_ptr<Pending>>, ShareKeyHash> shares;

  // Bind mounts of Mount mode: the folders we mounted (or took over) and unmount at Stop().
  std::vector<std::string> binds;
  int bind_error = 0;  // why the bind mounts could not be made (0: they were, or not asked for)

  // Read leases (see onaccess.h). Keyed by our descriptor (the signal names it) and by inode.
  struct Lease {
    int fd = -1;
    uint64_t serial = 0;
    struct stat st {};
    std::shared_ptr<Group> group;  // where the ignore mark was placed (null: none)
  };
  std::deque<std::pair<int, uint64_t>> lease_order;  // oldest first, for eviction at the cap
  uint64_t lease_serial = 0;

  // Write epochs: moved by the reader for every close after writing it reads (any process), in
  // the order of the group's events, so an open read after that close sees the new epoch. A
  // clean verdict is kept only if its file's epoch did not move since its event was read. Kept
  // in buckets by inode (a shared bucket only costs a verdict not kept).
  static constexpr size_t kEpochs = 1u << 16;
  std::unique_ptr<std::atomic<uint32_t>[]> write_epochs{new std::atomic<uint32_t>[kEpochs]()};
  std::atomic<uint32_t>& Epoch(const struct stat& st) {
    return write_epochs[InodeKeyHash{}(InodeKey{st.st_dev, st.st_ino}) % kEpochs];
  }
  // Nobody has the file open for writing (a writable shared mapping included): a read lease
  // can be had. Taken and given back at once.
  static bool NoWriter(int fd) {
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  bool CachedClean(int fd, const struct stat& st) {
    return opt.use_cache && cache.Lookup(st, Gen()) && (RootOnly(st) || NoWriter(fd));
  }
  std::mutex lease_lock;
  std::unordered_map<int, Lease> leases;
  std::unordered_map<InodeKey, int, InodeKeyHash> lease_of;
  uint64_t leased_bytes = 0;
  std::vector<int> sweep_ring;  // descriptors, swept a few at a time for deleted files
  size_t sweep_at = 0;
  std::atomic<pid_t> reader_tid{0};
  int sig_fd = -1;
  int lease_sig = 0;

  // ---------------------------------------------------------------------------------------
  bool Excluded(pid_t pid) const {
    if (pid == self) return true;
    std::lock_guard<std::mutex> g(pid_lock);
    return excluded.count(pid) != 0;
  }

  bool Inside(const std::string& path) const {
    for (const std::string& r : roots) {
      if (path.size() >= r.size() && path.compare(0, r.size(), r) == 0 &&
          (path.size() == r.size() || path[r.size()] == '/' || r == "/"))
        return true;
    }
    return false;
  }

  static bool Answer(Pending& p, bool allow) {
    if (!p.perm || !p.group) return false;
    if (p.answered.exchange(true)) return false;
    struct fanotify_response r;
    r.fd = p.fd;
    r.response = allow ? FAN_ALLOW : FAN_DENY;
    ssize_t n;
    do n = write(p.group->fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    return true;
  }

  static void AnswerRaw(int group_fd, int fd, bool allow) {
    struct fanotify_response r;
    r.fd = fd;
    r.response = allow ? FAN_ALLOW : FAN_DENY;
    ssize_t n;
    do n = write(group_fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
  }

  void Wake() {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  // ---------------------------------------------------------------------------------------
  // Marking.

  bool MarkFolder(const std::string& dir, int gfd) {
    if (fanotify_mark(gfd, FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW,
                      kPermMask | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0)
      return false;
    if (dir_group >= 0)
      fanotify_mark(dir_group, FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW,
                    FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, dir.c_str());
    c.folders_marked++;
    return true;
  }

  bool WatchFolder(const std::string& dir) {
    int wd = inotify_add_watch(ino, dir.c_str(),
                               IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR |
                                   IN_DONT_FOLLOW);
    if (wd < 0) return false;
    wd_path[wd] = dir;
    c.folders_marked++;
    return true;
  }

  // Marks (or watches) dir and every folder below it. With files_out, also collects the regular
  // files found: a new folder's files may have been written before its mark was in place.
  bool MarkTree(const std::string& top, int gfd, std::vector<std::string>* files_out) {
    std::vector<std::string> stack{top};
    bool any = false;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      bool ok = mode == Mode::Inotify ? WatchFolder(dir) : MarkFolder(dir, gfd);
      if (!ok) continue;
      any = true;
      DIR* d = opendir(dir.c_str());
      if (!d) continue;
      while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = dir == "/" ? "/" + std::string(e->d_name) : dir + "/" + e->d_name;
        unsigned char t = e->d_type;
        if (t == DT_UNKNOWN) {
          struct stat st;
          if (lstat(child.c_str(), &st) != 0) continue;
          t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (t == DT_DIR) stack.push_back(std::move(child));
        else if (t == DT_REG && files_out) files_out->push_back(std::move(child));
      }
      closedir(d);
    }
    return any;
  }

  bool MarkAll(int gfd) {
    bool any = false;
    uint64_t mounts = 0;
    for (const std::string& r : roots) {
      if (opt.marks == MarkMode::Mount && mode == Mode::Fanotify && !binds.empty()) {
        if (fanotify_mark(gfd, FAN_MARK_ADD | FAN_MARK_MOUNT, kPermMask, AT_FDCWD, r.c_str()) == 0)
          mounts++;
        any |= MarkTree(r, gfd, nullptr);  // other mounts of the tree
        continue;
      }
      if (opt.marks == MarkMode::Filesystem && mode == Mode::Fanotify) {
        if (fanotify_mark(gfd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kPermMask, AT_FDCWD,
                          r.c_str()) == 0) {
          any = true;
          c.folders_marked++;
        }
      } else {
        any |= MarkTree(r, gfd, nullptr);
      }
    }
    if (opt.marks == MarkMode::Mount) c.mount_marks = mounts;
    return any;
  }

  // ---------------------------------------------------------------------------------------
  // Bind mounts (Mount mode).

  struct MountLine {
    int id = 0, parent = 0;
    std::string dev, root, point;
  };
  static std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] >= '0' && s[i + 1] <= '7') {
        out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
  static std::vector<MountLine> ReadMounts() {
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      MountLine m;
      std::string root, point;
      if (ls >> m.id >> m.parent >> m.dev >> root >> point) {
        m.root = Unescape(root);
        m.point = Unescape(point);
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  // The mount on top of path, if it is a bind of that same folder of the same file system
  // (what Bind() makes): 1; another mount there: 2; no mount there: 0.
  static int MountAt(const std::string& path) {
    std::vector<MountLine> ms = ReadMounts();
    const MountLine* top = nullptr;
    for (const MountLine& m : ms)
      if (m.point == path) top = &m;  // later lines are mounted on top
    if (!top) return 0;
    for (const MountLine& m : ms) {
      if (m.id != top->parent || m.dev != top->dev) continue;
      std::string rel = m.point == "/" ? path : path.substr(std::min(path.size(), m.point.size()));
      std::string seen = m.root == "/" ? rel : m.root + rel;
      return seen == top->root ? 1 : 2;
    }
    return 2;
  }
  // Each folder bind-mounted onto itself, parents first. A folder that is a mount point of its
  // own already is marked as it is (and left mounted); a bind of ours left by a killed monitor
  // is taken over. Any failure: no mount marks at all (folder marks alone).
  bool Bind() {
    std::vector<std::string> order = roots;
    std::sort(order.begin(), order.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const std::string& r : order) {
      int at = MountAt(r);
      if (at == 1) {
        binds.push_back(r);
        continue;
      }
      if (at == 2) continue;
      if (mount(r.c_str(), r.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        bind_error = errno;
        Unbind();
        return false;
      }
      binds.push_back(r);
    }
    if (binds.empty()) binds.push_back({});  // marks only, nothing of ours to unmount
    return true;
  }
  void Unbind() {
    for (auto it = binds.rbegin(); it != binds.rend(); ++it)
      if (!it->empty()) umount2(it->c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    binds.clear();
  }

  // A generation change: cached verdicts and ignore marks are void. Filesystem mode flushes
  // the group's inode marks (the ignore marks; the filesystem marks stay). Folders mode cannot
  // flush ignore marks without its folder marks, so it builds a new group with fresh folder
  // marks and retires the old one, which keeps answering what it already handed out.
  void VoidVerdicts() {
    VoidVerdictsNow();
    {
      std::lock_guard<std::mutex> g(void_lock);
      voided++;
    }
    void_cv.notify_all();
  }
  void VoidVerdictsNow() {
    cache.Clear();
    infected.Clear();
    mark_epoch++;
    if (mode != Mode::Fanotify) return;
    DropAllLeases(false);
    if (opt.marks == MarkMode::Filesystem) {
      fanotify_mark(group->fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
      return;
    }
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                               FAN_UNLIMITED_MARKS,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
      // No new group: drop the ignore marks the hard way (flush and mark again).
      fanotify_mark(group->fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
      MarkAll(group->fd);
      return;
    }
    auto fresh = std::make_shared<Group>(fd);
    int saved_dir_group = dir_group;
    dir_group = -1;  // the creation watch keeps its marks
    MarkAll(fd);
    dir_group = saved_dir_group;
    group->retired = true;
    fanotify_mark(group->fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);  // no new events there
    fanotify_mark(group->fd, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    retired.push_back(group);
    group = fresh;
  }

  // ---------------------------------------------------------------------------------------
  // Queue.

  void Enqueue(std::shared_ptr<Pending> p) {
    const bool big = p->big;
    {
      std::lock_guard<std::mutex> g(qlock);
      if (p->fd >= 0 && !p->perm && queued_with_fd >= opt.queue_capacity) {
        // Keep the event, not its descriptor: the worker opens the file by path.
        if (p->path.empty()) p->path = FdPath(p->fd);
        close(p->fd);
        p->fd = -1;
      }
      if (p->fd >= 0) queued_with_fd++;
      (big ? big_queue : queue).push_back(std::move(p));
    }
    (big ? big_cv : qcv).notify_one();
  }

  std::shared_ptr<Pending> Dequeue(bool big, bool* report_clean) {
    std::unique_lock<std::mutex> g(qlock);
    auto& q = big ? big_queue : queue;
    (big ? big_cv : qcv).wait(g, [&] { return !q.empty() || stopping.load(); });
    if (q.empty()) return nullptr;
    auto p = std::move(q.front());
    q.pop_front();
    if (p->fd >= 0) queued_with_fd--;
    *report_clean = queue.size() + big_queue.size() < opt.queue_capacity;
    return p;
  }

  // ---------------------------------------------------------------------------------------
  // Workers.

  void Work(bool big) {
    for (;;) {
      bool report_clean = true;
      auto p = Dequeue(big, &report_clean);
      if (!p) return;
      if (stopping) {
        if (Answer(*p, true)) c.answered_on_stop++;
        continue;
      }
      if (p->perm) {
        std::lock_guard<std::mutex> g(inflight_lock);
        inflight.push_back(p);
      }
      Handle(*p, report_clean);
      if (p->leader) ReleaseFollowers(*p);
      if (p->perm) {
        std::lock_guard<std::mutex> g(inflight_lock);
        auto it = std::find(inflight.begin(), inflight.end(), p);
        if (it != inflight.end()) inflight.erase(it);
      }
    }
  }

  // The scan of p's file is over: whoever waited for it gets its verdict.
  void ReleaseFollowers(Pending& p) {
    std::vector<std::shared_ptr<Pending>> f;
    {
      std::lock_guard<std::mutex> g(share_lock);
      auto it = shares.find(p.share);
      if (it == shares.end()) return;
      f.swap(it->second);
      shares.erase(it);
    }
    const bool deny = p.deny_result.load();
    for (auto& q : f)
      if (Answer(*q, !deny) && deny) c.denied++;
  }

  void AnswerFollowersOnStop() {
    std::lock_guard<std::mutex> g(share_lock);
    for (auto& [k, f] : shares)
      for (auto& q : f)
        if (Answer(*q, true)) c.answered_on_stop++;
    shares.clear();
  }

  // Scans one event and answers it; true only when an on-reader scan handed it over (nothing
  // answered, the descriptor still open).
  bool Handle(Pending& p, bool report_clean, bool on_reader = false) {
    int fd = p.fd;
    int own_fd = -1;
    if (fd < 0) {
      own_fd = open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (own_fd < 0) return false;  // gone since: nothing to scan
      fd = own_fd;
    }
    struct stat before;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
      Answer(p, true);
      if (own_fd >= 0) close(own_fd);
      return false;
    }
    if (p.path.empty()) p.path = FdPath(fd);
    const InodeKey key{before.st_dev, before.st_ino};
    if (p.access == Access::CloseWrite) {
      switch (ClaimWritten(key, fd, &before, on_reader)) {
        case Claim::Scan: break;
        case Claim::Busy: return true;  // on the reader: a worker waits for the other scan
        case Claim::Done:
          if (own_fd >= 0) close(own_fd);
          return false;
      }
      cache.Forget(before);
      DropLeaseOf(key);
      if (p.group)
        fanotify_mark(p.group->fd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd,
                      nullptr);
    } else if (CachedClean(fd, before)) {
      c.cache_hits++;
      Answer(p, true);
      if (own_fd >= 0) close(own_fd);
      return false;
    }
    uint64_t generation = Gen();
    uint64_t epoch = mark_epoch.load();
    // The lease comes before the scan: a writer that is there now refuses it, one that comes
    // during the scan breaks it, and either way the verdict is not kept as known clean.
    const bool root_only = RootOnly(before);
    const bool leased = !root_only && opt.use_ignore_marks && p.group && p.access == Access::Open &&
                        TryLease(fd, before);
    Event e;
    e.fd = fd;
    e.path = p.path;
    e.pid = p.pid;
    e.access = p.access;
    e.may_deny = p.perm;
    e.report_clean = report_clean;
    e.on_reader = on_reader;
    Verdict v = scanner->Scan(e);
    if (p.access == Access::CloseWrite)
      ReleaseWritten(key, fd, v.cacheable && !(on_reader && v.hand_over));
    if (on_reader && v.hand_over) {
      if (leased) DropLeaseOf(key);
      // Found already: the opener is refused now, the worker's scan acts and reports.
      if (v.deny && p.perm && Answer(p, false)) c.denied++;
      return true;
    }
    if (!report_clean) c.reports_suppressed++;
    c.scanned++;
    bool deny = v.deny && p.perm;
    // Known clean: remembered, and for an open silenced by an ignore mark placed while the
    // opener still waits. Placed after the answer, the mark could land after the opener had
    // already modified the file (whose modification clears marks only if they exist then).
    bool kept = false;
    if (v.clean && !v.deny && v.cacheable) {
      struct stat after;
      if (fstat(fd, &after) == 0 && SameContent(before, after) && Gen() == generation)
        kept = KeepClean(p, fd, before, generation, epoch, leased, root_only);
    }
    if (leased && !kept) DropLeaseOf(key);
    if (v.clean && !v.deny && v.cacheable && !kept) c.not_cached++;
    // Found after the bound let the opener go (a large file): the next open of this content
    // is denied at once.
    if (v.deny && p.perm && p.big && p.answered.load()) {
      struct stat after;
      if (fstat(fd, &after) == 0 && SameContent(before, after)) infected.RememberClean(before, generation);
    }
    p.deny_result = deny;
    if (Answer(p, !deny) && deny) c.denied++;
    if (own_fd >= 0) close(own_fd);
    return false;
  }

  enum class Claim { Scan, Busy, Done };

  // Scan: this close is the one to scan (the file is claimed until ReleaseWritten). Done: the
  // file is still as the last scan left it. Busy (on the reader only, which never waits for a
  // worker): another scan of the file is under way. A worker waits for that scan to end, then
  // looks at the file again.
  Claim ClaimWritten(const InodeKey& key, int fd, struct stat* before, bool on_reader) {
    std::unique_lock<std::mutex> g(written_lock);
    for (;;) {
      auto it = written.find(key);
      if (it == written.end()) {
        written[key].busy = true;
        written_order.push_back(key);
        TrimWritten();
        break;
      }
      if (it->second.busy) {
        if (on_reader) return Claim::Busy;
        written_cv.wait(g);
        continue;
      }
      // Looked at again: the other scan may have ended (and acted on the file) since the
      // caller's look.
      struct stat now;
      if (fstat(fd, &now) == 0) *before = now;
      if (it->second.scanned && SameState(it->second.after, *before)) return Claim::Done;
      it->second.busy = true;
      break;
    }
    return Claim::Scan;
  }

  // The claimed scan is over: the file's state now is what a later close is compared with.
  // Only a verdict on the content counts (decided): a hand-over, or a file skipped by a setting
  // or not readable, leaves nothing recorded and the next close is scanned again.
  void ReleaseWritten(const InodeKey& key, int fd, bool decided) {
    struct stat after;
    bool have = decided && fstat(fd, &after) == 0;
    {
      std::lock_guard<std::mutex> g(written_lock);
      auto it = written.find(key);
      if (it != written.end()) {
        it->second.busy = false;
        it->second.scanned = have;
        if (have) it->second.after = after;
      }
    }
    written_cv.notify_all();
  }

  // Keeps the record of written files bounded; files being scanned stay.
  void TrimWritten() {
    while (written.size() > kWrittenKept && !written_order.empty()) {
      InodeKey k = written_order.front();
      written_order.pop_front();
      auto it = written.find(k);
      if (it == written.end()) continue;
      if (it->second.busy) {
        written_order.push_back(k);
        break;
      }
      written.erase(it);
    }
  }

  // ---------------------------------------------------------------------------------------
  // Read leases (see onaccess.h).

  static uint64_t Allocated(const struct stat& st) { return uint64_t(st.st_blocks) * 512; }

  // Leases the file of fd for the monitor (one of ours may be held already). False when someone
  // has it open for writing, when the bounds are reached, or where leases are not available.
  bool TryLease(int fd, const struct stat& st) {
    std::lock_guard<std::mutex> g(lease_lock);
    pid_t tid = reader_tid.load();
    if (tid == 0) return false;
    auto it = lease_of.find(InodeKey{st.st_dev, st.st_ino});
    if (it != lease_of.end()) return fcntl(it->second, F_GETLEASE) == F_RDLCK;
    // At the bounds the oldest leases go (their ignore marks with them; their cache entries stay).
    while ((leases.size() >= opt.lease_cap || leased_bytes + Allocated(st) > opt.lease_bytes_cap) &&
           !lease_order.empty()) {
      auto [ofd, serial] = lease_order.front();
      lease_order.pop_front();
      auto o = leases.find(ofd);
      if (o != leases.end() && o->second.serial == serial) DropLeaseLocked(ofd, false, true);
    }
    if (leases.size() >= opt.lease_cap || leased_bytes + Allocated(st) > opt.lease_bytes_cap)
      return false;
    int lfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lfd < 0) return false;
    struct f_owner_ex owner;
    owner.type = F_OWNER_TID;
    owner.pid = tid;
    if (fcntl(lfd, F_SETSIG, lease_sig) != 0 || fcntl(lfd, F_SETOWN_EX, &owner) != 0 ||
        fcntl(lfd, F_SETLEASE, F_RDLCK) != 0) {
      close(lfd);
      return false;
    }
    Lease& l = leases[lfd];
    l.fd = lfd;
    l.serial = ++lease_serial;
    l.st = st;
    lease_order.emplace_back(lfd, l.serial);
    lease_of[InodeKey{st.st_dev, st.st_ino}] = lfd;
    leased_bytes += Allocated(st);
    sweep_ring.push_back(lfd);
    return true;
  }

  // The verdict is kept when no write can have been missed: the write epoch has not moved since
  // the event, and either the lease taken before the scan is unbroken (then the open is also
  // silenced by an ignore mark) or nobody has the file open for writing now (a cache entry only:
  // an open still reaches the reader, which looks for a writer again).
  bool KeepClean(Pending& p, int fd, const struct stat& st, uint64_t generation, uint64_t epoch,
                 bool leased, bool root_only) {
    auto& we = Epoch(st);
    if (we.load() != p.wepoch) return false;
    std::lock_guard<std::mutex> g(lease_lock);
    Lease* l = nullptr;
    if (leased) {
      auto it = lease_of.find(InodeKey{st.st_dev, st.st_ino});
      if (it != lease_of.end() && fcntl(it->second, F_GETLEASE) == F_RDLCK) l = &leases[it->second];
    }
    if (!l && !root_only && !NoWriter(fd)) return false;
    if (opt.use_cache) cache.RememberClean(st, generation);
    if (we.load() != p.wepoch) {  // a close read meanwhile
      cache.Forget(st);
      return false;
    }
    if (!l && !root_only) return true;
    if (l) l->st = st;
    // (Not when the bound already let the opener go on: it may be writing by now.)
    if (opt.use_ignore_marks && p.group && p.access == Access::Open && !p.answered.load() &&
        PlaceIgnoreMark(p, fd, st, epoch) && l)
      l->group = p.group;
    return true;
  }

  // Only root can open the file for writing (root's, no write for group or others; an access
  // list shows its mask in the group bits): no local user can write it through a mapping, and
  // its ignore mark needs no lease, which spares root's own writers (the service's logs among
  // them) the lease breaks; root can do anything to the service anyway. An ignore mark stays
  // through a later chmod or chown by root that opens the file to others, until the file is
  // next modified: root's change of rights is trusted like root's writes.
  bool RootOnly(const struct stat& st) const {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }

  // What a lease guarded goes first, then the lease: a writer's open waits for its release.
  void DropLeaseLocked(int lfd, bool broken, bool keep_cache = false) {
    auto it = leases.find(lfd);
    if (it == leases.end()) return;
    Lease& l = it->second;
    if (!keep_cache) cache.Forget(l.st);
    if (l.group)
      fanotify_mark(l.group->fd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, lfd, nullptr);
    fcntl(lfd, F_SETLEASE, F_UNLCK);
    close(lfd);
    lease_of.erase(InodeKey{l.st.st_dev, l.st.st_ino});
    leased_bytes -= std::min(leased_bytes, Allocated(l.st));
    leases.erase(it);
    if (broken) c.lease_breaks++;
  }

  void DropLeaseOf(const InodeKey& key) {
    std::lock_guard<std::mutex> g(lease_lock);
    auto it = lease_of.find(key);
    if (it != lease_of.end()) DropLeaseLocked(it->second, false);
  }

  // Every lease goes (a generation change, the end): no break can then wait for a reader.
  void DropAllLeases(bool last) {
    std::lock_guard<std::mutex> g(lease_lock);
    if (last) reader_tid = 0;
    for (auto& [fd, l] : leases) {
      fcntl(fd, F_SETLEASE, F_UNLCK);
      close(fd);
    }
    leases.clear();
    lease_of.clear();
    lease_order.clear();
    sweep_ring.clear();
    sweep_at = 0;
    leased_bytes = 0;
  }

  // The reader's end of the leases: the signal names the descriptor of a broken lease; SIGIO
  // means the signal queue overflowed, and every lease is looked at.
  void ReadLeaseSignals() {
    struct signalfd_siginfo si[64];
    for (;;) {
      ssize_t n = read(sig_fd, si, sizeof si);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(lease_lock);
      for (size_t i = 0; i < size_t(n) / sizeof si[0]; ++i) {
        if (int(si[i].ssi_signo) == lease_sig) {
          DropLeaseLocked(int(si[i].ssi_fd), true);
        } else {
          std::vector<int> broken;
          for (auto& [fd, l] : leases)
            if (fcntl(fd, F_GETLEASE) != F_RDLCK) broken.push_back(fd);
          for (int fd : broken) DropLeaseLocked(fd, true);
        }
      }
    }
  }

  // A deleted file keeps its blocks while we hold it: leases of deleted files are released as
  // the reader sweeps them, a few hundred at a time.
  void SweepLeases() {
    std::lock_guard<std::mutex> g(lease_lock);
    if (lease_order.size() > 2 * leases.size() + 64) {
      std::deque<std::pair<int, uint64_t>> live;
      for (auto& e : lease_order) {
        auto it = leases.find(e.first);
        if (it != leases.end() && it->second.serial == e.second) live.push_back(e);
      }
      lease_order.swap(live);
    }
    if (sweep_ring.size() > 2 * leases.size() + 64) {
      sweep_ring.clear();
      for (auto& [fd, l] : leases) sweep_ring.push_back(fd);
      sweep_at = 0;
    }
    for (int k = 0; k < 256 && !sweep_ring.empty(); ++k) {
      if (sweep_at >= sweep_ring.size()) sweep_at = 0;
      int fd = sweep_ring[sweep_at];
      struct stat st;
      bool live = leases.count(fd) != 0;
      if (live && fstat(fd, &st) == 0 && st.st_nlink == 0) {
        DropLeaseLocked(fd, false);
        live = false;
      }
      if (!live) {
        sweep_ring[sweep_at] = sweep_ring.back();
        sweep_ring.pop_back();
        continue;
      }
      sweep_at++;
    }
  }

  void SetUpLeaseSignals() {
    lease_sig = SIGRTMIN + 5;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, lease_sig);
    sigaddset(&set, SIGIO);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    sig_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd >= 0) reader_tid = pid_t(syscall(SYS_gettid));
  }

  // The kernel then skips the file's opens until it is modified (the mark is cleared by the
  // modification). A write by another writer that slipped in between scan and mark is caught
  // by comparing the file again afterwards (size and change time; the change time is
  // fine-grained once it has been read); a generation change in between removes the mark.
  bool PlaceIgnoreMark(Pending& p, int fd, const struct stat& scanned, uint64_t epoch) {
    if (p.group->retired) return false;
    if (fanotify_mark(p.group->fd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd,
                      nullptr) != 0)
      return false;
    struct stat now;
    if (fstat(fd, &now) != 0 || !SameContent(scanned, now) || mark_epoch.load() != epoch ||
        p.group->retired) {
      fanotify_mark(p.group->fd, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, fd,
                    nullptr);
      return false;
    }
    c.ignore_marks++;
    return true;
  }

  // ---------------------------------------------------------------------------------------
  // Reader: fanotify.

  // Reads and handles everything the group holds; returns how many events there were.
  size_t ReadGroup(const std::shared_ptr<Group>& g) {
    alignas(struct fanotify_event_metadata) char buf[64 * 1024];
    size_t count = 0;
    for (;;) {
      ssize_t len = read(g->fd, buf, sizeof buf);
      if (len <= 0) return count;
      auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
        if (m->vers != FANOTIFY_METADATA_VERSION) {
          if (m->fd >= 0) {
            if (m->mask & FAN_OPEN_PERM) AnswerRaw(g->fd, m->fd, true);
            close(m->fd);
          }
          continue;
        }
        if (m->mask & FAN_Q_OVERFLOW) {
          c.overflow++;
          continue;
        }
        if (m->fd < 0) continue;
        count++;
        OnFanEvent(g, *m);
      }
    }
  }

  void OnFanEvent(const std::shared_ptr<Group>& g, const struct fanotify_event_metadata& m) {
    bool perm = (m.mask & FAN_OPEN_PERM) != 0;
    if (m.mask & FAN_CLOSE_WRITE) {
      // Whoever wrote (through a mapping too): what was known of the file is void from here.
      struct stat ws;
      if (fstat(m.fd, &ws) == 0) {
        Epoch(ws)++;
        cache.Forget(ws);
      }
    }
    if (Excluded(m.pid) || stopping || scanner->SkipProcess(m.pid)) {
      if (perm) AnswerRaw(g->fd, m.fd, true);
      close(m.fd);
      c.skipped_pid++;
      return;
    }
    std::string path;
    if (opt.marks == MarkMode::Filesystem) {
      path = FdPath(m.fd);
      if (!Inside(path)) {
        if (perm) AnswerRaw(g->fd, m.fd, true);
        // Silenced until modified (a modified file outside is asked about once more).
        fanotify_mark(g->fd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, kPermMask, m.fd, nullptr);
        close(m.fd);
        c.outside++;
        return;
      }
    }
    c.events++;
    struct stat st;
    bool have_st = fstat(m.fd, &st) == 0;
    if (perm && have_st && (!S_ISREG(st.st_mode) || CachedClean(m.fd, st))) {
      if (S_ISREG(st.st_mode)) c.cache_hits++;
      AnswerRaw(g->fd, m.fd, true);
      close(m.fd);
      return;
    }
    if (perm && have_st && infected.Lookup(st, Gen())) {
      c.infected_hits++;
      c.denied++;
      AnswerRaw(g->fd, m.fd, false);
      close(m.fd);
      return;
    }
    auto p = std::make_shared<Pending>();
    p->group = g;
    p->fd = m.fd;
    if (have_st) p->wepoch = Epoch(st).load();
    p->perm = perm;
    p->access = perm ? Access::Open : Access::CloseWrite;
    p->pid = m.pid;
    p->path = std::move(path);
    p->big = have_st && uint64_t(st.st_size) > opt.fast_lane_bytes;
    const bool shareable = perm && have_st && S_ISREG(st.st_mode);
    if (shareable) {
      // A scan of this very content is queued or running: wait for its verdict.
      p->share = ShareKeyOf(st);
      std::lock_guard<std::mutex> lk(share_lock);
      auto it = shares.find(p->share);
      if (it != shares.end()) {
        it->second.push_back(p);
        c.shared_scans++;
        AddDeadline(p);
        return;
      }
    }
    if (have_st && S_ISREG(st.st_mode) && !p->big) {
      // Small enough for the reader itself (the scanner says so): no hand-over.
      if (p->path.empty()) p->path = FdPath(m.fd);
      Event probe;
      probe.fd = m.fd;
      probe.path = p->path;
      probe.pid = m.pid;
      probe.access = p->access;
      probe.may_deny = perm;
      if (scanner->Quick(probe, st)) {
        bool report_clean;
        {
          std::lock_guard<std::mutex> lk(qlock);
          report_clean = queue.size() < opt.queue_capacity;
        }
        if (!Handle(*p, report_clean, /*on_reader=*/true)) return;  // decided; p closes the fd
      }
    }
    if (perm) AddDeadline(p);
    if (shareable) {
      std::lock_guard<std::mutex> lk(share_lock);
      auto it = shares.find(p->share);
      if (it != shares.end()) {  // (only the reader adds keys: not reached)
        it->second.push_back(p);
        c.shared_scans++;
        return;
      }
      shares.emplace(p->share, std::vector<std::shared_ptr<Pending>>{});
      p->leader = true;
    }
    if (p->big) c.big_lane++;
    Enqueue(std::move(p));
  }

  void AddDeadline(const std::shared_ptr<Pending>& p) {
    auto now = Clock::now();
    p->deadline = now + opt.verdict_bound;
    p->hard_deadline = now + opt.small_hard_bound;
    (p->big ? deadlines : small_deadlines).push_back(p);
  }

  // Folder creation watch: a new folder (created or moved in) is marked with its subtree, and
  // the files already in it are scanned as written files.
  // Records with names are not padded to the metadata's alignment: every header is copied out
  // before it is read.
  void ReadDirGroup() {
    alignas(struct fanotify_event_metadata) char buf[16 * 1024];
    for (;;) {
      ssize_t len = read(dir_group, buf, sizeof buf);
      if (len <= 0) return;
      size_t at = 0;
      while (at + sizeof(struct fanotify_event_metadata) <= size_t(len)) {
        struct fanotify_event_metadata m;
        memcpy(&m, buf + at, sizeof m);
        if (m.event_len < sizeof m || at + m.event_len > size_t(len)) break;
        const char* ev = buf + at;
        at += m.event_len;
        if (m.mask & FAN_Q_OVERFLOW) {
          c.overflow++;
          RemarkEverything();
          continue;
        }
        if (!(m.mask & FAN_ONDIR) || m.metadata_len > m.event_len) continue;
        const char* p = ev + m.metadata_len;
        const char* end = ev + m.event_len;
        while (p + sizeof(struct fanotify_event_info_header) <= end) {
          struct fanotify_event_info_header h;
          memcpy(&h, p, sizeof h);
          if (h.len == 0 || p + h.len > end) break;
          if (h.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) OnNewFolder(p, p + h.len);
          p += h.len;
        }
      }
    }
  }

  // A DFID_NAME record: header, fsid, file handle (its own size), then the name.
  void OnNewFolder(const char* rec, const char* end) {
    const size_t fixed = sizeof(struct fanotify_event_info_fid);  // header + fsid
    if (rec + fixed + sizeof(struct file_handle) > end) return;
    struct file_handle fh_head;
    memcpy(&fh_head, rec + fixed, sizeof fh_head);
    const char* handle_bytes = rec + fixed + sizeof(struct file_handle);
    if (fh_head.handle_bytes > MAX_HANDLE_SZ || handle_bytes + fh_head.handle_bytes >= end) return;
    const char* name = handle_bytes + fh_head.handle_bytes;
    std::string child_name(name, strnlen(name, size_t(end - name)));
    if (child_name.empty() || child_name == "." || child_name == ".." || child_name.find('/') != std::string::npos)
      return;
    // open_by_handle_at wants a writable, aligned handle: copy it.
    std::vector<char> copy(sizeof(struct file_handle) + fh_head.handle_bytes);
    memcpy(copy.data(), rec + fixed, copy.size());
    for (int rfd : root_fds) {
      int dfd = open_by_handle_at(rfd, reinterpret_cast<struct file_handle*>(copy.data()), O_PATH | O_CLOEXEC);
      if (dfd < 0) continue;
      std::string parent = FdPath(dfd);
      close(dfd);
      if (parent.empty()) return;
      std::string dir = parent == "/" ? "/" + child_name : parent + "/" + child_name;
      if (!Inside(dir)) return;
      std::vector<std::string> files;
      MarkTree(dir, group->fd, &files);
      for (std::string& f : files) QueueWritten(std::move(f));
      return;
    }
  }

  void QueueWritten(std::string path) {
    auto p = std::make_shared<Pending>();
    p->group = group;
    p->access = Access::CloseWrite;
    p->path = std::move(path);
    struct stat st;
    p->big = lstat(p->path.c_str(), &st) == 0 && uint64_t(st.st_size) > opt.fast_lane_bytes;
    if (S_ISREG(st.st_mode)) p->wepoch = Epoch(st).load();
    c.events++;
    Enqueue(std::move(p));
  }

  void RemarkEverything() {
    for (const std::string& r : roots) {
      MarkTree(r, mode == Mode::Fanotify ? group->fd : -1, nullptr);
    }
  }

  // Answers the permission events past their bound: "allow" for the big lane's at the verdict
  // bound, "deny" for the fast lane's at the hard bound; forgets answered ones. Returns the
  // milliseconds to the next bound (-1: none).
  int ExpireDeadlines() {
    auto now = Clock::now();
    int next = -1;
    for (int lane = 0; lane < 2; ++lane) {
      auto& q = lane ? small_deadlines : deadlines;
      while (!q.empty()) {
        auto& p = q.front();
        if (p->answered) {
          q.pop_front();
          continue;
        }
        auto end = lane ? p->hard_deadline : p->deadline;
        if (end > now) {
          int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
          if (next < 0 || ms < next) next = ms;
          break;
        }
        if (Answer(*p, lane == 0)) (lane ? c.timed_out_denied : c.timed_out)++;
        q.pop_front();
      }
    }
    return next;
  }

  void DropDrainedGroups() {
    for (auto it = retired.begin(); it != retired.end();) {
      if (it->use_count() == 1) it = retired.erase(it);
      else ++it;
    }
  }

  void FanotifyLoop() {
    SetUpLeaseSignals();
    bool busy = false;
    auto last_sweep = Clock::now();
    while (!stopping) {
      uint64_t gen = Gen();
      if (gen != seen_generation) {
        seen_generation = gen;
        VoidVerdicts();
      }
      if (auto now = Clock::now(); now - last_sweep > std::chrono::milliseconds(kGenerationPollMs)) {
        last_sweep = now;
        SweepLeases();
      }
      // A generation change without any event (everything known clean is silenced by ignore
      // marks) is noticed within kGenerationPollMs even when nobody calls Invalidate().
      int timeout = ExpireDeadlines();
      int cap = retired.empty() ? kGenerationPollMs : 50;
      if (timeout < 0 || timeout > cap) timeout = cap;
      std::vector<struct pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({group->fd, POLLIN, 0});
      if (dir_group >= 0) fds.push_back({dir_group, POLLIN, 0});
      if (sig_fd >= 0) fds.push_back({sig_fd, POLLIN, 0});
      for (auto& r : retired) fds.push_back({r->fd, POLLIN, 0});
      // Right after a burst of events, look again for a few microseconds before sleeping: a
      // process that opens file after file sends its next event within that time, and a
      // sleeping reader costs each of them a wake-up.
      int n = 0;
      if (busy) {
        auto until = Clock::now() + std::chrono::microseconds(kSpinUs);
        while (Clock::now() < until && (n = poll(fds.data(), fds.size(), 0)) == 0) {
        }
      }
      if (n == 0) n = poll(fds.data(), fds.size(), timeout);
      busy = false;
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd, &v, sizeof v);
      }
      if (stopping) break;
      if (sig_fd >= 0) ReadLeaseSignals();
      busy = ReadGroup(group) > 0;
      if (dir_group >= 0) ReadDirGroup();
      for (size_t i = 0; i < retired.size(); ++i) ReadGroup(retired[i]);
      DropDrainedGroups();
    }
    // No lease may outlive the thread its breaks are sent to (a writer would wait for nobody).
    DropAllLeases(true);
    if (sig_fd >= 0) close(sig_fd);
    sig_fd = -1;
  }

  // ---------------------------------------------------------------------------------------
  // Reader: inotify.

  void InotifyLoop() {
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!stopping) {
      if (uint64_t gen = Gen(); gen != seen_generation) {
        seen_generation = gen;
        VoidVerdicts();
      }
      struct pollfd fds[2] = {{wake_fd, POLLIN, 0}, {ino, POLLIN, 0}};
      int n = poll(fds, 2, kGenerationPollMs);
      if (n < 0 && errno != EINTR) break;
      if (stopping) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd, &v, sizeof v);
      }
      for (;;) {
        ssize_t len = read(ino, buf, sizeof buf);
        if (len <= 0) break;
        for (char* p = buf; p < buf + len;) {
          auto* e = reinterpret_cast<struct inotify_event*>(p);
          p += sizeof(struct inotify_event) + e->len;
          if (e->mask & IN_Q_OVERFLOW) {
            c.overflow++;
            RemarkEverything();
            continue;
          }
          if (e->mask & IN_IGNORED) {
            wd_path.erase(e->wd);
            continue;
          }
          auto it = wd_path.find(e->wd);
          if (it == wd_path.end() || e->len == 0) continue;
          std::string path = it->second + "/" + e->name;
          if (e->mask & IN_ISDIR) {
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
              std::vector<std::string> files;
              MarkTree(path, -1, &files);
              for (std::string& f : files) QueueWritten(std::move(f));
            }
            continue;
          }
          if (e->mask & IN_CLOSE_WRITE) QueueWritten(std::move(path));
        }
      }
    }
  }

  // ---------------------------------------------------------------------------------------

  bool StartFanotify() {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                               FAN_UNLIMITED_MARKS,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) return false;
    group = std::make_shared<Group>(fd);
    mode = Mode::Fanotify;
    bind_error = 0;
    if (opt.marks == MarkMode::Mount) Bind();  // none: folder marks alone
    if (opt.marks != MarkMode::Filesystem) {
      dir_group = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC |
                                    FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                O_RDONLY | O_CLOEXEC);
      for (const std::string& r : roots) {
        int rfd = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rfd >= 0) root_fds.push_back(rfd);
      }
    }
    if (!MarkAll(fd)) {
      int err = errno;
      group.reset();
      if (dir_group >= 0) close(dir_group);
      dir_group = -1;
      for (int rfd : root_fds) close(rfd);
      root_fds.clear();
      Unbind();
      mode = Mode::Off;
      errno = err;
      return false;
    }
    return true;
  }

  bool StartInotify() {
    ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino < 0) return false;
    mode = Mode::Inotify;
    if (!MarkAll(-1)) {
      int err = errno;
      close(ino);
      ino = -1;
      mode = Mode::Off;
      errno = err;
      return false;
    }
    return true;
  }
};

Monitor::Monitor() : impl_(std::make_unique<Impl>()) {}
Monitor::~Monitor() { Stop(); }

bool Monitor::Start(const Options& options, Scanner* scanner) {
  if (!scanner) {
    errno = EINVAL;
    return false;
  }
  Stop();
  impl_ = std::make_unique<Impl>();
  Impl& m = *impl_;
  m.opt = options;
  m.scanner = scanner;
  m.seen_generation = m.Gen();
  for (const std::string& f : options.folders) {
    char real[PATH_MAX];
    if (realpath(f.c_str(), real)) {
      std::string r = real;
      if (std::find(m.roots.begin(), m.roots.end(), r) == m.roots.end()) m.roots.push_back(r);
    }
  }
  if (m.roots.empty()) {
    errno = ENOENT;
    return false;
  }
  // Every queued event and every lease holds a descriptor: make room for them (as root, past
  // the hard limit up to the system's bound). A descriptor the kernel cannot make for an event
  // means a denied open, so the leases stay well inside what is left: without room, none.
  struct rlimit rl;
  const uint64_t reserve = options.queue_capacity + 4096;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rlim_t want = rlim_t(reserve + options.lease_cap);
    if (rl.rlim_max < want) {
      uint64_t nr_open = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
      struct rlimit more = rl;
      more.rlim_max = more.rlim_cur = rlim_t(std::min<uint64_t>(want, nr_open ? nr_open : want));
      if (more.rlim_max > rl.rlim_max && setrlimit(RLIMIT_NOFILE, &more) == 0) rl = more;
    }
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    uint64_t room = rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(rl.rlim_cur);
    m.opt.lease_cap = room > 2 * reserve ? std::min<uint64_t>(options.lease_cap, room - reserve) : 0;
  }
  m.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake_fd < 0) return false;
  bool ok = (options.privileged && m.StartFanotify()) || m.StartInotify();
  if (!ok) {
    int err = errno;
    close(m.wake_fd);
    m.wake_fd = -1;
    errno = err;
    return false;
  }
  unsigned n = options.workers ? options.workers : std::max(1u, std::thread::hardware_concurrency());
  unsigned nb = options.big_workers ? options.big_workers : std::max(2u, n / 4);
  for (unsigned i = 0; i < n; ++i) m.workers.emplace_back([&m] { m.Work(false); });
  for (unsigned i = 0; i < nb; ++i) m.workers.emplace_back([&m] { m.Work(true); });
  m.running = true;
  m.reader = std::thread([&m] {
    if (m.mode == Mode::Fanotify) m.FanotifyLoop();
    else m.InotifyLoop();
  });
  return true;
}

void Monitor::Stop() {
  if (!impl_ || !impl_->running.exchange(false)) return;
  Impl& m = *impl_;
  m.stopping = true;
  m.Wake();
  m.reader.join();
  // No new marks or events from here: answer what the kernel still holds for us, then what is
  // queued and what the workers hold.
  if (m.mode == Mode::Fanotify) {
    for (auto g : m.retired) {
      fanotify_mark(g->fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
      fanotify_mark(g->fd, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    }
    fanotify_mark(m.group->fd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    fanotify_mark(m.group->fd, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, nullptr);
    if (m.opt.marks == MarkMode::Filesystem)
      fanotify_mark(m.group->fd, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    m.ReadGroup(m.group);  // stopping: every permission event read here is answered at once
    for (auto& g : m.retired) m.ReadGroup(g);
  }
  {
    std::lock_guard<std::mutex> g(m.qlock);
    for (auto* q : {&m.queue, &m.big_queue})
      for (auto& p : *q)
        if (Impl::Answer(*p, true)) m.c.answered_on_stop++;
  }
  m.AnswerFollowersOnStop();
  {
    std::lock_guard<std::mutex> g(m.inflight_lock);
    for (auto& p : m.inflight)
      if (Impl::Answer(*p, true)) m.c.answered_on_stop++;
  }
  m.qcv.notify_all();
  m.big_cv.notify_all();
  // A worker still scanning may act on a file (open, move) and raise an event that was on its
  // way when the marks went: until the workers are done, something keeps answering.
  std::atomic<bool> workers_done{false};
  std::thread drain;
  if (m.mode == Mode::Fanotify) {
    drain = std::thread([&m, &workers_done] {
      while (!workers_done.load()) {
        struct pollfd pfd = {m.group->fd, POLLIN, 0};
        if (poll(&pfd, 1, 5) > 0) m.ReadGroup(m.group);
        for (auto& g : m.retired) m.ReadGroup(g);
      }
    });
  }
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  m.AnswerFollowersOnStop();
  workers_done = true;
  if (drain.joinable()) drain.join();
  {
    std::lock_guard<std::mutex> g(m.qlock);
    m.queue.clear();
    m.big_queue.clear();
  }
  m.deadlines.clear();
  m.small_deadlines.clear();
  m.retired.clear();
  m.group.reset();
  if (m.dir_group >= 0) close(m.dir_group);
  m.dir_group = -1;
  for (int rfd : m.root_fds) close(rfd);
  m.root_fds.clear();
  m.Unbind();
  if (m.ino >= 0) close(m.ino);
  m.ino = -1;
  close(m.wake_fd);
  m.wake_fd = -1;
  m.mode = Mode::Off;
}

bool Monitor::Running() const { return impl_ && impl_->running; }
Mode Monitor::CurrentMode() const { return impl_ ? impl_->mode : Mode::Off; }

std::string Monitor::MarksDescription() const {
  if (!impl_) return "none";
  switch (impl_->mode) {
    case Mode::Off: return "none";
    case Mode::Inotify: return "inotify";
    case Mode::Fanotify: break;
  }
  switch (impl_->opt.marks) {
    case MarkMode::Folders: return "folders";
    case MarkMode::Filesystem: return "filesystem";
    case MarkMode::Mount: break;
  }
  const uint64_t mounts = impl_->c.mount_marks, roots = impl_->roots.size();
  if (mounts >= roots) return "mount";
  std::string why = impl_->bind_error ? std::strerror(impl_->bind_error) : "no mount mark could be placed";
  if (mounts == 0) return "folders (fell back from mount marks: " + why + ")";
  return "mount on " + std::to_string(mounts) + " of " + std::to_string(roots) + " folders, folder marks on the others";
}

void Monitor::SetExcludedPids(const std::set<pid_t>& pids) {
  std::lock_guard<std::mutex> g(impl_->pid_lock);
  impl_->excluded = pids;
}

void Monitor::Invalidate() {
  Impl& m = *impl_;
  if (!m.running) return;
  uint64_t seen;
  {
    std::lock_guard<std::mutex> g(m.void_lock);
    seen = m.voided;
  }
  m.local_generation++;
  m.cache.Clear();
  m.Wake();
  // Back only when the reader has dropped the ignore marks (or after a generous bound).
  std::unique_lock<std::mutex> g(m.void_lock);
  m.void_cv.wait_for(g, std::chrono::seconds(5), [&] { return m.voided != seen || !m.running; });
}

Stats Monitor::GetStats() const {
  const auto& c = impl_->c;
  Stats s;
  s.events = c.events;
  s.outside = c.outside;
  s.skipped_pid = c.skipped_pid;
  s.scanned = c.scanned;
  s.cache_hits = c.cache_hits;
  s.denied = c.denied;
  s.timed_out = c.timed_out;
  s.answered_on_stop = c.answered_on_stop;
  s.ignore_marks = c.ignore_marks;
  s.reports_suppressed = c.reports_suppressed;
  s.overflow = c.overflow;
  s.folders_marked = c.folders_marked;
  s.mount_marks = c.mount_marks;
  s.shared_scans = c.shared_scans;
  s.big_lane = c.big_lane;
  s.timed_out_denied = c.timed_out_denied;
  s.infected_hits = c.infected_hits;
  s.lease_breaks = c.lease_breaks;
  s.not_cached = c.not_cached;
  {
    std::lock_guard<std::mutex> g(impl_->lease_lock);
    s.leases = impl_->leases.size();
  }
  return s;
}

}  // namespace orvik::onaccess
