// The exception-list record: its life (initialise, release, stamp), how the settings readers
// refresh it from a scan type's key, the default folders of the maker's server products and
// of a management server on this machine, the on-demand matching of folders and files, and
// the engine's multi-string form.
#include "exclusions/exception_list.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/iot.h"
#include "platform/helpers.h"
#include "trace/trace.h"

ExceptionList g_RealTimeExceptionList{};
ExceptionList* g_pRealTimeExceptionList = &g_RealTimeExceptionList;

namespace {

// Longest folder entry that takes part in matching, and the matching buffers' capacity.
constexpr size_t kMaxEntry = 260;

// Locks are picked by the record's address: no initialisation, no change to the record's
// layout (the on-demand records are embedded in settings records), and one lock per record in
// practice since the service has three.
constexpr size_t kLockStripes = 16;
std::recursive_mutex g_listLocks[kLockStripes];

std::recursive_mutex& LockFor(const ExceptionList* list) {
  auto a = reinterpret_cast<uintptr_t>(list);
  return g_listLocks[(a / alignof(ExceptionList) ^ a >> 12) % kLockStripes];
}

size_t Len(const WCHAR* s) { return s ? wcslen(s) : 0; }

LPWSTR NewText(size_t chars) { return new (std::nothrow) WCHAR[chars + 1](); }
void FreeText(LPWSTR& p) {
  delete[] p;
  p = nullptr;
}

// The first 260 characters of a list, for the trace.
std::u16string Cut(const WCHAR* s) {
  std::u16string t = s ? s : u"";
  if (t.size() > kMaxEntry) t.resize(kMaxEntry);
  return t;
}

// Splits at the separator; empty pieces are skipped, nothing is trimmed.
std::vector<std::u16string> Split(const std::u16string& text, const std::u16string& separators,
                                  const std::u16string& laterSeparators) {
  std::vector<std::u16string> parts;
  const std::u16string* seps = &separators;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && seps->find(text[i]) != std::u16string::npos) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && seps->find(text[j]) == std::u16string::npos) ++j;
    parts.push_back(text.substr(i, j - i));
    seps = &laterSeparators;
    i = j;
  }
  return parts;
}

DWORD CurrentSum(const ExceptionList* list) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(list->lpszExceptionFiles) +
                            reinterpret_cast<uintptr_t>(list->lpszExceptionFolders) +
                            reinterpret_cast<uintptr_t>(list->lpszExceptionExtension));
}

// Reads one string value into a field: a value with data replaces the field, a missing or
// empty one keeps it, data that cannot be read after sizing empties the field.
void ReadListValue(HKEY key, LPCWSTR name, LPWSTR& field) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return;
  // Room for the data as sized plus a terminator of our own: data without one (or of an odd
  // length) still reads as a terminated text.
  const size_t chars = (static_cast<size_t>(size) + 1) / sizeof(WCHAR);
  LPWSTR text = NewText(chars);
  if (!text) {
    FreeText(field);  // left null: an empty list
    return;
  }
  DWORD cb = size;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &cb) != ERROR_SUCCESS) {
    FreeText(field);
    text[0] = 0;
    field = text;
    return;
  }
  // A value that holds only its terminator is an empty value: the list stays as it was.
  if (text[0] == 0) {
    FreeText(text);
    return;
  }
  FreeText(field);
  field = text;
}

// One folder list against the source (upper-cased, ending in "\", at most 260 characters).
bool MatchFolderList(const WCHAR* list, const WCHAR* source) {
  for (std::u16string entry : Split(list, u"|", u"|")) {
    if (entry.size() <= 1 || entry.size() > kMaxEntry) continue;
    if (entry.back() != u'\\') entry.push_back(u'\\');
    if (_wcsnicmp(entry.c_str(), source, entry.size()) == 0) return true;
  }
  return false;
}

