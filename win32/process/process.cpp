// Processes: CreateProcess over posix_spawn (this process has threads: never fork without
// exec), process and primary-thread handles that are arena objects signalled when the process
// ends (a reaper thread per child; a pidfd watcher for processes opened by id), exit codes,
// OpenProcess and TerminateProcess.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/internal/arena.h"
#include "win32/internal/handles.h"
#include "win32/internal/root.h"
#include "win32/process.h"
#include "process_internal.h"
#include "winpath.h"
#include "win32/text.h"

// Create resolves the program, builds argv and environment, spawns the child and hands a shared
// ProcState to a detached Reap thread; OpenProcess reuses a remembered ProcState or makes one
// followed by Watch. Both kinds of thread finish through ProcState::End, which fixes the exit code
// and signals the registered arena slots. Handles keep the state alive through ProcessCore or
// PrimaryThreadObject, while g_known and ProcState::core hold it weakly. Where locks nest here,
// g_core_mutex or g_known_mutex is taken first and the state's own mutex last; keep that order.
extern char** environ;

namespace w32 {
namespace {

class ProcessCore;

// What every handle to one process shares: its end, its exit code, and the arena slots of the
// objects (the process object and the primary thread) to signal then.
struct ProcState {
  // Guards the end, the termination request and the slot list. pid, child and exit_file are set
  // before the reaper or watcher starts and stay fixed, so those threads read them without the
  // lock.
  std::mutex mutex;
  int pid = 0;
  bool child = false;
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  // Set by TerminateProcess. End then reports terminate_code instead of the code derived from the
  // wait status, which after SIGKILL would be 1 whatever the caller asked for.
  bool terminate_requested = false;
  DWORD terminate_code = 0;
  // Path given to the child in kEnvExitFile. It stays empty for a process opened by id, which has
  // no such file.
  std::string exit_file;
  std::vector<int32_t> slots;
  std::weak_ptr<ProcessCore> core;  // the one process object of this process, while it lives
  // An eventfd that RemoveSlot writes to wake Watch. It is -1 for our own children and again once
  // the watcher has finished.
  int cancel_fd = -1;               // watcher of a process that is not our child

  // A slot registered after the end is signalled at once, because End has already made its one
  // pass over the list. Checking and adding under the same lock means a slot cannot fall between
  // the two.
  void AddSlot(int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) ArenaSignalForever(slot);
    slots.push_back(slot);
  }
  // Erases one matching entry. When the last slot of a running process that is not our child goes,
  // nobody is left to signal, so the watcher is told to stop; a child's reaper must stay, since
  // the zombie still has to be collected.
  void RemoveSlot(int32_t slot) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i] == slot) {
        slots.erase(slots.begin() + long(i));
        break;
      }
    // The descriptor is tested and written under the mutex, the same one Watch holds when it
    // closes it and sets -1, so the write cannot land on a closed or reused descriptor.
    if (slots.empty() && !child && cancel_fd >= 0 && !ended) {
      uint64_t one = 1;
      ssize_t w = write(cancel_fd, &one, sizeof one);
      (void)w;
    }
  }
  // The first call wins and later ones change nothing. The code is stored before the slots are
  // signalled, and GetExitCodeProcess takes the same mutex, so a waiter woken by the signal reads
  // the final code and not STILL_ACTIVE.
  void End(DWORD code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) return;
    ended = true;
    exit_code = terminate_requested ? terminate_code : code;
    for (int32_t s : slots) ArenaSignalForever(s);
  }
};

// The process as a waitable object: one arena slot that every handle to it waits on.
class ProcessCore : public ArenaObject {
 public:
  // Registers the slot through the member state, because st has already been moved from when the
  // body runs.
  ProcessCore(int32_t slot, std::shared_ptr<ProcState> st) : ArenaObject(slot, ObjKind::Process), state(std::move(st)) {
    state->AddSlot(slot);
  }
  ~ProcessCore() override { state->RemoveSlot(ArenaSlot()); }
  std::shared_ptr<ProcState> state;
};

// One handle: the process object and the rights it was opened with.
class ProcessObject : public HandleObject {
 public:
  ProcessObject(std::shared_ptr<ProcessCore> c, DWORD a) : core(std::move(c)), access(a) {}
  const char* TypeName() const override { return "Process"; }
  int32_t ArenaSlot() const override { return core->ArenaSlot(); }
  ProcState* state() const { return core->state.get(); }
  std::shared_ptr<ProcessCore> core;
  DWORD access;
};

