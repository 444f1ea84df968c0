// The file, folder and extension exception lists: one ExceptionList record per scan type
// (real time, Scan Now, scheduled), how each is read from its scan type's registry key, matched
// by the on-demand walker and turned into the engine's multi-string form.
#pragma once

#include "win32/windows.h"

struct ExceptionList {
  LPWSTR lpszExceptionFiles;      // "|"-separated; "X:..." entries are full paths, others base names
  LPWSTR lpszExceptionFolders;    // the administrator's folders, "|"-separated
  LPWSTR lpszExceptionExtension;  // ".,;"-separated (blanks too after the first entry)
  LPWSTR lpszDefaultFolders;      // found by the service, newest first, each entry ends in "|"
  DWORD bExceptBuiltInFolder;     // non-zero: the default folders are excluded too (default 1)
  DWORD dwCheckSum;               // consistency stamp over the buffers of the first three fields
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
bool GetServerDatabaseFolder(LPWSTR out, DWORD capacity);
