// Key paths, value formatting, and the registry editor's .reg text formats: import of
// "Windows Registry Editor Version 5.00" (UTF-16 or UTF-8) and "REGEDIT4" (ANSI code page)
// files, export in the version 5 format in UTF-16.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "regtool.h"
#include "tooling.h"

namespace orvik::reg {
namespace {

bool SameText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToUpperW(a[i]) != ToUpperW(b[i])) return false;
  return true;
}

// Gives lowercase digits, padded with zeros on the left up to width; a width of 0 means no
// padding. The loop body runs at least once, so 0 gives "0" and not an empty string. Hex(10, 8)
// gives "0000000a".
std::u16string Hex(uint64_t v, int width) {
  static const char* d = "0123456789abcdef";
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(d[v & 15]));
    v >>= 4;
  } while (v);
  while (int(s.size()) < width) s.insert(s.begin(), u'0');
  return s;
}

// The text in what names the key, value or step in the message, except for a missing key or value,
// which has a fixed wording.
void Check(LONG e, const std::u16string& what) {
  if (e == ERROR_SUCCESS) return;
  if (e == ERROR_FILE_NOT_FOUND)
    throw Failure{"ERROR: The system was unable to find the specified registry key or value."};
  throw Failure{RegistryError(DWORD(e), what)};
}

}  // namespace

std::string RegistryError(DWORD e, const std::u16string& what) {
  std::string text = "ERROR: " + tools::ErrorText(e);
  if (!what.empty()) text += " (" + tools::Shorten(ToUtf8(what)) + ")";
  return text;
}

std::string ToUtf8(const std::u16string& s) { return Utf16ToUtf8(std::u16string_view(s)); }
std::u16string FromUtf8(const std::string& s) { return Utf8ToUtf16(std::string_view(s)); }

