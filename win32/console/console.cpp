// Console control: the handler chain and its delivery on threads of their own, the signals by
// which other processes ask for a control event, the console title and the console's window.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../process/process_internal.h"
#include "../process/winpath.h"
#include "win32/codepage.h"
#include "win32/console.h"
#include "win32/errors.h"
#include "win32/process.h"
#include "win32/text.h"
#include "win32/window.h"

namespace w32 {
namespace {

// Turns console control events, raised by signals, by the console window or by direct calls, into
// runs of the process's handler chain. A signal handler writes the event type into a pipe, a
// reader thread passes it to OrvikDeliverConsoleCtrlEvent, and that starts a detached thread for
// RunChain, which ends the process or returns. The title and window functions share the same
// mutex-guarded state, made on first use by EnsureConsole. The pending count goes up before a
// delivery thread starts and down when its chain returns, which is what OrvikWaitConsoleCtrlIdle
// waits on.
struct ConsoleState {
  std::mutex mutex;
  std::vector<PHANDLER_ROUTINE> handlers;
  bool ignore_ctrl_c = false;
  bool service = false;
  bool title_set = false;
  std::u16string title;
  HWND window = nullptr;
  int pending = 0;
  std::condition_variable idle;
};

ConsoleState& state() {
  static ConsoleState* s = new ConsoleState;  // used from signal-driven threads until the end
  return *s;
}

bool ValidType(DWORD t) {
  return t == CTRL_C_EVENT || t == CTRL_BREAK_EVENT || t == CTRL_CLOSE_EVENT || t == CTRL_LOGOFF_EVENT ||
         t == CTRL_SHUTDOWN_EVENT;
}

[[noreturn]] void EndProcess() {
  // What Windows' default handler does (ExitProcess), done at once: other threads of the
  // process are still running, so no static destructors are run under them.
  RecordExitCode(STATUS_CONTROL_C_EXIT);
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  // An exit status carries eight bits: 0xC000013A leaves as 0x3A, that is 58.
  _exit(int(STATUS_CONTROL_C_EXIT & 0xff));
}

void RunChain(DWORD type) {
  ConsoleState& s = state();
  std::vector<PHANDLER_ROUTINE> chain;
  bool service, ignored;
  {
    // The chain is copied so that handlers run without the mutex: one may call
    // SetConsoleCtrlHandler without deadlock, and such a change counts from the next event on.
    std::lock_guard<std::mutex> lock(s.mutex);
    chain = s.handlers;
    service = s.service;
    ignored = type == CTRL_C_EVENT && s.ignore_ctrl_c;
  }
  // An ignored Ctrl+C skips the default ending as well as the handlers.
  if (!ignored) {
    bool handled = false;
    // The newest handler runs first, and the first to return nonzero stops the walk.
    for (auto it = chain.rbegin(); it != chain.rend() && !handled; ++it) handled = (*it)(type) != FALSE;
    bool session_end = type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    // Unhandled events end the process, and so do handled close, log-off and shutdown events
    // (Windows ends the process once the handler returns); a service outlives log-off and
    // shutdown events: its service control manager stops it.
    bool end = !handled || type == CTRL_CLOSE_EVENT || session_end;
    if (service && session_end) end = false;
    if (end) EndProcess();
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.pending == 0) s.idle.notify_all();
}

// --- signals from other processes ------------------------------------------------------------

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig, siginfo_t* info, void*) {
  // The handler may interrupt code that is about to read errno, so write must not leave its own
  // value there.
  int saved = errno;
  unsigned char type;
  switch (sig) {
    case SIGINT: type = CTRL_C_EVENT; break;
    case SIGQUIT: type = CTRL_BREAK_EVENT; break;
    case SIGHUP: type = CTRL_CLOSE_EVENT; break;
    default:
      // Only a signal sent with sigqueue carries an event type; a plain kill with SIGUSR2 counts
      // as a shutdown event.
      type = (info && info->si_code == SI_QUEUE) ? (unsigned char)(info->si_value.sival_int) : CTRL_SHUTDOWN_EVENT;
      break;
  }
  ssize_t w = write(g_signal_pipe[1], &type, 1);
  (void)w;
  errno = saved;
}

void SignalThread() {
  for (;;) {
    unsigned char type;
    ssize_t r = read(g_signal_pipe[0], &type, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    OrvikDeliverConsoleCtrlEvent(type);
  }
}

void InstallSignalCatchers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe and its reader come before the handlers, which write to it. Without a pipe the
    // signals keep their former disposition.
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    std::thread(SignalThread).detach();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGUSR2}) sigaction(sig, &sa, nullptr);
  });
}

// --- the console's window ------------------------------------------------------------------

LRESULT CALLBACK ConsoleWindowProc(HWND, UINT msg, WPARAM wp, LPARAM) {
  // The low four bits of a WM_SYSCOMMAND wParam belong to the system and are masked off before the
  // compare. The message ends here, so closing raises the event and does not itself destroy the
  // window.
  if (msg == WM_CLOSE || (msg == WM_SYSCOMMAND && (wp & 0xFFF0u) == SC_CLOSE)) {
    OrvikDeliverConsoleCtrlEvent(CTRL_CLOSE_EVENT);
  }
  return 0;
}

