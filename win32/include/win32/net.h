// The network API the system uses: shares (from the registry's LanmanServer share list) and
// server sessions (from the root's session table) of Netapi32.dll, built in; and Windows
// Sockets name resolution over the real resolver.
//
// Socket names: glibc declares gethostname, gethostbyname, inet_addr, inet_ntoa and struct
// hostent with other signatures, and the C++ library pulls <unistd.h> into almost every file.
// This header therefore includes the glibc headers first (so that later includes are no-ops)
// and then maps the Windows names onto the layer's own (OrvikGethostname, ...) with macros.
// Code that includes "win32/windows.h" calls the layer with the Windows names and types;
// the macros apply to every file that includes this header, after it.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "win32/errors.h"
#include "win32/types.h"

// ---------------------------------------------------------------------------------------------
// Netapi32.
typedef DWORD NET_API_STATUS;
typedef WCHAR* LMSTR;
typedef const WCHAR* LMCSTR;

#define MAX_PREFERRED_LENGTH ((DWORD)-1)
#ifndef NERR_BASE
#define NERR_BASE 2100
#endif
#ifndef NERR_UserNotFound
#define NERR_UserNotFound 2221L
#endif
#ifndef NERR_InvalidComputer
#define NERR_InvalidComputer 2351L
#endif

#define STYPE_DISKTREE 0u
#define STYPE_PRINTQ 1u
#define STYPE_DEVICE 2u
#define STYPE_IPC 3u
#define STYPE_SPECIAL 0x80000000u
#define STYPE_TEMPORARY 0x40000000u
#define SHI_USES_UNLIMITED ((DWORD)-1)

typedef struct _SHARE_INFO_0 {
  LMSTR shi0_netname;
} SHARE_INFO_0, *PSHARE_INFO_0, *LPSHARE_INFO_0;

typedef struct _SHARE_INFO_1 {
  LMSTR shi1_netname;
  DWORD shi1_type;
  LMSTR shi1_remark;
} SHARE_INFO_1, *PSHARE_INFO_1, *LPSHARE_INFO_1;

typedef struct _SHARE_INFO_2 {
  LMSTR shi2_netname;
  DWORD shi2_type;
  LMSTR shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  LMSTR shi2_path;
  LMSTR shi2_passwd;
} SHARE_INFO_2, *PSHARE_INFO_2, *LPSHARE_INFO_2;

typedef struct _SESSION_INFO_0 {
  LMSTR sesi0_cname;
} SESSION_INFO_0, *PSESSION_INFO_0, *LPSESSION_INFO_0;

typedef struct _SESSION_INFO_1 {
  LMSTR sesi1_cname;
  LMSTR sesi1_username;
  DWORD sesi1_num_opens;
  DWORD sesi1_time;
  DWORD sesi1_idle_time;
  DWORD sesi1_user_flags;
} SESSION_INFO_1, *PSESSION_INFO_1, *LPSESSION_INFO_1;

typedef struct _SESSION_INFO_10 {
  LMSTR sesi10_cname;
  LMSTR sesi10_username;
  DWORD sesi10_time;
  DWORD sesi10_idle_time;
} SESSION_INFO_10, *PSESSION_INFO_10, *LPSESSION_INFO_10;

