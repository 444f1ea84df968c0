// The control protocol of the filter driver's device \\.\QXFILTER: request codes, request
// blocks, the records the driver fills, the notification packet and the packed path list.
// Shared by the service's driver channel and by whatever driver answers it.
//
// Pointer and handle fields are pointer-sized; on a 32-bit build every block has the fixed
// byte layout of the protocol (asserted below). Pointer-free records have it on every build.
#pragma once

#include <cstddef>

#include "win32/types.h"

// ---- Request codes ----------------------------------------------------------------------
// Device type 0xA028, FILE_READ_ACCESS, METHOD_NEITHER and a function number.
inline constexpr DWORD IotControlCode(DWORD function) {
  return (0xA028u << 16) | (1u << 14) | (function << 2) | 3u;
}
inline constexpr DWORD IotFunctionOfCode(DWORD code) { return (code >> 2) & 0xFFFu; }

// Function numbers. Channel core.
inline constexpr DWORD IOT_FN_INITIALIZE = 0x100;             // IotInitBlock in and out
inline constexpr DWORD IOT_FN_DEINITIALIZE = 0x101;           // shut device and engine down
inline constexpr DWORD IOT_FN_SET_FILTER_FLAGS = 0x102;
inline constexpr DWORD IOT_FN_SET_FILTER_EXTENSION = 0x103;
inline constexpr DWORD IOT_FN_START_MONITOR = 0x104;
inline constexpr DWORD IOT_FN_STOP_MONITOR = 0x105;
inline constexpr DWORD IOT_FN_SET_EXCEPTION_FOLDER_LIST = 0x106;
inline constexpr DWORD IOT_FN_SET_EXCEPTION_FILE_LIST = 0x107;
inline constexpr DWORD IOT_FN_SET_OPP_ITEM4 = 0x108;
inline constexpr DWORD IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST = 0x109;
inline constexpr DWORD IOT_FN_SET_DRIVE_TABLE = 0x10A;
inline constexpr DWORD IOT_FN_FETCH_NOTIFICATION = 0x10B;
inline constexpr DWORD IOT_FN_INIT_MANUAL_SCAN_CONTEXT = 0x10D;
inline constexpr DWORD IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT = 0x10E;
inline constexpr DWORD IOT_FN_SET_MOVE_PATH = 0x112;
inline constexpr DWORD IOT_FN_SET_SECOND_MOVE_PATH = 0x113;
inline constexpr DWORD IOT_FN_SET_RENAME_EXTENSION = 0x114;
inline constexpr DWORD IOT_FN_SET_SECOND_RENAME_EXTENSION = 0x115;
inline constexpr DWORD IOT_FN_SET_SMART_DECOMPRESS_FLAG = 0x116;
inline constexpr DWORD IOT_FN_SET_SCAN_GRIVOLT_FLAG = 0x117;
inline constexpr DWORD IOT_FN_SET_SCAN_MACRO_FLAG = 0x118;
inline constexpr DWORD IOT_FN_SET_SCAN_GENERIC_MACRO_FLAG = 0x119;
inline constexpr DWORD IOT_FN_SET_SCAN_JAVA_FLAG = 0x11A;
inline constexpr DWORD IOT_FN_SET_SCAN_LITE_FLAG = 0x11B;
inline constexpr DWORD IOT_FN_SET_KEEP_DECOMPRESS_FILE_FLAG = 0x11C;
inline constexpr DWORD IOT_FN_SET_BACKUP_FLAG = 0x11D;
inline constexpr DWORD IOT_FN_SET_DECOMPRESS_LAYER = 0x11E;
inline constexpr DWORD IOT_FN_SET_TEMP_PATH = 0x11F;
inline constexpr DWORD IOT_FN_SCAN_FILE = 0x122;
inline constexpr DWORD IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT = 0x126;
inline constexpr DWORD IOT_FN_ADD_EXCEPTION_PROCESS = 0x12A;
inline constexpr DWORD IOT_FN_REMOVE_EXCEPTION_PROCESS = 0x12B;
inline constexpr DWORD IOT_FN_GET_PATTERN_INFO = 0x130;
inline constexpr DWORD IOT_FN_LOAD_SPECIFIC_PATTERN = 0x136;
inline constexpr DWORD IOT_FN_SCAN_BOOT_VIRUS = 0x140;
inline constexpr DWORD IOT_FN_SCAN_PARTITION_VIRUS = 0x141;
inline constexpr DWORD IOT_FN_CLEAN_BOOT_VIRUS = 0x142;
inline constexpr DWORD IOT_FN_SET_BACKUP_PATH = 0x150;
inline constexpr DWORD IOT_FN_FIND_FIRST_FILE = 0x159;
inline constexpr DWORD IOT_FN_FIND_NEXT_FILE = 0x15A;
inline constexpr DWORD IOT_FN_FIND_CLOSE = 0x15B;
inline constexpr DWORD IOT_FN_SET_OPP_ITEM6 = 0x163;
inline constexpr DWORD IOT_FN_SET_OPP_ITEM2 = 0x168;
inline constexpr DWORD IOT_FN_SET_EXCEPTION_EXTENSION = 0x16E;
inline constexpr DWORD IOT_FN_SET_ZIP_CLEAN = 0x170;
inline constexpr DWORD IOT_FN_GET_PATTERN_FILE_NAME = 0x175;
inline constexpr DWORD IOT_FN_GET_DEFAULT_EXTENSION_LIST = 0x187;
inline constexpr DWORD IOT_FN_SET_MONITOR_NETWORK_FILES = 0x190;
inline constexpr DWORD IOT_FN_SET_OLE_EMBED_SCAN_LAYER = 0x193;
inline constexpr DWORD IOT_FN_SET_BACKUP_ENCODE_FLAG = 0x1A1;
inline constexpr DWORD IOT_FN_IS_FILE_ENCRYPTED = 0x1A4;
inline constexpr DWORD IOT_FN_ENCRYPT_FILE = 0x1A5;
inline constexpr DWORD IOT_FN_SET_NUVASCAN_FLAG = 0x1B0;
inline constexpr DWORD IOT_FN_SET_ORLACTION_FLAG = 0x1B2;
inline constexpr DWORD IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT = 0x1B4;
inline constexpr DWORD IOT_FN_SET_TRAP_HIDDEN_DATA_STREAM_FLAG = 0x1B8;
inline constexpr DWORD IOT_FN_SET_OPP_ITEM1 = 0x1BA;
inline constexpr DWORD IOT_FN_SET_OPP_ITEM3 = 0x1C0;
inline constexpr DWORD IOT_FN_SET_SPYWARE_FLAG = 0x1C1;
inline constexpr DWORD IOT_FN_SET_MAJOR_TYPE_ACTION = 0x1C8;
inline constexpr DWORD IOT_FN_GET_VIRUS_TYPE_INFO = 0x1CA;
inline constexpr DWORD IOT_FN_GET_ENGINE_TYPE_INFO = 0x1CB;
inline constexpr DWORD IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST = 0x802;

