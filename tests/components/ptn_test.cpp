// The pattern format and mkptn: source -> pattern -> source, the files pass the service's
// pattern check, damaged files are refused, and bad sources give one line with the line number.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "maintenance/patterns.h"
#include "orvik_test.h"
#include "plain_pattern.h"
#include "ptn.h"

namespace orvik::test {
namespace {

// Reads in binary, so bytes and line ends arrive unchanged. A file that cannot be opened gives an
// empty string and no error, so a missing file shows up only in the caller's next check.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The statements of a source: comments and blank lines dropped, blanks normalised.
std::string Statements(const std::string& text) {
  // The round-trip test compares this text byte for byte with mkptn's dump, so the dump has to
  // keep the source's statement order and put single blanks between words. For example, "type
  // Virus   clean # x" becomes "type Virus clean".
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // The cut is made at the first # wherever it stands, even inside a word.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string tok, joined;
    while (ls >> tok) joined += (joined.empty() ? "" : " ") + tok;
    // A line without words adds nothing. Each kept line gets its own line end, even if the last
    // line of the source had none.
    if (!joined.empty()) out += joined + "\n";
  }
  return out;
}

// A folder of drive C: of the test root: host path, and the Windows form for the service's check.
std::string HostDir(const std::string& name) {
  // A folder that already exists is kept with its contents, so each test uses a folder name of its
  // own.
  std::string d = TestRoot() + "/drive_c/" + name;
  std::filesystem::create_directories(d);
  return d;
}
// Takes the folder name given to HostDir, not the host path it returned: HostDir("large") + "/f"
// and Win("large", "f") name the same file.
std::string Win(const std::string& dir, const std::string& file) { return "C:\\" + dir + "\\" + file; }

std::string DemoSource(const char* name) {
  return std::string(ORVIK_SOURCE_DIR) + "/components/ptn/demo/" + name;
}

// Runs a command; returns its exit status and the first line of its stderr.
int RunCommand(const std::string& cmd, std::string* err) {
  // All calls share this one file. The shell empties it at each start, so it has to be read before
  // the next command runs.
  std::string errFile = TestRoot() + "/mkptn.err";
  // The command goes through the shell, so callers may add their own stdout redirection and must
  // quote names that hold shell characters.
  int rc = std::system((cmd + " 2>" + errFile).c_str());
  std::string e = ReadText(errFile);
  if (err) *err = e;
  // std::system returns a wait status, not the exit code, so it has to be unpacked. A shell that
  // did not end normally gives -1, which no real exit code can equal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(PtnTest, DemoSourcesRoundTripThroughMkptn) {
  for (const char* src : {"virus.src", "spyware.src"}) {
    SCOPED_TRACE(src);
    std::string sub = std::string("rt_") + (src[0] == 'v' ? "virus" : "spyware");
    std::string dir = HostDir(sub);
    std::string err;
    ASSERT_EQ(RunCommand(BuildOut() + "/mkptn build " + DemoSource(src) + " -o " + dir + " >/dev/null", &err), 0) << err;
    orvik::ptn::Pattern p;
    std::string text = ReadText(DemoSource(src));
    ASSERT_TRUE(orvik::ptn::ParseSource(text, &p, &err)) << err;
    // The name is worked out from the parsed source, not taken from mkptn's output. The dump below
    // therefore also proves that mkptn picked the same name.
    std::string name = orvik::ptn::FileName(p.family, p.number), file = dir + "/" + name;
    // The single quotes are needed: virus patterns are named like eng$ptn.100, and the shell would
    // otherwise replace $ptn with a variable's value.
    ASSERT_EQ(RunCommand(BuildOut() + "/mkptn dump '" + file + "' > " + dir + "/dump.src", &err), 0) << err;
    EXPECT_EQ(ReadText(dir + "/dump.src"), Statements(text));
    // The service's own check accepts the file with its number, and reads its version.
    EXPECT_EQ(CheckPatternFile(Win(sub, name).c_str()), p.number);
    EXPECT_EQ(ReadPatternVersion(Win(sub, name).c_str()), 10000u);
  }
}

TEST(PtnTest, LargeTablesSpanSectionsAndDecodeBack) {
  orvik::ptn::Pattern p;
  p.number = 1234;
  p.types.push_back({"Virus", 3, 2, false});
  // 3000 signatures of 24 bytes make 72000 bytes before names and types are counted. A section
  // header holds its count in 16 bits, so with units of one byte a section ends at 65535 and the
  // table must be split.
  for (int i = 0; i < 3000; ++i) {
    orvik::ptn::Signature s;
    s.name = "Sig_" + std::to_string(i);
    s.type = "Virus";
    for (int k = 0; k < 24; ++k) s.bytes.push_back(uint8_t(i * 31 + k)), s.mask.push_back(k == 5 ? 0 : 0xFF);
    // Position 5 is the free one (mask 0). Its computed value is replaced by 0, and the comparison
    // of bytes at the end covers this position too.
    s.bytes[5] = 0;
    p.signatures.push_back(s);
  }
  std::string path = HostDir("large") + "/eng$ptn." + orvik::ptn::ExtensionFromNumber(1234), err;
  // The first character stands for the hundreds, with letters going on after 9: 1234 has 12
  // hundreds, a is 10, b is 11, c is 12, and the remaining 34 follows as digits.
  ASSERT_EQ(orvik::ptn::ExtensionFromNumber(1234), "c34");
  ASSERT_TRUE(orvik::ptn::WriteFile(path, p, &err)) << err;
  EXPECT_EQ(CheckPatternFile(Win("large", "eng$ptn.c34").c_str()), 1234);
  orvik::ptn::Pattern back;
  ASSERT_TRUE(orvik::ptn::ReadFile(path, &back, &err)) << err;
  EXPECT_EQ(orvik::ptn::DumpSource(back), orvik::ptn::DumpSource(p));
  // No version was set on the pattern, so it comes back as the number times 100.
  EXPECT_EQ(back.version, 123400u);
  ASSERT_EQ(back.signatures.size(), 3000u);
  // The last signature lies behind the joins between sections, so bytes lost or doubled at a join
  // would show here.
  EXPECT_EQ(back.signatures[2999].bytes, p.signatures[2999].bytes);
  EXPECT_EQ(back.signatures[2999].mask, p.signatures[2999].mask);
}

// Signatures are held compactly (a mask only where a byte is free, shared type texts, bytes in
// one allocation): what they say must survive copies, growth and the file form unchanged.
TEST(PtnTest, CompactSignaturesKeepWhatTheySay) {
  orvik::ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(orvik::ptn::ParseSource("pattern virus\nnumber 7\ntype Virus clean move\ntype SystemClean pass pass minor\n"
                                      "signature Fixed_A Virus 0102030405060708090a0b0c0d0e0f10 minor=SystemClean\n"
                                      "signature Free_B Virus 01??03 category=APP\n",
                                      &p, &err))
      << err;
  ASSERT_EQ(p.signatures.size(), 2u);
  // These references are valid only until p.signatures grows. The push_back of the longest
  // signature below may move the elements, so neither may be used after it.
  const orvik::ptn::Signature& fixed = p.signatures[0];
  const orvik::ptn::Signature& free = p.signatures[1];
  EXPECT_TRUE(fixed.mask.empty());  // every byte fixed: no mask kept
  // With no mask stored, MaskAt has to answer 0xFF itself; callers need not ask whether a mask
  // exists.
  EXPECT_EQ(fixed.MaskAt(15), 0xFF);
  // One free byte is enough to give the signature a mask entry for each of its bytes.
  ASSERT_EQ(free.mask.size(), 3u);
  EXPECT_EQ(free.MaskAt(1), 0x00);
  EXPECT_EQ(free.MaskAt(2), 0xFF);
  EXPECT_EQ(orvik::ptn::HexOf(free), "01??03");
  EXPECT_EQ(fixed.type, free.type);
  EXPECT_EQ(fixed.type, "Virus");
  ASSERT_EQ(fixed.minors.size(), 1u);
  EXPECT_EQ(fixed.minors[0], "SystemClean");
  EXPECT_TRUE(free.minors.empty());
  EXPECT_EQ(free.category, "APP");

  // A copy owns its bytes: changing or dropping the original leaves it as it was.
  std::vector<orvik::ptn::Signature> copies;
  {
    // The inner scope destroys this pattern before the checks, so the copies are read after their
    // source is gone.
    orvik::ptn::Pattern other = p;
    other.signatures[0].bytes[0] = 0xEE;
    // This makes the mask longer than the three bytes it belongs to. That does no harm here, as
    // only its size is looked at and the copy is never encoded.
    other.signatures[1].mask.push_back(0);
    copies = other.signatures;
  }
  EXPECT_EQ(p.signatures[0].bytes[0], 0x01);
  EXPECT_EQ(copies[0].bytes[0], 0xEE);
  EXPECT_EQ(copies[1].mask.size(), 4u);
  EXPECT_EQ(p.signatures[1].mask.size(), 3u);

  // Growth byte by byte up to the longest signature, and the file form round trip.
  orvik::ptn::Signature longest;
  for (size_t i = 0; i < orvik::ptn::kMaxSignatureBytes; ++i) longest.bytes.push_back(uint8_t(i * 7));
  ASSERT_EQ(longest.bytes.size(), orvik::ptn::kMaxSignatureBytes);
  // Checked again once growth is over, because a faulty move to larger storage would damage bytes
  // added earlier. The values wrap at 256: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < longest.bytes.size(); ++i) ASSERT_EQ(longest.bytes[i], uint8_t(i * 7)) << i;
  longest.name = "Longest";
  longest.type = "Virus";
  p.signatures.push_back(longest);
  std::vector<uint8_t> file;
  ASSERT_TRUE(orvik::ptn::Encode(p, &file, &err)) << err;
  orvik::ptn::Pattern back;
  ASSERT_TRUE(orvik::ptn::Decode(file.data(), file.size(), &back, &err)) << err;
  ASSERT_EQ(back.signatures.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.signatures[i].bytes, p.signatures[i].bytes) << i;
    EXPECT_EQ(back.signatures[i].mask, p.signatures[i].mask) << i;
    EXPECT_EQ(back.signatures[i].minors, p.signatures[i].minors) << i;
    EXPECT_EQ(back.signatures[i].category, p.signatures[i].category) << i;
  }
  EXPECT_EQ(orvik::ptn::DumpSource(back), orvik::ptn::DumpSource(p));
}

