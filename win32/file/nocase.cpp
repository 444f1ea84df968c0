// Case-insensitive lookup of a name in a host folder, with a cache of folder listings.
//
// A name whose exact host form is missing is looked up by its case-folded form in a listing of
// the folder. Listings are kept per folder (device and inode), at most kMaxFolders of them,
// and kept current by an inotify watch on each: every name created, removed or renamed in a
// folder queues its event before the call that made the change returns, so a listing with the
// events read up to now is the folder as it is. The events are read (without waiting) before
// each lookup; a lost event (queue overflow) drops every listing. Folders that change all the
// time (the service's record folders, which it writes and bounds itself) are listed once
// instead of at every new name. (A folder of a network file system changed from another machine
// sends no event; the drives served here are local folders.) Where no watch can be set (the watch limit reached, a folder
// this user may not read) a listing is kept only while the folder's change time stays what it
// was when it was read: no one can set a change time back, but file-system stamps come from a
// coarse clock, so such a listing is trusted only when begun at least kSettleNs after the change
// time it saw.
// A cached name is only a candidate: the caller opens it beneath the folder's descriptor (never
// following a link) like any other name, so a stale entry can at worst make a lookup miss or
// fail, never lead it elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "files_internal.h"

namespace w32::files {
namespace {

constexpr int64_t kSettleNs = 50'000'000;  // well above the coarse clock's tick (1-10 ms)
constexpr size_t kMaxFolders = 64;
constexpr size_t kMaxEntries = 100'000;  // a larger folder is listed each time, not kept
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

struct FolderKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct FolderKeyHash {
  size_t operator()(const FolderKey& k) const { return std::hash<uint64_t>()(uint64_t(k.ino) * 1000003u ^ k.dev); }
};

struct Listing {
  timespec ctime{};
  int wd = -1;  // the inotify watch keeping it current; -1: kept by the change time
  // Case-folded name → the host names with that folded form (the smallest one is the answer).
  std::unordered_map<std::u16string, std::set<std::string>> names;
  size_t count = 0;
  void Add(const std::string& host) {
    if (names[Fold(host)].insert(host).second) ++count;
  }
  void Remove(const std::string& host) {
    auto it = names.find(Fold(host));
    if (it == names.end()) return;
    count -= it->second.erase(host);
    if (it->second.empty()) names.erase(it);
  }
  static std::u16string Fold(const std::string& host) {
    std::u16string f = FromHost(host);
    for (char16_t& c : f) c = w32::files::Fold(c);
    return f;
  }
};

struct Cache {
  std::mutex lock;
  int inotify = -2;            // -2: not tried yet; -1: none to be had
  std::list<FolderKey> order;  // most recently used first
  std::unordered_map<FolderKey, std::pair<std::unique_ptr<Listing>, std::list<FolderKey>::iterator>, FolderKeyHash>
      folders;
  std::unordered_map<int, FolderKey> watches;  // watch descriptor → folder
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never freed: lookups may run during process exit
  return *cache;
}

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void DropLocked(Cache& c, std::unordered_map<FolderKey, std::pair<std::unique_ptr<Listing>, std::list<FolderKey>::iterator>,
                                             FolderKeyHash>::iterator it) {
  if (it->second.first->wd >= 0) {
    c.watches.erase(it->second.first->wd);
    if (c.inotify >= 0) inotify_rm_watch(c.inotify, it->second.first->wd);
  }
  c.order.erase(it->second.second);
  c.folders.erase(it);
}

void DropAllLocked(Cache& c) {
  while (!c.folders.empty()) DropLocked(c, c.folders.begin());
}

// Applies the queued events to the watched listings.
void ReadEventsLocked(Cache& c) {
  if (c.inotify < 0) return;
  alignas(struct inotify_event) char buf[16384];
  for (ssize_t len; (len = read(c.inotify, buf, sizeof buf)) > 0;) {
    for (char* q = buf; q < buf + len;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(q);
      q += sizeof(struct inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        DropAllLocked(c);
        continue;
      }
      auto w = c.watches.find(e->wd);
      if (w == c.watches.end()) continue;
      auto f = c.folders.find(w->second);
      if (f == c.folders.end()) continue;
      if (e->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        DropLocked(c, f);
        continue;
      }
      if (!e->len || !e->name[0]) continue;
      Listing& l = *f->second.first;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) l.Add(e->name);
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) l.Remove(e->name);
      if (l.count > kMaxEntries) DropLocked(c, f);
    }
  }
}

