// The "Spyware Clean" settings store, registry-backed: getters open the key for reading only,
// setters create it for writing.
#include "exclusions/spyware_setting.h"

#include <cstring>

namespace {

// Returns null both when the key is missing and when it cannot be opened, so readers treat the two
// cases alike. The caller must close a non-null handle.
HKEY OpenRead() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSpywareCleanKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return nullptr;
  return h;
}

// Opens the key or creates it when missing, so a first write works on a machine that has no such
// key. The options matter only when the key is created. On ERROR_SUCCESS the caller owns *h and
// must close it.
LONG CreateWrite(HKEY* h, DWORD options = REG_OPTION_NON_VOLATILE) {
  *h = nullptr;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSpywareCleanKey, 0, nullptr, options, KEY_WRITE, nullptr, h, nullptr);
}

// The DWORD value into *value; false when the key or value is missing or unreadable.
bool ReadDword(LPCWSTR name, DWORD* value) {
  HKEY h = OpenRead();
  if (!h) return false;
  DWORD v = 0, type = 0, cb = sizeof v;
  LONG r = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &cb);
  RegCloseKey(h);
  // *value is written only on success, so a caller can preload its own default and ignore the
  // result, as get_EnableCriticExclusionFlag does.
  if (r != ERROR_SUCCESS) return false;
  *value = v;
  return true;
}

// A missing value and any number other than 1 both read as false, so flags read this way are off
// by default.
bool FlagIsOne(LPCWSTR name) {
  DWORD v = 0;
  return ReadDword(name, &v) && v == 1;
}

LONG WriteDword(LPCWSTR name, DWORD value) {
  HKEY h = nullptr;
  LONG r = CreateWrite(&h);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(h);
  return r;
}

// Asks for the size first, then reads the text if the buffer holds at least two characters. If
// that second read fails, for example because the value is too long, the size from the first query
// is still returned, so a caller can tell "too small" from "missing".
DWORD ReadString(LPCWSTR name, LPWSTR buffer, DWORD cbBuffer) {
  HKEY h = OpenRead();
  if (!h) return 0;
  DWORD type = 0, size = 0;
  LONG r = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS) {
    RegCloseKey(h);
    return 0;
  }
  if (buffer && cbBuffer >= 2 * sizeof(WCHAR)) {
    // One character of the buffer stays free for a terminator of our own.
    const DWORD room = (cbBuffer / sizeof(WCHAR) - 1) * sizeof(WCHAR);
    // RegQueryValueExW takes the room in and gives the bytes stored back. With cbBuffer 10 the
    // room is 8 bytes, so "abc" with its terminator (8 bytes) just fits and the extra zero goes to
    // buffer[4], the last character.
    DWORD cb = room;
    if (RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &cb) == ERROR_SUCCESS) {
      buffer[cb / sizeof(WCHAR)] = 0;
      size = cb;
    }
  }
  RegCloseKey(h);
  return size;
}

LONG WriteString(LPCWSTR name, LPCWSTR text) {
  HKEY h = nullptr;
  LONG r = CreateWrite(&h);
  if (r != ERROR_SUCCESS) return r;
  // Null is stored as an empty string, so the value stays present instead of being removed; wcslen
  // below also needs a real pointer.
  if (!text) text = u"";
  // The size is in bytes and counts the terminator: "ab" is written as 6 bytes.
  r = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
  RegCloseKey(h);
  return r;
}

}  // namespace

// ---- The interface's in-memory flags ----------------------------------------------------

LONG ISpywareCleanSetting::put_EnableExclusionFlag(bool flag) {
  m_bExclusionFlag = flag ? 1 : 0;
  return ERROR_SUCCESS;
}
bool ISpywareCleanSetting::get_EnableExclusionFlag() { return m_bExclusionFlag != 0; }
LONG ISpywareCleanSetting::put_EnableCleanFlag(bool flag) {
  m_bCleanFlag = flag ? 1 : 0;
  return ERROR_SUCCESS;
}
bool ISpywareCleanSetting::get_EnableCleanFlag() { return m_bCleanFlag != 0; }
LONG ISpywareCleanSetting::put_EnableCriticExclusionFlag(bool flag) {
  m_bExclusionFlag = flag ? 1 : 0;
  return ERROR_SUCCESS;
}
bool ISpywareCleanSetting::get_EnableCriticExclusionFlag() { return m_bExclusionFlag != 0; }

// ---- Registry-backed store --------------------------------------------------------------

DWORD CSpywareCleanSetting::get_ExclusionList(LPWSTR buffer, DWORD cbBuffer) {
  return ReadString(u"AdditionalThreatExclusionInfo", buffer, cbBuffer);
}
LONG CSpywareCleanSetting::put_ExclusionList(LPCWSTR text) {
  return WriteString(u"AdditionalThreatExclusionInfo", text);
}

