// The Windows form of host file names (see win32/hostname.h).
#include "win32/hostname.h"

#include "win32/internal/path.h"

#include <cstdint>

namespace w32 {
namespace {

// The bytes a Windows name cannot hold (besides "/", which a host name cannot hold either).
bool Refused(uint8_t b) {
  if (b >= 0x01 && b <= 0x1F) return true;
  switch (b) {
    case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

constexpr char16_t kByteBase = 0xDC00;     // U+DC80-U+DCFF: a byte that is not UTF-8
constexpr char16_t kRefusedBase = 0xF000;  // U+F000 + a refused byte

// Length of the well-formed UTF-8 sequence at s[i] (0 when it is not one) and its code point.
size_t Sequence(std::string_view s, size_t i, char32_t* cp) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t b = at(0);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  char32_t c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (at(k) & 0x3F);
  *cp = c;
  return n;
}

void PutUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Where the run of dots and blanks that ends the component holding host[i] begins (Windows
// drops such a run; "." and ".." are kept as they are).
size_t TrailingRun(std::string_view host, size_t begin, size_t end) {
  std::string_view c = host.substr(begin, end - begin);
  if (c == "." || c == "..") return end;
  size_t k = end;
  while (k > begin && (host[k - 1] == '.' || host[k - 1] == ' ')) --k;
  return k;
}

inline bool Encoded(char16_t c) {
  if (c >= kByteBase + 0x80 && c <= kByteBase + 0xFF) return true;
  if (c == kRefusedBase + '.' || c == kRefusedBase + ' ') return true;
  if ((c >= kRefusedBase + 'A' && c <= kRefusedBase + 'Z') || (c >= kRefusedBase + 'a' && c <= kRefusedBase + 'z'))
    return true;
  return c >= kRefusedBase && c <= kRefusedBase + 0xFF && Refused(static_cast<uint8_t>(c - kRefusedBase));
}

}  // namespace

bool IsEncodedNameChar(char16_t c) { return Encoded(c); }

namespace {

// One component, host[begin, end) (no "/"), appended in its Windows form.
void EncodeComponent(std::string_view host, size_t begin, size_t end, std::u16string* out) {
  const size_t runStart = TrailingRun(host, begin, end);
  for (size_t i = begin; i < end;) {
    const uint8_t b = static_cast<uint8_t>(host[i]);
    if (i >= runStart) {  // a dot or blank that ends the name
      out->push_back(static_cast<char16_t>(kRefusedBase + b));
      ++i;
      continue;
    }
    if (b < 0x80) {
      out->push_back(static_cast<char16_t>(Refused(b) ? kRefusedBase + b : b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = Sequence(host.substr(0, end), i, &cp);
    if (n == 0 || Encoded(static_cast<char16_t>(cp < 0x10000 ? cp : 0))) {
      // Not UTF-8, or a character the encoding itself uses: its bytes one by one.
      const size_t count = n == 0 ? 1 : n;
      for (size_t k = 0; k < count; ++k)
        out->push_back(static_cast<char16_t>(kByteBase + static_cast<uint8_t>(host[i + k])));
      i += count;
      continue;
    }
    if (cp < 0x10000) {
      out->push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
    i += n;
  }
}

}  // namespace

std::u16string HostNameToWindows(std::string_view host) {
  std::u16string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    if (host[i] == '/') {
      out.push_back(u'/');
      ++i;
      continue;
    }
    size_t end = host.find('/', i);
    if (end == std::string_view::npos) end = host.size();
    const size_t first = out.size();
    EncodeComponent(host, i, end, &out);
    // A name Windows takes for a device ("nul.com", "COM1") would never reach this file: its
    // first letter is encoded.
    const char16_t c = out[first];
    if (((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) &&
        IsDosDeviceName(std::u16string_view(out).substr(first), nullptr))
      out[first] = static_cast<char16_t>(kRefusedBase + c);
    i = end;
  }
  return out;
}

std::string WindowsNameToHost(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const char16_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      PutUtf8(&out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(w[i + 1]) - 0xDC00));
      ++i;
    } else if (Encoded(c)) {
      out.push_back(static_cast<char>(c >= kRefusedBase ? c - kRefusedBase : c - kByteBase));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      PutUtf8(&out, 0xFFFD);  // a lone surrogate outside the byte range names no host character
    } else {
      PutUtf8(&out, c);
    }
  }
  return out;
}

}  // namespace w32
