// Cleanup patterns: file form and text source (see cleanup_ptn.h).
#include "cleanup_ptn.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "ptn.h"

namespace orvik::qscptn {
namespace {

// Converts cleanup patterns between three shapes: the Pattern struct, the binary section file and
// the text source. Encode checks the struct, lays out the data blocks and has Section wrap each in
// a header with its CRC; Decode walks the sections back, checking every length before it reads.
// ParseSource and DumpSource do the same for text, by way of Tokens and Quoted. Decode and
// ParseSource fill a local Pattern and move it to the caller only on success, so a failed call
// leaves the caller's object as it was.
constexpr uint8_t kFormat = 1;

// Keeps the low 16 bits only, so callers must check the range first; Encode does so for the number
// and the lengths.
void Put16(std::vector<uint8_t>* o, uint32_t v) {
  o->push_back(uint8_t(v));
  o->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* o, uint32_t v) {
  Put16(o, v & 0xFFFF);
  Put16(o, v >> 16);
}
// The bytes widen to uint32_t so that Get32 can shift the upper half by 16 without overflowing a
// signed int. The bytes 1A D1 BD 1A read as 0x1ABDD11A.
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// The CRC covers the data and not the header. The size field has 16 bits, which is why Encode
// limits the table to kMaxData before it comes here.
void Section(std::vector<uint8_t>* out, uint32_t kind, int number, const std::vector<uint8_t>& data) {
  Put32(out, kind);
  Put16(out, 1);
  Put32(out, orvik::ptn::Crc(0, data.data(), data.size()));
  Put16(out, uint32_t(number));
  Put16(out, uint32_t(data.size()));
  out->insert(out->end(), data.begin(), data.end());
}

// The cast to unsigned char matters: tolower is undefined for the negative values that bytes above
// 127 can have as plain char.
std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower((unsigned char)c));
  return s;
}

// Blank-separated tokens; "..." keeps blanks (no escapes: Windows paths hold no quotes).
bool Tokens(const std::string& line, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      const size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return false;
      out->push_back(line.substr(i + 1, end - i - 1));
      // The closing quote ends the token even without a blank after it, so "a b"c gives two
      // tokens. Empty quotes give an empty token, which ParseSource has to reject where a name or
      // path is needed.
      i = end + 1;
      continue;
    }
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    out->push_back(line.substr(i, end - i));
    i = end;
  }
  return true;
}

bool Number(const std::string& s, long long lo, long long hi, long long* v) {
  // Ten digits at most always fit a long long, so std::stoll below cannot throw for an overlong
  // number.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *v = std::stoll(s);
  return *v >= lo && *v <= hi;
}

// An empty string needs the quotes too, or its token would vanish from the line; an unquoted "#"
// would cut the line off as a comment.
std::string Quoted(const std::string& s) {
  return s.find_first_of(" \t#") == std::string::npos && !s.empty() ? s : "\"" + s + "\"";
}

}  // namespace

std::string FileName(Family family) { return family == Family::Spyware ? "qxadce.ptn" : "qsc.ptn"; }

// The smallest accepted size is two headers and the version data, 2 * 14 + 4 = 32 bytes. The
// second header then starts at offset 18, where its kind is read. This is a quick look at the
// start only: no CRC is checked.
bool LooksLikeCleanupPattern(const uint8_t* data, size_t size) {
  // A version section of 4 bytes, then the threat table.
  if (size < 2 * kHeaderSize + 4 || Get32(data) != kVersionSection || Get16(data + 4) != 1 || Get16(data + 12) != 4)
    return false;
  return Get32(data + kHeaderSize + 4) == kThreatSection;
}

