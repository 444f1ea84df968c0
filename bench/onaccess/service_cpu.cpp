// The real service's CPU per scanned file: an installation root laid out with the demo
// patterns (orvik-setup --demo) on a tmpfs of its own, a tree of 10 000 clean files of 1-8 KiB
// under C:\, the service started as it is started in use (orvik-sc start orvik), then one cold
// pass (every file opened, read and closed once) and one warm pass. The CPU time of the whole
// service process (every thread, user and system) is taken from /proc before the pass and
// after the service has gone idle again, less what the service spends idle over as long, and
// divided by the files of the pass. The busiest thread's share is given apart (in practice the
// on-access reader that answers the permission events), with the rest of the threads beside it.
//
// Rows: ServiceCpu/Cold, ServiceCpu/Warm. Counters: off_ms (the same pass before the service runs),
// pass_ms, x_off, cpu_us_per_file, raw_cpu_us_per_file (without the idle correction),
// top_thread_us_per_file, other_threads_us_per_file (the busiest thread, all others), idle_cpu_ms_per_s, busy_after_ms (how long the service went on working after the pass),
// scanned (how far "TotalScanned" moved).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kServiceFiles = 10000;

std::string ExeFolder() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// User and system time of the whole process, in seconds (threads that ended included).
double ProcessCpu(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t paren = s.rfind(')');
  if (paren == std::string::npos) return -1;
  // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  size_t i = paren + 2;
  while (i < s.size() && fields.size() < 13) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    fields.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 13) return -1;
  const double tick = double(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / tick;
}

// User and system time of each thread of the process, in seconds.
std::map<std::string, double> ThreadCpu(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t paren = s.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream in(s.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
      if (i >= 14) ticks += std::stod(field);
    out[t.path().filename().string()] = ticks / double(sysconf(_SC_CLK_TCK));
  }
  return out;
}

// Waits until the process has used no CPU over `quiet` (at most `limit`); returns when it did.
Clock::time_point WaitIdle(int pid, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  double last = ProcessCpu(pid);
  auto since = Clock::now();
  auto last_change = since;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = ProcessCpu(pid);
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change >= quiet) {
      break;
    }
  }
  return last_change;
}

struct Service {
  std::string root, out;
  int pid = 0;
  bool tmpfs = false;
  bool ready = false;
  std::string error;
  std::vector<std::string> files;
  double off_ms = 0;

  std::string Tool(const std::string& name) const { return Quote(out + "/" + name) + " --root " + Quote(root); }

  // "TotalScanned" of the root's registry, -1 when it cannot be read.
  long long TotalScanned() const {
    const std::string cmd = Tool("orvik-reg") +
                            " query 'HKLM\\SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Misc.' /v TotalScanned 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    long long v = -1;
    while (fgets(line, sizeof line, p))
      if (const char* h = strstr(line, "0x")) v = strtoll(h, nullptr, 16);
    pclose(p);
    return v;
  }

  int ServicePid() const {
    std::ifstream f(root + "/run/scm/orvik.status.log");
    int pid_found = 0;
    for (std::string line; std::getline(f, line);) {
      const size_t at = line.find(" pid=");
      if (at != std::string::npos && line.find("RUNNING") != std::string::npos) pid_found = atoi(line.c_str() + at + 5);
    }
    return pid_found;
  }