// Requests whose input is the caller's own buffer (a table, a text, a list) rather than an
// IotRequestBlock.
inline bool IotIsRawInputRequest(DWORD fn) {
  switch (fn) {
    case IOT_FN_INITIALIZE:
    case IOT_FN_DEINITIALIZE:
    case IOT_FN_SET_DRIVE_TABLE:
    case IOT_FN_FETCH_NOTIFICATION:
    case IOT_FN_GET_PATTERN_FILE_NAME:
    case IOT_FN_START_MONITOR:
    case IOT_FN_STOP_MONITOR:
    case IOT_FN_SET_FILTER_EXTENSION:
    case IOT_FN_SET_OPP_ITEM6:
    case IOT_FN_SET_EXCEPTION_EXTENSION:
    case IOT_FN_SET_EXCEPTION_FOLDER_LIST:
    case IOT_FN_SET_EXCEPTION_FILE_LIST:
    case IOT_FN_SET_OPP_ITEM4:
    case IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST:
    case IOT_FN_SET_OPP_ITEM3:
    case IOT_FN_SET_OPP_ITEM2:
    case IOT_FN_SET_OPP_ITEM1:
    case IOT_FN_IS_FILE_ENCRYPTED:
      return true;
    default:
      return false;
  }
}

// The codes as the protocol documents them, one table per group of requests; each entry is
// checked against IotControlCode below, so a mistyped number cannot go unnoticed.
struct IotCodeEntry {
  DWORD function;
  DWORD code;
};

