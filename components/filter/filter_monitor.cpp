// Real-time monitoring of the filter: between IOT_StartMonitor and IOT_StopMonitor the
// on-access monitor (orvik_onaccess) watches the host folders of the drives the drive table
// names, and every access it hands over is judged here by the real-time settings (context 0
// and the global ones): the filter flags (0x2 incoming: opens, 0x1 outgoing: written files),
// the filter extensions ("*" or the list), the exception files, folders and extensions, the
// network-files switch and the excluded processes. A file to scan goes through ScanFile with
// context 0, which acts, queues the real-time packets and signals the notification event.
//
// Settings are read into a snapshot again whenever the filter's settings generation moves (every
// setting request, pattern load and session change moves it), so a change applies to the next
// access; the same generation voids the monitor's verdict cache and ignore marks.
// Small files are scanned first on the monitor's reader (engine and compressed layers only, no
// action): a clean one is answered at once; anything else is handed to a worker, which scans
// again through ScanFile with the actions. A file the extension rules skip is scanned for its
// content only (nothing reported or acted on; files up to 16 MiB): clean, it is cached and
// silenced like any other; anything found leaves it unmarked, and a larger one is let through
// at once as before. Exception files and folders are not read at all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "archive/deep_scan.h"
#include "filter_internal.h"
#include "filter_names.h"
#include "onaccess/onaccess.h"
#include "win32/drive.h"

namespace orvik::filter {
namespace {

constexpr uint64_t kReaderExpansion = 8u << 20;  // bytes an archive may expand to on the reader
constexpr uint64_t kContentOnlyBytes = 16u << 20;  // files skipped by extension scanned up to this

std::u16string Upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

// Tokens of an extension text: ".COM;.EXE", "COM,EXE", " .ZIP, .LZH": upper case, no dots.
std::vector<std::u16string> ExtensionTokens(const std::u16string& text) {
  std::vector<std::u16string> out;
  std::u16string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(Upper(cur));
    cur.clear();
  };
  for (char16_t c : text) {
    if (c == u'.' || c == u',' || c == u';' || c == u' ' || c == u'\t' || c == u'|') flush();
    else cur.push_back(c);
  }
  flush();
  return out;
}

struct DriveMap {
  char16_t letter;
  std::string host;  // real path, no trailing slash
  UINT type;
};

struct Snapshot {
  uint64_t generation = 0;
  bool on = false;
  DWORD flags = 0;
  bool network = false;
  bool allExtensions = false;
  std::vector<std::u16string> extensions, exceptExtensions;
  std::vector<std::u16string> exceptFolders, exceptFiles;  // upper case, no trailing backslash
  std::set<pid_t> pids;
  std::vector<DriveMap> drives;
  archive::Limits limits;
  engine::ScanOptions options;
  std::shared_ptr<const engine::Database> db;
};

std::vector<DriveMap> DrivesOfTable(const std::vector<BYTE>& table) {
  std::vector<DriveMap> out;
  if (table.size() < sizeof(DriveTableEntry) * IOT_DRIVE_COUNT) return out;
  for (DWORD i = 0; i < IOT_DRIVE_COUNT; ++i) {
    DriveTableEntry e;
    std::memcpy(&e, table.data() + i * sizeof(DriveTableEntry), sizeof e);
    if (!e.bValid) continue;
    w32::DriveInfo info = w32::GetDriveInfo(WCHAR(u'A' + i));
    if (info.folder.empty() || info.media != ORVIK_MEDIA_PRESENT) continue;
    char real[PATH_MAX];
    if (!realpath(info.folder.c_str(), real)) continue;
    std::string host = real;
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    out.push_back({char16_t(u'A' + i), host, e.dwDriveType});
  }
  return out;
}

// Reads the settings into a snapshot; the caller holds the filter's main lock.
std::shared_ptr<const Snapshot> BuildLocked(State& st, uint64_t generation) {
  auto s = std::make_shared<Snapshot>();
  s->generation = generation;
  const RealTimeSettings& r = st.realTime;
  auto it = st.contexts.find(0);
  std::shared_ptr<const ContextSettings> ctx = it == st.contexts.end() ? nullptr : it->second;
  s->on = r.monitorOn;
  s->flags = r.filterFlags;
  s->network = r.monitorNetworkFiles;
  s->extensions = ExtensionTokens(r.filterExtension);
  s->allExtensions = std::find(s->extensions.begin(), s->extensions.end(), u"*") != s->extensions.end();
  for (auto& t : ExtensionTokens(r.exceptionExtension))
    if (t != u"ADS_ON") s->exceptExtensions.push_back(t);
  auto norm = [](std::u16string p) {
    p = Upper(p);
    while (!p.empty() && p.back() == u'\\') p.pop_back();
    return p;
  };
  for (auto& f : r.exceptionFolders) s->exceptFolders.push_back(norm(f));
  for (auto& f : r.exceptionFiles) s->exceptFiles.push_back(norm(f));
  for (DWORD pid : r.exceptionProcesses) s->pids.insert(pid_t(pid));
  s->drives = DrivesOfTable(st.driveTable);
  if (ctx) {
    s->options.spyware = ctx->Flag(IOT_FN_SET_SPYWARE_FLAG);
    s->options.excludedSpyware = ctx->excludedSpyware;
    s->limits = LimitsOf(*ctx);
  } else {
    s->limits.layers = 0;
  }
  if (engine::Engine* eng = st.engine.load()) s->db = eng->Current();
  return s;
}

class FilterScanner : public onaccess::Scanner {
 public:
  // The settings as they are now. On the monitor's reader (may_block false) the filter's main
  // lock is only tried: its holder may be opening a file under a monitored folder, whose event
  // only the reader answers. The reader then goes on with the previous snapshot (null at first).
  std::shared_ptr<const Snapshot> Current(bool may_block = true) const {
    uint64_t g = SettingsGeneration();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (snap_ && snap_->generation == g) return snap_;
    }
    State& st = S();
    std::unique_lock<std::mutex> main(st.mu, std::defer_lock);
    if (may_block) {
      main.lock();
    } else {
      for (int i = 0; i < 64 && !main.try_lock(); ++i) std::this_thread::yield();
      if (!main.owns_lock()) {
        std::lock_guard<std::mutex> lock(mu_);
        return snap_;
      }
    }
    g = SettingsGeneration();
    auto fresh = BuildLocked(st, g);
    main.unlock();
    std::lock_guard<std::mutex> lock(mu_);
    if (!snap_ || snap_->generation <= g) snap_ = fresh;
    return snap_;
  }
  uint64_t Generation() const override {
    uint64_t g = SettingsGeneration();
    if (engine::Engine* eng = GetEngine()) g += eng->Current()->Generation() << 32;
    return g;
  }
  bool SkipProcess(pid_t pid) const override {
    auto s = Current(false);
    return s && s->pids.count(pid) != 0;
  }
  bool Quick(const onaccess::Event&, const struct stat& st) const override { return st.st_size <= (256 << 10); }

