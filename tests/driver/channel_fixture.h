// Fixture of the driver channel's tests: the fake device installed and reset, an engine
// folder on drive C:, and the channel closed again after every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "orvik_test.h"

namespace orvik::test {

inline constexpr const WCHAR* kEngineFolder = u"C:\\Engine";
inline constexpr const WCHAR* kEngineFile = u"C:\\Engine\\readme.txt";

class ChannelTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    std::filesystem::create_directories(TestRoot() + "/drive_c/Engine");
    std::ofstream(TestRoot() + "/drive_c/Engine/readme.txt") << "x";
    ASSERT_TRUE(fake().Install());
    fake().Reset();
  }
  void TearDown() override {
    IOT_DeInitializeDeviceAndScanEngine();
    fake().Reset();
  }

  static FakeQxFilter& fake() { return FakeQxFilter::Instance(); }

  // Opens the channel as the service does (options 2) and forgets the start-up requests.
  void Open(IotDetectionCallback callback = nullptr, DWORD user = 0) {
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(kEngineFolder, callback, user, 2)) << GetLastError();
    fake().ClearCalls();
  }

  // The default context the fake handed out at initialisation (its first context).
  static constexpr DWORD kDefaultContext = 0x7001;

  // Waits until the condition holds, giving up after a generous real-time bound (a hang
  // guard, not a timing expectation); true if it held.
  static bool WaitUntil(const std::function<bool()>& condition, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return condition();
  }
};

}  // namespace orvik::test
