// The filter driver's entry, its device "\Device\QXFILTER" ("\\.\QXFILTER"), the request
// dispatch, initialisation and shut-down of the channel's session, notification fetches,
// pattern loading, the drive-change watch and the published state view.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "filter_internal.h"
#include "state_view.h"
#include "win32/hostname.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/text.h"
#include "zuvint.h"

namespace orvik::filter {

// Created at load and released at unload, so that an unloaded image leaves nothing behind.
namespace {
State* g_state = nullptr;
}
// Usable from the allocation in DriverEntry until Unload deletes the object. The pointer is
// dereferenced without a check, so any thread that calls this has to be stopped before Unload
// reaches its last lines.
State& S() { return *g_state; }

std::string Narrow(const std::u16string& s) { return Utf16ToUtf8(std::u16string_view(s)); }
std::u16string Wide(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }
DWORD Win32Error(int err) { return Win32ErrorFromErrno(err); }
// Takes no lock on purpose. Initialize and ManualContext call it with s.mu held, and
// DenyWriteItemsChanged calls it with the deny-write mutex held. ViewText takes those two in the
// order s.mu, then deny-write, so locking s.mu here could deadlock.
void MarkDirty() {
  S().settingsGeneration.fetch_add(1, std::memory_order_acq_rel);
  // Housekeeping swaps this flag back to false before it writes, so a change made while a view is
  // being written leads to another rewrite on the next turn.
  S().viewDirty = true;
}

// Tries the whole path first. If that does not resolve, it resolves the parent folder and appends
// the converted last name, so "C:\Data\new.txt" becomes the host folder of "C:\Data\" plus
// "/new.txt". The result is empty for an empty path, for a path without a parent and for a parent
// that does not resolve.
std::string HostPath(const std::u16string& windowsPath) {
  std::string host;
  DWORD error = 0;
  if (windowsPath.empty()) return host;
  if (w32::ResolveWindowsPath(windowsPath.c_str(), &host, &error)) return host;
  std::u16string p = windowsPath;
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  size_t slash = p.rfind(u'\\');
  // The trailing backslashes are gone by now, so "C:\" has become "C:" and ends here: a drive root
  // has no parent to fall back on.
  if (slash == std::u16string::npos || slash + 1 >= p.size()) return {};
  host.clear();
  // The backslash stays on the parent: for "C:\new.txt" the folder to resolve is the root "C:\",
  // whereas "C:" alone would mean the current folder of the drive.
  if (!w32::ResolveWindowsPath(p.substr(0, slash + 1).c_str(), &host, &error)) return {};
  return host + "/" + w32::WindowsNameToHost(p.substr(slash + 1));
}

// Hands out shared ownership, so a scan can go on with its settings after ManualContext or
// EndSession has removed the context from the map. An unknown id gives null. Id 0 is the entry
// that DriverEntry, Initialize and EndSession put in place themselves.
std::shared_ptr<const ContextSettings> ContextOf(DWORD id) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.contexts.find(id);
  return it == s.contexts.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock; the caller works on a consistent snapshot and does not see
// later changes.
RealTimeSettings GetRealTimeSettings() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.realTime;
}

// An atomic read without s.mu, so it can be called whether or not that lock is held. The callers
// here test the result for null.
engine::Engine* GetEngine() { return S().engine.load(std::memory_order_acquire); }

// The handler is stored under s.mu, but EndSession copies it out and calls it with false only
// after releasing the lock.
void SetMonitorHandler(std::function<bool(bool)> handler) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.monitorHandler = std::move(handler);
}

