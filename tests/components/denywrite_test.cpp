// The filter driver's deny-write items (outbreak prevention) with the real drivers: folders
// (item 3) and file names (item 4) sent through the channel are enforced for other processes
// (forked children) and not for this one, which plays the service; they outlive a session of the
// channel (an engine reload keeps the policy); a second open of the device beside the channel
// sends items without ending the channel's session; cleared items lift the ban. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver/iot.h"
#include "orvik_test.h"
#include "ptn.h"
#include "stand_in_drivers.h"
#include "win32/internal/root.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

const std::u16string kProgram = u"C:\\Program Files\\Quolvex\\Vantora\\";

std::string Host(const std::u16string& win) {
  std::string p = Utf16ToUtf8(win.substr(3));
  std::replace(p.begin(), p.end(), '\\', '/');
  return TestRoot() + "/drive_c/" + p;
}
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool CanUsePermissionEvents() {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Opens for writing (creating) in a child process: 0 or the errno.
int WriteInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0u, 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(errno);
    (void)!write(fd, "child", 5);
    close(fd);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class DenyWriteFilterTest : public OrvikTest {
 protected:
  static void SetUpTestSuite() {
    StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/Vantora", kProgram);
  }
  static void TearDownTestSuite() { EXPECT_TRUE(StopStandInDrivers()); }

  void SetUp() override {
    OrvikTest::SetUp();
    if (!CanUsePermissionEvents()) GTEST_SKIP() << "fanotify permission events unavailable (need root)";
    fs::create_directories(Host(u"C:\\Shared\\sub"));
    fs::create_directories(Host(u"C:\\Free"));
    std::ofstream(Host(u"C:\\Shared\\doc.txt")) << "doc";
    std::ofstream(Host(u"C:\\Free\\autorun.inf")) << "[autorun]";
    // A virus pattern of the demo set in the engine folder.
    std::string src = Slurp(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src");
    ptn::Pattern p;
    std::string err;
    ASSERT_TRUE(ptn::ParseSource(src, &p, &err)) << err;
    fs::create_directories(Host(u"C:\\Engine"));
    ASSERT_TRUE(ptn::WriteFile(Host(u"C:\\Engine\\") + ptn::FileName(ptn::Family::Virus, 100), p, &err)) << err;
    Open();
    DriveTableEntry table[IOT_DRIVE_COUNT] = {};
    IOT_GetRealDeviceNameForAllDrive(table);
    ASSERT_TRUE(IOT_SetDriveTable(table));
  }
  void TearDown() override {
    IOT_SetOppItem3(u"");  // nothing of the ban is left for the next test
    IOT_SetOppItem4(u"");
    IOT_DeInitializeDeviceAndScanEngine();
  }
  void Open() { ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\Engine", nullptr, 0, 2)) << std::hex << GetLastError(); }
  std::string View() { return Slurp(w32::RuntimeDir() + "/qxfilter/state.txt"); }
  bool ViewHas(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (View().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(DenyWriteFilterTest, ItemsAreEnforcedForOthersAndOutliveASession) {
  // Folders and names as the outbreak-prevention library sends them (path lists).
  ASSERT_TRUE(IOT_SetOppItem3(u"C:\\Shared\0C:\\No Such Folder\0"));  // the literal's own NUL ends the list
  ASSERT_TRUE(IOT_SetOppItem4(u"AUTORUN.INF\0"));
  EXPECT_EQ(WriteInChild(Host(u"C:\\Shared\\doc.txt")), EPERM);
  EXPECT_EQ(WriteInChild(Host(u"C:\\Shared\\sub\\new.txt")), EPERM);
  EXPECT_EQ(WriteInChild(Host(u"C:\\Free\\autorun.inf")), EPERM);  // the name on every drive
  EXPECT_EQ(WriteInChild(Host(u"C:\\Free\\other.txt")), 0);
  EXPECT_EQ(Slurp(Host(u"C:\\Shared\\doc.txt")), "doc");
  EXPECT_FALSE(fs::exists(Host(u"C:\\Shared\\sub\\new.txt")));
  EXPECT_TRUE(ViewHas("deny_write=on (fanotify open permission) folders=1 names=1 missing=1"));
  // This process stands for the service: its writes go on.
  std::ofstream(Host(u"C:\\Shared\\doc.txt"), std::ios::trunc) << "service";
  EXPECT_EQ(Slurp(Host(u"C:\\Shared\\doc.txt")), "service");

  // A session of the channel ends and a new one begins (an engine reload): the ban stays.
  ASSERT_TRUE(IOT_DeInitializeDeviceAndScanEngine());
  EXPECT_EQ(WriteInChild(Host(u"C:\\Shared\\doc.txt")), EPERM);
  Open();
  EXPECT_EQ(WriteInChild(Host(u"C:\\Shared\\doc.txt")), EPERM);

  // A second open of the device beside the channel (the library's) clears the folders; closing
  // it leaves the channel's session as it was.
  HANDLE second = CreateFileW(u"\\\\.\\QXFILTER", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
  LONG status = -1;
  DWORD got = 0;
  EXPECT_TRUE(DeviceIoControl(second, IotControlCode(IOT_FN_SET_OPP_ITEM3), nullptr, 0, &status, sizeof status, &got,
                              nullptr));
  EXPECT_EQ(status, 0);
  // Not the session's open: it can neither end the session nor take its packets.
  status = -1;
  EXPECT_TRUE(DeviceIoControl(second, IotControlCode(IOT_FN_DEINITIALIZE), nullptr, 0, &status, sizeof status, &got,
                              nullptr));
  EXPECT_NE(status, 0);
  CloseHandle(second);
  EXPECT_TRUE(IOT_StopMonitor()) << "the channel's session survived the second open";
  EXPECT_EQ(WriteInChild(Host(u"C:\\Shared\\doc.txt")), 0);
  EXPECT_EQ(WriteInChild(Host(u"C:\\Free\\autorun.inf")), EPERM);  // the names are still in force
  ASSERT_TRUE(IOT_SetOppItem4(u""));
  EXPECT_EQ(WriteInChild(Host(u"C:\\Free\\autorun.inf")), 0);
  EXPECT_TRUE(ViewHas("deny_write=off\n"));
}

}  // namespace
}  // namespace orvik::test
