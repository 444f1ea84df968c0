// Opening one file many times over: N handles on the same file opened one after the other
// (all kept open, with read sharing), then closed. Reports the cost of one open in
// microseconds ("us_per_open"), which stays flat as N grows when share bookkeeping is linear.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_root.h"
#include "win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

const char16_t kFile[] = u"C:\\bench-open-same.txt";

void BM_OpenSameFileManyTimes(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  HANDLE made = CreateFileW(kFile, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (made == INVALID_HANDLE_VALUE) {
    state.SkipWithError("cannot create the file");
    return;
  }
  CloseHandle(made);
  std::vector<HANDLE> handles;
  handles.reserve(static_cast<size_t>(n));
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      HANDLE h = CreateFileW(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        state.SkipWithError(("open failed with error " + std::to_string(GetLastError())).c_str());
        break;
      }
      handles.push_back(h);
    }
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    for (HANDLE h : handles) CloseHandle(h);
    handles.clear();
  }
  state.counters["us_per_open"] = total_us / (static_cast<double>(state.iterations()) * n);
  DeleteFileW(kFile);
}
BENCHMARK(BM_OpenSameFileManyTimes)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(12000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Each handle holds a host descriptor.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  BenchRoot root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