namespace {

constexpr WCHAR kDeviceName[] = u"\\Device\\QXFILTER";
// A fetch that finds the queue empty waits this long for the next packet before it answers
// "nothing more" (and the next packet signals the event again). Scans that follow one another
// are thus fetched in runs without a wake-up of the channel per file: waking a sleeping
// thread costs the scanning thread more than the scan of a small file. The wait sleeps (it
// does not spin) and ends at once when a detection is queued, when kFetchBacklog packets are
// waiting, or when the session ends, so detections are never held back.
constexpr auto kFetchLinger = std::chrono::microseconds(500);
constexpr WCHAR kLinkName[] = u"\\DosDevices\\QXFILTER";

// Never destroyed by the runtime: a process that ends with the driver loaded must not find a
// joinable thread among its static objects.
std::thread* g_housekeeper = nullptr;
// Housekeeping looks at this once per turn, and a turn can wait 200 ms, so the join in Unload may
// take about that long plus the last write of the view.
std::atomic<bool> g_stop{false};
// Set at unload: the last view written says so.
std::atomic<bool> g_unloading{false};

// ---- Pattern selection -----------------------------------------------------------------
// The version of a pattern file from its first section (the number * 100 without one).
uint32_t PeekVersion(const std::string& host, int number) {
  std::ifstream f(host, std::ios::binary);
  uint8_t h[14];
  // A file that cannot be opened or is shorter than 14 bytes also ends here and is ranked by its
  // number: 123 gives 12300.
  if (!f.read(reinterpret_cast<char*>(h), 14)) return uint32_t(number) * 100u;
  uint32_t kind = h[0] | (h[1] << 8) | (h[2] << 16) | (uint32_t(h[3]) << 24);
  // The size is a signed 16-bit value. Anything from 0x8000 up turns negative and fails the test
  // below, which keeps the allocation at 32767 bytes or less.
  int16_t size = int16_t(h[12] | (h[13] << 8));
  if (kind != ptn::kVersionSection || size < 8) return uint32_t(number) * 100u;
  std::vector<uint8_t> area(static_cast<size_t>(size));
  // A section cut short gives version 0 and not the number-based value, so such a file loses to
  // every candidate with a higher version.
  if (!f.read(reinterpret_cast<char*>(area.data()), size)) return 0;
  uint32_t version = 0;
  bool found = false;
  // Walks records made of a 4-byte type, a 4-byte length and the data, all little-endian. With a
  // 12-byte area holding one record of type 1 and length 4, the data is read at offset 8, the
  // position moves to 12 and the loop ends because no further header fits.
  for (size_t at = 0; at + 8 <= area.size();) {
    uint32_t type = area[at] | (area[at + 1] << 8) | (area[at + 2] << 16) | (uint32_t(area[at + 3]) << 24);
    uint32_t len = area[at + 4] | (area[at + 5] << 8) | (area[at + 6] << 16) | (uint32_t(area[at + 7]) << 24);
    at += 8;
    // The length comes from the file and is compared with the bytes left, not added to the
    // position first. The loop condition guarantees that the subtraction cannot go below zero. A
    // record that runs past the end stops the walk but keeps a version found earlier.
    if (len > area.size() - at) break;
    if (type == 1 && len >= 4) {
      // There is no break after this, so with several records of this type the last one counts.
      version = area[at] | (area[at + 1] << 8) | (area[at + 2] << 16) | (uint32_t(area[at + 3]) << 24);
      found = true;
    }
    at += len;
  }
  return found ? version : uint32_t(number) * 100u;
}

// The newest virus pattern of the folder by version, then number: its Windows path, or empty.
std::u16string NewestVirusPattern(const std::u16string& folder) {
  // Trailing backslashes are removed because one is added when the search pattern and the file
  // paths are put together.
  std::u16string base = folder;
  while (!base.empty() && base.back() == u'\\') base.pop_back();
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW((base + u"\\eng$ptn.*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::u16string best;
  uint32_t bestVersion = 0;
  int bestNumber = -1;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::u16string name(fd.cFileName);
    // "eng$ptn." takes 8 characters, so this leaves at most 4 for the extension and skips longer
    // names such as "eng$ptn.123.bak".
    if (name.size() > 12) continue;
    int number = ptn::NumberFromName(Narrow(name));
    if (number < 0) continue;
    std::u16string path = base + u"\\" + name;
    uint32_t version = PeekVersion(HostPath(path), number);
    // The first acceptable file is taken whatever its version, even 0; after that a higher version
    // wins, and the number decides a tie. A file 122 whose section says 12350 therefore beats a
    // file 123 without a section, which counts as 12300.
    if (bestNumber < 0 || version > bestVersion || (version == bestVersion && number > bestNumber)) {
      best = path;
      bestVersion = version;
      bestNumber = number;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return best;
}

// ---- Published view --------------------------------------------------------------------
std::string ViewText() {
  State& s = S();
  std::ostringstream o;
  // Held until the text is complete, so that the settings, contexts and drive table in one view
  // belong together. The mutex is not recursive: the description functions called below must not
  // lock s.mu themselves.
  std::lock_guard<std::mutex> lock(s.mu);
  o << "# Filter driver state (read-only view, rewritten by the driver). Live only while the process\n"
       "# of owner_pid (started at owner_start, in boot owner_boot) runs and driver=loaded.\n";
  // Unload sets g_unloading before it stops the housekeeping thread, so the view written after the
  // loop is the one that gets false here.
  o << StateViewOwnerLines(!g_unloading.load());
  o << "initialized=" << (s.initialized ? 1 : 0) << "\n";
  o << "engine_folder=" << Narrow(s.engineFolder) << "\n";
  o << "last_pattern_file=" << Narrow(s.patternPath) << "\n";
  o << "last_pattern_error=" << s.patternError << "\n";
  if (s.engine) {
    auto db = s.engine.load()->Current();
    for (const ptn::Pattern* p : db->Patterns())
      o << "pattern=" << (p->family == ptn::Family::Spyware ? "spyware" : "virus") << " "
        << ptn::FileName(p->family, p->number) << " version=" << p->version << " signatures=" << p->signatures.size()
        << "\n";
    o << "signatures=" << db->Signatures().size() << "\n";
  }
  o << "drives=";
  // The table is a plain byte vector without the alignment of an entry, hence the copy into a
  // local one. Before the first drive table arrives the vector is empty and the line has no
  // drives. The counter n counts printed entries, so skipped ones leave no stray comma.
  for (size_t i = 0, n = 0; i + sizeof(DriveTableEntry) <= s.driveTable.size(); i += sizeof(DriveTableEntry)) {
    DriveTableEntry e;
    std::memcpy(&e, s.driveTable.data() + i, sizeof e);
    if (!e.bValid) continue;
    // The entries are stored as the caller sent them, possibly without terminators. Writing them
    // into the local copy makes the conversion below stop inside the entry.
    e.Real[127] = 0;
    e.szDrive[9] = 0;
    o << (n++ ? "," : "") << Narrow(e.szDrive) << "=" << Narrow(e.Real) << ":" << e.dwDriveType;
  }
  o << "\n";
  const RealTimeSettings& r = s.realTime;
  o << "monitor=" << (r.monitorOn ? "on" : "off") << "\n";
  o << "monitor_mode=" << MonitorDescription() << "\n";
  o << "monitor_marks=" << MonitorMarksDescription() << "\n";
  o << "deny_write=" << DenyWriteDescription() << "\n";
  // std::hex stays in force on the stream until it is reset. Without the std::dec after each use,
  // the decimal numbers further down would come out in hexadecimal.
  o << "filter_flags=0x" << std::hex << r.filterFlags << std::dec << "\n";
  o << "monitor_network_files=" << (r.monitorNetworkFiles ? 1 : 0) << "\n";
  o << "filter_extension=" << Narrow(r.filterExtension) << "\n";
  o << "exception_extension=" << Narrow(r.exceptionExtension) << "\n";
  // The separator is "|" because Windows does not allow it in file names, while a comma may well
  // be part of a path.
  auto list = [&](const char* key, const std::vector<std::u16string>& v) {
    o << key << "=";
    for (size_t i = 0; i < v.size(); ++i) o << (i ? "|" : "") << Narrow(v[i]);
    o << "\n";
  };
  list("exception_folders", r.exceptionFolders);
  list("exception_files", r.exceptionFiles);
  list("forbidden_folders", r.forbiddenFolders);
  o << "exception_processes=";
  for (size_t i = 0; i < r.exceptionProcesses.size(); ++i) o << (i ? "," : "") << r.exceptionProcesses[i];
  o << "\n";
  for (const auto& [id, c] : s.contexts) {
    o << "[context 0x" << std::hex << id << std::dec << "]\n";
    // The cast makes the value print as a number; a byte type would go to the stream as a
    // character.
    for (const auto& f : c->flags) o << "flag_0x" << std::hex << f.first << std::dec << "=" << int(f.second) << "\n";
    for (const auto& v : c->values) o << "value_0x" << std::hex << v.first << std::dec << "=" << v.second << "\n";
    o << "zip_clean=" << (c->zipClean ? 1 : 0) << "\n";
    o << "move_path=" << Narrow(c->movePath) << "\nsecond_move_path=" << Narrow(c->secondMovePath) << "\n";
    o << "backup_path=" << Narrow(c->backupPath) << "\ntemp_path=" << Narrow(c->tempPath) << "\n";
    o << "rename_extension=" << Narrow(c->renameExtension) << "\nsecond_rename_extension="
      << Narrow(c->secondRenameExtension) << "\n";
    for (const auto& t : c->typeActions) o << "type_action=" << t.type << "," << t.first << "," << t.second << "\n";
    o << "excluded_spyware=";
    // The list is held by pointer and may be null; the key is then written with nothing after it.
    if (c->excludedSpyware)
      for (size_t i = 0; i < c->excludedSpyware->size(); ++i) o << (i ? "," : "") << (*c->excludedSpyware)[i];
    o << "\n";
  }
  o << "[counters]\n";
  const Counters& k = s.counters;
  o << "files_scanned=" << k.filesScanned << "\ninfected=" << k.infected << "\nerrors=" << k.errors
    << "\nactions_failed=" << k.actionsFailed << "\nboot_scans=" << k.bootScans << "\npackets_queued="
    << k.packetsQueued << "\npackets_fetched=" << k.packetsFetched << "\nrequests=" << k.requests
    << "\nkept_left_alone=" << k.keptLeftAlone << "\n";
  return o.str();
}

// Writes the text to a temporary file in the same folder and renames it over state.txt, so a
// reader finds either the old view or the new one, not half of one. The process id in the
// temporary name keeps two processes from writing into the same file.
void WriteView() {
  // The calls that take this error code do not throw. This runs on the housekeeping thread, where
  // an exception that escapes would end the whole process.
  std::error_code ec;
  std::string dir = w32::RuntimeDir() + "/qxfilter";
  std::filesystem::create_directories(dir, ec);
  std::string tmp = dir + "/.state." + std::to_string(::getpid());
  {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::ofstream f(tmp, std::ios::trunc);
    f << ViewText();
    // If the file could not be opened or a write has failed by now, the earlier state.txt stays in
    // place.
    if (!f) return;
  }
  // Set before the rename, so the file has mode 0644 from the moment it appears under its final
  // name, whatever the umask of the process.
  std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
  std::filesystem::rename(tmp, dir + "/state.txt", ec);
}

// Rewrites the view when something changed and signals the drive-change event when the drive
// store of the root changes.
void Housekeeping() {
  // The drive store is the root's "dosdevices" folder, which may not exist yet (a root without it
  // has the default drive C:); the root is watched for its creation.
  const uint32_t kDriveEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
  const std::string dosdevices = w32::RootDir() + "/dosdevices";
  // Non-blocking, so that the read loop below ends once the queue is drained. If inotify is not
  // available the thread still runs and keeps the view up to date on a 200 ms sleep, but it does
  // not signal drive changes.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int rootWatch = -1, driveWatch = -1;
  if (in >= 0) {
    rootWatch = inotify_add_watch(in, w32::RootDir().c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
    // Gives -1 while the folder does not exist; the branch for the root watch adds the watch when
    // the folder appears.
    driveWatch = inotify_add_watch(in, dosdevices.c_str(), kDriveEvents);
  }
  uint64_t lastCount = 0;
  while (!g_stop) {
    struct pollfd p{in, POLLIN, 0};
    // The time limit also sets the pace for the stop flag and the view: without inotify events
    // both are looked at about every 200 ms.
    int n = in >= 0 ? ::poll(&p, 1, 200) : (::usleep(200000), 0);
    if (n > 0 && (p.revents & POLLIN)) {
      alignas(struct inotify_event) char buf[4096];
      bool drives = false;
      for (ssize_t len; (len = ::read(in, buf, sizeof buf)) > 0;) {
        for (char* q = buf; q < buf + len;) {
          const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(q);
          if (e->wd == rootWatch) {
            // An event about the watched folder itself carries no name, so the length is tested
            // before the name is read.
            if (e->len && std::strcmp(e->name, "dosdevices") == 0) {
              drives = true;
              // A folder that is created or moved in is a different directory from the one watched
              // before, so it needs a watch of its own; the old descriptor would report nothing
              // about it.
              if (e->mask & (IN_CREATE | IN_MOVED_TO)) driveWatch = inotify_add_watch(in, dosdevices.c_str(), kDriveEvents);
            }
          } else if (e->wd == driveWatch) {
            drives = true;
          }
          // Records vary in length, and e->len includes the padding after the name. A 16-byte
          // header with a name field of 16 bytes moves the position on by 32.
          q += sizeof(struct inotify_event) + e->len;
        }
      }
      // The whole batch leads to one signal, however many entries of the drive store changed.
      if (drives) {
        State& s = S();
        ++s.driveGeneration;
        // Keeps DropEventsLocked from releasing the event between the test and KeSetEvent.
        std::lock_guard<std::mutex> lock(s.eventMu);
        if (s.driveChange) KeSetEvent(s.driveChange, 0, FALSE);
      }
    }
    uint64_t count = S().counters.requests.load();
    // The exchange stands first so that it runs on every turn and clears the flag even when the
    // count has changed too. Comparing the request count brings the counters up to date without
    // each request having to mark the view dirty; an idle driver does not rewrite the file.
    if (S().viewDirty.exchange(false) || count != lastCount) {
      lastCount = count;
      WriteView();
    }
  }
  if (in >= 0) ::close(in);
  // Still needs the State object, which is why Unload joins this thread before it deletes the
  // state.
  WriteView();
}

// ---- Session ---------------------------------------------------------------------------
void DropEventsLocked(State& s) {
  // Called with s.mu held. The order is s.mu first and then eventMu, as in Initialize; code that
  // holds eventMu must not go on to take s.mu. The references released here are the ones
  // Initialize took.
  std::lock_guard<std::mutex> lock(s.eventMu);
  if (s.notify) ObDereferenceObject(s.notify);
  if (s.driveChange) ObDereferenceObject(s.driveChange);
  // Cleared so that Housekeeping finds no event to signal and a second call releases nothing
  // twice.
  s.notify = s.driveChange = nullptr;
}

// Ends the session: contexts, searches, queued packets, events; the monitor is switched off.
void EndSession() {
  State& s = S();
  std::function<bool(bool)> handler;
  std::map<DWORD, FindState> finds;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A shut-down request, the close of the handle and Unload can all come here for the same
    // session. The first one does the work and the others return.
    if (!s.initialized) return;
    s.initialized = false;
    // Fetch and Dispatch read this without s.mu. From here on a fetch is told there is nothing
    // more, and a fetch that is lingering sees its id gone.
    s.liveContext = 0;
    handler = s.monitorHandler;
    // The searches are taken out under the lock and closed after it is released.
    finds.swap(s.finds);
    auto rt = std::make_shared<ContextSettings>();
    s.contexts.clear();
    s.contexts[0] = rt;
    // The outbreak-prevention items belong to the policy in force, not to the session: a
    // reload of the engine keeps them (the library clears them when the policy ends).
    RealTimeSettings fresh;
    // Everything not copied here falls back to its default. An outbreak-prevention item added to
    // the settings later must be copied as well, or it is lost at each engine reload.
    fresh.oppItem1 = s.realTime.oppItem1;
    fresh.oppItem2 = s.realTime.oppItem2;
    fresh.oppItem3 = s.realTime.oppItem3;
    fresh.oppItem4 = s.realTime.oppItem4;
    fresh.oppItem6 = s.realTime.oppItem6;
    s.realTime = std::move(fresh);
    // With no owner recorded, SessionOwner accepts any open, so the next one to initialise can
    // become the owner.
    s.sessionFile = nullptr;
    DropEventsLocked(s);
  }
  // Called without s.mu, because a handler that asks for the settings through GetRealTimeSettings
  // or ContextOf would otherwise block on itself.
  if (handler) handler(false);
  for (auto& f : finds) FindClose(f.second.find);
  {
    std::lock_guard<std::mutex> lock(s.packetMu);
    s.packets.clear();
    s.packetCount = 0;
  }
  // Ends a fetch that is still lingering, so that it does not sit out the rest of its wait.
  WakeLingeringFetch();
  MarkDirty();
}

// Takes its own references to the two events, loads the newest virus pattern of the folder and
// only then fills in the session. An early failure therefore leaves no session behind, and each
// return on the way gives back the references taken so far.
LONG Initialize(IotInitBlock* b) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.initialized) return kStatusBusy;
    if (!s.engine) return kStatusNotInitialized;
  }
  std::u16string folder = b->pszFolder ? std::u16string(b->pszFolder) : std::u16string();
  PVOID notify = nullptr, drive = nullptr;
  // The reference keeps the event object alive even if the caller closes its handle during the
  // session; it is held until DropEventsLocked.
  if (!b->hNotifyEvent || !NT_SUCCESS(ObReferenceObjectByHandle(b->hNotifyEvent, 0, *ExEventObjectType, KernelMode,
                                                                  &notify, nullptr)))
    return kStatusBadRequest;
  if (!b->hDriveChangeEvent || !NT_SUCCESS(ObReferenceObjectByHandle(b->hDriveChangeEvent, 0, *ExEventObjectType,
                                                                       KernelMode, &drive, nullptr))) {
    // The first event is already referenced and has to be given back before returning.
    ObDereferenceObject(notify);
    return kStatusBadRequest;
  }
  s.engine.load()->Unload();
  std::u16string pattern = NewestVirusPattern(folder);
  if (pattern.empty()) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.patternPath.clear();  // no file was opened: no stale path for the caller to delete
    s.patternError = "no virus pattern file in " + Narrow(folder);
  }
  // LoadPattern locks s.mu itself, so it has to run before the lock below is taken.
  LONG st = pattern.empty() ? kStatusNoPattern : LoadPattern(pattern);
  std::lock_guard<std::mutex> lock(s.mu);
  s.engineFolder = folder;
  if (st != 0) {
    ObDereferenceObject(notify);
    ObDereferenceObject(drive);
    MarkDirty();
    return st;
  }
  {
    // From here the state owns both references, and EndSession releases them through
    // DropEventsLocked.
    std::lock_guard<std::mutex> events(s.eventMu);
    s.notify = static_cast<PRKEVENT>(notify);
    s.driveChange = static_cast<PRKEVENT>(drive);
  }
  s.options = BYTE(b->dwOptions & 0xFF);
  // The fixed upper part keeps the id from being 0, which Fetch treats as no session. The
  // remainder is taken of the whole previous id plus one, so the ids do not simply count up:
  // 0x51F00001 is followed by 0x51F051F2. Two ids in a row differ, and a fetch that still carries
  // the previous session's id is turned away.
  s.driverContext = 0x51F00000u | (s.driverContext + 1) % 0xFFFFu;
  auto rt = std::make_shared<ContextSettings>();
  rt->callback = b->pfnCallback;
  rt->userValue = b->dwUserValue;
  s.contexts.clear();
  s.contexts[0] = rt;
  s.initialized = true;
  // Set so that the first packet of the session signals the event.
  s.signalPending = true;
  // Set after the events and contexts are in place, because Dispatch and Fetch read it without the
  // lock and take a non-zero value as a running session.
  s.liveContext = s.driverContext;
  b->dwDriverContext = s.driverContext;
  b->bDriverByte = 1;
  MarkDirty();
  return 0;
}

