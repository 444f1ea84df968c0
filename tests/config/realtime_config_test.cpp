// Tests of the real-time settings reader: every field's source order and default, the INI
// fallbacks and write-backs, "CompressedLayer", the "CustAction" check, the one-shot request
// values with the scan threads they start, and the "RealTimeHook" commands.
#include "config/realtime_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config_fixture.h"

namespace orvik::test {
namespace {

// Exercises qxntReadRegistry, which fills RTConfig from the real-time key and then serves the
// requests found there. The cases cover three stages: values from the key with INI or built-in
// fallbacks, the INI-only path taken when the key cannot be opened, and the request values that
// start or stop scans, reload data or command the hook. Most results are read from RTConfig, the
// key and the trace together. RTConfig, the stop flags and the thread slots are globals, so cases
// seed or restart them wherever an earlier read could hide a result.
class RealTimeConfigTest : public ConfigTest {};

// The expected user name when the key gives no usable one. The buffer starts zeroed, so a failed
// call yields an empty string, which the defaults case rules out separately.
std::u16string ServiceAccount() {
  WCHAR name[256] = {};
  DWORD size = 256;
  GetUserNameW(name, &size);
  return name;
}

// Pairs a field, held as a pointer to member, with its expected number, so that one loop can check
// many fields and name the one that fails.
struct DwordField {
  const char* name;
  DWORD RealTimeConfig::*field;
  DWORD expected;
};

// With an empty key and no INI file.
TEST_F(RealTimeConfigTest, EmptyKeyGivesDefaultsAndWritesTheGlobalValuesBack) {
  qxntReadRegistry();

  const DwordField fields[] = {
      {"GlobalLargeCompressedFileScanSetting", &RealTimeConfig::dwGlobalLargeCompressedFileScanSetting, 1},
      {"CompressedFileCount", &RealTimeConfig::dwCompressedFileCount, 100},
      {"MaximumExtractFileSize", &RealTimeConfig::dwMaximumExtractFileSize, 2},
      {"OleLayer", &RealTimeConfig::dwOleLayer, 3},
      {"ZipCleanOnOff", &RealTimeConfig::dwZipCleanOnOff, 0},
      {"BkUpIfClean", &RealTimeConfig::dwBkUpIfClean, 0},
      {"CompressedLayer", &RealTimeConfig::dwCompressedLayer, 4},
      {"ScanCompressed", &RealTimeConfig::dwScanCompressed, 0},
      {"Enable", &RealTimeConfig::dwEnable, 1},
      {"ScanAllFiles", &RealTimeConfig::dwScanAllFiles, 0},
      {"Nuvascan", &RealTimeConfig::dwNuvascan, 0},
      {"Orlaction", &RealTimeConfig::dwOrlaction, 0},
      {"ScanShutDown", &RealTimeConfig::dwScanShutDown, 1},
      {"ScanIncoming", &RealTimeConfig::dwScanIncoming, 1},
      {"ScanOutgoing", &RealTimeConfig::dwScanOutgoing, 1},
      {"ScanSpyware", &RealTimeConfig::dwScanSpyware, 0},
      {"ScanNetwork", &RealTimeConfig::dwScanNetwork, 1},
      {"PopVirusFoundAlert", &RealTimeConfig::dwPopVirusFoundAlert, 1},
      {"EnableExclusion", &RealTimeConfig::dwEnableExclusion, 1},
      {"EnableUniAct", &RealTimeConfig::dwEnableUniAct, 0},
      {"grivolt flag", &RealTimeConfig::dwGrivoltFlag, 1},
  };
  for (const auto& f : fields) EXPECT_EQ(RTConfig.*(f.field), f.expected) << f.name;
  EXPECT_EQ(std::u16string(RTConfig.szMoveDir), suspect_);
  EXPECT_EQ(std::u16string(RTConfig.szCleanFailedMoveDir), suspect_);
  EXPECT_EQ(std::u16string(RTConfig.szExtList), kDefaultExtList);
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"");
  EXPECT_EQ(std::u16string(RTConfig.szDesktoppath), u"");
  EXPECT_EQ(std::u16string(RTConfig.szUserName), ServiceAccount());
  // Without this, the comparison above would also pass if both names were empty.
  EXPECT_FALSE(ServiceAccount().empty());
  EXPECT_EQ(std::u16string(RTConfig.szRenameExtension), u".VIR");
  EXPECT_EQ(std::u16string(g_szLocalLogPath), ProgramFolder() + u"Misc\\brxnt35.log");

  // Only the five global values are written back.
  const struct {
    const char16_t* name;
    DWORD value;
  } written[] = {{u"GlobalLargeCompressedFileScanSetting", 1},
                 {u"CompressedFileCount", 100},
                 {u"MaximumExtractFileSize", 2},
                 {u"OleLayer", 3},
                 {u"ZipCleanOnOff", 0}};
  // Dword returns 0xDEADBEEF for a value that does not exist, so the 0 expected for ZipCleanOnOff
  // proves that it was really written.
  for (const auto& w : written) EXPECT_EQ(Dword(kRealTime, w.name), w.value) << Utf16ToUtf8(w.name);
  // A sample of settings that took their defaults in memory or were merely looked up; the marker
  // shows that the read left them absent from the key.
  for (const char16_t* name : {u"CompressedLayer", u"Enable", u"BkUpIfClean", u"ScanIncoming", u"RealTimeHook"})
    EXPECT_EQ(Dword(kRealTime, name), 0xDEADBEEFu) << Utf16ToUtf8(name);

