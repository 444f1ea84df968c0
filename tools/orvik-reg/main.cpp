// orvik-reg: the administrator's command-line way into the root's registry, with the syntax
// of the Windows registry console tool:
//   orvik-reg query KEY [/v NAME | /ve] [/s]
//   orvik-reg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   orvik-reg delete KEY [/v NAME | /ve | /va] [/f]
//   orvik-reg import FILE.reg
//   orvik-reg export KEY FILE.reg [/y]
// --root DIR (or ORVIK_ROOT) selects the installation root. Exit status 0 on success, 1 with a
// one-line message otherwise.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "regtool.h"
#include "tooling.h"
#include "win32/internal/root.h"

using namespace orvik::reg;
namespace tools = orvik::tools;

namespace {

// Turns a command line into one registry operation and reports the result as text and an exit
// status. main takes out the root option, selects the installation root and passes the remaining
// arguments to the handler for the operation; the root has to be set before a handler touches the
// registry. A handler parses its switches into Options, refuses combinations that do not apply to
// it, resolves the key path and does the work. Errors travel to main as exceptions, so a handler
// returns only on success. In add, delete and export, a question on standard input guards existing
// data unless a switch answers it beforehand.
const char kUsage[] =
    "Usage: orvik-reg [--root DIR] query KEY [/v NAME | /ve] [/s]\n"
    "       orvik-reg [--root DIR] add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "       orvik-reg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]\n"
    "       orvik-reg [--root DIR] import FILE.reg\n"
    "       orvik-reg [--root DIR] export KEY FILE.reg [/y]\n"
    "       orvik-reg /? | -h | --help\n"
    "KEY: HKLM\\... or HKEY_LOCAL_MACHINE\\... (also HKCU, HKCR, HKU, HKCC).\n"
    "--root DIR: the installation root (default: ORVIK_ROOT, else ~/.orvik); made by orvik-setup.\n"
    "export writes a new file or over a regular file, keeping its mode and owner.\n";

// Because it cannot return, callers may go on as if their check held.
[[noreturn]] void Syntax() { throw Failure{"ERROR: Invalid syntax. Type \"orvik-reg /?\" for usage."}; }

std::string Lower(std::string s) {
  // tolower is undefined for negative arguments other than EOF, and a char holding a UTF-8 byte
  // may be negative, hence the cast.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the tool's own switch names are switches: "/tmp/x.reg" is a file name.
bool IsSwitch(const std::string& a) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
  std::string sw = Lower(a.substr(1));
  for (const char* known : {"v", "ve", "va", "s", "f", "y", "t", "d"})
    if (sw == known) return true;
  return false;
}

// The has_ flags record that a switch was given, apart from its text, so /d with an empty string
// differs from no /d. Recursion for query sets s, while the /s of add fills has_sep and sep
// instead.
struct Options {
  std::vector<std::string> positional;
  bool has_v = false, ve = false, va = false, s = false, f = false, y = false, has_t = false, has_d = false;
  bool has_sep = false;
  std::string v, t, d, sep;
};

// Switches are case-insensitive, written /x or -x. `with_sep`: /s takes a separator (add).
Options ParseOptions(const std::vector<std::string>& args, bool with_sep) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!IsSwitch(a)) {
      o.positional.push_back(a);
      continue;
    }
    std::string sw = Lower(a.substr(1));
    // Takes the next argument whatever it looks like, so "/d /f" stores "/f" as data and leaves f
    // unset. Advancing i keeps the loop from reading that argument a second time.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) Syntax();
      *out = args[++i];
    };
    if (sw == "v") {
      if (o.has_v) Syntax();
      o.has_v = true;
      value(&o.v);
    } else if (sw == "ve") {
      o.ve = true;
    } else if (sw == "va") {
      o.va = true;
    } else if (sw == "s" && with_sep) {
      o.has_sep = true;
      value(&o.sep);
    } else if (sw == "s") {
      o.s = true;
    } else if (sw == "f") {
      o.f = true;
    } else if (sw == "y") {
      o.y = true;
    } else if (sw == "t") {
      o.has_t = true;
      value(&o.t);
    } else if (sw == "d") {
      o.has_d = true;
      value(&o.d);
    } else {
      Syntax();
    }
  }
  // The three switches name the target in exclusive ways; Delete relies on this when it tests them
  // in turn.
  if (int(o.has_v) + int(o.ve) + int(o.va) > 1) Syntax();
  return o;
}

KeyPath Key(const std::string& text) {
  KeyPath kp;
  if (!ParseKeyPath(FromUtf8(text), &kp)) throw Failure{"ERROR: Invalid key name."};
  return kp;
}

