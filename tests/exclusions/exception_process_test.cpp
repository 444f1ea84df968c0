// Excluded processes: what reaches the driver from the "Add PIDs" and "Delete PIDs" keys, and
// what is left in them.
#include "exclusions/exception_process.h"
#include "exclusions_fixture.h"

namespace orvik::test {
namespace {

// Writes process ids as registry values under two subkeys, runs SetExceptionProcess and compares
// the requests recorded by the fake device with what remains in the registry. A value's name is
// the process name and its DWORD is the process id. Values to add stay in their key and are sent
// again at each pass, while values to delete are removed once handled. The base fixture clears the
// real-time key with both subkeys, so a test starts with neither.
const std::u16string kAdd = kRtKey + u"\\Add PIDs";
const std::u16string kDelete = kRtKey + u"\\Delete PIDs";

class ExceptionProcessTest : public ExclusionsTest {
 protected:
  void SetUp() override {
    ExclusionsTest::SetUp();
    // Runs after the base set-up and drops the start-up requests, so the recorded calls come from
    // the test alone.
    OpenChannel();
  }
  // The process ids of the requests of one function, in order.
  static std::vector<DWORD> Pids(DWORD function) {
    std::vector<DWORD> pids;
    for (const auto& c : fake().CallsOf(function)) pids.push_back(c.block.dwParam1);
    return pids;
  }
  static std::vector<std::u16string> ValueNames(const std::u16string& key) {
    std::vector<std::u16string> names;
    HKEY h = nullptr;
    // A missing key gives an empty list, the same answer as a key without values.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[300];
      // Reset for each value, because RegEnumValueW overwrites it with the length of the name it
      // returned.
      DWORD cch = 300;
      if (RegEnumValueW(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(name);
    }
    RegCloseKey(h);
    return names;
  }
  // Stores any type with any size and creates the key if needed, for values that are not
  // well-formed DWORDs.
  static void SetRaw(const std::u16string& key, const std::u16string& name, DWORD type, const void* data, DWORD cb) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), cb);
    RegCloseKey(h);
  }
};

TEST_F(ExceptionProcessTest, AddsAreSentAtEveryPassAndStay) {
  RegSetDword(kAdd, u"editor.exe", 1201);
  RegSetDword(kAdd, u"backup.exe", 1202);
  RegSetString(kAdd, u"note", u"12");  // not a DWORD: passed over
  // The second pass shows that nothing remembers what was already sent: both ids go out again.
  for (int pass = 1; pass <= 2; ++pass) {
    fake().ClearCalls();
    StartTrace();
    SetExceptionProcess();
    EXPECT_EQ(Pids(IOT_FN_ADD_EXCEPTION_PROCESS), (std::vector<DWORD>{1201, 1202})) << "pass " << pass;
    EXPECT_EQ(fake().CountOf(IOT_FN_REMOVE_EXCEPTION_PROCESS), 0u);
    EXPECT_TRUE(Traced("[SetExceptionProcess] IOT_AddExceptionProcess(1201) ok,Process name(editor.exe)"));
    EXPECT_TRUE(Traced("[SetExceptionProcess] IOT_AddExceptionProcess(1202) ok,Process name(backup.exe)"));
  }
  // All three values remain, including the string that was passed over.
  EXPECT_EQ(ValueNames(kAdd).size(), 3u);

  fake().SetStatus(IOT_FN_ADD_EXCEPTION_PROCESS, -90);
  StartTrace();
  SetExceptionProcess();
  EXPECT_TRUE(Traced("[SetExceptionProcess] IOT_AddExceptionProcess(1201) failed,Process name(editor.exe)"));
}

