// Top-level windows shared by the processes of a root. Each window is a record file in the
// runtime folder's "windows" directory (owner, class, title) and a listening Unix socket in the
// abstract namespace named after the root and the window handle. A posted message is one
// connection that carries the message; a sent one waits on its connection for the answer, so
// a receiver that ends closes it and the sender gets an error instead of waiting for ever.
// Each window has a thread of its own that hands the messages to its procedure in order.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/internal/procinfo.h"
#include "win32/internal/root.h"
#include "win32/module.h"
#include "win32/text.h"
#include "win32/window.h"
#include "window_internal.h"

namespace w32 {
namespace {

// The kinds travel in Frame.kind between processes, so sender and receiver must agree on the
// numbers.
constexpr uint32_t kPost = 1;
constexpr uint32_t kSend = 2;
// Lies above 0xFFFF, the value of HWND_BROADCAST, so that value cannot be a window. FindRecord
// rejects lower handles without reading a file.
constexpr uintptr_t kFirstHwnd = 0x10010;

// Crosses the socket as raw bytes. The fixed-width fields fill 32 bytes without gaps, and pad
// completes the last eight.
struct Frame {
  uint32_t kind;
  uint32_t msg;
  uint64_t wparam;
  int64_t lparam;
  uint32_t sender_pid;
  uint32_t pad;
};

struct Record {
  uintptr_t hwnd = 0;
  int pid = 0;
  int tid = 0;
  // Together with pid it identifies the owner, because a pid can be given to another process
  // later.
  uint64_t start_time = 0;
  std::u16string cls;
  std::u16string title;
};

// A window owned by this process. The map, the window's thread and callers of OwnWindow share it,
// so it outlives its removal from the map.
struct Window {
  uintptr_t hwnd = 0;
  std::u16string cls;
  std::u16string title;
  WNDPROC proc = nullptr;
  LONG_PTR param = 0;
  int listen_fd = -1;
  // An eventfd that DestroyWindow writes to, which gets the thread out of poll.
  int wake_fd = -1;
  std::thread thread;
  // 0 until the thread runs. OrvikCreateWindowW waits for it because the record carries the thread
  // id.
  std::atomic<int> tid{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroy_inside{false};  // DestroyWindow called from the window's own thread
};

std::mutex g_mutex;  // the windows of this process
// Held by a plain pointer, so no destructor runs at exit while window threads may still use the
// map.
std::map<uintptr_t, std::shared_ptr<Window>>* g_windows = new std::map<uintptr_t, std::shared_ptr<Window>>;
// Null on other threads. SendImpl uses it to recognise a call from the window's own thread, and
// Deliver to keep that window served during a wait.
thread_local Window* t_window = nullptr;  // the window whose thread this is

int Gettid() { return int(syscall(SYS_gettid)); }

std::string WindowsDir() {
  std::string d = RuntimeDir() + "/windows";
  // Fails harmlessly when the directory exists. Other failures show when a file in it is opened.
  mkdir(d.c_str(), 0755);
  return d;
}

std::string RecordPath(uintptr_t hwnd) { return WindowsDir() + "/" + std::to_string(hwnd) + ".rec"; }

// In the abstract namespace the length is part of the name, so len stops right after the last
// character. The binding and the connecting side both come through here and thus agree.
sockaddr_un AddressOf(uintptr_t hwnd, socklen_t* len) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::string name = "orvik-" + RootKey() + "-win-" + std::to_string(hwnd);
  // Abstract namespace: the name starts with a NUL and needs no file.
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 2));
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof a.sun_path - 2));
  return a;
}

// A start time of 0 counts as ended; a different one means the pid now belongs to another process.
bool Alive(const Record& r) {
  uint64_t st = ProcessStartTime(r.pid);
  return st != 0 && st == r.start_time;
}

// As hex digits a title with line breaks still fits on one line of the record. "Hi" becomes 4869.
std::string Hex(const std::u16string& s) {
  std::string u = Utf16ToUtf8(std::u16string_view(s)), out;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : u) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reverses Hex and expects its lowercase digits. An odd digit at the end is dropped.
std::u16string Unhex(const std::string& h) {
  std::string u;
  auto v = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) u.push_back(char(v(h[i]) * 16 + v(h[i + 1])));
  return Utf8ToUtf16(std::string_view(u));
}

