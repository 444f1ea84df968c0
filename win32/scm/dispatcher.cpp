// The service process's side: StartServiceCtrlDispatcherW listens on the control socket the
// manager named in the environment, runs the service's main on a thread of its own and the
// control handler on the dispatcher's thread, and returns once the service has reported
// SERVICE_STOPPED; SetServiceStatus records every report in the shared record and the status
// log.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "scm_internal.h"
#include "win32/clock.h"
#include "win32/console.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace w32::scm {
namespace {

struct ServiceProcess {
  std::mutex mu;
  bool dispatching = false;
  std::u16string name;
  LPSERVICE_MAIN_FUNCTIONW main = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  SERVICE_STATUS last{};
  bool stopped = false;
  int wake[2] = {-1, -1};
  std::vector<std::u16string> argv_store;
  std::vector<LPWSTR> argv;
};

ServiceProcess& P() {
  static auto* p = new ServiceProcess;
  return *p;
}

char g_handle_tag;
SERVICE_STATUS_HANDLE StatusHandle() { return &g_handle_tag; }

DWORD WINAPI ServiceMainThread(LPVOID) {
  ServiceProcess& p = P();
  try {
    p.main(DWORD(p.argv.size()), p.argv.data());
  } catch (...) {
  }
  return 0;
}

void Wake() {
  char c = 1;
  ssize_t r = write(P().wake[1], &c, 1);
  (void)r;
}

DWORD AcceptFlag(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    default: return 0;
  }
}

void HandleConnection(int fd) {
  CtlRequest req;
  if (!ReadRequest(fd, &req)) return;
  ServiceProcess& p = P();
  CtlReply reply{};
  reply.magic = kProtoMagic;
  DWORD control = req.op == uint32_t(Op::Shutdown) ? SERVICE_CONTROL_SHUTDOWN : req.control;
  LPHANDLER_FUNCTION h;
  LPHANDLER_FUNCTION_EX hx;
  void* ctx;
  SERVICE_STATUS cur;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    h = p.handler;
    hx = p.handler_ex;
    ctx = p.context;
    cur = p.last;
  }
  if (req.op != uint32_t(Op::Control) && req.op != uint32_t(Op::Shutdown)) {
    reply.error = ERROR_INVALID_PARAMETER;
  } else if (!h && !hx) {
    reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  } else if (control != SERVICE_CONTROL_INTERROGATE && AcceptFlag(control) &&
             !(cur.dwControlsAccepted & AcceptFlag(control))) {
    reply.error = ERROR_INVALID_SERVICE_CONTROL;
  } else {
    try {
      if (hx) reply.error = hx(control, 0, nullptr, ctx);
      else h(control);
    } catch (...) {
      reply.error = ERROR_EXCEPTION_IN_SERVICE;
    }
    if (reply.error == ERROR_CALL_NOT_IMPLEMENTED && control == SERVICE_CONTROL_INTERROGATE) reply.error = 0;
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    reply.status = p.last;
  }
  WriteReply(fd, reply);
}

}  // namespace
}  // namespace w32::scm

