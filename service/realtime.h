// Real-time scanning brought up and taken down: the drivers, the engine with its patterns,
// the drive table, the settings and the real-time workers, the lock that serialises the
// creation and destruction of engine state, and the manual-scan contexts the service's scans
// hold.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "driver/iot_protocol.h"
#include "win32/windows.h"

// Held around the engine initialisation and de-initialisation and the opening and closing of
// manual-scan contexts. Initialised and deleted by service_main.
extern CRITICAL_SECTION g_csIOT;
extern DWORD g_dwLastIOTError;
// Set by every qxntEnd (cleared again when qxntStart starts the drivers); while it is set the
// quarantine worker encrypts nothing.
extern std::atomic<BOOL> g_bRealTimeEnding;
// The registry change watcher started by qxntStart(1), waited for by qxntEnd(1).
extern HANDLE g_hRegChangeThread;

// Manual-reset event, clear while qxntStart runs and set when it ends.
inline constexpr const WCHAR* kIotInitDoneEvent = u"VtaIotInitDone";
// To the monitor window when real-time start-up fails; wParam g_dwLastIOTError.
inline constexpr UINT kMsgRealTimeStartFailed = 2038;
// Free capacity of VirusTypeTable's engine query: counts from 1 to this minus 1 are taken.
inline constexpr LONG kMaxMajorTypes = 1000;

// The engine's major virus types. list.nCapacity is the engine's count and list.pEntries a
// buffer of that many records from new VirusTypeEntry[] (freed with delete[]), or null;
// nValidCount is how many the engine filled (never more than the capacity).
struct VirusTypeTableInfo {
  TypeListDescriptor list;
  LONG nValidCount;
};
// Replaced on a pattern reload (the registry watcher's thread) and released by qxntEnd while
// the settings pushers read it on other threads: the replacement, the release and every
// reader take the table's lock (ReadVirusTypeTable, ReleaseVirusTypeTable, CopyVirusTypeTable);
// the lock is never held across an engine request.
extern VirusTypeTableInfo VirusTypeTable;
// Fills VirusTypeTable anew from the engine's major types (empty when the engine's count is
// out of range or the buffer cannot be had). The engine is asked into a buffer of its own
// first; the table is swapped under its lock and the old buffer freed after. Returns the
// engine's count.
LONG ReadVirusTypeTable();
// The entries the engine filled (at most the capacity), copied under the table's lock.
std::vector<VirusTypeEntry> CopyVirusTypeTable();
// Frees the table under its lock (it is empty afterwards).
void ReleaseVirusTypeTable();

// A manual-scan context of the engine held by one of the service's scans (0: none, -1: the
// last open failed). The close and every use are exclusive: an engine call that names the
// context runs inside Use, and Close first stops new uses, then waits for the one in flight,
// so no request names a context after it has been released. Lock order: the context's own
// lock before g_csIOT; the function given to Use must not take g_csIOT.
class ManualScanContext {
 public:
  DWORD Get() const { return value_.load(); }
  // Runs fn(context) while the context cannot be closed. False, fn not run, when no context
  // is open or a close has begun.
  template <class Fn>
  bool Use(Fn&& fn) {
    if (closing_.load()) return false;
    std::lock_guard<std::mutex> guard(use_);
    const DWORD c = value_.load();
    if (closing_.load() || c == 0 || c == IOT_INVALID_CONTEXT_VALUE) return false;
    fn(c);
    return true;
  }
  // Opens a new context under g_csIOT (any held one is released first) and keeps the result,
  // -1 on failure; the result is returned with the open's last error.
  DWORD Open(IotDetectionCallback callback, DWORD userValue);
  // Releases the held (non-zero) context under g_csIOT once no use is in flight. On success
  // or with clearOnFailure the slot becomes 0. TRUE when nothing was held or the release
  // succeeded; FALSE with the release's last error.
  BOOL Close(bool clearOnFailure);
  // True while a close (or the release before an open) is under way.
  bool Closing() const { return closing_.load(); }
  // Test and shut-down support: forgets the value without a release.
  void Forget() { value_ = 0; }

  static constexpr DWORD IOT_INVALID_CONTEXT_VALUE = 0xFFFFFFFFu;

 private:
  BOOL CloseLocked(bool clearOnFailure);
  std::mutex use_;
  std::atomic<bool> closing_{false};
  std::atomic<DWORD> value_{0};
};

// The update context (shutdown scan), and those of Scan Now and the scheduled scan.
extern ManualScanContext g_hUpdScanContext;
extern ManualScanContext g_hRemoteScanContext;
extern ManualScanContext g_hScheduleScanContext;

// readSettings 1 at service start-up (also reads the settings and starts the watcher), 0 on a
// reload. 0 means real-time start-up failed and the service is stopping.
BOOL qxntStart(BOOL readSettings);
// waitForWatcher 1 at service stop. 0 when the engine or the driver stop failed.
BOOL qxntEnd(BOOL waitForWatcher);
// Opens (again) the update manual-scan context; 0 when the open failed (context -1).
BOOL qxntUpdScanBegin();
// Closes the update context when one is held (any non-zero value).
void qxntUpdScanEnd();
