// The trace library: configuration from the debug INI file, one appended line per call.
#include "qxdbg20.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "win32/windows.h"

namespace {

std::mutex g_lock;
bool g_initialised = false;
int g_maxLevel = 8;
std::u16string g_logFile;

constexpr WCHAR kDefaultLog[] = u"C:\\WINDOWS\\Temp\\VtaDebug.log";

HANDLE OpenLog() {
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

}  // namespace

int SD_InitDebug_with_Ini_0200(const char* iniPath, const char*, const char*) {
  if (!iniPath) return 0;
  try {
    std::u16string ini = MultiByteToUtf16(iniPath, CP_ACP);
    WCHAR file[MAX_PATH] = {};
    GetPrivateProfileStringW(u"Debug", u"File", kDefaultLog, file, MAX_PATH, ini.c_str());
    const UINT level = GetPrivateProfileIntW(u"Debug", u"Level", 8, ini.c_str());
    std::lock_guard lock(g_lock);
    g_logFile = file[0] ? file : kDefaultLog;
    g_maxLevel = static_cast<int>(level);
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
    HANDLE h = OpenLog();
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_END);
    DWORD written = 0;
    const BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(h);
    return ok ? static_cast<int>(text.size()) : 0;
  } catch (...) {
    return 0;
  }
}
