// The service's side of the companion IPC library VtaPIPC.dll: its calls, loaded from the
// program folder on first use (a missing library or entry behaves as a failing call: no handle,
// an error result), and the monitor check made before a detection is logged.
#pragma once

#include "win32/windows.h"

// Receiver numbers of VIPC_SendData / VIPC_ReceiveStart.
inline constexpr int kIpcReceiverListener = 1;
inline constexpr int kIpcReceiverService = 2;
inline constexpr int kIpcReceiverMonitor = 4;
// Size of a command object (the caller's buffer).
inline constexpr size_t kIpcCommandSize = 64;
// Result of VIPC_SendData and VIPC_CmdDataCopy when the library or the entry is missing.
inline constexpr DWORD kIpcNoLibrary = 0xFFFFFFFFu;

typedef int (*VIPC_RECEIVE_CALLBACK)(void* record);
DWORD VIPC_Init(VIPC_RECEIVE_CALLBACK callback, int reserved, const char* channel);
void VIPC_ReceiveStart(int receiver, DWORD handle);
void VIPC_ReceiveStop(DWORD handle);
void VIPC_DeInit(DWORD* handle);
void VIPC_CreateCommand(void* command, DWORD type, DWORD id, DWORD dataSize, DWORD handle);
DWORD VIPC_CmdDataCopy(void* command, const void* data, DWORD handle);
DWORD VIPC_SendData(void* command, int receiver, DWORD handle);
void VIPC_FreeCommand(void* command, DWORD handle);

// Asks the user-session monitor (receiver 4) whether it runs: FALSE only when g_hIPC exists
// and the send reports an error.
BOOL qxntFindBRXNTIOMonitorByIPC();
