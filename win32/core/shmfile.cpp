// Files of the layer in /dev/shm shared between processes, and the guard that keeps a mapping
// another user shortened from ending the process.
#include "win32/internal/shmfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "win32/errors.h"

namespace w32 {
namespace {

constexpr const char* kShmFolder = "/dev/shm";

std::mutex g_dir_mutex;
int g_dir = -1;

}  // namespace

int ShmDir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  if (g_dir >= 0) return g_dir;
  int fd = open(kShmFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  g_dir = fd;
  return fd;
}

int ShmCreatePublished(const std::string& name, mode_t mode, size_t size, const std::function<bool(int fd)>& prepare,
                       int* out) {
  *out = -1;
  int dir = ShmDir();
  if (dir < 0) return errno ? errno : EACCES;
  // Nameless until complete: nobody can open it half made, nor plant anything in its place.
  int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // Ours, just made: the mode is set on the descriptor, never through a name.
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  int e = size ? posix_fallocate(fd, 0, off_t(size)) : 0;
  if (e != 0) {
    close(fd);
    return e;
  }
  if (prepare && !prepare(fd)) {
    close(fd);
    return EIO;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    e = errno;
    close(fd);
    return e;
  }
  *out = fd;
  return 0;
}

int ShmOpenExisting(const std::string& name, bool allow_read_only, struct stat* st) {
  int dir = ShmDir();
  if (dir < 0) return -1;
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = openat(dir, name.c_str(), O_RDWR | flags);
  if (fd < 0 && errno == EACCES && allow_read_only) fd = openat(dir, name.c_str(), O_RDONLY | flags);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void ShmUnlinkIfSame(const std::string& name, int fd) {
  int dir = ShmDir();
  if (dir < 0) return;
  struct stat mine, there;
  if (fstat(fd, &mine) == 0 && fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
    unlinkat(dir, name.c_str(), 0);
}

void ShmUnlink(const std::string& name) {
  int dir = ShmDir();
  if (dir >= 0) unlinkat(dir, name.c_str(), 0);
}

DWORD ShmError(int err) {
  if (err == ENOSPC || err == EDQUOT) return ERROR_DISK_FULL;
  if (err == EFBIG) return ERROR_NOT_ENOUGH_MEMORY;
  return Win32ErrorFromErrno(err);
}

// --- the SIGBUS guard ------------------------------------------------------------------------

namespace {

constexpr int kGuards = 256;
struct Guard {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> len{0};
};
Guard g_guards[kGuards];
std::mutex g_guard_mutex;
bool g_handler_installed = false;
struct sigaction g_previous;
uintptr_t g_page = 4096;

void OnBusError(int sig, siginfo_t* info, void* context) {
  uintptr_t addr = uintptr_t(info->si_addr);
  for (Guard& g : g_guards) {
    uintptr_t base = g.base.load(std::memory_order_acquire);
    size_t len = g.len.load(std::memory_order_acquire);
    if (!len || addr < base || addr >= base + len) continue;
    // The file was cut short (or its pages could not be allocated): carry on with a private
    // zero page in place of the lost one. Whatever reads it checks what it finds.
    void* page = reinterpret_cast<void*>(addr & ~(g_page - 1));
    if (mmap(page, g_page, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED)
      return;
    break;
  }
  // Not ours: what was there before decides.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);  // the faulting access runs again and ends the process as before
}

}  // namespace

void GuardSharedMapping(void* base, size_t len) {
  if (!base || !len) return;
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  if (!g_handler_installed) {
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = uintptr_t(page);
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGBUS, &sa, &g_previous) != 0) return;
    g_handler_installed = true;
  }
  for (Guard& g : g_guards)
    if (!g.len.load(std::memory_order_relaxed)) {
      g.base.store(uintptr_t(base), std::memory_order_relaxed);
      g.len.store(len, std::memory_order_release);
      return;
    }
}

void UnguardSharedMapping(void* base) {
  std::lock_guard<std::mutex> lock(g_guard_mutex);
  for (Guard& g : g_guards)
    if (g.len.load(std::memory_order_relaxed) && g.base.load(std::memory_order_relaxed) == uintptr_t(base)) {
      g.len.store(0, std::memory_order_release);
      g.base.store(0, std::memory_order_relaxed);
    }
}

}  // namespace w32
