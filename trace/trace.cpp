// The debug trace: the service formats each line itself and hands it to the trace library,
// which decides where it goes. Loading happens once at process start; unloading waits for
// calls still inside the library, so a late trace from a worker never runs unmapped code.
#include "trace/trace.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/helpers.h"
#include "win32/windows.h"

namespace {

typedef int (*PFN_SD_INIT)(const char* iniPath, const char* buildDate, const char* buildTime);
typedef int (*PFN_SD_TRACE)(const WCHAR* moduleName, int one, int level, const WCHAR* format, ...);

std::shared_mutex g_traceLock;
// Cleared first by FreeDebugTrace, so that new calls stay out of the lock and the unload only
// waits for the calls already inside (a reader-preferring lock would let a busy tracer starve
// the unload).
std::atomic<bool> g_traceOpen{false};
HMODULE g_hTraceLib = nullptr;
PFN_SD_INIT g_pfnInit = nullptr;
PFN_SD_TRACE g_pfnTrace = nullptr;

constexpr WCHAR kTag[] = u"[-REAL-]";
constexpr size_t kTagChars = 8;

}  // namespace

int DebugTraceLibraryLevel(int level) {
  if (level >= 0 && level <= 3) return 2;
  if (level >= 4 && level <= 6) return level;
  if (level >= 7 && level <= 9) return 8;
  return -1;
}

bool InitDebugTrace(const char* iniPath) {
  if (!iniPath) return false;
  std::u16string wideIni;
  if (StringToWString(iniPath, wideIni) != 0) return false;
  if (GetFileAttributesW(wideIni.c_str()) == INVALID_FILE_ATTRIBUTES) return false;

  WCHAR path[MAX_PATH];
  if (!GetProgramFolder(path, MAX_PATH)) return false;
  if (FAILED(StringCchCatW(path, MAX_PATH, u"qxdbg20.dll"))) return false;

  std::unique_lock lock(g_traceLock);
  if (g_hTraceLib) return g_pfnInit != nullptr;  // already initialised once
  HMODULE lib = LoadLibraryW(path);
  if (!lib) return false;
  g_hTraceLib = lib;
  bool result = false;
  g_pfnInit = GetProcAs<PFN_SD_INIT>(lib, "SD_InitDebug_with_Ini_0200");
  if (g_pfnInit) {
    // __DATE__ is "Mmm dd yyyy" with a space before a one-digit day, __TIME__ "hh:mm:ss".
    g_pfnInit(iniPath, __DATE__, __TIME__);
    result = true;
  }
  g_pfnTrace = GetProcAs<PFN_SD_TRACE>(lib, "SD_TraceW_0200");
  g_traceOpen = true;
  return result;
}

int DebugTrace(int level, const WCHAR* format, ...) {
  if (!g_traceOpen.load()) return 0;
  std::shared_lock lock(g_traceLock);
  if (!g_hTraceLib || !g_pfnInit || !g_pfnTrace || !format) return 0;

  WCHAR line[kDebugTraceLineChars];
  for (size_t i = 0; i < kTagChars; ++i) line[i] = kTag[i];
  va_list args;
  va_start(args, format);
  // Cut to the line (StringCch* always terminates, even when the message is too long).
  StringCchVPrintfW(line + kTagChars, kDebugTraceLineChars - kTagChars, format, args);
  va_end(args);

  const int mapped = DebugTraceLibraryLevel(level);
  if (mapped < 0) return 0;
  return g_pfnTrace(u"", 1, mapped, u"%s", line);
}

void FreeDebugTrace() {
  g_traceOpen = false;
  std::unique_lock lock(g_traceLock);
  if (!g_hTraceLib) return;
  HMODULE lib = g_hTraceLib;
  g_hTraceLib = nullptr;
  g_pfnInit = nullptr;
  g_pfnTrace = nullptr;
  FreeLibrary(lib);
}