inline constexpr IotCodeEntry kIotCoreCodes[] = {
    {IOT_FN_INITIALIZE, 0xA0284403u},
    {IOT_FN_DEINITIALIZE, 0xA0284407u},
    {IOT_FN_SET_DRIVE_TABLE, 0xA028442Bu},
    {IOT_FN_FETCH_NOTIFICATION, 0xA028442Fu},
    {IOT_FN_INIT_MANUAL_SCAN_CONTEXT, 0xA0284437u},
    {IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT, 0xA028443Bu},
    {IOT_FN_GET_PATTERN_FILE_NAME, 0xA02845D7u},
};
// Context flags: the flag byte at offset 12.
inline constexpr IotCodeEntry kIotFlagCodes[] = {
    {IOT_FN_SET_SMART_DECOMPRESS_FLAG, 0xA028445Bu},
    {IOT_FN_SET_SCAN_GRIVOLT_FLAG, 0xA028445Fu},
    {IOT_FN_SET_SCAN_MACRO_FLAG, 0xA0284463u},
    {IOT_FN_SET_SCAN_GENERIC_MACRO_FLAG, 0xA0284467u},
    {IOT_FN_SET_SCAN_JAVA_FLAG, 0xA028446Bu},
    {IOT_FN_SET_SCAN_LITE_FLAG, 0xA028446Fu},
    {IOT_FN_SET_KEEP_DECOMPRESS_FILE_FLAG, 0xA0284473u},
    {IOT_FN_SET_BACKUP_FLAG, 0xA0284477u},
    {IOT_FN_SET_BACKUP_ENCODE_FLAG, 0xA0284687u},
    {IOT_FN_SET_NUVASCAN_FLAG, 0xA02846C3u},
    {IOT_FN_SET_ORLACTION_FLAG, 0xA02846CBu},
    {IOT_FN_SET_TRAP_HIDDEN_DATA_STREAM_FLAG, 0xA02846E3u},
    {IOT_FN_SET_SPYWARE_FLAG, 0xA0284707u},
};
// Context values: the 32-bit value at offset 12.
inline constexpr IotCodeEntry kIotValueCodes[] = {
    {IOT_FN_SET_DECOMPRESS_LAYER, 0xA028447Bu},
    {IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT, 0xA028449Bu},
    {IOT_FN_SET_OLE_EMBED_SCAN_LAYER, 0xA028464Fu},
    {IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT, 0xA02846D3u},
};
// Switches that report the previous state in the byte at offset 4.
inline constexpr IotCodeEntry kIotSwitchCodes[] = {
    {IOT_FN_SET_ZIP_CLEAN, 0xA02845C3u},
    {IOT_FN_SET_MONITOR_NETWORK_FILES, 0xA0284643u},
};
// Folders.
inline constexpr IotCodeEntry kIotFolderCodes[] = {
    {IOT_FN_SET_MOVE_PATH, 0xA028444Bu},
    {IOT_FN_SET_SECOND_MOVE_PATH, 0xA028444Fu},
    {IOT_FN_SET_BACKUP_PATH, 0xA0284543u},
    {IOT_FN_SET_TEMP_PATH, 0xA028447Fu},
};
// Rename extensions.
inline constexpr IotCodeEntry kIotRenameCodes[] = {
    {IOT_FN_SET_RENAME_EXTENSION, 0xA0284453u},
    {IOT_FN_SET_SECOND_RENAME_EXTENSION, 0xA0284457u},
};
// Global switches.
inline constexpr IotCodeEntry kIotGlobalCodes[] = {
    {IOT_FN_SET_FILTER_FLAGS, 0xA028440Bu},
    {IOT_FN_START_MONITOR, 0xA0284413u},
    {IOT_FN_STOP_MONITOR, 0xA0284417u},
    {IOT_FN_ADD_EXCEPTION_PROCESS, 0xA02844ABu},
    {IOT_FN_REMOVE_EXCEPTION_PROCESS, 0xA02844AFu},
};
// Texts.
inline constexpr IotCodeEntry kIotTextCodes[] = {
    {IOT_FN_SET_FILTER_EXTENSION, 0xA028440Fu},
    {IOT_FN_SET_OPP_ITEM6, 0xA028458Fu},
    {IOT_FN_SET_EXCEPTION_EXTENSION, 0xA02845BBu},
};
// Path lists.
inline constexpr IotCodeEntry kIotPathListCodes[] = {
    {IOT_FN_SET_EXCEPTION_FOLDER_LIST, 0xA028441Bu},
    {IOT_FN_SET_EXCEPTION_FILE_LIST, 0xA028441Fu},
    {IOT_FN_SET_OPP_ITEM4, 0xA0284423u},
    {IOT_FN_SET_VIRUS_FORBIDDEN_FOLDER_LIST, 0xA0284427u},
    {IOT_FN_SET_OPP_ITEM3, 0xA0284703u},
};
// One path.
inline constexpr IotCodeEntry kIotOnePathCodes[] = {
    {IOT_FN_SET_OPP_ITEM2, 0xA02845A3u},
    {IOT_FN_SET_OPP_ITEM1, 0xA02846EBu},
};
// Type actions and the spyware exclusion list.
inline constexpr IotCodeEntry kIotTypeSettingCodes[] = {
    {IOT_FN_SET_MAJOR_TYPE_ACTION, 0xA0284723u},
    {IOT_FN_SET_EXCEPTION_SPYWARE_NAME_LIST, 0xA028600Bu},
};
// Scans, patterns, searches, queries and encryption.
inline constexpr IotCodeEntry kIotScanCodes[] = {
    {IOT_FN_SCAN_FILE, 0xA028448Bu},
    {IOT_FN_GET_PATTERN_INFO, 0xA02844C3u},
    {IOT_FN_LOAD_SPECIFIC_PATTERN, 0xA02844DBu},
    {IOT_FN_SCAN_BOOT_VIRUS, 0xA0284503u},
    {IOT_FN_SCAN_PARTITION_VIRUS, 0xA0284507u},
    {IOT_FN_CLEAN_BOOT_VIRUS, 0xA028450Bu},
    {IOT_FN_FIND_FIRST_FILE, 0xA0284567u},
    {IOT_FN_FIND_NEXT_FILE, 0xA028456Bu},
    {IOT_FN_FIND_CLOSE, 0xA028456Fu},
    {IOT_FN_GET_DEFAULT_EXTENSION_LIST, 0xA028461Fu},
    {IOT_FN_IS_FILE_ENCRYPTED, 0xA0284693u},
    {IOT_FN_ENCRYPT_FILE, 0xA0284697u},
    {IOT_FN_GET_VIRUS_TYPE_INFO, 0xA028472Bu},
    {IOT_FN_GET_ENGINE_TYPE_INFO, 0xA028472Fu},
};

