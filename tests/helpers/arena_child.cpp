// A child program for the tests of the object arenas against another local user. The
// attacker's commands run as another user (the tests drop to nobody); the victim's run as
// root. The installation root is the one in ORVIK_ROOT.
//   arena_child plant MODE TARGET MARKER   puts MODE (symlink to TARGET, file, fifo, locked) at
//                                          root's arena and section names; locked keeps a
//                                          nobody-made shared arena with its lock taken, writes
//                                          MARKER and sleeps
//   arena_child attack MODE SECONDS        scribbles the shared arena for SECONDS (modes below)
//   arena_child truncate-section SECONDS   cuts root's null-DACL section victim-nsec short, again
//                                          and again
//   arena_child section-victim SECONDS     (root) writes and reads a view of its null-DACL section
//                                          victim-nsec; 0 when it lived through it
//   arena_child exhaust MARKER             takes every object it can, writes the counts to MARKER
//                                          and sleeps
//   arena_child open-private NAME          tries to open and set root's private event NAME;
//                                          exits 0 when it could not, 1 when it could
//   arena_child set-shared NAME            opens and sets the null-DACL event NAME; 0 on success
//   arena_child basic [private]            (root) makes and uses objects of every kind; 0 when all
//                                          worked (private: only the private ones must work)
//   arena_child victim SECONDS             (root) works on private and null-DACL objects while an
//                                          attacker scribbles; 0 when every private object kept
//                                          its exact behaviour and no call hung
//   arena_child churn THREADS              makes, signals, waits on and closes private events on
//                                          THREADS threads until it is killed (each call takes
//                                          the private arena's lock)
//   arena_child full-shm KB WHAT           (root) in a mount namespace of its own with a tmpfs
//                                          at /dev/shm that has only KB free, makes WHAT (event,
//                                          section): 0 when it failed with ERROR_DISK_FULL, 77
//                                          when the tmpfs cannot be had
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "win32/internal/arena_layout.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

namespace {

using namespace w32::arena_layout;
using Clock = std::chrono::steady_clock;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Prefix() { return "/dev/shm/orvik-" + w32::RootKey() + "-"; }
std::string PrivateArena(unsigned uid) { return Prefix() + "u" + std::to_string(uid) + "-v" + std::to_string(kVersion); }
std::string SharedArena() { return Prefix() + "shared-v" + std::to_string(kVersion); }
std::string SectionFile(const std::u16string& name, bool null_dacl, unsigned uid) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : name) {
    h ^= uint16_t(c);
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return Prefix() + "sec-" + (null_dacl ? "" : "u" + std::to_string(uid) + "-") + buf;
}

const char16_t kSectionName[] = u"victim-section";

SECURITY_ATTRIBUTES* NullDacl() {
  static SECURITY_DESCRIPTOR sd;
  static SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  return &sa;
}

void WriteMarker(const char* path, const std::string& text) {
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path);
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// --- the attacker ------------------------------------------------------------------------------

int Plant(const std::string& mode, const char* target, const char* marker) {
  std::vector<std::string> names = {PrivateArena(0), SharedArena(), SectionFile(kSectionName, false, 0),
                                    SectionFile(kSectionName, true, 0)};
  if (mode == "locked") {
    // A shared arena of ours, as a process of this user would make it, with its lock taken
    // and never given back; and the private names held by files of ours, locked too.
    HANDLE ev = CreateEventW(NullDacl(), TRUE, FALSE, u"planted");
    if (!ev) return 2;
    int fd = open(SharedArena().c_str(), O_RDWR);
    if (fd < 0) return 3;
    void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 4;
    auto* a = static_cast<Arena*>(p);
    __atomic_store_n(&a->lock.state, uint32_t(getpid()) | kLockWaiters, __ATOMIC_SEQ_CST);
    flock(fd, LOCK_EX);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == SharedArena()) continue;
      int f = open(names[i].c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (f >= 0) {
        fchmod(f, 0666);
        flock(f, LOCK_EX);
      }
    }
    WriteMarker(marker, "ready\n");
    SleepForever();
  }
  for (const std::string& n : names) {
    int r = -1;
    if (mode == "symlink") {
      r = symlink(target, n.c_str());
    } else if (mode == "file") {
      int f = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (f >= 0) {
        fchmod(f, 0666);
        r = write(f, "planted", 7) == 7 ? 0 : -1;
        close(f);
      }
    } else if (mode == "fifo") {
      r = mkfifo(n.c_str(), 0666);
      if (r == 0) chmod(n.c_str(), 0666);
    } else {
      return 64;
    }
    if (r != 0) {
      std::fprintf(stderr, "cannot plant %s: %s\n", n.c_str(), std::strerror(errno));
      return 5;
    }
  }
  WriteMarker(marker, "ready\n");
  return 0;
}

