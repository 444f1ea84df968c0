// The setting requests: per-context switches, values, folders, rename extensions, type actions
// and spyware exclusions; the global real-time settings (filter flags, extensions, lists,
// excluded processes, monitor switch); the type queries.
#include <algorithm>
#include <cstring>

#include "filter_internal.h"

namespace orvik::filter {
namespace {

bool In(DWORD fn, std::initializer_list<DWORD> list) { return std::find(list.begin(), list.end(), fn) != list.end(); }

// Each code here is also the key under which SetFlag keeps its byte in ContextSettings::flags, so
// a flag needs no field of its own and is read back with Flag(code).
constexpr std::initializer_list<DWORD> kFlagFns = {
    IOT_FN_SET_SMART_DECOMPRESS_FLAG, IOT_FN_SET_SCAN_GRIVOLT_FLAG,        IOT_FN_SET_SCAN_MACRO_FLAG,
    IOT_FN_SET_SCAN_GENERIC_MACRO_FLAG, IOT_FN_SET_SCAN_JAVA_FLAG,         IOT_FN_SET_SCAN_LITE_FLAG,
    IOT_FN_SET_KEEP_DECOMPRESS_FILE_FLAG, IOT_FN_SET_BACKUP_FLAG,          IOT_FN_SET_BACKUP_ENCODE_FLAG,
    IOT_FN_SET_NUVASCAN_FLAG,           IOT_FN_SET_ORLACTION_FLAG,         IOT_FN_SET_TRAP_HIDDEN_DATA_STREAM_FLAG,
    IOT_FN_SET_SPYWARE_FLAG};
constexpr std::initializer_list<DWORD> kValueFns = {IOT_FN_SET_DECOMPRESS_LAYER, IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT,
                                                    IOT_FN_SET_OLE_EMBED_SCAN_LAYER,
                                                    IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT};
// Listing a code here only makes IsSettingFunction accept it; each one also needs a case in the
// last switch of HandleSetting, or the request ends in kStatusBadRequest.
constexpr std::initializer_list<DWORD> kContextFns = {
    IOT_FN_SET_MOVE_PATH, IOT_FN_SET_SECOND_MOVE_PATH, IOT_FN_SET_BACKUP_PATH, IOT_FN_SET_TEMP_PATH,
    IOT_FN_SET_RENAME_EXTENSION, IOT_FN_SET_SECOND_RENAME_EXTENSION, IOT_FN_SET_ZIP_CLEAN,
    IOT_FN_SET_MAJOR_TYPE_ACTION, IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST};
// For these codes the input buffer is the text itself, not an IotRequestBlock, so HandleSetting
// must deal with them before it calls BlockOf.
constexpr std::initializer_list<DWORD> kTextFns = {IOT_FN_SET_FILTER_EXTENSION, IOT_FN_SET_OPP_ITEM6,
                                                   IOT_FN_SET_EXCEPTION_EXTENSION};
constexpr std::initializer_list<DWORD> kListFns = {IOT_FN_SET_EXCEPTION_FOLDER_LIST, IOT_FN_SET_EXCEPTION_FILE_LIST,
                                                   IOT_FN_SET_OPP_ITEM4, IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST,
                                                   IOT_FN_SET_OPP_ITEM3, IOT_FN_SET_OPP_ITEM2, IOT_FN_SET_OPP_ITEM1};
constexpr std::initializer_list<DWORD> kGlobalFns = {IOT_FN_SET_FILTER_FLAGS, IOT_FN_START_MONITOR,
                                                     IOT_FN_STOP_MONITOR, IOT_FN_ADD_EXCEPTION_PROCESS,
                                                     IOT_FN_REMOVE_EXCEPTION_PROCESS,
                                                     IOT_FN_SET_MONITOR_NETWORK_FILES};

// A NUL-terminated wide text of at most max characters behind a caller's pointer.
std::u16string TextAt(const void* p, size_t max = 32768) {
  if (!p) return {};
  const WCHAR* s = static_cast<const WCHAR*>(p);
  // The bound is tested before the character is read, so a text that fills its buffer without a
  // NUL ends at max and s[max] is not touched.
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return std::u16string(s, n);
}

// The paths of a packed path list (each path without its short form).
std::vector<std::u16string> PackedPaths(const void* in, ULONG cbIn) {
  std::vector<std::u16string> out;
  // Missing or too short input gives an empty list, not an error, and HandleSetting stores it:
  // sending nothing clears the list.
  if (!in || cbIn < sizeof(WCHAR)) return out;
  const WCHAR* cursor = static_cast<const WCHAR*>(in);
  // The division drops an odd trailing byte: 7 bytes hold 3 whole characters, so end lies 3
  // characters after cursor.
  const WCHAR* end = cursor + cbIn / sizeof(WCHAR);
  const WCHAR *path = nullptr, *shortForm = nullptr;
  while (IotNextPackedPath(cursor, end, &path, &shortForm)) out.emplace_back(path);
  return out;
}

// A name list: names with their NULs up to an empty name (bounded).
std::vector<std::string> NameList(const void* p) {
  std::vector<std::string> out;
  if (!p) return out;
  const WCHAR* s = static_cast<const WCHAR*>(p);
  // The bound is tested between names. For "ab", "c" and the closing empty name, s moves by 3 and
  // then by 2, total reaches 5, and the NUL found there ends the loop.
  for (size_t total = 0; *s && total < 65536;) {
    std::u16string name = TextAt(s, 1024);
    out.push_back(Narrow(name));
    s += name.size() + 1;
    total += name.size() + 1;
  }
  return out;
}

// Replacing an existing entry keeps each code in the list at most once, which
// ContextSettings::Flag relies on: it returns the first match, and an older duplicate would hide
// the new value.
void SetFlag(ContextSettings& c, DWORD fn, BYTE v) {
  for (auto& f : c.flags)
    if (f.first == fn) {
      f.second = v;
      return;
    }
  c.flags.emplace_back(fn, v);
}
void SetValue(ContextSettings& c, DWORD fn, DWORD v) {
  for (auto& f : c.values)
    if (f.first == fn) {
      f.second = v;
      return;
    }
  c.values.emplace_back(fn, v);
}

// Applies a change to a copy of the context's settings and publishes the copy.
template <typename F>
LONG ChangeContext(DWORD id, F change) {
  // Settings are never edited in place: whoever still holds the old shared_ptr goes on reading a
  // consistent set while the map entry is switched to the copy. The change runs with s.mu held, so
  // it must not lock s.mu itself.
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.contexts.find(id);
  if (it == s.contexts.end()) return kStatusBadContext;
  auto copy = std::make_shared<ContextSettings>(*it->second);
  LONG st = change(*copy);
  // A change that returns a nonzero status leaves the published settings as they were, and its
  // half-edited copy is dropped.
  if (st == 0) it->second = std::move(copy);
  MarkDirty();
  return st;
}

// The size is checked before the cast, so a null result covers both missing and short input and
// callers need just one test.
IotRequestBlock* BlockOf(void* in, ULONG cbIn) {
  return in && cbIn >= sizeof(IotRequestBlock) ? static_cast<IotRequestBlock*>(in) : nullptr;
}

bool ValidAction(LONG a) { return (a >= 0 && a <= 4) || a == 25; }

}  // namespace

// A flag that was never set reads as false, the same as one set to 0.
bool ContextSettings::Flag(DWORD fn) const {
  for (const auto& f : flags)
    if (f.first == fn) return f.second != 0;
  return false;
}

// The fallback applies only to a code that was never set; a stored 0 is returned as 0.
DWORD ContextSettings::Value(DWORD fn, DWORD fallback) const {
  for (const auto& v : values)
    if (v.first == fn) return v.second;
  return fallback;
}

bool IsSettingFunction(DWORD fn) {
  return In(fn, kFlagFns) || In(fn, kValueFns) || In(fn, kContextFns) || In(fn, kTextFns) || In(fn, kListFns) ||
         In(fn, kGlobalFns);
}

// The order of the branches matters. Text and list requests carry raw data and the monitor switch
// needs no input, so they come before BlockOf; global requests then use the block without looking
// at hContext; what remains goes through ChangeContext and fails with kStatusBadContext when the
// context is unknown.
LONG HandleSetting(DWORD fn, void* in, ULONG cbIn, void* out, ULONG cbOut) {
  State& s = S();
  if (In(fn, kTextFns)) {
    // At least one character is required, but it may be the NUL: that is how a caller clears the
    // text.
    if (!in || cbIn < sizeof(WCHAR)) return kStatusBadRequest;
    std::u16string text = TextAt(in, cbIn / sizeof(WCHAR));
    std::lock_guard<std::mutex> lock(s.mu);
    if (fn == IOT_FN_SET_FILTER_EXTENSION) s.realTime.filterExtension = text;
    else if (fn == IOT_FN_SET_EXCEPTION_EXTENSION) s.realTime.exceptionExtension = text;
    else s.realTime.oppItem6 = text;
    MarkDirty();
    return 0;
  }
  if (In(fn, kListFns)) {
    std::vector<std::u16string> paths = PackedPaths(in, cbIn);
    {
      std::lock_guard<std::mutex> lock(s.mu);
      RealTimeSettings& r = s.realTime;
      switch (fn) {
        case IOT_FN_SET_EXCEPTION_FOLDER_LIST: r.exceptionFolders = paths; break;
        case IOT_FN_SET_EXCEPTION_FILE_LIST: r.exceptionFiles = paths; break;
        case IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST: r.forbiddenFolders = paths; break;
        case IOT_FN_SET_OPP_ITEM3: r.oppItem3 = paths; break;
        case IOT_FN_SET_OPP_ITEM4: r.oppItem4 = paths; break;
        // A single path is kept here, so entries after the first are ignored and an empty list
        // clears the setting.
        case IOT_FN_SET_OPP_ITEM1: r.oppItem1 = paths.empty() ? u"" : paths[0]; break;
        case IOT_FN_SET_OPP_ITEM2: r.oppItem2 = paths.empty() ? u"" : paths[0]; break;
      }
      MarkDirty();
    }
    // Called after the block above has released s.mu, with the new lists already stored.
    if (fn == IOT_FN_SET_OPP_ITEM3 || fn == IOT_FN_SET_OPP_ITEM4) DenyWriteItemsChanged();
    return 0;
  }
  if (fn == IOT_FN_START_MONITOR || fn == IOT_FN_STOP_MONITOR) {
    const bool start = fn == IOT_FN_START_MONITOR;
    // The handler is copied under the lock and called without it, so it may take s.mu itself, and
    // the copy stays valid if s.monitorHandler is replaced meanwhile.
    std::function<bool(bool)> handler;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // Only starting needs an initialized filter; a stop request goes through at any time.
      if (start && !s.initialized) return kStatusNotInitialized;
      handler = s.monitorHandler;
    }
    // A handler that cannot switch leaves the recorded state as it was.
    const bool switched = handler ? handler(start) : true;
    std::lock_guard<std::mutex> lock(s.mu);
    if (switched) s.realTime.monitorOn = start;
    MarkDirty();
    if (out && cbOut >= sizeof(IotRequestBlock)) static_cast<IotRequestBlock*>(out)->lStatus = 0;
    return 0;
  }
  IotRequestBlock* b = BlockOf(in, cbIn);
  if (!b) return kStatusBadRequest;
  if (fn == IOT_FN_SET_FILTER_FLAGS || fn == IOT_FN_ADD_EXCEPTION_PROCESS || fn == IOT_FN_REMOVE_EXCEPTION_PROCESS ||
      fn == IOT_FN_SET_MONITOR_NETWORK_FILES) {
    std::lock_guard<std::mutex> lock(s.mu);
    RealTimeSettings& r = s.realTime;
    if (fn == IOT_FN_SET_FILTER_FLAGS) {
      r.filterFlags = b->dwParam1;
    } else if (fn == IOT_FN_SET_MONITOR_NETWORK_FILES) {
      BYTE prev = r.monitorNetworkFiles ? 1 : 0;
      r.monitorNetworkFiles = (b->dwParam2 & 0xFF) != 0;
      // The old switch state goes back to the caller in the low byte, and the upper 24 bits stay
      // as sent: 0x1200 with the switch previously on comes back as 0x1201.
      b->dwParam2 = (b->dwParam2 & ~0xFFu) | prev;
    } else {
      DWORD pid = b->dwParam1;
      auto& v = r.exceptionProcesses;
      // Erasing first serves both requests: an added process is listed once however often it is
      // sent, and removing one that is not listed changes nothing.
      v.erase(std::remove(v.begin(), v.end(), pid), v.end());
      if (fn == IOT_FN_ADD_EXCEPTION_PROCESS) v.push_back(pid);
    }
    MarkDirty();
    return 0;
  }
  // Context settings.
  const DWORD ctx = b->hContext;
  if (In(fn, kFlagFns)) {
    // Only the low byte counts and is reduced to 0 or 1: 0x02 gives 1, while 0x100 gives 0.
    BYTE v = BYTE(b->dwParam1 & 0xFF) ? 1 : 0;
    return ChangeContext(ctx, [&](ContextSettings& c) {
      SetFlag(c, fn, v);
      return 0;
    });
  }
  if (In(fn, kValueFns)) {
    DWORD v = b->dwParam1;
    // Layers 0 to 6 are accepted; as the value is unsigned, a caller's -1 is refused too. The
    // other values are stored without a range check.
    if (fn == IOT_FN_SET_DECOMPRESS_LAYER && v > 6) return kStatusBadRequest;
    return ChangeContext(ctx, [&](ContextSettings& c) {
      SetValue(c, fn, v);
      return 0;
    });
  }
  switch (fn) {
    case IOT_FN_SET_ZIP_CLEAN: {
      BYTE prev = 0;
      LONG st = ChangeContext(ctx, [&](ContextSettings& c) {
        prev = c.zipClean ? 1 : 0;
        c.zipClean = (b->dwParam2 & 0xFF) != 0;
        return 0;
      });
      // The previous state is read inside the change, under the same lock as the update, and
      // reported only on success; an unknown context leaves the caller's block untouched.
      if (st == 0) b->dwParam2 = (b->dwParam2 & ~0xFFu) | prev;
      return st;
    }
    case IOT_FN_SET_MOVE_PATH:
    case IOT_FN_SET_SECOND_MOVE_PATH:
    case IOT_FN_SET_BACKUP_PATH:
    case IOT_FN_SET_TEMP_PATH: {
      std::u16string path = TextAt(b->pData2, 1024);
      // An empty path, which is also what a null pData2 reads as, clears the backup folder but is
      // refused for the other three.
      if (path.empty() && fn != IOT_FN_SET_BACKUP_PATH) return kStatusBadRequest;
      const LONG st = ChangeContext(ctx, [&](ContextSettings& c) {
        (fn == IOT_FN_SET_MOVE_PATH          ? c.movePath
         : fn == IOT_FN_SET_SECOND_MOVE_PATH ? c.secondMovePath
         : fn == IOT_FN_SET_BACKUP_PATH      ? c.backupPath
                                             : c.tempPath) = path;
        return 0;
      });
      // A folder infected files are kept in is closed to other users from now on, also for
      // what an earlier run left in it.
      if (st == 0 && fn != IOT_FN_SET_TEMP_PATH && !path.empty()) GuardKeptFolder(path);
      return st;
    }
    case IOT_FN_SET_RENAME_EXTENSION:
    case IOT_FN_SET_SECOND_RENAME_EXTENSION: {
      std::u16string ext = TextAt(b->pData2, 260);
      // The length includes the dot, so exactly three characters must follow it: ".vir" passes,
      // ".ab" and "virs" do not.
      if (ext.size() != 4 || ext[0] != u'.') return kStatusBadRequest;
      return ChangeContext(ctx, [&](ContextSettings& c) {
        (fn == IOT_FN_SET_RENAME_EXTENSION ? c.renameExtension : c.secondRenameExtension) = ext;
        return 0;
      });
    }
    case IOT_FN_SET_MAJOR_TYPE_ACTION: {
      if (!b->pData1) return kStatusBadRequest;
      // Working on a copy lets the name be terminated without writing to the caller's memory, and
      // the actions that are checked are the ones stored.
      TypeActionRecord rec;
      std::memcpy(&rec, b->pData1, sizeof rec);
      rec.szTypeName[sizeof rec.szTypeName - 1] = 0;
      if (!ValidAction(rec.nFirstAction) || !ValidAction(rec.nSecondAction)) return kStatusBadRequest;
      std::string name(rec.szTypeName);
      return ChangeContext(ctx, [&](ContextSettings& c) {
        // Updating in place keeps one entry per type name, so ActionsOf finds a single answer for
        // each type.
        for (auto& t : c.typeActions)
          if (t.type == name) {
            t.first = rec.nFirstAction;
            t.second = rec.nSecondAction;
            return 0;
          }
        c.typeActions.push_back({name, rec.nFirstAction, rec.nSecondAction});
        return 0;
      });
    }
    case IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST: {
      auto names = std::make_shared<std::vector<std::string>>(NameList(b->pData2));
      // NameList stops at an empty wide name, so an empty entry can only be one that Narrow
      // reduced to nothing.
      names->erase(std::remove(names->begin(), names->end(), std::string()), names->end());
      return ChangeContext(ctx, [&](ContextSettings& c) {
        // Null stands for no exclusions. The list is replaced as a whole, so older copies of the
        // settings keep the one they had.
        c.excludedSpyware = names->empty() ? nullptr : names;
        return 0;
      });
    }
  }
  return kStatusBadRequest;
}

