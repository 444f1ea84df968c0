// The service's control of the companion programs: the named events and the count semaphore
// with their prefix rules, the registry flag, the window messages, every trace, and the
// sequences against the stand-ins Popsnare.exe and BrxNT run as other processes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "child_program.h"
#include "companion/companion_process.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "spine_test.h"

namespace orvik::test {
namespace {

// The code under test chooses its Windows 2000 or XP behaviour by the CurrentVersion value here,
// which lets one machine run the tests for each version.
const std::u16string kVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A window of the test: the messages it got, as "msg wparam lparam".
struct Recorder {
  // Static because a window procedure is a plain function with no object behind it. The lock
  // guards got, which the procedure fills while a test polls it.
  static std::mutex lock;
  static std::vector<std::string> got;
  // Creation and destruction are left out so that got holds only what was sent to the window.
  // WM_CLOSE is recorded and answered with 0 instead of going to the default procedure, so the
  // window survives it and can serve a second round.
  static LRESULT CALLBACK Proc(HWND, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
    std::lock_guard l(lock);
    got.push_back(std::to_string(msg) + " " + std::to_string(wp) + " " + std::to_string(lp));
    return 0;
  }
  static std::vector<std::string> Got() {
    std::lock_guard l(lock);
    return got;
  }
};
std::mutex Recorder::lock;
std::vector<std::string> Recorder::got;

// The tests call the service's functions directly and watch them from outside: through their own
// handles to the same named events and semaphore, through the registry flag, through a recording
// window and through the trace texts. Child programs take the other side where a real process must
// answer. The functions work on process-wide globals, so SetUp and TearDown put these back around
// each test.
class CompanionTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    StringCchCopyW(g_szProgramFolder, MAX_PATH, ProgramFolder().c_str());
    g_dwPlugInCtrlFlag = 1;
    SetVersion(u"5.1");
    HKEY key = nullptr;
    // A flag left by an earlier test would hide whether the code wrote one. If the key doesn't
    // open there is nothing to remove.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, kPopsnareFlagValue);
      RegCloseKey(key);
    }
    {
      std::lock_guard l(Recorder::lock);
      Recorder::got.clear();
    }
    // Started last, so that the preparations above don't appear in the trace lists the tests
    // compare in full.
    StartTrace(9);
  }
  // The globals outlive the fixture object. Closing the semaphore matters most: a named semaphore
  // lives as long as a handle to it is open, and a leftover one would carry its count into the
  // next test.
  void TearDown() override {
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
    if (g_hCountSemaphore) CloseHandle(g_hCountSemaphore);
    g_hCountSemaphore = nullptr;
    g_dwPlugInCtrlFlag = 0;
    SetVersion(u"5.1");
    SpineTest::TearDown();
  }

  static void SetVersion(const std::u16string& version) { RegSetString(kVersionKey, u"CurrentVersion", version); }

  // Overwriting is allowed because copy_file otherwise fails when the target exists.
  void InstallPopsnare() {
    std::filesystem::copy_file(BuildOut() + "/Popsnare.exe", Host(ProgramFolder()) + "/Popsnare.exe",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The class name is what the service looks the window up by, so it has to be the companion's
  // own. TearDown destroys the window.
  void OwnWindow(const char16_t* cls) {
    window_ = OrvikCreateWindowW(cls, u"test", Recorder::Proc, 0);
    ASSERT_NE(window_, nullptr);
  }

  // The texts traced since the last StartTrace that contain part.
  std::vector<std::string> TracedWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& t : TraceTexts())
      if (t.find(part) != std::string::npos) out.push_back(t);
    return out;
  }

  // The semaphore's count, read through a handle of the test (release one, take it back).
  static LONG CountOf(const std::u16string& name) {
    // ReleaseSemaphore is the call that reveals the count, as the value before the release. With
    // 19 units it reports 19, makes 20, and the wait takes one back to 19. At the maximum the
    // release fails and changes nothing, so the maximum itself is the answer. A result of -1 means
    // no such semaphore. The count is briefly one too high, which a waiter running at the same
    // time could see.
    HANDLE h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    if (!h) return -1;
    LONG previous = -1;
    if (ReleaseSemaphore(h, 1, &previous))
      WaitForSingleObject(h, 0);
    else
      previous = kBrxNTCountMaximum;
    CloseHandle(h);
    return previous;
  }
  // Holds for versions 5.0 and 5.1 only; under 4.0 the name carries no prefix.
  static std::u16string SemaphoreName() { return u"Global\\" + std::u16string(kBrxNTCountSemaphoreName); }

  // A timeout of zero makes this a mere look. It leaves the state alone only for manual-reset
  // events, the kind these tests create; an auto-reset event would be cleared by it.
  static bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

  // A slower clock for a wait that ends when a child process has done something: its 301
  // attempts then last a minute of real time, ample for a loaded machine.
  struct SlowClock {
    // Member initialisers run before the constructor's body, so this holds the old scale before
    // the body changes it.
    double saved = OrvikTimeScale();
    SlowClock() { OrvikSetTimeScale(0.1); }
    ~SlowClock() { OrvikSetTimeScale(saved); }
  };

  HWND window_ = nullptr;
};

