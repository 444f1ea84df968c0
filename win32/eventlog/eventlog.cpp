/*
 * Reports virus detections to the system log without making the caller wait for it.
 * OrvikSystemLogDetection copies its arguments into an Event and queues it, and a detached thread
 * running Serve takes events out one by one and passes them to Send, which prefers the systemd
 * journal when built in and falls back to syslog. One mutex guards the shared queue. The thread
 * starts with the first detection in each process, and OrvikSystemLogFlush waits until the queue
 * is empty and the last event has been sent.
 */
#include "win32/eventlog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "win32/internal/root.h"
#include "win32/text.h"

#ifdef ORVIK_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif

namespace {

// Bounds memory when the log is slower than the detections; later events are then counted in
// dropped and not stored.
constexpr size_t kMaxWaiting = 4096;
constexpr size_t kMaxChars = 2048;
// Identifies the entry kind "virus found" in the journal (journalctl MESSAGE_ID=...).
constexpr const char* kMessageId = "5b1c3a8e9d4f4e07a2c6f1d0b7e94a31";

struct Event {
  std::string virus, file, action, root;
  int actionIndex = 0, scanNumber = 0;
};

struct Queue {
  std::mutex m;
  std::condition_variable cv, idle;
  std::deque<Event> waiting;
  // Events lost since the last one was taken out; Serve reports the number with the next event and
  // resets it.
  size_t dropped = 0;
  // True while an event is out of the queue but not yet sent, so an empty queue alone does not
  // mean the work is done.
  bool busy = false;
  bool started = false;
  pid_t owner = 0;  // the process whose thread serves the queue (a forked child starts its own)
};

Queue& Q() {
  static Queue* q = new Queue;  // never destroyed: the sender may still run at exit
  return *q;
}

// Null gives an empty string, and long text is cut to kMaxChars UTF-16 units before conversion.
std::string Utf8(const WCHAR* s) {
  if (!s) return {};
  std::u16string_view v(s);
  if (v.size() > kMaxChars) v = v.substr(0, kMaxChars);
  return Utf16ToUtf8(v);
}

const char* ScanWords(int n) {
  switch (n) {
    case 1: return "real-time";
    case 2: return "scheduled";
    case 3: return "Scan Now";
    default: return "unknown";
  }
}

// For syslog's one line: control characters as \xNN.
std::string OneLine(const std::string& s) {
  std::string out;
  // As unsigned char, UTF-8 bytes from 0x80 up pass unchanged instead of looking negative. A line
  // feed becomes \x0A.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

bool JournalRuns() {
  struct stat st;
  return stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

void Send(const Event& e, size_t dropped) {
  const std::string message = "Virus found: " + e.virus + " in " + e.file + " (" + ScanWords(e.scanNumber) +
                              " scan): " + (e.action.empty() ? "action " + std::to_string(e.actionIndex) : e.action);
#ifdef ORVIK_HAVE_JOURNAL
  if (JournalRuns()) {
    const int r = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_WARNING, "SYSLOG_IDENTIFIER=orvik",
                                  "MESSAGE_ID=%s", kMessageId, "ORVIK_VIRUS=%s", e.virus.c_str(), "ORVIK_FILE=%s",
                                  e.file.c_str(), "ORVIK_ACTION=%s", e.action.c_str(), "ORVIK_ACTION_INDEX=%d",
                                  e.actionIndex, "ORVIK_SCAN_TYPE=%s", ScanWords(e.scanNumber),
                                  "ORVIK_SCAN_NUMBER=%d", e.scanNumber, "ORVIK_ROOT=%s", e.root.c_str(),
                                  "ORVIK_DROPPED=%zu", dropped, nullptr);
    // On a journal error the event still goes to syslog below.
    if (r >= 0) return;
  }
#endif
  openlog("orvik", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_WARNING, "%s virus=%s file=%s action_index=%d scan=%s root=%s%s", OneLine(message).c_str(),
         OneLine(e.virus).c_str(), OneLine(e.file).c_str(), e.actionIndex, ScanWords(e.scanNumber),
         OneLine(e.root).c_str(), dropped ? (" dropped=" + std::to_string(dropped)).c_str() : "");
}

void Serve() {
  Queue& q = Q();
  std::unique_lock lock(q.m);
  for (;;) {
    q.cv.wait(lock, [&] { return !q.waiting.empty(); });
    Event e = std::move(q.waiting.front());
    q.waiting.pop_front();
    const size_t dropped = q.dropped;
    q.dropped = 0;
    q.busy = true;
    // Unlocked while sending, so a slow log does not block threads that report detections.
    lock.unlock();
    Send(e, dropped);
    lock.lock();
    q.busy = false;
    if (q.waiting.empty()) q.idle.notify_all();
  }
}

}  // namespace

void WINAPI OrvikSystemLogDetection(const WCHAR* virus, const WCHAR* file, const WCHAR* actionText, int actionIndex,
                                    int scanNumber) {
  try {
    Event e{Utf8(virus), Utf8(file), Utf8(actionText), w32::RootDir(), actionIndex, scanNumber};
    Queue& q = Q();
    std::lock_guard lock(q.m);
    // Threads do not survive fork. A child finds another owner, drops the copied entries, which
    // belong to the parent's thread, and starts its own.
    if (!q.started || q.owner != getpid()) {
      q.waiting.clear();
      q.busy = false;
      std::thread(Serve).detach();
      // Set only after the thread was created; if that throws, the next call tries again.
      q.started = true;
      q.owner = getpid();
    }
    if (q.waiting.size() >= kMaxWaiting) {
      ++q.dropped;
      return;
    }
    q.waiting.push_back(std::move(e));
    q.cv.notify_one();
  } catch (...) {
    // Out of memory or no thread: the system log misses this entry; the product's own log has it.
  }
}

BOOL WINAPI OrvikSystemLogFlush(DWORD timeoutMs) {
  Queue& q = Q();
  std::unique_lock lock(q.m);
  if (!q.started || q.owner != getpid()) return TRUE;
  // Events added during the wait are waited for too. A timeout of 0 just tests the current state.
  return q.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return q.waiting.empty() && !q.busy; })
             ? TRUE
             : FALSE;
}
