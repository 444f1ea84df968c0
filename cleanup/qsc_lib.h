// The cleanup-tool library: verifies the signed QSC.EXE and its version, reads the tool's
// defaults from QSC.INI, keeps execution contexts (ordered, typed option lists) and runs the tool
// with the options in an anonymous shared section whose handle goes on its command line.
// All text is 8-bit in the ANSI code page. The library writes no trace and takes no lock: each
// context is used by one thread at a time; the pattern folder and name are library-wide.
#pragma once

#include "win32/windows.h"

// Result codes: 0 success, top bit set for errors. QSCExecute returns the tool's exit code
// (which may itself be negative, e.g. (DWORD)-91) or one of these.
inline constexpr DWORD QSC_OK = 0;
inline constexpr DWORD QSC_E_FAIL = 0x80000001;             // general, bad handle, unparsable pattern
inline constexpr DWORD QSC_E_WAIT = 0x80000003;             // waiting for the tool failed
inline constexpr DWORD QSC_E_EXIT_CODE = 0x80000004;        // the tool's exit code is unavailable
inline constexpr DWORD QSC_E_INVALID_ARG = 0x80000005;      // invalid argument or value
inline constexpr DWORD QSC_E_CREATE_PROCESS = 0x80000006;   // creating the tool's process failed
inline constexpr DWORD QSC_E_PTN_NOT_FOUND = 0x80000008;    // pattern file not found
inline constexpr DWORD QSC_E_BAD_EXECUTABLE = 0x80000009;   // bad signature or version below 3.5
inline constexpr DWORD QSC_E_PTN_LOCKED = 0x8000000A;       // pattern file locked
inline constexpr DWORD QSC_E_EXE_MISSING = 0x8000000C;      // executable missing or unreadable
inline constexpr DWORD QSC_E_NOT_SUPPORTED = 0x8000000E;    // option not supported
inline constexpr DWORD QSC_E_PTN_OPEN = 0x8000000F;         // opening the pattern file failed
inline constexpr DWORD QSC_E_BUFFER_TOO_SMALL = 0x80000011; // the needed length is returned
inline constexpr DWORD QSC_E_ALREADY_INIT = 0x80000012;     // library already initialised
inline constexpr DWORD QSC_E_NOT_INIT = 0x80000013;         // library not initialised
inline constexpr DWORD QSC_E_BAD_SIGNATURE = 0x80000014;    // executable signature invalid

inline constexpr bool QSCFailed(DWORD code) { return (code & 0x80000000u) != 0; }

// Option identifiers; the top byte is the type (0x00 string, 0x01 boolean, 0x02 integer).
inline constexpr DWORD QSC_OPT_PATTERN_DIR = 1;          // string, full path ("PatternDir")
inline constexpr DWORD QSC_OPT_BACKUP_DIR = 2;           // string ("BackupDir")
inline constexpr DWORD QSC_OPT_DEBUG_LOG_DIR = 3;        // string ("DebugLogDir")
inline constexpr DWORD QSC_OPT_REPORT_DIR = 4;           // string ("ReportDir")
inline constexpr DWORD QSC_OPT_EXTRA_OUTPUTS = 5;        // string, collecting ("ExtraOutputs")
inline constexpr DWORD QSC_OPT_PATTERN_NAME = 6;         // string ("PatternName")
inline constexpr DWORD QSC_INFO_PATTERN_NUMBER = 7;      // read-only text: pattern number
inline constexpr DWORD QSC_INFO_FILE_VERSION = 8;        // read-only text: "major.minor"
inline constexpr DWORD QSC_OPT_COLLECT_9 = 9;            // string, collecting (unused here)
inline constexpr DWORD QSC_OPT_REFUSED_10 = 10;          // setting it: QSC_E_NOT_SUPPORTED
inline constexpr DWORD QSC_OPT_REFUSED_11 = 11;          // setting it: QSC_E_NOT_SUPPORTED
inline constexpr DWORD QSC_INFO_SPECIAL_BUILD = 12;      // read-only text: "SpecialBuild"
inline constexpr DWORD QSC_OPT_SPYWARE_EXCLUSIONS = 13;  // string, collecting: excluded names
inline constexpr DWORD QSC_OPT_COLLECT_14 = 14;          // string, collecting (unused here)
inline constexpr DWORD QSC_OPT_BACKUP_FILE = 0x1000001;             // "BackupFile"
inline constexpr DWORD QSC_OPT_VIRUS_MSGBOX = 0x1000002;            // "VirusMsgbox"
inline constexpr DWORD QSC_OPT_NONE_MSGBOX = 0x1000003;             // "NoneMsgbox"
inline constexpr DWORD QSC_OPT_DISABLE_CONSOLE_OUTPUT = 0x1000004;  // "DisableConsoleOutput"
inline constexpr DWORD QSC_OPT_DISABLE_REPORT_OUTPUT = 0x1000005;   // "DisableReportOutput"
inline constexpr DWORD QSC_OPT_DISABLE_DEBUG_OUTPUT = 0x1000007;    // "DisableDebugOutput"
inline constexpr DWORD QSC_OPT_FULL_SCAN = 0x1000008;               // the service sets it false
inline constexpr DWORD QSC_OPT_DEBUG_INFO_LEVEL = 0x2000001;        // 0..5 ("DebugInfoLevel")
inline constexpr DWORD QSC_OPT_PATTERN_NUMBER = 0x2000002;          // read-only, from the pattern
inline constexpr DWORD QSC_OPT_EXECUTE_MODE = 0x2000003;            // see the modes below
inline constexpr DWORD QSC_OPT_ENABLE_PATTERN_TYPE = 0x2000004;     // set of pattern types
inline constexpr DWORD QSC_OPT_DISABLE_PATTERN_TYPE = 0x2000005;    // set of pattern types

