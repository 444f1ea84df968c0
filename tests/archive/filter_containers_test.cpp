// The container table through the real filter: each container holding the test signature is
// written under C:\ by another process while real-time monitoring runs with compressed and OLE
// layers on; the infected member is reported with its container chain and depth, and the
// configured action (move) is carried out on the file on disk.
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "container_fixtures.h"
#include "driver/iot.h"
#include "orvik_test.h"
#include "ptn.h"
#include "stand_in_drivers.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace orvik::test {
namespace {

namespace cx = containers;

const std::u16string kProgram = u"C:\\Program Files\\Quolvex\\Vantora\\";

std::string Host(const std::u16string& win) {
  std::string p = Utf16ToUtf8(win.substr(3));
  std::replace(p.begin(), p.end(), '\\', '/');
  return TestRoot() + "/drive_c/" + p;
}
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

int WriteInChild(const std::string& path, const std::string& content) {
  pid_t pid = fork();
  if (pid == 0) {
    close_range(3, ~0u, 0);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) _exit(errno);
    size_t n = fwrite(content.data(), 1, content.size(), f);
    _exit(fclose(f) == 0 && n == content.size() ? 0 : EIO);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

struct Seen {
  LONG result, depth, first;
  bool firstOk;
  std::u16string file, virus, more0;
  std::vector<std::u16string> containers;
  bool chained = false;               // a problem packet's chain text was there
  std::vector<std::u16string> chain;  // its names
};
std::mutex g_mu;
std::vector<Seen> g_seen;

void Collect(DetectionRecord* r, DWORD) {
  Seen s{};
  s.result = r->nResult;
  s.depth = r->nContainerDepth;
  s.first = r->nFirstAction;
  s.firstOk = r->bFirstActionOK;
  if (r->pszFileName) s.file = r->pszFileName;
  if (r->pszVirusName) s.virus = r->pszVirusName;
  if (r->apszMoreText[0]) s.more0 = r->apszMoreText[0];
  for (LONG i = 0; i < r->nContainerDepth && i < LONG(IOT_CONTAINER_SLOTS); ++i)
    if (r->apszContainer[i]) s.containers.push_back(r->apszContainer[i]);
  if (r->dwKind == IOT_KIND_OTHER_FILE_EVENT && r->apszMoreText[IOT_PROBLEM_CHAIN_TEXT]) {
    s.chained = true;
    std::u16string t = r->apszMoreText[IOT_PROBLEM_CHAIN_TEXT];
    for (size_t at = 0, bar; (bar = t.find(u'|', at)) != std::u16string::npos; at = bar + 1)
      s.chain.push_back(t.substr(at, bar - at));
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_seen.push_back(s);
}

template <typename F>
bool WaitUntil(F f, int ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

class FilterContainersTest : public OrvikTest {
 protected:
  static void SetUpTestSuite() { StartStandInDrivers(TestRoot() + "/drive_c/Program Files/Quolvex/Vantora", kProgram); }
  static void TearDownTestSuite() { StopStandInDrivers(); }
  void SetUp() override {
    OrvikTest::SetUp();
    engine_ = u"C:\\CxEngine";
    data_ = u"C:\\CxData";
    quarantine_ = u"C:\\CxSuspect";
    fs::create_directories(Host(data_));
    fs::create_directories(Host(quarantine_));
    // The demo pattern with the test signature.
    std::ifstream f(std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/virus.src");
    std::stringstream ss;
    ss << f.rdbuf();
    ptn::Pattern p;
    std::string err;
    ASSERT_TRUE(ptn::ParseSource(ss.str() + cx::kSigSource, &p, &err)) << err;
    std::string host = Host(engine_ + u"\\" + W(ptn::FileName(ptn::Family::Virus, 100)));
    fs::create_directories(fs::path(host).parent_path());
    ASSERT_TRUE(ptn::WriteFile(host, p, &err)) << err;
    ASSERT_TRUE(IOT_InitializeDeviceAndScanEngineEx(engine_.c_str(), Collect, 0, 2)) << std::hex << GetLastError();
    DriveTableEntry table[IOT_DRIVE_COUNT];
    IOT_GetRealDeviceNameForAllDrive(table);
    ASSERT_TRUE(IOT_SetDriveTable(table));
    ASSERT_TRUE(IOT_SetFilterFlags(0x1FF));
    ASSERT_TRUE(IOT_SetFilterExtension(u"*"));
    ASSERT_TRUE(IOT_SetMovePath(0, quarantine_.c_str()));
    ASSERT_TRUE(IOT_SetDecompressLayer(0, 3));
    ASSERT_TRUE(IOT_SetOleEmbedScanLayer(0, 3));
    TypeActionRecord rec{};
    rec.nFirstAction = IOT_ACTION_MOVE;
    rec.nSecondAction = IOT_ACTION_PASS;
    std::strncpy(rec.szTypeName, "Virus", sizeof rec.szTypeName - 1);
    ASSERT_TRUE(IOT_SetMajorTypeAction(0, &rec));
  }
  void TearDown() override {
    IOT_StopMonitor();
    IOT_DeInitializeDeviceAndScanEngine();
  }
  std::u16string engine_, data_, quarantine_;
};

TEST_F(FilterContainersTest, EveryInfectedMemberIsReportedWithItsChainAndMoved) {
  ASSERT_TRUE(IOT_StartMonitor());
  int checked = 0;
  for (const cx::Case& c : cx::Table()) {
    if (c.member.empty()) continue;
    SCOPED_TRACE(c.id);
    std::string base = c.disk_name.substr(c.disk_name.find_last_of('\\') + 1);
    // A folder per case: the names inside some formats come from the file's own name.
    fs::create_directories(Host(data_ + u"\\" + W(c.id)));
    const std::u16string file = data_ + u"\\" + W(c.id) + u"\\" + W(base);
    ASSERT_EQ(WriteInChild(Host(file), c.make()), 0);
    auto inner = [&] {
      std::lock_guard<std::mutex> lock(g_mu);
      for (auto& s : g_seen)
        if (s.result > 0 && !s.containers.empty() && s.containers[0] == file && s.depth > 0) return s;
      return Seen{};
    };
    ASSERT_TRUE(WaitUntil([&] { return inner().result > 0; })) << "no detection inside " << c.id;
    Seen s = inner();
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.containers.size(), size_t(c.depth));
    EXPECT_EQ(s.virus, u"Test.Sig");
    if (c.member.back() == '*')
      EXPECT_EQ(s.file.rfind(W(c.member.substr(0, c.member.size() - 1)), 0), 0u);
    else
      EXPECT_EQ(s.file, W(c.member));
    EXPECT_EQ(s.first, IOT_ACTION_MOVE);
    EXPECT_TRUE(s.firstOk);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Host(file)); })) << "not moved";
    EXPECT_TRUE(fs::exists(Host(quarantine_ + u"\\" + W(base))));
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

// An InstallShield set whose header is data1.hdr beside the cabinet: the header written first
// (nothing in it to open), then the cabinet, read with it and its member reported and moved.
TEST_F(FilterContainersTest, InstallShieldCabinetReadWithTheHeaderBesideIt) {
  ASSERT_TRUE(IOT_StartMonitor());
  fs::create_directories(Host(data_ + u"\\isset"));
  std::string hdr;
  std::string cab = cx::InstallShield(12, {{"setup.ini", "[Setup]", false}, {"inner.com", cx::Payload()}}, &hdr);
  const std::u16string header = data_ + u"\\isset\\data1.hdr", file = data_ + u"\\isset\\data1.cab";
  ASSERT_EQ(WriteInChild(Host(header), hdr), 0);
  ASSERT_EQ(WriteInChild(Host(file), cab), 0);
  auto inner = [&] {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto& s : g_seen)
      if (s.result > 0 && !s.containers.empty() && s.containers[0] == file && s.depth > 0) return s;
    return Seen{};
  };
  ASSERT_TRUE(WaitUntil([&] { return inner().result > 0; })) << "no detection inside the cabinet" << [&] {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string t;
    for (auto& s : g_seen)
      t += " [" + Utf16ToUtf8(s.file) + " " + std::to_string(s.result) + " d" + std::to_string(s.depth) + "]";
    return t;
  }();
  Seen s = inner();
  EXPECT_EQ(s.file, u"bin/inner.com");
  EXPECT_EQ(s.depth, 1);
  EXPECT_EQ(s.virus, u"Test.Sig");
  EXPECT_EQ(s.first, IOT_ACTION_MOVE);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Host(file)); })) << "not moved";
  EXPECT_TRUE(fs::exists(Host(header)));  // the header holds no file data: left alone
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// The same table scanned on demand (IOT_ScanFile in a manual-scan context with its own layer
// settings): the infected member's packet with its chain, the summary of the file on disk,
// and each damaged, truncated or bomb file reported as its problem with the outer bytes still
// scanned.
TEST_F(FilterContainersTest, OnDemandScanReportsMembersAndProblems) {
  DWORD ctx = IOT_InitializeManualScanConext(Collect, 0);
  ASSERT_NE(ctx, IOT_INVALID_CONTEXT);
  ASSERT_TRUE(IOT_SetDecompressLayer(ctx, 3));
  ASSERT_TRUE(IOT_SetOleEmbedScanLayer(ctx, 3));
  fs::create_directories(Host(data_ + u"\\demand"));
  int checked = 0, chained = 0;
  for (const cx::Case& c : cx::Table()) {
    if (c.limits) continue;  // cases of their own limits: the table test covers them
    SCOPED_TRACE(c.id);
    std::string data = c.make();
    if (c.outer_sig) data += cx::kSig;
    const std::u16string file = data_ + u"\\demand\\" + W(c.disk_name.substr(c.disk_name.find_last_of('\\') + 1));
    cx::WriteAll(Host(file), data);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
    }
    LONG r = IOT_ScanFile(ctx, file.c_str(), IOT_ACTION_PASS);
    // Packets reach the callback from the fetching thread: waited for.
    auto seen = [&](auto pred) {
      return WaitUntil([&] {
        std::lock_guard<std::mutex> lock(g_mu);
        return std::any_of(g_seen.begin(), g_seen.end(), pred);
      });
    };
    if (!c.member.empty()) {
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(seen([&](const Seen& s) {
        return s.result > 0 && s.depth == c.depth && !s.containers.empty() && s.containers[0] == file &&
               s.virus == u"Test.Sig";
      })) << "no packet of the member with its chain";
    } else {
      EXPECT_TRUE(seen([&](const Seen& s) {
        // (The channel passes containers on only for detections: a problem inside a member
        // arrives with the member's name, its depth and its chain as one text, the file on
        // disk first.)
        return s.result < 0 && (s.file == file || (s.depth > 0 && s.chained && !s.chain.empty() &&
                                                   s.chain[0] == file && s.chain.size() == size_t(s.depth)));
      })) << "no problem packet" << [&] {
        std::lock_guard<std::mutex> lock(g_mu);
        std::string t;
        for (auto& s : g_seen)
          t += " [" + Utf16ToUtf8(s.file) + " " + std::to_string(s.result) + " d" + std::to_string(s.depth) + " chain " +
               std::to_string(s.chain.size()) + (s.chain.empty() ? "" : " " + Utf16ToUtf8(s.chain[0])) + "]";
        return t;
      }();
      EXPECT_EQ(r, c.outer_sig ? 1 : 0);
    }
    {
      // Every problem inside a member names the containers it lies in.
      std::lock_guard<std::mutex> lock(g_mu);
      for (const Seen& s : g_seen) {
        if (s.result >= 0 || s.depth <= 0 || s.file == file) continue;
        ++chained;
        EXPECT_TRUE(s.chained) << Utf16ToUtf8(s.file);
        EXPECT_EQ(s.chain.size(), size_t(s.depth)) << Utf16ToUtf8(s.file);
        if (!s.chain.empty()) {
          EXPECT_EQ(s.chain[0], file);
        }
      }
    }
    fs::remove(Host(file));
    ++checked;
  }
  EXPECT_GE(checked, 30);
  EXPECT_GT(chained, 0) << "no problem inside a member was met";
  EXPECT_TRUE(IOT_DeInitializeManualScanConext(ctx));
}

}  // namespace
}  // namespace orvik::test
