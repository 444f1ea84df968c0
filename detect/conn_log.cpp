/*
 * Appends entries to the daily connection log, each a block of text on the server, this computer,
 * the action and its result. An entry passes the registry switch and the repeated-status check, is
 * formatted together with its host look-ups, and only then is the named mutex taken, the file
 * changed if the day has, and the text flushed. Look-ups run on separate threads that share a
 * reference-counted job with the waiting caller, so a slow resolver costs a bounded time. The last
 * status is shared by all logs of the process. Init has to provide the mutex and the registry key
 * before an entry can be written.
 */
#include "detect/conn_log.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/helpers.h"
#include "trace/trace.h"

// The start value is neither 0 nor 1, so the first online or offline entry is not taken for a
// repeat.
std::atomic<LONG> g_nConnLastStatus{kConnStatusNone};

namespace {

// Major version in the low byte, minor in the high byte: 1.1.
constexpr WORD kWinsockVersion = 0x101;
constexpr const WCHAR* kNtProductKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
constexpr const WCHAR* kOtherProductKey = u"SOFTWARE\\Quolvex\\VantoraCorp\\CurrentVersion";
// Registry texts longer than this are cut.
constexpr DWORD kKeyTextChars = 1024;

// Windows Sockets for the scope.
struct Winsock {
  // Remembers whether WSAStartup succeeded, because only a successful start may be paired with
  // WSACleanup. Windows counts the starts per process, so overlapping scopes on several threads do
  // not end each other's use.
  bool started;
  Winsock() {
    WSADATA data;
    started = WSAStartup(kWinsockVersion, &data) == 0;
  }
  ~Winsock() {
    if (started) WSACleanup();
  }
};

// The host entry belongs to Windows Sockets and is reused by later calls, so the addresses are
// copied out here. The length check of 4 keeps each memcpy inside its address, and the bytes stay
// in network order.
bool ResolverLookup(const char* name, std::vector<DWORD>* addresses) {
  HOSTENT* host = gethostbyname(name);
  if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list) return false;
  for (char** a = host->h_addr_list; *a; ++a) {
    DWORD address;
    std::memcpy(&address, *a, sizeof address);
    addresses->push_back(address);
  }
  return !addresses->empty();
}

// Atomic because it can be replaced while entries are being made. StartLookup copies it into the
// job, so a change affects only later look-ups.
std::atomic<ConnLogHostLookup> g_lookup{ResolverLookup};

// inet_ntoa returns a buffer that its next call on the thread overwrites, hence the copy. The text
// is plain ASCII, so a cast widens it correctly.
std::u16string DottedAddress(DWORD address) {
  in_addr a;
  a.s_addr = address;
  std::u16string out;
  const char* text = inet_ntoa(a);
  for (const char* p = text; p && *p; ++p) out += static_cast<WCHAR>(*p);
  return out;
}

// The same eight-digit form names the file and is compared in WriteEntry to notice a new day, so
// both uses must keep one format.
void LocalDate(WCHAR* out, size_t cch) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  StringCchPrintfW(out, cch, u"%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
}

bool HasText(LPCWSTR s) { return s && *s; }

}  // namespace

// One look-up on a thread of its own: the caller waits for it a bounded time and gives up on
// it after that; the thread then finishes alone and the last owner frees the job.
struct conn_log_detail::Lookup {
  std::string name;  // empty: this computer's own name (gethostname)
  ConnLogHostLookup lookup = nullptr;
  HANDLE done = nullptr;
  // Guards ok and addresses. The name, the function and the event are set before the thread starts
  // and not changed afterwards.
  std::mutex lock;
  bool ok = false;
  std::vector<DWORD> addresses;
  // Runs when the last owner lets go, so neither the waiting caller nor the thread can be left
  // with a closed event.
  ~Lookup() {
    if (done) CloseHandle(done);
  }
};

