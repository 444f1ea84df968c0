/*
 * Gives a test program its temporary folders and runs other built programs as child processes. The
 * root and the staging folder are created on first request, held in two process-wide pointers and
 * deleted by exit handlers. SpawnChild sets up the root before it starts anything, so the child
 * inherits the finished environment. The pid then goes to WaitChild, and after a time-out to
 * KillChild, which ends and reaps the child.
 */
#include "orvik_test.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "win32/clock.h"
#include "win32/internal/arena.h"
#include "win32/internal/root.h"

extern char** environ;

namespace orvik::test {
namespace {

// The strings are never freed, so the exit handlers can read them whatever the order in which
// static objects are destroyed.
std::string* g_root = nullptr;
std::string* g_stage = nullptr;

void RemoveRoot() {
  if (!g_root) return;
  std::error_code ec;
  for (const std::string& arena : w32::ArenaPaths()) std::filesystem::remove(arena, ec);
  // Any value of ORVIK_KEEP_TEST_ROOT, even an empty one, keeps the root, but the arena files
  // above are removed regardless.
  if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) std::filesystem::remove_all(*g_root, ec);
}

void RemoveStage() {
  std::error_code ec;
  if (g_stage) std::filesystem::remove_all(*g_stage, ec);
}

// Copies `from` to `to` with `mode` (set exactly, whatever the umask).
bool CopyWithMode(const std::filesystem::path& from, const std::filesystem::path& to, std::filesystem::perms mode) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::filesystem::permissions(to, mode, std::filesystem::perm_options::replace, ec);
  return !ec;
}

}  // namespace

std::string StagedProgram(const std::string& program) {
  namespace fs = std::filesystem;
  using fs::perms;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (!g_stage) {
    char tmpl[] = "/tmp/orvik-stage-XXXXXX";
    if (!mkdtemp(tmpl)) return std::string();
    g_stage = new std::string(tmpl);
    std::atexit(RemoveStage);
    // mkdtemp makes the folder with mode 0700, which would keep other users out.
    if (chmod(g_stage->c_str(), 0755) != 0) return std::string();
    // The libraries the programs find beside themselves ($ORIGIN in their run path).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(BuildOut(), ec)) {
      std::string n = e.path().filename().string();
      // Takes names such as libx.so and libx.so.1; a bare .so is too short.
      if (e.is_regular_file() && (n.size() > 3 && (n.compare(n.size() - 3, 3, ".so") == 0 || n.find(".so.") != std::string::npos)))
        if (!CopyWithMode(e.path(), fs::path(*g_stage) / n, perms::owner_all | perms::group_read | perms::group_exec |
                                                                 perms::others_read | perms::others_exec))
          return std::string();
    }
  }
  fs::path to = fs::path(*g_stage) / program;
  std::error_code ec;
  if (!fs::exists(to, ec) &&
      !CopyWithMode(fs::path(BuildOut()) / program, to,
                    perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec))
    return std::string();
  return to.string();
}

const std::string& TestRoot() {
  if (!g_root) {
    char tmpl[] = "/tmp/orvik-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    g_root = new std::string(made ? made : "/tmp/orvik-test-fallback");
    OrvikSetRoot(g_root->c_str());
    // A scale already in the environment wins. Otherwise setenv hands 0.01 to child programs and
    // the call sets it in this process.
    if (!std::getenv("ORVIK_TIME_SCALE")) {
      setenv("ORVIK_TIME_SCALE", "0.01", 1);
      OrvikSetTimeScale(0.01);
    }
    std::atexit(RemoveRoot);
  }
  return *g_root;
}

std::string BuildOut() {
  if (const char* env = std::getenv("ORVIK_BUILD_OUT"); env && *env) return env;
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

int SpawnChild(const std::string& program, const std::vector<std::string>& args) {
  TestRoot();
  std::string path = program.find('/') == std::string::npos ? BuildOut() + "/" + program : program;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Polls every 2 ms instead of blocking, so that the deadline can be kept. Exit code 3 returns 3,
// and death by SIGKILL returns -9. After a time-out the child has not been reaped.
int WaitChild(int pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return INT_MIN;
    }
    if (r < 0) return INT_MIN;
    if (std::chrono::steady_clock::now() > deadline) return INT_MIN;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void KillChild(int pid) {
  // SpawnChild returns -1 on failure, and kill with -1 would signal every process this user may
  // signal.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

void OrvikTest::SetUp() { TestRoot(); }

}  // namespace orvik::test
