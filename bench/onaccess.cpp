// On-access monitoring cost, in one run over a tree of 10 000 clean files of 1-8 KiB: a child
// process opens, reads and closes every file with monitoring off, then on with a cold verdict
// cache, then on with a warm one; open() latency p50/p99/max of each pass. Then 1 000 newly
// written infected files: the writer's next open of each (denied) timed from its close.
// Scanning is the real engine (EICAR and 1 000 random signatures of 16-32 bytes, one Vectorscan
// database) with one compressed layer, as real time scans with "ScanCompressed" on.
//
// Both ways of marking are measured: a mark on every folder ("folders") and one filesystem mark
// with outside paths silenced ("filesystem"). The tree lives on a tmpfs mounted for the run, so
// a filesystem mark never reaches the file system the rest of the machine uses; without that
// mount (or without root, which fanotify permission events need) the run says so and measures
// what it can.
//
// The floor: a minimal listener measured in the same run (marks on every folder, each file read
// once through the event's descriptor, an ignore mark placed, the answer written at once; the
// group read without a poll while events are waiting). Its cold pass is what this machine
// allows; x_floor of a cold row is its pass time over the floor's. Two variants beside it: a
// poll before every read, and the reader pinned to the opener's CPU. (Answers cannot be
// batched: the group takes one answer per write.)
//
// Then the installed service (orvik-setup --demo, orvik-sc start) on a root of its own, with the
// same tree under C:\ twice: files named .txt and the same files named .bin (outside the default
// extension list), and the Off pass over the same tree outside every drive; then 1 000 infected
// files written under C:\ and opened again (denied) through the service.
//
// Rows: Off, Cold/floor, then Cold/<marks>, Warm/<marks>, DeniedOpen/<marks>, Cold/leased and
// Warm/leased (the tree owned by nobody: verdicts kept under read leases), then
// Service/Off, Service/Cold/<names>, Service/Warm/<names>, Service/DeniedOpen. Counters:
// pass_ms (the whole pass), x_off (pass time over the Off pass of its part), x_floor, p50_us,
// p99_us, max_us (open latency), and for DeniedOpen denied (how many of the opens were refused;
// all must be).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "archive/deep_scan.h"
#include "bench_root.h"
#include "onaccess/onaccess.h"

namespace {

namespace fs = std::filesystem;
using orvik::onaccess::Access;
using orvik::onaccess::Event;
using orvik::onaccess::MarkMode;
using orvik::onaccess::Monitor;
using orvik::onaccess::Options;
using orvik::onaccess::Verdict;

constexpr int kFiles = 10000;
constexpr int kDenied = 1000;
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct Env {
  std::string top;      // tmpfs (or plain folder) of the run
  std::string tree;     // the monitored folder
  bool tmpfs = false;
  std::vector<std::string> files;
  std::shared_ptr<const orvik::engine::Database> db;
  double off_ms = 0;
  double floor_ms = 0;
  // The service part.
  std::string svc_root, svc_out;
  bool svc_up = false;
  std::vector<std::string> svc_off, svc_txt, svc_bin;
  double svc_off_ms = 0;
};
Env* g_env = nullptr;
int g_pin_cpu = -1;  // >= 0: pass children run on that CPU (the floor's pinned variant)

class EngineScanner : public orvik::onaccess::Scanner {
 public:
  Verdict Scan(const Event& e) override {
    orvik::archive::Limits limits;
    limits.layers = 1;
    auto r = orvik::archive::ScanDeep(g_env->db, e.fd, e.path, orvik::engine::ScanOptions{}, limits);
    Verdict v;
    v.deny = r.infected();
    v.clean = !r.infected() && r.outer.error == 0;
    v.cacheable = r.outer.error == 0;
    return v;
  }
  // Small files are scanned by the monitor's reader itself (the scan only reads the event's
  // descriptor; the limits bound what an archive can expand to).
  bool Quick(const Event&, const struct stat& st) const override { return st.st_size <= (64 << 10); }
};

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

bool BuildDatabase(Env& env) {
  std::mt19937 rng(7);
  std::string src = "pattern virus\nnumber 1\ntype Virus clean move\n";
  src += "signature Eicar_test_file Virus " + Hex(kEicar) + "\n";
  for (int i = 0; i < 1000; ++i) {
    std::string b;
    int n = 16 + int(rng() % 17);
    for (int k = 0; k < n; ++k) b.push_back(char(rng() & 0xFF));
    src += "signature Random." + std::to_string(i) + " Virus " + Hex(b) + "\n";
  }
  orvik::ptn::Pattern p;
  std::string err;
  if (!orvik::ptn::ParseSource(src, &p, &err)) {
    fprintf(stderr, "bench_onaccess: pattern: %s\n", err.c_str());
    return false;
  }
  env.db = orvik::engine::Database::Build({p}, &err);
  if (!env.db) fprintf(stderr, "bench_onaccess: database: %s\n", err.c_str());
  return env.db != nullptr;
}

void BuildTree(Env& env) {
  std::mt19937 rng(11);
  for (int d = 0; d < 100; ++d) fs::create_directories(env.tree + "/d" + std::to_string(d));
  std::string buf;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = 1024 + rng() % (7 * 1024 + 1);
    buf.resize(size);
    for (char& c : buf) c = char('a' + rng() % 26);
    std::string path = env.tree + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    (void)!write(fd, buf.data(), buf.size());
    close(fd);
    env.files.push_back(path);
  }
  fs::create_directories(env.tree + "/fresh");
}

