// Version recording: the conversions of the engine driver's version text, and what
// qxntSetVersion writes for the stand-in drivers' version resources.
#include <filesystem>

#include "driver/version_record.h"
#include "realtime_fixture.h"

namespace orvik::test {
namespace {

// The expected values pin the rules: the driver form keeps the first two parts and puts a dash
// before the last, so 8.310.0.1002 gives 8.310-1002. The package form has a two-digit middle part
// and at most four digits at the end, so 123456 becomes 1234. Text that is refused stays as it was
// in both buffers.
TEST(EngineVersionText, Conversions) {
  const struct {
    const char16_t* text;
    bool ok;
    const char16_t* driver;
    const char16_t* package;
  } cases[] = {
      {u"8.310-1002", true, u"8.310-1002", u"8.31.1002"},
      {u"8.310.1002", true, u"8.310-1002", u"8.31.1002"},
      {u"8.310.0.1002", true, u"8.310-1002", u"8.31.1002"},
      {u"8.310-123456", true, u"8.310-123456", u"8.31.1234"},
      {u"8310", false, u"8310", u"8310"},
      {u"", false, u"", u""},
      {u"-1002", false, u"-1002", u"-1002"},  // nothing before the dash to replace
      {u".1002", false, u".1002", u".1002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    WCHAR driver[64], package[64];
    // The conversion works in place, so both buffers must hold the source text beforehand.
    StringCchCopyW(driver, 64, c.text);
    StringCchCopyW(package, 64, c.text);
    EXPECT_EQ(ConvertEngineVersion(driver, package, 64), c.ok);
    EXPECT_EQ(std::u16string(driver), c.driver);
    EXPECT_EQ(std::u16string(package), c.package);
  }
}

class VersionRecordTest : public RealTimeTest {};

// The expected texts are read from the copied driver files and put through the same conversion, so
// the test holds for whatever version the build gives them. The filter's version is recorded as
// read, without conversion.
TEST_F(VersionRecordTest, WritesTheDriversVersionsAndTheEngineHome) {
  namespace fs = std::filesystem;
  fs::copy_file(BuildOut() + "/ZuviNt.sys", Host(ProgramFolder() + u"ZuviNt.sys"), fs::copy_options::overwrite_existing);
  fs::copy_file(BuildOut() + "/QxFilter.sys", Host(ProgramFolder() + u"QxFilter.sys"),
                fs::copy_options::overwrite_existing);
  WCHAR engine[64] = {}, filter[64] = {};
  qxntGetFileVersion((ProgramFolder() + u"ZuviNt.sys").c_str(), FALSE, engine, nullptr, nullptr, 64);
  qxntGetFileVersion((ProgramFolder() + u"QxFilter.sys").c_str(), FALSE, filter, nullptr, nullptr, 64);
  // An empty engine version would make the comparisons below pass on empty strings.
  ASSERT_NE(engine[0], 0);
  WCHAR driver[64], package[64];
  StringCchCopyW(driver, 64, engine);
  StringCchCopyW(package, 64, engine);
  ConvertEngineVersion(driver, package, 64);

  EXPECT_EQ(qxntSetVersion(0), 0);
  EXPECT_EQ(Text(kMiscKey, u"ZuviNT-Ver"), std::u16string(driver));
  EXPECT_EQ(Text(kMiscKey, u"EngineZipVer"), std::u16string(package));
  EXPECT_EQ(Text(kMiscKey, u"QxFilter-Ver"), std::u16string(filter));
  EXPECT_EQ(Text(kRealTimeKeyText, u"ZuviNTHome"), ProgramFolder());
  EXPECT_TRUE(Traced("[qxntSetVersion] ZuviNt.sys = " + Utf16ToUtf8(driver) + " (" + Utf16ToUtf8(ProgramFolder()) +
                     "ZuviNT.sys), nRet = 0, 0, 0"));
  EXPECT_TRUE(Traced("[qxntSetVersion] EngineZipVer = " + Utf16ToUtf8(package)));
  EXPECT_TRUE(Traced("[qxntSetVersion] Pattern file = PTNFILE_0"));
  EXPECT_TRUE(Traced("[qxntSetVersion] Leave Now."));
  // The pattern numbers were recorded afterwards.
  EXPECT_TRUE(TracedPrefix("[qxdCheckPtnVer]"));
}

// Missing files are no error for the caller: the result is still 0 and the version values are
// written empty. The argument 77 comes back in the pattern file name, as 0 does in the test above.
TEST_F(VersionRecordTest, WithoutDriverFilesTheValuesAreEmpty) {
  EXPECT_EQ(qxntSetVersion(77), 0);
  EXPECT_TRUE(Traced("[qxntSetVersion] Invalid version string format."));
  EXPECT_EQ(Text(kMiscKey, u"ZuviNT-Ver"), u"");
  EXPECT_EQ(Text(kMiscKey, u"EngineZipVer"), u"");
  EXPECT_TRUE(Traced("[qxntSetVersion] Pattern file = PTNFILE_77"));
}

}  // namespace
}  // namespace orvik::test