// Splits at the first backslash: "HKLM\Software\X\" gives the HKEY_LOCAL_MACHINE handle, the sub
// path "Software\X" and the display form "HKEY_LOCAL_MACHINE\Software\X". A bare root gives an
// empty sub path, which the delete code tests for. On false, out is left unchanged.
bool ParseKeyPath(const std::u16string& text, KeyPath* out) {
  struct Root {
    const char16_t* shortname;
    const char16_t* longname;
    HKEY key;
  } roots[] = {
      {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},   {u"HKU", u"HKEY_USERS", HKEY_USERS},
      {u"HKCC", u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
  };
  size_t cut = text.find(u'\\');
  std::u16string head = text.substr(0, cut);
  std::u16string rest = cut == std::u16string::npos ? std::u16string() : text.substr(cut + 1);
  while (!rest.empty() && rest.back() == u'\\') rest.pop_back();
  for (const Root& r : roots)
    if (SameText(head, r.shortname) || SameText(head, r.longname)) {
      out->root = r.key;
      out->sub = rest;
      // The long root name is used even for short input, because ExportKey writes this text into
      // the key lines of the file.
      out->display = std::u16string(r.longname) + (rest.empty() ? u"" : u"\\" + rest);
      return true;
    }
  return false;
}

namespace {
struct TypeEntry {
  DWORD type;
  const char16_t* name;
};
// TypeName searches this table by number and TypeFromName by name, so a new entry becomes known to
// both. The add command also needs a case in AddData before it can write the type.
const TypeEntry kTypes[] = {
    {REG_NONE, u"REG_NONE"},
    {REG_SZ, u"REG_SZ"},
    {REG_EXPAND_SZ, u"REG_EXPAND_SZ"},
    {REG_BINARY, u"REG_BINARY"},
    {REG_DWORD, u"REG_DWORD"},
    {REG_DWORD_BIG_ENDIAN, u"REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, u"REG_LINK"},
    {REG_MULTI_SZ, u"REG_MULTI_SZ"},
    {REG_RESOURCE_LIST, u"REG_RESOURCE_LIST"},
    {REG_FULL_RESOURCE_DESCRIPTOR, u"REG_FULL_RESOURCE_DESCRIPTOR"},
    {REG_RESOURCE_REQUIREMENTS_LIST, u"REG_RESOURCE_REQUIREMENTS_LIST"},
    {REG_QWORD, u"REG_QWORD"},
};
}  // namespace

std::u16string TypeName(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // A number outside the table prints in hexadecimal, such as 0x64 for 100. TypeFromName does not
  // read that form back.
  return u"0x" + Hex(type, 0);
}

bool TypeFromName(const std::u16string& name, DWORD* type) {
  for (const auto& t : kTypes)
    if (SameText(name, t.name)) {
      *type = t.type;
      return true;
    }
  return false;
}

// Text for the query listing; export has its own formatting. A number type whose data has the
// wrong size leaves the switch and is dumped as hex digits like binary data, so such a value is
// still shown.
std::u16string FormatData(DWORD type, const std::string& data) {
  std::u16string s(data.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), data.data(), s.size() * 2);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stored strings may lack a terminator or hold more after it, so the text ends at the first
      // NUL or at the end of the data.
      size_t nul = s.find(u'\0');
      return nul == std::u16string::npos ? s : s.substr(0, nul);
    }
    case REG_MULTI_SZ: {
      while (!s.empty() && s.back() == u'\0') s.pop_back();
      std::u16string out;
      for (char16_t c : s) {
        // The trailing NULs are gone by now, so those left separate items: a, NUL, b, NUL, NUL
        // prints as "a\0b", which AddData accepts with its default separator.
        if (c == 0) out += u"\\0";
        else out.push_back(c);
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        DWORD v;
        std::memcpy(&v, data.data(), 4);
        return u"0x" + Hex(v, 0);
      }
      break;
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) {
        auto b = reinterpret_cast<const unsigned char*>(data.data());
        // Built from the most significant byte down, so 12 34 56 78 prints as 0x12345678. The
        // unsigned view keeps bytes from 0x80 up from being sign-extended.
        return u"0x" + Hex((DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3], 0);
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        ULONGLONG v;
        std::memcpy(&v, data.data(), 8);
        return u"0x" + Hex(v, 0);
      }
      break;
    default: break;
  }
  static const char* d = "0123456789ABCDEF";
  std::u16string out;
  for (unsigned char c : data) {
    out.push_back(char16_t(d[c >> 4]));
    out.push_back(char16_t(d[c & 15]));
  }
  return out;
}

std::vector<Value> ReadValues(HKEY key) {
  DWORD count = 0, max_name = 0, max_data = 0;
  Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &max_name, &max_data,
                         nullptr, nullptr),
        u"reading the key");
  std::vector<Value> out;
  for (DWORD i = 0;; ++i) {
    // The buffers and sizes are set anew on each pass, because n and size go in as capacities and
    // come back as actual lengths. The longest name is reported without its terminator, hence the
    // extra room.
    std::vector<WCHAR> name(max_name + 2);
    std::string data(max_data, '\0');
    DWORD n = DWORD(name.size()), size = DWORD(data.size()), type = 0;
    LONG e = RegEnumValueW(key, i, name.data(), &n, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e == ERROR_MORE_DATA) {  // grew meanwhile: ask again with fresh sizes
      RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &max_name, &max_data,
                       nullptr, nullptr);
      // The spare room lets the retry succeed even if a value grows a little more between the two
      // calls.
      max_name += 64;
      max_data += 1024;
      // Repeats the same index. At 0 the unsigned i wraps around, and the loop's ++i brings it
      // back to 0.
      --i;
      continue;
    }
    Check(e, u"reading a value");
    data.resize(size);
    out.push_back(Value{std::u16string(name.data(), n), type, data});
  }
  return out;
}