TEST_F(CompanionTest, ResetCompanionEventsClearsTheEventsAndOpensTheSemaphoreByTheWindows2000Rule) {
  const struct {
    const char16_t* version;
    const char16_t* prefix;
  } cases[] = {{u"4.0", u""}, {u"5.0", u"Global\\"}, {u"5.1", u"Global\\"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.version));
    SetVersion(c.version);
    std::vector<HANDLE> events;
    for (const WCHAR* base : {kStartAnimateEventName, kStopAnimateEventName, kHyperVirusInfoEventName}) {
      // Manual-reset and signalled from the start, so finding it clear afterwards proves the reset
      // reached this very name.
      HANDLE h = CreateEventW(nullptr, TRUE, TRUE, (std::u16string(c.prefix) + base).c_str());
      ASSERT_NE(h, nullptr);
      events.push_back(h);
    }
    ResetCompanionEvents();
    for (HANDLE h : events) {
      EXPECT_FALSE(IsSet(h));
      CloseHandle(h);
    }
    ASSERT_NE(g_hCountSemaphore, nullptr);
    const std::u16string name = std::u16string(c.prefix) + kBrxNTCountSemaphoreName;
    EXPECT_EQ(CountOf(name), kBrxNTCountInitial);
    // Called again (the clean-up does), it keeps the one semaphore and its count.
    HANDLE held = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);  // an instance's unit: 19
    ResetCompanionEvents();
    // A semaphore made afresh would show 20 here; 19 shows that the first one and its held unit
    // were kept.
    EXPECT_EQ(CountOf(name), kBrxNTCountInitial - 1);
    ReleaseSemaphore(held, 1, nullptr);
    CloseHandle(held);
    // The test's other handle is already closed, so the object goes with this one. The null makes
    // the next round open a semaphore under its own version's name.
    CloseHandle(g_hCountSemaphore);
    g_hCountSemaphore = nullptr;
  }
  EXPECT_TRUE(TracedWith("CreateGlobalEvent").empty());
}

TEST_F(CompanionTest, SetPopsnareFlagWritesTheFlagAndTracesBothEnds) {
  EXPECT_EQ(SetPopsnareFlag(1), 1);
  DWORD v = 0;
  ASSERT_TRUE(RegGetDword(kRealTimeKey, kPopsnareFlagValue, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(SetPopsnareFlag(0), 1);
  ASSERT_TRUE(RegGetDword(kRealTimeKey, kPopsnareFlagValue, &v));
  EXPECT_EQ(v, 0u);
  // The closing trace reads ResetPopsnareFlag for both values, and the texts are compared exactly
  // as written.
  EXPECT_EQ(TracedWith("PopsnareFlag"),
            (std::vector<std::string>{"==> SetPopsnareFlag(1)", "<== ResetPopsnareFlag(1) = 1", "==> SetPopsnareFlag(0)",
                                      "<== ResetPopsnareFlag(0) = 1"}));

  // Without the real-time key nothing is created: the open fails and the result is 0.
  RegDeleteKeyTree(kRealTimeKey);
  StartTrace(9);
  EXPECT_EQ(SetPopsnareFlag(1), 0);
  // Error 2 is ERROR_FILE_NOT_FOUND, the answer for a key that does not exist.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"==> SetPopsnareFlag(1)", "RegOpenKeyEx error = 2",
                                                    "<== ResetPopsnareFlag(1) = 0"}));
  EXPECT_FALSE(RegGetDword(kRealTimeKey, kPopsnareFlagValue, &v));
}