  bool Start() {
    char tmpl[] = "/tmp/orvik-bench-service-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("mkdtemp");
    root = tmpl;
    tmpfs = mount("orvik-bench-service", root.c_str(), "tmpfs", 0, "size=1g,mode=0755") == 0;
    out = ExeFolder();
    if (Run(Tool("orvik-setup") + " --demo") != 0) return Fail("orvik-setup --demo failed");
    std::mt19937 rng(11);
    const std::string tree = root + "/drive_c/bench";
    for (int d = 0; d < 100; ++d) fs::create_directories(tree + "/d" + std::to_string(d));
    std::string buf;
    for (int i = 0; i < kServiceFiles; ++i) {
      buf.resize(1024 + rng() % (7 * 1024 + 1));
      for (char& c : buf) c = char('a' + rng() % 26);
      const std::string path = tree + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
      std::ofstream(path, std::ios::binary) << buf;
      files.push_back(path);
    }
    off_ms = Pass();
    if (Run(Tool("orvik-sc") + " start orvik") != 0) return Fail("orvik-sc start orvik failed");
    pid = ServicePid();
    if (pid <= 0) return Fail("no service process in the status log");
    // Monitoring is on once a file opened under C:\ is counted as scanned.
    const std::string probe = root + "/drive_c/probe.txt";
    std::ofstream(probe) << "probe";
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      ReadFile(probe);
      if (TotalScanned() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (TotalScanned() <= 0) return Fail("the service never counted a scanned file");
    WaitIdle(pid, std::chrono::milliseconds(600), std::chrono::seconds(20));
    ready = true;
    return true;
  }

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  void Stop() {
    if (root.empty()) return;
    Run(Tool("orvik-sc") + " stop orvik");
    if (tmpfs) umount2(root.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);
    root.clear();
  }

  static void ReadFile(const std::string& path) {
    static thread_local std::vector<char> buf(64 << 10);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }

  double Pass() const {
    const auto t0 = Clock::now();
    for (const std::string& f : files) ReadFile(f);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
};

Service* g_service = nullptr;

void BM_ServiceCpu(benchmark::State& state) {
  for (auto _ : state) {
    if (geteuid() != 0) {
      state.SkipWithError("needs root (the service's on-access monitor)");
      return;
    }
    if (!g_service) {
      g_service = new Service;
      std::atexit([] {
        if (g_service) g_service->Stop();
      });
      if (!g_service->Start()) {
        g_service->Stop();
        state.SkipWithError(("service not started: " + g_service->error).c_str());
        return;
      }
    }
    Service& s = *g_service;
    if (!s.ready) {
      state.SkipWithError(("service not started: " + s.error).c_str());
      return;
    }
    // The idle rate, over one second, to take off the pass's figure.
    const double idle0 = ProcessCpu(s.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_per_s = ProcessCpu(s.pid) - idle0;
    const long long scanned0 = s.TotalScanned();
    const auto threads0 = ThreadCpu(s.pid);
    const double cpu0 = ProcessCpu(s.pid);
    const auto t0 = Clock::now();
    const double ms = s.Pass();
    const auto t1 = Clock::now();
    const auto idle_at = WaitIdle(s.pid, std::chrono::milliseconds(600), std::chrono::seconds(60));
    const double cpu1 = ProcessCpu(s.pid);
    double top = 0;  // the busiest thread: the on-access reader in practice
    for (const auto& [tid, t] : ThreadCpu(s.pid)) {
      auto before = threads0.find(tid);
      top = std::max(top, t - (before == threads0.end() ? 0.0 : before->second));
    }
    const double span_s = std::chrono::duration<double>(std::max(idle_at, t1) - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the count's half-second flush
    const long long scanned1 = s.TotalScanned();
    state.SetIterationTime(ms / 1000);
    const double n = double(s.files.size());
    state.counters["off_ms"] = s.off_ms;
    state.counters["pass_ms"] = ms;
    state.counters["x_off"] = s.off_ms > 0 ? ms / s.off_ms : 0;
    state.counters["raw_cpu_us_per_file"] = (cpu1 - cpu0) * 1e6 / n;
    state.counters["cpu_us_per_file"] = std::max(0.0, (cpu1 - cpu0 - idle_per_s * span_s)) * 1e6 / n;
    state.counters["top_thread_us_per_file"] = top * 1e6 / n;
    state.counters["other_threads_us_per_file"] = std::max(0.0, cpu1 - cpu0 - top) * 1e6 / n;
    state.counters["idle_cpu_ms_per_s"] = idle_per_s * 1000;
    state.counters["busy_after_ms"] =
        std::max(0.0, std::chrono::duration<double, std::milli>(idle_at - t1).count());
    state.counters["scanned"] = double(scanned1 - scanned0);
    if (state.range(0) == 1) {  // the last row stops the service
      g_service->Stop();
    }
  }
}

BENCHMARK(BM_ServiceCpu)->Name("ServiceCpu/Cold")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceCpu)->Name("ServiceCpu/Warm")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
