#include "scan/scan_status.h"

#include <string>

#include "trace/trace.h"

namespace {

// The status key, created when missing; null when it cannot be had (nothing is written then:
// the status is a convenience for tools and must never hold a scan up).
class StatusKey {
 public:
  StatusKey() {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kScanStatusKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~StatusKey() {
    if (key_) RegCloseKey(key_);
  }
  StatusKey(const StatusKey&) = delete;
  StatusKey& operator=(const StatusKey&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  // Whether the key holds the run's record.
  bool Holds(const ScanStatusRun& run) const { return run.dwRunNumber != 0 && Dword(u"RunNumber") == run.dwRunNumber; }

  DWORD Dword(const WCHAR* name) const {
    DWORD v = 0, size = sizeof v, type = 0;
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
      return 0;
    return v;
  }
  void Set(const WCHAR* name, DWORD v) const {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  void Set(const WCHAR* name, const std::u16string& text) const {
    RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }

 private:
  HKEY key_ = nullptr;
};

std::u16string Now() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  WCHAR text[32];
  StringCchPrintfW(text, 32, u"%04d-%02d-%02d %02d:%02d:%02d", t.wYear % 10000, t.wMonth % 100, t.wDay % 100,
                   t.wHour % 100, t.wMinute % 100, t.wSecond % 100);
  return text;
}

void WriteCounts(const StatusKey& key, const ScanStatusRun& run) {
  key.Set(u"FilesScanned", run.dwFilesScanned);
  key.Set(u"Detections", run.dwDetections);
}

}  // namespace

void ScanStatusBegin(ScanStatusRun* run, DWORD scanType) {
  if (!run) return;
  run->dwRunNumber = 0;
  run->dwScanType = scanType;
  run->dwFilesScanned = 0;
  run->dwDetections = 0;
  run->dwLastWrite = GetTickCount();
  StatusKey key;
  if (!key) {
    DebugTrace(5, u"[ScanStatus] The status key cannot be written (%d).", static_cast<int>(GetLastError()));
    return;
  }
  // A reader that sees the new run number sees the rest of the new record; "Running" follows,
  // so a record with "Running" 0 and no "EndTime" is a run that is beginning.
  key.Set(u"Running", 0);
  key.Set(u"EndTime", std::u16string());
  key.Set(u"Stopped", 0);
  WriteCounts(key, *run);
  key.Set(u"CurrentFolder", std::u16string());
  key.Set(u"ScanType", scanType);
  key.Set(u"ProcessId", GetCurrentProcessId());
  key.Set(u"StartTime", Now());
  run->dwRunNumber = key.Dword(u"RunNumber") + 1;
  if (run->dwRunNumber == 0) run->dwRunNumber = 1;
  key.Set(u"RunNumber", run->dwRunNumber);
  key.Set(u"Running", 1);
}

void ScanStatusProgress(ScanStatusRun* run, const WCHAR* path, size_t folderLength, bool force) {
  if (!run) return;
  const DWORD now = GetTickCount();
  if (!force && now - run->dwLastWrite < kScanStatusIntervalMs) return;
  run->dwLastWrite = now;
  StatusKey key;
  if (!key || !key.Holds(*run)) return;
  WriteCounts(key, *run);
  if (path) {
    std::u16string folder(path, folderLength);
    if (folder.rfind(u"\\\\?\\", 0) == 0) folder.erase(0, 4);
    key.Set(u"CurrentFolder", folder);
  }
}

void ScanStatusEnd(ScanStatusRun* run, bool stopped) {
  if (!run) return;
  StatusKey key;
  if (!key || !key.Holds(*run)) return;
  WriteCounts(key, *run);
  key.Set(u"CurrentFolder", std::u16string());
  key.Set(u"Stopped", stopped ? 1 : 0);
  key.Set(u"EndTime", Now());
  key.Set(u"Running", 0);
}
