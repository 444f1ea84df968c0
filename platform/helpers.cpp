// Shared helpers of the service: registry values under the product key, paths beside the
// executable, ANSI conversion, OS tests, named objects for every session, sessions, windows,
// UNC mapping, file versions and the newest pattern file.
#include "platform/helpers.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "maintenance/patterns.h"
#include "trace/trace.h"

namespace {

// Null until SetProgramModule stores a module. GetModuleFileNameW takes null as the executable of
// the process, so GetProgramFolder, and ProgramLibrary::Load through it, then work from the folder
// of the executable.
HMODULE g_hProgramModule = nullptr;

// Bytes, not characters: ReadRegValue reads at most 260 bytes, which is a string of 130 UTF-16
// units with its terminator. A longer value makes the query fail, whatever the size of the
// caller's buffer.
constexpr DWORD kReadRegValueMax = 260;

// Builds the path under HKEY_LOCAL_MACHINE for ReadRegDword, WriteRegDword and WriteRegString. A
// null subKey selects kRealTimeKey as it stands; any other is appended to kProductKey behind a
// backslash, so callers pass it without a leading one.
std::u16string ProductSubKey(LPCWSTR subKey) {
  if (!subKey) return kRealTimeKey;
  std::u16string k = kProductKey;
  k += u'\\';
  k += subKey;
  return k;
}

// Copies src into dst of cch characters, cut to fit without splitting a surrogate pair.
void CopyCut(LPWSTR dst, size_t cch, const WCHAR* src, size_t len) {
  if (!dst || cch == 0) return;
  // One place is kept for the terminator: with cch 4 and len 5, n is 3. If the third unit is a
  // high surrogate whose partner would be cut off, n drops to 2. Text that fits whole is not
  // shortened, even when it ends in a lone surrogate.
  size_t n = len < cch - 1 ? len : cch - 1;
  if (n > 0 && n < len && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF) --n;
  std::memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
}

// GetVersionExW fails unless the structure carries its own size on entry, so the size is set after
// the memset that clears everything.
bool GetOsVersion(OSVERSIONINFOW* info) {
  std::memset(info, 0, sizeof *info);
  info->dwOSVersionInfoSize = sizeof *info;
  return GetVersionExW(info) != 0;
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------------

DWORD ReadRegDword(LPCWSTR subKey, LPCWSTR valueName) {
  std::u16string key = ProductSubKey(subKey);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &h) !=
      ERROR_SUCCESS)
    return 0;
  DWORD value = 0, type = 0, size = sizeof value;
  LONG r = RegQueryValueExW(h, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(h);
  return r == ERROR_SUCCESS ? value : 0;
}

// With openOnly a missing key is an error, returned to the caller, and nothing is created;
// otherwise the key is made when it is missing. The flag has the opposite sense of create in
// WriteRegString.
LONG WriteRegDword(LPCWSTR subKey, LPCWSTR valueName, DWORD value, BOOL openOnly) {
  std::u16string key = ProductSubKey(subKey);
  HKEY h = nullptr;
  LONG r;
  if (openOnly) {
    r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h);
  } else {
    DWORD disposition = 0;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &h, &disposition);
  }
  if (r != ERROR_SUCCESS) return r;
  RegSetValueExW(h, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
  return 0;
}

LONG WriteRegString(LPCWSTR subKey, LPCWSTR valueName, LPCWSTR text, int create) {
  std::u16string key = ProductSubKey(subKey);
  HKEY h = nullptr;
  LONG r;
  // Only the value 1 creates a missing key; any other number, non-zero ones included, just opens
  // an existing one.
  if (create == 1) {
    DWORD disposition = 0;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &h, &disposition);
  } else {
    r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h);
  }
  if (r != ERROR_SUCCESS) return 0;
  const WCHAR* t = text ? text : u"";
  // A REG_SZ size is in bytes and counts the terminator: "abc" is stored as (3 + 1) * 2 = 8 bytes.
  // A null text is stored as an empty string of 2 bytes.
  const DWORD bytes = static_cast<DWORD>((wcslen(t) + 1) * sizeof(WCHAR));
  r = RegSetValueExW(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(t), bytes);
  RegCloseKey(h);
  return r;
}