struct PassResult {
  double ms = 0;
  std::vector<double> open_us;
  int denied = 0;
  int gone = 0;  // DeniedOpen: the file was acted on (moved, deleted) before the open
};

// Runs fn in a child process (the monitor never scans its own process); fn fills the shared
// array with per-file open latencies in nanoseconds and returns how many opens were denied.
template <typename F>
PassResult InChild(size_t n, F fn) {
  size_t bytes = sizeof(int64_t) * (n + 2);
  auto* shared = static_cast<int64_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  PassResult r;
  if (shared == MAP_FAILED) return r;
  pid_t pid = fork();
  if (pid == 0) {
    if (g_pin_cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(g_pin_cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    // Not the monitor's descriptors: a group kept open by this child would outlive the
    // monitor's process and leave the child waiting for an answer nobody gives.
    close_range(3, ~0u, 0);
    auto t0 = std::chrono::steady_clock::now();
    shared[1] = fn(shared + 2);
    shared[0] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.ms = double(shared[0]) / 1e6;
  r.denied = int(shared[1] & 0xFFFFFFFF);
  r.gone = int(shared[1] >> 32);
  for (size_t i = 0; i < n; ++i) r.open_us.push_back(double(shared[2 + i]) / 1e3);
  munmap(shared, bytes);
  return r;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PassResult ReadPass(const std::vector<std::string>* list = nullptr) {
  const auto& files = list ? *list : g_env->files;
  return InChild(files.size(), [&](int64_t* lat) -> int64_t {
    char buf[8192];
    int64_t denied = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      int64_t t0 = NowNs();
      int fd = open(files[i].c_str(), O_RDONLY);
      lat[i] = NowNs() - t0;
      if (fd < 0) {
        denied++;
        continue;
      }
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
    return denied;
  });
}

PassResult DeniedPass(const std::string& tag, std::string dir = {}) {
  if (dir.empty()) dir = g_env->tree + "/fresh";
  // New names in every pass: an infected file of an earlier pass that the settings leave in
  // place is still denied, also to the open that would truncate it.
  static int pass = 0;
  const std::string prefix = tag + std::to_string(pass++) + "_";
  return InChild(kDenied, [&](int64_t* lat) -> int64_t {
    int64_t denied = 0;
    for (int i = 0; i < kDenied; ++i) {
      std::string path = dir + "/" + prefix + std::to_string(i) + ".com";
      int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0) {
        if (getenv("ORVIK_BENCH_DEBUG")) fprintf(stderr, "create %s: %s\n", path.c_str(), strerror(errno));
        continue;
      }
      (void)!write(fd, kEicar, sizeof kEicar - 1);
      close(fd);
      int64_t t0 = NowNs();
      int again = open(path.c_str(), O_RDONLY);
      lat[i] = NowNs() - t0;
      if (again < 0 && errno == EPERM) denied++;
      if (again < 0 && errno == ENOENT) denied += int64_t(1) << 32;  // gone: acted on already
      if (again >= 0) close(again);
    }
    return denied;
  });
}

void Report(benchmark::State& state, const PassResult& r, bool ratio, double off_ms = -1) {
  if (off_ms < 0) off_ms = g_env->off_ms;
  std::vector<double> v = r.open_us;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  state.SetIterationTime(r.ms / 1e3);
  state.counters["pass_ms"] = r.ms;
  if (ratio && off_ms > 0) state.counters["x_off"] = r.ms / off_ms;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = v.empty() ? 0.0 : v.back();
}

Monitor* g_monitor = nullptr;
EngineScanner g_scanner;

void BM_Off(benchmark::State& state) {
  for (auto _ : state) {
    ReadPass();  // page cache and dentries warm, as for the passes that follow
    PassResult r = ReadPass();
    g_env->off_ms = r.ms;
    Report(state, r, false);
  }
}

bool StartMonitor(benchmark::State& state, MarkMode marks) {
  delete g_monitor;
  g_monitor = new Monitor;
  Options o;
  o.folders = {g_env->tree};
  o.marks = marks;
  if (!g_monitor->Start(o, &g_scanner) || g_monitor->CurrentMode() != orvik::onaccess::Mode::Fanotify) {
    state.SkipWithError("fanotify monitor could not start");
    return false;
  }
  return true;
}

MarkMode MarksOf(int64_t arg) {
  return arg == 1 ? MarkMode::Filesystem : arg == 2 ? MarkMode::Mount : MarkMode::Folders;
}

void BM_Cold(benchmark::State& state) {
  MarkMode marks = MarksOf(state.range(0));
  for (auto _ : state) {
    if (!StartMonitor(state, marks)) return;
    PassResult r = ReadPass();
    Report(state, r, true);
    if (g_env->floor_ms > 0) state.counters["x_floor"] = r.ms / g_env->floor_ms;
    state.counters["scanned"] = double(g_monitor->GetStats().scanned);
  }
}

// The same tree owned by another user (nobody): each clean verdict is kept under a read lease
// (one descriptor per file), which the files only root may write do without.
void Chown(uid_t uid) {
  for (const std::string& f : g_env->files) (void)!chown(f.c_str(), uid, uid);
}

void BM_ColdLeased(benchmark::State& state) {
  for (auto _ : state) {
    Chown(65534);
    if (!StartMonitor(state, MarkMode::Folders)) return;
    PassResult r = ReadPass();
    Report(state, r, true);
    if (g_env->floor_ms > 0) state.counters["x_floor"] = r.ms / g_env->floor_ms;
    state.counters["leases"] = double(g_monitor->GetStats().leases);
  }
}

void BM_WarmLeased(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_monitor || !g_monitor->Running()) {
      state.SkipWithError("no monitor");
      return;
    }
    uint64_t before = g_monitor->GetStats().scanned;
    PassResult r = ReadPass();
    Report(state, r, true);
    state.counters["scanned"] = double(g_monitor->GetStats().scanned - before);
    state.counters["leases"] = double(g_monitor->GetStats().leases);
    g_monitor->Stop();
    Chown(0);
  }
}

// The minimal listener (see the top of the file). Variants: 0 reads the group until it is empty
// and polls only then; 1 polls before every read (as a reader that watches several descriptors
// does); 2 is variant 0 with the reader and the opener pinned to one CPU.
class FloorListener {
 public:
  explicit FloorListener(int variant = 0) : variant_(variant) {}
  bool Start(const std::string& tree) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                            FAN_UNLIMITED_MARKS,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd_ < 0) return false;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto mark = [&](const std::string& d) {
      fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, d.c_str());
    };
    mark(tree);
    for (auto& e : fs::recursive_directory_iterator(tree))
      if (e.is_directory()) mark(e.path().string());
    thread_ = std::thread([this] {
      if (variant_ == 2 && g_pin_cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(g_pin_cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      Loop();
    });
    return true;
  }
  void Stop() {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wake_);
  }

 private:
  void Loop() {
    alignas(struct fanotify_event_metadata) char buf[16 * 1024];
    std::vector<char> data(64 << 10);
    pid_t self = getpid();
    while (!stop_) {
      if (variant_ == 1) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        poll(p, 2, -1);
      }
      ssize_t len = read(fd_, buf, sizeof buf);
      if (len <= 0) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        poll(p, 2, -1);
        continue;
      }
      auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
        if (m->fd < 0) continue;
        if (m->pid != self) {
          for (off_t off = 0;;) {
            ssize_t n = pread(m->fd, data.data(), data.size(), off);
            if (n <= 0) break;
            off += n;
          }
          fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN_PERM, m->fd, nullptr);
        }
        struct fanotify_response r = {m->fd, FAN_ALLOW};
        (void)!write(fd_, &r, sizeof r);
        close(m->fd);
      }
    }
  }
  int variant_ = 0;
  int fd_ = -1, wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_Floor(benchmark::State& state) {
  const int variant = int(state.range(0));
  for (auto _ : state) {
    FloorListener f(variant);
    if (variant == 2) g_pin_cpu = sched_getcpu();
    if (!f.Start(g_env->tree)) {
      state.SkipWithError("fanotify unavailable");
      return;
    }
    PassResult r = ReadPass();
    if (variant == 0) g_env->floor_ms = r.ms;
    else if (g_env->floor_ms > 0) state.counters["x_floor"] = r.ms / g_env->floor_ms;
    Report(state, r, true);
    // Warm: every file silenced by its ignore mark (what the kernel's marks alone cost).
    PassResult w = ReadPass();
    f.Stop();
    g_pin_cpu = -1;
    state.counters["warm_ms"] = w.ms;
    if (g_env->off_ms > 0) state.counters["warm_x_off"] = w.ms / g_env->off_ms;
  }
}

