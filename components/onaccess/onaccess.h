// On-access monitor: real-time scanning of the files under a set of host folders.
//
// Mechanism.
//   Privileged (CAP_SYS_ADMIN): one fanotify group of the content class. An open raises
//   FAN_OPEN_PERM and waits for our answer, so an infected file is never handed to the opener
//   ("incoming"); a close after writing raises FAN_CLOSE_WRITE, which is scanned without
//   blocking anyone ("outgoing"). Everything that is not under a monitored folder is answered
//   "allow" at once.
//   Unprivileged: inotify on every folder; written files are scanned at close, nothing is
//   prevented. Mode() says which mode is in force.
//
// Marking (MarkMode):
//   Folders     an inode mark on every folder of each tree (events of its children), new folders
//               marked as they appear (a notification group reporting directory creation and
//               moves, then a walk of the new folder for what appeared before its mark);
//   Filesystem  one filesystem mark per file system that holds a monitored folder; accesses
//               outside the folders are answered at once and silenced with an ignore mark.
//   Mount       each folder is bind-mounted onto itself and the bind mount gets a mount mark:
//               every access through it is asked about, a folder made or moved in a moment ago
//               included (no window between mkdir and a mark), and nothing outside the tree is
//               intercepted. rename() and link() do not cross mounts, so no inode carries an
//               ignore mark in from outside. Folder marks as in Folders mode stay beside it for
//               accesses that reach the tree through another mount (a working folder or a
//               descriptor taken before the bind, a copy of the mount in another mount
//               namespace); those keep the short window of Folders mode. A bind mount found at a
//               folder when starting (one of ours left by a killed monitor: the same file system
//               and the same folder) is taken over instead of stacking another; Stop() unmounts
//               what it made or took over. Where no bind mount can be made (no CAP_SYS_ADMIN in
//               the mount namespace, a locked mount) the monitor falls back to Folders mode and
//               Stats::mount_marks says 0.
//
// Verdicts. Scanning runs on a pool of workers (as many as cores) fed by a bounded queue.
// A clean verdict is remembered in the verdict cache (VerdictCache) and, for opens, as an ignore
// mark on the file's inode that the kernel clears on the next modification, so a known-clean
// file is opened without asking us at all. Both are dropped when the scanner's generation
// (patterns or settings) changes.
//
// Known clean only while no writer is invisible (see also RootOnly in monitor.cpp: a file only
// root may write gets its ignore mark without a lease). A write through a writable shared mapping
// raises no modification event and may leave the change time alone, so a clean verdict is kept
// (cache entry and ignore mark) only under a read lease the monitor holds on the file: the
// kernel refuses the lease while anyone has the file open for writing (a writable shared
// mapping included), and breaks it when someone opens the file for writing or truncates it; the
// break reaches the reader as a signal, which drops the cache entry and the ignore mark before
// it releases the lease and lets the writer's open go on. A file open for writing when its
// verdict comes is scanned again at every open. Leases cost one descriptor each (a duplicate of
// the event's; about half a KiB of kernel memory with the lease) and are bounded: Options::
// lease_cap files (Start() raises the descriptor limit to make room for them, as root up to the
// system's bound, and lowers the cap to what fits with a reserve for events: a descriptor the
// kernel cannot make for an event is a denied open), and Options::lease_bytes_cap bytes of the
// files' allocation, since a leased file deleted meanwhile keeps its blocks until released (the
// reader releases leases of deleted files as it sweeps them). At the bound the oldest leases go
// with their ignore marks; their cache entries, and those of files that could not be leased,
// stay valid only while nobody writes: every close after writing that the reader reads voids
// the file's entry, and every cache hit first looks for a writer (a read lease taken and given
// back at once). A lease has one visible effect on others: an open for writing with O_NONBLOCK
// of a leased file fails once with EWOULDBLOCK (the kernel's answer while a lease is broken),
// where a blocking open waits the few microseconds the reader takes to release it.
//
// Lanes and shared scans. A file of up to Options::fast_lane_bytes is scanned by the fast lane
// (or by the reader itself when Scanner::Quick() says so); larger ones go to a lane of their own
// (Options::big_workers threads), so no amount of large files delays the verdict of small ones.
// Concurrent opens of one file (device, inode, change time, size) share one scan: the openers
// that come while a scan of the file is queued or running wait for its verdict.
//
// Time-out policy. A permission event of a large file (big lane) that has no verdict within
// Options::verdict_bound is answered "allow" and counted (timed_out); its scan goes on, and a
// detection is remembered, so the next open of that content is denied at once. An event of a
// small file (fast lane, scanned well within the bound on any machine) is never allowed by
// time-out: it waits for its verdict, and is denied (timed_out_denied) only if none comes
// within Options::small_hard_bound (a scanner that hangs), failing closed. Stop() answers every
// pending event ("allow"). When the process dies, the kernel answers its pending events itself
// ("allow") as it releases the group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvik::onaccess {

enum class Access : uint8_t {
  Open,        // before the opener gets the file (may be denied, privileged mode only)
  CloseWrite,  // after a writer closed it (never blocks anyone)
};