// The primary thread of a started process: signalled with the process.
class PrimaryThreadObject : public ArenaObject {
 public:
  PrimaryThreadObject(int32_t slot, std::shared_ptr<ProcState> st)
      : ArenaObject(slot, ObjKind::Thread), state(std::move(st)) {
    state->AddSlot(slot);
  }
  // The thread handle counts as a holder of its own: closing the process handle first leaves this
  // slot registered, and it is still signalled at the end.
  ~PrimaryThreadObject() override { state->RemoveSlot(ArenaSlot()); }
  const char* TypeName() const override { return "Thread"; }
  std::shared_ptr<ProcState> state;
};

std::mutex g_known_mutex;
// Maps a process id to its state through weak pointers, so the map alone keeps no state alive. The
// map is never deleted, so it stays usable while static objects are being destroyed at exit.
std::map<int, std::weak_ptr<ProcState>>* g_known = new std::map<int, std::weak_ptr<ProcState>>;

// Under g_known_mutex: notes a process, dropping those nobody holds any more.
void Remember(int pid, const std::shared_ptr<ProcState>& st) {
  for (auto it = g_known->begin(); it != g_known->end();)
    it = it->second.expired() ? g_known->erase(it) : std::next(it);
  (*g_known)[pid] = st;
}
// Makes exit file names differ between children of this process; the process id in the name
// separates parents.
std::atomic<unsigned> g_exit_serial{0};

// Gives the exit code for a child ended by a signal. SIGSEGV, for example, gives
// STATUS_ACCESS_VIOLATION, and SIGKILL falls to the default, 1.
DWORD CodeForSignal(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return STATUS_ACCESS_VIOLATION;
    case SIGILL: return STATUS_ILLEGAL_INSTRUCTION;
    case SIGFPE: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case SIGINT:
    case SIGQUIT:
    case SIGHUP:
    case SIGUSR2: return STATUS_CONTROL_C_EXIT;  // control events with Windows' default handler
    case SIGABRT: return 3;  // what abort() gives on Windows
    default: return 1;       // killed from outside, as an ended task
  }
}

// The 32-bit code a layer child wrote, when it agrees with the 8-bit status the kernel kept.
DWORD ExitCodeFromFile(const std::string& path, int pid, int status8) {
  DWORD code = DWORD(status8);
  if (path.empty()) return code;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f) {
    int fpid = 0;
    unsigned fcode = 0;
    if (std::fscanf(f, "%d %u", &fpid, &fcode) == 2 && fpid == pid && (fcode & 0xffu) == unsigned(status8))
      code = fcode;
    std::fclose(f);
  }
  unlink(path.c_str());
  return code;
}

// Blocks in its own thread until the child ends, which also clears the zombie. Holding st by value
// keeps the state alive even when every handle has been closed. If waitpid gives no status, the
// code stays 1.
void Reap(std::shared_ptr<ProcState> st) {
  int status = 0;
  pid_t r;
  do r = waitpid(st->pid, &status, 0);
  while (r < 0 && errno == EINTR);
  DWORD code = 1;
  if (r == st->pid) {
    if (WIFEXITED(status)) code = ExitCodeFromFile(st->exit_file, st->pid, WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) code = CodeForSignal(WTERMSIG(status));
  }
  // ExitCodeFromFile removes the file after a normal exit; a child killed by a signal does not go
  // through it, so its file is removed here.
  if (!WIFEXITED(status)) unlink(st->exit_file.c_str());
  st->End(code);
}

// The exit status of a process that is not our child, while it is still a zombie.
bool ZombieExitCode(int pid, DWORD* code) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The second field is the program name in parentheses and may itself hold spaces and ')'.
  // Counting therefore starts after the last ')', where the next token is field 3.
  char* p = std::strrchr(buf, ')');
  if (!p) return false;
  // Field 3 is the state; the exit status is field 52.
  int field = 2;
  char* tok = p + 1;
  char state = 0;
  long long value = 0;
  bool have = false;
  while (*tok) {
    while (*tok == ' ') ++tok;
    if (!*tok) break;
    ++field;
    if (field == 3) state = *tok;
    if (field == 52) {
      value = std::strtoll(tok, nullptr, 10);
      have = true;
      break;
    }
    while (*tok && *tok != ' ') ++tok;
  }
  // The status field means something once the process is a zombie (Z) or dead (X); in other states
  // it must not be taken for an exit code.
  if (!have || (state != 'Z' && state != 'X')) return false;
  int status = int(value);
  if (WIFEXITED(status)) *code = DWORD(WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) *code = CodeForSignal(WTERMSIG(status));
  else return false;
  return true;
}

