// Calls of the service spine into subsystems that are not built yet, with their final names
// and signatures. Each lives in service/pending.cpp until its own subsystem replaces it; the
// list there says what each one stands for.
#pragma once

#include <atomic>

#include "driver/iot_protocol.h"
#include "win32/windows.h"

// Outbreak prevention: applies the policy file through the outbreak-prevention library.
int DoOpp(LPCWSTR iniPath, LPCWSTR engineFolder, LPCWSTR trustPort);
