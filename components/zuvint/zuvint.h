// The engine driver's contract with the filter driver (both in the process that started them):
// ZuviNt.sys owns the scan engine (the loaded patterns and their compiled database) and hands
// the filter a pointer to it through one request on its device "\\.\ZUVINT".
#pragma once

#include "engine.h"
#include "win32/device.h"

// METHOD_NEITHER; no input; the output buffer receives one orvik::engine::Engine* (the engine
// lives until ZuviNt.sys unloads, which the kernel allows only once every open of its device,
// the filter's included, is closed).
#define ZUVINT_IOCTL_GET_ENGINE CTL_CODE(0xA029, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS)
inline constexpr const char16_t* kZuviNtDevicePath = u"\\\\.\\ZUVINT";
