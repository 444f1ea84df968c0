// The spyware exclusion settings store: one accessor per value of the "Spyware Clean" key.
// Every accessor opens the key itself; nothing read is cached for the callers.
#pragma once

#include <string>

#include "win32/windows.h"

#define ORVIK_SPYWARE_CLEAN_KEY u"Software\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Spyware Clean"
inline constexpr const WCHAR* kSpywareCleanKey = ORVIK_SPYWARE_CLEAN_KEY;

// String getters (here and in CSpywareCleanSetting) return the value's size in bytes as the
// registry reports it, terminator included, 0 when the key or value is missing. Given a buffer
// of cbBuffer bytes they also read the value into it; the text is always terminated within the
// buffer, and a value that does not fit leaves the buffer as the caller zeroed it. Callers ask
// with no buffer first, then with one of at least twice the size plus 2 bytes.
class ISpywareCleanSetting {
 public:
  ISpywareCleanSetting() = default;
  virtual ~ISpywareCleanSetting() = default;
  virtual DWORD get_ExclusionList(LPWSTR buffer, DWORD cbBuffer) = 0;
  virtual LONG put_ExclusionList(LPCWSTR text) = 0;
  virtual LONG put_EnableExclusionFlag(bool flag);
  virtual bool get_EnableExclusionFlag();
  virtual LONG put_EnableCleanFlag(bool flag);
  virtual bool get_EnableCleanFlag();
  virtual LONG put_EnableCriticExclusionFlag(bool flag);
  virtual bool get_EnableCriticExclusionFlag();

 protected:
  BYTE m_bExclusionFlag = 1;
  BYTE m_bCleanFlag = 0;
};

class CSpywareCleanSetting : public ISpywareCleanSetting {
 public:
  // AdditionalThreatExclusionInfo
  DWORD get_ExclusionList(LPWSTR buffer, DWORD cbBuffer) override;
  LONG put_ExclusionList(LPCWSTR text) override;
  // AdditionalThreatExclusionList
  LONG put_EnableExclusionFlag(bool flag) override;
  bool get_EnableExclusionFlag() override;
  // AdditionalThreatCleanEnable
  LONG put_EnableCleanFlag(bool flag) override;
  bool get_EnableCleanFlag() override;
  // DefaultNegativeInclusionList: true when missing
  LONG put_EnableCriticExclusionFlag(bool flag) override;
  bool get_EnableCriticExclusionFlag() override;
  bool HasEnableCriticExclusionFlag();
  // DefaultNegativeInclusionInfo
  DWORD get_DefltNegativeInclusionInfo(LPWSTR buffer, DWORD cbBuffer);
  // DefaultNegativeCategory
  DWORD get_DefltNegativeCategory(LPWSTR buffer, DWORD cbBuffer);
  LONG put_DefltNegativeCategory(LPCWSTR text);
  bool HasDefltNegativeCategory();
  // DefaultNegativeAllSupportList
  DWORD get_DefltNegativeAllSupportList(LPWSTR buffer, DWORD cbBuffer);
  LONG put_DefltNegativeAllSupportList(LPCWSTR text);
  // DefaultNegativeRedump: writing false leaves no value behind
  bool get_DefltNegativeRedumpFlag();
  LONG put_DefltNegativeRedumpFlag(bool flag);
  // EnableCookieExclusion, CookieExclusionCount, CookieExclusion<n>
  bool get_EnableCookieExclusion();
  DWORD get_CookieExclusionCount();
  DWORD get_CookieExclusion(DWORD n, LPWSTR buffer, DWORD cbBuffer);
};

// Turns every occurrence of ch in the text into a NUL, in place.
void ReplaceChar(LPWSTR text, WCHAR ch);

// The whole text of a string value read through one of the getters above (the two-step read);
// empty when the value is missing or empty.
template <class Getter>
std::u16string ReadSpywareString(Getter getter) {
  const DWORD size = getter(nullptr, 0);
  if (size == 0) return {};
  std::u16string text(size + 1, u'\0');  // twice the size in bytes, plus 2
  getter(text.data(), static_cast<DWORD>(text.size() * sizeof(WCHAR)));
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}
