// Every container format the walk opens, through the engine: the table of cases (each format
// holding the test signature at depth 1, a nested case per family, damaged and truncated files,
// a bomb per decompressor), then every reader under mutated inputs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <random>

#include "archive/container.h"
#include "archive/deep_scan.h"
#include "container_fixtures.h"
#include "orvik_test.h"

namespace orvik::test {
namespace {

namespace cx = containers;

std::shared_ptr<const engine::Database> Db() {
  static std::shared_ptr<const engine::Database> db = [] {
    ptn::Pattern p;
    std::string err;
    EXPECT_TRUE(ptn::ParseSource(std::string("pattern virus\nnumber 7\ntype Virus clean move\n") + cx::kSigSource, &p, &err))
        << err;
    return engine::Database::Build({p}, &err);
  }();
  return db;
}

archive::DeepScanResult ScanBytes(const std::string& data, const std::string& disk_name, const archive::Limits& l) {
  std::string path = TestRoot() + "/scan-" + std::to_string(getpid());
  cx::WriteAll(path, data);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  auto r = archive::ScanDeep(Db(), fd, disk_name, engine::ScanOptions{}, l);
  close(fd);
  unlink(path.c_str());
  return r;
}

std::string Describe(const archive::DeepScanResult& r) {
  std::string s;
  for (auto& d : r.inner) {
    s += "  found " + d.where.name + " depth " + std::to_string(d.where.depth) + " in";
    for (auto& c : d.where.containers) s += " [" + c + "]";
    s += "\n";
  }
  for (auto& p : r.problems)
    s += "  problem " + std::string(archive::ProblemName(p.problem)) + " at " + p.where.name + ": " + p.detail + "\n";
  return s;
}

class ContainersTest : public OrvikTest, public ::testing::WithParamInterface<cx::Case> {};

TEST_P(ContainersTest, Case) {
  const cx::Case& c = GetParam();
  std::string data = c.make();
  ASSERT_FALSE(data.empty());
  if (c.outer_sig) data += cx::kSig;
  archive::Limits l = cx::DefaultLimits();
  if (c.limits) c.limits(l);
  auto r = ScanBytes(data, c.disk_name, l);
  SCOPED_TRACE(Describe(r));
  if (!c.member.empty()) {
    ASSERT_FALSE(r.inner.empty()) << "no detection inside";
    const auto& w = r.inner.front().where;
    if (c.member.back() == '*')
      EXPECT_EQ(w.name.rfind(c.member.substr(0, c.member.size() - 1), 0), 0u) << w.name;
    else
      EXPECT_EQ(w.name, c.member);
    EXPECT_EQ(w.depth, c.depth);
    ASSERT_EQ(w.containers.size(), size_t(c.depth));
    EXPECT_EQ(w.containers[0], c.disk_name);
    EXPECT_EQ(r.inner.front().result.matches.at(0).sig->name, "Test.Sig");
    EXPECT_TRUE(r.problems.empty());
  }
  if (c.expect_problem) {
    bool seen = false;
    for (auto& p : r.problems) seen |= p.problem == c.problem;
    EXPECT_TRUE(seen) << "expected " << archive::ProblemName(c.problem);
    if (c.outer_sig) {
      EXPECT_TRUE(r.outer.infected()) << "the file's own bytes were not scanned";
    } else if (c.problem != archive::Problem::LayerLimit) {
      EXPECT_FALSE(r.infected());
    }
  }
  // The same content walked from memory (the filter's probe buffer) gives the same findings.
  if (data.size() < (64u << 10)) {
    auto m = archive::ScanDeepMemory(Db(), data.data(), data.size(), c.disk_name, engine::ScanOptions{}, l);
    EXPECT_EQ(m.inner.size(), r.inner.size());
    EXPECT_EQ(m.problems.size(), r.problems.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ContainersTest, ::testing::ValuesIn(cx::Table()),
                         [](const auto& info) { return info.param.id; });

class ContainersFastPath : public OrvikTest {};

// Plain files are no container: nothing is opened, nothing reported.
TEST_F(ContainersFastPath, PlainFilesAreNotOpened) {
  for (const char* text : {"just text\nbegin\n", "From: nobody", "%PDF", "{\\rt", "\xD0\xCF\x11\xE0", "SZDD", "ITSF"}) {
    auto r = ScanBytes(std::string(text) + std::string(100, 'x'), "C:\\in\\plain.txt", cx::DefaultLimits());
    EXPECT_TRUE(r.inner.empty()) << text;
    EXPECT_FALSE(r.walk.is_archive && !r.problems.empty() && r.problems[0].problem != archive::Problem::Damaged) << text;
  }
  // Compressed and OLE layers off: not even an OLE2 file is opened.
  archive::Limits off;
  off.layers = 0;
  off.ole_layers = 0;
  auto r = ScanBytes(cx::Ole2({{"WordDocument", cx::Payload()}}), "C:\\in\\a.doc", off);
  EXPECT_TRUE(r.inner.empty());
  EXPECT_TRUE(r.problems.empty());
  // OLE layers on, compressed off: the document is opened, a zip inside it is not.
  archive::Limits ole;
  ole.layers = 0;
  ole.ole_layers = 3;
  r = ScanBytes(cx::Ole2({{"WordDocument", cx::Payload()}, {"Zip", cx::Zip("inner.com", cx::Payload())}}), "C:\\in\\a.doc", ole);
  ASSERT_EQ(r.inner.size(), 1u) << Describe(r);
  EXPECT_EQ(r.inner[0].where.name, "WordDocument");
  EXPECT_TRUE(r.problems.empty()) << Describe(r);
}

// InstallShield cabinets on disk: the test cabinets as the reading library sees them, and a
// set whose header is a file beside the cabinet.
class InstallShieldSets : public OrvikTest {
 protected:
  std::string Folder(const std::string& id) {
    std::string d = TestRoot() + "/is-" + id;
    std::filesystem::create_directories(d + "/out");
    return d;
  }
  archive::DeepScanResult ScanFile(const std::string& path, const std::string& disk_name, bool memory = false,
                                   bool files_beside = true) {
    archive::Limits l = cx::DefaultLimits();
    l.files_beside = files_beside;
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    archive::DeepScanResult r;
    if (memory) {
      std::string data = cx::ReadAll(path);
      r = archive::ScanDeepMemory(Db(), data.data(), data.size(), disk_name, engine::ScanOptions{}, l, {}, fd);
    } else {
      r = archive::ScanDeep(Db(), fd, disk_name, engine::ScanOptions{}, l);
    }
    close(fd);
    return r;
  }
  const std::string text = cx::Payload() + std::string(3000, 'z') + cx::Payload();
};

// unshield (libunshield) extracts every member of the test cabinets with the content it was
// built from (it checks the sizes and, from version 6 on, the MD5 of each): the builder follows
// the layout the library reads, not just what our reader expects.
TEST_F(InstallShieldSets, TestCabinetsAreWhatLibunshieldReads) {
  struct Variant {
    const char* id;
    int major;
    bool header_beside, obfuscated;
  };
  for (Variant v : {Variant{"v5", 5, false, false}, Variant{"v5_hdr", 5, true, false}, Variant{"v12", 12, false, false},
                    Variant{"v12_hdr", 12, true, true}, Variant{"v17", 17, false, true}}) {
    SCOPED_TRACE(v.id);
    std::string dir = Folder(v.id);
    std::vector<cx::IsMember> files = {{"inner.com", text, true, v.obfuscated},
                                       {"big.bin", std::string(100000, 'q') + text, true, v.obfuscated},
                                       {"b.txt", "plain", false, v.obfuscated}};
    std::string hdr;
    cx::WriteAll(dir + "/data1.cab", cx::InstallShield(v.major, files, v.header_beside ? &hdr : nullptr));
    if (v.header_beside) cx::WriteAll(dir + "/data1.hdr", hdr);
    std::string listing = cx::Run(dir, "unshield -D 2 -d out x data1.cab 2>&1 | tail -15");
    for (const cx::IsMember& f : files)
      EXPECT_TRUE(cx::ReadAll(dir + "/out/Program/bin/" + f.name) == f.content) << f.name << "\n" << listing;
  }
}

// A cabinet whose header is in data1.hdr beside it: read with that header, from the file and
// from the filter's probe buffer (the descriptor it came from given); without the header the
// cabinet is reported, not passed as read; the header file alone holds no data to open.
TEST_F(InstallShieldSets, HeaderBesideTheCabinet) {
  for (int major : {5, 12}) {
    SCOPED_TRACE(major);
    std::string dir = Folder("beside" + std::to_string(major));
    std::string hdr;
    cx::WriteAll(dir + "/DATA1.CAB",
                 cx::InstallShield(major, {{"a.txt", "text", false}, {"inner.com", text}}, &hdr));
    cx::WriteAll(dir + "/Data1.hdr", hdr);  // names matched without regard to case
    for (bool memory : {false, true}) {
      auto r = ScanFile(dir + "/DATA1.CAB", "C:\\setup\\DATA1.CAB", memory);
      SCOPED_TRACE(Describe(r));
      ASSERT_EQ(r.inner.size(), 1u);
      EXPECT_EQ(r.inner[0].where.name, "bin/inner.com");
      EXPECT_EQ(r.inner[0].where.containers, std::vector<std::string>{"C:\\setup\\DATA1.CAB"});
      EXPECT_TRUE(r.problems.empty());
    }
    // Not asked to read files beside it (the on-access reader): reported, not passed as read.
    auto off = ScanFile(dir + "/DATA1.CAB", "C:\\setup\\DATA1.CAB", false, false);
    EXPECT_TRUE(off.inner.empty());
    ASSERT_EQ(off.problems.size(), 1u) << Describe(off);
    EXPECT_EQ(off.problems[0].problem, archive::Problem::Unsupported);
    auto h = ScanFile(dir + "/Data1.hdr", "C:\\setup\\Data1.hdr");
    EXPECT_TRUE(h.inner.empty());
    EXPECT_TRUE(h.problems.empty()) << Describe(h);
    EXPECT_FALSE(h.walk.is_archive);
    // Without its header: reported as not read.
    std::filesystem::remove(dir + "/Data1.hdr");
    auto r = ScanFile(dir + "/DATA1.CAB", "C:\\setup\\DATA1.CAB");
    EXPECT_TRUE(r.inner.empty());
    ASSERT_EQ(r.problems.size(), 1u) << Describe(r);
    EXPECT_EQ(r.problems[0].problem, archive::Problem::Unsupported);
  }
  // A header beside that is a link (to a file the scan should not be led to) is not followed.
  std::string dir = Folder("link");
  std::string hdr;
  cx::WriteAll(dir + "/data1.cab", cx::InstallShield(12, {{"inner.com", text}}, &hdr));
  cx::WriteAll(dir + "/real.hdr", hdr);
  std::filesystem::create_symlink(dir + "/real.hdr", dir + "/data1.hdr");
  auto r = ScanFile(dir + "/data1.cab", "C:\\setup\\data1.cab");
  EXPECT_TRUE(r.inner.empty()) << Describe(r);
  ASSERT_EQ(r.problems.size(), 1u) << Describe(r);
  EXPECT_EQ(r.problems[0].problem, archive::Problem::Unsupported);
}

// A set of two cabinets sharing data1.hdr: each cabinet holds the members of its volume, and
// only those are read from it.
TEST_F(InstallShieldSets, EachVolumeReadsItsOwnMembers) {
  std::string dir = Folder("volumes");
  std::string hdr1, hdr2;
  // Volume 2's cabinet: the same header layout, its member marked volume 2.
  cx::WriteAll(dir + "/data1.cab", cx::InstallShield(12, {{"clean.txt", std::string(200, 'c')}}, &hdr1, 1));
  cx::WriteAll(dir + "/data1.hdr", hdr1);
  cx::WriteAll(dir + "/data2.cab", cx::InstallShield(12, {{"inner.com", text}}, &hdr2, 2));
  auto r1 = ScanFile(dir + "/data1.cab", "C:\\s\\data1.cab");
  EXPECT_TRUE(r1.inner.empty()) << Describe(r1);
  EXPECT_TRUE(r1.problems.empty()) << Describe(r1);
  // data2.cab read with data1.hdr: its member (there volume 1, the header's) is not in volume 2.
  auto r2 = ScanFile(dir + "/data2.cab", "C:\\s\\data2.cab");
  EXPECT_TRUE(r2.inner.empty()) << Describe(r2);
  // With volume 2's own header in data1.hdr, its member is found.
  cx::WriteAll(dir + "/data1.hdr", hdr2);
  r2 = ScanFile(dir + "/data2.cab", "C:\\s\\data2.cab");
  ASSERT_EQ(r2.inner.size(), 1u) << Describe(r2);
  EXPECT_EQ(r2.inner[0].where.name, "bin/inner.com");
}

// A sink that takes everything and keeps nothing.
class NullVisitor : public archive::Visitor {
 public:
  class Sink : public archive::EntrySink {
   public:
    bool Feed(const void*, size_t) override { return true; }
    void End(bool) override {}
  };
  std::unique_ptr<archive::EntrySink> Entry(const archive::Location&) override { return std::make_unique<Sink>(); }
  void Report(const archive::Location&, archive::Problem, const std::string&) override { ++problems; }
  uint64_t problems = 0;
};

// Every reader under mutated inputs made from its test files: bytes flipped, runs overwritten,
// cut at random, bytes inserted. No crash, no hang (each walk bounded to two seconds), no leak
// and no read outside a buffer (the sanitizer build runs this too).
TEST(ContainersMutation, MutatedInputsAreReadSafely) {
  const std::string pay = cx::Payload();
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"zip_deflate64", cx::ZipDeflate64("inner.com", pay + std::string(3000, 'z') + pay)},
      {"zip_implode", cx::ZipImplode("inner.com", pay + std::string(3000, 'z') + pay)},
      {"ole2", cx::Ole2({{"WordDocument", pay}, {"Macros/VBA", pay}})},
      {"ole10native", cx::Ole10Native("inner.com", pay)},
      {"vba", cx::VbaDocument("Module1", "Sub A()\r\n" + pay + pay + "End Sub\r\n")},
      {"ppt", cx::PowerPoint(cx::Ole2({{"Payload", pay}}))},
      {"msi", cx::Msi("payload", pay)},
      {"rtf", cx::Rtf("inner.com", pay)},
      {"mime", cx::MimeBase64("inner.com", pay)},
      {"mime_qp", cx::MimeQuotedPrintable("inner.com", pay)},
      {"mbox", cx::Mbox({{"a.txt", "x"}, {"inner.com", pay}})},
      {"uue", cx::Uuencode("inner.com", pay)},
      {"uue64", cx::Uuencode("inner.com", pay, true)},
      {"binhex", cx::BinHex("inner.com", pay)},
      {"pdf", cx::Pdf("inner.com", pay)},
      {"szdd", cx::Szdd(pay, 'm')},
      {"szdd_matches", cx::SzddBomb(4096)},
      {"kwaj", cx::Kwaj(pay)},
      {"chm", cx::Chm("inner.htm", pay)},
      {"sis", cx::Sis("c:\\inner.app", pay + std::string(3000, 'z') + pay, true)},
      {"html", cx::HtmlDataUrl("inner.com", pay)},
      {"arj1", cx::Arj("inner.com", pay + std::string(3000, 'z') + pay, 1)},
      {"arj4", cx::Arj("inner.com", pay + std::string(3000, 'z') + pay, 4)},
      {"nsis_zlib", cx::Nsis("inner.com", pay + std::string(3000, 'z') + pay, false)},
      {"nsis_lzma", cx::Nsis("inner.com", pay + std::string(3000, 'z') + pay, true)},
      {"iscab5", cx::InstallShield(5, {{"a.txt", "text", false}, {"inner.com", pay + std::string(3000, 'z') + pay}})},
      {"iscab12", cx::InstallShield(12, {{"a.txt", "text", false}, {"inner.com", std::string(70000, 'z') + pay}})},
      {"iscab17", cx::InstallShield(17, {{"inner.com", pay + std::string(3000, 'z') + pay, true, true}})},
  };
  const int per_seed = 600;
  std::mt19937 rng(23);
  std::map<std::string, int> counts;
  int total = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto& [id, seed] : seeds) {
    ASSERT_FALSE(seed.empty()) << id;
    for (int i = 0; i < per_seed; ++i) {
      std::string m = seed;
      int kind = int(rng() % 4);
      size_t at = m.empty() ? 0 : rng() % m.size();
      switch (kind) {
        case 0:
          for (int k = 0; k < 1 + int(rng() % 8); ++k) m[rng() % m.size()] ^= char(1u << (rng() % 8));
          break;
        case 1:
          for (size_t k = at; k < std::min(m.size(), at + 1 + rng() % 16); ++k) m[k] = char(rng());
          break;
        case 2:
          m.resize(at);
          break;
        default:
          m.insert(at, std::string(1 + rng() % 8, char(rng())));
          break;
      }
      archive::Limits l = cx::DefaultLimits();
      l.max_total = 16u << 20;
      l.max_millis = 2000;
      NullVisitor v;
      archive::WalkMemory(m.data(), m.size(), "C:\\in\\m", l, v);
      ++counts[id];
      ++total;
    }
  }
  // Our own VBA decompressor behind an intact OLE2 file: the compressed source itself mutated.
  const std::string source = cx::OvbaCompress("Sub A()\r\n" + pay + pay + pay + "End Sub\r\n");
  for (int i = 0; i < per_seed; ++i) {
    std::string m = source;
    for (int k = 0; k < 1 + int(rng() % 4); ++k) m[rng() % m.size()] ^= char(1u << (rng() % 8));
    if (rng() % 4 == 0) m.resize(rng() % m.size());
    std::string doc = cx::VbaDocumentCompressed("Module1", m);
    archive::Limits l = cx::DefaultLimits();
    l.max_millis = 2000;
    NullVisitor v;
    archive::WalkMemory(doc.data(), doc.size(), "C:\\in\\m.doc", l, v);
    ++counts["vba_source"];
    ++total;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string summary;
  for (auto& [id, n] : counts) summary += " " + id + "=" + std::to_string(n);
  printf("mutated inputs: %d in %.1f s:%s\n", total, secs, summary.c_str());
  RecordProperty("mutated_inputs", total);
  EXPECT_EQ(total, int(seeds.size() + 1) * per_seed);
}

}  // namespace
}  // namespace orvik::test
