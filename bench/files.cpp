// Opening one file many times over: N handles on the same file opened one after the other
// (all kept open, with read sharing), then closed. Reports the cost of one open in
// microseconds ("us_per_open"), which stays flat as N grows when share bookkeeping is linear.
// Path resolution by name case and folder size (BM_Resolve, below).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_root.h"
#include "win32/internal/path.h"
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

// Resolving a Windows path five folders deep, in a folder of range(0) entries: the name in its
// exact case ("exact"), in another case ("other_case"), and a missing name as for a new file
// ("missing", which must rule out every other case). Reports us_per_lookup.
void BM_Resolve(benchmark::State& state, const char* kind) {
  const int entries = static_cast<int>(state.range(0));
  const std::u16string dir = u"C:\\Program Files\\Quolvex\\Vantora\\HLog" + Utf8ToUtf16(std::to_string(entries));
  CreateDirectoryW(u"C:\\Program Files", nullptr);
  CreateDirectoryW(u"C:\\Program Files\\Quolvex", nullptr);
  CreateDirectoryW(u"C:\\Program Files\\Quolvex\\Vantora", nullptr);
  if (CreateDirectoryW(dir.c_str(), nullptr)) {
    for (int i = 0; i < entries; ++i) {
      const std::u16string f = dir + u"\\r" + Utf8ToUtf16(std::to_string(100000 + i)) + u".LOG";
      HANDLE h = CreateFileW(f.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  const std::string k(kind);
  const std::u16string path = k == "exact"        ? dir + u"\\r100000.LOG"
                              : k == "other_case" ? dir + u"\\R100000.log"
                                                  : dir + u"\\~r999999.tmp";
  Sleep(100);  // the folder's change time settles
  w32::ResolvedPath r;
  DWORD err = 0;
  if (!w32::ResolveWindowsPathEx(path.c_str(), &r, &err) || r.exists != (k != "missing")) {
    state.SkipWithError("unexpected resolution");
    return;
  }
  constexpr int kLookups = 2000;
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kLookups; ++i) w32::ResolveWindowsPathEx(path.c_str(), &r, &err);
    total_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  state.counters["us_per_lookup"] = total_us / (static_cast<double>(state.iterations()) * kLookups);
}
BENCHMARK_CAPTURE(BM_Resolve, exact, "exact")->Arg(10)->Arg(1000)->Arg(7240)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, other_case, "other_case")->Arg(10)->Arg(1000)->Arg(7240)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resolve, missing, "missing")->Arg(10)->Arg(1000)->Arg(7240)->Iterations(1)->Unit(benchmark::kMillisecond);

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
