// What the service host (orvik-sc) and tests need of the service control manager beyond the
// Windows calls: controls the host alone may send, where a service's status log is, and how
// the processes it launches get their standard output.
//
// A service process started by the manager finds its control socket through the environment:
//   ORVIK_SERVICE_NAME     the service's name
//   ORVIK_SERVICE_CONTROL  the socket its dispatcher listens on (<runtime>/scm/<name>.sock)
//   ORVIK_SERVICE_ARGS     the StartServiceW arguments, separated by U+001F (UTF-8)
// Without the first two, StartServiceCtrlDispatcherW fails with 1063.
//
// The status log, <runtime>/scm/<name>.status.log, holds one line per status report, in
// order, appended across runs:
//   <YYYY-MM-DD> <HH:MM:SS.mmm> <seq> pid=<pid> type=0x<hex> state=<n> <NAME> controls=0x<hex>
//   win32=<n> specific=<n> checkpoint=<n> waithint=<n>
// (on one line; the real local time of the report). A run's first line is the manager's own
// START_PENDING record of the start, with seq 1. Past 1 MiB the log becomes
// <name>.status.log.1 (the one older file kept) and a new one begins.
#pragma once

#include <string>

#include "win32/scm.h"
#include "win32/types.h"

namespace w32 {

// Sends a control to a running service as the manager does, without ControlService's
// restrictions: SERVICE_CONTROL_SHUTDOWN is allowed (the system's shutdown). 0 or the error;
// *status gets the service's status whenever it is known.
WIN32_EXPORT DWORD ScmSendControl(const std::u16string& name, DWORD control, SERVICE_STATUS* status);
// The process that runs the service now (0 when stopped, or for a driver in another process).
WIN32_EXPORT DWORD ScmServiceProcessId(const std::u16string& name);
WIN32_EXPORT std::string ScmStatusLogPath(const std::u16string& name);
// Standard output and error of service processes this process launches: true = inherited
// (the host's foreground run), false = appended to <runtime>/scm/<name>.out (the default).
WIN32_EXPORT void ScmSetInheritOutput(bool inherit);

}  // namespace w32
