// Windows and messages within a process and between processes of the root; the recorded
// user-interface calls and system menus.
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Creates windows in this process and in window_child processes and checks that messages arrive in
// order and that a sender gets an answer or an error, not a hang. TestProc runs on a window's own
// thread, so it records into g_seen under a mutex, and TakeSeen empties that record so a test sees
// only what came since. StartOwner waits until the child reports ready, so FindWindowW must come
// after it. The last test covers the system menu and the recorded user-interface calls.
std::u16string U(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<UINT, WPARAM>> messages;
  // Thread of the latest TestProc call, to show that a window is not served by the thread that
  // sends to it.
  DWORD thread = 0;
};
Seen g_seen;
HWND g_partner = nullptr;  // the child's window, for the nested send

LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  {
    // The lock ends with this block, before the switch. Two of the messages send again and bring
    // TestProc back in, which would deadlock on a mutex still held.
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.messages.push_back({msg, wp});
    g_seen.thread = GetCurrentThreadId();
  }
  switch (msg) {
    case WM_USER + 1: return LRESULT(wp) * 2 + lp;
    // The inner call gives 5 * 2 + 0 = 10, which is passed back as the answer to the outer
    // message.
    case WM_USER + 2: return SendMessageW(hwnd, WM_USER + 1, 5, 0);  // to itself, from its thread
    case WM_USER + 6: return SendMessageW(g_partner, WM_USER + 5, wp, LPARAM(hwnd));
    default: return 0;
  }
}

std::vector<std::pair<UINT, WPARAM>> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  auto v = std::move(g_seen.messages);
  // A moved-from vector may hold anything, so it is cleared explicitly.
  g_seen.messages.clear();
  return v;
}

class WindowTest : public OrvikTest {
 protected:
  // The process id keeps names apart between test processes, the counter within one.
  std::string Unique(const char* base) {
    return std::string(base) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter_);
  }

  // Starts window_child owning a window of the class; returns its process handle.
  HANDLE StartOwner(const std::string& cls, const std::string& title, std::string* out) {
    std::string ready = Unique("ready");
    // Created before the child starts, so the name exists when the child needs it. Manual reset
    // keeps the signal set until the wait below sees it.
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, U(ready).c_str());
    *out = orvik::test::TestRoot() + "/" + Unique("posted");
    // The title is quoted because it may be empty; without the quotes an empty one would vanish
    // and shift the later arguments.
    std::string line = "\"" + orvik::test::BuildOut() + "/window_child\" own " + cls + " \"" + title + "\" " + ready +
                       " " + *out;
    STARTUPINFOA si = {};
    PROCESS_INFORMATION pi = {};
    // CreateProcess may write to the command line, so it gets the string's own buffer. On failure
    // the null return is what callers assert on; on success they must close the returned handle.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
    CloseHandle(pi.hThread);
    HANDLE both[2] = {ev, pi.hProcess};
    // The event is index 0 and the process index 1. A child that dies early therefore fails the
    // check at once instead of using up the whole minute.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0);  // ready, not ended
    CloseHandle(ev);
    return pi.hProcess;
  }

  // Static, because each test gets a new fixture object and the numbers must not start again.
  static inline int counter_ = 0;
};

