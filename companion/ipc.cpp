// VtaPIPC.dll loaded from the program folder, and the monitor check over it.
#include "companion/ipc.h"

#include <mutex>

#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

namespace {

ProgramLibrary g_library(u"VtaPIPC.dll");

template <class Fn>
Fn Entry(const char* name) {
  // The entry is asked for by name at each call, and the type given by the caller must match the
  // library's function, as nothing checks it.
  return g_library.Entry<Fn>(name);
}

}  // namespace

DWORD VIPC_Init(VIPC_RECEIVE_CALLBACK callback, int reserved, const char* channel) {
  auto fn = Entry<DWORD (*)(VIPC_RECEIVE_CALLBACK, int, const char*)>("VIPC_Init");
  // 0 stands for "no handle", the value the monitor check tests for.
  return fn ? fn(callback, reserved, channel) : 0;
}

void VIPC_ReceiveStart(int receiver, DWORD handle) {
  if (auto fn = Entry<void (*)(int, DWORD)>("VIPC_ReceiveStart")) fn(receiver, handle);
}

void VIPC_ReceiveStop(DWORD handle) {
  if (auto fn = Entry<void (*)(DWORD)>("VIPC_ReceiveStop")) fn(handle);
}

void VIPC_DeInit(DWORD* handle) {
  // The fallback clears the caller's handle, so later code sees it as gone even when the library
  // is not there.
  if (auto fn = Entry<void (*)(DWORD*)>("VIPC_DeInit"))
    fn(handle);
  else if (handle)
    *handle = 0;
}

void VIPC_CreateCommand(void* command, DWORD type, DWORD id, DWORD dataSize, DWORD handle) {
  if (auto fn = Entry<void (*)(void*, DWORD, DWORD, DWORD, DWORD)>("VIPC_CreateCommand"))
    fn(command, type, id, dataSize, handle);
}

DWORD VIPC_CmdDataCopy(void* command, const void* data, DWORD handle) {
  auto fn = Entry<DWORD (*)(void*, const void*, DWORD)>("VIPC_CmdDataCopy");
  return fn ? fn(command, data, handle) : kIpcNoLibrary;
}

DWORD VIPC_SendData(void* command, int receiver, DWORD handle) {
  auto fn = Entry<DWORD (*)(void*, int, DWORD)>("VIPC_SendData");
  return fn ? fn(command, receiver, handle) : kIpcNoLibrary;
}

void VIPC_FreeCommand(void* command, DWORD handle) {
  if (auto fn = Entry<void (*)(void*, DWORD)>("VIPC_FreeCommand")) fn(command, handle);
}

BOOL qxntFindBRXNTIOMonitorByIPC() {
  DebugTrace(1, u"[qxntFindBRXNTIOMonitorByIPC] dwCmdType = 0x%X", 0x1002);
  // One copy of the handle serves create, send and free, so all three use the same one.
  const DWORD h = g_hIPC;
  if (!h) {
    DebugTrace(1, u"[qxntFindBRXNTIOMonitorByIPC] Invalid IPC handle");
    // With no handle the monitor cannot be asked, and the answer is the same as if it had replied.
    return TRUE;
  }
  // Zeroed first, because VIPC_CreateCommand leaves the buffer untouched when its entry is
  // missing.
  alignas(8) BYTE command[kIpcCommandSize] = {};
  VIPC_CreateCommand(command, 1, 0x1002, 0, h);
  const DWORD r = VIPC_SendData(command, kIpcReceiverMonitor, h);
  // Released whatever the send returned, with the result already kept in r.
  VIPC_FreeCommand(command, h);
  DebugTrace(1, u"[qxntFindBRXNTIOMonitorByIPC] Send IPC to BrxNTMon dwRtn = 0x%X", r);
  // A missing send entry gives kIpcNoLibrary, which is not 0 and so counts as no monitor.
  return r == 0;
}
