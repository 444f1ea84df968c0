// Real-time start-up and shut-down. What exists so far is the path without real-time
// scanning (control flag bit 0 clear, e.g. no usable pattern file); the start-up of drivers,
// engine and workers comes with the driver channel (see service/pending.cpp).
#include "service/realtime.h"

#include "service/service.h"

CRITICAL_SECTION g_csIOT;
DWORD g_dwLastIOTError = 0;
std::atomic<BOOL> g_bRealTimeEnding{FALSE};

BOOL qxntStart(BOOL readSettings) {
  (void)readSettings;
  HANDLE initDone = CreateEventW(nullptr, TRUE, FALSE, kIotInitDoneEvent);
  if (initDone) ResetEvent(initDone);
  auto finish = [&] {
    if (initDone) {
      SetEvent(initDone);
      CloseHandle(initDone);
    }
  };
  if (!(g_dwPlugInCtrlFlag.load() & 1)) {  // real-time scanning is off
    finish();
    return TRUE;
  }
  // Drivers, engine, patterns, drive table, settings and the real-time workers: not yet
  // present (see service/pending.cpp). Start-up goes on without them.
  finish();
  return TRUE;
}
