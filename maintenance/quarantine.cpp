// Quarantine encryption: the pass over the quarantine folder and the encryption of one file.
//
// The filter driver writes the encrypted form into a temporary file beside the original (with
// the original's owner, group, mode, times and extended attributes); the temporary file then
// takes the original's name by one rename. A copy back over the original would truncate it
// first, so a crash or a full disk in the middle would leave a half-written file, or none,
// under the name; the rename leaves the original or the encrypted file, whole. What an
// interrupted encryption leaves behind (a temporary file) is deleted by the next pass.
#include "maintenance/quarantine.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "driver/iot.h"
#include "platform/helpers.h"
#include "service/realtime.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

// Set (auto-reset) when a detection moved a file into quarantine. Made once and kept for the
// life of the process, so that a detection never signals a closed handle.
std::atomic<HANDLE> g_hQuarantineArrival{nullptr};

// The files detections moved since the worker last looked; a move whose new name is not known,
// or more moves than the list holds, ask for a whole pass instead.
struct Arrivals {
  std::mutex lock;
  std::vector<std::u16string> paths;
  bool wholePass = false;
};
Arrivals& TheArrivals() {
  static Arrivals a;
  return a;
}
constexpr size_t kMaxArrivals = 4096;

HANDLE ArrivalEvent() {
  HANDLE h = g_hQuarantineArrival.load();
  if (h) return h;
  HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!made) return nullptr;
  HANDLE expected = nullptr;
  if (!g_hQuarantineArrival.compare_exchange_strong(expected, made)) {
    CloseHandle(made);
    return expected;
  }
  return made;
}

const WCHAR* OrNull(LPCWSTR s) { return s ? s : u"(null)"; }

WCHAR LowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; }

bool EqualNoCase(const WCHAR* a, const WCHAR* b) {
  for (; *a && *b; ++a, ++b)
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  return *a == *b;
}

// Case-insensitive prefix test; *rest points behind the prefix.
bool StartsNoCase(const WCHAR* s, const WCHAR* prefix, const WCHAR** rest) {
  for (; *prefix; ++s, ++prefix)
    if (!*s || LowerAscii(*s) != LowerAscii(*prefix)) return false;
  *rest = s;
  return true;
}

bool IsDigit(WCHAR c) { return c >= u'0' && c <= u'9'; }

// Deletes a file even when it is read-only (a temporary file carries the mode of the file it
// was made from).
BOOL DeleteEvenReadOnly(LPCWSTR path) {
  const DWORD attrs = GetFileAttributesW(path);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(path, attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileW(path);
}

// Temporary files of encryptions under way, kept in the registry (one value each: the path as
// the name, the process id as the data) so that the temporary file of an encryption a crash
// cut short is found again wherever it lies, in the quarantine folder or beside a file
// encrypted in place, and deleted by the next pass of another process.
constexpr const WCHAR* kPendingKey = ORVIK_PRODUCT_KEY u"\\QxEncryptTemp";

void RecordPending(const WCHAR* temp) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  const DWORD pid = GetCurrentProcessId();
  RegSetValueExW(key, temp, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
  RegCloseKey(key);
}

void ForgetPending(const WCHAR* temp) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, temp);
  RegCloseKey(key);
}

const WCHAR* BareName(const WCHAR* path) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p; ++p)
    if (*p == u'\\') name = p + 1;
  return name;
}

// "QxEncryptTemp.NNN.qctmpP": what the driver was writing when it was stopped.
bool IsPartialName(const WCHAR* name) {
  for (const WCHAR* p = name; *p; ++p) {
    const WCHAR* rest = nullptr;
    if (StartsNoCase(p, u".qctmp", &rest)) return true;
  }
  return false;
}

