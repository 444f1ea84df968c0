// Cost of the deny-write guard (outbreak prevention) to the other processes' opens. A child
// process holds the guard (a folder denied, a name rule "*.inf" over a second tree); this
// process is "another process" to it and opens files, one open and close per iteration:
//   Open/Unguarded           a file in a folder no rule covers (the reference, same run)
//   Open/NameRootOtherName   a file under the name rule's tree whose name is not listed
//                            (asked about: the path is read and the name compared)
//   Open/DeniedFolderRead    a file in the denied folder opened for reading (also the
//                            opener's call is read from /proc to tell it from a write)
//   Open/DeniedFolderWrite   the same file opened for writing: refused (counter refused/iter)
// Needs root (fanotify permission events); without it the program says so and exits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "onaccess/deny_write.h"

namespace fs = std::filesystem;

namespace {

std::string g_base;
pid_t g_holder = -1;

void Open(benchmark::State& state, const std::string& path, int flags) {
  uint64_t refused = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), flags);
    if (fd < 0) ++refused;
    else close(fd);
  }
  state.counters["refused_per_iter"] = benchmark::Counter(double(refused) / double(state.iterations()));
}

void Unguarded(benchmark::State& s) { Open(s, g_base + "/plain/f.txt", O_RDONLY); }
void NameRootOtherName(benchmark::State& s) { Open(s, g_base + "/root/sub/f.txt", O_RDONLY); }
void DeniedFolderRead(benchmark::State& s) { Open(s, g_base + "/denied/f.txt", O_RDONLY); }
void DeniedFolderWrite(benchmark::State& s) { Open(s, g_base + "/denied/f.txt", O_WRONLY); }

}  // namespace

int main(int argc, char** argv) {
  int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (probe < 0) {
    std::fprintf(stderr, "bench_denywrite: fanotify permission events unavailable (need root): nothing measured\n");
    return 0;
  }
  close(probe);
  char tmpl[] = "/tmp/orvik-bench-denywrite-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_base = tmpl;
  for (const char* d : {"plain", "root/sub", "denied"}) fs::create_directories(g_base + "/" + d);
  for (const char* f : {"plain/f.txt", "root/sub/f.txt", "denied/f.txt"}) std::ofstream(g_base + "/" + f) << "data";
  const std::string ready = g_base + "/ready";
  g_holder = fork();
  if (g_holder == 0) {
    orvik::onaccess::DenyWriteGuard guard;
    orvik::onaccess::DenyWriteRules rules;
    rules.folders = {g_base + "/denied"};
    rules.name_roots = {g_base + "/root"};
    rules.name_denied = [](const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".inf"; };
    if (!guard.Apply(rules)) _exit(3);
    std::ofstream(ready) << "1";
    for (;;) pause();
  }
  for (int i = 0; i < 30000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!fs::exists(ready)) {
    std::fprintf(stderr, "bench_denywrite: the guard did not start\n");
    kill(g_holder, SIGKILL);
    waitpid(g_holder, nullptr, 0);
    fs::remove_all(g_base);
    return 1;
  }
  benchmark::RegisterBenchmark("Open/Unguarded", Unguarded);
  benchmark::RegisterBenchmark("Open/NameRootOtherName", NameRootOtherName);
  benchmark::RegisterBenchmark("Open/DeniedFolderRead", DeniedFolderRead);
  benchmark::RegisterBenchmark("Open/DeniedFolderWrite", DeniedFolderWrite);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_holder, SIGKILL);
  waitpid(g_holder, nullptr, 0);
  fs::remove_all(g_base);
  return 0;
}