  onaccess::Verdict Scan(const onaccess::Event& e) override {
    onaccess::Verdict skip;
    skip.cacheable = false;
    auto s = Current(!e.on_reader);
    if (!s) {
      skip.hand_over = true;  // no settings yet on the reader: a worker reads them
      return skip;
    }
    if (!s->on || !s->db) return skip;
    const DWORD needed = e.access == onaccess::Access::Open ? 0x2 : 0x1;
    if (!(s->flags & needed)) return skip;
    const DriveMap* drive = nullptr;
    std::u16string win = WindowsPathOf(*s, e.path, &drive);
    if (win.empty()) return skip;
    if (drive->type == DRIVE_REMOTE && !s->network) return skip;
    if (ExceptedByPath(*s, win)) return skip;
    if (ExceptedByExtension(*s, win)) return ContentOnly(*s, e, win);
    onaccess::Verdict v;
    if (e.on_reader) {
      // Engine and compressed layers only: a clean file is reported and answered here. The
      // reader answers everyone's opens, so what an archive may expand to here is kept small;
      // one that would expand further (or anything found) goes to a worker with the full limits.
      archive::Limits quick = s->limits;
      quick.max_total = std::min<uint64_t>(quick.max_total, kReaderExpansion);
      quick.files_beside = false;  // our own open of it would wait on this thread's answer
      archive::DeepScanResult r = archive::ScanDeep(s->db, e.fd, Narrow(win), s->options, quick);
      if (r.infected() || r.outer.error || !r.problems.empty()) {
        // Infected: the open is refused at once (any detection refuses it, whatever the
        // action); the worker scans again with the full limits to act and report.
        v.hand_over = true;
        v.deny = r.infected();
        v.clean = false;
        return v;
      }
      S().counters.filesScanned++;
      if (e.report_clean) {
        FilePacket fp;
        fp.context = 0;
        fp.file = win;
        QueuePacket(fp);
        SignalNotification();
      }
      return v;
    }
    ScanOutcome out = ScanFile(0, e.fd, win, -1, e.report_clean);
    if (out.result > 0) {
      v.deny = true;
      v.clean = false;
    } else if (out.result < 0) {
      v.clean = false;
      v.cacheable = false;
    }
    return v;
  }

