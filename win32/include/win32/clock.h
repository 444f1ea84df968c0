// Time: one clock under every tick, sleep, wait time-out and local time of the layer.
// ORVIK_TIME_SCALE (a factor, default 1) speeds it up for tests: at 0.001 a 5000 ms sleep lasts
// 5 ms and ticks advance 1000 times faster. Tests may also set the local time.
#pragma once

#include "win32/types.h"

WINBASEAPI DWORD WINAPI GetTickCount(void);
WINBASEAPI ULONGLONG WINAPI GetTickCount64(void);
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
WINBASEAPI DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
WINBASEAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
WINBASEAPI BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
WINBASEAPI BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
WINBASEAPI BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);
WINBASEAPI BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, LPFILETIME lpFileTime);
WINBASEAPI BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
WINBASEAPI BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// The layer's own controls. The scale is read from ORVIK_TIME_SCALE at first use; the local
// time can start at ORVIK_LOCAL_TIME ("YYYY-MM-DD HH:MM:SS") and then runs at the scale.
WINBASEAPI double OrvikTimeScale(void);
WINBASEAPI void OrvikSetTimeScale(double scale);
// Sets the current local time of this process's clock; it runs on from there at the scale.
WINBASEAPI void OrvikSetLocalTime(const SYSTEMTIME* local);
// Returns to the real wall clock.
WINBASEAPI void OrvikResetLocalTime(void);

#ifdef __cplusplus
#include <cstdint>
namespace w32 {
// Virtual milliseconds since an arbitrary origin shared by all processes with the same scale.
WIN32_EXPORT uint64_t VirtualMonotonicMs();
// Real nanoseconds (CLOCK_MONOTONIC) that a virtual duration lasts.
WIN32_EXPORT uint64_t RealNsForVirtualMs(uint64_t ms);
// Called by blocking calls: ends the thread if TerminateThread asked for it.
WIN32_EXPORT void CheckThreadTermination();
}  // namespace w32
#endif
