// VtaPIPC.dll: handles, command objects, the listening sockets and the sends (see vipc.h).
#include "vipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/internal/root.h"

namespace {

constexpr uint32_t kWireMagic = 0x43504956;     // "VIPC"
constexpr uint32_t kCommandMagic = 0x444D4356;  // "VCMD"
constexpr int kIoTimeoutMs = 5000;              // a peer that stalls is given up after this

struct WireHeader {
  uint32_t magic;
  uint32_t type;
  uint32_t id;
  uint32_t length;
};

// The caller's 64-byte command object.
struct Command {
  uint32_t magic;
  uint32_t type;
  uint32_t id;
  uint32_t size;
  uint32_t handle;
  uint32_t copied;
  uint8_t* data;
};
static_assert(sizeof(Command) <= kVipcCommandSize);

struct Handle {
  VIPC_RECEIVE_CALLBACK callback = nullptr;
  std::string channel;
  int receiver = 0;
  int listen_fd = -1;
  int wake_fd = -1;
  std::string path;
  ino_t inode = 0;
  std::thread thread;
};

std::mutex g_lock;
std::map<DWORD, std::shared_ptr<Handle>>* g_handles = new std::map<DWORD, std::shared_ptr<Handle>>;
DWORD g_next = 0x100;

std::shared_ptr<Handle> Find(DWORD handle) {
  std::lock_guard lock(g_lock);
  auto it = g_handles->find(handle);
  return it == g_handles->end() ? nullptr : it->second;
}

bool ValidChannel(const char* channel) {
  if (!channel || !*channel || std::strlen(channel) > 32) return false;
  for (const char* p = channel; *p; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
      return false;
  return true;
}

bool TrustedUid(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The folder of the sockets: created when missing; refused when it is a link, not a folder,
// owned by an untrusted user, or writable by others.
bool SocketFolder(std::string* folder) {
  std::string dir = w32::RuntimeDir() + "/ipc";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedUid(st.st_uid) || (st.st_mode & 022)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *folder = dir;
  return true;
}

bool Address(const std::string& channel, int receiver, sockaddr_un* a, socklen_t* len, std::string* path) {
  std::string dir;
  if (!SocketFolder(&dir)) return false;
  *path = dir + "/" + channel + "." + std::to_string(receiver);
  if (path->size() >= sizeof a->sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path->c_str(), path->size() + 1);
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + path->size() + 1);
  return true;
}

bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p = {fd, events, 0};
  int r;
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

bool PeerUid(int fd, uid_t* uid, pid_t* pid) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  *pid = cred.pid;
  return true;
}

// One connection: header and data in one packet, the callback's answer back.
void ServeOne(Handle* h, int fd) {
  uid_t uid;
  pid_t pid;
  if (!PeerUid(fd, &uid, &pid) || !TrustedUid(uid)) return;  // not a user this receiver talks to
  if (!WaitFd(fd, POLLIN, kIoTimeoutMs)) return;
  std::vector<uint8_t> packet(sizeof(WireHeader) + kVipcMaxData);
  ssize_t n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < ssize_t(sizeof(WireHeader)) || size_t(n) > packet.size()) return;
  WireHeader w;
  std::memcpy(&w, packet.data(), sizeof w);
  if (w.magic != kWireMagic || w.length != size_t(n) - sizeof w) return;
  VipcReceivedRecord record = {};
  record.dwCmdType = w.type;
  record.dwSenderPid = uint32_t(pid);
  record.dwSenderUid = uint32_t(uid);
  record.dwCmdId = w.id;
  record.dwDataLength = w.length;
  record.pData = w.length ? packet.data() + sizeof w : nullptr;
  int32_t answer = h->callback(&record);
  send(fd, &answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ReceiveThread(Handle* h) {
  for (;;) {
    pollfd fds[2] = {{h->listen_fd, POLLIN, 0}, {h->wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(h->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeOne(h, fd);
        close(fd);
      }
    }
  }
}

// Takes the socket file for a new listener: a stale socket of our own is removed; a live one,
// anything that is not a socket, or a file of another user is left alone and refused.
bool ClaimPath(const std::string& path, const sockaddr_un& a, socklen_t len) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&a), len) == 0;
  close(probe);
  if (live) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

void StopReceiving(Handle* h) {
  if (h->listen_fd < 0) return;
  uint64_t one = 1;
  if (write(h->wake_fd, &one, sizeof one) < 0) {
  }
  if (h->thread.joinable()) h->thread.join();
  // Remove the socket file only while it is still the one this handle made.
  struct stat st;
  if (lstat(h->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == h->inode) unlink(h->path.c_str());
  close(h->listen_fd);
  close(h->wake_fd);
  h->listen_fd = h->wake_fd = -1;
  h->receiver = 0;
}

Command* AsCommand(void* command) {
  auto* c = static_cast<Command*>(command);
  return c && c->magic == kCommandMagic ? c : nullptr;
}

}  // namespace

DWORD VIPC_Init(VIPC_RECEIVE_CALLBACK callback, int, const char* channel) {
  if (!ValidChannel(channel)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto h = std::make_shared<Handle>();
  h->callback = callback;
  h->channel = channel;
  std::lock_guard lock(g_lock);
  DWORD id = g_next++;
  (*g_handles)[id] = h;
  return id;
}

void VIPC_ReceiveStart(int receiver, DWORD handle) {
  auto h = Find(handle);
  if (!h || !h->callback || receiver < 1 || receiver > 31 || h->listen_fd >= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  sockaddr_un a;
  socklen_t len;
  std::string path;
  if (!Address(h->channel, receiver, &a, &len, &path) || !ClaimPath(path, a, len)) return;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int wake = eventfd(0, EFD_CLOEXEC);
  struct stat st;
  // Only the owner may connect: senders are root or this user (checked again per connection).
  const mode_t old = umask(077);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  umask(old);
  if (wake < 0 || !bound || listen(fd, 64) != 0 || lstat(path.c_str(), &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
    return;
  }
  h->listen_fd = fd;
  h->wake_fd = wake;
  h->path = path;
  h->inode = st.st_ino;
  h->receiver = receiver;
  h->thread = std::thread(ReceiveThread, h.get());
}

void VIPC_ReceiveStop(DWORD handle) {
  if (auto h = Find(handle)) StopReceiving(h.get());
}

void VIPC_DeInit(DWORD* handle) {
  if (!handle) return;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(g_lock);
    auto it = g_handles->find(*handle);
    if (it != g_handles->end()) {
      h = it->second;
      g_handles->erase(it);
    }
  }
  if (h) StopReceiving(h.get());
  *handle = 0;
}

void VIPC_CreateCommand(void* command, DWORD type, DWORD id, DWORD dataSize, DWORD handle) {
  if (!command) return;
  auto* c = static_cast<Command*>(command);
  std::memset(command, 0, kVipcCommandSize);
  if (dataSize > kVipcMaxData) return;  // left unmade: later calls refuse it
  c->magic = kCommandMagic;
  c->type = type;
  c->id = id;
  c->size = dataSize;
  c->handle = handle;
  c->data = dataSize ? new (std::nothrow) uint8_t[dataSize]() : nullptr;
  if (dataSize && !c->data) c->magic = 0;
}

DWORD VIPC_CmdDataCopy(void* command, const void* data, DWORD handle) {
  Command* c = AsCommand(command);
  if (!c) return VIPC_ERR_COMMAND;
  if (!Find(handle)) return VIPC_ERR_HANDLE;
  if (c->size && !data) return VIPC_ERR_ARGUMENT;
  if (c->size) std::memcpy(c->data, data, c->size);
  c->copied = 1;
  return VIPC_OK;
}

DWORD VIPC_SendData(void* command, int receiver, DWORD handle) {
  Command* c = AsCommand(command);
  if (!c) return VIPC_ERR_COMMAND;
  auto h = Find(handle);
  if (!h) return VIPC_ERR_HANDLE;
  if (receiver < 1 || receiver > 31) return VIPC_ERR_ARGUMENT;
  sockaddr_un a;
  socklen_t len;
  std::string path;
  if (!Address(h->channel, receiver, &a, &len, &path)) return VIPC_ERR_NO_RECEIVER;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return VIPC_ERR_NO_RECEIVER;
  if (!TrustedUid(st.st_uid)) return VIPC_ERR_PEER;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return VIPC_ERR_SEND;
  auto done = [fd](DWORD r) {
    close(fd);
    return r;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return done(VIPC_ERR_NO_RECEIVER);
  uid_t uid;
  pid_t pid;
  if (!PeerUid(fd, &uid, &pid) || !TrustedUid(uid)) return done(VIPC_ERR_PEER);
  std::vector<uint8_t> packet(sizeof(WireHeader) + c->size);
  WireHeader w = {kWireMagic, c->type, c->id, c->size};
  std::memcpy(packet.data(), &w, sizeof w);
  if (c->size) std::memcpy(packet.data() + sizeof w, c->data, c->size);
  if (!WaitFd(fd, POLLOUT, kIoTimeoutMs) || send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != ssize_t(packet.size()))
    return done(VIPC_ERR_SEND);
  int32_t answer = 0;
  if (!WaitFd(fd, POLLIN, kIoTimeoutMs) || recv(fd, &answer, sizeof answer, MSG_DONTWAIT) != ssize_t(sizeof answer))
    return done(VIPC_ERR_SEND);
  return done(VIPC_OK);
}

void VIPC_FreeCommand(void* command, DWORD) {
  Command* c = AsCommand(command);
  if (!c) return;
  delete[] c->data;
  std::memset(command, 0, kVipcCommandSize);
}
