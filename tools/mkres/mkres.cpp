// mkres: writes the .winres resource section (string tables and a version resource, see
// win32/resource.h) into an ELF file from a small text description, with objcopy.
//
// Usage: mkres [-o OUTPUT] DESCRIPTION FILE   add or replace FILE's resources (or write a copy)
//        mkres --remove [-o OUTPUT] FILE       take the resources out
//        mkres --blob DESCRIPTION OUTPUT       write the bare section contents
// The objcopy used is $OBJCOPY, else "objcopy" from the PATH.
//
// Description (UTF-8 text, one statement per line; blank lines and lines starting with '#'
// are ignored; keys are case-insensitive):
//   FileVersion = 8.0.1010.0        version numbers of VS_FIXEDFILEINFO (one to four parts,
//   ProductVersion = 8.0.1010.0     each 0..65535; missing parts are 0)
//   FileFlags = 0x20                VS_FIXEDFILEINFO fields (numbers, 0x for hex)
//   FileOS = 0x40004
//   FileType = app | dll | drv | NUMBER
//   FileSubtype = NUMBER
//   Translation = 0409, 04B0        language and code page (hex); repeatable, order kept;
//                                   each gets a string table; default 0409, 04B0
//   String NAME = VALUE             a StringFileInfo value in every translation's table
//   String[0411,04B0] NAME = VALUE  a value of one table only
//   Language = 0411                 language (hex) of the string-table lines that follow;
//                                   default: the first translation's language
//   1001 = VALUE                    string-table entry (id 0..65535) of that language
// VALUE is the rest of the line, trimmed; put it in double quotes to keep outer blanks.
// Escapes in values: \n \r \t \\ \" and \uXXXX. A version resource is written when any
// version statement is present; a description with none of them writes string tables only.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

// The one exception type used here: Fail throws it, and main catches it, prints the message and
// returns 1.
struct Failure {
  std::string message;
};

// Parse counts lines from 1, so 0 stands for "no particular line" and leaves the prefix out.
// Callers pass 0 once parsing has moved past single lines. It never returns, which lets
// Utf8ToUtf16 leave its variables unset on the failing branch.
[[noreturn]] void Fail(int line, const std::string& what) {
  throw Failure{line > 0 ? "line " + std::to_string(line) + ": " + what : what};
}

// Carriage return is in the set, so a description with CRLF line ends parses the same as one with
// LF. Text made only of blanks gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes of 0x80 and up have to go
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Code points from 0x10000 up become a surrogate pair. U+1F600 leaves 0xF600 after the
// subtraction; its upper bits give 0x3D and its low ten bits 0x200, so D83D DE00 is written.
void AppendUtf16(std::u16string* out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

// The high bits of the lead byte tell how many continuation bytes follow, and each of those adds
// six bits. E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC. A stray continuation byte
// matches none of the lead patterns and fails with the given line number.
std::u16string Utf8ToUtf16(const std::string& s, int line) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      Fail(line, "invalid UTF-8");
    }
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text has to be caught before s[i + k] is read.
      if (i + k >= s.size()) Fail(line, "invalid UTF-8");
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) Fail(line, "invalid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += 1 + extra;
    AppendUtf16(&out, cp);
  }
  return out;
}

// A value: trimmed, optionally quoted, with escapes.
std::u16string Value(const std::string& raw, int line) {
  std::string v = Trim(raw);
  // Quotes come off only as a pair and only after trimming, so blanks inside them survive. A
  // single quote mark at one end stays part of the value.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::u16string out;
  std::string plain;
  // Ordinary bytes collect in plain and are converted together, because a multi-byte UTF-8
  // sequence cannot be converted one byte at a time. Whatever goes straight to out must call this
  // first, or the text would change order.
  auto flush = [&] {
    out += Utf8ToUtf16(plain, line);
    plain.clear();
  };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      plain.push_back(v[i]);
      continue;
    }
    if (++i >= v.size()) Fail(line, "a backslash ends the value");
    switch (v[i]) {
      case 'n': plain.push_back('\n'); break;
      case 'r': plain.push_back('\r'); break;
      case 't': plain.push_back('\t'); break;
      case '\\': plain.push_back('\\'); break;
      case '"': plain.push_back('"'); break;
      case 'u': {
        std::string hex = v.substr(i + 1, 4);
        char* end = nullptr;
        unsigned long cp = strtoul(hex.c_str(), &end, 16);
        // The size test catches an escape cut short by the end of the value, and *end catches a
        // character that is not a hex digit.
        if (hex.size() != 4 || *end) Fail(line, "\\u needs four hex digits");
        flush();
        out.push_back(static_cast<char16_t>(cp));
        // Skips the four digits; the loop's own step then moves past the last of them.
        i += 4;
        break;
      }
      default:
        Fail(line, std::string("unknown escape \\") + v[i]);
    }
  }
  flush();
  return out;
}

