// Tests of the cleanup-tool library: result codes from their causes, the signature and version
// checks of the executable, the INI defaults, option validation, collecting options, pattern
// type sets, the length protocol of string options, the pattern number, and the options
// section a run hands to the tool, byte for byte.
#include "cleanup/qsc_lib.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup/qsc_section.h"
#include "ptn_writer.h"
#include "qsc_fixture.h"

namespace orvik::test {
namespace {

using QscLibTest = QscTest;

// The fixture copies the files but does not initialise the library. The null handle used here
// would give QSC_E_INVALID_ARG in a running library, so these results also show that the
// initialisation check comes before the argument checks.
TEST_F(QscLibTest, EveryCallButVerifyNeedsTheLibrary) {
  Context c;
  // A handle that looks right is still refused before the library is there.
  DWORD v = 0, len = 0;
  char buf[8];
  EXPECT_EQ(QSCQuitLib(), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCInitContext(&c.h, 0), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCQuitContext(c.h), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCSetBoolOption(c.h, QSC_OPT_BACKUP_FILE, 1), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCSetIntOption(c.h, QSC_OPT_DEBUG_INFO_LEVEL, 1), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_DEBUG_INFO_LEVEL, &v), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_REPORT_DIR, "r"), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, buf, &len), QSC_E_NOT_INIT);
  EXPECT_EQ(QSCExecute(c.h, 1), QSC_E_NOT_INIT);
  // Verification by full path works without the library; an empty path means the library's own
  // executable, which exists only after QSCInitLib.
  EXPECT_EQ(QSCVerify((Folder() + "QSC.EXE").c_str()), QSC_OK);
  EXPECT_EQ(QSCVerify(""), QSC_E_EXE_MISSING);  // no library, so no executable of its own
  EXPECT_EQ(QSCVerify(nullptr), QSC_E_EXE_MISSING);
}

TEST_F(QscLibTest, InitLibArgumentsAndLifecycle) {
  const std::string longFolder = "C:\\" + std::string(258, 'x');  // 261 bytes
  EXPECT_EQ(QSCInitLib(nullptr, nullptr, 0), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCInitLib("", nullptr, 0), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCInitLib(longFolder.c_str(), nullptr, 0), QSC_E_INVALID_ARG);
  // A leading blank makes the name itself invalid, which is a different result from a well-formed
  // name whose file is missing.
  EXPECT_EQ(Init(" QSC.EXE"), QSC_E_INVALID_ARG);
  EXPECT_EQ(Init(std::string(261, 'q').c_str()), QSC_E_INVALID_ARG);
  // Folder + name must fit 260 bytes with the NUL: 259 characters are checked (and missing),
  // 260 are refused.
  EXPECT_EQ(Init(std::string(259 - Folder().size(), 'q').c_str()), QSC_E_BAD_EXECUTABLE);
  // Folder and name make 260 characters, and the NUL would be byte 261.
  EXPECT_EQ(Init(std::string(260 - Folder().size(), 'q').c_str()), QSC_E_INVALID_ARG);
  // The folder alone is 259 characters and would fit, but the backslash that completes it and the
  // executable's name push the path over the limit.
  EXPECT_EQ(QSCInitLib(("C:\\" + std::string(256, 'x')).c_str(), nullptr, 0), QSC_E_INVALID_ARG);
  // QSCInitLib reports QSC_E_BAD_EXECUTABLE for a missing file as well as for a bad one; QSCVerify
  // is the call that tells the causes apart.
  EXPECT_EQ(Init("MISSING.EXE"), QSC_E_BAD_EXECUTABLE);
  EXPECT_EQ(QSCVerify((Folder() + "MISSING.EXE").c_str()), QSC_E_EXE_MISSING);
  // A failed initialisation leaves the library uninitialised.
  EXPECT_EQ(QSCQuitLib(), QSC_E_NOT_INIT);

  // The folder without its backslash is completed.
  std::string bare = Folder();
  bare.pop_back();
  ASSERT_EQ(QSCInitLib(bare.c_str(), nullptr, 0), QSC_OK);
  // A second initialisation is refused, not counted, so the single QSCQuitLib below ends the
  // library and the next one finds nothing to end.
  EXPECT_EQ(Init(), QSC_E_ALREADY_INIT);
  EXPECT_EQ(QSCVerify(""), QSC_OK);  // the library's own executable
  EXPECT_EQ(QSCQuitLib(), QSC_OK);
  EXPECT_EQ(QSCQuitLib(), QSC_E_NOT_INIT);
  // The library can be started again after a quit. TearDown ends this last session.
  ASSERT_EQ(Init(), QSC_OK);
}