template <size_t N>
inline constexpr bool IotCodesMatch(const IotCodeEntry (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (IotControlCode(table[i].function) != table[i].code) return false;
    if (IotFunctionOfCode(table[i].code) != table[i].function) return false;
  }
  return true;
}
static_assert(IotControlCode(0x100) == 0xA0284403u && IotControlCode(0x10B) == 0xA028442Fu);
static_assert(IotCodesMatch(kIotCoreCodes));
static_assert(IotCodesMatch(kIotFlagCodes));
static_assert(IotCodesMatch(kIotValueCodes));
static_assert(IotCodesMatch(kIotSwitchCodes));
static_assert(IotCodesMatch(kIotFolderCodes));
static_assert(IotCodesMatch(kIotRenameCodes));
static_assert(IotCodesMatch(kIotGlobalCodes));
static_assert(IotCodesMatch(kIotTextCodes));
static_assert(IotCodesMatch(kIotPathListCodes));
static_assert(IotCodesMatch(kIotOnePathCodes));
static_assert(IotCodesMatch(kIotTypeSettingCodes));
static_assert(IotCodesMatch(kIotScanCodes));

// ---- Sizes and constants ---------------------------------------------------------------
inline constexpr DWORD IOT_PACKET_BUFFER_SIZE = 6944;   // one fetched notification, at most
inline constexpr DWORD IOT_PATTERN_PATH_CHARS = 260;    // pattern-file path buffer (520 bytes)
inline constexpr DWORD IOT_FOLDER_CHARS = 260;          // folder buffers of the initialisation
inline constexpr DWORD IOT_DRIVE_COUNT = 26;            // drive table entries, A: to Z:
inline constexpr DWORD IOT_CONTAINER_SLOTS = 6;         // apszContainer
inline constexpr DWORD IOT_MORE_TEXT_SLOTS = 4;         // apszMoreText
// The filter's problem packets (kind 2, nResult < 0: a member damaged, encrypted, over a limit)
// describe the problem in apszMoreText[1] and, inside a container (nContainerDepth > 0), give
// the chain in apszMoreText[IOT_PROBLEM_CHAIN_TEXT]: each container's name followed by "|",
// the file on disk first (the channel passes apszContainer on for kind 0 only).
inline constexpr DWORD IOT_PROBLEM_CHAIN_TEXT = 2;
inline constexpr DWORD IOT_FETCH_PRESET = 3;            // first packet word before a fetch

