// The spyware exception list and the default negative list: defaults of the store, the
// pattern-change test, the extraction of spyware names from the patterns through the engine
// DLL, and the list handed to the engine for a scan context.
#include "exclusions/spyware_list.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/iot.h"
#include "maintenance/patterns.h"
#include "platform/helpers.h"
#include "trace/trace.h"

namespace {

// Cuts the text at each comma and drops empty pieces, so "A,,B," gives A and B, and an empty text
// gives no parts. Blanks are kept as part of a piece. A missing last comma counts as the end of
// the text, which moves i to size + 1 and ends the loop.
template <class Char>
std::vector<std::basic_string<Char>> SplitComma(const std::basic_string<Char>& text) {
  std::vector<std::basic_string<Char>> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(Char(','), i);
    if (j == std::basic_string<Char>::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The engine DLL for the length of one enumeration.
struct ZuviDll {
  // Owned by this object and released in the destructor. The function pointers below point into
  // this module, so they must not be called after the object is gone.
  HMODULE module = nullptr;
  PFN_ZVInit init = nullptr;
  PFN_ZVReadPatternInFile read = nullptr;
  PFN_ZVGetVirusInfo info = nullptr;
  PFN_ZVGetVirusPropertyByName property = nullptr;
  PFN_ZVQuit quit = nullptr;

  bool Load() {
    WCHAR path[MAX_PATH] = {};
    GetProgramFolder(path, MAX_PATH);
    // The name is appended without a separator, so the folder must already end in one. Loading by
    // full path picks the service's own copy instead of searching for the DLL.
    StringCchCatW(path, MAX_PATH, u"zuvi32.dll");
    module = LoadLibraryW(path);
    if (!module) return false;
    init = GetProcAs<PFN_ZVInit>(module, "ZVInit");
    read = GetProcAs<PFN_ZVReadPatternInFile>(module, "ZVReadPatternInFile");
    info = GetProcAs<PFN_ZVGetVirusInfo>(module, "ZVGetVirusInfo");
    property = GetProcAs<PFN_ZVGetVirusPropertyByName>(module, "ZVGetVirusPropertyByName");
    quit = GetProcAs<PFN_ZVQuit>(module, "ZVQuit");
    // One missing export fails the whole load. The module may still be mapped then, and the
    // destructor releases it.
    return init && read && info && property && quit;
  }
  // Only unloads the module. A handle obtained through init has to be closed with quit while the
  // object still exists.
  ~ZuviDll() {
    if (module) FreeLibrary(module);
  }
};

}  // namespace

// Each default is written only when its value is absent, so a setting already stored survives a
// restart of this step.
void InitSpywareDefltNegativList() {
  DebugTrace(9, u"==>[InitSpywareDefltNegativList] ");
  CSpywareCleanSetting store;
  if (!store.HasDefltNegativeCategory()) store.put_DefltNegativeCategory(u"APP");
  if (!store.HasEnableCriticExclusionFlag()) {
    store.put_EnableCriticExclusionFlag(true);
    DebugTrace(9, u"[InitSpywareDefltNegativList] put_EnableCriticExclusionFlag(true)");
  }
  DebugTrace(9, u"<==[InitSpywareDefltNegativList] ");
}

bool IsSpywarePatternChange() {
  DebugTrace(9, u"[IsSpywarePatternChange]==> ");
  const int n = GetSpywarePatternName(nullptr, FALSE, 0);
  DebugTrace(9, u"[IsSpywarePatternChange]SpyPtn=(%d) ", n);
  const DWORD recorded = ReadRegDword(u"Misc.", u"SpyPatternVer");
  DebugTrace(9, u"[IsSpywarePatternChange]dwValue=(%d) ", recorded);
  // No pattern found (n of 0 or less) and no recorded version (0) both count as a change. With n =
  // 1234 the result is false only if 1234 is recorded. Testing n > 0 first keeps a negative result
  // from being compared as a huge unsigned number.
  return !(n > 0 && recorded != 0 && static_cast<DWORD>(n) == recorded);
}

void DumpSpywareDefltNegativList() {
  CSpywareCleanSetting store;
  std::string category;
  const std::u16string wide =
      ReadSpywareString([&](LPWSTR b, DWORD cb) { return store.get_DefltNegativeCategory(b, cb); });
  // A failed conversion is treated like an unset category: the extraction below then succeeds with
  // no names.
  if (!wide.empty() && WStringToString(wide, category) != 0) category.clear();
  DebugTrace(9, u"[DumpSpywareDefltNegativList] szSpywareType=(%hs),len=(%d)", category.c_str(),
             static_cast<int>(category.size()));

  WCHAR spyware[MAX_PATH] = {};
  if (GetSpywarePatternName(spyware, TRUE, MAX_PATH) <= 0) {
    DebugTrace(9, u"[DumpSpywareDefltNegativList] GetSpywarePatternName fail");
    DebugTrace(9, u"[DumpSpywareDefltNegativList] function exit.");
    return;
  }
  DebugTrace(9, u"[DumpSpywareDefltNegativList] spyeare pattern file: %s", spyware);

  WCHAR folderW[MAX_PATH] = {};
  GetProgramFolder(folderW, MAX_PATH);
  // Twice the wide length, because one character can take two bytes in a double-byte code page.
  char folder[MAX_PATH * 2] = {};
  WideToAnsi(folderW, folder);
  PatternFileEntry entry{};
  if (ZVGetLastPattern(folder, "eng$ptn", &entry, 1) != 0) {
    DebugTrace(9, u"[DumpSpywareDefltNegativList] ZVGetLastPattern() fail");
    DebugTrace(9, u"[DumpSpywareDefltNegativList] function exit.");
    return;
  }
  char virus[MAX_PATH * 2] = {};
  StringCchPrintfA(virus, sizeof virus, "%s%s", folder, entry.szName);
  DebugTrace(9, u"[DumpSpywareDefltNegativList] zuvi pattern file: %hs", virus);

  char spywareA[MAX_PATH * 2] = {};
  WideToAnsi(spyware, spywareA);
  std::string names;
  DWORD count = 0;
  if (GetSpywareListFromZuviPtn(virus, spywareA, category.c_str(), &names, &count)) {
    DebugTrace(9, u"[DumpSpywareDefltNegativList] GetSpywareListFromZuviPtn():succeed.");
    std::u16string list;
    // Reached only after a successful extraction and conversion, so the earlier failure exits
    // leave the stored list alone.
    if (StringToWString(names, list) == 0) store.put_DefltNegativeAllSupportList(list.c_str());
  } else {
    DebugTrace(9, u"[DumpSpywareDefltNegativList] GetSpywareListFromZuviPtn():fail.");
  }
  DebugTrace(9, u"[DumpSpywareDefltNegativList] function exit.");
}

bool GetSpywareListFromZuviPtn(LPCSTR virusPattern, LPCSTR spywarePattern, LPCSTR categories, std::string* names,
                               DWORD* count) {
  if (count) *count = 0;
  if (names) names->clear();
  // Having no category is a success with an empty result, and it is decided before the DLL is
  // loaded. Only in this case may names or count be null.
  if (!categories || !*categories) return true;
  if (!names || !count) return false;

  // The whole string must equal "(ALL)". In a list such as "(ALL),APP" it is just another prefix.
  const bool allMode = std::strcmp(categories, "(ALL)") == 0;
  std::vector<std::string> prefixes;
  if (!allMode) {
    prefixes = SplitComma(std::string(categories));
    if (prefixes.size() > static_cast<size_t>(kSpywareCategoryMax)) prefixes.resize(kSpywareCategoryMax);
  }

  ZuviDll dll;
  if (!dll.Load()) return false;

  HANDLE handle = nullptr;
  dll.init(0, 0, 0, &handle);
  // Both patterns are read into the same handle, so the single enumeration below covers the names
  // of both.
  dll.read(handle, virusPattern ? virusPattern : "", 0);
  dll.read(handle, spywarePattern ? spywarePattern : "", 0);

  // Names already written out, so that one reported at several indexes is listed and counted once.
  std::set<std::string> added;
  // A record of the contract's size, with a terminator of our own behind it.
  alignas(8) char record[kZuviVirusInfoSize + 8];
  for (LONG index = 0;; ++index) {
    // Cleared for every index so that no bytes of the previous record can remain behind a shorter
    // name.
    std::memset(record, 0, sizeof record);
    if (dll.info(handle, index, record, 1) <= 0) break;
    record[kZuviVirusInfoSize] = 0;
    const std::string name = record + kZuviVirusInfoNameOffset;
    DWORD spywareValue = 0;
    if (dll.property(handle, name.c_str(), kZuviPropertyByName, "Spyware", &spywareValue) != 1 || spywareValue != 1)
      continue;
    // In prefix mode a name is taken when it starts with one of the categories, compared
    // case-sensitively: "APP" takes "APP_X" but not "App_X".
    bool take = allMode;
    if (!allMode)
      for (const auto& p : prefixes)
        if (name.compare(0, p.size(), p) == 0) {
          take = true;
          break;
        }
    if (take && added.insert(name).second) {
      names->append(name);
      names->push_back(',');
      ++*count;
    }
    // Tested after the append, so prefix mode stops with exactly kSpywarePrefixModeMax names.
    // "(ALL)" mode has no limit.
    if (!allMode && *count >= kSpywarePrefixModeMax) break;
  }
  // Must come before the return, where dll's destructor unloads the code that quit runs in.
  dll.quit(handle);
  return true;
}

// Inclusion "B" with all-support "A,B,C" appends "A,C,". Text already in out is kept, the order of
// the all-support list is preserved, and names must match exactly, including case.
int GetDefltNegExclusionItem(const std::u16string& inclusion, const std::u16string& allSupport, std::u16string* out) {
  DebugTrace(9, u"[GetDefltNegExclusionItem]:Begin");
  std::set<std::u16string> included;
  for (const auto& part : SplitComma(inclusion)) {
    DebugTrace(9, u"[GetDefltNegExclusionItem] sInclusionList: %s", part.c_str());
    included.insert(part);
  }
  for (const auto& part : SplitComma(allSupport)) {
    if (included.count(part)) continue;
    if (out) {
      out->append(part);
      out->push_back(u',');
    }
    DebugTrace(9, u"[GetDefltNegExclusionItem] sExclusionList: %s", part.c_str());
  }
  return 1;
}

// Out of memory while the list is built: the engine keeps the list it has, and the result is
// a failure, as for a failed hand-over.
bool ApplyZuviSpywareExceptionList(CSpywareCleanSetting* store, DWORD hContext) try {
  DebugTrace(9, u"[ApplyZuviSpywareExceptionList]:Begin(HANDLE=%x)", hContext);
  if (!store) return false;
  std::u16string list;
  // Records that a source has a stored list, not that names came out of it. If the inclusion list
  // covers every name, an empty list is sent instead of the null that resets the engine.
  bool used = false;

  if (store->get_EnableExclusionFlag()) {
    DebugTrace(9, u"[ApplyZuviSpywareExceptionList]:get_EnableExclusionFlag true");
    // The call without a buffer only tests whether there is something to read.
    if (store->get_ExclusionList(nullptr, 0) != 0) {
      DebugTrace(9, u"[ApplyZuviSpywareExceptionList]:get_ExclusionList() not NULL");
      list = ReadSpywareString([&](LPWSTR b, DWORD cb) { return store->get_ExclusionList(b, cb); });
      used = true;
    }
  }
  if (store->get_EnableCriticExclusionFlag()) {
    DebugTrace(9, u"[ApplyZuviSpywareExceptionList]:get_EnableCriticExclusionFlag true");
    if (store->get_DefltNegativeAllSupportList(nullptr, 0) != 0) {
      DebugTrace(9, u"[ApplyZuviSpywareExceptionList]:get_DefltNegativeAllSupportList() not NULL");
      used = true;
      const std::u16string all =
          ReadSpywareString([&](LPWSTR b, DWORD cb) { return store->get_DefltNegativeAllSupportList(b, cb); });
      const std::u16string inclusion =
          ReadSpywareString([&](LPWSTR b, DWORD cb) { return store->get_DefltNegativeInclusionInfo(b, cb); });
      std::u16string exclusions;
      GetDefltNegExclusionItem(inclusion, all, &exclusions);
      // Keeps the last administrator name apart from the first default one: "A" and "B,C," become
      // "A,B,C,", where plain joining would give "AB,C,".
      if (!list.empty() && list.back() != u',') list.push_back(u',');
      list += exclusions;
    }
  }

  if (used) {
    // The names become NUL-terminated entries, closed by an empty one. Empty pieces (",,")
    // are skipped, as everywhere in these lists: kept, they would end the list early for
    // the engine.
    std::vector<WCHAR> text;
    for (const auto& name : SplitComma(list)) {
      text.insert(text.end(), name.begin(), name.end());
      text.push_back(0);
    }
    // "A,B" ends up as A, 0, B, 0, 0. With no names the buffer is a single 0, so text.data() still
    // points to a valid empty list.
    text.push_back(0);
    if (!IOT_SetExceptionSpywareNameList(hContext, text.data())) {
      DebugTrace(1, u"**!** IOT_SetExceptionSpywareNameList, Error = %x.", GetLastError());
      return false;
    }
  } else {
    if (!IOT_SetExceptionSpywareNameList(hContext, nullptr)) {
      DebugTrace(1, u"**!** IOT_SetExceptionSpywareNameList, Error = %x.", GetLastError());
      return false;
    }
    DebugTrace(9, u">> IOT_SetExceptionSpywareNameList (reset exception list) OK!");
  }
  return true;
} catch (...) {
  DebugTrace(1, u"[ApplyZuviSpywareExceptionList] not enough memory, the exception list is not changed");
  return false;
}