// Each damaged or foreign executable refused with its code, by QSCVerify and by QSCInitLib.
TEST_F(QscLibTest, ExecutablesRefused) {
  const std::vector<uint8_t> good = ReadBytes(HostFile("QSC.EXE"));
  ASSERT_GT(good.size(), 1000u);
  // The signed file is the body, then the signature, then the signature's length in the last four
  // bytes, low byte first.
  const uint32_t s = U32(good.data() + good.size() - 4);
  ASSERT_EQ(s, 65u);  // a 520-bit key signs 65 bytes

  auto write = [&](const std::string& name, std::vector<uint8_t> bytes) { WriteBytes(HostFile(name), bytes); };
  auto withLength = [&](uint32_t n) {
    // Only the length field changes; body and signature stay those of the good file.
    std::vector<uint8_t> b = good;
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = uint8_t(n >> (8 * i));
    return b;
  };
  std::vector<uint8_t> tampered = good;
  // The middle byte is certain to be in the body: the trailer takes 65 + 4 = 69 bytes of a file
  // larger than 1000.
  tampered[tampered.size() / 2] ^= 0x01;  // one bit of the body
  write("TAMPERED.EXE", tampered);
  std::vector<uint8_t> badSig = good;
  // Steps back over the 4 length bytes and then 10 bytes into the signature.
  badSig[badSig.size() - 4 - 10] ^= 0x80;  // one bit of the signature
  write("BADSIG.EXE", badSig);
  // Removes the length field and 26 signature bytes, so what now stands in the last four bytes is
  // part of the signature and not a length.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 30);
  write("TRUNC.EXE", truncated);
  write("UNSIGNED.EXE", UnsignedBody());
  write("LEN0.EXE", withLength(0));
  write("LEN129.EXE", withLength(129));
  // Counted back from the length field, 64 bytes leave the first signature byte on the side of the
  // body.
  write("LEN64.EXE", withLength(64));  // the length does not match the signature
  // The length field reads 0x41 = 65, but nothing stands in front of it.
  write("TINY.EXE", {0x41, 0x00, 0x00, 0x00});
  // Two bytes cannot even hold the length field.
  write("SHORT.EXE", {1, 2});
  // s >= size - 4: a "signature" that leaves no body.
  std::vector<uint8_t> noBody(74, 0xAB);
  noBody[70] = 66, noBody[71] = 0, noBody[72] = 0, noBody[73] = 0;
  write("NOBODY.EXE", noBody);
  // Signed with another key of the same size.
  const std::string otherKey = HostFile("other.pem");
  std::string err;
  ASSERT_EQ(Shell(BuildOut() + "/orvik-sign keygen --key '" + otherKey + "' --public-source '" + HostFile("other.cpp") +
                  "'", &err), 0) << err;
  // The version is one that VersionCheck accepts, which leaves the key as the reason for the
  // refusal.
  MakeVariant("OTHERKEY.EXE", "3.5", otherKey);

  const struct {
    const char* name;
    DWORD verify;
  } cases[] = {
      {"TAMPERED.EXE", QSC_E_BAD_SIGNATURE}, {"BADSIG.EXE", QSC_E_BAD_SIGNATURE},
      {"TRUNC.EXE", QSC_E_BAD_SIGNATURE},    {"UNSIGNED.EXE", QSC_E_BAD_SIGNATURE},
      {"LEN0.EXE", QSC_E_BAD_SIGNATURE},     {"LEN129.EXE", QSC_E_BAD_SIGNATURE},
      {"LEN64.EXE", QSC_E_BAD_SIGNATURE},    {"TINY.EXE", QSC_E_BAD_SIGNATURE},
      {"SHORT.EXE", QSC_E_BAD_SIGNATURE},    {"NOBODY.EXE", QSC_E_BAD_SIGNATURE},
      {"OTHERKEY.EXE", QSC_E_BAD_SIGNATURE}, {"NOTHERE.EXE", QSC_E_EXE_MISSING},
  };
  // Both calls run for each file: QSCVerify gives the precise code, QSCInitLib its general one.
  // The failed Init leaves the library down, so the next case does not meet QSC_E_ALREADY_INIT.
  for (const auto& c : cases) {
    EXPECT_EQ(QSCVerify((Folder() + c.name).c_str()), c.verify) << c.name;
    EXPECT_EQ(Init(c.name), QSC_E_BAD_EXECUTABLE) << c.name;
  }
  // A folder is not an executable.
  EXPECT_EQ(QSCVerify(Folder().c_str()), QSC_E_EXE_MISSING);
}

// The version check compares "major.minor" with "3.5" as byte strings.
TEST_F(QscLibTest, VersionCheck) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {
      {"3.5", true},  {"3.9", true},   {"4.0", true},   {"3.5.7.1", true}, {"3.4", false},
      {"3.10", false}, {"10.0", false}, {"2.99", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version \"") + c.version + "\"");
    const std::string name = std::string("V") + (c.version[0] ? c.version : "none") + ".EXE";
    // MakeVariant signs after the resource is written, since a change to the body after signing
    // would break the signature.
    MakeVariant(name, c.version, SignKey());
    EXPECT_EQ(QSCVerify((Folder() + name).c_str()), QSC_OK);  // the signature is good
    EXPECT_EQ(Init(name.c_str()), c.accepted ? QSC_OK : QSC_E_BAD_EXECUTABLE);
    if (c.accepted) {
      Context ctx;
      ASSERT_EQ(QSCInitContext(&ctx.h, 0), QSC_OK);
      char text[32] = {};
      DWORD len = sizeof text;
      ASSERT_EQ(QSCGetStringOption(ctx.h, QSC_INFO_FILE_VERSION, text, &len), QSC_OK);
      const std::string v = c.version;
      EXPECT_EQ(std::string(text), v.substr(0, v.find('.', v.find('.') + 1)));
      // The length is both input and output. The call before left the size of its own text there,
      // so the buffer size has to be set again.
      len = sizeof text;
      ASSERT_EQ(QSCGetStringOption(ctx.h, QSC_INFO_SPECIAL_BUILD, text, &len), QSC_OK);
      EXPECT_EQ(std::string(text), "v" + v);
      // The context has to go before QSCQuitLib, which comes earlier than the end of this scope.
      // Clearing the handle keeps the destructor from releasing it a second time.
      QSCQuitContext(ctx.h);
      ctx.h = nullptr;
      EXPECT_EQ(QSCQuitLib(), QSC_OK);
    }
  }
}