// Each case checks three outcomes together: the full trace, the start event and the flag. With the
// control flag at 0 not even the entry trace is written. Otherwise the program file must exist,
// and the version then decides between the event on XP and the flag on 2000; the cases never
// expect both.
TEST_F(CompanionTest, StartPopsnareByControlFlagProgramFileAndWindowsVersion) {
  const struct {
    const char* name;
    DWORD ctrl;
    int program;  // 0 none, 1 the file, 2 a folder of that name
    const char16_t* version;
    bool event;
    int flag;  // the flag afterwards, -1 absent
    std::vector<std::string> traces;
  } cases[] = {
      {"real time off", 0, 1, u"5.1", false, -1, {}},
      {"not installed", 1, 0, u"5.1", false, -1,
       {"==> StartPopsnare()", "'No Popsnare.exe in this client.", "<== StartPopsnare()"}},
      {"a folder is no program", 1, 2, u"5.1", false, -1,
       {"==> StartPopsnare()", "'No Popsnare.exe in this client.", "<== StartPopsnare()"}},
      {"XP: the start event", 3, 1, u"5.1", true, -1,
       {"==> StartPopsnare()", "'Popsnare.exe exists.", "CreateGlobalEvent(Start popsnare) ok", "<== StartPopsnare()"}},
      {"2000: the flag", 1, 1, u"5.0", false, 1,
       {"==> StartPopsnare()", "'Popsnare.exe exists.", "==> SetPopsnareFlag(1)", "<== ResetPopsnareFlag(1) = 1",
        "<== StartPopsnare()"}},
  };
  const std::string program = Host(ProgramFolder()) + "/Popsnare.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears either a file or a folder left by the previous case; the error code covers the first
    // case, where there may be nothing to remove.
    std::filesystem::remove_all(program, ec);
    if (c.program == 1) InstallPopsnare();
    if (c.program == 2) std::filesystem::create_directory(program);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Removed for each case, so that -1 afterwards means this call wrote no flag.
    RegDeleteValueW(key, kPopsnareFlagValue);
    RegCloseKey(key);
    SetVersion(c.version);
    g_dwPlugInCtrlFlag = c.ctrl;
    // The test's own handle keeps the event alive after StartPopsnare returns, and manual reset
    // keeps the signal until it is looked at.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, kStartPopsnareEventName);
    ASSERT_NE(start, nullptr);
    StartTrace(9);
    StartPopsnare();
    EXPECT_EQ(TraceTexts(), c.traces);
    EXPECT_EQ(IsSet(start), c.event);
    CloseHandle(start);
    DWORD v = 0;
    // Folds two answers into one number: the flag's value, or -1 when it is absent.
    EXPECT_EQ(RegGetDword(kRealTimeKey, kPopsnareFlagValue, &v) ? int(v) : -1, c.flag);
  }
}

