// The object arenas. A waitable object of a process lives in a shared-memory arena that every
// process of the installation root maps, so that named objects are shared and one wait can
// mix any of them. Signalling follows the Windows kernel's model: the thread that signals an
// object hands it to the waiters that can take it, in arrival order, and wakes exactly those
// (each wait has its own futex word). That gives PulseEvent, auto-reset hand-off, mutex
// ownership transfer and wait-all their exact Windows behaviour.
//
// Two arenas per process, so that no other local user can reach an object it may not open:
// - the private arena of the user: a file owned by the user with mode 0600, holding every
//   object created without a null DACL (unnamed objects, threads and processes included);
// - the shared arena: a file of mode 0666 (owned by root, or by the user itself when no root
//   process made it), holding the objects created with a null DACL, which every local user
//   may open, wait on and signal. Anyone may write anything there, so every index, count and
//   name read from it is checked, its lock is never waited on beyond a bound, its pages are
//   guarded against being cut short, and each user may hold only a quota of its slots: what
//   another user writes there can touch null-DACL objects only, never the process itself.
// A slot number names the arena as well: 0..kMaxObjects-1 private, kMaxObjects.. shared.
#include "win32/internal/arena.h"
#include "win32/internal/arena_layout.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/internal/procinfo.h"
#include "win32/internal/root.h"
#include "win32/internal/shmfile.h"
#include "win32/sync.h"

namespace w32 {
namespace {

using namespace arena_layout;

// One arena as this process sees it.
struct Space {
  Arena* a;
  bool shared;    // writable by every user: reads checked, lock waits bounded
  int proc;       // this process's slot, -1 when none (references are then sticky)
  int32_t base;   // slot number of the arena's first object
  std::string path;
};

std::mutex g_attach_mutex;
Space g_private{nullptr, false, -1, 0, {}};
Space g_shared{nullptr, true, -1, kMaxObjects, {}};
bool g_shared_unusable = false;  // squatted by another user: null-DACL objects stay private

long Futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, addr, op, val, ts, nullptr, 0);
}

// Ids of the caller, cached: both are system calls, and costly ones under virtualisation.
// (The layer never forks without exec, so a cached process id stays true.)
int32_t Tid() {
  static thread_local int32_t tid = int32_t(syscall(SYS_gettid));
  return tid;
}
int32_t Pid() {
  static const int32_t pid = int32_t(getpid());
  return pid;
}
uint32_t Uid() {
  static const uint32_t uid = uint32_t(geteuid());
  return uid;
}

uint64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

bool ProcessAlive(const ProcSlot& p) {
  if (!p.in_use || p.pid <= 0) return false;
  uint64_t st = ProcessStartTime(p.pid);
  return st != 0 && st == p.start_time;
}

bool ValidWait(int32_t wi) { return wi >= 0 && wi < kMaxWaits; }

// One read of a word another process may change at any time: what is checked is what is used.
template <class T>
T Read(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}
ObjSlot* ObjAt(Arena* a, int32_t i) { return i >= 0 && i < kMaxObjects ? &a->objs[i] : nullptr; }

// Waits granted under the lock whose threads are woken once it is let go: a wake-up is a
// system call, and one made with the lock held keeps every other user of the arena waiting
// through it. (A wait block reused meanwhile only sees a spurious wake-up, which every wait
// tolerates: it sleeps again unless its own word says it was granted.)
constexpr int kDeferredWakes = 8;
struct DeferredWakes {
  uint32_t* words[kDeferredWakes];
  int count = 0;
};
thread_local DeferredWakes t_wakes;

void WakeDeferred() {
  DeferredWakes& d = t_wakes;
  for (int i = 0; i < d.count; ++i) Futex(d.words[i], FUTEX_WAKE, 1, nullptr);
  d.count = 0;
}

bool HolderDead(uint32_t holder) { return holder > 0 && kill(pid_t(holder), 0) != 0 && errno == ESRCH; }

