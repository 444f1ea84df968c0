// What another local user can do to a root's registry files, run as that user (the tests start
// it as `nobody` through setpriv) against a root-side writer.
//   registry_attack_child probe PAGE HOLD_MS
//       tries to open PAGE for writing, to cut it and to map it writable; takes the file lock
//       of a read-only descriptor and holds it for HOLD_MS real milliseconds. The exit code
//       has a bit for each attempt that succeeded (1 open for writing, 2 cut, 4 writable map);
//       0 when every one was refused.
//   registry_attack_child plant KIND PATH TARGET HOLD_MS
//       puts an entry of this user at PATH (whatever was there goes first) and holds it for
//       HOLD_MS real milliseconds: KIND link (a symbolic link to TARGET), file (a page-sized
//       file of garbage, mode 0666, with its file lock held), empty (an empty file, mode 0666)
//       or fifo. Exit 0; 20 + errno when the entry could not be made.
//   registry_attack_child shmlock FILE START LEN HOLD_MS
//       opens FILE read-only, takes a read lock (a record lock, as SQLite's are) on bytes
//       [START, START + LEN) and holds it for HOLD_MS real milliseconds. Exit 0; 20 + errno when
//       the file could not be opened or locked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Hold(long ms) { usleep(useconds_t(ms) * 1000); }

int Probe(const char* page, long hold_ms) {
  int bits = 0;
  int fd = open(page, O_RDWR | O_NOFOLLOW);
  if (fd >= 0) {
    bits |= 1;
    close(fd);
  }
  if (truncate(page, 0) == 0) bits |= 2;
  fd = open(page, O_RDONLY | O_NOFOLLOW);
  if (fd >= 0) {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      bits |= 4;
      munmap(p, 4096);
    }
    // A lock on a read-only descriptor is always possible: it must not matter to anyone.
    flock(fd, LOCK_EX);
    Hold(hold_ms);
    close(fd);
  }
  std::fprintf(stderr, "probe: %s%s%s\n", bits & 1 ? "opened for writing " : "", bits & 2 ? "cut " : "",
               bits & 4 ? "mapped writable" : "");
  return bits;
}

int Plant(const std::string& kind, const char* path, const char* target, long hold_ms) {
  unlink(path);
  int fd = -1;
  if (kind == "link") {
    if (symlink(target, path) != 0) return 20 + errno;
  } else if (kind == "fifo") {
    if (mkfifo(path, 0666) != 0) return 20 + errno;
    chmod(path, 0666);
  } else if (kind == "file" || kind == "empty") {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 20 + errno;
    fchmod(fd, 0666);
    if (kind == "file") {
      char junk[4096];
      std::memset(junk, 0xA5, sizeof junk);
      if (write(fd, junk, sizeof junk) != ssize_t(sizeof junk)) return 20 + errno;
      flock(fd, LOCK_EX);
    }
  } else {
    return 64;
  }
  Hold(hold_ms);
  if (fd >= 0) close(fd);
  return 0;
}

int ShmLock(const char* file, long start, long len, long hold_ms) {
  int fd = open(file, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return 20 + errno;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_SETLK, &fl) != 0) return 20 + errno;
  Hold(hold_ms);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "probe") == 0) return Probe(argv[2], std::atol(argv[3]));
  if (argc >= 6 && std::strcmp(argv[1], "plant") == 0) return Plant(argv[2], argv[3], argv[4], std::atol(argv[5]));
  if (argc >= 6 && std::strcmp(argv[1], "shmlock") == 0)
    return ShmLock(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  return 64;
}