// ---------------------------------------------------------------------------------------
// The installed service.

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> CopyTree(const std::string& to, const char* ext) {
  std::vector<std::string> out;
  for (const std::string& f : g_env->files) {
    std::string rel = f.substr(g_env->tree.size());
    std::string path = to + rel.substr(0, rel.size() - 4) + ext;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(f, path, fs::copy_options::overwrite_existing);
    out.push_back(path);
  }
  return out;
}

// Lays out the service's root with the trees (before it starts: nothing scanned while they
// are written), starts it and waits for real-time scanning to be up.
bool StartService(Env& env) {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? size_t(n) : 0);
  env.svc_out = exe.substr(0, exe.rfind('/'));
  if (!fs::exists(env.svc_out + "/orvik-setup")) return false;
  char tmpl[] = "/tmp/orvik-bench-svc-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  env.svc_root = tmpl;
  setenv("ORVIK_ROOT", env.svc_root.c_str(), 1);
  if (Run({env.svc_out + "/orvik-setup", "--root", env.svc_root, "--demo"}) != 0) return false;
  env.svc_off = CopyTree(env.svc_root + "/outside", ".txt");
  env.svc_txt = CopyTree(env.svc_root + "/drive_c/bench/txt", ".txt");
  env.svc_bin = CopyTree(env.svc_root + "/drive_c/bench/bin", ".bin");
  fs::create_directories(env.svc_root + "/drive_c/bench/fresh");
  if (Run({env.svc_out + "/orvik-sc", "--root", env.svc_root, "start", "orvik"}) != 0) return false;
  // Up once an infected file's open is denied.
  std::string probe = env.svc_root + "/drive_c/bench/probe.com";
  for (int i = 0; i < 600; ++i) {
    PassResult r = InChild(1, [&](int64_t*) -> int64_t {
      int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      (void)!write(fd, kEicar, sizeof kEicar - 1);
      close(fd);
      int again = open(probe.c_str(), O_RDONLY);
      if (again >= 0) close(again);
      return again < 0 ? 1 : 0;
    });
    if (r.denied == 1) {
      env.svc_up = true;
      return true;
    }
    usleep(50000);
  }
  return false;
}

