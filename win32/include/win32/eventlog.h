// The system log of the host, where a Windows service would write its events: a detection as
// one structured entry (the journal through sd_journal_send where a journal runs, plain syslog
// where none does), so that the tools administrators already watch see it.
#pragma once

#include "win32/types.h"

// Hands one detection to the system log and returns at once: the entry is sent by a thread of
// the layer, so a stalled log never delays the caller. Journal fields: MESSAGE, PRIORITY 4
// (warning), SYSLOG_IDENTIFIER "orvik", MESSAGE_ID, ORVIK_VIRUS, ORVIK_FILE, ORVIK_ACTION (the
// action text), ORVIK_ACTION_INDEX, ORVIK_SCAN_TYPE ("real-time", "scheduled", "Scan Now"),
// ORVIK_SCAN_NUMBER and ORVIK_ROOT (the installation root). Syslog gets the same in one line
// (facility daemon), with control characters written as \xNN. At most 4096 entries wait; more
// are counted, and the count goes with the next entry that can be sent (ORVIK_DROPPED).
// Texts are cut at 2048 characters. Any pointer may be null (taken as empty).
WINBASEAPI void WINAPI OrvikSystemLogDetection(const WCHAR* virus, const WCHAR* file, const WCHAR* actionText,
                                               int actionIndex, int scanNumber);

// Waits (at most timeoutMs of real time) until the entries handed over so far have been sent;
// TRUE when none is left. For an orderly end of the process and for tests.
WINBASEAPI BOOL WINAPI OrvikSystemLogFlush(DWORD timeoutMs);
