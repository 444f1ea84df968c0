// The engine over a file and its compressed layers: inner detections with their locations, the
// outer bytes still scanned when the archive is damaged, layer 0 looking at the outer bytes only.
#include "archive/deep_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include "orvik_test.h"

namespace {

using namespace orvik;

la_ssize_t Append(struct archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

std::string Zip(const std::string& name, const std::string& content) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_size(e, la_int64_t(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::shared_ptr<const engine::Database> Db() {
  ptn::Pattern p;
  std::string err;
  EXPECT_TRUE(ptn::ParseSource("pattern virus\nnumber 7\ntype Virus clean move\n"
                               "signature Test.Sig Virus 3c3c4f5256494b2d534947\n",  // <<ORVIK-SIG
                               &p, &err))
      << err;
  auto db = engine::Database::Build({p}, &err);
  EXPECT_TRUE(db) << err;
  return db;
}

archive::DeepScanResult ScanString(const std::string& data, unsigned layers) {
  std::string path = test::TestRoot() + "/deep-" + std::to_string(getpid());
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  auto db = Db();
  archive::Limits l;
  l.layers = layers;
  auto r = archive::ScanDeep(db, fd, "C:\\in\\o.zip", engine::ScanOptions{}, l);
  close(fd);
  unlink(path.c_str());
  return r;
}

class DeepScanTest : public test::OrvikTest {};

TEST_F(DeepScanTest, InnerDetectionWithItsChain) {
  std::string inner = Zip("deep.txt", "..<<ORVIK-SIG..");
  std::string outer = Zip("in.zip", inner);
  auto r = ScanString(outer, 2);
  EXPECT_FALSE(r.outer.infected());  // deflated: the bytes on disk do not show it
  ASSERT_EQ(r.inner.size(), 1u);
  EXPECT_EQ(r.inner[0].where.name, "deep.txt");
  EXPECT_EQ(r.inner[0].where.containers, (std::vector<std::string>{"C:\\in\\o.zip", "in.zip"}));
  EXPECT_EQ(r.inner[0].where.depth, 2);
  EXPECT_EQ(r.inner[0].result.matches[0].sig->name, "Test.Sig");
  EXPECT_TRUE(r.infected());
  // Layer 1: the inner zip is not opened, the detection stays hidden in it.
  auto one = ScanString(outer, 1);
  EXPECT_TRUE(one.inner.empty());
  ASSERT_EQ(one.problems.size(), 1u);
  EXPECT_EQ(one.problems[0].problem, archive::Problem::LayerLimit);
  // Layer 0: nothing opened at all.
  EXPECT_TRUE(ScanString(outer, 0).problems.empty());
}

TEST_F(DeepScanTest, DamagedArchiveOuterBytesStillScanned) {
  std::string noise;
  for (uint32_t x = 1; noise.size() < 5000;) noise.push_back(char((x = x * 1103515245u + 12345u) >> 24));
  std::string data = Zip("a.txt", noise);  // does not compress: the cut falls inside its data
  data = data.substr(0, 200) + "<<ORVIK-SIG";
  auto r = ScanString(data, 1);
  EXPECT_TRUE(r.outer.infected());
  ASSERT_FALSE(r.problems.empty());
  EXPECT_EQ(r.problems.back().problem, archive::Problem::Damaged);
}

}  // namespace
