// Tests of the pattern inventory: numbers from names, the section and CRC check, versions,
// the newest valid file, pruning, and the registry record of the pattern numbers.
#include "maintenance/patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/helpers.h"
#include "ptn_writer.h"
#include "spine_test.h"

namespace orvik::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Names and numbers, CRC.

TEST(PatternNumber, FromName) {
  // Three characters after the last dot make the number. A letter in first place, in either case,
  // continues the digits: a is 10, so a01 is 10 * 100 + 1 = 1001, and z99 is 35 * 100 + 99 = 3599,
  // the highest. Two or four characters, signs and a dot that belongs to a folder name all give
  // -1, which stays distinct from the valid number 0 of "000".
  const struct {
    const char* name;
    int number;
  } cases[] = {
      {"eng$ptn.345", 345}, {"eng$ptn.a01", 1001}, {"eng$ptn.A01", 1001}, {"qxaptn.z99", 3599},
      {"qxaptn.Z99", 3599}, {"eng$ptn.000", 0},    {"eng$ptn.34", -1},    {"eng$ptn.3x5", -1},
      {"eng$ptn", -1},      {"eng$ptn.3456", -1},  {"eng$ptn.-12", -1},   {"eng$ptn.#12", -1},
      {"C:\\x.y\\eng$ptn.123", 123}, {"C:\\dir.123\\file", -1}, {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(PatternNumberFromName(c.name), c.number) << c.name;
  EXPECT_EQ(PatternNumberFromName(nullptr), -1);
}

// The numbers sit on both sides of the step from digits to letters: 999 is still written as
// digits, 1000 needs the first letter. Small ones such as 7 come back only if the extension is
// padded to three characters, since a shorter one parses as -1. The buffer holds those three and
// the terminator.
TEST(PatternNumber, ExtensionRoundTrip) {
  for (int n : {0, 7, 42, 345, 999, 1000, 1001, 2599, 3599}) {
    char ext[4];
    PatternExtensionFromNumber(n, ext);
    const std::string name = std::string("eng$ptn.") + ext;
    EXPECT_EQ(PatternNumberFromName(name.c_str()), n) << name;
  }
  // 3600 is one past z99 and has no extension. The buffer starts filled so that the empty string
  // has to come from the call and not from the initial contents.
  char ext[4] = "xyz";
  PatternExtensionFromNumber(3600, ext);
  EXPECT_EQ(ext[0], 0);
}

TEST(PatternCrcTest, KnownValueAndReference) {
  // A literal value pins the CRC variant independently of ReferenceCrc; the comparison below would
  // not notice an error that both implementations shared.
  EXPECT_EQ(PatternCrc(0, "abc", 3), 0xCA6598D0u);
  std::vector<uint8_t> data(70000);
  // i * 31 alone repeats every 256 bytes. Adding i >> 8 makes neighbouring blocks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  EXPECT_EQ(PatternCrc(0, data.data(), data.size()), ReferenceCrc(data.data(), data.size()));
  // Continuation: the CRC of two pieces equals that of the whole.
  const DWORD first = PatternCrc(0, data.data(), 1234);
  EXPECT_EQ(PatternCrc(first, data.data() + 1234, data.size() - 1234), ReferenceCrc(data.data(), data.size()));
}

// Versions are compared first, and the numbers come into play only when both versions are 0. In
// the unsigned cases -1 counts as 65535 and so beats 5, and 0x80000000 beats 1, where a signed
// comparison would turn both results round.
TEST(PatternCompare, Table) {
  const struct {
    SHORT na;
    DWORD va;
    SHORT nb;
    DWORD vb;
    int expected;
  } cases[] = {
      {1, 200, 2, 100, 1},          // the version decides, not the number
      {1, 100, 2, 200, -1},
      {5, 300, 9, 300, 0},          // equal non-zero versions are equal
      {5, 0, 9, 0, -1},             // both 0: the numbers decide
      {9, 0, 5, 0, 1},
      {-1, 0, 5, 0, 1},             // numbers compared as unsigned 16-bit
      {3, 0, 3, 0, 0},
      {1, 0x80000000u, 2, 1, 1},    // versions compared unsigned
      {1, 0, 2, 1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComparePatterns(c.na, c.va, c.nb, c.vb), c.expected)
        << c.na << "/" << c.va << " vs " << c.nb << "/" << c.vb;
}

// ---------------------------------------------------------------------------------------------
// Files in a folder of the test root.

class PatternFiles : public SpineTest {
 protected:
  // The name is appended without a separator, so the program folder has to end in a backslash. The
  // name may itself carry a subfolder, as in "case0\\eng$ptn.345".
  std::u16string Path(const std::string& name) const { return ProgramFolder() + Utf8ToUtf16(name); }
  // Same location as Path, as a narrow string for the pattern functions that take char paths.
  std::string PathA(const std::string& name) const { return ProgramFolderA() + name; }
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its remaining lines
  // still run.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(WriteWindowsFile(Path(name), bytes)) << name;
  }
  bool Exists(const std::string& name) const { return FileExists(Path(name)); }
  // The names of the folder in the order the directory search gives them.
  std::vector<std::string> Listing(const std::u16string& pattern) const {
    // Tests with equal versions take their expected result from this order, because the directory
    // search promises none. No match gives an empty list.
    std::vector<std::string> names;
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW((ProgramFolder() + pattern).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered the first entry, so it is stored before the next one is
    // asked for.
    do names.push_back(Utf16ToUtf8(fd.cFileName));
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
  }
  DWORD Misc(const char16_t* name) {
    // No test expects this start value. If the read leaves v alone, a missing registry value
    // cannot pass for a recorded 0.
    DWORD v = 0xDEADBEEF;
    RegGetDword(std::u16string(kProductKey) + u"\\Misc.", name, &v);
    return v;
  }
};

// One file image and the result its check must give: the pattern number when the file passes,
// otherwise the kPtnErr code of the first rule it breaks.
struct CheckCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int expected;
};

TEST_F(PatternFiles, CheckPatternFileCases) {
  const int16_t n = 345;
  std::vector<CheckCase> cases;
  cases.push_back({"version, plain and table sections", BuildPattern({VersionSection(n, {VersionRecord(34500)}),
                                                                      PlainSection(n, 300),
                                                                      TableSection(0x1ABDA21Au, n, 3, 2, 1, 40)}),
                   n});
  // A file without a section has nothing that could fail, so it passes and yields the number from
  // its name. Callers that need a real pattern cannot rely on this check alone for empty files.
  cases.push_back({"empty file", {}, n});
  {
    // The end of the file is a regular end only at a section boundary. Five stray bytes after a
    // complete section are a read error, even though everything before them is valid.
    auto b = ValidPattern(n, 1);
    b.insert(b.end(), {1, 2, 3, 4, 5});  // ends inside a header
    cases.push_back({"ends inside a header", b, kPtnErrRead});
  }
  {
    PtnSection s = PlainSection(344, 50);  // right CRC, wrong number
    cases.push_back({"section number differs", BuildPattern({s}), kPtnErrNumber});
  }
  // The refused section follows a good one, so the kind has to be tested for each section and not
  // just at the start. With its CRC broken as well, the expected code also fixes the order: kind
  // before CRC.
  for (DWORD kind : kPatternRefusedSections) {
    PtnSection s = PlainSection(n, 20);
    s.kind = kind;
    s.breakCrc = true;  // refused before any CRC is computed
    cases.push_back({"refused kind", BuildPattern({PlainSection(n, 10), s}), kPtnErrRefused});
  }
  {
    PtnSection s = PlainSection(n, 50);
    s.breakCrc = true;
    cases.push_back({"plain CRC mismatch", BuildPattern({VersionSection(n, {VersionRecord(7)}), s}), kPtnErrCrc});
  }
  // Each table kind is tried separately, so that a kind dropped from the check's own list shows up
  // here instead of passing without a CRC comparison.
  for (DWORD kind : kPatternTableSections) {
    PtnSection s = TableSection(kind, n, 1, 1, 1, 10);
    s.breakCrc = true;
    cases.push_back({"table CRC mismatch", BuildPattern({s}), kPtnErrCrc});
  }
  {
    // Only the prefix is covered: bytes after it may change without failing the check.
    PtnSection s = TableSection(0x1ABDA11Au, n, 0, 0, 0, 64);
    auto b = BuildPattern({s});
    // XOR with 0xFF changes the byte whatever it held, so the file really differs from the one the
    // CRC was made for.
    b.back() ^= 0xFF;
    cases.push_back({"table data beyond the prefix is not covered", b, n});
  }
  {
    PtnSection s = TableSection(0x1ABDA41Au, n, 0, 0, 0, 0);
    s.data.resize(20);  // the table header is cut short by the end of the file
    // The count is set to match the shortened data. The section length is therefore consistent
    // with the file, and what fails is reading the table header out of 20 bytes.
    s.count = 20;
    s.rawCrc = true;
    cases.push_back({"table header cut short", BuildPattern({s}), kPtnErrRead});
  }
  {
    PtnSection s = PlainSection(n, 30);
    // The data is really there; only the sign of the length is wrong. It has to end as a read
    // error and not as a CRC mismatch over some other range.
    s.count = -30;
    s.rawCrc = true;
    cases.push_back({"negative length", BuildPattern({s}), kPtnErrRead});
  }
  {
    PtnSection s = TableSection(0x1ABDA11Au, n, 0, 0, 0, 0);
    // A reader that simply added this length to its position would be back at the first section
    // and read it again without end. The length has to be refused before the seek.
    s.count = static_cast<int16_t>(-static_cast<int>(s.data.size()) - 14);  // would seek back to 0
    cases.push_back({"table with negative length", BuildPattern({s}), kPtnErrRead});
  }
  {
    PtnSection s = PlainSection(n, 30);
    auto b = BuildPattern({s});
    b.resize(b.size() - 10);  // data shorter than the header says
    cases.push_back({"data cut short", b, kPtnErrRead});
  }
  {
    PtnSection s = TableSection(0x1ABDA11Au, n, 0, 0, 0, 100);
    auto b = BuildPattern({s});
    // The part that the CRC covers is intact, so the CRC alone would accept this file. The end of
    // the section has to be compared with the end of the file too, since a seek past the end does
    // not fail by itself.
    b.resize(b.size() - 50);  // the prefix is there, the rest of the section is not
    cases.push_back({"table section beyond the end of the file", b, kPtnErrRead});
  }
  {
    // Data larger than one read piece of 65534 bytes.
    PtnSection s = PlainSection(n, 0);
    // The length is size times count: 5 * 30000 = 150000 bytes, while the count still fits a
    // signed 16-bit field. Reading takes three pieces, 65534 + 65534 + 18932, and the CRC has to
    // be carried from one to the next.
    s.size = 5;
    s.count = 30000;
    s.data.resize(150000);
    for (size_t i = 0; i < s.data.size(); ++i) s.data[i] = static_cast<uint8_t>(i ^ (i >> 7));
    cases.push_back({"data over several read pieces", BuildPattern({s}), n});
  }

  int i = 0;
  for (const CheckCase& c : cases) {
    const std::string name = "eng$ptn.345";
    // The check compares the section numbers with the number in the file name, so each case needs
    // the same name. A folder of its own keeps the cases apart.
    const std::string folder = "case" + std::to_string(i++) + "\\";
    Write(folder + name, c.bytes);
    EXPECT_EQ(CheckPatternFile(PathA(folder + name).c_str()), c.expected) << c.what;
  }
  EXPECT_EQ(CheckPatternFile(nullptr), kPtnErrArgument);
  EXPECT_EQ(CheckPatternFile(PathA("missing\\eng$ptn.345").c_str()), kPtnErrOpen);
}

// Without a version record the version is the pattern number times 100, here 123 * 100 = 12300.
// That is the fallback for an absent record only: a file that cannot be opened gives 0.
TEST_F(PatternFiles, ReadPatternVersionCases) {
  const int16_t n = 123;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    DWORD expected;
  };
  // 300 bytes are 44 more than the 256 kept of a record. Those 44 must still be skipped, or the
  // type-1 record behind them would be read from the wrong place.
  std::vector<uint8_t> big(300, 0xAB);
  // Two outcomes without a type-1 record must be kept apart: an area read to its end gives the
  // fallback 12300, one broken off by a record that claims 4000 bytes gives 0. If a type-1 record
  // was met before the break, its value stands, as with 41. The short record 34 12 is
  // little-endian and filled up with zeros, hence 0x1234.
  std::vector<Case> cases = {
      {"one type-1 record", ValidPattern(n, 987654), 987654},
      {"no version section", ValidPatternWithoutVersion(n), 12300},
      {"empty file", {}, 12300},
      {"last type-1 record wins",
       BuildPattern({VersionSection(n, {VersionRecord(5), {2, {1, 2, 3}}, VersionRecord(9)})}), 9},
      {"no type-1 record", BuildPattern({VersionSection(n, {{2, {1, 2, 3, 4}}, {3, {}}})}), 12300},
      {"short type-1 record is zero-padded", BuildPattern({VersionSection(n, {{1, {0x34, 0x12}}})}), 0x1234},
      {"record data beyond 256 bytes is skipped",
       BuildPattern({VersionSection(n, {{2, big}, VersionRecord(77)})}), 77},
      {"record runs past the area after a type-1 record",
       BuildPattern({VersionSection(n, {VersionRecord(41), {2, {1, 2, 3, 4}, 4000}})}), 41},
      {"record runs past the area, no type-1 met", BuildPattern({VersionSection(n, {{2, {1, 2}, 4000}})}), 0},
      {"area with padding after the records", BuildPattern({VersionSection(n, {VersionRecord(66)}, 5)}), 66},
  };
  {
    // The version section is not the first section: no version.
    cases.push_back({"version section not first",
                     BuildPattern({PlainSection(n, 8), VersionSection(n, {VersionRecord(5)})}), 12300});
  }
  {
    // The header promises records that the file does not hold (read error on the way).
    auto b = BuildPattern({VersionSection(n, {VersionRecord(3), VersionRecord(8)})});
    // The cut falls into the second record, whose 8 would have won as the last one. The 3 read
    // before it remains the answer.
    b.resize(b.size() - 6);
    cases.push_back({"file ends inside a record after a type-1 record", b, 3});
  }
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "v" + std::to_string(i++) + "\\eng$ptn.123";
    Write(name, c.bytes);
    EXPECT_EQ(ReadPatternVersion(PathA(name).c_str()), c.expected) << c.what;
  }
  EXPECT_EQ(ReadPatternVersion(PathA("missing\\eng$ptn.123").c_str()), 0u);
  // The fallback uses the decoded number, letter included: a01 is 1001, so the version is 100100.
  Write("l\\eng$ptn.a01", ValidPatternWithoutVersion(1001));
  EXPECT_EQ(ReadPatternVersion(PathA("l\\eng$ptn.a01").c_str()), 100100u);
}

