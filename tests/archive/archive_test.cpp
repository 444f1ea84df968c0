// Compressed layers: each format, nesting to and beyond the layer limit, bombs against each
// limit, damaged and password-protected archives. Archives are made here: with libarchive's
// writers where it has one, by hand for cab and rar (stored entries).
#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvik_test.h"

using namespace orvik::archive;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// libarchive calls this for each block it puts out, with ud being the string that Make passed to
// archive_write_open. Returning n reports the whole block as taken; a smaller count would mean a
// partial write.
la_ssize_t WriteToString(struct archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return la_ssize_t(n);
}

// format: ARCHIVE_FORMAT_*; filter: ARCHIVE_FILTER_* (ARCHIVE_FILTER_NONE for none).
std::string Make(int format, int filter, const Files& files, const char* options = nullptr,
                 const char* passphrase = nullptr) {
  // The callback appends to out for as long as the handle is open, so out has to outlive it.
  // Format, filter, passphrase and options are all set before archive_write_open, since they shape
  // the stream from its first byte.
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format(a, format);
  if (filter != ARCHIVE_FILTER_NONE) archive_write_add_filter(a, filter);
  if (passphrase) archive_write_set_passphrase(a, passphrase);
  if (options) archive_write_set_options(a, options);
  // Without this the last block would be padded to the full block size. With 1, the string ends
  // where the archive ends, which matters to tests that cut archives at half their size.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, WriteToString, nullptr), ARCHIVE_OK) << archive_error_string(a);
  for (auto& [name, content] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size has to be known before the header goes out, because formats such as ustar write it
    // ahead of the data.
    archive_entry_set_size(e, la_int64_t(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes the filter and writes the format's trailer, such as the zip directory, through
  // WriteToString. The string is a complete archive only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Little-endian, as both cab and RAR 4 want it: 0x5A21 becomes the bytes 21 5A. Put32 writes its
// low half first, so the same order holds for four bytes.
void Put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v & 0xFFFF));
  Put16(s, uint16_t(v >> 16));
}

uint32_t Crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // xored in only when a one bit is shifted out.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A cabinet with one uncompressed folder (entries up to 32 KiB each, one data block apiece).
std::string MakeCab(const Files& files) {
  // File records and data blocks are collected side by side in one pass, and the headers are
  // written afterwards, when the sizes they quote are known. folder_offset is an entry's position
  // in the folder's unpacked data, so it grows by content size only and leaves out the 8-byte
  // block headers.
  std::string cffiles, data;
  uint32_t folder_offset = 0;
  for (auto& [name, content] : files) {
    Put32(cffiles, uint32_t(content.size()));
    Put32(cffiles, folder_offset);
    Put16(cffiles, 0);       // folder 0
    Put16(cffiles, 0x5A21);  // date
    Put16(cffiles, 0);       // time
    Put16(cffiles, 0x20);    // archive attribute
    cffiles += name;
    cffiles.push_back('\0');
    folder_offset += uint32_t(content.size());
    Put32(data, 0);  // no checksum
    // Packed and unpacked size are equal because the block is stored.
    Put16(data, uint16_t(content.size()));
    Put16(data, uint16_t(content.size()));
    data += content;
  }
  // The cabinet header takes 36 bytes and the single folder record 8, so file records start at 44.
  // For "dir/inner.txt" the record is 16 fixed bytes plus 13 for the name and its terminator, 30
  // in all, which puts the data at 74.
  uint32_t files_at = 36 + 8, data_at = files_at + uint32_t(cffiles.size());
  std::string cab = "MSCF";
  Put32(cab, 0);
  Put32(cab, data_at + uint32_t(data.size()));
  Put32(cab, 0);
  Put32(cab, files_at);
  Put32(cab, 0);
  cab.push_back(3);
  cab.push_back(1);
  Put16(cab, 1);
  Put16(cab, uint16_t(files.size()));
  Put16(cab, 0);
  Put16(cab, 0);
  Put16(cab, 0);
  Put32(cab, data_at);
  // This is the folder's count of data blocks; it equals the file count because each file gets
  // exactly one block.
  Put16(cab, uint16_t(files.size()));
  Put16(cab, 0);  // no compression
  return cab + cffiles + data;
}

// A RAR 4 archive of stored entries.
std::string MakeRar(const Files& files) {
  // The length is given because the signature ends in a zero byte, which the constructor for plain
  // C strings would drop.
  std::string rar("Rar!\x1a\x07\x00", 7);
  auto block = [&](std::string body) {  // body starts at HEAD_TYPE
    // A block starts with the low 16 bits of a CRC-32 taken over the header from its type byte on.
    // For file blocks the content is appended after block() returns and so stays outside this CRC.
    uint16_t crc = uint16_t(Crc32(body) & 0xFFFF);
    std::string b;
    Put16(b, crc);
    return b + body;
  };
  std::string main;
  main.push_back(0x73);
  Put16(main, 0);
  // The header size counts the CRC that block() puts in front: 2 for the CRC, 1 type, 2 flags, 2
  // size and 6 zero bytes make 13.
  Put16(main, 13);
  Put16(main, 0);
  Put32(main, 0);
  rar += block(main);
  for (auto& [name, content] : files) {
    std::string h;
    h.push_back(0x74);
    Put16(h, 0x8000);
    // The fixed fields, CRC included, take 32 bytes and the name follows them, so "dir/inner.txt"
    // gives 45.
    Put16(h, uint16_t(32 + name.size()));
    Put32(h, uint32_t(content.size()));
    Put32(h, uint32_t(content.size()));
    h.push_back(3);  // host: Unix
    Put32(h, Crc32(content));
    Put32(h, 0x5A210000);
    h.push_back(20);
    h.push_back(0x30);  // stored
    Put16(h, uint16_t(name.size()));
    Put32(h, 0x81A4);
    h += name;
    rar += block(h) + content;
  }
  std::string end;
  end.push_back(0x7B);
  Put16(end, 0x4000);
  Put16(end, 7);
  rar += block(end);
  return rar;
}

// One entry handed over by the walk. complete starts false and changes only when the entry's sink
// gets End, so an entry that was never finished shows as incomplete.
struct Seen {
  std::string where;  // containers joined by '>' then ':' and the name
  int depth;
  std::string content;
  bool complete;
};

// Records what Walk reports, in the order of the calls, for the tests to compare. Each Entry call
// appends a Seen and returns a Sink that fills it in later. The sink keeps an index, not a
// pointer, because entries of a nested archive can be added while the outer sink is still open,
// and the vector may then move its elements. The Recorder has to outlive its sinks.
class Recorder : public Visitor {
 public:
  class Sink : public EntrySink {
   public:
    Sink(Recorder* r, size_t i) : r_(r), i_(i) {}
    bool Feed(const void* d, size_t n) override {
      auto& c = r_->entries[i_].content;
      // Keeps the first 1 MiB of an entry and drops the rest, while still returning true so that
      // the walk goes on. With 1048000 bytes held, a further block adds at most 576. This bounds
      // the recorder's own memory in the bomb tests.
      if (c.size() < (1u << 20)) c.append(static_cast<const char*>(d), std::min<size_t>(n, (1u << 20) - c.size()));
      return true;
    }
    void End(bool complete) override { r_->entries[i_].complete = complete; }

   private:
    Recorder* r_;
    size_t i_;
  };
  // Containers {"o.zip", "mid.tgz"} with the name "in.zip" give "o.zip>mid.tgz>in.zip". An archive
  // at the top has no containers and gives just its name.
  static std::string Where(const Location& l) {
    std::string s;
    for (auto& c : l.containers) s += c + ">";
    return s + l.name;
  }
  std::unique_ptr<EntrySink> Entry(const Location& l) override {
    // Checked for every entry in every test: the depth is the number of containers around it.
    EXPECT_EQ(l.depth, int(l.containers.size()));
    entries.push_back({Where(l), l.depth, "", false});
    return std::make_unique<Sink>(this, entries.size() - 1);
  }
  void Report(const Location& l, Problem p, const std::string& detail) override {
    problems.push_back(std::string(ProblemName(p)) + "@" + Where(l));
    (void)detail;
  }
  void ArchiveDone(const Location& l) override { done.push_back(Where(l)); }
  // Returns the first match, or null if there is none. The pointer goes into entries, so it holds
  // only until another entry is added.
  const Seen* Find(const std::string& where) const {
    for (auto& e : entries)
      if (e.where == where) return &e;
    return nullptr;
  }
  std::vector<Seen> entries;
  std::vector<std::string> problems;
  std::vector<std::string> done;
};

WalkResult WalkString(const std::string& data, const std::string& name, const Limits& l, Recorder& r) {
  // Through a real file descriptor, as the engine does.
  std::string path = orvik::test::TestRoot() + "/archive-" + std::to_string(getpid()) + ".bin";
  // The process id in the name keeps test processes that run at the same time apart. After the
  // write the descriptor stands at the end of the data and is passed to Walk without being
  // rewound.
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  WalkResult res = Walk(fd, name, l, r);
  close(fd);
  unlink(path.c_str());
  return res;
}

const std::string kVirus = "X5O!INFECTED-TEST-CONTENT";

class ArchiveTest : public orvik::test::OrvikTest {};

// Each format: the entry arrives with its content, innermost name, the file on disk as its
// container and depth 1; the archive is closed with ArchiveDone.
TEST_F(ArchiveTest, EachFormat) {
  Files one = {{"dir/inner.txt", kVirus}};
  struct Case {
    const char* disk;
    std::string data;
    // The raw format is given the entry name "x", but the expected name comes from the disk name
    // with its last suffix removed: "doc.txt.gz" gives "doc.txt".
    const char* inner;  // expected innermost name
  } cases[] = {
      {"a.zip", Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, one), "dir/inner.txt"},
      {"a.tar", Make(ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE, one), "dir/inner.txt"},
      {"a.tar.gz", Make(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, one), "dir/inner.txt"},
      {"a.7z", Make(ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, one), "dir/inner.txt"},
      {"doc.txt.gz", Make(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP, {{"x", kVirus}}), "doc.txt"},
      {"doc.txt.bz2", Make(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_BZIP2, {{"x", kVirus}}), "doc.txt"},
      {"doc.txt.xz", Make(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_XZ, {{"x", kVirus}}), "doc.txt"},
      {"a.cab", MakeCab(one), "dir/inner.txt"},
      {"a.rar", MakeRar(one), "dir/inner.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.disk);
    Recorder r;
    Limits l;
    WalkResult res = WalkString(c.data, c.disk, l, r);
    EXPECT_TRUE(res.is_archive);
    // The message is built only if the expectation fails, that is when problems is not empty, so
    // front() has an element to return.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].where, std::string(c.disk) + ">" + c.inner);
    // This holds for a.tar.gz too: the gzip filter and the tar inside it count as one layer.
    EXPECT_EQ(r.entries[0].depth, 1);
    EXPECT_EQ(r.entries[0].content, kVirus);
    EXPECT_TRUE(r.entries[0].complete);
    EXPECT_EQ(r.done, std::vector<std::string>{c.disk});
  }
}

TEST_F(ArchiveTest, PlainAndEmptyFilesAreNotArchives) {
  for (std::string content : {"just some text " + kVirus, std::string()}) {
    Recorder r;
    WalkResult res = WalkString(content, "note.txt", Limits{}, r);
    EXPECT_FALSE(res.is_archive);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.problems.empty());
  }
}