// Uses the tool as the build made it, with its own version resource, where VersionCheck writes new
// ones.
TEST_F(QscLibTest, VersionTextsOfTheBuiltTool) {
  ASSERT_EQ(Init(), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  char text[32];
  DWORD len = sizeof text;
  ASSERT_EQ(QSCGetStringOption(c.h, QSC_INFO_FILE_VERSION, text, &len), QSC_OK);
  EXPECT_STREQ(text, "3.5");
  len = sizeof text;
  ASSERT_EQ(QSCGetStringOption(c.h, QSC_INFO_SPECIAL_BUILD, text, &len), QSC_OK);
  EXPECT_STREQ(text, "1001");
}

TEST_F(QscLibTest, IniDefaults) {
  // A flag is on with 1, while "true" and "yes" read as 0. A debug level outside 0-5, or one that
  // is not a number, falls back to 0 and is not clamped: 7 gives 0, not 5. With both message box
  // keys set, the value of NoneMsgbox is still 1.
  const struct {
    const char* ini;
    DWORD id;
    DWORD expected;
  } dwords[] = {
      {"[options]\r\nBackupFile=1\r\n", QSC_OPT_BACKUP_FILE, 1},
      {"[options]\r\nBackupFile=true\r\n", QSC_OPT_BACKUP_FILE, 0},
      {"[options]\r\nBackupFile=yes\r\n", QSC_OPT_BACKUP_FILE, 0},
      {"[advanced]\r\nBackupFile=1\r\n", QSC_OPT_BACKUP_FILE, 0},  // another section's key
      {"[options]\r\nVirusMsgbox=1\r\nNoneMsgbox=1\r\n", QSC_OPT_NONE_MSGBOX, 1},
      {"[advanced]\r\nDisableConsoleOutput=1\r\n", QSC_OPT_DISABLE_CONSOLE_OUTPUT, 1},
      {"[advanced]\r\nDisableReportOutput=1\r\n", QSC_OPT_DISABLE_REPORT_OUTPUT, 1},
      {"[advanced]\r\nDisableDebugOutput=1\r\n", QSC_OPT_DISABLE_DEBUG_OUTPUT, 1},
      {"[advanced]\r\nDebugInfoLevel=3\r\n", QSC_OPT_DEBUG_INFO_LEVEL, 3},
      {"[advanced]\r\nDebugInfoLevel=5\r\n", QSC_OPT_DEBUG_INFO_LEVEL, 5},
      {"[advanced]\r\nDebugInfoLevel=7\r\n", QSC_OPT_DEBUG_INFO_LEVEL, 0},
      {"[advanced]\r\nDebugInfoLevel=-1\r\n", QSC_OPT_DEBUG_INFO_LEVEL, 0},
      {"[advanced]\r\nDebugInfoLevel=x\r\n", QSC_OPT_DEBUG_INFO_LEVEL, 0},
      {"", QSC_OPT_EXECUTE_MODE, QSC_MODE_CLEAN},
  };
  for (const auto& c : dwords) {
    SCOPED_TRACE(c.ini);
    // The temporary stream closes at the end of the statement, so the text is on disk before Init.
    // Truncating removes the keys of the previous case.
    std::ofstream(HostFile("QSC.INI"), std::ios::trunc) << c.ini;
    ASSERT_EQ(Init(), QSC_OK);
    {
      // The inner scope releases the context before QSCQuitLib below.
      Context ctx;
      ASSERT_EQ(QSCInitContext(&ctx.h, 0), QSC_OK);
      // The start value matches none of the expected numbers, so a call that returns QSC_OK
      // without writing the result fails the comparison.
      DWORD v = 0xFFFF;
      ASSERT_EQ(QSCGetIntOption(ctx.h, c.id, &v), QSC_OK);
      EXPECT_EQ(v, c.expected);
    }
    ASSERT_EQ(QSCQuitLib(), QSC_OK);
  }

  // A relative PatternDir is resolved against the program folder, and dot segments are folded:
  // C:\Patterns\.\x\.. becomes C:\Patterns. The other folders come back as written. The expected
  // text is a std::string because Folder() returns a temporary that a plain pointer would outlive.
  const struct {
    const char* ini;
    DWORD id;
    std::string expected;
  } strings[] = {
      {"", QSC_OPT_REPORT_DIR, "report"},
      {"", QSC_OPT_BACKUP_DIR, "backup"},
      {"", QSC_OPT_DEBUG_LOG_DIR, "debug"},
      {"", QSC_OPT_PATTERN_NAME, "qsc.ptn"},
      {"", QSC_OPT_PATTERN_DIR, Folder()},
      {"[advanced]\r\nReportDir=C:\\Reports\r\n", QSC_OPT_REPORT_DIR, "C:\\Reports"},
      {"[options]\r\nBackupDir=bk\r\nDebugLogDir=dbg\r\n", QSC_OPT_DEBUG_LOG_DIR, "dbg"},
      {"[advanced]\r\nPatternName=other.ptn\r\n", QSC_OPT_PATTERN_NAME, "other.ptn"},
      {"[options]\r\nPatternDir=C:\\Patterns\\.\\x\\..\r\n", QSC_OPT_PATTERN_DIR, "C:\\Patterns"},
      {"[options]\r\nPatternDir=ptn\r\n", QSC_OPT_PATTERN_DIR, Folder() + "ptn"},
      {"[advanced]\r\nExtraOutputs=a.txt\r\n", QSC_OPT_EXTRA_OUTPUTS, "a.txt"},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.ini);
    std::ofstream(HostFile("QSC.INI"), std::ios::trunc) << c.ini;
    ASSERT_EQ(Init(), QSC_OK);
    {
      Context ctx;
      ASSERT_EQ(QSCInitContext(&ctx.h, 0), QSC_OK);
      char text[300] = {};
      DWORD len = sizeof text;
      ASSERT_EQ(QSCGetStringOption(ctx.h, c.id, text, &len), QSC_OK);
      EXPECT_EQ(std::string(text), c.expected);
    }
    ASSERT_EQ(QSCQuitLib(), QSC_OK);
  }
}