TEST_F(PatternFiles, LastPatternArguments) {
  PatternFileEntry e{};
  EXPECT_EQ(ZVGetLastPattern(nullptr, nullptr, &e, 1), kPtnErrArgument);
  EXPECT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, nullptr, 1), kPtnErrArgument);
  // An overlong folder is refused as an argument and not reported as a folder without patterns.
  const std::string tooLong(250, 'a');
  EXPECT_EQ(ZVGetLastPattern(tooLong.c_str(), nullptr, &e, 1), kPtnErrArgument);
  // A stale number must not survive a failed search: the entry is cleared even when nothing is
  // found.
  e.nNumber = 77;
  EXPECT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), kPtnErrNotFound);
  EXPECT_EQ(e.nNumber, 0);
}

TEST_F(PatternFiles, LastPatternSkipsDamagedNewest) {
  // The damaged file has the highest version, so it would win if the order alone decided. The last
  // argument of ZVGetLastPattern switches the check on (1) or off (0).
  Write("eng$ptn.300", DamagedPattern(300, 30000));
  Write("eng$ptn.200", ValidPattern(200, 20000));
  Write("eng$ptn.100", ValidPattern(100, 10000));
  PatternFileEntry e{};
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 200);
  EXPECT_STREQ(e.szName, "eng$ptn.200");
  // Without the check the damaged newest file is the answer.
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 0), 0);
  EXPECT_EQ(e.nNumber, 300);
  // The folder may be given with or without its backslash.
  std::string noSlash = ProgramFolderA();
  noSlash.pop_back();
  ASSERT_EQ(ZVGetLastPattern(noSlash.c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 200);
}