// One extension entry against the upper-cased extension.
bool MatchExtension(const std::u16string& entry, const std::u16string& ext) {
  const size_t e = entry.size(), x = ext.size();
  if (e != x && entry.find(u'*') == std::u16string::npos) return false;
  const size_t n = e < x ? e : x;
  for (size_t i = 0; i < n; ++i) {
    if (entry[i] == u'*') return true;
    if (entry[i] == u'?') continue;
    if (entry[i] != ext[i]) return false;
  }
  return e == x;
}

// The server products whose folders are default folders, as key names under
// "Software\Quolvex". Rows 10-16 of the table all belong to the tenth product.
constexpr const WCHAR* kProduct[11] = {
    u"Kelvane File Server",     // 1: CurrentVersion, ProgramDirectory
    u"Kelvane Storage Server",  // 2: CurrentVersion, ProgramDirectory
    u"Mirrowen Gateway",        // 3: CurrentVersion, IniDir DataDir AppDir
    u"Pellis Mail Server",      // 4: the key itself, "Program Directory"
    u"Dravik Groupware",        // 5
    u"Dravik Proxy",            // 6
    u"Sorrel Web Filter",       // 7
    u"Sorrel Mail Relay",       // 8
    u"Tessaly Portal",          // 9
    u"Ovrand Messaging",        // 10: temp, scan options, quarantine manager
    u"Quennet Content Gateway", // 11: CurrentVersion, home and archive folders
};

struct ProductRow {
  int product;  // index into kProduct
  const WCHAR* format;
  std::vector<const WCHAR*> values;
};