// Takes the arena lock: one word, 0 when free, else the holder's thread id (kLockHolder) with
// kLockWaiters set while others may sleep on it. Taking it is one compare-and-swap that puts
// the holder's id in place, so there is no moment at which the lock is held by nobody known:
// a holder killed at any instruction leaves its id behind, and a waiter that finds that
// thread gone takes the lock over with one more compare-and-swap. Every wait is bounded
// (kLockBoundNs, real time): a live holder that never lets go (stopped, or another user
// writing the shared arena's word) makes the call fail with ERROR_TIMEOUT, never hang.
bool LockArena(const Space& s) {
  LockWord& l = s.a->lock;
  const uint32_t me = uint32_t(Tid()) & kLockHolder;
  uint32_t c = 0;
  if (__atomic_compare_exchange_n(&l.state, &c, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  uint64_t deadline = 0;
  for (;;) {
    const uint32_t holder = c & kLockHolder;
    // Free, or held by nobody that lives (a word only another user could have written, a
    // thread of ours that cannot be inside, or a holder that died): take it. It stays marked
    // for waiters, since others may be asleep on it.
    if (c == 0 || holder == 0 || holder == me || HolderDead(holder)) {
      if (__atomic_compare_exchange_n(&l.state, &c, me | kLockWaiters, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return true;
      continue;  // `c` holds the word as it is now
    }
    if (!(c & kLockWaiters)) {
      if (!__atomic_compare_exchange_n(&l.state, &c, c | kLockWaiters, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        continue;
      c |= kLockWaiters;
    }
    uint64_t now = NowNs();
    if (!deadline) deadline = now + kLockBoundNs;
    else if (now >= deadline) return false;
    timespec slice{0, 10000000};  // now and then: has the holder died?
    Futex(&l.state, FUTEX_WAIT, c, &slice);
    c = __atomic_load_n(&l.state, __ATOMIC_RELAXED);
  }
}

void UnlockArena(const Space& s) {
  LockWord& l = s.a->lock;
  if (__atomic_exchange_n(&l.state, 0u, __ATOMIC_RELEASE) & kLockWaiters) Futex(&l.state, FUTEX_WAKE, 1, nullptr);
}

class Locked {
 public:
  explicit Locked(const Space& s) : s_(s), ok_(LockArena(s)) {
    if (!ok_) SetLastError(ERROR_TIMEOUT);
  }
  ~Locked() {
    if (ok_) UnlockArena(s_);
    if (t_wakes.count) WakeDeferred();
  }
  bool ok() const { return ok_; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  const Space& s_;
  bool ok_;
};

void InitArena(Arena* a) {
  std::memset(a, 0, sizeof *a);
  a->active_head = -1;
  a->active_tail = -1;
  a->version = kVersion;
  a->size = sizeof(Arena);
  __atomic_store_n(&a->magic, kMagic, __ATOMIC_RELEASE);
}

void SweepDeadLocked(Arena* a);

// --- attaching -------------------------------------------------------------------------------

std::string ArenaName(const char* what) { return "orvik-" + RootKey() + "-" + what + "-v" + std::to_string(kVersion); }

enum class Found { Mapped, Absent, Unusable, Failed };

// Maps an existing arena file when it is one this process may use: a regular file with one
// link, of the arena's size, owned as the kind requires, holding an arena of this version.
Found MapExisting(const std::string& name, bool shared, Arena** out, DWORD* error) {
  struct stat st;
  int fd = ShmOpenExisting(name, false, &st);
  if (fd < 0) {
    if (errno == ENOENT) return Found::Absent;
    return Found::Unusable;  // a link, a FIFO, a file we may not write
  }
  bool owner_ok = shared ? (st.st_uid == 0 || st.st_uid == Uid()) : (st.st_uid == Uid() && (st.st_mode & 077) == 0);
  if (!owner_ok || st.st_size != off_t(sizeof(Arena))) {
    close(fd);
    return Found::Unusable;
  }
  // Space behind every page before any is touched (a file made by an older build may be
  // sparse). The shared file was reserved by its maker; our part there is only to try.
  int e = posix_fallocate(fd, 0, off_t(sizeof(Arena)));
  if (e != 0 && !shared) {
    close(fd);
    *error = ShmError(e);
    return Found::Failed;
  }
  void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return Found::Failed;
  }
  if (shared) GuardSharedMapping(p, sizeof(Arena));
  Arena* a = static_cast<Arena*>(p);
  if (__atomic_load_n(&a->magic, __ATOMIC_ACQUIRE) != kMagic || a->version != kVersion || a->size != sizeof(Arena)) {
    if (shared) UnguardSharedMapping(p);
    munmap(p, sizeof(Arena));
    return Found::Unusable;
  }
  *out = a;
  return Found::Mapped;
}

// Makes a new arena file under the name, complete before the name appears.
Found CreateArena(const std::string& name, bool shared, Arena** out, DWORD* error) {
  Arena* made = nullptr;
  int fd = -1;
  int e = ShmCreatePublished(name, shared ? 0666 : 0600, sizeof(Arena),
                             [&](int f) {
                               void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
                               if (p == MAP_FAILED) return false;
                               made = static_cast<Arena*>(p);
                               InitArena(made);
                               return true;
                             },
                             &fd);
  if (e != 0) {
    if (made) munmap(made, sizeof(Arena));
    if (e == EEXIST) return Found::Unusable;  // someone was quicker: look again
    *error = ShmError(e);
    return Found::Failed;
  }
  close(fd);
  if (shared) GuardSharedMapping(made, sizeof(Arena));
  *out = made;
  return Found::Mapped;
}

// Finds or makes the arena under the name. Unusable when the name is held by something this
// process may not adopt.
Found OpenOrCreate(const std::string& name, bool shared, bool create, Arena** out, DWORD* error) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Found f = MapExisting(name, shared, out, error);
    if (f == Found::Mapped || f == Found::Failed) return f;
    if (f == Found::Absent) {
      if (!create) return f;
      f = CreateArena(name, shared, out, error);
      if (f == Found::Mapped || f == Found::Failed) return f;
      continue;  // the name was taken meanwhile
    }
    // A file we may not use. Our own broken one goes; root may also remove what another
    // user planted in the folder (nobody else can, the folder is sticky).
    struct stat st;
    int dir = ShmDir();
    if (dir < 0 || fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid == Uid() || Uid() == 0) {
      ShmUnlink(name);
      continue;
    }
    return Found::Unusable;
  }
  return Found::Unusable;
}

void JoinLocked(Space& s) {
  Locked lock(s);
  if (!lock.ok()) return;  // no slot: this process's references are sticky
  SweepDeadLocked(s.a);
  int pid = Pid();
  for (int i = 0; i < kMaxProcs; ++i) {
    ProcSlot& p = s.a->procs[i];
    if (!p.in_use) {
      p.in_use = 1;
      p.pid = pid;
      p.start_time = ProcessStartTime(pid);
      s.proc = i;
      break;
    }
  }
}

Space* PrivateSpace() {
  if (__atomic_load_n(&g_private.a, __ATOMIC_ACQUIRE)) return &g_private;
  std::lock_guard<std::mutex> guard(g_attach_mutex);
  if (g_private.a) return &g_private;
  DWORD error = ERROR_NO_SYSTEM_RESOURCES;
  std::string base = ArenaName(("u" + std::to_string(Uid())).c_str());
  for (int c = 0; c < kPrivateCandidates; ++c) {
    std::string name = c ? base + "." + std::to_string(c) : base;
    Arena* a = nullptr;
    Found f = OpenOrCreate(name, false, true, &a, &error);
    if (f == Found::Failed) break;
    if (f != Found::Mapped) continue;  // another user holds the name: the next one
    g_private.path = "/dev/shm/" + name;
    Space tmp{a, false, -1, 0, {}};
    JoinLocked(tmp);
    g_private.proc = tmp.proc;
    __atomic_store_n(&g_private.a, a, __ATOMIC_RELEASE);
    return &g_private;
  }
  SetLastError(error);
  return nullptr;
}

// The shared arena; null with the last error set when it cannot be had. *unusable tells that
// another user holds its name (null-DACL objects then stay in the private arena).
Space* SharedSpace(bool create, bool* unusable) {
  *unusable = false;
  if (__atomic_load_n(&g_shared.a, __ATOMIC_ACQUIRE)) return &g_shared;
  std::lock_guard<std::mutex> guard(g_attach_mutex);
  if (g_shared.a) return &g_shared;
  if (g_shared_unusable) {
    *unusable = true;
    return nullptr;
  }
  std::string name = ArenaName("shared");
  Arena* a = nullptr;
  DWORD error = ERROR_NO_SYSTEM_RESOURCES;
  Found f = OpenOrCreate(name, true, create, &a, &error);
  if (f == Found::Absent) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (f == Found::Unusable) {
    g_shared_unusable = true;
    *unusable = true;
    return nullptr;
  }
  if (f == Found::Failed) {
    SetLastError(error);
    return nullptr;
  }
  g_shared.path = "/dev/shm/" + name;
  Space tmp{a, true, -1, kMaxObjects, {}};
  JoinLocked(tmp);
  g_shared.proc = tmp.proc;
  __atomic_store_n(&g_shared.a, a, __ATOMIC_RELEASE);
  return &g_shared;
}

// The arena and index of a slot number; false when it names no arena this process has.
bool Decode(int32_t slot, Space** s, int32_t* index) {
  if (slot >= 0 && slot < kMaxObjects) {
    *s = &g_private;
    *index = slot;
  } else if (slot >= kMaxObjects && slot < 2 * kMaxObjects) {
    *s = &g_shared;
    *index = slot - kMaxObjects;
  } else {
    return false;
  }
  return __atomic_load_n(&(*s)->a, __ATOMIC_ACQUIRE) != nullptr;
}

// --- object state, all under the lock -------------------------------------------------------

bool SignalledFor(const ObjSlot& o, int32_t pid, int32_t tid) {
  switch (ObjKind(o.kind)) {
    case ObjKind::Event:
    case ObjKind::Thread:
    case ObjKind::Process: return o.state != 0;
    case ObjKind::Semaphore: return o.state > 0;
    case ObjKind::Mutex: return o.state == 0 || (o.owner_pid == pid && o.owner_tid == tid);
    default: return false;
  }
}

// Takes the object for the waiter; returns true when it was an abandoned mutex.
bool Acquire(ObjSlot& o, int32_t pid, int32_t tid) {
  switch (ObjKind(o.kind)) {
    case ObjKind::Event:
      if (o.max == 0) __atomic_store_n(&o.state, 0, __ATOMIC_RELAXED);
      return false;
    case ObjKind::Semaphore:
      if (o.state > 0) --o.state;
      return false;
    case ObjKind::Mutex: {
      o.owner_pid = pid;
      o.owner_tid = tid;
      if (o.state < 0x7fffffff) ++o.state;
      bool was = o.abandoned != 0;
      o.abandoned = 0;
      return was;
    }
    default: return false;
  }
}

// The wait's objects, read once and checked: 0 when the block names an object outside the
// arena, else how many there are.
uint32_t CopyWaitSlots(Arena* a, const WaitBlock& w, int32_t* slots) {
  uint32_t count = Read(w.count);
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    slots[i] = Read(w.slots[i]);
    if (!ObjAt(a, slots[i])) return 0;
  }
  return count;
}

bool TrySatisfy(Arena* a, WaitBlock& w) {
  int32_t slots[MAXIMUM_WAIT_OBJECTS];
  uint32_t count = CopyWaitSlots(a, w, slots);
  if (!count) return false;
  int32_t pid = Read(w.pid), tid = Read(w.tid);
  if (Read(w.wait_all)) {
    for (uint32_t i = 0; i < count; ++i)
      if (!SignalledFor(a->objs[slots[i]], pid, tid)) return false;
    int32_t abandoned_index = -1;
    for (uint32_t i = 0; i < count; ++i)
      if (Acquire(a->objs[slots[i]], pid, tid) && abandoned_index < 0) abandoned_index = int32_t(i);
    w.result = abandoned_index >= 0 ? int32_t(WAIT_ABANDONED_0 + abandoned_index) : int32_t(WAIT_OBJECT_0);
    return true;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ObjSlot& o = a->objs[slots[i]];
    if (SignalledFor(o, pid, tid)) {
      bool abandoned = Acquire(o, pid, tid);
      w.result = int32_t((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
      return true;
    }
  }
  return false;
}

void Unlink(Arena* a, int32_t wi) {
  WaitBlock& w = a->waits[wi];
  if (!w.active) return;
  int32_t slots[MAXIMUM_WAIT_OBJECTS];
  uint32_t count = CopyWaitSlots(a, w, slots);
  for (uint32_t i = 0; i < count; ++i)
    if (Read(a->objs[slots[i]].waits) > 0) __atomic_sub_fetch(&a->objs[slots[i]].waits, 1u, __ATOMIC_SEQ_CST);
  int32_t prev = Read(w.prev), next = Read(w.next);
  if (!ValidWait(prev)) prev = -1;
  if (!ValidWait(next)) next = -1;
  if (prev >= 0) a->waits[prev].next = next;
  else a->active_head = next;
  if (next >= 0) a->waits[next].prev = prev;
  else a->active_tail = prev;
  w.active = 0;
  w.next = w.prev = -1;
}

// Puts the block, filled from probe, at the end of the active list and counts it on its
// objects (those of probe: the block itself may be changed meanwhile in the shared arena).
void LinkLocked(Arena* a, int32_t wi, const WaitBlock& probe, int proc) {
  WaitBlock& w = a->waits[wi];
  w = probe;
  w.in_use = 1;
  w.futex = 0;
  w.proc = uint32_t(proc);
  int32_t tail = Read(a->active_tail);
  if (!ValidWait(tail) || tail == wi) tail = -1;
  w.active = 1;
  w.next = -1;
  w.prev = tail;
  if (tail >= 0) a->waits[tail].next = wi;
  else a->active_head = wi;
  a->active_tail = wi;
  for (uint32_t i = 0; i < probe.count; ++i) __atomic_add_fetch(&a->objs[probe.slots[i]].waits, 1u, __ATOMIC_SEQ_CST);
}

void Grant(Arena* a, int32_t wi) {
  WaitBlock& w = a->waits[wi];
  Unlink(a, wi);
  __atomic_store_n(&w.futex, 1u, __ATOMIC_RELEASE);
  DeferredWakes& d = t_wakes;
  if (d.count < kDeferredWakes)
    d.words[d.count++] = &w.futex;
  else
    Futex(&w.futex, FUTEX_WAKE, 1, nullptr);
}

// Hands a newly signalled object to the waiters that can take it, oldest first. The walk is
// bounded: a list made circular by a writer of the shared arena ends after kMaxWaits steps.
void WakeWaitersLocked(Arena* a, int32_t slot) {
  int32_t wi = Read(a->active_head);
  for (int steps = 0; ValidWait(wi) && steps < kMaxWaits; ++steps) {
    WaitBlock& w = a->waits[wi];
    int32_t next = Read(w.next);
    bool involved = false;
    uint32_t count = Read(w.count);
    if (count > MAXIMUM_WAIT_OBJECTS) count = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (Read(w.slots[i]) == slot) {
        involved = true;
        break;
      }
    if (involved && w.active && TrySatisfy(a, w)) Grant(a, wi);
    if (!SignalledFor(a->objs[slot], 0, 0)) break;
    wi = next;
  }
}

void FreeObjectLocked(Arena* a, int32_t slot) {
  ObjSlot& o = a->objs[slot];
  std::memset(&o, 0, sizeof o);
}

uint64_t TotalRefs(const ObjSlot& o) {
  uint64_t n = o.sticky_refs;
  for (const ObjRef& r : o.refs) n += r.count;
  return n;
}

void AddRefLocked(ObjSlot& o, int proc) {
  if (proc < 0) {
    ++o.sticky_refs;
    return;
  }
  for (ObjRef& r : o.refs)
    if (r.proc == proc + 1) {
      ++r.count;
      return;
    }
  for (ObjRef& r : o.refs)
    if (r.proc == 0) {
      r.proc = uint16_t(proc + 1);
      r.count = 1;
      return;
    }
  ++o.sticky_refs;
}

void DropRefLocked(Arena* a, int32_t slot, int proc) {
  ObjSlot& o = a->objs[slot];
  bool dropped = false;
  for (ObjRef& r : o.refs)
    if (proc >= 0 && r.proc == proc + 1 && r.count > 0) {
      if (--r.count == 0) r.proc = 0;
      dropped = true;
      break;
    }
  if (!dropped && o.sticky_refs > 0) --o.sticky_refs;
  if (TotalRefs(o) == 0) FreeObjectLocked(a, slot);
}

void AbandonLocked(Arena* a, int32_t slot) {
  ObjSlot& o = a->objs[slot];
  o.owner_pid = 0;
  o.owner_tid = 0;
  o.state = 0;
  o.abandoned = 1;
  WakeWaitersLocked(a, slot);
}

void SweepDeadLocked(Arena* a) {
  for (int p = 0; p < kMaxProcs; ++p) {
    ProcSlot& ps = a->procs[p];
    if (!ps.in_use || ProcessAlive(ps)) continue;
    int32_t dead_pid = ps.pid;
    for (int32_t wi = 0; wi < kMaxWaits; ++wi) {
      WaitBlock& w = a->waits[wi];
      if (w.in_use && w.pid == dead_pid) {
        Unlink(a, wi);
        std::memset(&w, 0, sizeof w);
      }
    }
    for (int32_t s = 0; s < kMaxObjects; ++s) {
      ObjSlot& o = a->objs[s];
      if (o.kind == uint32_t(ObjKind::Mutex) && o.state > 0 && o.owner_pid == dead_pid) AbandonLocked(a, s);
    }
    for (int32_t s = 0; s < kMaxObjects; ++s) {
      ObjSlot& o = a->objs[s];
      if (!o.kind) continue;
      for (ObjRef& r : o.refs)
        if (r.proc == p + 1) {
          r.proc = 0;
          r.count = 0;
        }
      if (TotalRefs(o) == 0) FreeObjectLocked(a, s);
    }
    std::memset(&ps, 0, sizeof ps);
  }
}

// Names compare within the slot's field, whatever was written there.
bool NameEquals(const char16_t* stored, const char16_t* name) {
  for (int i = 0; i < kNameChars; ++i) {
    if (stored[i] != name[i]) return false;
    if (!name[i]) return true;
  }
  return false;
}

// Strips the session namespace prefixes: one namespace per installation root.
const WCHAR* StripNamespace(const WCHAR* name) {
  auto starts = [](const WCHAR* s, const char* p) {
    while (*p) {
      if (*s != char16_t(*p)) return false;
      ++s, ++p;
    }
    return true;
  };
  if (starts(name, "Global\\")) return name + 7;
  if (starts(name, "Local\\")) return name + 6;
  if (starts(name, "Session\\")) {
    const WCHAR* p = name + 8;
    while (*p >= u'0' && *p <= u'9') ++p;
    if (*p == u'\\') return p + 1;
  }
  return name;
}

int32_t FindNamedLocked(Arena* a, const WCHAR* name) {
  for (int32_t s = 0; s < kMaxObjects; ++s) {
    const ObjSlot& o = a->objs[s];
    if (o.kind && o.named && NameEquals(o.name, name)) return s;
  }
  return -1;
}

bool ValidateName(const WCHAR* name, const WCHAR** stripped) {
  const WCHAR* n = StripNamespace(name);
  size_t len = 0;
  while (n[len]) {
    if (n[len] == u'\\') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    ++len;
  }
  if (len >= size_t(MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *stripped = n;
  return true;
}

thread_local int t_owned_mutexes = 0;

struct ThreadExitAbandon {
  ~ThreadExitAbandon() { ArenaAbandonThreadMutexes(); }
};
thread_local ThreadExitAbandon t_exit_abandon;

// Counts a mutex the thread took; touching the exit guard makes it exist for this thread.
void NoteOwned() {
  ++t_owned_mutexes;
  (void)&t_exit_abandon;
}

ObjSlot* SlotOf(Arena* a, int32_t index) {
  ObjSlot* o = ObjAt(a, index);
  return o && o->kind ? o : nullptr;
}

// Opens the named object of the arena; -2 when absent, -1 with the last error on failure.
int32_t OpenNamedIn(Space& s, ObjKind kind, const WCHAR* name) {
  Locked lock(s);
  if (!lock.ok()) return -1;
  int32_t i = FindNamedLocked(s.a, name);
  if (i < 0) return -2;
  ObjSlot& o = s.a->objs[i];
  if (o.kind != uint32_t(kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  AddRefLocked(o, s.proc);
  return s.base + i;
}

int CountOwnedLocked(Arena* a) {
  int n = 0;
  for (const ObjSlot& o : a->objs)
    if (o.kind && o.creator_uid == Uid()) ++n;
  return n;
}

// Opens the named object of the arena or makes the object there.
int32_t CreateIn(Space& s, const ArenaCreate& c, const WCHAR* name, bool* existed) {
  Locked lock(s);
  if (!lock.ok()) return -1;
  Arena* a = s.a;
  if (name) {
    int32_t i = FindNamedLocked(a, name);
    if (i >= 0) {
      ObjSlot& o = a->objs[i];
      if (o.kind != uint32_t(c.kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
      }
      AddRefLocked(o, s.proc);
      if (existed) *existed = true;
      return s.base + i;
    }
  }
  if (s.shared && CountOwnedLocked(a) >= kSharedObjectQuota) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return -1;
  }
  uint32_t hint = Read(a->next_obj_hint) % uint32_t(kMaxObjects);
  for (int32_t n = 0; n < kMaxObjects; ++n) {
    int32_t i = int32_t((hint + uint32_t(n)) % kMaxObjects);
    ObjSlot& o = a->objs[i];
    if (o.kind) continue;
    std::memset(&o, 0, sizeof o);
    o.kind = uint32_t(c.kind);
    o.max = c.max;
    o.creator_uid = Uid();
    o.null_dacl = c.null_dacl ? 1 : 0;
    if (c.kind == ObjKind::Mutex) {
      o.state = c.state ? 1 : 0;
      if (c.state) {
        o.owner_pid = Pid();
        o.owner_tid = Tid();
        NoteOwned();
      }
    } else {
      o.state = c.state;
    }
    if (name) {
      o.named = 1;
      size_t k = 0;
      for (; name[k] && k < size_t(kNameChars - 1); ++k) o.name[k] = name[k];
      o.name[k] = 0;
    }
    AddRefLocked(o, s.proc);
    a->next_obj_hint = uint32_t(i + 1);
    return s.base + i;
  }
  SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return -1;
}

}  // namespace

ArenaObject::~ArenaObject() { ArenaRelease(slot_); }

const char* ArenaObject::TypeName() const {
  switch (kind_) {
    case ObjKind::Event: return "Event";
    case ObjKind::Mutex: return "Mutex";
    case ObjKind::Semaphore: return "Semaphore";
    case ObjKind::Thread: return "Thread";
    case ObjKind::Process: return "Process";
    default: return "Object";
  }
}

std::string ArenaPath() {
  PrivateSpace();
  return g_private.path;
}

std::vector<std::string> ArenaPaths() {
  std::vector<std::string> paths;
  PrivateSpace();
  std::lock_guard<std::mutex> guard(g_attach_mutex);
  if (!g_private.path.empty()) paths.push_back(g_private.path);
  if (!g_shared.path.empty()) paths.push_back(g_shared.path);
  return paths;
}

// Objects without a null DACL live in the private arena and are found there only: a name
// another user made in the shared arena never stands in for one of ours. An object with a
// null DACL joins one of the same name in the private arena, else lives in the shared one.
int32_t ArenaCreateObject(const ArenaCreate& c, bool* existed) {
  if (existed) *existed = false;
  const WCHAR* name = nullptr;
  if (c.name && *c.name && !ValidateName(c.name, &name)) return -1;
  Space* priv = PrivateSpace();
  if (!priv) return -1;
  if (c.null_dacl) {
    if (name) {
      int32_t s = OpenNamedIn(*priv, c.kind, name);
      if (s != -2) {
        if (s >= 0 && existed) *existed = true;
        return s;
      }
    }
    bool unusable = false;
    Space* shared = SharedSpace(true, &unusable);
    if (shared) return CreateIn(*shared, c, name, existed);
    if (!unusable) return -1;
    // The shared arena's name is held by another user: the object is for this user's
    // processes only.
  }
  return CreateIn(*priv, c, name, existed);
}

int32_t ArenaOpenObject(ObjKind kind, const WCHAR* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const WCHAR* stripped = nullptr;
  if (!ValidateName(name, &stripped)) return -1;
  Space* priv = PrivateSpace();
  if (!priv) return -1;
  int32_t s = OpenNamedIn(*priv, kind, stripped);
  if (s != -2) return s;
  bool unusable = false;
  if (Space* shared = SharedSpace(false, &unusable)) {
    s = OpenNamedIn(*shared, kind, stripped);
    if (s != -2) return s;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return -1;
}

void ArenaRelease(int32_t slot) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) return;
  Locked lock(*s);
  if (lock.ok() && s->a->objs[i].kind) DropRefLocked(s->a, i, s->proc);
}

// Runs op on the slot's object under its arena's lock when it is of the kind; else
// ERROR_INVALID_HANDLE.
template <class Op>
bool WithObject(int32_t slot, ObjKind kind, Op op) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Locked lock(*s);
  if (!lock.ok()) return false;
  ObjSlot* o = SlotOf(s->a, i);
  if (!o || o->kind != uint32_t(kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return op(s->a, i, *o);
}

// An event's state is read and, while no wait names the event, changed without the lock.
// A wait counts itself on its objects before it checks them a last time (ArenaWait), and a
// set stores the state before it looks for waits: one of the two always sees the other, so
// either the set hands the event over under the lock or the wait finds it signalled.
ObjSlot* EventFastPath(int32_t slot) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) return nullptr;
  ObjSlot* o = SlotOf(s->a, i);
  if (!o || __atomic_load_n(&o->kind, __ATOMIC_RELAXED) != uint32_t(ObjKind::Event)) return nullptr;
  return o;
}

bool ArenaSetEvent(int32_t slot) {
  bool stored = false;
  if (ObjSlot* o = EventFastPath(slot)) {
    // Already signalled: nothing changes, nobody can take it now who could not before.
    if (__atomic_load_n(&o->state, __ATOMIC_SEQ_CST) != 0) return true;
    if (__atomic_load_n(&o->waits, __ATOMIC_SEQ_CST) == 0) {
      __atomic_store_n(&o->state, 1, __ATOMIC_SEQ_CST);
      if (__atomic_load_n(&o->waits, __ATOMIC_SEQ_CST) == 0) return true;
      // A wait arrived meanwhile. It may have taken the event already (its last check);
      // what is left of the signal is handed over under the lock, never signalled twice.
      stored = true;
    }
  }
  return WithObject(slot, ObjKind::Event, [stored](Arena* a, int32_t i, ObjSlot& o) {
    if (!stored) __atomic_store_n(&o.state, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&o.state, __ATOMIC_SEQ_CST) != 0) WakeWaitersLocked(a, i);
    return true;
  });
}

bool ArenaResetEvent(int32_t slot) {
  if (ObjSlot* o = EventFastPath(slot)) {
    if (__atomic_load_n(&o->state, __ATOMIC_SEQ_CST) == 0) return true;
    // With no wait on it no hand-over can be in progress: clearing it is all there is.
    if (__atomic_load_n(&o->waits, __ATOMIC_SEQ_CST) == 0) {
      __atomic_store_n(&o->state, 0, __ATOMIC_SEQ_CST);
      return true;
    }
  }
  return WithObject(slot, ObjKind::Event, [](Arena*, int32_t, ObjSlot& o) {
    __atomic_store_n(&o.state, 0, __ATOMIC_SEQ_CST);
    return true;
  });
}

// Releases exactly the waiters that can take the event now, then leaves it clear.
bool ArenaPulseEvent(int32_t slot) {
  return WithObject(slot, ObjKind::Event, [](Arena* a, int32_t i, ObjSlot& o) {
    __atomic_store_n(&o.state, 1, __ATOMIC_SEQ_CST);
    WakeWaitersLocked(a, i);
    __atomic_store_n(&o.state, 0, __ATOMIC_SEQ_CST);
    return true;
  });
}

bool ArenaReleaseMutex(int32_t slot) {
  return WithObject(slot, ObjKind::Mutex, [](Arena* a, int32_t i, ObjSlot& o) {
    if (o.state <= 0 || o.owner_pid != Pid() || o.owner_tid != Tid()) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--o.state == 0) {
      o.owner_pid = 0;
      o.owner_tid = 0;
      if (t_owned_mutexes > 0) --t_owned_mutexes;
      WakeWaitersLocked(a, i);
    }
    return true;
  });
}

bool ArenaReleaseSemaphore(int32_t slot, int32_t count, int32_t* previous) {
  return WithObject(slot, ObjKind::Semaphore, [&](Arena* a, int32_t i, ObjSlot& o) {
    if (count <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (int64_t(o.state) + count > o.max || int64_t(o.state) + count < 0) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous) *previous = o.state;
    o.state += count;
    WakeWaitersLocked(a, i);
    return true;
  });
}

void ArenaSignalForever(int32_t slot) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) return;
  Locked lock(*s);
  if (!lock.ok()) return;
  ObjSlot* o = SlotOf(s->a, i);
  if (!o) return;
  o->state = 1;
  WakeWaitersLocked(s->a, i);
}

bool ArenaIsSignalled(int32_t slot) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) return false;
  Locked lock(*s);
  if (!lock.ok()) return false;
  ObjSlot* o = SlotOf(s->a, i);
  return o && o->state != 0;
}

