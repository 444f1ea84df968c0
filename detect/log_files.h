// The local virus log "Misc\brxnt35.log" and the upload records that the forwarder sends to the
// management server ("HLog\" query texts, "FLog\" quarantine records), with their file names,
// the escaping of query values and the server's action codes.
//
// Record files are written whole under a temporary name in the same folder ("~" + name +
// ".tmp", which the forwarder does not take) and then renamed to their final name without
// replacing anything: a name still taken by a waiting record moves the number part on by one
// until a free name is found.
#pragma once

#include <cstddef>

#include "win32/windows.h"

inline constexpr size_t kLogPathChars = 530;
inline constexpr size_t kLogVirusChars = 20;
// Display name: two paths, a space and the parentheses.
inline constexpr size_t kLogDisplayChars = 2 * kLogPathChars + 4;
// Longest local log line, without its line end.
inline constexpr size_t kLocalLogLineMax = 1023;
// Longest query text of an "HLog\" record.
inline constexpr size_t kQueryTextMax = 8191;
// Marks a quarantine record ("FLog\").
inline constexpr DWORD kQuarantineMagic = 0x016A9163;

// The one local log record, filled by PrepareLogItem and written by WriteLocalLogRecord.
struct LocalLogRecord {
  DWORD dwDate;                       // year * 10000 + month * 100 + day
  WORD wTime;                         // hour * 100 + minute
  WCHAR szVirus[kLogVirusChars];
  BYTE bActionIndex;
  BYTE bScanNumber;                   // 1 real time, 2 scheduled, 3 Scan Now
  DWORD dwReserved;                   // 0
  WCHAR szDisplayName[kLogDisplayChars];
};
extern LocalLogRecord g_LocalLogRecord;
// Added to the millisecond of detection record names; one more after every
// AddOneLogRecord4HTTP call.
extern DWORD g_dwLogSequence;

// What the on-demand scans hand to AddOnScanResultRecord4HTTP.
struct ScanStartInfo {
  DWORD dwSuccess;
  DWORD dwInfected;
  DWORD dwInfectedFiles;
  char szStartDate[16];               // "YYYYMMDD"
  char szStartTime[12];               // "HHMMSS"
};

// The 2528-byte quarantine record, ANSI texts, little-endian.
struct QuarantineRecord {
  DWORD dwOne;                        //    0 1
  DWORD dwQuarantineFlag;             //    4
  DWORD dwMagic;                      //    8 kQuarantineMagic
  DWORD dwScanType;                   //   12 0-2
  char szGuid[40];                    //   16
  char szUser[64];                    //   56
  char szDate[16];                    //  120
  char szTime[16];                    //  136
  char szVirus[20];                   //  152
  char szFileName[520];               //  172
  char szFileName2[520];              //  692
  char szExtractFile[520];            // 1212
  char szDirectory[520];              // 1732
  char szInfectionSource[260];        // 2252
  LONG nFirstAction;                  // 2512
  LONG nFirstStatus;                  // 2516
  LONG nSecondAction;                 // 2520
  LONG nSecondStatus;                 // 2524
};
static_assert(sizeof(QuarantineRecord) == 2528 && offsetof(QuarantineRecord, szUser) == 56 &&
              offsetof(QuarantineRecord, szDate) == 120 && offsetof(QuarantineRecord, szVirus) == 152 &&
              offsetof(QuarantineRecord, szFileName) == 172 && offsetof(QuarantineRecord, szFileName2) == 692 &&
              offsetof(QuarantineRecord, szExtractFile) == 1212 && offsetof(QuarantineRecord, szDirectory) == 1732 &&
              offsetof(QuarantineRecord, szInfectionSource) == 2252 && offsetof(QuarantineRecord, nFirstAction) == 2512);

// Server action codes and statuses of one action index.
struct ServerActions {
  LONG nFirstAction;
  LONG nFirstStatus;
  LONG nSecondAction;
  LONG nSecondStatus;
};
ServerActions ServerActionsOf(int actionIndex);
// 1, 6 -> 4; 2, 7 -> 2; 3, 8 -> 3; 4 -> 1; other -> 5.
int GetFirstAction(int actionIndex);

// Fills the record from the local time and updates the infected-file counter and the
// last-infection values. Always TRUE.
BOOL PrepareLogItem(LPCWSTR displayName, LPCWSTR virus, LocalLogRecord* record, int actionIndex,
                    LPCWSTR actionText, int scanNumber);
// Appends the record's line to the local log. FALSE only when writing the line failed.
BOOL WriteLocalLogRecord(const LocalLogRecord* record);
// The line WriteLocalLogRecord writes (ANSI, without the line end), at most kLocalLogLineMax
// bytes: a long display name is cut, the closing separator is kept.
void FormatLocalLogLine(const LocalLogRecord* record, char* line, size_t size);
// scanType 0-2, or 3 + scan number for a boot detection (path is then the message). Writes
// only in upload mode. FALSE when the record could not be written.
BOOL AddOneLogRecord4HTTP(int scanType, LPCWSTR path, LPCWSTR virus, LPCWSTR extractFile, int actionIndex,
                          LPCWSTR actionText, int compressed, int quarantineFlag);
// EVENT 2 real-time detection, 3 scheduled scan, 4 end of Scan Now.
void AddOnScanRecord4HTTP(int event);
void AddOnScanResultRecord4HTTP(int event, const ScanStartInfo* info);

// UTF-8 and percent-escaped into out (size bytes, terminator included). Always TRUE.
BOOL EncodeQueryValue(LPCWSTR text, char* out, size_t size);
// Each UTF-16 unit on its own (a surrogate pair gives two three-byte sequences); free with
// delete[]. Null for a null text or when memory runs out.
char* ToUtf8(LPCWSTR text);
// Appends the escaped text to out, never beyond size - 1 bytes and the terminator.
void UrlEscape(const char* text, char* out, size_t size);
// Appends the escaped message to out (cchOut characters, terminator included; cut to fit).
void EscapeBootMessage(LPCWSTR message, LPWSTR out, size_t cchOut);

// The record file name for a prefix letter and a local time; number is the millisecond (plus
// the sequence number for detection records) and may have more than three digits.
void FormatRecordName(char prefix, const SYSTEMTIME& time, DWORD number, LPWSTR name, size_t cch);