// The title and the window, made on first use; false in a process without console.
bool EnsureConsole(std::unique_lock<std::mutex>& lock) {
  // The caller holds the lock, but it is released while the window is created, so state read
  // before this call may be stale after it.
  ConsoleState& s = state();
  if (!ProcessHasConsole()) return false;
  // A flag, not an empty title, marks the first use, so a title deliberately set to empty stays
  // empty.
  if (!s.title_set) {
    s.title = InitialConsoleTitle();
    if (s.title.empty()) s.title = HostToWin(SelfExePath());
    s.title_set = true;
  }
  if (!s.window) {
    std::u16string title = s.title;
    lock.unlock();
    HWND w = OrvikCreateWindowW(u"ConsoleWindowClass", title.c_str(), ConsoleWindowProc, 0);
    lock.lock();
    // Another thread may have stored its window while the lock was open; the first one stays and
    // ours is destroyed.
    if (w && !s.window) s.window = w;
    else if (w) DestroyWindow(w);
  }
  return true;
}

}  // namespace
}  // namespace w32

using namespace w32;

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  ConsoleState& s = state();
  InstallSignalCatchers();
  std::unique_lock<std::mutex> lock(s.mutex);
  EnsureConsole(lock);  // a process that takes control events has a window one can close
  // A null routine switches only the ignoring of Ctrl+C; the handler list stays as it is.
  if (!routine) {
    s.ignore_ctrl_c = add != FALSE;
    return TRUE;
  }
  if (add) {
    // Duplicates are kept: a routine added twice can run twice and needs two removals.
    s.handlers.push_back(routine);
    return TRUE;
  }
  for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it)
    if (*it == routine) {
      // A reverse iterator's base is one element further on, hence the next. Removing A from {A,
      // B, A} erases the last one and leaves {A, B}.
      s.handlers.erase(std::next(it).base());
      return TRUE;
    }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// TRUE means that a delivery thread was started, not that a handler has run or accepted the event.
BOOL OrvikDeliverConsoleCtrlEvent(DWORD type) {
  if (!ValidType(type)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ConsoleState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted before the thread exists, so a wait begun after this call returns cannot miss the
    // event.
    ++s.pending;
  }
  try {
    std::thread(RunChain, type).detach();
  } catch (...) {
    // No RunChain will take this count back, and an idle wait would hang on it.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.pending == 0) s.idle.notify_all();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL OrvikRequestConsoleCtrlEvent(DWORD pid, DWORD type) {
  if (!ValidType(type) || pid == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sigval v;
  v.sival_int = int(type);
  // Success means the signal was queued. The type travels as its value and is read back by
  // OnSignal in the target.
  if (sigqueue(pid_t(pid), SIGUSR2, v) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

void OrvikSetServiceProcess(BOOL is_service) {
  ConsoleState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.service = is_service != FALSE;
}

// Must not be called from a control handler: that handler's own event is still pending, so the
// wait would never end.
void OrvikWaitConsoleCtrlIdle(void) {
  ConsoleState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.idle.wait(lock, [&] { return s.pending == 0; });
}

DWORD WINAPI GetConsoleTitleW(LPWSTR out, DWORD size) {
  ConsoleState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!EnsureConsole(lock)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The size includes the terminator, but the result is the full length: a 10-character title with
  // size 4 copies 3 characters and returns 10.
  if (out && size) {
    size_t n = std::min<size_t>(s.title.size(), size - 1);
    std::memcpy(out, s.title.data(), n * sizeof(WCHAR));
    out[n] = 0;
  }
  return DWORD(s.title.size());
}

DWORD WINAPI GetConsoleTitleA(LPSTR out, DWORD size) {
  WCHAR buf[4096];
  DWORD n = GetConsoleTitleW(buf, 4096);
  if (!n && GetLastError() == ERROR_INVALID_HANDLE) return 0;
  // The returned length may exceed what the buffer holds, so it is capped at the 4095 characters
  // before the terminator.
  std::string a = Utf16ToMultiByte(std::u16string_view(buf, std::min<DWORD>(n, 4095)), CP_ACP);
  if (out && size) {
    size_t k = std::min<size_t>(a.size(), size - 1);
    std::memcpy(out, a.data(), k);
    out[k] = 0;
  }
  return DWORD(a.size());
}

BOOL WINAPI SetConsoleTitleW(LPCWSTR title) {
  ConsoleState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!EnsureConsole(lock)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  s.title = title ? title : u"";
  HWND w = s.window;
  std::u16string t = s.title;
  // The window call works on copies, so the mutex is not held while the window handles the new
  // text.
  lock.unlock();
  if (w) SetWindowTextW(w, t.c_str());
  return TRUE;
}

BOOL WINAPI SetConsoleTitleA(LPCSTR title) {
  std::u16string w = title ? MultiByteToUtf16(title, CP_ACP) : u"";
  return SetConsoleTitleW(w.c_str());
}

HWND WINAPI GetConsoleWindow(void) {
  ConsoleState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!EnsureConsole(lock)) return nullptr;
  return s.window;
}
