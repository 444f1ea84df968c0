// Small shared helpers of the service: paths beside the executable, DWORD and string values
// under the product key, folders, ANSI conversion, OS tests, named objects open to every
// session, the active session, console and monitor windows, UNC mapping, file versions and
// the newest pattern file.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "win32/windows.h"

// HKEY_LOCAL_MACHINE keys of the product. A subkey argument of the registry helpers is
// appended to kProductKey with one backslash; a null subkey means kRealTimeKey.
#define ORVIK_PRODUCT_KEY u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion"
inline constexpr const WCHAR* kProductKey = ORVIK_PRODUCT_KEY;
inline constexpr const WCHAR* kRealTimeKey = ORVIK_PRODUCT_KEY u"\\Real Time Scan Configuration";

// ---- Registry ---------------------------------------------------------------------------
// The DWORD value, or 0 when the key or value is missing or unreadable.
DWORD ReadRegDword(LPCWSTR subKey, LPCWSTR valueName);
// openOnly non-zero: the key must exist; zero: it is created. Returns the open/create error,
// else 0.
LONG WriteRegDword(LPCWSTR subKey, LPCWSTR valueName, DWORD value, BOOL openOnly);
// create == 1: the key is created when missing; any other value: it must exist. Writes a
// REG_SZ with its terminator. Returns the write's error, 0 when the key cannot be opened.
LONG WriteRegString(LPCWSTR subKey, LPCWSTR valueName, LPCWSTR text, int create);
// Raw data of a value (at most 260 bytes) under the full HKLM key path (null: the real-time
// key), copied into dest: exactly the bytes returned. False, dest untouched, when the value
// is missing, larger than 260 bytes or larger than cbDest.
BOOL ReadRegValue(LPCWSTR keyPath, LPCWSTR valueName, LPVOID dest, DWORD cbDest);
template <class T, size_t N>
inline BOOL ReadRegValue(LPCWSTR keyPath, LPCWSTR valueName, T (&dest)[N]) {
  return ReadRegValue(keyPath, valueName, dest, static_cast<DWORD>(sizeof dest));
}

// ---- Paths and files --------------------------------------------------------------------
// Remembers the module whose folder is the program folder (null: the executable).
void SetProgramModule(HMODULE module);
// The executable's folder with its trailing backslash (buffer of cch characters, MAX_PATH).
BOOL GetProgramFolder(LPWSTR buffer, size_t cch = MAX_PATH);
// Splits at the last backslash: folder (with the backslash) and file name. The file output
// first receives the whole path. False for a null path or one without a backslash (folder
// untouched). Either output may be null; the folder output may be the path itself. Outputs
// are cut to their sizes.
BOOL SplitPath(LPCWSTR path, LPWSTR folder, LPWSTR file, size_t cchFolder = MAX_PATH,
               size_t cchFile = MAX_PATH);
// True when the path is an existing directory; otherwise, with create, CreateDirectoryW's
// result (the parent is not created).
BOOL EnsureFolder(LPCWSTR path, BOOL create);
// The file's version text: numeric form "%ld.%03ld-%ld" from the fixed information (with
// major/minor outputs), else the "FileVersion" string. Returns text (a per-thread static
// buffer of MAX_PATH characters when text is null), unchanged when the file has no version.
LPWSTR qxntGetFileVersion(LPCWSTR filePath, BOOL numeric, LPWSTR text, DWORD* major,
                          DWORD* minor, size_t cchText = MAX_PATH);
// Number of the newest valid virus pattern in the folder; -1 when there is none or the
// inventory fails (traced).
int GetPatternFileNumber(LPCWSTR folder);
// Path of the newest valid pattern of the base name (null: virus pattern) in the program
// folder; returns its number, -1 when none is found.
int GetPatternFilePath(LPWSTR pathOut, LPCSTR baseName, size_t cch = MAX_PATH);
// Maps a UNC path of a share on this computer to its local folder. The tag only goes into
// the trace.
BOOL GetLocalFolder(int tag, LPCWSTR uncPath, LPWSTR localPath, size_t cch = MAX_PATH);
// The local path of a share (NetShareGetInfo level 2); empty output on failure.
BOOL GetShareLocalPath(LPCWSTR server, LPCWSTR share, LPWSTR localPath, size_t cch = MAX_PATH);
// True when the drive (root such as "A:\", at most 15 characters) holds a medium.
BOOL IsDriveReady(LPCWSTR driveRoot);

// An export of a loaded module as the function type the caller knows it by (null when absent).
template <class Fn>
inline Fn GetProcAs(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// A product DLL of the program folder, loaded on its first use and kept for the life of the
// process; Entry gives one of its exports (null when the DLL or the export is missing).
class ProgramLibrary {
 public:
  explicit ProgramLibrary(const WCHAR* fileName) : fileName_(fileName) {}
  ProgramLibrary(const ProgramLibrary&) = delete;
  ProgramLibrary& operator=(const ProgramLibrary&) = delete;
  template <class Fn>
  Fn Entry(const char* name) {
    std::call_once(once_, [this] { module_ = Load(); });
    return module_ ? GetProcAs<Fn>(module_, name) : nullptr;
  }

 private:
  HMODULE Load() const;
  const WCHAR* fileName_;
  std::once_flag once_;
  HMODULE module_ = nullptr;
};

// ---- Characters (ANSI code page) --------------------------------------------------------
// Both convert into a caller buffer of the given size, cut to fit (never splitting a
// double-byte character) and always terminated. Return the buffer.
LPSTR WideToAnsi(LPCWSTR wide, LPSTR narrow, size_t cbNarrow);
LPWSTR AnsiToWide(LPCSTR narrow, LPWSTR wide, size_t cchWide);
template <size_t N>
inline LPSTR WideToAnsi(LPCWSTR wide, char (&narrow)[N]) {
  return WideToAnsi(wide, narrow, N);
}
template <size_t N>
inline LPWSTR AnsiToWide(LPCSTR narrow, WCHAR (&wide)[N]) {
  return AnsiToWide(narrow, wide, N);
}
// Whole-string conversions; unmappable characters become "?". 0, or -1 when memory runs out
// (target unchanged).
int WStringToString(const std::u16string& wide, std::string& narrow);
int StringToWString(const std::string& narrow, std::u16string& wide);

// ---- OS and windows ---------------------------------------------------------------------
BOOL IsWinNT();
BOOL IsWin2000OrLater();
BOOL IsWinXPOrLater();
BOOL IsServerProduct();
HWND GetConsoleWindowHandle();
HWND FindMonitorWindow();

// ---- Named objects and sessions ---------------------------------------------------------
// Created or opened, inheritable, with a null DACL so that every user and session can open it.
HANDLE CreateGlobalEvent(LPCWSTR name, BOOL manualReset, BOOL initialState);
HANDLE CreateGlobalSemaphore(LPCWSTR name, LONG initialCount, LONG maximumCount);
// Id of the first active terminal-services session. True also when none is active (output
// untouched then).
BOOL GetActiveSessionId(DWORD* sessionId);
