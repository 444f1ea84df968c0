// Scan throughput and memory of the real drivers through the service's driver channel.
//   ScanTree   10 000 files of 1-8 KiB (about 1 % holding the EICAR string) in 100 folders,
//              each scanned with IOT_ScanFile on one thread against a pattern of 1 000
//              signatures of 16-32 bytes (plus the demo set); actions pass, so the tree stays.
//   ReadTree   the same files read by plain open/read/close, for comparison.
//   RequestRoundTrip  one channel request without file work, for the channel's share.
//   LargeFile  one 1 GiB file scanned once; counter rss_growth_MiB is the growth of the peak
//              resident memory during the scan.
// At the end the ratio of the two tree rates is printed (goal: the scan within 1.5 x).
//
// bench_scan --signatures N [--runs R]   signature scale instead: a virus pattern of N random
//   signatures of 16-32 bytes (plus the demo set) and the demo spyware pattern loaded into the
//   engine, in a fresh process each time, R times each (default 3): from scratch (no cache),
//   from the cache the first load left, and after the cache was damaged. Each line gives the
//   time until both patterns are ready, the resident memory then and at its peak, and the scan
//   rate over 2 000 in-memory files of 1-8 KiB, beside the same pass with 1 000 signatures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

#include <sys/wait.h>

#include "bench_root.h"
#include "driver/iot.h"
#include "engine.h"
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
// files/s of every measured run (not the aggregates), in the order run.
std::vector<double> g_scanRates, g_readRates;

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

// A 20 GiB sparse file (what costs its writer no space) with the EICAR string after its hole,
// through the filter: its holes are passed over, so it costs about what its data costs (compare
// LargeFile, 1 GiB read and scanned).
void SparseFile(benchmark::State& state) {
  if (!g_env->ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string host = w32::RootDir() + "/drive_c/sparse.bin";
  const off_t size = off_t(20) << 30;
  {
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0 ||
        ::pwrite(fd, kEicar.data(), kEicar.size(), size - 4096) != ssize_t(kEicar.size()))
      state.SkipWithError("no sparse file here");
    if (fd >= 0) ::close(fd);
  }
  LONG result = 0;
  for (auto _ : state) result = IOT_ScanFile(g_env->context, u"C:\\sparse.bin", -1);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.counters["infected"] = result;
  std::error_code ec;
  fs::remove(host, ec);
}

