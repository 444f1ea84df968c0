// VtaPIPC.dll: sends, receivers by number, the socket files and the peers' credentials; the
// monitor and listener programs; Chronstr.dll's formats.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_program.h"
#include "chronstr.h"
#include "orvik_test.h"
#include "vipc.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

extern char** environ;

namespace {

using orvik::test::BuildOut;
using orvik::test::TestRoot;

bool WaitUntil(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

std::string SocketPath(int receiver) { return w32::RuntimeDir() + "/ipc/RT." + std::to_string(receiver); }

// The sockets of other users' receivers of channel RT in the users' folder.
std::vector<std::string> UserSocketsOf(int receiver) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string prefix = "RT." + std::to_string(receiver) + ".";
  for (const auto& e : std::filesystem::directory_iterator(w32::RuntimeDir() + "/ipc/users", ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

// A program of the build copied with its libraries into a folder of the test root that every
// user can reach (the build tree may lie in a private folder); its path.
std::string StagedProgram(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string dir = TestRoot() + "/stage";
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  for (const std::string& f : {name, std::string("VtaPIPC.dll"), std::string("liborvikwin32.so")}) {
    std::error_code ec;
    fs::copy_file(BuildOut() + "/" + f, dir + "/" + f, fs::copy_options::overwrite_existing, ec);
    chmod((dir + "/" + f).c_str(), 0755);
  }
  return dir + "/" + name;
}

struct Received {
  std::atomic<int> count{0};
  uint32_t type = 0, id = 0, length = 0, uid = 99999;
  std::string data;
};
Received* g_received = nullptr;
int g_answer = 0;

int Record(void* p) {
  auto* r = static_cast<VipcReceivedRecord*>(p);
  g_received->type = r->dwCmdType;
  g_received->id = r->dwCmdId;
  g_received->length = r->dwDataLength;
  g_received->uid = r->dwSenderUid;
  g_received->data.assign(static_cast<const char*>(r->pData ? r->pData : ""), r->pData ? r->dwDataLength : 0);
  g_received->count++;
  return g_answer;
}

DWORD Send(DWORD handle, DWORD id, const std::string& data, int receiver) {
  alignas(8) unsigned char command[kVipcCommandSize];
  VIPC_CreateCommand(command, 1, id, DWORD(data.size()), handle);
  if (!data.empty()) {
    EXPECT_EQ(VIPC_CmdDataCopy(command, data.data(), handle), VIPC_OK);
  }
  DWORD r = VIPC_SendData(command, receiver, handle);
  VIPC_FreeCommand(command, handle);
  return r;
}

class IpcTest : public orvik::test::OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    g_received = &received_;
    g_answer = 0;
    // The monitor programs run only on an installation root, one with a registry of its own.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_TRUE(std::filesystem::exists(TestRoot() + "/registry.db"));
  }
  void TearDown() override {
    if (receiver_) VIPC_DeInit(&receiver_);
    if (sender_) VIPC_DeInit(&sender_);
    g_received = nullptr;
  }
  void Listen(int receiver) {
    receiver_ = VIPC_Init(Record, 0, "RT");
    ASSERT_NE(receiver_, 0u);
    SetLastError(0);
    VIPC_ReceiveStart(receiver, receiver_);
    ASSERT_EQ(GetLastError(), 0u);
  }
  Received received_;
  DWORD receiver_ = 0;
  DWORD sender_ = 0;
};

TEST_F(IpcTest, SendToReceiverNotListeningFails) {
  sender_ = VIPC_Init(nullptr, 0, "RT");
  ASSERT_NE(sender_, 0u);
  unlink(SocketPath(4).c_str());
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_NO_RECEIVER);
  // A socket file left behind by a receiver that ended is no receiver either.
  Listen(4);
  VIPC_ReceiveStop(receiver_);
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_NO_RECEIVER);
}