// Levels 0, 1 and 2 of the shares under HKLM
// "SYSTEM\CurrentControlSet\Services\LanmanServer\Shares": one REG_MULTI_SZ value per share,
// named after it, with the strings "Path=...", "Remark=...", "Type=n", "Permissions=n",
// "MaxUses=n". servername null, empty, or this computer's name (with or without "\\") is the
// local server; another name gives ERROR_BAD_NETPATH. A missing share gives
// NERR_NetNameNotFound, another level ERROR_INVALID_LEVEL. Free with NetApiBufferFree.
WINBASEAPI NET_API_STATUS WINAPI NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr);
// Levels 0, 1 and 2 of every share, in the registry's order, with ERROR_MORE_DATA paging.
WINBASEAPI NET_API_STATUS WINAPI NetShareEnum(LMSTR servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                              LPDWORD entriesread, LPDWORD totalentries, LPDWORD resume_handle);
// Levels 0, 1 and 10 of the sessions in the root's table "net_sessions": one line per
// session, tab-separated "<client>\t<user>\t<active seconds>\t<idle seconds>" ('#' starts a
// comment). UncClientName ("\\NAME" or "NAME") and username filter without regard to case
// (no match: NERR_ClientNameNotFound / NERR_UserNotFound). With prefmaxlen smaller than the
// whole answer, as many entries as fit in prefmaxlen bytes (at least one) are returned with
// ERROR_MORE_DATA, and *resume_handle continues from there; *totalentries counts the entries
// from the resume point on.
WINBASEAPI NET_API_STATUS WINAPI NetSessionEnum(LMSTR servername, LMSTR UncClientName, LMSTR username, DWORD level,
                                                LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                                LPDWORD totalentries, LPDWORD resume_handle);
WINBASEAPI NET_API_STATUS WINAPI NetApiBufferAllocate(DWORD ByteCount, LPVOID* Buffer);
WINBASEAPI NET_API_STATUS WINAPI NetApiBufferFree(LPVOID Buffer);

// ---------------------------------------------------------------------------------------------
// Windows Sockets.
#ifndef WSAEFAULT
#define WSAEFAULT 10014L
#endif
#ifndef WSAEPROCLIM
#define WSAEPROCLIM 10067L
#endif
#ifndef WSASYSNOTREADY
#define WSASYSNOTREADY 10091L
#endif
#ifndef WSAVERNOTSUPPORTED
#define WSAVERNOTSUPPORTED 10092L
#endif
#ifndef WSATRY_AGAIN
#define WSATRY_AGAIN 11002L
#endif
#ifndef WSANO_RECOVERY
#define WSANO_RECOVERY 11003L
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
#define SOCKET_ERROR (-1)

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
#if UINTPTR_MAX > 0xffffffffu
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
#else
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
#endif
} WSADATA, *LPWSADATA;

// The Windows record of a host: the address type and length are shorts.
struct OrvikHostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
typedef struct OrvikHostent HOSTENT, *PHOSTENT, *LPHOSTENT;
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

// Versions 1.0 to 2.2; the answer is the lower of the asked and 2.2. WSAVERNOTSUPPORTED below
// 1.0, WSAEFAULT for a null record. Calls are counted; WSACleanup undoes one.
WINBASEAPI int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
WINBASEAPI int WINAPI WSACleanup(void);
WINBASEAPI int WINAPI WSAGetLastError(void);
WINBASEAPI void WINAPI WSASetLastError(int iError);

// The real host name; SOCKET_ERROR with WSAEFAULT when namelen is too small, WSANOTINITIALISED
// before WSAStartup.
WINBASEAPI int WINAPI OrvikGethostname(char* name, int namelen);
// The real resolver (IPv4). The local host's name gives every IPv4 address of the machine's
// interfaces (loopback only when there is no other), as Windows does. The record lives in
// storage of the calling thread until its next call. Null with WSAHOST_NOT_FOUND, WSANO_DATA,
// WSATRY_AGAIN or WSANOTINITIALISED.
WINBASEAPI struct OrvikHostent* WINAPI OrvikGethostbyname(const char* name);
WINBASEAPI unsigned long WINAPI OrvikInetAddr(const char* cp);
// Per-thread buffer, as Windows.
WINBASEAPI char* WINAPI OrvikInetNtoa(struct in_addr in);

#ifndef ORVIK_NET_NO_WINDOWS_NAMES
#define hostent OrvikHostent
#define gethostname OrvikGethostname
#define gethostbyname OrvikGethostbyname
#define inet_addr OrvikInetAddr
#define inet_ntoa OrvikInetNtoa
#endif
