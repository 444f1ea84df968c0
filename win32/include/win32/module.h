// Modules: loading shared objects by Windows name or path (dlopen), their exports, the system
// DLLs built into the layer, the executable's own module and name, and the Windows folders.
//
// Search for a bare name ("VtaDog.dll"): the executable's folder (any ELF shared object loads,
// whatever its extension), then the built-in modules (names compared case-insensitively, ".dll"
// implied when the name has no extension). A name with a folder is a Windows path resolved
// through the drive map; an absolute host path ("/...") is also accepted, literally (no
// default extension). Loading another executable, or any file with LOAD_LIBRARY_AS_DATAFILE,
// reads it for its resources only; the running executable's own file gives its module.
// A module that exports "DllMain" (BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)) gets
// DLL_PROCESS_ATTACH on its first load (FALSE fails the load with ERROR_DLL_INIT_FAILED) and
// DLL_PROCESS_DETACH when its last reference is freed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "win32/errors.h"
#include "win32/types.h"

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// Failures: ERROR_MOD_NOT_FOUND (no such file or built-in), ERROR_BAD_EXE_FORMAT (not an ELF
// object, or one that does not load), ERROR_DLL_INIT_FAILED.
WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// By name only (ordinals, MAKEINTRESOURCE-style values: ERROR_PROC_NOT_FOUND). A null module
// means the executable. Data-file modules have no exports (ERROR_PROC_NOT_FOUND).
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A loaded module by name (a bare name matches the file name of any loaded module or built-in,
// case-insensitively, ".dll" implied) without adding a reference; null = the executable.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
// The module's file as a Windows path (HostToWindowsPath): cut to nSize − 1 characters plus the
// terminator when the buffer is too small, returning nSize with ERROR_INSUFFICIENT_BUFFER; else
// the length without terminator. Built-in modules: C:\WINDOWS\system32\<name>.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// C:\WINDOWS and C:\WINDOWS\system32 (made in the drive's folder on demand). The length without
// terminator, or the size needed with it when uSize is too small.
WINBASEAPI UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);

namespace w32 {

struct BuiltinExport {
  const char* name;
  void* address;
};

// Registers (or extends) a built-in system DLL: LoadLibraryW(u"wtsapi32.dll") then resolves
// without a file, GetProcAddress finds the exports. Names are compared case-insensitively with
// ".dll" implied. Areas register from a static initialiser of the layer library, e.g.
//   w32::RegisterBuiltinModule(u"wtsapi32.dll", {{"WTSEnumerateSessionsW", (void*)&WTSEnumerateSessionsW}});
WIN32_EXPORT void RegisterBuiltinModule(std::u16string_view name, std::initializer_list<BuiltinExport> exports);
WIN32_EXPORT void RegisterBuiltinModule(std::u16string_view name, const std::vector<BuiltinExport>& exports);

// Host path of a loaded module's file (empty for built-ins and unknown handles).
WIN32_EXPORT std::string ModuleHostPath(HMODULE module);
// The resource section (.winres) of a loaded module: pointer and size, false when it has none.
WIN32_EXPORT bool ModuleResources(HMODULE module, const BYTE** data, size_t* size);

}  // namespace w32
