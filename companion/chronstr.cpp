// Chronstr.dll loaded from the program folder.
#include "companion/chronstr.h"

#include <mutex>

#include "platform/helpers.h"

namespace {

std::once_flag g_once;
HMODULE g_hLib = nullptr;

template <class Fn>
Fn Entry(const char* name) {
  std::call_once(g_once, [] {
    WCHAR path[MAX_PATH];
    if (GetProgramFolder(path, MAX_PATH) && SUCCEEDED(StringCchCatW(path, MAX_PATH, u"Chronstr.dll")))
      g_hLib = LoadLibraryW(path);
  });
  return g_hLib ? GetProcAs<Fn>(g_hLib, name) : nullptr;
}

}  // namespace

int __qxGetDateTimeStringW_syst(const SYSTEMTIME* time, WCHAR* out, int cchOut, DWORD flags) {
  if (auto fn = Entry<int (*)(const SYSTEMTIME*, WCHAR*, int, DWORD)>("__qxGetDateTimeStringW_syst"))
    return fn(time, out, cchOut, flags);
  if (!time || !out || cchOut <= 0) return 0;
  StringCchPrintfW(out, size_t(cchOut), u"%04u/%02u/%02u %02u:%02u:%02u", time->wYear, time->wMonth, time->wDay,
                   time->wHour, time->wMinute, time->wSecond);
  return int(lstrlenW(out));
}

void _qxSetDateFormatW(const WCHAR* format) {
  if (auto fn = Entry<void (*)(const WCHAR*)>("_qxSetDateFormatW")) fn(format);
}

void _qxSetTimeFormatW(const WCHAR* format) {
  if (auto fn = Entry<void (*)(const WCHAR*)>("_qxSetTimeFormatW")) fn(format);
}
