// Wake-up latency of events (set in one thread → waiter running), in-process and across
// processes through named events, and the cost of an uncontended critical section.
// Each latency benchmark reports its median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "win32/windows.h"
#include "bench_root.h"
#include "win32/internal/root.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's vector in place, so the sample order is lost. An even count gives the upper
// of the two middle values: 20000 samples yield index 10000. No samples yield 0.
double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Widens char by char without decoding, so it suits ASCII text only, such as the event names built
// here.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Ping-pong between this thread and a waiter thread: half a round trip is one wake-up.
void BM_EventWakeInProcess(benchmark::State& state) {
  // Both events are auto-reset: a successful wait consumes the signal, so no round needs a
  // ResetEvent.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop.load()) SetEvent(pong);
  });
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
    // A round trip holds two wake-ups, peer then this thread, so 10 us is recorded as 5.
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
  }
  // The flag must be set before the last pulse. The peer then wakes, sees it and leaves without
  // answering; in the reverse order it could read false, wait again and leave join() blocked
  // forever.
  stop = true;
  SetEvent(ping);
  peer.join();
  state.counters["median_us"] = Median(samples);
  CloseHandle(ping);
  CloseHandle(pong);
}
// Real time is needed because the thread sleeps in its waits, which CPU time would not count.
BENCHMARK(BM_EventWakeInProcess)->Iterations(20000)->UseRealTime();

std::string ChildProgram() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, hence the byte held back above. On failure the path becomes empty
  // and the result is plain "win32_child", relative to the current directory.
  buf[n > 0 ? n : 0] = 0;
  return (std::filesystem::path(buf).parent_path() / "win32_child").string();
}

void BM_EventWakeCrossProcess(benchmark::State& state) {
  const int64_t rounds = state.max_iterations;
  std::string tag = std::to_string(getpid());
  std::string ping_name = "Global\\bench-ping-" + tag, pong_name = "Global\\bench-pong-" + tag;
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, W(ping_name).c_str());
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, W(pong_name).c_str());
  // The extra round is the warm-up: 20000 timed iterations pass 20001.
  std::string prog = ChildProgram(), n = std::to_string(rounds + 1);
  const char* argv[] = {prog.c_str(), "pulse-pong", ping_name.c_str(), pong_name.c_str(), n.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("cannot start win32_child");
    return;
  }
  // One warm-up round so that the child has attached and created its objects.
  SetEvent(ping);
  WaitForSingleObject(pong, 60000);
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
  }
  int st;
  // Blocks until the child has exited, so it is reaped before the handles are closed.
  waitpid(pid, &st, 0);
  state.counters["median_us"] = Median(samples);
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventWakeCrossProcess)->Iterations(20000)->UseRealTime();

void BM_CriticalSectionUncontended(benchmark::State& state) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  for (auto _ : state) {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  }
  DeleteCriticalSection(&cs);
}
BENCHMARK(BM_CriticalSectionUncontended);

void BM_NamedMutexUncontended(benchmark::State& state) {
  // Created unowned, so each wait in the loop is a first acquisition, not a recursive one. The
  // process id keeps concurrent runs off the same mutex.
  HANDLE m = CreateMutexW(nullptr, FALSE, W("Global\\bench-mutex-" + std::to_string(getpid())).c_str());
  for (auto _ : state) {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }
  CloseHandle(m);
}
BENCHMARK(BM_NamedMutexUncontended);

}  // namespace

int main(int argc, char** argv) {
  // Constructed before any benchmark runs and destroyed only when main returns.
  BenchRoot root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
