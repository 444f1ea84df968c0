// Excluded processes: moves the requests that sibling components leave under the real-time
// key ("Add PIDs", "Delete PIDs") to the filter driver's set of processes it does not scan.
#pragma once

// Hands every "Add PIDs" value to the driver (they stay), and every "Delete PIDs" value once
// (each is deleted after it was handed over). Needs the driver channel open.
void SetExceptionProcess();
