// Terminal sessions (wtsapi32.dll, built in): the sessions of this machine from its login
// records, or from the root's override file "wts_sessions" that tests fill.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

#define WTS_CURRENT_SERVER ((HANDLE)NULL)
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define WTS_CURRENT_SERVER_NAME (NULL)
#define WTS_CURRENT_SESSION ((DWORD)-1)

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef enum _WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
  WTSClientBuildNumber,
  WTSClientName,
  WTSClientDirectory,
  WTSClientProductId,
  WTSClientHardwareId,
  WTSClientAddress,
  WTSClientDisplay,
  WTSClientProtocolType
} WTS_INFO_CLASS;

typedef struct _WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

typedef struct _WTS_SESSION_INFOA {
  DWORD SessionId;
  LPSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOA, *PWTS_SESSION_INFOA;

// Sessions of the local server (hServer WTS_CURRENT_SERVER_HANDLE; other handles give
// ERROR_INVALID_HANDLE), Version 1, Reserved 0. Source: the root's "wts_sessions" file when it
// exists, lines "<id> <station> <state> [<user> [<domain>]]" (state: Active, Connected,
// Disconnected, Idle, Listen, Down; lines starting with '#' are comments; the domain defaults
// to this computer's name); else the login records (utmp): the console session 0 "Console" is
// Active with the first logged-in user, each further login a session of its own (station
// "RDP-Tcp#n" for remote logins, else the terminal line), and with nobody logged in session 0
// is Connected without user. The array is freed with WTSFreeMemory.
WINBASEAPI BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOW* ppSessionInfo, DWORD* pCount);
WINBASEAPI BOOL WINAPI WTSEnumerateSessionsA(HANDLE hServer, DWORD Reserved, DWORD Version,
                                             PWTS_SESSION_INFOA* ppSessionInfo, DWORD* pCount);
// WTSUserName, WTSDomainName, WTSWinStationName, WTSClientName (strings), WTSSessionId
// (DWORD), WTSConnectState (WTS_CONNECTSTATE_CLASS); *pBytesReturned counts the terminator.
// An unknown session gives ERROR_FILE_NOT_FOUND, another class ERROR_NOT_SUPPORTED.
// WTS_CURRENT_SESSION is the session of this process (the first active one).
WINBASEAPI BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                                   LPWSTR* ppBuffer, DWORD* pBytesReturned);
WINBASEAPI void WINAPI WTSFreeMemory(PVOID pMemory);
// The session of a process: the first active session (the layer runs every process of the root
// in it), 0 when there is none.
WINBASEAPI BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);
WINBASEAPI DWORD WINAPI WTSGetActiveConsoleSessionId(void);
