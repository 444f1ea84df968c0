// Corporate information: upload mode, client identity and program version from the product
// key, the scan-result upload switch from "vtascan.ini".
#include "config/corp_info.h"

#include <cstring>

#include "exclusions/exception_list.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

std::atomic<BOOL> g_bCorpMode{FALSE};
WCHAR g_szClientGUID[kCorpTextChars] = {};
WCHAR g_szProgramVer[kCorpTextChars] = {};
WCHAR g_szServerName[kCorpTextChars] = {};
WCHAR g_szVirtualPath[kCorpTextChars] = {};
std::atomic<DWORD> g_dwClientUseCgiOnScanResult{0};

namespace {

constexpr DWORD kCorpTextBytes = 80;

// Replaces a shared text in place. Readers on other threads may look at it meanwhile: the
// characters are written front to back and the field's last character stays 0.
void StoreShared(WCHAR (&field)[kCorpTextChars], const WCHAR* text, size_t length) {
  if (length > kCorpTextChars - 1) length = kCorpTextChars - 1;
  for (size_t i = 0; i < length; ++i) field[i] = text[i];
  field[length] = 0;
  for (size_t i = length + 1; i < kCorpTextChars - 1; ++i) field[i] = 0;
  field[kCorpTextChars - 1] = 0;
}

// A text value of at most 80 bytes; anything missing, unreadable or of 80 bytes or more gives
// the empty text.
void ReadCorpText(HKEY key, const WCHAR* name, WCHAR (&field)[kCorpTextChars]) {
  WCHAR data[kCorpTextChars] = {};
  DWORD type = 0, size = kCorpTextBytes;
  const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size);
  if (r != ERROR_SUCCESS || size >= kCorpTextBytes) {
    StoreShared(field, u"", 0);
    return;
  }
  StoreShared(field, data, wcsnlen(data, size / sizeof(WCHAR)));
}

}  // namespace

void qxntReadCorpInfo() {
  WCHAR folder[MAX_PATH] = {};
  const BOOL haveFolder = GetProgramFolder(folder, MAX_PATH);
  if (!haveFolder) StringCchCopyW(folder, MAX_PATH, g_szProgramFolder);
  WCHAR ini[MAX_PATH];
  StringCchCopyW(ini, MAX_PATH, folder);
  StringCchCatW(ini, MAX_PATH, u"vtascan.ini");
  DebugTrace(1, u"[qxntReadCorpInfo] Get vtascan.ini from %s", ini);
  if (haveFolder) StringCchCopyW(g_szProgramFolder, MAX_PATH, folder);

  g_dwClientUseCgiOnScanResult =
      GetPrivateProfileIntW(u"INI_CLIENT_SECTION", u"Client_Use_CgiOnScanResult", 0, ini);

  HKEY key = nullptr;
  const std::u16string misc = std::u16string(kProductKey) + u"\\Misc.";
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, misc.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &key) ==
      ERROR_SUCCESS) {
    ReadCorpText(key, u"ProgramVer", g_szProgramVer);
    RegCloseKey(key);
  } else {
    StoreShared(g_szProgramVer, u"", 0);
  }

  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    GetExceptionListFromReg(key, g_pRealTimeExceptionList);
    RegCloseKey(key);
  }

  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    ReadCorpText(key, u"GUID", g_szClientGUID);
    ReadCorpText(key, u"Server", g_szServerName);
    ReadCorpText(key, u"VirtualPath", g_szVirtualPath);
    g_bCorpMode = TRUE;
    RegCloseKey(key);
  } else {
    StoreShared(g_szClientGUID, u"", 0);
    StoreShared(g_szServerName, u"", 0);
    StoreShared(g_szVirtualPath, u"", 0);
  }

  DebugTrace(1, u"GUID = %s", g_szClientGUID);
  DebugTrace(1, u"Server = %s", g_szServerName);
  DebugTrace(1, u"VirualPath = %s", g_szVirtualPath);
  DebugTrace(1, u"Mode = %d", g_bCorpMode.load());
}