TEST_F(CompanionTest, StopPopsnareWritesTheFlagSignalsOnXPAndClosesTheWindowEvenWithRealTimeOff) {
  // StartPopsnare does nothing in this state, while a stop must still go through.
  g_dwPlugInCtrlFlag = 0;
  OwnWindow(kPopsnareWindowClass);
  for (const char16_t* version : {u"5.1", u"5.0"}) {
    SCOPED_TRACE(Utf16ToUtf8(version));
    const bool xp = std::u16string(version) == u"5.1";
    SetVersion(version);
    // Set to 1 so that the 0 found later has to come from StopPopsnare.
    RegSetDword(kRealTimeKey, kPopsnareFlagValue, 1);
    {
      std::lock_guard l(Recorder::lock);
      Recorder::got.clear();
    }
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStopPopsnareEventName);
    ASSERT_NE(stop, nullptr);
    StartTrace(9);
    StopPopsnare();
    std::vector<std::string> traces = {"==> StopPopsnare()", "==> SetPopsnareFlag(0)", "<== ResetPopsnareFlag(0) = 1"};
    // The event trace falls between the flag and the closing line, and only on XP.
    if (xp) traces.push_back("CreateGlobalEvent(Stop popsnare) ok");
    traces.push_back("<== StopPopsnare()");
    EXPECT_EQ(TraceTexts(), traces);
    EXPECT_EQ(IsSet(stop), xp);
    CloseHandle(stop);
    DWORD v = 7;
    ASSERT_TRUE(RegGetDword(kRealTimeKey, kPopsnareFlagValue, &v));
    EXPECT_EQ(v, 0u);
    // The message may arrive after StopPopsnare has returned, so the test waits for it before
    // comparing the list.
    ASSERT_TRUE(WaitFor([] { return !Recorder::Got().empty(); }));
    EXPECT_EQ(Recorder::Got(), std::vector<std::string>{std::to_string(WM_CLOSE) + " 0 0"});
  }
}

TEST_F(CompanionTest, StopBrxNTSignalsTheEngineUpdateEventOnXPAndPostsTheCommand) {
  OwnWindow(kBrxNTWindowClass);
  for (const char16_t* version : {u"5.1", u"5.0"}) {
    SCOPED_TRACE(Utf16ToUtf8(version));
    const bool xp = std::u16string(version) == u"5.1";
    SetVersion(version);
    {
      std::lock_guard l(Recorder::lock);
      Recorder::got.clear();
    }
    HANDLE engUpd = CreateEventW(nullptr, TRUE, FALSE, kEngUpdEventName);
    ASSERT_NE(engUpd, nullptr);
    StartTrace(9);
    StopBrxNT();
    std::vector<std::string> traces = {"==> StopBrxNT()"};
    if (xp) traces.push_back("CreateGlobalEvent(Stop BrxNT) ok");
    traces.push_back("<== StopBrxNT()");
    EXPECT_EQ(TraceTexts(), traces);
    // The event is an XP-only signal; before that the posted command is the sole request.
    EXPECT_EQ(IsSet(engUpd), xp);
    CloseHandle(engUpd);
    ASSERT_TRUE(WaitFor([] { return !Recorder::Got().empty(); }));
    // One message and no more: the command goes out in both versions, with or without the event.
    EXPECT_EQ(Recorder::Got(), std::vector<std::string>{std::to_string(WM_COMMAND) + " 32824 0"});
  }
}

TEST_F(CompanionTest, WaitWithNoInstanceEndsAtOnceAndLeavesTheCountAsItWas) {
  WaitForBrxNTShutdown();  // no semaphore open: nothing to wait for
  EXPECT_EQ(TraceTexts(), std::vector<std::string>{"==> WaitForBrxNTShutdown()"});

  ResetCompanionEvents();
  // The wait has to release a unit to learn the count. If it didn't take that unit back, the
  // second round would read 21 instead of 20.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StartTrace(9);
    WaitForBrxNTShutdown();
    EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"==> WaitForBrxNTShutdown()",
                                                      "[WaitForBrxNTShutdown] the BrxNT semaphore count is 20(1)"}));
    EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial);
  }
  // So a later wait still sees an instance that has started since.
  HANDLE instance = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, SemaphoreName().c_str());
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(WaitForSingleObject(instance, 0), WAIT_OBJECT_0);
  const SlowClock slow;
  StartTrace(9);
  std::thread waiter(WaitForBrxNTShutdown);
  // The result is kept and checked only after the join. A failing ASSERT here would return while
  // the thread is still joinable, and its destructor would then end the whole test program.
  const bool waited = WaitFor([&] { return Traced("[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(1)"); });
  // Returns the unit as an instance does when it exits, which brings the count from 19 to 20 and
  // ends the wait.
  ReleaseSemaphore(instance, 1, nullptr);
  waiter.join();
  CloseHandle(instance);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(Traced("[WaitForBrxNTShutdown] the BrxNT semaphore count is 19(1)"));
  EXPECT_EQ(TraceTexts().back(), "[WaitForBrxNTShutdown] the BrxNT semaphore count is 20(1)");
}