// Unlike the other registry helpers, keyPath is the full path under HKEY_LOCAL_MACHINE and is not
// put behind the product key; null means kRealTimeKey. The data is copied raw, and neither its
// type nor its length is reported, so the caller must know what the value holds.
BOOL ReadRegValue(LPCWSTR keyPath, LPCWSTR valueName, LPVOID dest, DWORD cbDest) {
  if (!dest) return FALSE;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath ? keyPath : kRealTimeKey, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return FALSE;
  BYTE data[kReadRegValueMax];
  DWORD type = 0, size = sizeof data;
  LONG r = RegQueryValueExW(h, valueName, nullptr, &type, data, &size);
  RegCloseKey(h);
  // Data that does not fit the destination is refused whole: a cut string would lose its
  // terminator, and the caller's previous content stays.
  if (r != ERROR_SUCCESS || size > cbDest) return FALSE;
  std::memcpy(dest, data, size);
  return TRUE;
}

// ---- Paths and files --------------------------------------------------------------------

void SetProgramModule(HMODULE module) { g_hProgramModule = module; }

// The result keeps its trailing backslash, because SplitPath cuts behind the last one. Callers
// rely on this and append a name directly, as "%ssuspect" does in the quarantine pass.
BOOL GetProgramFolder(LPWSTR buffer, size_t cch) {
  if (!buffer || cch == 0) return FALSE;
  WCHAR path[MAX_PATH] = {};
  // The buffer is zeroed and the last place is held back, so a returned length of MAX_PATH - 1 or
  // more means a truncated path. That is refused, since the folder of a cut path could be another
  // folder.
  const DWORD n = GetModuleFileNameW(g_hProgramModule, path, MAX_PATH - 1);
  if (n == 0 || n >= MAX_PATH - 1) return FALSE;  // failed, or cut
  path[n] = 0;
  return SplitPath(path, buffer, nullptr, cch, 0);
}

// Splits at the last backslash: "C:\a\b.txt" gives the folder "C:\a\" and the file "b.txt". Either
// output may be null. An output that is too small gets a cut text, and the result is still TRUE.
BOOL SplitPath(LPCWSTR path, LPWSTR folder, LPWSTR file, size_t cchFolder, size_t cchFile) {
  if (!path) return FALSE;
  const std::u16string whole(path);  // the folder output may be the path itself
  // Done before the search so that a path without a backslash still yields its whole text as the
  // file name. The result is then FALSE and the folder output stays untouched.
  if (file) CopyCut(file, cchFile, whole.data(), whole.size());
  const size_t slash = whole.rfind(u'\\');
  if (slash == std::u16string::npos) return FALSE;
  if (file) CopyCut(file, cchFile, whole.data() + slash + 1, whole.size() - slash - 1);
  if (folder) CopyCut(folder, cchFolder, whole.data(), slash + 1);
  return TRUE;
}

BOOL EnsureFolder(LPCWSTR path, BOOL create) {
  if (!path) return FALSE;
  const DWORD attrs = GetFileAttributesW(path);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return TRUE;
  if (!create) return FALSE;
  // Makes one level only: CreateDirectoryW fails when the parent is missing. It also fails when a
  // plain file already has the name.
  return CreateDirectoryW(path, nullptr);
}