TEST(PtnTest, DamagedFilesAreRefused) {
  orvik::ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(orvik::ptn::ParseSource(ReadText(DemoSource("virus.src")), &p, &err)) << err;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(orvik::ptn::Encode(p, &bytes, &err)) << err;
  orvik::ptn::Pattern back;
  // The undamaged bytes must decode first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_TRUE(orvik::ptn::Decode(bytes.data(), bytes.size(), &back, &err)) << err;

  std::vector<uint8_t> flipped = bytes;
  // The third byte from the end is in the data of the last section, not in a header. The lengths
  // still add up, and only the checksum can notice the changed bit.
  flipped[flipped.size() - 3] ^= 0x40;
  EXPECT_FALSE(orvik::ptn::Decode(flipped.data(), flipped.size(), &back, &err));
  EXPECT_NE(err.find("CRC"), std::string::npos) << err;
  // The last header now promises five bytes more than there are. This has to be reported as a
  // short file, before any checksum is compared.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 5);
  EXPECT_FALSE(orvik::ptn::Decode(cut.data(), cut.size(), &back, &err));
  EXPECT_NE(err.find("truncated"), std::string::npos) << err;
  // A file named with another number: the service's check says -3, the reader refuses it.
  std::string wrong = HostDir("wrong") + "/eng$ptn.101";
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // checks open it.
  std::ofstream(wrong, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  EXPECT_EQ(CheckPatternFile(Win("wrong", "eng$ptn.101").c_str()), -3);
  EXPECT_FALSE(orvik::ptn::ReadFile(wrong, &back, &err));
}

// Where each section of an encoded pattern begins.
std::vector<size_t> SectionStarts(const std::vector<uint8_t>& b) {
  std::vector<size_t> at;
  // A header takes 14 bytes, low byte first: kind (4), count (2), CRC (4), number (2), unit size
  // (2). A count of 300 with size 1 puts the next section 314 bytes on. Each step is at least 14,
  // so the loop ends even with empty sections. The lengths are believed as they stand, so pass
  // only well-formed patterns.
  for (size_t i = 0; i + 14 <= b.size();) {
    at.push_back(i);
    size_t count = size_t(b[i + 4] | (b[i + 5] << 8)), size = size_t(b[i + 12] | (b[i + 13] << 8));
    i += 14 + count * size;
  }
  return at;
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(PtnTest, CrcTakesEightBytesAtATimeAndAgreesWithTheBytewiseTable) {
  // Neither the start value nor the result is inverted, so this differs from the usual CRC-32 of
  // "abc", 0x352441C2.
  EXPECT_EQ(orvik::ptn::Crc(0, "abc", 3), 0xCA6598D0u);
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits are taken lowest first, which is why the polynomial is in its reflected form and the
    // shift goes right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  std::vector<uint8_t> data(1000);
  uint32_t x = 7;
  for (uint8_t& b : data) b = uint8_t(x = x * 1103515245u + 12345u);
  // Lengths just below, at and above multiples of 8 exercise the change from whole blocks to
  // single bytes, and starts 1 and 3 give unaligned data. Length 0 must return the start value.
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 999, 1000})
    for (size_t start : {0, 1, 3}) {
      // Skips pairs that would run past the buffer: 999 bytes from start 1 just fit, from start 3
      // they do not.
      if (start + len > data.size()) continue;
      uint32_t want = 0x1234u;
      for (size_t i = start; i < start + len; ++i) want = table[(want ^ data[i]) & 0xFF] ^ (want >> 8);
      EXPECT_EQ(orvik::ptn::Crc(0x1234u, data.data() + start, len), want) << len << " " << start;
    }
}

