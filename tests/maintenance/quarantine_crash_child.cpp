// Child of the quarantine crash test: starts the stand-in drivers in its own kernel and runs
// quarantine passes over one folder until it is killed.
//   quarantine_crash_child ROOT DRIVER_HOST_FOLDER DRIVER_WINDOWS_FOLDER ENGINE_FOLDER FOLDER READY_FILE
#include <cstdio>
#include <fstream>
#include <string>

#include "driver/iot.h"
#include "maintenance/quarantine.h"
#include "stand_in_drivers.h"
#include "win32/internal/root.h"
#include "win32/text.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: quarantine_crash_child ROOT DRIVERS WINDRIVERS ENGINE FOLDER READY\n");
    return 2;
  }
  OrvikSetRoot(argv[1]);
  StartStandInDrivers(argv[2], Utf8ToUtf16(argv[3]));
  const std::u16string engine = Utf8ToUtf16(argv[4]), folder = Utf8ToUtf16(argv[5]);
  if (!IOT_InitializeDeviceAndScanEngineEx(engine.c_str(), nullptr, 0, 2)) {
    std::fprintf(stderr, "engine: %x\n", unsigned(GetLastError()));
    return 3;
  }
  std::ofstream(argv[6]) << "ready\n";
  for (;;) ProcessVirus(folder.c_str(), 1);
}