TEST_F(IpcTest, CommandReachesItsReceiverWithData) {
  Listen(2);
  sender_ = VIPC_Init(nullptr, 0, "RT");
  std::string data(2160, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  EXPECT_EQ(Send(sender_, 0x1003, data, 2), VIPC_OK);
  EXPECT_EQ(received_.count.load(), 1);
  EXPECT_EQ(received_.type, 1u);
  EXPECT_EQ(received_.id, 0x1003u);
  EXPECT_EQ(received_.length, 2160u);
  EXPECT_EQ(received_.data, data);
  EXPECT_EQ(received_.uid, uint32_t(geteuid()));
  // Another receiver number is another socket: nobody listens as 4.
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_NO_RECEIVER);
  // After the stop the callback is not called again.
  VIPC_ReceiveStop(receiver_);
  EXPECT_NE(Send(sender_, 0x1002, "", 2), VIPC_OK);
  EXPECT_EQ(received_.count.load(), 1);
}

TEST_F(IpcTest, CallsRefuseBadArguments) {
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(VIPC_Init(nullptr, 0, nullptr), 0u);
  EXPECT_EQ(VIPC_Init(nullptr, 0, "../x"), 0u);
  alignas(8) unsigned char command[kVipcCommandSize] = {};
  EXPECT_EQ(VIPC_SendData(command, 4, sender_), VIPC_ERR_COMMAND);  // never created
  VIPC_CreateCommand(command, 1, 0x1003, 16, sender_);
  EXPECT_EQ(VIPC_CmdDataCopy(command, nullptr, sender_), VIPC_ERR_ARGUMENT);
  EXPECT_EQ(VIPC_SendData(command, 4, 0xDEAD), VIPC_ERR_HANDLE);
  EXPECT_EQ(VIPC_SendData(command, 0, sender_), VIPC_ERR_ARGUMENT);
  VIPC_FreeCommand(command, sender_);
  VIPC_CreateCommand(command, 1, 0x1003, kVipcMaxData + 1, sender_);
  EXPECT_EQ(VIPC_CmdDataCopy(command, "x", sender_), VIPC_ERR_COMMAND);
  // A send-only handle does not listen.
  SetLastError(0);
  VIPC_ReceiveStart(3, sender_);
  EXPECT_NE(GetLastError(), 0u);
  DWORD h = sender_;
  VIPC_DeInit(&h);
  EXPECT_EQ(h, 0u);
  sender_ = 0;
}

TEST_F(IpcTest, SecondListenerOfOneReceiverIsRefused) {
  Listen(1);
  DWORD other = VIPC_Init(Record, 0, "RT");
  SetLastError(0);
  VIPC_ReceiveStart(1, other);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  VIPC_DeInit(&other);
  // The first listener still owns its socket.
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 0x1201, "", 1), VIPC_OK);
}

TEST_F(IpcTest, StaleSocketOfOwnUserIsReplaced) {
  const std::string path = SocketPath(5);
  std::filesystem::create_directories(w32::RuntimeDir() + "/ipc");
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);  // bound, never listened: stale
  Listen(5);
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 7, "abc", 5), VIPC_OK);
  EXPECT_EQ(received_.data, "abc");
}

TEST_F(IpcTest, LinkOrForeignFileAtSocketPathIsNotTaken) {
  const std::string path = SocketPath(6);
  std::filesystem::create_directories(w32::RuntimeDir() + "/ipc");
  const std::string victim = TestRoot() + "/victim";
  { std::ofstream(victim) << "keep"; }
  unlink(path.c_str());
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  receiver_ = VIPC_Init(Record, 0, "RT");
  SetLastError(0);
  VIPC_ReceiveStart(6, receiver_);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));  // left alone
  std::ifstream f(victim);
  std::string text;
  f >> text;
  EXPECT_EQ(text, "keep");
  // A sender does not follow it either.
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 1, "", 6), VIPC_ERR_NO_RECEIVER);
  unlink(path.c_str());

  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
  // A socket file of another user is neither removed nor listened on.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
  SetLastError(0);
  VIPC_ReceiveStart(6, receiver_);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(Send(sender_, 1, "", 6), VIPC_ERR_PEER);
  unlink(path.c_str());
}