void Check(LONG e) {
  if (e == ERROR_SUCCESS) return;
  // A key that was deleted while open gets the same wording as one that was not found.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_KEY_DELETED)
    throw Failure{"ERROR: The system was unable to find the specified registry key or value."};
  throw Failure{RegistryError(DWORD(e), u"")};
}

bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // End of input counts as "no", so an unattended run with empty input declines the change.
  if (!std::getline(std::cin, answer)) return false;
  answer = Lower(answer);
  return answer == "y" || answer == "yes";
}

// ---------------------------------------------------------------------------------------------

void PrintValue(const Value& v) {
  std::u16string name = v.name.empty() ? u"(Default)" : v.name;
  std::cout << "    " << ToUtf8(name) << "    " << ToUtf8(TypeName(v.type)) << "    " << ToUtf8(FormatData(v.type, v.data))
            << "\n";
}

// Prints one key and, with /s, descends depth first. The sum of matches goes back to Query, which
// decides whether the search failed. The caller owns key; child handles are opened and closed
// here.
int QueryTree(HKEY key, const std::u16string& display, const Options& o, bool top) {
  std::vector<Value> values = ReadValues(key);
  int matches = 0;
  if (o.has_v || o.ve) {
    // The default value has the empty name, so /ve becomes a search for a name of length zero.
    std::u16string want = o.ve ? u"" : FromUtf8(o.v);
    bool printed = false;
    for (const Value& v : values) {
      // Names match without regard to case. Unequal lengths stop the loop before it starts, so
      // v.name[i] stays in range.
      bool same = v.name.size() == want.size();
      for (size_t i = 0; same && i < want.size(); ++i) same = ToUpperW(v.name[i]) == ToUpperW(want[i]);
      if (!same) continue;
      if (!printed) std::cout << ToUtf8(display) << "\n";
      PrintValue(v);
      printed = true;
      ++matches;
    }
    // An unset default value of the key named on the command line is reported and counted as a
    // match, which keeps Query from treating it as an error.
    if (!printed && o.ve && top && !o.s) {
      std::cout << ToUtf8(display) << "\n    (Default)    REG_SZ    (value not set)\n\n";
      ++matches;
    }
    if (printed) std::cout << "\n";
  } else {
    // Without /s, a key that has no values gets no heading, just the paths of its subkeys below.
    if (!values.empty() || o.s) {
      std::cout << ToUtf8(display) << "\n";
      for (const Value& v : values) PrintValue(v);
      std::cout << "\n";
    }
  }
  std::vector<std::u16string> subkeys = ReadSubkeys(key);
  for (const std::u16string& sub : subkeys) {
    std::u16string child_display = display + u"\\" + sub;
    if (!o.s) {
      if (!o.has_v && !o.ve) std::cout << ToUtf8(child_display) << "\n";
      continue;
    }
    HKEY child = nullptr;
    Check(RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child));
    // A Failure from deeper in the tree passes through here, so the child has to be closed on that
    // path too.
    try {
      matches += QueryTree(child, child_display, o, false);
    } catch (...) {
      RegCloseKey(child);
      throw;
    }
    RegCloseKey(child);
  }
  return matches;
}

int Query(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, false);
  if (o.positional.size() != 1 || o.va || o.f || o.y || o.has_t || o.has_d) Syntax();
  KeyPath kp = Key(o.positional[0]);
  HKEY key = nullptr;
  Check(RegOpenKeyExW(kp.root, kp.sub.c_str(), 0, KEY_READ, &key));
  std::cout << "\n";
  int matches = 0;
  try {
    matches = QueryTree(key, kp.display, o, true);
  } catch (...) {
    RegCloseKey(key);
    throw;
  }
  RegCloseKey(key);
  if (o.has_v || o.ve) {
    // A recursive search that finds nothing still succeeds and reports 0 matches; zero matches are
    // an error just for the search of a single key.
    if (o.s) std::cout << "End of search: " << matches << " match(es) found.\n";
    else if (matches == 0)
      throw Failure{"ERROR: The system was unable to find the specified registry key or value."};
  }
  return 0;
}

