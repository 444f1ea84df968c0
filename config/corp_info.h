// The client's relationship with its management server: upload mode, the client's identity and
// program version for the upload records, the scan-result upload switch, and the server's name.
#pragma once

#include <atomic>
#include <cstddef>

#include "win32/windows.h"

// Texts of the product key read with an 80-byte buffer; data of 80 bytes or more is not taken.
inline constexpr size_t kCorpTextChars = 40;

// 1 once the product key could be opened (upload mode); never cleared again.
extern std::atomic<BOOL> g_bCorpMode;
// Product key "GUID"; empty when absent.
extern WCHAR g_szClientGUID[kCorpTextChars];
// "ProgramVer" of the product key's "Misc." subkey; empty when absent.
extern WCHAR g_szProgramVer[kCorpTextChars];
// "Server" and "VirtualPath" of the product key (traced only).
extern WCHAR g_szServerName[kCorpTextChars];
extern WCHAR g_szVirtualPath[kCorpTextChars];
// "vtascan.ini" [INI_CLIENT_SECTION] "Client_Use_CgiOnScanResult": non-zero makes the on-demand
// scans write their scan-result records.
extern std::atomic<DWORD> g_dwClientUseCgiOnScanResult;

// Reads the above (and re-reads the real-time exception list). At start-up and on "UpdateINI".
// The texts are replaced in place; their last character is never written, so a reader on
// another thread always finds a terminator.
void qxntReadCorpInfo();