void ArenaAbandonThreadMutexes() {
  if (t_owned_mutexes <= 0) return;
  int32_t pid = Pid(), tid = Tid();
  for (Space* s : {&g_private, &g_shared}) {
    if (!__atomic_load_n(&s->a, __ATOMIC_ACQUIRE)) continue;
    Locked lock(*s);
    if (!lock.ok()) continue;
    for (int32_t i = 0; i < kMaxObjects; ++i) {
      ObjSlot& o = s->a->objs[i];
      if (o.kind == uint32_t(ObjKind::Mutex) && o.state > 0 && o.owner_pid == pid && o.owner_tid == tid)
        AbandonLocked(s->a, i);
    }
  }
  t_owned_mutexes = 0;
}

int ArenaWaiterCount(int32_t slot) {
  Space* s;
  int32_t i;
  if (!Decode(slot, &s, &i)) return 0;
  Locked lock(*s);
  if (!lock.ok()) return 0;
  Arena* a = s->a;
  int n = 0;
  int32_t wi = Read(a->active_head);
  for (int steps = 0; ValidWait(wi) && steps < kMaxWaits; ++steps, wi = Read(a->waits[wi].next)) {
    const WaitBlock& w = a->waits[wi];
    uint32_t count = Read(w.count);
    if (count > MAXIMUM_WAIT_OBJECTS) count = 0;
    for (uint32_t k = 0; k < count; ++k)
      if (Read(w.slots[k]) == i) {
        ++n;
        break;
      }
  }
  return n;
}