// One access handed to the scanner.
struct Event {
  int fd = -1;            // readable descriptor of the file (not ours to close); reads through
                          // it raise no further events
  std::string path;       // host path at the time of the event
  pid_t pid = 0;          // process that made the access
  Access access = Access::Open;
  bool may_deny = false;  // the opener waits for this verdict (a permission event)
  bool report_clean = true;  // false while the queue is over its high mark: clean-file reports
                             // may be dropped, detections never
  bool on_reader = false;    // scanned by the reader (Quick() said so): must not open files
};

struct Verdict {
  bool deny = false;      // refuse the open (only honoured for may_deny events)
  bool clean = true;      // nothing found: cacheable as known clean
  bool cacheable = true;  // false when the verdict depends on more than the content (a file
                          // skipped by a setting, a read error): not cached, no ignore mark
  bool hand_over = false; // on the reader only: scan again on a worker (where actions that open
                          // or move files may run). With deny the opener is refused at once (the
                          // worker's scan acts, reports, and answers those who wait for it);
                          // without, nothing is decided and the opener keeps waiting
};

// What the monitor calls. Scan() runs on the worker threads, concurrently.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Verdict Scan(const Event& event) = 0;
  // Changes whenever patterns or settings change: verdicts of older generations are void.
  virtual uint64_t Generation() const { return 0; }
  // Accesses of this process are not scanned (asked by the reader for every access, so a
  // change of the excluded processes applies to the next access).
  virtual bool SkipProcess(pid_t pid) const {
    (void)pid;
    return false;
  }
  // True when Scan() of this file is short and opens no file (reads only through the event's
  // descriptor): the monitor's reader then scans it at once instead of handing it to a worker,
  // which saves a thread wake-up on every open. Whatever may take long, or may act on files
  // (open, move, write them), must answer false.
  virtual bool Quick(const Event& event, const struct stat& st) const {
    (void)event;
    (void)st;
    return false;
  }
};

enum class MarkMode : uint8_t { Folders, Filesystem, Mount };

enum class Mode : uint8_t {
  Off,
  Fanotify,  // permission events: infected opens denied, written files scanned
  Inotify,   // no prevention: written files scanned after the fact
};
const char* ModeName(Mode mode);

struct Options {
  std::vector<std::string> folders;  // host folders whose trees are watched
  MarkMode marks = MarkMode::Folders;
  unsigned workers = 0;              // 0: as many as cores
  size_t queue_capacity = 4096;      // events waiting for a worker; beyond it, the reader
                                     // keeps events without their descriptor (see monitor.cpp)
  std::chrono::milliseconds verdict_bound{3000};
  std::chrono::milliseconds small_hard_bound{60000};  // fast-lane events: denied past it
  uint64_t fast_lane_bytes = 16u << 20;  // larger files are scanned by the big lane
  unsigned big_workers = 0;          // 0: a quarter of the workers, at least 2
  size_t lease_cap = 32768;          // files known clean at once (one descriptor each)
  uint64_t lease_bytes_cap = 1ull << 30;  // their allocated bytes
  bool use_cache = true;
  bool use_ignore_marks = true;
  bool privileged = true;            // false: force the inotify mode (tests)
};

struct Stats {
  uint64_t events = 0;          // accesses seen under the folders
  uint64_t outside = 0;         // accesses outside the folders answered at once
  uint64_t skipped_pid = 0;     // own process and excluded processes
  uint64_t scanned = 0;         // Scan() calls
  uint64_t cache_hits = 0;
  uint64_t denied = 0;
  uint64_t timed_out = 0;       // answered "allow" at the bound
  uint64_t answered_on_stop = 0;
  uint64_t ignore_marks = 0;    // ignore marks placed
  uint64_t reports_suppressed = 0;  // events handed over with report_clean = false
  uint64_t overflow = 0;        // events the kernel lost (notification queue overflow)
  uint64_t folders_marked = 0;
  uint64_t mount_marks = 0;     // bind mounts marked (Mount mode; 0: fell back to folder marks)
  uint64_t shared_scans = 0;    // opens that waited for a scan of the same file under way
  uint64_t big_lane = 0;        // events handed to the big lane
  uint64_t timed_out_denied = 0;  // fast-lane events denied at small_hard_bound
  uint64_t infected_hits = 0;   // opens denied at once: content found infected before
  uint64_t leases = 0;          // files held under a read lease now
  uint64_t lease_breaks = 0;    // leases broken by a writer (its verdict dropped)
  uint64_t not_cached = 0;      // clean verdicts not kept: file open for writing, or bound reached
};

class Monitor {
 public:
  Monitor();
  ~Monitor();  // stops
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching; false with errno when nothing could be watched. The scanner must outlive
  // Stop(). Privileged mode falls back to inotify when fanotify cannot be used.
  bool Start(const Options& options, Scanner* scanner);
  // Answers every pending event ("allow"), ends the threads, removes all marks.
  void Stop();
  bool Running() const;
  Mode CurrentMode() const;
  // How the folders are marked, for people: "mount", "folders", "filesystem", "inotify",
  // "none", or (Mount asked for, no bind mount made) "folders (fell back from mount marks:
  // <reason>)".
  std::string MarksDescription() const;

  // Processes whose accesses are never scanned (the monitor's own process always is one).
  void SetExcludedPids(const std::set<pid_t>& pids);
  // Voids every cached verdict and ignore mark; returns once they are gone. A change of the
  // scanner's Generation() alone is noticed at the next event or within 100 ms.
  void Invalidate();
  Stats GetStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::onaccess
