// Fixture of the detection tests: the spine's program folder with the IPC and date-time
// libraries, a local log, upload mode with a client GUID, fresh entries, lists and counters, a
// fixed local time, and helpers that build DetectionRecords and read back what was written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/qsc_launch.h"
#include "companion/ipc.h"
#include "companion/resource_module.h"
#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "config/scan_config.h"
#include "detect/counters.h"
#include "detect/log_files.h"
#include "detect/virus_found.h"
#include "platform/helpers.h"
#include "service/pending.h"
#include "service/service.h"
#include "spine_test.h"
#include "win32/internal/root.h"

namespace orvik::test {

inline const std::u16string kGuid = u"{12345678-9ABC-4DEF-8123-456789ABCDEF}";
inline const std::u16string kMisc = kMiscKey;

// A DetectionRecord with texts it owns.
struct TestRecord {
  DetectionRecord r{};
  std::u16string file, virus, container;
  TestRecord(DWORD kind, LONG result, std::u16string f, std::u16string v, LONG depth = 0, std::u16string c = u"")
      : file(std::move(f)), virus(std::move(v)), container(std::move(c)) {
    r.dwKind = kind;
    r.nResult = result;
    r.nContainerDepth = depth;
    r.pszFileName = file.empty() ? nullptr : file.data();
    r.pszVirusName = virus.empty() ? nullptr : virus.data();
    r.apszContainer[0] = container.empty() ? nullptr : container.data();
  }
  TestRecord& Actions(LONG a1, BYTE ok1, LONG a2 = 0, BYTE ok2 = 0) {
    r.nFirstAction = a1;
    r.bFirstActionOK = ok1;
    r.nSecondAction = a2;
    r.bSecondActionOK = ok2;
    return *this;
  }
  DetectionRecord* operator&() { return &r; }
};

// What the test's own receiver 4 got.
struct Alerts {
  std::mutex lock;
  std::vector<std::string> data;
};
inline Alerts* g_alerts = nullptr;
inline int TakeAlert(void* p) {
  const BYTE* rec = static_cast<const BYTE*>(p);
  DWORD id, len;
  void* data;
  std::memcpy(&id, rec + 32, 4);
  std::memcpy(&len, rec + 40, 4);
  std::memcpy(&data, rec + 48, sizeof data);
  if (g_alerts && id == kAlertCommandId) {
    std::lock_guard l(g_alerts->lock);
    g_alerts->data.emplace_back(static_cast<const char*>(data), len);
  }
  return 0;
}

class DetectTest : public SpineTest {
 protected:
  void SetUp() override {
    SpineTest::SetUp();
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* lib : {"VtaPIPC.dll", "Chronstr.dll"})
      fs::copy_file(BuildOut() + "/" + lib, Host(ProgramFolder()) + "/" + lib, fs::copy_options::overwrite_existing, ec);
    StringCchCopyW(g_szProgramFolder, MAX_PATH, ProgramFolder().c_str());
    CreateDirectoryW((ProgramFolder() + u"Misc").c_str(), nullptr);
    StringCchCopyW(g_szLocalLogPath, MAX_PATH, (ProgramFolder() + u"Misc\\brxnt35.log").c_str());
    RegDeleteKeyTree(kMisc);
    RegDeleteKeyTree(kRealTimeKey);
    HKEY h = nullptr;
    for (const auto& k : {kMisc, std::u16string(kRealTimeKey)}) {
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
      if (h) RegCloseKey(h);
    }
    RTConfig = RealTimeConfig{};
    StringCchCopyW(RTConfig.szUserName, kUserNameChars, u"jdoe");
    SConfig = ScanConfig{};
    RConfig = ScanConfig{};
    g_bCorpMode = TRUE;
    StringCchCopyW(g_szClientGUID, kCorpTextChars, kGuid.c_str());
    StringCchCopyW(g_szProgramVer, kCorpTextChars, u"8.0");
    g_LocalLogRecord = {};
    g_dwLogSequence = 0;
    for (auto& l : g_PendingVirusInfo) l.clear();
    g_bQSCVirusPending = FALSE;
    g_bQSCSpywarePending = FALSE;
    g_hIPC = 0;
    ReadScanCounters();
    std::filesystem::remove(w32::RootDir() + "/net_sessions", ec);
    // Real-time speed for the clock, so that a local time set by a case stays within its second.
    scale_ = OrvikTimeScale();
    OrvikSetTimeScale(1.0);
    SetTime(2006, 3, 15, 9, 30, 5, 0);
    StartTrace(9);
  }
  void TearDown() override {
    if (receiver_) VIPC_DeInit(&receiver_);
    if (g_hIPC) VIPC_DeInit(&g_hIPC);
    g_alerts = nullptr;
    OrvikResetLocalTime();
    OrvikSetTimeScale(scale_);
    SpineTest::TearDown();
  }

