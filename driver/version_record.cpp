// Version recording after a real-time start or a pattern reload.
#include "driver/version_record.h"

#include <string>

#include "maintenance/patterns.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

// At most this many characters of a version text are used.
constexpr size_t kVersionChars = 64;

// Text longer than cch - 1 characters is cut, and the result is still terminated.
void Store(LPWSTR out, size_t cch, const std::u16string& text) { StringCchCopyW(out, cch, text.c_str()); }

}  // namespace

bool ConvertEngineVersion(LPWSTR driverText, LPWSTR packageText, size_t cch) {
  if (!driverText || !packageText || cch == 0) return false;
  // Works on a copy, because packageText is both the source and one of the outputs.
  const std::u16string text(packageText);
  const size_t dash = text.find(u'-');
  if (dash != std::u16string::npos) {
    // A leading dash has no character before it to replace, and dash - 1 would wrap around.
    // Otherwise 8.310-1002 becomes 8.31.1002 in packageText, while driverText already has the dash
    // form and is kept.
    if (dash == 0) return false;
    // The character before the dash becomes the point; at most four build characters follow.
    Store(packageText, cch, text.substr(0, dash - 1) + u"." + text.substr(dash + 1, 4));
    return true;
  }
  const size_t last = text.rfind(u'.');
  if (last == std::u16string::npos) return false;
  size_t dots = 0;
  for (WCHAR c : text) dots += c == u'.';
  const std::u16string tail = text.substr(last + 1);
  std::u16string head = text.substr(0, last);
  // Four-part texts lose their third part: 8.310.0.1002 leaves the head 8.310 and the tail 1002,
  // giving 8.31.1002 for the package and 8.310-1002 for the driver.
  if (dots == 3) head = head.substr(0, head.rfind(u'.'));
  // An empty head, as from .1002, would make size() - 1 wrap. Both stores come after this last
  // refusal, so a failure changes neither buffer.
  if (head.empty()) return false;
  Store(packageText, cch, head.substr(0, head.size() - 1) + u"." + tail);
  Store(driverText, cch, head + u"-" + tail);
  return true;
}

int qxntSetVersion(int patternNumber) {
  WCHAR path[MAX_PATH];
  WCHAR driverText[kVersionChars] = {};
  WCHAR packageText[kVersionChars] = {};
  DWORD major = 0, minor = 0;

  StringCchPrintfW(path, MAX_PATH, u"%sZuviNT.sys", g_szProgramFolder);
  qxntGetFileVersion(path, FALSE, driverText, &major, &minor, kVersionChars);
  StringCchCopyW(packageText, kVersionChars, driverText);
  // A failed conversion is only traced; both registry values are still written, with the text as
  // it was read.
  if (!ConvertEngineVersion(driverText, packageText, kVersionChars))
    DebugTrace(5, u"[qxntSetVersion] Invalid version string format.");
  LONG r = WriteRegString(u"Misc.", u"ZuviNT-Ver", driverText, 0);
  DebugTrace(5, u"[qxntSetVersion] ZuviNt.sys = %s (%s), nRet = %d, %d, %d", driverText, path, r, major, minor);
  DebugTrace(5, u"[qxntSetVersion] EngineZipVer = %s", packageText);
  WriteRegString(u"Misc.", u"EngineZipVer", packageText, 0);

  WCHAR filterText[kVersionChars] = {};
  // Cleared so that the engine's numbers cannot show up in the filter driver's trace.
  major = minor = 0;
  StringCchPrintfW(path, MAX_PATH, u"%sQxFilter.sys", g_szProgramFolder);
  qxntGetFileVersion(path, FALSE, filterText, &major, &minor, kVersionChars);
  r = WriteRegString(u"Misc.", u"QxFilter-Ver", filterText, 0);
  DebugTrace(5, u"[qxntSetVersion] QxFilter.sys = %s (%s), nRet = %d, %d, %d", filterText, path, r, major, minor);

  DebugTrace(5, u"[qxntSetVersion] Pattern file = PTNFILE_%d", patternNumber);
  WriteRegString(nullptr, u"ZuviNTHome", g_szProgramFolder, 0);

  char folder[MAX_PATH];
  // The pattern pruning takes narrow strings, so the folder is converted once for both calls.
  WideToAnsi(g_szProgramFolder, folder);
  ZVDeleteUnusedPattern(folder, nullptr, 2);
  ZVDeleteUnusedPattern(folder, "qxaptn", 2);
  qxdCheckPtnVer();

  DebugTrace(9, u"[qxntSetVersion] Leave Now.");
  return 0;
}