// A program of the build with its standard output in a file.
using Program = orvik::test::ChildProgram;

void PutWide(std::string& data, size_t offset, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    data[offset + 2 * i] = char(text[i] & 0xFF);
    data[offset + 2 * i + 1] = char(text[i] >> 8);
  }
}

TEST_F(IpcTest, MonitorPrintsAlertsCommandsAndWindowMessages) {
  // The alert's time (seconds since 1970) is shown as local time: the monitor runs in UTC here.
  const char* tz = std::getenv("TZ");
  const std::string savedTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  Program mon("brxntmon");
  if (tz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  ASSERT_GT(mon.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("ready"); }));
  sender_ = VIPC_Init(nullptr, 0, "RT");
  std::string alert(2160, '\0');
  alert[0] = 2;
  const uint32_t when = 1797610884u;  // 2026-12-18 16:21:24 UTC
  std::memcpy(&alert[4], &when, 4);
  PutWide(alert, 8, u"EICAR");
  PutWide(alert, 72, u"C:\\Temp\\a.com");
  PutWide(alert, 1132, u"jdoe");
  PutWide(alert, 1644, u"Vantora cleaned the file.");
  EXPECT_EQ(Send(sender_, 0x1003, alert, 4), VIPC_OK);
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_OK);
  // Both window classes belong to the monitor.
  HWND a = FindWindowW(u"BRXNTMONCLASS", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SendMessageW(a, 0x0BD0, 0, 0), 0);
  HWND b = FindWindowW(u"BrxNTMonClass", nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SendMessageW(b, 0x07F6, 5, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return mon.Lines().size() >= 5; }));
  EXPECT_EQ(mon.Stop(), 0);
  const auto lines = mon.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            "alert scan=2 time=2026-12-18 16:21:24 virus=EICAR file=C:\\Temp\\a.com user=jdoe action=Vantora cleaned "
            "the file.");
  EXPECT_EQ(lines[2], "command id=0x1002 length=0");
  EXPECT_EQ(lines[3].rfind("message class=", 0), 0u);
  EXPECT_NE(lines[3].find("msg=0x0BD0 wparam=0 lparam=0"), std::string::npos);
  EXPECT_NE(lines[4].find("msg=0x07F6 wparam=5 lparam=0"), std::string::npos);
  // Gone with the monitor: its receiver and windows.
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_NO_RECEIVER);
}

TEST_F(IpcTest, MonitorPrintsEveryAlertOnOneLineWithNoRawControlCharacter) {
  struct Case {
    std::u16string file, virus;
    std::string shown;  // "virus=... file=..." as printed
  };
  const Case cases[] = {
      {u"C:\\a\r\nalert scan=0 time=1 virus=FAKE", u"EICAR",
       "virus=EICAR file=C:\\a\\u{000D}\\u{000A}alert scan=0 time=1 virus=FAKE"},
      {u"C:\\x\x1b[2J\x1b]0;t\x07.com", u"V\x7f\x85", "virus=V\\u{007F}\\u{0085} file=C:\\x\\u{001B}[2J\\u{001B}]0;t\\u{0007}.com"},
      {u"C:\\pub\\a\xF05C..\xF05C..\xF05Cvictim.com", u"EICAR",
       "virus=EICAR file=C:\\pub\\a\\u{F05C}..\\u{F05C}..\\u{F05C}victim.com"},
      {u"C:\\bad\xDCFF.com", u"EICAR", "virus=EICAR file=C:\\bad\\u{DCFF}.com"},
      {u"C:\\gnp.\u202Eexe", u"EICAR", "virus=EICAR file=C:\\gnp.\\u{202E}exe"},
      {u"C:\\u{41}\\caf\u00e9\U0001F600", u"EICAR", "virus=EICAR file=C:\\u{005C}u{41}\\caf\xc3\xa9\xf0\x9f\x98\x80"},
  };
  Program mon("brxntmon");
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("ready"); }));
  sender_ = VIPC_Init(nullptr, 0, "RT");
  for (const Case& c : cases) {
    std::string alert(2160, '\0');
    PutWide(alert, 8, c.virus);
    PutWide(alert, 72, c.file);
    PutWide(alert, 1132, u"jdoe");
    EXPECT_EQ(Send(sender_, 0x1003, alert, 4), VIPC_OK);
  }
  ASSERT_TRUE(WaitUntil([&] { return mon.Lines().size() >= 1 + std::size(cases); }));
  EXPECT_EQ(mon.Stop(), 0);
  const auto lines = mon.Lines();
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    EXPECT_NE(lines[i + 1].find(" " + cases[i].shown + " user=jdoe action="), std::string::npos);
    for (char ch : lines[i + 1]) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
  }
}

