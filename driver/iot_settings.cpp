// The driver channel's setting operations: context flags and values, switches, folders,
// rename extensions, global switches, texts, path lists, single paths, type actions and the
// spyware exclusion list. Arguments are checked before anything is sent.
#include <new>
#include <string_view>

#include "driver/iot_internal.h"

namespace {

constexpr DWORD kShortPathChars = 300;   // short form of a folder
constexpr DWORD kRenameChars = 260;      // rename extension buffer
constexpr DWORD kListShortChars = 260;   // room for one short form in a path list

size_t Length(LPCWSTR s) { return std::char_traits<WCHAR>::length(s); }

// Byte size of a text with its terminator, or 0 when it does not fit a request's length.
DWORD TextBytes(LPCWSTR text) {
  size_t n = Length(text);
  if (n >= 0x7FFFFFFEu / sizeof(WCHAR)) return 0;
  return DWORD((n + 1) * sizeof(WCHAR));
}

// Family 1: the flag, 0 or 1, in the byte at offset 12; the status checked.
BOOL SetContextFlag(DWORD fn, DWORD hContext, BOOL flag) {
  if (!IotCheckOpen()) return FALSE;
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) SetContextFlag(fn, d, flag);
  IotRequestBlock block{};
  block.hContext = hContext;
  block.dwParam1 = flag ? 1 : 0;
  return IotBlockRequest(IotControlCode(fn), &block, IotStatusCheck::NonZero);
}

// Family 2: the 32-bit value at offset 12; the status checked.
BOOL SetContextValue(DWORD fn, DWORD hContext, DWORD value) {
  if (!IotCheckOpen()) return FALSE;
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) SetContextValue(fn, d, value);
  IotRequestBlock block{};
  block.hContext = hContext;
  block.dwParam1 = value;
  return IotBlockRequest(IotControlCode(fn), &block, IotStatusCheck::NonZero);
}

// Family 3: the flag in the byte at offset 4, which returns the previous setting.
BOOL SetSwitch(DWORD fn, DWORD hContext, BOOL flag) {
  IotRequestBlock block{};
  block.hContext = hContext;
  block.dwParam2 = flag ? 1 : 0;
  if (!IotBlockRequest(IotControlCode(fn), &block, IotStatusCheck::NonZero)) return 0;
  return (block.dwParam2 & 0xFFu) ? 1 : 0;
}

