// The system log: a detection reaches the journal as one entry with its fields when a journal
// runs, and syslog as one line (control characters escaped) when none does. Each case runs in a
// child with a mount namespace of its own, where a socket of the test stands at the journal's
// (or syslog's) address; it needs root for that and is skipped otherwise.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "orvik_test.h"
#include "win32/windows.h"

namespace {

class EventLogTest : public orvik::test::OrvikTest {
 protected:
  // In a child of its own: the folder `dir` becomes a fresh tmpfs holding a datagram socket at
  // `dir`/`name`; `log` is called; what the socket received comes back ("" when nothing did,
  // "skip: ..." when the namespace could not be made).
  std::string Capture(const char* dir, const char* sub, const char* name, void (*log)()) {
    int p[2];
    if (pipe(p) != 0) return "skip: no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      auto say = [&](const std::string& s) {
        (void)!write(p[1], s.data(), s.size());
        _exit(0);
      };
      if (unshare(CLONE_NEWNS) != 0) say("skip: no mount namespace");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("skip: mounts not private");
      if (mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) say(std::string("skip: no tmpfs on ") + dir);
      std::string folder = std::string(dir) + sub;
      if (*sub) {
        for (size_t i = 1; i <= folder.size(); ++i)
          if (i == folder.size() || folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0755);
      }
      const std::string path = folder + "/" + name;
      const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) say("skip: no socket at " + path);
      log();
      OrvikSystemLogFlush(30000);
      pollfd pf{s, POLLIN, 0};
      std::string got;
      if (poll(&pf, 1, 30000) == 1) {
        char buf[65536];
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) got.assign(buf, size_t(n));
      }
      say(got);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
  }
};

void LogOne() {
  OrvikSystemLogDetection(u"Eicar_test_file", u"C:\\pub\\a\uF00Ab.com", u"Vantora quarantined the file.", 1, 1);
}

TEST_F(EventLogTest, DetectionIsOneJournalEntryWithItsFields) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  const std::string got = Capture("/run", "/systemd/journal", "socket", LogOne);
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  ASSERT_FALSE(got.empty()) << "nothing reached the journal's socket";
  for (const char* field : {"PRIORITY=4\n", "SYSLOG_IDENTIFIER=orvik\n", "ORVIK_VIRUS=Eicar_test_file\n",
                            "ORVIK_FILE=C:\\pub\\a\xEF\x80\x8A" "b.com\n", "ORVIK_ACTION=Vantora quarantined the file.\n",
                            "ORVIK_ACTION_INDEX=1\n", "ORVIK_SCAN_TYPE=real-time\n", "ORVIK_SCAN_NUMBER=1\n",
                            "MESSAGE_ID=5b1c3a8e9d4f4e07a2c6f1d0b7e94a31\n",
                            "MESSAGE=Virus found: Eicar_test_file in C:\\pub\\a\xEF\x80\x8A" "b.com (real-time scan): "
                            "Vantora quarantined the file.\n"})
    EXPECT_NE(got.find(field), std::string::npos) << field << "\nin:\n" << got;
}

void LogControl() { OrvikSystemLogDetection(u"V\nX", u"C:\\x", nullptr, 14, 3); }

TEST_F(EventLogTest, WithoutAJournalSyslogGetsOneLine) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  // /run without the journal's socket, and syslog's socket in a /dev of the test's own.
  const std::string got = Capture("/dev", "", "log", [] {
    mount("tmpfs", "/run", "tmpfs", 0, "size=1m");
    LogControl();
  });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  ASSERT_FALSE(got.empty()) << "nothing reached syslog's socket";
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  EXPECT_NE(got.find("orvik["), std::string::npos) << got;
  EXPECT_NE(got.find("Virus found: V\\x0AX in C:\\x (Scan Now scan): action 14"), std::string::npos) << got;
  EXPECT_NE(got.find("action_index=14 scan=Scan Now"), std::string::npos) << got;
  // <28>: facility daemon (3 * 8) + warning (4).
  EXPECT_EQ(got.rfind("<28>", 0), 0u) << got;
}

TEST_F(EventLogTest, FlushWithNothingHandedOverReturnsAtOnce) { EXPECT_TRUE(OrvikSystemLogFlush(0)); }

}  // namespace