TEST_F(QscLibTest, OptionValidation) {
  ASSERT_EQ(Init(), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  EXPECT_EQ(QSCInitContext(nullptr, 0), QSC_E_INVALID_ARG);

  // Execute modes and pattern types are accepted from a fixed set of values, not from a range:
  // 0x20003 passes while 0x10003 does not. The identifier's kind is checked too, so a boolean or
  // string option is refused by the integer setter.
  const struct {
    DWORD id, value, expected;
  } ints[] = {
      {QSC_OPT_DEBUG_INFO_LEVEL, 0, QSC_OK},
      {QSC_OPT_DEBUG_INFO_LEVEL, 5, QSC_OK},
      {QSC_OPT_DEBUG_INFO_LEVEL, 6, QSC_E_INVALID_ARG},
      {QSC_OPT_DEBUG_INFO_LEVEL, 0xFFFFFFFF, QSC_E_INVALID_ARG},
      {QSC_OPT_PATTERN_NUMBER, 1, QSC_E_INVALID_ARG},  // read-only
      {QSC_OPT_EXECUTE_MODE, 0x10001, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x10002, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x10011, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x10012, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x20001, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x20003, QSC_OK},
      {QSC_OPT_EXECUTE_MODE, 0x10003, QSC_E_INVALID_ARG},
      {QSC_OPT_EXECUTE_MODE, 0x20004, QSC_E_INVALID_ARG},
      {QSC_OPT_EXECUTE_MODE, 0, QSC_E_INVALID_ARG},
      {QSC_OPT_ENABLE_PATTERN_TYPE, 0x1ABDD51A, QSC_OK},
      {QSC_OPT_ENABLE_PATTERN_TYPE, 0x1ABDE31A, QSC_OK},
      {QSC_OPT_ENABLE_PATTERN_TYPE, 0x1ABDE51A, QSC_OK},
      {QSC_OPT_ENABLE_PATTERN_TYPE, 0x1ABDE41A, QSC_E_INVALID_ARG},
      {QSC_OPT_DISABLE_PATTERN_TYPE, 0x1ABDE31A, QSC_OK},
      {QSC_OPT_DISABLE_PATTERN_TYPE, 0, QSC_E_INVALID_ARG},
      {0x2000006, 0, QSC_E_INVALID_ARG},
      {QSC_OPT_BACKUP_FILE, 1, QSC_E_INVALID_ARG},  // a boolean, not an integer
      {QSC_OPT_REPORT_DIR, 1, QSC_E_INVALID_ARG},
  };
  for (const auto& t : ints)
    EXPECT_EQ(QSCSetIntOption(c.h, t.id, t.value), t.expected) << std::hex << t.id << " = " << t.value;

  const struct {
    DWORD id;
    DWORD expected;
  } bools[] = {
      {QSC_OPT_BACKUP_FILE, QSC_OK},           {QSC_OPT_FULL_SCAN, QSC_OK},
      {QSC_OPT_DISABLE_DEBUG_OUTPUT, QSC_OK},  {0x1000006, QSC_E_INVALID_ARG},
      {QSC_OPT_DEBUG_INFO_LEVEL, QSC_E_INVALID_ARG}, {QSC_OPT_PATTERN_NAME, QSC_E_INVALID_ARG},
  };
  // Passes 7 as the flag, to be read back below as a normalised 1.
  for (const auto& t : bools) EXPECT_EQ(QSCSetBoolOption(c.h, t.id, 7), t.expected) << std::hex << t.id;
  DWORD v = 0;
  ASSERT_EQ(QSCGetIntOption(c.h, QSC_OPT_FULL_SCAN, &v), QSC_OK);
  EXPECT_EQ(v, 1u);  // any non-zero flag is stored as 1
  // The integer getter refuses a string option, just as the integer setter does.
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_REPORT_DIR, &v), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_DISABLE_PATTERN_TYPE + 1, &v), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_DEBUG_INFO_LEVEL, nullptr), QSC_E_INVALID_ARG);

  // 259 characters and the NUL fill 260 bytes exactly. Both strings have to outlive the table
  // below, which keeps pointers into them.
  const std::string max(259, 'p'), over(260, 'p');
  // Three outcomes are told apart: single-valued texts are bounded, collecting texts are not, and
  // two identifiers answer QSC_E_NOT_SUPPORTED where unknown or read-only ones answer
  // QSC_E_INVALID_ARG.
  const struct {
    DWORD id;
    const char* text;
    DWORD expected;
  } strings[] = {
      {QSC_OPT_PATTERN_DIR, max.c_str(), QSC_OK},
      {QSC_OPT_PATTERN_DIR, over.c_str(), QSC_E_INVALID_ARG},
      {QSC_OPT_BACKUP_DIR, over.c_str(), QSC_E_INVALID_ARG},
      {QSC_OPT_DEBUG_LOG_DIR, over.c_str(), QSC_E_INVALID_ARG},
      {QSC_OPT_REPORT_DIR, over.c_str(), QSC_E_INVALID_ARG},
      {QSC_OPT_PATTERN_NAME, over.c_str(), QSC_E_INVALID_ARG},
      {QSC_OPT_EXTRA_OUTPUTS, over.c_str(), QSC_OK},  // collecting texts are not bounded
      {QSC_OPT_SPYWARE_EXCLUSIONS, over.c_str(), QSC_OK},
      {QSC_OPT_COLLECT_9, "x", QSC_OK},
      {QSC_OPT_COLLECT_14, "x", QSC_OK},
      {QSC_INFO_PATTERN_NUMBER, "1", QSC_E_INVALID_ARG},
      {QSC_INFO_FILE_VERSION, "1", QSC_E_INVALID_ARG},
      {QSC_INFO_SPECIAL_BUILD, "1", QSC_E_INVALID_ARG},
      {QSC_OPT_REFUSED_10, "1", QSC_E_NOT_SUPPORTED},
      {QSC_OPT_REFUSED_11, "1", QSC_E_NOT_SUPPORTED},
      {QSC_OPT_REPORT_DIR, nullptr, QSC_E_INVALID_ARG},
      {0, "1", QSC_E_INVALID_ARG},
      {15, "1", QSC_E_INVALID_ARG},
      {QSC_OPT_BACKUP_FILE, "1", QSC_E_INVALID_ARG},
  };
  for (const auto& t : strings) EXPECT_EQ(QSCSetStringOption(c.h, t.id, t.text), t.expected) << t.id;

  // Invalid handles: null, foreign, released.
  QSCContextHandle* foreign = reinterpret_cast<QSCContextHandle*>(&v);
  EXPECT_EQ(QSCSetIntOption(nullptr, QSC_OPT_DEBUG_INFO_LEVEL, 1), QSC_E_INVALID_ARG);
  // This pointer leads to a local DWORD and never came from QSCInitContext, so the library has to
  // recognise its own handles before using one.
  EXPECT_EQ(QSCSetIntOption(foreign, QSC_OPT_DEBUG_INFO_LEVEL, 1), QSC_E_INVALID_ARG);
  // A bare handle is used because Context would release it once more at the end of the scope.
  // QSCQuitContext cannot clear the caller's copy, so the old value stays in gone and has to be
  // refused by each call.
  HQSCCONTEXT gone = nullptr;
  ASSERT_EQ(QSCInitContext(&gone, 0), QSC_OK);
  EXPECT_EQ(QSCQuitContext(gone), QSC_OK);
  EXPECT_EQ(QSCQuitContext(gone), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCSetBoolOption(gone, QSC_OPT_BACKUP_FILE, 1), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCSetStringOption(gone, QSC_OPT_REPORT_DIR, "r"), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCGetIntOption(gone, QSC_OPT_DEBUG_INFO_LEVEL, &v), QSC_E_INVALID_ARG);
  DWORD len = 0;
  // A null buffer with length 0 is a valid size query, which leaves the released handle as the
  // reason for the refusal.
  EXPECT_EQ(QSCGetStringOption(gone, QSC_OPT_REPORT_DIR, nullptr, &len), QSC_E_INVALID_ARG);
  EXPECT_EQ(QSCExecute(gone, 1), QSC_E_INVALID_ARG);
  // The other tests pass 0 or 1 as the second argument; 2 is refused on a valid context.
  EXPECT_EQ(QSCExecute(c.h, 2), QSC_E_INVALID_ARG);
}