// Family 4: short form at 24 (a 300-character buffer), path at 28. The status is not read.
BOOL SetFolder(DWORD fn, DWORD hContext, LPCWSTR path, bool nullAllowed, bool withShortForm) {
  if (!IotCheckOpen()) return FALSE;
  if (!path && !nullAllowed) {
    SetLastError(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) SetFolder(fn, d, path, nullAllowed, withShortForm);
  WCHAR shortForm[kShortPathChars] = {};
  IotRequestBlock block{};
  block.hContext = hContext;
  if (withShortForm) {
    if (path) {
      DWORD n = GetShortPathNameW(path, shortForm, kShortPathChars);
      if (n == 0 || n >= kShortPathChars) {
        size_t i = 0;
        for (; i + 1 < kShortPathChars && path[i]; ++i) shortForm[i] = path[i];
        shortForm[i] = 0;
      }
    }
    block.pData1 = shortForm;
  }
  block.pData2 = const_cast<LPWSTR>(path);
  return IotRequest(IotControlCode(fn), &block, sizeof block, &block, sizeof block);
}

// Family 5: ".VIR" or a valid extension in a 260-character buffer, pointer at 28.
BOOL SetRename(DWORD fn, DWORD hContext, LPCWSTR extension) {
  if (!IotCheckOpen()) return FALSE;
  if (extension && (extension[0] != u'.' || Length(extension) != 4)) {
    SetLastError(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) SetRename(fn, d, extension);
  WCHAR buffer[kRenameChars] = {u'.', u'V', u'I', u'R'};
  if (extension)
    for (int i = 0; i < 4; ++i) buffer[i] = extension[i];
  IotRequestBlock block{};
  block.hContext = hContext;
  block.pData2 = buffer;
  return IotRequest(IotControlCode(fn), &block, sizeof block, &block, sizeof block);
}

// Family 6 helpers: a block with a global value; a request without input.
BOOL SendNoInput(DWORD fn) {
  if (!IotCheckOpen()) return FALSE;
  IotRequestBlock out{};
  return IotRequest(IotControlCode(fn), nullptr, 0, &out, sizeof out);
}

BOOL ExceptionProcess(DWORD fn, DWORD processId) {
  if (!IotCheckOpen()) return FALSE;
  IotRequestBlock block{};
  block.dwParam2 = GetCurrentProcessId();
  block.dwParam1 = processId;
  return IotBlockRequest(IotControlCode(fn), &block, IotStatusCheck::NonZero);
}

// Family 7: the text with its terminator; a 36-byte block as output, not read.
BOOL SendText(DWORD fn, LPCWSTR text) {
  if (!IotCheckOpen()) return FALSE;
  DWORD cb = text ? TextBytes(text) : 0;
  if (!cb) {
    SetLastError(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  IotRequestBlock out{};
  return IotRequest(IotControlCode(fn), const_cast<LPWSTR>(text), cb, &out, sizeof out);
}

// A packed path list under construction: exact capacity, short forms written in place.
class PackedList {
 public:
  // Measures the entries of a NUL-separated list ended by an empty string.
  bool Build(LPCWSTR list, bool oneEntry) {
    size_t total = 0;
    size_t least = 0;  // what every entry needs at the least: the path and an empty short form
    for (LPCWSTR s = list; *s; s += Length(s) + 1) {
      total += Length(s) + 1;
      DWORD need = GetShortPathNameW(s, nullptr, 0);
      total += need ? size_t(need) + 1 : 1;
      total += 1;
      least += Length(s) + 2;
      if (oneEntry) break;
    }
    total += 2;
    if (total > 0x7FFFFFF0u / sizeof(WCHAR)) return false;
    buffer_ = new (std::nothrow) WCHAR[total];
    if (!buffer_) return false;
    WCHAR* out = buffer_;
    WCHAR* const closing = buffer_ + total - 1;  // always room for the closing NUL
    for (LPCWSTR s = list; *s; s += Length(s) + 1) {
      size_t n = Length(s);
      for (size_t i = 0; i <= n; ++i) *out++ = s[i];
      least -= n + 2;
      // The short form gets the room the entries after it can spare (never more than 260
      // characters), so a short form that grew since it was measured cannot push the
      // later entries past the buffer.
      size_t room = size_t(closing - out) - least;
      if (room > kListShortChars) room = kListShortChars;
      DWORD got = room > 1 ? GetShortPathNameW(s, out, DWORD(room)) : 0;
      if (got == 0 || got >= room) {
        *out++ = 0;
      } else {
        out += got + 1;
      }
      if (oneEntry) break;
    }
    *out++ = 0;
    bytes_ = DWORD((out - buffer_) * sizeof(WCHAR));
    return true;
  }
  ~PackedList() { delete[] buffer_; }
  WCHAR* data() const { return buffer_; }
  DWORD bytes() const { return bytes_; }

 private:
  WCHAR* buffer_ = nullptr;
  DWORD bytes_ = 0;
};

// Family 8: a packed path list as the only input; null or empty clears the driver's list.
BOOL SendPathList(DWORD fn, LPCWSTR list) {
  if (!IotCheckOpen()) return FALSE;
  if (!list || !list[0]) return IotRequest(IotControlCode(fn), nullptr, 0, nullptr, 0);
  PackedList packed;
  if (!packed.Build(list, false)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return IotRequest(IotControlCode(fn), packed.data(), packed.bytes(), nullptr, 0);
}

// Family 9: a packed list of exactly one entry.
BOOL SendOnePath(DWORD fn, LPCWSTR path) {
  if (!IotCheckOpen()) return FALSE;
  if (!path || !path[0]) {
    SetLastError(IOT_ERR_INVALID_ARG);
    return FALSE;
  }
  PackedList packed;
  if (!packed.Build(path, true)) {
    SetLastError(IOT_ERR_NO_MEMORY);
    return FALSE;
  }
  return IotRequest(IotControlCode(fn), packed.data(), packed.bytes(), nullptr, 0);
}

}  // namespace

// ---- Family 1 --------------------------------------------------------------------------
BOOL IOT_SetSmartDecompressFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SMART_DECOMPRESS_FLAG, c, f); }
BOOL IOT_SetScanGrivoltFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SCAN_GRIVOLT_FLAG, c, f); }
BOOL IOT_SetScanMacroFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SCAN_MACRO_FLAG, c, f); }
BOOL IOT_SetScanGenericMacroFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SCAN_GENERIC_MACRO_FLAG, c, f); }
BOOL IOT_SetScanJavaFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SCAN_JAVA_FLAG, c, f); }
BOOL IOT_SetScanLiteFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SCAN_LITE_FLAG, c, f); }
BOOL IOT_SetKeepDecompressFileFlag(DWORD c, BOOL f) {
  return SetContextFlag(IOT_FN_SET_KEEP_DECOMPRESS_FILE_FLAG, c, f);
}
BOOL IOT_SetBackupFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_BACKUP_FLAG, c, f); }
BOOL IOT_SetBackupEncodeFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_BACKUP_ENCODE_FLAG, c, f); }
BOOL IOT_SetNuvascanFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_NUVASCAN_FLAG, c, f); }
BOOL IOT_SetOrlactionFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_ORLACTION_FLAG, c, f); }
BOOL IOT_SetTrapHiddenDataStreamFlag(DWORD c, BOOL f) {
  return SetContextFlag(IOT_FN_SET_TRAP_HIDDEN_DATA_STREAM_FLAG, c, f);
}
BOOL IOT_SetSpyWareFlag(DWORD c, BOOL f) { return SetContextFlag(IOT_FN_SET_SPYWARE_FLAG, c, f); }

