// Scan Now of the installed service, from the request to the scan-end record, beside one
// process reading the same files with plain open/read/close, in one run.
//
// A root laid out by orvik-setup --demo holds on C: a generated tree of 10 000 files of 1-8 KiB
// in 100 folders (about 1 % holding the EICAR string); its virus pattern is the demo set plus
// 1 000 random signatures of 16-32 bytes. Scan Now runs with "ScanAllFiles" 1 and no throttle
// ("ScanSpeed" 0); the EICAR type passes, so the tree stays as it is from run to run. Each run:
// the plain read of the tree's files (this process, one thread), then Scan Now: "Remote" = 1
// written into the real-time key, timed until the scan-event record (cgiOnScan, EVENT=4)
// appears in "HLog\". The files, the detections and the ratio of the two times are printed per
// run, with the ranges at the end (goal: Scan Now within 1.5 x of the plain read). The whole
// sequence runs twice: with real-time monitoring on, as installed, and off.
//
//   bench_scannow [--runs N] [--files N]    (defaults 5 and 10 000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "ptn.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::u16string kProduct = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";

std::string SelfDir() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

int RunTool(const std::string& root, const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), {"--root", root});
  const std::string path = SelfDir() + "/" + name;
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return INT_MIN;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return INT_MIN;
  return WIFEXITED(status) ? WEXITSTATUS(status) : INT_MIN;
}

bool SetDword(const std::u16string& key, const std::u16string& name, DWORD v) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v) == 0;
  RegCloseKey(h);
  return ok;
}