// ---- Type queries ----------------------------------------------------------------------
namespace {

// Zeroing the entry and copying at most one byte less than the field keeps the name terminated; a
// longer name is cut.
void FillEntry(VirusTypeEntry* e, const std::string& name, LONG first, LONG second) {
  std::memset(e, 0, sizeof *e);
  e->nFirstAction = SHORT(first);
  e->nSecondAction = SHORT(second);
  std::strncpy(e->szTypeName, name.c_str(), sizeof e->szTypeName - 1);
}

// The actions of a type for a context: its per-type setting, else the pattern's defaults.
void ActionsOf(const ContextSettings* c, const ptn::VirusType& t, LONG* first, LONG* second) {
  *first = t.firstAction;
  *second = t.secondAction;
  if (c)
    for (const auto& a : c->typeActions)
      if (a.type == t.name) {
        *first = a.first;
        *second = a.second;
      }
}

}  // namespace

// A result that is not an error status is the number of types. A null context is no error here, as
// ActionsOf then gives the pattern's defaults.
LONG HandleTypeQuery(DWORD fn, IotRequestBlock* b) {
  engine::Engine* eng = GetEngine();
  if (!eng) return kStatusNotInitialized;
  auto db = eng->Current();
  auto ctx = ContextOf(b->hContext);
  if (fn == IOT_FN_GET_ENGINE_TYPE_INFO) {
    if (b->dwParam1 != IOT_TYPE_SELECT_MAJOR || !b->pData2) return kStatusBadRequest;
    TypeListDescriptor* d = static_cast<TypeListDescriptor*>(b->pData2);
    const auto& majors = db->MajorTypes();
    for (size_t i = 0; d->pEntries && i < majors.size() && LONG(i) < d->nCapacity; ++i) {
      LONG first, second;
      ActionsOf(ctx.get(), majors[i], &first, &second);
      FillEntry(&d->pEntries[i], majors[i].name, first, second);
    }
    // The full count is returned even when fewer entries fit: with 10 types and a capacity of 4, 4
    // entries are written and 10 returned. A call without pEntries therefore just asks for the
    // size.
    return LONG(majors.size());
  }
  // Virus type query: by the virus name.
  if (!b->pData1 || !b->pData2) return kStatusBadRequest;
  // The name needs no NUL if it fills 256 bytes; strnlen stops there.
  std::string name(static_cast<const char*>(b->pData1), strnlen(static_cast<const char*>(b->pData1), 256));
  const ptn::Signature* sig = db->FindSignature(name);
  if (!sig) return kStatusBadContext;
  if (b->dwParam1 == IOT_TYPE_SELECT_MAJOR) {
    const ptn::VirusType* t = db->FindType(sig->type);
    // A type the patterns do not describe gets actions 0 and 0 but keeps its name, so a per-type
    // setting of the context can still apply.
    ptn::VirusType fallback{sig->type, 0, 0, false};
    LONG first, second;
    ActionsOf(ctx.get(), t ? *t : fallback, &first, &second);
    // For this selection pData2 is one VirusTypeEntry, whereas the minors below expect a
    // TypeListDescriptor there.
    FillEntry(static_cast<VirusTypeEntry*>(b->pData2), sig->type, first, second);
    return 1;
  }
  if (b->dwParam1 == IOT_TYPE_SELECT_MINORS) {
    TypeListDescriptor* d = static_cast<TypeListDescriptor*>(b->pData2);
    for (size_t i = 0; d->pEntries && i < sig->minors.size() && LONG(i) < d->nCapacity; ++i) {
      // Minor types take the pattern's defaults, or 0 when undescribed; the context's per-type
      // actions are not consulted.
      const ptn::VirusType* t = db->FindType(sig->minors[i]);
      FillEntry(&d->pEntries[i], sig->minors[i], t ? t->firstAction : 0, t ? t->secondAction : 0);
    }
    return LONG(sig->minors.size());
  }
  return kStatusBadRequest;
}

}  // namespace orvik::filter
