// Counters across a restart, the alert's layout and cuts, the session user, the infection
// source and the resource module.
#include "detect/infection_source.h"
#include "detect_fixture.h"

namespace orvik::test {
namespace {

using CountersTest = DetectTest;

TEST_F(CountersTest, TotalsContinueFromTheRegistry) {
  RegSetDword(kMisc, u"TotalInfected", 41);
  RegSetDword(kMisc, u"TotalScanned", 7);
  EXPECT_EQ(ReadScanCounters(), 0);
  EXPECT_EQ(GetInfectedFileCount(), 41u);
  EXPECT_EQ(GetScannedFileCount(), 7u);
  CountScannedFile(u"C:\\x.txt");
  SYSTEMTIME t;
  GetLocalTime(&t);
  CountInfectedFile(u"C:\\y.exe", u"EICAR", u"done", t);
  EXPECT_EQ(MiscDword(u"TotalInfected"), 42u);
  EXPECT_EQ(MiscDword(u"TotalScanned"), 8u);
  // Without the key the counters still advance; the next write stores the current total.
  RegDeleteKeyTree(kMisc);
  CountScannedFile(u"C:\\z.txt");
  EXPECT_EQ(MiscDword(u"TotalScanned"), 0xFFFFFFFFu);
  HKEY h = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMiscKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  RegCloseKey(h);
  CountScannedFile(u"C:\\z.txt");
  FlushScannedFileCount();  // within half a second of the last write: the count waits for the flusher
  EXPECT_EQ(MiscDword(u"TotalScanned"), 10u);
  // A missing or unreadable value reads as 0.
  RegDeleteKeyTree(kMisc);
  ReadScanCounters();
  EXPECT_EQ(GetInfectedFileCount(), 0u);
  EXPECT_EQ(GetScannedFileCount(), 0u);
}

TEST_F(CountersTest, RegistryNeverGetsAnOlderTotal) {
  // Each write stores the total reached by its own increment, so the last one is the largest.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) CountScannedFile(u"C:\\f");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(GetScannedFileCount(), 400u);
  // The last counts wait for the flusher (half a second of the layer's clock); then the
  // registry holds the final total and name, without a flush from the caller.
  auto stored = [] {
    DWORD v = 0;
    return RegGetDword(kMisc, u"TotalScanned", &v) ? v : 0xFFFFFFFFu;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stored() != 400u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(stored(), 400u);
}

TEST_F(CountersTest, ScannedCountsOfABurstAreWrittenTogether) {
  ReadScanCounters();
  CountScannedFile(u"C:\\first.txt");  // the first count after a quiet time is written at once
  EXPECT_EQ(MiscDword(u"TotalScanned"), 1u);
  std::u16string name;
  ASSERT_TRUE(RegGetString(kMisc, u"LastScannedFileName", &name));
  EXPECT_EQ(name, u"C:\\first.txt");
  // A value an administrator sets between the writes shows which writes happened.
  RegSetDword(kMisc, u"TotalScanned", 77);
  for (int i = 0; i < 50; ++i) CountScannedFile((u"C:\\burst" + Utf8ToUtf16(std::to_string(i))).c_str());
  EXPECT_EQ(GetScannedFileCount(), 51u);
  FlushScannedFileCount();
  EXPECT_EQ(MiscDword(u"TotalScanned"), 51u);
  ASSERT_TRUE(RegGetString(kMisc, u"LastScannedFileName", &name));
  EXPECT_EQ(name, u"C:\\burst49");
  // Nothing pending: a flush writes nothing.
  RegSetDword(kMisc, u"TotalScanned", 78);
  FlushScannedFileCount();
  EXPECT_EQ(MiscDword(u"TotalScanned"), 78u);
}

TEST_F(CountersTest, AlertLayoutAndCuts) {
  ListenAsMonitor();
  const std::u16string virus40(40, u'v');
  const std::u16string longFile = u"C:\\" + std::u16string(600, u'f');
  const std::u16string longUser(300, u'u');
  UpdateAlertMessage2(1, longFile.c_str(), virus40.c_str(), longUser.c_str(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (AlertData().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(AlertData().size(), 1u);
  const std::string a = AlertData()[0];
  ASSERT_EQ(a.size(), 2160u);
  uint32_t scan, time;
  std::memcpy(&scan, a.data(), 4);
  std::memcpy(&time, a.data() + 4, 4);
  EXPECT_EQ(scan, 1u);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t now = (((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - 116444736000000000ull) / 10000000;
  EXPECT_LE(time, now);
  EXPECT_GE(time + 5, now);
  EXPECT_EQ(AlertText(a, 8, 40), std::u16string(31, u'v'));
  EXPECT_EQ(AlertText(a, 72, 600), longFile.substr(0, 529));
  EXPECT_EQ(AlertText(a, 1132, 300), std::u16string(255, u'u'));
  EXPECT_EQ(AlertText(a, 1644, 300), u"");
  EXPECT_EQ(a.substr(1644), std::string(516, '\0'));
}

TEST_F(CountersTest, AlertNeedsHandleAndRealTimeSetting) {
  UpdateAlertMessage2(0, u"f", u"v", u"u", u"a");
  EXPECT_TRUE(Traced("[UpdateAlertMessage2] Invalid IPC handle"));
  ListenAsMonitor();
  for (bool absent : {true, false}) {
    if (absent)
      RegDeleteKeyTree(kRealTimeKey);
    else
      RegSetDword(kRealTimeKey, u"PopVirusFoundAlert", 0);
    UpdateAlertMessage2(1, u"f", u"v", u"u", u"a");
  }
  const std::string disabled = "[UpdateAlertMessage2] PopVirusFoundAlert is disable";
  const int first = TraceIndex(disabled);
  ASSERT_GE(first, 0);
  EXPECT_GT(TraceIndex(disabled, first + 1), first);  // once for each case
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(AlertData().empty());
}

TEST_F(CountersTest, SessionUserName) {
  std::ofstream(w32::RootDir() + "/wts_sessions") << "0 Console Disconnected bob\n1 RDP-Tcp#1 Active carol\n";
  WCHAR name[33] = {};
  EXPECT_EQ(XPGetCurrentUserName(name, 32), 1);
  EXPECT_EQ(std::u16string(name), u"carol");
  WCHAR cut[4] = {};
  EXPECT_EQ(XPGetCurrentUserName(cut, 3), 1);
  EXPECT_EQ(std::u16string(cut, 3), u"car");
  std::error_code ec;
  std::filesystem::remove(w32::RootDir() + "/wts_sessions", ec);
}

// Nobody logged on (the console at its log-on screen, no active session): no user name comes
// back, and the caller's text (the configured user) stays as it was.
TEST_F(CountersTest, NoSessionUserLeavesTheNameAsItWas) {
  for (const char* sessions : {"0 Console Connected\n", "0 Console Connected\n1 RDP-Tcp#0 Disconnected bob\n"}) {
    SCOPED_TRACE(sessions);
    std::ofstream(w32::RootDir() + "/wts_sessions") << sessions;
    WCHAR name[33] = u"root";
    EXPECT_EQ(XPGetCurrentUserName(name, 32), 0);
    EXPECT_EQ(std::u16string(name), u"root");
  }
  std::error_code ec;
  std::filesystem::remove(w32::RootDir() + "/wts_sessions", ec);
}

class InfectionSourceTest : public DetectTest {
 protected:
  static void Sessions(const std::string& text) { std::ofstream(w32::RootDir() + "/net_sessions") << text; }
  static std::u16string Source(DWORD bytes = 520) {
    std::vector<WCHAR> out(bytes / 2 + 1, u'#');
    out.back() = 0;
    const DWORD n = GetInfectionSource(nullptr, out.data(), bytes);
    std::u16string s = out.data();
    EXPECT_EQ(n, s.size() * 2);
    return s;
  }
};

TEST_F(InfectionSourceTest, OrderingFiltersAndTokens) {
  Sessions("");
  EXPECT_EQ(Source(), u"");
  Sessions(
      "\\\\PC1\tann\t100\t1\n"
      "\\\\127.0.0.1\troot\t5\t0\n"
      "\\\\PC2\tbob\t50\t0\n"
      "\\\\PC3\tcid\t50\t4\n"
      "\\\\SRV$\tSRV$\t10\t0\n"
      "\\\\PC4\t\t10\t2\n");
  EXPECT_EQ(Source(), u"\\\\PC2\\bob;\\\\SRV$\\SRV$;\\\\PC1\\ann;\\\\PC4\\");
}

TEST_F(InfectionSourceTest, OutputIsCutBeforeA519ByteResult) {
  std::string table;
  for (int i = 0; i < 40; ++i) table += "\\\\CLIENT" + std::to_string(10 + i) + "\tuser\t1\t0\n";
  Sessions(table);
  const std::u16string s = Source(520);
  EXPECT_LT(s.size() * 2, 519u);
  EXPECT_EQ(s.back(), u';');  // the token after the last ";" did not fit
  WCHAR untouched[2] = {u'#', 0};
  EXPECT_EQ(GetInfectionSource(nullptr, untouched, 0), 0u);
  EXPECT_EQ(untouched[0], u'#');
}

TEST_F(InfectionSourceTest, UploadRecordTakesTheFirstUserToken) {
  Sessions("\\\\SRV$\tSRV$\t10\t0\n\\\\PC4\t\t10\t0\n\\\\PC3\tbob\t10\t1\n");
  AddOneLogRecord4HTTP(0, u"C:\\a.exe", u"EICAR", u"", 0, u"", 0, 0);
  const auto records = Records("HLog");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(QueryText(records[0].second).find("&INFECTIONSOURCE=%5c%5cPC3%5cbob&"), std::string::npos)
      << QueryText(records[0].second);
  EXPECT_TRUE(Traced("GetInfectionSource=\\\\SRV$\\SRV$;\\\\PC4\\;\\\\PC3\\bob"));
  // Only user accounts, never a computer account or a session without user.
  Sessions("\\\\SRV$\tSRV$\t10\t0\n\\\\PC4\t\t10\t0\n");
  std::error_code ec;
  std::filesystem::remove_all(Host(ProgramFolder()) + "/HLog", ec);
  AddOneLogRecord4HTTP(0, u"C:\\a.exe", u"EICAR", u"", 0, u"", 0, 0);
  EXPECT_NE(QueryText(Records("HLog").at(0).second).find("&INFECTIONSOURCE=&"), std::string::npos);
}

class ResourceModuleTest : public DetectTest {};

TEST_F(ResourceModuleTest, LanguageModuleChoice) {
  const std::u16string folder = ProgramFolder();
  auto choose = [&](LANGID system, LANGID product) {
    WCHAR out[MAX_PATH];
    ChooseResourceModulePath(folder.c_str(), u"Orvik.exe", system, product, out, MAX_PATH);
    return std::u16string(out);
  };
  auto touch = [&](const char16_t* name) { std::ofstream(Host(folder + name)) << "x"; };
  EXPECT_EQ(choose(0x0411, 0x0411), u"Orvik.exe");  // equal: no language file looked for
  EXPECT_EQ(choose(0x0804, 0x0409), folder + u"Orvik.exe");  // neither variant present
  touch(u"Orvik_zh_cn.exe");
  EXPECT_EQ(choose(0x0804, 0x0409), folder + u"Orvik_zh_cn.exe");
  EXPECT_EQ(choose(0x0C0A, 0x0409), folder + u"Orvik.exe");
  touch(u"Orvik_en.exe");
  EXPECT_EQ(choose(0x0C0A, 0x0409), folder + u"Orvik_en.exe");  // not in the table
  EXPECT_EQ(choose(0x0411, 0), folder + u"Orvik_en.exe");       // no product language
  EXPECT_EQ(LanguageSuffix(0x0416), std::u16string(u"pt"));
  EXPECT_EQ(LanguageSuffix(0x0C04), nullptr);
}

TEST_F(ResourceModuleTest, ProductLanguageFromBrxntres) {
  EXPECT_EQ(GetProductLanguage(), 0);  // no "Application Path"
  RegSetString(kProductKey, u"Application Path", ProgramFolder());
  EXPECT_EQ(GetProductLanguage(), 0);  // no brxntres.dll
  std::error_code ec;
  std::filesystem::copy_file(BuildOut() + "/brxntres.dll", Host(ProgramFolder()) + "/brxntres.dll", ec);
  EXPECT_EQ(GetProductLanguage(), 0x0409);
  RegSetString(kProductKey, u"Application Path", u"nobackslash");
  EXPECT_EQ(GetProductLanguage(), 0);
}

TEST_F(ResourceModuleTest, TextsComeFromTheLoadedModule) {
  ResetResourceModule();
  WCHAR text[128];
  EXPECT_EQ(std::u16string(LoadResourceText(150, text, 128)), u"A boot or partition virus has been found on drive %c:.");
  EXPECT_EQ(std::u16string(LoadResourceText(104, text, 128)), u"Vantora took no action on the file.");
  EXPECT_NE(GetResourceModule(), nullptr);
  EXPECT_EQ(GetResourceModule(), GetResourceModule());
  // The German copy carries the same ids.
  HMODULE de = LoadLibraryW(Utf8ToUtf16(BuildOut() + "/Orvik_de.exe").c_str());
  ASSERT_NE(de, nullptr);
  EXPECT_GT(LoadStringW(de, 100, text, 128), 0);
  EXPECT_EQ(std::u16string(text), u"Vantora hat die Datei gesäubert.");
  FreeLibrary(de);
}

}  // namespace
}  // namespace orvik::test
