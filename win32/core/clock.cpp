// The layer's one clock. Virtual time = real CLOCK_MONOTONIC divided by the scale, anchored so
// that every process with the same scale agrees on ticks; the wall clock is that plus an offset.
#include "win32/clock.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "win32/errors.h"

namespace {

// Turns readings of the monotonic clock into scaled virtual time and serves ticks, sleeps,
// performance counts and Win32 dates from it. One ClockState holds the scale, the anchors and the
// wall offset. Its mutex is not recursive: functions ending in Locked expect the caller to hold
// it, and code holding it must not call a function that locks. InitLocked reads the environment on
// first use. Wall time goes from UtcWallMs through UnixMsToSystemTime or the FILETIME arithmetic.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000ll;  // 1601-01-01 → 1970-01-01 in 100 ns

uint64_t RealMonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

int64_t RealWallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct ClockState {
  std::mutex mutex;
  double scale = 1.0;
  // virtual_ns = anchor_virtual_ns + (real_ns - anchor_real_ns) / scale
  uint64_t anchor_real_ns = 0;
  uint64_t anchor_virtual_ns = 0;
  // While false, wall time is read straight from CLOCK_REALTIME and follows its adjustments; while
  // true it runs on virtual time plus wall_offset_ms.
  bool wall_override = false;
  int64_t wall_offset_ms = 0;  // UTC wall ms = virtual ms + offset (when overridden)
  bool initialised = false;
};

// Allocated once and never freed, so calls made during static destruction still find a live mutex.
ClockState& state() {
  static ClockState* s = new ClockState;
  return *s;
}

// The caller holds the mutex, and real_ns must not lie before the anchor, as the difference is
// unsigned. A scale above 1 slows virtual time: with both anchors 0 and scale 2, 10 s of real time
// give 5 s.
uint64_t VirtualNsLocked(ClockState& s, uint64_t real_ns) {
  double d = double(real_ns - s.anchor_real_ns) / s.scale;
  return s.anchor_virtual_ns + uint64_t(d);
}

// Local time zone offset (seconds east of UTC) at the given UTC time.
long TzOffsetAt(time_t utc) {
  tm lt;
  localtime_r(&utc, &lt);
  return lt.tm_gmtoff;
}

void InitLocked(ClockState& s);

void EnsureInit() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
}

