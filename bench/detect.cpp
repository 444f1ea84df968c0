// Detection handling: clean real-time reports per second through fnVirusFound (the scanned-file
// counter with its "TotalScanned" and "LastScannedFileName" writes, as every real-time report
// does), called directly on one thread, and fed by the driver channel's notification pipeline
// (fetch thread, real-time queue, delivery thread) from a device that answers every fetch with
// clean reports. The pipeline drops clean reports its queue cannot hold; the rate counts the
// reports fnVirusFound handled.
//
// BM_InfectedCloseToLogLine runs the installed service (orvik-setup --demo, orvik-sc) on a root
// of its own and measures, for 1 000 EICAR files written one after another under C:\, the time
// from the close of each file to its line in the local virus log: median and 99th percentile.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_root.h"
#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "win32/internal/root.h"

extern char** environ;
#include "detect/counters.h"
#include "detect/virus_found.h"
#include "platform/helpers.h"
#include "win32/windows.h"

namespace {

using bench::BuildOut;
using bench::FileSize;
using bench::Run;

void EnsureMiscKey() {
  HKEY h = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMiscKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (h) RegCloseKey(h);
}

void BM_CleanReportDirect(benchmark::State& state) {
  BenchRoot root;
  EnsureMiscKey();
  ReadScanCounters();
  std::u16string name = u"C:\\Data\\clean-file-0001.txt";
  DetectionRecord r{};
  r.dwKind = IOT_KIND_FILE;
  r.nResult = 0;
  r.pszFileName = name.data();
  for (auto _ : state) fnVirusFound(&r, 0);
  state.SetItemsProcessed(int64_t(state.iterations()));
  FlushScannedFileCount();  // the count reaches the registry in bursts
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}

using orvik::test::FakeQxFilter;
using orvik::test::PacketBuilder;

std::atomic<uint64_t> g_lastDeliveryNs{0};

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// fnVirusFound as the real-time callback, with the time of the last report it handled.
void TimedVirusFound(DetectionRecord* r, DWORD user) {
  fnVirusFound(r, user);
  g_lastDeliveryNs.store(NowNs(), std::memory_order_relaxed);
}

void BM_CleanReportPipeline(benchmark::State& state) {
  BenchRoot root;
  EnsureMiscKey();
  ReadScanCounters();
  std::filesystem::create_directories(w32::RootDir() + "/drive_c/Engine");
  FakeQxFilter& fake = FakeQxFilter::Instance();
  if (!fake.Install()) {
    state.SkipWithError("fake device not installed");
    return;
  }
  fake.Reset();
  fake.SetRecording(false);
  if (!IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", TimedVirusFound, 0, 2)) {
    state.SkipWithError("the channel did not open");
    return;
  }
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(0).Context(0).Callback(TimedVirusFound, 0);
  b.File(u"C:\\Users\\Public\\Documents\\report-2026.docx");
  const std::vector<BYTE> clean = b.Build();
  const size_t batch = size_t(state.range(0));
  std::atomic<size_t> next{0};
  fake.SetPacketSource([&](BYTE* out, DWORD cbOut) {
    if (next.fetch_add(1, std::memory_order_relaxed) >= batch) return false;
    std::memcpy(out, clean.data(), std::min<size_t>(clean.size(), cbOut));
    return true;
  });
  uint64_t handled = 0;
  std::vector<double> rates;
  for (auto _ : state) {
    next.store(0);
    const DWORD c0 = GetScannedFileCount();
    const uint64_t t0 = NowNs();
    g_lastDeliveryNs.store(t0);
    fake.Notify();
    // Done when the source is spent and nothing was handled for 100 ms.
    while (next.load() < batch || NowNs() - g_lastDeliveryNs.load() < 100000000ull)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const DWORD n = GetScannedFileCount() - c0;
    handled += n;
    rates.push_back(double(n) / (double(g_lastDeliveryNs.load() - t0) / 1e9));
  }
  fake.SetPacketSource(nullptr);
  IOT_DeInitializeDeviceAndScanEngine();
  std::sort(rates.begin(), rates.end());
  state.counters["handled_per_s"] = rates.empty() ? 0 : rates[rates.size() / 2];
  state.counters["handled"] = double(handled);
  state.counters["offered"] = double(batch * size_t(state.iterations()));
  FlushScannedFileCount();  // the count reaches the registry in bursts
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}

void BM_InfectedCloseToLogLine(benchmark::State& state) {
  BenchRoot root;
  const std::string dir = w32::RootDir();
  const std::string out = BuildOut();
  setenv("ORVIK_ROOT", dir.c_str(), 1);
  if (Run({out + "/orvik-setup", "--root", dir, "--demo"}) != 0) {
    state.SkipWithError("orvik-setup --demo failed (no stand-in drivers in this build?)");
    return;
  }
  if (Run({out + "/orvik-sc", "--root", dir, "start", "orvik"}) != 0) {
    state.SkipWithError("the service did not start");
    return;
  }
  const std::string log = dir + "/drive_c/Program Files/Quolvex/Vantora/Misc/brxnt35.log";
  const std::string drive = dir + "/drive_c";
  const char eicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // Real-time scanning is up once a first file is logged.
  auto waitGrowth = [&](size_t from, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (FileSize(log) <= from) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    std::ofstream(drive + "/warmup" + std::to_string(i) + ".com", std::ios::binary) << eicar;
    up = waitGrowth(0, 0.1);
  }
  if (!up) {
    Run({out + "/orvik-sc", "--root", dir, "stop", "orvik"});
    state.SkipWithError("no detection reached the local log");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> ms;
  const int files = int(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < files; ++i) {
      const size_t before = FileSize(log);
      const std::string path = drive + "/infected" + std::to_string(i) + ".com";
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(eicar, 1, sizeof eicar - 1, f);
      const auto t0 = std::chrono::steady_clock::now();
      std::fclose(f);
      if (!waitGrowth(before, 10.0)) {
        state.SkipWithError("a detection did not reach the local log within 10 s");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  Run({out + "/orvik-sc", "--root", dir, "stop", "orvik"});
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["files"] = double(ms.size());
}
// Clean real-time reports from the stand-in filter: the drivers of a demo root started in this
// process, the channel opened with fnVirusFound as the real-time callback, and scanning threads
// asking the filter for real-time scans of a clean file (each scan queues its report); the rate
// is what fnVirusFound handled per second over the measured window.
void BM_CleanReportStandInFilter(benchmark::State& state) {
  BenchRoot root;
  const std::string dir = w32::RootDir();
  const std::string out = BuildOut();
  if (Run({out + "/orvik-setup", "--root", dir, "--demo"}) != 0) {
    state.SkipWithError("orvik-setup --demo failed");
    return;
  }
  OrvikSetRoot(dir.c_str());
  const std::u16string program = u"C:\\Program Files\\Quolvex\\Vantora\\";
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  std::vector<SC_HANDLE> drivers;
  for (auto [name, image] : {std::pair{u"ZuviNt", u"ZuviNt.sys"}, std::pair{u"QxFilter", u"QxXPFlt.sys"}}) {
    const std::u16string path = program + image;
    SC_HANDLE svc = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) svc = OpenServiceW(scm, name, SERVICE_ALL_ACCESS);
    if (!svc || (!StartServiceW(svc, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)) {
      state.SkipWithError(("a stand-in driver did not start, error " + std::to_string(GetLastError())).c_str());
      return;
    }
    drivers.push_back(svc);
  }
  EnsureMiscKey();
  ReadScanCounters();
  std::filesystem::create_directories(dir + "/drive_c/Data");
  std::ofstream(dir + "/drive_c/Data/clean.txt") << "nothing to see here\n";
  if (!IOT_InitializeDeviceAndScanEngineEx(u"C:\\Program Files\\Quolvex\\Vantora", fnVirusFound, 0, 2)) {
    state.SkipWithError("the channel did not open on the stand-in filter");
    return;
  }
  const int threads = int(state.range(0));
  uint64_t handled = 0, scans = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> issued{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          IOT_ScanFile(0, u"C:\\Data\\clean.txt", -1);
          issued.fetch_add(1, std::memory_order_relaxed);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
    const DWORD c0 = GetScannedFileCount();
    const uint64_t i0 = issued.load();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const DWORD c1 = GetScannedFileCount();
    const uint64_t i1 = issued.load();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& t : pool) t.join();
    handled += c1 - c0;
    scans += i1 - i0;
  }
  IOT_DeInitializeDeviceAndScanEngine();
  for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
    SERVICE_STATUS st{};
    ControlService(*it, SERVICE_CONTROL_STOP, &st);
    CloseServiceHandle(*it);
  }
  CloseServiceHandle(scm);
  state.counters["handled_per_s"] = seconds > 0 ? double(handled) / seconds : 0;
  state.counters["scans_per_s"] = seconds > 0 ? double(scans) / seconds : 0;
  FlushScannedFileCount();  // the count reaches the registry in bursts
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}


// The stand-in filter runs before the fake device takes the control device's name in this
// process; the installed service runs in processes of its own.
BENCHMARK(BM_CleanReportDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CleanReportStandInFilter)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanReportPipeline)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InfectedCloseToLogLine)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
