// Console control: the handler chain, delivery on threads of its own, requests from another
// process, the console title and window.
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

std::u16string U(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

std::mutex g_mutex;
std::vector<std::pair<char, DWORD>> g_calls;  // handler name, control type
std::vector<DWORD> g_threads;

void Note(char who, DWORD type) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({who, type});
  g_threads.push_back(GetCurrentThreadId());
}
BOOL WINAPI HandlerA(DWORD t) {
  Note('A', t);
  return FALSE;
}
BOOL WINAPI HandlerB(DWORD t) {
  Note('B', t);
  return t == CTRL_BREAK_EVENT;
}
BOOL WINAPI HandlerC(DWORD t) {
  Note('C', t);
  return FALSE;
}

std::string Deliver(DWORD type) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_threads.clear();
  }
  EXPECT_TRUE(OrvikDeliverConsoleCtrlEvent(type));
  OrvikWaitConsoleCtrlIdle();
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string order;
  for (auto& [who, t] : g_calls) {
    EXPECT_EQ(t, type);
    order.push_back(who);
  }
  for (DWORD tid : g_threads) EXPECT_NE(tid, GetCurrentThreadId());
  return order;
}

class ConsoleTest : public OrvikTest {
 protected:
  std::string Unique(const char* base) {
    return std::string(base) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter_);
  }
  HANDLE Start(const std::string& args, DWORD flags = 0, const char* title = nullptr) {
    std::string line = "\"" + orvik::test::BuildOut() + "/console_child\" " + args;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.lpTitle = const_cast<char*>(title);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  DWORD ExitCode(HANDLE p) {
    EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return code;
  }
  static inline int counter_ = 0;
};

TEST_F(ConsoleTest, HandlersRunLastRegisteredFirstUntilOneHandlesTheEvent) {
  OrvikSetServiceProcess(TRUE);  // unhandled log-off and shutdown events leave this process alone
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerA, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerB, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerC, TRUE));
  struct Case {
    DWORD type;
    const char* order;
  } cases[] = {
      {CTRL_BREAK_EVENT, "CB"},  // B handles it: A is not asked
      {CTRL_LOGOFF_EVENT, "CBA"},
      {CTRL_SHUTDOWN_EVENT, "CBA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Deliver(c.type), c.order);
  }
  // Removal takes the handler out of the chain; removing one that is not there fails.
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerB, FALSE));
  EXPECT_EQ(Deliver(CTRL_LOGOFF_EVENT), "CA");
  EXPECT_FALSE(SetConsoleCtrlHandler(HandlerB, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // A handler registered twice runs twice and is removed once at a time.
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerA, TRUE));
  EXPECT_EQ(Deliver(CTRL_SHUTDOWN_EVENT), "ACA");
  ASSERT_TRUE(SetConsoleCtrlHandler(HandlerA, FALSE));
  EXPECT_EQ(Deliver(CTRL_SHUTDOWN_EVENT), "CA");
  // Ctrl+C can be ignored altogether (else, unhandled, it would end this process).
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  EXPECT_EQ(Deliver(CTRL_C_EVENT), "");
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  EXPECT_FALSE(OrvikDeliverConsoleCtrlEvent(3));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetConsoleCtrlHandler(HandlerA, FALSE);
  SetConsoleCtrlHandler(HandlerC, FALSE);
  OrvikSetServiceProcess(FALSE);
}

