// The scan engine: matches with wildcards and anchors, block and streamed scans agree (also
// across chunk boundaries), limits, spyware switch and exclusions, cleaning, read errors, and
// a pattern swap while other threads scan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine.h"
#include "orvik_test.h"
#include "plain_pattern.h"

namespace orvik::test {
namespace {

using orvik::engine::Database;
using orvik::engine::ScanOptions;

ptn::Pattern Parse(const std::string& text) {
  ptn::Pattern p;
  std::string err;
  EXPECT_TRUE(ptn::ParseSource(text, &p, &err)) << err;
  return p;
}

const char* const kSource =
    "pattern virus\nnumber 7\ntype Virus clean move\ntype Spyware move delete\n"
    "type SystemClean pass pass minor\n"
    "signature Wild Virus 414243??45464748\n"                        // ABC?EFGH
    "signature Anchored Virus 4d5a4d5a offset=2\n"                   // MZMZ at 2
    "signature Cutme Virus 3c3c435554ff3e3e cleanable minor=SystemClean\n"  // <<CUT\xff>>
    "signature APP_Spy Spyware 5350595350595350 category=APP\n"      // SPYSPYSP
    "signature BootThing Virus 424f4f54 offset=3 target=boot\n";

std::shared_ptr<const Database> Db(const std::string& text = kSource) {
  std::string err;
  auto db = Database::Build({Parse(text)}, &err);
  EXPECT_TRUE(db) << err;
  return db;
}

std::vector<std::string> Names(const orvik::engine::ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.matches) out.push_back(m.sig->name);
  return out;
}

TEST(EngineTest, WildcardsAnchorsAndTargets) {
  auto db = Db();
  ScanOptions o;
  std::string s = "xxABCzEFGHyy";
  auto r = orvik::engine::ScanBuffer(*db, s.data(), s.size(), o);
  ASSERT_EQ(Names(r), std::vector<std::string>{"Wild"});
  EXPECT_EQ(r.matches[0].start, 2u);
  EXPECT_EQ(r.matches[0].end, 10u);
  EXPECT_TRUE(orvik::engine::ScanBuffer(*db, "..MZMZ", 6, o).infected());
  EXPECT_FALSE(orvik::engine::ScanBuffer(*db, "...MZMZ", 7, o).infected());
  // Boot signatures are looked for only in boot sectors.
  std::string boot(512, '\0');
  boot.replace(3, 4, "BOOT");
  EXPECT_FALSE(orvik::engine::ScanBuffer(*db, boot.data(), boot.size(), o).infected());
  EXPECT_EQ(Names(orvik::engine::ScanBuffer(*db, boot.data(), boot.size(), o, ptn::Target::Boot)),
            std::vector<std::string>{"BootThing"});
}

TEST(EngineTest, SpywareOnlyWhenAskedAndNotExcluded) {
  auto db = Db();
  ScanOptions o;
  std::string s = "..SPYSPYSP..";
  EXPECT_FALSE(orvik::engine::ScanBuffer(*db, s.data(), s.size(), o).infected());
  o.spyware = true;
  EXPECT_TRUE(orvik::engine::ScanBuffer(*db, s.data(), s.size(), o).infected());
  o.excludedSpyware = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"APP_Spy"});
  EXPECT_FALSE(orvik::engine::ScanBuffer(*db, s.data(), s.size(), o).infected());
}

TEST(EngineTest, StreamFindsSignaturesAcrossChunksAndHonoursTheLimit) {
  auto db = Db();
  std::string data(100000, 'x');
  data.replace(65534, 8, "ABC-EFGH");
  for (size_t chunk : {size_t(1), size_t(3), size_t(4096), size_t(65536)}) {
    orvik::engine::ScanStream s(db, ScanOptions{});
    for (size_t at = 0; at < data.size(); at += chunk) s.Feed(data.data() + at, std::min(chunk, data.size() - at));
    auto r = s.Finish();
    ASSERT_EQ(Names(r), std::vector<std::string>{"Wild"}) << chunk;
    EXPECT_EQ(r.matches[0].start, 65534u);
    EXPECT_EQ(r.scanned, data.size());
  }
  ScanOptions limited;
  limited.maxBytes = 65540;  // ends inside the signature
  orvik::engine::ScanStream s(db, limited);
  EXPECT_FALSE(s.Feed(data.data(), data.size()));
  auto r = s.Finish();
  EXPECT_FALSE(r.infected());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.scanned, 65540u);
}

TEST(EngineTest, FilesSmallInOneReadLargeStreamedAndReadErrorsReported) {
  auto db = Db();
  for (size_t size : {size_t(100), orvik::engine::kBlockScanLimit + 12345}) {
    std::string path = TestRoot() + "/f" + std::to_string(size);
    std::string data(size, 'q');
    data.replace(size - 20, 8, "ABCdEFGH");
    std::ofstream(path, std::ios::binary) << data;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = orvik::engine::ScanFd(*db, fd, ScanOptions{});
    ::close(fd);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.size, size);
    ASSERT_EQ(Names(r), std::vector<std::string>{"Wild"}) << size;
    EXPECT_EQ(r.matches[0].start, size - 20);
  }
  // A folder cannot be read: the error is reported, not a clean result.
  int fd = ::open(TestRoot().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto r = orvik::engine::ScanFd(*db, fd, ScanOptions{});
  ::close(fd);
  EXPECT_EQ(r.error, EISDIR);
}