// Base 0 lets the prefix choose, as strtoull does: 0x20 is 32, but 010 is octal 8. Callers that
// need a fixed reading pass 10 or 16. The whole trimmed text has to be used up and the result may
// not exceed max.
uint32_t Number(const std::string& s, uint32_t max, int line, int base = 0) {
  std::string t = Trim(s);
  if (t.empty()) Fail(line, "a number is missing");
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like an error.
  errno = 0;
  unsigned long long v = strtoull(t.c_str(), &end, base);
  // strtoull accepts a minus sign and wraps the result to a large positive number, hence the
  // separate test for it.
  if (*end || errno || v > max || t[0] == '-') Fail(line, "bad number \"" + t + "\"");
  return static_cast<uint32_t>(v);
}

// Packs two parts into each word, the first in the upper half. 8.0.1010.0 gives ms = 0x00080000
// and ls = 0x03F20000, while a plain "8" leaves the other three parts at 0.
void Version(const std::string& s, int line, uint32_t* ms, uint32_t* ls) {
  uint32_t parts[4] = {0, 0, 0, 0};
  std::stringstream in(Trim(s));
  std::string part;
  int n = 0;
  while (std::getline(in, part, '.')) {
    // This test comes before the store, so a fifth part cannot write past the array.
    if (n == 4) Fail(line, "a version has at most four parts");
    // Base 10 is fixed so that a part with leading zeros, such as 010, is read as ten and not as
    // octal. An empty part in the middle, as in 8..1, fails in Number.
    parts[n++] = Number(part, 0xFFFF, line, 10);
  }
  if (n == 0) Fail(line, "a version is missing");
  *ms = parts[0] << 16 | parts[1];
  *ls = parts[2] << 16 | parts[3];
}