std::vector<std::u16string> ReadSubkeys(HKEY key) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[MAX_REG_KEY_NAME + 1];
    // Reset for each subkey, since the call replaces the capacity with the length of the name it
    // found.
    DWORD n = MAX_REG_KEY_NAME + 1;
    LONG e = RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    Check(e, u"reading a subkey");
    out.emplace_back(name, n);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Import.

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Failure{"ERROR: Cannot open " + path + "."};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text of a .reg file and whether it is the old ANSI format.
std::u16string Decode(const std::string& raw, bool* regedit4) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  std::u16string text;
  if (raw.size() >= 2 && u(0) == 0xff && u(1) == 0xfe) {
    // The bound drops an odd last byte. FF FE 41 00 gives the single character A.
    for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(char16_t(u(i) | (u(i + 1) << 8)));
  } else if (raw.size() >= 2 && u(0) == 0xfe && u(1) == 0xff) {
    for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(char16_t((u(i) << 8) | u(i + 1)));
  } else if (raw.size() >= 3 && u(0) == 0xef && u(1) == 0xbb && u(2) == 0xbf) {
    text = FromUtf8(raw.substr(3));
  } else {
    // Without a mark the text is first read as UTF-8. That is enough to recognise either header,
    // as both are plain ASCII.
    text = FromUtf8(raw);
  }
  // Skips blank lines before the header, trims the header and returns the offset where its line
  // ends, from which the body is taken.
  auto header_end = [](const std::u16string& t, std::u16string* header) {
    size_t start = 0;
    while (start < t.size() && (t[start] == u' ' || t[start] == u'\t' || t[start] == u'\r' || t[start] == u'\n'))
      ++start;
    size_t eol = t.find_first_of(u"\r\n", start);
    if (eol == std::u16string::npos) eol = t.size();
    *header = t.substr(start, eol - start);
    while (!header->empty() && (header->back() == u' ' || header->back() == u'\t')) header->pop_back();
    return eol;
  };
  std::u16string header;
  size_t eol = header_end(text, &header);
  *regedit4 = header == u"REGEDIT4";
  if (!*regedit4 && header != u"Windows Registry Editor Version 5.00")
    throw Failure{"ERROR: The specified file is not a registry file."};
  // REGEDIT4 files without a byte-order mark are in the ANSI code page.
  if (*regedit4 && !(raw.size() >= 2 && (u(0) == 0xff || u(0) == 0xfe)) &&
      !(raw.size() >= 3 && u(0) == 0xef)) {
    // The body is decoded again from the raw bytes, and the end of the header found again, because
    // offsets from the first decoding need not fit the second.
    text = MultiByteToUtf16(raw, CP_ACP);
    eol = header_end(text, &header);
  }
  return text.substr(eol);
}

// Trims the lines and joins those that end in a backslash with the next one: "hex:01,\" followed
// by "  02" becomes "hex:01,02". This undoes the wrapping done by ExportKey.
std::vector<std::u16string> LogicalLines(const std::u16string& text) {
  std::vector<std::u16string> out;
  std::u16string cur;
  bool continuing = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find(u'\n', start);
    std::u16string line = text.substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start);
    // Setting start past the size ends the loop after the last line, whether or not the text ends
    // in a line feed.
    start = nl == std::u16string::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == u'\r' || line.back() == u' ' || line.back() == u'\t')) line.pop_back();
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == u' ' || line[lead] == u'\t')) ++lead;
    line = line.substr(lead);
    if (continuing) cur += line;
    else cur = line;
    // The test looks at the joined text, so a chain of continued lines works. Key lines are
    // exempt, and a backslash at their end is kept.
    continuing = !cur.empty() && cur.back() == u'\\' && cur[0] != u'[';
    if (continuing) {
      cur.pop_back();
      continue;
    }
    out.push_back(cur);
  }
  // A backslash at the very end of the text leaves a piece waiting, which is delivered here and
  // not lost.
  if (continuing) out.push_back(cur);
  return out;
}