TEST_F(PatternFiles, LastPatternOverSeveralBatches) {
  // Eleven files: the seven newest are damaged, so the answer lies beyond the first batches
  // whatever order the directory gives.
  for (int i = 1; i <= 11; ++i) {
    const int num = 100 + i;
    const std::string name = "eng$ptn." + std::to_string(num);
    // Versions rise with the numbers: 101 to 104 are valid with versions 1010 to 1040, 105 to 111
    // are damaged. The search has to get past seven rejected files to reach 104.
    Write(name, i > 4 ? DamagedPattern(static_cast<int16_t>(num), static_cast<uint32_t>(num) * 10)
                      : ValidPattern(static_cast<int16_t>(num), static_cast<uint32_t>(num) * 10));
  }
  PatternFileEntry e{};
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 104);
}

TEST_F(PatternFiles, LastPatternVersionBeatsNumber) {
  // The highest number has the lowest version. The winner is the file without a record, as its
  // derived 500 * 100 = 50000 competes on equal terms with the recorded 100 and 5000.
  Write("eng$ptn.900", ValidPattern(900, 100));
  Write("eng$ptn.150", ValidPattern(150, 5000));
  Write("eng$ptn.500", ValidPatternWithoutVersion(500));  // version 50000
  PatternFileEntry e{};
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 500);
}