// Reads the folder open as dirfd into listing. False when it cannot be read.
bool ReadListing(int dirfd, Listing* listing) {
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    listing->Add(e->d_name);
  }
  closedir(d);
  return true;
}

// The watch of the folder open as dirfd, or -1.
int WatchLocked(Cache& c, int dirfd) {
  if (c.inotify == -2) c.inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (c.inotify < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd);
  return inotify_add_watch(c.inotify, path.c_str(), kWatchMask);
}

void KeepLocked(Cache& c, const FolderKey& key, std::unique_ptr<Listing> listing) {
  while (c.folders.size() >= kMaxFolders && !c.order.empty()) DropLocked(c, c.folders.find(c.order.back()));
  if (listing->wd >= 0) c.watches[listing->wd] = key;
  c.order.push_front(key);
  c.folders.emplace(key, std::make_pair(std::move(listing), c.order.begin()));
}

// Looks the folded name up in listing.
bool Lookup(const Listing& listing, const std::u16string& folded, std::string* found) {
  auto it = listing.names.find(folded);
  if (it == listing.names.end() || it->second.empty()) return false;
  *found = *it->second.begin();
  return true;
}

}  // namespace

namespace {
bool FindNoCaseAtImpl(int dirfd, std::u16string_view name, std::string* found) {
  try {
    struct stat st;
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const FolderKey key{st.st_dev, st.st_ino};
    std::u16string folded(name);
    for (char16_t& ch : folded) ch = Fold(ch);
    Cache& c = TheCache();
    std::lock_guard<std::mutex> guard(c.lock);
    ReadEventsLocked(c);
    auto it = c.folders.find(key);
    if (it != c.folders.end()) {
      const Listing& l = *it->second.first;
      if (l.wd >= 0 || SameTime(l.ctime, st.st_ctim)) {
        c.order.splice(c.order.begin(), c.order, it->second.second);
        return Lookup(l, folded, found);
      }
      DropLocked(c, it);
    }
    // A new listing. The watch is set first, so a change made while the folder is read is
    // either in what was read or in an event read later (an event applied twice changes
    // nothing: names are a set).
    auto listing = std::make_unique<Listing>();
    listing->wd = WatchLocked(c, dirfd);
    if (listing->wd >= 0) {
      // The folder was watched under another key (the same inode seen through another device
      // number): that listing goes, the watch is this one's now.
      auto w = c.watches.find(listing->wd);
      if (w != c.watches.end()) {
        auto old = c.folders.find(w->second);
        c.watches.erase(w);
        if (old != c.folders.end()) {
          old->second.first->wd = -1;
          DropLocked(c, old);
        }
      }
    }
    timespec began{};
    clock_gettime(CLOCK_REALTIME, &began);
    struct stat before;
    if (fstat(dirfd, &before) != 0) return false;
    listing->ctime = before.st_ctim;
    const bool read = ReadListing(dirfd, listing.get());
    const bool hit = read && Lookup(*listing, folded, found);
    bool keep = read && listing->count <= kMaxEntries;
    if (keep && listing->wd < 0) {
      struct stat after;
      keep = fstat(dirfd, &after) == 0 && SameTime(after.st_ctim, before.st_ctim) &&
             Ns(began) - Ns(before.st_ctim) >= kSettleNs;
    }
    if (keep) {
      KeepLocked(c, key, std::move(listing));
    } else if (listing->wd >= 0 && c.inotify >= 0) {
      inotify_rm_watch(c.inotify, listing->wd);
    }
    return hit;
  } catch (...) {
    return false;  // out of memory: treated as not found
  }
}
}  // namespace

// The caller reads errno of its own open after a miss: the lookup leaves it as it was.
bool FindNoCaseAt(int dirfd, std::u16string_view name, std::string* found) {
  const int saved = errno;
  const bool hit = FindNoCaseAtImpl(dirfd, name, found);
  errno = saved;
  return hit;
}

bool FindNoCase(const std::string& dir, std::u16string_view name, std::string* found) {
  w32::HostFd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return d.Valid() && FindNoCaseAt(d.Get(), name, found);
}

}  // namespace w32::files
