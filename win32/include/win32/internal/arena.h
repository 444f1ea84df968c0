// The object arenas: every waitable kernel object (events, mutexes, semaphores, thread and
// process objects) lives in shared memory of the installation root, so that named objects are
// shared by the processes of the root and one wait can mix any of them. Objects created
// without a null DACL live in the arena of their user; those with a null DACL in the arena
// every user may open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/internal/handles.h"
#include "win32/types.h"

namespace w32 {

enum class ObjKind : uint32_t { Free = 0, Event = 1, Mutex = 2, Semaphore = 3, Thread = 4, Process = 5 };

struct ArenaCreate {
  ObjKind kind = ObjKind::Event;
  int32_t state = 0;  // event: signalled 0/1; semaphore: count; mutex: 1 when the caller owns it
  int32_t max = 0;    // event: 1 manual reset, 0 auto; semaphore: maximum count
  const WCHAR* name = nullptr;  // null or empty: unnamed
  bool null_dacl = false;
};

// A counted reference to one arena object, held by a handle.
class ArenaObject : public HandleObject {
 public:
  ArenaObject(int32_t slot, ObjKind kind) : slot_(slot), kind_(kind) {}
  ~ArenaObject() override;
  const char* TypeName() const override;
  int32_t ArenaSlot() const override { return slot_; }
  ObjKind Kind() const { return kind_; }

 private:
  int32_t slot_;
  ObjKind kind_;
};

// Creates (or, for an existing name, opens) an object. Returns the slot, or -1 with the last
// error set. *existed tells whether a named object was opened rather than created.
WIN32_EXPORT int32_t ArenaCreateObject(const ArenaCreate& c, bool* existed);
// Opens an existing named object of the kind. -1 with ERROR_FILE_NOT_FOUND when absent.
WIN32_EXPORT int32_t ArenaOpenObject(ObjKind kind, const WCHAR* name);
WIN32_EXPORT void ArenaRelease(int32_t slot);

// Object operations; false with the last error set on failure.
WIN32_EXPORT bool ArenaSetEvent(int32_t slot);
WIN32_EXPORT bool ArenaResetEvent(int32_t slot);
WIN32_EXPORT bool ArenaPulseEvent(int32_t slot);
WIN32_EXPORT bool ArenaReleaseMutex(int32_t slot);
WIN32_EXPORT bool ArenaReleaseSemaphore(int32_t slot, int32_t count, int32_t* previous);
// Thread and process objects: signalled for good once the thread or process has ended.
WIN32_EXPORT void ArenaSignalForever(int32_t slot);
WIN32_EXPORT bool ArenaIsSignalled(int32_t slot);

// Waits on up to 64 arena slots. ms is in the layer's virtual milliseconds (INFINITE allowed).
// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED.
WIN32_EXPORT DWORD ArenaWait(const int32_t* slots, DWORD count, bool wait_all, DWORD ms);

// Mutexes still owned by the calling thread become abandoned (its end).
void ArenaAbandonThreadMutexes();

// How many waits are in progress on the slot (tests use it to know a thread is waiting).
WIN32_EXPORT int ArenaWaiterCount(int32_t slot);

// The private arena's host file, and every arena file this process uses (the shared one once
// attached), for tests that clean up roots.
WIN32_EXPORT std::string ArenaPath();
WIN32_EXPORT std::vector<std::string> ArenaPaths();

}  // namespace w32