// The data of `add` in the registry's binary form.
std::string AddData(DWORD type, const Options& o) {
  std::u16string d = FromUtf8(o.d);
  auto utf16 = [](const std::u16string& s) {
    std::string b(s.size() * 2, '\0');
    if (!s.empty()) std::memcpy(b.data(), s.data(), b.size());
    return b;
  };
  // Base 0 lets the prefix choose: "0x1F" is 31, "010" is octal 8, "12" is 12. errno is cleared
  // first because strtoull signals overflow through it; *end catches trailing characters as in
  // "12x", and max keeps the cast to DWORD from cutting off high bits.
  auto number = [&](unsigned long long max) {
    const char* p = o.d.c_str();
    if (o.d.empty() || *p == '-' || *p == '+') throw Failure{"ERROR: Invalid data: " + tools::Shorten(o.d) + "."};
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 0);
    if (errno || *end || v > max) throw Failure{"ERROR: Invalid data: " + tools::Shorten(o.d) + "."};
    return v;
  };
  switch (type) {
    case REG_SZ:
    // The terminator is part of the stored data: "ab" becomes three units, or six bytes.
    case REG_EXPAND_SZ: return utf16(d + u'\0');
    case REG_MULTI_SZ: {
      // The default separator is the two characters backslash and zero, not a NUL. FormatData
      // prints lists in the same form.
      std::u16string sep = o.has_sep ? FromUtf8(o.sep) : std::u16string(u"\\0");
      if (sep.empty()) Syntax();
      std::u16string list;
      size_t start = 0;
      // Ends each item with a NUL: "a\0b" gives a, NUL, b, NUL, and the closing NUL follows after
      // the loop. A single trailing separator is accepted because the empty rest is dropped. An
      // empty item before a separator fails, since in the stored form it would look like the end
      // of the list.
      while (!d.empty() && start <= d.size()) {
        size_t at = d.find(sep, start);
        std::u16string item = d.substr(start, at == std::u16string::npos ? std::u16string::npos : at - start);
        if (item.empty() && at != std::u16string::npos) throw Failure{"ERROR: Invalid data: empty string in list."};
        if (!item.empty()) list += item + u'\0';
        if (at == std::u16string::npos) break;
        start = at + sep.size();
      }
      list += u'\0';
      return utf16(list);
    }
    case REG_DWORD: {
      DWORD v = DWORD(number(0xffffffffull));
      return std::string(reinterpret_cast<const char*>(&v), 4);
    }
    case REG_DWORD_BIG_ENDIAN: {
      DWORD v = DWORD(number(0xffffffffull));
      // The most significant byte comes first whatever the host order: 0x12345678 is stored as 12
      // 34 56 78.
      char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
      return std::string(b, 4);
    }
    case REG_QWORD: {
      ULONGLONG v = number(~0ull);
      return std::string(reinterpret_cast<const char*>(&v), 8);
    }
    case REG_BINARY:
    case REG_NONE: {
      if (o.d.size() % 2) throw Failure{"ERROR: Invalid data: hexadecimal digits come in pairs."};
      std::string out;
      for (size_t i = 0; i < o.d.size(); i += 2) {
        char* end = nullptr;
        std::string pair = o.d.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        // strtol would accept a space or sign at the start of the pair, so the first character is
        // tested too, while *end rejects a bad second one. "0aff" gives the bytes 0a and ff; "0x"
        // fails.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) throw Failure{"ERROR: Invalid data: " + tools::Shorten(o.d) + "."};
        out.push_back(char(v));
      }
      return out;
    }
    default: throw Failure{"ERROR: The type " + tools::Shorten(o.t) + " cannot be added."};
  }
}

