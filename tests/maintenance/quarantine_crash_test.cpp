// The quarantine pass killed at any moment: a child process runs passes over a folder of
// infected files and is killed (SIGKILL) at random times; under each file's name there is
// always either the original or its complete encrypted form, never neither, never a partial
// file, and the next pass deletes what the killed one left behind. (Thirty kills: a copy of
// the encrypted file back over the original was caught by them, its window being short.)
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/iot.h"
#include "maintenance/quarantine.h"
#include "orvik_test.h"
#include "qcrypt.h"
#include "stand_in_drivers.h"
#include "win32/internal/root.h"
#include "win32/text.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
std::string Content(int seed, size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u + uint32_t(seed) * 7919u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}
// What the name holds: 0 the original, 1 the complete encrypted original, -1 anything else.
int StateOf(const std::string& path, const std::string& original) {
  int err = 0;
  if (qcrypt::IsEncrypted(path, nullptr, &err)) {
    const std::string out = path + ".check";
    const bool ok = qcrypt::Restore(path, out, &err) && ReadAll(out) == original;
    fs::remove(out);
    return ok ? 1 : -1;
  }
  return ReadAll(path) == original && fs::exists(path) ? 0 : -1;
}

TEST(QuarantineCrash, KilledPassesLeaveOriginalOrEncryptedAndTheNextPassCleansUp) {
  const std::string root = TestRoot();
  fs::create_directories(root + "/drive_c/CEngine");
  fs::copy_file(BuildOut() + "/demo/eng$ptn.100", root + "/drive_c/CEngine/eng$ptn.100",
                fs::copy_options::overwrite_existing);
  const int kRounds = 30, kFiles = 24;
  const size_t kSize = 256 * 1024;
  std::mt19937 rng(12345);
  int partial = 0, leftovers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = root + "/drive_c/Crash" + std::to_string(round);
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(folder + "/f" + std::to_string(i) + ".exe", std::ios::binary) << Content(round * 100 + i, kSize);
    const std::string ready = root + "/ready" + std::to_string(round);
    const int pid = SpawnChild("quarantine_crash_child",
                               {root, root + "/drive_c/CrashDrivers", "C:\\CrashDrivers\\", "C:\\CEngine",
                                "C:\\Crash" + std::to_string(round), ready});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(ready)) << "the child did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250000)(rng)));
    kill(pid, SIGKILL);
    EXPECT_EQ(WaitChild(pid, 60000), -SIGKILL);
    int encrypted = 0;
    for (int i = 0; i < kFiles; ++i) {
      const int s = StateOf(folder + "/f" + std::to_string(i) + ".exe", Content(round * 100 + i, kSize));
      EXPECT_NE(s, -1) << "f" << i << ".exe is neither the original nor its encrypted form";
      encrypted += s == 1;
    }
    if (encrypted > 0 && encrypted < kFiles) ++partial;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 1 && name[0] == 'f' && name.find(".exe") != std::string::npos &&
          name.find("QxEncrypt") == std::string::npos)
        continue;
      EXPECT_TRUE(IsQxEncryptLeftover(Utf8ToUtf16(name).c_str())) << name;
      ++leftovers;
    }
  }
  std::printf("[ info ] %d of %d kills came in the middle of a pass; %d temporary files left behind\n", partial,
              kRounds, leftovers);
  EXPECT_GT(partial, 0) << "no kill came while files were being encrypted: the case shows nothing";

  // The next pass, in this process: first what the killed ones recorded as under way is
  // deleted, wherever it lies; then everything is encrypted, and nothing is left over.
  StartStandInDrivers(root + "/drive_c/CrashDrivers", u"C:\\CrashDrivers\\");
  ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(u"C:\\CEngine", nullptr, 0, 2)) << std::hex << GetLastError();
  EncryptSuspectThread(nullptr);
  for (int round = 0; round < kRounds; ++round)
    for (const auto& e : fs::directory_iterator(root + "/drive_c/Crash" + std::to_string(round)))
      EXPECT_FALSE(IsQxEncryptLeftover(Utf8ToUtf16(e.path().filename().string()).c_str())) << e.path();
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = root + "/drive_c/Crash" + std::to_string(round);
    ProcessVirus((u"C:\\Crash" + Utf8ToUtf16(std::to_string(round))).c_str(), 1);
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
      ++n;
      EXPECT_FALSE(IsQxEncryptLeftover(Utf8ToUtf16(e.path().filename().string()).c_str())) << e.path();
    }
    EXPECT_EQ(n, size_t(kFiles));
    for (int i = 0; i < kFiles; ++i)
      EXPECT_EQ(StateOf(folder + "/f" + std::to_string(i) + ".exe", Content(round * 100 + i, kSize)), 1);
  }
  IOT_DeInitializeDeviceAndScanEngine();
  EXPECT_TRUE(StopStandInDrivers());
}

}  // namespace
}  // namespace orvik::test