TEST_F(QscLibTest, CollectingAndReplacingStrings) {
  ASSERT_EQ(Init(), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  // Reads an option back with a fresh buffer and length each time, so no result depends on an
  // earlier call.
  auto get = [&](DWORD id) {
    char text[600] = {};
    DWORD len = sizeof text;
    EXPECT_EQ(QSCGetStringOption(c.h, id, text, &len), QSC_OK);
    return std::string(text);
  };
  // Collecting options join their values with a line feed in the order of the calls, with none
  // before the first or after the last.
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_SPYWARE_EXCLUSIONS, "a"), QSC_OK);
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_SPYWARE_EXCLUSIONS, "b"), QSC_OK);
  EXPECT_EQ(get(QSC_OPT_SPYWARE_EXCLUSIONS), "a\nb");
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_SPYWARE_EXCLUSIONS, "c"), QSC_OK);
  EXPECT_EQ(get(QSC_OPT_SPYWARE_EXCLUSIONS), "a\nb\nc");
  // A collecting option that is empty takes the next value without a line feed.
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_COLLECT_9, ""), QSC_OK);
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_COLLECT_9, "x"), QSC_OK);
  EXPECT_EQ(get(QSC_OPT_COLLECT_9), "x");
  // The pattern name is single-valued, so the later call replaces the earlier one; the report
  // folder below behaves the same way.
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, "one.ptn"), QSC_OK);
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, "qxadce.ptn"), QSC_OK);
  EXPECT_EQ(get(QSC_OPT_PATTERN_NAME), "qxadce.ptn");
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_REPORT_DIR, "r1"), QSC_OK);
  EXPECT_EQ(QSCSetStringOption(c.h, QSC_OPT_REPORT_DIR, "r2"), QSC_OK);
  EXPECT_EQ(get(QSC_OPT_REPORT_DIR), "r2");
  // A string id that is not in the list has no value to read.
  char text[8];
  DWORD len = sizeof text;
  // This option was never set in the context. That is an error and not an empty text, unlike an
  // option that was set to "".
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_COLLECT_14, text, &len), QSC_E_INVALID_ARG);
}

TEST_F(QscLibTest, StringLengthProtocol) {
  ASSERT_EQ(Init(), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_REPORT_DIR, "reports"), QSC_OK);
  char buf[16];
  // The filler shows later which bytes the library has written.
  std::memset(buf, 'Z', sizeof buf);
  DWORD len = 0;
  // A null buffer with length 0 asks for the size, and the answer includes the NUL: "reports" has
  // 7 characters, so 8.
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, nullptr, &len), QSC_OK);
  EXPECT_EQ(len, 8u);
  len = 1;
  // A buffer that is too small still gets the needed size in len, so the caller can allocate and
  // try again.
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, buf, &len), QSC_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(buf[0], 'Z');  // nothing copied
  // Seven bytes would hold the characters but not the NUL. The text is refused, not cut.
  len = 7;
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, buf, &len), QSC_E_BUFFER_TOO_SMALL);
  len = 8;
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, buf, &len), QSC_OK);
  EXPECT_STREQ(buf, "reports");
  // Exactly 8 bytes were written; the one after the NUL keeps its filler.
  EXPECT_EQ(buf[8], 'Z');
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, buf, nullptr), QSC_E_INVALID_ARG);
  len = 4;
  // A null buffer is accepted with length 0 only; a length of 4 claims space that is not there.
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_REPORT_DIR, nullptr, &len), QSC_E_INVALID_ARG);
  // The information texts follow the same protocol.
  len = 0;
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_INFO_FILE_VERSION, nullptr, &len), QSC_OK);
  EXPECT_EQ(len, 4u);  // "3.5"
  len = 0;
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_INFO_PATTERN_NUMBER, nullptr, &len), QSC_OK);
  EXPECT_EQ(len, 4u);  // "105"
  len = 0;
  EXPECT_EQ(QSCGetStringOption(c.h, QSC_OPT_COLLECT_14, nullptr, &len), QSC_E_INVALID_ARG);  // not in the list
}

// A pattern file of sections: (tag, entry size, entry count, number) and the table bytes.
std::vector<uint8_t> PatternOf(const std::vector<std::tuple<uint32_t, uint16_t, uint16_t, uint16_t>>& sections) {
  std::vector<uint8_t> out;
  for (const auto& [tag, size, count, number] : sections) {
    // Header layout, low byte first: tag at 0-3, entry size at 4-5, four zero bytes, number at
    // 10-11, entry count at 12-13.
    const uint8_t h[14] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24),
                           uint8_t(size), uint8_t(size >> 8), 0, 0, 0, 0, uint8_t(number), uint8_t(number >> 8),
                           uint8_t(count), uint8_t(count >> 8)};
    out.insert(out.end(), h, h + 14);
    // The product is taken as size_t because two 16-bit values multiplied as int can overflow. A
    // size or count of 0 leaves a bare header.
    out.insert(out.end(), size_t(size) * count, 0x5A);
  }
  return out;
}