TEST_F(ConsoleTest, AnotherProcessRequestsControlEvents) {
  struct Case {
    const char* mode;
    bool service;
    DWORD first;        // a request the child survives (0xFF: none)
    DWORD last;         // the request that ends it
    bool handler_sees;  // the handler is asked for the last one
  } cases[] = {
      {"handle", false, CTRL_C_EVENT, CTRL_SHUTDOWN_EVENT, true},
      {"handle", true, CTRL_SHUTDOWN_EVENT, CTRL_CLOSE_EVENT, true},  // a service outlives shutdown
      {"handle", true, CTRL_LOGOFF_EVENT, CTRL_BREAK_EVENT, true},
      {"plain", false, 0xFF, CTRL_SHUTDOWN_EVENT, false},  // the default handler alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << (c.service ? " service " : " ") << c.first << " " << c.last);
    std::string prefix = Unique("ctrl");
    std::vector<HANDLE> events;
    for (const char* s : {"ready", "0", "1", "2", "5", "6"})
      events.push_back(CreateEventW(nullptr, FALSE, FALSE, U(prefix + "-" + s).c_str()));
    auto event_for = [&](DWORD type) {
      switch (type) {
        case 0: return events[1];
        case 1: return events[2];
        case 2: return events[3];
        case 5: return events[4];
        default: return events[5];
      }
    };
    HANDLE p = Start(std::string(c.mode) + " " + prefix + (c.service ? " service" : ""));
    ASSERT_NE(p, nullptr);
    HANDLE ready[2] = {events[0], p};
    ASSERT_EQ(WaitForMultipleObjects(2, ready, FALSE, 60000), WAIT_OBJECT_0);
    DWORD pid = GetProcessId(p);
    if (c.first != 0xFF) {
      ASSERT_TRUE(OrvikRequestConsoleCtrlEvent(pid, c.first));
      EXPECT_EQ(WaitForSingleObject(event_for(c.first), 60000), WAIT_OBJECT_0);
      if (c.first == CTRL_C_EVENT) {
        // A terminal's Ctrl+C (a plain SIGINT) is the same event.
        kill(pid_t(pid), SIGINT);
        EXPECT_EQ(WaitForSingleObject(event_for(CTRL_C_EVENT), 60000), WAIT_OBJECT_0);
      }
      EXPECT_EQ(WaitForSingleObject(p, 0), WAIT_TIMEOUT);
    }
    ASSERT_TRUE(OrvikRequestConsoleCtrlEvent(pid, c.last));
    EXPECT_EQ(ExitCode(p), STATUS_CONTROL_C_EXIT);
    if (c.handler_sees) {
      EXPECT_EQ(WaitForSingleObject(event_for(c.last), 0), WAIT_OBJECT_0);
    }
    for (HANDLE e : events) CloseHandle(e);
  }
  EXPECT_FALSE(OrvikRequestConsoleCtrlEvent(0x7FFFFFF0u, CTRL_C_EVENT));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(OrvikRequestConsoleCtrlEvent(GetCurrentProcessId(), 4));
}

TEST_F(ConsoleTest, TitleAndConsoleWindow) {
  WCHAR saved[1024];
  DWORD n = GetConsoleTitleW(saved, 1024);
  ASSERT_GT(n, 0u);  // the program's path at first
  HWND console = GetConsoleWindow();
  ASSERT_NE(console, nullptr);
  WCHAR cls[64];
  GetClassNameW(console, cls, 64);
  EXPECT_EQ(std::u16string(cls), u"ConsoleWindowClass");
  // The service finds its console window by a title unique to the moment.
  std::u16string unique = U(std::to_string(GetTickCount()) + "/" + std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(SetConsoleTitleW(unique.c_str()));
  Sleep(40);
  EXPECT_EQ(FindWindowW(nullptr, unique.c_str()), console);
  ASSERT_TRUE(SetConsoleTitleW(saved));
  EXPECT_EQ(FindWindowW(nullptr, unique.c_str()), nullptr);
  // Bounded copies: the length of the whole title comes back.
  ASSERT_TRUE(SetConsoleTitleW(u"abcdef"));
  WCHAR small[4];
  EXPECT_EQ(GetConsoleTitleW(small, 4), 6u);
  EXPECT_EQ(std::u16string(small), u"abc");
  char narrow[3];
  EXPECT_EQ(GetConsoleTitleA(narrow, 3), 6u);
  EXPECT_STREQ(narrow, "ab");
  SetConsoleTitleW(saved);
  // The system menu of the console window: the close item greyed and disabled.
  HMENU menu = GetSystemMenu(console, FALSE);
  EXPECT_EQ(EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED | MF_DISABLED), MF_ENABLED);
  GetSystemMenu(console, TRUE);
}

TEST_F(ConsoleTest, ChildConsolesTitlesAndClosing) {
  // STARTUPINFO.lpTitle is the child's first title; a detached child has no console.
  EXPECT_EQ(ExitCode(Start("console \"Given Title\"", CREATE_NEW_CONSOLE, "Given Title")), 0u);
  EXPECT_EQ(ExitCode(Start("console x", DETACHED_PROCESS, "x")), 10u);
  // WM_CLOSE to a console window is CTRL_CLOSE_EVENT for its process.
  std::string prefix = Unique("close");
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, U(prefix + "-ready").c_str());
  HANDLE got = CreateEventW(nullptr, FALSE, FALSE, U(prefix + "-2").c_str());
  std::string title = Unique("Console Of Child");
  HANDLE p = Start("handle " + prefix, 0, title.c_str());
  ASSERT_NE(p, nullptr);
  HANDLE both[2] = {ready, p};
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0);
  // The child registered a handler, which made its console window.
  HWND w = FindWindowW(u"ConsoleWindowClass", U(title).c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(PostMessageW(w, WM_CLOSE, 0, 0));
  EXPECT_EQ(ExitCode(p), STATUS_CONTROL_C_EXIT);
  EXPECT_EQ(WaitForSingleObject(got, 0), WAIT_OBJECT_0);
  CloseHandle(ready);
  CloseHandle(got);
}

}  // namespace