// Engine action codes.
inline constexpr LONG IOT_ACTION_PASS = 0;
inline constexpr LONG IOT_ACTION_RENAME = 1;
inline constexpr LONG IOT_ACTION_MOVE = 2;
inline constexpr LONG IOT_ACTION_CLEAN = 3;
inline constexpr LONG IOT_ACTION_DELETE = 4;
inline constexpr LONG IOT_ACTION_FURTHER = 25;
inline constexpr bool IotIsActionCode(LONG action) {
  return (action >= IOT_ACTION_PASS && action <= IOT_ACTION_DELETE) || action == IOT_ACTION_FURTHER;
}

// Selectors of the type queries.
inline constexpr DWORD IOT_TYPE_SELECT_MAJOR = 0x1000001;   // virus: one entry; engine: list
inline constexpr DWORD IOT_TYPE_SELECT_MINORS = 0x1000002;  // virus: list of minor types

// Record kinds of a DetectionRecord.
inline constexpr DWORD IOT_KIND_FILE = 0;
inline constexpr DWORD IOT_KIND_BOOT = 1;
inline constexpr DWORD IOT_KIND_OTHER_FILE_EVENT = 2;

// ---- Blocks and records ----------------------------------------------------------------
struct DetectionRecord;
// The detection callback: called as pfnCallback(record, pUserValue); nothing is returned.
typedef void (*IotDetectionCallback)(DetectionRecord* record, DWORD pUserValue);

