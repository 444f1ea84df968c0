// zuvi32.dll: an engine handle holds the entries (signature names and what is known of them)
// of the pattern files read into it, in reading order. Files are read through the layer, so
// callers give Windows paths; their content is decoded by the pattern library.
#include "zuvi32.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ptn.h"
#include "win32/windows.h"

namespace {

// Largest pattern file read (the engine's own files are far smaller).
constexpr LONGLONG kMaxPatternFile = 256LL << 20;

struct Entry {
  std::string name;
  bool spyware = false;
  bool cleanable = false;
  uint16_t target = 0;
  uint16_t family = 0;
};

// mu guards both containers. byName holds positions, not pointers, because the vector moves its
// entries as it grows; positions stay valid since entries are only appended.
struct Engine {
  std::mutex mu;
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> byName;  // first entry of each name
};

// Guards the set of live handles only; the content of an engine is under its own mu.
std::mutex g_handlesMu;
std::set<Engine*> g_handles;

// The engine behind a handle this DLL handed out and has not released, or null.
Engine* FromHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handlesMu);
  // Compares the pointer value without following it, so an unknown or released handle is simply
  // not found.
  auto it = g_handles.find(static_cast<Engine*>(handle));
  return it == g_handles.end() ? nullptr : *it;
}

bool ReadWhole(LPCSTR path, std::vector<uint8_t>* data) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 && size.QuadPart <= kMaxPatternFile;
  if (ok) {
    // The size may be up to 256 MiB, and a failed allocation must not skip the CloseHandle below.
    try {
      data->resize(static_cast<size_t>(size.QuadPart));
    } catch (...) {
      ok = false;
    }
  }
  size_t done = 0;
  // Reads at most 1 MiB at a time: a file of 2.5 MiB takes three full reads. A read of 0 bytes
  // before the expected size means the file has shrunk, and fails. An empty file skips the loop
  // and succeeds with no data, leaving the verdict to the decoder.
  while (ok && done < data->size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data->size() - done, 1u << 20));
    if (!ReadFile(f, data->data() + done, want, &got, nullptr) || got == 0) ok = false;
    done += got;
  }
  CloseHandle(f);
  return ok;
}

}  // namespace

LONG WINAPI ZVInit(LONG, LONG, LONG, HANDLE* handle) {
  if (!handle) return -1;
  *handle = nullptr;
  Engine* engine = new (std::nothrow) Engine;
  if (!engine) return 0;
  try {
    std::lock_guard<std::mutex> lock(g_handlesMu);
    g_handles.insert(engine);
  } catch (...) {
    // The engine did not get into the set, so no later call could find or release it.
    delete engine;
    return 0;
  }
  *handle = engine;
  return 1;
}

LONG WINAPI ZVReadPatternInFile(HANDLE handle, LPCSTR path, LONG) {
  Engine* engine = FromHandle(handle);
  if (!engine) return -1;
  if (!path || !*path) return -2;
  try {
    std::vector<uint8_t> data;
    if (!ReadWhole(path, &data)) return -2;
    orvik::ptn::Pattern pattern;
    std::string error;
    // Decoding is finished before the lock is taken, so a file that is no pattern adds nothing and
    // other calls on this engine do not wait for it.
    if (!orvik::ptn::Decode(data.data(), data.size(), &pattern, &error)) return -3;
    std::lock_guard<std::mutex> lock(engine->mu);
    for (const auto& sig : pattern.signatures) {
      Entry e;
      e.name = sig.name;
      e.spyware = sig.IsSpyware();
      e.cleanable = sig.cleanable;
      e.target = static_cast<uint16_t>(sig.target);
      e.family = static_cast<uint16_t>(pattern.family);
      // Must come before push_back: the current size is the position the entry is about to get (10
      // when entries 0 to 9 exist), and the move empties e.name. For a name already known emplace
      // changes nothing, so the first entry keeps it, while the later one is still reachable by
      // index.
      engine->byName.emplace(e.name, engine->entries.size());
      engine->entries.push_back(std::move(e));
    }
    return 1;
  } catch (...) {
    return -2;
  }
}

LONG WINAPI ZVGetVirusInfo(HANDLE handle, LONG index, LPVOID record, LONG kind) {
  Engine* engine = FromHandle(handle);
  if (!engine || !record || kind != 1) return -1;
  std::lock_guard<std::mutex> lock(engine->mu);
  if (index < 0 || static_cast<size_t>(index) >= engine->entries.size()) return 0;
  const Entry& e = engine->entries[static_cast<size_t>(index)];
  uint8_t* r = static_cast<uint8_t*>(record);
  // The caller's record must have room for all 256 bytes. Zeroing it also supplies the NUL after
  // the name.
  std::memset(r, 0, ZV_VIRUS_INFO_SIZE);
  const uint32_t size = ZV_VIRUS_INFO_SIZE;
  // An entry that is both spyware and cleanable gives 3.
  const uint32_t flags = (e.spyware ? 1u : 0u) | (e.cleanable ? 2u : 0u);
  std::memcpy(r, &size, 4);
  std::memcpy(r + 4, &flags, 4);
  std::memcpy(r + 8, &e.target, 2);
  std::memcpy(r + 10, &e.family, 2);
  // 256 - 12 - 1 leaves 243 bytes for the name; one of 300 bytes is cut there, and byte 255 stays
  // zero.
  const size_t room = ZV_VIRUS_INFO_SIZE - ZV_VIRUS_INFO_NAME_OFFSET - 1;
  std::memcpy(r + ZV_VIRUS_INFO_NAME_OFFSET, e.name.data(), std::min(room, e.name.size()));
  return 1;
}

LONG WINAPI ZVGetVirusPropertyByName(HANDLE handle, LPCSTR name, DWORD selector, LPCSTR property, DWORD* value) {
  Engine* engine = FromHandle(handle);
  if (!engine || selector != ZV_PROPERTY_BY_NAME || !value) return -1;
  // A null name or property counts as unknown, not as a bad call. Whenever 0 is returned, *value
  // is left as it was.
  if (!name || !property) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  auto it = engine->byName.find(name);
  if (it == engine->byName.end()) return 0;
  const Entry& e = engine->entries[it->second];
  if (std::strcmp(property, "Spyware") == 0)
    *value = e.spyware ? 1 : 0;
  else if (std::strcmp(property, "Cleanable") == 0)
    *value = e.cleanable ? 1 : 0;
  else if (std::strcmp(property, "Target") == 0)
    *value = e.target;
  else
    return 0;
  return 1;
}

LONG WINAPI ZVQuit(HANDLE handle) {
  Engine* engine = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handlesMu);
    auto it = g_handles.find(static_cast<Engine*>(handle));
    if (it == g_handles.end()) return -1;
    engine = *it;
    // Erased under the lock before the delete, so a second ZVQuit on the same handle gets -1. The
    // engine itself is freed outside the lock and does not hold up calls on other handles.
    g_handles.erase(it);
  }
  delete engine;
  return 1;
}