TEST_F(WindowTest, OwnWindowIsFoundAndAnswersOnItsOwnThread) {
  std::u16string cls = U(Unique("OrvikTestClass"));
  HWND w = OrvikCreateWindowW(cls.c_str(), u"My Title", TestProc, 1234);
  ASSERT_NE(w, nullptr);
  std::u16string lower = cls;
  for (auto& c : lower) c = ToLowerW(c);
  struct Case {
    const WCHAR* cls;
    const WCHAR* title;
    bool found;
  } cases[] = {
      {cls.c_str(), nullptr, true},   {lower.c_str(), nullptr, true}, {cls.c_str(), u"My Title", true},
      {cls.c_str(), u"MY TITLE", true}, {nullptr, u"My Title", true},  {cls.c_str(), u"Other", false},
      {u"NoSuchClassAnywhere", nullptr, false},
  };
  // A null class or title matches anything, but when both are given both must match: the right
  // class with the title "Other" finds nothing. Both are compared without regard to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.cls ? c.cls : u"(null)") + " / " + Utf16ToUtf8(c.title ? c.title : u"(null)"));
    HWND f = FindWindowW(c.cls, c.title);
    if (c.found) EXPECT_EQ(f, w);
    else EXPECT_EQ(f, nullptr);
  }
  EXPECT_TRUE(IsWindow(w));
  WCHAR buf[64];
  EXPECT_EQ(GetClassNameW(w, buf, 64), int(cls.size()));
  EXPECT_EQ(std::u16string(buf), cls);
  // Four slots take three characters and the terminator, and the result counts the three.
  EXPECT_EQ(GetWindowTextW(w, buf, 4), 3);  // cut to fit
  EXPECT_EQ(std::u16string(buf), u"My ");
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(w, &pid), 0u);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 1234);
  ASSERT_TRUE(SetWindowTextW(w, u"Renamed"));
  EXPECT_EQ(FindWindowW(nullptr, u"Renamed"), w);
  EXPECT_EQ(FindWindowW(nullptr, u"My Title"), nullptr);

  TakeSeen();
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 20, 2), 42);
  EXPECT_NE(g_seen.thread, GetCurrentThreadId());  // the window's own thread
  // From the window's thread to itself: a direct call, no lock-up.
  EXPECT_EQ(SendMessageW(w, WM_USER + 2, 0, 0), 10);
  // Posted messages arrive in order, before a message sent after them.
  for (WPARAM i = 0; i < 50; ++i) ASSERT_TRUE(PostMessageW(w, WM_USER + 3, i, 0));
  // This send works as a barrier: once it returns, the 50 posted messages have been handled and
  // the record can be read without waiting.
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 0, 0), 0);
  auto seen = TakeSeen();
  std::vector<WPARAM> posted;
  // The record also holds the sent messages, so the posted ones are picked out by number.
  for (auto& [m, wp] : seen)
    if (m == WM_USER + 3) posted.push_back(wp);
  ASSERT_EQ(posted.size(), 50u);
  for (WPARAM i = 0; i < 50; ++i) EXPECT_EQ(posted[i], i);
  EXPECT_EQ(seen.back().first, WM_USER + 1);

  ASSERT_TRUE(DestroyWindow(w));
  seen = TakeSeen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, WM_DESTROY);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(FindWindowW(cls.c_str(), nullptr), nullptr);
  EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  // A zero is also an ordinary answer from TestProc, so only the error code tells. It is cleared
  // because the failed post above left the same code.
  SetLastError(0);
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 1, 1), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(OrvikCreateWindowW(u"", nullptr, TestProc, 0), nullptr);
  EXPECT_EQ(OrvikCreateWindowW(cls.c_str(), nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(WindowTest, MessagesBetweenTwoProcesses) {
  std::string cls = Unique("BrxNTMonClass");
  std::string out;
  HANDLE child = StartOwner(cls, "Monitor", &out);
  ASSERT_NE(child, nullptr);
  std::u16string upper = U(cls);
  for (auto& c : upper) c = ToUpperW(c);
  HWND w = FindWindowW(upper.c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  EXPECT_EQ(pid, GetProcessId(child));
  EXPECT_TRUE(PostMessageW(w, WM_COMMAND, 1776, 3));
  EXPECT_TRUE(PostMessageW(w, WM_USER + 7, 0, -1));
  // Sent: waits for the answer (which also means the posted ones were handled before it).
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 3000, 24), 3024);
  // The send has returned, so the lines for both posted messages are already in the file, in
  // posting order.
  std::ifstream f(out);
  std::string l1, l2;
  std::getline(f, l1);
  std::getline(f, l2);
  EXPECT_EQ(l1, std::to_string(WM_COMMAND) + " 1776 3");
  EXPECT_EQ(l2, std::to_string(WM_USER + 7) + " 0 -1");

  // A window thread waiting on another process keeps serving its own window: ours asks the
  // child, whose procedure asks ours back.
  HWND mine = OrvikCreateWindowW(U(Unique("Nested")).c_str(), nullptr, TestProc, 0);
  // TestProc reads this on the window's thread, so it must be set before the message is sent.
  g_partner = w;
  // The call goes to our window's thread, on to the child and back into TestProc while that thread
  // still waits in SendMessageW. The answer is 14 + 1 + 1 = 16.
  EXPECT_EQ(SendMessageW(mine, WM_USER + 6, 7, 0), 7 * 2 + 1 + 1);
  DestroyWindow(mine);

  // Closing the window ends the child; the window is gone for everybody, without a hang.
  EXPECT_TRUE(PostMessageW(w, WM_CLOSE, 0, 0));
  EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  // Starts as a failure, so the check passes only if the call stores 0.
  DWORD code = 1;
  GetExitCodeProcess(child, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(child);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(FindWindowW(U(cls).c_str(), nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(w, WM_USER + 1, 1, 1), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(PostMessageW(w, WM_USER + 1, 1, 1));
}

TEST_F(WindowTest, ReceiverThatHangsOrDiesNeverHangsTheSender) {
  std::string cls = Unique("HangClass");
  std::string out;
  HANDLE child = StartOwner(cls, "", &out);
  ASSERT_NE(child, nullptr);
  HWND w = FindWindowW(U(cls).c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  // The child's procedure never answers this one: a time-out gives up.
  DWORD_PTR result = 77;
  EXPECT_EQ(SendMessageTimeoutW(w, WM_USER + 4, 0, 0, SMTO_NORMAL, 50, &result), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
  // A send that timed out leaves the result variable as it was.
  EXPECT_EQ(result, 77u);
  // A sender without time-out waits; when the receiver dies it gets an error.
  std::atomic<bool> done{false};
  LRESULT r = -1;
  DWORD err = 0;
  std::thread sender([&] {
    r = SendMessageW(w, WM_USER + 1, 1, 1);
    // The last error belongs to a thread, so it must be read here, on the sender's own.
    err = GetLastError();
    done = true;
  });
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(TerminateProcess(child, 9));
  // Must follow the termination: this send has no time-out, so joining first could wait for ever.
  // The join also makes the plain variables r and err ready to read.
  sender.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(err, DWORD(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
  CloseHandle(child);
  EXPECT_EQ(FindWindowW(U(cls).c_str(), nullptr), nullptr);  // the dead owner's record is dropped
}

TEST_F(WindowTest, RegisteredMessagesAgreeAcrossProcessesAndBroadcastReachesEveryWindow) {
  std::string name = Unique("OrvikRegisteredMessage");
  UINT id = RegisterWindowMessageW(U(name).c_str());
  // Registered messages get numbers from 0xC000 to 0xFFFF, clear of the WM_USER values used here.
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  std::u16string upper = U(name);
  for (auto& c : upper) c = ToUpperW(c);
  EXPECT_EQ(RegisterWindowMessageW(upper.c_str()), id);
  EXPECT_NE(RegisterWindowMessageW(U(name + "-other").c_str()), id);
  std::string line = "\"" + orvik::test::BuildOut() + "/window_child\" register " + name;
  STARTUPINFOA si = {};
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // The child hands its number back as its exit code, so equality shows that both processes got
  // the same one.
  EXPECT_EQ(code, id);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);

  HWND a = OrvikCreateWindowW(U(Unique("BroadcastA")).c_str(), nullptr, TestProc, 0);
  HWND b = OrvikCreateWindowW(U(Unique("BroadcastB")).c_str(), nullptr, TestProc, 0);
  TakeSeen();
  EXPECT_TRUE(PostMessageW(HWND_BROADCAST, id, 99, 0));
  // Each window needs its own send: when it returns, the broadcast posted earlier to that window
  // has been handled and the record is complete.
  SendMessageW(a, WM_NULL, 0, 0);  // behind the broadcast on each window
  SendMessageW(b, WM_NULL, 0, 0);
  int got = 0;
  for (auto& [m, wp] : TakeSeen())
    if (m == id && wp == 99) ++got;
  // One per window; a third would mean a repeated delivery.
  EXPECT_EQ(got, 2);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST_F(WindowTest, SystemMenuStatesAndRecordedCalls) {
  HWND w = OrvikCreateWindowW(U(Unique("MenuClass")).c_str(), nullptr, TestProc, 0);
  // The counts at the end are exact, so calls recorded earlier have to be dropped first.
  OrvikUiResetCalls();
  HMENU menu = GetSystemMenu(w, FALSE);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(GetSystemMenu(w, FALSE), menu);
  EXPECT_EQ(GetMenuItemCount(menu), 7);
  struct Case {
    UINT item;
    UINT flags;
    BOOL previous;
  } cases[] = {
      {SC_CLOSE, MF_BYCOMMAND | MF_GRAYED | MF_DISABLED, MF_ENABLED},
      {SC_CLOSE, MF_BYCOMMAND | MF_GRAYED | MF_DISABLED, MF_GRAYED | MF_DISABLED},
      {SC_CLOSE, MF_BYCOMMAND | MF_ENABLED, MF_GRAYED | MF_DISABLED},
      {SC_RESTORE, MF_BYCOMMAND | MF_ENABLED, MF_GRAYED},  // greyed on a restored window
      {6, MF_BYPOSITION | MF_GRAYED, MF_ENABLED},         // Close is the last item
      {0x1234, MF_BYCOMMAND | MF_GRAYED, -1},
      {7, MF_BYPOSITION | MF_GRAYED, -1},
  };
  // The order of the cases matters, because each call returns the state the one before it left:
  // the second finds Close greyed by the first. Unknown items give -1, here command 0x1234 and
  // position 7, as seven items have positions 0 to 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.item << " " << c.flags);
    EXPECT_EQ(EnableMenuItem(menu, c.item, c.flags), c.previous);
  }
  // Close was last greyed by position, without MF_DISABLED, so that flag is not reported.
  EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_GRAYED));
  // Reverting returns null, but the handle obtained earlier stays usable and shows the default
  // states.
  EXPECT_EQ(GetSystemMenu(w, TRUE), nullptr);  // revert
  EXPECT_EQ(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), UINT(MF_ENABLED));
  EXPECT_EQ(EnableMenuItem(reinterpret_cast<HMENU>(uintptr_t(0x4444)), SC_CLOSE, MF_GRAYED), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_MENU_HANDLE));
  EXPECT_EQ(GetSystemMenu(reinterpret_cast<HWND>(uintptr_t(0x12)), FALSE), nullptr);

  InitCommonControls();
  // The service takes ImmDisableIME from Imm32.dll at run time.
  HMODULE imm = LoadLibraryW(u"imm32.dll");
  ASSERT_NE(imm, nullptr);
  using Disable = BOOL(WINAPI*)(DWORD);
  auto disable = reinterpret_cast<Disable>(reinterpret_cast<void*>(GetProcAddress(imm, "ImmDisableIME")));
  ASSERT_NE(disable, nullptr);
  EXPECT_TRUE(disable(DWORD(-1)));
  FreeLibrary(imm);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(MessageBeep(0xFFFFFFFFu));
  EXPECT_EQ(OrvikUiCallCount("MessageBeep"), 5u);
  EXPECT_EQ(OrvikUiCallCount("InitCommonControls"), 1u);
  EXPECT_EQ(OrvikUiCallCount("ImmDisableIME"), 1u);
  // Seven calls from the table and one with the invalid handle, which is counted although it
  // failed.
  EXPECT_EQ(OrvikUiCallCount("EnableMenuItem"), 8u);
  EXPECT_EQ(OrvikUiCallCount("FindWindowW"), 0u);
  char args[64];
  ASSERT_TRUE(OrvikUiLastCall("MessageBeep", args, sizeof args));
  EXPECT_STREQ(args, "0xffffffff");
  // Five slots leave four characters of "0xffffffff" and the terminator.
  ASSERT_TRUE(OrvikUiLastCall("ImmDisableIME", args, 5));
  EXPECT_STREQ(args, "0xff");  // cut to fit
  // Other processes read the same calls from the runtime folder.
  std::ifstream log(orvik::test::TestRoot() + "/run/uicalls.log");
  std::string line;
  int beeps = 0;
  // The log is shared between processes, so the leading process id keeps beeps of others out of
  // the count.
  std::string me = std::to_string(GetCurrentProcessId()) + " MessageBeep 0xffffffff";
  while (std::getline(log, line))
    if (line == me) ++beeps;
  EXPECT_EQ(beeps, 5);
  DestroyWindow(w);
}

}  // namespace
