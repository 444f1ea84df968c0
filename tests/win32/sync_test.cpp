// Kernel objects and waits: Windows semantics within a process and across processes.
#include <atomic>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/arena.h"
#include "win32/internal/handles.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

int32_t SlotOf(HANDLE h) { return w32::LookupHandle(h)->ArenaSlot(); }

// Blocks until n waits are in progress on the object: no guessing with sleeps.
// The bound is real time and generous, for loaded machines; it only matters on a failure.
void AwaitWaiters(HANDLE h, int n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (w32::ArenaWaiterCount(SlotOf(h)) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(w32::ArenaWaiterCount(SlotOf(h)), n);
}

// A granted waiter leaves the wait list before its thread runs again: wait for its effect.
void AwaitCount(const std::atomic<int>& v, int n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (v.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

std::u16string UniqueName(const char* base) {
  static int counter = 0;
  std::string s = std::string(base) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  return std::u16string(s.begin(), s.end());
}

std::string Narrow(const std::u16string& w) { return std::string(w.begin(), w.end()); }

class SyncTest : public OrvikTest {};

TEST_F(SyncTest, PulseReleasesOnlyCurrentWaiters) {
  struct Case {
    BOOL manual;
    int waiters;
    int expected_released;
  } cases[] = {{TRUE, 3, 3}, {FALSE, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
    HANDLE ev = CreateEventW(nullptr, c.manual, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i)
      threads.emplace_back([&] {
        // Long enough that every waiter is still waiting when the pulse comes, even on a loaded
        // machine; those a pulse does not release wait it out (0.5 s real at the tests' scale).
        if (WaitForSingleObject(ev, 50000) == WAIT_OBJECT_0) ++released;
      });
    AwaitWaiters(ev, c.waiters);
    ASSERT_TRUE(PulseEvent(ev));
    // Those released are already granted; the rest still wait.
    AwaitWaiters(ev, c.waiters - c.expected_released);
    // The event was left clear: a new wait does not pass.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), c.expected_released);
    CloseHandle(ev);
  }
}

TEST_F(SyncTest, PulseWithNoWaiterLeavesEventClear) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(PulseEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
  HANDLE ev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(ev, 100000) == WAIT_OBJECT_0) ++released;
    });
  AwaitWaiters(ev, 2);
  SetEvent(ev);
  AwaitWaiters(ev, 1);
  AwaitCount(released, 1);
  EXPECT_EQ(released.load(), 1);
  SetEvent(ev);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

// Sets that find no waiter skip the arena lock: a wait that arrives during a set must still
// see it. Ping-pong on auto-reset events; a lost wake-up shows as a time-out.
TEST_F(SyncTest, NoWakeUpIsLostBetweenSetAndArrivingWait) {
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  constexpr int kRounds = 20000;
  std::atomic<int> peer_timeouts{0};
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping, 100000) != WAIT_OBJECT_0) ++peer_timeouts;
      SetEvent(pong);
    }
  });
  int timeouts = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, 100000) != WAIT_OBJECT_0) ++timeouts;
  }
  peer.join();
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(peer_timeouts.load(), 0);
  // An auto-reset event set twice with one waiter arriving releases it once and stays set once.
  EXPECT_EQ(WaitForSingleObject(ping, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(pong, 0), WAIT_TIMEOUT);
  CloseHandle(ping);
  CloseHandle(pong);
}

TEST_F(SyncTest, ManualResetEventStaysSignalledUntilReset) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST_F(SyncTest, MutexRecursionAndOwnerOnlyRelease) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned three times now
  DWORD other_result = 0, other_release_error = 0;
  std::thread([&] {
    other_result = WaitForSingleObject(m, 0);
    SetLastError(0);
    ReleaseMutex(m);
    other_release_error = GetLastError();
  }).join();
  EXPECT_EQ(other_result, WAIT_TIMEOUT);
  EXPECT_EQ(other_release_error, DWORD(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other_result = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other_result, WAIT_TIMEOUT);  // still owned once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
  DWORD got = 0;
  std::thread([&] {
    got = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(got, WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST_F(SyncTest, MutexAbandonedWhenOwningThreadEnds) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE t = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), 0); }, m, 0, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandonment is reported once
  ReleaseMutex(m);
  CloseHandle(t);
  CloseHandle(m);
}

TEST_F(SyncTest, SemaphoreCountsAndLimits) {
  HANDLE s = CreateSemaphoreW(nullptr, 2, 3, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 3, &prev));
  EXPECT_EQ(prev, 0);
  prev = -1;
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(prev, -1);  // untouched on failure
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  CloseHandle(s);
  struct Bad {
    LONG initial, maximum;
  } bad[] = {{-1, 1}, {2, 1}, {0, 0}};
  for (const Bad& b : bad) {
    EXPECT_EQ(CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(SyncTest, WaitForMultipleAnyAllAndTimeouts) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);  // lowest index wins
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 50), WAIT_TIMEOUT);
  // Wait-all takes nothing until everything is signalled at once.
  HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  HANDLE mixed[2] = {sem, e[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);  // the semaphore was not consumed
  ReleaseSemaphore(sem, 1, nullptr);
  DWORD r = WAIT_FAILED;
  std::thread waiter([&] { r = WaitForMultipleObjects(2, mixed, TRUE, 5000); });
  AwaitWaiters(e[0], 1);
  SetEvent(e[0]);
  waiter.join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);  // consumed by the wait-all
  // Abandoned mutex reported at its index.
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread([&] { WaitForSingleObject(m, 0); }).join();
  HANDLE with_mutex[2] = {sem, m};
  EXPECT_EQ(WaitForMultipleObjects(2, with_mutex, FALSE, 0), WAIT_ABANDONED_0 + 1);
  ReleaseMutex(m);
  // Bad arguments.
  HANDLE dup[2] = {e[0], e[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, dup, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
  HANDLE bogus = reinterpret_cast<HANDLE>(0x7ff0);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  for (auto h : e) CloseHandle(h);
  CloseHandle(sem);
  CloseHandle(m);
}

TEST_F(SyncTest, TimeoutsRunOnTheScaledClock) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(ev, 3000), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount64() - before, 3000u);
  before = GetTickCount64();
  Sleep(2000);
  EXPECT_GE(GetTickCount64() - before, 2000u);
  // The 32-bit tick is the low half of the 64-bit one (taken just after it).
  DWORD low = GetTickCount();
  ULONGLONG full = GetTickCount64();
  EXPECT_LT(DWORD(full) - low, 100000u);
  CloseHandle(ev);
}