// The general request block. Words a request does not use are zero.
struct IotRequestBlock {
  LONG lStatus;                       //  0 driver status (0 success, < 0 error) or a count
  DWORD dwParam2;                     //  4 second parameter (or its low byte)
  DWORD hContext;                     //  8 scan context
  DWORD dwParam1;                     // 12 first parameter (or its low byte)
  IotDetectionCallback pfnCallback;   // 16 context creation only
  DWORD dwUserValue;                  // 20 context creation only
  LPVOID pData1;                      // 24 first data pointer (short path, text, record)
  LPVOID pData2;                      // 28 second data pointer (long path, data)
  DWORD dwReserved;                   // 32 0
};

// The initialisation block, input and output of IOT_FN_INITIALIZE.
struct IotInitBlock {
  union {
    DWORD dwOptions;                  //  0 in: the options byte in bits 0-7
    LONG lStatus;                     //    out: status, 0 success
  };
  DWORD dwReserved04;                 //  4 0
  DWORD dwDriverContext;              //  8 out: the driver context id
  BYTE bDriverByte;                   // 12 out: a byte the driver may report
  BYTE abPad13[3];
  IotDetectionCallback pfnCallback;   // 16 real-time detection callback
  DWORD dwUserValue;                  // 20 its user value
  LPWSTR pszShortFolder;              // 24 engine folder, short form, 260-character buffer
  LPWSTR pszFolder;                   // 28 engine folder as given
  DWORD dwReserved;                   // 32 the reserved word of the caller (0)
  HANDLE hNotifyEvent;                // 36 signalled by the driver when packets wait
  HANDLE hDriveChangeEvent;           // 40 signalled when the drive table must be resent
};

// A boot-sector or partition detection, filled by the driver.
struct BootScanResult {
  DWORD dwDrive;                      //  0 drive number, 0 = A:
  BYTE abReserved4[5];                //  4
  CHAR szVirusName[27];               //  9 ANSI, NUL-terminated within the record
};

// One drive of the drive table; 26 of them, A: to Z:.
struct DriveTableEntry {
  WCHAR Real[128];                    //   0 NT device name (QueryDosDeviceW)
  WCHAR szDrive[10];                  // 256 "C:"
  BYTE bValid;                        // 276 1 when Real was found
  BYTE abPad277[3];
  DWORD dwDriveType;                  // 280 GetDriveTypeW of the root
};

// The pattern the engine has loaded.
struct PatternInfo {
  DWORD dwPatternNumber;              //  0 number in the low 16 bits
  BYTE abReserved4[4];
  BYTE bYear;                         //  8 year - 1900
  BYTE bMonth;                        //  9 1-12
  BYTE bDay;                          // 10 1-31
  BYTE abReserved11[601];
};

// The engine's description of one virus type.
struct VirusTypeEntry {
  SHORT nFirstAction;                 //  0 default first action
  SHORT nSecondAction;                //  2 default second action
  CHAR szTypeName[18];                //  4 ANSI, NUL-terminated
};

// Capacity and buffer of a type query that returns a list.
struct TypeListDescriptor {
  LONG nCapacity;                     //  0 records the buffer holds (0: count only)
  VirusTypeEntry* pEntries;           //  4 the records (null when the capacity is 0)
};

// Input of IOT_SetMajorTypeAction.
struct TypeActionRecord {
  LONG nFirstAction;                  //  0
  LONG nSecondAction;                 //  4
  LONG nReserved;                     //  8 0
  CHAR szTypeName[20];                // 12 ANSI, NUL-terminated
};

// One entry of a driver-side folder search.
struct IotFindData {
  DWORD dwFileAttributes;             //  0 FILE_ATTRIBUTE_* bits
  BYTE abReserved4[36];
  WCHAR cFileName[304];               // 40 name without folder
};

// Output of IOT_FN_IS_FILE_ENCRYPTED.
inline constexpr DWORD IOT_ENCRYPT_INFO_SIZE = 644;
struct IotEncryptionReply {
  BYTE abInfo[IOT_ENCRYPT_INFO_SIZE]; //   0 information area
  LONG lStatus;                       // 644 status
};