TEST_F(PatternFiles, LongNamesAreNoAnswerAndStay) {
  // The last extension parses as 999 and the content is valid with the highest version, so nothing
  // but the length of the name keeps this file from being the answer.
  Write("eng$ptn.x.999", ValidPattern(999, 999999));  // 13 characters
  Write("eng$ptn.001", ValidPattern(1, 100));
  PatternFileEntry e{};
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 1);
  // Keeping 0 files removes even the only valid pattern, which shows that the long name was passed
  // over and not kept as the newest.
  EXPECT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, 0), 0);
  EXPECT_TRUE(Exists("eng$ptn.x.999"));
  EXPECT_FALSE(Exists("eng$ptn.001"));
}

TEST_F(PatternFiles, NamesWithoutNumberAreLeftAlone) {
  Write("eng$ptn.bak", {});  // would pass the check with its number -1
  Write("eng$ptn.002", ValidPattern(2, 200));
  PatternFileEntry e{};
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), nullptr, &e, 1), 0);
  EXPECT_EQ(e.nNumber, 2);
  EXPECT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, 0), 0);
  EXPECT_TRUE(Exists("eng$ptn.bak"));
}

TEST_F(PatternFiles, StrayDamagedFilesWithANumberAreDeletedByThePass) {
  // Damaged files whose names carry a valid number, alone or beside valid ones, in either
  // letter case: the pass deletes them. Names without a valid number stay.
  Write("eng$ptn.123", DamagedPattern(123, 12300));
  Write("ENG$PTN.A07", DamagedPattern(1007, 100700));
  Write("qxaptn.222", DamagedPattern(222, 22200));
  Write("qxaptn.111", ValidPattern(111, 11100));
  Write("eng$ptn.12", {9, 9, 9});
  Write("eng$ptn.x1y", {9, 9, 9});
  StartTrace();
  // Called directly, the thread function runs to its end before the checks below.
  EXPECT_EQ(DeleteUnusedPatternThread(nullptr), 0u);
  EXPECT_FALSE(Exists("eng$ptn.123"));
  EXPECT_FALSE(Exists("ENG$PTN.A07"));
  EXPECT_FALSE(Exists("qxaptn.222"));
  EXPECT_TRUE(Exists("qxaptn.111"));
  EXPECT_TRUE(Exists("eng$ptn.12"));
  EXPECT_TRUE(Exists("eng$ptn.x1y"));
  EXPECT_TRUE(Traced("[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(eng$ptn) = 0"));
  EXPECT_TRUE(Traced("[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(qxaptn) = 0"));
  // No valid virus pattern remains, so 0 is recorded for it, while the spyware number comes from
  // the one valid file. The pass thus refreshes the registry as well as deleting files.
  EXPECT_EQ(Misc(u"PatternVer"), 0u);
  EXPECT_EQ(Misc(u"SpyPatternVer"), 111u);
}

