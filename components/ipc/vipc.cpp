// VtaPIPC.dll: handles, command objects, the listening sockets and the sends (see vipc.h).
#include "vipc.h"

#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
constexpr int kUserIoTimeoutMs = 2000;          // ... a receiver of another user, after this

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
  int folder_fd = -1;  // O_PATH descriptor of the folder that holds the socket
  std::string name;    // the socket's name in it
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

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The socket folders of the root (see vipc.h): "ipc" and "ipc/users", opened without following
// links. The owner of "ipc" (root or the root's own user) makes both, with their modes set on
// the folders themselves (the process's umask is left alone). Refused: a link or non-folder,
// an "ipc" of an untrusted user or writable by others, a "users" of another owner or without the
// sticky bit.
struct Folders {
  Fd ipc, users;
  uid_t owner = 0;
};

bool OpenFolders(Folders* f) {
  const std::string dir = w32::RuntimeDir() + "/ipc";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  Fd ipc(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (ipc.fd < 0 || fstat(ipc.fd, &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedUid(st.st_uid)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const bool own = st.st_uid == geteuid();
  if (own && (st.st_mode & 07777) != 0755 && fchmod(ipc.fd, 0755) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!own && (st.st_mode & 022)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (own && mkdirat(ipc.fd, "users", 01777) != 0 && errno != EEXIST) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  Fd users(openat(ipc.fd, "users", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat us;
  if (users.fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  if (fstat(users.fd, &us) != 0 || !S_ISDIR(us.st_mode) || us.st_uid != st.st_uid) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (own && (us.st_mode & 07777) != 01777 && fchmod(users.fd, 01777) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!own && !(us.st_mode & S_ISVTX)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  f->ipc = std::move(ipc);
  f->users = std::move(users);
  f->owner = st.st_uid;
  return true;
}

// The address of a name in a folder held open: through the descriptor, so the folder is the
// one checked and the address stays short whatever the root's path.
bool AddressIn(int folder, const std::string& name, sockaddr_un* a, socklen_t* len) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  if (path.size() >= sizeof a->sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool PeerUid(int fd, uid_t* uid, pid_t* pid) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  *pid = cred.pid;
  return true;
}

// A connection that has sent its command: header and data in one packet, the callback's
// answer back.
void ServeOne(Handle* h, int fd, uid_t uid, pid_t pid) {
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

// The receive thread serves every connected peer at once: a connection waits (up to
// kIoTimeoutMs) for its command beside the others, so an idle or slow peer delays nobody; the
// callback still runs for one command at a time. A peer of an untrusted user is closed at
// once; at most kMaxPeers trusted ones wait, the oldest giving way to a new one.
constexpr size_t kMaxPeers = 64;

void ReceiveThread(Handle* h) {
  struct Peer {
    int fd;
    uid_t uid;
    pid_t pid;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Peer> peers;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!peers.empty() && peers.front().deadline <= now) {  // deadlines grow with the queue
      close(peers.front().fd);
      peers.pop_front();
    }
    int timeout = -1;
    if (!peers.empty())
      timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(peers.front().deadline - now).count()) + 1;
    std::vector<pollfd> fds = {{h->listen_fd, POLLIN, 0}, {h->wake_fd, POLLIN, 0}};
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    // Commands of the waiting peers, in the order they connected.
    std::deque<Peer> waiting;
    for (size_t i = 0; i < peers.size(); ++i) {
      const short r = fds[2 + i].revents;
      if (r & POLLIN) {
        ServeOne(h, peers[i].fd, peers[i].uid, peers[i].pid);
        close(peers[i].fd);
      } else if (r & (POLLHUP | POLLERR | POLLNVAL)) {
        close(peers[i].fd);
      } else {
        waiting.push_back(peers[i]);
      }
    }
    peers.swap(waiting);
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int fd = accept4(h->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        uid_t uid;
        pid_t pid;
        if (!PeerUid(fd, &uid, &pid) || !TrustedUid(uid)) {  // not a user this receiver talks to
          close(fd);
          continue;
        }
        if (peers.size() >= kMaxPeers) {
          close(peers.front().fd);
          peers.pop_front();
        }
        peers.push_back({fd, uid, pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs)});
      }
    }
  }
  for (const Peer& p : peers) close(p.fd);
}

// Whether a socket in a folder has a live listener.
bool Live(int folder, const std::string& name) {
  sockaddr_un a;
  socklen_t len;
  if (!AddressIn(folder, name, &a, &len)) return false;
  Fd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.fd < 0) return false;
  return connect(probe.fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 || errno == EAGAIN;
}

// Takes the socket name for a new listener in the root's own folder: a stale socket of our own
// is removed; a live one, anything that is not a socket, or a file of another user is left
// alone and refused.
bool ClaimName(int folder, const std::string& name) {
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (Live(folder, name)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Entries of the users' folder one look-up reads at most.
constexpr size_t kMaxUserEntries = 4096;

// The names in the users' folder of a channel's receiver: "<channel>.<receiver>.<uid>.<tag>".
struct UserSocket {
  std::string name;
  uid_t uid;
};
std::vector<UserSocket> UserSockets(int users, const std::string& channel, int receiver) {
  std::vector<UserSocket> out;
  int fd = openat(users, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return out;
  }
  const std::string prefix = channel + "." + std::to_string(receiver) + ".";
  size_t read = 0;
  while (dirent* e = readdir(d)) {
    if (++read > kMaxUserEntries) break;  // a folder filled by someone costs a send no more
    const std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    const char* p = n.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(p, &end, 10);
    if (errno || end == p || *end != '.' || uid > 0xFFFFFFFEul) continue;
    out.push_back({n, uid_t(uid)});
  }
  closedir(d);
  return out;
}

// Takes a name for a new listener of another user in the users' folder: refused while one of
// ours is live for this receiver; stale ones of ours are removed. The name ends in a random
// tag, so nobody can take it first (and the sticky folder lets nobody else remove it).
bool ClaimUserName(int users, const std::string& channel, int receiver, std::string* name) {
  for (const UserSocket& u : UserSockets(users, channel, receiver)) {
    struct stat st;
    if (u.uid != geteuid() || fstatat(users, u.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != geteuid() || !S_ISSOCK(st.st_mode))
      continue;
    if (Live(users, u.name)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    unlinkat(users, u.name.c_str(), 0);
  }
  uint64_t tag = 0;
  if (getrandom(&tag, sizeof tag, 0) != ssize_t(sizeof tag)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(tag));
  *name = channel + "." + std::to_string(receiver) + "." + std::to_string(geteuid()) + "." + hex;
  return true;
}

void StopReceiving(Handle* h) {
  if (h->listen_fd < 0) return;
  uint64_t one = 1;
  if (write(h->wake_fd, &one, sizeof one) < 0) {
  }
  if (h->thread.joinable()) h->thread.join();
  // Remove the socket file only while it is still the one this handle made.
  struct stat st;
  if (fstatat(h->folder_fd, h->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
      st.st_ino == h->inode)
    unlinkat(h->folder_fd, h->name.c_str(), 0);
  close(h->listen_fd);
  close(h->wake_fd);
  close(h->folder_fd);
  h->listen_fd = h->wake_fd = h->folder_fd = -1;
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
  // The root's own user (or root) lays out the folders here already, so that the receivers of
  // other users find them before this process first sends or listens.
  {
    Folders f;
    const DWORD saved = GetLastError();
    OpenFolders(&f);
    SetLastError(saved);
  }
  auto h = std::make_shared<Handle>();
  h->callback = callback;
  h->channel = channel;
  std::lock_guard lock(g_lock);
  DWORD id = g_next++;
  (*g_handles)[id] = h;
  return id;
}

namespace {
void ReceiveStart(int receiver, DWORD handle) {
  auto h = Find(handle);
  if (!h || !h->callback || receiver < 1 || receiver > 31 || h->listen_fd >= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  Folders f;
  if (!OpenFolders(&f)) return;
  // The root's own user (and root) listen in "ipc"; any other user in "ipc/users".
  const bool own = geteuid() == 0 || geteuid() == f.owner;
  int folder = own ? f.ipc.fd : f.users.fd;
  std::string name;
  if (own) {
    name = h->channel + "." + std::to_string(receiver);
    if (!ClaimName(folder, name)) return;
  } else if (!ClaimUserName(folder, h->channel, receiver, &name)) {
    return;
  }
  sockaddr_un a;
  socklen_t len;
  if (!AddressIn(folder, name, &a, &len)) return;
  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Fd wake(eventfd(0, EFD_CLOEXEC));
  // Only the owner may connect (root always can): the mode goes on the socket before it is
  // bound, and is set on the bound file once more wherever the umask left more.
  struct stat st;
  const bool bound = fd.fd >= 0 && fchmod(fd.fd, 0600) == 0 && bind(fd.fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  if (wake.fd < 0 || !bound || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      ((st.st_mode & 0177) && fchmodat(folder, name.c_str(), 0600, 0) != 0) || listen(fd.fd, 64) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    if (bound) unlinkat(folder, name.c_str(), 0);
    return;
  }
  h->folder_fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (h->folder_fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    unlinkat(folder, name.c_str(), 0);
    return;
  }
  h->listen_fd = fd.Release();
  h->wake_fd = wake.Release();
  h->name = name;
  h->inode = st.st_ino;
  h->receiver = receiver;
  h->thread = std::thread([raw = h.get()] {
    try {
      ReceiveThread(raw);
    } catch (...) {  // out of memory: the receiver stops taking commands, the process goes on
    }
  });
}
}  // namespace

void VIPC_ReceiveStart(int receiver, DWORD handle) {
  try {
    ReceiveStart(receiver, handle);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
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

namespace {

// One receiver a send goes to: a socket in a folder, and the user it must be served by (any
// trusted user for the root's own folder).
struct Target {
  int folder;
  std::string name;
  bool anyTrusted;
  uid_t uid;
};

constexpr size_t kMaxUserTargets = 32;  // receivers of other users one send goes to
constexpr size_t kMaxTargetsPerUser = 4;

}  // namespace

namespace {
DWORD SendData(void* command, int receiver, DWORD handle) {
  Command* c = AsCommand(command);
  if (!c) return VIPC_ERR_COMMAND;
  auto h = Find(handle);
  if (!h) return VIPC_ERR_HANDLE;
  if (receiver < 1 || receiver > 31) return VIPC_ERR_ARGUMENT;
  Folders f;
  if (!OpenFolders(&f)) return VIPC_ERR_NO_RECEIVER;
  bool foreign = false;  // a receiver of a user this sender does not talk to
  std::vector<Target> targets;
  const std::string own = h->channel + "." + std::to_string(receiver);
  struct stat st;
  if (fstatat(f.ipc.fd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    if (TrustedUid(st.st_uid)) targets.push_back({f.ipc.fd, own, true, st.st_uid});
    else foreign = true;
  }
  // Receivers of other users: root delivers to each user's, everyone else only to its own.
  std::map<uid_t, size_t> perUser;
  size_t users = 0;
  for (const UserSocket& u : UserSockets(f.users.fd, h->channel, receiver)) {
    if (users >= kMaxUserTargets) break;
    if (fstatat(f.users.fd, u.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != u.uid)
      continue;  // a name another user made for it
    if (geteuid() != 0 && u.uid != geteuid()) {
      foreign = true;
      continue;
    }
    if (perUser[u.uid]++ >= kMaxTargetsPerUser) continue;
    targets.push_back({f.users.fd, u.name, false, u.uid});
    ++users;
  }
  if (targets.empty()) return foreign ? VIPC_ERR_PEER : VIPC_ERR_NO_RECEIVER;

  std::vector<uint8_t> packet(sizeof(WireHeader) + c->size);
  WireHeader w = {kWireMagic, c->type, c->id, c->size};
  std::memcpy(packet.data(), &w, sizeof w);
  if (c->size) std::memcpy(packet.data() + sizeof w, c->data, c->size);

  // Every target at once, within one time limit: a receiver that stalls delays no other.
  struct Open {
    Fd fd;
    bool sent = false;
  };
  std::vector<Open> open;
  bool peerRefused = false;
  for (const Target& t : targets) {
    sockaddr_un a;
    socklen_t len;
    if (!AddressIn(t.folder, t.name, &a, &len)) continue;
    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) continue;
    if (connect(fd.fd, reinterpret_cast<sockaddr*>(&a), len) != 0) continue;  // nobody listens
    uid_t uid;
    pid_t pid;
    if (!PeerUid(fd.fd, &uid, &pid) || (t.anyTrusted ? !TrustedUid(uid) : uid != t.uid)) {
      peerRefused = true;
      continue;
    }
    open.push_back({std::move(fd), false});
  }
  if (open.empty()) return peerRefused ? VIPC_ERR_PEER : VIPC_ERR_NO_RECEIVER;
  // The send ends at the first answer once the command has gone to every receiver (the others
  // still handle it). Without a receiver of root's or its own user, the time limit is the
  // shorter one of other users' receivers: another user's receiver that never answers holds a
  // sender of the root service no longer than that.
  size_t answered = 0, pending = open.size(), unsent = open.size();
  const bool trustedTarget = std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.anyTrusted; });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(trustedTarget ? kIoTimeoutMs : kUserIoTimeoutMs);
  std::vector<bool> done(open.size(), false);
  while (pending && !(answered && unsent == 0)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < open.size(); ++i) {
      if (done[i]) continue;
      fds.push_back({open[i].fd.fd, short(open[i].sent ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    const int r = poll(fds.data(), nfds_t(fds.size()), ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      const size_t i = which[k];
      const short ev = fds[k].revents;
      if (!ev) continue;
      if (!open[i].sent && (ev & POLLOUT)) {
        if (send(open[i].fd.fd, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size())) {
          open[i].sent = true;
          --unsent;
          continue;
        }
        if (errno == EAGAIN) continue;
      } else if (open[i].sent && (ev & POLLIN)) {
        int32_t answer = 0;
        if (recv(open[i].fd.fd, &answer, sizeof answer, MSG_DONTWAIT) == ssize_t(sizeof answer)) ++answered;
      } else if (!(ev & (POLLHUP | POLLERR | POLLNVAL))) {
        continue;
      }
      if (!open[i].sent) --unsent;
      done[i] = true;
      --pending;
    }
  }
  return answered ? VIPC_OK : VIPC_ERR_SEND;
}
}  // namespace

DWORD VIPC_SendData(void* command, int receiver, DWORD handle) {
  try {
    return SendData(command, receiver, handle);
  } catch (...) {
    return VIPC_ERR_SEND;  // out of memory
  }
}

void VIPC_FreeCommand(void* command, DWORD) {
  Command* c = AsCommand(command);
  if (!c) return;
  delete[] c->data;
  std::memset(command, 0, kVipcCommandSize);
}