TEST_F(CompanionTest, ACountAlreadyAtItsMaximumEndsTheWaitOnTheFailedRelease) {
  ResetCompanionEvents();
  ASSERT_TRUE(ReleaseSemaphore(g_hCountSemaphore, 1, nullptr));  // 21
  StartTrace(9);
  WaitForBrxNTShutdown();
  // At 21 the release fails, so the trace shows a count of 0 and, in brackets, the failed result
  // 0. The wait ends there instead of trying again, and the count stays at its maximum.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"==> WaitForBrxNTShutdown()",
                                                    "[WaitForBrxNTShutdown] the BrxNT semaphore count is 0(0)"}));
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountMaximum);
}

// The stand-in client: each instance holds a unit; the wait follows the count down to none.
TEST_F(CompanionTest, BrxNTInstancesHoldUnitsAndTheWaitEndsWhenTheyHaveShutDown) {
  ResetCompanionEvents();
  ChildProgram a("BrxNT"), b("BrxNT");
  // An instance takes its unit before it is counted on here, so both must be ready before the
  // count of 18 is checked.
  ASSERT_TRUE(a.WaitLine("ready"));
  ASSERT_TRUE(b.WaitLine("ready"));
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial - 2);
  const SlowClock slow;
  std::thread waiter(WaitForBrxNTShutdown);
  // Seeing the first attempt traced proves the wait began while the instances were still up. As in
  // the other threaded tests, the assertion has to come after the join.
  const bool waiting = WaitFor([&] { return Traced("[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(1)"); });
  StopBrxNT();
  waiter.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(Traced("[WaitForBrxNTShutdown] the BrxNT semaphore count is 18(1)"));
  EXPECT_EQ(TraceTexts().back(), "[WaitForBrxNTShutdown] the BrxNT semaphore count is 20(1)");
  for (ChildProgram* p : {&a, &b}) {
    int code = -2;
    ASSERT_TRUE(p->Ended(30, &code));
    EXPECT_EQ(code, 0);
    const auto lines = p->Lines();
    ASSERT_EQ(lines.size(), 2u);
    // On XP a client gets both the event and the window command, and either may reach it first.
    EXPECT_TRUE(lines[1] == "shutdown by=event" || lines[1] == "shutdown by=command") << lines[1];
  }
  EXPECT_EQ(FindWindowW(kBrxNTWindowClass, nullptr), nullptr);
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial);
}

TEST_F(CompanionTest, AnInstanceThatNeverExitsIsGivenUpOnAfter301Attempts) {
  ResetCompanionEvents();
  ChildProgram stubborn("BrxNT", {"--ignore-shutdown"});
  ASSERT_TRUE(stubborn.WaitLine("ready"));
  StopBrxNT();
  // No slower clock here, since all 301 attempts are meant to run out. The call stays on the
  // test's own thread because nothing has to happen meanwhile.
  WaitForBrxNTShutdown();
  const auto waits = TracedWith("wait BrxNT Smph shutdown(");
  ASSERT_EQ(waits.size(), 301u);
  EXPECT_EQ(waits.front(), "[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(1)");
  EXPECT_EQ(waits.back(), "[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(301)");
  // Every attempt read 19, so the probing neither lost nor added a unit over the whole wait.
  EXPECT_EQ(TracedWith("the BrxNT semaphore count is 19(1)").size(), 301u);
  EXPECT_TRUE(stubborn.HasLine("shutdown refused by="));
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial - 1);  // the instance keeps its unit
  EXPECT_EQ(stubborn.Stop(), 0);
  EXPECT_EQ(stubborn.Lines().back(), "shutdown by=signal");
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial);
}

