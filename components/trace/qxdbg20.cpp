// The trace library: configuration from the debug INI file, one appended line per call into
// a log kept open between lines and bounded by rotation.
#include "qxdbg20.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "win32/windows.h"

namespace {

constexpr WCHAR kDefaultLog[] = u"C:\\WINDOWS\\Temp\\VtaDebug.log";
constexpr UINT kDefaultMaxKiB = 4096;
constexpr UINT kLeastMaxKiB = 16;
// How long an open log is trusted before it is opened again by its name.
constexpr ULONGLONG kReopenMs = 1000;

std::mutex g_lock;
bool g_initialised = false;
int g_maxLevel = 8;
LONGLONG g_maxBytes = LONGLONG(kDefaultMaxKiB) * 1024;
std::u16string g_logFile;
HANDLE g_log = INVALID_HANDLE_VALUE;  // guarded by g_lock
ULONGLONG g_openedAt = 0;

HANDLE OpenLogByName() {
  HANDLE h = CreateFileW(g_logFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
    // The folder of the log (the Windows temporary folder) may not exist yet.
    const size_t slash = g_logFile.rfind(u'\\');
    if (slash != std::u16string::npos && slash > 0) {
      CreateDirectoryW(g_logFile.substr(0, slash).c_str(), nullptr);
      h = CreateFileW(g_logFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  return h;
}

void CloseLog() {
  if (g_log != INVALID_HANDLE_VALUE) CloseHandle(g_log);
  g_log = INVALID_HANDLE_VALUE;
}

// The open log, opened again by name when it has been open for a while. Caller holds g_lock.
HANDLE Log() {
  const ULONGLONG now = GetTickCount64();
  if (g_log != INVALID_HANDLE_VALUE && now - g_openedAt < kReopenMs) return g_log;
  CloseLog();
  g_log = OpenLogByName();
  g_openedAt = now;
  return g_log;
}

// The older log becomes "<log>.1" and a new log begins. Caller holds g_lock.
void Rotate() {
  CloseLog();
  const std::u16string older = g_logFile + u".1";
  MoveFileExW(g_logFile.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
  g_log = OpenLogByName();
  g_openedAt = GetTickCount64();
}

// The log is closed when the library is unloaded.
struct LogCloser {
  ~LogCloser() {
    std::lock_guard lock(g_lock);
    CloseLog();
  }
} g_closer;

}  // namespace

int SD_InitDebug_with_Ini_0200(const char* iniPath, const char*, const char*) {
  if (!iniPath) return 0;
  try {
    std::u16string ini = MultiByteToUtf16(iniPath, CP_ACP);
    WCHAR file[MAX_PATH] = {};
    GetPrivateProfileStringW(u"Debug", u"File", kDefaultLog, file, MAX_PATH, ini.c_str());
    const UINT level = GetPrivateProfileIntW(u"Debug", u"Level", 8, ini.c_str());
    UINT maxKiB = GetPrivateProfileIntW(u"Debug", u"MaxSize", kDefaultMaxKiB, ini.c_str());
    if (maxKiB < kLeastMaxKiB) maxKiB = kLeastMaxKiB;
    if (maxKiB > 1024u * 1024u) maxKiB = 1024u * 1024u;
    std::lock_guard lock(g_lock);
    CloseLog();
    g_logFile = file[0] ? file : kDefaultLog;
    g_maxLevel = static_cast<int>(level);
    g_maxBytes = LONGLONG(maxKiB) * 1024;
    g_initialised = true;
    return 1;
  } catch (...) {
    return 0;
  }
}

int SD_TraceW_0200(const WCHAR*, int, int level, const WCHAR* format, ...) {
  if (!format) return 0;
  try {
    {
      std::lock_guard lock(g_lock);
      if (!g_initialised || level > g_maxLevel || g_maxLevel <= 0) return 0;
    }
    va_list args;
    va_start(args, format);
    std::u16string text = VFormatW(format, args);
    va_end(args);

    SYSTEMTIME t;
    GetLocalTime(&t);
    std::string line = FormatA("%04u/%02u/%02u %02u:%02u:%02u.%03u [%u] <%d> ", t.wYear, t.wMonth, t.wDay, t.wHour,
                               t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentThreadId(), level);
    line += Utf16ToUtf8(text);
    line += "\r\n";

    std::lock_guard lock(g_lock);
    HANDLE h = Log();
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER zero{}, end{};
    if (!SetFilePointerEx(h, zero, &end, FILE_END)) return 0;
    if (end.QuadPart > 0 && end.QuadPart + LONGLONG(line.size()) > g_maxBytes) {
      Rotate();
      h = g_log;
      if (h == INVALID_HANDLE_VALUE) return 0;
      SetFilePointerEx(h, zero, nullptr, FILE_END);
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (!ok) CloseLog();  // opened afresh for the next line
    return ok ? static_cast<int>(text.size()) : 0;
  } catch (...) {
    return 0;
  }
}