// ---- Family 2 --------------------------------------------------------------------------
BOOL IOT_SetDecompressLayer(DWORD hContext, LONG layer) {
  if (!IotCheckOpen()) return FALSE;
  if (layer < 0 || layer > 6) {
    SetLastError(layer < 0 ? IOT_ERR_LAYER_TOO_LOW : IOT_ERR_LAYER_TOO_HIGH);
    return FALSE;
  }
  return SetContextValue(IOT_FN_SET_DECOMPRESS_LAYER, hContext, DWORD(layer));
}
BOOL IOT_SetExtractFileSizeLimit(DWORD c, DWORD v) { return SetContextValue(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT, c, v); }
BOOL IOT_SetOleEmbedScanLayer(DWORD c, DWORD v) { return SetContextValue(IOT_FN_SET_OLE_EMBED_SCAN_LAYER, c, v); }
BOOL IOT_SetExtractFileCountLimit(DWORD c, DWORD v) {
  return SetContextValue(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT, c, v);
}

// ---- Family 3 --------------------------------------------------------------------------
BOOL IOT_SetZipClean(DWORD hContext, BOOL flag) {
  if (!IotCheckOpen()) return 0;
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) IOT_SetZipClean(d, flag);
  return SetSwitch(IOT_FN_SET_ZIP_CLEAN, hContext, flag);
}
BOOL IOT_SetMonitorNetworkFiles(BOOL flag) {
  if (!IotCheckOpen()) return 0;
  return SetSwitch(IOT_FN_SET_MONITOR_NETWORK_FILES, 0, flag);
}

// ---- Family 4 --------------------------------------------------------------------------
BOOL IOT_SetMovePath(DWORD c, LPCWSTR p) { return SetFolder(IOT_FN_SET_MOVE_PATH, c, p, false, true); }
BOOL IOT_SetSecondMovePath(DWORD c, LPCWSTR p) { return SetFolder(IOT_FN_SET_SECOND_MOVE_PATH, c, p, false, true); }
BOOL IOT_SetBackupPath(DWORD c, LPCWSTR p) { return SetFolder(IOT_FN_SET_BACKUP_PATH, c, p, true, true); }
BOOL IOT_SetTempPath(DWORD c, LPCWSTR p) { return SetFolder(IOT_FN_SET_TEMP_PATH, c, p, false, false); }

