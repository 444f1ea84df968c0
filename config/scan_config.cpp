// The Scan-Now and scheduled-scan settings readers.
#include "config/scan_config.h"

ScanConfig RConfig = {};
ScanConfig SConfig = {};
ExceptionList* g_pRemoteExceptionList = &RConfig.exceptionList;
ExceptionList* g_pScheduleExceptionList = &SConfig.exceptionList;
