// The bound on the upload record folders ("HLog\", "FLog\"). A sibling component forwards the
// records to the management server and removes them; when none runs, records would pile up
// without end (and every new one would cost more to name). A folder therefore holds at most
// kMaxWaitingRecords records ("*.LOG"): before a record that would pass the bound is written,
// the oldest records (by last write time) are removed until kRecordsAfterPruning remain, and
// one trace line at level 1 says how many went. The server thus receives the newest records
// when a forwarder runs again; what it misses is the oldest part of the backlog, as for a
// client that was cut off longer than its buffer lasts. Records being written ("~*.tmp") are
// never counted or removed.
#pragma once

#include "win32/windows.h"

inline constexpr DWORD kMaxWaitingRecords = 1000;
inline constexpr DWORD kRecordsAfterPruning = 900;

// Makes room for one more record in folder (a Windows path without a trailing backslash).
// The folder's count is kept in memory after its first listing, so a folder is listed again
// only when the count reaches the bound. Returns how many records were removed.
DWORD MakeRoomForRecord(LPCWSTR folder);
