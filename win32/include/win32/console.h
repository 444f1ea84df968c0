// Console control: the chain of control handlers, the console title and the console window,
// and the delivery of control events (Ctrl+C, close, log-off, shutdown) from another process
// such as the service host, each on a thread of its own as Windows does.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// Adds (bAdd TRUE) or removes a handler. Handlers run last registered first; one returning
// TRUE ends the delivery, FALSE passes the event on. When every handler passes, the default
// handler ends the process with STATUS_CONTROL_C_EXIT (for CTRL_LOGOFF_EVENT in a service
// process -- see OrvikSetServiceProcess -- it does nothing, as Windows). A null routine with
// bAdd TRUE makes the process ignore CTRL_C_EVENT. Handled close, log-off and shutdown events
// end the process too once the handler returns, as on Windows (not in a service process for
// log-off and shutdown). Ending is immediate (_exit after flushing stdio), with the exit code
// STATUS_CONTROL_C_EXIT reported to a layer parent. Removing a handler that is not registered
// gives ERROR_INVALID_PARAMETER. The first call installs the layer's signal catchers (below).
WINBASEAPI BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// GetConsoleTitleW copies at most nSize - 1 characters (always terminated) and returns the
// title's whole length; 0 with ERROR_INVALID_HANDLE in a
// process without console (started DETACHED_PROCESS, or ORVIK_NO_CONSOLE=1). The first title
// is STARTUPINFO.lpTitle or the program's path.
WINBASEAPI DWORD WINAPI GetConsoleTitleW(LPWSTR lpConsoleTitle, DWORD nSize);
WINBASEAPI DWORD WINAPI GetConsoleTitleA(LPSTR lpConsoleTitle, DWORD nSize);
WINBASEAPI BOOL WINAPI SetConsoleTitleW(LPCWSTR lpConsoleTitle);
WINBASEAPI BOOL WINAPI SetConsoleTitleA(LPCSTR lpConsoleTitle);
// The console's window: class "ConsoleWindowClass", titled with the console title, findable by
// FindWindowW from every process of the root; WM_CLOSE sent or posted to it delivers
// CTRL_CLOSE_EVENT. Null in a process without console.
WINBASEAPI HWND WINAPI GetConsoleWindow(void);

// ---------------------------------------------------------------------------------------------
// Delivery. In the process: runs the handler chain for the control type on a new thread and
// returns at once (FALSE with ERROR_INVALID_PARAMETER for an unknown type). Waits for nothing:
// the caller's own thread goes on, as with a Windows control event.
WINBASEAPI BOOL OrvikDeliverConsoleCtrlEvent(DWORD CtrlType);
// From another process (the service host): asks process pid to deliver the control type.
// The request is the signal SIGUSR2 queued with the type as its value (sigqueue); a plain
// SIGUSR2 means CTRL_SHUTDOWN_EVENT, SIGINT CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT and SIGHUP
// CTRL_CLOSE_EVENT. A process that never called SetConsoleCtrlHandler ends on any of them,
// as with Windows' default handler (exit code STATUS_CONTROL_C_EXIT for a layer parent).
// SIGINT and SIGQUIT also come from the terminal: a host that wants its child kept out of
// the terminal's Ctrl+C starts it in a process group of its own (CREATE_NEW_PROCESS_GROUP). ERROR_INVALID_PARAMETER for a process that does not exist.
WINBASEAPI BOOL OrvikRequestConsoleCtrlEvent(DWORD pid, DWORD CtrlType);
// Marks this process as a service process (the service host's dispatcher calls it): the
// default handler then ignores CTRL_LOGOFF_EVENT instead of ending the process.
WINBASEAPI void OrvikSetServiceProcess(BOOL isService);
// Blocks until every delivery that has started in this process has finished (tests).
WINBASEAPI void OrvikWaitConsoleCtrlIdle(void);