TEST(EngineTest, CleaningCutsCleanableSignaturesOnly) {
  auto db = Db();
  std::string text = "head<<CUT\xff>>middle<<CUT\xff>>tail";
  std::vector<uint8_t> c(text.begin(), text.end());
  ASSERT_TRUE(orvik::engine::CleanContent(*db, &c, ptn::Target::File, ScanOptions{}));
  EXPECT_EQ(std::string(c.begin(), c.end()), "headmiddletail");
  std::string mixed = "<<CUT\xff>>ABCxEFGH";
  std::vector<uint8_t> m(mixed.begin(), mixed.end());
  EXPECT_FALSE(orvik::engine::CleanContent(*db, &m, ptn::Target::File, ScanOptions{}));
  std::vector<uint8_t> boot(512, 0x11);
  std::memcpy(boot.data() + 3, "BOOT", 4);
  auto bootDb = Db(std::string(kSource).replace(std::string(kSource).find("offset=3 target"), 15,
                                                "cleanable offset=3 target"));
  ASSERT_TRUE(orvik::engine::CleanContent(*bootDb, &boot, ptn::Target::Boot, ScanOptions{}));
  EXPECT_EQ(boot.size(), 512u);
  EXPECT_EQ(boot[3], 0);
  EXPECT_EQ(boot[7], 0x11);
}

TEST(EngineTest, PatternSwapWhileScanningNeverShowsAHalfLoadedPattern) {
  std::string dir = TestRoot() + "/swap";
  std::filesystem::create_directories(dir);
  // Pattern A knows only "Alpha", B only "Bravo"; every scan must see exactly one of them.
  const std::string a = "pattern virus\nnumber 1\ntype Virus clean move\nsignature Alpha Virus 414c5048415f5f5f\n";
  const std::string b = "pattern virus\nnumber 2\ntype Virus clean move\nsignature Bravo Virus 425241564f5f5f5f\n";
  std::string err;
  ASSERT_TRUE(ptn::WriteFile(dir + "/eng$ptn.001", Parse(a), &err)) << err;
  ASSERT_TRUE(ptn::WriteFile(dir + "/eng$ptn.002", Parse(b), &err)) << err;
  orvik::engine::Engine engine;
  int status = 1;
  ASSERT_TRUE(engine.LoadPatternFile(dir + "/eng$ptn.001", &status, &err)) << err;
  EXPECT_EQ(status, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, scans{0};
  const std::string data = "..ALPHA___..BRAVO___..";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        auto db = engine.Current();
        auto r = orvik::engine::ScanBuffer(*db, data.data(), data.size(), ScanOptions{});
        if (r.matches.size() != 1) ++bad;
        ++scans;
      }
    });
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(engine.LoadPatternFile(dir + (i % 2 ? "/eng$ptn.001" : "/eng$ptn.002"), &status, &err)) << err;
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(scans.load(), 0);
  // A damaged file leaves the current database in place and tells why.
  std::ofstream(dir + "/eng$ptn.003", std::ios::binary) << "garbage that is no pattern";
  EXPECT_FALSE(engine.LoadPatternFile(dir + "/eng$ptn.003", &status, &err));
  EXPECT_EQ(status, ptn::kStatusMalformed);
  EXPECT_EQ(engine.LastPatternFile(), dir + "/eng$ptn.003");
  EXPECT_EQ(engine.Current()->Signatures().size(), 1u);
  EXPECT_FALSE(engine.LoadPatternFile(dir + "/eng$ptn.009", &status, &err));
  EXPECT_EQ(status, ptn::kStatusOpen);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(EngineTest, PatternFilesScannedWithTheirOwnPatternsAreClean) {
  // The demo patterns as mkptn built them, both loaded, every signature reported.
  const std::string demo = BuildOut() + "/demo/";
  orvik::engine::Engine engine;
  int status = 0;
  std::string err;
  for (const char* name : {"eng$ptn.100", "qxaptn.100"})
    ASSERT_TRUE(engine.LoadPatternFile(demo + name, &status, &err)) << err;
  auto db = engine.Current();
  ScanOptions all;
  all.spyware = true;
  ASSERT_GE(db->Signatures().size(), 4u);
  for (const char* name : {"eng$ptn.100", "qxaptn.100"}) {
    SCOPED_TRACE(name);
    int fd = ::open((demo + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = orvik::engine::ScanFd(*db, fd, all);
    ::close(fd);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.infected()) << Names(r).front();
    // The same pattern in the plain first form carries its signatures as they are: found.
    const std::string bytes = ReadAll(demo + name);
    ptn::Pattern p;
    ASSERT_TRUE(ptn::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &p, &err)) << err;
    std::vector<uint8_t> plain = PlainFormPattern(p);
    EXPECT_TRUE(orvik::engine::ScanBuffer(*db, plain.data(), plain.size(), all).infected());
    // ... and still loads.
    const std::string old = TestRoot() + "/old_" + name;
    std::ofstream(old, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), long(plain.size()));
    orvik::engine::Engine oldEngine;
    ASSERT_TRUE(oldEngine.LoadPatternFile(old, &status, &err)) << err;
    EXPECT_EQ(oldEngine.Current()->Signatures().size(), p.signatures.size());
  }
}

}  // namespace
}  // namespace orvik::test
