// The runtime state of services, shared by the processes of the root: one record file per
// service in <runtime>/scm (replaced atomically, changed under a per-service flock; on a full
// disk overwritten in place, as its blocks are already there), the status log with the
// reports of the recent runs, handle references, process liveness, and the deletion of
// services marked for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scm_internal.h"
#include "win32/clock.h"
#include "win32/internal/root.h"
#include "win32/text.h"

namespace w32::scm {
namespace {

constexpr off_t kStatusLogLimit = 1 << 20;  // bytes of one status log file

constexpr uint32_t kStateMagic = 0x4f535354u;  // "OSST"
constexpr uint32_t kStateVersion = 2;

// FNV-1a of the record with its check field zero: a reader that meets a record being
// overwritten in place (full disk) sees a mismatch and reads again.
uint32_t Checksum(const StateRec& rec) {
  StateRec copy = rec;
  copy.pad = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(&copy);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < sizeof copy; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

bool WriteAll(int fd, const void* data, size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= size_t(n);
    at += n;
  }
  return true;
}

// The record written over the existing file: no new blocks are needed, so this works when the
// disk is full. Only for a file that already holds a whole record.
bool OverwriteInPlace(const std::string& path, const StateRec& rec) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= off_t(sizeof rec) &&
            WriteAll(fd, &rec, sizeof rec, 0);
  int err = errno;
  close(fd);
  errno = err;
  return ok;
}

StateRec Blank() {
  StateRec r;
  std::memset(&r, 0, sizeof r);
  r.magic = kStateMagic;
  r.version = kStateVersion;
  r.status.dwCurrentState = SERVICE_STOPPED;
  r.status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  return r;
}

}  // namespace

std::string ScmDir() {
  std::string dir = RuntimeDir() + "/scm";
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string FileKey(const std::u16string& name) {
  std::u16string low = name;
  for (auto& c : low)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  std::string key = Utf16ToUtf8(std::u16string_view(low));
  for (auto& c : key)
    if (c == '/' || c == '\0') c = '_';
  return key;
}

std::string StatePath(const std::u16string& name) { return ScmDir() + "/" + FileKey(name) + ".state"; }
std::string StatusLogPath(const std::u16string& name) { return ScmDir() + "/" + FileKey(name) + ".status.log"; }
std::string ServiceSocketPath(const std::u16string& name) { return ScmDir() + "/" + FileKey(name) + ".sock"; }
std::string ServiceOutputPath(const std::u16string& name) { return ScmDir() + "/" + FileKey(name) + ".out"; }
std::string KernelSocketPath(int pid) { return ScmDir() + "/kernel-" + std::to_string(pid) + ".sock"; }

StateLock::StateLock(const std::u16string& name) {
  std::string path = ScmDir() + "/" + FileKey(name) + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

StateRec ReadState(const std::u16string& name) {
  StateRec r = Blank();
  int fd = open(StatePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  // A record overwritten in place while this read runs fails its check: read it again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    StateRec tmp;
    ssize_t n = pread(fd, &tmp, sizeof tmp, 0);
    if (n != ssize_t(sizeof tmp) || tmp.magic != kStateMagic || tmp.version != kStateVersion) break;
    if (tmp.pad == Checksum(tmp)) {
      close(fd);
      tmp.control[kSockChars - 1] = 0;
      return tmp;
    }
    sched_yield();
  }
  close(fd);
  return r;
}

bool WriteState(const std::u16string& name, const StateRec& rec) {
  std::string path = StatePath(name);
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  StateRec out = rec;
  out.magic = kStateMagic;
  out.version = kStateVersion;
  out.pad = 0;
  out.pad = Checksum(out);
  // A full disk has no room for a new copy, but the record's own blocks are there: the state
  // report (a stop above all) must still be recorded.
  auto full_disk = [&](int err) {
    if ((err == ENOSPC || err == EDQUOT) && OverwriteInPlace(path, out)) return true;
    SetLastErrorFromErrno(err ? err : EIO);
    return false;
  };
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return full_disk(errno);
  bool ok = WriteAll(fd, &out, sizeof out, 0);
  int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    return full_disk(err);
  }
  return true;
}

void RemoveState(const std::u16string& name) { unlink(StatePath(name).c_str()); }

std::u16string StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return u"STOPPED";
    case SERVICE_START_PENDING: return u"START_PENDING";
    case SERVICE_STOP_PENDING: return u"STOP_PENDING";
    case SERVICE_RUNNING: return u"RUNNING";
    case SERVICE_CONTINUE_PENDING: return u"CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return u"PAUSE_PENDING";
    case SERVICE_PAUSED: return u"PAUSED";
    default: return u"UNKNOWN";
  }
}

