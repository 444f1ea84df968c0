// Internals of the registry area: the hive (one SQLite connection to the root's registry.db,
// its prepared statements, the change log and the shared wake-up word) and key handles.
#pragma once

#include <cstring>

#include <cxxabi.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <new>
#include <unordered_map>
#include <vector>

#include "win32/internal/handles.h"
#include "win32/registry.h"

namespace w32::reg {

// Fixed ids of the two real roots of the tree; the other predefined keys map below them.
constexpr int64_t kMachineRoot = 1;
constexpr int64_t kUsersRoot = 2;

// Kinds of change-log records (bit values chosen to match the notify filters).
constexpr int kChangeName = REG_NOTIFY_CHANGE_NAME;         // a subkey of `key` was added or removed
constexpr int kChangeLastSet = REG_NOTIFY_CHANGE_LAST_SET;  // a value of `key` was set or removed
constexpr int kChangeDeleted = 0x100;                       // `key` itself was deleted

// Upper-cased UTF-16, big-endian, as a blob: SQLite's memcmp order on it is the ordinal order
// of the upper-cased names, the order Windows enumerates subkeys in.
std::string FoldBlob(std::u16string_view name);
// UTF-16 in native (little-endian) byte order, as stored for names and string data.
std::string Utf16Blob(std::u16string_view s);
std::u16string FromUtf16Blob(const void* p, size_t bytes);
std::u16string FoldText(std::u16string_view name);

// Maps an SQLite result code to the Windows error the caller sees.
LONG ErrorFromSqlite(int rc);

struct Change {
  int64_t seq;
  int64_t key;
  int kind;
  std::u16string path;  // folded full path of `key`
};

struct ValueRow {
  std::u16string name;
  DWORD type;
  std::string data;
};

struct SubkeyRow {
  std::u16string name;
  std::u16string cls;
  int64_t written;
};

class KeyObject;

// Whether a change record satisfies a watch of `key` (folded `path`): 1 when it does, 2 when
// it deleted the watched key, 0 otherwise.
int MatchChange(int64_t key, const std::u16string& path, bool subtree, DWORD filter, const Change& c);

// One asynchronous notification waiting for its change.
struct AsyncWatch {
  const KeyObject* owner = nullptr;  // identity only: the watcher holds no reference to keys
  int64_t key_id = 0;
  std::u16string path;
  bool subtree = false;
  DWORD filter = 0;
  int64_t last_seq = 0;
  HandlePtr event;
};

// The shared page in the root's runtime folder (run/registry.wake): a sequence word bumped after
// every commit by any process (waiters sleep on it with a futex) and the number of sleepers.
// `watchers` counts the armed notifications of the root: while it is zero, writers keep no
// change log (arming takes the write lock, so no write can slip between the two).
// `write_lock` queues the root's writers on a futex (SQLite's own lock, which stays in force
// for anyone else, makes its waiters poll); it is robust, so a writer that died holding it does
// not block the others. It is not a strict queue: a writer may overtake one that sleeps, which
// keeps throughput high; a waiter gives up after a bounded time.
// `laid` is set once the hive's schema has been committed: a hive file that is missing or
// empty while the page says it was laid has been lost, and is not silently laid again.
// `unstamped` is set while registry.db may hold pages another SQLite client wrote (the file
// layer then takes a page checksum that does not match for stale, not damage) and cleared once
// the registry has checked the hive with SQLite's own check and written every page again.
// The registry's connections keep registry.db-wal when they close (emptied): the file missing
// beside a hive that holds pages means the last client to close it was another one.
//
// Who may share it: the page is written only by processes of its owner (mode 0644, created
// whole under a temporary name and linked into place, never through a link, never adopted
// from another user). Another user maps it read-only (when its owner is root) and can then
// read the hive and see the word move, but neither write the hive, arm a notification nor
// touch the lock, so nothing they do can stall or crash the owner's writers.
struct WakePage {
  uint32_t magic;
  uint32_t seq;
  uint32_t sleepers;
  uint32_t watchers;
  uint32_t laid;
  uint32_t unstamped;
  uint32_t reserved[2];
  pthread_mutex_t write_lock;
};
constexpr size_t kWakePageSize = 4096;

class Hive : public std::enable_shared_from_this<Hive> {
 public:
  ~Hive();
  // The hive of the current root (opened on first use); null with *error set when it cannot
  // be opened.
  static std::shared_ptr<Hive> Current(LONG* error);
  // Drops the current hive (root or boot id changed); handles keep the one they were opened on.
  static void Reset();
  // The integrity check of the current root's hive (SQLite's quick check, which reads every
  // page and so verifies every page checksum): ERROR_SUCCESS, ERROR_BADDB for a damaged or
  // lost hive, or the error that kept it from being opened. `detail` (optional) says what.
  static LONG Check(std::string* detail);