namespace {

using conn_log_detail::Lookup;

DWORD WINAPI LookupThread(LPVOID param) {
  // Takes over the heap-allocated shared_ptr made by StartLookup. It keeps the job alive up to the
  // end of the thread, even when the caller has stopped waiting.
  std::unique_ptr<std::shared_ptr<Lookup>> owner(static_cast<std::shared_ptr<Lookup>*>(param));
  Lookup& job = **owner;
  // No exception may leave a thread procedure. After one, ok stays false and the event is still
  // set, so the waiter fails at once instead of using up its time.
  try {
    std::vector<DWORD> found;
    bool ok = false;
    {
      Winsock winsock;
      std::string name = job.name;
      if (name.empty()) {
        char host[256] = {};
        if (winsock.started && gethostname(host, sizeof host) == 0) name = host;
      }
      // The blocking call runs without the job's lock and fills a local vector.
      if (winsock.started && !name.empty()) ok = job.lookup(name.c_str(), &found);
    }
    std::lock_guard guard(job.lock);
    job.ok = ok;
    job.addresses = std::move(found);
  } catch (...) {
  }
  // Set last, so that a waiter who wakes finds the results already stored.
  SetEvent(job.done);
  return 0;
}

// The look-up of name (empty: this computer) started; null when no thread could run it.
std::shared_ptr<Lookup> StartLookup(const std::string& name) {
  try {
    auto job = std::make_shared<Lookup>();
    job->name = name;
    job->lookup = g_lookup.load();
    // Manual reset: once set it stays set, so a wait that begins after the look-up has ended still
    // succeeds.
    job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!job->done) return nullptr;
    auto* param = new std::shared_ptr<Lookup>(job);
    HANDLE thread = CreateThread(nullptr, 0, LookupThread, param, 0, nullptr);
    if (!thread) {
      // The thread frees param only if it was created; otherwise it has to be freed here.
      delete param;
      return nullptr;
    }
    // Closing the handle does not stop the thread. Completion is reported through the job's event.
    CloseHandle(thread);
    return job;
  } catch (...) {
    return nullptr;
  }
}

// The addresses the look-up found within waitMs; false when it failed or took longer.
bool FinishLookup(const std::shared_ptr<Lookup>& job, DWORD waitMs, std::vector<DWORD>* addresses) {
  // A null job, from a look-up that could not be started, counts as failed. With waitMs 0 a result
  // that is already there is still taken.
  if (!job || WaitForSingleObject(job->done, waitMs) != WAIT_OBJECT_0) return false;
  std::lock_guard guard(job->lock);
  if (!job->ok || job->addresses.empty()) return false;
  *addresses = job->addresses;
  return true;
}

}  // namespace

void SetConnLogHostLookup(ConnLogHostLookup lookup) { g_lookup = lookup ? lookup : ResolverLookup; }

// ---- The stream's buffer ----------------------------------------------------------------

namespace conn_log_detail {

FileBuf::~FileBuf() { Close(); }

bool FileBuf::Open(LPCWSTR path) {
  Close();
  // Append mode creates a missing file and puts writes at its end, after what other processes have
  // added.
  file_ = _wfopen(path, u"a");
  return file_ != nullptr;
}

void FileBuf::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  // Text not yet flushed is dropped here, not written, so a flush must come before closing.
  pending_.clear();
}

// The buffer sets up no put area, so characters written singly arrive here one by one. An
// end-of-file argument adds nothing and reports success.
FileBuf::int_type FileBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_.push_back(traits_type::to_char_type(c));
  return c;
}

// Only collects text; conversion and disk errors show up at the flush.
std::streamsize FileBuf::xsputn(const WCHAR* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  return n;
}

int FileBuf::sync() {
  if (pending_.empty()) return 0;
  std::u16string text;
  // The pending text is taken out before anything can fail, so a failed flush does not repeat it
  // in front of the next entry.
  text.swap(pending_);
  if (!file_) return -1;
  std::string narrow;
  if (WStringToString(text, narrow) != 0) return -1;
  if (std::fwrite(narrow.data(), 1, narrow.size(), file_) != narrow.size()) return -1;
  return std::fflush(file_) == 0 ? 0 : -1;
}

}  // namespace conn_log_detail

// ---- ConnLog ----------------------------------------------------------------------------

ConnLog::ConnLog(const std::u16string& name) : std::basic_ostream<WCHAR>(&buf_) {
  // If the copy fails, the name stays empty and Init uses the default mutex name.
  try {
    m_strName = name;
  } catch (...) {
  }
  // Init calls virtual methods, and during construction these are ConnLog's own versions, not
  // those of a derived class.
  Init();
}

ConnLog::~ConnLog() {
  if (m_hMutex) CloseHandle(m_hMutex);
  if (m_hKey) RegCloseKey(m_hKey);
  buf_.Close();
}

std::u16string ConnLog::FilePath() const {
  WCHAR path[2 * kConnLogTextChars];
  StringCchPrintfW(path, 2 * kConnLogTextChars, u"%sConn_%s.log", m_szFolder, m_szDate);
  return path;
}