// What the callbacks receive. In a fetched packet every text field holds an offset in
// UTF-16 units from the start of the string area (0: none); the channel turns these into
// pointers after copying the packet, so a callback sees pointers or null.
struct DetectionRecord {
  DWORD dwKind;                       // 0x00 IOT_KIND_*
  LONG nResult;                       // 0x04 > 0 virus found, 0 clean, < 0 engine error
  DWORD hContext;                     // 0x08 scan context, 0 real time
  DWORD dwReserved0C;                 // 0x0C
  union {
    struct {
      LPWSTR pszFileName;             // 0x10 kinds 0 and 2: the scanned file
      LPWSTR pszVirusName;            // 0x14 kind 0 with nResult > 0
      LPWSTR pszVirusExtra;           // 0x18 like pszVirusName
      LPWSTR apszContainer[IOT_CONTAINER_SLOTS];  // 0x1C containers, [0] the file on disk
    };
    BootScanResult BootResult;        // 0x10 kind 1: drive number and virus name
  };
  LONG nContainerDepth;               // 0x34 > 0 nested depth, 0 plain, < 0 summary
  BYTE abReserved38[48];              // 0x38
  BYTE bDetectFlags;                  // 0x68
  BYTE abReserved69[7];               // 0x69
  LONG nFirstAction;                  // 0x70
  BYTE bFirstActionOK;                // 0x74
  BYTE abPad75[3];
  LONG nSecondAction;                 // 0x78
  BYTE bSecondActionOK;               // 0x7C
  BYTE abPad7D[3];
  DWORD dwActionInfo;                 // 0x80
  LPWSTR apszMoreText[IOT_MORE_TEXT_SLOTS];  // 0x84
  BYTE abReserved94[16];              // 0x94
  IotDetectionCallback pfnCallback;   // 0xA4 the callback registered for the context
  DWORD pUserValue;                   // 0xA8 its user value
};

// One fetched notification: header, record, then the string area.
struct NotificationPacket {
  LONG lStatus;                       // 0 0: a packet is present; other: nothing more
  DWORD cbPacket;                     // 4 total size in bytes, header included
  DetectionRecord Record;             // 8
};
// Byte offset of the string area in a packet.
inline constexpr DWORD IOT_PACKET_STRING_AREA = DWORD(sizeof(NotificationPacket));

// Text references inside a packet: an offset stored in a pointer field.
inline UINT_PTR IotStringOffset(LPCWSTR field) { return reinterpret_cast<UINT_PTR>(field); }
inline LPWSTR IotOffsetField(UINT_PTR offset) { return reinterpret_cast<LPWSTR>(offset); }

// ---- Packed path list ------------------------------------------------------------------
// A sequence of entries, each the path and its short form (possibly empty), both
// NUL-terminated, closed by one more NUL. Walks one entry: false at the closing NUL or when
// the list ends inside an entry (end is one past the last character available).
inline bool IotNextPackedPath(const WCHAR*& cursor, const WCHAR* end, const WCHAR** path,
                              const WCHAR** shortForm) {
  if (cursor >= end || *cursor == 0) return false;
  const WCHAR* p = cursor;
  while (p < end && *p) ++p;
  if (p >= end) return false;
  const WCHAR* s = p + 1;
  const WCHAR* q = s;
  while (q < end && *q) ++q;
  if (q >= end) return false;
  if (path) *path = cursor;
  if (shortForm) *shortForm = s;
  cursor = q + 1;
  return true;
}

// ---- Layout ----------------------------------------------------------------------------
// Pointer-free records: the same bytes on every build.
static_assert(sizeof(BootScanResult) == 36 && offsetof(BootScanResult, szVirusName) == 9);
static_assert(sizeof(DriveTableEntry) == 284 && offsetof(DriveTableEntry, szDrive) == 256 &&
              offsetof(DriveTableEntry, bValid) == 276 && offsetof(DriveTableEntry, dwDriveType) == 280);