TEST_F(QscLibTest, PatternNumber) {
  WriteBytes(HostFile("first.ptn"), PatternOf({{0x1ABDE21A, 3, 2, 321}}));
  // The reader has to step over two tables to reach the tag: headers stand at 0, at 14 + 4 = 18
  // and at 18 + 14 + 6 = 38. 65535 is the largest number the 16-bit field holds.
  WriteBytes(HostFile("third.ptn"), PatternOf({{0x1ABDD11A, 4, 1, 9}, {0x1ABDE01A, 2, 3, 9}, {0x1ABDE21A, 0, 0, 65535}}));
  WriteBytes(HostFile("notag.ptn"), PatternOf({{0x1ABDD11A, 4, 1, 9}, {0x1ABDE01A, 2, 3, 9}}));
  // The second header's table claims more than the file holds.
  std::vector<uint8_t> past = PatternOf({{0x1ABDD11A, 4, 1, 9}, {0x1ABDE01A, 0, 0, 9}});
  // The second header starts at 14 + 4 = 18. Its size and count become 0x7FFF each, so the next
  // header would be over a billion bytes further on.
  past[18 + 4] = 0xFF, past[18 + 5] = 0x7F, past[18 + 12] = 0xFF, past[18 + 13] = 0x7F;  // 0x7FFF x 0x7FFF
  WriteBytes(HostFile("past.ptn"), past);
  std::vector<uint8_t> cut = PatternOf({{0x1ABDD11A, 4, 1, 9}, {0x1ABDE21A, 0, 0, 7}});
  // Leaves 11 of the header's 14 bytes: the tag is still there, but the number has lost its high
  // byte.
  cut.resize(cut.size() - 3);  // the tagged header is cut short
  WriteBytes(HostFile("cut.ptn"), cut);
  // These are the first three bytes of the tag, one short of a complete match.
  WriteBytes(HostFile("short.ptn"), {0x1A, 0xE2, 0xBD});
  WriteBytes(HostFile("empty.ptn"), {});
  std::filesystem::create_directories(HostFile("sub"));
  WriteBytes(HostFile("sub/in.ptn"), PatternOf({{0x1ABDE21A, 1, 1, 42}}));

  ASSERT_EQ(Init(), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  // A missing file has its own code. A file that exists without a readable number gives
  // QSC_E_FAIL, and so does the folder "sub".
  const struct {
    const char* name;
    DWORD code;
    DWORD number;
  } cases[] = {
      {"qsc.ptn", QSC_OK, 105},          {"qxadce.ptn", QSC_OK, 101},       {"first.ptn", QSC_OK, 321},
      {"third.ptn", QSC_OK, 65535},      {"notag.ptn", QSC_E_FAIL, 0},      {"past.ptn", QSC_E_FAIL, 0},
      {"cut.ptn", QSC_E_FAIL, 0},        {"short.ptn", QSC_E_FAIL, 0},      {"empty.ptn", QSC_E_FAIL, 0},
      {"missing.ptn", QSC_E_PTN_NOT_FOUND, 0}, {"sub", QSC_E_FAIL, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Only the name changes between cases, so the number has to be read from the newly named file
    // at each query.
    ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, t.name), QSC_OK);
    DWORD v = 0xFFFF;
    EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_PATTERN_NUMBER, &v), t.code);
    char text[16] = {};
    DWORD len = sizeof text;
    // The text form of the number is a separate identifier and has to report the same code as the
    // integer form.
    EXPECT_EQ(QSCGetStringOption(c.h, QSC_INFO_PATTERN_NUMBER, text, &len), t.code);
    if (t.code == QSC_OK) {
      EXPECT_EQ(v, t.number);
      EXPECT_EQ(std::string(text), std::to_string(t.number));
    }
  }
  // A pattern held open by another without read sharing (an update replacing it) is locked.
  HANDLE held = CreateFileW((ProgramFolder() + u"qsc.ptn").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, "qsc.ptn"), QSC_OK);
  DWORD locked = 0;
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_PATTERN_NUMBER, &locked), QSC_E_PTN_LOCKED);
  // Once the handle is closed the same query succeeds, so the lock result is not remembered.
  CloseHandle(held);
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_PATTERN_NUMBER, &locked), QSC_OK);
  // The pattern folder (option 1) is library-wide: another context reads from it too.
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_DIR, (Folder() + "sub").c_str()), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, "in.ptn"), QSC_OK);
  // This context sets nothing itself, yet it finds sub\in.ptn and its number 42: the pattern name
  // is shared across the library like the folder.
  Context other;
  ASSERT_EQ(QSCInitContext(&other.h, 0), QSC_OK);
  DWORD v = 0;
  EXPECT_EQ(QSCGetIntOption(other.h, QSC_OPT_PATTERN_NUMBER, &v), QSC_OK);
  EXPECT_EQ(v, 42u);
  // A missing folder, and a folder and name of 261 bytes or more together.
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_DIR, "C:\\no such folder"), QSC_OK);
  // A missing folder gives the general failure, not the QSC_E_PTN_NOT_FOUND of a missing file in
  // an existing folder.
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_PATTERN_NUMBER, &v), QSC_E_FAIL);
  // The folder has 3 + 240 = 243 characters; with a backslash and the 17-character name below the
  // path reaches 261.
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_DIR, ("C:\\" + std::string(240, 'd')).c_str()), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_PATTERN_NAME, std::string(17, 'n').c_str()), QSC_OK);
  EXPECT_EQ(QSCGetIntOption(c.h, QSC_OPT_PATTERN_NUMBER, &v), QSC_E_FAIL);
}

TEST_F(QscLibTest, ChecksumIsTheUninvertedCrcFromZero) {
  EXPECT_EQ(QSCChecksum("abc", 3), 0xCA6598D0u);
  // With a start value of 0 and no final inversion, empty input leaves the checksum at 0.
  EXPECT_EQ(QSCChecksum("", 0), 0u);
  std::vector<uint8_t> data(5000);
  // Because 7 is odd, the bytes run through all 256 values before they repeat.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  EXPECT_EQ(QSCChecksum(data.data(), data.size()), ReferenceCrc(data.data(), data.size()));
}