struct Table {
  uint16_t lang, codepage;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct Description {
  bool version = false;
  // Thirteen 32-bit words make the 52 bytes that VersionBlock declares as the length of the root
  // value. Parse fills them by index, and those no statement reaches stay 0.
  uint32_t fixed[13] = {};  // VS_FIXEDFILEINFO
  std::vector<Table> tables;
  // String statements wait here until all translations are known. An empty first member means
  // every table; otherwise it names the one table to use.
  std::vector<std::pair<std::optional<std::pair<uint16_t, uint16_t>>, std::pair<std::u16string, std::u16string>>>
      pending_strings;
  std::optional<uint16_t> language;
  // (language, id) → text
  std::map<std::pair<uint16_t, uint16_t>, std::u16string> strings;
};

// Splits at the first comma and reads both halves as hex, so "0409, 04B0" gives 0x0409 and 0x04B0
// without any 0x prefix. Number trims the blanks around the comma.
std::pair<uint16_t, uint16_t> LangCp(const std::string& s, int line) {
  size_t comma = s.find(',');
  if (comma == std::string::npos) Fail(line, "expected LANGUAGE, CODEPAGE (hex)");
  return {static_cast<uint16_t>(Number(s.substr(0, comma), 0xFFFF, line, 16)),
          static_cast<uint16_t>(Number(s.substr(comma + 1), 0xFFFF, line, 16))};
}

// Works in two passes. The loop checks each line and stores what it can; String values and
// numbered entries are only collected, because a Translation line further down can still add a
// table or set the default language. The steps after the loop then place them.
Description Parse(std::istream& in) {
  Description d;
  // Words 0, 1 and 6 have no statement of their own and keep these values. Words 8 and 9 are
  // defaults that FileOS and FileType replace.
  d.fixed[0] = 0xFEEF04BDu;
  d.fixed[1] = 0x00010000u;
  d.fixed[6] = 0x3Fu;
  d.fixed[8] = 0x00040004u;
  d.fixed[9] = 1;
  std::string raw;
  int line = 0;
  // Stays empty until the first Language line. Entries read before that are stored without a
  // language and get the default at the end.
  std::optional<uint16_t> language;
  std::vector<std::pair<std::optional<uint16_t>, std::pair<uint16_t, std::u16string>>> entries;
  while (std::getline(in, raw)) {
    ++line;
    std::string t = Trim(raw);
    if (t.empty() || t[0] == '#') continue;
    // Only the first equals sign separates, so a value may contain more of them.
    size_t eq = t.find('=');
    if (eq == std::string::npos) Fail(line, "expected KEY = VALUE");
    std::string key = Trim(t.substr(0, eq));
    std::string value = t.substr(eq + 1);
    std::string lkey = Lower(key);
    // A leading digit marks a string-table entry. None of the named keys starts with one, so the
    // order of the tests is not critical here.
    if (!key.empty() && isdigit(static_cast<unsigned char>(key[0]))) {
      uint16_t id = static_cast<uint16_t>(Number(key, 0xFFFF, line, 10));
      entries.push_back({language, {id, Value(value, line)}});
    } else if (lkey == "fileversion") {
      Version(value, line, &d.fixed[2], &d.fixed[3]);
      d.version = true;
    } else if (lkey == "productversion") {
      Version(value, line, &d.fixed[4], &d.fixed[5]);
      d.version = true;
    } else if (lkey == "fileflags") {
      d.fixed[7] = Number(value, 0xFFFFFFFFu, line);
      d.version = true;
    } else if (lkey == "fileos") {
      d.fixed[8] = Number(value, 0xFFFFFFFFu, line);
      d.version = true;
    } else if (lkey == "filetype") {
      std::string v = Lower(Trim(value));
      // Number runs only when none of the three names matched, so the words are never rejected as
      // bad numbers.
      d.fixed[9] = v == "app" ? 1 : v == "dll" ? 2 : v == "drv" ? 3 : Number(value, 0xFFFFFFFFu, line);
      d.version = true;
    } else if (lkey == "filesubtype") {
      d.fixed[10] = Number(value, 0xFFFFFFFFu, line);
      d.version = true;
    } else if (lkey == "translation") {
      auto lc = LangCp(value, line);
      for (const auto& tb : d.tables)
        if (tb.lang == lc.first && tb.codepage == lc.second) Fail(line, "translation given twice");
      // Order matters: the first table supplies the default language for numbered entries and the
      // language of the version resource itself.
      d.tables.push_back({lc.first, lc.second, {}});
      d.version = true;
    } else if (lkey == "language") {
      language = static_cast<uint16_t>(Number(value, 0xFFFF, line, 16));
    } else if (lkey.rfind("string", 0) == 0) {
      // The name is cut from key and not from lkey, so it keeps its upper and lower case in the
      // resource.
      std::string rest = Trim(key.substr(6));
      std::optional<std::pair<uint16_t, uint16_t>> only;
      if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) Fail(line, "expected String[LANGUAGE,CODEPAGE] NAME");
        only = LangCp(rest.substr(1, close - 1), line);
        rest = Trim(rest.substr(close + 1));
      }
      if (rest.empty() || rest.find_first_of(" \t") != std::string::npos) Fail(line, "expected String NAME = VALUE");
      d.pending_strings.push_back({only, {Utf8ToUtf16(rest, line), Value(value, line)}});
      d.version = true;
    } else {
      Fail(line, "unknown key \"" + key + "\"");
    }
  }
  // VersionBlock and Section rely on at least one table whenever version is set. A description of
  // string tables alone keeps the list empty.
  if (d.version && d.tables.empty()) d.tables.push_back({0x0409, 0x04B0, {}});
  for (const auto& [only, kv] : d.pending_strings) {
    bool placed = false;
    for (auto& tb : d.tables) {
      if (only && (only->first != tb.lang || only->second != tb.codepage)) continue;
      // A name may occur once per table, so a general String and a String[...] of the same name
      // clash in the table they share. The statement's line number was not kept, hence the 0.
      for (auto& existing : tb.strings)
        if (existing.first == kv.first) Fail(0, "string value given twice in one table");
      tb.strings.push_back(kv);
      placed = true;
    }
    if (!placed) Fail(0, "String[...] names a translation that is not declared");
  }
  uint16_t default_lang = d.tables.empty() ? 0x0409 : d.tables[0].lang;
  for (const auto& [lang, e] : entries) {
    // The default language is filled in before the duplicate test. With a default of 0409, entry
    // 1001 placed before any Language line therefore clashes with another 1001 placed after
    // "Language = 0409".
    auto k = std::make_pair(lang.value_or(default_lang), e.first);
    if (d.strings.count(k)) Fail(0, "string " + std::to_string(e.first) + " given twice for one language");
    d.strings[k] = e.second;
  }
  d.language = default_lang;
  return d;
}