namespace {

bool ResultValid(int32_t result, uint32_t count, bool wait_all) {
  uint32_t r = uint32_t(result);
  if (wait_all) return r == WAIT_OBJECT_0 || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count);
  return r < WAIT_OBJECT_0 + count || (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count);
}

// Counts the mutexes the wait's result gave the thread.
void NoteOwnedFromResult(Arena* a, const int32_t* slots, DWORD count, bool wait_all, DWORD r, int32_t pid, int32_t tid) {
  for (DWORD i = 0; i < count; ++i) {
    const ObjSlot* o = ObjAt(a, slots[i]);
    if (o && o->kind == uint32_t(ObjKind::Mutex) && o->owner_tid == tid && o->owner_pid == pid && o->state == 1 &&
        (wait_all || r == WAIT_OBJECT_0 + i || r == WAIT_ABANDONED_0 + i))
      NoteOwned();
  }
}

// Is the block still this wait's own, in the active list? A writer of the shared arena may
// have cleared, reused or unlinked it: the wait then registers again.
bool StillMine(Arena* a, int32_t wi, const WaitBlock& probe) {
  const WaitBlock& w = a->waits[wi];
  if (!w.in_use || w.pid != probe.pid || w.tid != probe.tid || w.count != probe.count ||
      w.wait_all != probe.wait_all || !w.active)
    return false;
  for (uint32_t i = 0; i < probe.count; ++i)
    if (w.slots[i] != probe.slots[i]) return false;
  int32_t at = Read(a->active_head);
  for (int steps = 0; ValidWait(at) && steps < kMaxWaits; ++steps, at = Read(a->waits[at].next))
    if (at == wi) return true;
  return false;
}

