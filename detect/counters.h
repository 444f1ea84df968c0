// The running totals "TotalInfected" and "TotalScanned" with the last-infection and last-scan
// values in the "Misc." key, the pop-up alert sent to the user-session monitor, and the user
// of the active Windows session.
//
// Each counter has its own lock, held across the increment and its registry write, so the
// registry never receives an older total after a newer one.
#pragma once

#include <cstddef>

#include "win32/windows.h"

inline constexpr const WCHAR* kMiscKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Misc.";

// The alert command and its data.
inline constexpr DWORD kAlertCommandId = 0x1003;
inline constexpr DWORD kAlertDataSize = 2160;
struct AlertMessage {
  DWORD dwScanType;                   //    0 0 real time, 1 scheduled, 2 Scan Now
  DWORD dwTime;                       //    4 seconds since 1970 UTC
  WCHAR szVirus[32];                  //    8 at most 31 characters
  WCHAR szFile[530];                  //   72 at most 529
  WCHAR szUser[256];                  // 1132 at most 255
  WCHAR szAction[258];                // 1644 at most 255
};
static_assert(sizeof(AlertMessage) == kAlertDataSize && offsetof(AlertMessage, szFile) == 72 &&
              offsetof(AlertMessage, szUser) == 1132 && offsetof(AlertMessage, szAction) == 1644);

// Both counters from the registry (0 for what cannot be read); the key kept open for the
// scanned-file writes is opened afresh after it. Returns 0.
int ReadScanCounters();
DWORD GetInfectedFileCount();
DWORD GetScannedFileCount();
// The counter part of PrepareLogItem: one more infected file, then "TotalInfected" and the
// four last-infection values.
void CountInfectedFile(LPCWSTR displayName, LPCWSTR virus, LPCWSTR actionText, const SYSTEMTIME& localTime);
// One more scanned file, then "TotalScanned" and "LastScannedFileName": written at once when
// the last write is half a second old or more, else half a second after it by a flusher
// thread (real time counts every scanned file; a registry write for each would cost more than
// the scan). The values written are always the newest total and name.
void CountScannedFile(LPCWSTR fileName);
// Writes a count not yet written (real-time shut-down calls it, so nothing counted is lost).
void FlushScannedFileCount();
// Fills the 2160-byte alert (null texts leave their fields empty; texts cut to their fields).
void FillAlertMessage(AlertMessage* alert, int scanType, LPCWSTR file, LPCWSTR virus, LPCWSTR user, LPCWSTR action);
// Sends the alert to the monitor when g_hIPC exists and "PopVirusFoundAlert" is 1.
void UpdateAlertMessage2(int scanType, LPCWSTR file, LPCWSTR virus, LPCWSTR user, LPCWSTR action);
// At most n characters of the active session's user name into out (the caller terminates).
// 1 on success, 0 on failure.
int XPGetCurrentUserName(LPWSTR out, DWORD n);