// Delivers at most one packet per call. A stale id and an empty queue are answered alike, as
// success with status 1 and only that status word as the length.
LONG Fetch(const void* in, ULONG cbIn, void* out, ULONG cbOut, ULONG_PTR* info) {
  State& s = S();
  if (!out || cbOut < IOT_PACKET_BUFFER_SIZE) return kStatusBadRequest;
  NotificationPacket* p = static_cast<NotificationPacket*>(out);
  DWORD id = 0;
  if (in && cbIn >= sizeof id) std::memcpy(&id, in, sizeof id);
  if (id == 0 || id != s.liveContext.load()) {
    p->lStatus = 1;
    *info = sizeof(LONG);
    return 0;
  }
  // Queue empty: linger (see kFetchLinger). The flag is set before the queue is looked at
  // again, and a producer queues before it looks at the flag, so a detection or a backlog
  // queued meanwhile is either seen here or wakes the wait.
  if (s.packetCount.load(std::memory_order_seq_cst) == 0) {
    std::unique_lock<std::mutex> lock(s.lingerMu);
    s.lingering.store(true, std::memory_order_seq_cst);
    s.lingerCv.wait_for(lock, kFetchLinger, [&] {
      // A new session would not bring this wait its packets back: the id it was called with must
      // still be the live one.
      return s.lingerWake || s.urgentPackets.load(std::memory_order_seq_cst) != 0 ||
             s.packetCount.load(std::memory_order_seq_cst) >= kFetchBacklog || s.liveContext.load() != id;
    });
    s.lingering.store(false, std::memory_order_seq_cst);
    // Reset while lingerMu is held, so that the next linger does not end at once on an old
    // wake-up.
    s.lingerWake = false;
    s.urgentPackets.store(0, std::memory_order_seq_cst);
  }
  std::vector<BYTE> packet;
  {
    std::lock_guard<std::mutex> lock(s.packetMu);
    // Looked at again under the lock: the count was read without it, and another fetch may have
    // taken the packet meanwhile.
    if (!s.packets.empty()) {
      packet = std::move(s.packets.front());
      s.packets.pop_front();
      s.packetCount.store(s.packets.size(), std::memory_order_release);
    } else {
      // The channel stops draining here and waits for the event: the next packet signals it.
      s.signalPending.store(true, std::memory_order_release);
    }
  }
  if (packet.empty()) {
    p->lStatus = 1;
    *info = sizeof(LONG);
    return 0;
  }
  std::memcpy(out, packet.data(), std::min<size_t>(packet.size(), cbOut));
  *info = packet.size();
  ++s.counters.packetsFetched;
  // The buffer is handed back for reuse, so this has to come after the copy; the vector must not
  // be used afterwards.
  RecyclePacketBuffer(std::move(packet));
  return 0;
}