// The base class updates the in-memory flag first, then the registry is written. The returned code
// is that of the registry write, and the getter of this class reads the registry, not the member.
LONG CSpywareCleanSetting::put_EnableExclusionFlag(bool flag) {
  ISpywareCleanSetting::put_EnableExclusionFlag(flag);
  return WriteDword(u"AdditionalThreatExclusionList", flag ? 1 : 0);
}
bool CSpywareCleanSetting::get_EnableExclusionFlag() { return FlagIsOne(u"AdditionalThreatExclusionList"); }

LONG CSpywareCleanSetting::put_EnableCleanFlag(bool flag) {
  ISpywareCleanSetting::put_EnableCleanFlag(flag);
  return WriteDword(u"AdditionalThreatCleanEnable", flag ? 1 : 0);
}
bool CSpywareCleanSetting::get_EnableCleanFlag() { return FlagIsOne(u"AdditionalThreatCleanEnable"); }

LONG CSpywareCleanSetting::put_EnableCriticExclusionFlag(bool flag) {
  ISpywareCleanSetting::put_EnableCriticExclusionFlag(flag);
  return WriteDword(u"DefaultNegativeInclusionList", flag ? 1 : 0);
}
bool CSpywareCleanSetting::get_EnableCriticExclusionFlag() {
  // The default is preloaded because ReadDword leaves v alone on failure: missing gives true, a
  // stored 0 gives false.
  DWORD v = 1;
  ReadDword(u"DefaultNegativeInclusionList", &v);
  return v == 1;
}
// Tells a stored flag from the default, which the getter alone cannot do since it answers true for
// both a stored 1 and a missing value.
bool CSpywareCleanSetting::HasEnableCriticExclusionFlag() {
  DWORD v = 0;
  return ReadDword(u"DefaultNegativeInclusionList", &v);
}

DWORD CSpywareCleanSetting::get_DefltNegativeInclusionInfo(LPWSTR buffer, DWORD cbBuffer) {
  return ReadString(u"DefaultNegativeInclusionInfo", buffer, cbBuffer);
}

DWORD CSpywareCleanSetting::get_DefltNegativeCategory(LPWSTR buffer, DWORD cbBuffer) {
  return ReadString(u"DefaultNegativeCategory", buffer, cbBuffer);
}
LONG CSpywareCleanSetting::put_DefltNegativeCategory(LPCWSTR text) {
  return WriteString(u"DefaultNegativeCategory", text);
}
bool CSpywareCleanSetting::HasDefltNegativeCategory() {
  HKEY h = OpenRead();
  if (!h) return false;
  DWORD type = 0, size = 0;
  // Only the size is queried, so an empty but existing value counts as present, whatever its
  // length.
  LONG r = RegQueryValueExW(h, u"DefaultNegativeCategory", nullptr, &type, nullptr, &size);
  RegCloseKey(h);
  return r == ERROR_SUCCESS;
}

DWORD CSpywareCleanSetting::get_DefltNegativeAllSupportList(LPWSTR buffer, DWORD cbBuffer) {
  return ReadString(u"DefaultNegativeAllSupportList", buffer, cbBuffer);
}
LONG CSpywareCleanSetting::put_DefltNegativeAllSupportList(LPCWSTR text) {
  return WriteString(u"DefaultNegativeAllSupportList", text);
}

bool CSpywareCleanSetting::get_DefltNegativeRedumpFlag() { return FlagIsOne(u"DefaultNegativeRedump"); }
LONG CSpywareCleanSetting::put_DefltNegativeRedumpFlag(bool flag) {
  HKEY h = nullptr;
  LONG r = CreateWrite(&h, REG_OPTION_VOLATILE);  // a key that exists keeps its kind
  if (r != ERROR_SUCCESS) return r;
  const DWORD value = flag ? 1 : 0;
  r = RegSetValueExW(h, u"DefaultNegativeRedump", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  // The value is written before it is deleted, so clearing a flag that was never set does not fail
  // with a "file not found" error from the delete.
  if (r == ERROR_SUCCESS && !flag) r = RegDeleteValueW(h, u"DefaultNegativeRedump");
  RegCloseKey(h);
  return r;
}

bool CSpywareCleanSetting::get_EnableCookieExclusion() { return FlagIsOne(u"EnableCookieExclusion"); }
DWORD CSpywareCleanSetting::get_CookieExclusionCount() {
  DWORD v = 0;
  ReadDword(u"CookieExclusionCount", &v);
  return v;
}
DWORD CSpywareCleanSetting::get_CookieExclusion(DWORD n, LPWSTR buffer, DWORD cbBuffer) {
  WCHAR name[48];
  // The index becomes part of the value name in decimal, so n = 3 reads "CookieExclusion3". The
  // longest DWORD has ten digits, which fits in 48 characters.
  StringCchPrintfW(name, 48, u"CookieExclusion%u", n);
  return ReadString(name, buffer, cbBuffer);
}

void ReplaceChar(LPWSTR text, WCHAR ch) {
  if (!text) return;
  // The step to the next character comes after the replacement, so a NUL just written does not end
  // the loop; only the original terminator does. With ';' the text "a;b;" becomes "a", "b" and
  // then an empty string, a double-NUL terminated list.
  for (; *text; ++text)
    if (*text == ch) *text = 0;
}
