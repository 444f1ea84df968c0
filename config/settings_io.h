// Reading and writing the values of an open settings key the way every settings reader does:
// DWORDs as 4-byte values, texts bounded by their fields, and the path of "vtascan.ini".
#pragma once

#include <cstddef>

#include "win32/windows.h"

namespace settings_io {

// True, with *value, when the value reads as exactly 4 bytes.
bool ReadDword(HKEY key, const WCHAR* name, DWORD* value);
// True when the text with its terminator fits the field of cch characters; the field then
// holds it. A missing value or one too long for the field leaves the field as it was.
bool ReadText(HKEY key, const WCHAR* name, WCHAR* field, size_t cch);
// Writes a REG_DWORD; the registry's result.
LONG WriteDword(HKEY key, const WCHAR* name, DWORD value);
// Program folder (g_szProgramFolder, with a backslash) followed by name, cut to cch.
void ProgramFile(WCHAR* out, size_t cch, const WCHAR* name);
// Copies text into a shared field of cch characters: cut to fit, and the field's last
// character is never written non-zero, so a reader on another thread always finds an end.
void StoreText(WCHAR* field, size_t cch, const WCHAR* text);

}  // namespace settings_io
