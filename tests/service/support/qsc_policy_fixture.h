// Test support of the cleanup launch policy and its requesters (schedule clean, the IPC
// commands): a program folder with the trace running at every level, the launch lock and a
// stop event as service_main makes them, fresh "QSC Status", "Schedule Clean" and "Spyware
// Clean" keys, and the threads a test starts ended and waited for at its end.
#pragma once

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/qsc_launch.h"
#include "service/service.h"
#include "spine_test.h"
#include "win32/clock.h"

namespace orvik::test {

inline const std::u16string kProductKeyPath = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
inline const std::u16string kQscStatusKeyPath = kProductKeyPath + u"\\QSC Status";

class QscPolicyTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    if (HasFatalFailure()) return;
    StartTrace(9);
    InitializeCriticalSection(&g_csQSCLaunch);
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    hServDoneEvent = done_;
    g_bQSCInitialized = TRUE;
    g_bQSCVirusPending = FALSE;
    g_bQSCSpywarePending = FALSE;
    g_bAlreadySentNeedRebootLog = FALSE;
    for (const char16_t* sub : {u"\\QSC Status", u"\\Schedule Clean", u"\\Spyware Clean", u"\\Misc."})
      RegDeleteKeyTree(kProductKeyPath + sub);
    RegSetDword(kQscStatusKeyPath, u"Status", 0);
    RegSetDword(kProductKeyPath + u"\\Misc.", u"Running", 1);
  }

  void TearDown() override {
    if (done_) SetEvent(done_);
    for (HANDLE h : threads_) {
      EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0) << "a thread of the test did not end on the stop event";
      CloseHandle(h);
    }
    threads_.clear();
    // Cleanup runs are service workers: the final clean-up of the service waits for them too.
    EXPECT_TRUE(WaitForServiceWorkers(120000));
    hServDoneEvent = nullptr;
    if (done_) CloseHandle(done_);
    done_ = nullptr;
    if (g_hQSCLaunchEvent) CloseHandle(g_hQSCLaunchEvent);
    g_hQSCLaunchEvent = nullptr;
    DeleteCriticalSection(&g_csQSCLaunch);
    OrvikResetLocalTime();
    SpineTest::TearDown();
  }

  HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID param = nullptr) {
    HANDLE h = CreateThread(nullptr, 0, routine, param, 0, nullptr);
    EXPECT_NE(h, nullptr);
    if (h) threads_.push_back(h);
    return h;
  }

  // Polls until the condition holds; the bound is real time and generous, so only a failure
  // waits it out.
  static bool WaitUntil(const std::function<bool()>& condition, int realMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // How many trace texts match the regular expression, and the first match's groups (0 the
  // whole text).
  int CountTraced(const std::string& pattern, std::vector<std::string>* first = nullptr) const {
    const std::regex re(pattern);
    int n = 0;
    for (const std::string& text : TraceTexts()) {
      std::smatch m;
      if (std::regex_match(text, m, re)) {
        if (n == 0 && first) first->assign(m.begin(), m.end());
        ++n;
      }
    }
    return n;
  }

  static DWORD StatusValue(const std::u16string& name, DWORD otherwise = 0xDEADBEEF) {
    DWORD v = 0;
    return RegGetDword(kQscStatusKeyPath, name, &v) ? v : otherwise;
  }

  // Seconds since 1970 of the layer's clock.
  static DWORD NowSeconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const ULONGLONG t = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return DWORD((t - 116444736000000000ull) / 10000000ull);
  }

  HANDLE done_ = nullptr;
  std::vector<HANDLE> threads_;
};

}  // namespace orvik::test
