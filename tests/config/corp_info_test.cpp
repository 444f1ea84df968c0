// Tests of the corporate information: upload mode with and without the product key, the
// client GUID, program version, server texts and the scan-result upload switch.
#include "config/corp_info.h"

#include <gtest/gtest.h>

#include <string>

#include "config_fixture.h"

namespace orvik::test {
namespace {

// Checks how qxntReadCorpInfo turns the product key and the program folder's INI file into the
// corporate globals. A case plants registry values or INI text, runs the reader, then compares the
// globals and the captured trace; the last case reaches the reader through qxntReadRegistry
// instead. The globals outlive a read, so several cases first fill them, by hand or by an earlier
// read, to tell a cleared text from an untouched one.
class CorpInfoTest : public ConfigTest {};

TEST_F(CorpInfoTest, WithoutTheProductKeyModeIsZeroAndTheTextsEmpty) {
  // Without these leftovers, the empty texts expected below would also pass if the reader returned
  // early and set nothing.
  StringCchCopyW(g_szClientGUID, kCorpTextChars, u"stale");
  StringCchCopyW(g_szProgramVer, kCorpTextChars, u"stale");
  RegDeleteKeyTree(kProduct);
  qxntReadCorpInfo();
  EXPECT_FALSE(g_bCorpMode.load());
  EXPECT_EQ(std::u16string(g_szClientGUID), u"");
  EXPECT_EQ(std::u16string(g_szProgramVer), u"");
  EXPECT_TRUE(Traced("GUID = "));
  EXPECT_TRUE(Traced("Mode = 0"));
  EXPECT_TRUE(Traced("[qxntReadCorpInfo] Get vtascan.ini from " + Utf16ToUtf8(ProgramFolder()) + "vtascan.ini"));
}

TEST_F(CorpInfoTest, ProductKeyValues) {
  RegSetString(kProduct, u"GUID", u"{0A1B2C3D-0000-1111-2222-333344445555}");
  RegSetString(kProduct, u"Server", u"mgmt01");
  RegSetString(kProduct, u"VirtualPath", u"/officescan");
  RegSetString(kProduct + u"\\Misc.", u"ProgramVer", u"3.5.1010");
  qxntReadCorpInfo();
  EXPECT_TRUE(g_bCorpMode.load());
  EXPECT_EQ(std::u16string(g_szClientGUID), u"{0A1B2C3D-0000-1111-2222-333344445555}");
  EXPECT_EQ(std::u16string(g_szServerName), u"mgmt01");
  EXPECT_EQ(std::u16string(g_szVirtualPath), u"/officescan");
  EXPECT_EQ(std::u16string(g_szProgramVer), u"3.5.1010");
  const char* ordered[] = {"GUID = {0A1B2C3D-0000-1111-2222-333344445555}", "Server = mgmt01",
                           "VirualPath = /officescan", "Mode = 1"};
  int at = 0;
  for (const char* t : ordered) {
    // Each search starts at the previous hit, so the four texts must appear in this order. A miss
    // fails but leaves the position alone, and the texts after it are still checked.
    const int i = TraceIndex(t, at);
    EXPECT_GE(i, at) << t;
    if (i >= at) at = i;
  }

  // Removing the product key later does not clear the mode; the texts become empty.
  RegDeleteKeyTree(kProduct);
  qxntReadCorpInfo();
  EXPECT_TRUE(g_bCorpMode.load());
  EXPECT_EQ(std::u16string(g_szClientGUID), u"");
  EXPECT_EQ(std::u16string(g_szProgramVer), u"");
}

TEST_F(CorpInfoTest, TextsOf80BytesOrMoreAreEmpty) {
  const struct {
    // The limit counts the terminator in two-byte characters: 38 characters take (38 + 1) * 2 = 78
    // bytes and are kept, 39 take exactly 80 and are refused. A refused text comes out empty, not
    // cut short.
    size_t chars;  // characters before the terminator
    bool kept;
  } cases[] = {{38, true}, {39, false}, {40, false}, {100, false}, {0, true}};
  for (const auto& c : cases) {
    const std::u16string text(c.chars, u'7');
    RegSetString(kProduct + u"\\Misc.", u"ProgramVer", text);
    RegSetString(kProduct, u"GUID", text);
    qxntReadCorpInfo();
    EXPECT_EQ(std::u16string(g_szProgramVer), c.kept ? text : u"") << c.chars;
    EXPECT_EQ(std::u16string(g_szClientGUID), c.kept ? text : u"") << c.chars;
  }
}

TEST_F(CorpInfoTest, ScanResultUploadSwitch) {
  const struct {
    const char* ini;
    DWORD expected;
  } cases[] = {
      {"", 0},
      {"[INI_CLIENT_SECTION]\r\nClient_Use_CgiOnScanResult=1\r\n", 1},
      {"[INI_CLIENT_SECTION]\r\nClient_Use_CgiOnScanResult=0\r\n", 0},
      {"[Global Setting]\r\nClient_Use_CgiOnScanResult=1\r\n", 0},
  };
  for (const auto& c : cases) {
    WriteIni(c.ini);
    qxntReadCorpInfo();
    EXPECT_EQ(g_dwClientUseCgiOnScanResult.load(), c.expected) << c.ini;
  }
}

// "UpdateINI" in the real-time key re-reads the corporate information once.
TEST_F(CorpInfoTest, UpdateIniReReadsOnce) {
  qxntReadCorpInfo();
  EXPECT_EQ(std::u16string(g_szClientGUID), u"");
  RegSetString(kProduct, u"GUID", u"{NEW}");
  RegSetDword(kRealTime, u"UpdateINI", 1);
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(g_szClientGUID), u"{NEW}");
  EXPECT_EQ(Dword(kRealTime, u"UpdateINI"), 0u);
  // The request went back to 0 when it was served, so this newer GUID stays unread and the global
  // keeps the earlier one.
  RegSetString(kProduct, u"GUID", u"{LATER}");
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(g_szClientGUID), u"{NEW}");
}

}  // namespace
}  // namespace orvik::test
