// The IPC command channel of the service: every command id through IPCRcvCallback (formats
// stored and applied, the launch type of exactly 4 bytes, the spyware dump, other ids and types
// ignored, malformed data refused), the reboot notice reaching the listener, and the check
// whether the monitor is there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companion/chronstr.h"
#include "companion/ipc.h"
#include "companion/ipc_command.h"
#include "platform/helpers.h"
#include "qsc_policy_fixture.h"

// Feeds hand-built command records straight to the service's callback and judges the outcome by
// its return value, the registry, the trace and the text the formatting library then produces. The
// last two tests instead start real sibling programs and follow messages over the channel, waiting
// for a "ready" line before sending. The fixture puts the two libraries into the program folder
// and clears both registry keys before a test body runs. The global handle g_hIPC is shared state:
// both channel tests expect it to be 0 at the start, and the monitor test must release what it
// opens.
extern char** environ;

namespace orvik::test {
namespace {

const std::u16string kRealTime = kProductKeyPath + u"\\Real Time Scan Configuration";
const std::u16string kConsole = u"SOFTWARE\\Quolvex\\Vantora\\service\\Console";

class IpcCommandTest : public QscPolicyTest {
 protected:
  void SetUp() override {
    QscPolicyTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* lib : {"VtaPIPC.dll", "Chronstr.dll"})
      fs::copy_file(BuildOut() + "/" + lib, Host(ProgramFolder()) + "/" + lib, fs::copy_options::overwrite_existing, ec);
    // Several tests check that a value is absent, so both keys must be missing at the start.
    RegDeleteKeyTree(kConsole);
    RegDeleteKeyTree(kRealTime);
  }

