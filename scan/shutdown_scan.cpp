#include "scan/shutdown_scan.h"

#include <string>
#include <vector>

#include "config/realtime_config.h"
#include "detect/virus_found.h"
#include "driver/iot.h"
#include "platform/helpers.h"
#include "service/realtime.h"
#include "trace/trace.h"

namespace {

// A boot virus found (and cleaned or not) on one drive, logged once the drives are done.
struct Found {
  DWORD drive;
  std::u16string virus;
  BOOL cleaned;
};

// Scans every letter's drive with the context (0: none, every drive passed over).
void ScanDrives(DWORD ctx, std::vector<Found>* found) {
  for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
    const WCHAR root[] = {letter, u':', u'\\', 0};
    if (ctx == 0 || GetDriveTypeW(root) != DRIVE_REMOVABLE || !IsDriveReady(root)) {
      DebugTrace(5, u"[ShutDown Scan] Device doesn't ready or scanning handle is NULL.");
      continue;
    }
    BootScanResult result{};
    const LONG rc = IOT_ScanBootVirus(ctx, LONG(letter - u'A'), &result);
    if (rc > 0) {
      const BOOL cleaned = IOT_CleanBootVirus(ctx, LONG(letter - u'A'), &result);
      result.szVirusName[sizeof result.szVirusName - 1] = 0;
      WCHAR name[sizeof result.szVirusName + 1] = {};
      AnsiToWide(result.szVirusName, name);
      DebugTrace(4, u"[ShutDown Scan] Clean Boot Virus, Drive = %s, Name =%s, Res=%d", root, name,
                 static_cast<int>(cleaned));
      found->push_back({result.dwDrive, name, cleaned});
    } else if (rc < 0) {
      DebugTrace(1, u"[ShutDown Scan] -- IOT_ScanBootVirus Failed, error =%d.", static_cast<int>(GetLastError()));
    } else {
      DebugTrace(9, u"[ShutDown Scan] Scan Boot Virus (%s) OK.", root);
    }
  }
}

}  // namespace

BOOL WINAPI ShutdownScanHandler(DWORD ctrlType) {
  if (ctrlType != CTRL_SHUTDOWN_EVENT || RTConfig.dwScanShutDown == 0) return 0;
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  DebugTrace(5, u"Begin to ShutDown Scan  ...");
  std::vector<Found> found;
  // The drives are scanned as one use of the update context: a service stop that releases it
  // meanwhile waits until the last drive is done, and one that came first leaves no context.
  if (!g_hUpdScanContext.Use([&](DWORD ctx) { ScanDrives(ctx, &found); })) ScanDrives(0, &found);
  for (const Found& f : found) {
    // The entry shared with Scan Now, filled and dispatched (event 1829) under the lock.
    ReportBootDetection(&g_RemoteBootEntry, f.drive, f.virus.c_str(), kEventShutdownBoot, f.cleaned ? 1 : 0);
    for (int i = 0; i < 5; ++i) MessageBeep(0xFFFFFFFF);
  }
  SetErrorMode(oldMode);
  return 0;
}
