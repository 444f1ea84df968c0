// The stand-in engine and filter drivers run in the test process's own kernel, as the service
// runs them: ZuviNt.sys and QxXPFlt.sys (service QxFilter) copied from the build into a folder
// of drive C: and started as kernel-driver services.
#pragma once

#include <string>

// hostFolder is the host form of windowsFolder (a folder on drive C:, ending in "\").
void StartStandInDrivers(const std::string& hostFolder, const std::u16string& windowsFolder);
// Stops the filter first, then the engine; true when both reached STOPPED.
bool StopStandInDrivers();