  static void SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    SYSTEMTIME t = {};
    t.wYear = WORD(y);
    t.wMonth = WORD(mo);
    t.wDay = WORD(d);
    t.wHour = WORD(h);
    t.wMinute = WORD(mi);
    t.wSecond = WORD(s);
    t.wMilliseconds = WORD(ms);
    OrvikSetLocalTime(&t);
  }

  // The service's IPC handle, and a receiver 4 of the test that keeps each alert.
  void ListenAsMonitor() {
    g_alerts = &alerts_;
    g_hIPC = VIPC_Init(nullptr, 0, "RT");
    ASSERT_NE(g_hIPC, 0u);
    receiver_ = VIPC_Init(TakeAlert, 0, "RT");
    VIPC_ReceiveStart(kIpcReceiverMonitor, receiver_);
    RegSetDword(kRealTimeKey, u"PopVirusFoundAlert", 1);
    RTConfig.dwPopVirusFoundAlert = 1;
  }
  std::vector<std::string> AlertData() {
    std::lock_guard l(alerts_.lock);
    return alerts_.data;
  }
  static std::u16string AlertText(const std::string& a, size_t offset, size_t maxChars) {
    std::u16string s;
    for (size_t i = 0; i < maxChars + 1 && offset + 2 * i + 1 < a.size(); ++i) {
      char16_t c = char16_t(uint8_t(a[offset + 2 * i]) | (uint8_t(a[offset + 2 * i + 1]) << 8));
      if (!c) break;
      s.push_back(c);
    }
    return s;
  }

  std::vector<std::string> LogLines() const {
    std::ifstream f(Host(ProgramFolder() + u"Misc\\brxnt35.log"), std::ios::binary);
    std::vector<std::string> lines;
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    for (size_t p; (p = all.find("\r\n", start)) != std::string::npos; start = p + 2) lines.push_back(all.substr(start, p - start));
    return lines;
  }

  // Record files of "HLog" or "FLog" (name -> contents), sorted by name.
  std::vector<std::pair<std::string, std::string>> Records(const char* folder) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    const std::string dir = Host(ProgramFolder()) + "/" + folder;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream f(e.path(), std::ios::binary);
      out.emplace_back(e.path().filename().string(),
                       std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The query text of an HLog record (after its length prefix, which must match).
  static std::string QueryText(const std::string& record) {
    if (record.size() < 4) return "<short>";
    uint32_t n;
    std::memcpy(&n, record.data(), 4);
    if (n != record.size() - 4) return "<bad length>";
    return record.substr(4);
  }
  // The scanned-file values as the registry holds them once a pending count is written (the
  // counter writes a burst of counts together, half a second after the last write).
  static void FlushIfScannedValue(const char16_t* name) {
    if (std::u16string_view(name) == u"TotalScanned" || std::u16string_view(name) == u"LastScannedFileName")
      FlushScannedFileCount();
  }
  static DWORD MiscDword(const char16_t* name) {
    FlushIfScannedValue(name);
    DWORD v = 0xFFFFFFFF;
    RegGetDword(kMisc, name, &v);
    return v;
  }
  static std::u16string MiscString(const char16_t* name) {
    FlushIfScannedValue(name);
    std::u16string v = u"<absent>";
    RegGetString(kMisc, name, &v);
    return v;
  }

  Alerts alerts_;
  DWORD receiver_ = 0;
  double scale_ = 1.0;
};

}  // namespace orvik::test
