// Test support: a program of the build run as a child process with its standard output in a
// file of the test root, read back line by line; and a wait for a condition, bounded in real
// time (generous, so that a loaded machine does not fail it).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"

extern char** environ;

namespace orvik::test {

inline bool WaitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// name: a program of the build folder, or a path. args follow it; prefix comes before it (a
// program that runs it, such as setpriv).
struct ChildProgram {
  pid_t pid = -1;
  std::string out;
  explicit ChildProgram(const std::string& name, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& prefix = {}) {
    static std::atomic<int> counter{0};
    out = TestRoot() + "/" + name.substr(name.rfind('/') + 1) + "." + std::to_string(getpid()) + "." +
          std::to_string(++counter) + ".out";
    std::vector<std::string> all = prefix;
    all.push_back(name.find('/') == std::string::npos ? BuildOut() + "/" + name : name);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProgram() { Stop(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  std::vector<std::string> Lines() const {
    std::ifstream f(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  bool HasLine(const std::string& prefix) const {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Waits (bounded) until a line begins with prefix.
  bool WaitLine(const std::string& prefix, int seconds = 30) const {
    return WaitFor([&] { return HasLine(prefix); }, seconds);
  }
  // SIGTERM and the exit code (-1 after a signal).
  int Stop() {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    return Wait();
  }
  // The exit code once the child ends on its own (-1 after a signal).
  int Wait() {
    if (pid <= 0) return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Whether the child has ended within the bound (and is reaped then); code gets its exit code.
  bool Ended(int seconds, int* code = nullptr) {
    if (pid <= 0) return true;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) return false;
    pid = -1;
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
};

}  // namespace orvik::test