const std::vector<ProductRow>& ProductRows() {
  static const std::vector<ProductRow> rows = {
      {0, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {1, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {2, u"%s\\%s\\CurrentVersion", {u"IniDir", u"DataDir", u"AppDir"}},
      {3, u"%s\\%s", {u"Program Directory"}},
      {4, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {5, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {6, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {7, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {8, u"%s\\%s\\CurrentVersion", {u"ProgramDirectory"}},
      {9, u"%s\\%s\\CurrentVersion", {u"TempDir", u"DebugDir"}},
      {9, u"%s\\%s\\RealTimeScan\\ScanOption", {u"BackupDir", u"MoveToQuarantineDir"}},
      {9, u"%s\\%s\\RealTimeScan\\ScanOption\\Advance", {u"QuarantineFolder"}},
      {9, u"%s\\%s\\RealTimeScan\\IMCScan\\ScanOption", {u"BackupDir", u"MoveToQuarantineDir"}},
      {9, u"%s\\%s\\RealTimeScan\\IMCScan\\ScanOption\\Advance", {u"QuarantineFolder"}},
      {9, u"%s\\%s\\ManualScan\\ScanOption", {u"BackupDir", u"MoveToQuarantineDir"}},
      {9, u"%s\\%s\\QuarantineManager", {u"QMDir"}},
      {10, u"%s\\%s\\CurrentVersion",
       {u"HomeDir", u"VSQuarantineDir", u"VSBackupDir", u"FBArchiveDir", u"FTCFArchiveDir"}},
  };
  return rows;
}

}  // namespace

ExceptionListLock::ExceptionListLock(const ExceptionList* list) : mutex_(&LockFor(list)) {
  static_cast<std::recursive_mutex*>(mutex_)->lock();
}
ExceptionListLock::~ExceptionListLock() { static_cast<std::recursive_mutex*>(mutex_)->unlock(); }

bool CheckExceptionListCheckSum(const ExceptionList* list) {
  if (!list) return false;
  ExceptionListLock lock(list);
  return list->dwCheckSum != 0 && list->dwCheckSum == CurrentSum(list);
}

void SetExceptionListCheckSum(ExceptionList* list) {
  if (!list) return;
  ExceptionListLock lock(list);
  list->dwCheckSum = CurrentSum(list);
}

void DeinitExceptionList(ExceptionList* list) {
  if (!list) return;
  ExceptionListLock lock(list);
  FreeText(list->lpszExceptionFiles);
  FreeText(list->lpszExceptionFolders);
  FreeText(list->lpszExceptionExtension);
  FreeText(list->lpszDefaultFolders);
  list->dwCheckSum = 0;
}

void InitExceptionList(ExceptionList* list) {
  if (!list) return;
  ExceptionListLock lock(list);
  if (CheckExceptionListCheckSum(list)) {
    DebugTrace(5, u"[DORoDAZido - InitExceptionList]. CheckExceptionListCheckSum -- already initiated -- need de-initiate.");
    DeinitExceptionList(list);
  }
  // A record that was never initialised holds whatever its storage held: nothing of it is
  // released, only replaced.
  list->lpszExceptionFiles = NewText(0);
  list->lpszExceptionFolders = NewText(0);
  list->lpszExceptionExtension = NewText(0);
  list->lpszDefaultFolders = nullptr;
  GetQuolvexProductFolders(list);
  list->bExceptBuiltInFolder = 1;
  SetExceptionListCheckSum(list);
}

void InsertExceptionFolder(ExceptionList* list, LPCWSTR folder, int toDefault) {
  if (!list || !folder) return;
  ExceptionListLock lock(list);
  if (!toDefault && !CheckExceptionListCheckSum(list)) {
    DebugTrace(5, u"[DORoDAZido - InsertExceptionFolder]. !CheckExceptionListCheckSum -- Need initiate");
    InitExceptionList(list);
  }
  LPWSTR& target = toDefault ? list->lpszDefaultFolders : list->lpszExceptionFolders;
  const size_t nFolder = wcslen(folder), nOld = Len(target);
  LPWSTR text = NewText(nFolder + nOld + 1);
  if (!text) return;  // the old list stays
  std::memcpy(text, folder, nFolder * sizeof(WCHAR));
  text[nFolder] = u'|';
  if (nOld) std::memcpy(text + nFolder + 1, target, nOld * sizeof(WCHAR));
  FreeText(target);
  target = text;
  if (!toDefault) {
    SetExceptionListCheckSum(list);
    DebugTrace(9, u"[DORoDAZido - InsertExceptionFolder] SetExceptionListCheckSum = %d", list->dwCheckSum);
  }
}

void GetExceptionListFromReg(HKEY key, ExceptionList* list) {
  DebugTrace(9, u">> DORoDAZido - GetExceptionListFromReg. -- Begin");
  if (!key || !list) return;
  ExceptionListLock lock(list);
  if (!CheckExceptionListCheckSum(list)) {
    DebugTrace(5, u"[DORoDAZido - GetExceptionListFromReg]. !CheckExceptionListCheckSum -- Need initiate");
    InitExceptionList(list);
  }
  ReadListValue(key, u"ExcludedFile", list->lpszExceptionFiles);
  ReadListValue(key, u"ExcludedFolder", list->lpszExceptionFolders);
  ReadListValue(key, u"ExcludedExt", list->lpszExceptionExtension);

  DWORD flag = 0, type = 0, cb = sizeof flag;
  if (RegQueryValueExW(key, u"ExcludeQuolvexProduct", nullptr, &type, reinterpret_cast<LPBYTE>(&flag), &cb) ==
      ERROR_SUCCESS)
    list->bExceptBuiltInFolder = flag;
  else
    list->bExceptBuiltInFolder = 1;

  GetQuolvexProductFolders(list);
  SetExceptionListCheckSum(list);
  DebugTrace(9, u"[DORoDAZido - GetExceptionListFromReg] SetExceptionListCheckSum = %d", list->dwCheckSum);
  DebugTrace(9, u">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionFolders [%s]",
             Cut(list->lpszExceptionFolders).c_str());
  DebugTrace(9, u">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionFiles [%s]",
             Cut(list->lpszExceptionFiles).c_str());
  DebugTrace(9, u">>DORoDAZido -  GetExceptionListFromReg. -- lpszExceptionExtension [%s]",
             Cut(list->lpszExceptionExtension).c_str());
  DebugTrace(9, u">>DORoDAZido -  GetExceptionListFromReg. -- bExceptBuiltInFolder [%d]", list->bExceptBuiltInFolder);
  DebugTrace(9, u">>DORoDAZido -  GetExceptionListFromReg. -- End");
}

bool FormatEngineString(LPCWSTR first, LPWSTR out, size_t outChars, LPCWSTR second) {
  if (!out) return false;
  if (!first && !second) {
    if (outChars == 0) return false;
    out[0] = 0;
    return true;
  }
  const size_t n1 = Len(first), n2 = Len(second);
  // A first list that does not end in "|" (as administrators write them) gets a separator of
  // its own, or its last entry would run into the second list's first one.
  const size_t gap = n1 && n2 && first[n1 - 1] != u'|' ? 1 : 0;
  if (outChars < n1 + gap + n2 + 2) {
    DebugTrace(0, u">> FormatEngineString. -- IsBadWritePtr");
    return false;
  }
  size_t k = 0;
  for (size_t i = 0; i < n1; ++i) out[k++] = first[i] == u'|' ? 0 : first[i];
  if (gap) out[k++] = 0;
  for (size_t i = 0; i < n2; ++i) out[k++] = second[i] == u'|' ? 0 : second[i];
  out[k++] = 0;
  out[k] = 0;
  return true;
}

// Out of memory while matching: the folder counts as not excluded (it is scanned), and the
// failure is traced; nothing leaves the function.
bool IsExceptionFolder(ExceptionList* list, LPCWSTR folder) try {
  if (!list) return false;
  ExceptionListLock lock(list);
  if (!CheckExceptionListCheckSum(list)) {
    DebugTrace(5, u"[DORoDAZido - IsExceptionFolder]. !CheckExceptionListCheckSum -- Need initiate");
    InitExceptionList(list);
  }
  if (!folder || wcslen(folder) <= 1) return false;
  const bool useDefault = list->bExceptBuiltInFolder != 0 && Len(list->lpszDefaultFolders) > 1;
  if (Len(list->lpszExceptionFolders) < 2 && !useDefault) return false;

  WCHAR source[kMaxEntry + 2] = {};
  lstrcpynW(source, folder, static_cast<int>(kMaxEntry + 1));
  DebugTrace(9, u"[DORoDAZido - IsExceptionFolder] -- lpszSrcFolder : %s", source);
  const size_t n = wcslen(source);
  if (n < kMaxEntry && source[n - 1] != u'\\') source[n] = u'\\';

  if (useDefault) {
    const std::u16string copy = list->lpszDefaultFolders;
    DebugTrace(9, u"[DORoDAZido - IsExceptionFolder] -- default lpszExceFolders : %s", Cut(copy.c_str()).c_str());
    if (MatchFolderList(copy.c_str(), source)) {
      DebugTrace(9, u"[Orvik] IsExceptionFolder : This folder ( %s ) is exception folder (default folder).", folder);
      return true;
    }
  }
  if (Len(list->lpszExceptionFolders) > 1) {
    const std::u16string copy = list->lpszExceptionFolders;
    DebugTrace(9, u"[DORoDAZido - IsExceptionFolder] -- customized lpszExceFolders : %s", Cut(copy.c_str()).c_str());
    if (MatchFolderList(copy.c_str(), source)) {
      DebugTrace(9, u"[Orvik] IsExceptionFolder : This folder ( %s ) is exception folder (customized folder).", folder);
      return true;
    }
  }
  return false;
} catch (...) {
  DebugTrace(1, u"[DORoDAZido - IsExceptionFolder] not enough memory, the folder is not taken as excluded");
  return false;
}

// Out of memory while matching: the file counts as not excluded (it is scanned).
bool IsExceptionFile(ExceptionList* list, LPCWSTR path) try {
  if (!list || !path) return false;
  ExceptionListLock lock(list);
  if (!CheckExceptionListCheckSum(list)) {
    DebugTrace(5, u"[DORoDAZido - IsExceptionFile]. !CheckExceptionListCheckSum -- Need initiate");
    InitExceptionList(list);
  }
  const std::u16string p = path;
  const size_t slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  const std::u16string base = p.substr(slash + 1);
  const size_t dot = p.rfind(u'.');
  const bool noExtension = dot == std::u16string::npos || dot < slash || dot + 1 == p.size();

  if (Len(list->lpszExceptionExtension) > 0) {
    const std::u16string copy = list->lpszExceptionExtension;
    bool match = false;
    if (noExtension) {
      match = copy.find(u"\"\"") != std::u16string::npos;
    } else {
      std::u16string ext = p.substr(dot + 1);
      for (auto& c : ext) c = ToUpperW(c);
      for (const auto& entry : Split(copy, u".,;", u".,; "))
        if (MatchExtension(entry, ext)) {
          match = true;
          break;
        }
    }
    if (match) {
      DebugTrace(9, u"IsExceptionFile : This file ( %s ) with exception extension.", path);
      return true;
    }
  }

  if (Len(list->lpszExceptionFiles) > 0) {
    const std::u16string copy = list->lpszExceptionFiles;
    for (const auto& entry : Split(copy, u"|", u"|")) {
      if (entry.size() > 1 && entry[1] == u':') {
        if (_wcsicmp(entry.c_str(), path) == 0) {
          DebugTrace(9, u"IsExceptionFile : This file ( %s ) with exception full name.", path);
          return true;
        }
      } else if (_wcsicmp(entry.c_str(), base.c_str()) == 0) {
        DebugTrace(9, u"IsExceptionFile : This file ( %s ) with exception base name.", path);
        return true;
      }
    }
  }
  return false;
} catch (...) {
  DebugTrace(1, u"[DORoDAZido - IsExceptionFile] not enough memory, the file is not taken as excluded");
  return false;
}

void GetQuolvexProductFolders(ExceptionList* list) {
  if (!list) return;
  ExceptionListLock lock(list);
  FreeText(list->lpszDefaultFolders);

  // The management server's database folder, unless the administrator turned it off.
  bool includeDatabase = true;
  HKEY rt = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &rt) == ERROR_SUCCESS) {
    DWORD value = 0, type = 0, cb = sizeof value;
    if (RegQueryValueExW(rt, u"ExcludeDatabaseFolder", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) ==
            ERROR_SUCCESS &&
        value == 0)
      includeDatabase = false;
    RegCloseKey(rt);
  }
  if (includeDatabase) {
    WCHAR folder[kMaxEntry + 1] = {};
    if (GetServerDatabaseFolder(folder, kMaxEntry + 1)) {
      InsertExceptionFolder(list, folder, 1);
      DebugTrace(9, u"[Orvik] : [ExcludeDatabaseFolder] Include the folder of Vantora database to exception folder");
    } else {
      DebugTrace(9, u"[Orvik] : [ExcludeDatabaseFolder] The Vantora client is not installed on an Vantora server");
    }
  } else {
    DebugTrace(9, u"[Orvik] : [ExcludeDatabaseFolder] Do not include the folder of Vantora database to exception folder");
  }

  for (const auto& row : ProductRows()) {
    WCHAR keyPath[kMaxEntry + 1] = {};
    StringCchPrintfW(keyPath, kMaxEntry + 1, row.format, u"Software\\Quolvex", kProduct[row.product]);
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &h) != ERROR_SUCCESS) continue;
    for (const WCHAR* name : row.values) {
      WCHAR value[kMaxEntry + 2] = {};  // one spare terminator behind the 522 bytes read
      DWORD type = 0, cb = (kMaxEntry + 1) * sizeof(WCHAR);
      if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(value), &cb) == ERROR_SUCCESS &&
          value[0] != 0)
        InsertExceptionFolder(list, value, 1);
    }
    RegCloseKey(h);
  }
  if (list->lpszDefaultFolders)
    DebugTrace(9, u"[Orvik] : Get quolvex product's folders = %s", list->lpszDefaultFolders);
}