TEST(PtnTest, AFileCutBetweenSectionsIsRefused) {
  orvik::ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(orvik::ptn::ParseSource(ReadText(DemoSource("virus.src")), &p, &err)) << err;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(orvik::ptn::Encode(p, &bytes, &err)) << err;
  std::vector<size_t> starts = SectionStarts(bytes);
  ASSERT_EQ(starts.size(), 4u);
  // The cuts leave zero, one, two and three whole sections. Every section left has a correct
  // checksum, so the refusal has to come from noticing that a later one is absent.
  for (size_t at : starts) {
    SCOPED_TRACE(at);
    orvik::ptn::Pattern back;
    int status = 0;
    EXPECT_FALSE(orvik::ptn::Decode(bytes.data(), at, &back, &err, &status));
    EXPECT_EQ(status, orvik::ptn::kStatusMalformed);
  }
}

TEST(PtnTest, SignatureBytesAreMaskedInTheFileAndPlainFilesStillLoad) {
  orvik::ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(orvik::ptn::ParseSource(ReadText(DemoSource("virus.src")), &p, &err)) << err;
  std::vector<uint8_t> masked;
  ASSERT_TRUE(orvik::ptn::Encode(p, &masked, &err)) << err;
  std::vector<uint8_t> plain = PlainFormPattern(p);
  // With no signatures the loop below would pass without checking anything.
  ASSERT_FALSE(p.signatures.empty());
  for (const orvik::ptn::Signature& s : p.signatures) {
    SCOPED_TRACE(s.name);
    // Every run of 8 fixed bytes of a signature is in the plain form and nowhere in the masked.
    for (size_t i = 0; i + 8 <= s.bytes.size(); ++i) {
      // A run with a free byte in it is skipped. In a signature of 10 fixed bytes the runs start
      // at 0, 1 and 2.
      bool fixed = true;
      for (size_t k = i; k < i + 8; ++k) fixed &= s.MaskAt(k) == 0xFF;
      if (!fixed) continue;
      std::vector<uint8_t> run(s.bytes.begin() + long(i), s.bytes.begin() + long(i + 8));
      // Finding the run in the plain form shows that the search works, which gives the failed
      // search in the masked form its meaning.
      EXPECT_TRUE(Contains(plain, run));
      EXPECT_FALSE(Contains(masked, run));
    }
  }
  for (const std::vector<uint8_t>* form : {&masked, &plain}) {
    orvik::ptn::Pattern back;
    ASSERT_TRUE(orvik::ptn::Decode(form->data(), form->size(), &back, &err)) << err;
    EXPECT_EQ(orvik::ptn::DumpSource(back), orvik::ptn::DumpSource(p));
    ASSERT_EQ(back.signatures.size(), p.signatures.size());
    for (size_t i = 0; i < p.signatures.size(); ++i) {
      EXPECT_EQ(back.signatures[i].bytes, p.signatures[i].bytes);
      EXPECT_EQ(back.signatures[i].mask, p.signatures[i].mask);
    }
  }
  // The service's check knows nothing of the masking: the masked form passes it.
  std::ofstream(HostDir("masked") + "/eng$ptn.100", std::ios::binary)
      .write(reinterpret_cast<const char*>(masked.data()), long(masked.size()));
  EXPECT_EQ(CheckPatternFile(Win("masked", "eng$ptn.100").c_str()), 100);
  // Another seed gives other stored bytes and the same pattern.
  orvik::ptn::Pattern reseeded = p;
  reseeded.maskSeed = 12345;
  std::vector<uint8_t> other;
  ASSERT_TRUE(orvik::ptn::Encode(reseeded, &other, &err)) << err;
  EXPECT_NE(other, masked);
  orvik::ptn::Pattern back;
  ASSERT_TRUE(orvik::ptn::Decode(other.data(), other.size(), &back, &err)) << err;
  // The seed travels in the file, so the reader needs nothing else to recover the bytes. The dumps
  // below are equal although the seeds differ, so the seed is not part of the dumped source.
  EXPECT_EQ(back.maskSeed, 12345u);
  EXPECT_EQ(orvik::ptn::DumpSource(back), orvik::ptn::DumpSource(p));
}

