#include "scan/scan_dir.h"

#include <new>
#include <string>
#include <vector>

#include "config/realtime_config.h"
#include "exclusions/exception_list.h"
#include "trace/trace.h"

namespace {

bool Matches(DWORD attributes, DWORD mask) {
  if (attributes & mask) return true;
  return attributes == FILE_ATTRIBUTE_NORMAL && mask != kScanFolderMask;
}

// One search of a folder, closed when it goes out of scope.
class Search {
 public:
  Search(const std::u16string& pattern, DWORD mask) : mask_(mask) {
    found_ = FindFirstMatch(pattern.c_str(), &entry_, &handle_, mask);
  }
  ~Search() {
    if (handle_ != IOT_INVALID_FIND) IOT_FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  // The current entry, or null when the search is over.
  IotFindData* Entry() { return found_ ? &entry_ : nullptr; }
  void Next() { found_ = found_ && FindNextMatch(handle_, &entry_, mask_); }

 private:
  DWORD mask_;
  DWORD handle_ = IOT_INVALID_FIND;
  BOOL found_ = FALSE;
  IotFindData entry_{};
};

size_t NameLength(const IotFindData& e) {
  constexpr size_t cap = sizeof e.cFileName / sizeof e.cFileName[0];
  size_t n = 0;
  while (n < cap && e.cFileName[n]) ++n;
  return n;
}

bool EndsInBackslash(const std::u16string& s) { return !s.empty() && s.back() == u'\\'; }

// A path as handed to the channel: beyond the classic 260-character limit in its long form
// ("\\?\" in front), which the find and scan operations take at any length up to 32 767.
std::u16string ChannelForm(std::u16string path) {
  if (path.size() >= MAX_PATH && path.rfind(u"\\\\?\\", 0) != 0) path.insert(0, u"\\\\?\\");
  return path;
}

// The pattern "%s\*.*" of a folder (a root folder such as C:\ gives two backslashes).
std::u16string PatternOf(const std::u16string& folder) { return ChannelForm(folder + u"\\*.*"); }

bool StopRaised(int whichStop) {
  return whichStop == kScanStopRemote ? g_bStopRemote.load() != FALSE : g_bStopSchedule.load() != FALSE;
}

// Whether the list names the extension (given without its dot) as an item of its own without a
// dot, as the engine's default list does ("COM,EXE,..."), which every record's "ExtList" falls
// back on: an item begins the list or follows a separator and ends the list or a separator.
bool ListedWithoutDot(const WCHAR* list, const WCHAR* extension) {
  const size_t n = wcslen(extension);
  if (n == 0) return false;
  for (const WCHAR* at = wcsstr(list, extension); at; at = wcsstr(at + 1, extension)) {
    const bool starts = at == list || at[-1] == u',' || at[-1] == u' ' || at[-1] == u';';
    const WCHAR after = at[n];
    if (starts && (after == 0 || after == u',' || after == u' ' || after == u';')) return true;
  }
  return false;
}

// Whether the file pass takes an entry, by the rules of the settings; with "ScanAllFiles" the
// extension is upper-cased in place in the entry's name.
bool ChosenByExtension(WCHAR* name, size_t length, const ScanConfig& cfg) {
  WCHAR* dot = nullptr;
  for (size_t i = 0; i < length; ++i)
    if (name[i] == u'.') dot = name + i;
  const bool hasExtension = dot && dot[1] != 0;
  std::u16string upper;
  if (hasExtension) {
    upper.assign(dot);
    CharUpperW(upper.data());
  }
  if (!cfg.dwScanAllFiles) {
    if (!hasExtension) return false;
    bool taken = false;
    if (const WCHAR* at = wcsstr(cfg.szExtList, upper.c_str())) {
      const WCHAR after = at[upper.size()];
      taken = after == 0 || after == u',' || after == u' ';
    }
    if (!taken) taken = ListedWithoutDot(cfg.szExtList, upper.c_str() + 1);
    if (!taken && cfg.dwScanCompressed && wcsstr(kCompressedExtensions, upper.c_str())) taken = true;
    if (!taken) return false;
  } else if (hasExtension) {
    CharUpperW(dot);
    if (upper.size() == 4 && wcsstr(kBackupExtensions, (upper + u" ").c_str())) return false;
  }
  // A compressed extension, or any prefix of one, is left out unless compressed files are scanned.
  if (!cfg.dwScanCompressed && hasExtension && wcsstr(kCompressedExtensions, upper.c_str())) return false;
  return true;
}

// One folder of the walk: where its path ends in the working buffer, the subfolders the folder
// pass found and how far the walk has gone through them, and the detections counted so far.
struct Frame {
  size_t pathLength;
  size_t depth;  // 0 for the folder the walk started in
  std::vector<std::u16string> subfolders;
  size_t next = 0;
  LONG count = 0;
};

class Walker {
 public:
  Walker(DWORD hContext, ScanConfig* cfg, int whichStop, ScanWalkProgress* progress)
      : ctx_(hContext), cfg_(*cfg), stop_(whichStop), progress_(progress) {}