// zip > tar.gz > zip > file: the chain outermost first, each layer's archive done after its
// entries; at a lower layer limit the innermost archive is reported and handed over as bytes.
TEST_F(ArchiveTest, NestedToTheLayerLimit) {
  // Built from the inside out, because each archive needs the finished bytes of the one it
  // contains.
  std::string in_zip = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"deep.txt", kVirus}});
  std::string mid = Make(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, {{"in.zip", in_zip}});
  std::string outer = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"mid.tgz", mid}, {"plain.txt", "hello"}});
  struct Case {
    // layers says how many nested archives may be opened. At 2, o.zip and mid.tgz are opened;
    // in.zip still arrives as an entry but is not opened, and is reported instead. At 0 not even
    // o.zip is opened, and neither entries nor problems are expected.
    unsigned layers;
    std::vector<std::string> where;
    std::vector<std::string> problems;
  } cases[] = {
      {3, {"o.zip>mid.tgz", "o.zip>mid.tgz>in.zip", "o.zip>mid.tgz>in.zip>deep.txt", "o.zip>plain.txt"}, {}},
      {2, {"o.zip>mid.tgz", "o.zip>mid.tgz>in.zip", "o.zip>plain.txt"}, {"layer limit@o.zip>mid.tgz>in.zip"}},
      {1, {"o.zip>mid.tgz", "o.zip>plain.txt"}, {"layer limit@o.zip>mid.tgz"}},
      {0, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.layers);
    Recorder r;
    Limits l;
    l.layers = c.layers;
    WalkString(outer, "o.zip", l, r);
    std::vector<std::string> where;
    for (auto& e : r.entries) where.push_back(e.where);
    // The order is compared as well: an archive's own entry comes before the entries inside it,
    // and plain.txt follows only after all of mid.tgz.
    EXPECT_EQ(where, c.where);
    EXPECT_EQ(r.problems, c.problems);
    if (c.layers == 3) {
      const Seen* deep = r.Find("o.zip>mid.tgz>in.zip>deep.txt");
      ASSERT_TRUE(deep);
      EXPECT_EQ(deep->depth, 3);
      EXPECT_EQ(deep->content, kVirus);
      EXPECT_EQ(r.done, (std::vector<std::string>{"o.zip>mid.tgz>in.zip", "o.zip>mid.tgz", "o.zip"}));
      EXPECT_EQ(r.Find("o.zip>mid.tgz>in.zip")->content, in_zip);  // the inner archive's own bytes
    }
    if (c.layers == 2) {
      EXPECT_EQ(r.Find("o.zip>mid.tgz>in.zip")->content, in_zip);
    }
  }
}