// The shared arena as the attacker sees it: mapped afresh as often as it changes.
struct Target {
  int fd = -1;
  Arena* a = nullptr;
  bool Open() {
    if (a) return true;
    fd = open(SharedArena().c_str(), O_RDWR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < off_t(sizeof(Arena))) {
      if (ftruncate(fd, sizeof(Arena)) != 0) {
        Close();
        return false;
      }
    }
    void* p = mmap(nullptr, sizeof(Arena), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      Close();
      return false;
    }
    a = static_cast<Arena*>(p);
    return true;
  }
  void Close() {
    if (a) munmap(a, sizeof(Arena));
    if (fd >= 0) close(fd);
    a = nullptr;
    fd = -1;
  }
};

template <class T>
void Poke(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

int Attack(const std::string& mode, double seconds) {
  std::mt19937_64 rng(uint64_t(getpid()) * 2654435761u);
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  Target t;
  const char* modes[] = {"hold-lock", "truncate", "indexes", "random", "magic", "forge-grants", "null-dacl"};
  while (Clock::now() < deadline) {
    if (!t.Open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Arena* a = t.a;
    std::string m = mode == "fuzz" ? modes[rng() % 7] : mode;
    if (m == "hold-lock") {
      Poke(a->lock.state, uint32_t(getpid()) | kLockWaiters);
    } else if (m == "truncate") {
      t.Close();
      int fd = open(SharedArena().c_str(), O_RDWR);
      if (fd >= 0) {
        if (ftruncate(fd, rng() % 2 ? 0 : off_t(rng() % sizeof(Arena))) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (rng() % 2 && ftruncate(fd, sizeof(Arena)) != 0) {
        }
        close(fd);
      }
      continue;
    } else if (m == "indexes") {
      Poke(a->active_tail, int32_t(1 << 28));
      Poke(a->active_head, int32_t(rng()));
      Poke(a->next_obj_hint, uint32_t(rng()));
      for (int i = 0; i < 64; ++i) {
        WaitBlock& w = a->waits[rng() % kMaxWaits];
        Poke(w.next, int32_t(rng()));
        Poke(w.prev, int32_t(rng() % 3 ? rng() : kMaxWaits));
        Poke(w.count, uint32_t(rng() % 2 ? rng() : 64));
        Poke(w.slots[rng() % MAXIMUM_WAIT_OBJECTS], int32_t(rng()));
        Poke(w.active, 1u);
        Poke(w.in_use, 1u);
      }
      for (int i = 0; i < 64; ++i) {
        ObjSlot& o = a->objs[rng() % kMaxObjects];
        Poke(o.refs[rng() % kMaxRefs].proc, uint16_t(rng()));
        Poke(o.waits, uint32_t(rng()));
      }
    } else if (m == "random") {
      auto* bytes = reinterpret_cast<unsigned char*>(a);
      for (int i = 0; i < 16; ++i) {
        size_t at = rng() % (sizeof(Arena) - 4096);
        size_t n = 1 + rng() % 4096;
        for (size_t k = 0; k < n; ++k) bytes[at + k] = static_cast<unsigned char>(rng());
      }
      // Objects whose name fills the whole field, with no end.
      ObjSlot& o = a->objs[rng() % kMaxObjects];
      for (int k = 0; k < kNameChars; ++k) Poke(o.name[k], char16_t(u'v'));
      Poke(o.named, 1u);
      Poke(o.kind, uint32_t(1 + rng() % 5));
    } else if (m == "magic") {
      Poke(a->magic, uint64_t(0));
      Poke(a->version, uint32_t(rng()));
    } else if (m == "forge-grants") {
      for (WaitBlock& w : a->waits) {
        Poke(w.result, int32_t(rng() % 3 ? 0 : rng()));
        Poke(w.futex, 1u);
        syscall(SYS_futex, &w.futex, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      }
    } else if (m == "null-dacl") {
      for (ObjSlot& o : a->objs) {
        Poke(o.null_dacl, 1u);
        Poke(o.creator_uid, uint32_t(getuid()));
      }
      // And through the API: root's private named event is not to be found.
      if (HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"victim-private")) {
        SetEvent(h);
        CloseHandle(h);
        std::fprintf(stderr, "opened root's private event\n");
        return 9;
      }
    } else {
      return 64;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

// Cuts root's null-DACL section short and grows it back, over and over.
int TruncateSection(double seconds) {
  std::string path = SectionFile(u"victim-nsec", true, 0);
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  bool touched = false;
  while (Clock::now() < deadline) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    touched = true;
    if (ftruncate(fd, 0) != 0) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (ftruncate(fd, 1 << 20) != 0) return 3;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return touched ? 0 : 2;
}

// Works on a view of its null-DACL section while another user cuts the file short.
int SectionVictim(double seconds) {
  HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, NullDacl(), PAGE_READWRITE, 0, 1 << 20, u"victim-nsec");
  if (!s) return 2;
  auto* v = static_cast<volatile char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  if (!v) return 3;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  long sum = 0;
  while (Clock::now() < deadline)
    for (size_t i = 0; i < (1u << 20); i += 4096) {
      v[i] = char(i);
      sum += v[i];
    }
  std::printf("%ld\n", sum);
  UnmapViewOfFile(const_cast<char*>(v));
  CloseHandle(s);
  return 0;
}

int Exhaust(const char* marker) {
  std::vector<HANDLE> held;
  int priv = 0, shared = 0;
  DWORD priv_error = 0, shared_error = 0;
  for (;;) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) {
      priv_error = GetLastError();
      break;
    }
    held.push_back(h);
    ++priv;
  }
  for (;;) {
    std::u16string name = W("exhaust-" + std::to_string(shared));
    HANDLE h = CreateEventW(NullDacl(), FALSE, FALSE, name.c_str());
    if (!h) {
      shared_error = GetLastError();
      break;
    }
    held.push_back(h);
    ++shared;
  }
  WriteMarker(marker, std::to_string(priv) + " " + std::to_string(priv_error) + " " + std::to_string(shared) + " " +
                          std::to_string(shared_error) + "\n");
  SleepForever();
}

// --- the victim --------------------------------------------------------------------------------

#define CHECK(cond)                                                                  \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: %s (error %lu)\n", __FILE__, __LINE__, #cond,     \
                   static_cast<unsigned long>(GetLastError()));                      \
      return 1;                                                                      \
    }                                                                                \
  } while (0)

