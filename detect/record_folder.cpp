// The bound on the upload record folders.
#include "detect/record_folder.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace {

// Held through listing and deletion as well as counting, so two threads never prune the same
// folder at once.
std::mutex g_lock;
std::map<std::u16string, DWORD>* g_counts = nullptr;  // folder → records known; never freed

struct Waiting {
  ULONGLONG written;
  std::u16string name;
};

// The records waiting in folder, oldest first.
std::vector<Waiting> ListRecords(const std::u16string& folder) {
  std::vector<Waiting> out;
  WIN32_FIND_DATAW fd;
  const std::u16string pattern = folder + u"\\*.LOG";
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  // A missing folder and one without records both give an empty list, so counting then starts at
  // 1.
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (fd.cFileName[0] == u'~') continue;
    const ULONGLONG t = (ULONGLONG(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
    out.push_back({t, fd.cFileName});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // Equal write times fall back to the name, which keeps the pruning order definite.
  std::sort(out.begin(), out.end(), [](const Waiting& a, const Waiting& b) {
    return a.written != b.written ? a.written < b.written : a.name < b.name;
  });
  return out;
}

}  // namespace

DWORD MakeRoomForRecord(LPCWSTR folder) {
  if (!folder) return 0;
  try {
    std::lock_guard lock(g_lock);
    if (!g_counts) g_counts = new std::map<std::u16string, DWORD>;
    // Compared exactly: the same folder spelled in another case gets its own count.
    const std::u16string key(folder);
    auto it = g_counts->find(key);
    // The count rises with each call and ignores records removed elsewhere, so reaching the bound
    // only prompts a fresh listing, which may find few files.
    if (it != g_counts->end() && it->second < kMaxWaitingRecords) {
      ++it->second;
      return 0;
    }
    std::vector<Waiting> waiting = ListRecords(key);
    DWORD removed = 0;
    if (waiting.size() >= kMaxWaitingRecords) {
      // With 1200 waiting, 300 go and the count becomes 901; 99 more calls pass before the next
      // listing.
      const size_t excess = waiting.size() - kRecordsAfterPruning;
      // A file that can't be deleted stays in the count.
      for (size_t i = 0; i < excess; ++i)
        if (DeleteFileW((key + u"\\" + waiting[i].name).c_str())) ++removed;
      DebugTrace(1, u"[MakeRoomForRecord] %d records no one forwarded removed from %s (the oldest), %d kept.",
                 int(removed), folder, int(waiting.size() - removed));
    }
    (*g_counts)[key] = DWORD(waiting.size() - removed) + 1;
    return removed;
  } catch (...) {
    return 0;  // out of memory: the record is written all the same
  }
}
