// The file, folder and extension exception lists: one ExceptionList record per scan type
// (real time, Scan Now, scheduled), how each is read from its scan type's registry key, matched
// by the on-demand walker and turned into the engine's multi-string form. The real-time record
// lives here; the two on-demand records are embedded in their scans' settings records.
#pragma once

#include <cstddef>

#include "win32/windows.h"

struct ExceptionList {
  LPWSTR lpszExceptionFiles;      // "|"-separated; "X:..." entries are full paths, others base names
  LPWSTR lpszExceptionFolders;    // the administrator's folders, "|"-separated
  LPWSTR lpszExceptionExtension;  // ".,;"-separated (blanks too after the first entry)
  LPWSTR lpszDefaultFolders;      // found by the service, newest first, each entry ends in "|"
  DWORD bExceptBuiltInFolder;     // non-zero: the default folders are excluded too (default 1)
  DWORD dwCheckSum;               // consistency stamp over the buffers of the first three fields
};

// The real-time record (static storage, zero until InitExceptionList) and its pointer.
extern ExceptionList g_RealTimeExceptionList;
extern ExceptionList* g_pRealTimeExceptionList;

// Every operation below holds the record's lock while it reads or replaces the record's
// buffers, so a refresh never releases a list another thread is matching against or pushing.
// A caller that reads the record's fields itself (outside these operations) holds this lock
// for as long as it uses them. The lock is recursive and needs no initialisation; it is
// chosen by the record's address, so it works for records embedded anywhere.
class ExceptionListLock {
 public:
  explicit ExceptionListLock(const ExceptionList* list);
  ~ExceptionListLock();
  ExceptionListLock(const ExceptionListLock&) = delete;
  ExceptionListLock& operator=(const ExceptionListLock&) = delete;

 private:
  void* mutex_;
};

void InitExceptionList(ExceptionList* list);
void DeinitExceptionList(ExceptionList* list);
bool CheckExceptionListCheckSum(const ExceptionList* list);
void SetExceptionListCheckSum(ExceptionList* list);
void InsertExceptionFolder(ExceptionList* list, LPCWSTR folder, int toDefault);
void GetExceptionListFromReg(HKEY key, ExceptionList* list);
// first and second are "|"-separated lists (either may be null); out receives their entries
// as NUL-terminated strings ended by an empty one. outChars is out's capacity in characters.
bool FormatEngineString(LPCWSTR first, LPWSTR out, size_t outChars, LPCWSTR second);
bool IsExceptionFolder(ExceptionList* list, LPCWSTR folder);
bool IsExceptionFile(ExceptionList* list, LPCWSTR path);
void GetQuolvexProductFolders(ExceptionList* list);
// capacity: out's size in characters, terminator included (the result is cut to fit).
bool GetServerDatabaseFolder(LPWSTR out, DWORD capacity);

// Hands the record's file, folder (customized, then default when bExceptBuiltInFolder is set)
// and extension lists to the engine through IOT_SetExceptionFileList,
// IOT_SetExceptionFolderList and IOT_SetExceptionExtension; the engine forms are taken under
// the record's lock, the requests are sent after it is released. The
// real-time appliers call it when exclusions are enabled. False when the work buffer could not
// be allocated or a driver operation failed (every operation is still attempted).
bool PushExceptionListToEngine(ExceptionList* list);