int CountWaitsLocked(Arena* a) {
  int n = 0;
  for (const WaitBlock& w : a->waits)
    if (w.in_use && w.uid == Uid()) ++n;
  return n;
}

// Wait blocks left behind when their arena's lock could not be had: given back at the next wait
// in that arena that gets the lock, so that they do not eat into this user's quota.
std::mutex g_orphans_mutex;
std::vector<int32_t> g_orphans[2];  // wait blocks of the private and of the shared arena

void Orphan(const Space& s, int32_t wi) {
  std::lock_guard<std::mutex> guard(g_orphans_mutex);
  g_orphans[s.shared].push_back(wi);
}

void FreeOrphansLocked(const Space& s) {
  Arena* a = s.a;
  std::lock_guard<std::mutex> guard(g_orphans_mutex);
  if (g_orphans[s.shared].empty()) return;
  for (int32_t wi : g_orphans[s.shared]) {
    WaitBlock& w = a->waits[wi];
    if (Read(w.pid) != Pid()) continue;  // taken over meanwhile: not ours any more
    Unlink(a, wi);
    std::memset(&w, 0, sizeof w);
  }
  g_orphans[s.shared].clear();
}

// A wait on objects of one arena (indexes within it).
DWORD WaitIn(Space& s, const int32_t* idx, DWORD count, bool wait_all, DWORD ms) {
  Arena* a = s.a;
  int32_t pid = Pid(), tid = Tid();
  int32_t wi = -1;
  bool watch_owners = false;
  WaitBlock probe{};
  {
    Locked lock(s);
    if (!lock.ok()) return WAIT_FAILED;
    FreeOrphansLocked(s);
    probe.pid = pid;
    probe.tid = tid;
    probe.wait_all = wait_all;
    probe.count = count;
    probe.uid = Uid();
    for (DWORD i = 0; i < count; ++i) {
      if (!SlotOf(a, idx[i])) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      probe.slots[i] = idx[i];
      if (a->objs[idx[i]].kind == uint32_t(ObjKind::Mutex)) watch_owners = true;
    }
    if (TrySatisfy(a, probe)) {
      DWORD r = DWORD(probe.result);
      NoteOwnedFromResult(a, idx, count, wait_all, r, pid, tid);
      return r;
    }
    if (ms == 0) return WAIT_TIMEOUT;
    if (s.shared && CountWaitsLocked(a) >= kSharedWaitQuota) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
      return WAIT_FAILED;
    }
    for (int32_t i = 0; i < kMaxWaits; ++i)
      if (!a->waits[i].in_use) {
        wi = i;
        break;
      }
    if (wi < 0) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return WAIT_FAILED;
    }
    WaitBlock& w = a->waits[wi];
    LinkLocked(a, wi, probe, s.proc);
    // An event set without the lock before the count above was visible: take it now.
    if (TrySatisfy(a, w)) {
      Unlink(a, wi);
      DWORD r = DWORD(w.result);
      std::memset(&w, 0, sizeof w);
      NoteOwnedFromResult(a, idx, count, wait_all, r, pid, tid);
      return r;
    }
  }

  WaitBlock& w = a->waits[wi];
  uint64_t start_ns = NowNs();
  uint64_t limit_ns = ms == INFINITE ? UINT64_MAX : RealNsForVirtualMs(ms);
  for (;;) {
    bool granted = __atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) == 1;
    uint64_t elapsed = NowNs() - start_ns;
    if (!granted && elapsed < limit_ns) {
      uint64_t left = limit_ns - elapsed;
      // Wake now and then to notice owners that died, a TerminateThread request and, in the
      // shared arena, a block that a writer there took from us.
      uint64_t slice = watch_owners ? 50000000ull : s.shared ? 100000000ull : 250000000ull;
      if (left > slice) left = slice;
      timespec ts{time_t(left / 1000000000ull), long(left % 1000000000ull)};
      Futex(&w.futex, FUTEX_WAIT, 0, &ts);
      granted = __atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) == 1;
    }
    if (!granted) {
      if (watch_owners || s.shared) {
        Locked lock(s);
        if (lock.ok()) {
          if (watch_owners) SweepDeadLocked(a);
          if (s.shared && __atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) != 1 && !StillMine(a, wi, probe)) {
            // Registered again, as new; a signal it missed meanwhile is taken now.
            Unlink(a, wi);
            LinkLocked(a, wi, probe, s.proc);
            if (TrySatisfy(a, w)) {
              Unlink(a, wi);
              __atomic_store_n(&w.futex, 1u, __ATOMIC_RELEASE);
            }
          }
        }
      }
      try {
        CheckThreadTermination();
      } catch (...) {
        // Forced unwinding of a terminated thread: leave the arena consistent first.
        Locked lock(s);
        if (lock.ok()) {
          Unlink(s.a, wi);
          std::memset(&w, 0, sizeof w);
        } else {
          Orphan(s, wi);
        }
        throw;
      }
      if (NowNs() - start_ns < limit_ns || __atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) == 1) continue;
    }
    Locked lock(s);
    if (!lock.ok()) {
      Orphan(s, wi);
      return WAIT_FAILED;
    }
    if (Read(w.futex) == 1) {
      DWORD result = DWORD(Read(w.result));
      if (s.shared && !ResultValid(int32_t(result), count, wait_all)) {
        // A grant nobody could have made: wait on, as new.
        Unlink(a, wi);
        LinkLocked(a, wi, probe, s.proc);
        if (!TrySatisfy(a, w)) {
          if (NowNs() - start_ns < limit_ns) continue;
          Unlink(a, wi);
          std::memset(&w, 0, sizeof w);
          return WAIT_TIMEOUT;
        }
        Unlink(a, wi);
        result = DWORD(Read(w.result));
        if (!ResultValid(int32_t(result), count, wait_all)) result = WAIT_OBJECT_0;
      }
      NoteOwnedFromResult(a, idx, count, wait_all, result, pid, tid);
      std::memset(&w, 0, sizeof w);
      return result;
    }
    Unlink(a, wi);
    std::memset(&w, 0, sizeof w);
    return WAIT_TIMEOUT;
  }
}