LONG ManualContext(DWORD fn, IotRequestBlock* b) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.initialized) return kStatusNotInitialized;
  if (fn == IOT_FN_INIT_MANUAL_SCAN_CONTEXT) {
    auto c = std::make_shared<ContextSettings>();
    c->id = s.nextContext++;
    c->callback = b->pfnCallback;
    c->userValue = b->dwUserValue;
    s.contexts[c->id] = c;
    b->hContext = c->id;
    MarkDirty();
    return 0;
  }
  // Id 0 is the driver's own entry and cannot be removed by a request. Erasing drops the map's
  // reference only, so a scan that already holds the settings finishes with them.
  if (b->hContext == 0 || !s.contexts.erase(b->hContext)) return kStatusBadContext;
  MarkDirty();
  return 0;
}

LONG PatternInfoOf(IotRequestBlock* b) {
  engine::Engine* eng = GetEngine();
  if (!eng || !b->pData2) return kStatusBadRequest;
  auto db = eng->Current();
  const ptn::Pattern* p = db->PatternOf(ptn::Family::Virus);
  if (!p) return kStatusNoPattern;
  PatternInfo* info = static_cast<PatternInfo*>(b->pData2);
  std::memset(info, 0, sizeof *info);
  info->dwPatternNumber = DWORD(p->number);
  std::memcpy(info->abReserved4, &p->version, 4);
  // Stored in one byte as years since 1900: 2024 becomes 124.
  info->bYear = BYTE(p->year - 1900);
  info->bMonth = BYTE(p->month);
  info->bDay = BYTE(p->day);
  return 0;
}