// ---------------------------------------------------------------------------------------------
// VS_VERSIONINFO in Windows' layout.

class Writer {
 public:
  std::vector<uint8_t> b;
  // Bytes are written low half first by hand, so the output is little-endian on any host. U32
  // builds on this and writes its low word first.
  void U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Str(const std::u16string& s) {
    for (char16_t c : s) U16(c);
    U16(0);
  }
  // Pads relative to the start of this buffer. That is enough for the version block because
  // Section places each resource's data at a multiple of four.
  void Align() {
    while (b.size() % 4) b.push_back(0);
  }
  // Writes a block header with a length of 0 and returns its position, which must be handed to End
  // once the contents are written. For VS_VERSION_INFO the header takes 6 bytes and the key 32
  // with its terminator, so two zero bytes follow and the value starts at 40.
  size_t Begin(const std::u16string& key, uint16_t value_length, uint16_t type) {
    Align();
    size_t start = b.size();
    U16(0);
    U16(value_length);
    U16(type);
    Str(key);
    Align();
    return start;
  }
  // Fills in the length that Begin left open. Inner blocks have to be ended before the outer one
  // so that its length covers them. Padding after a block is added by the next Begin and thus
  // counts toward the parent only.
  void End(size_t start) {
    size_t len = b.size() - start;
    if (len > 0xFFFF) Fail(0, "the version resource is larger than 64 KiB");
    b[start] = static_cast<uint8_t>(len);
    b[start + 1] = static_cast<uint8_t>(len >> 8);
  }
};

// Names a string table by language and code page, such as "040904B0". Only the eight digits are
// copied, since Str adds the terminator.
std::u16string Hex8(uint16_t lang, uint16_t cp) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04X%04X", lang, cp);
  return std::u16string(buf, buf + 8);
}

std::vector<uint8_t> VersionBlock(const Description& d) {
  Writer w;
  // 52 is the byte size of the thirteen words written next; the two must change together.
  size_t root = w.Begin(u"VS_VERSION_INFO", 52, 0);
  for (uint32_t v : d.fixed) w.U32(v);
  // With no strings at all the StringFileInfo block is left out. As soon as one table has a
  // string, the empty tables are written too.
  bool any_strings = false;
  for (const auto& t : d.tables) any_strings |= !t.strings.empty();
  if (any_strings) {
    size_t sfi = w.Begin(u"StringFileInfo", 0, 1);
    for (const auto& t : d.tables) {
      size_t st = w.Begin(Hex8(t.lang, t.codepage), 0, 1);
      for (const auto& [name, value] : t.strings) {
        // Text lengths count 16-bit units with the terminator, so "Acme" gives 5. A value too long
        // for the cast does not slip through, because End rejects a block of more than 65535
        // bytes.
        size_t s = w.Begin(name, static_cast<uint16_t>(value.size() + 1), 1);
        w.Str(value);
        w.End(s);
      }
      w.End(st);
    }
    w.End(sfi);
  }
  size_t vfi = w.Begin(u"VarFileInfo", 0, 1);
  // This value is binary, so its length is in bytes: four for each language and code page pair, in
  // the order of the Translation lines.
  size_t var = w.Begin(u"Translation", static_cast<uint16_t>(4 * d.tables.size()), 0);
  for (const auto& t : d.tables) {
    w.U16(t.lang);
    w.U16(t.codepage);
  }
  w.End(var);
  w.End(vfi);
  w.End(root);
  return w.b;
}