// ---- Family 5 --------------------------------------------------------------------------
BOOL IOT_SetRenameExtension(DWORD c, LPCWSTR e) { return SetRename(IOT_FN_SET_RENAME_EXTENSION, c, e); }
BOOL IOT_SetSecondRenameExtension(DWORD c, LPCWSTR e) { return SetRename(IOT_FN_SET_SECOND_RENAME_EXTENSION, c, e); }

// ---- Family 6 --------------------------------------------------------------------------
BOOL IOT_SetFilterFlags(DWORD flags) {
  if (!IotCheckOpen()) return FALSE;
  IotRequestBlock block{};
  block.dwParam1 = flags;
  return IotRequest(IotControlCode(IOT_FN_SET_FILTER_FLAGS), &block, sizeof block, &block, sizeof block);
}
BOOL IOT_StartMonitor() { return SendNoInput(IOT_FN_START_MONITOR); }
BOOL IOT_StopMonitor() { return SendNoInput(IOT_FN_STOP_MONITOR); }
BOOL IOT_AddExceptionProcess(DWORD pid) { return ExceptionProcess(IOT_FN_ADD_EXCEPTION_PROCESS, pid); }
BOOL IOT_RemoveExceptionProcess(DWORD pid) { return ExceptionProcess(IOT_FN_REMOVE_EXCEPTION_PROCESS, pid); }

// ---- Family 7 --------------------------------------------------------------------------
BOOL IOT_SetFilterExtension(LPCWSTR t) { return SendText(IOT_FN_SET_FILTER_EXTENSION, t); }
BOOL IOT_SetOppItem6(LPCWSTR t) { return SendText(IOT_FN_SET_OPP_ITEM6, t); }
BOOL IOT_SetExceptionExtension(LPCWSTR t) { return SendText(IOT_FN_SET_EXCEPTION_EXTENSION, t); }

// ---- Family 8 --------------------------------------------------------------------------
BOOL IOT_SetExceptionFolderList(LPCWSTR l) { return SendPathList(IOT_FN_SET_EXCEPTION_FOLDER_LIST, l); }
BOOL IOT_SetExceptionFileList(LPCWSTR l) { return SendPathList(IOT_FN_SET_EXCEPTION_FILE_LIST, l); }
BOOL IOT_SetOppItem4(LPCWSTR l) { return SendPathList(IOT_FN_SET_OPP_ITEM4, l); }
BOOL IOT_SetVirusForbiddenFolderList(LPCWSTR l) { return SendPathList(IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST, l); }
BOOL IOT_SetOppItem3(LPCWSTR l) { return SendPathList(IOT_FN_SET_OPP_ITEM3, l); }

// ---- Family 9 --------------------------------------------------------------------------
BOOL IOT_SetOppItem2(LPCWSTR p) { return SendOnePath(IOT_FN_SET_OPP_ITEM2, p); }
BOOL IOT_SetOppItem1(LPCWSTR p) { return SendOnePath(IOT_FN_SET_OPP_ITEM1, p); }

// ---- Type actions, spyware exclusions --------------------------------------------------
BOOL IOT_SetMajorTypeAction(DWORD hContext, const TypeActionRecord* record) {
  if (!IotCheckOpen()) return FALSE;
  if (!record) {
    SetLastError(IOT_ERR_NO_ACTION_RECORD);
    return FALSE;
  }
  if (!IotIsActionCode(record->nFirstAction) || !IotIsActionCode(record->nSecondAction)) {
    SetLastError(IOT_ERR_BAD_ACTION);
    return FALSE;
  }
  DWORD d;
  if (IotAppliesTwice(hContext, &d)) IOT_SetMajorTypeAction(d, record);
  IotRequestBlock block{};
  block.hContext = hContext;
  block.pData1 = const_cast<TypeActionRecord*>(record);
  return IotBlockRequest(IotControlCode(IOT_FN_SET_MAJOR_TYPE_ACTION), &block, IotStatusCheck::NonZero);
}

BOOL IOT_SetExceptionSpywareNameList(DWORD hContext, LPCWSTR text) {
  if (!IotCheckOpen()) return FALSE;
  IotRequestBlock block{};
  block.hContext = hContext;
  block.pData1 = nullptr;
  block.pData2 = const_cast<LPWSTR>(text);
  return IotBlockRequest(IotControlCode(IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST), &block, IotStatusCheck::NonZero);
}
