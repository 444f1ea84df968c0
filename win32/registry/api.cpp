// The registry calls (wide forms): opening and creating keys, values, deletion, enumeration,
// key information, flushing, with Windows' size, access and error rules.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/clock.h"
#include "win32/internal/arena.h"
#include "win32/internal/root.h"
#include "hive.h"
#include "vfs.h"

namespace w32::reg {
namespace {

// Implements the registry on an SQLite database in which `keys` rows link to their parent and
// `vals` rows belong to a key id and a folded name. A call turns its HKEY into a KeyObject with
// ResolveKey, splits the subkey path and walks it row by row under the hive's mutex. Changes run
// in a write transaction, add change records and normally end in Finish, which commits and wakes
// or rolls back. Cached values and enumeration snapshots are stamped with the hive's wake number,
// so a commit has to be followed by Wake for them to be seen as stale.
constexpr size_t kMaxKeyName = MAX_REG_KEY_NAME;
constexpr size_t kMaxValueName = MAX_REG_VALUE_NAME;
// Checked when creating, against the base key's depth plus the new components: a base at depth 510
// and a three-part path make 513, which is refused.
constexpr int kMaxDepth = 512;

size_t Len(const WCHAR* s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

// Generic bits and MAXIMUM_ALLOWED are first widened into specific rights and then cleared,
// because NeedAccess compares specific bits only. MAXIMUM_ALLOWED therefore grants KEY_ALL_ACCESS.
REGSAM NormaliseAccess(REGSAM sam) {
  if (sam & MAXIMUM_ALLOWED) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) sam |= KEY_ALL_ACCESS;
  return sam & ~(MAXIMUM_ALLOWED | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_RES);
}

// Splits a relative key path. A leading backslash is ERROR_BAD_PATHNAME (as RegCreateKeyEx
// reports), so is an empty component inside the path; one trailing backslash is accepted.
LONG SplitPath(const WCHAR* sub, std::vector<std::u16string_view>* parts) {
  // The parts are views into `sub`, so the caller's string must outlive them.
  parts->clear();
  size_t n = Len(sub);
  // A null or empty path is valid and yields no parts; callers then act on the base key itself.
  if (n == 0) return ERROR_SUCCESS;
  if (sub[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::u16string_view all(sub, n);
  size_t start = 0;
  // For a path of A, backslash, B, backslash, n is 4: A is taken at 0, B at 2, and start becomes
  // 4, which ends the loop and so accepts the trailing separator. Two separators in a row make end
  // equal start, which is refused.
  while (start < n) {
    size_t end = all.find(u'\\', start);
    if (end == std::u16string_view::npos) end = n;
    if (end == start) return ERROR_BAD_PATHNAME;
    // The limit applies to one component, not to the whole path.
    if (end - start > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    parts->push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Folds only the new component; the parent is expected to have been built the same way, so that
// one key has one path however the caller spelled it.
std::u16string ChildPath(const std::u16string& parent, std::u16string_view name) {
  std::u16string p = parent;
  p += u'\\';
  p += FoldText(name);
  return p;
}

// A path without a separator is a root and has an empty parent path.
std::u16string ParentPath(const std::u16string& path) {
  size_t cut = path.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// The object is not in the handle table until InsertHandle. A predefined key gets a new object at
// each call, so its enumeration snapshots do not outlast the call, while those of an opened handle
// do.
KeyPtr MakeKey(const std::shared_ptr<Hive>& hive, int64_t id, std::u16string path, REGSAM access, int depth,
               bool vol) {
  auto k = std::make_shared<KeyObject>();
  k->hive = hive;
  k->id = id;
  k->path = std::move(path);
  k->access = access;
  k->depth = depth;
  k->is_volatile = vol;
  return k;
}

// Walks `parts` below `base` (mu held). *found is the number of components that exist; ids and
// flags of the existing ones go to *ids / *vols.
LONG Walk(Hive& h, const KeyObject& base, const std::vector<std::u16string_view>& parts, size_t* found,
          std::vector<int64_t>* ids, std::vector<bool>* vols) {
  // Each component is looked up under the id found just before it. With A and B present but C
  // missing, walking A, B, C gives found = 2, two ids and ERROR_SUCCESS: a missing component is
  // for the caller to judge.
  int64_t id = base.id;
  *found = 0;
  ids->clear();
  vols->clear();
  for (auto part : parts) {
    LONG e;
    bool vol = false;
    int64_t child = h.Child(id, FoldBlob(part), &vol, &e);
    if (e != ERROR_SUCCESS) return e;
    if (!child) break;
    ids->push_back(child);
    vols->push_back(vol);
    id = child;
    ++*found;
  }
  // An empty path also gets here, so opening or creating with no subkey still checks that the base
  // key exists.
  if (*found == 0) {
    // Nothing below exists: tell a deleted base key from a missing subkey.
    LONG e;
    if (!h.KeyExists(base.id, &e)) return e != ERROR_SUCCESS ? e : ERROR_KEY_DELETED;
  }
  return ERROR_SUCCESS;
}

// Ties a predefined handle to a root row and to the components below that root; an empty `parts`
// means the handle is the root itself.
struct Predefined {
  HKEY key;
  int64_t root;
  const char16_t* root_path;
  std::vector<std::u16string> parts;
};

const std::vector<Predefined>& PredefinedMap() {
  // Built once and not destroyed, so calls made while the process is shutting down can still read
  // it.
  static const auto* map = new std::vector<Predefined>{
      {HKEY_LOCAL_MACHINE, kMachineRoot, u"HKEY_LOCAL_MACHINE", {}},
      {HKEY_USERS, kUsersRoot, u"HKEY_USERS", {}},
      // A service runs as the system account, whose user hive is the default one.
      {HKEY_CURRENT_USER, kUsersRoot, u"HKEY_USERS", {u".DEFAULT"}},
      {HKEY_CLASSES_ROOT, kMachineRoot, u"HKEY_LOCAL_MACHINE", {u"SOFTWARE", u"Classes"}},
      {HKEY_CURRENT_CONFIG,
       kMachineRoot,
       u"HKEY_LOCAL_MACHINE",
       {u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"}},
  };
  return *map;
}

KeyPtr ResolvePredefined(HKEY h, LONG* error) {
  const Predefined* p = nullptr;
  for (const auto& m : PredefinedMap())
    if (m.key == h) p = &m;
  // A handle may pass IsPredefined and still have no entry here, as HKEY_DYN_DATA does; it is then
  // invalid.
  if (!p) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  auto hive = Hive::Current(error);
  if (!hive) return nullptr;
  KeyPtr k = MakeKey(hive, p->root, p->root_path, KEY_ALL_ACCESS, 0, false);
  // The two real roots need no walk, since DeleteKey refuses to remove them.
  if (p->parts.empty()) return k;
  // The mapped keys always exist; one deleted by someone is created again.
  std::lock_guard<std::mutex> lock(hive->mu);
  std::vector<std::u16string_view> parts(p->parts.begin(), p->parts.end());
  size_t found;
  std::vector<int64_t> ids;
  std::vector<bool> vols;
  LONG e = Walk(*hive, *k, parts, &found, &ids, &vols);
  if (e == ERROR_SUCCESS && found < parts.size()) {
    e = hive->Begin();
    if (e == ERROR_SUCCESS) {
      int64_t id = p->root;
      std::u16string path = p->root_path;
      // Starts again from the root, not from the first missing component, so CreateChild is also
      // called for components that already exist. `id` goes in as the parent and comes back as the
      // child for the next round.
      for (auto part : parts) {
        e = hive->CreateChild(id, path, part, nullptr, false, &id);
        if (e != ERROR_SUCCESS) break;
        path = ChildPath(path, part);
      }
      // One failure undoes the whole chain, so no half-made path is left behind.
      if (e == ERROR_SUCCESS) e = hive->Commit();
      else hive->Rollback();
      if (e == ERROR_SUCCESS) hive->Wake();
    }
    // The ids are read back from the committed state, as the first walk stopped before the new
    // keys.
    if (e == ERROR_SUCCESS) e = Walk(*hive, *k, parts, &found, &ids, &vols);
  }
  // The keys can be deleted again between the commit and the second walk, so `found` has to be
  // checked once more before ids.back() is used.
  if (e != ERROR_SUCCESS || found < parts.size()) {
    *error = e != ERROR_SUCCESS ? e : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::u16string path = p->root_path;
  for (auto part : parts) path = ChildPath(path, part);
  // `k` was made for the root and is now moved to the mapped key: for HKEY_CLASSES_ROOT that is
  // the second id, at depth 2.
  k->id = ids.back();
  k->path = std::move(path);
  k->depth = int(parts.size());
  return k;
}

// All the requested bits must be present; holding some of them is not enough.
bool NeedAccess(const KeyObject& k, REGSAM rights) { return (k.access & rights) == rights; }

int64_t NowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// SQLITE_ROW counts as success as well, for statements whose rows do not matter to the caller.
LONG Step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  return (rc == SQLITE_DONE || rc == SQLITE_ROW) ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

// Ends a transaction with the outcome so far: an error rolls back and is returned unchanged,
// otherwise the commit's own result is returned. Wake runs only after a successful commit, because
// only then is there something new to see.
LONG Finish(Hive& h, LONG e) {
  if (e != ERROR_SUCCESS) {
    h.Rollback();
    return e;
  }
  e = h.Commit();
  if (e == ERROR_SUCCESS) h.Wake();
  return e;
}

// Deletes `id` and everything below it inside the current write transaction.
LONG DeleteSubtree(Hive& h, int64_t id, const std::u16string& path) {
  // The ids are collected before the first delete, so the recursive query is not reading a table
  // that is being changed.
  std::vector<int64_t> ids;
  sqlite3_stmt* s = h.Stmt(
      "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent=t.id) "
      "SELECT id FROM t");
  sqlite3_bind_int64(s, 1, id);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  // Values go before their key, and each removed key gets its own change record. Only the top
  // key's record carries a path; those of its descendants have an empty one.
  for (int64_t k : ids) {
    s = h.Stmt("DELETE FROM vals WHERE key=?1");
    sqlite3_bind_int64(s, 1, k);
    LONG e = Step(s);
    if (e == ERROR_SUCCESS) {
      s = h.Stmt("DELETE FROM keys WHERE id=?1");
      sqlite3_bind_int64(s, 1, k);
      e = Step(s);
    }
    if (e == ERROR_SUCCESS) e = h.LogChange(k, kChangeDeleted, k == id ? path : std::u16string());
    if (e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

// Must run inside the caller's write transaction, so that the new time commits or rolls back with
// the change it belongs to.
LONG Touch(Hive& h, int64_t id) {
  sqlite3_stmt* s = h.Stmt("UPDATE keys SET written=?2 WHERE id=?1");
  sqlite3_bind_int64(s, 1, id);
  sqlite3_bind_int64(s, 2, NowFileTime());
  return Step(s);
}

}  // namespace

// This is a range test, not a lookup: it also accepts handles that ResolvePredefined later
// refuses.
bool IsPredefined(HKEY h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v >= reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT) && v <= reinterpret_cast<uintptr_t>(HKEY_DYN_DATA);
}

// On failure returns null and sets *error; on success *error is not cleared, which is why callers
// start it at ERROR_SUCCESS. The shared pointer keeps the key object alive even if another thread
// closes the handle during the call.
KeyPtr ResolveKey(HKEY h, LONG* error) {
  if (!h) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (IsPredefined(h)) return ResolvePredefined(h, error);
  // Registry calls report errors by return value, so whatever the lookup does to the thread's last
  // error is undone.
  DWORD saved = GetLastError();
  auto k = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(h));
  SetLastError(saved);
  if (!k) *error = ERROR_INVALID_HANDLE;
  return k;
}

// A null size pointer succeeds without copying, and a null buffer just reports the size. For 6
// bytes of data and *size of 4 the result is ERROR_MORE_DATA with *size set to 6 and the buffer
// untouched.
LONG CopyData(const std::string& data, LPBYTE out, LPDWORD size) {
  if (!size) return ERROR_SUCCESS;
  DWORD need = DWORD(data.size());
  if (out) {
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(out, data.data(), need);
  }
  *size = need;
  return ERROR_SUCCESS;
}

// Tries the value cache first and then the database, filling the cache on a hit. Either output
// pointer may be null. The data returned is raw bytes, with strings still in their stored UTF-16
// form.
LONG ReadValue(const KeyPtr& key, std::u16string_view name, DWORD* type, std::string* data) {
  if (!NeedAccess(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Hive& h = *key->hive;
  std::string fold = FoldBlob(name);
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.CachedValue(key->id, fold, type, data)) return ERROR_SUCCESS;
  // Taken before the query: if another process commits during the read, the cached entry carries
  // the older number and not one newer than its data.
  uint32_t stamp = h.WakeSeq();
  sqlite3_stmt* s = h.Stmt("SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
  sqlite3_bind_int64(s, 1, key->id);
  // SQLITE_STATIC makes SQLite use `fold` in place, so it must stay unchanged while the statement
  // runs.
  sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    DWORD t = DWORD(sqlite3_column_int64(s, 0));
    const void* p = sqlite3_column_blob(s, 1);
    // The copy must precede the reset, which ends the life of the column pointer. SQLite returns
    // null for an empty blob, hence the fallback to "".
    std::string d(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(s, 1)));
    sqlite3_reset(s);
    h.CacheValue(key->id, fold, stamp, t, d);
    if (type) *type = t;
    if (data) *data = std::move(d);
    return ERROR_SUCCESS;
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  LONG e;
  // No row can mean a missing value or a deleted key, and the two have different error codes.
  if (!h.KeyExists(key->id, &e)) return e != ERROR_SUCCESS ? e : ERROR_KEY_DELETED;
  return ERROR_FILE_NOT_FOUND;
}

LONG WriteValue(const KeyPtr& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  if (!NeedAccess(*key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  // Null data with size 0 is allowed and stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  Hive& h = *key->hive;
  std::string fold = FoldBlob(name);
  // Binding a null pointer would store SQL NULL; a pointer to "" stores an empty blob instead.
  const void* bytes = size ? static_cast<const void*>(data) : "";
  std::lock_guard<std::mutex> lock(h.mu);
  // Read before the write, as the starting point for the check at the end that nobody else
  // committed.
  uint32_t before = h.WakeSeq();
  // Opens the write before any statement runs. The one-statement path closes it with EndWrite,
  // while the other continues with BeginTransaction and Commit.
  LONG e = h.QueueWrite();
  if (e != ERROR_SUCCESS) return e;
  // An existing value keeps its name and its place; only a new one takes the key's next place
  // (which also tells whether the key still exists: its values go with it).
  const int64_t now = NowFileTime();
  // May run twice, first on its own and again inside the transaction. Matching no row is not an
  // error here; sqlite3_changes tells the caller whether the value existed.
  auto update = [&]() -> LONG {
    sqlite3_stmt* s = h.Stmt("UPDATE vals SET type=?3, data=?4, written=?5 WHERE key=?1 AND fold=?2");
    sqlite3_bind_int64(s, 1, key->id);
    sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, type);
    sqlite3_bind_blob(s, 4, bytes, int(size), SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, now);
    LONG r = Step(s);
    sqlite3_reset(s);
    return r;
  };
  // Replacing a value while nobody watches is one statement: it commits on its own, which
  // spares the two statements of an explicit transaction. Anything more (a new value, a
  // change record) takes the whole transaction below.
  bool replaced = false;
  if (!h.Watched()) {
    e = update();
    if (e != ERROR_SUCCESS) {
      h.EndWrite();
      return e;
    }
    replaced = sqlite3_changes(h.db) != 0;
  }
  if (!replaced) {
    e = h.BeginTransaction();
    if (e != ERROR_SUCCESS) return e;
    // Needed even if the first attempt matched nothing, since another process may have added the
    // value before this transaction began.
    e = update();
    if (e != ERROR_SUCCESS) return Finish(h, e);
  }
  if (replaced) {
    h.EndWrite();
  } else if (sqlite3_changes(h.db) == 0) {
    sqlite3_stmt* s;
    // The returned number is the one after the increment: next_ord 4 becomes 5 and the new value
    // gets place 5. If the key is gone no row comes back, so ord stays 0.
    s = h.Stmt("UPDATE keys SET next_ord=next_ord+1 WHERE id=?1 RETURNING next_ord");
    sqlite3_bind_int64(s, 1, key->id);
    int rc = sqlite3_step(s);
    int64_t ord = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    // After the row, a second step runs the statement to its end, so that a late error is seen
    // before the insert.
    if (rc == SQLITE_ROW) rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Finish(h, ErrorFromSqlite(rc));
    if (ord == 0) return Finish(h, ERROR_KEY_DELETED);
    // The name is kept as the caller spelled it for enumeration, while `fold` serves for lookups.
    std::string stored = Utf16Blob(name);
    s = h.Stmt("INSERT INTO vals(key, fold, name, type, data, ord, written) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    sqlite3_bind_int64(s, 1, key->id);
    sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, stored.data(), int(stored.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, type);
    sqlite3_bind_blob(s, 5, bytes, int(size), SQLITE_STATIC);
    sqlite3_bind_int64(s, 6, ord);
    sqlite3_bind_int64(s, 7, now);
    e = Step(s);
    sqlite3_reset(s);
    if (e != ERROR_SUCCESS) return Finish(h, e);
  }
  if (!replaced) {
    // The one-statement path skips this record because it is taken only when nobody watches.
    e = h.LogChange(key->id, kChangeLastSet, key->path);
    if (e != ERROR_SUCCESS) return Finish(h, e);
    // Commits directly instead of through Finish, since the number returned by Wake is needed
    // below.
    e = h.Commit();
    if (e != ERROR_SUCCESS) return e;
  }
  // Nobody else committed in between when the word moved by exactly our own step: what we
  // wrote is then the value until the word moves again.
  uint32_t after = h.Wake();
  // With before = 10, an after of 11 is our step alone and the value is cached. At 12 someone else
  // committed too, perhaps to this same value, so it is left for the next read to fetch.
  if (after == before + 1)
    h.CacheValue(key->id, fold, after, type, std::string(static_cast<const char*>(bytes), size));
  return ERROR_SUCCESS;
}

namespace {

// The enumeration snapshots: rebuilt when any commit of the root happened since.
template <class Row, class Load>
LONG Snapshot(KeyObject& k, bool& valid, uint32_t& stamp, std::vector<Row>& rows, DWORD index, Row* out,
              Load load) {
  // The snapshot mutex is taken before the hive mutex; code that needs both must keep this order
  // to avoid a deadlock.
  std::lock_guard<std::mutex> cache(k.cache_mu);
  // Read before loading, so a commit that lands during the load leaves an older stamp and the next
  // call rebuilds the rows.
  uint32_t now = k.hive->WakeSeq();
  if (!valid || stamp != now) {
    // Cleared first, so that a failed load cannot leave an empty list marked as valid.
    valid = false;
    rows.clear();
    Hive& h = *k.hive;
    std::lock_guard<std::mutex> lock(h.mu);
    LONG e;
    // Without this check a deleted key would look like one that is merely empty.
    if (!h.KeyExists(k.id, &e)) return e != ERROR_SUCCESS ? e : ERROR_KEY_DELETED;
    e = load(h, rows);
    if (e != ERROR_SUCCESS) {
      rows.clear();
      return e;
    }
    valid = true;
    stamp = now;
  }
  // The index refers to the current snapshot: after item 0 is deleted, the former item 1 is found
  // at 0. An empty key ends at index 0.
  if (index >= rows.size()) return ERROR_NO_MORE_ITEMS;
  *out = rows[index];
  return ERROR_SUCCESS;
}

}  // namespace

// Lists by `ord`, the place a value was given when first written, so replacing its data does not
// move it in the enumeration.
LONG ValueAt(const KeyPtr& key, DWORD index, ValueRow* row) {
  if (!NeedAccess(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  KeyObject& k = *key;
  return Snapshot(k, k.values_valid, k.values_stamp, k.values, index, row, [&](Hive& h, std::vector<ValueRow>& rows) {
    sqlite3_stmt* s = h.Stmt("SELECT name, type, data FROM vals WHERE key=?1 ORDER BY ord");
    sqlite3_bind_int64(s, 1, k.id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ValueRow r;
      r.name = FromUtf16Blob(sqlite3_column_blob(s, 0), size_t(sqlite3_column_bytes(s, 0)));
      r.type = DWORD(sqlite3_column_int64(s, 1));
      const void* p = sqlite3_column_blob(s, 2);
      r.data.assign(static_cast<const char*>(p ? p : ""), size_t(sqlite3_column_bytes(s, 2)));
      rows.push_back(std::move(r));
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? LONG(ERROR_SUCCESS) : ErrorFromSqlite(rc);
  });
}

LONG SubkeyAt(const KeyPtr& key, DWORD index, SubkeyRow* row) {
  if (!NeedAccess(*key, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  KeyObject& k = *key;
  return Snapshot(k, k.keys_valid, k.keys_stamp, k.subkeys, index, row, [&](Hive& h, std::vector<SubkeyRow>& rows) {
    // The time is the later of the key's own and its newest value's: a key at 100 with values at
    // 90 and 120 reports 120. This is needed because WriteValue stamps only the value row. The
    // coalesce covers keys without values, as SQLite's two-argument max is NULL if either side is.
    // Names are folded with the high byte first, so sorting the blobs follows UTF-16 code unit
    // order.
    sqlite3_stmt* s = h.Stmt(
        "SELECT name, class, max(written, coalesce((SELECT max(written) FROM vals WHERE key=k.id), 0)) "
        "FROM keys k WHERE parent=?1 ORDER BY fold");
    sqlite3_bind_int64(s, 1, k.id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      SubkeyRow r;
      r.name = FromUtf16Blob(sqlite3_column_blob(s, 0), size_t(sqlite3_column_bytes(s, 0)));
      r.cls = FromUtf16Blob(sqlite3_column_blob(s, 1), size_t(sqlite3_column_bytes(s, 1)));
      r.written = sqlite3_column_int64(s, 2);
      rows.push_back(std::move(r));
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? LONG(ERROR_SUCCESS) : ErrorFromSqlite(rc);
  });
}

LONG QueryKeyInfo(const KeyPtr& key, KeyInfo* info) {
  if (!NeedAccess(*key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Hive& h = *key->hive;
  std::lock_guard<std::mutex> lock(h.mu);
  // One read transaction, so that the counts agree with each other.
  sqlite3_stmt* s = h.Stmt("BEGIN");
  // Holding the mutex keeps out only this process's threads; the transaction also gives the three
  // queries one view against commits from other processes.
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  // Ends the read transaction on each return below, errors included; otherwise the connection
  // would stay inside it and a later BEGIN would fail. Being declared after the lock, it runs
  // before the mutex is released.
  struct End {
    Hive& h;
    ~End() {
      sqlite3_stmt* c = h.Stmt("COMMIT");
      sqlite3_step(c);
      sqlite3_reset(c);
    }
  } end{h};
  s = h.Stmt(
      "SELECT class, max(written, coalesce((SELECT max(written) FROM vals WHERE key=?1), 0)) FROM keys WHERE id=?1");
  sqlite3_bind_int64(s, 1, key->id);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    info->cls = FromUtf16Blob(sqlite3_column_blob(s, 0), size_t(sqlite3_column_bytes(s, 0)));
    info->written = sqlite3_column_int64(s, 1);
  }
  sqlite3_reset(s);
  // The key's own row is missing, so the key was deleted after the handle was opened.
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  // length() of a blob counts bytes, so it is halved to UTF-16 units: a 10-byte folded name
  // reports 5. With no subkeys the coalesce turns the NULL maxima into 0.
  s = h.Stmt(
      "SELECT count(*), coalesce(max(length(fold)), 0) / 2, coalesce(max(length(class)), 0) / 2 FROM keys "
      "WHERE parent=?1");
  sqlite3_bind_int64(s, 1, key->id);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    info->subkeys = DWORD(sqlite3_column_int64(s, 0));
    info->max_subkey = DWORD(sqlite3_column_int64(s, 1));
    info->max_class = DWORD(sqlite3_column_int64(s, 2));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  // The longest data is reported in bytes and so is not halved, unlike the name length.
  s = h.Stmt(
      "SELECT count(*), coalesce(max(length(fold)), 0) / 2, coalesce(max(length(data)), 0) FROM vals WHERE key=?1");
  sqlite3_bind_int64(s, 1, key->id);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    info->values = DWORD(sqlite3_column_int64(s, 0));
    info->max_value_name = DWORD(sqlite3_column_int64(s, 1));
    info->max_value = DWORD(sqlite3_column_int64(s, 2));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  return ERROR_SUCCESS;
}

}  // namespace w32::reg

using namespace w32;
using namespace w32::reg;

// ---------------------------------------------------------------------------------------------

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    LONG e = ERROR_SUCCESS;
    KeyPtr base = ResolveKey(hKey, &e);
    if (!base) return e;
    std::vector<std::u16string_view> parts;
    e = SplitPath(lpSubKey, &parts);
    if (e != ERROR_SUCCESS) return e;
    Hive& h = *base->hive;
    size_t found;
    std::vector<int64_t> ids;
    std::vector<bool> vols;
    {
      // The mutex covers only the walk; building the path and the handle needs no database access.
      std::lock_guard<std::mutex> lock(h.mu);
      e = Walk(h, *base, parts, &found, &ids, &vols);
    }
    if (e != ERROR_SUCCESS) return e;
    // Opening never creates, so a partly existing path is an error here, whereas RegCreateKeyExW
    // goes on from the same result.
    if (found < parts.size()) return ERROR_FILE_NOT_FOUND;
    std::u16string path = base->path;
    for (auto part : parts) path = ChildPath(path, part);
    // An empty subkey gives a new handle to the same key, with its own access rights. Otherwise
    // the last id is the target: two parts below a base at depth 2 give depth 4.
    KeyPtr k = MakeKey(base->hive, parts.empty() ? base->id : ids.back(), std::move(path),
                       NormaliseAccess(samDesired), base->depth + int(parts.size()),
                       parts.empty() ? base->is_volatile : vols.back());
    HANDLE handle = InsertHandle(k);
    if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
    *phkResult = reinterpret_cast<HKEY>(handle);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  return Guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    constexpr DWORD kKnown = REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE |
                             REG_OPTION_OPEN_LINK | REG_OPTION_DONT_VIRTUALIZE;
    // Unknown option bits are refused before the key is resolved, so nothing has been changed yet.
    if (dwOptions & ~kKnown) return ERROR_INVALID_PARAMETER;
    // Symbolic links are not part of this registry.
    if (dwOptions & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
    bool want_volatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    LONG e = ERROR_SUCCESS;
    KeyPtr base = ResolveKey(hKey, &e);
    if (!base) return e;
    std::vector<std::u16string_view> parts;
    e = SplitPath(lpSubKey, &parts);
    if (e != ERROR_SUCCESS) return e;
    if (base->depth + int(parts.size()) > kMaxDepth) return ERROR_INVALID_PARAMETER;
    std::u16string cls = lpClass ? std::u16string(lpClass) : std::u16string();
    Hive& h = *base->hive;
    size_t found;
    std::vector<int64_t> ids;
    std::vector<bool> vols;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      // This first walk needs no write transaction, so opening a key that already exists does not
      // have to begin one.
      e = Walk(h, *base, parts, &found, &ids, &vols);
      if (e == ERROR_SUCCESS && found < parts.size()) {
        // Something to create: walk again inside the write transaction (another process may
        // have created part of the path meanwhile).
        e = h.Begin();
        if (e != ERROR_SUCCESS) return e;
        e = Walk(h, *base, parts, &found, &ids, &vols);
        if (e == ERROR_SUCCESS && found < parts.size()) {
          // Creation goes on from the deepest existing key, or from the base if no component
          // exists.
          int64_t parent = found ? ids.back() : base->id;
          bool parent_volatile = found ? vols.back() : base->is_volatile;
          std::u16string parent_path = base->path;
          for (size_t i = 0; i < found; ++i) parent_path = ChildPath(parent_path, parts[i]);
          // A lasting key below a volatile one would lose its parent when that goes, so the whole
          // request is refused before anything is created.
          if (parent_volatile && !want_volatile) e = ERROR_CHILD_MUST_BE_VOLATILE;
          // For A, B, C with only A present, i runs over 1 and 2 and creates B and C. The loop
          // stops at the first error, and Finish then undoes what was made.
          for (size_t i = found; e == ERROR_SUCCESS && i < parts.size(); ++i) {
            int64_t id = 0;
            bool last = i + 1 == parts.size();
            // Only the last component gets the class, and only if the caller gave one; keys made
            // on the way pass null. The volatile choice applies to all the new ones.
            e = h.CreateChild(parent, parent_path, parts[i], last && lpClass ? &cls : nullptr, want_volatile, &id);
            // The lists are extended so that ids.back() and vols.back() below describe the target
            // whether it was found or created.
            ids.push_back(id);
            vols.push_back(want_volatile);
            parent = id;
            parent_path = ChildPath(parent_path, parts[i]);
          }
          disposition = REG_CREATED_NEW_KEY;
        }
        // Also reached when the second walk found the complete path; the transaction must still be
        // closed, and the disposition stays REG_OPENED_EXISTING_KEY.
        e = Finish(h, e);
      }
    }
    if (e != ERROR_SUCCESS) return e;
    std::u16string path = base->path;
    for (auto part : parts) path = ChildPath(path, part);
    KeyPtr k = MakeKey(base->hive, parts.empty() ? base->id : ids.back(), std::move(path),
                       NormaliseAccess(samDesired), base->depth + int(parts.size()),
                       parts.empty() ? base->is_volatile : vols.back());
    HANDLE handle = InsertHandle(k);
    if (!handle) return ERROR_NOT_ENOUGH_MEMORY;
    *phkResult = reinterpret_cast<HKEY>(handle);
    // Written only on success, like the resulting handle.
    if (lpdwDisposition) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  // With no subkey the caller gets back the very handle it passed in, not a second one, so closing
  // the result closes the original as well. A null phkResult falls through, and RegOpenKeyExW
  // rejects it.
  if (phkResult && (!lpSubKey || !*lpSubKey)) {
    LONG e = ERROR_SUCCESS;
    if (!IsPredefined(hKey) && !ResolveKey(hKey, &e)) return e;
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS WINAPI RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  // Only predefined keys are handed back as they are. An ordinary handle with an empty name goes
  // through RegCreateKeyExW and yields a new handle to close separately.
  if (phkResult && IsPredefined(hKey) && (!lpSubKey || !*lpSubKey)) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegCreateKeyExW(hKey, lpSubKey ? lpSubKey : u"", 0, nullptr, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED,
                         nullptr, phkResult, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  return Guarded([&]() -> LONG {
    // Predefined keys are not in the handle table, so there is nothing to release.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    LONG e = ERROR_SUCCESS;
    // Confirms that the handle is a registry key before removing it, so that a handle of another
    // kind is refused and not closed.
    if (!ResolveKey(hKey, &e)) return e;
    DWORD saved = GetLastError();
    bool removed = RemoveHandle(reinterpret_cast<HANDLE>(hKey));
    SetLastError(saved);
    return removed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

LSTATUS WINAPI RegFlushKey(HKEY hKey) {
  return Guarded([&]() -> LONG {
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    Hive& h = *k->hive;
    std::lock_guard<std::mutex> lock(h.mu);
    // A passive checkpoint copies what it can without waiting for readers or writers, so being
    // busy is no failure. The mask reduces an extended code to its primary one: 517 & 0xff is 5,
    // SQLITE_BUSY.
    int rc = sqlite3_wal_checkpoint_v2(h.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) return ErrorFromSqlite(rc);
    // Commits are durable in the write-ahead log once it is synced; a checkpoint that could
    // not copy every frame (readers present) may not have synced it.
    // Through the connection's own descriptors: closing another one of registry.db would drop
    // this process's locks on it (vfs.h).
    rc = HiveSync(h.db);
    return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  return Guarded([&]() -> LONG {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    // A null name means the unnamed value, the same as an empty string.
    std::u16string_view name(lpValueName ? lpValueName : u"", Len(lpValueName));
    DWORD type = 0;
    std::string data;
    // Without a size pointer no data can be returned, so none is requested and the call only tests
    // existence and type.
    e = ReadValue(k, name, &type, lpcbData ? &data : nullptr);
    if (e != ERROR_SUCCESS) return e;
    // Set before the size check, so the type is known even when the result is ERROR_MORE_DATA.
    if (lpType) *lpType = type;
    return CopyData(data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
  return Guarded([&]() -> LONG {
    DWORD rt = dwFlags & RRF_RT_ANY;
    if (rt == 0 || (pvData && !pcbData)) return ERROR_INVALID_PARAMETER;
    // Asking for REG_EXPAND_SZ data needs RRF_NOEXPAND (expanded data is REG_SZ).
    if ((rt & RRF_RT_REG_EXPAND_SZ) && !(dwFlags & RRF_NOEXPAND) && rt != RRF_RT_ANY) return ERROR_INVALID_PARAMETER;
    auto zero = [&](LONG r) {
      if (r != ERROR_SUCCESS && (dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData)
        std::memset(pvData, 0, *pcbData);
      return r;
    };
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hkey, &e);
    if (!k) return zero(e);
    if (lpSubKey && *lpSubKey) {
      HKEY sub = nullptr;
      e = RegOpenKeyExW(hkey, lpSubKey, 0, KEY_QUERY_VALUE, &sub);
      if (e != ERROR_SUCCESS) return zero(e);
      // The handle is needed only to reach the key object; `k` shares ownership of it, so closing
      // the handle at once is fine.
      k = ResolveKey(sub, &e);
      RegCloseKey(sub);
      if (!k) return zero(e);
    }
    std::u16string_view name(lpValue ? lpValue : u"", Len(lpValue));
    DWORD type = 0;
    std::string data;
    e = ReadValue(k, name, &type, &data);
    if (e != ERROR_SUCCESS) return zero(e);
    if (type == REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)) {
      // Expands %NAME% from the environment, as ExpandEnvironmentStrings does.
      std::u16string in = FromUtf16Blob(data.data(), data.size()), out;
      // Text after the first NUL is dropped before expansion, and the terminator is put back
      // afterwards.
      size_t nul = in.find(u'\0');
      if (nul != std::u16string::npos) in.resize(nul);
      for (size_t i = 0; i < in.size();) {
        size_t end = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
        // Requires at least one character between the percent signs, so a bare %% is copied
        // literally.
        if (end != std::u16string::npos && end > i + 1) {
          std::string var;
          for (size_t j = i + 1; j < end; ++j) var.push_back(in[j] < 0x80 ? char(in[j]) : '?');
          if (const char* v = std::getenv(var.c_str())) {
            for (const char* p = v; *p; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
            i = end + 1;
            continue;
          }
          // An unset variable stays as text, but its closing % is not consumed, as it may open the
          // next name. In %X%PATH% with X unset, %X is copied and the scan goes on at %PATH%.
          out.append(in, i, end - i);
          i = end;
          continue;
        }
        out.push_back(in[i++]);
      }
      out.push_back(u'\0');
      // From here on the value counts as REG_SZ, so the type filter and the reported type both
      // refer to the expanded form.
      data = Utf16Blob(out);
      type = REG_SZ;
    }
    // A type outside this list maps to 0 and therefore passes only with RRF_RT_ANY.
    DWORD allowed = 0;
    switch (type) {
      case REG_NONE: allowed = RRF_RT_REG_NONE; break;
      case REG_SZ: allowed = RRF_RT_REG_SZ; break;
      case REG_EXPAND_SZ: allowed = RRF_RT_REG_EXPAND_SZ; break;
      case REG_BINARY: allowed = RRF_RT_REG_BINARY; break;
      case REG_DWORD: allowed = RRF_RT_REG_DWORD; break;
      case REG_MULTI_SZ: allowed = RRF_RT_REG_MULTI_SZ; break;
      case REG_QWORD: allowed = RRF_RT_REG_QWORD; break;
      default: allowed = 0; break;
    }
    bool any = rt == RRF_RT_ANY;
    if (!any && !(rt & allowed)) return zero(ERROR_UNSUPPORTED_TYPE);
    // RRF_RT_DWORD / RRF_RT_QWORD accept REG_BINARY only of the right size.
    if (type == REG_BINARY && !any && !(rt & ~(RRF_RT_REG_BINARY | RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
      // With RRF_RT_DWORD, binary data of 4 bytes passes and 3 bytes give ERROR_DATATYPE_MISMATCH.
      // A request for binary alone has no size rule.
      bool dword_ok = (rt & RRF_RT_REG_DWORD) && data.size() == 4;
      bool qword_ok = (rt & RRF_RT_REG_QWORD) && data.size() == 8;
      if ((rt & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD)) && !dword_ok && !qword_ok) return zero(ERROR_DATATYPE_MISMATCH);
    }
    // Applies even with RRF_RT_ANY, so a caller that sees one of these types can rely on its size.
    if ((type == REG_DWORD && data.size() != 4) || (type == REG_QWORD && data.size() != 8))
      return zero(ERROR_DATATYPE_MISMATCH);
    // Strings come back terminated.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
      // An odd byte is completed to a full UTF-16 unit, so that the terminator search and any
      // added NUL stay aligned.
      if (data.size() % 2) data.push_back('\0');
      size_t need_nuls = type == REG_MULTI_SZ ? 2 : 1;
      size_t have = 0;
      // Counts NUL units back from the end, up to the number needed. An unterminated REG_SZ of 4
      // bytes has none and grows to 6; a REG_MULTI_SZ of 4 bytes ending in one NUL gets a second,
      // also making 6.
      for (size_t i = data.size(); i >= 2 && have < need_nuls && data[i - 1] == 0 && data[i - 2] == 0; i -= 2) ++have;
      if (type == REG_MULTI_SZ && data.size() == 2 && have == 1) have = 2;  // empty list: one NUL suffices
      for (; have < need_nuls; ++have) data.append(2, '\0');
    }
    if (pdwType) *pdwType = type;
    return zero(CopyData(data, static_cast<LPBYTE>(pvData), pcbData));
  });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  return Guarded([&]() -> LONG {
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    std::u16string_view name(lpValueName ? lpValueName : u"", Len(lpValueName));
    // The bytes are stored as given, with no terminator added to strings; RegGetValueW supplies a
    // missing one when reading.
    return WriteValue(k, name, dwType, lpData, cbData);
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Guarded([&]() -> LONG {
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    if (!NeedAccess(*k, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::u16string_view name(lpValueName ? lpValueName : u"", Len(lpValueName));
    std::string fold = FoldBlob(name);
    Hive& h = *k->hive;
    std::lock_guard<std::mutex> lock(h.mu);
    // Begun before the delete, so that removing the value, the key's new time and the change
    // record commit together.
    e = h.Begin();
    if (e != ERROR_SUCCESS) return e;
    sqlite3_stmt* s = h.Stmt("DELETE FROM vals WHERE key=?1 AND fold=?2");
    sqlite3_bind_int64(s, 1, k->id);
    sqlite3_bind_blob(s, 2, fold.data(), int(fold.size()), SQLITE_STATIC);
    e = Step(s);
    sqlite3_reset(s);
    // Nothing deleted means either that the value was not there or that the key itself is gone.
    if (e == ERROR_SUCCESS && sqlite3_changes(h.db) == 0) {
      LONG x;
      e = h.KeyExists(k->id, &x) ? LONG(ERROR_FILE_NOT_FOUND) : (x != ERROR_SUCCESS ? x : LONG(ERROR_KEY_DELETED));
    }
    // The deleted row takes its time with it, so the key's own time has to record the change.
    if (e == ERROR_SUCCESS) e = Touch(h, k->id);
    if (e == ERROR_SUCCESS) e = h.LogChange(k->id, kChangeLastSet, k->path);
    return Finish(h, e);
  });
}

namespace {

// Deletes the key `sub` names below `hKey` (or hKey itself for an empty name); with `tree`
// its subkeys go too, otherwise a key with subkeys is refused as Windows does.
LONG DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  LONG e = ERROR_SUCCESS;
  KeyPtr base = ResolveKey(hKey, &e);
  if (!base) return e;
  std::vector<std::u16string_view> parts;
  e = SplitPath(lpSubKey, &parts);
  if (e != ERROR_SUCCESS) return e;
  // The DELETE right is asked of the handle when the handle itself names the key to remove.
  if (parts.empty() && !NeedAccess(*base, DELETE)) return ERROR_ACCESS_DENIED;
  Hive& h = *base->hive;
  std::lock_guard<std::mutex> lock(h.mu);
  e = h.Begin();
  if (e != ERROR_SUCCESS) return e;
  size_t found;
  std::vector<int64_t> ids;
  std::vector<bool> vols;
  // Walking inside the write transaction keeps other processes from changing the path between the
  // lookup and the delete.
  e = Walk(h, *base, parts, &found, &ids, &vols);
  if (e == ERROR_SUCCESS && found < parts.size()) e = ERROR_FILE_NOT_FOUND;
  if (e != ERROR_SUCCESS) return Finish(h, e);
  int64_t target = parts.empty() ? base->id : ids.back();
  std::u16string path = base->path;
  for (auto part : parts) path = ChildPath(path, part);
  // The two roots must stay, because predefined handles resolve to their ids without a lookup.
  if (target == kMachineRoot || target == kUsersRoot) return Finish(h, ERROR_ACCESS_DENIED);
  int64_t parent = 0;
  {
    // Read before deletion, since the row that names the parent is about to go and the parent
    // still has to be touched and reported.
    sqlite3_stmt* s = h.Stmt("SELECT parent FROM keys WHERE id=?1");
    sqlite3_bind_int64(s, 1, target);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) parent = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return Finish(h, ERROR_KEY_DELETED);
    if (rc != SQLITE_ROW) return Finish(h, ErrorFromSqlite(rc));
  }
  if (!tree) {
    // One child is enough to refuse, so the search stops at the first.
    sqlite3_stmt* s = h.Stmt("SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
    sqlite3_bind_int64(s, 1, target);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_ROW) return Finish(h, ERROR_ACCESS_DENIED);
    if (rc != SQLITE_DONE) return Finish(h, ErrorFromSqlite(rc));
  }
  e = DeleteSubtree(h, target, path);
  if (e == ERROR_SUCCESS) e = Touch(h, parent);
  // Besides the records of the deleted keys, the parent gets one of its own, because its list of
  // subkeys has changed.
  if (e == ERROR_SUCCESS) e = h.LogChange(parent, kChangeName, ParentPath(path));
  return Finish(h, e);
}

}  // namespace

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  return Guarded([&]() -> LONG {
    // Null is refused, while an empty string deletes the key that hKey stands for.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
  });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return Guarded([&]() -> LONG {
    if (lpSubKey && *lpSubKey) return DeleteKey(hKey, lpSubKey, true);
    // No subkey: the key's values and subkeys go, the key stays.
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    // The handle itself is the target here, and clearing it needs the rights to list its subkeys
    // and to read and set its values.
    if (!NeedAccess(*k, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Hive& h = *k->hive;
    std::lock_guard<std::mutex> lock(h.mu);
    e = h.Begin();
    if (e != ERROR_SUCCESS) return e;
    if (!h.KeyExists(k->id, &e)) return Finish(h, e != ERROR_SUCCESS ? e : ERROR_KEY_DELETED);
    // The list is completed and the statement reset before any delete touches the same table.
    std::vector<std::pair<int64_t, std::u16string>> children;
    sqlite3_stmt* s = h.Stmt("SELECT id, fold FROM keys WHERE parent=?1");
    sqlite3_bind_int64(s, 1, k->id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
      int n = sqlite3_column_bytes(s, 1);
      std::u16string fold;
      // The folded name is stored with the high byte first, so bytes 00 41 become 0x0041, the
      // letter A.
      for (int i = 0; i + 1 < n; i += 2) fold.push_back(char16_t((p[i] << 8) | p[i + 1]));
      // The name is already folded, so it is joined directly and not through ChildPath.
      children.emplace_back(sqlite3_column_int64(s, 0), k->path + u'\\' + fold);
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return Finish(h, ErrorFromSqlite(rc));
    for (const auto& c : children)
      if (e == ERROR_SUCCESS) e = DeleteSubtree(h, c.first, c.second);
    // Change records follow what really happened: a name change only if there were subkeys, a
    // value change only if rows were deleted. The key's time is updated either way.
    if (e == ERROR_SUCCESS && !children.empty()) e = h.LogChange(k->id, kChangeName, k->path);
    if (e == ERROR_SUCCESS) {
      s = h.Stmt("DELETE FROM vals WHERE key=?1");
      sqlite3_bind_int64(s, 1, k->id);
      e = Step(s);
      sqlite3_reset(s);
      if (e == ERROR_SUCCESS && sqlite3_changes(h.db) > 0) e = h.LogChange(k->id, kChangeLastSet, k->path);
    }
    if (e == ERROR_SUCCESS) e = Touch(h, k->id);
    return Finish(h, e);
  });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Guarded([&]() -> LONG {
    if (lpReserved || !lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    ValueRow row;
    e = ValueAt(k, dwIndex, &row);
    if (e != ERROR_SUCCESS) return e;
    // The count includes room for the terminator: a 3-unit name needs at least 4. On failure the
    // caller's count stays as it was, so it does not tell the needed size.
    if (row.name.size() >= *lpcchValueName) return ERROR_MORE_DATA;
    std::memcpy(lpValueName, row.name.data(), row.name.size() * 2);
    lpValueName[row.name.size()] = 0;
    *lpcchValueName = DWORD(row.name.size());
    if (lpType) *lpType = row.type;
    return CopyData(row.data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LONG {
    if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    SubkeyRow row;
    e = SubkeyAt(k, dwIndex, &row);
    if (e != ERROR_SUCCESS) return e;
    if (row.name.size() >= *lpcchName) return ERROR_MORE_DATA;
    std::memcpy(lpName, row.name.data(), row.name.size() * 2);
    lpName[row.name.size()] = 0;
    *lpcchName = DWORD(row.name.size());
    if (lpClass) {
      // By now the name and its length have been delivered, so ERROR_MORE_DATA can also mean that
      // just the class did not fit.
      if (row.cls.size() >= *lpcchClass) return ERROR_MORE_DATA;
      std::memcpy(lpClass, row.cls.data(), row.cls.size() * 2);
      lpClass[row.cls.size()] = 0;
      *lpcchClass = DWORD(row.cls.size());
    }
    if (lpftLastWriteTime) {
      lpftLastWriteTime->dwLowDateTime = DWORD(uint64_t(row.written) & 0xffffffffu);
      lpftLastWriteTime->dwHighDateTime = DWORD(uint64_t(row.written) >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
  // The size comes in by value; the local copy receives the resulting length, which is then
  // dropped.
  DWORD n = cchName;
  return RegEnumKeyExW(hKey, dwIndex, lpName, &n, nullptr, nullptr, nullptr, nullptr);
}

// Serves both the ANSI and the wide call. The class text is left in `info`, as its conversion and
// copying are where the two differ; has_class_buffer stands in for a pointer whose type also
// differs.
LONG w32::reg::QueryInfoKeyCommon(HKEY hKey, bool has_class_buffer, LPDWORD lpcchClass, LPDWORD lpReserved,
                                  LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                  LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                  LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime, KeyInfo* info) {
  if (lpReserved) return ERROR_INVALID_PARAMETER;
  if (has_class_buffer && !lpcchClass) return ERROR_INVALID_PARAMETER;
  LONG e = ERROR_SUCCESS;
  KeyPtr k = ResolveKey(hKey, &e);
  if (!k) return e;
  // The caller's outputs are filled only after all the queries succeeded, so an error leaves them
  // unchanged.
  e = QueryKeyInfo(k, info);
  if (e != ERROR_SUCCESS) return e;
  if (lpcSubKeys) *lpcSubKeys = info->subkeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info->max_subkey;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = info->max_class;
  if (lpcValues) *lpcValues = info->values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info->max_value_name;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = info->max_value;
  // The size of a minimal self-relative descriptor: this registry keeps no ACLs.
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 20;
  if (lpftLastWriteTime) {
    lpftLastWriteTime->dwLowDateTime = DWORD(uint64_t(info->written) & 0xffffffffu);
    lpftLastWriteTime->dwHighDateTime = DWORD(uint64_t(info->written) >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LONG {
    KeyInfo info;
    LONG e = QueryInfoKeyCommon(hKey, lpClass != nullptr, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                lpcbSecurityDescriptor, lpftLastWriteTime, &info);
    if (e != ERROR_SUCCESS) return e;
    // Copied last, so the counts and the time are already filled in if the class does not fit.
    return CopyClass(info.cls, lpClass, lpcchClass);
  });
}

UINT OrvikRegistryAnsiCodePage(void) {
  // Asking must not create a hive in a root that has none.
  if (access((w32::RootDir() + "/registry.db").c_str(), F_OK) != 0) return 0;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, KEY_QUERY_VALUE,
                    &k) != ERROR_SUCCESS)
    return 0;
  WCHAR buf[16] = {};
  // One unit is held back: of the 32 bytes only 30 are offered, so the zeroed buffer stays
  // terminated.
  DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
  LONG e = RegQueryValueExW(k, u"ACP", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(k);
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return 0;
  UINT cp = 0;
  size_t n = size / 2, i = 0;
  // For 1252 cp goes 1, 12, 125, 1252. Checking the limit after each digit also prevents overflow,
  // since the next step cannot exceed 65535 * 10 + 9.
  for (; i < n && buf[i] >= u'0' && buf[i] <= u'9'; ++i) {
    cp = cp * 10 + UINT(buf[i] - u'0');
    if (cp > 65535) return 0;
  }
  // Rejects text without digits and anything but a NUL after them, so 1252x gives 0, the same
  // result as a missing value.
  if (i == 0 || (i < n && buf[i] != 0)) return 0;
  return cp;
}

void OrvikSetBootId(const char* bootId) { w32::reg::SetBootIdOverride(bootId); }

LSTATUS OrvikCheckRegistry(char* detail, DWORD detailSize) {
  std::string found;
  LONG e = w32::reg::Guarded([&] { return w32::reg::Hive::Check(&found); });
  if (detail && detailSize) {
    // Text that is too long is cut but still terminated: with a detailSize of 10, 12 characters
    // become 9 and a NUL. The returned status does not show the cut.
    size_t n = std::min<size_t>(found.size(), detailSize - 1);
    std::memcpy(detail, found.data(), n);
    detail[n] = 0;
  }
  return e;
}
