// Chronstr.dll loaded from the program folder.
#include "companion/chronstr.h"

#include <mutex>

#include "platform/helpers.h"

namespace {

ProgramLibrary g_library(u"Chronstr.dll");

template <class Fn>
Fn Entry(const char* name) {
  // Null when the entry cannot be had, so callers test the result before calling through it.
  return g_library.Entry<Fn>(name);
}

}  // namespace

int __qxGetDateTimeStringW_syst(const SYSTEMTIME* time, WCHAR* out, int cchOut, DWORD flags) {
  if (auto fn = Entry<int (*)(const SYSTEMTIME*, WCHAR*, int, DWORD)>("__qxGetDateTimeStringW_syst"))
    return fn(time, out, cchOut, flags);
  if (!time || !out || cchOut <= 0) return 0;
  StringCchPrintfW(out, size_t(cchOut), u"%04u/%02u/%02u %02u:%02u:%02u", time->wYear, time->wMonth, time->wDay,
                   time->wHour, time->wMinute, time->wSecond);
  // The full text is 19 characters and needs room for 20; in a smaller buffer it is cut, and the
  // length of what fitted is returned.
  return int(lstrlenW(out));
}

void _qxSetDateFormatW(const WCHAR* format) {
  // Without the library the format is dropped, as the fallback text has a fixed layout.
  if (auto fn = Entry<void (*)(const WCHAR*)>("_qxSetDateFormatW")) fn(format);
}

void _qxSetTimeFormatW(const WCHAR* format) {
  if (auto fn = Entry<void (*)(const WCHAR*)>("_qxSetTimeFormatW")) fn(format);
}
