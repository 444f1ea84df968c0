// Stand-ins for the subsystems the service spine calls before they exist. Each does nothing
// and answers what lets start-up and stop go on; each entry goes away when its subsystem
// lands and service_main includes the real header instead.
//
//   DoOpp                     outbreak prevention: applies nothing and answers 126, what a
//                             missing outbreak-prevention library gives
#include "service/pending.h"

#include "config/realtime_config.h"
#include "platform/helpers.h"
#include "service/realtime.h"

int DoOpp(LPCWSTR, LPCWSTR, LPCWSTR) { return ERROR_MOD_NOT_FOUND; }