// Bombs: each limit stops the walk in bounded time and memory and is reported.
TEST_F(ArchiveTest, BombLimits) {
  std::string zeros(64u << 20, 'A');  // (zero bytes would read as an empty tar)
  std::string gz_bomb = Make(ARCHIVE_FORMAT_RAW, ARCHIVE_FILTER_GZIP, {{"x", zeros}});
  // Deflate can shrink a run about a thousandfold, so the 64 MiB end up far below 1 MiB. The bound
  // guarantees a ratio above 64 for the cases below.
  ASSERT_LT(gz_bomb.size(), 1u << 20);
  Files many;
  for (int i = 0; i < 50; ++i) many.push_back({"f" + std::to_string(i), "x"});
  std::string many_zip = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, many);
  std::string big_zip = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"big", std::string(3u << 20, 'a')}});
  struct Case {
    const char* name;
    std::string data;
    Limits limits;
    std::string problem;
  };
  Limits ratio;
  Limits total;
  // The ratio limit is raised out of reach here; otherwise the same file would stop on its ratio
  // before it had expanded to 4 MiB.
  total.max_ratio = 1u << 30;
  total.max_total = 4u << 20;
  Limits count;
  // The files are named from f0, so f10 is the eleventh entry and the first one past the limit.
  // That is why the expected problem names it.
  count.max_entries = 10;
  Limits size;
  size.max_entry_size = 1u << 20;
  Case cases[] = {
      {"zeros.gz", gz_bomb, ratio, "compression ratio limit@zeros.gz"},
      {"zeros.gz", gz_bomb, total, "expanded size limit@zeros.gz"},
      {"many.zip", many_zip, count, "entry count limit@many.zip>f10"},
      {"big.zip", big_zip, size, "entry size limit@big.zip>big"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.problem);
    Recorder r;
    WalkResult res = WalkString(c.data, c.name, c.limits, r);
    // Exactly one problem: the limit that was hit must not be followed by a second report, such as
    // damage in the part that was not read.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0], c.problem);
    // Well below the 64 MiB that the gzip bomb would give, so the walk must have stopped early and
    // not measured the size afterwards.
    EXPECT_LT(res.expanded, 16u << 20);
  }
}