static_assert(sizeof(DriveTableEntry) * IOT_DRIVE_COUNT == 7384);
static_assert(sizeof(PatternInfo) == 612 && offsetof(PatternInfo, bYear) == 8 &&
              offsetof(PatternInfo, bMonth) == 9 && offsetof(PatternInfo, bDay) == 10);
static_assert(sizeof(VirusTypeEntry) == 22 && offsetof(VirusTypeEntry, nSecondAction) == 2 &&
              offsetof(VirusTypeEntry, szTypeName) == 4);
static_assert(sizeof(TypeActionRecord) == 32 && offsetof(TypeActionRecord, nReserved) == 8 &&
              offsetof(TypeActionRecord, szTypeName) == 12);
static_assert(sizeof(IotFindData) == 648 && offsetof(IotFindData, cFileName) == 40);
static_assert(sizeof(IotEncryptionReply) == 648 && offsetof(IotEncryptionReply, lStatus) == 644);
// Words before the first pointer are the same on every build.
static_assert(offsetof(IotRequestBlock, hContext) == 8 && offsetof(IotRequestBlock, dwParam1) == 12 &&
              offsetof(IotRequestBlock, pfnCallback) == 16);
static_assert(offsetof(DetectionRecord, hContext) == 0x08 && offsetof(DetectionRecord, pszFileName) == 0x10 &&
              offsetof(DetectionRecord, BootResult) == 0x10 && offsetof(NotificationPacket, Record) == 8);
static_assert(sizeof(DetectionRecord::BootResult) <= sizeof(LPWSTR) * (3 + IOT_CONTAINER_SLOTS));

#if UINTPTR_MAX == 0xFFFFFFFFu
// A 32-bit build: the blocks have the protocol's byte layout exactly.
static_assert(sizeof(IotRequestBlock) == 36 && offsetof(IotRequestBlock, dwUserValue) == 20 &&
              offsetof(IotRequestBlock, pData1) == 24 && offsetof(IotRequestBlock, pData2) == 28 &&
              offsetof(IotRequestBlock, dwReserved) == 32);
static_assert(sizeof(IotInitBlock) == 44 && offsetof(IotInitBlock, dwDriverContext) == 8 &&
              offsetof(IotInitBlock, bDriverByte) == 12 && offsetof(IotInitBlock, pfnCallback) == 16 &&
              offsetof(IotInitBlock, dwUserValue) == 20 && offsetof(IotInitBlock, pszShortFolder) == 24 &&
              offsetof(IotInitBlock, pszFolder) == 28 && offsetof(IotInitBlock, dwReserved) == 32 &&
              offsetof(IotInitBlock, hNotifyEvent) == 36 && offsetof(IotInitBlock, hDriveChangeEvent) == 40);
static_assert(sizeof(TypeListDescriptor) == 8 && offsetof(TypeListDescriptor, pEntries) == 4);
static_assert(sizeof(DetectionRecord) == 172 && offsetof(DetectionRecord, pszVirusName) == 0x14 &&
              offsetof(DetectionRecord, pszVirusExtra) == 0x18 &&
              offsetof(DetectionRecord, apszContainer) == 0x1C &&
              offsetof(DetectionRecord, nContainerDepth) == 0x34 &&
              offsetof(DetectionRecord, bDetectFlags) == 0x68 &&
              offsetof(DetectionRecord, nFirstAction) == 0x70 &&
              offsetof(DetectionRecord, bFirstActionOK) == 0x74 &&
              offsetof(DetectionRecord, nSecondAction) == 0x78 &&
              offsetof(DetectionRecord, bSecondActionOK) == 0x7C &&
              offsetof(DetectionRecord, dwActionInfo) == 0x80 &&
              offsetof(DetectionRecord, apszMoreText) == 0x84 &&
              offsetof(DetectionRecord, pfnCallback) == 0xA4 && offsetof(DetectionRecord, pUserValue) == 0xA8);
static_assert(IOT_PACKET_STRING_AREA == 180);
#endif
