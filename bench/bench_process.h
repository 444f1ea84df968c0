// Helpers of the benchmarks that drive the installed programs: the build's output folder (where
// this benchmark lies), running a program to its end, and a file's size.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// The folder of this program (the build's out/ folder, beside the installed programs).
inline std::string BuildOut() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? size_t(n) : 0);
  return path.substr(0, path.rfind('/'));
}

// Runs args[0] with the arguments and waits for it: its exit code, INT_MIN when it could not
// run or did not exit.
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return INT_MIN;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : INT_MIN;
}

// 0 when the file is not there.
inline size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : size_t(n);
}

}  // namespace bench
