// Facts about host processes that several areas need to tell a live process from a dead one
// whose id was reused.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace w32 {

// The process's start time in clock ticks since boot (field 22 of /proc/PID/stat); 0 when the
// process does not exist or has already ended (a zombie).
WIN32_EXPORT uint64_t ProcessStartTime(int pid);

}  // namespace w32
