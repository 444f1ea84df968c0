// The shared object arena. One file in /dev/shm per installation root holds every waitable
// object of every process of the root, the waits in progress and the processes attached.
// One robust process-shared lock guards it. Signalling follows the Windows kernel's model: the
// thread that signals an object hands it to the waiters that can take it, in arrival order,
// and wakes exactly those (each wait has its own futex word). That gives PulseEvent, auto-reset
// hand-off, mutex ownership transfer and wait-all their exact Windows behaviour.
#include "win32/internal/arena.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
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

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/internal/procinfo.h"
#include "win32/internal/root.h"
#include "win32/sync.h"

namespace w32 {
namespace {

constexpr uint64_t kMagic = 0x4f52564b41524e41ull;  // "ORVKARNA"
constexpr uint32_t kVersion = 2;  // 2: per-object count of the waits on it
constexpr int kMaxObjects = 8192;
constexpr int kMaxWaits = 2048;
constexpr int kMaxProcs = 512;
constexpr int kMaxRefs = 16;
constexpr int kNameChars = MAX_PATH + 1;

struct ProcSlot {
  int32_t pid;
  uint32_t in_use;
  uint64_t start_time;
};

struct ObjRef {
  uint16_t proc;  // process slot + 1; 0 = unused entry
  uint16_t pad;
  uint32_t count;
};

struct ObjSlot {
  uint32_t kind;
  uint32_t named;
  int32_t state;
  int32_t max;
  int32_t owner_pid;
  int32_t owner_tid;
  uint32_t abandoned;
  uint32_t creator_uid;
  uint32_t null_dacl;
  uint32_t sticky_refs;  // references from processes beyond the ref table: never swept
  // Waits in progress that name this object (changed under the lock, read without it): an
  // event nobody waits for is set and reset without the lock.
  uint32_t waits;
  uint32_t pad;
  ObjRef refs[kMaxRefs];
  char16_t name[kNameChars];
};

struct WaitBlock {
  uint32_t in_use;
  uint32_t futex;  // 0 waiting, 1 satisfied
  int32_t pid;
  int32_t tid;
  uint32_t proc;
  uint32_t wait_all;
  uint32_t count;
  int32_t result;
  int32_t next;  // active list (arrival order)
  int32_t prev;
  uint32_t active;
  uint32_t pad;
  int32_t slots[MAXIMUM_WAIT_OBJECTS];
};

struct Arena {
  uint64_t magic;
  uint32_t version;
  uint32_t size;
  pthread_mutex_t lock;
  int32_t active_head;
  int32_t active_tail;
  uint32_t next_obj_hint;
  uint32_t pad;
  ProcSlot procs[kMaxProcs];
  ObjSlot objs[kMaxObjects];
  WaitBlock waits[kMaxWaits];
};

std::mutex g_attach_mutex;
Arena* g_arena = nullptr;
int g_proc_slot = -1;
std::string g_arena_path;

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

bool ProcessAlive(const ProcSlot& p) {
  if (!p.in_use) return false;
  uint64_t st = ProcessStartTime(p.pid);
  return st != 0 && st == p.start_time;
}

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

class Locked {
 public:
  explicit Locked(Arena* a) : a_(a) {
    int r = pthread_mutex_lock(&a_->lock);
    if (r == EOWNERDEAD) pthread_mutex_consistent(&a_->lock);
  }
  ~Locked() {
    pthread_mutex_unlock(&a_->lock);
    if (t_wakes.count) WakeDeferred();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Arena* a_;
};

void InitArena(Arena* a) {
  std::memset(a, 0, sizeof *a);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&a->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  a->active_head = -1;
  a->active_tail = -1;
  a->version = kVersion;
  a->size = sizeof(Arena);
  __atomic_store_n(&a->magic, kMagic, __ATOMIC_RELEASE);
}

void SweepDeadLocked(Arena* a);

Arena* Attach() {
  std::lock_guard<std::mutex> guard(g_attach_mutex);
  if (g_arena) return g_arena;
  std::string path = "/dev/shm/orvik-" + RootKey() + "-v" + std::to_string(kVersion);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  fchmod(fd, 0666);  // objects with a null DACL are for every local user
  flock(fd, LOCK_EX);
  struct stat st;
  fstat(fd, &st);
  bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, sizeof(Arena)) != 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  if (!fresh && st.st_size != off_t(sizeof(Arena))) {
    flock(fd, LOCK_UN);
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    flock(fd, LOCK_UN);
    close(fd);
    return nullptr;
  }
  Arena* a = static_cast<Arena*>(p);
  if (fresh || a->magic != kMagic) InitArena(a);
  flock(fd, LOCK_UN);
  close(fd);
  {
    Locked lock(a);
    SweepDeadLocked(a);
    int pid = getpid();
    for (int i = 0; i < kMaxProcs; ++i) {
      if (!a->procs[i].in_use) {
        a->procs[i].in_use = 1;
        a->procs[i].pid = pid;
        a->procs[i].start_time = ProcessStartTime(pid);
        g_proc_slot = i;
        break;
      }
    }
  }
  g_arena_path = path;
  g_arena = a;
  return a;
}

Arena* arena() {
  Arena* a = g_arena;
  if (a) return a;
  a = Attach();
  if (!a) SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return a;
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
    case ObjKind::Semaphore: --o.state; return false;
    case ObjKind::Mutex: {
      o.owner_pid = pid;
      o.owner_tid = tid;
      ++o.state;
      bool was = o.abandoned != 0;
      o.abandoned = 0;
      return was;
    }
    default: return false;
  }
}

bool TrySatisfy(Arena* a, WaitBlock& w) {
  if (w.wait_all) {
    for (uint32_t i = 0; i < w.count; ++i)
      if (!SignalledFor(a->objs[w.slots[i]], w.pid, w.tid)) return false;
    int32_t abandoned_index = -1;
    for (uint32_t i = 0; i < w.count; ++i)
      if (Acquire(a->objs[w.slots[i]], w.pid, w.tid) && abandoned_index < 0) abandoned_index = int32_t(i);
    w.result = abandoned_index >= 0 ? int32_t(WAIT_ABANDONED_0 + abandoned_index) : int32_t(WAIT_OBJECT_0);
    return true;
  }
  for (uint32_t i = 0; i < w.count; ++i) {
    ObjSlot& o = a->objs[w.slots[i]];
    if (SignalledFor(o, w.pid, w.tid)) {
      bool abandoned = Acquire(o, w.pid, w.tid);
      w.result = int32_t((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
      return true;
    }
  }
  return false;
}

void Unlink(Arena* a, int32_t wi) {
  WaitBlock& w = a->waits[wi];
  if (!w.active) return;
  for (uint32_t i = 0; i < w.count; ++i) __atomic_sub_fetch(&a->objs[w.slots[i]].waits, 1u, __ATOMIC_SEQ_CST);
  if (w.prev >= 0) a->waits[w.prev].next = w.next;
  else a->active_head = w.next;
  if (w.next >= 0) a->waits[w.next].prev = w.prev;
  else a->active_tail = w.prev;
  w.active = 0;
  w.next = w.prev = -1;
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

// Hands a newly signalled object to the waiters that can take it, oldest first.
void WakeWaitersLocked(Arena* a, int32_t slot) {
  int32_t wi = a->active_head;
  while (wi >= 0) {
    WaitBlock& w = a->waits[wi];
    int32_t next = w.next;
    bool involved = false;
    for (uint32_t i = 0; i < w.count; ++i)
      if (w.slots[i] == slot) {
        involved = true;
        break;
      }
    if (involved && TrySatisfy(a, w)) Grant(a, wi);
    if (!SignalledFor(a->objs[slot], 0, 0)) break;
    wi = next;
  }
}

void FreeObjectLocked(Arena* a, int32_t slot) {
  ObjSlot& o = a->objs[slot];
  std::memset(&o, 0, sizeof o);
}

uint32_t TotalRefs(const ObjSlot& o) {
  uint32_t n = o.sticky_refs;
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
    if (r.proc == proc + 1 && r.count > 0) {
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

bool NameEquals(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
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

bool MayOpen(const ObjSlot& o) { return o.null_dacl || o.creator_uid == getuid() || getuid() == 0; }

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

ObjSlot* SlotOf(Arena* a, int32_t slot) {
  if (slot < 0 || slot >= kMaxObjects || !a->objs[slot].kind) return nullptr;
  return &a->objs[slot];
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
  arena();
  return g_arena_path;
}

int32_t ArenaCreateObject(const ArenaCreate& c, bool* existed) {
  if (existed) *existed = false;
  const WCHAR* name = nullptr;
  if (c.name && *c.name && !ValidateName(c.name, &name)) return -1;
  Arena* a = arena();
  if (!a) return -1;
  Locked lock(a);
  if (name) {
    int32_t s = FindNamedLocked(a, name);
    if (s >= 0) {
      ObjSlot& o = a->objs[s];
      if (o.kind != uint32_t(c.kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
      }
      if (!MayOpen(o)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
      }
      AddRefLocked(o, g_proc_slot);
      if (existed) *existed = true;
      return s;
    }
  }
  for (int32_t n = 0; n < kMaxObjects; ++n) {
    int32_t s = int32_t((a->next_obj_hint + uint32_t(n)) % kMaxObjects);
    ObjSlot& o = a->objs[s];
    if (o.kind) continue;
    std::memset(&o, 0, sizeof o);
    o.kind = uint32_t(c.kind);
    o.max = c.max;
    o.creator_uid = getuid();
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
      size_t i = 0;
      for (; name[i] && i < size_t(kNameChars - 1); ++i) o.name[i] = name[i];
      o.name[i] = 0;
    }
    AddRefLocked(o, g_proc_slot);
    a->next_obj_hint = uint32_t(s + 1);
    return s;
  }
  SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  return -1;
}

int32_t ArenaOpenObject(ObjKind kind, const WCHAR* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const WCHAR* stripped = nullptr;
  if (!ValidateName(name, &stripped)) return -1;
  Arena* a = arena();
  if (!a) return -1;
  Locked lock(a);
  int32_t s = FindNamedLocked(a, stripped);
  if (s < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  ObjSlot& o = a->objs[s];
  if (o.kind != uint32_t(kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (!MayOpen(o)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  AddRefLocked(o, g_proc_slot);
  return s;
}

void ArenaRelease(int32_t slot) {
  Arena* a = g_arena;
  if (!a || slot < 0 || slot >= kMaxObjects) return;
  Locked lock(a);
  if (a->objs[slot].kind) DropRefLocked(a, slot, g_proc_slot);
}

// Runs op on the slot's object under the arena lock when it is of the kind; else
// ERROR_INVALID_HANDLE.
template <class Op>
bool WithObject(int32_t slot, ObjKind kind, Op op) {
  Arena* a = arena();
  if (!a) return false;
  Locked lock(a);
  ObjSlot* o = SlotOf(a, slot);
  if (!o || o->kind != uint32_t(kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return op(a, *o);
}

// An event's state is read and, while no wait names the event, changed without the lock.
// A wait counts itself on its objects before it checks them a last time (ArenaWait), and a
// set stores the state before it looks for waits: one of the two always sees the other, so
// either the set hands the event over under the lock or the wait finds it signalled.
Arena* EventFastPath(int32_t slot, ObjSlot** out) {
  Arena* a = g_arena;
  if (!a) return nullptr;
  ObjSlot* o = SlotOf(a, slot);
  if (!o || __atomic_load_n(&o->kind, __ATOMIC_RELAXED) != uint32_t(ObjKind::Event)) return nullptr;
  *out = o;
  return a;
}

bool ArenaSetEvent(int32_t slot) {
  ObjSlot* o = nullptr;
  bool stored = false;
  if (EventFastPath(slot, &o)) {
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
  return WithObject(slot, ObjKind::Event, [slot, stored](Arena* a, ObjSlot& o) {
    if (!stored) __atomic_store_n(&o.state, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&o.state, __ATOMIC_SEQ_CST) != 0) WakeWaitersLocked(a, slot);
    return true;
  });
}

bool ArenaResetEvent(int32_t slot) {
  ObjSlot* o = nullptr;
  if (EventFastPath(slot, &o)) {
    if (__atomic_load_n(&o->state, __ATOMIC_SEQ_CST) == 0) return true;
    // With no wait on it no hand-over can be in progress: clearing it is all there is.
    if (__atomic_load_n(&o->waits, __ATOMIC_SEQ_CST) == 0) {
      __atomic_store_n(&o->state, 0, __ATOMIC_SEQ_CST);
      return true;
    }
  }
  return WithObject(slot, ObjKind::Event, [](Arena*, ObjSlot& o) {
    __atomic_store_n(&o.state, 0, __ATOMIC_SEQ_CST);
    return true;
  });
}

// Releases exactly the waiters that can take the event now, then leaves it clear.
bool ArenaPulseEvent(int32_t slot) {
  return WithObject(slot, ObjKind::Event, [slot](Arena* a, ObjSlot& o) {
    __atomic_store_n(&o.state, 1, __ATOMIC_SEQ_CST);
    WakeWaitersLocked(a, slot);
    __atomic_store_n(&o.state, 0, __ATOMIC_SEQ_CST);
    return true;
  });
}

bool ArenaReleaseMutex(int32_t slot) {
  return WithObject(slot, ObjKind::Mutex, [slot](Arena* a, ObjSlot& o) {
    if (o.state == 0 || o.owner_pid != Pid() || o.owner_tid != Tid()) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--o.state == 0) {
      o.owner_pid = 0;
      o.owner_tid = 0;
      if (t_owned_mutexes > 0) --t_owned_mutexes;
      WakeWaitersLocked(a, slot);
    }
    return true;
  });
}

bool ArenaReleaseSemaphore(int32_t slot, int32_t count, int32_t* previous) {
  return WithObject(slot, ObjKind::Semaphore, [&](Arena* a, ObjSlot& o) {
    if (count <= 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    if (int64_t(o.state) + count > o.max) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous) *previous = o.state;
    o.state += count;
    WakeWaitersLocked(a, slot);
    return true;
  });
}

void ArenaSignalForever(int32_t slot) {
  Arena* a = arena();
  if (!a) return;
  Locked lock(a);
  ObjSlot* o = SlotOf(a, slot);
  if (!o) return;
  o->state = 1;
  WakeWaitersLocked(a, slot);
}

bool ArenaIsSignalled(int32_t slot) {
  Arena* a = arena();
  if (!a) return false;
  Locked lock(a);
  ObjSlot* o = SlotOf(a, slot);
  return o && o->state != 0;
}

void ArenaAbandonThreadMutexes() {
  if (t_owned_mutexes <= 0) return;
  Arena* a = g_arena;
  if (!a) return;
  int32_t pid = Pid(), tid = Tid();
  Locked lock(a);
  for (int32_t s = 0; s < kMaxObjects; ++s) {
    ObjSlot& o = a->objs[s];
    if (o.kind == uint32_t(ObjKind::Mutex) && o.state > 0 && o.owner_pid == pid && o.owner_tid == tid)
      AbandonLocked(a, s);
  }
  t_owned_mutexes = 0;
}

int ArenaWaiterCount(int32_t slot) {
  Arena* a = arena();
  if (!a) return 0;
  Locked lock(a);
  int n = 0;
  for (int32_t wi = a->active_head; wi >= 0; wi = a->waits[wi].next)
    for (uint32_t i = 0; i < a->waits[wi].count; ++i)
      if (a->waits[wi].slots[i] == slot) {
        ++n;
        break;
      }
  return n;
}

DWORD ArenaWait(const int32_t* slots, DWORD count, bool wait_all, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Arena* a = arena();
  if (!a) return WAIT_FAILED;
  int32_t pid = Pid(), tid = Tid();
  int32_t wi = -1;
  bool watch_owners = false;
  {
    Locked lock(a);
    WaitBlock probe{};
    probe.pid = pid;
    probe.tid = tid;
    probe.wait_all = wait_all;
    probe.count = count;
    for (DWORD i = 0; i < count; ++i) {
      if (!SlotOf(a, slots[i])) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (wait_all)
        for (DWORD j = 0; j < i; ++j)
          if (slots[j] == slots[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
          }
      probe.slots[i] = slots[i];
      if (a->objs[slots[i]].kind == uint32_t(ObjKind::Mutex)) watch_owners = true;
    }
    if (TrySatisfy(a, probe)) {
      DWORD r = DWORD(probe.result);
      for (DWORD i = 0; i < count; ++i)
        if (a->objs[slots[i]].kind == uint32_t(ObjKind::Mutex) && a->objs[slots[i]].owner_tid == tid &&
            a->objs[slots[i]].state == 1)
          NoteOwned();
      return r;
    }
    if (ms == 0) return WAIT_TIMEOUT;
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
    w = probe;
    w.in_use = 1;
    w.futex = 0;
    w.proc = uint32_t(g_proc_slot);
    w.active = 1;
    w.next = -1;
    w.prev = a->active_tail;
    if (a->active_tail >= 0) a->waits[a->active_tail].next = wi;
    else a->active_head = wi;
    a->active_tail = wi;
    for (DWORD i = 0; i < count; ++i) __atomic_add_fetch(&a->objs[slots[i]].waits, 1u, __ATOMIC_SEQ_CST);
    // An event set without the lock before the count above was visible: take it now.
    if (TrySatisfy(a, w)) {
      Unlink(a, wi);
      DWORD r = DWORD(w.result);
      std::memset(&w, 0, sizeof w);
      for (DWORD i = 0; i < count; ++i)
        if (a->objs[slots[i]].kind == uint32_t(ObjKind::Mutex) && a->objs[slots[i]].owner_tid == tid &&
            a->objs[slots[i]].owner_pid == pid && a->objs[slots[i]].state == 1 &&
            (wait_all || r == WAIT_OBJECT_0 + i || r == WAIT_ABANDONED_0 + i))
          NoteOwned();
      return r;
    }
  }

  WaitBlock& w = a->waits[wi];
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t start_ns = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  uint64_t limit_ns = ms == INFINITE ? UINT64_MAX : RealNsForVirtualMs(ms);
  for (;;) {
    if (__atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) == 1) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t elapsed = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec) - start_ns;
    if (elapsed >= limit_ns) break;
    uint64_t left = limit_ns - elapsed;
    // Wake now and then to notice owners that died and a TerminateThread request.
    uint64_t slice = watch_owners ? 50000000ull : 250000000ull;
    if (left > slice) left = slice;
    timespec ts{time_t(left / 1000000000ull), long(left % 1000000000ull)};
    Futex(&w.futex, FUTEX_WAIT, 0, &ts);
    if (__atomic_load_n(&w.futex, __ATOMIC_ACQUIRE) == 1) break;
    if (watch_owners) {
      Locked lock(a);
      SweepDeadLocked(a);
    }
    try {
      CheckThreadTermination();
    } catch (...) {
      // Forced unwinding of a terminated thread: leave the arena consistent first.
      Locked lock(a);
      Unlink(a, wi);
      std::memset(&w, 0, sizeof w);
      throw;
    }
  }
  DWORD result;
  {
    Locked lock(a);
    if (w.futex == 1) {
      result = DWORD(w.result);
      for (DWORD i = 0; i < count; ++i) {
        const ObjSlot& o = a->objs[slots[i]];
        if (o.kind == uint32_t(ObjKind::Mutex) && o.owner_tid == tid && o.owner_pid == pid && o.state == 1 &&
            (wait_all || result == WAIT_OBJECT_0 + i || result == WAIT_ABANDONED_0 + i))
          NoteOwned();
      }
    } else {
      Unlink(a, wi);
      result = WAIT_TIMEOUT;
    }
    std::memset(&w, 0, sizeof w);
  }
  return result;
}

}  // namespace w32