// One line per report, after the real local time of the report:
// "<YYYY-MM-DD HH:MM:SS.mmm> <seq> pid=<pid> type=0x<hex> state=<n> <NAME> controls=0x<hex>
//  win32=<n> specific=<n> checkpoint=<n> waithint=<n>" (one line). The log is appended to
// across runs (the record of a crash stays after the restart); once it would pass
// kStatusLogLimit it becomes "<name>.status.log.1" (replacing the older one) and a new log
// begins. Callers hold the service's state lock, so no two processes rotate at once.
void AppendStatusLog(const std::u16string& name, const StateRec& rec) {
  char line[320];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, (local.tm_mon + 1) % 100,
                local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100,
                int(now.tv_nsec / 1000000) % 1000);
  const SERVICE_STATUS& s = rec.status;
  int n = std::snprintf(line, sizeof line,
                        "%s %u pid=%d type=0x%x state=%u %s controls=0x%x win32=%u specific=%u checkpoint=%u "
                        "waithint=%u\n",
                        when, rec.seq, rec.pid, s.dwServiceType, s.dwCurrentState,
                        Utf16ToUtf8(std::u16string_view(StateName(s.dwCurrentState))).c_str(),
                        s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                        s.dwWaitHint);
  if (n <= 0) return;
  if (size_t(n) >= sizeof line) n = int(sizeof line - 1);
  const std::string path = StatusLogPath(name);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size + n > kStatusLogLimit) rename(path.c_str(), (path + ".1").c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, size_t(n));
  if (w >= 0 && w < n) {
    // A full disk took part of the line: end it, so the next report starts a line of its own.
    ssize_t e = write(fd, "\n", 1);
    (void)e;
  }
  close(fd);
}

bool ProcessAlive(int pid, uint64_t start_time) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  uint64_t st = ProcessStartTime(pid);
  if (st == 0) return false;
  return start_time == 0 || st == start_time;
}

StateRec CurrentState(const std::u16string& name) {
  StateRec r = ReadState(name);
  if (r.status.dwCurrentState == SERVICE_STOPPED) return r;
  if (ProcessAlive(r.pid, r.start_time)) return r;
  {
    StateLock lock(name);
    r = ReadState(name);
    if (r.status.dwCurrentState != SERVICE_STOPPED && !ProcessAlive(r.pid, r.start_time)) {
      bool process = Kind(r.kind) == Kind::Process;
      r.status.dwCurrentState = SERVICE_STOPPED;
      r.status.dwControlsAccepted = 0;
      r.status.dwCheckPoint = 0;
      r.status.dwWaitHint = 0;
      if (process) r.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      r.seq++;
      AppendStatusLog(name, r);  // the log first: whoever sees the state finds its line
      WriteState(name, r);
    }
  }
  MaybeFinishDeletion(name);
  return r;
}

void AddRef(const std::u16string& name) {
  StateLock lock(name);
  StateRec r = ReadState(name);
  int me = getpid();
  uint64_t st = ProcessStartTime(me);
  HandleRef* free_slot = nullptr;
  for (auto& ref : r.refs) {
    if (ref.count && ref.pid == me && ref.start_time == st) {
      ref.count++;
      WriteState(name, r);
      return;
    }
    if (!free_slot && (!ref.count || !ProcessAlive(ref.pid, ref.start_time))) free_slot = &ref;
  }
  if (!free_slot) return;  // more processes than slots: their handles do not delay a deletion
  *free_slot = HandleRef{me, 1, st};
  WriteState(name, r);
}

void Release(const std::u16string& name) {
  {
    StateLock lock(name);
    StateRec r = ReadState(name);
    int me = getpid();
    for (auto& ref : r.refs) {
      if (ref.count && ref.pid == me) {
        ref.count--;
        WriteState(name, r);
        break;
      }
    }
  }
  MaybeFinishDeletion(name);
}

int LiveRefs(const StateRec& rec) {
  int n = 0;
  for (const auto& ref : rec.refs)
    if (ref.count && ProcessAlive(ref.pid, ref.start_time)) n += int(ref.count);
  return n;
}

void MaybeFinishDeletion(const std::u16string& name) {
  if (!MarkedForDelete(name)) return;
  StateLock lock(name);
  StateRec r = ReadState(name);
  if (LiveRefs(r) > 0) return;
  if (r.status.dwCurrentState != SERVICE_STOPPED && ProcessAlive(r.pid, r.start_time)) return;
  std::u16string path = std::u16string(kServicesKey) + u"\\" + name;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  RemoveState(name);
}

void PollPause() {
  uint64_t ns = RealNsForVirtualMs(10);
  if (ns < 1000000) ns = 1000000;
  if (ns > 50000000) ns = 50000000;
  timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

}  // namespace w32::scm
