#include "scan/shutdown_scan.h"

#include <string>

#include "config/realtime_config.h"
#include "detect/virus_found.h"
#include "driver/iot.h"
#include "platform/helpers.h"
#include "service/realtime.h"
#include "trace/trace.h"

BOOL WINAPI ShutdownScanHandler(DWORD ctrlType) {
  if (ctrlType != CTRL_SHUTDOWN_EVENT || RTConfig.dwScanShutDown == 0) return 0;
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  DebugTrace(5, u"Begin to ShutDown Scan  ...");
  for (WCHAR letter = u'A'; letter <= u'Z'; ++letter) {
    const WCHAR root[] = {letter, u':', u'\\', 0};
    bool scanned = false;
    if (GetDriveTypeW(root) == DRIVE_REMOVABLE && IsDriveReady(root)) {
      LONG rc = 0;
      BOOL cleaned = FALSE;
      DWORD error = 0;
      BootScanResult result{};
      scanned = g_hUpdScanContext.Use([&](DWORD ctx) {
        rc = IOT_ScanBootVirus(ctx, LONG(letter - u'A'), &result);
        error = GetLastError();
        if (rc > 0) cleaned = IOT_CleanBootVirus(ctx, LONG(letter - u'A'), &result);
      });
      if (scanned) {
        if (rc > 0) {
          result.szVirusName[sizeof result.szVirusName - 1] = 0;
          WCHAR name[sizeof result.szVirusName + 1] = {};
          AnsiToWide(result.szVirusName, name);
          DebugTrace(4, u"[ShutDown Scan] Clean Boot Virus, Drive = %s, Name =%s, Res=%d", root, name,
                     static_cast<int>(cleaned));
          // The entry shared with Scan Now, filled and dispatched (event 1829) under the lock.
          ReportBootDetection(&g_RemoteBootEntry, result.dwDrive, name, kEventShutdownBoot, cleaned ? 1 : 0);
          for (int i = 0; i < 5; ++i) MessageBeep(0xFFFFFFFF);
        } else if (rc < 0) {
          DebugTrace(1, u"[ShutDown Scan] -- IOT_ScanBootVirus Failed, error =%d.", static_cast<int>(error));
        } else {
          DebugTrace(9, u"[ShutDown Scan] Scan Boot Virus (%s) OK.", root);
        }
      }
    }
    if (!scanned) DebugTrace(5, u"[ShutDown Scan] Device doesn't ready or scanning handle is NULL.");
  }
  SetErrorMode(oldMode);
  return 0;
}
