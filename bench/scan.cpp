// Scan throughput and memory of the real drivers through the service's driver channel.
//   ScanTree   10 000 files of 1-8 KiB (about 1 % holding the EICAR string) in 100 folders,
//              each scanned with IOT_ScanFile on one thread against a pattern of 1 000
//              signatures of 16-32 bytes (plus the demo set); actions pass, so the tree stays.
//   ReadTree   the same files read by plain open/read/close, for comparison.
//   RequestRoundTrip  one channel request without file work, for the channel's share.
//   LargeFile  one 1 GiB file scanned once; counter rss_growth_MiB is the growth of the peak
//              resident memory during the scan.
// At the end the ratio of the two tree rates is printed (goal: the scan within 1.5 x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "driver/iot.h"
#include "ptn.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kFiles = 10000;

struct Env {
  BenchRoot root;
  std::vector<std::u16string> files;   // Windows paths
  std::vector<std::string> hosts;      // host paths
  uint64_t bytes = 0;
  DWORD context = IOT_INVALID_CONTEXT;
  std::u16string large;
  bool ok = false;
};
Env* g_env = nullptr;
std::atomic<uint64_t> g_packets{0}, g_infected{0};
double g_scanRate = 0, g_readRate = 0;

void Count(DetectionRecord* r, DWORD) {
  g_packets.fetch_add(1, std::memory_order_relaxed);
  if (r->nResult > 0) g_infected.fetch_add(1, std::memory_order_relaxed);
}

std::string SelfDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

