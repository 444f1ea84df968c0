// Windows and messages between the processes of one installation root: top-level windows that
// sibling programs own (each a socket in the runtime folder), FindWindow, PostMessage and
// SendMessage across processes; and the user-interface calls the service makes without a
// screen (system menu, common controls, IME, beeps), which succeed and are recorded.
#pragma once

#include "win32/errors.h"
#include "win32/types.h"

typedef DWORD_PTR* PDWORD_PTR;

#ifndef ERROR_INVALID_MENU_HANDLE
#define ERROR_INVALID_MENU_HANDLE 1401L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif
typedef LRESULT(CALLBACK* WNDPROC)(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ENDSESSION 0x0016u
#define WM_TIMER 0x0113u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_COPYDATA 0x004Au
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define HWND_BROADCAST ((HWND)(LONG_PTR)0xffff)

// SendMessageTimeout flags.
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u

// Class names and titles compare without regard to case; either may be null (matches every
// window). Returns the window created last among the matches, or null.
WINBASEAPI HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
WINBASEAPI HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
// Queues the message and returns at once. HWND_BROADCAST posts to every window of the root.
// A window that is gone gives FALSE with ERROR_INVALID_WINDOW_HANDLE. wParam and lParam
// travel by value (pointers mean nothing in another process).
WINBASEAPI BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINBASEAPI BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Waits until the window's procedure has answered and returns the answer. A window that is
// gone (or whose process ends before answering) gives 0 with ERROR_INVALID_WINDOW_HANDLE;
// it never hangs on a dead receiver.
WINBASEAPI LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
WINBASEAPI LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// As SendMessageW with a time-out in (virtual) milliseconds: 0 with ERROR_TIMEOUT when the
// answer does not come in time.
WINBASEAPI LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags,
                                              UINT uTimeout, PDWORD_PTR lpdwResult);
// The same number (0xC000..0xFFFF) for the same name, compared without case, in every process
// of the root.
WINBASEAPI UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString);
WINBASEAPI BOOL WINAPI IsWindow(HWND hWnd);
WINBASEAPI DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
WINBASEAPI int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
WINBASEAPI int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
// Only for windows of this process.
WINBASEAPI BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString);
WINBASEAPI BOOL WINAPI DestroyWindow(HWND hWnd);

// ---------------------------------------------------------------------------------------------
// Owning a window (sibling programs, stand-ins and tests). The window is top-level, of the
// class, with the title (may be null), and visible to FindWindowW in every process of the
// root until DestroyWindow or the end of the process. Each message posted or sent to it from
// any process is handed to proc on the window's own thread, one at a time in arrival order;
// proc's result is the SendMessageW answer (ignored for posted messages). A SendMessageW from
// inside proc to the same window calls proc directly, as Windows does on the owning thread.
// The param is what GetWindowLongPtrW(hwnd, GWLP_USERDATA) gives. Null with the last error
// on failure (ERROR_INVALID_PARAMETER for an empty class or null proc).
WINBASEAPI HWND OrvikCreateWindowW(LPCWSTR className, LPCWSTR windowName, WNDPROC proc, LONG_PTR param);
#define GWLP_USERDATA (-21)
WINBASEAPI LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);

// ---------------------------------------------------------------------------------------------
// Menus, common controls, IME, sounds: no screen, but the calls succeed, behave as Windows
// would for what can be seen through the API (item states), and are recorded.
#define SC_SIZE 0xF000u
#define SC_MOVE 0xF010u
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_CLOSE 0xF060u
#define SC_RESTORE 0xF120u

#define MF_BYCOMMAND 0x00000000u
#define MF_BYPOSITION 0x00000400u
#define MF_ENABLED 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u

#define MB_OK 0x00000000u
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION MB_ICONASTERISK

// The window's system menu (Restore, Move, Size, Minimize, Maximize, Close); bRevert TRUE
// resets it and returns null. Null for a window that does not exist.
WINBASEAPI HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert);
// Returns the item's previous state (MF_ENABLED, MF_GRAYED, MF_DISABLED bits), or 0xFFFFFFFF
// when the menu has no such item.
WINBASEAPI BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable);
WINBASEAPI UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags);
WINBASEAPI int WINAPI GetMenuItemCount(HMENU hMenu);

typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
WINBASEAPI void WINAPI InitCommonControls(void);
WINBASEAPI BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
// Imm32.dll. Thread id 0 means the calling thread, (DWORD)-1 the whole process.
WINBASEAPI BOOL WINAPI ImmDisableIME(DWORD idThread);
// 0xFFFFFFFF is the simple beep.
WINBASEAPI BOOL WINAPI MessageBeep(UINT uType);

// The record: how many times this process made the call ("MessageBeep", "EnableMenuItem",
// "GetSystemMenu", "InitCommonControls", "ImmDisableIME", ...) and the arguments of the last
// one as text ("0xffffffff"; "menu,0xf060,0x3"). Each call is also appended to the runtime
// folder's "uicalls.log" as "<pid> <function> <arguments>" so that other processes (end-to-end
// tests) can see it.
WINBASEAPI DWORD OrvikUiCallCount(const char* function);
WINBASEAPI BOOL OrvikUiLastCall(const char* function, char* arguments, DWORD size);
WINBASEAPI void OrvikUiResetCalls(void);
