#include "orvik_test.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "win32/clock.h"
#include "win32/internal/arena.h"
#include "win32/internal/root.h"

extern char** environ;

namespace orvik::test {
namespace {

std::string* g_root = nullptr;

void RemoveRoot() {
  if (!g_root) return;
  std::error_code ec;
  for (const std::string& arena : w32::ArenaPaths()) std::filesystem::remove(arena, ec);
  if (!std::getenv("ORVIK_KEEP_TEST_ROOT")) std::filesystem::remove_all(*g_root, ec);
}

}  // namespace

const std::string& TestRoot() {
  if (!g_root) {
    char tmpl[] = "/tmp/orvik-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    g_root = new std::string(made ? made : "/tmp/orvik-test-fallback");
    OrvikSetRoot(g_root->c_str());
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
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

void OrvikTest::SetUp() { TestRoot(); }

}  // namespace orvik::test