// Returns the buffer that was passed in or, for a null text, one owned by the calling thread,
// which the next such call on that thread overwrites. When no version can be read the text is left
// as it was. major and minor are written only in numeric mode.
LPWSTR qxntGetFileVersion(LPCWSTR filePath, BOOL numeric, LPWSTR text, DWORD* major, DWORD* minor,
                          size_t cchText) {
  thread_local WCHAR ownText[MAX_PATH];
  if (!text) {
    text = ownText;
    cchText = MAX_PATH;
  }
  DWORD handle = 0;
  const DWORD size = filePath ? GetFileVersionInfoSizeW(filePath, &handle) : 0;
  if (size == 0) return text;
  BYTE* block = new (std::nothrow) BYTE[size];
  if (!block) {
    DebugTrace(1, u"[qxntGetFileVersion] Not enought memory !!");
    return text;
  }
  if (!GetFileVersionInfoW(filePath, 0, size, block)) {
    DebugTrace(5, u"[qxntGetFileVersion] GetFileVersionInfo return 0;");
    delete[] block;
    return text;
  }
  if (numeric) {
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (VerQueryValueW(block, u"\\", reinterpret_cast<LPVOID*>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO)) {
      // With dwFileVersionMS 0x0006000A and dwFileVersionLS 0x04D20000 the text is "6.010-1234",
      // and major and minor become 6 and 10. The low word of the LS part is not shown.
      if (cchText)
        StringCchPrintfW(text, cchText, u"%ld.%03ld-%ld", static_cast<LONG>(HIWORD(fixed->dwFileVersionMS)),
                         static_cast<LONG>(LOWORD(fixed->dwFileVersionMS)),
                         static_cast<LONG>(HIWORD(fixed->dwFileVersionLS)));
      if (major) *major = HIWORD(fixed->dwFileVersionMS);
      if (minor) *minor = LOWORD(fixed->dwFileVersionMS);
    }
  } else {
    WORD* translation = nullptr;
    UINT len = 0;
    if (VerQueryValueW(block, u"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation), &len) &&
        translation && len >= 2 * sizeof(WORD)) {
      // Uses the first language and code page pair of the translation table. The pair 0x0409,
      // 0x04b0 asks for "\StringFileInfo\040904b0\FileVersion"; the four-digit padding matters
      // because the block name has exactly eight hex digits.
      WCHAR sub[64];
      StringCchPrintfW(sub, 64, u"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0], translation[1]);
      WCHAR* version = nullptr;
      UINT vlen = 0;
      if (VerQueryValueW(block, sub, reinterpret_cast<LPVOID*>(&version), &vlen) && version) {
        // version points into block, so it must be copied before the delete below. The reported
        // length bounds the search for the terminator, which keeps the scan from running on
        // through the rest of the block.
        if (cchText) CopyCut(text, cchText, version, wcsnlen(version, vlen ? vlen : MAX_PATH));
        DebugTrace(5, u"qxntGetFileVersion] FileName = %s,Ver = %s", filePath, text);
      }
    }
  }
  delete[] block;
  return text;
}

// Returns the number of the entry ZVGetLastPattern finds in the folder, or -1 when the folder is
// null, the conversion runs out of memory or the lookup reports a negative result.
int GetPatternFileNumber(LPCWSTR folder) {
  std::string narrow;
  if (!folder || WStringToString(folder, narrow) != 0) return -1;
  PatternFileEntry entry{};
  const int r = ZVGetLastPattern(narrow.c_str(), nullptr, &entry, 1);
  if (r < 0) {
    DebugTrace(1, u"[GetPatternFileNumber] Get last pattern error<%d>.", r);
    return -1;
  }
  return entry.nNumber;
}

int GetPatternFilePath(LPWSTR pathOut, LPCSTR baseName, size_t cch) {
  WCHAR folder[MAX_PATH] = {};
  GetProgramFolder(folder, MAX_PATH);
  std::string narrow;
  WStringToString(folder, narrow);
  PatternFileEntry entry{};
  const int r = ZVGetLastPattern(narrow.c_str(), baseName, &entry, 1);
  if (r < 0) {
    DebugTrace(1, u"[GetPatternFilePath] Get last pattern error<%d>.", r);
    return -1;
  }
  // No separator is added, as the program folder already ends in a backslash. The path is built in
  // the ANSI code page, which the lookup works in, and converted back for the caller.
  std::string path = narrow + entry.szName;
  if (pathOut && cch) AnsiToWide(path.c_str(), pathOut, cch);
  DebugTrace(5, u"Find Pattern file = %s.", pathOut ? pathOut : u"");
  return entry.nNumber;
}

// Asks the server for the directory behind a share. localPath is emptied first, so after a failure
// it holds an empty string and not the caller's earlier content.
BOOL GetShareLocalPath(LPCWSTR server, LPCWSTR share, LPWSTR localPath, size_t cch) {
  if (!localPath || cch == 0) return FALSE;
  localPath[0] = 0;
  LPBYTE buf = nullptr;
  // NetShareGetInfo takes non-const strings, hence the local copies. Level 2 is the level
  // requested because its structure, SHARE_INFO_2, carries the local path.
  std::u16string s = server ? server : u"", n = share ? share : u"";
  NET_API_STATUS st = NetShareGetInfo(s.data(), n.data(), 2, &buf);
  if (st != NERR_Success || !buf) return FALSE;
  const SHARE_INFO_2* info = reinterpret_cast<const SHARE_INFO_2*>(buf);
  BOOL ok = FALSE;
  if (info->shi2_path) {
    const size_t len = wcslen(info->shi2_path);
    if (len < cch) {  // a cut local path would name another folder
      CopyCut(localPath, cch, info->shi2_path, len);
      ok = TRUE;
    }
  }
  // The buffer was allocated by the network API and must go back through NetApiBufferFree.
  // shi2_path points into it, so the copy above comes first.
  NetApiBufferFree(buf);
  return ok;
}

// Maps a UNC path to the path on the server itself. "\\SRV\Docs\a\b.txt" splits into the server
// "\\SRV", the share "Docs" and the rest "\a\b.txt"; if the share lies at "D:\Data" the result is
// "D:\Data\a\b.txt".
BOOL GetLocalFolder(int tag, LPCWSTR uncPath, LPWSTR localPath, size_t cch) {
  DebugTrace(9, u"[GetLocalFolder] %d , ParingPath = %s", tag, uncPath ? uncPath : u"");
  if (!uncPath || !localPath || cch == 0) return FALSE;
  const std::u16string path(uncPath);
  const size_t dbl = path.find(u"\\\\");
  if (dbl == std::u16string::npos) {
    DebugTrace(9, u"[GetLocalFolder]Can't find the UNC path !");
    return FALSE;
  }
  // The search starts behind the two leading backslashes, otherwise it would find the second of
  // them. In "\\SRV\Docs" it begins at index 2 and stops at 5, so the server part keeps its
  // leading backslashes.
  const size_t afterServer = path.find(u'\\', dbl + 2);
  if (afterServer == std::u16string::npos) {
    DebugTrace(9, u"[GetLocalFolder] strstr lpTmp1 Failed.");
    return FALSE;
  }
  const std::u16string server = path.substr(0, afterServer);
  const size_t afterShare = path.find(u'\\', afterServer + 1);
  const std::u16string share = path.substr(afterServer + 1, afterShare == std::u16string::npos
                                                                ? std::u16string::npos
                                                                : afterShare - afterServer - 1);
  // A path that ends with the share name gets "\" as its rest, so the result is the shared folder
  // with a trailing backslash.
  const std::u16string rest = afterShare == std::u16string::npos ? std::u16string(u"\\") : path.substr(afterShare);
  DebugTrace(9, u"[GetLocalFolder] szServerName = %s", server.c_str());
  DebugTrace(9, u"[GetLocalFolder] szShareName = %s", share.c_str());

  WCHAR local[MAX_PATH];
  bool ok = GetShareLocalPath(server.c_str(), share.c_str(), local, MAX_PATH) != 0;
  if (ok) {
    std::u16string result = std::u16string(local) + rest;
    ok = result.size() < cch;  // never hand back a cut path
    if (ok) CopyCut(localPath, cch, result.data(), result.size());
  }
  if (!ok) {
    localPath[0] = 0;
    DebugTrace(9, u"[GetLocalFolder] Change failed !");
    return FALSE;
  }
  DebugTrace(9, u"[GetLocalFolder] Final local path = %s !", localPath);
  return TRUE;
}

BOOL IsDriveReady(LPCWSTR driveRoot) {
  // At most 15 characters, since the "." and the terminator bring that to the 17 places of path. A
  // null or longer root is reported as an invalid parameter without touching the drive.
  if (!driveRoot || wcslen(driveRoot) > 15) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WCHAR path[17];
  StringCchCopyW(path, 17, driveRoot);
  StringCchCatW(path, 17, u".");
  if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return TRUE;
  // The dot makes "C:\" into "C:\.", a query on the root directory itself. An unrecognized volume
  // still counts as ready: a medium is there, only its file system is not known.
  return GetLastError() == ERROR_UNRECOGNIZED_VOLUME;
}

// ---- Characters -------------------------------------------------------------------------

LPSTR WideToAnsi(LPCWSTR wide, LPSTR narrow, size_t cbNarrow) {
  if (!narrow || cbNarrow == 0) return narrow;
  narrow[0] = 0;
  if (!wide) return narrow;
  // A length of -1 makes the count include the terminator, so need can be compared directly with
  // the buffer size.
  const int need = WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return narrow;
  if (static_cast<size_t>(need) <= cbNarrow) {
    WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, -1, narrow, need, nullptr, nullptr);
    return narrow;
  }
  std::string all(static_cast<size_t>(need), '\0');
  WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, -1, all.data(), need, nullptr, nullptr);
  // Cut at a character boundary of the code page.
  size_t n = 0;
  // Cuts between characters, never behind a lead byte. With cbNarrow 4 there is room for 3 bytes:
  // for "ab" and a double-byte character, n reaches 2, the next step would make it 4, and the
  // result is "ab".
  while (n < cbNarrow - 1 && all[n]) {
    const size_t step = IsDBCSLeadByte(static_cast<BYTE>(all[n])) && all[n + 1] ? 2 : 1;
    if (n + step > cbNarrow - 1) break;
    n += step;
  }
  std::memcpy(narrow, all.data(), n);
  narrow[n] = 0;
  return narrow;
}

