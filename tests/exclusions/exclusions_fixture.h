// Fixture of the exclusions' tests: the spine's program folder and trace capture, the product
// keys the exclusions read cleared before every test, and the driver channel opened on the
// fake filter device when a test needs to see what reaches the driver.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "platform/helpers.h"
#include "spine_test.h"

namespace orvik::test {

inline const std::u16string kRtKey = kRealTimeKey;
inline const std::u16string kSpyKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Spyware Clean";
inline const std::u16string kQuolvexKey = u"SOFTWARE\\Quolvex";

class ExclusionsTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    // Everything under the maker's key but the product's own key goes (server products, the
    // management server); the product's keys are emptied of what the exclusions read.
    for (const char16_t* k : {u"Kelvane File Server", u"Kelvane Storage Server", u"Mirrowen Gateway",
                              u"Pellis Mail Server", u"Dravik Groupware", u"Dravik Proxy", u"Sorrel Web Filter",
                              u"Sorrel Mail Relay", u"Tessaly Portal", u"Ovrand Messaging",
                              u"Quennet Content Gateway", u"Vantora"})
      RegDeleteKeyTree(kQuolvexKey + u"\\" + k);
    RegDeleteKeyTree(kRtKey);
    RegDeleteKeyTree(kSpyKey);
    RegDeleteKeyTree(std::u16string(kProductKey) + u"\\Misc.");
    RegSetDword(kRtKey, u"Placeholder", 0);
    RegSetDword(std::u16string(kProductKey) + u"\\Misc.", u"Placeholder", 0);
  }
  void TearDown() override {
    if (channel_) {
      IOT_DeInitializeDeviceAndScanEngine();
      FakeQxFilter::Instance().Reset();
    }
    SpineTest::TearDown();
  }

  static FakeQxFilter& fake() { return FakeQxFilter::Instance(); }

  // Opens the channel on the fake device and forgets the start-up requests.
  void OpenChannel() {
    std::error_code ec;
    std::filesystem::create_directories(Host(u"C:\\Engine\\"), ec);
    ASSERT_TRUE(fake().Install());
    fake().Reset();
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", nullptr, 0, 2)) << GetLastError();
    channel_ = true;
    fake().ClearCalls();
  }

  bool channel_ = false;
};

}  // namespace orvik::test
