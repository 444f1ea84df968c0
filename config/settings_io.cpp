// Value access shared by the settings readers.
#include "config/settings_io.h"

#include <vector>

#include "service/service.h"

namespace settings_io {

bool ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD data = 0, type = 0, size = sizeof data;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
      size != sizeof data)
    return false;
  *value = data;
  return true;
}

bool ReadText(HKEY key, const WCHAR* name, WCHAR* field, size_t cch) {
  if (!field || cch == 0) return false;
  std::vector<WCHAR> data(cch, 0);
  DWORD type = 0, size = static_cast<DWORD>(cch * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS)
    return false;
  const size_t chars = size / sizeof(WCHAR);
  const size_t length = wcsnlen(data.data(), chars);
  // A text that fills the whole field has no room for its end: refused rather than cut.
  if (length >= cch) return false;
  data[length] = 0;
  StoreText(field, cch, data.data());
  return true;
}

LONG WriteDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void ProgramFile(WCHAR* out, size_t cch, const WCHAR* name) {
  StringCchCopyW(out, cch, g_szProgramFolder);
  const size_t len = wcslen(out);
  if (len > 0 && out[len - 1] != u'\\') StringCchCatW(out, cch, u"\\");
  StringCchCatW(out, cch, name);
}

void StoreText(WCHAR* field, size_t cch, const WCHAR* text) {
  if (!field || cch == 0) return;
  if (!text) text = u"";
  size_t n = 0;
  while (n + 1 < cch && text[n]) {
    field[n] = text[n];
    ++n;
  }
  // Do not leave half of a surrogate pair at the cut.
  if (text[n] && n > 0 && field[n - 1] >= 0xD800 && field[n - 1] <= 0xDBFF) --n;
  field[n] = 0;
}

}  // namespace settings_io
