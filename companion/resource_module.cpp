// The resource module: the language table, the product language from brxntres.dll and the
// cached module handle.
#include "companion/resource_module.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/helpers.h"

namespace {

struct LanguageEntry {
  LANGID lang;
  const char16_t* suffix;
};
// Searched in this order; LANGIDs compare whole.
const LanguageEntry kLanguages[] = {
    {0x0409, u"en"}, {0x0404, u"zh_tw"}, {0x0804, u"zh_cn"}, {0x0411, u"ja"}, {0x0412, u"ko"},
    {0x040C, u"fr"}, {0x0407, u"de"},    {0x040A, u"es"},    {0x0410, u"it"}, {0x0416, u"pt"},
};

// Guards g_hResource and is held across the load, so two first callers cannot both load the module
// and leave one reference unreleased.
std::mutex g_lock;
HMODULE g_hResource = nullptr;

bool Exists(const std::u16string& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Base name and extension of a file name ("Orvik" and ".exe").
void SplitName(const std::u16string& name, std::u16string* base, std::u16string* ext) {
  // The last dot counts: "a.b.exe" splits into "a.b" and ".exe".
  const size_t dot = name.rfind(u'.');
  *base = dot == std::u16string::npos ? name : name.substr(0, dot);
  *ext = dot == std::u16string::npos ? u"" : name.substr(dot);
}

}  // namespace

// A regional variant finds nothing: 0x0809 returns null although 0x0409 is listed, and
// ChooseResourceModulePath then goes on to the "_en" copy.
const char16_t* LanguageSuffix(LANGID lang) {
  for (const auto& e : kLanguages)
    if (e.lang == lang) return e.suffix;
  return nullptr;
}

LANGID GetProductLanguage() {
  // "Application Path" read into 261 bytes.
  BYTE raw[261] = {};
  if (!ReadRegValue(kProductKey, u"Application Path", raw, 260)) return 0;
  WCHAR path[MAX_PATH] = {};
  std::memcpy(path, raw, 260);
  // 260 bytes are 130 two-byte characters at indexes 0 to 129, so the text ends here even if the
  // stored value has no terminator.
  path[130] = 0;
  WCHAR* slash = nullptr;
  for (WCHAR* p = path; *p; ++p)
    if (*p == u'\\') slash = p;
  if (!slash) return 0;
  // Keeps the last backslash and drops what follows: "C:\App\x.exe" becomes "C:\App\", ready for
  // the DLL name.
  slash[1] = 0;
  if (FAILED(StringCchCatW(path, MAX_PATH, u"brxntres.dll"))) return 0;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (!size) return 0;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return 0;
  void* value = nullptr;
  UINT len = 0;
  // The translation block is a list of 4-byte pairs, language then code page; the first pair's
  // language is taken.
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &len) || len < 4 || !value) return 0;
  WORD lang;
  std::memcpy(&lang, value, sizeof lang);
  return lang;
}

void ChooseResourceModulePath(LPCWSTR folder, LPCWSTR baseName, LANGID systemLang, LANGID productLang, LPWSTR out,
                              size_t cchOut) {
  if (!out || !cchOut) return;
  // GetProductLanguage returns 0 on failure, which differs from a real system language and so
  // leads to the search below.
  if (systemLang == productLang) {
    StringCchCopyW(out, cchOut, baseName);
    return;
  }
  std::u16string name = baseName, dir = folder ? folder : u"";
  // A name with a drive or folder keeps them.
  const size_t sep = name.find_last_of(u"\\:");
  if (sep != std::u16string::npos) {
    dir = name.substr(0, sep + 1);
    name = name.substr(sep + 1);
  }
  std::u16string base, ext;
  SplitName(name, &base, &ext);
  if (const char16_t* suffix = LanguageSuffix(systemLang)) {
    // With folder "C:\App\" and 0x0411 this is "C:\App\Orvik_ja.exe".
    const std::u16string candidate = dir + base + u"_" + suffix + ext;
    if (Exists(candidate)) {
      StringCchCopyW(out, cchOut, candidate.c_str());
      return;
    }
  }
  std::u16string path = dir + base + u"_en" + ext;
  // The plain name is not checked for existence; if it is missing too, the load in
  // GetResourceModule fails and its fallback applies.
  if (!Exists(path)) path = dir + base + ext;
  StringCchCopyW(out, cchOut, path.c_str());
}

HMODULE GetResourceModule(LPCWSTR moduleName) {
  if (moduleName) return GetModuleHandleW(moduleName);
  std::lock_guard lock(g_lock);
  if (g_hResource) return g_hResource;
  WCHAR exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  WCHAR folder[MAX_PATH] = {};
  StringCchCopyW(folder, MAX_PATH, exe);
  if (!SplitPath(exe, folder, nullptr)) folder[0] = 0;
  WCHAR path[MAX_PATH] = {};
  ChooseResourceModulePath(folder, u"Orvik.exe", GetSystemDefaultLangID(), GetProductLanguage(), path, MAX_PATH);
  g_hResource = LoadLibraryW(path);
  // The fallback handle is not cached, so ResetResourceModule frees only what LoadLibraryW
  // returned.
  return g_hResource ? g_hResource : GetModuleHandleW(nullptr);
}

LPWSTR LoadResourceText(UINT id, LPWSTR out, int cchOut) {
  // A count of 0 must not reach LoadStringW, which would then write a pointer to the resource
  // instead of copying text.
  if (!out || cchOut <= 0) return out;
  out[0] = 0;
  if (LoadStringW(GetResourceModule(), id, out, cchOut) <= 0) out[0] = 0;
  return out;
}

// Handles obtained earlier from GetResourceModule must not be used after this.
void ResetResourceModule() {
  std::lock_guard lock(g_lock);
  if (g_hResource) FreeLibrary(g_hResource);
  g_hResource = nullptr;
}
