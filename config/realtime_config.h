// The real-time settings: the process-wide record RTConfig read from the real-time key (with
// "vtascan.ini" and built-in fallbacks), the one-shot request values that sibling components
// leave in that key, the scan-thread handles and stop flags, and the reload of one pattern.
#pragma once

#include <atomic>
#include <cstddef>

#include "win32/windows.h"

// Sizes of the record's texts, in characters (terminator included).
inline constexpr size_t kExtListChars = 2049;
inline constexpr size_t kRtMoveDirChars = 512;
inline constexpr size_t kCustActionChars = 520;
inline constexpr size_t kDesktopPathChars = 260;
// The "UserName" value is read with a 512-byte buffer; a longer value is not taken (the
// service account's name is used then). The log writers use at most 32 characters of it.
inline constexpr size_t kUserNameChars = 256;
inline constexpr size_t kRenameExtensionChars = 8;

// The extension list used when "ExtList" is absent.
#define ORVIK_DEFAULT_EXT_LIST                                                                        \
  u".BIN,.BAT,.COM,.DOC,.DOT,.DRV,.EXE,.SYS,.XLS,.XLA,.XLT,.VBS,.JS,.HTM,.HTML,.CLA,.CLASS,.SCR,.MDB," \
  u".PPT,.DLL,.OCX,.OVL,.POT,.SHS,.PIF,.HLP,.HTA,.MPP,.MPT,.MSG,.OFT,.PPS,.RTF,.VSD,.VST,.EML,.NWS,.ASP,.ACE"
inline constexpr const WCHAR* kDefaultExtList = ORVIK_DEFAULT_EXT_LIST;

// The real-time settings. Each field mirrors the registry value of its name (after the
// Hungarian prefix); every DWORD is read as a 4-byte value.
struct RealTimeConfig {
  DWORD dwGlobalLargeCompressedFileScanSetting;  // the two extraction limits below apply
  DWORD dwCompressedFileCount;                   // most files extracted from one archive
  DWORD dwMaximumExtractFileSize;                // largest extracted file, MiB
  DWORD dwOleLayer;                              // embedded-object depth
  DWORD dwZipCleanOnOff;                         // clean inside compressed files
  WCHAR szMoveDir[kRtMoveDirChars];              // receives infected files
  WCHAR szCleanFailedMoveDir[kRtMoveDirChars];   // receives files whose cleaning failed
  DWORD dwBkUpIfClean;                           // back up before cleaning
  DWORD dwCompressedLayer;                       // 0 (engine's depth unchanged) or 1-6
  DWORD dwScanCompressed;
  DWORD dwEnable;                                // real-time monitoring on
  WCHAR szExtList[kExtListChars];                // comma-separated, used when dwScanAllFiles is 0
  DWORD dwScanAllFiles;
  DWORD dwNuvascan;
  DWORD dwOrlaction;
  DWORD dwScanShutDown;                          // boot-sector scan of removable media at shutdown
  DWORD dwScanIncoming;                          // filter flag: files read
  DWORD dwScanOutgoing;                          // filter flag: files written
  DWORD dwScanSpyware;
  DWORD dwScanNetwork;                           // monitor network drives
  DWORD dwPopVirusFoundAlert;
  DWORD dwEnableExclusion;                       // apply the exception list
  WCHAR szCustAction[kCustActionChars];          // "name-a-b" tokens, comma-separated; empty or valid
  DWORD dwEnableUniAct;                          // the "Universe" token for every virus type
  WCHAR szDesktoppath[kDesktopPathChars];        // a forbidden folder of the engine
  WCHAR szUserName[kUserNameChars];              // the user name in log records
  WCHAR szRenameExtension[kRenameExtensionChars];  // ".VIR"; not read from the registry
  DWORD dwGrivoltFlag;                           // 1; not read from the registry
};

// The one real-time record (initially zero, with ".VIR" and the grivolt flag 1).
extern RealTimeConfig RTConfig;

// The default extension list, kExtListChars characters: kDefaultExtList until real-time
// start-up replaces it with the engine's own list. "ExtList" of every record falls back on it.
extern WCHAR g_szDefaultExtList[kExtListChars];
// The local virus log: the program folder followed by "Misc\brxnt35.log".
extern WCHAR g_szLocalLogPath[MAX_PATH];

// Handles of the running Scan-Now and scheduled-scan threads (null: none runs). Set by
// qxntReadRegistry before the thread runs (it is started suspended); each scan thread takes its
// own at its end with exchange(nullptr) and closes it.
extern std::atomic<HANDLE> hRemoteThread;
extern std::atomic<HANDLE> hScheduleThread;
// Stop requests polled by the scans.
extern std::atomic<BOOL> g_bStopRemote;
extern std::atomic<BOOL> g_bStopSchedule;
// Last "Remote" and "PreSchedule" requests seen (an absent value leaves them as they are).
extern DWORD bRemoteScan;
extern DWORD bScheduleScan;

// Reads the real-time key into RTConfig, serves its request values, pushes the settings to the
// engine and refreshes the excluded processes. Runs at real-time start-up and on every change
// of the key, one run at a time.
void qxntReadRegistry();
// RTConfig from "vtascan.ini" alone, when the real-time key cannot be opened; pushes nothing.
void qxntReadDefaultSetting();
// Loads one virus pattern file into the engine and records its version and date.
bool LoadSpecificPatternFile(LPCWSTR path);
// True when the "CustAction" text is a comma-separated list of name-a-b tokens (name: letters,
// digits, "_"; a and b: one digit 0-4). An empty text is invalid.
bool CheckCustActionFormat(LPCWSTR text);