TEST_F(IpcTest, MonitorRefusesAnAlertOfTheWrongSize) {
  Program mon("brxntmon");
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("ready"); }));
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 0x1003, std::string(100, 'x'), 4), VIPC_OK);
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("bad-alert"); }));
  EXPECT_FALSE(mon.HasLine("alert "));
}

TEST_F(IpcTest, ListenerIsReceiverOne) {
  Program lis("qxlisten");
  ASSERT_TRUE(WaitUntil([&] { return lis.HasLine("ready"); }));
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 0x1201, "", 1), VIPC_OK);
  ASSERT_TRUE(WaitUntil([&] { return lis.HasLine("command id=0x1201 length=0 type=1"); }));
}

TEST_F(IpcTest, UntrustedUserCanNeitherSendNorListen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  Listen(2);
  // Even with the socket file opened to everybody, the receiver refuses a sender of another
  // user: the command never reaches the callback and the send fails.
  chmod(SocketPath(2).c_str(), 0777);
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  chmod(TestRoot().c_str(), 0755);  // reachable by nobody for the duration of the case
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    DWORD h = VIPC_Init(nullptr, 0, "RT");
    alignas(8) unsigned char command[kVipcCommandSize];
    VIPC_CreateCommand(command, 1, 0x1101, 4, h);
    VIPC_CmdDataCopy(command, "\3\0\0\0", h);
    const DWORD r = VIPC_SendData(command, 2, h);
    _exit(r == VIPC_ERR_SEND ? 0 : int(r & 0xFF) + 10);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received_.count.load(), 0);
  // The listener as nobody never takes root's place: it listens as a receiver of its own user,
  // in the users' folder.
  unlink(SocketPath(1).c_str());
  Program lis(StagedProgram("qxlisten"), {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(WaitUntil([&] { return lis.HasLine("ready"); }));
  struct stat st;
  EXPECT_NE(lstat(SocketPath(1).c_str(), &st), 0);
  const auto mine = UserSocketsOf(1);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].rfind("RT.1.65534.", 0), 0u);
  chmod(TestRoot().c_str(), rootStat.st_mode & 07777);
}