// The section of a fresh context (no INI file) as the tool receives it, byte for byte, with the
// command line of the run and the tool's exit code handed back.
TEST_F(QscLibTest, SectionBytesOfTheDefaultOptionList) {
  ASSERT_EQ(Init("QSCDUMP.EXE"), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  // The run's result is the tool's own exit code, 1234 here because no exitcode.txt was written.
  EXPECT_EQ(QSCExecute(c.h, 1), 1234u);

  // The 12-byte header holds its own size, then the data size and the checksum. The last two stay
  // 0 until the records are complete.
  std::vector<uint8_t> expected = {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) expected.push_back(uint8_t(v >> (8 * i)));
  };
  auto text = [&](uint32_t id, const std::string& s) {
    put(id);
    // The length of a text record counts the NUL, so "report" is stored with length 7.
    put(uint32_t(s.size() + 1));
    expected.insert(expected.end(), s.begin(), s.end());
    expected.push_back(0);
  };
  auto dword = [&](uint32_t id, uint32_t v) {
    put(id);
    put(4);
    put(v);
  };
  // Records follow the order of the context's option list, not that of their identifiers, so the
  // sequence of these calls is part of what is tested.
  text(4, "report");
  text(2, "backup");
  text(3, "debug");
  text(1, Folder());
  text(6, "qsc.ptn");
  dword(0x1000004, 0);
  dword(0x1000005, 0);
  dword(0x1000007, 0);
  dword(0x2000001, 0);
  dword(0x1000001, 0);
  dword(0x1000002, 0);
  dword(0x1000003, 0);
  dword(0x2000003, 0x10001);
  // Identifier 0 ends the list. It carries a 4-byte value like the integer records, and
  // ParseSection expects nothing after it.
  dword(0, 0);
  // The header is not counted in the data size, and the checksum below covers the same range, so
  // both have to wait for the last record.
  const uint32_t dataSize = uint32_t(expected.size() - 12);
  for (int i = 0; i < 4; ++i) expected[4 + i] = uint8_t(dataSize >> (8 * i));
  const uint32_t crc = ReferenceCrc(expected.data() + 12, dataSize);
  for (int i = 0; i < 4; ++i) expected[8 + i] = uint8_t(crc >> (8 * i));
  EXPECT_EQ(ReadBytes(HostFile("section.bin")), expected);
  // The booleans and integers alone: 12 bytes each, terminator included.
  const size_t strings = 5 * 8 + 7 + 7 + 6 + (Folder().size() + 1) + 8;
  // Taking away five 8-byte record heads and the five texts with their NULs leaves 9 x 12 = 108
  // bytes.
  EXPECT_EQ(dataSize - strings, 12u * (8 + 1));  // eight options and the terminator

  // The command line: the quoted path, the section handle and this process.
  const std::string line = ReadText(HostFile("cmdline.txt"));
  const std::string head = "\"" + Folder() + "QSCDUMP.EXE\" /SMH=";
  // This assertion and the one on pi stop the test early because the cuts below rely on both
  // positions.
  ASSERT_EQ(line.substr(0, head.size()), head) << line;
  const size_t pi = line.find(" /PI=");
  ASSERT_NE(pi, std::string::npos) << line;
  const std::string handle = line.substr(head.size(), pi - head.size());
  EXPECT_FALSE(handle.empty());
  EXPECT_EQ(handle.find_first_not_of("0123456789"), std::string::npos) << line;
  // The 5 skipped characters are " /PI=". What follows has to be the process id alone, with
  // nothing after it.
  EXPECT_EQ(line.substr(pi + 5), std::to_string(GetCurrentProcessId()));
}

TEST_F(QscLibTest, SectionFollowsTheOptionList) {
  // The keys from the INI show up in the list as well: ExtraOutputs becomes the first record and
  // DebugInfoLevel changes the value of record 0x2000001.
  std::ofstream(HostFile("QSC.INI")) << "[advanced]\r\nExtraOutputs=x.txt\r\nDebugInfoLevel=2\r\n";
  ASSERT_EQ(Init("QSCDUMP.EXE"), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  // A pattern type moves from the disabled to the enabled set; appends keep duplicates.
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_DISABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE), QSC_OK);
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_DISABLE_PATTERN_TYPE, QSC_PTYPE_1ABDE31A), QSC_OK);
  // Enabling removes one matching disabled entry and appends an enabled one at the end. The next
  // call finds no disabled entry and appends a second enabled one.
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE), QSC_OK);
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE), QSC_OK);
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_DISABLE_PATTERN_TYPE, QSC_PTYPE_1ABDE31A), QSC_OK);
  // Two disabled entries exist for this type by now. The earlier one is removed, so the later one
  // stays ahead of the new enabled entry.
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_1ABDE31A), QSC_OK);
  ASSERT_EQ(QSCSetIntOption(c.h, QSC_OPT_EXECUTE_MODE, QSC_MODE_LIST_SPYWARE), QSC_OK);  // keeps its place
  // Full scan is not in the default list, so setting it to FALSE still adds a record, with value
  // 0.
  ASSERT_EQ(QSCSetBoolOption(c.h, QSC_OPT_FULL_SCAN, FALSE), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_SPYWARE_EXCLUSIONS, "a"), QSC_OK);
  ASSERT_EQ(QSCSetStringOption(c.h, QSC_OPT_SPYWARE_EXCLUSIONS, "b"), QSC_OK);
  std::ofstream(HostFile("exitcode.txt")) << "-91";
  // The exit code comes back as an unsigned DWORD, so -91 is seen as 0xFFFFFFA5.
  EXPECT_EQ(QSCExecute(c.h, 0), DWORD(-91));

  // Numbers are turned into text so that both kinds of record fit one list, and a mismatch prints
  // the complete sequence.
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& r : DumpedRecords())
    got.push_back({r.id, IsDwordId(r.id) ? std::to_string(r.Dword()) : r.Text()});
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {5, "x.txt"}, {4, "report"}, {2, "backup"}, {3, "debug"}, {1, Folder()}, {6, "qsc.ptn"},
      {0x1000004, "0"}, {0x1000005, "0"}, {0x1000007, "0"}, {0x2000001, "2"},
      {0x1000001, "0"}, {0x1000002, "0"}, {0x1000003, "0"}, {0x2000003, std::to_string(0x20001)},
      // Enabling the spyware type took it out of the disabled set, enabling it again appended
      // it again; 0x1ABDE31A, disabled twice, lost its first disabled entry when it was enabled.
      {0x2000004, std::to_string(0x1ABDE51A)}, {0x2000004, std::to_string(0x1ABDE51A)},
      {0x2000005, std::to_string(0x1ABDE31A)}, {0x2000004, std::to_string(0x1ABDE31A)},
      {0x1000008, "0"}, {13, "a\nb"}, {0, "0"},
  };
  EXPECT_EQ(got, want);
  // Options persist across runs: a second run sends the same list.
  std::ofstream(HostFile("exitcode.txt"), std::ios::trunc) << "0";
  EXPECT_EQ(QSCExecute(c.h, 1), 0u);
  // The dump is read again after the second run. Its records match although the second argument of
  // QSCExecute changed from 0 to 1.
  std::vector<std::pair<uint32_t, std::string>> again;
  for (const auto& r : DumpedRecords()) again.push_back({r.id, IsDwordId(r.id) ? std::to_string(r.Dword()) : r.Text()});
  EXPECT_EQ(again, want);
}