// A quoted string starting at s[*i] (the opening quote); \\ and \" are escapes.
std::u16string Quoted(const std::u16string& s, size_t* i, size_t line_no) {
  std::u16string out;
  // On success *i ends up just past the closing quote, where the caller looks for the equals sign.
  size_t p = *i + 1;
  for (; p < s.size() && s[p] != u'"'; ++p) {
    // Drops the backslash and takes the next character as it is, so an escaped quote does not end
    // the string; "C:\\x" gives C:\x.
    if (s[p] == u'\\' && p + 1 < s.size()) ++p;
    out.push_back(s[p]);
  }
  if (p >= s.size()) throw Failure{"ERROR: Unterminated string on line " + std::to_string(line_no) + "."};
  *i = p + 1;
  return out;
}

// Commas and blanks separate bytes, and empty input gives no bytes. A lone digit before a
// separator or at the end counts as a whole byte, so "1,0a" gives 01 0a.
std::string HexBytes(const std::u16string& s, size_t line_no) {
  std::string out;
  int nibbles = 0, cur = 0;
  for (char16_t c : s) {
    int v;
    if (c >= u'0' && c <= u'9') v = c - u'0';
    else if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
    else if (c == u',' || c == u' ' || c == u'\t') {
      if (nibbles == 1) out.push_back(char(cur));
      nibbles = 0;
      cur = 0;
      continue;
    } else {
      throw Failure{"ERROR: Invalid hexadecimal data on line " + std::to_string(line_no) + "."};
    }
    cur = cur * 16 + v;
    if (++nibbles == 2) {
      out.push_back(char(cur));
      nibbles = 0;
      cur = 0;
    } else if (nibbles > 2) {
      throw Failure{"ERROR: Invalid hexadecimal data on line " + std::to_string(line_no) + "."};
    }
  }
  if (nibbles == 1) out.push_back(char(cur));
  return out;
}

std::string Utf16Bytes(const std::u16string& s) {
  std::string out(s.size() * 2, '\0');
  if (!s.empty()) std::memcpy(out.data(), s.data(), out.size());
  return out;
}

}  // namespace

