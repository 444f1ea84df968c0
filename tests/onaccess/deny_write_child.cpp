// Child program of the deny-write guard's crash test: refuses writes below the folder given as
// argument, writes "<folder>/../deny.ready" once the marks are in place (its own write), and
// waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "onaccess/deny_write.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  orvik::onaccess::DenyWriteGuard guard;
  orvik::onaccess::DenyWriteRules rules;
  rules.folders = {argv[1]};
  if (!guard.Apply(rules)) return 3;
  std::string ready = std::string(argv[1]) + "/../deny.ready";
  int fd = open(ready.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  for (;;) pause();
}
