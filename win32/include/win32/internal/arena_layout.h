// The layout of an object arena file. Only the arena code writes it; tests that play
// another local user's part read it to aim their writes.
#pragma once

#include <cstdint>

#include "win32/sync.h"
#include "win32/types.h"

namespace w32::arena_layout {

constexpr uint64_t kMagic = 0x4f52564b41524e41ull;  // "ORVKARNA"
constexpr uint32_t kVersion = 4;  // 4: the lock's holder in its state word
constexpr int kMaxObjects = 8192;
constexpr int kMaxWaits = 2048;
constexpr int kMaxProcs = 512;
constexpr int kMaxRefs = 16;
constexpr int kNameChars = MAX_PATH + 1;
// What one user may hold of the shared arena: the rest stays for the others.
constexpr int kSharedObjectQuota = 1024;
constexpr int kSharedWaitQuota = 256;
// How long an arena's lock is waited for (real time) before the call fails with ERROR_TIMEOUT.
constexpr uint64_t kLockBoundNs = 2000000000ull;
// Another candidate name for the private arena when one is taken by someone else.
constexpr int kPrivateCandidates = 8;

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
  uint32_t uid;
  int32_t slots[MAXIMUM_WAIT_OBJECTS];  // object indexes within this arena
};

// The arena lock: `state` is 0 when free, else the holder's thread id (kLockHolder bits) with
// kLockWaiters set while threads may be waiting. The holder's id is put in place by the same
// compare-and-swap that takes the lock, so a holder that died at any point is noticed and its
// lock taken over.
struct LockWord {
  uint32_t state;
  int32_t reserved;
};
constexpr uint32_t kLockHolder = 0x3fffffffu;  // thread ids stay below 2^22
constexpr uint32_t kLockWaiters = 0x80000000u;

struct Arena {
  uint64_t magic;
  uint32_t version;
  uint32_t size;
  LockWord lock;
  int32_t active_head;
  int32_t active_tail;
  uint32_t next_obj_hint;
  uint32_t pad;
  ProcSlot procs[kMaxProcs];
  ObjSlot objs[kMaxObjects];
  WaitBlock waits[kMaxWaits];
};

}  // namespace w32::arena_layout