// Changes are applied as the lines are read, so a Failure further down leaves the earlier ones in
// place. Decoding comes first, which means that a file with a wrong header changes nothing.
void ImportRegFile(const std::string& host_path) {
  bool regedit4 = false;
  std::u16string text = Decode(ReadFile(host_path), &regedit4);
  // The key that value lines apply to. It is null before the first key line and inside a deleted
  // key's block.
  HKEY current = nullptr;
  bool skipping = false;  // inside a deleted key's block
  auto close_current = [&] {
    if (current) RegCloseKey(current);
    current = nullptr;
  };
  size_t line_no = 1;
  try {
    for (const std::u16string& line : LogicalLines(text)) {
      ++line_no;
      if (line.empty() || line[0] == u';') continue;
      if (line[0] == u'[') {
        // Closing the previous key first keeps RegCreateKeyExW below from overwriting an open
        // handle.
        close_current();
        // The last bracket ends the name, since a key name may contain a bracket itself.
        size_t close = line.rfind(u']');
        if (close == std::u16string::npos) throw Failure{"ERROR: Invalid key line " + std::to_string(line_no) + "."};
        std::u16string name = line.substr(1, close - 1);
        bool del = !name.empty() && name[0] == u'-';
        KeyPath kp;
        if (!ParseKeyPath(del ? name.substr(1) : name, &kp))
          throw Failure{"ERROR: Invalid key name on line " + std::to_string(line_no) + "."};
        if (del) {
          if (kp.sub.empty()) throw Failure{"ERROR: A root key cannot be deleted."};
          LONG e = RegDeleteTreeW(kp.root, kp.sub.c_str());
          // Deleting a key that is already absent counts as done, so a file with such a line can
          // be imported twice.
          if (e != ERROR_FILE_NOT_FOUND) Check(e, kp.display);
          skipping = true;
          continue;
        }
        skipping = false;
        Check(RegCreateKeyExW(kp.root, kp.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &current, nullptr),
              kp.display);
        continue;
      }
      if (line[0] != u'"' && line[0] != u'@')
        throw Failure{"ERROR: Invalid line " + std::to_string(line_no) + " in the registry file."};
      // Has to come before the null test below, because current is null in a deleted key's block
      // and its values are to be passed over, not refused.
      if (skipping) continue;
      if (!current) throw Failure{"ERROR: A value before any key on line " + std::to_string(line_no) + "."};
      size_t i = 0;
      std::u16string name;
      // "@" stands for the default value, whose name stays empty.
      if (line[0] == u'@') i = 1;
      else name = Quoted(line, &i, line_no);
      while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
      if (i >= line.size() || line[i] != u'=')
        throw Failure{"ERROR: Missing '=' on line " + std::to_string(line_no) + "."};
      ++i;
      while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
      std::u16string spec = line.substr(i);
      DWORD type;
      std::string data;
      // A bare minus after the equals sign removes the value; a value that is not there is no
      // error.
      if (spec == u"-") {
        LONG e = RegDeleteValueW(current, name.c_str());
        if (e != ERROR_FILE_NOT_FOUND) Check(e, name);
        continue;
      }
      if (!spec.empty() && spec[0] == u'"') {
        size_t j = 0;
        std::u16string s = Quoted(spec, &j, line_no);
        type = REG_SZ;
        // The quoted text does not include the terminator, but the stored string needs it, and
        // PlainString looks for it on export.
        data = Utf16Bytes(s + u'\0');
      } else if (spec.rfind(u"dword:", 0) == 0) {
        std::u16string digits = spec.substr(6);
        // Eight hex digits fill 32 bits, so the loop below cannot overflow v. "1f" gives 1 * 16 +
        // 15 = 31.
        if (digits.empty() || digits.size() > 8) throw Failure{"ERROR: Invalid dword on line " + std::to_string(line_no) + "."};
        DWORD v = 0;
        for (char16_t c : digits) {
          int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                    : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
          if (d < 0) throw Failure{"ERROR: Invalid dword on line " + std::to_string(line_no) + "."};
          v = v * 16 + DWORD(d);
        }
        type = REG_DWORD;
        data.assign(reinterpret_cast<const char*>(&v), 4);
      } else if (spec.rfind(u"hex:", 0) == 0) {
        type = REG_BINARY;
        data = HexBytes(spec.substr(4), line_no);
      } else if (spec.rfind(u"hex(", 0) == 0) {
        size_t close = spec.find(u"):");
        // Position 4 is the one right after "hex(", so a match there means that the type number is
        // empty.
        if (close == std::u16string::npos || close == 4)
          throw Failure{"ERROR: Invalid value type on line " + std::to_string(line_no) + "."};
        std::string t = ToUtf8(spec.substr(4, close - 4));
        char* end = nullptr;
        // The type number is hexadecimal too: "hex(b):" is 11, which is REG_QWORD.
        unsigned long long tv = std::strtoull(t.c_str(), &end, 16);
        if (!end || *end || tv > 0xffffffffull)
          throw Failure{"ERROR: Invalid value type on line " + std::to_string(line_no) + "."};
        type = DWORD(tv);
        data = HexBytes(spec.substr(close + 2), line_no);
        // The old format holds string types as ANSI bytes.
        if (regedit4 && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ))
          data = Utf16Bytes(MultiByteToUtf16(data, CP_ACP));
      } else {
        throw Failure{"ERROR: Invalid value data on line " + std::to_string(line_no) + "."};
      }
      Check(RegSetValueExW(current, name.empty() ? nullptr : name.c_str(), 0, type,
                           reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size())),
            name);
    }
  } catch (...) {
    close_current();
    throw;
  }
  close_current();
}

// ---------------------------------------------------------------------------------------------
// Export.