// Execute modes (QSC_OPT_EXECUTE_MODE).
inline constexpr DWORD QSC_MODE_CLEAN = 0x10001;         // contexts start with it
inline constexpr DWORD QSC_MODE_10002 = 0x10002;
inline constexpr DWORD QSC_MODE_10011 = 0x10011;
inline constexpr DWORD QSC_MODE_10012 = 0x10012;
inline constexpr DWORD QSC_MODE_LIST_SPYWARE = 0x20001;  // list the spyware names
inline constexpr DWORD QSC_MODE_20002 = 0x20002;
inline constexpr DWORD QSC_MODE_20003 = 0x20003;

// Pattern types (QSC_OPT_ENABLE_PATTERN_TYPE / QSC_OPT_DISABLE_PATTERN_TYPE).
inline constexpr DWORD QSC_PTYPE_1ABDD51A = 0x1ABDD51A;
inline constexpr DWORD QSC_PTYPE_1ABDE31A = 0x1ABDE31A;
inline constexpr DWORD QSC_PTYPE_SPYWARE = 0x1ABDE51A;

// The tool's exit codes the launch policy maps.
inline constexpr int QSC_EXIT_NEED_REBOOT = -91;
inline constexpr int QSC_EXIT_NEED_RECLEAN = -13;
inline constexpr int QSC_EXIT_FAILURES[] = {-93, -11, -4, -1};

inline constexpr DWORD QSC_CONTEXT_TAG = 0x2BDFFDB2;
inline constexpr DWORD QSC_MAX_TEXT = 260;  // every path and string field, in bytes

// A context handle: a tagged heap record pointing at the context.
struct QSCContextHandle;
typedef QSCContextHandle* HQSCCONTEXT;

// folder: the tool's folder (at most 260 bytes); exeName: null for "QSC.EXE"; reserved: 0.
DWORD QSCInitLib(LPCSTR folder, LPCSTR exeName, DWORD reserved);
DWORD QSCQuitLib();
DWORD QSCInitContext(HQSCCONTEXT* out, DWORD reserved);
DWORD QSCQuitContext(HQSCCONTEXT handle);
DWORD QSCSetBoolOption(HQSCCONTEXT handle, DWORD id, BOOL flag);
DWORD QSCSetIntOption(HQSCCONTEXT handle, DWORD id, DWORD value);
DWORD QSCGetIntOption(HQSCCONTEXT handle, DWORD id, DWORD* value);
DWORD QSCSetStringOption(HQSCCONTEXT handle, DWORD id, LPCSTR text);
// *length 0: stores the needed length (text + NUL) and returns 0. A smaller non-zero *length:
// stores the needed length and returns QSC_E_BUFFER_TOO_SMALL. Otherwise copies the text.
DWORD QSCGetStringOption(HQSCCONTEXT handle, DWORD id, LPSTR buffer, DWORD* length);
// detached: 0 (new console) or 1 (detached). Blocks until the tool ends; returns its exit code.
DWORD QSCExecute(HQSCCONTEXT handle, DWORD detached);
// path: the executable to check, or "" / null for the library's executable. Needs no init.
DWORD QSCVerify(LPCSTR path);