bool GetServerDatabaseFolder(LPWSTR out, DWORD capacity) {
  WCHAR keyPath[kMaxEntry + 1] = {};
  StringCchPrintfW(keyPath, kMaxEntry + 1, u"%s\\%s", u"Software\\Quolvex", u"Vantora\\service\\Information");
  HKEY h = nullptr;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &h);
  if (r != ERROR_SUCCESS) {
    DebugTrace(5, u"RegOpenKeyEx %s failed. err = %d", keyPath, r);
    return false;
  }
  // 260 bytes of data, with a terminator of our own behind them.
  WCHAR install[260 / sizeof(WCHAR) + 1] = {};
  DWORD type = 0, cb = 260;
  r = RegQueryValueExW(h, u"Local_Path", nullptr, &type, reinterpret_cast<LPBYTE>(install), &cb);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(r));
    DebugTrace(5, u"RegQueryValueEx \"Local_Path\" failed. err = %d", GetLastError());
    return false;
  }
  DebugTrace(9, u"VNCE Install Path = %s", install);
  WCHAR ini[2 * kMaxEntry] = {}, def[2 * kMaxEntry] = {}, db[kMaxEntry + 1] = {};
  StringCchPrintfW(ini, 2 * kMaxEntry, u"%svtascan.ini", install);
  StringCchPrintfW(def, 2 * kMaxEntry, u"%shttpdb", install);
  GetPrivateProfileStringW(u"INI_DBFILE_SECTION", u"DB_PATH", def, db, kMaxEntry + 1, ini);
  DebugTrace(9, u"HTTPDB Path = %s", db);
  if (out && capacity) lstrcpynW(out, db, static_cast<int>(capacity));
  return true;
}

