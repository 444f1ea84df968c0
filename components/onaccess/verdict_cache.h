// Verdict cache: files known clean, keyed on what identifies a file's content on Linux.
//
// Key: (device, inode). Validity: size and change time (ctime, nanoseconds) as they were when
// the file was scanned, and the scanner generation of that scan. ctime rather than mtime
// because every write, truncate, chmod or rename-over moves ctime and no unprivileged call can
// set it back (utimes can set mtime to any value); size guards against a ctime granularity
// tie. An inode number reused after a delete comes with a new ctime. Entries are dropped by a
// write (Forget), by a generation change (Lookup treats older generations as misses), and when
// the table reaches its capacity (cleared, so memory stays bounded).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace orvik::onaccess {

class VerdictCache {
 public:
  explicit VerdictCache(size_t capacity = 1u << 20);
  bool Lookup(const struct stat& st, uint64_t generation) const;
  void RememberClean(const struct stat& st, uint64_t generation);
  void Forget(const struct stat& st);
  void Clear();
  size_t Size() const;

 private:
  struct Key {
    uint64_t dev, ino;
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return (k.ino * 0x9E3779B97F4A7C15ull) ^ k.dev; }
  };
  struct Entry {
    int64_t size;
    int64_t ctime_ns;
    uint64_t generation;
  };
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<Key, Entry, KeyHash> map;
  };
  Shard& ShardOf(const Key& k) const { return shards_[KeyHash{}(k) % kShards]; }
  size_t shard_capacity_;
  mutable Shard shards_[kShards];
};

}  // namespace orvik::onaccess