// A wait that mixes objects of both arenas. No one signaller sees both of them, so the wait
// looks at them itself, both locks held, at short intervals: set, reset,
// auto-reset, mutex and semaphore keep their meaning; a PulseEvent between two looks is
// missed, as a pulse with nobody waiting is.
DWORD WaitMixed(const int32_t* slots, DWORD count, bool wait_all, DWORD ms) {
  int32_t pid = Pid(), tid = Tid();
  uint64_t start_ns = NowNs();
  uint64_t limit_ns = ms == INFINITE ? UINT64_MAX : RealNsForVirtualMs(ms);
  uint64_t pause_ns = 500000;
  for (;;) {
    {
      // The shared lock first: its wait is bounded, and no thread holding the private lock
      // ever waits for it, so a stall there never holds up private objects.
      Locked ls(g_shared);
      if (!ls.ok()) return WAIT_FAILED;
      Locked lp(g_private);
      if (!lp.ok()) return WAIT_FAILED;
      ObjSlot* objs[MAXIMUM_WAIT_OBJECTS];
      bool has_mutex = false;
      for (DWORD i = 0; i < count; ++i) {
        Space* s;
        int32_t k;
        objs[i] = Decode(slots[i], &s, &k) ? SlotOf(s->a, k) : nullptr;
        if (!objs[i]) {
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
        if (objs[i]->kind == uint32_t(ObjKind::Mutex)) has_mutex = true;
      }
      if (has_mutex) {
        SweepDeadLocked(g_private.a);
        SweepDeadLocked(g_shared.a);
      }
      DWORD result = WAIT_TIMEOUT;
      if (wait_all) {
        bool all = true;
        for (DWORD i = 0; i < count && all; ++i) all = SignalledFor(*objs[i], pid, tid);
        if (all) {
          int32_t abandoned_index = -1;
          for (DWORD i = 0; i < count; ++i)
            if (Acquire(*objs[i], pid, tid) && abandoned_index < 0) abandoned_index = int32_t(i);
          result = abandoned_index >= 0 ? DWORD(WAIT_ABANDONED_0 + abandoned_index) : DWORD(WAIT_OBJECT_0);
        }
      } else {
        for (DWORD i = 0; i < count; ++i)
          if (SignalledFor(*objs[i], pid, tid)) {
            result = (Acquire(*objs[i], pid, tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            break;
          }
      }
      if (result != WAIT_TIMEOUT) {
        for (DWORD i = 0; i < count; ++i)
          if (objs[i]->kind == uint32_t(ObjKind::Mutex) && objs[i]->owner_tid == tid && objs[i]->owner_pid == pid &&
              objs[i]->state == 1 && (wait_all || result == WAIT_OBJECT_0 + i || result == WAIT_ABANDONED_0 + i))
            NoteOwned();
        return result;
      }
    }
    uint64_t elapsed = NowNs() - start_ns;
    if (elapsed >= limit_ns) return WAIT_TIMEOUT;
    uint64_t left = limit_ns - elapsed;
    if (left > pause_ns) left = pause_ns;
    timespec ts{time_t(left / 1000000000ull), long(left % 1000000000ull)};
    nanosleep(&ts, nullptr);
    if (pause_ns < 10000000) pause_ns *= 2;
    CheckThreadTermination();
  }
}

}  // namespace

DWORD ArenaWait(const int32_t* slots, DWORD count, bool wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (!PrivateSpace()) return WAIT_FAILED;
  Space* first = nullptr;
  bool mixed = false;
  int32_t idx[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    Space* s;
    if (!Decode(slots[i], &s, &idx[i])) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (!first) first = s;
    else if (s != first) mixed = true;
    if (wait_all)
      for (DWORD j = 0; j < i; ++j)
        if (slots[j] == slots[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  return mixed ? WaitMixed(slots, count, wait_all, ms) : WaitIn(*first, idx, count, wait_all, ms);
}

}  // namespace w32
