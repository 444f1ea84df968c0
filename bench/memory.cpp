// Resident memory of the installed service (orvik-setup --demo, orvik-sc start) on a root of its
// own: idle once real-time scanning is up with the demo patterns, at the peak of a storm of
// 100 000 on-access events (1 000 clean files under C:\, each rewritten 100 times, every close
// a scan), and afterwards, sampled every 250 ms for up to a minute until it is back under
// 48 MiB. Counters (MiB, from VmRSS of the service process): idle_mib, peak_mib, after_mib
// (the last sample), settle_s (seconds after the storm until under 48 MiB; 60 when it never
// was), and events (closes written). Beside it, the same figures of a process that only loads
// the layer and the registry (reference_mib), measured in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_root.h"
#include "win32/internal/scm_host.h"
#include "win32/windows.h"

extern char** environ;

namespace {

using bench::BuildOut;
using bench::FileSize;
using bench::Run;

// VmRSS of a process in MiB (0 when it cannot be read).
double RssMib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void BM_ServiceMemory(benchmark::State& state) {
  BenchRoot root;
  const std::string dir = w32::RootDir();
  const std::string out = BuildOut();
  setenv("ORVIK_ROOT", dir.c_str(), 1);
  if (Run({out + "/orvik-setup", "--root", dir, "--demo"}) != 0) {
    state.SkipWithError("orvik-setup --demo failed");
    return;
  }
  if (Run({out + "/orvik-sc", "--root", dir, "start", "orvik"}) != 0) {
    state.SkipWithError("the service did not start");
    return;
  }
  const pid_t pid = pid_t(w32::ScmServiceProcessId(u"orvik"));
  const std::string drive = dir + "/drive_c";
  const std::string log = drive + "/Program Files/Quolvex/Vantora/Misc/brxnt35.log";
  const char eicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // Up once a first detection is logged.
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::ofstream(drive + "/warmup" + std::to_string(i) + ".com", std::ios::binary) << eicar;
    for (int j = 0; j < 20 && !up; ++j) {
      up = FileSize(log) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!up || pid <= 0) {
    Run({out + "/orvik-sc", "--root", dir, "stop", "orvik"});
    state.SkipWithError("real-time scanning did not come up");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double idle = RssMib(pid);
  double peak = idle, after = 0, settle = 60;
  int events = 0;
  for (auto _ : state) {
    std::filesystem::create_directories(drive + "/storm");
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, RssMib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const std::string body(512, 'c');
    for (int round = 0; round < 100; ++round)
      for (int i = 0; i < 1000; ++i) {
        FILE* f = std::fopen((drive + "/storm/f" + std::to_string(i) + ".txt").c_str(), "wb");
        if (!f) continue;
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        ++events;
      }
    done = true;
    sampler.join();
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      after = RssMib(pid);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (after < 48.0) {
        settle = s;
        break;
      }
      if (s >= 60) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  Run({out + "/orvik-sc", "--root", dir, "stop", "orvik"});
  // The reference: a process of the layer that has opened the same registry.
  double reference = 0;
  {
    pid_t child = fork();
    if (child == 0) {
      OrvikSetRoot(dir.c_str());
      HKEY h = nullptr;
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &h);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reference = RssMib(child);
    waitpid(child, nullptr, 0);
  }
  state.counters["idle_mib"] = idle;
  state.counters["peak_mib"] = peak;
  state.counters["after_mib"] = after;
  state.counters["settle_s"] = settle;
  state.counters["events"] = events;
  state.counters["reference_mib"] = reference;
}

}  // namespace

BENCHMARK(BM_ServiceMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