// Needs at least the date; missing time fields stay 0, so "2024-03-05" means midnight. Text that
// fails the checks leaves *st untouched.
bool ParseLocal(const char* text, SYSTEMTIME* st) {
  unsigned y, mo, d, h = 0, mi = 0, se = 0;
  int n = std::sscanf(text, "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se);
  if (n < 3 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  *st = SYSTEMTIME{WORD(y), WORD(mo), 0, WORD(d), WORD(h), WORD(mi), WORD(se), 0};
  return true;
}

int64_t LocalSystemTimeToUtcMs(const SYSTEMTIME& st) {
  tm t{};
  t.tm_year = st.wYear - 1900;
  t.tm_mon = st.wMonth - 1;
  t.tm_mday = st.wDay;
  t.tm_hour = st.wHour;
  t.tm_min = st.wMinute;
  t.tm_sec = st.wSecond;
  t.tm_isdst = -1;
  time_t utc = mktime(&t);
  return int64_t(utc) * 1000 + st.wMilliseconds;
}

// The caller holds the mutex. The local time is handled after the scale because its offset is
// computed from scaled virtual time, and it replaces the offset the scale set.
void InitLocked(ClockState& s) {
  s.initialised = true;
  if (const char* env = std::getenv("ORVIK_TIME_SCALE"); env && *env) {
    char* end = nullptr;
    double v = std::strtod(env, &end);
    if (end != env && v > 0 && v <= 1000) s.scale = v;
  }
  // Anchor at zero: processes with the same scale then compute the same ticks.
  s.anchor_real_ns = 0;
  s.anchor_virtual_ns = 0;
  if (s.scale != 1.0) {
    uint64_t now_real = RealMonoNs();
    // A scaled clock cannot follow CLOCK_REALTIME, so wall time starts at the real time and
    // advances at the virtual rate. With scale 10 and 1000 s of monotonic time, the offset is the
    // real wall ms minus 100000.
    s.wall_override = true;
    s.wall_offset_ms = RealWallMs() - int64_t(VirtualNsLocked(s, now_real) / 1000000);
  }
  if (const char* env = std::getenv("ORVIK_LOCAL_TIME"); env && *env) {
    SYSTEMTIME st;
    if (ParseLocal(env, &st)) {
      uint64_t now_virtual = VirtualNsLocked(s, RealMonoNs()) / 1000000;
      s.wall_override = true;
      s.wall_offset_ms = LocalSystemTimeToUtcMs(st) - int64_t(now_virtual);
    }
  }
}

int64_t UtcWallMs() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  if (!s.wall_override) return RealWallMs();
  return int64_t(VirtualNsLocked(s, RealMonoNs()) / 1000000) + s.wall_offset_ms;
}

void UnixMsToSystemTime(int64_t ms, bool local, SYSTEMTIME* st) {
  // Rounds down for times before 1970 so the milliseconds stay within 0 to 999: -1 ms gives second
  // -1 and 999 ms, where plain division would give second 0 and -1 ms.
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int msec = int(ms - int64_t(secs) * 1000);
  tm t;
  if (local) localtime_r(&secs, &t);
  else gmtime_r(&secs, &t);
  st->wYear = WORD(t.tm_year + 1900);
  st->wMonth = WORD(t.tm_mon + 1);
  st->wDayOfWeek = WORD(t.tm_wday);
  st->wDay = WORD(t.tm_mday);
  st->wHour = WORD(t.tm_hour);
  st->wMinute = WORD(t.tm_min);
  st->wSecond = WORD(t.tm_sec);
  st->wMilliseconds = WORD(msec);
}

void RealSleepNs(uint64_t ns) {
  timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
  // nanosleep writes the remaining time back into ts, so a signal resumes the sleep instead of
  // cutting it short.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

}  // namespace

namespace w32 {

uint64_t VirtualMonotonicMs() {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  return VirtualNsLocked(s, RealMonoNs()) / 1000000;
}

// At scale 2, 100 virtual ms take 200 real ms. The cap keeps the double within the range of a
// 64-bit integer.
uint64_t RealNsForVirtualMs(uint64_t ms) {
  double scale = OrvikTimeScale();
  double ns = double(ms) * 1e6 * scale;
  if (ns > 9.0e18) return uint64_t(9.0e18);
  return uint64_t(ns);
}

}  // namespace w32

double OrvikTimeScale(void) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  return s.scale;
}

void OrvikSetTimeScale(double scale) {
  // Written as a negation so that NaN is refused too.
  if (!(scale > 0) || scale > 1000) return;
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  uint64_t now_real = RealMonoNs();
  // Virtual time is taken under the old scale and becomes the new anchor, so ticks do not jump.
  // From 10 s at scale 1, switching to scale 2 gives 12 s after 4 more real seconds.
  uint64_t now_virtual = VirtualNsLocked(s, now_real);
  // Wall time continues from the real time at this moment. Going back to scale 1.0 leaves the
  // override on until OrvikResetLocalTime drops it.
  if (!s.wall_override && scale != 1.0) {
    s.wall_override = true;
    s.wall_offset_ms = RealWallMs() - int64_t(now_virtual / 1000000);
  }
  s.anchor_real_ns = now_real;
  s.anchor_virtual_ns = now_virtual;
  s.scale = scale;
}

void OrvikSetLocalTime(const SYSTEMTIME* local) {
  if (!local) return;
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  uint64_t now_virtual = VirtualNsLocked(s, RealMonoNs()) / 1000000;
  s.wall_override = true;
  s.wall_offset_ms = LocalSystemTimeToUtcMs(*local) - int64_t(now_virtual);
}