  LONG Run(const std::u16string& root) {
    path_ = root;
    path_.reserve(root.size() + 1 + 260);
    LONG first = Enter(0);
    if (first != kEntered) return first;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next < f.subfolders.size()) {
        path_.resize(f.pathLength);
        if (!EndsInBackslash(path_)) path_ += u'\\';
        path_ += f.subfolders[f.next];
        f.subfolders[f.next++].clear();
        LONG r = Enter(f.depth + 1);
        if (r == -1) return -1;
        if (r > 0) stack_.back().count += r;  // entered frames report when they end
        continue;
      }
      path_.resize(f.pathLength);
      LONG r = FilePass(f);
      if (r == -1) return -1;
      LONG total = f.count + r;
      stack_.pop_back();
      if (stack_.empty()) return total;
      stack_.back().count += total;
    }
    return 0;
  }

 private:
  static constexpr LONG kEntered = -2;

  // Starts the folder at path_: the exclusion check, then the folder pass. kEntered when a
  // frame was pushed, otherwise the folder's result (0 excluded or not walked).
  LONG Enter(size_t depth) {
    if (depth > kScanMaxDepth) {
      DebugTrace(4, u"qxntScanDir : Folder too deep, not walked: %s", path_.c_str());
      return 0;
    }
    if (path_.size() + 1 + 260 > kScanMaxPathChars) {
      DebugTrace(4, u"qxntScanDir : Path too long, folder not walked: %s", path_.c_str());
      return 0;
    }
    if (cfg_.dwEnableExclusion) {
      std::u16string upper = path_;
      if (!EndsInBackslash(upper)) upper += u'\\';
      CharUpperW(upper.data());
      if (IsExceptionFolder(&cfg_.exceptionList, upper.c_str())) return 0;
    }
    Frame f;
    f.pathLength = path_.size();
    f.depth = depth;
    {
      Search s(PatternOf(path_), kScanFolderMask);
      for (IotFindData* e = s.Entry(); e; s.Next(), e = s.Entry()) {
        if (!IsRealDirName(e->cFileName)) continue;
        // A link is not entered: it may lead back to a folder of this walk.
        if (e->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        f.subfolders.emplace_back(e->cFileName, NameLength(*e));
      }
    }
    stack_.push_back(std::move(f));
    return kEntered;
  }

  // The file pass of the folder at path_: the count of infected files, or -1 on stop.
  LONG FilePass(Frame&) {
    const size_t base = path_.size();
    const LONG speed = static_cast<LONG>(cfg_.dwScanSpeed);
    LONG count = 0;
    int throttle = 0;
    Search s(PatternOf(path_), kScanFileMask);
    if (s.Entry()) DebugTrace(9, u"(Test for CPU Usage)Sleep Time = %d * %d *%d", speed, speed, 50);
    for (IotFindData* e = s.Entry(); e; s.Next(), e = s.Entry()) {
      if (++throttle > 1) {
        throttle = 0;
        if (speed > 0) Sleep(static_cast<DWORD>(50 * speed * speed));
      }
      // The folder itself and its parent are never files of the folder.
      if (!IsRealDirName(e->cFileName)) continue;
      const size_t length = NameLength(*e);
      if (!ChosenByExtension(e->cFileName, length, cfg_)) continue;
      path_.resize(base);
      if (!EndsInBackslash(path_)) path_ += u'\\';
      path_.append(e->cFileName, length);
      if (cfg_.dwEnableExclusion && IsExceptionFile(&cfg_.exceptionList, path_.c_str())) continue;
      const std::u16string scanPath = ChannelForm(path_);
      DebugTrace(9, u"(Test for CPU Usage)Scan a File, file name = %s ", scanPath.c_str());
      LONG r = IOT_ScanFile(ctx_, scanPath.c_str(), -1);
      ++progress_->scanned;
      if (r < 0)
        DebugTrace(9, u"[ScanAFile] File = %s, Error = %d", scanPath.c_str(), static_cast<int>(GetLastError()));
      else if (r > 0) {
        ++count;
        ++progress_->found;
      }
      if (progress_->onFile) progress_->onFile(progress_, path_.c_str(), base);
      if (StopRaised(stop_)) {
        path_.resize(base);
        return -1;
      }
    }
    path_.resize(base);
    return count;
  }

  DWORD ctx_;
  ScanConfig& cfg_;
  int stop_;
  ScanWalkProgress* progress_;
  std::u16string path_;
  std::vector<Frame> stack_;
};

}  // namespace