// Deletes a left-over temporary file and the driver's partial files beside it
// ("<temporary name>.qctmp<pid>").
void DeleteLeftover(const std::u16string& temp) {
  if (GetFileAttributesW(temp.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (DeleteEvenReadOnly(temp.c_str()))
      DebugTrace(1, u"[ProcessVirus] Delete the temporary file %s.", temp.c_str());
    else
      DebugTrace(1, u"[ProcessVirus] Fail to delete the temporary file %s,error = %d", temp.c_str(), GetLastError());
  }
  const size_t slash = temp.rfind(u'\\');
  if (slash == std::u16string::npos) return;
  const std::u16string folder = temp.substr(0, slash);
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW((temp + u".qctmp*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || !IsQxEncryptLeftover(fd.cFileName)) continue;
    const std::u16string partial = folder + u"\\" + fd.cFileName;
    if (DeleteEvenReadOnly(partial.c_str()))
      DebugTrace(1, u"[ProcessVirus] Delete the temporary file %s.", partial.c_str());
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

// The temporary files recorded by processes that are gone (a crash cut their encryption short).
void DeleteRecordedLeftovers() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  std::vector<std::u16string> gone;
  for (DWORD i = 0;; ++i) {
    WCHAR name[MAX_PATH * 4];
    DWORD cch = MAX_PATH * 4, pid = 0, size = sizeof pid, type = 0;
    const LONG r = RegEnumValueW(key, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&pid), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) continue;
    if (type == REG_DWORD && pid == GetCurrentProcessId()) continue;  // under way in this process
    try {
      gone.emplace_back(name, cch);
    } catch (...) {
      break;
    }
  }
  for (const std::u16string& temp : gone) {
    // Only the temporary names of this worker are ever deleted, whatever the registry says.
    if (IsQxEncryptLeftover(BareName(temp.c_str()))) DeleteLeftover(temp);
    RegDeleteValueW(key, temp.c_str());
  }
  RegCloseKey(key);
}

// Under the quarantine mutex: a whole pass over the quarantine folder (whole), else the
// encryption of the files detections moved since the last look.
void QuarantinePass(HANDLE mutex, bool whole) {
  std::vector<std::u16string> moved;
  {
    Arrivals& a = TheArrivals();
    std::lock_guard<std::mutex> l(a.lock);
    moved.swap(a.paths);
    whole = whole || a.wholePass;
    a.wholePass = false;
  }
  const DWORD w = WaitForSingleObject(mutex, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return;
  // An abandoned mutex: a process died holding it, maybe in the middle of an encryption. The
  // pass is what repairs that (it deletes the temporary files left behind), so it runs.
  if (w == WAIT_ABANDONED) DebugTrace(1, u"[EncryptSuspectThread] The mutex was abandoned by its owner.");
  if (g_bRealTimeEnding.load()) {
    DebugTrace(1, u"[EncryptSuspectThread] Kernel driver unload.");
    // Kept for the look after the drivers are back.
    Arrivals& a = TheArrivals();
    std::lock_guard<std::mutex> l(a.lock);
    try {
      a.paths.insert(a.paths.begin(), moved.begin(), moved.end());
    } catch (...) {
      a.wholePass = true;
    }
    a.wholePass = a.wholePass || whole;
  } else if (whole) {
    WCHAR program[MAX_PATH] = {};
    GetProgramFolder(program, MAX_PATH);
    WCHAR folder[MAX_PATH] = {};
    StringCchPrintfW(folder, MAX_PATH, u"%ssuspect", program);
    DeleteRecordedLeftovers();
    ProcessVirus(folder, 1);
  } else {
    for (const std::u16string& path : moved) {
      if (g_bRealTimeEnding.load()) break;
      QxEncrypt(path.c_str());
    }
  }
  ReleaseMutex(mutex);
}

}  // namespace

bool IsQxEncryptLeftover(LPCWSTR name) {
  if (!name) return false;
  const WCHAR* p = nullptr;
  if (!StartsNoCase(name, kQxEncryptTempBase, &p) || *p != u'.') return false;
  ++p;
  if (!IsDigit(p[0]) || !IsDigit(p[1]) || !IsDigit(p[2])) return false;
  p += 3;
  if (!*p) return true;
  const WCHAR* digits = nullptr;
  if (!StartsNoCase(p, u".qctmp", &digits) || !*digits) return false;
  for (; *digits; ++digits)
    if (!IsDigit(*digits)) return false;
  return true;
}

void QxNotifyQuarantined(LPCWSTR movedTo) {
  HANDLE h = g_hQuarantineArrival.load();
  if (!h) return;  // no worker: the next start's pass encrypts it
  {
    Arrivals& a = TheArrivals();
    std::lock_guard<std::mutex> l(a.lock);
    try {
      if (!movedTo || !*movedTo || a.paths.size() >= kMaxArrivals)
        a.wholePass = true;
      else
        a.paths.emplace_back(movedTo);
    } catch (...) {
      a.wholePass = true;
    }
  }
  SetEvent(h);
}

DWORD WINAPI EncryptSuspectThread(LPVOID) {
  DebugTrace(1, u"[EncryptSuspectThread] ==> EncryptSuspectThread");
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) {
    DebugTrace(1, u"EncryptSuspectThread] InitializeSecurityDescriptor failed,error = %d", GetLastError());
  } else if (!SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE)) {
    DebugTrace(1, u"EncryptSuspectThread] SetSecurityDescriptorDacl failed,error = %d", GetLastError());
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
    HANDLE mutex = CreateMutexW(&sa, FALSE, IsWinXPOrLater() ? kSuspectMutexName : kSuspectMutexNameNT4);
    if (!mutex) {
      DebugTrace(1, u"[EncryptSuspectThread] CreateMutex failed,error = %d", GetLastError());
    } else {
      // The event exists before the first pass, so a file moved in after the pass has listed
      // the folder is seen by the next one.
      HANDLE arrival = ArrivalEvent();
      for (bool whole = true;; whole = false) {
        QuarantinePass(mutex, whole);
        HANDLE done = hServDoneEvent.load();
        if (!done || !arrival) break;
        HANDLE waits[2] = {done, arrival};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
      }
      CloseHandle(mutex);
    }
  }
  DebugTrace(1, u"[EncryptSuspectThread] <== EncryptSuspectThread");
  return 0;
}

