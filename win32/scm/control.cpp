// Running services: StartServiceW (dependencies first; kernel drivers into this process's
// kernel, Win32 services as processes of their own that connect back through their control
// socket), ControlService, QueryServiceStatus(Ex), the kernel's state reports, the listener
// through which other processes control the drivers this process hosts, and the host calls.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "../kernel/kernel_internal.h"
#include "scm_internal.h"
#include "win32/clock.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/internal/scm_host.h"
#include "win32/text.h"

// Keeps one shared state record per service, which this code reads and rewrites under StateLock,
// and starts, controls and queries services through it. A start runs the dependencies first, marks
// the record START_PENDING, checks the registry, and then either loads a driver into this process
// or spawns a program and polls the record until its dispatcher shows up. Failures and unexpected
// exits become STOPPED records, written by the starter, by the thread that waits for the child, or
// by the kernel's callback. A control goes straight to the kernel when this process lists the
// driver, and otherwise over the socket named in the record. Where the code both logs and writes a
// state, the log line comes first.
extern char** environ;

namespace w32::scm {
namespace {

// Also the least time a starting dependency gets without progress, and the timeout given to a
// control's exchange over the socket.
constexpr DWORD kStartWaitMs = 30000;  // the dispatcher must connect within this (virtual) time
// Read at each launch, so a change affects services started afterwards and not those already
// running.
std::atomic<bool> g_inherit_output{false};

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Replaces each occurrence, in whatever letter case: "%systemroot%\system32\a.exe" becomes
// "C:\WINDOWS\system32\a.exe". The inner search begins again after a replacement, and it ends
// because the inserted text contains neither variable.
std::u16string ExpandSystemRoot(std::u16string s) {
  for (const char16_t* var : {u"%SystemRoot%", u"%windir%"}) {
    std::u16string v(var);
    for (;;) {
      size_t at = std::u16string::npos;
      for (size_t i = 0; i + v.size() <= s.size(); ++i)
        if (EqualNoCase(s.substr(i, v.size()), v)) {
          at = i;
          break;
        }
      if (at == std::u16string::npos) break;
      s.replace(at, v.size(), u"C:\\WINDOWS");
    }
  }
  return s;
}

bool ToHost(const std::u16string& win, std::string* host, DWORD* error) {
  return ResolveWindowsPath(win.c_str(), host, error);
}

// A driver's "ImagePath" as the kernel reads it: "\??\C:\...", "\SystemRoot\...", a path
// relative to the Windows folder ("System32\drivers\x.sys"), or a full Windows path.
DWORD ResolveDriverImage(const std::u16string& name, std::u16string image, std::string* host) {
  image = ExpandSystemRoot(image);
  // A driver without an ImagePath gets the default place, so "foo" becomes
  // "System32\drivers\foo.sys". That is a relative path, which the branches below put under
  // C:\WINDOWS. It also means image[0] exists from here on.
  if (image.empty()) image = u"System32\\drivers\\" + name + u".sys";
  if (StartsWithNoCase(image, u"\\??\\")) {
    image = image.substr(4);
  } else if (StartsWithNoCase(image, u"\\SystemRoot\\")) {
    // 12 is the length of "\SystemRoot\" with both backslashes, so "\SystemRoot\System32\x.sys"
    // becomes "C:\WINDOWS\System32\x.sys".
    image = u"C:\\WINDOWS\\" + image.substr(12);
  } else if (image[0] != u'\\' && !(image.size() >= 2 && image[1] == u':')) {
    // Reached with neither a leading backslash nor a drive colon in second place, which is what
    // makes the path relative.
    image = u"C:\\WINDOWS\\" + image;
  } else if (image[0] == u'\\' && !StartsWithNoCase(image, u"\\\\?\\")) {
    return ERROR_PATH_NOT_FOUND;  // an NT device path the kernel does not know
  }
  DWORD e = ERROR_PATH_NOT_FOUND;
  if (!ToHost(image, host, &e)) return e;
  return 0;
}

// Windows' rules for one command line: whitespace separates, quotes group, 2n backslashes
// before a quote give n and open/close, 2n+1 give n and a literal quote.
std::vector<std::u16string> SplitArgs(const std::u16string& line) {
  // Blanks outside quotes end an argument, and a pair of quotes with nothing between them still
  // yields an empty one. The quotes themselves are dropped: x "a b" gives the two arguments x and
  // a b.
  std::vector<std::u16string> out;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
      // Backslashes are counted before they are copied, since their meaning depends on whether a
      // quote follows the run. In a\\"b c" the run of 2 before the quote leaves one backslash and
      // opens the quotes, giving a\b c as one argument.
      size_t bs = 0;
      while (i < n && line[i] == u'\\') {
        ++bs;
        ++i;
      }
      if (i < n && line[i] == u'"') {
        arg.append(bs / 2, u'\\');
        if (bs % 2) {
          arg.push_back(u'"');
        } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
          // A doubled quote inside quotes stands for one literal quote and leaves the quoting
          // open, so "a""b" gives a"b. The extra step here and the one below pass both quotes.
          arg.push_back(u'"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(bs, u'\\');
        if (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) arg.push_back(line[i++]);
      }
    }
    out.push_back(arg);
  }
  return out;
}

// Follows links and accepts regular files only, so a folder called "C:\Program" does not end
// ParseCommand's search for the executable.
bool IsFile(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A service's "ImagePath" as a command line: quoted or not (unquoted, the shortest prefix
// ending at a blank that names a file wins, as Windows tries them), with ".exe" implied.
DWORD ParseCommand(const std::u16string& raw, std::string* exe, std::vector<std::string>* args) {
  // On success *exe is the host path and *args holds the UTF-8 arguments without the program
  // itself, which Launch puts in front. On failure neither is changed.
  std::u16string image = ExpandSystemRoot(raw);
  while (!image.empty() && (image[0] == u' ' || image[0] == u'\t')) image.erase(0, 1);
  if (image.empty()) return ERROR_FILE_NOT_FOUND;
  std::u16string path, rest;
  // Keeps the error of the latest path that could not be resolved. A path that resolves but names
  // no file leaves it alone, so a plain miss ends as ERROR_FILE_NOT_FOUND.
  DWORD last_error = ERROR_FILE_NOT_FOUND;
  auto try_path = [&](const std::u16string& p) {
    for (const std::u16string& cand : {p, p + u".exe"}) {
      std::string host;
      DWORD e = ERROR_FILE_NOT_FOUND;
      if (!ToHost(cand, &host, &e)) {
        last_error = e;
        continue;
      }
      if (IsFile(host)) {
        *exe = host;
        return true;
      }
    }
    return false;
  };
  bool found = false;
  if (image[0] == u'"') {
    size_t close = image.find(u'"', 1);
    // Without a closing quote the rest of the string is the path and there are no arguments.
    path = image.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
    rest = close == std::u16string::npos ? u"" : image.substr(close + 1);
    found = try_path(path);
  } else {
    // For C:\My App\svc.exe -k the tries are C:\My, C:\My.exe, C:\My App\svc.exe, and the last one
    // leaves "-k" as the rest. The loop runs up to and including image.size() so that the whole
    // string is tried too. Leading blanks are already gone, so no try has an empty path.
    for (size_t pos = 0; pos <= image.size() && !found; ++pos) {
      if (pos < image.size() && image[pos] != u' ') continue;
      path = image.substr(0, pos);
      rest = pos < image.size() ? image.substr(pos + 1) : u"";
      found = try_path(path);
    }
  }
  if (!found) return last_error;
  args->clear();
  for (const auto& a : SplitArgs(rest)) args->push_back(Utf16ToUtf8(std::u16string_view(a)));
  return 0;
}

// Runs on a detached thread for one child, with its own copy of the name. It collects the exit
// status, so the child does not stay a zombie, and turns an exit that the record does not yet show
// into STOPPED with ERROR_PROCESS_ABORTED.
void Reap(std::u16string name, pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    StateLock lock(name);
    StateRec r = ReadState(name);
    // A process that ended before its dispatcher connected is the starter's to report.
    bool starting = !r.dispatcher && r.status.dwCurrentState == SERVICE_START_PENDING;
    // The pid test keeps this thread off a record that a later start of the same service has taken
    // over. A service that reported STOPPED before it exited keeps its own exit code.
    if (r.pid == pid && r.status.dwCurrentState != SERVICE_STOPPED && !starting) {
      r.status.dwCurrentState = SERVICE_STOPPED;
      r.status.dwControlsAccepted = 0;
      r.status.dwCheckPoint = 0;
      r.status.dwWaitHint = 0;
      r.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
      r.seq++;
      AppendStatusLog(name, r);  // the log first: whoever sees the state finds its line
      WriteState(name, r);
    }
  }
  // Comes after the block above, which has released the state lock by then.
  MaybeFinishDeletion(name);
}

// Spawns the service program. `args` come from the ImagePath and become its command line, while
// `service_args` are the caller's StartServiceW arguments and travel in the environment. Returns 0
// with *pid_out set, or a Win32 error with *pid_out untouched and no thread started.
DWORD Launch(const std::u16string& name, const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::u16string>& service_args, pid_t* pid_out) {
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string v(*e);
    // Inherited copies are dropped so that the values added below are the only ones. This matters
    // when the starter is itself a service and carries its own set.
    if (v.rfind("ORVIK_SERVICE_", 0) == 0 || v.rfind("ORVIK_ROOT=", 0) == 0) continue;
    env_store.push_back(v);
  }
  std::string joined;
  for (size_t i = 0; i < service_args.size(); ++i) {
    // One unit separator goes between arguments, so {"a", "b c"} travels as a, 0x1f, b c and
    // blanks need no quoting.
    if (i) joined += '\x1f';
    joined += Utf16ToUtf8(std::u16string_view(service_args[i]));
  }
  env_store.push_back("ORVIK_ROOT=" + RootDir());
  env_store.push_back("ORVIK_SERVICE_NAME=" + Utf16ToUtf8(std::u16string_view(name)));
  env_store.push_back("ORVIK_SERVICE_CONTROL=" + ServiceSocketPath(name));
  env_store.push_back("ORVIK_SERVICE_ARGS=" + joined);
  // Holds pointers into the strings of env_store, so nothing may be added to env_store after this
  // point: growing it could move the strings. The same goes for argv_store and argv below.
  std::vector<char*> envp;
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{exe};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = ServiceOutputPath(name);
  if (!g_inherit_output.load()) {
    // Appends, so output of earlier runs is kept. This action is queued before the change of
    // folder, so the path is opened relative to the folder of the starter.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Services start in the system folder, as on Windows, when the root has one.
  std::string sys;
  DWORD ignored;
  if (ResolveWindowsPath(u"C:\\WINDOWS\\system32", &sys, &ignored)) {
    struct stat st;
    if (stat(sys.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) posix_spawn_file_actions_addchdir_np(&fa, sys.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals pass to a spawned program. The empty mask and the list of defaults
  // stop the host's own signal settings from reaching the service.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Out of the controller's session: a terminal's Ctrl+C reaches the host, never the service.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns its error as the result and does not report it through errno, hence the
  // tests on r.
  int r = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    if (r == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
    if (r == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (r == EACCES) return ERROR_ACCESS_DENIED;
    return Win32ErrorFromErrno(r);
  }
  *pid_out = pid;
  // From here this thread alone waits for the child. The starter judges the child by the shared
  // record and ProcessAlive.
  std::thread(Reap, name, pid).detach();
  return 0;
}

// Records a failed start. The first STOPPED wins: an exit code already in the record is kept and
// `exit_code` is dropped. The record must therefore have left STOPPED (StartOne writes
// START_PENDING) before a failure can be recorded here.
void SetStopped(const std::u16string& name, DWORD exit_code) {
  StateLock lock(name);
  StateRec r = ReadState(name);
  if (r.status.dwCurrentState == SERVICE_STOPPED) return;  // already recorded (the kernel's report)
  r.status.dwCurrentState = SERVICE_STOPPED;
  r.status.dwControlsAccepted = 0;
  r.status.dwCheckPoint = 0;
  r.status.dwWaitHint = 0;
  r.status.dwWin32ExitCode = exit_code;
  r.seq++;
  AppendStatusLog(name, r);  // the log first: whoever sees the state finds its line
  WriteState(name, r);
}

// The kernel's report of a driver's state change: the shared record follows it.
void OnDriverStatus(const std::u16string& name, const kern::DriverStatus& ds) {
  try {
    DWORD type = ServiceType(name);
    {
      StateLock lock(name);
      StateRec r = ReadState(name);
      r.status.dwServiceType = type ? type : SERVICE_KERNEL_DRIVER;
      r.status.dwCurrentState = ds.state;
      r.status.dwControlsAccepted = ds.controls;
      r.status.dwWin32ExitCode = ds.win32_exit;
      r.status.dwServiceSpecificExitCode = 0;
      r.status.dwCheckPoint = 0;
      r.status.dwWaitHint = 0;
      // Owner, kind and socket are written with each report, so another process reading the record
      // knows where to send a control for this driver.
      r.pid = getpid();
      r.start_time = ProcessStartTime(r.pid);
      r.kind = uint32_t(Kind::Kernel);
      std::string sock = KernelSocketPath(r.pid);
      std::memset(r.control, 0, sizeof r.control);
      // Copies at most one byte less than the field holds. The memset before it leaves a
      // terminating zero, even when the path is cut.
      std::memcpy(r.control, sock.c_str(), std::min(sock.size(), sizeof r.control - 1));
      r.seq++;
      AppendStatusLog(name, r);  // the log first: whoever sees the state finds its line
      WriteState(name, r);
    }
    if (ds.state == SERVICE_STOPPED) MaybeFinishDeletion(name);
  } catch (...) {
  }
}

// The initializer runs during static initialization and installs the callback. The value itself is
// not used.
[[maybe_unused]] const bool g_sink_installed = [] {
  kern::SetDriverSink(&OnDriverStatus);
  return true;
}();

// Builds a status straight from the kernel's answer, without the shared record. Service-specific
// exit code, checkpoint and wait hint stay 0, as in the record OnDriverStatus writes.
SERVICE_STATUS DriverStatusRecord(const std::u16string& name, const kern::DriverStatus& ds) {
  SERVICE_STATUS s{};
  DWORD type = ServiceType(name);
  s.dwServiceType = type ? type : SERVICE_KERNEL_DRIVER;
  s.dwCurrentState = ds.state;
  s.dwControlsAccepted = ds.controls;
  s.dwWin32ExitCode = ds.win32_exit;
  return s;
}

// The status every caller sees; *rec_out (optional) gets the shared record.
// Drivers this process is starting: their record says START_PENDING before the kernel lists
// them (the image is still being loaded), which is no record lagging behind the kernel.
std::mutex g_starting_mu;
// Guarded by g_starting_mu. A name can be in it twice when two threads start the same driver,
// because StartOne adds it before it takes the state lock.
std::vector<std::u16string> g_starting;

bool StartingHere(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_starting_mu);
  for (const auto& n : g_starting)
    if (EqualNoCase(n, name)) return true;
  return false;
}

// Lists a driver as being started here for as long as the object lives, so the early returns of
// StartOne take it off again too.
class StartingGuard {
 public:
  explicit StartingGuard(const std::u16string& name) : name_(name) {
    std::lock_guard<std::mutex> lock(g_starting_mu);
    g_starting.push_back(name_);
  }
  ~StartingGuard() {
    std::lock_guard<std::mutex> lock(g_starting_mu);
    for (auto it = g_starting.begin(); it != g_starting.end(); ++it)
      if (*it == name_) {
        // Removes a single entry. If a second start of the same driver gives up with
        // ERROR_SERVICE_ALREADY_RUNNING, the entry of the first one stays.
        g_starting.erase(it);
        break;
      }
  }
  StartingGuard(const StartingGuard&) = delete;
  StartingGuard& operator=(const StartingGuard&) = delete;

 private:
  std::u16string name_;
};

// The kernel is asked before the record is read: a driver publishes its last report (STOPPED,
// with its exit code) while it is still listed, so once it is no longer listed the record read
// afterwards holds that report. (Read the other way round, a record read just before the
// driver's retirement would be taken for one that lags, and its exit code lost.)
SERVICE_STATUS StatusOf(const std::u16string& name, StateRec* rec_out = nullptr) {
  kern::DriverStatus ds;
  if (kern::QueryDriver(name, &ds)) {
    if (rec_out) *rec_out = CurrentState(name);
    return DriverStatusRecord(name, ds);
  }
  StateRec rec = CurrentState(name);
  // The record claims that this process runs the driver, yet the kernel did not list it a moment
  // ago. Either a start has listed it since, or one is still loading the image, or the record is
  // out of date. The tests below tell these apart in that order.
  if (Kind(rec.kind) == Kind::Kernel && rec.pid == getpid() && rec.status.dwCurrentState != SERVICE_STOPPED) {
    if (kern::QueryDriver(name, &ds)) {  // a start listed it meanwhile
      if (rec_out) *rec_out = rec;
      return DriverStatusRecord(name, ds);
    }
    if (!StartingHere(name)) {
      // Changes the copy handed to the caller; the shared record is not rewritten.
      rec.status.dwCurrentState = SERVICE_STOPPED;  // the record lags behind this kernel
      rec.status.dwControlsAccepted = 0;
    }
  }
  // StartOne sets both ever_started and seq to 1, so zeros in both mean that no start has been
  // recorded. The type then comes from the registry.
  if (!rec.ever_started && rec.seq == 0) {
    rec.status.dwServiceType = ServiceType(name);
    rec.status.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  }
  if (rec_out) *rec_out = rec;
  return rec.status;
}

// Looks for a service that names this one in DependOnService and is not STOPPED. One that is still
// starting or stopping counts as running. Services whose key cannot be opened are passed over.
bool DependentsRunning(const std::u16string& name) {
  for (const auto& other : AllServices()) {
    if (EqualNoCase(other, name)) continue;
    HKEY k;
    if (OpenServiceKey(other, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) continue;
    auto deps = ReadMultiString(k, u"DependOnService");
    RegCloseKey(k);
    bool depends = false;
    for (const auto& d : deps) depends = depends || EqualNoCase(d, name);
    if (depends && StatusOf(other).dwCurrentState != SERVICE_STOPPED) return true;
  }
  return false;
}

// The bit a service must have set in dwControlsAccepted to get this control. 0 means that Send
// does not check for one.
DWORD AcceptFlagFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    default: return 0;  // interrogate and user-defined controls need no flag
  }
}

// Checks the control against the current status and then delivers it. *out holds a status on
// refusals too. The order of the tests decides the error: STOP to a running service that does not
// accept it gives ERROR_INVALID_SERVICE_CONTROL, even if dependents are running.
DWORD Send(const std::u16string& name, DWORD control, SERVICE_STATUS* out) {
  StateRec rec;
  SERVICE_STATUS cur = StatusOf(name, &rec);
  *out = cur;
  if (cur.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  // A starting service takes the stop (or shutdown) only when its report accepts it: a long
  // start can then be given up. Every other control waits for the start to end.
  const bool stop = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
  if (cur.dwCurrentState == SERVICE_STOP_PENDING ||
      (cur.dwCurrentState == SERVICE_START_PENDING && !(stop && (cur.dwControlsAccepted & AcceptFlagFor(control)))))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD flag = AcceptFlagFor(control);
  if (flag && !(cur.dwControlsAccepted & flag)) return ERROR_INVALID_SERVICE_CONTROL;
  if (control == SERVICE_CONTROL_STOP && DependentsRunning(name)) return ERROR_DEPENDENT_SERVICES_RUNNING;
  kern::DriverStatus ds;
  // A driver listed in this process is called directly, without going through its socket.
  if (kern::QueryDriver(name, &ds)) return ControlDriverHere(name, control, out);
  CtlRequest req{};
  req.magic = kProtoMagic;
  // The owner of the socket differs by kind: for a driver it is the listener of the process
  // hosting it, for a Win32 service its own process. Shutdown has an operation of its own for the
  // latter.
  req.op = uint32_t(Kind(rec.kind) == Kind::Kernel ? Op::DriverControl
                    : control == SERVICE_CONTROL_SHUTDOWN ? Op::Shutdown
                                                          : Op::Control);
  req.control = control;
  // Lengths are in char16_t units and the copy in bytes. The request was zeroed, so the part of
  // the field after the name is zero.
  size_t n = std::min(name.size(), size_t(256));
  std::memcpy(req.name, name.data(), n * sizeof(char16_t));
  CtlReply reply{};
  DWORD e = Exchange(rec.control, req, &reply, kStartWaitMs);
  if (e) {
    // The process went away between the status check and the exchange, so the status is read again
    // to give the caller the present state. After other errors *out keeps the status from before
    // the control.
    if (e == ERROR_SERVICE_NOT_ACTIVE && !ProcessAlive(rec.pid, rec.start_time)) *out = StatusOf(name);
    return e;
  }
  *out = reply.status;
  return reply.error;
}

bool Contains(const std::vector<std::u16string>& v, const std::u16string& s) {
  for (const auto& x : v)
    if (EqualNoCase(x, s)) return true;
  return false;
}

// Starts one service and calls itself through StartDependencies. `visiting` holds the chain of
// services being started above this one. Returns 0 once the driver is loaded or the program's
// dispatcher has connected, which can be before the service reports RUNNING.
DWORD StartOne(const std::u16string& name, const std::vector<std::u16string>& args,
               std::vector<std::u16string>* visiting);

// Dependencies run before the service: each is started if stopped, and waited for while
// it is starting.
DWORD StartDependencies(const std::vector<std::u16string>& deps, std::vector<std::u16string>* visiting) {
  for (const auto& dep : deps) {
    // If A needs B and B needs A, starting A puts A and then B on the chain, and B's dependency A
    // is found there. Without this test the two functions would call each other without end.
    if (Contains(*visiting, dep)) return ERROR_CIRCULAR_DEPENDENCY;
    if (!ServiceExists(dep) || MarkedForDelete(dep)) return ERROR_SERVICE_DEPENDENCY_DELETED;
    SERVICE_STATUS st = StatusOf(dep);
    if (st.dwCurrentState == SERVICE_STOPPED) {
      DWORD e = StartOne(dep, {}, visiting);
      // These two errors pass up unchanged through the chain. Other failures become
      // ERROR_SERVICE_DEPENDENCY_FAIL. ERROR_SERVICE_ALREADY_RUNNING means that someone else
      // started it after the status was read, so the wait below applies to it as well.
      if (e == ERROR_CIRCULAR_DEPENDENCY || e == ERROR_SERVICE_DEPENDENCY_DELETED) return e;
      if (e && e != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    uint64_t start = VirtualMonotonicMs();
    DWORD last_cp = 0;
    for (;;) {
      st = StatusOf(dep);
      if (st.dwCurrentState != SERVICE_START_PENDING) break;
      // A new checkpoint is progress and restarts the clock, so a long start may go on as long as
      // it keeps reporting.
      if (st.dwCheckPoint != last_cp) {
        last_cp = st.dwCheckPoint;
        start = VirtualMonotonicMs();
      }
      // A wait hint can lengthen the limit but not shorten it: a hint of 45000 gives 45000 ms, a
      // hint of 2000 gives 30000 ms.
      uint64_t limit = std::max<uint64_t>(st.dwWaitHint, kStartWaitMs);
      if (VirtualMonotonicMs() - start > limit) break;
      PollPause();
    }
    // RUNNING alone satisfies a dependency. One that is paused, stopped again or still starting at
    // the limit fails the start.
    if (st.dwCurrentState != SERVICE_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  return 0;
}

DWORD StartOne(const std::u16string& name, const std::vector<std::u16string>& args,
               std::vector<std::u16string>* visiting) {
  HKEY k;
  LSTATUS le = OpenServiceKey(name, KEY_QUERY_VALUE, &k);
  if (le != ERROR_SUCCESS) return DWORD(le);
  DWORD type = 0, start = SERVICE_DEMAND_START;
  std::u16string image;
  ReadDword(k, u"Type", &type);
  ReadDword(k, u"Start", &start);
  ReadString(k, u"ImagePath", &image);
  auto deps = ReadMultiString(k, u"DependOnService");
  RegCloseKey(k);
  if (MarkedForDelete(name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // An early answer, given before dependencies are started for nothing. It holds no lock, so the
  // test is made again under StateLock below.
  if (StatusOf(name).dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  visiting->push_back(name);
  DWORD e = StartDependencies(deps, visiting);
  visiting->pop_back();
  if (e) return e;

  bool driver = (type & SERVICE_DRIVER) != 0;
  if (driver) kern::WaitRetired(name);  // an earlier load's last report comes before this start
  // Empty for Win32 services. For a driver it lives until this function returns, covering the
  // registry check and the image load.
  std::optional<StartingGuard> starting;
  if (driver) starting.emplace(name);
  {
    StateLock lock(name);
    StateRec r = ReadState(name);
    // A record that is not STOPPED but whose process is gone does not block the start; it is
    // overwritten below.
    if (r.status.dwCurrentState != SERVICE_STOPPED && ProcessAlive(r.pid, r.start_time))
      return ERROR_SERVICE_ALREADY_RUNNING;
    // The record is cleared for the new run, but the handle references in it outlive a single run
    // and are carried across the memset.
    HandleRef refs[kMaxRefs];
    std::memcpy(refs, r.refs, sizeof refs);
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.refs, refs, sizeof refs);
    r.status.dwServiceType = type;
    r.status.dwCurrentState = SERVICE_START_PENDING;
    r.status.dwWaitHint = driver ? 0 : 2000;
    // The starter stands in as owner until the child exists, so the record names a live process
    // meanwhile. The child's pid replaces it after Launch.
    r.pid = getpid();
    r.start_time = ProcessStartTime(r.pid);
    r.kind = uint32_t(driver ? Kind::Kernel : Kind::Process);
    r.ever_started = 1;
    r.seq = 1;
    AppendStatusLog(name, r);
    if (!WriteState(name, r)) return GetLastError();
  }

  // The manager checks the hive before it starts anything on it: a damaged registry stops the
  // start with ERROR_BADDB, recorded as the service's exit code (and so in its status log).
  if (LSTATUS hive = OrvikCheckRegistry(nullptr, 0); hive != ERROR_SUCCESS) {
    // Works because the block above has already written START_PENDING; on a STOPPED record
    // SetStopped would do nothing.
    SetStopped(name, DWORD(hive));
    return DWORD(hive);
  }

  if (driver) {
    std::string host;
    e = ResolveDriverImage(name, image, &host);
    if (!e) {
      // Comes before the load, because the driver's first report publishes this socket's path for
      // other processes to use.
      EnsureKernelListener();
      kern::DriverStatus ds;
      e = kern::StartImageDriver(name, host, &ds);
    }
    // Has no effect if the kernel already reported STOPPED, so a driver's own exit code is kept.
    if (e) SetStopped(name, e);
    return e;
  }

  std::string exe;
  std::vector<std::string> argv;
  e = ParseCommand(image, &exe, &argv);
  pid_t pid = -1;
  if (!e) e = Launch(name, exe, argv, args, &pid);
  if (e) {
    SetStopped(name, e);
    return e;
  }
  {
    StateLock lock(name);
    StateRec r = ReadState(name);
    // The record changes hands only while it still shows the starter and START_PENDING. If
    // something else has updated it since the launch, that update stands.
    if (r.pid == getpid() && r.status.dwCurrentState == SERVICE_START_PENDING) {
      r.pid = pid;
      r.start_time = ProcessStartTime(pid);
      WriteState(name, r);
    }
  }
  // Wait for the service's dispatcher to connect, as the manager does.
  uint64_t begin = VirtualMonotonicMs();
  // Kept along with the pid because the Reap thread may collect the child at once and the system
  // may give its pid to another process. The start time tells the two apart.
  uint64_t child_start = ProcessStartTime(pid);
  for (;;) {
    StateRec r = ReadState(name);
    if (r.dispatcher) return 0;
    if (r.pid != pid || r.status.dwCurrentState == SERVICE_STOPPED) break;
    if (!ProcessAlive(pid, child_start)) break;  // ended before connecting
    if (VirtualMonotonicMs() - begin > kStartWaitMs) {
      // The Reap thread collects the killed child. It leaves the record alone while that shows
      // START_PENDING without a dispatcher, and SetStopped below then records the timeout.
      kill(pid, SIGKILL);
      break;
    }
    PollPause();
  }
  // Reached through each failing exit of the loop, so a child that ended before connecting is
  // reported as a timeout as well.
  SetStopped(name, ERROR_SERVICE_REQUEST_TIMEOUT);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

std::once_flag g_listener_once;

// Serves one request per connection, one after another, so a driver that is slow to stop holds up
// the next caller. An unreadable request or another operation is closed without a reply.
void KernelListenerLoop(int fd) {
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // An interrupted call or a client that hung up early concerns one connection. Other errors
      // end the loop and with it the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    CtlRequest req;
    if (ReadRequest(c, &req) && req.op == uint32_t(Op::DriverControl)) {
      CtlReply reply{};
      reply.magic = kProtoMagic;
      reply.error = ControlDriverHere(std::u16string(req.name), req.control, &reply.status);
      WriteReply(c, reply);
    }
    close(c);
  }
}

}  // namespace

// Applies a control to a driver of this process's kernel, for Send and for the listener. Drivers
// take STOP and INTERROGATE only. *status is filled on each path, refusals included.
DWORD ControlDriverHere(const std::u16string& name, DWORD control, SERVICE_STATUS* status) {
  kern::DriverStatus ds;
  if (!kern::QueryDriver(name, &ds)) {
    *status = SERVICE_STATUS{ServiceType(name), SERVICE_STOPPED, 0, 0, 0, 0, 0};
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  DWORD e = 0;
  if (control == SERVICE_CONTROL_STOP) {
    // Dependents are looked at only when the driver is running and accepts a stop. In other cases
    // StopDriver gives the result.
    if (ds.state == SERVICE_RUNNING && ds.controls & SERVICE_ACCEPT_STOP && DependentsRunning(name))
      e = ERROR_DEPENDENT_SERVICES_RUNNING;
    else
      e = kern::StopDriver(name, &ds);
  } else if (control != SERVICE_CONTROL_INTERROGATE) {
    e = ERROR_INVALID_SERVICE_CONTROL;
  } else if (ds.state == SERVICE_START_PENDING || ds.state == SERVICE_STOP_PENDING) {
    e = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  *status = DriverStatusRecord(name, ds);
  return e;
}

// Allocated once and not freed, so the string is still there when the exit handler runs.
static std::string* g_listener_path = nullptr;

static void RemoveListenerSocket() {
  if (g_listener_path) unlink(g_listener_path->c_str());
}

// The first call sets up the socket and its thread, and later calls do nothing. If listening fails
// there is no second try and no error for the caller, so the driver start goes on.
void EnsureKernelListener() {
  std::call_once(g_listener_once, [] {
    DWORD err = 0;
    g_listener_path = new std::string(KernelSocketPath(getpid()));
    int fd = Listen(*g_listener_path, &err);
    if (fd < 0) return;
    // Registered only once listening has worked, so after a failed attempt no exit handler unlinks
    // that path.
    std::atexit(RemoveListenerSocket);
    std::thread(KernelListenerLoop, fd).detach();
  });
}

}  // namespace w32::scm

using namespace w32;
using namespace w32::scm;

namespace w32 {

// The host's way in, by name and without a service handle, so no access rights are checked. Unlike
// ControlService it lets SERVICE_CONTROL_SHUTDOWN through. `status` may be null. An exception is
// reported as ERROR_NOT_ENOUGH_MEMORY.
DWORD ScmSendControl(const std::u16string& name, DWORD control, SERVICE_STATUS* status) {
  try {
    SERVICE_STATUS dummy;
    if (LSTATUS e = ServiceKeyStatus(name); e != ERROR_SUCCESS) return DWORD(e);
    return Send(name, control, status ? status : &dummy);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Returns 0 for a stopped service and for a driver, which has no process of its own.
DWORD ScmServiceProcessId(const std::u16string& name) {
  StateRec rec;
  SERVICE_STATUS s = StatusOf(name, &rec);
  if (s.dwCurrentState == SERVICE_STOPPED || Kind(rec.kind) != Kind::Process) return 0;
  return DWORD(rec.pid);
}

std::string ScmStatusLogPath(const std::u16string& name) { return StatusLogPath(name); }

void ScmSetInheritOutput(bool inherit) { g_inherit_output.store(inherit); }

}  // namespace w32

BOOL WINAPI StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, SERVICE_START)) return FALSE;
    std::vector<std::u16string> args;
    // A null argv gives no arguments whatever argc says, and a null entry becomes an empty string,
    // so later arguments keep their positions.
    for (DWORD i = 0; argv && i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : u"");
    std::vector<std::u16string> visiting;
    // The handle can outlive the registry key. A service that no longer exists is reported to the
    // holder of such a handle as marked for deletion.
    LSTATUS known = ServiceKeyStatus(s->name());
    DWORD e = known == ERROR_SUCCESS                  ? StartOne(s->name(), args, &visiting)
              : known == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                      : DWORD(known);
    if (e) {
      SetLastError(e);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!status) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    DWORD need = 0;
    // Maps the control to the right the handle must have been opened with. Whether the service
    // accepts the control is decided later, in Send.
    switch (control) {
      case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
      case SERVICE_CONTROL_PARAMCHANGE:
      case SERVICE_CONTROL_NETBINDADD:
      case SERVICE_CONTROL_NETBINDREMOVE:
      case SERVICE_CONTROL_NETBINDENABLE:
      case SERVICE_CONTROL_NETBINDDISABLE: need = SERVICE_PAUSE_CONTINUE; break;
      case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
      default:
        // 128 to 255 are the user-defined codes: 200 needs SERVICE_USER_DEFINED_CONTROL, while an
        // unlisted code such as 127 is refused as a bad parameter.
        if (control >= 128 && control <= 255) {
          need = SERVICE_USER_DEFINED_CONTROL;
          break;
        }
        SetLastError(ERROR_INVALID_PARAMETER);  // shutdown is the system's, never a caller's
        return FALSE;
    }
    if (!HasAccess(*s, need)) return FALSE;
    // Writes *status even when it returns an error, so the caller can see which state led to the
    // refusal.
    DWORD e = Send(s->name(), control, status);
    if (e) {
      SetLastError(e);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, SERVICE_QUERY_STATUS)) return FALSE;
    if (!status) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    *status = StatusOf(s->name());
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Adds the process id to what QueryServiceStatus gives. *needed is set before the buffer is looked
// at, so a first call with a null buffer and size 0 fails with ERROR_INSUFFICIENT_BUFFER but tells
// the caller how much to allocate.
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                 LPDWORD needed) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, SERVICE_QUERY_STATUS)) return FALSE;
    if (level != SC_STATUS_PROCESS_INFO) {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    if (!needed) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    StateRec rec;
    SERVICE_STATUS st = StatusOf(s->name(), &rec);
    SERVICE_STATUS_PROCESS p{};
    // Relies on SERVICE_STATUS_PROCESS beginning with the same fields in the same order as
    // SERVICE_STATUS. The fields after them come from the zeroed p.
    std::memcpy(&p, &st, sizeof st);
    p.dwProcessId = (st.dwCurrentState != SERVICE_STOPPED && Kind(rec.kind) == Kind::Process) ? DWORD(rec.pid) : 0;
    // Copied as bytes, since the caller's LPBYTE buffer need not be aligned for the structure.
    std::memcpy(buffer, &p, sizeof p);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