TEST_F(CompanionTest, AStopOfTheServiceEndsTheWaitForAClientThatKeepsItsUnit) {
  for (const char16_t* version : {u"5.1", u"5.0"}) {
    SCOPED_TRACE(Utf16ToUtf8(version));
    SetVersion(version);
    ResetCompanionEvents();
    ChildProgram stubborn("BrxNT", {"--ignore-shutdown"});
    ASSERT_TRUE(stubborn.WaitLine("ready"));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(done, nullptr);
    hServDoneEvent = done;
    StartTrace(9);
    std::thread waiter(WaitForBrxNTShutdown);
    // Waiting for the second attempt shows that the loop has gone round at least once before the
    // stop is signalled. XP traces the semaphore, 2000 the window.
    const std::string first = std::u16string(version) == u"5.1" ? "[WaitForBrxNTShutdown] wait BrxNT Smph shutdown(2)"
                                                                 : "[WaitForBrxNTShutdown] wait BrxNT Wnd shutdown(2)";
    const bool waiting = WaitFor([&] { return Traced(first); });
    SetEvent(done);
    waiter.join();
    // Cleared after the join, when the waiter no longer uses it, and before the handle is closed,
    // so the global never holds a closed handle.
    hServDoneEvent = nullptr;
    CloseHandle(done);
    ASSERT_TRUE(waiting);
    const std::string last = TraceTexts().back();
    // Only the beginning is compared, because the attempt at which the stop is noticed varies with
    // timing.
    EXPECT_EQ(last.rfind("[WaitForBrxNTShutdown] the service is stopping: no more waiting(", 0), 0u) << last;
    EXPECT_TRUE(TracedWith("shutdown(301)").empty());
    EXPECT_EQ(stubborn.Stop(), 0);
    // The next round starts with a new semaphore at its initial count.
    CloseHandle(g_hCountSemaphore);
    g_hCountSemaphore = nullptr;
  }
}

TEST_F(CompanionTest, BeforeXPTheWaitFollowsTheClientWindow) {
  SetVersion(u"5.0");
  ResetCompanionEvents();
  ChildProgram client("BrxNT");
  ASSERT_TRUE(client.WaitLine("ready"));
  const SlowClock slow;
  StartTrace(9);
  std::thread waiter(WaitForBrxNTShutdown);
  const bool waiting = WaitFor([&] { return Traced("[WaitForBrxNTShutdown] wait BrxNT Wnd shutdown(1)"); });
  StopBrxNT();
  waiter.join();
  ASSERT_TRUE(waiting);
  int code = -2;
  ASSERT_TRUE(client.Ended(30, &code));
  EXPECT_EQ(code, 0);
  // No event is signalled before XP, so the command is the only way this client can have been
  // told.
  EXPECT_EQ(client.Lines(), (std::vector<std::string>{"ready", "shutdown by=command"}));
  // The semaphore exists here as well, but this branch of the wait never reads it.
  EXPECT_TRUE(TracedWith("semaphore").empty());
  EXPECT_EQ(FindWindowW(kBrxNTWindowClass, nullptr), nullptr);
}