LPWSTR AnsiToWide(LPCSTR narrow, LPWSTR wide, size_t cchWide) {
  if (!wide || cchWide == 0) return wide;
  wide[0] = 0;
  if (!narrow) return wide;
  const int need = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, nullptr, 0);
  if (need <= 0) return wide;
  if (static_cast<size_t>(need) <= cchWide) {
    MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, wide, need);
    return wide;
  }
  std::u16string all(static_cast<size_t>(need), u'\0');
  MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, narrow, -1, all.data(), need);
  // The full conversion goes through CopyCut, which ends the text within cchWide and does not
  // split a surrogate pair. wcslen leaves out the terminator that need counted.
  CopyCut(wide, cchWide, all.data(), wcslen(all.data()));
  return wide;
}

// Returns -1 only when memory runs out, as bad_alloc is caught here and does not reach the caller.
// Text that cannot be converted gives an empty string and 0, so 0 alone does not prove that narrow
// has content.
int WStringToString(const std::u16string& wide, std::string& narrow) {
  try {
    // An empty input needs its own branch because the conversion call treats a source length of 0
    // as an error.
    if (wide.empty()) {
      narrow.clear();
      return 0;
    }
    // The explicit length carries embedded nulls across and keeps a terminator out of the count,
    // so narrow gets exactly the converted bytes.
    const int len = static_cast<int>(wide.size());
    const int need = WideCharToMultiByte(CP_ACP, 0, wide.data(), len, nullptr, 0, "?", nullptr);
    if (need <= 0) {
      narrow.clear();
      return 0;
    }
    std::vector<char> tmp(static_cast<size_t>(need));
    const int got = WideCharToMultiByte(CP_ACP, 0, wide.data(), len, tmp.data(), need, "?", nullptr);
    narrow.assign(tmp.data(), got > 0 ? static_cast<size_t>(got) : 0);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// The counterpart of WStringToString with the same results: 0 with an empty string when nothing
// could be converted, -1 only when memory runs out.
int StringToWString(const std::string& narrow, std::u16string& wide) {
  try {
    if (narrow.empty()) {
      wide.clear();
      return 0;
    }
    const int len = static_cast<int>(narrow.size());
    const int need = MultiByteToWideChar(CP_ACP, 0, narrow.data(), len, nullptr, 0);
    if (need <= 0) {
      wide.clear();
      return 0;
    }
    std::vector<WCHAR> tmp(static_cast<size_t>(need));
    const int got = MultiByteToWideChar(CP_ACP, 0, narrow.data(), len, tmp.data(), need);
    wide.assign(tmp.data(), got > 0 ? static_cast<size_t>(got) : 0);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// ---- OS and windows ---------------------------------------------------------------------

BOOL IsWinNT() {
  OSVERSIONINFOW v;
  return GetOsVersion(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

BOOL IsWin2000OrLater() {
  OSVERSIONINFOW v;
  return GetOsVersion(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5;
}

BOOL IsWinXPOrLater() {
  OSVERSIONINFOW v;
  if (!GetOsVersion(&v) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) return FALSE;
  // Version 5.0 is Windows 2000 and 5.1 is XP, so major 5 needs a minor above 0, while a higher
  // major passes with any minor. The quarantine worker picks its mutex name by this answer, so
  // processes sharing that mutex must agree on it.
  return v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion > 0);
}

BOOL IsServerProduct() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &h) !=
      ERROR_SUCCESS)
    return FALSE;
  WCHAR type[17] = {};
  // 32 bytes are 16 of the 17 characters. Registry strings need not be terminated, and the last
  // place, kept out of the query, ends the text in that case.
  DWORD size = 32, kind = 0;
  LONG r = RegQueryValueExW(h, u"ProductType", nullptr, &kind, reinterpret_cast<LPBYTE>(type), &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return FALSE;
  type[16] = 0;
  // "WinNT" marks a workstation; other product types count as a server. A value that cannot be
  // read has already returned FALSE.
  return _wcsicmp(type, u"WinNT") != 0;
}

// Finds the console window by its title: a title made of the tick count and process id is set for
// a moment, searched for, and the saved title is put back. The title changes visibly meanwhile,
// and two threads doing this at once would disturb each other.
HWND GetConsoleWindowHandle() {
  WCHAR saved[1024] = {};
  const bool haveTitle = GetConsoleTitleW(saved, 1024) > 0;
  WCHAR unique[64];
  StringCchPrintfW(unique, 64, u"%d/%d", static_cast<int>(GetTickCount()), static_cast<int>(GetCurrentProcessId()));
  SetConsoleTitleW(unique);
  // The console applies a new title asynchronously, so an immediate search could miss the window.
  Sleep(40);
  HWND found = FindWindowW(nullptr, unique);
  if (haveTitle) SetConsoleTitleW(saved);
  return found;
}

// FindWindowW sees only top-level windows of the caller's own desktop, so a window of this class
// in another session gives null.
HWND FindMonitorWindow() { return FindWindowW(u"BrxNTMonClass", nullptr); }

// ---- Named objects and sessions ---------------------------------------------------------

HANDLE CreateGlobalEvent(LPCWSTR name, BOOL manualReset, BOOL initialState) {
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
  // A present but null DACL grants access to every account, unlike the default descriptor, which
  // would follow the creating account. That lets processes under other accounts open the event by
  // name.
  if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) return nullptr;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
  return CreateEventW(&sa, manualReset, initialState, name);
}

HANDLE CreateGlobalSemaphore(LPCWSTR name, LONG initialCount, LONG maximumCount) {
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) {
    DebugTrace(1, u"[CreateGlobalSemaphore] InitializeSecurityDescriptor failed, error = %d", GetLastError());
    return nullptr;
  }
  if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) {
    DebugTrace(1, u"[CreateGlobalSemaphore] SetSecurityDescriptorDacl failed, error = %d", GetLastError());
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
  // An existing semaphore of this name is opened with the counts it already has; initialCount and
  // maximumCount then have no effect. The descriptor on the stack is needed only during the call.
  HANDLE h = CreateSemaphoreW(&sa, initialCount, maximumCount, name);
  if (!h) DebugTrace(1, u"[CreateGlobalSemaphore] CreateSemaphore failed, error = %d", GetLastError());
  return h;
}

// Looks up the functions of wtsapi32.dll at run time and reports the first session in the state
// WTSActive. TRUE means that the enumeration worked; sessionId is written only when such a session
// was found, so the caller should set it beforehand.
BOOL GetActiveSessionId(DWORD* sessionId) {
  typedef BOOL(WINAPI * PFN_ENUM)(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*);
  typedef void(WINAPI * PFN_FREE)(PVOID);
  HMODULE lib = LoadLibraryW(u"wtsapi32.dll");
  if (!lib) {
    DebugTrace(1, u"[GetActiveSessionId] LoadLibrary(wtsapi32.dll) error = %d", GetLastError());
    return FALSE;
  }
  auto pfnEnum = GetProcAs<PFN_ENUM>(lib, "WTSEnumerateSessionsW");
  if (!pfnEnum) {
    DebugTrace(1, u"[GetActiveSessionId] GetProcAddress(WTSEnumerateSessionsW) error = %d", GetLastError());
    FreeLibrary(lib);
    return FALSE;
  }
  // Resolved before the enumeration, because the session array can be released only through
  // WTSFreeMemory. The error paths trace before FreeLibrary, which could change the last error.
  auto pfnFree = GetProcAs<PFN_FREE>(lib, "WTSFreeMemory");
  if (!pfnFree) {
    DebugTrace(1, u"[GetActiveSessionId] GetProcAddress(WTSFreeMemory) error = %d", GetLastError());
    FreeLibrary(lib);
    return FALSE;
  }
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (!pfnEnum(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    DebugTrace(1, u"[GetActiveSessionId] WTSEnumerateSessions error = %d", GetLastError());
    FreeLibrary(lib);
    return FALSE;
  }
  for (DWORD i = 0; i < count; ++i) {
    DebugTrace(1, u"[GetActiveSessionId] SessionId=%d, Name=%s", sessions[i].SessionId,
               sessions[i].pWinStationName ? sessions[i].pWinStationName : u"");
    if (sessions[i].State == WTSActive) {
      if (sessionId) *sessionId = sessions[i].SessionId;
      break;
    }
  }
  // The array is freed while the library is still loaded, since pfnFree points into it.
  pfnFree(sessions);
  FreeLibrary(lib);
  return TRUE;
}

HMODULE ProgramLibrary::Load() const {
  WCHAR path[MAX_PATH];
  // The folder ends in a backslash, so the file name follows directly. The full path keeps
  // LoadLibraryW from searching other folders for this file, and a path that does not fit gives
  // null instead of a cut name.
  if (!GetProgramFolder(path, MAX_PATH) || FAILED(StringCchCatW(path, MAX_PATH, fileName_))) return nullptr;
  return LoadLibraryW(path);
}
