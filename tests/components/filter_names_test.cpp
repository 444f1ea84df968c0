// The extension the filter judges a name by: the one Windows reads from that name, so that no
// trailing dot, blank or stream suffix (in plain or in the layer's encoded form of host names)
// takes a file out of the extension list, and an extension that cannot be read is scanned.
#include <gtest/gtest.h>

#include <string>

#include "components/filter/filter_names.h"
#include "win32/hostname.h"
#include "win32/text.h"

namespace {

struct ExtCase {
  const char* host;  // the host name (its Windows form is what the filter sees)
  const char16_t* ext;      // as Windows reads it
  const char16_t* hostExt;  // as the host holds it
  bool unreadable;
};

TEST(FilterNamesTest, TheExtensionsAreTheOnesWindowsAndTheHostRead) {
  const ExtCase cases[] = {
      {"eicar.com", u"COM", u"COM", false},
      {"EICAR.Com", u"COM", u"COM", false},
      {"eicar.com.", u"COM", u"COM", false},
      {"eicar.com...", u"COM", u"COM", false},
      {"eicar.com ", u"COM", u"COM", false},
      {"eicar.com . .", u"COM", u"COM", false},
      {"eicar.com:x", u"COM", u"COM\xF03AX", true},
      {"eicar.com::$DATA", u"COM", u"COM\xF03A\xF03A$DATA", true},
      {"eicar.com. :stream.txt", u"COM", u"TXT", false},
      {"eicar:x.com", u"", u"COM", false},  // Windows: the file "eicar"; the host: one file
      {"x\r\nC:\\fake.com<;>.com", u"", u"COM", false},
      {"archive.tar.gz", u"GZ", u"GZ", false},
      {"noext", u"", u"", false},
      {"noext.", u"", u"", false},
      {".profile", u"PROFILE", u"PROFILE", false},
      {"dir.com\\inner", u"COM\xF05CINNER", u"COM\xF05CINNER", true},  // "\" is part of the name
      {"eicar.c\xffm", u"C\xDCFFM", u"C\xDCFFM", true},
      {"eicar.com\x80", u"COM\xDC80", u"COM\xDC80", true},
      {"eicar.c\x01m", u"C\xF001M", u"C\xF001M", true},
      {"eicar.co*", u"CO\xF02A", u"CO\xF02A", true},
      {"eicar.\xc3\xa9xe", u"\u00e9XE", u"\u00e9XE", false},  // well-formed text is read as it is
  };
  for (const auto& c : cases) {
    const std::u16string win = u"C:\\pub\\" + w32::HostNameToWindows(c.host);
    SCOPED_TRACE(Utf16ToUtf8(std::u16string_view(win)));
    const orvik::filter::NameExtension e = orvik::filter::WindowsExtension(win);
    EXPECT_EQ(e.ext, std::u16string(c.ext));
    EXPECT_EQ(e.hostExt, std::u16string(c.hostExt));
    EXPECT_EQ(e.unreadable, c.unreadable);
  }
}

TEST(FilterNamesTest, PlainWindowsNamesAreReadTheSameWay) {
  // What a Windows caller writes (an on-demand path) takes the same reading.
  EXPECT_EQ(orvik::filter::WindowsExtension(u"C:\\a\\x.exe.").ext, u"EXE");
  EXPECT_EQ(orvik::filter::WindowsExtension(u"C:\\a\\x.exe:s").ext, u"EXE");
  EXPECT_EQ(orvik::filter::WindowsExtension(u"C:\\a.dir\\x").ext, u"");
  EXPECT_EQ(orvik::filter::WindowsExtension(u"x.zip").ext, u"ZIP");
}

}  // namespace