namespace {

// The counterpart of Quoted on export: C:\x is written as C:\\x.
std::u16string Escaped(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

// A REG_SZ exported as a quoted string must come back identical: one terminator at the end,
// none inside, no line breaks.
bool PlainString(const std::string& data) {
  // Empty data and odd sizes have no quoted form. ExportKey then writes them as hex bytes, which
  // keeps them exact.
  if (data.size() < 2 || data.size() % 2) return false;
  std::u16string s(data.size() / 2, u'\0');
  std::memcpy(s.data(), data.data(), data.size());
  if (s.back() != 0) return false;
  s.pop_back();
  // The length 3 is given because the set starts with a NUL, at which a plain literal would end.
  return s.find_first_of(std::u16string(u"\0\r\n", 3)) == std::u16string::npos;
}

// Appends the key's own block and then those of its subkeys, all to the same out. The caller owns
// key and closes it.
void ExportKey(HKEY key, const std::u16string& display, std::u16string* out) {
  *out += u"[" + display + u"]\r\n";
  for (const Value& v : ReadValues(key)) {
    std::u16string line = v.name.empty() ? u"@=" : u"\"" + Escaped(v.name) + u"\"=";
    if (v.type == REG_SZ && PlainString(v.data)) {
      // PlainString has confirmed the size and the terminator, so the count cannot fall below
      // zero: six bytes holding "ab" give 2.
      std::u16string s(v.data.size() / 2 - 1, u'\0');
      std::memcpy(s.data(), v.data.data(), s.size() * 2);
      line += u"\"" + Escaped(s) + u"\"";
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      DWORD d;
      std::memcpy(&d, v.data.data(), 4);
      line += u"dword:" + Hex(d, 8);
    } else {
      // Data without a readable form is written with its type number, such as "hex(7):" for
      // REG_MULTI_SZ. A REG_SZ that fails PlainString becomes "hex(1):", and so keeps its type on
      // import.
      line += v.type == REG_BINARY ? u"hex:" : u"hex(" + Hex(v.type, 0) + u"):";
      size_t col = line.size();
      for (size_t i = 0; i < v.data.size(); ++i) {
        std::u16string byte = Hex(static_cast<unsigned char>(v.data[i]), 2);
        if (i + 1 < v.data.size()) byte += u',';
        // The comma is counted with its byte, so a break falls between bytes and leaves column 79
        // unused. After "A"=hex: (8 columns) 23 bytes fit, reaching column 77; a continuation line
        // starts at 2 and holds 25.
        if (col + byte.size() > 78) {
          line += u"\\\r\n  ";
          col = 2;
        }
        line += byte;
        col += byte.size();
      }
    }
    *out += line + u"\r\n";
  }
  *out += u"\r\n";
  for (const std::u16string& sub : ReadSubkeys(key)) {
    HKEY child = nullptr;
    Check(RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child), display + u"\\" + sub);
    try {
      ExportKey(child, display + u"\\" + sub, out);
    } catch (...) {
      RegCloseKey(child);
      throw;
    }
    RegCloseKey(child);
  }
}

std::string FileError(const std::string& what, const std::string& path, int err) {
  // errno is converted first, as ErrorText is given Windows error codes, here as in RegistryError.
  return "ERROR: " + what + " " + tools::Shorten(path, 200) + ": " + tools::ErrorText(SetLastErrorFromErrno(err)) + ".";
}

// Writes the file through a temporary file beside it that is renamed over the target, so a
// failed export leaves the old file as it was and never leaves the temporary behind. The
// target must be a new name or a regular file (never a device, FIFO, folder or symbolic link,
// which a rename would replace); an existing file keeps its mode and owner.
void WriteExportFile(const std::string& path, const std::string& bytes) {
  struct stat before;
  // Checked again although the command has done so, because the tree was read and perhaps a
  // question answered since then. The contents of before are used just when exists is true.
  bool exists = CheckExportTarget(path, &before);
  // The temporary has to lie in the target's folder, since rename cannot cross file systems.
  // mkostemp replaces the six X characters in place.
  std::string tmp = path + ".orvik-reg-tmpXXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL: never follows what another user put there
  if (fd < 0) throw Failure{FileError("Cannot write", path, errno)};
  // Ends in a throw, so the checks below go on only after success. The error number comes in as an
  // argument because close and unlink may change errno.
  auto fail = [&](const std::string& what, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    throw Failure{FileError(what, path, err)};
  };
  if (exists) {
    // The owner is set before the mode, because a change of owner can clear the set-user-ID and
    // set-group-ID bits that fchmod then restores.
    if (fchown(fd, before.st_uid, before.st_gid) != 0) fail("Cannot keep the owner of", errno);
    if (fchmod(fd, before.st_mode & 07777) != 0) fail("Cannot keep the mode of", errno);
  } else {
    // The mask can be read only by setting it, so it is put back at once. mkostemp creates the
    // file with mode 0600; with a mask of 022 the result is 0644.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) fail("Cannot write", errno);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept just part of the bytes, so done advances by what was taken. An interrupted
    // call is repeated, and a result of 0 is reported as EIO because errno says nothing then.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write", n < 0 ? errno : EIO);
    done += size_t(n);
  }
  // The data should be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (fsync(fd) != 0) fail("Cannot write", errno);
  int c = close(fd);
  // Cleared before the result is examined, so that fail does not close the same number twice.
  fd = -1;
  if (c != 0) fail("Cannot write", errno);
  // The target may have changed while the file was written.
  struct stat now;
  if (lstat(path.c_str(), &now) == 0 ? !S_ISREG(now.st_mode) : errno != ENOENT) {
    unlink(tmp.c_str());
    // Throws with the exact reason if the target is still unsuitable. The general error after it
    // covers a target that has become acceptable again in the meantime.
    CheckExportTarget(path, &now);
    throw Failure{FileError("Cannot write", path, EEXIST)};
  }
  // The replacement is a single step: whoever opens the path gets the old file or the complete new
  // one.
  if (rename(tmp.c_str(), path.c_str()) != 0) fail("Cannot write", errno);
}

}  // namespace

