// The control-socket exchange between a controller and the process that runs a service: one
// request, one reply, over a Unix stream socket in the root's runtime folder.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "scm_internal.h"
#include "win32/clock.h"

namespace w32::scm {
namespace {

// Virtual time-outs become real ones, but never shorter than a few seconds of real time: a
// sped-up clock must not make an answer that is merely slow look lost.
int RealTimeoutMs(DWORD virtual_ms) {
  // Dividing by 1000000 turns nanoseconds into milliseconds. A result of 1200 is raised to 5000,
  // and the cap of 600000, ten minutes, is applied while the value is still 64 bits wide, so the
  // cast to int cannot overflow.
  uint64_t ms = RealNsForVirtualMs(virtual_ms) / 1000000;
  if (ms < 5000) ms = 5000;
  if (ms > 600000) ms = 600000;
  return int(ms);
}

// The terminating zero must fit too, so a path as long as sun_path is refused. Cutting it short
// would name a different socket.
bool FillAddr(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool WaitFd(int fd, short events, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is worked out again on each pass, so a signal that interrupts poll does
    // not restart the wait. It is held at zero because poll takes a negative time-out as no limit.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The time-out covers each wait for more bytes, not the whole record.
bool ReadFull(int fd, void* buf, size_t n, int timeout_ms) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (!WaitFd(fd, POLLIN, timeout_ms)) return false;
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the record was complete, which fails like an error.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE failure here; otherwise SIGPIPE could end the
    // process.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

// The error tells how far the exchange got: ERROR_SERVICE_NOT_ACTIVE if connecting or sending
// failed, ERROR_SERVICE_REQUEST_TIMEOUT if the request was sent but no valid reply came, in which
// case the handler may still have run. Zero means only that a reply arrived; the service's own
// result is in reply->error.
DWORD Exchange(const std::string& socket_path, const CtlRequest& req, CtlReply* reply, DWORD timeout_ms) {
  sockaddr_un addr;
  if (socket_path.empty() || !FillAddr(socket_path, &addr)) return ERROR_SERVICE_NOT_ACTIVE;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  DWORD result = 0;
  if (!WriteFull(fd, &req, sizeof req)) {
    result = ERROR_SERVICE_NOT_ACTIVE;
  } else if (!ReadFull(fd, reply, sizeof *reply, RealTimeoutMs(timeout_ms)) || reply->magic != kProtoMagic) {
    result = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  close(fd);
  return result;
}

int Listen(const std::string& socket_path, DWORD* error) {
  sockaddr_un addr;
  if (!FillAddr(socket_path, &addr)) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return -1;
  }
  // bind fails if the path already exists, even when no process listens on it any longer.
  unlink(socket_path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    *error = Win32ErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  chmod(socket_path.c_str(), 0600);
  return fd;
}

// The dispatcher serves one connection at a time, so the five-second wait keeps a silent client
// from holding it up indefinitely.
bool ReadRequest(int fd, CtlRequest* req) {
  if (!ReadFull(fd, req, sizeof *req, 5000)) return false;
  req->name[256] = 0;
  return req->magic == kProtoMagic;
}

// A failed send is ignored: by then the request has been dealt with, and the caller closes the
// descriptor either way.
void WriteReply(int fd, const CtlReply& reply) { WriteFull(fd, &reply, sizeof reply); }

}  // namespace w32::scm