bool Encode(const Pattern& p, std::vector<uint8_t>* out, std::string* error) {
  if (p.number < 0 || p.number > 65535) {
    *error = "number must be 0-65535";
    return false;
  }
  std::vector<uint8_t> version, info, table;
  // Version 0 stands for "not given": number 123 is then stored as version 12300.
  Put32(&version, p.version ? p.version : uint32_t(p.number) * 100);
  info.push_back(kFormat);
  info.push_back(uint8_t(p.family));
  Put16(&info, uint32_t(p.year));
  info.push_back(uint8_t(p.month));
  info.push_back(uint8_t(p.day));
  for (const Threat& t : p.threats) {
    // Name length and leftover count each go into one byte, hence the limits of 255.
    if (t.name.empty() || t.name.size() > kMaxName || t.leftovers.size() > 255) {
      *error = "threat \"" + t.name + "\": name of 1-255 bytes and at most 255 leftovers";
      return false;
    }
    table.push_back(uint8_t(t.name.size()));
    table.insert(table.end(), t.name.begin(), t.name.end());
    table.push_back(uint8_t(t.leftovers.size()));
    for (const Leftover& l : t.leftovers) {
      // The last test wants a value name exactly when the leftover is a registry value. Decode
      // applies the same rule, so what passes here can be read back.
      if (l.path.empty() || l.path.size() > kMaxPath || l.valueName.size() > kMaxName ||
          (l.kind == Kind::File) != l.valueName.empty()) {
        *error = "threat \"" + t.name + "\": bad leftover \"" + l.path + "\"";
        return false;
      }
      table.push_back(uint8_t(l.kind));
      Put16(&table, uint32_t(l.path.size()));
      table.insert(table.end(), l.path.begin(), l.path.end());
      table.push_back(uint8_t(l.valueName.size()));
      table.insert(table.end(), l.valueName.begin(), l.valueName.end());
    }
  }
  if (table.size() > kMaxData) {
    *error = "the threat table exceeds " + std::to_string(kMaxData) + " bytes";
    return false;
  }
  // The output is touched only after all checks have passed. The threat table must directly follow
  // the version section, since LooksLikeCleanupPattern expects it there.
  out->clear();
  Section(out, kVersionSection, p.number, version);
  Section(out, kThreatSection, p.number, table);
  Section(out, kInfoSection, p.number, info);
  return true;
}

bool Decode(const uint8_t* data, size_t size, Pattern* out, std::string* error) {
  Pattern p;
  bool haveVersion = false, haveInfo = false, haveTable = false;
  // -1 means that no section has been seen yet; after the first one, all must carry the same
  // number, those of unknown kinds included.
  int number = -1;
  size_t at = 0;
  auto fail = [&](const std::string& m) {
    *error = m;
    return false;
  };
  while (at < size) {
    if (size - at < kHeaderSize) return fail("truncated section header at offset " + std::to_string(at));
    const uint8_t* h = data + at;
    const uint32_t kind = Get32(h), count = Get16(h + 4), crc = Get32(h + 6), num = Get16(h + 10),
                   each = Get16(h + 12);
    const size_t length = size_t(count) * each;
    // Compares with what is left instead of adding to the offset, so a large length cannot wrap.
    // The header check above keeps the subtraction from going below zero.
    if (size - at - kHeaderSize < length) return fail("truncated section at offset " + std::to_string(at));
    const uint8_t* d = h + kHeaderSize;
    if (orvik::ptn::Crc(0, d, length) != crc) return fail("bad CRC in the section at offset " + std::to_string(at));
    if (number >= 0 && int(num) != number) return fail("section numbers differ");
    number = int(num);
    if (kind == kVersionSection) {
      if (length != 4) return fail("bad version section");
      p.version = Get32(d);
      haveVersion = true;
    } else if (kind == kInfoSection) {
      // Family has only the values 0 and 1, so anything higher is refused before the cast.
      if (length != 6 || d[0] != kFormat || d[1] > 1) return fail("bad info section");
      p.family = Family(d[1]);
      p.year = int(Get16(d + 2));
      p.month = d[4];
      p.day = d[5];
      haveInfo = true;
    } else if (kind == kThreatSection) {
      size_t i = 0;
      // Tells whether n more bytes remain in the section. It must be asked before each read, and i
      // never passes length, so the subtraction cannot wrap.
      auto need = [&](size_t n) { return length - i >= n; };
      while (i < length) {
        Threat t;
        // Asks for the length byte, the name and the count byte together: a name of 2 bytes needs
        // 4, so the count can be read below without another check.
        if (!need(1) || !need(1 + size_t(d[i]) + 1)) return fail("malformed threat table");
        t.name.assign(reinterpret_cast<const char*>(d + i + 1), d[i]);
        i += 1 + d[i];
        const unsigned n = d[i++];
        for (unsigned k = 0; k < n; ++k) {
          Leftover l;
          if (!need(3) || d[i] > 1) return fail("malformed threat table");
          l.kind = Kind(d[i]);
          const size_t pl = Get16(d + i + 1);
          i += 3;
          // The extra byte is the value name's length, read right after the path. It is present
          // for files too, as 0.
          if (!need(pl + 1)) return fail("malformed threat table");
          l.path.assign(reinterpret_cast<const char*>(d + i), pl);
          i += pl;
          const size_t vl = d[i++];
          if (!need(vl)) return fail("malformed threat table");
          l.valueName.assign(reinterpret_cast<const char*>(d + i), vl);
          i += vl;
          if (l.path.empty() || (l.kind == Kind::File) != l.valueName.empty()) return fail("malformed leftover");
          t.leftovers.push_back(std::move(l));
        }
        if (t.name.empty()) return fail("malformed threat table");
        p.threats.push_back(std::move(t));
      }
      haveTable = true;
    }
    at += kHeaderSize + length;
  }
  // Sections may come in any order here, but all three kinds must appear. An empty threat table is
  // accepted and gives a pattern without threats.
  if (!haveVersion || !haveInfo || !haveTable) return fail("not a cleanup pattern (a section is missing)");
  p.number = number;
  *out = std::move(p);
  return true;
}

