// The settings pushers: the translation of the real-time record (RTConfig) and of the Scan-Now
// and scheduled-scan records (RConfig, SConfig) into the engine's setting requests, the
// per-type actions, the hidden-data-stream switch of an exception list and the real-time
// decompression depth on its own.
#pragma once

#include "driver/iot_protocol.h"
#include "win32/windows.h"

struct ExceptionList;
struct ScanConfig;

// Real time (context 0, so the channel's default context too). 1 on success, 0 after an
// internal error (a checked request failed; the later settings were not sent).
BOOL qxntSetZUVINTSetting();
// The on-demand scans' contexts with their own records (the extraction limits come from
// RTConfig). Same results.
BOOL qxntSetRemoteZUVINTSetting(DWORD hContext, ScanConfig* settings);
BOOL qxntSetScheduleZUVINTSetting(DWORD hContext, ScanConfig* settings);
// Only the real-time decompression depth; 0 when the request fails.
BOOL rtSetDecompressLayer(LONG layer);

// True when the list's extension text holds the token "ADS_ON" (split at ".", "," and ";",
// compared case-insensitively). A null list or an empty text gives 0.
BOOL HasAdsOnToken(const ExceptionList* list);
// Takes the two actions of the entry's type (or of "Universe" when uniAct is non-zero) from
// the "CustAction" text into the entry; 0, entry untouched, when the text has none.
BOOL LookupCustAction(VirusTypeEntry* entry, LPCWSTR custAction, DWORD uniAct);

// Size of the forbidden-folder list handed to the engine, in bytes.
inline constexpr size_t kForbiddenListBytes = 1560;