  // Length and pointer go into the record unchecked and may disagree, which the malformed-data
  // cases rely on.
  static int Call(DWORD type, DWORD id, const void* data, DWORD length) {
    IpcCommandRecord r{};
    r.dwCmdType = type;
    r.dwCmdId = id;
    r.dwDataLength = length;
    r.pData = data;
    return IPCRcvCallback(&r);
  }
  static int CallText(DWORD id, const std::u16string& text) {
    // The length is in bytes and leaves out the terminator: "dd.MM.yyyy" is 10 characters, so 20
    // bytes.
    return Call(1, id, text.data(), DWORD(text.size() * sizeof(char16_t)));
  }
  static std::u16string Formatted(DWORD flags) {
    // 7 March 2026, 09:05:04. The third field is the day of the week, not the day. Single-digit
    // values tell padded from unpadded fields: "dd" gives 07, "d" gives 7.
    SYSTEMTIME t{2026, 3, 0, 7, 9, 5, 4, 0};
    WCHAR out[128] = {};
    __qxGetDateTimeStringW_syst(&t, out, 128, flags);
    return out;
  }
  // Any result code counts, so this tells that a launch got as far as verification, not that it
  // succeeded.
  bool Launched() const { return CountTraced(R"(\[VerifyQSCBinary\] QSCVerify\(\) = -?\d+)") > 0; }
};

TEST_F(IpcCommandTest, FormatCommandsAreStoredAndApplied) {
  struct Case {
    DWORD id;
    const char16_t* format;
    const char16_t* localeValue;
    const char16_t* consoleValue;
    DWORD flags;  // what the formatting library is asked for
    const char16_t* shown;
  };
  const Case cases[] = {
      {0x0D02, u"dd.MM.yyyy", u"LocaleDateFmt", u"FmtDate", 1, u"07.03.2026"},
      {0x0E01, u"yyyy-M-d", u"LocaleDateFmt", u"FmtDate", 1, u"2026-3-7"},
      {0x0D03, u"H.mm", u"LocaleTimeFmt", u"FmtTime", 2, u"9.05"},
      {0x0E02, u"hh:mm:ss tt", u"LocaleTimeFmt", u"FmtTime", 2, u"09:05:04 AM"},
  };
  // The pass without the Console key has to come first, because the second pass creates the key
  // and leaves it in place.
  for (bool console : {false, true}) {
    if (console) RegSetString(kConsole, u"Other", u"x");
    for (const Case& c : cases) {
      SCOPED_TRACE(Utf16ToUtf8(c.format));
      EXPECT_EQ(CallText(c.id, c.format), 0);
      std::u16string stored;
      ASSERT_TRUE(RegGetString(kRealTime, c.localeValue, &stored));
      EXPECT_EQ(stored, c.format);
      // Shows that the format took effect in the library at once, besides being stored.
      EXPECT_EQ(Formatted(c.flags), c.shown);
      std::u16string shown;
      EXPECT_EQ(RegGetString(kConsole, c.consoleValue, &shown), console);
      if (console) {
        EXPECT_EQ(shown, c.format);
      }
      char hex[8];
      // %X writes no leading zero, so 0x0D02 is expected in the trace as "0xD02".
      std::snprintf(hex, sizeof hex, "%X", c.id);
      EXPECT_TRUE(Traced(std::string("[IPCRcvCallback] Command Id = 0x") + hex + ", Data = " + Utf16ToUtf8(c.format)));
    }
    // The Console key is never created by the command.
    std::u16string none;
    if (!console) {
      EXPECT_FALSE(RegGetString(kConsole, u"FmtDate", &none));
    }
  }
}

TEST_F(IpcCommandTest, FormatTextNeedsNoTerminatorAndStopsAtOne) {
  // Data of exactly the text's bytes (no terminator), and data with a NUL inside.
  const std::u16string text = u"yy/MM/dd";
  EXPECT_EQ(Call(1, 0x0D02, text.data(), DWORD(text.size() * 2)), 0);
  std::u16string stored;
  ASSERT_TRUE(RegGetString(kRealTime, u"LocaleDateFmt", &stored));
  EXPECT_EQ(stored, text);
  // Five characters, 10 bytes: the NUL lies inside the announced length, and the stored text must
  // end before it.
  const char16_t cut[] = u"MM\0dd";
  EXPECT_EQ(Call(1, 0x0D02, cut, 10), 0);
  ASSERT_TRUE(RegGetString(kRealTime, u"LocaleDateFmt", &stored));
  EXPECT_EQ(stored, u"MM");
  // An empty format is the library's default.
  EXPECT_EQ(Call(1, 0x0D02, u"", 0), 0);
  ASSERT_TRUE(RegGetString(kRealTime, u"LocaleDateFmt", &stored));
  EXPECT_EQ(stored, u"");
  EXPECT_EQ(Formatted(1), u"2026/03/07");
}

TEST_F(IpcCommandTest, MalformedDataIsRefusedAndChangesNothing) {
  const BYTE bytes[300] = {'y', 0, 'y', 0, 'y', 0};
  // The limit is in bytes and a character takes two, hence the half.
  std::u16string longest(kIpcMaxFormatBytes / 2, u'y');
  struct Case {
    const char* name;
    DWORD id;
    const void* data;
    DWORD length;
    int expected;
  };
  // The value itself would be a valid launch type; the announced length of 3 is what gets it
  // refused.
  const DWORD three = 3;
  const Case cases[] = {
      {"launch type of 3 bytes", 0x1101, &three, 3, -1},
      {"launch type of 5 bytes", 0x1101, bytes, 5, -1},
      {"launch type of 8 bytes", 0x1101, bytes, 8, -1},
      {"launch type missing", 0x1101, nullptr, 0, -1},
      {"launch type announced, no data", 0x1101, nullptr, 4, -1},
      {"a format announced, no data", 0x0E02, nullptr, 8, -1},
      {"another id announcing data it lacks is ignored", 0x1103, nullptr, 8, 0},
      {"half a character", 0x0D02, bytes, 5, -1},
      {"a format too long to be read back", 0x0D03, bytes, kIpcMaxFormatBytes + 2, -1},
      {"the longest format", 0x0E01, longest.data(), kIpcMaxFormatBytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a format stored by one case would count as stored by the next.
    RegDeleteKeyTree(kRealTime);
    EXPECT_EQ(Call(1, c.id, c.data, c.length), c.expected);
    std::u16string stored;
    const bool format = c.id != 0x1101 && c.id != 0x1103;
    // The one accepted format, 0x0E01, goes to LocaleDateFmt, so the first read succeeds, the
    // second is skipped and stored holds that text.
    EXPECT_EQ(RegGetString(kRealTime, u"LocaleDateFmt", &stored) || RegGetString(kRealTime, u"LocaleTimeFmt", &stored),
              format && c.expected == 0);
    if (format && c.expected == 0) {
      EXPECT_EQ(stored, longest);
    }
  }
  EXPECT_FALSE(Launched());
}

TEST_F(IpcCommandTest, LaunchCommandCarriesItsType) {
  const DWORD type = 3;
  // The result is 0 although the launch is refused: it says the command was well formed, not that
  // the program started.
  EXPECT_EQ(Call(1, 0x1101, &type, 4), 0);
  // No QSC.EXE here: the launch is refused at its verification, which records the code.
  EXPECT_TRUE(Launched());
  EXPECT_TRUE(Traced("[LaunchQSC] Invalid QSC binary file"));
  EXPECT_EQ(StatusValue(u"VerifyQSC"), 0x8000000Cu);
}

TEST_F(IpcCommandTest, DumpCommandRunsTheListing) {
  EXPECT_EQ(Call(1, 0x1102, nullptr, 0), 0);
  const int start = TraceIndex("[IPCRcvCallback] Start to dump spyware");
  // Fatal, because start is used below as the position to search from.
  ASSERT_GE(start, 0);
  EXPECT_GT(TraceIndex("[IPCRcvCallback] End dump spyware", start), start);
  // The library was never initialised here: each step of the listing reports it.
  EXPECT_TRUE(Traced("[DumpSpyware] Set execute mode, nRet = -2147483629!!"));
}

TEST_F(IpcCommandTest, OtherTypesAndIdsAreIgnored) {
  const DWORD type = 3;
  // Id and data would be valid under type 1, so the type alone makes the callback ignore it.
  EXPECT_EQ(Call(2, 0x1101, &type, 4), 0);
  EXPECT_TRUE(Traced("[IPCRcvCallback] Command type = 2"));
  EXPECT_EQ(Call(1, 0x1103, &type, 4), 0);
  EXPECT_EQ(Call(2, 0x0D02, u"yyyy", 8), 0);
  EXPECT_EQ(Call(1, 0x0D04, u"yyyy", 8), 0);
  EXPECT_FALSE(Launched());
  std::u16string none;
  EXPECT_FALSE(RegGetString(kRealTime, u"LocaleDateFmt", &none));
  EXPECT_FALSE(Traced("[IPCRcvCallback] Start to dump spyware"));
  EXPECT_EQ(IPCRcvCallback(nullptr), 0);
}

// A sibling stand-in (the listener qxlisten, the monitor brxntmon) with its standard output in
// a file.
struct Sibling {
  // Stays at -1 until a spawn succeeds. The destructor must not pass that on, since kill with -1
  // signals every process the caller may signal.
  pid_t pid = -1;
  std::string out;
  explicit Sibling(const std::string& name) {
    out = TestRoot() + "/" + name + "." + std::to_string(getpid()) + ".out";
    std::string path = BuildOut() + "/" + name;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Truncating matters because the file name repeats within one process: an old "ready" line
    // would end a wait too early.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Sibling() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child, so it is really gone when the destructor returns.
    waitpid(pid, &status, 0);
  }
  bool Has(const std::string& line) const {
    // Opens and reads the file afresh on each call, so polling sees lines the child has added
    // since.
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);)
      if (l == line) return true;
    return false;
  }
};