bool StartDrivers(const std::string& programHost) {
  fs::create_directories(programHost);
  for (const char* image : {"ZuviNt.sys", "QxXPFlt.sys"})
    fs::copy_file(SelfDir() + "/" + image, programHost + "/" + image, fs::copy_options::overwrite_existing);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  bool ok = true;
  for (auto [name, image] : {std::pair{u"ZuviNt", u"ZuviNt.sys"}, std::pair{u"QxFilter", u"QxXPFlt.sys"}}) {
    std::u16string path = std::u16string(u"C:\\Program Files\\Quolvex\\Vantora\\") + image;
    SC_HANDLE svc = CreateServiceW(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ok = ok && svc && StartServiceW(svc, 0, nullptr);
    if (svc) CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return ok;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
  return h;
}

bool Setup(Env& e) {
  // The drive map as orvik-setup lays it out (C: linked in the root's drive store).
  const std::string c = w32::RootDir() + "/drive_c";
  fs::create_directories(c);
  if (!OrvikSetDriveFolder(u'C', c.c_str())) return false;
  if (!StartDrivers(c + "/Program Files/Quolvex/Vantora")) return false;
  // The pattern: the EICAR file and 1 000 random signatures of 16-32 bytes.
  std::mt19937 rng(12345);
  std::string src = "pattern virus\nnumber 100\ntype Virus clean move\ntype Test_Virus pass pass\n";
  src += "signature Eicar_test_file Test_Virus " + Hex(kEicar) + "\n";
  for (int i = 0; i < 1000; ++i) {
    std::string sig(16 + rng() % 17, '\0');
    for (char& ch : sig) ch = char(rng());
    src += "signature Bench_" + std::to_string(i) + " Virus " + Hex(sig) + "\n";
  }
  orvik::ptn::Pattern p;
  std::string err;
  fs::create_directories(c + "/Engine");
  if (!orvik::ptn::ParseSource(src, &p, &err) || !orvik::ptn::WriteFile(c + "/Engine/eng$ptn.100", p, &err)) {
    std::fprintf(stderr, "pattern: %s\n", err.c_str());
    return false;
  }
  // The tree.
  std::string content;
  for (int i = 0; i < kFiles; ++i) {
    int dir = i % 100;
    std::string rel = "Tree/d" + std::to_string(dir) + "/file" + std::to_string(i) + ".dat";
    std::string host = c + "/" + rel;
    if (i < 100) fs::create_directories(c + "/Tree/d" + std::to_string(dir));
    content.resize(1024 + rng() % 7169);
    for (char& ch : content) ch = char('a' + rng() % 26);
    if (i % 100 == 37) content.replace(content.size() / 2, kEicar.size(), kEicar);
    std::ofstream(host, std::ios::binary) << content;
    e.bytes += content.size();
    e.hosts.push_back(host);
    std::u16string w = u"C:\\Tree\\d" + Utf8ToUtf16(std::to_string(dir)) + u"\\file" + Utf8ToUtf16(std::to_string(i)) + u".dat";
    e.files.push_back(w);
  }
  if (!IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", Count, 0, 2)) {
    std::fprintf(stderr, "init failed: %lx\n", (unsigned long)GetLastError());
    return false;
  }
  e.context = IOT_InitializeManualScanConext(Count, 0);
  return e.context != IOT_INVALID_CONTEXT;
}

void ScanTree(benchmark::State& state) {
  if (!g_env->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint64_t infected = 0, files = 0;
  for (auto _ : state) {
    for (const auto& f : g_env->files) {
      LONG r = IOT_ScanFile(g_env->context, f.c_str(), -1);
      if (r > 0) ++infected;
      if (r < 0) state.SkipWithError("a scan failed");
      ++files;
    }
  }
  state.SetItemsProcessed(int64_t(files));
  state.SetBytesProcessed(int64_t(g_env->bytes * state.iterations()));
  state.counters["infected_per_pass"] = double(infected) / double(state.iterations());
  state.counters["files_per_s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}

void ReadTree(benchmark::State& state) {
  std::vector<char> buf(8192 + 1);
  uint64_t files = 0, got = 0;
  for (auto _ : state) {
    for (const auto& h : g_env->hosts) {
      int fd = ::open(h.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t k;
      while ((k = ::read(fd, buf.data(), buf.size())) > 0) got += uint64_t(k);
      ::close(fd);
      ++files;
    }
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(int64_t(files));
  state.SetBytesProcessed(int64_t(got));
  state.counters["files_per_s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
}

// The channel's cost alone: one request that does no file work (the pattern information).
void RequestRoundTrip(benchmark::State& state) {
  PatternInfo info{};
  for (auto _ : state) benchmark::DoNotOptimize(IOT_GetPatternInfo(0, &info));
  state.SetItemsProcessed(int64_t(state.iterations()));
}

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

void LargeFile(benchmark::State& state) {
  if (!g_env->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string host = w32::RootDir() + "/drive_c/large.bin";
  {
    // 1 GiB of non-zero data (written in 8 MiB pieces), the EICAR string near the end.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> piece(8u << 20);
    std::mt19937 rng(7);
    for (char& ch : piece) ch = char('A' + rng() % 26);
    for (int i = 0; i < 128; ++i)
      if (::write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) state.SkipWithError("write failed");
    ::pwrite(fd, kEicar.data(), kEicar.size(), (1ll << 30) - 4096);
    ::close(fd);
  }
  double growth = 0;
  LONG result = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    long before = StatusKiB("VmRSS:");
    result = IOT_ScanFile(g_env->context, u"C:\\large.bin", -1);
    long peak = StatusKiB("VmHWM:");
    growth = double(peak - before) / 1024.0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) << 30);
  state.counters["rss_growth_MiB"] = growth;
  state.counters["infected"] = result;
  std::error_code ec;
  fs::remove(host, ec);
}

}  // namespace

BENCHMARK(ScanTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(ReadTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(RequestRoundTrip)->UseRealTime();
BENCHMARK(LargeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Env env;
  g_env = &env;
  env.ok = Setup(env);
  // A warm pass: the page cache holds the tree for both measurements.
  for (const auto& h : env.hosts) {
    std::ifstream f(h, std::ios::binary);
    f.ignore(1 << 20);
  }
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        auto it = r.counters.find("files_per_s");
        if (it == r.counters.end()) continue;
        if (r.benchmark_name().rfind("ScanTree", 0) == 0) g_scanRate = it->second.value;
        if (r.benchmark_name().rfind("ReadTree", 0) == 0) g_readRate = it->second.value;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_scanRate > 0 && g_readRate > 0)
    std::printf("scan/read time ratio: %.2f (scan %.0f files/s, plain read %.0f files/s; goal <= 1.5)\n",
                g_readRate / g_scanRate, g_scanRate, g_readRate);
  if (env.context != IOT_INVALID_CONTEXT) IOT_DeInitializeManualScanConext(env.context);
  IOT_DeInitializeDeviceAndScanEngine();
  benchmark::Shutdown();
  return 0;
}