bool ConnLog::OpenFile() {
  // Error bits from an earlier failed open or write would otherwise block every write to the newly
  // opened file.
  clear();
  if (buf_.Open(FilePath().c_str())) return true;
  setstate(std::ios_base::failbit);
  return false;
}

BOOL ConnLog::Init() {
  try {
    m_szFolder[0] = 0;
    m_szDate[0] = 0;
    m_dwError = 0;
    if (m_hMutex) CloseHandle(m_hMutex);  // Init again: the mutex is taken anew
    m_hMutex = nullptr;
    Winsock winsock;
    // The prefix puts the mutex in the namespace common to all sessions, so a service and programs
    // in a user's session meet on the same one.
    std::u16string mutexName = IsWin2000OrLater() ? u"Global\\" : u"";
    mutexName += m_strName.empty() ? std::u16string(kConnLogMutexName) : m_strName;
    m_hMutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
    if (!m_hMutex) {
      m_dwError = GetLastError();
      // A non-zero m_dwError is what marks the log as failed, so a failure that left no code is
      // given one.
      if (m_dwError == 0) m_dwError = ERROR_INVALID_HANDLE;
      DebugTrace(1, u"[ConnLog] CreateMutex(%s) error = %d", mutexName.c_str(), static_cast<int>(m_dwError));
      setstate(std::ios_base::failbit);
      SetLastError(m_dwError);
      return FALSE;
    }
    // The order matters: the folder and date texts must be filled before EnsureFolder and OpenFile
    // use them, and the folder must exist because opening a file does not create it.
    OpenRegKey();
    GetLogFolder();
    GetDateString();
    EnsureFolder(m_szFolder, TRUE);
    const DWORD wait = WaitForSingleObject(m_hMutex, kConnLogMutexWaitMs);
    // Opening for appending writes nothing: it goes on without the mutex too.
    if (!buf_.IsOpen()) OpenFile();
    // An abandoned mutex also belongs to the thread that waited for it, so it needs releasing just
    // the same; after a timeout there is nothing to release.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(m_hMutex);
    // TRUE means that the mutex exists. WriteEntry itself refuses an entry without the key, and
    // reports a write fault while the file cannot be opened.
    return TRUE;
  } catch (...) {
    setstate(std::ios_base::badbit);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL ConnLog::WriteEntry(LONG status, BOOL force, LPCWSTR action, LPCWSTR result) {
  try {
    if (m_dwError) {  // the log has no mutex
      SetLastError(m_dwError);
      return FALSE;
    }
    if (!m_hKey) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    DWORD enabled = 0, type = 0, size = sizeof enabled;
    const LONG r = RegQueryValueExW(m_hKey, kConnLogSwitchValue, nullptr, &type, reinterpret_cast<LPBYTE>(&enabled),
                                    &size);
    // A missing switch counts as on and is created with 1, so that it can be found and changed in
    // the registry.
    if (r == ERROR_FILE_NOT_FOUND) {
      enabled = 1;
      RegSetValueExW(m_hKey, kConnLogSwitchValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled),
                     sizeof enabled);
    } else if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof enabled) {
      // Any other error, or a value of another type or size, turns logging off.
      enabled = 0;
    }
    if (enabled != 1) {
      // FALSE together with ERROR_SUCCESS tells the caller that the entry was skipped on purpose,
      // not lost to an error.
      SetLastError(ERROR_SUCCESS);
      return FALSE;
    }
    if (!m_hMutex) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    const LONG last = g_nConnLastStatus.load();
    if (last != kConnStatusNone && last == status && !force) {
      SetLastError(ERROR_SUCCESS);  // the same status again, without force: nothing to say
      return FALSE;
    }
    Winsock winsock;
    // Has to precede FormatEntry, which reads this status for the result lines of an entry without
    // a result text.
    g_nConnLastStatus = status;
    // The entry is made before the mutex is taken, so that no writer holds it through the
    // look-ups of its entry.
    WCHAR today[kConnLogTextChars];
    // Taken before the look-ups, so waiting past midnight does not move the entry into the next
    // day's file.
    LocalDate(today, kConnLogTextChars);
    const std::u16string entry = FormatEntry(action, result);
    const DWORD wait = WaitForSingleObject(m_hMutex, kConnLogMutexWaitMs);
    const bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    BOOL written = FALSE;
    // The wait's error code is read at once, before another call can replace it.
    DWORD error = owned ? ERROR_SUCCESS : (wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
    if (owned) {
      if (lstrcmpW(today, m_szDate) != 0) {
        // The new date must be stored before OpenFile, because FilePath builds the file name from
        // m_szDate.
        StringCchCopyW(m_szDate, kConnLogTextChars, today);
        buf_.Close();
        OpenFile();
      }
      if (buf_.IsOpen() && good()) {
        write(entry.data(), static_cast<std::streamsize>(entry.size()));
        // The write only fills the buffer; the flush puts the text on disk. So good() can judge
        // the entry only after it, and the mutex is held until then.
        flush();
        written = good();
      }
      if (!written) error = ERROR_WRITE_FAULT;
    }
    if (owned) ReleaseMutex(m_hMutex);
    // Set after ReleaseMutex, so that call cannot disturb the code the caller reads.
    SetLastError(error);
    return written;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Forced, so a repeated status does not suppress it. An entry that gets through also records
// status 1, after which an unforced online entry counts as a repeat.
void ConnLog::LogAction(LPCWSTR action, LPCWSTR result) {
  if (!m_hKey || !action || !result) return;
  WriteEntry(1, TRUE, action, result);
}

std::u16string ConnLog::KeyString(LPCWSTR value) {
  if (!m_hKey) return std::u16string();
  // The extra zeroed character leaves room for a terminator when the stored text fills all the
  // others or has none.
  std::vector<WCHAR> buf(kKeyTextChars + 1, 0);
  DWORD type = 0, size = kKeyTextChars * sizeof(WCHAR);
  LONG r = RegQueryValueExW(m_hKey, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
  if (r == ERROR_MORE_DATA) {
    // Longer than a field may be: the first kKeyTextChars characters.
    std::vector<BYTE> all(size + sizeof(WCHAR), 0);
    DWORD whole = size;
    r = RegQueryValueExW(m_hKey, value, nullptr, &type, all.data(), &whole);
    if (r == ERROR_SUCCESS) {
      std::memcpy(buf.data(), all.data(), kKeyTextChars * sizeof(WCHAR));
      size = kKeyTextChars * sizeof(WCHAR);
    }
  }
  // An expandable text is returned as stored, with its variables not replaced.
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::u16string();
  buf[size / sizeof(WCHAR)] = 0;
  return std::u16string(buf.data());
}

// A closed key, a missing value or one of the wrong type or size all give "0".
std::u16string ConnLog::KeyDword(LPCWSTR value) {
  DWORD n = 0, type = 0, size = sizeof n;
  if (!m_hKey || RegQueryValueExW(m_hKey, value, nullptr, &type, reinterpret_cast<LPBYTE>(&n), &size) !=
                     ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof n)
    n = 0;
  WCHAR text[16];
  StringCchPrintfW(text, 16, u"%u", n);
  return text;
}

std::u16string ConnLog::GetClientName() {
  WCHAR name[kConnLogTextChars] = {};
  DWORD size = kConnLogTextChars;
  if (!GetComputerNameW(name, &size)) name[0] = 0;
  return name;
}

DWORD ConnLog::LookupWait() const {
  if (!lookupDeadline_) return kConnLogResolveMs;
  const ULONGLONG now = GetTickCount64();
  // If the server's look-up used 1200 of the 1500 ms, this computer's gets the remaining 300. Past
  // the deadline the wait is 0, which still picks up a finished look-up.
  return now >= lookupDeadline_ ? 0 : static_cast<DWORD>(lookupDeadline_ - now);
}

std::u16string ConnLog::GetClientIP() {
  std::vector<DWORD> addresses;
  std::u16string out;
  // Uses up the look-up that FormatEntry started; a call outside an entry starts its own.
  std::shared_ptr<Lookup> job = clientLookup_ ? std::move(clientLookup_) : StartLookup(std::string());
  if (!FinishLookup(job, LookupWait(), &addresses)) return out;
  for (DWORD a : addresses) out += DottedAddress(a) + u"  ";
  return out;
}

std::u16string ConnLog::GetLocalServerPort() { return KeyDword(u"LocalServerPort"); }

std::u16string ConnLog::GetClientGUID() { return KeyString(u"GUID"); }

std::u16string ConnLog::GetServerName() { return KeyString(u"Server"); }

std::u16string ConnLog::GetServerIP() {
  if (!IsWinNT()) return KeyString(u"ServerIP");
  const std::u16string server = GetServerName();
  // No server configured: there is nothing to resolve (an empty name would name this computer).
  if (server.empty()) return kConnLogUnresolved;
  std::string narrow;
  if (WStringToString(server, narrow) != 0) return kConnLogUnresolved;
  const unsigned long address = inet_addr(narrow.c_str());
  // The all-ones address has the same value as inet_addr's error code, so only its text tells them
  // apart. A numeric address needs no look-up.
  if (address != INADDR_NONE || narrow == "255.255.255.255") return DottedAddress(static_cast<DWORD>(address));
  std::vector<DWORD> addresses;
  if (!FinishLookup(StartLookup(narrow), LookupWait(), &addresses)) return kConnLogUnresolved;
  // FinishLookup succeeds only with at least one address, so front() is valid. Further addresses
  // of the server are not logged.
  return DottedAddress(addresses.front());
}

std::u16string ConnLog::GetServerPort() { return KeyDword(u"ServerPort"); }

std::u16string ConnLog::FormatEntry(LPCWSTR action, LPCWSTR result) {
  // One deadline covers both look-ups, so together they hold the entry up for at most 1500 ms, not
  // 1500 each.
  lookupDeadline_ = GetTickCount64() + kConnLogResolveMs;
  clientLookup_ = StartLookup(std::string());
  // Clears the entry's state on every way out, exceptions included. A deadline left behind would
  // soon give later direct calls of GetClientIP or GetServerIP no time to wait.
  struct EndOfEntry {
    ConnLog* log;
    ~EndOfEntry() {
      log->clientLookup_.reset();
      log->lookupDeadline_ = 0;
    }
  } end{this};
  SYSTEMTIME t;
  GetLocalTime(&t);
  WCHAR when[64];
  StringCchPrintfW(when, 64, u"%04u%02u%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                   t.wSecond);
  std::u16string e(89, u'=');
  e += u"\n";
  e += u"* Date Time:[" + std::u16string(when) + u"]\n";
  e += u"* Server Information: \n";
  e += u"\t\tServer Name:[" + GetServerName() + u"]  IP:[" + GetServerIP() + u"]  Port:[" + GetServerPort() + u"]\n";
  e += u"* Client Information: \n";
  e += u"\t\tComputer Name:[" + GetClientName() + u"]  Port:[" + GetLocalServerPort() + u"]\n";
  e += u"\t\tClient IP:[" + GetClientIP() + u"] \n";
  e += u"\t\tGUID:[" + GetClientGUID() + u"] \n";
  e += u"* Action: ";
  e += HasText(action) ? action : u"Other actions, please refer the reason.";
  e += u"\n";
  // A given result text replaces the status lines. Without one they come from the last status,
  // where every value except 0 counts as online.
  if (HasText(result)) {
    e += u"* Result: " + std::u16string(result) + u"\n\n";
  } else {
    const bool online = g_nConnLastStatus.load() != 0;
    e += online ? u"* Connection status: Online\n" : u"* Connection status: Offline\n";
    e += online ? u"* Result: Connection established OK.\n\n" : u"* Result: Connection failed\n\n";
  }
  return e;
}

std::u16string ConnLog::GetLogFolder() {
  WCHAR folder[MAX_PATH] = {};
  if (!GetProgramFolder(folder, MAX_PATH)) folder[0] = 0;
  WCHAR drive[MAX_PATH] = {};
  const WCHAR* rest = folder;
  // Drive ("C:") and folder ("\Program Files\...\"), as the format puts them together.
  if (folder[0] && folder[1] == u':') {
    drive[0] = folder[0];
    drive[1] = u':';
    rest = folder + 2;
  }
  StringCchPrintfW(m_szFolder, kConnLogTextChars, u"%s%sConnLog\\", drive, rest);
  return m_szFolder;
}

std::u16string ConnLog::GetDateString() {
  // Stored as well as returned, since FilePath reads the member.
  LocalDate(m_szDate, kConnLogTextChars);
  return m_szDate;
}

void ConnLog::OpenRegKey() {
  if (m_hKey) {
    RegCloseKey(m_hKey);
    m_hKey = nullptr;
  }
  HKEY key = nullptr;
  // The key stays open for the life of the log and is used for writing too, when WriteEntry
  // creates the switch. If it cannot be opened with full access, m_hKey stays null, entries are
  // refused and the key's values read as empty or "0".
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, IsWinNT() ? kNtProductKey : kOtherProductKey, 0, KEY_ALL_ACCESS, &key) ==
      ERROR_SUCCESS)
    m_hKey = key;
}