TEST_F(IpcCommandTest, RebootNoticeReachesTheListenerOnItsOwnHandle) {
  // Without a listener the send reports that nobody listens.
  SendRebootSpecialLog();
  EXPECT_TRUE(Traced("[SendRebootSpecialLog] Send IPC to QxListen dwRtn = 0x20000003"));
  Sibling listener("qxlisten");
  ASSERT_TRUE(WaitUntil([&] { return listener.Has("ready"); }));
  ASSERT_EQ(g_hIPC, 0u);  // the service's own receiving handle is not needed
  SendRebootSpecialLog();
  // Polled because another process writes the line.
  ASSERT_TRUE(WaitUntil([&] { return listener.Has("command id=0x1201 length=0 type=1"); }));
  EXPECT_TRUE(Traced("[SendRebootSpecialLog] Send IPC to QxListen dwRtn = 0x0"));
  EXPECT_TRUE(Traced(">>> [SendRebootSpecialLog] enter..."));
  EXPECT_TRUE(Traced("[SendRebootSpecialLog] dwCmdType = 0x1201"));
  EXPECT_TRUE(Traced("<<< [SendRebootSpecialLog] leave..."));
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

TEST_F(IpcCommandTest, MonitorCheckAnswersAbsentOnlyWhenTheSendFails) {
  // No handle: taken as present.
  ASSERT_EQ(g_hIPC, 0u);
  EXPECT_TRUE(qxntFindBRXNTIOMonitorByIPC());
  EXPECT_TRUE(Traced("[qxntFindBRXNTIOMonitorByIPC] Invalid IPC handle"));
  // A handle, nobody listening as the monitor.
  g_hIPC = VIPC_Init(nullptr, 0, "RT");
  ASSERT_NE(g_hIPC, 0u);
  EXPECT_FALSE(qxntFindBRXNTIOMonitorByIPC());
  EXPECT_TRUE(Traced("[qxntFindBRXNTIOMonitorByIPC] Send IPC to BrxNTMon dwRtn = 0x20000003"));
  {
    // The block ends the monitor before the handle is released.
    Sibling monitor("brxntmon");
    ASSERT_TRUE(WaitUntil([&] { return monitor.Has("ready"); }));
    EXPECT_TRUE(qxntFindBRXNTIOMonitorByIPC());
    EXPECT_TRUE(Traced("[qxntFindBRXNTIOMonitorByIPC] Send IPC to BrxNTMon dwRtn = 0x0"));
  }
  VIPC_DeInit(&g_hIPC);
  EXPECT_EQ(g_hIPC, 0u);
}

}  // namespace
}  // namespace orvik::test
