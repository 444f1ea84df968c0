// The real-time settings reader: RTConfig from the real-time key, "vtascan.ini" and built-in
// defaults, the request values of the key, and the reload of one pattern file.
#include "config/realtime_config.h"

RealTimeConfig RTConfig = [] {
  RealTimeConfig c{};
  c.szRenameExtension[0] = u'.';
  c.szRenameExtension[1] = u'V';
  c.szRenameExtension[2] = u'I';
  c.szRenameExtension[3] = u'R';
  c.dwGrivoltFlag = 1;
  return c;
}();
WCHAR g_szDefaultExtList[kExtListChars] = {};
WCHAR g_szLocalLogPath[MAX_PATH] = {};
std::atomic<HANDLE> hRemoteThread{nullptr};
std::atomic<HANDLE> hScheduleThread{nullptr};
std::atomic<BOOL> g_bStopRemote{FALSE};
std::atomic<BOOL> g_bStopSchedule{FALSE};
DWORD bRemoteScan = 0;
DWORD bScheduleScan = 0;