void StopService(Env& env) {
  if (env.svc_root.empty()) return;
  Run({env.svc_out + "/orvik-sc", "--root", env.svc_root, "stop", "orvik"});
  // The service's process may still be ending (and writing its last files) after it reported
  // the stop: removed again until the root stays gone.
  for (int gone = 0, i = 0; i < 100 && gone < 5; ++i) {
    std::error_code ec;
    fs::remove_all(env.svc_root, ec);
    usleep(200000);
    gone = fs::exists(env.svc_root) ? 0 : gone + 1;  // a full second without it
  }
}

// The service starts here, after the monitor's own rows.
void BM_ServiceOff(benchmark::State& state) {
  if (!g_env->svc_up && !StartService(*g_env)) {
    state.SkipWithError("the service did not start (or denied nothing)");
    return;
  }
  for (auto _ : state) {
    ReadPass(&g_env->svc_off);
    PassResult r = ReadPass(&g_env->svc_off);
    g_env->svc_off_ms = r.ms;
    Report(state, r, false);
  }
}

void BM_ServicePass(benchmark::State& state) {
  if (!g_env->svc_up) {
    state.SkipWithError("no service");
    return;
  }
  const auto& files = state.range(0) ? g_env->svc_bin : g_env->svc_txt;
  for (auto _ : state) {
    PassResult r = ReadPass(&files);
    Report(state, r, true, g_env->svc_off_ms);
  }
}