int Add(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, true);
  if (o.positional.size() != 1 || o.va || o.s || o.y) Syntax();
  KeyPath kp = Key(o.positional[0]);
  DWORD type = REG_SZ;
  if (o.has_t && !TypeFromName(FromUtf8(o.t), &type)) throw Failure{"ERROR: Invalid type: " + tools::Shorten(o.t) + "."};
  // A separator has meaning just for a list, and it is refused here before the key is created.
  if (o.has_sep && type != REG_MULTI_SZ) Syntax();
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so add with nothing but KEY makes an
  // empty key.
  Check(RegCreateKeyExW(kp.root, kp.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  struct Close {
    HKEY k;
    ~Close() { RegCloseKey(k); }
  } close{key};
  // Either /t or /d is enough to write a value; without /v the name stays empty and the default
  // value is set.
  bool set_value = o.has_v || o.ve || o.has_d || o.has_t;
  if (set_value) {
    std::u16string name = o.has_v ? FromUtf8(o.v) : std::u16string();
    std::string data = AddData(type, o);
    // Passing no buffers makes the query a plain existence test. With /f both the test and the
    // question are skipped.
    if (!o.f && RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !Confirm("Value " + (name.empty() ? std::string("(Default)") : ToUtf8(name)) + " exists, overwrite"))
      throw Failure{"The operation was cancelled by the user."};
    Check(RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size())));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, false);
  if (o.positional.size() != 1 || o.s || o.y || o.has_t || o.has_d) Syntax();
  KeyPath kp = Key(o.positional[0]);
  if (o.has_v || o.ve) {
    std::u16string name = o.has_v ? FromUtf8(o.v) : std::u16string();
    HKEY key = nullptr;
    Check(RegOpenKeyExW(kp.root, kp.sub.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key));
    struct Close {
      HKEY k;
      ~Close() { RegCloseKey(k); }
    } close{key};
    // Tested before the question, so the user is not asked about a value that does not exist.
    Check(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr));
    if (!o.f && !Confirm("Delete the registry value " + (name.empty() ? std::string("(Default)") : ToUtf8(name))))
      throw Failure{"The operation was cancelled by the user."};
    Check(RegDeleteValueW(key, name.c_str()));
  } else if (o.va) {
    HKEY key = nullptr;
    Check(RegOpenKeyExW(kp.root, kp.sub.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key));
    struct Close {
      HKEY k;
      ~Close() { RegCloseKey(k); }
    } close{key};
    if (!o.f && !Confirm("Delete all values under the registry key " + ToUtf8(kp.display)))
      throw Failure{"The operation was cancelled by the user."};
    // ReadValues returns a finished list before the first deletion. Deleting while enumerating by
    // index would shift the remaining values and skip some.
    for (const Value& v : ReadValues(key)) Check(RegDeleteValueW(key, v.name.c_str()));
  } else {
    if (kp.sub.empty()) throw Failure{"ERROR: A root key cannot be deleted."};
    HKEY key = nullptr;
    // Opened just to prove that the key exists before the question. The handle is not needed
    // later, as RegDeleteTreeW works from the root and the path.
    Check(RegOpenKeyExW(kp.root, kp.sub.c_str(), 0, KEY_READ, &key));
    RegCloseKey(key);
    if (!o.f && !Confirm("Delete the registry key " + ToUtf8(kp.display)))
      throw Failure{"The operation was cancelled by the user."};
    Check(RegDeleteTreeW(kp.root, kp.sub.c_str()));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Import(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, false);
  if (o.positional.size() != 1 || o.has_v || o.ve || o.va || o.s || o.f || o.y || o.has_t || o.has_d) Syntax();
  ImportRegFile(o.positional[0]);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Export(const std::vector<std::string>& args) {
  Options o = ParseOptions(args, false);
  if (o.positional.size() != 2 || o.has_v || o.ve || o.va || o.s || o.f || o.has_t || o.has_d) Syntax();
  KeyPath kp = Key(o.positional[0]);
  const std::string& file = o.positional[1];
  struct stat st;
  // CheckExportTarget throws for a target that cannot be replaced, so the question is put for a
  // regular file alone. The check is repeated when the file is written, since time passes while
  // the user answers.
  if (CheckExportTarget(file, &st) && !o.y && !Confirm("File " + file + " already exists. Overwrite"))
    throw Failure{"The operation was cancelled by the user."};
  ExportRegFile(kp, file);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  const char* root = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The option is taken out wherever it stands, before the handlers parse their switches. If it
    // is given twice, the last one counts.
    if (a == "--root") {
      if (i + 1 >= argc) {
        std::cerr << "ERROR: --root needs a folder.\n";
        return 1;
      }
      root = argv[++i];
    } else if (a.rfind("--root=", 0) == 0) {
      // 7 is the length of "--root=". The pointer goes into argv and not into the local copy a,
      // which ends with this pass of the loop.
      root = argv[i] + 7;
    } else {
      args.push_back(a);
    }
  }
  try {
    if (args.empty()) Syntax();
    std::string cmd = Lower(args[0]);
    // Help is answered before the installation root is selected, so it does not depend on one.
    if (cmd == "/?" || cmd == "-?" || cmd == "-h" || cmd == "--help" || cmd == "help") {
      std::cout << kUsage;
      return 0;
    }
    const char* const commands[] = {"query", "add", "delete", "import", "export"};
    // An unknown name is refused before the root is selected. This also lets the last return below
    // stand for export without a test.
    if (std::find(std::begin(commands), std::end(commands), cmd) == std::end(commands))
      throw Failure{"ERROR: Invalid syntax. \"" + tools::Shorten(args[0]) +
                    "\" is not an operation. Type \"orvik-reg /?\" for usage."};
    std::string problem;
    if (!tools::UseInstallationRoot(root, &problem)) throw Failure{"ERROR: " + problem};
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "query") return Query(rest);
    if (cmd == "add") return Add(rest);
    if (cmd == "delete") return Delete(rest);
    if (cmd == "import") return Import(rest);
    return Export(rest);
  } catch (const Failure& f) {
    // A query may have printed part of its result already; flushing puts that text ahead of the
    // error message.
    std::cout << std::flush;
    std::cerr << f.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 1;
  }
}
