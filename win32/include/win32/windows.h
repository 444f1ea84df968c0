// The one header the system includes for the Windows API of the stand-in layer. Each area's
// header joins here as that area lands.
#pragma once

#include "win32/types.h"
#include "win32/errors.h"
#include "win32/clock.h"
#include "win32/sync.h"
#if __has_include("win32/text.h")
#include "win32/text.h"
#endif
#if __has_include("win32/codepage.h")
#include "win32/codepage.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/ini.h")
#include "win32/ini.h"
#endif
#if __has_include("win32/file.h")
#include "win32/file.h"
#endif
#if __has_include("win32/drive.h")
#include "win32/drive.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/resource.h")
#include "win32/resource.h"
#endif
#if __has_include("win32/process.h")
#include "win32/process.h"
#endif
#if __has_include("win32/sysinfo.h")
#include "win32/sysinfo.h"
#endif
#if __has_include("win32/window.h")
#include "win32/window.h"
#endif
#if __has_include("win32/console.h")
#include "win32/console.h"
#endif
#if __has_include("win32/wts.h")
#include "win32/wts.h"
#endif
#if __has_include("win32/net.h")
#include "win32/net.h"
#endif
#if __has_include("win32/scm.h")
#include "win32/scm.h"
#endif
#if __has_include("win32/device.h")
#include "win32/device.h"
#endif
#if __has_include("win32/eventlog.h")
#include "win32/eventlog.h"
#endif
