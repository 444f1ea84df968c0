// The driver channel: the service's one conversation with the filter driver's control device
// \\.\QXFILTER. Opening and closing it, the request routine and status translation, scan
// contexts, the drive table, every IOT_ setting, scan, pattern and query operation, and the
// notification pipeline that runs the detection callbacks on two delivery threads.
//
// Operations return 32-bit results and leave the reason of a failure in the calling thread's
// last-error value: a Windows error, one of the channel's codes below, or a driver status
// translated by IotTranslateStatus. A setting operation given scan context 0 applies the
// setting to the channel's default context first and then to real time.
#pragma once

#include "driver/iot_protocol.h"
#include "win32/windows.h"

// ---- The channel's own error codes -----------------------------------------------------
inline constexpr DWORD IOT_ERR_ALREADY_OPEN = 0xF000;      // initialisation while open
inline constexpr DWORD IOT_ERR_NO_FOLDER = 0xF001;         // engine folder null or empty
inline constexpr DWORD IOT_ERR_BAD_FOLDER = 0xF002;        // folder missing or not a directory
inline constexpr DWORD IOT_ERR_NO_PIPELINE = 0xF003;       // a queue or a thread not created
inline constexpr DWORD IOT_ERR_NOT_OPEN = 0xF005;          // channel closed, or closing
inline constexpr DWORD IOT_ERR_LAYER_TOO_LOW = 0xF008;     // decompression layer below 0
inline constexpr DWORD IOT_ERR_LAYER_TOO_HIGH = 0xF009;    // decompression layer above 6
inline constexpr DWORD IOT_ERR_NO_MEMORY = 0xF02A;         // out of memory building a request
inline constexpr DWORD IOT_ERR_INVALID_ARG = 0xF02B;       // invalid argument
inline constexpr DWORD IOT_ERR_NO_ACTION_RECORD = 0xF110;  // missing type-action record
inline constexpr DWORD IOT_ERR_BAD_ACTION = 0xF111;        // not one of the six action codes
inline constexpr DWORD IOT_ERR_VIRUS_TYPE_QUERY = 0xF113;  // virus-type query result < 0
inline constexpr DWORD IOT_ERR_ENGINE_TYPE_QUERY = 0xF114; // engine-type query result < 0

// Context and search handles are 32-bit values chosen by the driver; this one means failure.
inline constexpr DWORD IOT_INVALID_CONTEXT = 0xFFFFFFFFu;
inline constexpr DWORD IOT_INVALID_FIND = 0xFFFFFFFFu;

// The process-wide drive table: filled by IOT_GetRealDeviceNameForAllDrive at real-time
// start, refreshed whenever the driver asks for the drive layout again, and read by the
// on-demand scans for the drives' device names. It is replaced and read only through the two
// calls below, which hold the table's lock, so a reader never sees half of a refresh.
extern DriveTableEntry dsDriveTable[IOT_DRIVE_COUNT];
void IotStoreDriveTable(const DriveTableEntry* table);
void IotCopyDriveTable(DriveTableEntry* out);

// ---- Channel core ----------------------------------------------------------------------
// The one place where a request reaches the device: overlapped DeviceIoControl with an event
// of its own, waiting for a pending request without time-out. Last error 0 on success.
BOOL IotSendRequest(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                    LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned);
// A driver status as an error code: the 48 known statuses by table, any other as
// 0xF100 - status (32-bit arithmetic).
DWORD IotTranslateStatus(LONG status);

// Opens the device and the engine with the options byte (kept for later initialisations).
BOOL IOT_InitializeDeviceAndScanEngineEx(LPCWSTR engineFolder, IotDetectionCallback callback,
                                         DWORD userValue, BYTE options);
// The same with the options byte as last set; reserved goes at block offset 32 and, when
// driverByte is given, it receives the byte the driver reports at offset 12.
BOOL IOT_InitializeDeviceAndScanEngine(LPCWSTR engineFolder, IotDetectionCallback callback,
                                       DWORD userValue, DWORD reserved, DWORD* driverByte);
// 1 on success; 0 with IOT_ERR_NOT_OPEN when closed or a shut-down is already running.
BOOL IOT_DeInitializeDeviceAndScanEngine();
// A new on-demand scan context whose detections go to callback (may be null), or
// IOT_INVALID_CONTEXT.
DWORD IOT_InitializeManualScanConext(IotDetectionCallback callback, DWORD userValue);
BOOL IOT_DeInitializeManualScanConext(DWORD hContext);
// Fills the 26 entries (A: to Z:) from the drive layout; needs no device. Always 1.
BOOL IOT_GetRealDeviceNameForAllDrive(DriveTableEntry* table);
BOOL IOT_SetDriveTable(DriveTableEntry* table);
// The channel's 260-character buffer with the path of the pattern file the engine last
// opened; refreshed from the driver only while the channel is open.
LPWSTR IOT_GetPatternFileName();

// ---- Settings: context flags (reduced to 0 or 1) ---------------------------------------
BOOL IOT_SetSmartDecompressFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetScanGrivoltFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetScanMacroFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetScanGenericMacroFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetScanJavaFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetScanLiteFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetKeepDecompressFileFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetBackupFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetBackupEncodeFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetNuvascanFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetOrlactionFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetTrapHiddenDataStreamFlag(DWORD hContext, BOOL flag);
BOOL IOT_SetSpyWareFlag(DWORD hContext, BOOL flag);

