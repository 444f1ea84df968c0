// The scan engine: matches with wildcards and anchors, block and streamed scans agree (also
// across chunk boundaries), limits, spyware switch and exclusions, cleaning, read errors, and
// a pattern swap while other threads scan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <sys/stat.h>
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

// Sparse files: holes are passed over unread, and what a hole holds or borders is still found,
// at the file's own offsets. Each case is a file of data pieces at given offsets with holes
// between; the truth is the same bytes streamed in full.
TEST(EngineTest, HolesOfSparseFilesAreNotReadAndWhatBordersThemIsFound) {
  auto db = Db(std::string(kSource) +
               "signature Far Virus 464152464152 offset=6291456\n"       // FARFAR at 6 MiB
               "signature EdgeOut Virus 4544474530000000000000\n"        // EDGE0 and six zeros
               "signature EdgeIn Virus 0000000000005441494c\n"           // six zeros, TAIL
               "signature Nulls Virus 00000000000000000000000000000000\n");  // sixteen zeros
  constexpr uint64_t MiB = 1u << 20;
  struct Piece {
    uint64_t at;
    std::string bytes;
  };
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Piece> pieces;
    std::vector<std::pair<std::string, uint64_t>> found;  // name, start
    bool holes;  // long enough to be passed over
  };
  const std::string dense(64 * 1024, 'd');
  const std::vector<Case> cases = {
      {"signature after a hole", 9 * MiB, {{0, dense}, {8 * MiB, "xxABCzEFGHxx"}}, {{"Wild", 8 * MiB + 2}}, true},
      {"anchored far past a hole", 7 * MiB, {{0, dense}, {6 * MiB, "FARFAR"}}, {{"Far", 6 * MiB}}, true},
      {"anchored place inside a hole", 7 * MiB, {{0, dense}, {5 * MiB, "FARFAR"}}, {}, true},
      {"anchored at the start, holes after", 4 * MiB, {{0, "..MZMZ" + dense}}, {{"Anchored", 2}}, true},
      {"signature reaching into a hole", 5 * MiB, {{0, dense}, {MiB - 5, "EDGE0"}}, {{"EdgeOut", MiB - 5}}, true},
      {"signature reaching out of a hole", 5 * MiB, {{0, dense}, {3 * MiB, "TAIL"}}, {{"EdgeIn", 3 * MiB - 6}}, true},
      {"hole ending the file", 6 * MiB, {{0, dense}}, {}, true},
      {"a file of one hole", 6 * MiB, {}, {}, true},
      {"no holes", 2 * MiB, {{0, std::string(2 * MiB, 'e')}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TestRoot() + "/sparse";
    std::filesystem::remove(path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0);
    for (const Piece& p : c.pieces)
      ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), off_t(p.at)), ssize_t(p.bytes.size()));
    ::fsync(fd);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto r = orvik::engine::ScanFd(*db, fd, ScanOptions{});
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.scanned, c.size);
    if (c.holes) {
      EXPECT_GE(r.unread, 2 * MiB);
    } else {
      EXPECT_EQ(r.unread, 0u);
    }
    // The truth: every byte, holes read as zeros, in one stream.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    orvik::engine::ScanStream whole(db, ScanOptions{});
    std::vector<char> chunk(1 << 20);
    for (ssize_t k; (k = ::read(fd, chunk.data(), chunk.size())) > 0;) whole.Feed(chunk.data(), size_t(k));
    auto truth = whole.Finish();
    ::close(fd);
    std::vector<std::pair<std::string, uint64_t>> got, want;
    for (const auto& m : r.matches) got.emplace_back(m.sig->name, m.start);
    for (const auto& m : truth.matches) want.emplace_back(m.sig->name, m.start);
    EXPECT_EQ(got, want);
    // A hole reads as zeros: the sixteen-zero signature is found in the first one.
    if (c.holes) {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const auto& x) { return x.first == "Nulls"; }));
    }
    std::erase_if(got, [](const auto& x) { return x.first == "Nulls"; });
    EXPECT_EQ(got, c.found);
  }
}