struct Res {
  uint16_t type, name, lang;
  std::vector<uint8_t> data;
};

// Lays out the section as four tag bytes, a count, one 16-byte entry per resource and then the
// data. Offsets count from the start of the section. They are worked out first because the entries
// stand before the data they point to.
std::vector<uint8_t> Section(const Description& d) {
  std::vector<Res> res;
  // String tables: 16 strings per block, block name id / 16 + 1.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<std::u16string>> blocks;  // (lang, block)
  for (const auto& [k, text] : d.strings) {
    if (text.size() > 0xFFFF) Fail(0, "a string is longer than 65535 characters");
    // Entry 1001 goes to block 63, slot 9, since 1001 = 62 * 16 + 9. The highest id, 65535, lands
    // in slot 15 of block 4096.
    auto& slots = blocks[{k.first, static_cast<uint16_t>(k.second / 16 + 1)}];
    // Gives a new block its 16 slots and changes nothing on later visits. Unused slots stay empty
    // and are written as a bare length of 0, which keeps the others in position.
    slots.resize(16);
    slots[k.second % 16] = text;
  }
  for (const auto& [k, slots] : blocks) {
    Writer w;
    for (const auto& s : slots) {
      // These strings carry a length in front and no terminator, unlike those Writer::Str writes.
      w.U16(static_cast<uint16_t>(s.size()));
      for (char16_t c : s) w.U16(c);
    }
    res.push_back({6, k.second, k.first, w.b});
  }
  if (d.version) res.push_back({16, 1, d.tables[0].lang, VersionBlock(d)});
  // The map above runs by language first, while the directory is ordered by type, then name, then
  // language.
  std::sort(res.begin(), res.end(), [](const Res& a, const Res& b) {
    return std::tie(a.type, a.name, a.lang) < std::tie(b.type, b.name, b.lang);
  });
  Writer w;
  w.b = {'W', 'R', 'S', '1'};
  w.U32(static_cast<uint32_t>(res.size()));
  size_t offset = 8 + 16 * res.size();
  std::vector<uint32_t> offsets;
  for (const auto& r : res) {
    // Rounds up to a multiple of four, for example 53 to 56. The last loop pads with zeros to
    // reach these same offsets, so both places must agree.
    offset = (offset + 3) & ~static_cast<size_t>(3);
    offsets.push_back(static_cast<uint32_t>(offset));
    offset += r.data.size();
  }
  for (size_t i = 0; i < res.size(); ++i) {
    w.U16(res[i].type);
    w.U16(res[i].name);
    w.U16(res[i].lang);
    w.U16(0);
    w.U32(offsets[i]);
    w.U32(static_cast<uint32_t>(res[i].data.size()));
  }
  for (size_t i = 0; i < res.size(); ++i) {
    while (w.b.size() < offsets[i]) w.b.push_back(0);
    w.b.insert(w.b.end(), res[i].data.begin(), res[i].data.end());
  }
  return w.b;
}

// Takes its own copy of the arguments because argv needs writable pointers that stay valid through
// the spawn. Returns the exit code, or -1 when the program could not be started or did not exit
// normally.
int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::cerr << "mkres: cannot run " << args[0] << "\n";
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so only that error is
  // retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Objcopy() {
  const char* env = getenv("OBJCOPY");
  // An empty OBJCOPY counts as unset. The text is used whole as the program name, so it cannot
  // carry extra options.
  return env && *env ? env : "objcopy";
}