// Receivers of other users (the monitor runs in the logged-on user's session): the root service
// reaches each of them, they take commands from root and their own user only, and their place
// cannot be taken by another user.
TEST_F(IpcTest, RootReachesTheReceiverOfAnyUserInAPlaceNoOtherUserCanTake) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  chmod(TestRoot().c_str(), 0755);
  sender_ = VIPC_Init(nullptr, 0, "RT");  // root's handle lays out the folders
  struct stat users;
  ASSERT_EQ(lstat((w32::RuntimeDir() + "/ipc/users").c_str(), &users), 0);
  EXPECT_EQ(users.st_mode & 07777, 01777u);
  EXPECT_EQ(users.st_uid, 0u);

  // A receiver in a process of nobody; its answers come back through a pipe.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
    static int out;
    out = pipeFds[1];
    DWORD h = VIPC_Init(
        [](void* p) {
          auto* r = static_cast<VipcReceivedRecord*>(p);
          const uint32_t line[2] = {r->dwCmdId, r->dwSenderUid};
          if (write(out, line, sizeof line) != ssize_t(sizeof line)) _exit(101);
          return 0;
        },
        0, "RT");
    SetLastError(0);
    VIPC_ReceiveStart(4, h);
    const uint32_t ready[2] = {0, uint32_t(GetLastError())};
    if (write(out, ready, sizeof ready) != ssize_t(sizeof ready)) _exit(102);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  uint32_t line[2] = {};
  ASSERT_EQ(read(pipeFds[0], line, sizeof line), ssize_t(sizeof line));
  ASSERT_EQ(line[1], 0u) << "ReceiveStart as nobody failed";
  const auto sockets = UserSocketsOf(4);
  ASSERT_EQ(sockets.size(), 1u);
  struct stat sock;
  ASSERT_EQ(lstat((w32::RuntimeDir() + "/ipc/users/" + sockets[0]).c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, 65534u);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);

  // A socket that claims another user's receiver (its name says uid 1000) but belongs to
  // nobody is no receiver of user 1000, and gets nothing.
  const std::string fake = w32::RuntimeDir() + "/ipc/users/RT.4.1000.00000000deadbeef";
  int f = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, fake.c_str());
  ASSERT_EQ(bind(f, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(f, 4), 0);
  ASSERT_EQ(lchown(fake.c_str(), 65534, 65534), 0);

  // Root's send reaches nobody's receiver (and only it): the callback sees root as the sender.
  EXPECT_EQ(Send(sender_, 0x1003, std::string(2160, '\0'), 4), VIPC_OK);
  ASSERT_EQ(read(pipeFds[0], line, sizeof line), ssize_t(sizeof line));
  EXPECT_EQ(line[0], 0x1003u);
  EXPECT_EQ(line[1], 0u);
  pollfd pf = {f, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 0), 0) << "the fake receiver was connected to";
  close(f);
  unlink(fake.c_str());
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(pipeFds[0]);
  // Gone with its process (a stale socket is no receiver).
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_NO_RECEIVER);
  chmod(TestRoot().c_str(), rootStat.st_mode & 07777);
}

// A receiver of another user that takes the connection and never answers holds none of root's
// sends while another receiver answers, and ends one it is alone for within the time limit.
TEST_F(IpcTest, AnotherUsersReceiverThatNeverAnswersHoldsUpNoSend) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  chmod(TestRoot().c_str(), 0755);
  sender_ = VIPC_Init(nullptr, 0, "RT");
  // Each child runs as its own user and says on the pipe when it listens.
  auto start = [](uid_t uid, bool answers, int out) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(100);
    char ok = 'y';
    if (answers) {
      DWORD h = VIPC_Init([](void*) { return 0; }, 0, "RT");
      SetLastError(0);
      VIPC_ReceiveStart(4, h);
      if (GetLastError()) ok = 'n';
    } else {
      const std::string path = w32::RuntimeDir() + "/ipc/users/RT.4." + std::to_string(uid) + ".00000000000057a1";
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, path.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) ok = 'n';
    }
    if (write(out, &ok, 1) != 1) _exit(101);
    pause();
    _exit(0);
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t staller = start(65533, false, p[1]);
  const pid_t monitor = start(65534, true, p[1]);
  char a = 0, b = 0;
  ASSERT_EQ(read(p[0], &a, 1), 1);
  ASSERT_EQ(read(p[0], &b, 1), 1);
  ASSERT_EQ(a, 'y');
  ASSERT_EQ(b, 'y');
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_OK);
  kill(monitor, SIGTERM);
  waitpid(monitor, nullptr, 0);
  EXPECT_EQ(Send(sender_, 0x1002, "", 4), VIPC_ERR_SEND);  // ends at the limit, not for ever
  kill(staller, SIGTERM);
  waitpid(staller, nullptr, 0);
  close(p[0]);
  close(p[1]);
  chmod(TestRoot().c_str(), rootStat.st_mode & 07777);
}