// Waits for either the end of the process or the cancel event. With a pidfd it sleeps without a
// timeout; without one (pidfd -1) it passes just the cancel descriptor to poll and looks at the
// process every 20 ms.
void Watch(std::shared_ptr<ProcState> st, int pidfd) {
  for (;;) {
    pollfd fds[2] = {{st->cancel_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents) break;  // every handle closed
    // kill with signal 0 sends nothing and merely tests that the id exists. A zombie still passes
    // that test, so the polling path also asks ZombieExitCode.
    bool gone = pidfd >= 0 ? fds[1].revents != 0 : (kill(st->pid, 0) != 0 && errno == ESRCH);
    if (!gone && pidfd < 0) {
      DWORD z;
      gone = ZombieExitCode(st->pid, &z);
    }
    if (gone) {
      // Stays 0 when the real parent has already collected the process, since its stat entry is
      // then gone and the status can no longer be read.
      DWORD code = 0;
      ZombieExitCode(st->pid, &code);
      st->End(code);
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  // Closing under the mutex pairs with the test in RemoveSlot.
  std::lock_guard<std::mutex> lock(st->mutex);
  close(st->cancel_fd);
  st->cancel_fd = -1;
}

// Makes the lookup and creation in NewProcessHandle one step, so two threads opening the same
// process at once share one core instead of each making a slot. It guards ProcState::core.
std::mutex g_core_mutex;

// Reuses the live core if there is one, otherwise creates the arena object and a core around it.
// Each call still inserts a new handle with its own access. Returns null when no slot can be made.
HANDLE NewProcessHandle(const std::shared_ptr<ProcState>& st, DWORD access) {
  std::shared_ptr<ProcessCore> core;
  {
    std::lock_guard<std::mutex> lock(g_core_mutex);
    core = st->core.lock();
    if (!core) {
      ArenaCreate c;
      c.kind = ObjKind::Process;
      int32_t slot = ArenaCreateObject(c, nullptr);
      if (slot < 0) return nullptr;
      core = std::make_shared<ProcessCore>(slot, st);
      st->core = core;
    }
  }
  return InsertHandle(std::make_shared<ProcessObject>(std::move(core), access));
}

// Makes a new object for each call, unlike the process core; Create calls it once per child.
HANDLE NewThreadHandle(const std::shared_ptr<ProcState>& st) {
  ArenaCreate c;
  c.kind = ObjKind::Thread;
  int32_t slot = ArenaCreateObject(c, nullptr);
  if (slot < 0) return nullptr;
  return InsertHandle(std::make_shared<PrimaryThreadObject>(slot, st));
}

// --- finding the program ------------------------------------------------------------------

bool HasExtension(const std::u16string& name) {
  size_t slash = name.find_last_of(u"\\/:");
  size_t dot = name.find_last_of(u'.');
  return dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
}

// The colon counts too, so a drive-relative name such as "C:tool" is not searched for in the
// folder list.
bool HasPath(const std::u16string& name) { return name.find_first_of(u"\\/:") != std::u16string::npos; }

// Checks that a host file can be started; the Windows error otherwise.
bool CheckProgram(const std::string& host, DWORD* error) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    *error = errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  // Zero-filled, and the count is checked as well, so an empty or very short file matches neither
  // format.
  unsigned char magic[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  bool elf = n == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  bool script = n >= 2 && magic[0] == '#' && magic[1] == '!';
  if (!elf && !script) {
    *error = ERROR_BAD_EXE_FORMAT;
    return false;
  }
  if (access(host.c_str(), X_OK) != 0) {  // a program the account may not run
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

// A file of the host folder whose name matches without regard to case.
bool FindInHostDir(const std::string& dir, const std::string& name, std::string* found) {
  std::string exact = dir + "/" + name;
  struct stat st;
  if (stat(exact.c_str(), &st) == 0) {
    *found = exact;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    if (_stricmp(e->d_name, name.c_str()) == 0) {
      *found = dir + "/" + e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

// Gives "." for a path without a slash.
std::string HostDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string HostCwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// Notes the most telling error of the attempts: a file that exists but cannot be started
// wins over one that was not found.
void NoteError(DWORD* best, DWORD e) {
  bool best_is_missing = *best == ERROR_FILE_NOT_FOUND || *best == ERROR_PATH_NOT_FOUND || *best == 0;
  if (best_is_missing && e != 0) *best = e;
}

// Finds the program for a name as CreateProcess does. exact: lpApplicationName (no
// extension added, no search).
bool LocateProgram(const std::u16string& name, bool exact, std::string* host, DWORD* error) {
  DWORD best = 0;
  std::vector<std::u16string> names;
  // ".exe" goes first so that it wins over a file of the plain name in the same folder.
  if (!exact && !HasExtension(name)) names.push_back(name + u".exe");
  names.push_back(name);  // the host's programs have no extension
  auto try_host = [&](const std::string& h) {
    DWORD e = 0;
    if (CheckProgram(h, &e)) {
      *host = h;
      return true;
    }
    NoteError(&best, e);
    return false;
  };
  if (exact || HasPath(name)) {
    for (const auto& n : names) {
      std::string h;
      bool absolute = n[0] == u'/' || n[0] == u'\\' || (n.size() >= 2 && n[1] == u':');
      if (absolute) {
        DWORD e = 0;
        if (!WinToHost(n, &h, &e)) {
          NoteError(&best, e ? e : ERROR_PATH_NOT_FOUND);
          continue;
        }
      } else {
        // A relative name is not passed through WinToHost: its backslashes are turned into slashes
        // and it is joined to the host's current folder.
        std::string rel = Utf16ToUtf8(std::u16string_view(n));
        for (char& c : rel)
          if (c == '\\') c = '/';
        h = HostCwd() + "/" + rel;
      }
      std::string found;
      // When no entry matches, the path is kept as written, so that CheckProgram fails on it and
      // supplies the error to report.
      if (!FindInHostDir(HostDirOf(h), h.substr(h.rfind('/') + 1), &found)) found = h;
      if (try_host(found)) return true;
    }
    *error = best ? best : ERROR_FILE_NOT_FOUND;
    return false;
  }
  // A bare name: the folder of this program, the current folder, the system folders, PATH.
  std::vector<std::string> dirs = {HostDirOf(SelfExePath()), HostCwd()};
  for (const char16_t* w : {u"C:\\WINDOWS\\system32", u"C:\\WINDOWS\\system", u"C:\\WINDOWS"}) {
    std::string h;
    DWORD e;
    if (WinToHost(w, &h, &e)) dirs.push_back(h);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    // Splits at colons and skips empty entries. "/bin::/usr/bin" gives "/bin" (0 to 4), nothing at
    // 5, then "/usr/bin" (6 to 14); start becomes 15, past the size of 14, and the loop ends.
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const auto& dir : dirs)
    for (const auto& n : names) {
      std::string found;
      // A file that is found but cannot be started does not stop the search; its error is noted
      // and later folders still get their turn.
      if (FindInHostDir(dir, Utf16ToUtf8(std::u16string_view(n)), &found) && try_host(found)) return true;
    }
  *error = best ? best : ERROR_FILE_NOT_FOUND;
  return false;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program named by a command line without lpApplicationName.
bool ProgramFromCommandLine(const std::u16string& line, std::string* host, DWORD* error) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == u'"') {
    size_t end = line.find(u'"', i + 1);
    std::u16string name = line.substr(i + 1, end == std::u16string::npos ? std::u16string::npos : end - i - 1);
    if (name.empty()) {
      *error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    return LocateProgram(name, false, host, error);
  }
  // Unquoted: the shortest prefix ending at a blank that names a program.
  DWORD first_error = 0;
  size_t pos = i;
  for (;;) {
    size_t end = pos;
    while (end < line.size() && !IsBlank(line[end])) ++end;
    std::u16string name = line.substr(i, end - i);
    DWORD e = 0;
    if (!name.empty() && LocateProgram(name, false, host, &e)) return true;
    NoteError(&first_error, e);
    if (end >= line.size()) break;
    pos = end;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    if (pos >= line.size()) break;
  }
  *error = first_error ? first_error : ERROR_FILE_NOT_FOUND;
  return false;
}

// --- the child's environment ---------------------------------------------------------------

std::vector<std::string> EnvironmentFor(LPVOID block, DWORD flags) {
  std::vector<std::string> env;
  if (!block) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
    const WCHAR* p = static_cast<const WCHAR*>(block);
    while (*p) {
      std::u16string_view s(p);
      if (s[0] != u'=') env.push_back(Utf16ToUtf8(s));  // "=C:=C:\..." drive folders
      // Steps over the string and its terminator, landing on the next string or on the final null.
      p += s.size() + 1;
    }
  } else {
    const char* p = static_cast<const char*>(block);
    while (*p) {
      std::string_view s(p);
      if (s[0] != '=') env.push_back(Utf16ToUtf8(MultiByteToUtf16(s, CP_ACP)));
      p += s.size() + 1;
    }
  }
  return env;
}

// Removes all entries of that name before adding the new one, so no duplicate survives; a null
// value just removes. Including "=" in the prefix keeps a longer name with the same beginning from
// matching. Names are compared with regard to case.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string* value) {
  std::string prefix = name + "=";
  for (size_t i = 0; i < env->size();) {
    if ((*env)[i].compare(0, prefix.size(), prefix) == 0) env->erase(env->begin() + long(i));
    else ++i;
  }
  if (value) env->push_back(prefix + *value);
}

bool HasEnv(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (const auto& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// Arguments are checked and the program and folder resolved before the spawn, so those failures
// leave no child behind. Once posix_spawn succeeds, the state must reach a reaper on every path,
// even when making the handles fails.
BOOL Create(const std::u16string* app, const std::u16string* cmdline, DWORD flags, LPVOID env_block,
            const std::u16string* cwd, const std::u16string* title, LPPROCESS_INFORMATION pi) {
  if (!pi || (!app && !cmdline)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((flags & DETACHED_PROCESS) && (flags & CREATE_NEW_CONSOLE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::u16string line = cmdline ? *cmdline : *app;
  std::string program;
  DWORD error = 0;
  bool found = app ? LocateProgram(*app, true, &program, &error) : ProgramFromCommandLine(line, &program, &error);
  if (!found) {
    SetLastError(error);
    return FALSE;
  }
  std::string host_cwd;
  if (cwd) {
    DWORD e = 0;
    struct stat st;
    if (!WinToHost(*cwd, &host_cwd, &e) || stat(host_cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  }

  // argv: the line split by the C runtime's rules (argv[0] the program name as written).
  std::vector<std::string> args;
  // A blank command line would give no program name, so argv[0] becomes the host path.
  if (line.find_first_not_of(u" \t") == std::u16string::npos) args.push_back(program);
  else
    for (const auto& a : SplitCommandLine(line)) args.push_back(Utf16ToUtf8(std::u16string_view(a)));

  std::vector<std::string> env = EnvironmentFor(env_block, flags);
  std::string exit_file = RuntimeDir() + "/exit";
  mkdir(exit_file.c_str(), 0755);
  exit_file += "/" + std::to_string(getpid()) + "-" + std::to_string(++g_exit_serial);
  // An earlier process with our id may have left a file of this name; removing it keeps its
  // contents from being read as this child's code.
  unlink(exit_file.c_str());
  std::string line8 = Utf16ToUtf8(std::u16string_view(line));
  std::string ppid = std::to_string(getpid());
  // These replace values in the environment block, which may be a copy of our own environment or
  // one supplied by the caller.
  SetEnv(&env, kEnvCmdline, &line8);
  SetEnv(&env, kEnvParentPid, &ppid);
  SetEnv(&env, kEnvExitFile, &exit_file);
  if (title && !(flags & DETACHED_PROCESS)) {
    std::string t = Utf16ToUtf8(std::u16string_view(*title));
    SetEnv(&env, kEnvConsoleTitle, &t);
  } else {
    // Dropped explicitly, so that a title present in the environment block does not pass to this
    // child.
    SetEnv(&env, kEnvConsoleTitle, nullptr);
  }
  std::string one = "1";
  // DETACHED_PROCESS sets the mark and CREATE_NEW_CONSOLE clears it; with neither flag the child
  // keeps whatever the block holds.
  if (flags & DETACHED_PROCESS) SetEnv(&env, kEnvNoConsole, &one);
  else if (flags & CREATE_NEW_CONSOLE) SetEnv(&env, kEnvNoConsole, nullptr);
  // A caller's block may lack the root and time scale. They are filled in then, but a value given
  // by the caller is kept.
  if (!HasEnv(env, "ORVIK_ROOT")) {
    std::string root = RootDir();
    SetEnv(&env, "ORVIK_ROOT", &root);
  }
  if (const char* scale = std::getenv("ORVIK_TIME_SCALE"); scale && !HasEnv(env, "ORVIK_TIME_SCALE")) {
    std::string s = scale;
    SetEnv(&env, "ORVIK_TIME_SCALE", &s);
  }

  // The pointers refer to the strings in args and env, so neither vector may change from here
  // until posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short sflags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Blocked and ignored signals survive exec, so without this the child would start with whatever
  // this process had set. SIGKILL and SIGSTOP are left out because their action cannot be changed.
  for (int s = 1; s < 32; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A new session has no controlling terminal. The other flags just start a new process group,
  // where 0 means the group takes the child's own id.
  if (flags & DETACHED_PROCESS) sflags |= POSIX_SPAWN_SETSID;
  else if (flags & (CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP)) {
    sflags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, sflags);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (flags & DETACHED_PROCESS) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle is inherited: nothing beyond the standard streams crosses.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!host_cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, host_cwd.c_str());

  auto st = std::make_shared<ProcState>();
  st->child = true;
  st->exit_file = exit_file;
  pid_t pid = -1;
  int r = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so r is used and not errno.
  if (r != 0) {
    SetLastError(r == ENOEXEC ? ERROR_BAD_EXE_FORMAT : Win32ErrorFromErrno(r));
    return FALSE;
  }
  st->pid = pid;
  HANDLE hp = NewProcessHandle(st, PROCESS_ALL_ACCESS);
  HANDLE ht = hp ? NewThreadHandle(st) : nullptr;
  {
    std::lock_guard<std::mutex> lock(g_known_mutex);
    Remember(pid, st);
  }
  // Started only after pid is set and the state is remembered. The thread's copy of st also keeps
  // the weak entry in g_known valid until the child has been collected.
  std::thread(Reap, st).detach();
  if (!hp || !ht) {
    // Saved first because CloseHandle may change the last error.
    DWORD e = GetLastError();
    if (hp) CloseHandle(hp);
    SetLastError(e ? e : ERROR_NO_SYSTEM_RESOURCES);
    return FALSE;  // the child runs on; its reaper collects it
  }
  pi->hProcess = hp;
  pi->hThread = ht;
  pi->dwProcessId = DWORD(pid);
  // On Linux the first thread of a process has the process id as its thread id.
  pi->dwThreadId = DWORD(pid);
  return TRUE;
}

std::u16string FromAnsi(LPCSTR s) { return MultiByteToUtf16(s, CP_ACP); }

}  // namespace
}  // namespace w32

using namespace w32;

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                           DWORD flags, LPVOID env, LPCWSTR cwd, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  if (!si) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (si->dwFlags & STARTF_USESTDHANDLES) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The strings are copied, but Create gets a pointer only for those that were given, so a null
  // argument stays distinct from an empty one.
  std::u16string a = app ? app : u"", c = cmdline ? cmdline : u"", d = cwd ? cwd : u"";
  std::u16string t = si->lpTitle ? si->lpTitle : u"";
  return Create(app ? &a : nullptr, cmdline ? &c : nullptr, flags, env, cwd ? &d : nullptr,
                si->lpTitle ? &t : nullptr, pi);
}

BOOL WINAPI CreateProcessA(LPCSTR app, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                           DWORD flags, LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi) {
  if (!si) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (si->dwFlags & STARTF_USESTDHANDLES) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Converts from the ANSI code page and then shares Create with the wide version; null arguments
  // remain null pointers there too.
  std::u16string a = app ? FromAnsi(app) : u"", c = cmdline ? FromAnsi(cmdline) : u"";
  std::u16string d = cwd ? FromAnsi(cwd) : u"", t = si->lpTitle ? FromAnsi(si->lpTitle) : u"";
  return Create(app ? &a : nullptr, cmdline ? &c : nullptr, flags, env, cwd ? &d : nullptr,
                si->lpTitle ? &t : nullptr, pi);
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A process that can ask about itself is still running, so the answer needs no stored state. The
  // same holds below for a handle to this process's own object, which is not a ProcessObject.
  if (h == CurrentProcessPseudoHandle()) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  HandlePtr obj = LookupHandle(h);
  if (!obj) return FALSE;
  auto p = std::dynamic_pointer_cast<ProcessObject>(obj);
  if (!p) {
    auto a = std::dynamic_pointer_cast<ArenaObject>(obj);
    if (a && a->Kind() == ObjKind::Process) {  // this process's own object
      *code = STILL_ACTIVE;
      return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Either query right is enough.
  if (!(p->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(p->state()->mutex);
  *code = p->state()->ended ? p->state()->exit_code : STILL_ACTIVE;
  return TRUE;
}

// Three cases: our own id gives a handle to our own object, a remembered process shares its
// existing state, and another live id gets a new state with a watcher. The requested access is
// stored in the handle for the last two.
HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD pid) {
  if (pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (pid == DWORD(getpid())) {
    HandlePtr self = LookupHandle(CurrentProcessPseudoHandle());
    return self ? InsertHandle(self) : nullptr;
  }
  std::shared_ptr<ProcState> st;
  {
    std::lock_guard<std::mutex> lock(g_known_mutex);
    auto it = g_known->find(int(pid));
    if (it != g_known->end()) st = it->second.lock();
    if (st && !st->child) {
      std::lock_guard<std::mutex> l2(st->mutex);
      // Dropping the state makes the code below probe the id afresh. A child's state is kept after
      // its end, so its exit code can still be read while somebody holds it.
      if (st->ended) st.reset();  // an id seen before, maybe reused since
    }
  }
  if (st) return NewProcessHandle(st, access);
  // Probes the id without sending a signal: EPERM means it exists but belongs to someone else, and
  // other errors are reported as an invalid id.
  if (kill(pid_t(pid), 0) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  st = std::make_shared<ProcState>();
  st->pid = int(pid);
  // Created before the handle, because closing the last handle writes to it.
  st->cancel_fd = eventfd(0, EFD_CLOEXEC);
  if (st->cancel_fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  HANDLE h = NewProcessHandle(st, access);
  if (!h) {
    close(st->cancel_fd);
    return nullptr;
  }
  // Called as a raw system call. A failure gives -1, which Watch takes as the order to poll.
  int pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(g_known_mutex);
    Remember(int(pid), st);
  }
  std::thread(Watch, st, pidfd).detach();
  return h;
}

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
  if (h == CurrentProcessPseudoHandle()) {
    // The full 32-bit code is recorded before _exit, which passes on only the low byte: for 1000
    // the parent sees 232 and needs the record for the rest.
    RecordExitCode(code);
    _exit(int(code & 0xff));
  }
  auto p = LookupHandleAs<ProcessObject>(h);
  if (!p) {
    HandlePtr obj = LookupHandle(h);
    auto a = std::dynamic_pointer_cast<ArenaObject>(obj);
    if (a && a->Kind() == ObjKind::Process) {
      RecordExitCode(code);
      _exit(int(code & 0xff));
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(p->access & PROCESS_TERMINATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ProcState* st = p->state();
  // Held across the kill and the two assignments. End needs the same mutex, so even if the process
  // dies at once, End finds the requested code already in place.
  std::lock_guard<std::mutex> lock(st->mutex);
  if (st->ended) {
    SetLastError(ERROR_ACCESS_DENIED);  // Windows: the process has already ended
    return FALSE;
  }
  // If the signal cannot be sent, the request is not recorded and a later end reports its own
  // code.
  if (kill(st->pid, SIGKILL) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  st->terminate_requested = true;
  st->terminate_code = code;
  return TRUE;
}

// Needs no particular access right, and the id stays available after the process has ended. 0
// stands for failure.
DWORD WINAPI GetProcessId(HANDLE h) {
  if (h == CurrentProcessPseudoHandle()) return DWORD(getpid());
  auto p = LookupHandleAs<ProcessObject>(h);
  if (!p) {
    HandlePtr obj = LookupHandle(h);
    auto a = std::dynamic_pointer_cast<ArenaObject>(obj);
    if (a && a->Kind() == ObjKind::Process) return DWORD(getpid());
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return DWORD(p->state()->pid);
}
