// Terminal sessions: the root's override table, the login records, the query classes, and the
// built-in wtsapi32.dll that the service loads at run time.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Each test puts its own rows into the table through Write, and TearDown removes the file after
// every test, passed or failed. Without that, rows left by one test would decide the sessions the
// next one sees, and the login record test needs the table to be absent.
class WtsTest : public OrvikTest {
 protected:
  std::string Table() { return orvik::test::TestRoot() + "/wts_sessions"; }
  void TearDown() override { std::filesystem::remove(Table()); }
  void Write(const std::string& text) { std::ofstream(Table()) << text; }
};

// Seven lines go in and four sessions come out: the "#" line, the row whose id is no number and
// the row with an unknown state are dropped without failing the call. The rest keep the order of
// the table.
TEST_F(WtsTest, SessionsFromTheOverrideTable) {
  Write(
      "# id station state user domain\n"
      "0 Console Disconnected\n"
      "1 RDP-Tcp#0 Active alice\n"
      "2 RDP-Tcp#1 Active bob CORP\n"
      "three bad line\n"
      "4 Odd NoSuchState\n"
      "65536 RDP-Tcp Listen\n");
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  struct Expected {
    DWORD id;
    const char16_t* station;
    WTS_CONNECTSTATE_CLASS state;
  } expected[] = {{0, u"Console", WTSDisconnected},
                  {1, u"RDP-Tcp#0", WTSActive},
                  {2, u"RDP-Tcp#1", WTSActive},
                  {65536, u"RDP-Tcp", WTSListen}};
  // An ASSERT, because the loop indexes `expected`, which has four entries, by `count`.
  ASSERT_EQ(count, 4u);
  for (DWORD i = 0; i < count; ++i) {
    EXPECT_EQ(info[i].SessionId, expected[i].id);
    EXPECT_EQ(std::u16string(info[i].pWinStationName), expected[i].station);
    EXPECT_EQ(info[i].State, expected[i].state);
  }
  // Freed only after the loop, which still reads the station names through the array.
  WTSFreeMemory(info);

  // One row for each query; `text` picks the branch below, so `number` is ignored when a text is
  // given.
  struct Query {
    DWORD session;
    WTS_INFO_CLASS cls;
    const char16_t* text;  // null: a number
    DWORD number;
  } queries[] = {
      {1, WTSUserName, u"alice", 0},
      {2, WTSUserName, u"bob", 0},
      {2, WTSDomainName, u"CORP", 0},
      {0, WTSUserName, u"", 0},
      {2, WTSWinStationName, u"RDP-Tcp#1", 0},
      {2, WTSSessionId, nullptr, 2},
      {0, WTSConnectState, nullptr, DWORD(WTSDisconnected)},
      {WTS_CURRENT_SESSION, WTSSessionId, nullptr, 1},  // the first active session
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(testing::Message() << q.session << " class " << int(q.cls));
    LPWSTR buf = nullptr;
    DWORD bytes = 0;
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, q.session, q.cls, &buf, &bytes));
    if (q.text) {
      EXPECT_EQ(std::u16string(buf), q.text);
      // The size is in bytes and includes the terminator: "alice" gives (5 + 1) * 2 = 12, and an
      // empty name still gives 2.
      EXPECT_EQ(bytes, (std::u16string(q.text).size() + 1) * sizeof(WCHAR));
    } else {
      EXPECT_EQ(bytes, sizeof(DWORD));
      // Numbers come back through the same LPWSTR parameter, so the buffer is read as a DWORD and
      // not as text.
      EXPECT_EQ(*reinterpret_cast<DWORD*>(buf), q.number);
    }
    WTSFreeMemory(buf);
  }
  // A user without a domain is in this computer's.
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSDomainName, &buf, &bytes));
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
  // The size goes in as the capacity with the terminator, and the call overwrites it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(computer, &n);
  EXPECT_EQ(std::u16string(buf), computer);
  WTSFreeMemory(buf);
  // A start value that is not the expected answer, so a call that succeeds without writing the id
  // is noticed.
  DWORD sid = 99;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &sid));
  EXPECT_EQ(sid, 1u);
  // The console session stays 0 although its row is Disconnected, while the process itself belongs
  // to session 1, the first active row.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0u);
}

