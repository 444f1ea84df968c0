// Kernel objects and waits: handles, events, mutexes, semaphores, critical sections, threads,
// and the wait functions, with Windows semantics. Named objects are shared by every process
// of the same installation root.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
// Base for an array wait: 0x82 means the mutex at index 2 was abandoned. The caller owns that
// mutex, but the data it guards may be half updated.
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
// The limit keeps the result ranges apart: signalled indexes give 0x00 to 0x3F and abandoned ones
// 0x80 to 0xBF, just below WAIT_IO_COMPLETION at 0xC0.
#define MAXIMUM_WAIT_OBJECTS 64
// Shares its number space with real exit codes: a thread that returns 259 looks as if it were
// still running. Wait on the handle to be sure.
#define STILL_ACTIVE 259u

#define EVENT_MODIFY_STATE 0x0002u
// 0x1F0000 holds the standard rights with synchronize; the low bits are specific to the object
// type, which is why the mutex value ends in 1 and this one in 3.
#define EVENT_ALL_ACCESS 0x1F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x1F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
#define THREAD_ALL_ACCESS 0x1FFFFFu
#define PROCESS_ALL_ACCESS 0x1FFFFFu
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
// Lies far outside -15 to 15, because 0 and -1 are valid priorities and could not signal a
// failure.
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
// With this flag dwDesiredAccess is ignored. Combined with DUPLICATE_CLOSE_SOURCE (value 3) the
// call moves a handle instead of adding one.
#define DUPLICATE_SAME_ACCESS 0x00000002u

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// A recursive lock in the caller's memory. The layout is ours; only the fields below are
// meaningful to callers.
typedef struct _CRITICAL_SECTION {
  // Storage inside the caller's memory, so an initialized section must not be copied or moved.
  // With the five 32-bit fields the record takes 68 bytes, padded to 72 by the alignment; changing
  // that breaks code already compiled against it.
  alignas(8) unsigned char Opaque[48];
  LONG LockCount;
  LONG RecursionCount;
  DWORD OwningThread;
  DWORD SpinCount;
  DWORD Initialized;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// Gives up one handle, not the object, which lives while other handles refer to it. Closing a
// thread's handle does not stop the thread.
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
WINBASEAPI BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                       DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// With bManualReset TRUE the event stays signalled until ResetEvent; with FALSE a satisfied wait
// resets it, letting one waiter through. If the name exists already, that event is opened and both
// flags are ignored.
WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName);
WINBASEAPI HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
// Reaches just the threads waiting at that moment; one that starts its wait a little later misses
// the pulse.
WINBASEAPI BOOL WINAPI PulseEvent(HANDLE hEvent);

// bInitialOwner counts only if this call creates the mutex. When GetLastError gives
// ERROR_ALREADY_EXISTS, the caller must still wait to own it.
WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                      LPCSTR lpName);
WINBASEAPI HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Must come from the owning thread, once for each wait that acquired the mutex.
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// The initial count must lie between 0 and lMaximumCount, and the maximum must be above 0.
WINBASEAPI HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                          LONG lMaximumCount, LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                                          LONG lMaximumCount, LPCSTR lpName);
WINBASEAPI HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// A release beyond the maximum fails as a whole: with count 2 of 3, releasing 2 leaves the count
// at 2.
WINBASEAPI BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll TRUE no object's state changes until all can be taken together; with FALSE the
// lowest signalled index is reported.
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);
WINBASEAPI DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);

WINBASEAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                             DWORD dwSpinCount);
// The owner may enter again without blocking, but needs one LeaveCriticalSection for each enter
// before another thread gets in.
WINBASEAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

WINBASEAPI HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the suspend count from before the call: 1 means the thread now runs, 0xFFFFFFFF means
// failure.
WINBASEAPI DWORD WINAPI ResumeThread(HANDLE hThread);
WINBASEAPI BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
WINBASEAPI int WINAPI GetThreadPriority(HANDLE hThread);
WINBASEAPI BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Ends the thread as far as Linux allows: the handle is signalled and the exit code set at
// once; the thread itself stops at its next wait, sleep or other call into the layer's
// blocking functions (it cannot be stopped in the middle of its own code).
WINBASEAPI BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
WINBASEAPI void WINAPI ExitThread(DWORD dwExitCode) __attribute__((noreturn));
WINBASEAPI DWORD WINAPI GetCurrentThreadId(void);
// A pseudo handle that means whichever thread uses it. Use DuplicateHandle to get a real one
// before passing it to another thread.
WINBASEAPI HANDLE WINAPI GetCurrentThread(void);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);
WINBASEAPI DWORD WINAPI GetThreadId(HANDLE hThread);

// Security descriptors: only the DACL-present / null-DACL distinction matters to the layer.
WINBASEAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
// bDaclPresent TRUE with a null pDacl grants access to everyone, whereas FALSE means no DACL was
// given and defaults apply.
WINBASEAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted);

// Returns the new value, as does the decrement, so the caller that sees 0 knows it dropped the
// last reference.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the old value, unlike InterlockedIncrement: from 5, adding 1 returns 5 here and 6 there.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value found into comparand, the local copy; on a match
  // that already equals the old value. Either way the old value is returned: *p = 7 with comparand
  // 3 returns 7 and stores nothing. The false asks for the strong form; a weak one could fail on
  // equal values, and the caller would take that for success.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
