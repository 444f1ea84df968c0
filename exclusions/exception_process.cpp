// Excluded processes: the "Add PIDs" requests are sent at every settings read for as long as
// they stay; the "Delete PIDs" requests are consumed.
#include "exclusions/exception_process.h"

#include <string>
#include <vector>

#include "driver/iot.h"
#include "platform/helpers.h"
#include "trace/trace.h"

namespace {

// A value name of up to 260 characters and its terminator.
constexpr DWORD kNameChars = 261;

struct PidValue {
  std::u16string name;
  DWORD type = 0;
  DWORD pid = 0;
};

// Every value of the key from index 0 until the enumeration fails (a name longer than the
// buffer or data of more than 4 bytes ends it too).
std::vector<PidValue> EnumeratePids(HKEY key) {
  std::vector<PidValue> values;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kNameChars] = {};
    DWORD cchName = kNameChars, type = 0, data = 0, cbData = sizeof data;
    if (RegEnumValueW(key, index, name, &cchName, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &cbData) !=
        ERROR_SUCCESS)
      break;
    values.push_back({name, type, data});
  }
  return values;
}

HKEY OpenPidKey(const std::u16string& path) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (r != ERROR_SUCCESS) {
    DebugTrace(1, u"[SetExceptionProcess] RegOpenKeyEx(%s) error = %d", path.c_str(), r);
    return nullptr;
  }
  return key;
}

}  // namespace

// Out of memory part-way: what was handed over stays, the rest waits for the next settings
// read (the registry values are still there); nothing leaves the function.
void SetExceptionProcess() try {
  DebugTrace(9, u"==> SetExceptionProcess()");

  if (HKEY key = OpenPidKey(std::u16string(kRealTimeKey) + u"\\Add PIDs")) {
    for (const auto& v : EnumeratePids(key)) {
      if (v.type != REG_DWORD) continue;
      if (IOT_AddExceptionProcess(v.pid))
        DebugTrace(9, u"[SetExceptionProcess] IOT_AddExceptionProcess(%d) ok,Process name(%s)", v.pid, v.name.c_str());
      else
        DebugTrace(1, u"[SetExceptionProcess] IOT_AddExceptionProcess(%d) failed,Process name(%s)", v.pid,
                   v.name.c_str());
    }
    RegCloseKey(key);
  }

  if (HKEY key = OpenPidKey(std::u16string(kRealTimeKey) + u"\\Delete PIDs")) {
    // The values are taken first and then handed over and deleted one by one: deleting while
    // enumerating would shift the indexes and pass over the value behind each deleted one.
    for (const auto& v : EnumeratePids(key)) {
      if (v.type == REG_DWORD) {
        if (IOT_RemoveExceptionProcess(v.pid))
          DebugTrace(9, u"[SetExceptionProcess] IOT_RemoveExceptionProcess(%d) ok,Process name(%s)", v.pid,
                     v.name.c_str());
        else
          DebugTrace(1, u"[SetExceptionProcess] IOT_RemoveExceptionProcess(%d) failed,Process name(%s)", v.pid,
                     v.name.c_str());
      }
      LONG r = RegDeleteValueW(key, v.name.c_str());
      if (r != ERROR_SUCCESS)
        DebugTrace(1, u"[SetExceptionProcess] RegDeleteValue(%d,%s),error = %d",
                   static_cast<int>(reinterpret_cast<uintptr_t>(key)), v.name.c_str(), r);
    }
    RegCloseKey(key);
  }

  DebugTrace(9, u"<== SetExceptionProcess()");
} catch (...) {
  DebugTrace(1, u"[SetExceptionProcess] not enough memory, the process lists are applied at the next read");
}