DWORD GetDword(const std::u16string& key, const std::u16string& name) {
  HKEY h = nullptr;
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
  RegQueryValueExW(h, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(h);
  return v;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += d[c >> 4], h += d[c & 15];
  return h;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The demo virus pattern with 1 000 random signatures of 16-32 bytes added.
bool WritePattern(const std::string& programFolder) {
  const std::string source = std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src";
  std::string src = Slurp(source);
  if (src.empty()) {
    std::fprintf(stderr, "no demo pattern source (%s)\n", source.c_str());
    return false;
  }
  std::mt19937 rng(12345);
  src += "\n";
  for (int i = 0; i < 1000; ++i) {
    std::string sig(16 + rng() % 17, '\0');
    for (char& ch : sig) ch = char(rng());
    src += "signature Bench_" + std::to_string(i) + " Virus " + Hex(sig) + "\n";
  }
  orvik::ptn::Pattern p;
  std::string err;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(programFolder, ec))
    if (e.path().filename().string().rfind("eng$ptn.", 0) == 0) fs::remove(e.path(), ec);
  if (!orvik::ptn::ParseSource(src, &p, &err) ||
      !orvik::ptn::WriteFile(programFolder + "/" + orvik::ptn::FileName(orvik::ptn::Family::Virus, p.number), p, &err)) {
    std::fprintf(stderr, "pattern: %s\n", err.c_str());
    return false;
  }
  return true;
}

struct Tree {
  std::vector<std::string> hosts;
  uint64_t bytes = 0;
  int infected = 0;
};

Tree MakeTree(const std::string& c, int files) {
  Tree t;
  std::mt19937 rng(777);
  std::string content;
  for (int i = 0; i < files; ++i) {
    const std::string dir = c + "/Tree/d" + std::to_string(i % 100);
    if (i < 100) fs::create_directories(dir);
    content.resize(1024 + rng() % 7169);
    for (char& ch : content) ch = char('a' + rng() % 26);
    if (i % 100 == 37) {
      content.replace(content.size() / 2, kEicar.size(), kEicar);
      ++t.infected;
    }
    const std::string host = dir + "/file" + std::to_string(i) + ".dat";
    std::ofstream(host, std::ios::binary) << content;
    t.bytes += content.size();
    t.hosts.push_back(host);
  }
  return t;
}

double PlainRead(const Tree& t) {
  std::vector<char> buf(8192 + 1);
  uint64_t got = 0;
  const auto t0 = Clock::now();
  for (const std::string& h : t.hosts) {
    int fd = ::open(h.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t k;
    while ((k = ::read(fd, buf.data(), buf.size())) > 0) got += uint64_t(k);
    ::close(fd);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (got != t.bytes) std::fprintf(stderr, "plain read: %llu of %llu bytes\n", (unsigned long long)got,
                                   (unsigned long long)t.bytes);
  return ms;
}

// Scan Now from the request to its scan-event record; -1 when the record did not come.
double ScanNow(const std::string& hlog) {
  const int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, hlog.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return -1;
  const auto t0 = Clock::now();
  if (!SetDword(kProduct + u"\\Real Time Scan Configuration", u"Remote", 1)) return -1;
  double ms = -1;
  alignas(inotify_event) char buf[4096];
  while (ms < 0 && Clock::now() - t0 < std::chrono::minutes(10)) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    const auto now = Clock::now();
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      const std::string name = e->len ? e->name : "";
      if (!name.empty() && name[0] != '~' && Slurp(hlog + "/" + name).find("cgiOnScan.exe?") != std::string::npos)
        ms = std::chrono::duration<double, std::milli>(now - t0).count();
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);
  return ms;
}

double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, files = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--files")) files = std::max(100, std::atoi(argv[i + 1]));
  }
  BenchRoot root;
  if (root.path().empty()) return 1;
  setenv("ORVIK_ROOT", root.path().c_str(), 1);
  setenv("ORVIK_TIME_SCALE", "1", 1);
  OrvikSetRoot(root.path().c_str());
  if (RunTool(root.path(), "orvik-setup", {"--demo"}) != 0) {
    std::fprintf(stderr, "orvik-setup --demo failed\n");
    return 1;
  }
  const std::string c = root.path() + "/drive_c";
  const std::string program = c + "/Program Files/Quolvex/Vantora";
  if (!WritePattern(program)) return 1;
  const Tree tree = MakeTree(c, files);
  const std::u16string realTime = kProduct + u"\\Real Time Scan Configuration";
  const std::u16string scanNow = kProduct + u"\\Scan Now Configuration";
  const std::u16string status = kProduct + u"\\Scan Status";
  SetDword(scanNow, u"ScanAllFiles", 1);
  SetDword(scanNow, u"ScanSpeed", 0);
  std::printf("Scan Now of %d files (%.1f MiB, %d holding the EICAR string), 1 000 extra signatures\n", files,
              double(tree.bytes) / 1048576.0, tree.infected);
  int rc = 0;
  // Twice: as installed (on-access monitoring on), and with real-time scanning off ("Enable" 0),
  // which shows what the scan's own opens cost through the service's on-access monitor.
  for (const bool monitor : {true, false}) {
    SetDword(realTime, u"Enable", monitor ? 1 : 0);
    if (RunTool(root.path(), "orvik-sc", {"start", "orvik"}) != 0) {
      std::fprintf(stderr, "the service did not start\n");
      rc = 1;
      break;
    }
    std::printf("real-time monitoring %s\n", monitor ? "on" : "off");
    std::printf("%4s %12s %12s %8s %8s %10s %6s\n", "run", "plain_ms", "scannow_ms", "ratio", "files", "detections",
                "load");
    std::vector<double> ratios, reads, scans;
    for (int r = 0; r < runs && rc == 0; ++r) {
      // Read once untimed: the page cache holds the tree, and the monitor (when on) has its
      // clean verdicts again, which the settings push of a Scan Now drops.
      PlainRead(tree);
      const double read = PlainRead(tree);
      const double scan = ScanNow(program + "/HLog");
      if (scan < 0) {
        std::fprintf(stderr, "run %d: no scan-end record\n", r + 1);
        rc = 1;
        break;
      }
      // The run's counts, once its thread has written them after the record.
      for (int i = 0; i < 2000 && GetDword(status, u"Running") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (int i = 0; i < 2000 && GetDword(realTime, u"Remote") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::printf("%4d %12.1f %12.1f %8.2f %8u %10u %6.2f\n", r + 1, read, scan, scan / read,
                  GetDword(status, u"FilesScanned"), GetDword(status, u"Detections"), LoadAverage());
      std::fflush(stdout);
      reads.push_back(read);
      scans.push_back(scan);
      ratios.push_back(scan / read);
    }
    if (!ratios.empty()) {
      auto range = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      };
      const auto [rl, rh] = range(reads);
      const auto [sl, sh] = range(scans);
      const auto [ql, qh] = range(ratios);
      std::printf("monitoring %s: plain read %.1f-%.1f ms, Scan Now %.1f-%.1f ms, ratio %.2f-%.2f (goal 1.5), load %.2f\n",
                  monitor ? "on" : "off", rl, rh, sl, sh, ql, qh, LoadAverage());
    }
    RunTool(root.path(), "orvik-sc", {"stop", "orvik"});
  }
  // A service that did not unmount its on-access bind mount of the drive folder.
  std::ifstream mounts("/proc/self/mounts");
  for (std::string dev, dir, rest; mounts >> dev >> dir && std::getline(mounts, rest);)
    if (dir.rfind(root.path() + "/", 0) == 0) umount2(dir.c_str(), MNT_DETACH);
  return rc;
}