// A huge sparse file costs what its data costs: 64 GiB of holes with a signature at its end and
// an anchored one between holes, found without reading the holes.
TEST(EngineTest, HugeSparseFileIsScannedThroughItsDataOnly) {
  const uint64_t deep = 2000000000ull;
  auto db = Db(std::string(kSource) + "signature Deep Virus 444545504445 offset=" + std::to_string(deep) + "\n");
  const std::string path = TestRoot() + "/huge";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const uint64_t size = 64ull << 30;
  if (::ftruncate(fd, off_t(size)) != 0) GTEST_SKIP() << "no 64 GiB sparse file here: " << std::strerror(errno);
  const std::string eicarLike = "..ABC!EFGH..";
  const uint64_t at = size - 4096;
  ASSERT_EQ(::pwrite(fd, eicarLike.data(), eicarLike.size(), off_t(at)), ssize_t(eicarLike.size()));
  ASSERT_EQ(::pwrite(fd, "DEEPDE", 6, off_t(deep)), 6);
  ScanOptions o;
  auto r = orvik::engine::ScanFd(*db, fd, o);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.size, size);
  EXPECT_EQ(r.scanned, size);
  EXPECT_GE(r.unread, size - (1u << 20));
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& m : r.matches) got.emplace_back(m.sig->name, m.start);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"Deep", deep}, {"Wild", at + 2}}));
  // maxBytes still ends the scan in the file's own offsets, inside the hole.
  o.maxBytes = size / 2;
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  r = orvik::engine::ScanFd(*db, fd, o);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.scanned, size / 2);
  ASSERT_EQ(r.matches.size(), 1u);  // the anchored one in its first half, not the one at the end
  EXPECT_EQ(r.matches[0].sig->name, "Deep");
  ::close(fd);
  std::filesystem::remove(path);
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