  std::mutex mu;  // guards the connection and every statement
  sqlite3* db = nullptr;

  // A cached prepared statement (reset and cleared of bindings). Call with mu held.
  sqlite3_stmt* Stmt(const char* sql);

  // Write transactions. Begin/Commit return ERROR_SUCCESS or the mapped error.
  LONG Begin();
  // Takes only the root's writer lock (for a single statement that commits on its own, or
  // before Begin's second half, BeginTransaction). Released by EndWrite.
  LONG QueueWrite();
  LONG BeginTransaction();
  // Whether any notification of the root is armed. Read under the writer lock: a watch armed
  // after the read waits for that lock, so it only has to see later commits.
  // Without a page shared for sure (see `shared_`), every write is taken as watched.
  bool Watched() const { return !shared_ || __atomic_load_n(&page_->watchers, __ATOMIC_SEQ_CST) != 0; }
  // Whether this process may write the hive: it maps the shared page writable (it owns it).
  bool Writable() const { return page_writable_; }
  LONG Commit();
  void Rollback();
  // Releases the root's writer lock (after a commit or rollback).
  void EndWrite();
  // Adds a change-log record inside the current write transaction (none while nobody in the
  // root watches; *seq is then 0).
  LONG LogChange(int64_t key, int kind, const std::u16string& path, int64_t* seq = nullptr);
  // After a successful commit: wakes every waiter of the root. Returns the new wake word.
  uint32_t Wake();

  // Values read or written by this process, valid while the wake word is unchanged (every
  // commit of the root changes it). mu held.
  bool CachedValue(int64_t key, const std::string& fold, DWORD* type, std::string* data);
  void CacheValue(int64_t key, const std::string& fold, uint32_t stamp, DWORD type, const std::string& data);

  // The wake-up sequence word (a snapshot stamp for caches and waits).
  // Without a page shared for sure, each call gives a new stamp, so that nothing cached holds.
  uint32_t WakeSeq() const {
    if (!shared_) return local_stamp_.fetch_add(1, std::memory_order_relaxed) + 1;
    return __atomic_load_n(&page_->seq, __ATOMIC_ACQUIRE);
  }
  // Sleeps until the word differs from `seen` or about `max_ms` real milliseconds passed.
  void SleepOnWake(uint32_t seen, uint64_t max_ns);

  // Counts an armed notification in (+1) or out (-1).
  // Only a process that may write the hive arms notifications (see Writable).
  void CountWatcher(int delta) {
    if (page_writable_) __atomic_add_fetch(&page_->watchers, uint32_t(delta), __ATOMIC_SEQ_CST);
  }
  // Arms a watch of `key` (mu held, after CountWatcher(+1)): the change log's end under the
  // write lock; ERROR_KEY_DELETED for a deleted key.
  LONG Arm(int64_t key, int64_t* seq);

  // Reads with mu held.
  int64_t MaxChangeSeq(LONG* error);
  // Change records after `after`; *gap when records were pruned in between.
  LONG ChangesSince(int64_t after, std::vector<Change>* out, bool* gap);
  bool KeyExists(int64_t id, LONG* error);

  // Resolves one component under `parent` (mu held): the key id, or 0 when absent.
  int64_t Child(int64_t parent, const std::string& fold, bool* is_volatile, LONG* error);
  // Creates one component under `parent` inside a write transaction (mu held), logging the
  // name change of the parent at `parent_path`. Sets the parent's last-write time.
  LONG CreateChild(int64_t parent, const std::u16string& parent_path, std::u16string_view name,
                   const std::u16string* cls, bool is_volatile, int64_t* id);

  // Asynchronous notifications.
  void AddWatch(AsyncWatch w);
  // Fires and removes every watch of a key handle (the handle was closed).
  void CloseWatches(const KeyObject* owner);

  const std::string& Path() const { return path_; }

 private:
  Hive() = default;
  LONG Open();
  LONG OpenWakePage();
  LONG CreateWakePage(const std::string& dir, const std::string& path);
  LONG OpenDatabase();
  LONG InitSchema();
  LONG LayNewSchema();
  LONG NoteForeignClose();
  LONG Restamp();
  LONG Migrate1();
  LONG PurgeOldBoot();
  void WatcherLoop();