  const std::string ini = Utf16ToUtf8(ProgramFolder()) + "vtascan.ini";
  const int first = TraceIndex("[ *** ReadSetting ***]");
  ASSERT_GE(first, 0);
  const char* ordered[] = {
      "[qxntReadRegistry] GlobalLargeCompressedFileScanSetting(Vtascan.ini) = 1",
      "[qxntReadRegistry] CompressedFileCount(Vtascan.ini) = 100",
      "[qxntReadRegistry] MaximumExtractFileSize(Vtascan.ini) = 2",
      "[qxntReadRegistry] OleLayer(Vtascan.ini) = 3",
      "rtSetDecompressLayer OK. nRet = 0,Layer = 4",
      "Need to read UpdateINI => 0",
      "Read RegKey:StopRemote fail(0)",
      "bRemoteScan = 0, hRemoteThread = 0",
      "bScheduleScan = 0, hScheduleThread = 0",
      "DeskTopPath = ",
      "RealTimeHook = 0",
      "[qxntReadRegistry] dwCheck = 0",
      "[qxntReadRegistry] get_DefltNegativeRedumpFlag(): false",
  };
  // The search begins at the line that opens the settings read, so matching texts traced earlier
  // do not count.
  int at = TraceIndex("[qxntReadRegistry] Get vtascan.ini from " + ini, first);
  EXPECT_GE(at, 0);
  for (const char* t : ordered) {
    const int i = TraceIndex(t, at);
    // Strictly greater, unlike a plain "found" check: each text must have a trace line of its own
    // after the previous one.
    EXPECT_GT(i, at) << t;
    if (i > at) at = i;
  }
  EXPECT_TRUE(Traced("UserName = " + Utf16ToUtf8(ServiceAccount())));
  // ZipCleanOnOff is read and written back like the other global values but leaves no trace line,
  // whereas those four each have one.
  for (const auto& t : TraceTexts()) EXPECT_EQ(t.find("ZipCleanOnOff"), std::string::npos) << t;
}

TEST_F(RealTimeConfigTest, GlobalValuesComeFromTheIniFileWhenAbsentAndAreWrittenBack) {
  WriteIni(
      "[Global Setting]\r\nGlobalLargeCompressedFileScanSetting=0\r\nCompressedFileCount=7\r\n"
      "MaximumExtractFileSize=9\r\nOleLayer=5\r\nZipCleanOnOff=1\r\n");
  RegSetDword(kRealTime, u"CompressedFileCount", 55);  // present: the INI value is not used
  qxntReadRegistry();
  const struct {
    const char16_t* name;
    DWORD RealTimeConfig::*field;
    DWORD expected;
  } cases[] = {
      {u"GlobalLargeCompressedFileScanSetting", &RealTimeConfig::dwGlobalLargeCompressedFileScanSetting, 0},
      {u"CompressedFileCount", &RealTimeConfig::dwCompressedFileCount, 55},
      {u"MaximumExtractFileSize", &RealTimeConfig::dwMaximumExtractFileSize, 9},
      {u"OleLayer", &RealTimeConfig::dwOleLayer, 5},
      {u"ZipCleanOnOff", &RealTimeConfig::dwZipCleanOnOff, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTConfig.*(c.field), c.expected) << Utf16ToUtf8(c.name);
    // The record and the key must agree after the read. OleLayer, for example, is absent from the
    // key, comes from the INI file as 5, and is then found in the key as 5; CompressedFileCount
    // stays 55 in both.
    EXPECT_EQ(Dword(kRealTime, c.name), c.expected) << Utf16ToUtf8(c.name);
  }
  EXPECT_TRUE(Traced("[qxntReadRegistry] GlobalLargeCompressedFileScanSetting(Vtascan.ini) = 0"));
  // The INI trace line belongs to values missing from the key, so the unused 7 must not show up.
  EXPECT_FALSE(Traced("[qxntReadRegistry] CompressedFileCount(Vtascan.ini) = 7"));
  EXPECT_TRUE(Traced("[qxntReadRegistry] MaximumExtractFileSize(Vtascan.ini) = 9"));
  EXPECT_TRUE(Traced("[qxntReadRegistry] OleLayer(Vtascan.ini) = 5"));
}

// Key values win over the INI file and the defaults; the INI file's real-time section is not
// read while the key opens.
TEST_F(RealTimeConfigTest, KeyValuesWin) {
  // ScanShutDown and Enable are 1 here and 0 in the key, and both texts differ from the key's, so
  // anything taken from this section would be noticed.
  WriteIni(
      "[Real Time Scan Configuration]\r\nScanShutDown=1\r\nEnable=1\r\nBkUpIfClean=1\r\nExtList=.INI\r\n"
      "CustAction=Ini-1-1\r\n");
  // Each number differs from the default used for an absent value, for example Enable 0 against 1
  // and CompressedLayer 2 against 4. A field that ignored the key would therefore fail.
  const struct {
    const char16_t* name;
    DWORD RealTimeConfig::*field;
    DWORD value;
  } cases[] = {
      {u"BkUpIfClean", &RealTimeConfig::dwBkUpIfClean, 1},
      {u"ScanCompressed", &RealTimeConfig::dwScanCompressed, 1},
      {u"Enable", &RealTimeConfig::dwEnable, 0},
      {u"ScanAllFiles", &RealTimeConfig::dwScanAllFiles, 1},
      {u"Nuvascan", &RealTimeConfig::dwNuvascan, 1},
      {u"Orlaction", &RealTimeConfig::dwOrlaction, 1},
      {u"ScanShutDown", &RealTimeConfig::dwScanShutDown, 0},
      {u"ScanIncoming", &RealTimeConfig::dwScanIncoming, 0},
      {u"ScanOutgoing", &RealTimeConfig::dwScanOutgoing, 0},
      {u"ScanSpyware", &RealTimeConfig::dwScanSpyware, 1},
      {u"ScanNetwork", &RealTimeConfig::dwScanNetwork, 0},
      {u"PopVirusFoundAlert", &RealTimeConfig::dwPopVirusFoundAlert, 0},
      {u"EnableExclusion", &RealTimeConfig::dwEnableExclusion, 0},
      {u"EnableUniAct", &RealTimeConfig::dwEnableUniAct, 1},
      {u"CompressedLayer", &RealTimeConfig::dwCompressedLayer, 2},
  };
  for (const auto& c : cases) RegSetDword(kRealTime, c.name, c.value);
  RegSetString(kRealTime, u"MoveDir", u"\\\\server\\share\\move");
  RegSetString(kRealTime, u"CleanFailedMoveDir", u"C:\\Failed");
  RegSetString(kRealTime, u"ExtList", u".EXE,.COM");
  RegSetString(kRealTime, u"CustAction", u"Universe-3-2");
  RegSetString(kRealTime, u"Desktoppath", u"C:\\Desk");
  RegSetString(kRealTime, u"UserName", u"alice");
  qxntReadRegistry();
  for (const auto& c : cases) EXPECT_EQ(RTConfig.*(c.field), c.value) << Utf16ToUtf8(c.name);
  EXPECT_EQ(std::u16string(RTConfig.szMoveDir), u"\\\\server\\share\\move");
  EXPECT_EQ(std::u16string(RTConfig.szCleanFailedMoveDir), u"C:\\Failed");
  EXPECT_EQ(std::u16string(RTConfig.szExtList), u".EXE,.COM");
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"Universe-3-2");
  EXPECT_EQ(std::u16string(RTConfig.szDesktoppath), u"C:\\Desk");
  EXPECT_EQ(std::u16string(RTConfig.szUserName), u"alice");
  EXPECT_TRUE(Traced("[qxntReadRegistry] the cust action is Universe-3-2"));
  EXPECT_TRUE(Traced("DeskTopPath = "));  // the path held before this read
  EXPECT_TRUE(Traced("UserName = alice"));

