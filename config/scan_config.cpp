// The Scan-Now and scheduled-scan settings readers: one routine for both records, each with its
// own key, trace name and the scheduled scan's pop-up switch.
#include "config/scan_config.h"

#include "config/settings_io.h"
#include "service/service.h"
#include "trace/trace.h"

using settings_io::ReadDword;
using settings_io::ReadText;
using settings_io::StoreText;
using settings_io::WriteDword;

// Static storage starts both records at zero, and fields that a read does not set keep what they
// held before.
ScanConfig RConfig = {};
ScanConfig SConfig = {};
ExceptionList* g_pRemoteExceptionList = &RConfig.exceptionList;
ExceptionList* g_pScheduleExceptionList = &SConfig.exceptionList;

namespace {

constexpr DWORD kAllDriveClasses = kScanDriveRemovable | kScanDriveFixed | kScanDriveCdRom;
constexpr DWORD kMaxCompressedLayer = 6;

// What differs between the two readers. Each trace text is a format with exactly one %s, filled
// with the ini path in iniTrace and the CustAction text in custActionTrace.
struct ReaderKind {
  const WCHAR* keyPath;
  const WCHAR* iniTrace;
  const WCHAR* custActionTrace;
  bool readsPopUp;  // the scheduled scan's "PopVirusFoundAlert"
};

// A missing value, or one that is not 4 bytes long, gives the fallback; a stored 0 is kept. Unlike
// GlobalValue, nothing is written back.
DWORD DwordOr(HKEY key, const WCHAR* name, DWORD fallback) {
  DWORD v = 0;
  return ReadDword(key, name, &v) ? v : fallback;
}

// From the key, else from "vtascan.ini" "Global Setting" and written back (a failed write is
// not reported).
DWORD GlobalValue(HKEY key, const WCHAR* name, DWORD iniDefault, const WCHAR* ini) {
  DWORD v = 0;
  if (ReadDword(key, name, &v)) return v;
  // Once the write-back succeeds the registry answers first, so later edits of the ini no longer
  // count for this key. With OleLayer in neither place, the default 3 is returned and stored.
  v = GetPrivateProfileIntW(u"Global Setting", name, static_cast<INT>(iniDefault), ini);
  WriteDword(key, name, v);
  return v;
}

// Without the key a fixed set of defaults is stored; with it, each value falls back on its own, so
// one bad value does not disturb the others.
void ReadScanSetting(const ReaderKind& kind, ScanConfig& c) {
  WCHAR ini[MAX_PATH];
  settings_io::ProgramFile(ini, MAX_PATH, u"vtascan.ini");
  DebugTrace(1, kind.iniTrace, ini);
  // Set before the key is opened, so both paths below leave with the same drive classes.
  c.dwDrive = kAllDriveClasses;

  HKEY key = nullptr;
  // Write access is asked for because GlobalValue stores missing values. An account that lacks it
  // takes the default branch even when the key exists.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kind.keyPath, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) !=
      ERROR_SUCCESS) {
    StoreText(c.szExtList, kExtListChars, g_szDefaultExtList);
    c.dwScanBoot = 1;
    c.dwScanCompressed = 1;
    c.dwCompressedLayer = 2;
    c.dwScanAllFiles = 0;
    // With present false the 0 is ignored and the result is 3 (clean); a stored 0 would give 0
    // (pass).
    c.dwVirusFoundAction = MapVirusFoundAction(0, false);
    StoreText(c.szMoveDir, kScanMoveDirChars, g_szSuspectFolder);
    StoreText(c.szCleanFailedMoveDir, kScanMoveDirChars, g_szSuspectFolder);
    c.dwCleanFailedAction = MapCleanFailedAction(0, false);
    c.dwBkUpIfClean = 0;
    return;
  }

