// Quarantine encryption: the worker that turns every file of the quarantine folder into the
// filter's encrypted form, and the encryption of one infected file where it lies.
#pragma once

#include "win32/windows.h"

// One file of a folder listing (GetFileList): a heap copy of its full path.
struct FileListNode {
  FileListNode* pNext;
  LPWSTR pszPath;
};

// The system-wide mutex of a quarantine pass: "Global\VNCE_SUSPECT_MUTEX" on Windows XP and
// later, "VNCE_SUSPECT_MUTEX" before. Other processes (the quarantine tool) take it too.
inline constexpr const WCHAR* kSuspectMutexName = u"Global\\VNCE_SUSPECT_MUTEX";
inline constexpr const WCHAR* kSuspectMutexNameNT4 = u"VNCE_SUSPECT_MUTEX";
// Base name of the temporary files, folder + "\" + base + "." + 000..999.
inline constexpr const WCHAR* kQxEncryptTempBase = u"QxEncryptTemp";
inline constexpr int kQxEncryptTempNames = 1000;

// The worker: one pass over the quarantine folder at start; then, until hServDoneEvent, the
// encryption of each file a detection moves into quarantine (QxNotifyQuarantined).
DWORD WINAPI EncryptSuspectThread(LPVOID unused);
// Tells the worker that a detection has just moved a file into quarantine, under the name
// movedTo (null or empty when it is not known: the worker then makes a whole pass). Never
// blocks.
void QxNotifyQuarantined(LPCWSTR movedTo);
// One pass over the folder under the caller's mutex: the driver's partial files an interrupted
// encryption left are deleted, then (encrypt non-zero) every other file is encrypted. (The
// temporary files of interrupted encryptions, wherever they lie, are deleted by the worker's
// pass from their registry records before.)
void ProcessVirus(LPCWSTR folder, int encrypt);
FileListNode* GetFileList(LPCWSTR folder);
void ReleaseFileList(FileListNode* list);
// The first free temporary name of the folder into out (cch characters); 1, or 0 when folder
// or out is missing. With all 1000 names taken, out stays empty.
int PrepareTempFileName(LPCWSTR folder, LPWSTR out, size_t cch);
bool QxIsFileEncrypted(LPCWSTR path);
BOOL QxCopyFile(LPCWSTR source, LPCWSTR destination, BOOL failIfExists);
// 1 when the file is (now) encrypted under its own name, 0 otherwise. At every moment the name
// holds either the original or its complete encrypted form.
int QxEncrypt(LPCWSTR path);
// True for the names the encryption leaves behind when it is interrupted: "QxEncryptTemp.NNN"
// and the driver's partial "QxEncryptTemp.NNN.qctmpP" (bare names, any case).
bool IsQxEncryptLeftover(LPCWSTR name);
