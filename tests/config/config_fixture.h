// Fixture of the settings readers' tests: the spine's program folder (g_szProgramFolder and the
// quarantine folder pointed at it), empty settings keys, fresh records and flags, a trace
// capture, and "vtascan.ini" written per case.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "spine_test.h"

namespace orvik::test {

inline const std::u16string kProduct = kProductKey;
inline const std::u16string kRealTime = kRealTimeKey;
inline const std::u16string kScanNow = kScanNowKey;
inline const std::u16string kSchedule = kPrescheduledScanKey;

class ConfigTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    StringCchCopyW(g_szProgramFolder, MAX_PATH, ProgramFolder().c_str());
    suspect_ = ProgramFolder() + u"Suspect";
    StringCchCopyW(g_szSuspectFolder, MAX_PATH, suspect_.c_str());
    for (const auto& k : {kRealTime, kScanNow, kSchedule}) RegDeleteKeyTree(k);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    RTConfig = RealTimeConfig{};
    StringCchCopyW(RTConfig.szRenameExtension, kRenameExtensionChars, u".VIR");
    RTConfig.dwGrivoltFlag = 1;
    RConfig = ScanConfig{};
    SConfig = ScanConfig{};
    hRemoteThread = nullptr;
    hScheduleThread = nullptr;
    g_bStopRemote = FALSE;
    g_bStopSchedule = FALSE;
    bRemoteScan = 0;
    bScheduleScan = 0;
    g_bCorpMode = FALSE;
    StartTrace(9);
  }
  void TearDown() override {
    // Scan threads started by a case end on their own; let them, before the next case.
    EXPECT_TRUE(WaitUntil([] { return !hRemoteThread.load() && !hScheduleThread.load(); }));
    SpineTest::TearDown();
  }

  // Replaces the program folder's vtascan.ini (ANSI text, CR LF lines).
  void WriteIni(const std::string& text) {
    std::ofstream f(Host(ProgramFolder() + u"vtascan.ini"), std::ios::binary | std::ios::trunc);
    f << text;
  }

  int TraceCount(const std::string& text) const {
    int n = 0;
    for (const auto& t : TraceTexts()) n += t == text;
    return n;
  }

  // A wait that ends early only on success; the bound guards against a hang.
  static bool WaitUntil(const std::function<bool()>& condition, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

  static void DeleteValue(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return;
    RegDeleteValueW(h, name.c_str());
    RegCloseKey(h);
  }

  static DWORD Dword(const std::u16string& key, const std::u16string& name, DWORD missing = 0xDEADBEEF) {
    DWORD v = 0;
    return RegGetDword(key, name, &v) ? v : missing;
  }

  std::u16string suspect_;
};

// A stand-in for a running scan thread: any waitable handle in the thread slot.
class FakeRunningScan {
 public:
  explicit FakeRunningScan(std::atomic<HANDLE>& slot) : slot_(slot) {
    handle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    slot_ = handle_;
  }
  ~FakeRunningScan() {
    slot_ = nullptr;
    CloseHandle(handle_);
  }

 private:
  std::atomic<HANDLE>& slot_;
  HANDLE handle_;
};

}  // namespace orvik::test