 private:
  static std::u16string WindowsPathOf(const Snapshot& s, const std::string& host, const DriveMap** drive) {
    const DriveMap* best = nullptr;
    for (const DriveMap& d : s.drives) {
      if (host.size() < d.host.size() || host.compare(0, d.host.size(), d.host) != 0) continue;
      if (host.size() > d.host.size() && host[d.host.size()] != '/' && d.host != "/") continue;
      if (!best || d.host.size() > best->host.size()) best = &d;
    }
    if (!best) return {};
    *drive = best;
    std::string rest = host.substr(best->host == "/" ? 0 : best->host.size());
    std::u16string win;
    win.push_back(best->letter);
    win += u":";
    std::u16string tail = w32::HostNameToWindows(rest);  // the layer's one Windows form of host names
    for (char16_t& c : tail)
      if (c == u'/') c = u'\\';
    if (tail.empty() || tail[0] != u'\\') win += u"\\";
    return win + tail;
  }

  // A file skipped by its extension (outside the list, or an exception extension): nothing is
  // reported or acted on, but its content is still scanned once (engine and compressed layers,
  // no action) so that a clean one is cached and silenced like any other: content known clean
  // is clean under every name. Anything found, or anything not read to the end, leaves the
  // file unmarked and unreported, asked about at its next open as before.
  onaccess::Verdict ContentOnly(const Snapshot& s, const onaccess::Event& e, const std::u16string& win) {
    onaccess::Verdict v;
    // A large file a setting skips is let through at once, as before, rather than waiting for
    // a scan nobody asked for: it is just not remembered.
    struct stat st;
    if (fstat(e.fd, &st) != 0 || uint64_t(st.st_size) > kContentOnlyBytes) {
      v.clean = false;
      v.cacheable = false;
      return v;
    }
    archive::Limits limits = s.limits;
    if (e.on_reader) {
      limits.max_total = std::min<uint64_t>(limits.max_total, kReaderExpansion);
      limits.files_beside = false;  // our own open of it would wait on this thread's answer
    }
    archive::DeepScanResult r = archive::ScanDeep(s.db, e.fd, Narrow(win), s.options, limits);
    if (r.infected() || r.outer.error || !r.problems.empty()) {
      v.clean = false;
      v.cacheable = false;
    }
    return v;
  }

  static bool ExceptedByExtension(const Snapshot& s, const std::u16string& win) {
    std::u16string up = Upper(win);
    // The extension as Windows and as the host read the name (filter_names.h): scanned when
    // either is listed or one cannot be read, excepted only when both are excepted.
    const NameExtension e = WindowsExtension(up);
    auto listed = [](const std::vector<std::u16string>& list, const std::u16string& ext) {
      return std::find(list.begin(), list.end(), ext) != list.end();
    };
    if (!e.unreadable && !s.allExtensions && !listed(s.extensions, e.ext) && !listed(s.extensions, e.hostExt))
      return true;
    if (!e.unreadable && !e.ext.empty() && listed(s.exceptExtensions, e.ext) && listed(s.exceptExtensions, e.hostExt))
      return true;
    return false;
  }

  // Exception files and folders: an administrator's choice not to touch them at all.
  static bool ExceptedByPath(const Snapshot& s, const std::u16string& win) {
    std::u16string up = Upper(win);
    for (const auto& f : s.exceptFiles)
      if (f == up) return true;
    for (const auto& f : s.exceptFolders)
      if (up.size() > f.size() && up.compare(0, f.size(), f) == 0 && up[f.size()] == u'\\') return true;
    return false;
  }

  mutable std::mutex mu_;
  mutable std::shared_ptr<const Snapshot> snap_;
};