// strict: the null-DACL objects must behave too (no attacker at work).
int Basic(bool strict) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, u"basic-private");
  CHECK(ev != nullptr);
  CHECK(WaitForSingleObject(ev, 0) == WAIT_TIMEOUT);
  CHECK(SetEvent(ev));
  CHECK(WaitForSingleObject(ev, 0) == WAIT_OBJECT_0);
  HANDLE sh = CreateEventW(NullDacl(), FALSE, FALSE, u"basic-shared");
  CHECK(sh != nullptr || !strict);
  if (sh) {
    CHECK(SetEvent(sh) || !strict);
    HANDLE both[2] = {ev, sh};
    CHECK(WaitForMultipleObjects(2, both, TRUE, 1000) == WAIT_OBJECT_0 || !strict);
    CHECK(WaitForSingleObject(sh, 0) == WAIT_TIMEOUT || !strict);  // auto-reset: taken by the wait
  }
  HANDLE m = CreateMutexW(NullDacl(), FALSE, u"basic-mutex");
  CHECK(m != nullptr || !strict);
  if (m) {
    CHECK(WaitForSingleObject(m, 1000) == WAIT_OBJECT_0 || !strict);
    ReleaseMutex(m);
  }
  for (bool null_dacl : {false, true}) {
    if (null_dacl && !strict) break;
    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, null_dacl ? NullDacl() : nullptr, PAGE_READWRITE, 0, 65536,
                                  kSectionName);
    CHECK(s != nullptr);
    if (null_dacl && GetLastError() == ERROR_ALREADY_EXISTS) {
      // Another user's section of the name, opened as Windows opens it: whatever it holds
      // may be read, and its size is the one it has.
      if (auto* v = static_cast<volatile char*>(MapViewOfFile(s, FILE_MAP_READ, 0, 0, 0))) {
        (void)v[0];
        UnmapViewOfFile(const_cast<char*>(v));
      }
      CloseHandle(s);
      continue;
    }
    CHECK(GetLastError() == ERROR_SUCCESS);
    auto* v = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
    CHECK(v != nullptr);
    std::strcpy(v + 100, "victim");
    HANDLE o = OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName);
    CHECK(o != nullptr);
    auto* r = static_cast<char*>(MapViewOfFile(o, FILE_MAP_READ, 0, 0, 0));
    CHECK(r != nullptr && std::strcmp(r + 100, "victim") == 0);
    UnmapViewOfFile(r);
    UnmapViewOfFile(v);
    CloseHandle(o);
    CloseHandle(s);
  }
  CloseHandle(m);
  CloseHandle(sh);
  CloseHandle(ev);
  return 0;
}