using namespace w32;
using namespace w32::scm;

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  try {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const char* env_name = std::getenv("ORVIK_SERVICE_NAME");
    const char* env_sock = std::getenv("ORVIK_SERVICE_CONTROL");
    if (!env_name || !*env_name || !env_sock || !*env_sock) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    ServiceProcess& p = P();
    std::u16string name = Utf8ToUtf16(env_name);
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.dispatching) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
      }
      p.dispatching = true;
      p.name = name;
      // An own-process service runs the table's first entry whatever its name; a shared
      // process runs the entry of the service it was started for.
      p.main = table[0].lpServiceProc;
      for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName && e->lpServiceProc; ++e)
        if (EqualNoCase(e->lpServiceName, name)) p.main = e->lpServiceProc;
      p.last = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
      p.argv_store.clear();
      p.argv_store.push_back(name);
      if (const char* a = std::getenv("ORVIK_SERVICE_ARGS"); a && *a) {
        std::string all(a);
        size_t i = 0;
        for (;;) {
          size_t j = all.find('\x1f', i);
          p.argv_store.push_back(Utf8ToUtf16(std::string_view(all).substr(i, j == std::string::npos ? std::string::npos : j - i)));
          if (j == std::string::npos) break;
          i = j + 1;
        }
      }
      p.argv.clear();
      for (auto& s : p.argv_store) p.argv.push_back(s.data());
      p.argv.push_back(nullptr);
      p.argv.pop_back();
    }
    std::string sock = env_sock;
    // Programs this service starts are not services: they must not find the socket.
    unsetenv("ORVIK_SERVICE_NAME");
    unsetenv("ORVIK_SERVICE_CONTROL");
    unsetenv("ORVIK_SERVICE_ARGS");
    DWORD err = 0;
    int lfd = Listen(sock, &err);
    if (lfd < 0 || pipe2(p.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (lfd >= 0) close(lfd);
      std::lock_guard<std::mutex> lock(p.mu);
      p.dispatching = false;
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    OrvikSetServiceProcess(TRUE);
    {
      StateLock lock(name);
      StateRec r = ReadState(name);
      r.pid = getpid();
      r.start_time = ProcessStartTime(r.pid);
      r.kind = uint32_t(Kind::Process);
      r.dispatcher = 1;
      std::memset(r.control, 0, sizeof r.control);
      std::memcpy(r.control, sock.c_str(), std::min(sock.size(), sizeof r.control - 1));
      WriteState(name, r);
    }
    HANDLE main_thread = CreateThread(nullptr, 0, ServiceMainThread, nullptr, 0, nullptr);
    if (!main_thread) {
      close(lfd);
      SetLastError(ERROR_SERVICE_NO_THREAD);
      return FALSE;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(p.mu);
        if (p.stopped) break;
      }
      pollfd fds[2] = {{lfd, POLLIN, 0}, {p.wake[0], POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        char buf[64];
        while (read(p.wake[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & POLLIN) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          HandleConnection(c);
          close(c);
        }
      }
    }
    close(lfd);
    unlink(sock.c_str());
    // Give the service's main the time it takes to return after its last report, so that the
    // process does not end under it.
    WaitForSingleObject(main_thread, 30000);
    CloseHandle(main_thread);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX proc, LPVOID context) {
  ServiceProcess& p = P();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.dispatching) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  p.handler = nullptr;
  p.handler_ex = proc;
  p.context = context;
  return StatusHandle();
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION proc) {
  ServiceProcess& p = P();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.dispatching) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  p.handler = proc;
  p.handler_ex = nullptr;
  return StatusHandle();
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  try {
    ServiceProcess& p = P();
    if (h != StatusHandle() || !p.dispatching) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (!status) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    DWORD base = status->dwServiceType & ~SERVICE_INTERACTIVE_PROCESS;
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED ||
        (base != SERVICE_WIN32_OWN_PROCESS && base != SERVICE_WIN32_SHARE_PROCESS)) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // What the manager records of the report: a stopped service accepts no controls and has no
    // check point or wait hint; the service-specific exit code counts only when the Win32 exit
    // code is ERROR_SERVICE_SPECIFIC_ERROR (otherwise it is ignored, and recorded as 0).
    SERVICE_STATUS recorded = *status;
    if (recorded.dwCurrentState == SERVICE_STOPPED) {
      recorded.dwControlsAccepted = 0;
      recorded.dwCheckPoint = 0;
      recorded.dwWaitHint = 0;
    }
    if (recorded.dwWin32ExitCode != ERROR_SERVICE_SPECIFIC_ERROR) recorded.dwServiceSpecificExitCode = 0;
    std::u16string name;
    SERVICE_STATUS previous;
    {
      // The dispatcher answers controls from this record: it is current before anyone can
      // see the report in the shared state.
      std::lock_guard<std::mutex> lock(p.mu);
      name = p.name;
      previous = p.last;
      p.last = recorded;
    }
    {
      StateLock lock(name);
      StateRec r = ReadState(name);
      r.status = recorded;
      r.pid = getpid();
      r.start_time = ProcessStartTime(r.pid);
      r.kind = uint32_t(Kind::Process);
      r.ever_started = 1;
      if (status->dwCurrentState == SERVICE_STOPPED) {
        std::memset(r.control, 0, sizeof r.control);
      }
      r.seq++;
      AppendStatusLog(name, r);  // the log first: whoever sees the state finds its line
      if (!WriteState(name, r)) {
        std::lock_guard<std::mutex> relock(p.mu);
        p.last = previous;
        return FALSE;
      }
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
      std::lock_guard<std::mutex> lock(p.mu);
      p.stopped = true;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
      Wake();
      MaybeFinishDeletion(name);
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}