LONG DefaultExtensions(IotRequestBlock* b) {
  engine::Engine* eng = GetEngine();
  if (!eng) return kStatusNotInitialized;
  const ptn::Pattern* p = eng->Current()->PatternOf(ptn::Family::Virus);
  std::u16string ext = p ? Wide(p->extensions) : std::u16string();
  DWORD capacity = b->dwParam2;
  if (capacity && !b->pData1) return kStatusBadRequest;
  // dwParam2 is the buffer's capacity in characters on the way in and the number copied on the way
  // out. With 300 characters and a capacity of 100, the first 100 are copied.
  DWORD n = DWORD(std::min<size_t>(ext.size(), capacity));
  if (n) std::memcpy(b->pData1, ext.data(), n * sizeof(WCHAR));
  // The terminator is written only if there is room left. A buffer filled completely has none, so
  // the caller must go by the returned count.
  if (n < capacity) static_cast<WCHAR*>(b->pData1)[n] = 0;
  b->dwParam2 = n;
  return 0;
}

// The open that initialised the session (or any open while there is no session).
bool SessionOwner(PFILE_OBJECT file) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // With no session owner, or for a request without a file object, the answer is yes.
  return !s.sessionFile || !file || s.sessionFile == file;
}

// Once IoCompleteRequest has been called the request must not be touched, which is why the callers
// return a constant or a status of their own and do not read it back from irp.
void Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The block answer: status in word 0 of the caller's block (its in/out buffer).
NTSTATUS AnswerBlock(PIRP irp, void* out, ULONG cbOut, LONG status) {
  if (out && cbOut >= sizeof(LONG)) std::memcpy(out, &status, sizeof status);
  Complete(irp, STATUS_SUCCESS, out ? std::min<ULONG>(cbOut, sizeof(IotRequestBlock)) : 0);
  return STATUS_SUCCESS;
}

