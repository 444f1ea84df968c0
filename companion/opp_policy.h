// Whether an outbreak-prevention deny-write policy is in force: the policy file "ReVav.ini" in
// the program folder, which the management server delivers, says so.
#pragma once

#include "win32/windows.h"

inline constexpr const WCHAR* kOppPolicyFile = u"ReVav.ini";
inline constexpr const WCHAR* kOppPolicySection = u"SLF_PRODUCT_VANTORA_CE";

// True when the policy's "Enable" is non-zero and one of "TotalDenyWriteFolder" and
// "TotalDenyWriteFileName" is non-zero.
BOOL IsDenyWritePolicyActive();
// True when the policy's "Enable" is non-zero (a missing file or key reads as 0).
BOOL IsOppPolicyEnabled();