  // The next read keeps the desktop path when the value is empty or gone, and shows it.
  RegSetString(kRealTime, u"Desktoppath", u"");
  // The trace is not restarted between the two reads. The path line is written before the new
  // value is taken, which is why the first read showed an empty path and this one shows the path
  // stored by the first.
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(RTConfig.szDesktoppath), u"C:\\Desk");
  EXPECT_TRUE(Traced("DeskTopPath = C:\\Desk"));
}

// Texts that do not fit their fields are not taken (never overrun, never cut into another path).
TEST_F(RealTimeConfigTest, OverlongTextsAreNotTaken) {
  // 603 characters do not fit, so the field gets the default folder rather than the first part of
  // the path.
  RegSetString(kRealTime, u"MoveDir", u"C:\\" + std::u16string(600, u'm'));
  // The largest text that fits: 3 + 508 = 511 characters, which with the terminator fill 512.
  RegSetString(kRealTime, u"CleanFailedMoveDir", u"C:\\" + std::u16string(508, u'c'));  // 511 characters
  RegSetString(kRealTime, u"UserName", std::u16string(300, u'u'));
  // Both pieces have the valid name-digit-digit shape, so the length is what is tested. The
  // leading "A-1-1" must not survive on its own as if it were the whole setting.
  RegSetString(kRealTime, u"CustAction", u"A-1-1," + std::u16string(600, u'x') + u"-1-1");
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(RTConfig.szMoveDir), suspect_);
  EXPECT_EQ(std::u16string(RTConfig.szCleanFailedMoveDir), u"C:\\" + std::u16string(508, u'c'));
  EXPECT_EQ(std::u16string(RTConfig.szUserName), ServiceAccount());
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"");

  RegSetString(kRealTime, u"UserName", std::u16string(255, u'u'));  // 512 bytes with its end
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(RTConfig.szUserName), std::u16string(255, u'u'));
}

