// The runtime state of services, shared by the processes of the root: one record file per
// service in <runtime>/scm (replaced atomically, changed under a per-service flock), the
// status log of the current run, handle references, process liveness, and the deletion of
// services marked for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

constexpr uint32_t kStateMagic = 0x4f535354u;  // "OSST"
constexpr uint32_t kStateVersion = 1;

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
  StateRec tmp;
  ssize_t n = read(fd, &tmp, sizeof tmp);
  close(fd);
  if (n == ssize_t(sizeof tmp) && tmp.magic == kStateMagic && tmp.version == kStateVersion) {
    tmp.control[kSockChars - 1] = 0;
    return tmp;
  }
  return r;
}

bool WriteState(const std::u16string& name, const StateRec& rec) {
  std::string path = StatePath(name);
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  StateRec out = rec;
  out.magic = kStateMagic;
  out.version = kStateVersion;
  bool ok = write(fd, &out, sizeof out) == ssize_t(sizeof out);
  int err = errno;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    SetLastErrorFromErrno(err ? err : EIO);
    return false;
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

// One line per report:
// "<seq> pid=<pid> type=0x<hex> state=<n> <NAME> controls=0x<hex> win32=<n> specific=<n>
//  checkpoint=<n> waithint=<n>" (one line).
void AppendStatusLog(const std::u16string& name, const StateRec& rec) {
  char line[256];
  const SERVICE_STATUS& s = rec.status;
  int n = std::snprintf(line, sizeof line,
                        "%u pid=%d type=0x%x state=%u %s controls=0x%x win32=%u specific=%u checkpoint=%u "
                        "waithint=%u\n",
                        rec.seq, rec.pid, s.dwServiceType, s.dwCurrentState,
                        Utf16ToUtf8(std::u16string_view(StateName(s.dwCurrentState))).c_str(),
                        s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                        s.dwWaitHint);
  int fd = open(StatusLogPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (n > 0) {
    ssize_t w = write(fd, line, size_t(n));
    (void)w;
  }
  close(fd);
}

void TruncateStatusLog(const std::u16string& name) {
  int fd = open(StatusLogPath(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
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