// Repeats the description at the top of the source, so a change to the syntax has to be made in
// both.
const char kUsage[] =
    "usage: mkres [-o OUTPUT] DESCRIPTION FILE   add or replace FILE's resources (or write a copy)\n"
    "       mkres --remove [-o OUTPUT] FILE       take the resources out\n"
    "       mkres --blob DESCRIPTION OUTPUT       write the bare section contents\n"
    "       mkres -h | --help                     this text\n"
    "The objcopy used is $OBJCOPY, else \"objcopy\" from the PATH.\n"
    "\n"
    "DESCRIPTION is UTF-8 text, one statement per line; blank lines and lines starting with '#'\n"
    "are ignored; keys are case-insensitive:\n"
    "  FileVersion = 8.0.1010.0        version numbers of VS_FIXEDFILEINFO (one to four parts,\n"
    "  ProductVersion = 8.0.1010.0     each 0..65535; missing parts are 0)\n"
    "  FileFlags = 0x20                VS_FIXEDFILEINFO fields (numbers, 0x for hex)\n"
    "  FileOS = 0x40004\n"
    "  FileType = app | dll | drv | NUMBER\n"
    "  FileSubtype = NUMBER\n"
    "  Translation = 0409, 04B0        language and code page (hex); repeatable, order kept;\n"
    "                                  each gets a string table; default 0409, 04B0\n"
    "  String NAME = VALUE             a StringFileInfo value in every translation's table\n"
    "  String[0411,04B0] NAME = VALUE  a value of one table only\n"
    "  Language = 0411                 language (hex) of the string-table lines that follow;\n"
    "                                  default: the first translation's language\n"
    "  1001 = VALUE                    string-table entry (id 0..65535) of that language\n"
    "VALUE is the rest of the line, trimmed; put it in double quotes to keep outer blanks.\n"
    "Escapes in values: \\n \\r \\t \\\\ \\\" and \\uXXXX. A version resource is written when any\n"
    "version statement is present; a description with none of them writes string tables only.\n";

// Exit code 2 marks a wrong command line, as opposed to 1 for work that failed.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "mkres: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  std::string output;
  bool remove = false, blob = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-o") {
      if (i + 1 >= argc) return Usage("-o needs an output file");
      output = argv[++i];
    } else if (a == "--remove") {
      remove = true;
    } else if (a == "--blob") {
      blob = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      // Requested help goes to standard output and counts as success, whereas Usage writes to
      // standard error.
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option \"" + (a.size() > 80 ? a.substr(0, 77) + "..." : a) + "\"");
    } else {
      pos.push_back(a);
    }
  }
  try {
    // Checked before anything else, so --blob has no effect when both are given.
    if (remove) {
      if (pos.size() != 1) return Usage("--remove takes one FILE");
      std::vector<std::string> cmd = {Objcopy(), "--remove-section=.winres", pos[0]};
      if (!output.empty()) cmd.push_back(output);
      return Run(cmd) == 0 ? 0 : 1;
    }
    if (pos.size() != 2) return Usage("give a DESCRIPTION and a FILE");
    std::ifstream in(pos[0]);
    if (!in) Fail(0, "cannot read " + pos[0]);
    Description d = Parse(in);
    // The section is complete in memory before any file is written, so a mistake in the
    // description leaves the target untouched.
    std::vector<uint8_t> section = Section(d);
    std::string blob_path = blob ? pos[1] : (output.empty() ? pos[1] : output) + ".winres.tmp";
    {
      // The inner scope closes the stream before objcopy starts, so the last buffered bytes are in
      // the file when it is read.
      std::ofstream out(blob_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(section.data()), static_cast<std::streamsize>(section.size()));
      if (!out) Fail(0, "cannot write " + blob_path);
    }
    if (blob) return 0;
    // Removing the old section in the same call is what makes this a replacement: running mkres
    // twice still leaves one .winres section.
    std::vector<std::string> cmd = {Objcopy(), "--remove-section=.winres", "--add-section", ".winres=" + blob_path,
                                    "--set-section-flags", ".winres=noload,readonly", pos[1]};
    if (!output.empty()) cmd.push_back(output);
    int rc = Run(cmd);
    // Deletes the temporary file before the result is looked at, so it goes away after a failed
    // run too.
    unlink(blob_path.c_str());
    if (rc != 0) {
      std::cerr << "mkres: objcopy failed on " << pos[1] << "\n";
      return 1;
    }
    return 0;
  } catch (const Failure& f) {
    std::cerr << "mkres: " << (pos.empty() ? "" : pos[0] + ": ") << f.message << "\n";
    return 1;
  }
}
