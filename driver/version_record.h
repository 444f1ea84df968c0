// Publishing what real-time scanning runs with: the engine and filter drivers' version texts,
// the engine version in its package form and the engine's home folder in the registry, then the
// pruning of superseded pattern files and the record of the pattern numbers.
#pragma once

#include <cstddef>

#include "win32/windows.h"

// The argument (the loaded pattern's number, 0 when unknown) is only traced. Always 0.
int qxntSetVersion(int patternNumber);

// Turns the engine driver's version text into its dash form (driverText, e.g. 8.310-1002) and
// its package form (packageText, e.g. 8.31.1002); both buffers hold the same text on entry and
// have cch characters. False, both left as they are, when the text has neither form.
bool ConvertEngineVersion(LPWSTR driverText, LPWSTR packageText, size_t cch);
