/*
 * Spreads the entries over shards by a hash of device and inode, so calls for different files
 * seldom wait for each other. Lookup, RememberClean and Forget take just the lock of the key's
 * shard. Clear and Size take the locks one after another, so neither acts on the whole table at
 * one instant.
 */
#include "onaccess/verdict_cache.h"

namespace orvik::onaccess {
namespace {

int64_t CtimeNs(const struct stat& st) {
  return int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

}  // namespace

// The + 1 leaves room for an entry in each shard even when capacity is below kShards.
VerdictCache::VerdictCache(size_t capacity) : shard_capacity_(capacity / kShards + 1) {}

bool VerdictCache::Lookup(const struct stat& st, uint64_t generation) const {
  Key k{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  Shard& s = ShardOf(k);
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.map.find(k);
  if (it == s.map.end()) return false;
  const Entry& e = it->second;
  return e.generation == generation && e.size == int64_t(st.st_size) && e.ctime_ns == CtimeNs(st);
}

void VerdictCache::RememberClean(const struct stat& st, uint64_t generation) {
  Key k{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  Shard& s = ShardOf(k);
  std::lock_guard<std::mutex> g(s.lock);
  // Empties this shard alone.
  if (s.map.size() >= shard_capacity_) s.map.clear();
  s.map[k] = Entry{int64_t(st.st_size), CtimeNs(st), generation};
}

void VerdictCache::Forget(const struct stat& st) {
  Key k{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  Shard& s = ShardOf(k);
  std::lock_guard<std::mutex> g(s.lock);
  s.map.erase(k);
}

void VerdictCache::Clear() {
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> g(s.lock);
    s.map.clear();
  }
}

size_t VerdictCache::Size() const {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard<std::mutex> g(s.lock);
    n += s.map.size();
  }
  return n;
}

}  // namespace orvik::onaccess