TEST_F(SyncTest, LocalTimeCanBeSet) {
  SYSTEMTIME want{2026, 3, 0, 1, 10, 15, 0, 0};
  OrvikSetLocalTime(&want);
  SYSTEMTIME now;
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wMonth, 3);
  EXPECT_EQ(now.wDay, 1);
  EXPECT_EQ(now.wHour, 10);
  EXPECT_EQ(now.wDayOfWeek, 0);  // a Sunday
  OrvikResetLocalTime();
  GetLocalTime(&now);
  EXPECT_GE(now.wYear, 2025);
}

TEST_F(SyncTest, NamedObjectRules) {
  std::u16string name = UniqueName("Global\\orvik-named");
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  std::u16string local = u"Local\\" + name.substr(7);
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, local.c_str());  // same namespace; arguments ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.substr(7).c_str());
  EXPECT_NE(opened, nullptr);
  CloseHandle(opened);
  CloseHandle(a);
  CloseHandle(b);
  // The last handle gone, the name is free again.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  std::u16string too_long(300, u'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, too_long.c_str()), nullptr);
}

TEST_F(SyncTest, NamedEventSetByAnotherProcessReleasesWaiter) {
  std::u16string name = UniqueName("Global\\orvik-xproc");
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  DWORD r = WAIT_FAILED;
  std::thread waiter([&] { r = WaitForSingleObject(ev, INFINITE); });
  AwaitWaiters(ev, 1);
  int pid = orvik::test::SpawnChild("win32_child", {"set-event", Narrow(name)});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(orvik::test::WaitChild(pid), 0);
  waiter.join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST_F(SyncTest, NamedMutexAbandonedByKilledProcess) {
  std::u16string name = UniqueName("orvik-xmutex");
  std::u16string ready_name = UniqueName("orvik-xready");
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
  int pid = orvik::test::SpawnChild("win32_child", {"hold-mutex", Narrow(name), Narrow(ready_name)});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  DWORD r = WAIT_FAILED;
  std::thread waiter([&] { r = WaitForSingleObject(m, INFINITE); });
  AwaitWaiters(m, 1);
  orvik::test::KillChild(pid);
  waiter.join();
  EXPECT_EQ(r, WAIT_ABANDONED);
  // The waiter thread owned it when it ended: abandoned again, now by a thread.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  ReleaseMutex(m);
  CloseHandle(m);
  CloseHandle(ready);
}

TEST_F(SyncTest, ThreadsStartSuspendedAndReportExitCodes) {
  static std::atomic<int> ran{0};
  ran = 0;
  DWORD tid = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        ++ran;
        return 42;
      },
      nullptr, CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  EXPECT_EQ(ran.load(), 0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_FALSE(SetThreadPriority(t, 7));
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ResumeThread(t), 0u);
  EXPECT_TRUE(CloseHandle(t));
  EXPECT_FALSE(CloseHandle(t));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SyncTest, TerminateThreadSignalsAndStopsAtNextWait) {
  static std::atomic<bool> after_wait{false};
  after_wait = false;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Sleep(INFINITE);
        after_wait = true;
        return 0;
      },
      nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateThread(t, 7));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  Sleep(3000);  // long enough for the thread to notice at its next sleep slice
  EXPECT_FALSE(after_wait.load());
  CloseHandle(t);
}

TEST_F(SyncTest, CriticalSectionIsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_EQ(cs.RecursionCount, 2);
  BOOL other = TRUE;
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

// Objects with a null DACL live apart from the others; one wait still mixes them.
TEST_F(SyncTest, WaitMixesNullDaclAndOtherObjects) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::u16string name = UniqueName("Global\\orvik-mixed");
  HANDLE shared = CreateEventW(&sa, TRUE, FALSE, name.c_str());
  HANDLE sem = CreateSemaphoreW(&sa, 1, 1, nullptr);
  ASSERT_TRUE(mine && shared && sem);
  HANDLE both[2] = {mine, shared};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);
  SetEvent(shared);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);  // mine is still clear
  // A set from another thread ends a wait-all across both; the auto-reset one is taken.
  std::thread setter([&] { SetEvent(mine); });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 60000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(shared, 0), WAIT_OBJECT_0);  // manual reset: still set
  HANDLE three[2] = {mine, sem};
  EXPECT_EQ(WaitForMultipleObjects(2, three, FALSE, 10), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, three, FALSE, 10), WAIT_TIMEOUT);  // the count was taken
  // A null-DACL object of the name is found by a plain open, as on Windows.
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(again, nullptr);
  CloseHandle(again);
  CloseHandle(mine);
  CloseHandle(shared);
  CloseHandle(sem);
}

TEST_F(SyncTest, NullDaclDescriptor) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
  HANDLE h = CreateSemaphoreW(&sa, 0, 1, UniqueName("Global\\orvik-nulldacl").c_str());
  EXPECT_NE(h, nullptr);
  CloseHandle(h);
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
}

}  // namespace
