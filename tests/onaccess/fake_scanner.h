// A scanner for the monitor's tests: a file holding "INFECTED" is a detection, everything else
// is clean. Records every call; can be made slow or made to wait until released.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "onaccess/onaccess.h"

namespace orvik::onaccess::test {

// Stands in for a real scanner by reading the file behind the event's descriptor, searching it for
// a marker and logging the call before any hold or delay, so tests see scans still in progress.
// The mutex guards the log and the hold state, and one condition variable wakes both held scans
// and the test waiting for them. Size, delay, quick and generation settings are atomics, read
// without that mutex.
class FakeScanner : public Scanner {
 public:
  struct Call {
    std::string path;
    Access access;
    pid_t pid;
    bool may_deny;
    bool infected;
  };

  Verdict Scan(const Event& e) override {
    struct stat st;
    if (slow_above_ > 0 && fstat(e.fd, &st) == 0 && st.st_size > slow_above_) {
      // A large file: scanned at a slow rate (not read: it may be huge); clean.
      {
        std::unique_lock<std::mutex> g(lock_);
        calls_.push_back({e.path, e.access, e.pid, e.may_deny, false});
        // Waiting gives up the lock, so other scans and Calls() go on. Once Release() has run,
        // slow_released_ stays true and later large files no longer wait.
        cv_.wait_for(g, std::chrono::milliseconds(slow_ms_), [&] { return slow_released_; });
      }
      return Verdict{};
    }
    char buf[4096];
    std::string content;
    for (off_t off = 0;;) {
      // Reads at explicit offsets, leaving the descriptor's own file position alone.
      ssize_t n = pread(e.fd, buf, sizeof buf, off);
      if (n <= 0) break;
      content.append(buf, size_t(n));
      off += n;
    }
    bool infected = content.find("INFECTED") != std::string::npos;
    {
      std::unique_lock<std::mutex> g(lock_);
      calls_.push_back({e.path, e.access, e.pid, e.may_deny, infected});
      if (block_) {
        blocked_++;
        cv_.notify_all();
        cv_.wait(g, [&] { return !block_; });
      }
    }
    // Slept outside the lock, so scans on several threads overlap their delays.
    if (delay_ms_ > 0) usleep(useconds_t(delay_ms_) * 1000);
    Verdict v;
    v.deny = infected;
    v.clean = !infected;
    return v;
  }
  uint64_t Generation() const override { return generation_; }
  bool Quick(const Event&, const struct stat&) const override { return quick_; }
  void SetQuick(bool q) { quick_ = q; }

  void BumpGeneration() { generation_++; }
  void SetDelay(int ms) { delay_ms_ = ms; }
  void Block() {
    std::lock_guard<std::mutex> g(lock_);
    block_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    block_ = false;
    slow_released_ = true;
    cv_.notify_all();
  }
  // Files larger than bytes take ms to scan (until Release()).
  void SetSlowAbove(off_t bytes, int ms) {
    slow_above_ = bytes;
    slow_ms_ = ms;
  }
  // Counts scans ever held, not those held now: blocked_ never falls, so after one hold
  // WaitBlocked(1, ...) returns true at once, even following a Release().
  bool WaitBlocked(int n, int timeout_ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return blocked_ >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  // A leading slash pins the whole file name: "/a.txt" does not count "/ba.txt".
  size_t CallsFor(const std::string& suffix) {
    size_t n = 0;
    for (auto& c : Calls())
      if (c.path.size() >= suffix.size() &&
          c.path.compare(c.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        n++;
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool block_ = false;
  bool slow_released_ = false;
  std::atomic<off_t> slow_above_{0};
  std::atomic<int> slow_ms_{0};
  int blocked_ = 0;
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> quick_{false};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace orvik::onaccess::test
