// The per-process handle table. Handle values are multiples of 4 from 4 up, as on Windows;
// freed values are reused last-in first-out.
#include "win32/internal/handles.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "win32/errors.h"
#include "win32/sync.h"

namespace w32 {

// Maps handle values to shared objects through one locked table. Insertion puts an object in a
// free slot and derives the handle from the slot number; lookup hands back its own reference, so
// an object once found stays alive if another thread closes the handle. The pseudo handles for the
// current thread and process are resolved without the table.
HandlePtr CurrentThreadObject();   // thread.cpp
HandlePtr CurrentProcessObject();  // thread.cpp

namespace {

struct Table {
  std::mutex mutex;
  std::vector<HandlePtr> slots;
  std::vector<size_t> free_list;
};

Table& table() {
  static Table* t = new Table;  // outlives static destructors of other modules
  return *t;
}

// Inverse of the value made in InsertHandle: 4 gives slot 0, 12 gives slot 2. Zero and values not
// divisible by 4 are refused; the caller still has to check the slot against the table.
bool Decode(HANDLE h, size_t* index) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v == 0 || (v & 3) != 0) return false;
  *index = v / 4 - 1;
  return true;
}

}  // namespace

HANDLE InsertHandle(HandlePtr obj) {
  if (!obj) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  size_t index;
  if (!t.free_list.empty()) {
    index = t.free_list.back();
    t.free_list.pop_back();
    t.slots[index] = std::move(obj);
  } else {
    index = t.slots.size();
    t.slots.push_back(std::move(obj));
  }
  return reinterpret_cast<HANDLE>((index + 1) * 4);
}

HandlePtr LookupHandle(HANDLE h) {
  if (h == CurrentThreadPseudoHandle()) return CurrentThreadObject();
  if (h == CurrentProcessPseudoHandle()) return CurrentProcessObject();
  size_t index;
  if (Decode(h, &index)) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (index < t.slots.size() && t.slots[index]) return t.slots[index];
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

bool RemoveHandle(HANDLE h) {
  size_t index;
  HandlePtr victim;
  if (Decode(h, &index)) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (index < t.slots.size() && t.slots[index]) {
      // Emptied under the lock, so of two threads closing the same handle just one gets the
      // object, and the slot enters free_list once.
      victim = std::move(t.slots[index]);
      t.slots[index].reset();
      t.free_list.push_back(index);
    }
  }
  if (!victim) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Runs after the lock is released, so the object may use the handle table itself.
  victim->OnHandleClosed();
  victim.reset();  // may destroy the object, outside the table lock
  return true;
}

namespace {
std::atomic<DeviceOpener> g_device_opener{nullptr};
}
void SetDeviceOpener(DeviceOpener opener) { g_device_opener.store(opener); }
DeviceOpener GetDeviceOpener() { return g_device_opener.load(); }

}  // namespace w32

BOOL WINAPI CloseHandle(HANDLE h) {
  if (h == w32::CurrentThreadPseudoHandle() || h == w32::CurrentProcessPseudoHandle()) return TRUE;
  return w32::RemoveHandle(h) ? TRUE : FALSE;
}

BOOL WINAPI DuplicateHandle(HANDLE src_process, HANDLE src, HANDLE dst_process, LPHANDLE out, DWORD, BOOL,
                            DWORD options) {
  // Only duplication within this process is supported; that is all the system needs.
  if (src_process != w32::CurrentProcessPseudoHandle() || dst_process != w32::CurrentProcessPseudoHandle() ||
      !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A pseudo handle given as the source resolves to its object here, so duplicating it yields a
  // real table handle.
  w32::HandlePtr obj = w32::LookupHandle(src);
  if (!obj) return FALSE;
  HANDLE h = w32::InsertHandle(obj);
  if (!h) return FALSE;
  *out = h;
  // The new handle is inserted before the source is closed, so it cannot be given the source's
  // value.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
  return TRUE;
}
