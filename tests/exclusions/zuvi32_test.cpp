// zuvi32.dll through its exports, as the service loads it: the demo patterns that mkptn
// builds, entry records with the name at byte offset 12, the Spyware property, and the
// answers for bad handles, indexes and files.
#include <cstring>
#include <filesystem>

#include "components/zuvi32/zuvi32.h"
#include "exclusions/spyware_list.h"
#include "exclusions_fixture.h"
#include "ptn.h"

namespace orvik::test {
namespace {

// The service and the DLL each define these numbers in their own header. A mismatch would make the
// service read names at the wrong offset or pass a record of the wrong size, so it stops the build
// instead.
static_assert(kZuviVirusInfoSize == ZV_VIRUS_INFO_SIZE);
static_assert(kZuviVirusInfoNameOffset == ZV_VIRUS_INFO_NAME_OFFSET);
static_assert(kZuviPropertyByName == ZV_PROPERTY_BY_NAME);

class Zuvi32Test : public ExclusionsTest {
 protected:
  void SetUp() override {
    ExclusionsTest::SetUp();
    const std::u16string demo = u"C:\\ZuviDemo\\";
    std::filesystem::create_directories(Host(demo));
    for (const char* f : {"eng$ptn.100", "qxaptn.100"})
      std::filesystem::copy_file(BuildOut() + "/demo/" + f, Host(demo) + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    // Loaded from the build output, so these tests do not depend on a copy in the program folder.
    dll_ = LoadLibraryW(Utf8ToUtf16(BuildOut() + "/zuvi32.dll").c_str());
    ASSERT_NE(dll_, nullptr) << GetLastError();
    init_ = GetProcAs<PFN_ZVInit>(dll_, "ZVInit");
    read_ = GetProcAs<PFN_ZVReadPatternInFile>(dll_, "ZVReadPatternInFile");
    info_ = GetProcAs<PFN_ZVGetVirusInfo>(dll_, "ZVGetVirusInfo");
    prop_ = GetProcAs<PFN_ZVGetVirusPropertyByName>(dll_, "ZVGetVirusPropertyByName");
    quit_ = GetProcAs<PFN_ZVQuit>(dll_, "ZVQuit");
    // The tests call these pointers unchecked. A fatal failure in SetUp skips the test body but
    // still runs TearDown, which is why that one checks dll_ for null.
    ASSERT_TRUE(init_ && read_ && info_ && prop_ && quit_);
  }
  void TearDown() override {
    if (dll_) FreeLibrary(dll_);
    ExclusionsTest::TearDown();
  }
  // The names of every entry, and whether each reads as spyware.
  std::vector<std::pair<std::string, DWORD>> Entries(HANDLE h) {
    std::vector<std::pair<std::string, DWORD>> out;
    // Indexes run from 0 without gaps, so the first result that is not positive ends the list.
    for (LONG i = 0;; ++i) {
      BYTE rec[ZV_VIRUS_INFO_SIZE];
      // With a non-zero fill, the terminator after the name must have been written by the DLL; a
      // zeroed buffer would hide its absence.
      std::memset(rec, 0xEE, sizeof rec);
      if (info_(h, i, rec, 1) <= 0) break;
      const char* name = reinterpret_cast<const char*>(rec + 12);
      EXPECT_LT(std::strlen(name), sizeof rec - 12u);
      // 7 is neither answer, so a property call that reports success without storing a value shows
      // up in the comparisons.
      DWORD spy = 7;
      EXPECT_EQ(prop_(h, name, 0x2000001, "Spyware", &spy), 1) << name;
      out.emplace_back(name, spy);
    }
    return out;
  }

  HMODULE dll_ = nullptr;
  PFN_ZVInit init_ = nullptr;
  PFN_ZVReadPatternInFile read_ = nullptr;
  PFN_ZVGetVirusInfo info_ = nullptr;
  PFN_ZVGetVirusPropertyByName prop_ = nullptr;
  PFN_ZVQuit quit_ = nullptr;
};

TEST_F(Zuvi32Test, DemoPatternsListTheirEntries) {
  HANDLE h = nullptr;
  EXPECT_EQ(init_(0, 0, 0, &h), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\eng$ptn.100", 0), 1);
  const auto virusOnly = Entries(h);
  ASSERT_FALSE(virusOnly.empty());
  for (const auto& [name, spy] : virusOnly) EXPECT_EQ(spy, 0u) << name;
  // A second read on the same handle adds to what is loaded instead of replacing it. The spyware
  // pattern's single entry therefore comes last, after the virus entries.
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\qxaptn.100", 0), 1);
  const auto all = Entries(h);
  ASSERT_EQ(all.size(), virusOnly.size() + 1);
  EXPECT_EQ(all.back(), (std::pair<std::string, DWORD>{"APP_Orvik_Tracker", 1}));
  EXPECT_EQ(quit_(h), 1);
}

TEST_F(Zuvi32Test, BadArgumentsAreRefused) {
  HANDLE h = nullptr;
  ASSERT_EQ(init_(0, 0, 0, &h), 1);
  BYTE rec[ZV_VIRUS_INFO_SIZE];
  DWORD v = 0;
  // The codes tell the failures apart: -2 for a file that is not there, -3 for one that is no
  // pattern, -1 for a bad handle or argument, and 0 for an entry, name or property that was not
  // found.
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\missing.100", 0), -2);
  // A file that is no pattern.
  WCHAR ini[] = u"C:\\ZuviDemo\\not.ptn";
  HANDLE f = CreateFileW(ini, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  WriteFile(f, "garbage, not a pattern file", 27, &w, nullptr);
  // The file was opened without sharing, so it has to be closed before the DLL can open it.
  // Otherwise the read below would not get as far as judging the content.
  CloseHandle(f);
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\not.ptn", 0), -3);
  EXPECT_EQ(info_(h, 0, rec, 1), 0);  // nothing loaded
  // The failed reads leave the handle usable. This pattern has one entry, so index 1 is already
  // past the end, and a negative index gets the same 0.
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\qxaptn.100", 0), 1);
  EXPECT_EQ(info_(h, 0, rec, 1), 1);
  EXPECT_EQ(info_(h, 1, rec, 1), 0);
  EXPECT_EQ(info_(h, -1, rec, 1), 0);
  EXPECT_EQ(info_(h, 0, rec, 2), -1);
  EXPECT_EQ(prop_(h, "NoSuchName", 0x2000001, "Spyware", &v), 0);
  EXPECT_EQ(prop_(h, "APP_Orvik_Tracker", 0x2000001, "NoSuchProperty", &v), 0);
  EXPECT_EQ(prop_(h, "APP_Orvik_Tracker", 0x1, "Spyware", &v), -1);
  EXPECT_EQ(quit_(h), 1);
  // The released handle and a foreign one are not handles of the DLL.
  EXPECT_EQ(info_(h, 0, rec, 1), -1);
  EXPECT_EQ(read_(h, "C:\\ZuviDemo\\qxaptn.100", 0), -1);
  // Releasing a handle twice is refused with -1.
  EXPECT_EQ(quit_(h), -1);
  int foreign = 0;
  EXPECT_EQ(info_(&foreign, 0, rec, 1), -1);
}

TEST_F(Zuvi32Test, LongestNamesFitTheRecord) {
  WCHAR folder[] = u"C:\\ZuviLong\\";
  std::filesystem::create_directories(Host(folder));
  // A name of the format's longest form fits the record with its terminator.
  orvik::ptn::Pattern p;
  std::string error;
  // As long as the format allows; the Entries helper also checks that the terminator lies inside
  // the record.
  const std::string name(orvik::ptn::kMaxName, 'N');
  ASSERT_TRUE(orvik::ptn::ParseSource("pattern spyware\nnumber 5\ntype Spyware move delete\nsignature " + name +
                                          " Spyware 414243\n",
                                      &p, &error))
      << error;
  // Number 5 appears in the file name padded to three digits.
  ASSERT_TRUE(orvik::ptn::WriteFile(Host(folder) + "/qxaptn.005", p, &error)) << error;
  HANDLE h = nullptr;
  ASSERT_EQ(init_(0, 0, 0, &h), 1);
  ASSERT_EQ(read_(h, "C:\\ZuviLong\\qxaptn.005", 0), 1);
  const auto entries = Entries(h);
  ASSERT_EQ(entries.size(), 1u);
  // Compared in full, so a name cut short to fit the record would fail here.
  EXPECT_EQ(entries[0].first, name);
  quit_(h);
}

}  // namespace
}  // namespace orvik::test
