// The connection log: the client's daily text log of notable events ("ConnLog\Conn_YYYYMMDD.log"
// beside the executable), one entry per event with the management server's and this
// computer's data, shared with the product's other processes through a named mutex.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "win32/windows.h"

inline constexpr size_t kConnLogTextChars = 260;
// The mutex name for an empty log name (without the "Global\" of Windows 2000 and later).
inline constexpr const WCHAR* kConnLogMutexName = u"AFX_CONNLOG_H__F0737CFE_693C_4098_842D_96A21E12C688__INCLUDED_WX";
inline constexpr const WCHAR* kConnLogSwitchValue = u"EnableClientEventLog";
inline constexpr const WCHAR* kConnLogUnresolved = u"Can not resolve!!";
// The last connection status before anything was written.
inline constexpr LONG kConnStatusNone = -999;
// The longest the host look-ups of an entry (the server's and this computer's, run side by
// side) may hold it up; then the address is given as unresolved (the server's) or empty (this
// computer's). Entries are made while the service starts and stops: with the mutex wait below
// this stays inside the 3 s between two of its status reports.
inline constexpr DWORD kConnLogResolveMs = 1500;
// The longest an entry waits for the log's mutex. Writers hold it only to write an entry (the
// look-ups come before), so another process that keeps it longer costs that entry, never the
// caller's thread.
inline constexpr DWORD kConnLogMutexWaitMs = 1000;

// The last connection status written by any ConnLog of the process.
extern std::atomic<LONG> g_nConnLastStatus;

// The blocking look-up of a host's IPv4 addresses (network byte order); false when it fails.
// Runs on a thread of its own, with Windows Sockets started. Replaceable for tests.
using ConnLogHostLookup = bool (*)(const char* name, std::vector<DWORD>* addresses);
void SetConnLogHostLookup(ConnLogHostLookup lookup);  // null: the resolver

namespace conn_log_detail {
struct Lookup;  // one host look-up on a thread of its own

// The wide stream's buffer: text collected until a flush, then written to the day's file in the
// ANSI code page (text mode, so each LF becomes CR LF on disk).
class FileBuf : public std::basic_streambuf<WCHAR> {
 public:
  ~FileBuf() override;
  bool Open(LPCWSTR path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const WCHAR* s, std::streamsize n) override;
  int sync() override;

 private:
  FILE* file_ = nullptr;
  std::u16string pending_;
};
}  // namespace conn_log_detail

class ConnLog : public std::basic_ostream<WCHAR> {
 public:
  // name chooses the mutex (empty: the product's shared one); Init runs at once.
  explicit ConnLog(const std::u16string& name = std::u16string());
  ~ConnLog() override;
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;

  // 0 when the log is ready, else the system error code that made it fail (its mutex could not
  // be created or opened): every entry then fails with that code.
  DWORD Error() const { return m_dwError; }

  BOOL Init();
  // status 1 online, 0 offline. TRUE when the entry went to the file; FALSE with the last
  // error set when the log failed (Error()) or the entry was skipped or not written.
  BOOL WriteEntry(LONG status, BOOL force, LPCWSTR action, LPCWSTR result);
  // WriteEntry(1, 1, action, result) when the key is open and both texts are given.
  void LogAction(LPCWSTR action, LPCWSTR result);

  virtual std::u16string GetClientName();
  virtual std::u16string GetClientIP();
  virtual std::u16string GetLocalServerPort();
  virtual std::u16string GetClientGUID();
  virtual std::u16string GetServerName();
  virtual std::u16string GetServerIP();
  virtual std::u16string GetServerPort();
  virtual std::u16string FormatEntry(LPCWSTR action, LPCWSTR result);
  virtual std::u16string GetLogFolder();
  virtual std::u16string GetDateString();
  virtual void OpenRegKey();

  // The path of the file entries go to now.
  std::u16string FilePath() const;

 protected:
  HANDLE m_hMutex = nullptr;
  std::u16string m_strName;
  WCHAR m_szDate[kConnLogTextChars] = {};
  WCHAR m_szFolder[kConnLogTextChars] = {};
  HKEY m_hKey = nullptr;

 private:
  std::u16string KeyString(LPCWSTR value);
  std::u16string KeyDword(LPCWSTR value);
  bool OpenFile();
  // How long a look-up may still be waited for: what is left of the entry's bound while an
  // entry is formatted, else the whole bound.
  DWORD LookupWait() const;

  // While FormatEntry runs: the look-up of this computer's addresses, started first so that it
  // runs beside the server's, and the end of the entry's bound.
  std::shared_ptr<conn_log_detail::Lookup> clientLookup_;
  ULONGLONG lookupDeadline_ = 0;

  conn_log_detail::FileBuf buf_;
  DWORD m_dwError = 0;
};
