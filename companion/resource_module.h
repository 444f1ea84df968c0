// The module the service's user-visible texts are loaded from: Orvik.exe itself, or the
// language copy beside it (Orvik_<suffix>.exe) when the product's language, taken from the
// version resource of "brxntres.dll", differs from the system's default language.
#pragma once

#include <cstddef>

#include "win32/windows.h"

// With a name: GetModuleHandleW(name). Without: the cached resource module, loaded on first
// use; the executable's own module when loading fails (tried again on the next call).
HMODULE GetResourceModule(LPCWSTR moduleName = nullptr);
// The language of brxntres.dll beside "Application Path", 0 on any failure.
LANGID GetProductLanguage();
// The file suffix of a system language ("ja" for 0x0411), null when the table has none.
const char16_t* LanguageSuffix(LANGID lang);
// Where the module for baseName ("Orvik.exe") comes from, for an executable in folder (with its
// trailing backslash): the bare base name when the languages are equal, else the language copy,
// the English copy or the base name in that folder, whichever exists first.
void ChooseResourceModulePath(LPCWSTR folder, LPCWSTR baseName, LANGID systemLang, LANGID productLang, LPWSTR out,
                              size_t cchOut);
// A resource string of GetResourceModule() (empty when missing); returns out.
LPWSTR LoadResourceText(UINT id, LPWSTR out, int cchOut);
// Forgets the cached module (tests).
void ResetResourceModule();