void ProcessVirus(LPCWSTR folder, int encrypt) {
  DebugTrace(1, u"[ProcessVirus] ==> ProcessVirus(%s,%d)", OrNull(folder), encrypt);
  FileListNode* list = GetFileList(folder);
  // The driver's partial files go first (what the registry did not name: its record could not
  // be written). A whole "QxEncryptTemp.NNN" the registry does not name is taken for a file of
  // the folder: a quarantined file may have that name, and it is not lost.
  for (FileListNode* n = list; n; n = n->pNext) {
    if (g_bRealTimeEnding.load()) break;
    if (!IsQxEncryptLeftover(BareName(n->pszPath)) || !IsPartialName(BareName(n->pszPath))) continue;
    if (DeleteEvenReadOnly(n->pszPath))
      DebugTrace(1, u"[ProcessVirus] Delete the temporary file %s.", n->pszPath);
    else
      DebugTrace(1, u"[ProcessVirus] Fail to delete the temporary file %s,error = %d", n->pszPath, GetLastError());
    n->pszPath[0] = 0;  // done with
  }
  for (FileListNode* n = list; n; n = n->pNext) {
    if (g_bRealTimeEnding.load()) break;
    if (!n->pszPath[0]) continue;
    if (encrypt) QxEncrypt(n->pszPath);
  }
  ReleaseFileList(list);
  DebugTrace(1, u"[ProcessVirus] <== ProcessVirus(%s,%d)", OrNull(folder), encrypt);
}

FileListNode* GetFileList(LPCWSTR folder) {
  DebugTrace(1, u"[GetFileList] ==> GetFileList(%s)", OrNull(folder));
  if (!folder) {
    DebugTrace(1, u"[GetFileList] <== GetFileList(%s)", OrNull(folder));
    return nullptr;
  }
  FileListNode* list = nullptr;
  WCHAR pattern[MAX_PATH + 4] = {};
  StringCchPrintfW(pattern, MAX_PATH + 4, u"%s\\*", folder);
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (EqualNoCase(fd.cFileName, u".") || EqualNoCase(fd.cFileName, u"..")) continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      WCHAR path[MAX_PATH] = {};
      // A name that does not fit whole would name another file: it is left out.
      if (StringCchPrintfW(path, MAX_PATH, u"%s\\%s", folder, fd.cFileName) != S_OK) continue;
      FileListNode* node = new (std::nothrow) FileListNode{nullptr, nullptr};
      const size_t n = std::char_traits<WCHAR>::length(path) + 1;
      WCHAR* copy = node ? new (std::nothrow) WCHAR[n] : nullptr;
      if (!node || !copy) {
        delete node;
        DebugTrace(1, u"[GetFileList] Fail to allocate memory.");
        continue;
      }
      std::char_traits<WCHAR>::copy(copy, path, n);
      node->pszPath = copy;
      node->pNext = list;
      list = node;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  DebugTrace(1, u"[GetFileList] <== GetFileList(%s)", folder);
  return list;
}

void ReleaseFileList(FileListNode* list) {
  DebugTrace(1, u"[ReleaseFileList] ==> ReleaseFileList");
  while (list) {
    FileListNode* next = list->pNext;
    delete[] list->pszPath;
    delete list;
    list = next;
  }
  DebugTrace(1, u"[ReleaseFileList] <== ReleaseFileList");
}

