// Fixture of the real-time start-up, settings-pusher and watcher tests: the spine's program
// folder with its quarantine folder, the fake filter device installed and reset, real time
// allowed by the control flag, fresh settings records, and a trace capture. Everything the
// start-up leaves open (channel, contexts, the virus-type table) is closed after each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "config/realtime_config.h"
#include "config/reg_watch.h"
#include "driver/iot.h"
#include "fake_qxfilter.h"
#include "platform/helpers.h"
#include "service/realtime.h"
#include "service/service.h"
#include "spine_test.h"

namespace orvik::test {

inline const std::u16string kProductKeyText = kProductKey;
inline const std::u16string kMiscKey = kProductKeyText + u"\\Misc.";
inline const std::u16string kRealTimeKeyText = kRealTimeKey;

class RealTimeTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    static bool once = [] {
      InitializeCriticalSection(&g_csIOT);
      return true;
    }();
    (void)once;
    StringCchCopyW(g_szProgramFolder, MAX_PATH, ProgramFolder().c_str());
    StringCchCopyW(g_szSuspectFolder, MAX_PATH, (ProgramFolder() + u"Suspect").c_str());
    std::filesystem::create_directories(Host(ProgramFolder() + u"Suspect"));
    ASSERT_TRUE(fake().Install());
    fake().Reset();
    g_dwPlugInCtrlFlag = 1;
    g_bServiceStopping = FALSE;
    g_bServerProduct = FALSE;
    g_dwLastIOTError = 0;
    RTConfig = RealTimeConfig{};
    StringCchCopyW(RTConfig.szRenameExtension, kRenameExtensionChars, u".VIR");
    RTConfig.dwGrivoltFlag = 1;
    StartTrace(9);
  }
  void TearDown() override {
    if (HANDLE done = hServDoneEvent.exchange(nullptr)) CloseHandle(done);
    IOT_DeInitializeDeviceAndScanEngine();
    fake().Reset();
    delete[] VirusTypeTable.list.pEntries;
    VirusTypeTable = {};
    for (ManualScanContext* c : {&g_hUpdScanContext, &g_hRemoteScanContext, &g_hScheduleScanContext}) c->Forget();
    g_dwPlugInCtrlFlag = 0;
    SpineTest::TearDown();
  }

  static FakeQxFilter& fake() { return FakeQxFilter::Instance(); }

  // Opens the channel as the start-up does and forgets the requests made so far.
  void OpenChannel() {
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(ProgramFolder().c_str(), nullptr, 0, 2)) << GetLastError();
    fake().ClearCalls();
  }

  static constexpr LONG kReportCount = LONG(0x80000000u);
  // The engine knows these major types (name, first and second default action).
  struct TypeDef {
    const char* name;
    SHORT first, second;
  };
  static void AnswerTypes(std::vector<TypeDef> types, LONG reported = kReportCount) {
    fake().On(IOT_FN_GET_ENGINE_TYPE_INFO, [types, reported](FakeRequest& r) {
      IotRequestBlock* b = r.Block();
      auto* list = static_cast<TypeListDescriptor*>(b->pData2);
      const LONG n = LONG(types.size());
      for (LONG i = 0; i < list->nCapacity && i < n; ++i) {
        list->pEntries[i].nFirstAction = types[size_t(i)].first;
        list->pEntries[i].nSecondAction = types[size_t(i)].second;
        std::snprintf(list->pEntries[i].szTypeName, sizeof list->pEntries[i].szTypeName, "%s", types[size_t(i)].name);
      }
      b->lStatus = list->nCapacity == 0 ? n : (reported == kReportCount ? n : reported);
      return STATUS_SUCCESS;
    });
  }

  static void WriteFile(const std::string& host, const std::string& bytes) {
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  }
  bool HostExists(const std::u16string& windowsPath) const {
    return std::filesystem::exists(Host(windowsPath));
  }
  static std::u16string Text(const std::u16string& key, const std::u16string& name) {
    std::u16string v;
    return RegGetString(key, name, &v) ? v : u"<missing>";
  }
  static DWORD Dword(const std::u16string& key, const std::u16string& name, DWORD missing = 0xDEADBEEF) {
    DWORD v = 0;
    return RegGetDword(key, name, &v) ? v : missing;
  }
  static void DeleteValue(const std::u16string& key, const std::u16string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return;
    RegDeleteValueW(h, name.c_str());
    RegCloseKey(h);
  }
  int TraceCount(const std::string& text) const {
    int n = 0;
    for (const auto& t : TraceTexts()) n += t == text;
    return n;
  }
  bool TracedPrefix(const std::string& prefix) const {
    for (const auto& t : TraceTexts())
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The functions of the recorded requests, in order.
  std::vector<DWORD> Functions() {
    std::vector<DWORD> v;
    for (const auto& c : fake().Calls()) v.push_back(c.function);
    return v;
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
};

}  // namespace orvik::test