  // ReadText leaves the field alone when it fails, so the default list has to be stored explicitly
  // or an earlier run's list would remain.
  if (!ReadText(key, u"ExtList", c.szExtList, kExtListChars)) StoreText(c.szExtList, kExtListChars, g_szDefaultExtList);
  if (kind.readsPopUp) c.dwPopVirusFoundAlert = DwordOr(key, u"PopVirusFoundAlert", 1);
  c.dwZipCleanOnOff = GlobalValue(key, u"ZipCleanOnOff", 0, ini);
  c.dwOleLayer = GlobalValue(key, u"OleLayer", 3, ini);
  c.dwScanAllFiles = DwordOr(key, u"ScanAllFiles", 0);
  c.dwNuvascan = DwordOr(key, u"Nuvascan", 0);
  c.dwOrlaction = DwordOr(key, u"Orlaction", 0);
  c.dwScanSpyware = DwordOr(key, u"ScanSpyware", 0);
  if (kind.readsPopUp) c.dwPopVirusFoundAlert = DwordOr(key, u"PopVirusFoundAlert", 1);
  c.dwEnableExclusion = DwordOr(key, u"EnableExclusion", 1);
  {
    // The text is checked in a local buffer first, so the record only ever receives a text that
    // passed CheckCustActionFormat, or an empty one.
    WCHAR text[kCustActionChars] = {};
    bool valid = false;
    if (ReadText(key, u"CustAction", text, kCustActionChars)) {
      DebugTrace(5, kind.custActionTrace, text);
      valid = CheckCustActionFormat(text);
    }
    StoreText(c.szCustAction, kCustActionChars, valid ? text : u"");
  }
  c.dwEnableUniAct = DwordOr(key, u"EnableUniAct", 0);
  DWORD v = 0;
  // Presence travels separately from the value because 0 is itself a valid stored action.
  const bool haveFound = ReadDword(key, u"VirusFoundAction", &v);
  c.dwVirusFoundAction = MapVirusFoundAction(v, haveFound);
  c.dwScanBoot = DwordOr(key, u"ScanBoot", 1);
  const DWORD layer = DwordOr(key, u"CompressedLayer", 4);
  // A stored 9 becomes 6, 0 stays 0, and a missing value gives 4.
  c.dwCompressedLayer = layer > kMaxCompressedLayer ? kMaxCompressedLayer : layer;
  v = 0;
  const bool haveFailed = ReadDword(key, u"CleanFailedAction", &v);
  c.dwCleanFailedAction = MapCleanFailedAction(v, haveFailed);
  c.dwBkUpIfClean = DwordOr(key, u"BkUpIfClean", 0);
  c.dwScanCompressed = DwordOr(key, u"ScanCompressed", 1);
  if (!ReadText(key, u"MoveDir", c.szMoveDir, kScanMoveDirChars))
    StoreText(c.szMoveDir, kScanMoveDirChars, g_szSuspectFolder);
  // The sibling components write this value with this spelling.
  if (!ReadText(key, u"CleanFaliedMoveDir", c.szCleanFailedMoveDir, kScanMoveDirChars))
    StoreText(c.szCleanFailedMoveDir, kScanMoveDirChars, g_szSuspectFolder);
  c.dwScanSpeed = DwordOr(key, u"ScanSpeed", 0);

  // Reads through the same key, so it has to come before RegCloseKey.
  GetExceptionListFromReg(key, &c.exceptionList);
  RegCloseKey(key);
}

}  // namespace

namespace {
// The registry's action numbers in the engine's codes; other values give the fallback.
DWORD MapActionValue(DWORD registryValue, DWORD fallback) {
  // The two numberings overlap without agreeing: registry 2 means delete (engine 4), while engine
  // 2 means move. A raw registry value must therefore not be used as an action code. A stored 5
  // gives the caller's fallback.
  switch (registryValue) {
    case 0:
    case 1:
      return 0;
    case 2:
      return 4;
    case 3:
      return 1;
    case 4:
      return 2;
    default:
      return fallback;
  }
}
}  // namespace

DWORD MapVirusFoundAction(DWORD registryValue, bool present) { return present ? MapActionValue(registryValue, 3) : 3; }

// A missing or unknown value means move (2) here, where MapVirusFoundAction uses clean (3).
DWORD MapCleanFailedAction(DWORD registryValue, bool present) { return present ? MapActionValue(registryValue, 2) : 2; }

void qxntRemoteReadSetting() {
  static const ReaderKind kind{kScanNowKey, u"[qxntRemoteReadSetting] Get vtascan.ini from %s",
                               u"[qxntRemoteReadSetting] the cust action is %s", false};
  ReadScanSetting(kind, RConfig);
}

void qxntScheduleReadSetting() {
  static const ReaderKind kind{kPrescheduledScanKey, u"[qxntScheduleReadSetting] Get vtascan.ini from %s",
                               u"[qxntScheduleReadSetting] the cust action is %s", true};
  ReadScanSetting(kind, SConfig);
}