int PrepareTempFileName(LPCWSTR folder, LPWSTR out, size_t cch) {
  DebugTrace(1, u"[PrepareTempFileName] ==> PrepareTempFileName(%s)", OrNull(folder));
  if (!folder || !out || !cch) {
    DebugTrace(1, u"[PrepareTempFileName] <== PrepareTempFileName(%s)", OrNull(folder));
    return 0;
  }
  out[0] = 0;
  std::u16string name(std::char_traits<WCHAR>::length(folder) + 32, u'\0');
  for (int i = 0; i < kQxEncryptTempNames; ++i) {
    StringCchPrintfW(name.data(), name.size(), u"%s\\%s.%03d", folder, kQxEncryptTempBase, i);
    if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) continue;  // there, but not readable
    // A name that does not fit would be another file's: no name then.
    if (StringCchCopyW(out, cch, name.c_str()) != S_OK) out[0] = 0;
    break;
  }
  DebugTrace(1, u"[PrepareTempFileName] <== PrepareTempFileName(%s)", out);
  return 1;
}

bool QxIsFileEncrypted(LPCWSTR path) {
  DebugTrace(1, u"[QxIsFileEncrypted] ==> QxIsFileEncrypted(%s)", OrNull(path));
  bool encrypted = false;
  if (path) {
    BYTE info[IOT_ENCRYPT_INFO_SIZE] = {};
    encrypted = IOT_IsFileEncrypted(path, info) != FALSE;
  }
  DebugTrace(1, u"[QxIsFileEncrypted] <== QxIsFileEncrypted(%s)", OrNull(path));
  return encrypted;
}

BOOL QxCopyFile(LPCWSTR source, LPCWSTR destination, BOOL failIfExists) {
  DebugTrace(1, u"[QxCopyFile] ==> QxCopyFile");
  BOOL ok = FALSE;
  if (source && destination) {
    for (LPCWSTR name : {source, destination}) {
      const DWORD attrs = GetFileAttributesW(name);
      if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) continue;
      if (!SetFileAttributesW(name, attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        DebugTrace(1, u"[QxCopyFile] SetFileAttributes(%s) error = %d", name, GetLastError());
    }
    ok = CopyFileW(source, destination, failIfExists);
    if (!ok)
      DebugTrace(1, u"[QxCopyFile] CopyFile(%s,%s,%d) error = %d", source, destination, int(failIfExists),
                 GetLastError());
  }
  DebugTrace(1, u"[QxCopyFile] <== QxCopyFile");
  return ok;
}

int QxEncrypt(LPCWSTR path) {
  DebugTrace(1, u"[QxEncrypt] ==> QxEncrypt(%s)", OrNull(path));
  if (!path) return 0;
  auto out = [path](int result) {
    DebugTrace(1, u"[QxEncrypt] <== QxEncrypt(%s)", path);
    return result;
  };
  if (QxIsFileEncrypted(path)) {
    DebugTrace(1, u"[QxEncrypt] %s is already encrypted.", path);
    return out(1);
  }
  // The folder is the whole folder of the file, however long: a folder cut to a fixed length
  // would put the temporary file into another folder, maybe on another volume.
  const std::u16string whole(path);
  const size_t slash = whole.rfind(u'\\');
  if (slash == std::u16string::npos || slash == 0) return out(0);
  const std::u16string folder = whole.substr(0, slash);
  // One encryption at a time in this process (the worker and the detection handlers): two in
  // one folder would otherwise take the same free temporary name.
  static std::mutex encrypting;
  std::lock_guard<std::mutex> one(encrypting);
  std::u16string temp(folder.size() + 32, u'\0');
  if (!PrepareTempFileName(folder.c_str(), temp.data(), temp.size()) || !temp[0])
    return out(0);
  RecordPending(temp.c_str());
  struct Forget {
    const WCHAR* temp;
    ~Forget() { ForgetPending(temp); }
  } forget{temp.c_str()};
  if (!IOT_EncryptFile(path, temp.c_str())) {
    DebugTrace(1, u"[QxEncrypt] Fail to encrypt %s ==> %s", path, temp.c_str());
    return out(0);
  }
  // The encrypted form takes the name in one step. A read-only original is not replaced by a
  // rename; its attribute goes first (the encrypted file has the original's mode again).
  const DWORD attrs = GetFileAttributesW(path);
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
  if (readOnly) SetFileAttributesW(path, attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (MoveFileExW(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DebugTrace(1, u"[QxEncrypt] Encrypt %s success.", path);
    return out(1);
  }
  const DWORD e = GetLastError();
  DebugTrace(1, u"[QxEncrypt] Fail to replace %s with %s,error = %d", path, temp.c_str(), e);
  if (readOnly) SetFileAttributesW(path, attrs);
  if (!DeleteEvenReadOnly(temp.c_str()))
    DebugTrace(1, u"[QxEncrypt] Fail to delete %s,error = %d", temp.c_str(), GetLastError());
  return out(0);
}
