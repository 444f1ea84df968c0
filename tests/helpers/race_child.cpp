// Child program of the path race tests, the attacker's side (plain host calls, no layer):
//   race_child swap DIR OUTSIDE
//       lays out in DIR: "race" (a folder holding secret.txt = "inside" and secret.ini with
//       [s] k=inside), "race.alt" (a link to
//       the folder OUTSIDE), "race2" (a file = "inside"), "race2.alt" (a link to
//       OUTSIDE/secret.txt); creates DIR/ready, then swaps each name with its ".alt" twin
//       (renameat2 RENAME_EXCHANGE, atomic) in a loop until killed. Exit 1 when it cannot.
//   race_child holdlock FILE
//       opens FILE read-only, takes its flock and holds it until killed. Exit 1 when it cannot.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool WriteFile(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "holdlock") == 0) {
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
      perror("race_child: holdlock");
      return 1;
    }
    for (;;) pause();
  }
  if (argc != 4 || strcmp(argv[1], "swap") != 0) {
    fprintf(stderr, "usage: race_child swap DIR OUTSIDE\n");
    return 64;
  }
  std::string dir = argv[2], outside = argv[3];
  if ((mkdir((dir + "/race").c_str(), 0755) != 0 && errno != EEXIST) ||
      !WriteFile(dir + "/race/secret.txt", "inside") || !WriteFile(dir + "/race/secret.ini", "[s]\r\nk=inside\r\n") ||
      symlink(outside.c_str(), (dir + "/race.alt").c_str()) != 0 || !WriteFile(dir + "/race2", "inside") ||
      symlink((outside + "/secret.txt").c_str(), (dir + "/race2.alt").c_str()) != 0 ||
      !WriteFile(dir + "/ready", "")) {
    perror("race_child: layout");
    return 1;
  }
  int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    perror("race_child: open");
    return 1;
  }
  for (;;) {
    if (renameat2(d, "race", d, "race.alt", RENAME_EXCHANGE) != 0 ||
        renameat2(d, "race2", d, "race2.alt", RENAME_EXCHANGE) != 0) {
      perror("race_child: exchange");
      return 1;
    }
  }
}