TEST_F(PatternFiles, SpywareBaseName) {
  Write("qxaptn.410", ValidPattern(410, 41000));
  Write("qxaptn.420", DamagedPattern(420, 42000));
  Write("eng$ptn.999", ValidPattern(999, 99900));
  PatternFileEntry e{};
  // The base name is given with its dot here and without it in the calls of ZVDeleteUnusedPattern.
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), "qxaptn.", &e, 1), 0);
  EXPECT_EQ(e.nNumber, 410);
  EXPECT_STREQ(e.szName, "qxaptn.410");
  // An empty base name means the virus pattern.
  ASSERT_EQ(ZVGetLastPattern(ProgramFolderA().c_str(), "", &e, 1), 0);
  EXPECT_EQ(e.nNumber, 999);
}

TEST_F(PatternFiles, DeleteKeepsTwoNewestValid) {
  Write("eng$ptn.400", DamagedPattern(400, 40000));
  Write("eng$ptn.300", ValidPattern(300, 30000));
  Write("eng$ptn.200", ValidPattern(200, 20000));
  Write("eng$ptn.100", ValidPattern(100, 10000));
  Write("qxaptn.100", ValidPattern(100, 10000));
  // The damaged 400 neither stays nor uses up one of the two places. If it were counted, 200 would
  // be deleted and a single usable pattern would be left.
  ASSERT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, 2), 0);
  EXPECT_FALSE(Exists("eng$ptn.400"));
  EXPECT_TRUE(Exists("eng$ptn.300"));
  EXPECT_TRUE(Exists("eng$ptn.200"));
  EXPECT_FALSE(Exists("eng$ptn.100"));
  EXPECT_TRUE(Exists("qxaptn.100"));  // another base name
}