// The monitor and its scanner live from the first switch to the driver's unload.
// g_monitorMu serialises the switches only: the state view reads the mode without it, since a
// switch may wait for a scan that needs the filter's main lock, which the view holds.
std::mutex g_monitorMu;
std::atomic<onaccess::Monitor*> g_monitor{nullptr};
FilterScanner* g_scanner = nullptr;
std::atomic<onaccess::Mode> g_mode{onaccess::Mode::Off};
// How the running monitor marks its folders (the view's "monitor_marks"), set with g_mode.
std::mutex g_marksMu;
std::string g_marks = "none";
void SetMarks(const std::string& marks) {
  std::lock_guard<std::mutex> lock(g_marksMu);
  g_marks = marks;
}

std::vector<std::string> g_folders;  // what the running monitor watches

std::vector<std::string> FoldersOf(const std::vector<BYTE>& table) {
  std::vector<std::string> folders;
  for (const DriveMap& d : DrivesOfTable(table)) folders.push_back(d.host);
  return folders;
}

// Starts the monitor on the drives of the table; g_monitorMu is held.
bool StartLocked(onaccess::Monitor* m, const std::vector<BYTE>& table) {
  onaccess::Options o;
  o.folders = FoldersOf(table);
  if (o.folders.empty()) return false;
  g_folders = o.folders;
  o.marks = onaccess::MarkMode::Mount;  // folder marks alone where no bind mount can be made
  o.privileged = geteuid() == 0;
  bool ok = m->Start(o, g_scanner);
  g_mode = ok ? m->CurrentMode() : onaccess::Mode::Off;
  SetMarks(ok ? m->MarksDescription() : "none");
  MarkDirty();
  return ok;
}

bool Switch(bool start) {
  std::vector<BYTE> table;
  {
    State& st = S();
    std::lock_guard<std::mutex> l(st.mu);
    table = st.driveTable;
  }
  std::lock_guard<std::mutex> lock(g_monitorMu);
  onaccess::Monitor* m = g_monitor.load();
  if (!m) {
    g_scanner = new FilterScanner;
    m = new onaccess::Monitor;
    g_monitor.store(m);
  }
  if (!start) {
    m->Stop();
    g_mode = onaccess::Mode::Off;
    SetMarks("none");
    MarkDirty();
    return true;
  }
  if (m->Running()) return true;
  return StartLocked(m, table);
}

}  // namespace

archive::Limits LimitsOf(const ContextSettings& c) {
  archive::Limits l;
  l.layers = std::min<DWORD>(c.Value(IOT_FN_SET_DECOMPRESS_LAYER, 0), 6);
  l.ole_layers = std::min<DWORD>(c.Value(IOT_FN_SET_OLE_EMBED_SCAN_LAYER, 0), 10);
  DWORD count = c.Value(IOT_FN_SET_EXTRACT_FILE_COUNT_LIMIT, 0);
  DWORD size = c.Value(IOT_FN_SET_EXTRACT_FILE_SIZE_LIMIT, 0);
  if (count) l.max_entries = count;
  if (size) l.max_entry_size = size;
  return l;
}

void InstallMonitor() { SetMonitorHandler(Switch); }

void UninstallMonitor() {
  SetMonitorHandler(nullptr);
  std::lock_guard<std::mutex> lock(g_monitorMu);
  onaccess::Monitor* m = g_monitor.exchange(nullptr);
  if (m) m->Stop();
  delete m;
  delete g_scanner;
  g_scanner = nullptr;
  g_mode = onaccess::Mode::Off;
  SetMarks("none");
}

// A drive came or went: the monitor starts again on the new set of folders (what it knew as
// clean stays valid: the marks go, the cache is rebuilt as files are opened).
void MonitorDrivesChanged() {
  std::vector<BYTE> table;
  {
    State& st = S();
    std::lock_guard<std::mutex> l(st.mu);
    table = st.driveTable;
  }
  std::lock_guard<std::mutex> lock(g_monitorMu);
  onaccess::Monitor* m = g_monitor.load();
  if (!m || !m->Running() || FoldersOf(table) == g_folders) return;
  m->Stop();
  g_mode = onaccess::Mode::Off;
  StartLocked(m, table);
}

void MonitorPatternsChanged() {
  onaccess::Monitor* m = g_monitor.load();
  if (m && m->Running()) m->Invalidate();
}

std::string MonitorDescription() { return onaccess::ModeName(g_mode.load()); }

std::vector<std::string> DriveFoldersOf(const std::vector<BYTE>& table) { return FoldersOf(table); }
std::string MonitorMarksDescription() {
  std::lock_guard<std::mutex> lock(g_marksMu);
  return g_marks;
}

}  // namespace orvik::filter