BOOL IsRealDirName(LPCWSTR name) {
  if (!name || !name[0]) return FALSE;
  if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return FALSE;
  return TRUE;
}

BOOL FindFirstMatch(LPCWSTR pattern, IotFindData* entry, DWORD* hFind, DWORD mask) {
  if (!hFind) return FALSE;
  *hFind = IOT_INVALID_FIND;
  if (!entry) return FALSE;
  DWORD h = IOT_FindFirstFile(pattern, entry);
  if (h == IOT_INVALID_FIND || h == 0) return FALSE;
  *hFind = h;
  if (Matches(entry->dwFileAttributes, mask)) return TRUE;
  if (FindNextMatch(h, entry, mask)) return TRUE;
  IOT_FindClose(h);
  *hFind = IOT_INVALID_FIND;
  return FALSE;
}

BOOL FindNextMatch(DWORD hFind, IotFindData* entry, DWORD mask) {
  if (hFind == IOT_INVALID_FIND || !entry) return FALSE;
  while (IOT_FindNextFile(hFind, entry))
    if (Matches(entry->dwFileAttributes, mask)) return TRUE;
  return FALSE;
}

LONG qxntScanDir(DWORD hContext, LPCWSTR folder, ScanConfig* config, int whichStop) {
  ScanWalkProgress progress;
  return qxntScanDirProgress(hContext, folder, config, whichStop, &progress);
}

LONG qxntScanDirProgress(DWORD hContext, LPCWSTR folder, ScanConfig* config, int whichStop, ScanWalkProgress* progress) {
  ScanWalkProgress ignored;
  if (!progress) progress = &ignored;
  if (!config || !folder || !folder[0]) return 0;
  try {
    Walker w(hContext, config, whichStop, progress);
    return w.Run(std::u16string(folder));
  } catch (const std::bad_alloc&) {
    DebugTrace(1, u"qxntScanDir : Memory not enough.");
    return -1;
  } catch (...) {
    DebugTrace(1, u"qxntScanDir : Memory not enough.");
    return -1;
  }
}
