// Detection handling: clean real-time reports per second through fnVirusFound (the scanned-file
// counter with its "TotalScanned" and "LastScannedFileName" writes, as every real-time report
// does), called directly on one thread, and fed by the driver channel's notification pipeline
// (fetch thread, real-time queue, delivery thread) from a device that answers every fetch with
// clean reports. The pipeline drops clean reports its queue cannot hold; the rate counts the
// reports fnVirusFound handled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "win32/internal/root.h"
#include "detect/counters.h"
#include "detect/virus_found.h"
#include "platform/helpers.h"
#include "win32/windows.h"

namespace {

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
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}
BENCHMARK(BM_CleanReportDirect)->UseRealTime()->MinTime(2.0);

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
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}
BENCHMARK(BM_CleanReportPipeline)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