TEST_F(PatternFiles, DeleteRemovesReadOnlyFiles) {
  Write("qxaptn.300", ValidPattern(300, 30000));
  Write("qxaptn.200", ValidPattern(200, 20000));
  ASSERT_TRUE(SetFileAttributesW(Path("qxaptn.200").c_str(), FILE_ATTRIBUTE_READONLY));
  // This proves the precondition: a plain delete fails on the file, so the call below has to clear
  // the attribute first.
  ASSERT_FALSE(DeleteFileW(Path("qxaptn.200").c_str()));  // refused while read-only
  ASSERT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), "qxaptn", 1), 0);
  EXPECT_TRUE(Exists("qxaptn.300"));
  EXPECT_FALSE(Exists("qxaptn.200"));
}

TEST_F(PatternFiles, DeleteArgumentsAndNoMatch) {
  EXPECT_EQ(ZVDeleteUnusedPattern(nullptr, nullptr, 2), kPtnErrArgument);
  // A negative count is an argument error, whereas 0 is a valid request to keep nothing.
  EXPECT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, -1), kPtnErrArgument);
  EXPECT_EQ(ZVDeleteUnusedPattern(std::string(250, 'b').c_str(), nullptr, 2), kPtnErrArgument);
  EXPECT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, 2), kPtnErrNotFound);
}

TEST_F(PatternFiles, DeleteEqualVersionsKeepsListingOrder) {
  Write("eng$ptn.111", ValidPattern(111, 5000));
  Write("eng$ptn.222", ValidPattern(222, 5000));
  Write("eng$ptn.333", ValidPattern(333, 5000));
  // The listing has to be taken before the deletion. With equal non-zero versions the numbers do
  // not decide, so the first file listed stays, and a sort that reorders equal entries would break
  // this.
  const auto listing = Listing(u"eng$ptn.*");
  ASSERT_EQ(listing.size(), 3u);
  ASSERT_EQ(ZVDeleteUnusedPattern(ProgramFolderA().c_str(), nullptr, 1), 0);
  EXPECT_TRUE(Exists(listing[0]));
  EXPECT_FALSE(Exists(listing[1]));
  EXPECT_FALSE(Exists(listing[2]));
}

TEST_F(PatternFiles, SpywarePatternName) {
  // The initial text shows that a result of 0 leaves the buffer alone. With a pattern present,
  // TRUE gives the full path and FALSE the bare file name; the return value is the number in both
  // cases.
  WCHAR out[MAX_PATH] = u"untouched";
  EXPECT_EQ(GetSpywarePatternName(out, TRUE), 0);
  EXPECT_EQ(std::u16string(out), u"untouched");
  Write("qxaptn.512", ValidPattern(512, 51200));
  EXPECT_EQ(GetSpywarePatternName(out, TRUE), 512);
  EXPECT_EQ(std::u16string(out), ProgramFolder() + u"qxaptn.512");
  EXPECT_EQ(GetSpywarePatternName(out, FALSE), 512);
  EXPECT_EQ(std::u16string(out), u"qxaptn.512");
}

TEST_F(PatternFiles, CurrentAndBackupByVersion) {
  // Numbers and versions are deliberately out of step: by version the order is 100, 300, 200.
  // Choosing by number would make 300 the current file and 200 the backup.
  Write("eng$ptn.100", ValidPattern(100, 300));
  Write("eng$ptn.200", ValidPattern(200, 100));
  Write("eng$ptn.300", ValidPattern(300, 200));
  StartTrace();
  WCHAR cur[MAX_PATH] = {}, bak[MAX_PATH] = {};
  DWORD cv = 0, bv = 0;
  int cn = 0, bn = 0;
  ASSERT_EQ(getPtnFileVersion(cur, &cv, &cn, bak, &bv, &bn), 1);
  EXPECT_EQ(std::u16string(cur), u"eng$ptn.100");
  EXPECT_EQ(cv, 300u);
  EXPECT_EQ(cn, 100);
  EXPECT_EQ(std::u16string(bak), u"eng$ptn.300");
  EXPECT_EQ(bv, 200u);
  EXPECT_EQ(bn, 300);
  EXPECT_TRUE(Traced("[getPtnFileVersion] CurrentFile = eng$ptn.100"));
  EXPECT_TRUE(Traced("[getPtnFileVersion] BackUpFild = eng$ptn.300"));
  EXPECT_TRUE(Traced("[getInternal_ptn] szptnName = eng$ptn.200"));
  EXPECT_TRUE(Traced("[getPtnFileVersion] buf(100)"));
}