// Every call here has one wrong argument and is otherwise valid, so the error code can be traced
// to that argument.
TEST_F(WtsTest, ErrorsOfTheCalls) {
  Write("0 Console Active carol\n");
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  struct Case {
    HANDLE server;
    DWORD reserved, version;
    DWORD error;
  } cases[] = {{reinterpret_cast<HANDLE>(uintptr_t(8)), 0, 1, ERROR_INVALID_HANDLE},
               {WTS_CURRENT_SERVER_HANDLE, 1, 1, ERROR_INVALID_PARAMETER},
               {WTS_CURRENT_SERVER_HANDLE, 0, 2, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    // The error code is read right after the call, before another call can replace it.
    EXPECT_FALSE(WTSEnumerateSessionsW(c.server, c.reserved, c.version, &info, &count));
    EXPECT_EQ(GetLastError(), c.error);
  }
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 7, WTSUserName, &buf, &bytes));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Session 0 exists, so the class is the cause here. A known class that is not served and a value
  // outside the enumeration (500, below) give different errors.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSClientDisplay, &buf, &bytes));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTS_INFO_CLASS(500), &buf, &bytes));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(WtsTest, TheServiceLoadsTheCallsFromTheBuiltInModule) {
  Write("0 Console Connected\n1 RDP-Tcp#3 Active dave\n");
  HMODULE m = LoadLibraryW(u"wtsapi32.dll");
  ASSERT_NE(m, nullptr);
  using Enum = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, PWTS_SESSION_INFOW*, DWORD*);
  using Query = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using Free = void(WINAPI*)(PVOID);
  // GetProcAddress returns a generic function pointer, which must be cast back to the exact
  // signature and calling convention before the call.
  auto enumerate = reinterpret_cast<Enum>(reinterpret_cast<void*>(GetProcAddress(m, "WTSEnumerateSessionsW")));
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(m, "WTSQuerySessionInformationW")));
  auto release = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(m, "WTSFreeMemory")));
  ASSERT_TRUE(enumerate && query && release);
  PWTS_SESSION_INFOW info;
  DWORD count;
  ASSERT_TRUE(enumerate(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  // 0xFFFFFFFF stands for "none found" and also ends the loop at the first active session: row 0
  // is only Connected, so row 1 is taken.
  DWORD active = 0xFFFFFFFF;
  for (DWORD i = 0; i < count && active == 0xFFFFFFFF; ++i)
    if (info[i].State == WTSActive) active = info[i].SessionId;
  release(info);
  ASSERT_EQ(active, 1u);
  LPWSTR user;
  DWORD bytes;
  ASSERT_TRUE(query(WTS_CURRENT_SERVER_HANDLE, active, WTSUserName, &user, &bytes));
  EXPECT_EQ(std::u16string(user), u"dave");
  release(user);
  // The module is let go last, because `release` is a function inside it.
  FreeLibrary(m);
}

// Calls no Write, so the result depends on the machine; the checks therefore compare the state and
// the user name with each other instead of with fixed names.
TEST_F(WtsTest, LoginRecordsGiveTheConsoleSession) {
  // Without the table: whatever the machine's login records say, session 0 is the console,
  // active exactly when somebody is logged in to it.
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  ASSERT_GE(count, 1u);
  EXPECT_EQ(info[0].SessionId, 0u);
  EXPECT_EQ(std::u16string(info[0].pWinStationName), u"Console");
  WTS_CONNECTSTATE_CLASS state = info[0].State;
  EXPECT_TRUE(state == WTSActive || state == WTSConnected);
  for (DWORD i = 1; i < count; ++i) EXPECT_EQ(info[i].State, WTSActive);
  WTSFreeMemory(info);
  LPWSTR user = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 0, WTSUserName, &user, &bytes));
  // Both sides must agree: an active console has a user name (false == false), a merely connected
  // one has an empty name (true == true).
  EXPECT_EQ(std::u16string(user).empty(), state != WTSActive);
  WTSFreeMemory(user);
}

}  // namespace
