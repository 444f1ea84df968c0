// The IPC command channel of the service: the commands siblings send on channel "RT" (new date
// and time formats, a cleanup run, a spyware listing) and the reboot notice the service sends
// the listener after a cleanup run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/windows.h"

// Command ids received.
inline constexpr DWORD kIpcCmdDateFormat = 0x0D02;
inline constexpr DWORD kIpcCmdTimeFormat = 0x0D03;
inline constexpr DWORD kIpcCmdDateFormat2 = 0x0E01;
inline constexpr DWORD kIpcCmdTimeFormat2 = 0x0E02;
inline constexpr DWORD kIpcCmdLaunchQSC = 0x1101;
inline constexpr DWORD kIpcCmdDumpSpyware = 0x1102;
// Command id sent to the listener: the machine needs a reboot after a cleanup run.
inline constexpr DWORD kIpcCmdNeedReboot = 0x1201;

// Longest format text a command may carry, in bytes: what the real-time key's format values
// can hold with their terminator and still be read back by the timer (260 bytes).
inline constexpr DWORD kIpcMaxFormatBytes = 258;

// The received command record as the IPC library hands it to the callback; only these fields
// are read.
struct IpcCommandRecord {
  uint32_t dwCmdType;        //  0 command type (1: a command)
  uint8_t abUnused4[28];     //  4
  uint32_t dwCmdId;          // 32 command id
  uint32_t dwUnused36;       // 36
  uint32_t dwDataLength;     // 40 bytes of data
  uint32_t dwUnused44;       // 44
  const void* pData;         // 48 the data
};
static_assert(offsetof(IpcCommandRecord, dwCmdId) == 32 && offsetof(IpcCommandRecord, dwDataLength) == 40 &&
              offsetof(IpcCommandRecord, pData) == 48);

// The receive callback of g_hIPC: 0 when handled or ignored, -1 when a command's data is
// malformed (a launch type of other than 4 bytes; a format of an odd number of bytes or longer
// than kIpcMaxFormatBytes; data announced but missing). A refused command changes nothing.
int IPCRcvCallback(void* record);
// Tells the listener (receiver 1) through a handle of its own that a reboot is needed.
void SendRebootSpecialLog();
