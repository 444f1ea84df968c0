// Throughput of the driver channel's notification pipeline: packets fetched from the fake
// filter device by the real fetch thread, dispatched onto the two queues and delivered by the
// two delivery threads to a callback that only counts. Reported as items per second
// (delivered packets), with the median of the repetitions; every virus-found packet must
// arrive ("virus_lost" stays 0), clean real-time reports may be dropped under load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "bench_root.h"
#include "win32/internal/root.h"

namespace {

using orvik::test::FakeQxFilter;
using orvik::test::PacketBuilder;

// Counters of the callback, one cache line per delivery thread so that the two threads do
// not slow each other down through the benchmark's own bookkeeping.
struct alignas(64) PathCounters {
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> virus{0};
  std::atomic<DWORD> last{0};
};
PathCounters g_realTime, g_onDemand;

void CountingCallback(DetectionRecord* r, DWORD) {
  PathCounters& c = r->hContext ? g_onDemand : g_realTime;
  c.delivered.store(c.delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (r->nResult > 0) c.virus.store(c.virus.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  c.last.store(r->dwActionInfo, std::memory_order_release);
}

uint64_t Delivered() { return g_realTime.delivered.load() + g_onDemand.delivered.load(); }
uint64_t VirusDelivered() { return g_realTime.virus.load() + g_onDemand.virus.load(); }

std::vector<BYTE> Template(LONG result, DWORD context) {
  PacketBuilder b;
  b.Kind(IOT_KIND_FILE).Result(result).Context(context).Callback(CountingCallback, 0);
  b.File(u"C:\\Users\\Public\\Documents\\report-2026.docx");
  if (result > 0) b.Virus(u"EICAR_Test_File");
  return b.Build();
}

// The kinds of one batch, in order; the last packet of each queue is a virus or on-demand
// packet, so that its delivery means its queue has been worked off.
struct Batch {
  std::vector<const std::vector<BYTE>*> order;
  uint64_t virus = 0;
  DWORD lastRealTime = 0, lastOnDemand = 0;
};

bool g_ready = false;

bool Setup() {
  if (g_ready) return true;
  std::filesystem::create_directories(w32::RootDir() + "/drive_c/Engine");
  FakeQxFilter& fake = FakeQxFilter::Instance();
  if (!fake.Install()) return false;
  fake.Reset();
  fake.SetRecording(false);
  if (!IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", CountingCallback, 0, 2)) return false;
  g_ready = true;
  return true;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// cleanPercent of the real-time packets are clean reports; virusPercent are detections; the
// rest of the batch is on-demand.
void RunPipeline(benchmark::State& state, int cleanPercent, int virusPercent) {
  if (!Setup()) {
    state.SkipWithError("the channel did not open on the fake device");
    return;
  }
  const std::vector<BYTE> clean = Template(0, 0), virus = Template(1, 0), onDemand = Template(0, 0x7002);
  const size_t batchSize = size_t(state.range(0));
  Batch batch;
  for (size_t i = 0; i < batchSize; ++i) {
    int slot = int(i % 100);
    const std::vector<BYTE>* t = slot < cleanPercent ? &clean : slot < cleanPercent + virusPercent ? &virus : &onDemand;
    if (i + 2 == batchSize) t = &virus;
    if (i + 1 == batchSize) t = &onDemand;
    batch.order.push_back(t);
    if (t == &virus) batch.virus++;
    if (t == &onDemand)
      batch.lastOnDemand = DWORD(i + 1);
    else
      batch.lastRealTime = DWORD(i + 1);
  }

  FakeQxFilter& fake = FakeQxFilter::Instance();
  std::atomic<size_t> next{0};
  fake.SetPacketSource([&](BYTE* out, DWORD cbOut) {
    size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch.order.size()) return false;
    const std::vector<BYTE>& t = *batch.order[i];
    std::memcpy(out, t.data(), std::min<size_t>(t.size(), cbOut));
    reinterpret_cast<NotificationPacket*>(out)->Record.dwActionInfo = DWORD(i + 1);
    return true;
  });

  uint64_t delivered = 0, virusLost = 0, dropped = 0;
  std::vector<double> rates;
  for (auto _ : state) {
    next.store(0);
    g_realTime.last.store(0);
    g_onDemand.last.store(0);
    uint64_t d0 = Delivered(), v0 = VirusDelivered();
    auto t0 = std::chrono::steady_clock::now();
    fake.Notify();
    while (g_realTime.last.load(std::memory_order_acquire) != batch.lastRealTime ||
           g_onDemand.last.load(std::memory_order_acquire) != batch.lastOnDemand)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t d = Delivered() - d0;
    delivered += d;
    dropped += batchSize - d;
    virusLost += batch.virus - (VirusDelivered() - v0);
    rates.push_back(double(d) / seconds);
  }
  fake.SetPacketSource(nullptr);
  state.SetItemsProcessed(int64_t(delivered));
  state.counters["median_per_s"] = Median(rates);
  state.counters["dropped"] = double(dropped);
  state.counters["virus_lost"] = double(virusLost);
}

// Detections and on-demand reports only: nothing may be dropped.
void BM_PipelineDetections(benchmark::State& state) { RunPipeline(state, 0, 50); }
BENCHMARK(BM_PipelineDetections)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(7);

// A storm of clean real-time reports with detections among them.
void BM_PipelineCleanStorm(benchmark::State& state) { RunPipeline(state, 90, 5); }
BENCHMARK(BM_PipelineCleanStorm)->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  BenchRoot root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ready) IOT_DeInitializeDeviceAndScanEngine();
  return 0;
}
