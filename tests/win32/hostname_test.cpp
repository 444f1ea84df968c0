// The Windows form of host file names: one reversible encoding of what a Windows name cannot
// hold, the same in resolution, FindFirstFile and HostToWindowsPath, so that a file is shown as
// itself and reached again by its shown name.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/hostname.h"
#include "win32/internal/path.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

std::string Hex(const std::u16string& s) {
  std::string out;
  char buf[8];
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) out.push_back(char(c));
    else {
      std::snprintf(buf, sizeof buf, "{%04X}", unsigned(c));
      out += buf;
    }
  }
  return out;
}

struct FormCase {
  std::string host;
  std::u16string windows;
};

TEST(HostNameTest, EachHostNameHasOneWindowsFormThatLeadsBack) {
  const FormCase cases[] = {
      {"plain.txt", u"plain.txt"},
      {"caf\xc3\xa9.doc", u"caf\u00e9.doc"},                      // UTF-8 stays text
      {"\xf0\x9f\x98\x80.com", u"\U0001F600.com"},                 // ... also beyond the BMP
      {"a\r\n20060315<;>905.com", u"a\uF00D\uF00A20060315\uF03C;\uF03E905.com"},
      {"a\\..\\..\\victim.com", u"a\uF05C..\uF05C..\uF05Cvictim.com"},
      {"x:y*z?\"|", u"x\uF03Ay\uF02Az\uF03F\uF022\uF07C"},
      {"\x01\x1f", u"\uF001\uF01F"},
      {"bad\xff\xfe.com", u"bad\xDCFF\xDCFE.com"},                 // not UTF-8: byte by byte
      {"\xc0\xaf", u"\xDCC0\xDCAF"},                               // an overlong "/"
      {"\xed\xa0\x80", u"\xDCED\xDCA0\xDC80"},                     // an encoded surrogate
      {"\xe2\x82", u"\xDCE2\xDC82"},                               // a cut sequence
      {"\xef\x80\xbc", u"\xDCEF\xDC80\xDCBC"},                     // U+F03C itself: its bytes
      {"\xef\x81\x81", u"\xDCEF\xDC81\xDC81"},                     // U+F041 (an encoded "A") itself
      {"\xef\x82\x81", u"\uF081"},                                 // a private character the form leaves alone
      {"nul.com", u"\uF06Eul.com"},                               // a device name: its first letter
      {"CON", u"\uF043ON"},
      {"Com1.tar.gz", u"\uF043om1.tar.gz"},
      {"lpt9 .txt", u"\uF06Cpt9 .txt"},
      {"aux/nul", u"\uF061ux/\uF06Eul"},
      {"console.com", u"console.com"},                             // not a device
      {"com0", u"com0"},
      {"eicar.com.", u"eicar.com\uF02E"},                          // the final dots and blanks
      {"eicar.com. .", u"eicar.com\uF02E\uF020\uF02E"},
      {" lead. mid.x", u" lead. mid.x"},
      {"...", u"\uF02E\uF02E\uF02E"},
      {".", u"."},
      {"..", u".."},
      {"dir./sub /f", u"dir\uF02E/sub\uF020/f"},                   // per component; "/" stays
      {"/abs:/b", u"/abs\uF03A/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(w32::HostNameToWindows(c.host)));
    EXPECT_EQ(Hex(w32::HostNameToWindows(c.host)), Hex(c.windows));
    EXPECT_EQ(w32::WindowsNameToHost(c.windows), c.host);
  }
}

TEST(HostNameTest, AnyByteStringComesBackAndShowsNoSeparatorOrControl) {
  std::mt19937 rng(27);
  const char alphabet[] = {'a', '.', ' ', '\\', ':', '\r', '\n', '<', ';', '>', '%', char(0x80), char(0xC3),
                           char(0xA9), char(0xEF), char(0x80), char(0xBA), char(0xED), char(0xF0), char(0x9F)};
  for (int n = 0; n < 20000; ++n) {
    std::string host;
    const int len = 1 + int(rng() % 12);
    for (int i = 0; i < len; ++i) host.push_back(alphabet[rng() % sizeof alphabet]);
    const std::u16string w = w32::HostNameToWindows(host);
    ASSERT_EQ(w32::WindowsNameToHost(w), host) << Hex(w);
    for (char16_t c : w) {
      ASSERT_TRUE(c >= 0x20 && c != u'\\' && c != u':' && c != u'<' && c != u'>' && c != u'"' && c != u'|' &&
                  c != u'*' && c != u'?')
          << Hex(w);
    }
    if (host != "." && host != "..") {
      ASSERT_TRUE(w.back() != u'.' && w.back() != u' ') << Hex(w);
    }
  }
}

// Host files with such names in a drive: listed, resolved and acted on as themselves.
class HostNameFileTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    char real[PATH_MAX];
    root_ = orvik::test::TestRoot() + "/drive_c";
    fs::create_directories(root_ + "/pub/a");
    ASSERT_TRUE(realpath(root_.c_str(), real));
    root_ = real;
    ASSERT_TRUE(OrvikSetDriveFolder(u'C', root_.c_str()));
  }
  std::string root_;
};

TEST_F(HostNameFileTest, NamesAreListedOpenedAndDeletedAsThemselves) {
  std::ofstream(root_ + "/victim.com") << "victim";
  std::ofstream(root_ + "/pub/eicar.com") << "the plain one";
  const std::string names[] = {
      "a\\..\\..\\victim.com", "x\r\n20060315<;>905<;>FAKE<;>0<;>1<;>0<;>C:\\ok.com<;>", "ads.com:x",
      "bad\xff.com", "eicar.com.", "eicar.com ", "q?*\"|.exe", "\xef\x80\xbc", "nul.com", "CON",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(Hex(w32::HostNameToWindows(name)));
    const std::string host = root_ + "/pub/" + name;
    std::ofstream(host) << "content of " << name;
    struct stat want;
    ASSERT_EQ(::stat(host.c_str(), &want), 0);

    // HostToWindowsPath and FindFirstFile give the same form.
    const std::u16string win = w32::HostToWindowsPath(host);
    EXPECT_EQ(Hex(win), Hex(u"C:\\pub\\" + w32::HostNameToWindows(name)));
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\pub\\*", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    bool listed = false;
    do listed |= std::u16string(fd.cFileName) == w32::HostNameToWindows(name);
    while (FindNextFileW(f, &fd));
    FindClose(f);
    EXPECT_TRUE(listed);

    // The shown form resolves to this very file.
    std::string back;
    DWORD err = 0;
    ASSERT_TRUE(w32::ResolveWindowsPath(win.c_str(), &back, &err)) << err;
    EXPECT_EQ(back, host);
    HANDLE h = CreateFileW(win.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[256] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf - 1, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(std::string(buf, got), "content of " + name);

    // An action on it takes this file, and no other.
    ASSERT_TRUE(DeleteFileW(win.c_str())) << GetLastError();
    EXPECT_FALSE(fs::exists(fs::symlink_status(host)));
    EXPECT_TRUE(fs::exists(root_ + "/victim.com"));
    EXPECT_TRUE(fs::exists(root_ + "/pub/eicar.com"));
  }
}

}  // namespace
