// Registry speed: one DWORD write plus read of the same value, and the wake-up of a synchronous
// RegNotifyChangeKeyValue after a write by another process (from the writer's commit to the
// waiter running). Each benchmark reports its median in microseconds as the counter "median_us".
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

// Measures registry speed in one process, and wake-up latency between two. For the second, the
// program spawns itself with "--writer" and the name of an event. A helper thread sets that event
// once the benchmark thread is blocked in its registry wait. The child then writes its clock
// reading into the "Stamp" value, and the woken thread subtracts that reading from its own.
extern char** environ;

namespace {

const char16_t kKey[] = u"SOFTWARE\\OrvikBench\\Registry";

// CLOCK_MONOTONIC is shared by all processes of the machine, so a stamp from the writer can be
// subtracted from a reading taken here.
uint64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Sorts the caller's vector in place. An even count yields the upper of the two middle values:
// with 4 samples, index 2, the third smallest.
double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Widens byte by byte, which is correct for ASCII only; the event name passed here is ASCII.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Creates the key or opens the existing one, so benchmark and writer may call it in either order.
// A null result means failure.
HKEY OpenBenchKey() {
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  return k;
}

void BM_DwordWriteRead(benchmark::State& state) {
  HKEY k = OpenBenchKey();
  if (!k) {
    state.SkipWithError("cannot create the key");
    return;
  }
  std::vector<double> samples;
  samples.reserve(size_t(state.max_iterations));
  DWORD i = 0;
  for (auto _ : state) {
    uint64_t t0 = MonoNs();
    // A new value each round, starting at 1, so reading back the previous one counts as a failure.
    ++i;
    LONG w = RegSetValueExW(k, u"Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i);
    DWORD back = 0, size = sizeof back;
    LONG r = RegQueryValueExW(k, u"Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size);
    samples.push_back(double(MonoNs() - t0) / 1000.0);
    if (w != ERROR_SUCCESS || r != ERROR_SUCCESS || back != i) {
      state.SkipWithError("write or read failed");
      break;
    }
  }
  state.counters["median_us"] = Median(samples);
  RegCloseKey(k);
}
BENCHMARK(BM_DwordWriteRead)->Iterations(20000)->UseRealTime();

// The writer process: on each ping it stores the time of its write in the value it writes.
int Writer(const char* ping_name) {
  // Opens but never creates the event, so the parent has to create it before spawning this
  // process.
  HANDLE ping = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, W(ping_name).c_str());
  HKEY k = OpenBenchKey();
  if (!ping || !k) return 2;
  for (;;) {
    if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return 3;
    // Taken before the write call, so the reported latency includes the write itself.
    ULONGLONG stamp = MonoNs();
    RegSetValueExW(k, u"Stamp", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stamp), sizeof stamp);
  }
}

std::string Self() {
  char buf[PATH_MAX];
  // readlink adds no terminator, hence the byte kept free; a failure gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  return buf;
}

void BM_NotifyWakeAfterOtherProcessWrite(benchmark::State& state) {
  std::string ping_name = "Local\\orvik-bench-reg-ping-" + std::to_string(getpid());
  // Auto-reset and initially unset: each SetEvent releases one wait, giving one write per round.
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, W(ping_name).c_str());
  HKEY k = OpenBenchKey();
  std::string self = Self();
  const char* argv[] = {self.c_str(), "--writer", ping_name.c_str(), nullptr};
  pid_t pid = -1;
  if (!ping || !k || posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    state.SkipWithError("cannot start the writer process");
    return;
  }
  // The pinger sets the event once this thread's wait is armed, so the write always comes after.
  std::atomic<int64_t> armed_round{-1};
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    int64_t done = -1;
    while (!stop.load()) {
      // Both start at -1, so the thread idles until round 0 is stored, and pings once per round.
      if (armed_round.load() == done) {
        std::this_thread::yield();
        continue;
      }
      while (w32::RegistryNotifyWaiters(k) < 1 && !stop.load()) std::this_thread::yield();
      done = armed_round.load();
      SetEvent(ping);
    }
  });
  std::vector<double> samples;
  int64_t round = 0;
  auto one = [&]() -> double {
    armed_round.store(round++);
    if (RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE) != ERROR_SUCCESS) return -1;
    // Read before the query, so fetching the stamp is not counted.
    uint64_t woke = MonoNs();
    ULONGLONG stamp = 0;
    DWORD size = sizeof stamp;
    if (RegQueryValueExW(k, u"Stamp", nullptr, nullptr, reinterpret_cast<BYTE*>(&stamp), &size) != ERROR_SUCCESS)
      return -1;
    return double(woke - stamp) / 1000.0;
  };
  one();  // warm-up: the writer has started and opened its hive
  for (auto _ : state) {
    double us = one();
    if (us < 0) {
      state.SkipWithError("notification failed");
      break;
    }
    samples.push_back(us);
  }
  stop = true;
  pinger.join();
  // The writer loops without an exit command, so it is killed, then reaped by waitpid.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  state.counters["median_us"] = Median(samples);
  RegCloseKey(k);
  CloseHandle(ping);
}
BENCHMARK(BM_NotifyWakeAfterOtherProcessWrite)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so the child neither builds a BenchRoot nor runs benchmarks.
  if (argc >= 3 && std::strcmp(argv[1], "--writer") == 0) return Writer(argv[2]);
  BenchRoot root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