void BM_ServiceDenied(benchmark::State& state) {
  if (!g_env->svc_up) {
    state.SkipWithError("no service");
    return;
  }
  for (auto _ : state) {
    PassResult r = DeniedPass("svc", g_env->svc_root + "/drive_c/bench/fresh");
    Report(state, r, false);
    state.counters["denied"] = r.denied;
    state.counters["gone"] = r.gone;
    state.counters["escaped"] = kDenied - r.denied - r.gone;
  }
}

void BM_Warm(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_monitor || !g_monitor->Running()) {
      state.SkipWithError("no monitor");
      return;
    }
    uint64_t before = g_monitor->GetStats().scanned;
    PassResult r = ReadPass();
    Report(state, r, true);
    state.counters["scanned"] = double(g_monitor->GetStats().scanned - before);
  }
}

void BM_DeniedOpen(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_monitor || !g_monitor->Running()) {
      state.SkipWithError("no monitor");
      return;
    }
    PassResult r = DeniedPass(state.range(0) == 1 ? "fs" : state.range(0) == 2 ? "mnt" : "dir");
    Report(state, r, false);
    state.counters["denied"] = r.denied;
    auto st = g_monitor->GetStats();
    state.counters["timed_out"] = double(st.timed_out);
    g_monitor->Stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    fprintf(stderr, "bench_onaccess: needs root (fanotify permission events); nothing measured\n");
    return 0;
  }
  BenchRoot root;
  Env env;
  g_env = &env;
  env.top = root.path() + "/drive";
  fs::create_directories(env.top);
  env.tmpfs = mount("orvik-bench", env.top.c_str(), "tmpfs", 0, "size=512m") == 0;
  if (!env.tmpfs)
    fprintf(stderr, "bench_onaccess: no tmpfs (%s): the filesystem-mark rows are left out\n", strerror(errno));
  env.tree = env.top + "/tree";
  if (!BuildDatabase(env)) return 1;
  BuildTree(env);

  benchmark::RegisterBenchmark("Off", BM_Off)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Cold/floor", BM_Floor)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Cold/floor-poll", BM_Floor)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Cold/floor-pinned", BM_Floor)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (int fsmode : {0, 2, 1}) {
    if (fsmode == 1 && !env.tmpfs) continue;
    const char* tag = fsmode == 1 ? "filesystem" : fsmode == 2 ? "mount" : "folders";
    benchmark::RegisterBenchmark((std::string("Cold/") + tag).c_str(), BM_Cold)
        ->Arg(fsmode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Warm/") + tag).c_str(), BM_Warm)
        ->Arg(fsmode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("DeniedOpen/") + tag).c_str(), BM_DeniedOpen)
        ->Arg(fsmode)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Cold/leased", BM_ColdLeased)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Warm/leased", BM_WarmLeased)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  bool service = getenv("ORVIK_BENCH_NO_SERVICE") == nullptr;
  if (service) {
    auto reg = [](const char* name, auto fn, int arg) {
      benchmark::RegisterBenchmark(name, fn)->Arg(arg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    reg("Service/Off", BM_ServiceOff, 0);
    reg("Service/Cold/txt", BM_ServicePass, 0);
    reg("Service/Warm/txt", BM_ServicePass, 0);
    reg("Service/Cold/bin", BM_ServicePass, 1);
    reg("Service/Warm/bin", BM_ServicePass, 1);
    reg("Service/DeniedOpen", BM_ServiceDenied, 0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_monitor;
  g_monitor = nullptr;
  StopService(env);
  if (env.tmpfs) umount2(env.top.c_str(), MNT_DETACH);
  return 0;
}
