// Threads: CreateThread over pthreads with Windows' suspended start, recorded priorities,
// exit codes and a waitable handle that is signalled when the thread ends.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "win32/clock.h"
#include "win32/errors.h"
#include "win32/internal/arena.h"
#include "win32/internal/handles.h"
#include "win32/sync.h"

namespace w32 {
namespace {

// Held by shared_ptr, so a running thread keeps its object alive through t_current. The mutex
// guards suspend_count; the atomics are read and set by other threads without it.
class ThreadObject : public ArenaObject {
 public:
  using ArenaObject::ArenaObject;
  std::mutex mutex;
  std::condition_variable resumed;
  DWORD suspend_count = 0;
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  // Only a request: the target acts on it in Trampoline before its start routine, or later in
  // CheckThreadTermination.
  std::atomic<bool> terminate_requested{false};
  std::atomic<bool> ended{false};
  DWORD tid = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;

  // Marks the end once: exit code recorded, handle signalled.
  void Finish(DWORD code) {
    bool expected = false;
    // The first caller wins. If TerminateThread records 5 and the start routine later returns 0,
    // Trampoline's Finish(0) stops here and the code stays 5.
    if (!ended.compare_exchange_strong(expected, true)) return;
    // Stored before the signal, so a waiter woken by the handle reads the final code and not
    // STILL_ACTIVE.
    exit_code.store(code);
    ArenaSignalForever(ArenaSlot());
  }
};

class ProcessSelf : public ArenaObject {
 public:
  using ArenaObject::ArenaObject;
};

std::shared_ptr<ThreadObject> NewThreadObject() {
  ArenaCreate c;
  c.kind = ObjKind::Thread;
  int32_t slot = ArenaCreateObject(c, nullptr);
  if (slot < 0) return nullptr;
  return std::make_shared<ThreadObject>(slot, ObjKind::Thread);
}

// The calling thread's object; for threads the layer did not start it is made on first use
// and signalled when the thread's storage is torn down.
struct CurrentHolder {
  std::shared_ptr<ThreadObject> obj;
  bool adopted = false;
  ~CurrentHolder() {
    if (obj && adopted) obj->Finish(0);
  }
};
thread_local CurrentHolder t_current;

DWORD Gettid() { return DWORD(syscall(SYS_gettid)); }

void* Trampoline(void* arg) {
  // The heap-allocated shared_ptr carries one reference across pthread_create. It is copied and
  // freed here; CreateThread frees it only when no thread was started.
  std::shared_ptr<ThreadObject> self(*static_cast<std::shared_ptr<ThreadObject>*>(arg));
  delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
  self->tid = Gettid();
  t_current.obj = self;
  {
    std::unique_lock<std::mutex> lock(self->mutex);
    // A thread created suspended parks here with its tid set, before its start routine runs.
    // TerminateThread also zeroes the count, so such a thread wakes and skips the start routine.
    self->resumed.wait(lock, [&] { return self->suspend_count == 0; });
  }
  DWORD code = 0;
  if (!self->terminate_requested.load()) code = self->start(self->param);
  ArenaAbandonThreadMutexes();
  self->Finish(code);
  return nullptr;
}

}  // namespace

// When no object can be created the result is null and nothing is kept, so the next call tries
// again.
HandlePtr CurrentThreadObject() {
  if (!t_current.obj) {
    t_current.obj = NewThreadObject();
    if (t_current.obj) {
      t_current.obj->tid = Gettid();
      t_current.adopted = true;
    }
  }
  return t_current.obj;
}

HandlePtr CurrentProcessObject() {
  // Made once by the first caller; if that fails, null stays for the life of the process. The
  // pointer is never freed, so it remains usable during static destruction.
  static std::shared_ptr<ProcessSelf>* self = [] {
    ArenaCreate c;
    c.kind = ObjKind::Process;
    int32_t slot = ArenaCreateObject(c, nullptr);
    return new std::shared_ptr<ProcessSelf>(slot >= 0 ? std::make_shared<ProcessSelf>(slot, ObjKind::Process)
                                                      : nullptr);
  }();
  return *self;
}

// Termination is cooperative: the target has to call this itself. Finish is not needed, as
// TerminateThread has already recorded the code and signalled the handle. Adopted threads are left
// running.
void CheckThreadTermination() {
  ThreadObject* self = t_current.obj.get();
  if (self && self->terminate_requested.load() && !t_current.adopted) {
    ArenaAbandonThreadMutexes();
    pthread_exit(nullptr);
  }
}

}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD tid_out) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = NewThreadObject();
  if (!obj) return nullptr;
  obj->start = start;
  obj->param = param;
  obj->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Smaller requests, including 0, keep the pthread default size.
  if (stack >= 65536) pthread_attr_setstacksize(&attr, stack);
  auto* arg = new std::shared_ptr<ThreadObject>(obj);
  pthread_t t;
  int r = pthread_create(&t, &attr, Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete arg;
    SetLastErrorFromErrno(r);
    return nullptr;
  }
  // The id is known once the thread runs; a suspended thread has started far enough for that
  // only after its first instruction, so wait for it briefly.
  for (int i = 0; i < 100000 && obj->tid == 0; ++i) sched_yield();
  if (tid_out) *tid_out = obj->tid;
  return InsertHandle(obj);
}

DWORD WINAPI ResumeThread(HANDLE h) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return DWORD(-1);
  }
  std::lock_guard<std::mutex> lock(t->mutex);
  // Returns the count before the call: a thread created suspended gives 1 on the first resume and
  // 0 on later ones.
  DWORD prev = t->suspend_count;
  if (t->suspend_count > 0 && --t->suspend_count == 0) t->resumed.notify_all();
  return prev;
}

BOOL WINAPI SetThreadPriority(HANDLE h, int priority) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool valid = (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
               priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t->priority.store(priority);
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE h) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return t->priority.load();
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t || !code) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *code = t->exit_code.load();
  return TRUE;
}

BOOL WINAPI TerminateThread(HANDLE h, DWORD code) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Set before the suspended thread is woken, so Trampoline sees the request when it leaves its
  // wait. Waiters are released by Finish at once, even while the target is still running.
  t->terminate_requested.store(true);
  t->Finish(code);
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    if (t->suspend_count) {
      t->suspend_count = 0;
      t->resumed.notify_all();
    }
  }
  return TRUE;
}

void WINAPI ExitThread(DWORD code) {
  ArenaAbandonThreadMutexes();
  // For an adopted thread this code also wins over the Finish(0) that CurrentHolder makes at
  // teardown.
  if (t_current.obj) t_current.obj->Finish(code);
  pthread_exit(nullptr);
}

DWORD WINAPI GetCurrentThreadId(void) {
  // Cached per thread, so the system call is made once in each thread.
  static thread_local DWORD tid = Gettid();
  return tid;
}
HANDLE WINAPI GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }
DWORD WINAPI GetCurrentProcessId(void) {
  static const DWORD pid = DWORD(getpid());  // the layer never forks without exec
  return pid;
}
HANDLE WINAPI GetCurrentProcess(void) { return CurrentProcessPseudoHandle(); }

DWORD WINAPI GetThreadId(HANDLE h) {
  auto t = LookupHandleAs<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->tid;
}
