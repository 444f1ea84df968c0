// The process's handle table: every HANDLE the layer gives out maps to one HandleObject.
// Areas derive their own objects (files, keys, devices, threads, ...) from HandleObject.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/types.h"

namespace w32 {

class HandleObject : public std::enable_shared_from_this<HandleObject> {
 public:
  virtual ~HandleObject() = default;
  // A short type name used in diagnostics ("Event", "File", ...).
  virtual const char* TypeName() const = 0;
  // Waitable objects live in the shared object arena; others return -1.
  virtual int32_t ArenaSlot() const { return -1; }
  // Called when a handle to this object is closed (the object itself dies with its last
  // reference, which may be held elsewhere too, e.g. by a running thread).
  virtual void OnHandleClosed() {}
};

using HandlePtr = std::shared_ptr<HandleObject>;

// Pseudo handles of the current process and thread.
inline HANDLE CurrentProcessPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
inline HANDLE CurrentThreadPseudoHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

WIN32_EXPORT HANDLE InsertHandle(HandlePtr obj);
// Looks up a handle; null (with ERROR_INVALID_HANDLE set) when it is not one of ours.
// Pseudo handles resolve to the current thread's and process's objects.
WIN32_EXPORT HandlePtr LookupHandle(HANDLE h);
// Removes the handle from the table; false when it was not valid.
WIN32_EXPORT bool RemoveHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// CreateFileW hands "\\.\NAME" paths that are not drives to the kernel's device namespace.
// The kernel area installs the opener; without one such opens fail with ERROR_FILE_NOT_FOUND.
using DeviceOpener = HANDLE (*)(const WCHAR* name, DWORD access, DWORD share, DWORD flags);
WIN32_EXPORT void SetDeviceOpener(DeviceOpener opener);
WIN32_EXPORT DeviceOpener GetDeviceOpener();

}  // namespace w32