TEST(EngineTest, CompiledPatternsAreCachedBesideThePatternAndTrustedOnlyWhenTheyFit) {
  const std::string dir = TestRoot() + "/cache";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string virus = dir + "/eng$ptn.001", spy = dir + "/qxaptn.001";
  const std::string cache = orvik::engine::CachePathOf(virus);
  EXPECT_EQ(cache, virus + ".hsdb");
  const std::string a = "pattern virus\nnumber 1\ntype Virus clean move\nsignature Alpha Virus 414c5048415f5f5f\n"
                        "signature Wild Virus 57494c44??5f5f5f\n"
                        "signature Zero Virus 00415a5f5f5f5f5f\n";  // a literal from a zero byte
  std::string err;
  ASSERT_TRUE(ptn::WriteFile(virus, Parse(a), &err)) << err;
  ASSERT_TRUE(ptn::WriteFile(spy, Parse("pattern spyware\nnumber 1\ntype Spyware move delete\n"
                                        "signature APP_Spy Spyware 5350595350595350 category=APP\n"),
                             &err))
      << err;
  const std::string data = std::string("..ALPHA___..WILDx___..SPYSPYSP..") + '\0' + "AZ_____";
  ScanOptions all;
  all.spyware = true;
  auto names = [&](orvik::engine::Engine& e) {
    return Names(orvik::engine::ScanBuffer(*e.Current(), data.data(), data.size(), all));
  };
  const std::vector<std::string> expected{"Alpha", "Wild", "APP_Spy", "Zero"};
  auto load = [&](orvik::engine::Engine& e, const std::string& file) {
    int status = 1;
    EXPECT_TRUE(e.LoadPatternFile(file, &status, &err)) << err;
    return e.LastLoadUsedCache();
  };
  auto corrupt = [](const std::string& path, size_t from_end) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-long(from_end), std::ios::end);
    char c = 0;
    f.get(c);
    f.seekp(-long(from_end), std::ios::end);
    f.put(char(c ^ 0x5A));
  };
  {
    orvik::engine::Engine e;
    EXPECT_FALSE(load(e, virus));  // first load: compiled and cached
    ASSERT_TRUE(std::filesystem::exists(cache));
    struct stat st;
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The cache lies beside the patterns and is scanned like them: it matches none of its own.
    const std::string bytes = ReadAll(cache);
    ScanOptions every;
    every.spyware = true;
    EXPECT_FALSE(orvik::engine::ScanBuffer(*e.Current(), bytes.data(), bytes.size(), every).infected());
    // The spyware pattern is compiled alone; the virus pattern's compiled form stays.
    auto virusPart = e.Current()->Parts().at(0);
    EXPECT_FALSE(load(e, spy));
    ASSERT_EQ(e.Current()->Parts().size(), 2u);
    EXPECT_EQ(e.Current()->Parts()[0], virusPart);
    EXPECT_EQ(names(e), expected);
  }
  struct Case {
    const char* what;
    std::function<void()> change;
    bool used;
  };
  const Case cases[] = {
      {"untouched", [] {}, true},
      {"a byte of a compiled database changed", [&] { corrupt(cache, 100); }, false},
      {"cut", [&] { std::filesystem::resize_file(cache, std::filesystem::file_size(cache) / 2); }, false},
      {"the key changed", [&] { corrupt(cache, std::filesystem::file_size(cache) - 9); }, false},
      {"writable by the group", [&] { ::chmod(cache.c_str(), 0660); }, false},
      {"a link", [&] {
         std::filesystem::rename(cache, cache + ".real");
         std::filesystem::create_symlink(cache + ".real", cache);
       }, false},
      {"the pattern rewritten with another signature", [&] {
         ASSERT_TRUE(ptn::WriteFile(virus, Parse(a + "signature Extra Virus 45585452415f5f5f\n"), &err)) << err;
       }, false},
      {"the folder writable by others", [&] { ::chmod(dir.c_str(), 0777); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    orvik::engine::Engine e;
    EXPECT_EQ(load(e, virus), c.used);
    load(e, spy);
    EXPECT_EQ(names(e), expected);
    // Rebuilt and cached again, except where the folder is not trusted.
    orvik::engine::Engine again;
    EXPECT_EQ(load(again, virus), std::string(c.what) != "the folder writable by others");
    std::error_code ec;
    std::filesystem::remove(cache + ".real", ec);
  }
  ::chmod(dir.c_str(), 0755);
  // A cache whose pattern file is gone is removed when another cache is written.
  std::filesystem::copy_file(cache, dir + "/eng$ptn.002.hsdb");
  std::filesystem::remove(cache);
  orvik::engine::Engine e;
  EXPECT_FALSE(load(e, virus));
  EXPECT_FALSE(std::filesystem::exists(dir + "/eng$ptn.002.hsdb"));
  EXPECT_TRUE(std::filesystem::exists(cache));
}

TEST(EngineTest, LargeSignatureSetsAreFoundThroughTheAnchorIndexInBlocksAndAcrossChunks) {
  // Enough signatures with a run of 16 fixed bytes for the anchor index; wildcards after the
  // run, a few short ones and one anchored that stay with Vectorscan.
  std::mt19937 rng(77);
  ptn::Pattern p;
  p.number = 5;
  p.types.push_back({"Virus", 3, 2, false});
  const size_t n = orvik::engine::kAnchorIndexFrom + 500;
  for (size_t i = 0; i < n + 3; ++i) {
    ptn::Signature s;
    s.name = "S" + std::to_string(i);
    s.type = "Virus";
    s.bytes.resize(i < n ? 16 + rng() % 17 : 6);
    for (uint8_t& b : s.bytes) b = uint8_t(rng());
    s.mask.assign(s.bytes.size(), 0xFF);
    if (i % 3 == 0 && s.bytes.size() > 17) s.mask.back() = 0, s.bytes.back() = 0;
    if (i == n + 2) s.anchored = true, s.offset = 2;
    p.signatures.push_back(std::move(s));
  }
  std::string err;
  auto db = Database::Build({p}, &err);
  ASSERT_TRUE(db) << err;
  ASSERT_TRUE(db->Parts()[0]->anchors);
  // Planted: at 0, at 2 (the anchored short one), near the chunk boundaries, at the very end.
  std::string data(300000, 'q');
  struct Plant {
    size_t sig, at;
  };
  const std::vector<Plant> plants{{n + 2, 2}, {0, 40}, {n - 1, 4090}, {3, 65530}, {n + 1, 131000}, {7, 300000 - 40}};
  std::vector<std::string> expected;
  for (const Plant& x : plants) {
    const ptn::Signature& s = p.signatures[x.sig];
    for (size_t i = 0; i < s.bytes.size(); ++i) data[x.at + i] = s.mask[i] ? char(s.bytes[i]) : 'W';
    if (x.at + s.bytes.size() < data.size() && x.sig != 7) data[x.at + s.bytes.size()] = 'q';
    expected.push_back(s.name);
  }
  data.resize(300000 - 40 + p.signatures[7].bytes.size());
  // A near miss: one byte of another signature's run changed.
  const ptn::Signature& miss = p.signatures[10];
  for (size_t i = 0; i < miss.bytes.size(); ++i) data[200000 + i] = char(miss.bytes[i]);
  data[200000 + 9] ^= 1;
  ScanOptions o;
  o.maxMatches = 64;
  auto block = orvik::engine::ScanBuffer(*db, data.data(), data.size(), o);
  EXPECT_EQ(Names(block), expected);
  for (size_t i = 0; i < plants.size() && i < block.matches.size(); ++i) EXPECT_EQ(block.matches[i].start, plants[i].at);
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), size_t(65536)}) {
    SCOPED_TRACE(chunk);
    orvik::engine::ScanStream st(db, o);
    for (size_t at = 0; at < data.size(); at += chunk) st.Feed(data.data() + at, std::min(chunk, data.size() - at));
    auto r = st.Finish();
    EXPECT_EQ(Names(r), expected);
    for (size_t i = 0; i < plants.size() && i < r.matches.size(); ++i) EXPECT_EQ(r.matches[i].start, plants[i].at);
  }
  // The limit counts: the first three only, and the scan stops.
  o.maxMatches = 3;
  EXPECT_EQ(orvik::engine::ScanBuffer(*db, data.data(), data.size(), o).matches.size(), 3u);
}

}  // namespace
}  // namespace orvik::test