TEST_F(IpcTest, MonitorOfAnotherUserShowsTheRootServicesAlerts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  struct stat rootStat;
  ASSERT_EQ(stat(TestRoot().c_str(), &rootStat), 0);
  chmod(TestRoot().c_str(), 0755);
  sender_ = VIPC_Init(nullptr, 0, "RT");
  Program mon(StagedProgram("brxntmon"), {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("ready"); }));
  std::string alert(2160, '\0');
  PutWide(alert, 8, u"EICAR");
  PutWide(alert, 72, u"C:\\eicar.com");
  EXPECT_EQ(Send(sender_, 0x1003, alert, 4), VIPC_OK);
  ASSERT_TRUE(WaitUntil([&] { return mon.HasLine("alert "); }));
  EXPECT_EQ(mon.Stop(), 0);
  const auto lines = mon.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("virus=EICAR file=C:\\eicar.com "), std::string::npos) << lines[1];
  chmod(TestRoot().c_str(), rootStat.st_mode & 07777);
}

TEST_F(IpcTest, IdlePeersDelayNoOtherSend) {
  Listen(2);
  // Three connections that never send anything.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, SocketPath(2).c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  sender_ = VIPC_Init(nullptr, 0, "RT");
  EXPECT_EQ(Send(sender_, 0x1101, "abc", 2), VIPC_OK);
  EXPECT_EQ(received_.count.load(), 1);
  EXPECT_EQ(received_.data, "abc");
  // Answered while every idle peer was still waiting: none of them had been given up first.
  for (int fd : idle) {
    char b;
    EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
  }
}

TEST_F(IpcTest, ListeningLeavesTheProcessUmaskAlone) {
  const mode_t before = umask(022);
  Listen(7);
  EXPECT_EQ(umask(before), 022u);
  struct stat st;
  ASSERT_EQ(lstat(SocketPath(7).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat ipc;
  ASSERT_EQ(lstat((w32::RuntimeDir() + "/ipc").c_str(), &ipc), 0);
  EXPECT_EQ(ipc.st_mode & 07777, 0755u);
}

// ---- Chronstr.dll ----

TEST(ChronstrTest, DefaultAndSetFormats) {
  SYSTEMTIME t = {};
  t.wYear = 2006;
  t.wMonth = 3;
  t.wDay = 15;
  t.wHour = 21;
  t.wMinute = 5;
  t.wSecond = 7;
  WCHAR out[64];
  _qxSetDateFormatW(nullptr);
  _qxSetTimeFormatW(nullptr);
  EXPECT_EQ(__qxGetDateTimeStringW_syst(&t, out, 64, 0x83), 19);
  EXPECT_EQ(std::u16string(out), u"2006/03/15 21:05:07");
  _qxSetDateFormatW(u"dd.MM.yy 'den' ddd MMM");
  _qxSetTimeFormatW(u"h:mm tt");
  __qxGetDateTimeStringW_syst(&t, out, 64, 0x83);
  EXPECT_EQ(std::u16string(out), u"15.03.06 den Wed Mar 9:05 PM");
  __qxGetDateTimeStringW_syst(&t, out, 64, 0x01);
  EXPECT_EQ(std::u16string(out), u"15.03.06 den Wed Mar");
  // Cut to the buffer, always terminated.
  EXPECT_EQ(__qxGetDateTimeStringW_syst(&t, out, 6, 0x83), 5);
  EXPECT_EQ(std::u16string(out), u"15.03");
  EXPECT_EQ(__qxGetDateTimeStringW_syst(nullptr, out, 64, 0x83), 0);
  _qxSetDateFormatW(nullptr);
  _qxSetTimeFormatW(nullptr);
}

}  // namespace
