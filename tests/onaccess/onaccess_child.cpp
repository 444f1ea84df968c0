// Child program of the monitor's crash test: monitors the folder given as argument with a
// scanner that never answers, writes "<folder>/../child.ready" once the marks are in place, and
// waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fake_scanner.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  orvik::onaccess::test::FakeScanner scanner;
  scanner.Block();
  orvik::onaccess::Monitor monitor;
  orvik::onaccess::Options opt;
  opt.folders = {argv[1]};
  opt.verdict_bound = std::chrono::milliseconds(600000);
  if (!monitor.Start(opt, &scanner)) return 3;
  std::string ready = std::string(argv[1]) + "/../child.ready";
  int fd = open(ready.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  for (;;) pause();
}
