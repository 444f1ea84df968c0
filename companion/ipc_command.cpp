// IPCRcvCallback and SendRebootSpecialLog.
#include "companion/ipc_command.h"

#include <cstring>
#include <vector>

#include "cleanup/qsc_launch.h"
#include "companion/chronstr.h"
#include "companion/ipc.h"
#include "platform/helpers.h"
#include "trace/trace.h"

namespace {

constexpr const WCHAR* kConsoleKey = u"SOFTWARE\\Quolvex\\Vantora\\service\\Console";

// A new date or time format: the real-time key's value (created when needed), the formatting
// library, and the console's value when the console key exists.
void ApplyFormat(LPCWSTR text, LPCWSTR localeValue, void (*apply)(const WCHAR*), LPCWSTR consoleValue) {
  WriteRegString(nullptr, localeValue, text, 1);
  apply(text);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConsoleKey, 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &h) ==
      ERROR_SUCCESS) {
    RegSetValueExW(h, consoleValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   DWORD((lstrlenW(text) + 1) * sizeof(WCHAR)));
    RegCloseKey(h);
  }
}

bool IsFormatCommand(DWORD id) {
  return id == kIpcCmdDateFormat || id == kIpcCmdTimeFormat || id == kIpcCmdDateFormat2 || id == kIpcCmdTimeFormat2;
}

}  // namespace

int IPCRcvCallback(void* record) try {
  const auto* r = static_cast<const IpcCommandRecord*>(record);
  if (!r) return 0;
  DebugTrace(1, u"[IPCRcvCallback] Command type = %d", r->dwCmdType);
  if (r->dwCmdType != 1) return 0;
  const DWORD id = r->dwCmdId;
  const DWORD length = r->dwDataLength;
  const bool missing = length != 0 && !r->pData;  // data announced but not there

  if (IsFormatCommand(id)) {
    // The text in a zeroed buffer of twice its length plus two bytes, so it always ends in a
    // terminator. A format the real-time key could not hand back to the timer, or half a
    // character, is refused.
    if (missing || length % sizeof(WCHAR) != 0 || length > kIpcMaxFormatBytes) return -1;
    std::vector<WCHAR> text(length + 1, u'\0');
    if (length) std::memcpy(text.data(), r->pData, length);
    DebugTrace(1, u"[IPCRcvCallback] Command Id = 0x%X, Data = %s", id, text.data());
    if (id == kIpcCmdDateFormat || id == kIpcCmdDateFormat2)
      ApplyFormat(text.data(), u"LocaleDateFmt", _qxSetDateFormatW, u"FmtDate");
    else
      ApplyFormat(text.data(), u"LocaleTimeFmt", _qxSetTimeFormatW, u"FmtTime");
    return 0;
  }
  if (id == kIpcCmdLaunchQSC) {
    if (missing || length != sizeof(DWORD)) return -1;
    DWORD type = 0;
    std::memcpy(&type, r->pData, sizeof type);
    LaunchQSC(type);
    return 0;
  }
  if (id == kIpcCmdDumpSpyware) {
    DebugTrace(1, u"[IPCRcvCallback] Start to dump spyware");
    DumpSpyware();
    DebugTrace(1, u"[IPCRcvCallback] End dump spyware");
  }
  return 0;
} catch (...) {
  return -1;  // no memory for the format's copy: the command changes nothing
}

void SendRebootSpecialLog() {
  DebugTrace(1, u">>> [SendRebootSpecialLog] enter...");
  DWORD h = VIPC_Init(nullptr, 0, "RT");
  DebugTrace(1, u"[SendRebootSpecialLog] dwCmdType = 0x%X", kIpcCmdNeedReboot);
  if (!h) {
    DebugTrace(1, u"[SendRebootSpecialLog] Invalid IPC handle");
  } else {
    alignas(8) BYTE command[kIpcCommandSize] = {};
    VIPC_CreateCommand(command, 1, kIpcCmdNeedReboot, 0, h);
    const DWORD r = VIPC_SendData(command, kIpcReceiverListener, h);
    VIPC_FreeCommand(command, h);
    DebugTrace(1, u"[SendRebootSpecialLog] Send IPC to QxListen dwRtn = 0x%X", r);
    VIPC_DeInit(&h);
  }
  DebugTrace(1, u"<<< [SendRebootSpecialLog] leave...");
}