// Times one call, to tell a hang from a slow machine: a private call is not to take 20 s,
// one on a null-DACL object 30 s (its lock is waited for 2 s at most, twice in a mixed wait).
struct Timed {
  Clock::time_point t0 = Clock::now();
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - t0).count(); }
};

int Victim(double seconds) {
  HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // nobody ever sets it
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"victim-private");
  HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"victim-private-mutex");
  CHECK(never && named && ping && pong && mutex);
  HANDLE sh_ev = CreateEventW(NullDacl(), TRUE, FALSE, u"victim-shared");
  HANDLE sh_mx = CreateMutexW(NullDacl(), FALSE, u"victim-shared-mutex");
  HANDLE sh_sem = CreateSemaphoreW(NullDacl(), 0, 100, u"victim-shared-sem");
  std::atomic<bool> stop{false};
  std::atomic<long> pongs{0};
  std::thread peer([&] {
    while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && !stop.load()) {
      ++pongs;
      SetEvent(pong);
    }
  });
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  long rounds = 0;
  int failed = 0;
  auto private_call = [&](const Timed& t, const char* what) {
    if (t.Seconds() > 20) {
      std::fprintf(stderr, "private %s took %.1f s\n", what, t.Seconds());
      failed = 5;
    }
  };
  auto shared_call = [&](const Timed& t, const char* what) {
    if (t.Seconds() > 30) {
      std::fprintf(stderr, "null-DACL %s took %.1f s\n", what, t.Seconds());
      failed = 4;
    }
  };
  while (Clock::now() < deadline && !failed) {
    {
      Timed t;
      DWORD r = WaitForSingleObject(never, 5);
      private_call(t, "wait");
      if (r != WAIT_TIMEOUT) {
        std::fprintf(stderr, "a wait on a private event nobody set returned %lu\n", static_cast<unsigned long>(r));
        failed = 6;
      }
    }
    {
      Timed t;
      SetEvent(ping);
      DWORD r = WaitForSingleObject(pong, 100000);
      private_call(t, "ping-pong");
      if (r != WAIT_OBJECT_0) {
        std::fprintf(stderr, "ping-pong round %ld returned %lu\n", rounds, static_cast<unsigned long>(r));
        failed = 7;
      }
      ++rounds;
    }
    {
      Timed t;
      if (WaitForSingleObject(named, 0) != WAIT_TIMEOUT) {
        std::fprintf(stderr, "root's private named event was set by someone\n");
        failed = 8;
      }
      if (WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) failed = 9;
      HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"victim-private");
      if (!opened) failed = 10;
      CloseHandle(opened);
      HANDLE extra = CreateEventW(nullptr, TRUE, TRUE, nullptr);
      if (!extra || WaitForSingleObject(extra, 0) != WAIT_OBJECT_0) failed = 11;
      CloseHandle(extra);
      private_call(t, "object calls");
      if (failed) std::fprintf(stderr, "private object calls failed (%d)\n", failed);
    }
    // Null-DACL objects: whatever the attacker did to them, each call returns.
    auto shared = [&](const char* what, auto call) {
      Timed t;
      call();
      shared_call(t, what);
    };
    if (sh_ev) {
      shared("SetEvent", [&] { SetEvent(sh_ev); });
      shared("WaitForSingleObject", [&] { WaitForSingleObject(sh_ev, 2); });
      shared("ResetEvent", [&] { ResetEvent(sh_ev); });
      shared("PulseEvent", [&] { PulseEvent(sh_ev); });
    }
    if (sh_mx)
      shared("mutex wait", [&] {
        if (WaitForSingleObject(sh_mx, 2) == WAIT_OBJECT_0) ReleaseMutex(sh_mx);
      });
    if (sh_sem) {
      shared("ReleaseSemaphore", [&] { ReleaseSemaphore(sh_sem, 1, nullptr); });
      shared("semaphore wait", [&] { WaitForSingleObject(sh_sem, 2); });
    }
    HANDLE h = nullptr;
    std::u16string n = W("victim-shared-" + std::to_string(rounds % 16));
    shared("CreateEventW", [&] { h = CreateEventW(NullDacl(), TRUE, FALSE, n.c_str()); });
    shared("OpenEventW", [&] { CloseHandle(OpenEventW(SYNCHRONIZE, FALSE, u"victim-shared")); });
    if (h) {
      HANDLE mixed[2] = {never, h};
      shared("mixed wait", [&] { WaitForMultipleObjects(2, mixed, FALSE, 2); });
    }
    shared("CloseHandle", [&] { CloseHandle(h); });
  }
  stop = true;
  SetEvent(ping);
  peer.join();
  if (!failed && pongs.load() != rounds) {
    std::fprintf(stderr, "%ld pings, %ld pongs\n", rounds, pongs.load());
    failed = 12;
  }
  std::printf("%ld rounds\n", rounds);
  return failed;
}

