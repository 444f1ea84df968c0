// Deny-write guard: refuses every open for writing of a file below a set of host folders, and
// of a file whose name a rule names below a set of roots, to every process but this one.
//
// Mechanism. One fanotify permission group of its own (pre-content class, so it is asked before
// the content scanners and a refused open is never scanned): FAN_OPEN_PERM with
// FAN_EVENT_ON_CHILD as an inode mark on every folder of the trees, so an open of a file in them
// waits for the guard's answer. The event names the opening thread (FAN_REPORT_TID); the flags
// of its open are read from /proc/<tid>/syscall while the thread waits in the open call (open,
// openat, creat, open_by_handle_at: the flags are a register argument the kernel saved at the
// call's entry, which nothing else can change meanwhile). An open for writing (write or
// read-write access, O_TRUNC or O_CREAT) by a thread of another process is refused (the opener
// gets EPERM); reads and this process's opens are allowed at once. An open under a rule whose
// access cannot be told is refused too: openat2 (its flags lie in the caller's memory, which
// another of its threads may rewrite while we read it), an io_uring worker, the kernel writing a
// core dump. New folders (made or moved in) are marked with their subtrees as inotify reports
// them. Every file of a denied folder also carries a mark of its own (files made or moved in as
// inotify reports them), so an open through another name of it (a hard link made elsewhere,
// before or while the rules are in force) is refused as well; it is known by device, inode and
// birth time.
//
// Not covered: operations on names rather than opens (rename into a folder, unlink, mkdir, link,
// truncate by path, chmod), writes through descriptors opened before the rules applied, and
// opens in the moment between a new folder's (or file's) creation and its mark. A file that a refused open made (the kernel makes it before
// it asks about the open) is taken away again when it is still empty and that same file.
// The group belongs to this process: when it ends (a crash included), the kernel drops the
// group and its marks, and nothing is refused any more.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::onaccess {

struct DenyWriteRules {
  std::vector<std::string> folders;     // host folders: no write anywhere below them
  std::vector<std::string> name_roots;  // host folders whose trees name_denied judges
  // Asked for an open below a name root (host path of the file): true when a rule names it.
  // Runs on the guard's thread: it must not open files.
  std::function<bool(const std::string& path)> name_denied;
  bool Empty() const { return folders.empty() && (name_roots.empty() || !name_denied); }
};

struct DenyWriteStats {
  uint64_t events = 0;          // opens asked about
  uint64_t denied = 0;          // opens for writing refused
  uint64_t own = 0;             // opens of this process, allowed
  uint64_t reads = 0;           // opens under a rule that do not write, allowed
  uint64_t folders_marked = 0;  // folders carrying a mark now (trees and new folders)
  bool complete = true;         // false: some folder could not be marked or watched (the
                                // system's bound on marks or watches): the guard is partial
};

class DenyWriteGuard {
 public:
  DenyWriteGuard();
  ~DenyWriteGuard();  // stops
  DenyWriteGuard(const DenyWriteGuard&) = delete;
  DenyWriteGuard& operator=(const DenyWriteGuard&) = delete;

  // Puts the rules in force, replacing the previous ones (the new marks are in place before the
  // old group goes, so nothing slips through the change). Empty rules stop the guard. False
  // with errno when the guard cannot enforce them (no fanotify permission group: not root); the
  // guard then enforces nothing.
  bool Apply(const DenyWriteRules& rules);
  // Lifts every rule; pending opens are allowed.
  void Stop();
  bool Active() const;
  DenyWriteStats GetStats() const;

 private:
  struct Impl;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::onaccess