// ---- Settings: context values ----------------------------------------------------------
// 0 (none) to 6; outside that range refused with IOT_ERR_LAYER_TOO_LOW / _TOO_HIGH.
BOOL IOT_SetDecompressLayer(DWORD hContext, LONG layer);
BOOL IOT_SetExtractFileSizeLimit(DWORD hContext, DWORD bytes);
BOOL IOT_SetOleEmbedScanLayer(DWORD hContext, DWORD layers);
BOOL IOT_SetExtractFileCountLimit(DWORD hContext, DWORD files);

// ---- Settings: switches returning the previous state (0 on failure too) ---------------
BOOL IOT_SetZipClean(DWORD hContext, BOOL flag);
BOOL IOT_SetMonitorNetworkFiles(BOOL flag);

// ---- Settings: folders, rename extensions ----------------------------------------------
BOOL IOT_SetMovePath(DWORD hContext, LPCWSTR path);
BOOL IOT_SetSecondMovePath(DWORD hContext, LPCWSTR path);
BOOL IOT_SetBackupPath(DWORD hContext, LPCWSTR path);  // null allowed
BOOL IOT_SetTempPath(DWORD hContext, LPCWSTR path);
// A point and three characters (".ABC"); null sends ".VIR".
BOOL IOT_SetRenameExtension(DWORD hContext, LPCWSTR extension);
BOOL IOT_SetSecondRenameExtension(DWORD hContext, LPCWSTR extension);

// ---- Settings: global switches ---------------------------------------------------------
BOOL IOT_SetFilterFlags(DWORD flags);
BOOL IOT_StartMonitor();
BOOL IOT_StopMonitor();
BOOL IOT_AddExceptionProcess(DWORD processId);
BOOL IOT_RemoveExceptionProcess(DWORD processId);

// ---- Settings: texts (not null) --------------------------------------------------------
BOOL IOT_SetFilterExtension(LPCWSTR text);
BOOL IOT_SetOppItem6(LPCWSTR text);
BOOL IOT_SetExceptionExtension(LPCWSTR text);

// ---- Settings: path lists (NUL-separated, ended by an empty string; null/empty clears) -
BOOL IOT_SetExceptionFolderList(LPCWSTR list);
BOOL IOT_SetExceptionFileList(LPCWSTR list);
BOOL IOT_SetOppItem4(LPCWSTR list);
BOOL IOT_SetVirusForbiddenFolderList(LPCWSTR list);
BOOL IOT_SetOppItem3(LPCWSTR list);

// ---- Settings: one path (not null or empty) --------------------------------------------
BOOL IOT_SetOppItem2(LPCWSTR path);
BOOL IOT_SetOppItem1(LPCWSTR path);

// ---- Settings: type actions, spyware exclusions ----------------------------------------
BOOL IOT_SetMajorTypeAction(DWORD hContext, const TypeActionRecord* record);
// The context as given, sent once; a null text clears the list.
BOOL IOT_SetExceptionSpywareNameList(DWORD hContext, LPCWSTR text);

// ---- Scans, patterns, searches, queries, encryption ------------------------------------
// action: an action code or -1 (the context's configured actions). The status (> 0
// infected, 0 clean), or -1 on failure.
LONG IOT_ScanFile(DWORD hContext, LPCWSTR path, LONG action);
BOOL IOT_GetPatternInfo(DWORD hContext, PatternInfo* info);
BOOL IOT_LoadSpecificPattern(DWORD hContext, LPCWSTR path);
// drive 0-25 (A: to Z:); > 0 infected (result filled), 0 clean, -1 on failure.
LONG IOT_ScanBootVirus(DWORD hContext, LONG drive, BootScanResult* result);
// disk >= 0 (0 the first physical disk); as IOT_ScanBootVirus.
LONG IOT_ScanPartitionVirus(DWORD hContext, LONG disk, BootScanResult* result);
BOOL IOT_CleanBootVirus(DWORD hContext, LONG drive, BootScanResult* result);
// pattern: a folder followed by \*.*. A search handle, or IOT_INVALID_FIND.
DWORD IOT_FindFirstFile(LPCWSTR pattern, IotFindData* entry);
BOOL IOT_FindNextFile(DWORD hFind, IotFindData* entry);
BOOL IOT_FindClose(DWORD hFind);
// *count: capacity in characters in, characters written out (never above the capacity).
BOOL IOT_GetDefaultExtensionList(DWORD hContext, LPWSTR buffer, DWORD* count);
// info receives the driver's IOT_ENCRYPT_INFO_SIZE-byte information area.
BOOL IOT_IsFileEncrypted(LPCWSTR path, LPVOID info);
BOOL IOT_EncryptFile(LPCWSTR sourcePath, LPCWSTR destinationPath);
// The block's first word as returned (preset 0); negative also sets IOT_ERR_*_TYPE_QUERY.
// out: a VirusTypeEntry or a TypeListDescriptor, by selector.
LONG IOT_GetVirusTypeInfo(DWORD hContext, LPCSTR virusName, DWORD selector, DWORD reserved, LPVOID out);
LONG IOT_GetEngineTypeInfo(DWORD hContext, DWORD selector, DWORD reserved, LPVOID out);

// ---- Threads of the channel (created and resumed by the initialisation) ----------------
DWORD WINAPI IotFetchThread(LPVOID parameter);
DWORD WINAPI IotDeliveryThread(LPVOID parameter);
DWORD WINAPI IotDriveWatchThread(LPVOID parameter);