// --- a full disk -------------------------------------------------------------------------------

// A tmpfs of leave_kb + 8 MiB at /dev/shm, 8 MiB of it taken by a filler file.
int FullShm(long leave_kb, const std::string& what) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  std::string opts = "size=" + std::to_string(leave_kb + 8192) + "k,mode=1777";
  if (mount("orvik-full", "/dev/shm", "tmpfs", 0, opts.c_str()) != 0) return 77;
  int fd = open("/dev/shm/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return 77;
  std::vector<char> block(65536, 'x');
  for (int i = 0; i < 128; ++i)
    if (write(fd, block.data(), block.size()) != ssize_t(block.size())) return 77;
  close(fd);
  if (what == "event") {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h) return 1;
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return GetLastError() == ERROR_DISK_FULL ? 0 : 2;
  }
  if (what == "section") {
    // Room for the arena is left by the caller's size; the section asks for more than remains.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) {
      std::printf("arena: error %lu\n", static_cast<unsigned long>(GetLastError()));
      return 3;
    }
    HANDLE s = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4 << 20, u"full-section");
    if (s) {
      // Before the fix the failure only came at the first touch, as SIGBUS.
      auto* v = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
      if (v) std::memset(v, 1, 4 << 20);
      return 1;
    }
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return GetLastError() == ERROR_DISK_FULL ? 0 : 2;
  }
  return 64;
}

}  // namespace

bool cmd_is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

int Churn(int threads) {
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t)
    all.emplace_back([] {
      for (;;) {
        HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!a || !b) std::_Exit(2);
        SetEvent(a);
        HANDLE both[] = {a, b};
        WaitForMultipleObjects(2, both, FALSE, 1);
        WaitForSingleObject(b, 0);
        CloseHandle(a);
        CloseHandle(b);
      }
    });
  for (auto& t : all) t.join();
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (cmd_is(argv[1], "churn") && argc >= 3) return Churn(std::atoi(argv[2]));
  std::string cmd = argv[1];
  if (cmd == "plant" && argc >= 5) return Plant(argv[2], argv[3], argv[4]);
  if (cmd == "attack" && argc >= 4) return Attack(argv[2], std::atof(argv[3]));
  if (cmd == "exhaust" && argc >= 3) return Exhaust(argv[2]);
  if (cmd == "truncate-section" && argc >= 3) return TruncateSection(std::atof(argv[2]));
  if (cmd == "section-victim" && argc >= 3) return SectionVictim(std::atof(argv[2]));
  if (cmd == "open-private" && argc >= 3) {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[2]).c_str());
    if (!h) return 0;
    SetEvent(h);
    return 1;
  }
  if (cmd == "set-shared" && argc >= 3) {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[2]).c_str());
    if (!h) return 2;
    return SetEvent(h) ? 0 : 3;
  }
  if (cmd == "basic") return Basic(argc < 3 || std::string(argv[2]) != "private");
  if (cmd == "victim" && argc >= 3) return Victim(std::atof(argv[2]));
  if (cmd == "full-shm" && argc >= 4) return FullShm(std::atol(argv[2]), argv[3]);
  return 64;
}