// A damaged archive is reported as such; what could be read of it was handed over.
TEST_F(ArchiveTest, DamagedArchives) {
  Files two = {{"first.txt", kVirus}, {"second.txt", std::string(200000, 'b')}};
  std::string tgz = Make(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, two);
  std::string zip = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, two);
  std::string bad_rar = MakeRar({{"r.txt", kVirus}});
  // The signature takes 7 bytes and the main block 13, so the file block starts at 20. Its byte 9
  // lies in the packed size field, which covers bytes 7 to 10, after the CRC, type, flags and
  // header size.
  bad_rar[7 + 13 + 9] ^= 0x55;  // inside the file header: its CRC no longer matches
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"cut.tgz", tgz.substr(0, tgz.size() / 2)},
      {"cut.zip", zip.substr(0, zip.size() / 2)},
      {"bad.rar", bad_rar},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    WalkResult res = WalkString(c.data, c.name, Limits{}, r);
    EXPECT_TRUE(res.is_archive);
    ASSERT_FALSE(r.problems.empty());
    // Only the last problem is compared, so others may come before it. Its place is the archive
    // itself and not one of its entries.
    EXPECT_EQ(r.problems.back(), std::string("damaged@") + c.name);
  }
  // Inside another archive: the damaged inner archive's bytes still reach its own sink.
  std::string cut = tgz.substr(0, tgz.size() / 2);
  std::string outer = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"cut.tgz", cut}});
  Recorder r;
  Limits l;
  // Two layers are what this needs: one for o.zip and one for opening cut.tgz inside it.
  l.layers = 2;
  WalkString(outer, "o.zip", l, r);
  EXPECT_EQ(r.problems, std::vector<std::string>{"damaged@o.zip>cut.tgz"});
  ASSERT_TRUE(r.Find("o.zip>cut.tgz"));
  EXPECT_EQ(r.Find("o.zip>cut.tgz")->content, cut);
}

TEST_F(ArchiveTest, PasswordProtectedEntry) {
  std::string zip = Make(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"secret.txt", kVirus}},
                         "zip:encryption=zipcrypt", "pw");
  Recorder r;
  // Walk is given no password. Zip leaves entry names readable, so the problem can name secret.txt
  // although its content cannot be read, and no entry is handed over for it.
  WalkResult res = WalkString(zip, "p.zip", Limits{}, r);
  EXPECT_TRUE(res.is_archive);
  EXPECT_EQ(r.problems, std::vector<std::string>{"encrypted@p.zip>secret.txt"});
  EXPECT_TRUE(r.entries.empty());
}

}  // namespace