TEST_F(ExceptionProcessTest, DeletesAreSentOnceAndConsumed) {
  RegSetDword(kDelete, u"a.exe", 301);
  RegSetDword(kDelete, u"b.exe", 302);
  RegSetDword(kDelete, u"c.exe", 303);
  StartTrace();
  SetExceptionProcess();
  // Deleting a value moves the following ones down. If the index advanced after a.exe was removed
  // from position 0, b.exe would take that position and be skipped, giving 301 and 303 only.
  EXPECT_EQ(Pids(IOT_FN_REMOVE_EXCEPTION_PROCESS), (std::vector<DWORD>{301, 302, 303}));
  EXPECT_TRUE(ValueNames(kDelete).empty());
  for (const char* t : {"[SetExceptionProcess] IOT_RemoveExceptionProcess(301) ok,Process name(a.exe)",
                        "[SetExceptionProcess] IOT_RemoveExceptionProcess(302) ok,Process name(b.exe)",
                        "[SetExceptionProcess] IOT_RemoveExceptionProcess(303) ok,Process name(c.exe)"})
    EXPECT_TRUE(Traced(t)) << t;

  fake().ClearCalls();
  SetExceptionProcess();
  EXPECT_EQ(fake().CountOf(IOT_FN_REMOVE_EXCEPTION_PROCESS), 0u);

  // A failing removal is traced and its value is still consumed.
  RegSetDword(kDelete, u"d.exe", 304);
  // The status makes the driver request fail. The value is consumed all the same, so the removal
  // is not tried again at the next pass.
  fake().SetStatus(IOT_FN_REMOVE_EXCEPTION_PROCESS, -90);
  StartTrace();
  SetExceptionProcess();
  EXPECT_TRUE(Traced("[SetExceptionProcess] IOT_RemoveExceptionProcess(304) failed,Process name(d.exe)"));
  EXPECT_TRUE(ValueNames(kDelete).empty());
}

TEST_F(ExceptionProcessTest, OtherTypesInDeletePidsGoWithoutADriverCall) {
  // Four bytes fit the space for a DWORD, so the size gives no reason to stop and the type alone
  // decides that no request is sent.
  const char16_t text[] = u"9";  // 4 bytes with its terminator
  SetRaw(kDelete, u"text", REG_SZ, text, sizeof text);
  RegSetDword(kDelete, u"z.exe", 77);
  SetExceptionProcess();
  EXPECT_EQ(Pids(IOT_FN_REMOVE_EXCEPTION_PROCESS), (std::vector<DWORD>{77}));
  EXPECT_TRUE(ValueNames(kDelete).empty());
}

TEST_F(ExceptionProcessTest, DataLongerThanADwordEndsThePass) {
  RegSetDword(kDelete, u"first", 1);
  // Eight bytes do not fit a DWORD, and this ends the pass rather than skipping the value. The
  // value before it has been sent and removed, while the long one and the one after it stay in the
  // key.
  const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SetRaw(kDelete, u"long", REG_BINARY, eight, sizeof eight);
  RegSetDword(kDelete, u"third", 3);
  SetExceptionProcess();
  EXPECT_EQ(Pids(IOT_FN_REMOVE_EXCEPTION_PROCESS), (std::vector<DWORD>{1}));
  EXPECT_EQ(ValueNames(kDelete), (std::vector<std::u16string>{u"long", u"third"}));
}

TEST_F(ExceptionProcessTest, MissingKeysAreTracedAndSkipped) {
  StartTrace();
  SetExceptionProcess();
  // Comparing the complete trace shows that a missing first key does not end the function: the
  // second is still tried and the closing line is written. Error 2 means that the key was not
  // found.
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{
                              "==> SetExceptionProcess()",
                              "[SetExceptionProcess] RegOpenKeyEx(" + Utf16ToUtf8(kAdd) + ") error = 2",
                              "[SetExceptionProcess] RegOpenKeyEx(" + Utf16ToUtf8(kDelete) + ") error = 2",
                              "<== SetExceptionProcess()",
                          }));
  EXPECT_TRUE(fake().Calls().empty());

  // One key missing: the other is still handled.
  RegSetDword(kDelete, u"x.exe", 5);
  SetExceptionProcess();
  EXPECT_EQ(Pids(IOT_FN_REMOVE_EXCEPTION_PROCESS), (std::vector<DWORD>{5}));
}

}  // namespace
}  // namespace orvik::test