  std::string path_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> stmts_;
  WakePage* page_ = nullptr;
  bool page_writable_ = false;
  // Whether the page is surely the one every process of the root maps: false when the runtime
  // folder is writable by another user (who could put a page of their own in its place for
  // later processes). The hive then works without the shared word: no caching, every change
  // logged, waits that look again every few milliseconds.
  bool shared_ = true;
  mutable std::atomic<uint32_t> local_stamp_{0};
  bool writing_ = false;  // this connection holds the page's write lock (mu held)
  uint64_t busy_deadline_ns_ = 0;
  uint64_t busy_budget_ns_ = 0;
  static int BusyHandler(void* self, int count);

  struct CacheEntry {
    uint32_t stamp;
    DWORD type;
    std::string data;
  };
  static std::string CacheKey(int64_t key, const std::string& fold);
  std::unordered_map<std::string, CacheEntry> cache_;

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::vector<AsyncWatch> watches_;
  std::thread watcher_;
  bool stop_ = false;
};

// An open key: the hive it belongs to, the key id (ids are never reused, so a deleted key
// stays deleted for its handles), the folded full path and the access granted.
class KeyObject : public HandleObject {
 public:
  const char* TypeName() const override { return "Key"; }
  void OnHandleClosed() override;

  std::shared_ptr<Hive> hive;
  int64_t id = 0;
  std::u16string path;  // folded, e.g. HKEY_LOCAL_MACHINE\SOFTWARE\X
  REGSAM access = 0;
  int depth = 0;
  bool is_volatile = false;
  std::atomic<bool> closed{false};
  std::atomic<int> sync_waiters{0};

  // Enumeration snapshots, valid while the hive's wake word is unchanged.
  std::mutex cache_mu;
  bool values_valid = false;
  uint32_t values_stamp = 0;
  std::vector<ValueRow> values;
  bool keys_valid = false;
  uint32_t keys_stamp = 0;
  std::vector<SubkeyRow> subkeys;
};

using KeyPtr = std::shared_ptr<KeyObject>;

// Resolves an HKEY (predefined or a handle of ours); null with *error set.
KeyPtr ResolveKey(HKEY h, LONG* error);
bool IsPredefined(HKEY h);

// The current boot id (OrvikSetBootId, ORVIK_BOOT_ID, then the kernel's).
std::string BootId();
// OrvikSetBootId: sets (null clears) the override, passes it on to child processes through
// ORVIK_BOOT_ID and reopens the hive so that the new boot takes effect.
void SetBootIdOverride(const char* id);

// Key operations shared by the W and A entry points; each returns what the Reg* call returns.
LONG ReadValue(const KeyPtr& key, std::u16string_view name, DWORD* type, std::string* data);
LONG WriteValue(const KeyPtr& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size);
LONG ValueAt(const KeyPtr& key, DWORD index, ValueRow* row);
LONG SubkeyAt(const KeyPtr& key, DWORD index, SubkeyRow* row);

struct KeyInfo {
  std::u16string cls;
  DWORD subkeys = 0, max_subkey = 0, max_class = 0, values = 0, max_value_name = 0, max_value = 0;
  int64_t written = 0;
};
LONG QueryKeyInfo(const KeyPtr& key, KeyInfo* info);

// RegQueryInfoKey's checks and every output but the class text, which the W and A forms copy
// out in their own character set with CopyClass.
LONG QueryInfoKeyCommon(HKEY hKey, bool has_class_buffer, LPDWORD lpcchClass, LPDWORD lpReserved,
                        LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                        LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                        PFILETIME lpftLastWriteTime, KeyInfo* info);

// The class text with its count rule: the length without the terminator, ERROR_MORE_DATA
// (and the length needed) when the buffer cannot hold it with its terminator.
template <class Ch>
LONG CopyClass(const std::basic_string<Ch>& cls, Ch* out, LPDWORD cch) {
  if (!cch) return ERROR_SUCCESS;
  if (out) {
    if (cls.size() >= *cch) {
      *cch = DWORD(cls.size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(out, cls.data(), cls.size() * sizeof(Ch));
    out[cls.size()] = 0;
  }
  *cch = DWORD(cls.size());
  return ERROR_SUCCESS;
}

// Runs an entry point's body; no exception leaves the layer (thread termination's forced
// unwinding passes through).
template <class F>
LONG Guarded(F&& body);

// The size and copy rules of RegQueryValueEx for data already read.
LONG CopyData(const std::string& data, LPBYTE out, LPDWORD size);

}  // namespace w32::reg

template <class F>
LONG w32::reg::Guarded(F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}
