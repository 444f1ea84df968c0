// Tests of the cleanup pattern format: the demo sources through mkptn and back, the source
// parser's errors, and the reader's refusal of damaged files.
#include "cleanup_ptn.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "qsc_fixture.h"

namespace orvik::test {
namespace {

using namespace orvik::qscptn;

// Built from the ORVIK_SOURCE_DIR macro, so the tests read the same demo sources that mkptn is
// given on its command line.
std::string DemoSource(const std::string& name) {
  return std::string(ORVIK_SOURCE_DIR) + "/components/qsc/demo/" + name;
}

// Compares contents in order: the same threats or leftovers in a different sequence count as
// different patterns.
bool SamePattern(const Pattern& a, const Pattern& b) {
  // A version of 0 stands for number x 100, so number 7 without a version equals number 7 with
  // version 700. The threat counts are compared here because the loop below indexes b with a's
  // positions.
  if (a.family != b.family || a.number != b.number || a.year != b.year || a.month != b.month || a.day != b.day ||
      (a.version ? a.version : uint32_t(a.number) * 100) != (b.version ? b.version : uint32_t(b.number) * 100) ||
      a.threats.size() != b.threats.size())
    return false;
  for (size_t i = 0; i < a.threats.size(); ++i) {
    const Threat &x = a.threats[i], &y = b.threats[i];
    // Unequal leftover counts must return before the inner loop, which would otherwise read past
    // the end of y.leftovers.
    if (x.name != y.name || x.leftovers.size() != y.leftovers.size()) return false;
    for (size_t k = 0; k < x.leftovers.size(); ++k)
      if (x.leftovers[k].kind != y.leftovers[k].kind || x.leftovers[k].path != y.leftovers[k].path ||
          x.leftovers[k].valueName != y.leftovers[k].valueName)
        return false;
  }
  return true;
}

// Each demo is read three ways: decoded from the built file, parsed from its source, and parsed
// from the text that mkptn dumps. Both the decoded and the dumped pattern are held against the
// parsed source.
TEST(CleanupPattern, DemoSourcesThroughMkptnAndBack) {
  const std::string dir = TestRoot() + "/cleanup_ptn";
  std::filesystem::create_directories(dir);
  for (const auto& [src, file, family, threats] :
       {std::tuple{"qsc.src", "qsc.ptn", Family::Virus, 1u}, std::tuple{"qxadce.src", "qxadce.ptn", Family::Spyware, 2u}}) {
    SCOPED_TRACE(src);
    std::string err;
    // Standard output is dropped and standard error comes back in err through Shell. The -o
    // argument names a folder; the file name inside it comes from the tool and is checked by the
    // read that follows.
    ASSERT_EQ(Shell(BuildOut() + "/mkptn build " + DemoSource(src) + " -o " + dir + " >/dev/null", &err), 0) << err;
    const std::vector<uint8_t> bytes = ReadBytes(dir + "/" + file);
    ASSERT_TRUE(LooksLikeCleanupPattern(bytes.data(), bytes.size()));
    // The numbered header comes second, at (count x size of the first) + 14, with the number.
    ASSERT_GT(bytes.size(), 32u);
    // Entry size is at bytes 4-5 and entry count at bytes 12-13, low byte first. A first table of
    // 4 bytes puts the second header at 4 + 14 = 18.
    const size_t second = size_t(bytes[4] | bytes[5] << 8) * size_t(bytes[12] | bytes[13] << 8) + 14;
    EXPECT_EQ(U32(bytes.data() + second), kThreatSection);
    Pattern fromFile, fromSource, fromDump;
    ASSERT_TRUE(Decode(bytes.data(), bytes.size(), &fromFile, &err)) << err;
    ASSERT_TRUE(ParseSource(ReadText(DemoSource(src)), &fromSource, &err)) << err;
    EXPECT_TRUE(SamePattern(fromFile, fromSource));
    EXPECT_EQ(fromFile.family, family);
    EXPECT_EQ(fromFile.threats.size(), threats);
    ASSERT_EQ(Shell(BuildOut() + "/mkptn dump " + dir + "/" + file + " > " + dir + "/dump.src", &err), 0) << err;
    ASSERT_TRUE(ParseSource(ReadText(dir + "/dump.src"), &fromDump, &err)) << err;
    EXPECT_TRUE(SamePattern(fromDump, fromSource));
    // The file the build put beside the tool is the same.
    EXPECT_EQ(ReadBytes(BuildOut() + "/" + file), bytes);
  }
  // An engine pattern is not taken for a cleanup pattern.
  const std::vector<uint8_t> engine = ReadBytes(BuildOut() + "/demo/eng$ptn.100");
  // ReadBytes returns an empty vector for a file it cannot open, and the refusal below would then
  // say nothing about engine patterns.
  ASSERT_FALSE(engine.empty());
  EXPECT_FALSE(LooksLikeCleanupPattern(engine.data(), engine.size()));
}

TEST(CleanupPattern, QuotedTokensAndComments) {
  Pattern p;
  std::string err;
  // A # inside quotes belongs to the path, while one outside starts a comment. Backslashes are
  // taken literally by the parser; the doubled ones are C++ escapes. No date is given, and the
  // source is still accepted.
  ASSERT_TRUE(ParseSource("# comment\npattern spyware-cleanup\nnumber 7\nthreat \"A B\"  # trailing\n"
                          "file \"C:\\Program Files\\x #1.dll\"\nregvalue \"SOFTWARE\\A B\" \"V W\"\n",
                          &p, &err))
      << err;
  ASSERT_EQ(p.threats.size(), 1u);
  EXPECT_EQ(p.threats[0].name, "A B");
  ASSERT_EQ(p.threats[0].leftovers.size(), 2u);
  EXPECT_EQ(p.threats[0].leftovers[0].path, "C:\\Program Files\\x #1.dll");
  EXPECT_EQ(p.threats[0].leftovers[1].path, "SOFTWARE\\A B");
  EXPECT_EQ(p.threats[0].leftovers[1].valueName, "V W");
  // The dump has to quote the names with blanks and the path with # again, or this second parse
  // would split or shorten them.
  Pattern back;
  ASSERT_TRUE(ParseSource(DumpSource(p), &back, &err)) << err;
  EXPECT_TRUE(SamePattern(p, back));
}

TEST(CleanupPattern, SourceErrors) {
  // Messages are compared whole, line number included, so rewording one in the parser means
  // changing it here. The limits are tested one step outside: 65536 for the number, 13 for the
  // month. An unquoted blank makes two arguments, hence the usage error for "file a b".
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"number 1\n", "line 1: the first statement must be \"pattern cleanup|spyware-cleanup\""},
      {"pattern virus\n", "line 1: usage: pattern cleanup|spyware-cleanup"},
      {"pattern cleanup\npattern cleanup\n", "line 2: \"pattern\" given twice"},
      {"pattern cleanup\n", "line 1: \"number\" is required"},
      {"pattern cleanup\nnumber 65536\n", "line 2: number must be 0-65535"},
      {"pattern cleanup\nnumber 1\nfile C:\\x\n", "line 3: \"file\" before the first \"threat\""},
      {"pattern cleanup\nnumber 1\nthreat T\nregvalue KEY\n", "line 4: usage: regvalue KEY NAME"},
      {"pattern cleanup\nnumber 1\nthreat T\nfile \"C:\\x\n", "line 4: unterminated \""},
      {"pattern cleanup\nnumber 1\nthreat T\nfile a b\n", "line 4: usage: file PATH"},
      {"pattern cleanup\nnumber 1\nthreat T\nremove x\n", "line 4: unknown statement \"remove\""},
      {"pattern cleanup\nnumber 1\ndate 2026-13-01\n", "line 3: date must be YYYY-MM-DD (1900-2155)"},
  };
  for (const auto& c : cases) {
    Pattern p;
    std::string err;
    EXPECT_FALSE(ParseSource(c.text, &p, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

TEST(CleanupPattern, DamagedFilesRefused) {
  Pattern p;
  std::string err;
  ASSERT_TRUE(ParseSource(ReadText(DemoSource("qsc.src")), &p, &err)) << err;
  std::vector<uint8_t> good;
  ASSERT_TRUE(Encode(p, &good, &err)) << err;
  Pattern out;
  // The undamaged bytes must decode first, so that the refusals below can be put down to the
  // damage.
  ASSERT_TRUE(Decode(good.data(), good.size(), &out, &err)) << err;

  std::vector<uint8_t> crc = good;
  // Offset 32 is the first table byte after a 14-byte header, a 4-byte table and the second
  // 14-byte header.
  crc[14 + 4 + 14] ^= 1;  // the threat table
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  // Keeps 23 bytes, which ends the file 5 bytes into the second header.
  std::vector<uint8_t> header(good.begin(), good.begin() + 14 + 4 + 5);
  std::vector<uint8_t> number = good;
  // Counted from the end: a 6-byte table, its 14-byte header, and the number at offset 10 of that
  // header.
  number[good.size() - 6 - 14 + 10] ^= 1;  // the info section's number differs
  // Drops the last section whole, so the file ends on a section boundary and no remaining section
  // is cut.
  std::vector<uint8_t> noInfo(good.begin(), good.end() - 6 - 14);
  for (const auto* bad : {&crc, &cut, &header, &number, &noInfo}) {
    EXPECT_FALSE(Decode(bad->data(), bad->size(), &out, &err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace orvik::test
