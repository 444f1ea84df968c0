// The deny-write test of the outbreak-prevention policy file.
#include "companion/opp_policy.h"

#include "service/service.h"

namespace {
// The array reference holds callers to a buffer of exactly MAX_PATH characters, the capacity both
// copies are given.
void PolicyPath(WCHAR (&ini)[MAX_PATH]) {
  StringCchCopyW(ini, MAX_PATH, g_szProgramFolder);
  StringCchCatW(ini, MAX_PATH, kOppPolicyFile);
}
}  // namespace

BOOL IsOppPolicyEnabled() {
  WCHAR ini[MAX_PATH];
  PolicyPath(ini);
  return GetPrivateProfileIntW(kOppPolicySection, u"Enable", 0, ini) != 0;
}

BOOL IsDenyWritePolicyActive() {
  WCHAR ini[MAX_PATH];
  PolicyPath(ini);
  // Enable outranks both deny keys: Enable=0 with TotalDenyWriteFolder=1 gives FALSE.
  if (GetPrivateProfileIntW(kOppPolicySection, u"Enable", 0, ini) == 0) return FALSE;
  return GetPrivateProfileIntW(kOppPolicySection, u"TotalDenyWriteFolder", 0, ini) != 0 ||
         GetPrivateProfileIntW(kOppPolicySection, u"TotalDenyWriteFileName", 0, ini) != 0;
}