TEST(PtnTest, RandomDamageIsRefusedWithAStatusAndNeverReadsOutOfBounds) {
  orvik::ptn::Pattern p;
  std::string err;
  ASSERT_TRUE(orvik::ptn::ParseSource(ReadText(DemoSource("virus.src")), &p, &err)) << err;
  std::vector<uint8_t> good;
  ASSERT_TRUE(orvik::ptn::Encode(p, &good, &err)) << err;
  // The fixed start value makes every run damage the same bytes, so a failing round can be
  // repeated.
  uint32_t seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = good;
    // Changes one to four bytes. The value is 1 to 255, never 0, so each step really alters its
    // byte, though two steps on the same byte may cancel out.
    for (int k = 1 + int(next() % 4); k > 0; --k) bytes[next() % bytes.size()] ^= uint8_t(1 + next() % 255);
    // Every third round also shortens the file, to anything from empty to one byte less than full.
    if (round % 3 == 0) bytes.resize(next() % bytes.size());
    orvik::ptn::Pattern out;
    int status = 0;
    if (!orvik::ptn::Decode(bytes.data(), bytes.size(), &out, &err, &status)) {
      ++refused;
      EXPECT_TRUE(status == -1 || status == -3 || status == -4 || status == -96) << status << " " << err;
      EXPECT_FALSE(err.empty());
    }
  }
  EXPECT_GT(refused, 2900);  // only damage that keeps every CRC (a cut at a section end) passes
}

