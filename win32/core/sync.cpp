// Events, mutexes, semaphores and the wait functions over the shared object arena; critical
// sections over a process-local recursive lock; security descriptors.
#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/internal/arena.h"
#include "win32/internal/handles.h"
#include "win32/sync.h"

namespace w32 {
namespace {

// Presents Win32 events, mutexes and semaphores as arena slots wrapped in handle-table objects.
// Creating and opening go through CreateObject or OpenObject; operations turn a handle back into a
// slot with SlotOfKind, which refuses a handle of another kind; waits collect slots and pass them
// to ArenaWait. Critical sections use neither arena nor handles: they keep a pthread mutex inside
// the caller's structure. A descriptor whose DACL is present but null, as
// SetSecurityDescriptorDacl can build, is recognised here and passed to the arena as a flag.
bool NullDacl(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return (sd->Control & SE_DACL_PRESENT) && sd->Dacl == nullptr;
}

// Each byte becomes one UTF-16 unit, so 0xE9 gives U+00E9; the cast to unsigned char keeps a
// signed char from extending to 0xFFE9. A null name gives an empty string, so callers test the
// name itself to keep passing null for unnamed objects.
std::u16string Widen(LPCSTR s) {
  std::u16string w;
  if (s)
    for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return w;
}

HANDLE CreateObject(ObjKind kind, LPSECURITY_ATTRIBUTES sa, int32_t state, int32_t max, LPCWSTR name) {
  ArenaCreate c;
  c.kind = kind;
  c.state = state;
  c.max = max;
  c.name = name;
  c.null_dacl = NullDacl(sa);
  bool existed = false;
  int32_t slot = ArenaCreateObject(c, &existed);
  if (slot < 0) return nullptr;
  HANDLE h = InsertHandle(std::make_shared<ArenaObject>(slot, kind));
  // Set last, after the insertion: a name that already exists still gives a handle, and the last
  // error is how the caller tells the two cases apart.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenObject(ObjKind kind, LPCWSTR name) {
  int32_t slot = ArenaOpenObject(kind, name);
  if (slot < 0) return nullptr;
  return InsertHandle(std::make_shared<ArenaObject>(slot, kind));
}

int32_t SlotOfKind(HANDLE h, ObjKind kind) {
  auto obj = LookupHandleAs<ArenaObject>(h);
  if (!obj || obj->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return obj->ArenaSlot();
}

struct CsImpl {
  pthread_mutex_t mutex;
};
static_assert(sizeof(CsImpl) <= sizeof(CRITICAL_SECTION::Opaque), "critical section storage too small");

// The pthread mutex lives in the caller's storage, so a critical section must not be copied or
// moved once initialised.
CsImpl* Impl(LPCRITICAL_SECTION cs) { return reinterpret_cast<CsImpl*>(cs->Opaque); }

}  // namespace
}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
  // For an event, max carries the manual-reset flag and state tells whether it starts signalled.
  return CreateObject(ObjKind::Event, sa, initial ? 1 : 0, manual ? 1 : 0, name);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  std::u16string w = Widen(name);
  return CreateEventW(sa, manual, initial, name ? w.c_str() : nullptr);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) { return OpenObject(ObjKind::Event, name); }
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  std::u16string w = Widen(name);
  return OpenEventW(access, inherit, name ? w.c_str() : nullptr);
}

BOOL WINAPI SetEvent(HANDLE h) {
  int32_t s = SlotOfKind(h, ObjKind::Event);
  // A bad handle stops here with ERROR_INVALID_HANDLE set, before the arena is called.
  return s >= 0 && ArenaSetEvent(s);
}
BOOL WINAPI ResetEvent(HANDLE h) {
  int32_t s = SlotOfKind(h, ObjKind::Event);
  return s >= 0 && ArenaResetEvent(s);
}
BOOL WINAPI PulseEvent(HANDLE h) {
  int32_t s = SlotOfKind(h, ObjKind::Event);
  return s >= 0 && ArenaPulseEvent(s);
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCWSTR name) {
  return CreateObject(ObjKind::Mutex, sa, owner ? 1 : 0, 0, name);
}
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCSTR name) {
  std::u16string w = Widen(name);
  return CreateMutexW(sa, owner, name ? w.c_str() : nullptr);
}
HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) { return OpenObject(ObjKind::Mutex, name); }
BOOL WINAPI ReleaseMutex(HANDLE h) {
  int32_t s = SlotOfKind(h, ObjKind::Mutex);
  return s >= 0 && ArenaReleaseMutex(s);
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name) {
  // An initial count of 0 is allowed, while 3 with a maximum of 2 is refused.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateObject(ObjKind::Semaphore, sa, initial, maximum, name);
}
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name) {
  std::u16string w = Widen(name);
  return CreateSemaphoreW(sa, initial, maximum, name ? w.c_str() : nullptr);
}
HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) { return OpenObject(ObjKind::Semaphore, name); }
BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
  int32_t s = SlotOfKind(h, ObjKind::Semaphore);
  int32_t prev = 0;
  if (s < 0 || !ArenaReleaseSemaphore(s, count, &prev)) return FALSE;
  if (previous) *previous = prev;
  return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Hold the objects for the duration of the wait, even if another thread closes a handle.
  std::vector<HandlePtr> held;
  int32_t slots[MAXIMUM_WAIT_OBJECTS];
  held.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    HandlePtr obj = LookupHandle(handles[i]);
    // A negative slot marks an object that cannot be waited on; one such handle fails the whole
    // call before any waiting starts.
    if (!obj || obj->ArenaSlot() < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    slots[i] = obj->ArenaSlot();
    held.push_back(std::move(obj));
  }
  return ArenaWait(slots, count, wait_all != 0, ms);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }
DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL) { return WaitForSingleObject(h, ms); }

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
  if (!cs) return FALSE;
  std::memset(cs, 0, sizeof *cs);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Lets the owning thread enter again without blocking itself; each enter then needs its own
  // leave.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&Impl(cs)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->LockCount = -1;
  cs->SpinCount = spin;
  cs->Initialized = 1;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_lock(&Impl(cs)->mutex);
  // Written after the lock is taken, so the mutex guards both fields.
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (pthread_mutex_trylock(&Impl(cs)->mutex) != 0) return FALSE;
  cs->OwningThread = GetCurrentThreadId();
  ++cs->RecursionCount;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs->OwningThread != GetCurrentThreadId() || cs->RecursionCount <= 0) return;  // not ours
  // After two enters, the first leave drops the count to 1 and keeps the owner. The owner is
  // cleared before the unlock, since afterwards another thread may have stored its own id.
  if (--cs->RecursionCount == 0) cs->OwningThread = 0;
  pthread_mutex_unlock(&Impl(cs)->mutex);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  // The flag turns a second delete into a no-op, so the mutex is destroyed once.
  if (!cs || !cs->Initialized) return;
  pthread_mutex_destroy(&Impl(cs)->mutex);
  cs->Initialized = 0;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR p, DWORD revision) {
  if (!p || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(p, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(p)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR p, BOOL present, PACL dacl, BOOL) {
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(p);
  // Needs a descriptor prepared by InitializeSecurityDescriptor, which sets the revision.
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  if (present) sd->Control |= SE_DACL_PRESENT;
  else sd->Control &= WORD(~SE_DACL_PRESENT);
  // A null DACL with present set differs from having no DACL at all, though both store null here:
  // the control bit tells them apart.
  sd->Dacl = present ? dacl : nullptr;
  return TRUE;
}
