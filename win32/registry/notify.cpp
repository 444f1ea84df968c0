// RegNotifyChangeKeyValue: a waiter arms at the change log's current end and wakes on every
// commit of the root (the shared wake word), then reads the new records and checks them against
// its key, subtree and filter.
#include "win32/clock.h"
#include "win32/internal/arena.h"
#include "hive.h"

using namespace w32;
using namespace w32::reg;

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous) {
  return Guarded([&]() -> LONG {
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    if (!(k->access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    DWORD filter = dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC;
    if ((dwNotifyFilter & ~REG_LEGAL_CHANGE_FILTER) || filter == 0) return ERROR_INVALID_PARAMETER;
    HandlePtr event;
    if (fAsynchronous) {
      if (!hEvent) return ERROR_INVALID_PARAMETER;
      DWORD saved = GetLastError();
      auto ev = LookupHandleAs<ArenaObject>(hEvent);
      SetLastError(saved);
      if (!ev || ev->Kind() != ObjKind::Event) return ERROR_INVALID_HANDLE;
      event = ev;
    }
    Hive& h = *k->hive;
    // Counted in before arming, so that every write after the arming logs its change.
    struct Watcher {
      Hive& h;
      bool counted = true;
      explicit Watcher(Hive& hv) : h(hv) { h.CountWatcher(+1); }
      ~Watcher() {
        if (counted) h.CountWatcher(-1);
      }
    } watcher(h);
    int64_t armed = 0;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      e = h.Arm(k->id, &armed);
    }
    if (e != ERROR_SUCCESS) return e;
    if (k->closed.load()) return ERROR_INVALID_HANDLE;
    bool subtree = bWatchSubtree != FALSE;
    if (fAsynchronous) {
      watcher.counted = false;  // the watch owns the count now
      AsyncWatch w;
      // A predefined key's object lives only for this call and can never be closed.
      w.owner = IsPredefined(hKey) ? nullptr : k.get();
      w.key_id = k->id;
      w.path = k->path;
      w.subtree = subtree;
      w.filter = filter;
      w.last_seq = armed;
      w.event = std::move(event);
      h.AddWatch(std::move(w));
      // A handle closed meanwhile would have missed this watch.
      if (k->closed.load()) h.CloseWatches(k.get());
      return ERROR_SUCCESS;
    }

    struct Counted {
      std::atomic<int>& n;
      explicit Counted(std::atomic<int>& c) : n(c) { ++n; }
      ~Counted() { --n; }
    } counted(k->sync_waiters);
    std::vector<Change> changes;
    int64_t last = armed;
    for (;;) {
      uint32_t seen = h.WakeSeq();
      bool gap = false;
      {
        std::lock_guard<std::mutex> lock(h.mu);
        e = h.ChangesSince(last, &changes, &gap);
      }
      if (e == ERROR_SUCCESS) {
        if (gap) return ERROR_SUCCESS;
        int result = 0;
        for (const Change& c : changes)
          if ((result = MatchChange(k->id, k->path, subtree, filter, c)) != 0) break;
        if (result == 2) return ERROR_KEY_DELETED;
        if (result == 1) return ERROR_SUCCESS;
        if (!changes.empty()) last = changes.back().seq;
      }
      if (k->closed.load()) return ERROR_INVALID_HANDLE;
      CheckThreadTermination();
      // The wake word changes on every commit; the periodic wake-up also retries a read that
      // failed because the file was locked.
      h.SleepOnWake(seen, e == ERROR_SUCCESS ? 1000000000ull : 20000000ull);
    }
  });
}

int w32::RegistryNotifyWaiters(HKEY key) {
  LONG e = ERROR_SUCCESS;
  KeyPtr k = ResolveKey(key, &e);
  return k ? k->sync_waiters.load() : 0;
}