struct BadSource {
  const char* text;
  const char* error;
};

TEST(PtnTest, BadSourcesGiveTheLineAndTheReason) {
  const std::string head = "pattern virus\nnumber 5\ntype Virus clean move\ntype SystemClean pass pass minor\n";
  // Several cases sit just past a limit: 3600 follows the highest number, 3599; the long type name
  // has 21 bytes where 17 are allowed; two bytes at offset 511 would end at 513 in a 512-byte
  // sector.
  const BadSource cases[] = {
      {"number 5\n", "line 1: the first statement must be \"pattern virus|spyware\""},
      {"", "line 1: empty source: \"pattern virus|spyware\" is missing"},
      {"pattern trojan\n", "line 1: unknown pattern family \"trojan\" (virus or spyware)"},
      {"pattern virus\nnumber 3600\n", "line 2: number must be 0-3599"},
      {"pattern virus\n", "line 1: \"number\" is missing"},
      {"pattern virus\nnumber 1\ndate 2026-13-01\n", "line 3: date must be YYYY-MM-DD (1900-2155)"},
      {"pattern virus\nnumber 1\ntype Virus zap move\n", "line 3: unknown action \"zap\""},
      {"pattern virus\nnumber 1\ntype A_very_long_type_name pass pass\n",
       "line 3: type name must be 1-17 bytes without blanks"},
      {"@signature X Worm 4142\n", "line 5: unknown type \"Worm\" (define it with \"type\" first)"},
      {"@signature X SystemClean 4142\n", "line 5: \"SystemClean\" is a minor type"},
      {"@signature X Virus 41G2\n", "line 5: bad hex byte \"G2\""},
      {"@signature X Virus 414\n", "line 5: hex bytes must be pairs of digits or ??"},
      {"@signature X Virus ????\n", "line 5: signature made only of ?? bytes"},
      {"@signature X Virus 4142 minor=Nope\n", "line 5: unknown minor type \"Nope\""},
      {"@signature X Virus 4142 offset=-1\n", "line 5: offset must be 0-2147483647"},
      {"@signature X Virus 4142 target=disk\n", "line 5: target must be file, boot or partition"},
      {"@signature X Virus 4142 speed=fast\n", "line 5: unknown option \"speed=fast\""},
      {"@signature X Virus 4142 offset=511 target=boot\n", "line 5: a boot-sector signature must fit in 512 bytes"},
      {"@frobnicate\n", "line 5: unknown statement \"frobnicate\""},
      {"@type Virus pass pass\n", "line 5: type \"Virus\" defined twice"},
  };
  for (const BadSource& c : cases) {
    std::string text = c.text;
    if (!text.empty() && text[0] == '@') text = head + text.substr(1);
    orvik::ptn::Pattern p;
    std::string err;
    EXPECT_FALSE(orvik::ptn::ParseSource(text, &p, &err)) << text;
    EXPECT_EQ(err, c.error) << text;
  }
  // mkptn reports it as one line naming the source, exit code 1, and writes nothing.
  std::string src = TestRoot() + "/bad.src", dir = TestRoot() + "/badout", err;
  std::filesystem::create_directories(dir);
  std::ofstream(src) << head << "signature X Virus 41G2\n";
  EXPECT_EQ(RunCommand(BuildOut() + "/mkptn build " + src + " -o " + dir, &err), 1);
  // The whole of stderr is compared, so a second line of output would fail the test as well.
  EXPECT_EQ(err, "mkptn: " + src + ": line 5: bad hex byte \"G2\"\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(PtnTest, NumbersAndNames) {
  EXPECT_EQ(orvik::ptn::NumberFromName("C:/x/eng$ptn.345"), 345);
  // The highest number there is: z stands for 35 hundreds, plus 99.
  EXPECT_EQ(orvik::ptn::NumberFromName("qxaptn.z99"), 3599);
  // Capital letters are accepted when reading a name, while FileName below writes the same number
  // with a small a.
  EXPECT_EQ(orvik::ptn::NumberFromName("qxaptn.A01"), 1001);
  // The extension needs three characters; a shorter one gives -1 and is not read as 34. This is
  // why FileName pads 7 to 007.
  EXPECT_EQ(orvik::ptn::NumberFromName("eng$ptn.34"), -1);
  EXPECT_EQ(orvik::ptn::FileName(orvik::ptn::Family::Spyware, 1001), "qxaptn.a01");
  EXPECT_EQ(orvik::ptn::FileName(orvik::ptn::Family::Virus, 7), "eng$ptn.007");
  uint32_t crc = orvik::ptn::Crc(0, "abc", 3);
  EXPECT_EQ(crc, 0xCA6598D0u);
}

}  // namespace
}  // namespace orvik::test