// The signing key is made once and kept private; its public half is what the library holds.
TEST_F(QscLibTest, SigningKeyMadeOnceAndKeptPrivate) {
  const std::string key = HostFile("k.pem"), src1 = HostFile("k1.cpp"), src2 = HostFile("k2.cpp");
  std::string err;
  const std::string sign = BuildOut() + "/orvik-sign";
  ASSERT_EQ(Shell(sign + " keygen --key '" + key + "' --public-source '" + src1 + "'", &err), 0) << err;
  const std::vector<uint8_t> pem = ReadBytes(key);
  // The second run names the same key but another source file. The source is written from the
  // existing key, which is why both files agree.
  ASSERT_EQ(Shell(sign + " keygen --key '" + key + "' --public-source '" + src2 + "'", &err), 0) << err;
  EXPECT_EQ(ReadBytes(key), pem);  // kept, not made again
  EXPECT_EQ(ReadText(src1), ReadText(src2));
  // Masking with perms::all keeps the nine permission bits; what remains has to be read and write
  // for the owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The build tree's key gives the library's built-in key.
  ASSERT_EQ(Shell(sign + " keygen --key '" + SignKey() + "' --public-source '" + src1 + "'", &err), 0) << err;
  // This key file already exists, so keygen leaves it alone and writes out its public half for
  // comparison with the generated source.
  EXPECT_EQ(ReadText(src1), ReadText(BuildOut() + "/../generated/qsc_public_key.cpp"));
  // Nothing is signed with a key that is not there or not of the format's size.
  WriteBytes(HostFile("x.bin"), {1, 2, 3});
  EXPECT_EQ(Shell(sign + " sign --key '" + HostFile("none.pem") + "' '" + HostFile("x.bin") + "'", &err), 1);
  EXPECT_NE(err.find("cannot open the key"), std::string::npos) << err;
  {
    // The cast matters: the key size goes through a variadic call that reads a size_t, and a plain
    // int could be passed differently.
    EVP_PKEY* big = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    ASSERT_NE(big, nullptr);
    FILE* f = std::fopen(HostFile("big.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(PEM_write_PrivateKey(f, big, nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Closing flushes the key to disk before orvik-sign opens it in a separate process.
    std::fclose(f);
    EVP_PKEY_free(big);
  }
  EXPECT_EQ(Shell(sign + " sign --key '" + HostFile("big.pem") + "' '" + HostFile("x.bin") + "'", &err), 1);
  EXPECT_NE(err.find("is not a 520-bit RSA key"), std::string::npos) << err;
  // Both refusals left the target untouched: no signature or length was appended to its three
  // bytes.
  EXPECT_EQ(ReadBytes(HostFile("x.bin")), std::vector<uint8_t>({1, 2, 3}));
  // Wrong usage exits with 2, while a failed signing exits with 1.
  EXPECT_EQ(Shell(sign + " sign '" + HostFile("x.bin") + "'", &err), 2);  // no key given
  EXPECT_NE(err.find("usage: orvik-sign"), std::string::npos) << err;
  for (const char* help : {"--help", "-h"}) {
    const std::string out = HostFile("help.txt");
    EXPECT_EQ(Shell(sign + " " + help + " > '" + out + "'", &err), 0) << help;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // Help goes to standard output and leaves standard error empty.
    EXPECT_EQ(ReadText(out).rfind("usage: orvik-sign", 0), 0u) << help;
    EXPECT_TRUE(err.empty()) << err;
  }
}

// Contexts made, filled and dropped on several threads at once, while the library-wide pattern
// name changes under them: every call answers, none sees a torn name.
TEST_F(QscLibTest, ContextsOnSeveralThreads) {
  ASSERT_EQ(Init(), QSC_OK);
  // The workers only count failures here; the main thread checks the total after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing t. The captured references
    // stay valid since the threads are joined before this scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        HQSCCONTEXT h = nullptr;
        if (QSCInitContext(&h, 0) != QSC_OK) {
          ++failures;
          continue;
        }
        // At the same step, neighbouring threads choose different names, so the shared pattern
        // name keeps changing between the two files.
        const char* name = (i + t) % 2 ? "qsc.ptn" : "qxadce.ptn";
        DWORD v = 0;
        // Another thread may change the name between this set and the read of the number, so 105
        // and 101 are both right whichever name was set here. An error or a different number means
        // that the name was read while it was being changed.
        if (QSCSetStringOption(h, QSC_OPT_PATTERN_NAME, name) != QSC_OK ||
            QSCSetStringOption(h, QSC_OPT_SPYWARE_EXCLUSIONS, "n") != QSC_OK ||
            QSCSetIntOption(h, QSC_OPT_ENABLE_PATTERN_TYPE, QSC_PTYPE_SPYWARE) != QSC_OK ||
            QSCGetIntOption(h, QSC_OPT_PATTERN_NUMBER, &v) != QSC_OK || (v != 105 && v != 101) ||
            QSCQuitContext(h) != QSC_OK)
          ++failures;
      }
    });
  }
  // The joins have to come before the test ends, because TearDown quits the library that the
  // threads are calling.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(QscLibTest, ExecuteWithoutTheTool) {
  // The executable is checked while it still exists, so initialisation succeeds and the failure is
  // left to the run.
  ASSERT_EQ(Init("QSCDUMP.EXE"), QSC_OK);
  Context c;
  ASSERT_EQ(QSCInitContext(&c.h, 0), QSC_OK);
  std::filesystem::remove(HostFile("QSCDUMP.EXE"));
  // A tool removed after the check shows up as a failure to create the process, not as
  // QSC_E_BAD_EXECUTABLE.
  EXPECT_EQ(QSCExecute(c.h, 1), QSC_E_CREATE_PROCESS);
}

}  // namespace
}  // namespace orvik::test
