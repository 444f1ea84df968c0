// How the filter reads the extension of a name it is about to judge by the extension lists. The
// name is the last component of a Windows path in the layer's form of host names
// (win32/hostname.h). It has two readings, and a file is judged by both:
// - the way Windows reads that name: a stream suffix (":x", also in its encoded form U+F03A)
//   names a stream of the file before it, and the dots and blanks that end the name (also in
//   their encoded forms U+F02E, U+F020, which is how a host name ending in them is shown) are
//   dropped, so "eicar.com.", "eicar.com  ", "eicar.com:x" and "eicar.com. :x" have the
//   extension COM;
// - the name as the host holds it (no stream: "a:b.com" is one file there), with its final dots
//   and blanks dropped likewise: "a:b.com" has COM, though Windows would read the file "a".
// An extension that holds a character no Windows name can hold (an encoded byte that is not
// UTF-8, a control character, a ":" ...) cannot be read as Windows would: it is reported
// unreadable. The caller scans a file when either extension is in the list or one is
// unreadable, and excepts it by extension only when both are excepted.
#pragma once

#include <string>
#include <string_view>

#include "win32/hostname.h"

namespace orvik::filter {

struct NameExtension {
  std::u16string ext;       // the Windows reading: upper case (ASCII letters), no dot; empty when none
  std::u16string hostExt;   // the host reading, the same way
  bool unreadable = false;  // one of them holds a character of the encoded form
};

namespace names_detail {
constexpr char16_t kEncodedColon = 0xF03A, kEncodedDot = 0xF02E, kEncodedBlank = 0xF020;

inline std::u16string_view Trimmed(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ' || name.back() == kEncodedDot ||
                           name.back() == kEncodedBlank))
    name.remove_suffix(1);
  return name;
}

// The extension after the last dot, upper case; *encoded set when it holds an encoded character.
inline std::u16string ExtensionOf(std::u16string_view name, bool* encoded) {
  const char16_t dots[] = {u'.', kEncodedDot};
  const size_t dot = name.find_last_of(std::u16string_view(dots, 2));
  std::u16string ext;
  if (dot == std::u16string_view::npos) return ext;
  for (char16_t c : name.substr(dot + 1)) {
    if (w32::IsEncodedNameChar(c) || (c >= 0xD800 && c <= 0xDFFF)) *encoded = true;
    ext.push_back(c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c);
  }
  return ext;
}
}  // namespace names_detail

inline NameExtension WindowsExtension(std::u16string_view path) {
  using namespace names_detail;
  NameExtension out;
  const size_t slash = path.rfind(u'\\');
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const char16_t streams[] = {u':', kEncodedColon};
  const size_t stream = name.find_first_of(std::u16string_view(streams, 2));
  out.ext = ExtensionOf(Trimmed(stream == std::u16string_view::npos ? name : name.substr(0, stream)), &out.unreadable);
  out.hostExt = ExtensionOf(Trimmed(name), &out.unreadable);
  return out;
}

}  // namespace orvik::filter