// ---- Signature scale ---------------------------------------------------------------------
bool WriteScalePattern(const std::string& folder, int n) {
  std::mt19937 rng(4242);
  orvik::ptn::Pattern p;
  std::string err;
  p.family = orvik::ptn::Family::Virus;
  p.number = 100;
  p.types.push_back({"Virus", 3, 2, false});
  p.types.push_back({"Test_Virus", 0, 0, false});
  orvik::ptn::Signature eicar;
  eicar.name = "Eicar_test_file";
  eicar.type = "Test_Virus";
  eicar.bytes.assign(kEicar.begin(), kEicar.end());
  eicar.mask.assign(kEicar.size(), 0xFF);
  p.signatures.push_back(eicar);
  p.signatures.reserve(size_t(n) + 1);
  for (int i = 0; i < n; ++i) {
    orvik::ptn::Signature s;
    s.name = "Bench_" + std::to_string(i);
    s.type = "Virus";
    s.bytes.resize(16 + rng() % 17);
    for (uint8_t& b : s.bytes) b = uint8_t(rng());
    s.mask.assign(s.bytes.size(), 0xFF);
    p.signatures.push_back(std::move(s));
  }
  fs::create_directories(folder);
  if (!orvik::ptn::WriteFile(folder + "/eng$ptn.100", p, &err)) {
    std::fprintf(stderr, "pattern: %s\n", err.c_str());
    return false;
  }
  std::error_code ec;
  fs::copy_file(SelfDir() + "/demo/qxaptn.100", folder + "/qxaptn.100", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

double ScanRate(const orvik::engine::Database& db) {
  std::mt19937 rng(99);
  std::vector<std::string> files(2000);
  for (std::string& f : files) {
    f.resize(1024 + rng() % 7169);
    for (char& ch : f) ch = char('a' + rng() % 26);
  }
  uint64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 5; ++pass)
    for (const std::string& f : files) {
      auto r = orvik::engine::ScanBuffer(db, f.data(), f.size(), orvik::engine::ScanOptions{});
      bytes += r.scanned;
    }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(bytes) / s / 1e6;
}

// One load in this (fresh) process: "<ms> <rss KiB> <peak KiB> <MB/s> <cache used>".
int LoadOnce(const std::string& folder) {
  const auto t0 = std::chrono::steady_clock::now();
  orvik::engine::Engine engine;
  int status = 0;
  std::string err;
  if (!engine.LoadPatternFile(folder + "/eng$ptn.100", &status, &err)) {
    std::fprintf(stderr, "load: %s\n", err.c_str());
    return 1;
  }
  const bool cached = engine.LastLoadUsedCache();
  if (!engine.LoadPatternFile(folder + "/qxaptn.100", &status, &err)) {
    std::fprintf(stderr, "load: %s\n", err.c_str());
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const long rss = StatusKiB("VmRSS:"), peak = StatusKiB("VmHWM:");
  const double rate = ScanRate(*engine.Current());
  std::printf("%.1f %ld %ld %.0f %d\n", ms, rss, peak, rate, cached ? 1 : 0);
  return 0;
}

// Runs this program again to load the folder's patterns; false when it failed.
bool Child(const std::string& folder, std::string* line) {
  const std::string cmd = "'" + SelfDir() + "/bench_scan' --load-only '" + folder + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return false;
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, f) != nullptr;
  const int rc = ::pclose(f);
  *line = buf;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  return got && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

int SignatureScale(int n, int runs) {
  BenchRoot root;
  const std::string big = root.path() + "/scale", ref = root.path() + "/reference";
  if (!WriteScalePattern(big, n) || !WriteScalePattern(ref, 1000)) return 1;
  std::printf("signatures=%d (16-32 random bytes each, plus the demo set; virus + spyware pattern)\n", n);
  std::printf("%-10s %10s %10s %10s %10s %6s | reference, 1 000 signatures from the cache: %s\n", "load", "ready_ms",
              "rss_MiB", "peak_MiB", "scan_MB/s", "cache", "scan_MB/s");
  const std::string cache = orvik::engine::CachePathOf(big + "/eng$ptn.100");
  std::string line, refLine;
  Child(ref, &refLine);  // the reference's cache
  for (int r = 0; r < runs; ++r) {
    for (const char* kind : {"scratch", "cache", "damaged"}) {
      std::error_code ec;
      if (std::string(kind) == "scratch") fs::remove(cache, ec);
      if (std::string(kind) == "damaged") {
        std::fstream f(cache, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-64, std::ios::end);
        f.put('\x5a');
      }
      if (!Child(big, &line) || !Child(ref, &refLine)) {
        std::fprintf(stderr, "a load failed\n");
        return 1;
      }
      double ms = 0, rate = 0, refMs = 0, refRate = 0;
      long rss = 0, peak = 0, refRss = 0, refPeak = 0;
      int used = 0, refUsed = 0;
      std::sscanf(line.c_str(), "%lf %ld %ld %lf %d", &ms, &rss, &peak, &rate, &used);
      std::sscanf(refLine.c_str(), "%lf %ld %ld %lf %d", &refMs, &refRss, &refPeak, &refRate, &refUsed);
      std::printf("%-10s %10.1f %10.1f %10.1f %10.0f %6s | %.0f\n", kind, ms, double(rss) / 1024, double(peak) / 1024,
                  rate, used ? "used" : "-", refRate);
    }
  }
  std::ifstream la("/proc/loadavg");
  std::string load;
  std::getline(la, load);
  std::printf("load average: %s\n", load.c_str());
  return 0;
}

}  // namespace

BENCHMARK(ScanTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(ReadTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(RequestRoundTrip)->UseRealTime();
BENCHMARK(LargeFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(SparseFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load-only") return LoadOnce(argv[2]);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--signatures") {
      const int n = std::atoi(argv[i + 1]);
      int runs = 3;
      for (int k = 1; k + 1 < argc; ++k)
        if (std::string(argv[k]) == "--runs") runs = std::max(1, std::atoi(argv[k + 1]));
      if (n < 1 || n > 1000000) {
        std::fprintf(stderr, "bench_scan: --signatures takes 1 to 1000000\n");
        return 2;
      }
      return SignatureScale(n, runs);
    }
  // The console's colours as --benchmark_color asks (the reporter below is our own, so the
  // library's handling of the flag does not reach it): false/no/0 off, true/yes/1 on, auto
  // (the default) when standard output is a terminal.
  bool color = ::isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i], key = "--benchmark_color=";
    if (a.rfind(key, 0) != 0) continue;
    const std::string v = a.substr(key.size());
    if (v == "false" || v == "no" || v == "0") color = false;
    else if (v == "true" || v == "yes" || v == "1") color = true;
  }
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
    explicit Reporter(OutputOptions o) : ConsoleReporter(o) {}
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        auto it = r.counters.find("files_per_s");
        if (it == r.counters.end() || r.run_type != Run::RT_Iteration || r.error_occurred) continue;
        if (r.benchmark_name().rfind("ScanTree", 0) == 0) g_scanRates.push_back(it->second.value);
        if (r.benchmark_name().rfind("ReadTree", 0) == 0) g_readRates.push_back(it->second.value);
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter(color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // One ratio per repetition: the n-th scan pass against the n-th read pass (with
  // --benchmark_enable_random_interleaving the two alternate, so a change of the machine's load
  // meets both), then the range and the median.
  const size_t pairs = std::min(g_scanRates.size(), g_readRates.size());
  std::vector<double> ratios;
  for (size_t i = 0; i < pairs; ++i)
    if (g_scanRates[i] > 0) ratios.push_back(g_readRates[i] / g_scanRates[i]);
  for (size_t i = 0; i < ratios.size(); ++i)
    std::printf("scan/read time ratio: %.2f (scan %.0f files/s, plain read %.0f files/s; goal <= 1.5)\n", ratios[i],
                g_scanRates[i], g_readRates[i]);
  if (ratios.size() > 1) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("scan/read time ratio over %zu pairs: %.2f-%.2f, median %.2f\n", sorted.size(), sorted.front(),
                sorted.back(), sorted[sorted.size() / 2]);
  }
  {
    std::ifstream la("/proc/loadavg");
    std::string load;
    std::getline(la, load);
    std::printf("load average: %s\n", load.c_str());
  }
  if (env.context != IOT_INVALID_CONTEXT) IOT_DeInitializeManualScanConext(env.context);
  IOT_DeInitializeDeviceAndScanEngine();
  benchmark::Shutdown();
  return 0;
}