// Returns true for an existing regular file and false for a free name, and throws otherwise. lstat
// looks at a link itself, so a link to a regular file is refused as well.
bool CheckExportTarget(const std::string& path, struct stat* st) {
  if (lstat(path.c_str(), st) != 0) {
    if (errno == ENOENT) return false;
    throw Failure{FileError("Cannot write", path, errno)};
  }
  if (S_ISREG(st->st_mode)) return true;
  const char* kind = S_ISLNK(st->st_mode)    ? "a symbolic link"
                     : S_ISDIR(st->st_mode)  ? "a folder"
                     : S_ISFIFO(st->st_mode) ? "a FIFO"
                     : S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) ? "a device"
                     : S_ISSOCK(st->st_mode) ? "a socket"
                                             : "not a regular file";
  throw Failure{"ERROR: " + tools::Shorten(path, 200) + " is " + kind +
                "; export writes only a new file or over a regular file."};
}

void ExportRegFile(const KeyPath& kp, const std::string& host_path) {
  HKEY key = nullptr;
  Check(RegOpenKeyExW(kp.root, kp.sub.c_str(), 0, KEY_READ, &key), kp.display);
  // The whole tree is collected here before the file is touched, so a registry error leaves the
  // target as it was.
  std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
  try {
    ExportKey(key, kp.display, &text);
  } catch (...) {
    RegCloseKey(key);
    throw;
  }
  RegCloseKey(key);
  std::string raw = "\xff\xfe";
  // Writes the low byte first on any host, to agree with the FF FE mark: U+20AC becomes AC 20.
  for (char16_t c : text) {
    raw.push_back(char(c & 0xff));
    raw.push_back(char(c >> 8));
  }
  WriteExportFile(host_path, raw);
}

}  // namespace orvik::reg
