// The network clients that were working with this computer's shares within the last three
// seconds, most recently active first: the infection source of real-time upload records.
#pragma once

#include <cstddef>

#include "win32/windows.h"

// One stored session of a look-up.
struct SessionEntry {
  WCHAR szClientName[128];
  WCHAR szUserName[64];
  DWORD dwActiveTime;
  DWORD dwIdleTime;
};
inline constexpr size_t kMaxSessionEntries = 100;

// Tokens "client\user" joined by ";" into out (cbOut bytes); returns the result's length in
// bytes, 0 without result (out untouched when the network library is missing).
DWORD GetInfectionSource(LPWSTR userFilter, LPWSTR out, DWORD cbOut);