// Two results travel with a request: the NTSTATUS says whether it was understood, and the status
// word in the answer says how it went. Requests with buffers of their own come first, then the
// settings, then those that carry an IotRequestBlock.
NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  State& s = S();
  ++s.counters.requests;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const DWORD code = sp->Parameters.DeviceIoControl.IoControlCode;
  // With this transfer method both buffers are the caller's own pointers and nothing has checked
  // their sizes, so each branch tests pointer and length before use.
  void* in = sp->Parameters.DeviceIoControl.Type3InputBuffer;
  const ULONG cbIn = sp->Parameters.DeviceIoControl.InputBufferLength;
  void* out = irp->UserBuffer;
  const ULONG cbOut = sp->Parameters.DeviceIoControl.OutputBufferLength;
  // The mask keeps the device type, access and method bits and leaves out the 12 function bits (2
  // to 13). 0xA0284007 passes and carries function 1. The type 0xA028 is the one DriverEntry gives
  // to IoCreateDevice.
  if ((code & 0xFFFFC003u) != 0xA0284003u) {
    Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  const DWORD fn = IotFunctionOfCode(code);
  ULONG_PTR info = 0;
  switch (fn) {
    case IOT_FN_INITIALIZE: {
      // A failed check leaves this switch with break, and the request goes on to the general
      // checks further down.
      if (!in || cbIn < sizeof(IotInitBlock) || !out || cbOut < sizeof(IotInitBlock)) break;
      IotInitBlock* b = static_cast<IotInitBlock*>(in);
      LONG st = Initialize(b);
      if (st == 0) {
        std::lock_guard<std::mutex> lock(s.mu);
        // Records the open that owns the session; shut-down, fetches and the close are measured
        // against it.
        s.sessionFile = sp->FileObject;
      }
      b->lStatus = st;
      if (out != in) std::memcpy(out, b, sizeof *b);
      Complete(irp, STATUS_SUCCESS, sizeof(IotInitBlock));
      return STATUS_SUCCESS;
    }
    case IOT_FN_DEINITIALIZE:
      if (!SessionOwner(sp->FileObject)) return AnswerBlock(irp, out, cbOut, kStatusBadRequest);
      EndSession();
      return AnswerBlock(irp, out, cbOut, 0);
    case IOT_FN_FETCH_NOTIFICATION: {
      if (!SessionOwner(sp->FileObject)) break;
      LONG st = Fetch(in, cbIn, out, cbOut, &info);
      if (st != 0) break;
      Complete(irp, STATUS_SUCCESS, info);
      return STATUS_SUCCESS;
    }
    case IOT_FN_GET_PATTERN_FILE_NAME: {
      if (!out || cbOut < sizeof(WCHAR)) break;
      std::u16string path;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        path = s.patternPath;
      }
      size_t cap = std::min<size_t>(cbOut / sizeof(WCHAR), IOT_PATTERN_PATH_CHARS);
      // At least one character fits here, so cap - 1 does not wrap. A 10-byte buffer holds 5
      // characters: 4 of the path and the terminator.
      size_t n = std::min(path.size(), cap - 1);
      std::memcpy(out, path.data(), n * sizeof(WCHAR));
      static_cast<WCHAR*>(out)[n] = 0;
      Complete(irp, STATUS_SUCCESS, (n + 1) * sizeof(WCHAR));
      return STATUS_SUCCESS;
    }
    case IOT_FN_SET_DRIVE_TABLE: {
      if (!in || cbIn < sizeof(DriveTableEntry) * IOT_DRIVE_COUNT) break;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        const BYTE* p = static_cast<const BYTE*>(in);
        s.driveTable.assign(p, p + sizeof(DriveTableEntry) * IOT_DRIVE_COUNT);
      }
      MarkDirty();
      // The lock is released before these calls, since DenyWriteItemsChanged takes s.mu itself to
      // read the new table.
      MonitorDrivesChanged();
      DenyWriteItemsChanged();  // file names apply on every drive of the table
      return AnswerBlock(irp, out, cbOut, 0);
    }
    case IOT_FN_IS_FILE_ENCRYPTED: {
      if (!out || cbOut < sizeof(IotEncryptionReply)) break;
      IotEncryptionReply* reply = static_cast<IotEncryptionReply*>(out);
      reply->lStatus = HandleIsEncrypted(in, cbIn, reply);
      Complete(irp, STATUS_SUCCESS, sizeof *reply);
      return STATUS_SUCCESS;
    }
    default:
      break;
  }
  if (IsSettingFunction(fn)) {
    if (!IotIsRawInputRequest(fn) && (!in || cbIn < sizeof(IotRequestBlock))) {
      Complete(irp, STATUS_INVALID_PARAMETER, 0);
      return STATUS_INVALID_PARAMETER;
    }
    LONG st = HandleSetting(fn, in, cbIn, out, cbOut);
    // A raw-input request has no block in its input, so its status goes into the output buffer;
    // the others get it in their own block.
    if (IotIsRawInputRequest(fn)) {
      if (out && cbOut >= sizeof(LONG)) std::memcpy(out, &st, sizeof st);
      Complete(irp, STATUS_SUCCESS, out ? std::min<ULONG>(cbOut, sizeof(IotRequestBlock)) : 0);
      return STATUS_SUCCESS;
    }
    static_cast<IotRequestBlock*>(in)->lStatus = st;
    Complete(irp, STATUS_SUCCESS, std::min<ULONG>(cbOut, sizeof(IotRequestBlock)));
    return STATUS_SUCCESS;
  }
  // The remaining requests carry an IotRequestBlock, answered in place.
  if (!in || cbIn < sizeof(IotRequestBlock) || (fn == IOT_FN_SCAN_FILE && !s.engine)) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  IotRequestBlock* b = static_cast<IotRequestBlock*>(in);
  bool known = true;
  // Without a session a search may still be started, but the other block requests are answered
  // with the not-initialised status.
  if (s.liveContext.load() == 0 && fn != IOT_FN_FIND_FIRST_FILE) {
    b->lStatus = kStatusNotInitialized;
    known = false;
  }
  if (known) {
    switch (fn) {
      case IOT_FN_INIT_MANUAL_SCAN_CONTEXT:
      case IOT_FN_DEINIT_MANUAL_SCAN_CONTEXT:
        b->lStatus = ManualContext(fn, b);
        break;
      case IOT_FN_SCAN_FILE: {
        if (!b->pData2 || !ContextOf(b->hContext)) {
          b->lStatus = b->pData2 ? kStatusBadContext : kStatusBadRequest;
          break;
        }
        LONG action = LONG(b->dwParam1);
        ScanOutcome o = ScanFile(b->hContext, -1, std::u16string(static_cast<const WCHAR*>(b->pData2)), action);
        b->lStatus = o.result < 0 ? kStatusCannotRead : o.result;
        break;
      }
      case IOT_FN_GET_PATTERN_INFO:
        b->lStatus = PatternInfoOf(b);
        break;
      case IOT_FN_LOAD_SPECIFIC_PATTERN:
        b->lStatus = b->pData2 ? LoadPattern(static_cast<const WCHAR*>(b->pData2)) : kStatusBadRequest;
        break;
      case IOT_FN_SCAN_BOOT_VIRUS:
      case IOT_FN_SCAN_PARTITION_VIRUS:
      case IOT_FN_CLEAN_BOOT_VIRUS:
        b->lStatus = HandleBootScan(fn, b);
        break;
      case IOT_FN_FIND_FIRST_FILE:
      case IOT_FN_FIND_NEXT_FILE:
      case IOT_FN_FIND_CLOSE:
        b->lStatus = HandleFind(fn, b);
        break;
      case IOT_FN_GET_DEFAULT_EXTENSION_LIST:
        b->lStatus = DefaultExtensions(b);
        break;
      case IOT_FN_ENCRYPT_FILE:
        b->lStatus = HandleEncrypt(b);
        break;
      case IOT_FN_GET_VIRUS_TYPE_INFO:
      case IOT_FN_GET_ENGINE_TYPE_INFO:
        b->lStatus = HandleTypeQuery(fn, b);
        break;
      default:
        // Returns directly, without writing an answer into the caller's block.
        Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  // The answer was written into the input block; a separate output buffer needs a copy, while for
  // a shared one the copy would overlap itself.
  if (out && out != in && cbOut >= sizeof(IotRequestBlock)) std::memcpy(out, b, sizeof *b);
  Complete(irp, STATUS_SUCCESS, std::min<ULONG>(cbOut, sizeof(IotRequestBlock)));
  return STATUS_SUCCESS;
}

// The service's handle closed without a shut-down (it ended): the session ends too.
NTSTATUS Close(PDEVICE_OBJECT, PIRP irp) {
  // Only the close of the open that initialised the session ends it; another open of the
  // device in the process (the outbreak-prevention library's) goes without effect.
  if (SessionOwner(IoGetCurrentIrpStackLocation(irp)->FileObject)) EndSession();
  Complete(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT obj) {
  // The order matters: the session ends, then the monitor and the deny-write guard stop, then the
  // housekeeping thread writes its last view, and the state goes at the very end because all of
  // these use it.
  EndSession();
  UninstallMonitor();
  StopDenyWrite();
  // Set before g_stop; the other way round the thread could write its last view as if the driver
  // were still loaded.
  g_unloading = true;
  g_stop = true;
  if (g_housekeeper) {
    g_housekeeper->join();
    delete g_housekeeper;
    g_housekeeper = nullptr;
  }
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, kLinkName);
  IoDeleteSymbolicLink(&link);
  while (obj->DeviceObject) IoDeleteDevice(obj->DeviceObject);
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The engine belongs to the engine driver, so the pointer is only dropped; what this driver
    // has to give back is the device handle.
    s.engine = nullptr;
    if (s.engineDevice != INVALID_HANDLE_VALUE) CloseHandle(s.engineDevice);
    s.engineDevice = INVALID_HANDLE_VALUE;
  }
  // The block above ends first, because its lock is on a mutex inside the object deleted here.
  delete g_state;
  g_state = nullptr;
}

}  // namespace