bool PushExceptionListToEngine(ExceptionList* list) {
  if (!list) return false;
  // The engine forms are built under the record's lock; the driver requests go out after it
  // is released, so no matching waits for the driver.
  std::vector<WCHAR> files, folders;
  std::u16string extensions;
  bool filesOk = false, foldersOk = false;
  {
    ExceptionListLock lock(list);
    const size_t nFiles = Len(list->lpszExceptionFiles);
    const bool withDefault = list->bExceptBuiltInFolder != 0 && Len(list->lpszDefaultFolders) > 1;
    const size_t nFolders = Len(list->lpszExceptionFolders) + (withDefault ? Len(list->lpszDefaultFolders) : 0);
    // One more than the lists and their closing NULs: room for the separator between the
    // customized and the default folders.
    const size_t chars = 3 + (nFiles > nFolders ? nFiles : nFolders);
    try {
      files.assign(chars, 0);
      folders.assign(chars, 0);
      extensions = list->lpszExceptionExtension ? list->lpszExceptionExtension : u"";
    } catch (...) {
      DebugTrace(0, u">> Fail to allocate temp memory for exception list.");
      return false;
    }
    filesOk = FormatEngineString(list->lpszExceptionFiles, files.data(), chars, nullptr);
    foldersOk = FormatEngineString(list->lpszExceptionFolders, folders.data(), chars,
                                   withDefault ? list->lpszDefaultFolders : nullptr);
  }
  bool ok = true;
  if (filesOk) {
    ok = IOT_SetExceptionFileList(files.data()) && ok;
  } else {
    DebugTrace(0, u">> FormatEngineString(ExceptionFiles) return FALSE.");
    ok = false;
  }
  if (foldersOk) {
    ok = IOT_SetExceptionFolderList(folders.data()) && ok;
  } else {
    DebugTrace(0, u">> FormatEngineString(ExceptionFolders) return FALSE.");
    ok = false;
  }
  ok = IOT_SetExceptionExtension(extensions.c_str()) && ok;
  return ok;
}