TEST_F(PatternFiles, EqualVersionsFirstListedIsCurrent) {
  Write("eng$ptn.101", ValidPattern(101, 700));
  Write("eng$ptn.102", ValidPattern(102, 700));
  // The expected files are read from the real directory order. An equal version does not displace
  // the current file but still qualifies as the backup.
  const auto listing = Listing(u"eng$ptn.*");
  ASSERT_EQ(listing.size(), 2u);
  WCHAR cur[MAX_PATH] = {}, bak[MAX_PATH] = {};
  DWORD cv = 0, bv = 0;
  int cn = 0, bn = 0;
  ASSERT_EQ(getPtnFileVersion(cur, &cv, &cn, bak, &bv, &bn), 1);
  EXPECT_EQ(Utf16ToUtf8(cur), listing[0]);
  EXPECT_EQ(Utf16ToUtf8(bak), listing[1]);
  EXPECT_EQ(cv, 700u);
  EXPECT_EQ(bv, 700u);
}

TEST_F(PatternFiles, SmallAndLetteredNumbersNameTheirOwnFiles) {
  // The file name has to be rebuilt from the number: 12 needs its leading zero and 1107 becomes
  // b07, as b stands for 11. A plain decimal print would name files that do not exist.
  Write("eng$ptn.012", ValidPattern(12, 900));
  Write("eng$ptn.b07", ValidPattern(1107, 800));
  WCHAR cur[MAX_PATH] = {}, bak[MAX_PATH] = {};
  DWORD cv = 0, bv = 0;
  int cn = 0, bn = 0;
  ASSERT_EQ(getPtnFileVersion(cur, &cv, &cn, bak, &bv, &bn), 1);
  EXPECT_EQ(std::u16string(cur), u"eng$ptn.012");
  EXPECT_EQ(cn, 12);
  EXPECT_EQ(std::u16string(bak), u"eng$ptn.b07");
  EXPECT_EQ(bn, 1107);
  DWORD v = 0;
  getInternal_ptn(1107, &v);
  EXPECT_EQ(v, 800u);
}

TEST_F(PatternFiles, NoVersionAboveZeroLeavesOutputs) {
  // Both files have version 0, one through the fallback 0 * 100 and one through an explicit
  // record, which is not replaced by 400 * 100. Version 0 never becomes current, so the result is
  // 0 and the outputs keep what the caller put in.
  Write("eng$ptn.000", ValidPatternWithoutVersion(0));  // version 0 * 100
  Write("eng$ptn.400", ValidPattern(400, 0));           // a version record of 0
  WCHAR cur[MAX_PATH] = u"keep", bak[MAX_PATH] = u"keep";
  DWORD cv = 5, bv = 5;
  int cn = 6, bn = 6;
  EXPECT_EQ(getPtnFileVersion(cur, &cv, &cn, bak, &bv, &bn), 0);
  EXPECT_EQ(std::u16string(cur), u"keep");
  EXPECT_EQ(cv, 5u);
  EXPECT_EQ(cn, 6);
  EXPECT_EQ(std::u16string(bak), u"keep");
  EXPECT_EQ(bn, 6);
}

TEST_F(PatternFiles, NoBackupGivesZeroBackup) {
  Write("eng$ptn.400", ValidPattern(400, 1));
  // With a current file but no backup, the backup's version and number are set to 0 while its name
  // buffer stays as it was. The number and version, not the name, tell a caller whether there is a
  // backup.
  WCHAR cur[MAX_PATH] = {}, bak[MAX_PATH] = u"keep";
  DWORD cv = 0, bv = 5;
  int cn = 0, bn = 6;
  EXPECT_EQ(getPtnFileVersion(cur, &cv, &cn, bak, &bv, &bn), 1);
  EXPECT_EQ(cn, 400);
  EXPECT_EQ(bv, 0u);
  EXPECT_EQ(bn, 0);
  EXPECT_EQ(std::u16string(bak), u"keep");
}

TEST_F(PatternFiles, CheckPtnVerWithoutFilesWritesZeros) {
  // Non-zero values are stored first, so the zeros read afterwards must have been written by the
  // call.
  for (const char16_t* v : {u"PatternVer", u"PatternVer1", u"SpyPatternVer", u"InternalPatternVer"})
    RegSetDword(std::u16string(kProductKey) + u"\\Misc.", v, 77);
  qxdCheckPtnVer();
  EXPECT_EQ(Misc(u"PatternVer"), 0u);
  EXPECT_EQ(Misc(u"PatternVer1"), 0u);
  EXPECT_EQ(Misc(u"SpyPatternVer"), 0u);
  EXPECT_EQ(Misc(u"InternalPatternVer"), 0u);
}

