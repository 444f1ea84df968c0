// Case-insensitive lookup of a name in a host folder, with a cache of folder listings.
//
// A name whose exact host form is missing is looked up by its case-folded form in a listing of
// the folder. Listings are kept per folder (device and inode) for as long as the folder's
// change time stays what it was when the listing was read: every entry created, removed or
// renamed in a folder changes its change time, and no one can set a change time back (unlike
// the modification time, which utimensat can). File-system time stamps come from a coarse
// clock, so two changes within one tick can carry the same stamp: a listing is trusted only
// when it was begun at least kSettleNs after the change time it saw; a listing of a folder
// that changed more recently serves the lookup that read it and is read again next time.
// A cached name is only a candidate: the caller opens it beneath the folder's descriptor (never
// following a link) like any other name, so a stale entry can at worst make a lookup miss or
// fail, never lead it elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "files_internal.h"

namespace w32::files {
namespace {

constexpr int64_t kSettleNs = 50'000'000;  // well above the coarse clock's tick (1-10 ms)
constexpr size_t kMaxFolders = 64;
constexpr size_t kMaxEntries = 100'000;  // a larger folder is listed each time, not kept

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
  // Case-folded name → the smallest host name with that folded form.
  std::unordered_map<std::u16string, std::string> names;
};

struct Cache {
  std::mutex lock;
  std::list<FolderKey> order;  // most recently used first
  std::unordered_map<FolderKey, std::pair<std::shared_ptr<const Listing>, std::list<FolderKey>::iterator>,
                     FolderKeyHash>
      folders;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never freed: lookups may run during process exit
  return *cache;
}

std::u16string Folded(std::u16string_view name) {
  std::u16string f(name);
  for (char16_t& c : f) c = Fold(c);
  return f;
}

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads the folder open as dirfd. Null when it cannot be read.
std::shared_ptr<Listing> ReadListing(int dirfd, const struct stat& before) {
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return nullptr;
  }
  auto listing = std::make_shared<Listing>();
  listing->ctime = before.st_ctim;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    auto [it, added] = listing->names.try_emplace(Folded(FromHost(e->d_name)), e->d_name);
    if (!added && strcmp(e->d_name, it->second.c_str()) < 0) it->second = e->d_name;
  }
  closedir(d);
  return listing;
}

std::shared_ptr<const Listing> Cached(const FolderKey& key, const struct stat& st) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.folders.find(key);
  if (it == c.folders.end()) return nullptr;
  if (!SameTime(it->second.first->ctime, st.st_ctim)) {
    c.order.erase(it->second.second);
    c.folders.erase(it);
    return nullptr;
  }
  c.order.splice(c.order.begin(), c.order, it->second.second);
  return it->second.first;
}

void Keep(const FolderKey& key, std::shared_ptr<const Listing> listing) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.folders.find(key);
  if (it != c.folders.end()) {
    it->second.first = std::move(listing);
    c.order.splice(c.order.begin(), c.order, it->second.second);
    return;
  }
  while (c.folders.size() >= kMaxFolders && !c.order.empty()) {
    c.folders.erase(c.order.back());
    c.order.pop_back();
  }
  c.order.push_front(key);
  c.folders.emplace(key, std::make_pair(std::move(listing), c.order.begin()));
}

}  // namespace

bool FindNoCaseAt(int dirfd, std::u16string_view name, std::string* found) {
  try {
    struct stat st;
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const FolderKey key{st.st_dev, st.st_ino};
    const std::u16string folded = Folded(name);
    std::shared_ptr<const Listing> listing = Cached(key, st);
    if (!listing) {
      timespec began{};
      clock_gettime(CLOCK_REALTIME, &began);
      struct stat before;
      if (fstat(dirfd, &before) != 0) return false;
      std::shared_ptr<Listing> read = ReadListing(dirfd, before);
      if (!read) return false;
      struct stat after;
      const bool settled = fstat(dirfd, &after) == 0 && SameTime(after.st_ctim, before.st_ctim) &&
                           Ns(began) - Ns(before.st_ctim) >= kSettleNs && read->names.size() <= kMaxEntries;
      listing = read;
      if (settled) Keep(key, std::move(read));
    }
    auto it = listing->names.find(folded);
    if (it == listing->names.end()) return false;
    *found = it->second;
    return true;
  } catch (...) {
    return false;  // out of memory: treated as not found
  }
}

bool FindNoCase(const std::string& dir, std::u16string_view name, std::string* found) {
  w32::HostFd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return d.Valid() && FindNoCaseAt(d.Get(), name, found);
}

}  // namespace w32::files
