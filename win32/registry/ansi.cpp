// The ANSI forms of the registry calls: names, classes and string data (REG_SZ, REG_EXPAND_SZ,
// REG_MULTI_SZ) converted through the ANSI code page; sizes counted in ANSI bytes.
#include <cstring>
#include <optional>
#include <string>

#include "win32/codepage.h"
#include "hive.h"

using namespace w32;
using namespace w32::reg;

namespace {

// Gives the ANSI registry calls their behaviour by converting text at the boundary and leaving the
// real work to code shared with the wide forms. Calls that only take names in widen them and
// forward to the matching W function. Calls that return text or data resolve the key themselves
// and use ReadValue, WriteValue, ValueAt or SubkeyAt, because a buffer size can be judged only
// after the result has been converted to ANSI. Each entry point runs inside Guarded and returns
// its error as the result.
bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Null stays distinct from an empty string, since the wide calls may treat them differently:
// RegDeleteKeyW refuses null but takes "" as the key itself.
std::optional<std::u16string> Wide(LPCSTR s) {
  if (!s) return std::nullopt;
  return MultiByteToUtf16(std::string_view(s), CP_ACP);
}

// The pointer borrows from the optional, so callers keep that in a local until the wide call
// returns.
const WCHAR* Ptr(const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; }

// Only string types are converted; other bytes pass unchanged. In a single-byte code page, 6
// stored bytes of UTF-16 become 3, so sizes must be taken from this result.
std::string AnsiData(DWORD type, const std::string& data) {
  if (!IsStringType(type)) return data;
  return Utf16ToMultiByte(FromUtf16Blob(data.data(), data.size()), CP_ACP);
}

// Copies a name converted to ANSI into a caller's buffer of *cch bytes (terminator included).
LONG CopyName(const std::u16string& name, LPSTR out, LPDWORD cch) {
  std::string a = Utf16ToMultiByte(name, CP_ACP);
  // Equality fails too, because the terminator needs a byte: a 3-byte name needs *cch of at least
  // 4. On failure neither the buffer nor the count changes; on success the count excludes the
  // terminator.
  if (a.size() >= *cch) return ERROR_MORE_DATA;
  std::memcpy(out, a.data(), a.size());
  out[a.size()] = 0;
  *cch = DWORD(a.size());
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  return Guarded([&]() -> LONG {
    auto sub = Wide(lpSubKey);
    return RegOpenKeyExW(hKey, Ptr(sub), ulOptions, samDesired, phkResult);
  });
}

LSTATUS WINAPI RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guarded([&]() -> LONG {
    auto sub = Wide(lpSubKey);
    return RegOpenKeyW(hKey, Ptr(sub), phkResult);
  });
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition) {
  return Guarded([&]() -> LONG {
    auto sub = Wide(lpSubKey);
    auto cls = Wide(lpClass);
    // The wide call takes a non-const class pointer, hence data(); it only copies the text from
    // it.
    return RegCreateKeyExW(hKey, Ptr(sub), Reserved, cls ? cls->data() : nullptr, dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
  });
}

LSTATUS WINAPI RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return Guarded([&]() -> LONG {
    auto sub = Wide(lpSubKey);
    return RegCreateKeyW(hKey, Ptr(sub), phkResult);
  });
}

LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  return Guarded([&]() -> LONG {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    auto name = Wide(lpValueName);
    DWORD type = 0;
    std::string data;
    // A null name reads the unnamed value, the same as an empty one.
    e = ReadValue(k, name ? *name : std::u16string(), &type, &data);
    if (e != ERROR_SUCCESS) return e;
    if (lpType) *lpType = type;
    // The size check and the reported size both use the converted data, not the stored UTF-16.
    return CopyData(AnsiData(type, data), lpData, lpcbData);
  });
}

LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  return Guarded([&]() -> LONG {
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    auto name = Wide(lpValueName);
    // Null data skips conversion, so WriteValue decides: a nonzero size gives ERROR_NOACCESS, a
    // zero size stores an empty value.
    if (!IsStringType(dwType) || !lpData)
      return WriteValue(k, name ? *name : std::u16string(), dwType, lpData, cbData);
    // The length comes from cbData rather than a terminator, so the inner NULs of a REG_MULTI_SZ
    // survive.
    std::u16string w = MultiByteToUtf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData), CP_ACP);
    std::string blob = Utf16Blob(w);
    return WriteValue(k, name ? *name : std::u16string(), dwType, reinterpret_cast<const BYTE*>(blob.data()),
                      DWORD(blob.size()));
  });
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return Guarded([&]() -> LONG {
    auto name = Wide(lpValueName);
    return RegDeleteValueW(hKey, Ptr(name));
  });
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return Guarded([&]() -> LONG {
    auto sub = Wide(lpSubKey);
    return RegDeleteKeyW(hKey, Ptr(sub));
  });
}

LSTATUS WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Guarded([&]() -> LONG {
    if (lpReserved || !lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    ValueRow row;
    e = ValueAt(k, dwIndex, &row);
    if (e != ERROR_SUCCESS) return e;
    // The name goes first: if it does not fit, type and data stay untouched; if only the data does
    // not fit, name and type have already been delivered.
    e = CopyName(row.name, lpValueName, lpcchValueName);
    if (e != ERROR_SUCCESS) return e;
    if (lpType) *lpType = row.type;
    return CopyData(AnsiData(row.type, row.data), lpData, lpcbData);
  });
}

LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LONG {
    if (lpReserved || !lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    if (lpClass && !lpcchClass) return ERROR_INVALID_PARAMETER;
    LONG e = ERROR_SUCCESS;
    KeyPtr k = ResolveKey(hKey, &e);
    if (!k) return e;
    SubkeyRow row;
    e = SubkeyAt(k, dwIndex, &row);
    if (e != ERROR_SUCCESS) return e;
    e = CopyName(row.name, lpName, lpcchName);
    if (e != ERROR_SUCCESS) return e;
    if (lpClass) {
      e = CopyName(row.cls, lpClass, lpcchClass);
      if (e != ERROR_SUCCESS) return e;
    }
    if (lpftLastWriteTime) {
      // Splits the 64-bit time into FILETIME halves: 0x01D0000000000005 gives low 5 and high
      // 0x01D00000.
      lpftLastWriteTime->dwLowDateTime = DWORD(uint64_t(row.written) & 0xffffffffu);
      lpftLastWriteTime->dwHighDateTime = DWORD(uint64_t(row.written) >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return Guarded([&]() -> LONG {
    KeyInfo info;
    LONG e = QueryInfoKeyCommon(hKey, lpClass != nullptr, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                lpcbSecurityDescriptor, lpftLastWriteTime, &info);
    if (e != ERROR_SUCCESS) return e;
    // Without a count pointer there is nothing to report about the class, so its conversion is
    // skipped.
    return CopyClass(lpcchClass ? Utf16ToMultiByte(info.cls, CP_ACP) : std::string(), lpClass, lpcchClass);
  });
}