TEST_F(PatternFiles, CheckPtnVerRecordsNumbers) {
  Write("eng$ptn.250", ValidPattern(250, 25001));
  Write("eng$ptn.240", ValidPattern(240, 24001));
  Write("qxaptn.333", ValidPattern(333, 1));
  StartTrace();
  qxdCheckPtnVer();
  // The first three values hold pattern numbers; InternalPatternVer holds the version of the
  // current file, 25001 and not 250.
  EXPECT_EQ(Misc(u"PatternVer"), 250u);
  EXPECT_EQ(Misc(u"PatternVer1"), 240u);
  EXPECT_EQ(Misc(u"SpyPatternVer"), 333u);
  EXPECT_EQ(Misc(u"InternalPatternVer"), 25001u);
  EXPECT_TRUE(Traced("[qxdCheckPtnVer] CurrentFile(eng$ptn.250), CurrentBuild(25001), "));
  EXPECT_TRUE(Traced("[qxdCheckPtnVer] BackUpFile(eng$ptn.240), BackUpBuild(24001), BackUpPtn(240)"));
  EXPECT_TRUE(Traced("[qxdCheckPtnVer] Spyware Ptn = 333"));
}

TEST_F(PatternFiles, CheckPtnVerNeedsTheMiscKey) {
  RegDeleteKeyTree(std::u16string(kProductKey) + u"\\Misc.");
  Write("eng$ptn.250", ValidPattern(250, 25001));
  // The call may open the key but must not create it: with a valid pattern at hand, the key is
  // still absent afterwards.
  qxdCheckPtnVer();
  HKEY h = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kProductKey) + u"\\Misc.").c_str(), 0, KEY_READ, &h),
            ERROR_SUCCESS);
}

TEST_F(PatternFiles, CleanupThreadPass) {
  // Each base name has more files than the pass keeps. It retains the two newest valid ones of
  // each, so 300 goes as damaged and 100 and 005 go as surplus.
  Write("eng$ptn.300", DamagedPattern(300, 30000));
  Write("eng$ptn.200", ValidPattern(200, 20000));
  Write("eng$ptn.150", ValidPattern(150, 15000));
  Write("eng$ptn.100", ValidPattern(100, 10000));
  Write("qxaptn.020", ValidPattern(20, 2000));
  Write("qxaptn.010", ValidPattern(10, 1000));
  Write("qxaptn.005", ValidPattern(5, 500));
  Write("qxabc.bak", {1});
  Write("qx123.BAK", {2});
  Write("qxabcd.bak", {3});  // not qx???.bak
  Write("other.bak", {4});
  // The upper-case name and the read-only attribute together require a search that ignores case
  // and a deletion that clears the attribute first.
  ASSERT_TRUE(SetFileAttributesW(Path("qx123.BAK").c_str(), FILE_ATTRIBUTE_READONLY));
  StartTrace();
  EXPECT_EQ(DeleteUnusedPatternThread(nullptr), 0u);

  EXPECT_FALSE(Exists("eng$ptn.300"));
  EXPECT_TRUE(Exists("eng$ptn.200"));
  EXPECT_TRUE(Exists("eng$ptn.150"));
  EXPECT_FALSE(Exists("eng$ptn.100"));
  EXPECT_TRUE(Exists("qxaptn.020"));
  EXPECT_TRUE(Exists("qxaptn.010"));
  EXPECT_FALSE(Exists("qxaptn.005"));
  EXPECT_FALSE(Exists("qxabc.bak"));
  EXPECT_FALSE(Exists("qx123.BAK"));
  EXPECT_TRUE(Exists("qxabcd.bak"));
  EXPECT_TRUE(Exists("other.bak"));
  EXPECT_EQ(Misc(u"PatternVer"), 200u);
  EXPECT_EQ(Misc(u"PatternVer1"), 150u);
  EXPECT_EQ(Misc(u"SpyPatternVer"), 20u);
  EXPECT_EQ(Misc(u"InternalPatternVer"), 20000u);

  // Each search starts at the position of the previous hit, which proves the order: entry line,
  // virus patterns, spyware patterns, exit line. The deletion of the .bak file is checked for its
  // presence in the trace, not for its place.
  const int first = TraceIndex("[DeleteUnusedPatternThread] ==> DeleteUnusedPatternThread");
  // This one is fatal because the position found is the starting point of the following searches.
  ASSERT_GE(first, 0);
  const int a = TraceIndex("[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(eng$ptn) = 0", first);
  const int b = TraceIndex("[DeleteUnusedPatternThread] ZVDeleteUnusedPattern(qxaptn) = 0", a);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_TRUE(Traced("[DeleteUnusedPatternThread] Delete " + Utf16ToUtf8(ProgramFolder()) + "qxabc.bak OK."));
  EXPECT_GE(TraceIndex("[DeleteUnusedPatternThread] <== DeleteUnusedPatternThread", b), 0);
}

}  // namespace
}  // namespace orvik::test