// Writes a temporary file and renames it over the record, so a reader in another process finds the
// old or the new record and no half-written one. The pid in the temporary name keeps processes
// apart.
bool WriteRecord(const Window& w) {
  std::string path = RecordPath(w.hwnd);
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  int pid = getpid();
  std::fprintf(f, "%d %d %llu\n%s\n%s\n", pid, w.tid.load(), static_cast<unsigned long long>(ProcessStartTime(pid)),
               Hex(w.cls).c_str(), Hex(w.title).c_str());
  // Buffered output is flushed here, so a full disk may show up first in this result.
  bool ok = std::fclose(f) == 0;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool ReadRecord(uintptr_t hwnd, Record* r) {
  FILE* f = std::fopen(RecordPath(hwnd).c_str(), "r");
  if (!f) return false;
  char line[8192];
  bool ok = false;
  unsigned long long st = 0;
  // The newline in the format consumes the line end, so that fgets starts at the class line.
  if (std::fscanf(f, "%d %d %llu\n", &r->pid, &r->tid, &st) == 3) {
    r->start_time = st;
    if (std::fgets(line, sizeof line, f)) {
      std::string c = line;
      while (!c.empty() && c.back() == '\n') c.pop_back();
      r->cls = Unhex(c);
      if (std::fgets(line, sizeof line, f)) {
        std::string t = line;
        while (!t.empty() && t.back() == '\n') t.pop_back();
        r->title = Unhex(t);
      } else {
        // A record without a title line is still accepted, with an empty title.
        r->title.clear();
      }
      ok = true;
    }
  }
  std::fclose(f);
  r->hwnd = hwnd;
  return ok;
}

// Every live window of the root, newest first; records of ended processes are removed.
std::vector<Record> AllWindows() {
  std::vector<Record> out;
  std::string dir = WindowsDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  std::vector<uintptr_t> ids;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The suffix keeps out the "next" and "messages" files and the temporary ones, which end in a
    // pid. The conversion stops at the dot: "65552.rec" gives 65552.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rec") == 0)
      ids.push_back(uintptr_t(std::strtoull(n.c_str(), nullptr, 10)));
  }
  closedir(d);
  // AllocateHwnd counts upward, so descending handles run from the newest window to the oldest.
  std::sort(ids.rbegin(), ids.rend());
  for (uintptr_t id : ids) {
    Record r;
    // A record can vanish between the listing and this read when its window is destroyed.
    if (!ReadRecord(id, &r)) continue;
    if (!Alive(r)) {
      unlink(RecordPath(id).c_str());
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool FindRecord(HWND hwnd, Record* r) {
  uintptr_t v = uintptr_t(hwnd);
  if (v < kFirstHwnd || !ReadRecord(v, r) || !Alive(*r)) return false;
  return true;
}

// Takes the next number from a counter file shared by the root's processes, under a file lock so
// that two of them do not get the same one. A new file yields 65552 and stores 65556. A result of
// 0 means failure.
uintptr_t AllocateHwnd() {
  std::string path = WindowsDir() + "/next";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  flock(fd, LOCK_EX);
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  uintptr_t next = n > 0 ? uintptr_t(std::strtoull(buf, nullptr, 10)) : kFirstHwnd;
  if (next < kFirstHwnd) next = kFirstHwnd;
  std::string s = std::to_string(next + 4);
  ssize_t w = pwrite(fd, s.c_str(), s.size(), 0);
  // Cuts off what a longer earlier text would leave behind the new number.
  if (w >= 0 && ftruncate(fd, off_t(s.size())) != 0) w = -1;
  flock(fd, LOCK_UN);
  close(fd);
  return w < 0 ? 0 : next;
}

// Returns null for a window of another process, and also once destroyed is set, even if the map
// still holds the entry. The returned pointer keeps the window alive after the lock is released.
std::shared_ptr<Window> OwnWindow(uintptr_t hwnd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_windows->find(hwnd);
  if (it == g_windows->end() || it->second->destroyed) return nullptr;
  return it->second;
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // recv gives 0 when the peer has closed, so a connection that ends without a whole frame is
    // dropped.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Accepts one connection and runs the procedure for its message. WindowThread calls it, and so
// does Deliver while it waits for an answer, so a procedure can be entered again before an earlier
// call has returned.
void ServeOne(Window* w) {
  int c = accept4(w->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  Frame f;
  if (ReadFull(c, &f, sizeof f)) {
    // A post has no answer, so its descriptor is released before the procedure, which may take
    // long.
    if (f.kind == kPost) close(c), c = -1;
    LRESULT r = w->proc(reinterpret_cast<HWND>(w->hwnd), f.msg, WPARAM(f.wparam), LPARAM(f.lparam));
    if (c >= 0 && f.kind == kSend) {
      int64_t answer = r;
      // Without MSG_NOSIGNAL, a sender that gave up and closed would raise SIGPIPE here, which by
      // default ends the process.
      ssize_t s = send(c, &answer, sizeof answer, MSG_NOSIGNAL);
      (void)s;
    }
  }
  if (c >= 0) close(c);
}

// With the record gone other processes no longer find the window. The object itself lives on
// through the remaining references.
void RemoveWindow(Window* w) {
  unlink(RecordPath(w->hwnd).c_str());
  std::lock_guard<std::mutex> lock(g_mutex);
  g_windows->erase(w->hwnd);
}

// Takes its own reference, so the window stays valid until the thread is done with it.
void WindowThread(std::shared_ptr<Window> w) {
  t_window = w.get();
  w->tid = Gettid();
  while (!w->destroyed) {
    pollfd fds[2] = {{w->listen_fd, POLLIN, 0}, {w->wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listening socket, so destruction comes ahead of messages still queued.
    // Closing the socket below then ends their connections, and waiting senders get an error.
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) ServeOne(w.get());
  }
  // With destroy_inside set, DestroyWindow has already delivered WM_DESTROY. Otherwise it is sent
  // here, so that the procedure runs on the window's own thread.
  if (!w->destroy_inside) w->proc(reinterpret_cast<HWND>(w->hwnd), WM_DESTROY, 0, 0);
  // The thread closes its own descriptors, so their numbers cannot be reused while it still polls
  // them.
  close(w->listen_fd);
  close(w->wake_fd);
  t_window = nullptr;
}

// Delivers one message to a window of another thread or process. For kSend, *result gets the
// answer. timeout_ms is virtual (INFINITE: no limit).
bool Deliver(uintptr_t hwnd, uint32_t kind, UINT msg, WPARAM wp, LPARAM lp, DWORD timeout_ms, LRESULT* result) {
  // Nonblocking, so that connecting to a window whose backlog is full fails at once with EAGAIN,
  // reported as ERROR_NOT_ENOUGH_QUOTA, and does not hang.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  socklen_t len;
  sockaddr_un a = AddressOf(hwnd, &len);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    close(fd);
    SetLastError(e == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  Frame f = {kind, msg, uint64_t(wp), int64_t(lp), uint32_t(getpid()), 0};
  // A SOCK_SEQPACKET message goes out whole or not at all, so there is no loop for partial writes.
  if (send(fd, &f, sizeof f, MSG_NOSIGNAL) != ssize_t(sizeof f)) {
    int e = errno;
    close(fd);
    SetLastError(e == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (kind == kPost) {
    // Closing does not lose the message: it stays queued on the connection until the receiver
    // accepts and reads it.
    close(fd);
    return true;
  }
  // Waiting for the answer. A window thread goes on serving its own window meanwhile, so that
  // two windows sending to each other do not lock up (as Windows does for sent messages).
  uint64_t deadline = timeout_ms == INFINITE ? 0 : VirtualMonotonicMs() + timeout_ms;
  Window* self = t_window;
  for (;;) {
    int wait_ms = -1;
    // A deadline of 0 stands for no limit and leaves poll waiting without a timeout.
    if (deadline) {
      uint64_t now = VirtualMonotonicMs();
      if (now >= deadline) {
        close(fd);
        SetLastError(ERROR_TIMEOUT);
        return false;
      }
      uint64_t ns = RealNsForVirtualMs(deadline - now);
      // Rounds up, so that poll does not wake just short of the deadline: 2,500,000 ns become 3
      // ms. The cap of 1000 makes the loop read the virtual clock again at least once a second
      // while it polls.
      wait_ms = int(std::min<uint64_t>(ns / 1000000 + 1, 1000));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {self ? self->listen_fd : -1, POLLIN, 0}};
    int n = poll(fds, self ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) break;
    // A timeout or a signal is no failure; the next turn checks the deadline again.
    if (n <= 0) continue;
    if (self && (fds[1].revents & POLLIN)) ServeOne(self);
    // poll reports a hang-up without being asked for it, so a receiver that closes gets here too.
    // recv then returns 0 and the loop ends.
    if (fds[0].revents) {
      int64_t answer = 0;
      ssize_t r = recv(fd, &answer, sizeof answer, 0);
      if (r == ssize_t(sizeof answer)) {
        close(fd);
        *result = LRESULT(answer);
        return true;
      }
      if (r < 0 && errno == EAGAIN) continue;
      break;  // closed without an answer: the receiver is gone
    }
  }
  close(fd);
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

// Ignores case. It serves class names, titles and the names of registered messages.
bool Equal(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// ok separates a real answer of 0 from a failure. A window on the calling thread is called
// directly; the others go through the socket, including those on other threads of this process.
LRESULT SendImpl(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, DWORD timeout, bool* ok) {
  *ok = false;
  uintptr_t v = uintptr_t(hwnd);
  if (hwnd == HWND_BROADCAST) {
    // Delivers to one window after another and passes over failures. The timeout applies to each
    // delivery, so the whole broadcast can take several times as long.
    for (const Record& r : AllWindows()) {
      LRESULT ignored;
      if (auto w = OwnWindow(r.hwnd); w && t_window == w.get()) w->proc(reinterpret_cast<HWND>(r.hwnd), msg, wp, lp);
      else Deliver(r.hwnd, kSend, msg, wp, lp, timeout, &ignored);
    }
    *ok = true;
    return 0;
  }
  if (auto w = OwnWindow(v); w && t_window == w.get()) {
    *ok = true;
    return w->proc(hwnd, msg, wp, lp);  // the window's own thread: a direct call, as on Windows
  }
  Record r;
  if (!FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LRESULT result = 0;
  *ok = Deliver(v, kSend, msg, wp, lp, timeout, &result);
  return *ok ? result : 0;
}

// --- menus and the record of user-interface calls ----------------------------------------------

struct MenuItem {
  // 0 marks the separator, which FindItem finds by position but not by id.
  UINT id;
  UINT state;
};
// The system menu of one window; GetSystemMenu looks for it by hwnd.
struct Menu {
  uintptr_t hwnd;
  std::vector<MenuItem> items;
};
std::mutex g_menu_mutex;
std::map<uintptr_t, Menu>* g_menus = new std::map<uintptr_t, Menu>;  // HMENU value -> menu
constexpr uintptr_t kMenuBase = 0x7e0000;

// The order matters for access by position: the separator is item 5 and SC_CLOSE item 6.
std::vector<MenuItem> SystemMenuItems() {
  return {{SC_RESTORE, MF_GRAYED}, {SC_MOVE, 0}, {SC_SIZE, 0}, {SC_MINIMIZE, 0},
          {SC_MAXIMIZE, 0},        {0, 0},       {SC_CLOSE, 0}};
}

struct CallRecord {
  DWORD count = 0;
  std::string last;
};
std::mutex g_calls_mutex;
std::map<std::string, CallRecord>* g_calls = new std::map<std::string, CallRecord>;

}  // namespace

// Counts the call in memory, then appends a line to a log shared by the processes of the root. The
// lock is released before the file is touched, and a log that cannot be opened is passed over.
void RecordUiCall(const char* function, const std::string& arguments) {
  {
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    CallRecord& r = (*g_calls)[function];
    ++r.count;
    r.last = arguments;
  }
  std::string line = std::to_string(getpid()) + " " + function + " " + arguments + "\n";
  int fd = open((RuntimeDir() + "/uicalls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One write on a descriptor opened with O_APPEND puts the line at the current end, so lines
    // from several processes do not overwrite each other.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
}

std::string HexArg(uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace w32

using namespace w32;

// The order of the steps counts: the socket listens before the thread polls it, the map entry is
// in place before the thread starts, and the record comes last, because it is what makes the
// window visible to lookups.
HWND OrvikCreateWindowW(LPCWSTR cls, LPCWSTR title, WNDPROC proc, LONG_PTR param) {
  if (!cls || !*cls || !proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto w = std::make_shared<Window>();
  w->cls = cls;
  w->title = title ? title : u"";
  w->proc = proc;
  w->param = param;
  w->hwnd = AllocateHwnd();
  if (!w->hwnd) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  w->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  w->wake_fd = eventfd(0, EFD_CLOEXEC);
  socklen_t len;
  sockaddr_un a = AddressOf(w->hwnd, &len);
  // The backlog serves as the message queue: a connection waits there until the window's thread
  // accepts it.
  if (w->listen_fd < 0 || w->wake_fd < 0 || bind(w->listen_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(w->listen_fd, 4096) != 0) {
    // Taken before the close calls, which can change errno.
    DWORD e = Win32ErrorFromErrno(errno);
    if (w->listen_fd >= 0) close(w->listen_fd);
    if (w->wake_fd >= 0) close(w->wake_fd);
    SetLastError(e);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    (*g_windows)[w->hwnd] = w;
  }
  w->thread = std::thread(WindowThread, w);
  while (w->tid == 0) sched_yield();
  if (!WriteRecord(*w)) {
    // Saved before DestroyWindow, which does file work of its own, and set as the last error
    // afterwards. The procedure still gets WM_DESTROY on this path.
    DWORD e = Win32ErrorFromErrno(errno);
    DestroyWindow(reinterpret_cast<HWND>(w->hwnd));
    SetLastError(e);
    return nullptr;
  }
  return reinterpret_cast<HWND>(w->hwnd);
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
  auto w = OwnWindow(uintptr_t(hwnd));
  if (!w) {
    Record r;
    // A live window of another process is refused; an unknown handle is invalid.
    SetLastError(FindRecord(hwnd, &r) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool inside = t_window == w.get();
  if (inside) w->destroy_inside = true;
  // exchange lets one caller through when two threads destroy the window at once; the other sees
  // it as gone.
  if (w->destroyed.exchange(true)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Comes before WM_DESTROY, so IsWindow already returns FALSE for the handle when the procedure
  // gets that message.
  RemoveWindow(w.get());
  if (inside) {
    // From its own procedure: WM_DESTROY now; the thread ends when the procedure returns.
    w->proc(hwnd, WM_DESTROY, 0, 0);
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the process.
    w->thread.detach();
    return TRUE;
  }
  uint64_t one = 1;
  ssize_t r = write(w->wake_fd, &one, sizeof one);
  (void)r;
  // Waits for the thread, so the procedure has handled WM_DESTROY when this returns.
  if (w->thread.joinable()) w->thread.join();
  return TRUE;
}

// A null class or title matches whatever the window has. With several matches the newest window
// wins, as AllWindows lists it first.
HWND WINAPI FindWindowW(LPCWSTR cls, LPCWSTR title) {
  std::u16string c = cls ? cls : u"", t = title ? title : u"";
  for (const Record& r : AllWindows()) {
    if (cls && !Equal(r.cls, c)) continue;
    if (title && !Equal(r.title, t)) continue;
    return reinterpret_cast<HWND>(r.hwnd);
  }
  return nullptr;
}

HWND WINAPI FindWindowA(LPCSTR cls, LPCSTR title) {
  std::u16string c = cls ? MultiByteToUtf16(cls, CP_ACP) : u"", t = title ? MultiByteToUtf16(title, CP_ACP) : u"";
  // Null has to stay null here: an empty string would ask for an empty name, not for a match with
  // whatever is there.
  return FindWindowW(cls ? c.c_str() : nullptr, title ? t.c_str() : nullptr);
}

BOOL WINAPI PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (hwnd == HWND_BROADCAST) {
    for (const Record& r : AllWindows()) {
      LRESULT ignored;
      Deliver(r.hwnd, kPost, msg, wp, lp, INFINITE, &ignored);
    }
    // A broadcast reports success even if some deliveries failed.
    return TRUE;
  }
  Record r;
  if (!hwnd || !FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  LRESULT ignored;
  return Deliver(uintptr_t(hwnd), kPost, msg, wp, lp, INFINITE, &ignored) ? TRUE : FALSE;
}

BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return PostMessageW(hwnd, msg, wp, lp); }

LRESULT WINAPI SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  bool ok;
  return SendImpl(hwnd, msg, wp, lp, INFINITE, &ok);
}

LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return SendMessageW(hwnd, msg, wp, lp); }

LRESULT WINAPI SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT, UINT timeout,
                                   PDWORD_PTR result) {
  bool ok;
  LRESULT r = SendImpl(hwnd, msg, wp, lp, timeout, &ok);
  // On failure *result is left alone and the last error tells a timeout from a missing window.
  if (!ok) return 0;
  if (result) *result = DWORD_PTR(r);
  return 1;
}

// Gives a name the same number in the processes of a root, through a file whose lines hold a hex
// id, a tab and the name in hex. The lock is held from the read to the append, so two processes
// cannot register one name twice.
UINT WINAPI RegisterWindowMessageW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path = WindowsDir() + "/messages";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  flock(fd, LOCK_EX);
  std::string all;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    all.append(buf, size_t(n));
    off += n;
  }
  std::u16string want = name;
  UINT next = 0xC000, found = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    UINT id = UINT(std::strtoul(line.c_str(), nullptr, 16));
    // Keeps next above the ids read so far: after c000 and c001 it is 0xC002.
    if (id >= next) next = id + 1;
    if (Equal(Unhex(line.substr(tab + 1)), want)) found = id;
  }
  // Ids end at 0xFFFF. When they run out or the write fails, found stays 0 and the caller gets an
  // error.
  if (!found && next <= 0xFFFF) {
    char idbuf[16];
    std::snprintf(idbuf, sizeof idbuf, "%x\t", next);
    std::string line = idbuf + Hex(want) + "\n";
    if (pwrite(fd, line.data(), line.size(), off_t(all.size())) == ssize_t(line.size())) found = next;
  }
  flock(fd, LOCK_UN);
  close(fd);
  if (!found) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return found;
}

BOOL WINAPI IsWindow(HWND hwnd) {
  Record r;
  return FindRecord(hwnd, &r) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD pid) {
  Record r;
  if (!FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (pid) *pid = DWORD(r.pid);
  return DWORD(r.tid);
}

namespace {
// max includes the terminator and the result does not: "Notepad" with max 5 gives "Note" and 4.
int CopyOut(const std::u16string& s, LPWSTR out, int max) {
  if (!out || max <= 0) return 0;
  int n = std::min<int>(int(s.size()), max - 1);
  std::memcpy(out, s.data(), size_t(n) * sizeof(WCHAR));
  out[n] = 0;
  return n;
}
}  // namespace

int WINAPI GetClassNameW(HWND hwnd, LPWSTR out, int max) {
  Record r;
  if (!FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!out || max <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return CopyOut(r.cls, out, max);
}

// Reads the title from the record and sends no message, so a busy window does not hold up the
// caller.
int WINAPI GetWindowTextW(HWND hwnd, LPWSTR out, int max) {
  Record r;
  if (!FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    if (out && max > 0) out[0] = 0;
    return 0;
  }
  return CopyOut(r.title, out, max);
}

BOOL WINAPI SetWindowTextW(HWND hwnd, LPCWSTR text) {
  auto w = OwnWindow(uintptr_t(hwnd));
  if (!w) {
    Record r;
    SetLastError(FindRecord(hwnd, &r) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The temporary file name depends on just the handle and the pid, so the lock keeps two title
  // changes in this process from writing the same file.
  std::lock_guard<std::mutex> lock(g_mutex);
  w->title = text ? text : u"";
  if (!WriteRecord(*w)) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hwnd, int index) {
  auto w = OwnWindow(uintptr_t(hwnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index != GWLP_USERDATA) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  return w->param;
}

// --- menus ----------------------------------------------------------------------------------

HMENU WINAPI GetSystemMenu(HWND hwnd, BOOL revert) {
  RecordUiCall("GetSystemMenu", HexArg(uintptr_t(hwnd)) + "," + std::to_string(revert));
  Record r;
  if (!FindRecord(hwnd, &r)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  for (auto& [h, m] : *g_menus)
    if (m.hwnd == uintptr_t(hwnd)) {
      if (revert) {
        // Restores the default items in place. The handle from an earlier call stays valid and
        // shows them.
        m.items = SystemMenuItems();
        return nullptr;
      }
      return reinterpret_cast<HMENU>(h);
    }
  if (revert) return nullptr;  // the menu is already the default one
  // Entries stay in the map, so the size keeps growing and a handle is not given out twice. The
  // first is 0x7e0004.
  uintptr_t h = kMenuBase + 4 * (g_menus->size() + 1);
  (*g_menus)[h] = Menu{uintptr_t(hwnd), SystemMenuItems()};
  return reinterpret_cast<HMENU>(h);
}

namespace {
// The pointer leads into the item vector, so it is valid just while g_menu_mutex is held and the
// items are not replaced.
MenuItem* FindItem(Menu& m, UINT id, UINT flags) {
  if (flags & MF_BYPOSITION) return id < m.items.size() ? &m.items[id] : nullptr;
  for (auto& it : m.items)
    if (it.id == id && id != 0) return &it;
  return nullptr;
}
}  // namespace

BOOL WINAPI EnableMenuItem(HMENU menu, UINT id, UINT enable) {
  RecordUiCall("EnableMenuItem", HexArg(uintptr_t(menu)) + "," + HexArg(id) + "," + HexArg(enable));
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = g_menus->find(uintptr_t(menu));
  if (it == g_menus->end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  MenuItem* item = FindItem(it->second, id, enable);
  if (!item) return -1;
  UINT previous = item->state;
  // Stores the two state bits and drops the rest, such as MF_BYPOSITION. A value with neither bit
  // enables the item.
  item->state = enable & (MF_GRAYED | MF_DISABLED);
  return BOOL(previous);
}

UINT WINAPI GetMenuState(HMENU menu, UINT id, UINT flags) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = g_menus->find(uintptr_t(menu));
  if (it == g_menus->end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return 0xFFFFFFFFu;
  }
  MenuItem* item = FindItem(it->second, id, flags);
  if (!item) return 0xFFFFFFFFu;
  // The separator, with id 0, is reported by its type instead of a state.
  return item->id == 0 ? 0x800u /* MF_SEPARATOR */ : item->state;
}

int WINAPI GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::mutex> lock(g_menu_mutex);
  auto it = g_menus->find(uintptr_t(menu));
  if (it == g_menus->end()) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return int(it->second.items.size());
}

void WINAPI InitCommonControls(void) { RecordUiCall("InitCommonControls", ""); }

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  // Recorded before the checks, so a call with a bad structure shows in the count too.
  RecordUiCall("InitCommonControlsEx", icc ? HexArg(icc->dwICC) : std::string("null"));
  if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  return TRUE;
}

BOOL WINAPI ImmDisableIME(DWORD tid) {
  RecordUiCall("ImmDisableIME", HexArg(tid));
  return TRUE;
}

BOOL WINAPI MessageBeep(UINT type) {
  RecordUiCall("MessageBeep", HexArg(type));
  return TRUE;
}

DWORD OrvikUiCallCount(const char* function) {
  if (!function) return 0;
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  auto it = g_calls->find(function);
  return it == g_calls->end() ? 0 : it->second.count;
}

// Returns whether the function was called at all, also without a buffer. The text is cut to size -
// 1 characters and terminated.
BOOL OrvikUiLastCall(const char* function, char* arguments, DWORD size) {
  if (!function) return FALSE;
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  auto it = g_calls->find(function);
  if (it == g_calls->end()) return FALSE;
  if (arguments && size) {
    size_t n = std::min<size_t>(it->second.last.size(), size - 1);
    std::memcpy(arguments, it->second.last.data(), n);
    arguments[n] = 0;
  }
  return TRUE;
}

// Clears the counts and arguments in memory; the log file keeps its lines.
void OrvikUiResetCalls(void) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls->clear();
}

namespace {
// The user-interface DLLs the service loads by name.
[[maybe_unused]] const bool g_registered = [] {
  // Runs while static objects are initialised, so the registration needs no explicit call.
  w32::RegisterBuiltinModule(u"Imm32.dll", {{"ImmDisableIME", reinterpret_cast<void*>(&ImmDisableIME)}});
  w32::RegisterBuiltinModule(u"comctl32.dll",
                             {{"InitCommonControls", reinterpret_cast<void*>(&InitCommonControls)},
                              {"InitCommonControlsEx", reinterpret_cast<void*>(&InitCommonControlsEx)}});
  return true;
}();
}  // namespace
