// Tests of the Scan-Now and scheduled-scan settings readers: defaults with and without their
// keys, the action mappings, the "CleanFaliedMoveDir" spelling, the INI write-backs and the
// bounded folders.
#include "config/scan_config.h"

#include <gtest/gtest.h>

#include <string>

#include "config/realtime_config.h"
#include "config_fixture.h"
#include "exclusions/exception_list.h"

namespace orvik::test {
namespace {

// Drives the Scan-Now and scheduled readers through the same cases by way of one table, after
// checking the two action mappings on their own. A case sets up registry values under the reader's
// key, or leaves them out, calls the reader, then compares the global record that the reader
// fills. Those records outlive a read, so some cases put values in them beforehand to tell a field
// that was assigned from one that was left alone. The last case adds the real-time reader and
// looks at the exception lists instead of the records.
class ScanConfigTest : public ConfigTest {};

struct Reader {
  const char* name;
  void (*read)();
  ScanConfig* record;
  // A pointer, not a copy: the table can be built before the key strings themselves are
  // constructed, since only their addresses are taken.
  const std::u16string* key;
  // Selects the expected pop-up default where the two readers differ: 1 for the scheduled scan, 0
  // for Scan Now.
  bool scheduled;
};
const Reader kReaders[] = {
    {"qxntRemoteReadSetting", qxntRemoteReadSetting, &RConfig, &kScanNow, false},
    {"qxntScheduleReadSetting", qxntScheduleReadSetting, &SConfig, &kSchedule, true},
};

struct DwordField {
  const char* name;
  // A pointer to member, so one list of expectations serves either record through record->*field.
  DWORD ScanConfig::*field;
  DWORD expected;
};

TEST(ScanActionMappingTest, Table) {
  const struct {
    DWORD value;
    // Kept apart from the value because absence is not zero: a stored 0 maps to 0 and 0, while an
    // absent value maps to 3 and 2, the same as the unknown values 5 and 7.
    bool present;
    DWORD virusFound;
    DWORD cleanFailed;
  } cases[] = {
      {0, true, 0, 0}, {1, true, 0, 0}, {2, true, 4, 4}, {3, true, 1, 1}, {4, true, 2, 2},
      {5, true, 3, 2}, {7, true, 3, 2}, {0xFFFFFFFF, true, 3, 2}, {0, false, 3, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapVirusFoundAction(c.value, c.present), c.virusFound) << c.value << " " << c.present;
    EXPECT_EQ(MapCleanFailedAction(c.value, c.present), c.cleanFailed) << c.value << " " << c.present;
  }
}

TEST_F(ScanConfigTest, ActionsFromTheKeyAreMapped) {
  const struct {
    // The pairs mix the two actions so that swapped values show: 3 and 4 must be stored as 1 and
    // 2. With 7 and 5, both unknown, each action falls to its own default, 3 and 2.
    DWORD virusFound, cleanFailed, storedFound, storedFailed;
  } cases[] = {{2, 2, 4, 4}, {7, 5, 3, 2}, {3, 4, 1, 2}, {0, 1, 0, 0}};
  for (const auto& r : kReaders) {
    for (const auto& c : cases) {
      RegSetDword(*r.key, u"VirusFoundAction", c.virusFound);
      RegSetDword(*r.key, u"CleanFailedAction", c.cleanFailed);
      r.read();
      EXPECT_EQ(r.record->dwVirusFoundAction, c.storedFound) << r.name << " " << c.virusFound;
      EXPECT_EQ(r.record->dwCleanFailedAction, c.storedFailed) << r.name << " " << c.cleanFailed;
    }
  }
}

TEST_F(ScanConfigTest, MissingKeyGivesTheFixedDefaultsAndKeepsTheRest) {
  for (const auto& r : kReaders) {
    // Marks left from before the read. Without a key the speed 9 and the layer 8 must survive,
    // while the drive value 0x10 must become 0x111.
    r.record->dwScanSpeed = 9;
    r.record->dwOleLayer = 8;
    r.record->dwDrive = 0x10;
    r.read();
    // The compressed layer is 2 here but 4 when the key exists without the value, so a missing key
    // and an empty key are separate paths and need separate expectations.
    const DwordField fields[] = {
        {"dwDrive", &ScanConfig::dwDrive, 0x111},
        {"ScanBoot", &ScanConfig::dwScanBoot, 1},
        {"ScanCompressed", &ScanConfig::dwScanCompressed, 1},
        {"CompressedLayer", &ScanConfig::dwCompressedLayer, 2},
        {"ScanAllFiles", &ScanConfig::dwScanAllFiles, 0},
        {"VirusFoundAction", &ScanConfig::dwVirusFoundAction, 3},
        {"CleanFailedAction", &ScanConfig::dwCleanFailedAction, 2},
        {"BkUpIfClean", &ScanConfig::dwBkUpIfClean, 0},
        {"ScanSpeed (kept)", &ScanConfig::dwScanSpeed, 9},
        {"OleLayer (kept)", &ScanConfig::dwOleLayer, 8},
    };
    for (const auto& f : fields) EXPECT_EQ(r.record->*(f.field), f.expected) << r.name << " " << f.name;
    EXPECT_EQ(std::u16string(r.record->szExtList), kDefaultExtList) << r.name;
    EXPECT_EQ(std::u16string(r.record->szMoveDir), suspect_) << r.name;
    EXPECT_EQ(std::u16string(r.record->szCleanFailedMoveDir), suspect_) << r.name;
    EXPECT_TRUE(Traced(std::string("[") + r.name + "] Get vtascan.ini from " + Utf16ToUtf8(ProgramFolder()) +
                       "vtascan.ini"));
    // Nothing was created.
    HKEY h = nullptr;
    // The open is expected to fail, which shows that reading did not create the key; on that
    // result there is no handle to close.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, r.key->c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND) << r.name;
  }
}

TEST_F(ScanConfigTest, EmptyKeyGivesTheValueDefaultsAndWritesTheIniValuesBack) {
  // Written once for both readers: each must copy the two values into its own key, so the second
  // reader cannot pass on what the first one wrote.
  WriteIni("[Global Setting]\r\nZipCleanOnOff=1\r\nOleLayer=5\r\n");
  for (const auto& r : kReaders) {
    HKEY h = nullptr;
    // Makes the key with no values in it, which takes the reader past its missing-key defaults to
    // the default of each value.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, r.key->c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    r.read();
    const DwordField fields[] = {
        {"dwDrive", &ScanConfig::dwDrive, 0x111},
        {"PopVirusFoundAlert", &ScanConfig::dwPopVirusFoundAlert, r.scheduled ? 1u : 0u},
        {"ZipCleanOnOff", &ScanConfig::dwZipCleanOnOff, 1},
        {"OleLayer", &ScanConfig::dwOleLayer, 5},
        {"ScanAllFiles", &ScanConfig::dwScanAllFiles, 0},
        {"Nuvascan", &ScanConfig::dwNuvascan, 0},
        {"Orlaction", &ScanConfig::dwOrlaction, 0},
        {"ScanSpyware", &ScanConfig::dwScanSpyware, 0},
        {"EnableExclusion", &ScanConfig::dwEnableExclusion, 1},
        {"EnableUniAct", &ScanConfig::dwEnableUniAct, 0},
        {"VirusFoundAction", &ScanConfig::dwVirusFoundAction, 3},
        {"ScanBoot", &ScanConfig::dwScanBoot, 1},
        {"CompressedLayer", &ScanConfig::dwCompressedLayer, 4},
        {"CleanFailedAction", &ScanConfig::dwCleanFailedAction, 2},
        {"BkUpIfClean", &ScanConfig::dwBkUpIfClean, 0},
        {"ScanCompressed", &ScanConfig::dwScanCompressed, 1},
        {"ScanSpeed", &ScanConfig::dwScanSpeed, 0},
    };
    for (const auto& f : fields) EXPECT_EQ(r.record->*(f.field), f.expected) << r.name << " " << f.name;
    EXPECT_EQ(std::u16string(r.record->szExtList), kDefaultExtList) << r.name;
    EXPECT_EQ(std::u16string(r.record->szCustAction), u"") << r.name;
    EXPECT_EQ(std::u16string(r.record->szMoveDir), suspect_) << r.name;
    EXPECT_EQ(std::u16string(r.record->szCleanFailedMoveDir), suspect_) << r.name;
    // The two INI values are now in the key; nothing else was written.
    EXPECT_EQ(Dword(*r.key, u"ZipCleanOnOff"), 1u) << r.name;
    EXPECT_EQ(Dword(*r.key, u"OleLayer"), 5u) << r.name;
    // These defaults belong in the record only. Had the reader stored them, CompressedLayer, for
    // example, would read back from the key as 4.
    for (const char16_t* name : {u"CompressedLayer", u"ScanBoot", u"PopVirusFoundAlert", u"VirusFoundAction"})
      EXPECT_EQ(Dword(*r.key, name), 0xDEADBEEFu) << r.name << " " << Utf16ToUtf8(name);
  }
}

TEST_F(ScanConfigTest, KeyValuesAreRead) {
  for (const auto& r : kReaders) {
    // Several values oppose their defaults, such as ScanBoot 0 against 1 and ScanSpeed 40 against
    // 0, so a reader that ignored the key would fail.
    const struct {
      const char16_t* name;
      DWORD ScanConfig::*field;
      DWORD value;
    } cases[] = {
        {u"ZipCleanOnOff", &ScanConfig::dwZipCleanOnOff, 1},
        {u"OleLayer", &ScanConfig::dwOleLayer, 2},
        {u"ScanAllFiles", &ScanConfig::dwScanAllFiles, 1},
        {u"Nuvascan", &ScanConfig::dwNuvascan, 1},
        {u"Orlaction", &ScanConfig::dwOrlaction, 1},
        {u"ScanSpyware", &ScanConfig::dwScanSpyware, 1},
        {u"EnableExclusion", &ScanConfig::dwEnableExclusion, 0},
        {u"EnableUniAct", &ScanConfig::dwEnableUniAct, 1},
        {u"ScanBoot", &ScanConfig::dwScanBoot, 0},
        {u"BkUpIfClean", &ScanConfig::dwBkUpIfClean, 1},
        {u"ScanCompressed", &ScanConfig::dwScanCompressed, 0},
        {u"ScanSpeed", &ScanConfig::dwScanSpeed, 40},
    };
    for (const auto& c : cases) RegSetDword(*r.key, c.name, c.value);
    RegSetDword(*r.key, u"PopVirusFoundAlert", 0);
    // Kept out of the table because it does not come back as stored: 9 is limited to 6 in the
    // record.
    RegSetDword(*r.key, u"CompressedLayer", 9);
    RegSetString(*r.key, u"ExtList", u".EXE");
    RegSetString(*r.key, u"CustAction", u"Universe-1-3,Virus_A-2-0");
    RegSetString(*r.key, u"MoveDir", u"C:\\Move");
    // A decoy under the regular spelling: a reader that used it would put this folder in the
    // record instead of C:\Failed.
    RegSetString(*r.key, u"CleanFailedMoveDir", u"C:\\NotThisOne");
    RegSetString(*r.key, u"CleanFaliedMoveDir", u"C:\\Failed");
    // Zero in both the record and the key gives one expectation for both readers: Scan Now leaves
    // the field alone and the scheduled reader loads 0. The Scan-Now check after the loop also
    // relies on this zero.
    r.record->dwPopVirusFoundAlert = 0;
    r.read();
    for (const auto& c : cases) EXPECT_EQ(r.record->*(c.field), c.value) << r.name << " " << Utf16ToUtf8(c.name);
    EXPECT_EQ(r.record->dwPopVirusFoundAlert, 0u) << r.name;
    EXPECT_EQ(r.record->dwCompressedLayer, 6u) << r.name;
    EXPECT_EQ(std::u16string(r.record->szExtList), u".EXE") << r.name;
    EXPECT_EQ(std::u16string(r.record->szCustAction), u"Universe-1-3,Virus_A-2-0") << r.name;
    EXPECT_EQ(std::u16string(r.record->szMoveDir), u"C:\\Move") << r.name;
    EXPECT_EQ(std::u16string(r.record->szCleanFailedMoveDir), u"C:\\Failed") << r.name;
    EXPECT_TRUE(Traced(std::string("[") + r.name + "] the cust action is Universe-1-3,Virus_A-2-0")) << r.name;

    // Only "CleanFaliedMoveDir" names the folder; an invalid CustAction becomes empty.
    DeleteValue(*r.key, u"CleanFaliedMoveDir");
    RegSetString(*r.key, u"CustAction", u"Universe-1-5");
    // The second read starts from a filled record, so it must replace the old folder and action
    // text, not just skip them. The decoy folder is still in the key and must still be ignored.
    r.read();
    EXPECT_EQ(std::u16string(r.record->szCleanFailedMoveDir), suspect_) << r.name;
    EXPECT_EQ(std::u16string(r.record->szCustAction), u"") << r.name;
  }
  // The Scan-Now record never reads the pop-up switch.
  RegSetDword(kScanNow, u"PopVirusFoundAlert", 1);
  // The key now says 1 while the record holds 0 from the loop, so a read of the switch would show.
  // The scheduled record also starts at 0 and must change to 1.
  qxntRemoteReadSetting();
  EXPECT_EQ(RConfig.dwPopVirusFoundAlert, 0u);
  RegSetDword(kSchedule, u"PopVirusFoundAlert", 1);
  qxntScheduleReadSetting();
  EXPECT_EQ(SConfig.dwPopVirusFoundAlert, 1u);
}

TEST_F(ScanConfigTest, FoldersLongerThanTheirFieldsAreNotTaken) {
  const struct {
    size_t chars;  // length of the registry text
    // The edge lies between 259 and 260 characters, as the terminating null needs a place too: 259
    // and the null make 260.
    bool taken;
  } cases[] = {{259, true}, {260, false}, {400, false}};
  for (const auto& r : kReaders) {
    for (const auto& c : cases) {
      // The drive prefix is three characters, so 259 becomes the prefix and 256 letters.
      const std::u16string folder = u"C:\\" + std::u16string(c.chars - 3, u'f');
      RegSetString(*r.key, u"MoveDir", folder);
      RegSetString(*r.key, u"CleanFaliedMoveDir", folder);
      r.read();
      // A folder that is too long is dropped whole, not cut short. The 259-character folder from
      // the first case is still in the record, so the fallback must overwrite it.
      const std::u16string expected = c.taken ? folder : suspect_;
      EXPECT_EQ(std::u16string(r.record->szMoveDir), expected) << r.name << " " << c.chars;
      EXPECT_EQ(std::u16string(r.record->szCleanFailedMoveDir), expected) << r.name << " " << c.chars;
    }
  }
}

// Each settings reader fills the exception list its scan matches with (the list its scan's
// pointer names), and no other: a folder excluded in one scan type's key is excluded for that
// scan type only.
TEST_F(ScanConfigTest, EachReaderFillsTheListItsScanMatchesWith) {
  const struct {
    const char* name;
    void (*read)();
    const std::u16string* key;
    ExceptionList* list;
    const char16_t* entry;
    const char16_t* folder;
  } scans[] = {
      {"real time", qxntReadRegistry, &kRealTime, g_pRealTimeExceptionList, u"C:\\BY-RT", u"C:\\BY-RT\\"},
      {"Scan Now", qxntRemoteReadSetting, &kScanNow, g_pRemoteExceptionList, u"C:\\BY-NOW", u"C:\\BY-NOW\\"},
      {"scheduled", qxntScheduleReadSetting, &kSchedule, g_pScheduleExceptionList, u"C:\\BY-SCHED",
       u"C:\\BY-SCHED\\"},
  };
  for (const auto& s : scans) InitExceptionList(s.list);
  // All three readers run before the first look-up, so a folder that lands in another scan's list
  // is caught whichever reader put it there.
  for (const auto& s : scans) {
    RegSetString(*s.key, u"ExcludedFolder", s.entry);
    s.read();
  }
  for (const auto& reader : scans) {
    for (const auto& scan : scans) {
      // Nine look-ups, of which three must match. Comparing addresses works because both loops
      // bind references to elements of the same array; copies would never be equal.
      EXPECT_EQ(IsExceptionFolder(scan.list, reader.folder), &reader == &scan)
          << reader.name << "'s folder in the " << scan.name << " list";
    }
  }
  // The real-time record is static storage: zero (no valid stamp) once de-initialised, and
  // initialised again on its next use.
  DeinitExceptionList(g_pRealTimeExceptionList);
  // The stamp has to be checked before the look-up, because the look-up initialises the list
  // again. The new list is empty, so the folder found earlier is no longer excluded.
  EXPECT_FALSE(CheckExceptionListCheckSum(g_pRealTimeExceptionList));
  EXPECT_FALSE(IsExceptionFolder(g_pRealTimeExceptionList, u"C:\\BY-RT\\"));
  EXPECT_TRUE(CheckExceptionListCheckSum(g_pRealTimeExceptionList));
  // Includes the real-time list once more, since the look-up above brought it back; the lists are
  // global and would otherwise carry their folders into later tests.
  for (const auto& s : scans) DeinitExceptionList(s.list);
}

}  // namespace
}  // namespace orvik::test
