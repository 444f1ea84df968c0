// How the filter reads the extension of a name it is about to judge by the extension lists: the
// way Windows reads that name. The name is the last component of a Windows path in the layer's
// form of host names (win32/hostname.h); a stream suffix (":x", also in its encoded form U+F03A)
// names a stream of the file before it, and the dots and blanks that end the name (also in their
// encoded forms U+F02E, U+F020, which is how a host name ending in them is shown) are dropped,
// so "eicar.com.", "eicar.com  ", "eicar.com:x" and "eicar.com. :x" all have the extension COM.
// An extension that holds a character no Windows name can hold (an encoded byte that is not
// UTF-8, a control character, ...) cannot be read as Windows would: it is reported unreadable,
// and the caller scans such a file whatever the lists say (an extension list cannot be meant to
// let it pass).
#pragma once

#include <string>
#include <string_view>

#include "win32/hostname.h"

namespace orvik::filter {

struct NameExtension {
  std::u16string ext;       // upper case (ASCII letters), without the dot; empty when none
  bool unreadable = false;  // holds a character of the encoded form
};

inline NameExtension WindowsExtension(std::u16string_view path) {
  constexpr char16_t kEncodedColon = 0xF03A, kEncodedDot = 0xF02E, kEncodedBlank = 0xF020;
  NameExtension out;
  const size_t slash = path.rfind(u'\\');
  std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const char16_t streams[] = {u':', kEncodedColon}, dots[] = {u'.', kEncodedDot};
  const size_t stream = name.find_first_of(std::u16string_view(streams, 2));
  if (stream != std::u16string_view::npos) name = name.substr(0, stream);
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ' || name.back() == kEncodedDot ||
                           name.back() == kEncodedBlank))
    name.remove_suffix(1);
  const size_t dot = name.find_last_of(std::u16string_view(dots, 2));
  if (dot == std::u16string_view::npos) return out;
  for (char16_t c : name.substr(dot + 1)) {
    if (w32::IsEncodedNameChar(c) || (c >= 0xD800 && c <= 0xDFFF)) out.unreadable = true;
    out.ext.push_back(c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c);
  }
  return out;
}

}  // namespace orvik::filter