void OrvikResetLocalTime(void) {
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.initialised) InitLocked(s);
  if (s.scale == 1.0) {
    s.wall_override = false;
  } else {
    s.wall_offset_ms = RealWallMs() - int64_t(VirtualNsLocked(s, RealMonoNs()) / 1000000);
  }
}

// Wraps to 0 after 2^32 virtual ms, about 49.7 days.
DWORD WINAPI GetTickCount(void) { return DWORD(w32::VirtualMonotonicMs() & 0xFFFFFFFFull); }
ULONGLONG WINAPI GetTickCount64(void) { return w32::VirtualMonotonicMs(); }

void WINAPI Sleep(DWORD ms) {
  w32::CheckThreadTermination();
  if (ms == 0) {
    sched_yield();
  } else if (ms == INFINITE) {
    // An endless wait is cut into one-second real slices so that thread termination is checked
    // between them.
    for (;;) {
      RealSleepNs(1000000000ull);
      w32::CheckThreadTermination();
    }
  } else {
    RealSleepNs(w32::RealNsForVirtualMs(ms));
  }
  w32::CheckThreadTermination();
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  if (st) UnixMsToSystemTime(UtcWallMs(), true, st);
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
  if (st) UnixMsToSystemTime(UtcWallMs(), false, st);
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
  if (!ft) return;
  uint64_t v = uint64_t(UtcWallMs() * 10000 + kFileTimeUnixEpoch);
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601 || st->wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  tm t{};
  t.tm_year = st->wYear - 1900;
  t.tm_mon = st->wMonth - 1;
  t.tm_mday = st->wDay;
  t.tm_hour = st->wHour;
  t.tm_min = st->wMinute;
  t.tm_sec = st->wSecond;
  int64_t secs = int64_t(timegm(&t));
  // timegm normalises out-of-range days (e.g. Feb 30); Windows refuses them.
  tm back;
  time_t tt = time_t(secs);
  gmtime_r(&tt, &back);
  if (back.tm_mday != st->wDay) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = uint64_t((secs * 1000 + st->wMilliseconds) * 10000 + kFileTimeUnixEpoch);
  ft->dwLowDateTime = DWORD(v);
  ft->dwHighDateTime = DWORD(v >> 32);
  return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  // Values with the top bit set would turn negative in the signed arithmetic below.
  if (v & 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ms = (int64_t(v) - kFileTimeUnixEpoch) / 10000;
  UnixMsToSystemTime(ms, false, st);
  return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME out) {
  if (!ft || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  time_t utc = time_t((int64_t(v) - kFileTimeUnixEpoch) / 10000000);
  int64_t r = int64_t(v) + int64_t(TzOffsetAt(utc)) * 10000000;
  out->dwLowDateTime = DWORD(uint64_t(r));
  out->dwHighDateTime = DWORD(uint64_t(r) >> 32);
  return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* ft, LPFILETIME out) {
  if (!ft || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t v = (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  // The true UTC time is not known yet, so the local value is used as if it were UTC to look up
  // the zone offset.
  time_t approx = time_t((int64_t(v) - kFileTimeUnixEpoch) / 10000000);
  int64_t r = int64_t(v) - int64_t(TzOffsetAt(approx)) * 10000000;
  out->dwLowDateTime = DWORD(uint64_t(r));
  out->dwHighDateTime = DWORD(uint64_t(r) >> 32);
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
  if (!c) return FALSE;
  EnsureInit();
  ClockState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  c->QuadPart = LONGLONG(VirtualNsLocked(s, RealMonoNs()) / 100);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
  if (!f) return FALSE;
  // Counts per virtual second, matching the division of nanoseconds by 100 in
  // QueryPerformanceCounter. It stays fixed because the scale is already in the counter.
  f->QuadPart = 10000000;
  return TRUE;
}