bool ParseSource(const std::string& text, Pattern* out, std::string* error) {
  Pattern p;
  bool haveFamily = false, haveNumber = false;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& m) {
    *error = "line " + std::to_string(lineNo) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    // A "#" inside quotes belongs to the token.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '#' && !quoted) {
        line.resize(i);
        break;
      }
    }
    std::vector<std::string> tok;
    if (!Tokens(line, &tok)) return fail("unterminated \"");
    if (tok.empty()) continue;
    const std::string kw = Lower(tok[0]);
    // Checked before the keyword is looked at, so an unknown first statement gets this message as
    // well.
    if (!haveFamily && kw != "pattern") return fail("the first statement must be \"pattern cleanup|spyware-cleanup\"");
    if (kw == "pattern") {
      if (haveFamily) return fail("\"pattern\" given twice");
      const std::string f = tok.size() == 2 ? Lower(tok[1]) : "";
      if (f == "cleanup") p.family = Family::Virus;
      else if (f == "spyware-cleanup") p.family = Family::Spyware;
      else return fail("usage: pattern cleanup|spyware-cleanup");
      haveFamily = true;
    } else if (kw == "number") {
      long long v = 0;
      if (tok.size() != 2 || !Number(tok[1], 0, 65535, &v)) return fail("number must be 0-65535");
      p.number = int(v);
      haveNumber = true;
    } else if (kw == "version") {
      if (tok.size() != 2 || !orvik::ptn::ParseSourceVersion(tok[1], &p.version))
        return fail("version must be 1-4294967295");
    } else if (kw == "date") {
      if (tok.size() != 2 || !orvik::ptn::ParseSourceDate(tok[1], &p.year, &p.month, &p.day))
        return fail("date must be YYYY-MM-DD (1900-2155)");
    } else if (kw == "threat") {
      if (tok.size() != 2 || tok[1].empty() || tok[1].size() > kMaxName) return fail("usage: threat NAME (1-255 bytes)");
      // Opens a new threat; the "file" and "regvalue" statements that follow attach to the last
      // one in the list.
      p.threats.push_back(Threat{tok[1], {}});
    } else if (kw == "file" || kw == "regvalue") {
      if (p.threats.empty()) return fail("\"" + kw + "\" before the first \"threat\"");
      Leftover l;
      if (kw == "file") {
        if (tok.size() != 2) return fail("usage: file PATH");
        l.path = tok[1];
      } else {
        if (tok.size() != 3 || tok[2].empty()) return fail("usage: regvalue KEY NAME");
        l.kind = Kind::RegistryValue;
        l.path = tok[1];
        l.valueName = tok[2];
      }
      if (l.path.empty() || l.path.size() > kMaxPath || l.valueName.size() > kMaxName)
        return fail("path of 1-259 bytes, value name of at most 255");
      // Encode stores the count in one byte; refusing here gives the error a line number.
      if (p.threats.back().leftovers.size() >= 255) return fail("at most 255 leftovers per threat");
      p.threats.back().leftovers.push_back(std::move(l));
    } else {
      return fail("unknown statement \"" + tok[0] + "\"");
    }
  }
  // Reached after the last line, so the message carries the number of that line.
  if (!haveFamily) return fail("the first statement must be \"pattern cleanup|spyware-cleanup\"");
  if (!haveNumber) return fail("\"number\" is required");
  *out = std::move(p);
  return true;
}

// Writes the defaults out: number 12 with version 0 gives "version 1200", the value Encode would
// store.
std::string DumpSource(const Pattern& p) {
  std::ostringstream o;
  o << "pattern " << (p.family == Family::Spyware ? "spyware-cleanup" : "cleanup") << "\n";
  o << "number " << p.number << "\n";
  o << "version " << (p.version ? p.version : uint32_t(p.number) * 100) << "\n";
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.year, p.month, p.day);
  o << "date " << date << "\n";
  for (const Threat& t : p.threats) {
    o << "threat " << Quoted(t.name) << "\n";
    for (const Leftover& l : t.leftovers) {
      if (l.kind == Kind::File)
        o << "file " << Quoted(l.path) << "\n";
      else
        o << "regvalue " << Quoted(l.path) << " " << Quoted(l.valueName) << "\n";
    }
  }
  return o.str();
}

}  // namespace orvik::qscptn