// The stand-in mail-scan program through a stop and a start again (the reload of command 4),
// on XP by the events and before XP by the flag.
TEST_F(CompanionTest, PopsnareStartsAndStopsOnTheServicesRequests) {
  InstallPopsnare();
  for (const char16_t* version : {u"5.1", u"5.0"}) {
    SCOPED_TRACE(Utf16ToUtf8(version));
    const std::string by = std::u16string(version) == u"5.1" ? "event" : "flag";
    SetVersion(version);
    // The child must start idle. A flag of 1 left over would start it before StartPopsnare is
    // called, and the check for no window below would fail.
    RegSetDword(kRealTimeKey, kPopsnareFlagValue, 0);
    ChildProgram mail("Popsnare.exe");
    ASSERT_TRUE(mail.WaitLine("ready"));
    EXPECT_EQ(FindWindowW(kPopsnareWindowClass, nullptr), nullptr);
    StartPopsnare();
    ASSERT_TRUE(mail.WaitLine("started by=" + by));
    EXPECT_NE(FindWindowW(kPopsnareWindowClass, nullptr), nullptr);
    StopPopsnare();
    // The cause is left open, since a stop sends several requests at once: the flag, the window
    // message and, on XP, the event.
    ASSERT_TRUE(mail.WaitLine("stopped by="));
    EXPECT_TRUE(WaitFor([] { return FindWindowW(kPopsnareWindowClass, nullptr) == nullptr; }));
    StartPopsnare();
    // WaitLine would be satisfied by the line from the first start, so the second start is
    // recognised by counting two such lines.
    ASSERT_TRUE(WaitFor([&] {
      int started = 0;
      for (const auto& l : mail.Lines()) started += l == "started by=" + by;
      return started == 2;
    }));
    EXPECT_NE(FindWindowW(kPopsnareWindowClass, nullptr), nullptr);
    EXPECT_EQ(mail.Stop(), 0);
    const auto lines = mail.Lines();
    EXPECT_EQ(lines.back(), "exit");
    int stopped = 0;
    for (const auto& l : lines) {
      stopped += l.rfind("stopped by=", 0) == 0;
      EXPECT_EQ(l.find("failed"), std::string::npos) << l;
    }
    // Several stop requests reach the program for one stop, yet it may report only one.
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(FindWindowW(kPopsnareWindowClass, nullptr), nullptr);
  }
}

// The client's programs in a user's session (run as nobody) take the root service's requests
// through the objects open to every user: the semaphore unit, the events; they own no window.
TEST_F(CompanionTest, ClientProgramsOfAnotherUserTakeTheServicesRequests) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  // The other user has to be able to pass through the test's folder to reach the programs and
  // shared objects in it.
  chmod(TestRoot().c_str(), 0755);
  // Restoring in a destructor covers the early returns of the ASSERT macros too. The mask 07777
  // keeps the permission bits and drops the file type that st_mode also carries.
  struct RestoreMode {
    mode_t mode;
    ~RestoreMode() { chmod(TestRoot().c_str(), mode); }
  } restore{rootStat.st_mode & 07777};
  InstallPopsnare();
  ResetCompanionEvents();
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::string mailProgram = StagedProgram("Popsnare.exe"), clientProgram = StagedProgram("BrxNT");
  ASSERT_FALSE(mailProgram.empty() || clientProgram.empty());
  ChildProgram mail(mailProgram, {}, nobody), client(clientProgram, {}, nobody);
  ASSERT_TRUE(mail.WaitLine("ready"));
  ASSERT_TRUE(client.WaitLine("ready"));
  EXPECT_EQ(CountOf(SemaphoreName()), kBrxNTCountInitial - 1);
  StartPopsnare();
  ASSERT_TRUE(mail.WaitLine("started by=event"));
  EXPECT_EQ(FindWindowW(kPopsnareWindowClass, nullptr), nullptr);  // another user's: no window
  // The wait below depends on a real process shutting down, so its attempts are stretched. It
  // needs no thread of its own because StopBrxNT has already sent the request.
  const SlowClock slow;
  StopBrxNT();
  WaitForBrxNTShutdown();
  int code = -2;
  ASSERT_TRUE(client.Ended(30, &code));
  EXPECT_EQ(code, 0);
  // Without a window the posted command can't reach this client, so the event alone must have
  // stopped it.
  EXPECT_EQ(client.Lines(), (std::vector<std::string>{"ready", "shutdown by=event"}));
  EXPECT_EQ(TraceTexts().back(), "[WaitForBrxNTShutdown] the BrxNT semaphore count is 20(1)");
  StopPopsnare();
  ASSERT_TRUE(mail.WaitLine("stopped by=event"));
  EXPECT_EQ(mail.Stop(), 0);
}

}  // namespace
}  // namespace orvik::test