// Must be called without s.mu, which it takes twice for short stretches; the file itself is loaded
// with the lock free, so other requests are not held up.
LONG LoadPattern(const std::u16string& windowsPath) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Recorded before the attempt, so that after a failed load the file name request still names
    // the file that was tried.
    s.patternPath = windowsPath;
  }
  engine::Engine* eng = GetEngine();
  if (!eng) return kStatusNotInitialized;
  std::string host = HostPath(windowsPath);
  int status = 0;
  std::string error;
  if (host.empty()) return kStatusPatternOpen;
  bool ok = eng->LoadPatternFile(host, &status, &error);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.patternError = ok ? std::string() : error;
  }
  MarkDirty();
  // A failure that comes without a status is reported as malformed, so that the caller does not
  // take 0 for success.
  if (!ok) return status ? status : kStatusPatternMalformed;
  MonitorPatternsChanged();
  return 0;
}

}  // namespace orvik::filter

using namespace orvik::filter;

// Each step that fails undoes the ones before it. The housekeeping thread and the monitor are
// started at the end, when nothing can fail any more that would require stopping them.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT obj, PUNICODE_STRING) {
  // The engine driver must be running: its engine is the one this filter scans with.
  HANDLE engineDevice = CreateFileW(kZuviNtDevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (engineDevice == INVALID_HANDLE_VALUE) return STATUS_NO_SUCH_DEVICE;
  orvik::engine::Engine* engine = nullptr;
  DWORD got = 0;
  // The engine's device answers with a pointer to its engine in this process. A reply of another
  // length or a null pointer counts as no engine.
  if (!DeviceIoControl(engineDevice, ZUVINT_IOCTL_GET_ENGINE, nullptr, 0, &engine, sizeof engine, &got, nullptr) ||
      got != sizeof engine || !engine) {
    CloseHandle(engineDevice);
    return STATUS_NO_SUCH_DEVICE;
  }
  UNICODE_STRING dev, link;
  RtlInitUnicodeString(&dev, kDeviceName);
  RtlInitUnicodeString(&link, kLinkName);
  PDEVICE_OBJECT d = nullptr;
  // Not exclusive: the outbreak-prevention library, loaded into the service, opens the device
  // beside the channel to send its items. The session stays with the open that initialised it
  // (SessionOwner): only that one ends it, closes it or fetches its packets.
  NTSTATUS st = IoCreateDevice(obj, 0, &dev, 0xA028, 0, FALSE, &d);
  if (!NT_SUCCESS(st)) {
    CloseHandle(engineDevice);
    return st;
  }
  st = IoCreateSymbolicLink(&link, &dev);
  if (NT_SUCCESS(st) && !g_state) {
    // The nothrow form gives null when memory is short, which is turned into a status; an
    // exception must not leave the driver's entry.
    g_state = new (std::nothrow) State;
    if (!g_state) {
      // The common failure path below deletes the device and closes the handle but not the link,
      // so the link is removed here.
      IoDeleteSymbolicLink(&link);
      st = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(d);
    CloseHandle(engineDevice);
    return st;
  }
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.engine = engine;
    // Kept open for as long as the engine is used; Unload closes it.
    s.engineDevice = engineDevice;
    s.initialized = false;
    s.contexts.clear();
    // Entry 0 exists before any session does, so looking it up does not give null.
    s.contexts[0] = std::make_shared<ContextSettings>();
  }
  obj->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
  obj->MajorFunction[IRP_MJ_CLOSE] = Close;
  obj->DriverUnload = Unload;
  // An earlier unload left both flags set. If they stayed so, a new housekeeping thread would stop
  // at once and the view would report the driver as unloaded.
  g_stop = false;
  g_unloading = false;
  g_housekeeper = new std::thread(Housekeeping);
  InstallMonitor();
  return STATUS_SUCCESS;
}