TEST_F(RealTimeConfigTest, CompressedLayer) {
  // An absent value gives 4, and anything above 6 is lowered to 6. 0xFFFFFFFF also ends at 6, so
  // it is compared as a large unsigned number and not as -1. A present 0 is stored as 0, but no
  // layer is applied.
  const struct {
    bool present;
    DWORD value;
    DWORD stored;
    const char* applied;  // trace of the applied layer, or null
  } cases[] = {
      {false, 0, 4, "rtSetDecompressLayer OK. nRet = 0,Layer = 4"},
      {true, 9, 6, "rtSetDecompressLayer OK. nRet = 0,Layer = 6"},
      {true, 0xFFFFFFFF, 6, "rtSetDecompressLayer OK. nRet = 0,Layer = 6"},
      {true, 6, 6, "rtSetDecompressLayer OK. nRet = 0,Layer = 6"},
      {true, 1, 1, "rtSetDecompressLayer OK. nRet = 0,Layer = 1"},
      {true, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row; otherwise the lines of earlier rows would add to the count
    // below.
    StartTrace(9);
    if (c.present)
      RegSetDword(kRealTime, u"CompressedLayer", c.value);
    else
      DeleteValue(kRealTime, u"CompressedLayer");
    qxntReadRegistry();
    EXPECT_EQ(RTConfig.dwCompressedLayer, c.stored) << c.value;
    int applied = 0;
    // Matches the start of the line whatever its layer number, so a second application with
    // another number, or one in the row for 0, is counted too.
    for (const auto& t : TraceTexts()) applied += t.rfind("rtSetDecompressLayer OK.", 0) == 0;
    if (c.applied) {
      EXPECT_TRUE(Traced(c.applied)) << c.value;
      EXPECT_EQ(applied, 1) << c.value;
    } else {
      EXPECT_EQ(applied, 0) << c.value;
    }
  }
}

// The accepted form is a list of pieces separated by commas, each a name of letters, digits or
// underscores followed by two single digits, both set off by hyphens. Digits 0 to 4 pass, and a 5
// in the last place fails. One bad piece refuses the whole text. A trailing comma is allowed after
// a good piece, but a lone comma is refused because at least one piece is needed. The function
// needs no settings, so this case runs without the fixture.
TEST(CustActionFormatTest, Table) {
  const struct {
    const char16_t* text;
    bool valid;
  } cases[] = {
      {u"Universe-1-3,Virus_A-2-0", true},
      {u"Universe-1-3", true},
      {u"A-0-4", true},
      {u"x_9-4-4,Y-0-0,z-1-2", true},
      {u"Universe-1-3,", true},  // an empty piece separates nothing
      {u"Universe-1-5", false},
      {u"Virus A-1-2", false},
      {u"Universe-1-3,Virus A-2-0", false},
      {u"", false},
      {u",", false},
      {u"-1-2", false},
      {u"Universe-13", false},
      {u"Universe-1-", false},
      {u"Universe_1_3", false},
      {u"Universe-a-1", false},
      {u"Uni:verse-1-2", false},
      {u"Universe-1-3 ", false},
      {u"Universe--1-3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckCustActionFormat(c.text), c.valid) << Utf16ToUtf8(c.text);
  // A null pointer is answered with false, so callers may pass one.
  EXPECT_FALSE(CheckCustActionFormat(nullptr));
}

TEST_F(RealTimeConfigTest, CustActionFromTheKeyIsCheckedAndAnInvalidOneBecomesEmpty) {
  const struct {
    const char16_t* text;
    const char16_t* stored;
  } cases[] = {
      {u"Universe-1-3,Virus_A-2-0", u"Universe-1-3,Virus_A-2-0"},
      {u"Universe-1-5", u""},
      {u"Virus A-1-2", u""},
      {u"", u""},
  };
  for (const auto& c : cases) {
    // The seed is itself a valid action, so an empty result shows that the reader replaced it and
    // did not merely skip a refused text.
    StringCchCopyW(RTConfig.szCustAction, kCustActionChars, u"old-1-1");
    RegSetString(kRealTime, u"CustAction", c.text);
    StartTrace(9);
    qxntReadRegistry();
    EXPECT_EQ(std::u16string(RTConfig.szCustAction), c.stored) << Utf16ToUtf8(c.text);
    // The trace carries the text as read from the key, before the check, so a refused action still
    // appears in it.
    EXPECT_TRUE(Traced("[qxntReadRegistry] the cust action is " + Utf16ToUtf8(c.text)));
  }
  // An absent value clears the field just as a refused one does; the previous action is not kept.
  DeleteValue(kRealTime, u"CustAction");
  StringCchCopyW(RTConfig.szCustAction, kCustActionChars, u"old-1-1");
  qxntReadRegistry();
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"");
}

// ---- The fallback when the key cannot be opened --------------------------------------------

TEST_F(RealTimeConfigTest, KeyMissingReadsTheIniFileAloneAndWritesNothing) {
  // With the key gone it cannot be opened, which sends qxntReadRegistry to its fallback,
  // qxntReadDefaultSetting.
  RegDeleteKeyTree(kRealTime);
  WriteIni(
      "[Real Time Scan Configuration]\r\nScanShutDown=0\r\nScanCompressed=1\r\nCompressedLayer=9\r\n"
      "ScanAllFiles=1\r\nNuvascan=1\r\nOrlaction=1\r\nScanIncoming=0\r\nScanOutgoing=0\r\nScanSpyware=1\r\n"
      "ScanNetwork=0\r\nPopVirusFoundAlert=0\r\nEnableExclusion=0\r\nCustAction=not checked\r\n"
      "BkUpIfClean=0\r\nEnable=0\r\nExtList=.ABC,.DEF\r\n"
      "[Global Setting]\r\nGlobalLargeCompressedFileScanSetting=0\r\nCompressedFileCount=12\r\n"
      "MaximumExtractFileSize=3\r\nOleLayer=1\r\nZipCleanOnOff=1\r\n");
  // These two have no line in the INI text above. Moving them off their usual values shows that
  // the fallback sets them itself, back to ".VIR" and 1.
  StringCchCopyW(RTConfig.szRenameExtension, kRenameExtensionChars, u".XXX");
  RTConfig.dwGrivoltFlag = 0;
  qxntReadRegistry();
  // The limit on CompressedLayer holds on this path too: the 9 in the file is stored as 6.
  const DwordField fields[] = {
      {"ScanShutDown", &RealTimeConfig::dwScanShutDown, 0},
      {"ScanCompressed", &RealTimeConfig::dwScanCompressed, 1},
      {"CompressedLayer", &RealTimeConfig::dwCompressedLayer, 6},
      {"ScanAllFiles", &RealTimeConfig::dwScanAllFiles, 1},
      {"Nuvascan", &RealTimeConfig::dwNuvascan, 1},
      {"Orlaction", &RealTimeConfig::dwOrlaction, 1},
      {"ScanIncoming", &RealTimeConfig::dwScanIncoming, 0},
      {"ScanOutgoing", &RealTimeConfig::dwScanOutgoing, 0},
      {"ScanSpyware", &RealTimeConfig::dwScanSpyware, 1},
      {"ScanNetwork", &RealTimeConfig::dwScanNetwork, 0},
      {"PopVirusFoundAlert", &RealTimeConfig::dwPopVirusFoundAlert, 0},
      {"EnableExclusion", &RealTimeConfig::dwEnableExclusion, 0},
      {"BkUpIfClean", &RealTimeConfig::dwBkUpIfClean, 0},
      {"Enable", &RealTimeConfig::dwEnable, 1},  // read, then always 1
      {"GlobalLargeCompressedFileScanSetting", &RealTimeConfig::dwGlobalLargeCompressedFileScanSetting, 0},
      {"CompressedFileCount", &RealTimeConfig::dwCompressedFileCount, 12},
      {"MaximumExtractFileSize", &RealTimeConfig::dwMaximumExtractFileSize, 3},
      {"OleLayer", &RealTimeConfig::dwOleLayer, 1},
      {"ZipCleanOnOff", &RealTimeConfig::dwZipCleanOnOff, 1},
      {"grivolt flag", &RealTimeConfig::dwGrivoltFlag, 1},
  };
  for (const auto& f : fields) EXPECT_EQ(RTConfig.*(f.field), f.expected) << f.name;
  // This text lacks the name-digit-digit form and would come out empty if it were read from the
  // key; the fallback stores INI text as it stands.
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"not checked");
  EXPECT_EQ(std::u16string(RTConfig.szExtList), u".ABC,.DEF");
  EXPECT_EQ(std::u16string(RTConfig.szMoveDir), suspect_);
  EXPECT_EQ(std::u16string(RTConfig.szCleanFailedMoveDir), suspect_);
  EXPECT_EQ(std::u16string(RTConfig.szRenameExtension), u".VIR");
  EXPECT_EQ(std::u16string(g_szLocalLogPath), ProgramFolder() + u"Misc\\brxnt35.log");
  EXPECT_TRUE(Traced("[qxntReadDefaultSetting] Get vtascan.ini from " + Utf16ToUtf8(ProgramFolder()) + "vtascan.ini"));
  EXPECT_TRUE(Traced("--> Enter qxntReadDefaultSetting <--"));
  // This line comes from the later steps of the normal read, so its absence shows that the
  // fallback path does not reach them.
  EXPECT_FALSE(Traced("[qxntReadRegistry] dwCheck = 0"));
  HKEY h = nullptr;
  // Opening the key still fails after the read, so the fallback neither created it nor wrote the
  // global values back.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRealTimeKey, 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RealTimeConfigTest, KeyMissingWithoutIniFileGivesTheIniDefaults) {
  RegDeleteKeyTree(kRealTime);
  qxntReadRegistry();
  // The defaults here are not the ones used when the key opens but is empty: CompressedLayer is 1
  // instead of 4, and BkUpIfClean is 1 instead of 0. Changing one set does not change what the
  // other case expects.
  const DwordField fields[] = {
      {"ScanShutDown", &RealTimeConfig::dwScanShutDown, 1},
      {"ScanCompressed", &RealTimeConfig::dwScanCompressed, 0},
      {"CompressedLayer", &RealTimeConfig::dwCompressedLayer, 1},
      {"ScanAllFiles", &RealTimeConfig::dwScanAllFiles, 0},
      {"ScanIncoming", &RealTimeConfig::dwScanIncoming, 1},
      {"ScanOutgoing", &RealTimeConfig::dwScanOutgoing, 1},
      {"ScanNetwork", &RealTimeConfig::dwScanNetwork, 1},
      {"PopVirusFoundAlert", &RealTimeConfig::dwPopVirusFoundAlert, 1},
      {"EnableExclusion", &RealTimeConfig::dwEnableExclusion, 1},
      {"BkUpIfClean", &RealTimeConfig::dwBkUpIfClean, 1},
      {"Enable", &RealTimeConfig::dwEnable, 1},
      {"CompressedFileCount", &RealTimeConfig::dwCompressedFileCount, 100},
      {"MaximumExtractFileSize", &RealTimeConfig::dwMaximumExtractFileSize, 2},
      {"OleLayer", &RealTimeConfig::dwOleLayer, 3},
  };
  for (const auto& f : fields) EXPECT_EQ(RTConfig.*(f.field), f.expected) << f.name;
  EXPECT_EQ(std::u16string(RTConfig.szExtList), kDefaultExtList);
  EXPECT_EQ(std::u16string(RTConfig.szCustAction), u"");
}

// ---- Request values --------------------------------------------------------------------------

TEST_F(RealTimeConfigTest, ReloadAndUpdateIniAreOneShot) {
  // The two requests differ in what triggers them. Reload reacts to exactly 1, so a 2 stays in the
  // key, while any of the tested nonzero UpdateINI values causes one corporate read and is reset:
  // 5 becomes 0 with one read, and 0 causes none.
  const struct {
    const char16_t* name;
    DWORD value;
    DWORD after;
    int corpReads;
  } cases[] = {
      {u"Reload", 1, 0, 0},
      {u"Reload", 2, 2, 0},  // only 1 asks for the exception list
      {u"UpdateINI", 1, 0, 1},
      {u"UpdateINI", 5, 0, 1},
      {u"UpdateINI", 0, 0, 0},
  };
  const std::string corpRead = "[qxntReadCorpInfo] Get vtascan.ini from " + Utf16ToUtf8(ProgramFolder()) + "vtascan.ini";
  for (const auto& c : cases) {
    StartTrace(9);
    RegSetDword(kRealTime, c.name, c.value);
    qxntReadRegistry();
    EXPECT_EQ(Dword(kRealTime, c.name), c.after) << Utf16ToUtf8(c.name) << c.value;
    EXPECT_EQ(TraceCount(corpRead), c.corpReads) << Utf16ToUtf8(c.name) << c.value;
    // Wrapped in a string to compare the characters; comparing the bare pointers would not do
    // that.
    if (std::u16string(c.name) == u"UpdateINI") {
      EXPECT_TRUE(Traced("Need to read UpdateINI => " + std::to_string(c.value)));
    }
    // Leaves the next row with a single request in the key.
    DeleteValue(kRealTime, c.name);
  }
  // After its reset, the next read does not re-read the corporate information.
  RegSetDword(kRealTime, u"UpdateINI", 1);
  qxntReadRegistry();
  // The first read served the request and traced it. Restarting the capture limits the count below
  // to the second read.
  StartTrace(9);
  qxntReadRegistry();
  EXPECT_EQ(TraceCount(corpRead), 0);
}

TEST_F(RealTimeConfigTest, StopFlags) {
  // StopRemote absent: traced with the flag so far, then cleared.
  g_bStopRemote = TRUE;
  // The flag set above shows up as the 1 in the trace text, so the line is written before the flag
  // is cleared.
  qxntReadRegistry();
  EXPECT_TRUE(Traced("Read RegKey:StopRemote fail(1)"));
  EXPECT_FALSE(g_bStopRemote.load());
  RegSetDword(kRealTime, u"StopRemote", 1);
  qxntReadRegistry();
  EXPECT_TRUE(g_bStopRemote.load());

  // StopSchedule absent leaves the flag; present sets it.
  g_bStopSchedule = TRUE;
  qxntReadRegistry();
  EXPECT_TRUE(g_bStopSchedule.load());
  // A present value is taken even when it is 0, so this clears the flag that the absent value left
  // standing.
  RegSetDword(kRealTime, u"StopSchedule", 0);
  qxntReadRegistry();
  EXPECT_FALSE(g_bStopSchedule.load());
}

TEST_F(RealTimeConfigTest, RemoteStartsTheScanNowThread) {
  RegSetDword(kRealTime, u"Remote", 1);
  qxntReadRegistry();
  // The line is traced before the thread is created, which is why it shows the request already set
  // but no thread handle yet.
  EXPECT_TRUE(Traced("bRemoteScan = 1, hRemoteThread = 0"));
  EXPECT_TRUE(Traced("CreateThread (Remote) OK."));
  EXPECT_FALSE(Traced("CreateThread (Schedule) OK."));
  // The scan ends and clears its handle and the request.
  EXPECT_TRUE(WaitUntil([] { return !hRemoteThread.load(); }));
  // The scan runs on its own thread, so its results are polled for. The handle and the registry
  // request are separate steps, and finding one cleared does not prove that the other is.
  EXPECT_TRUE(WaitUntil([] { return Dword(kRealTime, u"Remote") == 0; }));
}

TEST_F(RealTimeConfigTest, PreScheduleStartsTheScheduledScanThread) {
  // The scheduled counterpart of the case above: its own request value, flag and thread slot, with
  // the same life cycle.
  RegSetDword(kRealTime, u"PreSchedule", 1);
  qxntReadRegistry();
  EXPECT_TRUE(Traced("bScheduleScan = 1, hScheduleThread = 0"));
  EXPECT_TRUE(Traced("CreateThread (Schedule) OK."));
  EXPECT_FALSE(Traced("CreateThread (Remote) OK."));
  EXPECT_TRUE(WaitUntil([] { return !hScheduleThread.load(); }));
  EXPECT_TRUE(WaitUntil([] { return Dword(kRealTime, u"PreSchedule") == 0; }));
}

// The pre-emption holds whatever "StopSchedule" the registry holds (absent, 0 or 1).
TEST_F(RealTimeConfigTest, ScanNowPreemptsARunningScheduledScan) {
  // The trace keeps growing over the three rounds, so the number of started scans has to equal the
  // round: 1, then 2, then 3.
  int round = 0;
  // -1 stands for an absent value, which is why it is not written below.
  for (int stopSchedule : {-1, 0, 1}) {
    SCOPED_TRACE(stopSchedule);
    ++round;
    // Removes the StopSchedule of the previous round along with any other leftovers; writing
    // "Remote" afterwards makes the key exist again.
    RegDeleteKeyTree(kRealTime);
    g_bStopSchedule = FALSE;
    // The handle is an event that nobody signals, so a wait for this scan to finish can end only
    // by timing out. The destructor empties the slot at the end of the round.
    FakeRunningScan scheduled(hScheduleThread);
    RegSetDword(kRealTime, u"Remote", 1);
    if (stopSchedule >= 0) RegSetDword(kRealTime, u"StopSchedule", DWORD(stopSchedule));
    const DWORD before = GetTickCount();
    qxntReadRegistry();
    // Unsigned subtraction gives the right span even if the tick counter wraps between the two
    // calls. The check below leaves 10 ms under the full 5000 for the rounding of ticks.
    const DWORD elapsed = GetTickCount() - before;
    EXPECT_TRUE(g_bStopSchedule.load());
    EXPECT_GE(elapsed, 4990u);  // the layer's clock: the scheduled scan was given 5 seconds
    EXPECT_EQ(TraceCount("CreateThread (Remote) OK."), round);
    EXPECT_FALSE(Traced("CreateThread (Schedule) OK."));
    // The next round asks for Scan-Now again, and such a request starts nothing while a scan still
    // occupies the slot.
    EXPECT_TRUE(WaitUntil([] { return !hRemoteThread.load(); }));
  }
}

TEST_F(RealTimeConfigTest, ScheduledRequestWhileScanNowRunsIsDropped) {
  // Declared inside the case so that the slot is emptied before TearDown, which waits for both
  // slots to become null and would otherwise run into its time limit.
  FakeRunningScan remote(hRemoteThread);
  RegSetDword(kRealTime, u"PreSchedule", 1);
  RegSetDword(kRealTime, u"Remote", 1);
  qxntReadRegistry();
  // Dropped means reset in the key as well as in memory, so the request does not come back on a
  // later read when the slot is free.
  EXPECT_EQ(Dword(kRealTime, u"PreSchedule"), 0u);
  EXPECT_EQ(bScheduleScan, 0u);
  EXPECT_FALSE(Traced("CreateThread (Schedule) OK."));
  // A Scan-Now request while one runs starts nothing either; the request stays.
  EXPECT_FALSE(Traced("CreateThread (Remote) OK."));
  EXPECT_EQ(Dword(kRealTime, u"Remote"), 1u);
}

// "DefaultNegativeRedump" 1 asks the settings reader for one new dump of the default negative
// list: the request is deleted when served and the dump runs once; the next read finds no
// request and dumps nothing.
TEST_F(RealTimeConfigTest, DefaultNegativeRedumpRequestIsServedOnce) {
  // This request lives under the product's spyware key, not under the real-time key that holds the
  // others.
  const std::u16string spyware = kProduct + u"\\Spyware Clean";
  RegSetDword(spyware, u"DefaultNegativeRedump", 1);
  const std::string dump = "[DumpSpywareDefltNegativList] function exit.";
  StartTrace(9);
  qxntReadRegistry();
  EXPECT_TRUE(Traced("[qxntReadRegistry] get_DefltNegativeRedumpFlag(): true"));
  EXPECT_FALSE(Traced("[qxntReadRegistry] get_DefltNegativeRedumpFlag(): false"));
  // The line marks the end of a dump, so the count stands for dumps that ran through, and a second
  // one in the same read would fail here.
  EXPECT_EQ(TraceCount(dump), 1);
  EXPECT_EQ(Dword(spyware, u"DefaultNegativeRedump"), 0xDEADBEEFu);  // the request is gone
  StartTrace(9);
  qxntReadRegistry();
  EXPECT_TRUE(Traced("[qxntReadRegistry] get_DefltNegativeRedumpFlag(): false"));
  EXPECT_EQ(TraceCount(dump), 0);
}

// ---- RealTimeHook ---------------------------------------------------------------------------

TEST_F(RealTimeConfigTest, RealTimeHookCommands) {
  // Commands 2 and 3 are reset to 0 and end the read at once, so the later steps do not run; 1 and
  // 4 are reset too, but the read goes on. 5 stays in the key and leaves a trace line only while
  // scans run. 7 is no command known here: the value stays and the read continues. For 1, the
  // program folder holds no pattern files, hence the two "Can't find" lines.
  const struct {
    DWORD hook;
    bool scansRunning;
    DWORD after;           // the value afterwards
    bool laterSteps;       // steps after the command ran (exception list, pushers)
    const char* traces[3]; // expected, in order
  } cases[] = {
      {2, false, 0, false, {"[qxntReadRegistry] Unload the realtime hook@2", nullptr, nullptr}},
      {3, false, 0, false, {"[qxntReadRegistry] Reload the realtime hook@3", nullptr, nullptr}},
      // The channel is closed here, so the engine's shut-down inside qxntEnd(0) fails.
      {4, false, 0, true,
       {"[qxntReadRegistry] Unload the realtime hook@4", "[qxntReadRegistry] Unload the realtime hook fail@4",
        nullptr}},
      {5, true, 5, true, {"[Load specific pattern file] Found Remote/Schedule Scan still running ...", nullptr, nullptr}},
      {5, false, 5, true, {nullptr, nullptr, nullptr}},
      {7, false, 7, true, {nullptr, nullptr, nullptr}},
      {1, false, 0, true,
       {"[qxntReadRegistry] Load specific pattern file", "Can't find pattern path !",
        "Can't find spyware pattern path !"}},
  };
  for (const auto& c : cases) {
    StartTrace(9);
    // Cleared for each row, so that a TRUE found below was set by this read. StopRemote is absent
    // from the key, which by itself clears its flag, so the command must set the flag after that
    // step.
    g_bStopRemote = FALSE;
    g_bStopSchedule = FALSE;
    RegSetDword(kRealTime, u"RealTimeHook", c.hook);
    {
      // Pointers, because the fake scans exist only for rows that ask for them. The inner block
      // ends their life after the flag checks, which frees both slots before the next row.
      std::unique_ptr<FakeRunningScan> remote, scheduled;
      if (c.scansRunning) {
        remote = std::make_unique<FakeRunningScan>(hRemoteThread);
        scheduled = std::make_unique<FakeRunningScan>(hScheduleThread);
      }
      qxntReadRegistry();
      if (c.scansRunning) {
        EXPECT_TRUE(g_bStopRemote.load()) << c.hook;
        EXPECT_TRUE(g_bStopSchedule.load()) << c.hook;
      }
    }
    EXPECT_EQ(Dword(kRealTime, u"RealTimeHook"), c.after) << c.hook;
    EXPECT_TRUE(Traced("RealTimeHook = " + std::to_string(c.hook))) << c.hook;
    if (!c.scansRunning) {
      EXPECT_FALSE(Traced("[Load specific pattern file] Found Remote/Schedule Scan still running ...")) << c.hook;
    }
    int at = 0;
    for (const char* t : c.traces) {
      // Unused places in the row are null; a row with nothing but nulls makes no demand on order.
      if (!t) continue;
      const int i = TraceIndex(t, at);
      EXPECT_GE(i, at) << c.hook << ": " << t;
      if (i >= at) at = i;
    }
    // Compares presence with expectation in both directions: for 2 and 3 the line must be missing,
    // for the other rows it must be there. The same holds for the two checks that follow.
    EXPECT_EQ(Traced("[qxntReadRegistry] dwCheck = " + std::to_string(c.hook)), c.laterSteps) << c.hook;
    EXPECT_EQ(Traced("[qxntReadRegistry] get_DefltNegativeRedumpFlag(): false"), c.laterSteps) << c.hook;
    // The type table is refreshed by command 1 alone. No engine answers in this fixture, so the
    // number of types it reports is 0.
    EXPECT_EQ(Traced("[qxntReadRegistry] nMajorTypeNumber = 0"), c.hook == 1) << c.hook;
  }
}

}  // namespace
}  // namespace orvik::test
