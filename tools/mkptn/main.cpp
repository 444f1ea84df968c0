// mkptn: pattern files of the scan engine from a text source, and back.
//   mkptn build SOURCE [-o DIR|FILE]   writes eng$ptn.NNN / qxaptn.NNN (into DIR, default ".")
//   mkptn dump PATTERN                 prints the source of a pattern file
//   mkptn check PATTERN                reads a pattern file and prints a summary
//   mkptn -h | --help                  the usage, on standard output, exit 0
// The source format is described in components/ptn/ptn.h. A source that begins with "pattern
// cleanup" or "pattern spyware-cleanup" is a pattern of the cleanup tool (qsc.ptn, qxadce.ptn;
// format in components/qsc/cleanup_ptn.h); dump and check read both kinds. Errors are one line on stderr
// ("mkptn: SOURCE: line N: ...") and exit code 1; usage errors exit 2.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cleanup_ptn.h"
#include "engine.h"
#include "ptn.h"

namespace {

constexpr const char* kUsage =
    "usage: mkptn build SOURCE [-o DIR|FILE]   write eng$ptn.NNN / qxaptn.NNN (into DIR, default \".\")\n"
    "       mkptn dump PATTERN                 print the source of a pattern file\n"
    "       mkptn check PATTERN                read a pattern file and print a summary\n"
    "       mkptn -h | --help                  this text\n"
    "The source format is described in components/ptn/ptn.h; sources beginning with\n"
    "\"pattern cleanup\" or \"pattern spyware-cleanup\" make the cleanup tool's qsc.ptn or\n"
    "qxadce.ptn (components/qsc/cleanup_ptn.h).\n";

// A usage error: what was wrong (when one word was), then the usage, on standard error.
int Usage(const std::string& what = "") {
  if (!what.empty()) std::fprintf(stderr, "mkptn: %s\n", what.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "mkptn: %s\n", what.c_str());
  return 1;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first statement of a source names a cleanup pattern.
bool IsCleanupSource(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string kw, family;
    if (!(ls >> kw)) continue;
    ls >> family;
    for (char& c : kw) c = char(tolower((unsigned char)c));
    for (char& c : family) c = char(tolower((unsigned char)c));
    return kw == "pattern" && (family == "cleanup" || family == "spyware-cleanup");
  }
  return false;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!o.flush()) {
      *error = tmp + ": cannot write";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    *error = path + ": cannot write";
    return false;
  }
  return true;
}

int BuildCleanup(const std::string& source, const std::string& text, std::string out) {
  orvik::qscptn::Pattern p;
  std::string error;
  if (!orvik::qscptn::ParseSource(text, &p, &error)) return Fail(source + ": " + error);
  std::vector<uint8_t> bytes;
  if (!orvik::qscptn::Encode(p, &bytes, &error)) return Fail(source + ": " + error);
  if (out.empty()) out = ".";
  const std::string path = IsDir(out) ? out + "/" + orvik::qscptn::FileName(p.family) : out;
  if (!IsDir(out)) {
    const size_t slash = out.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? out : out.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return Fail(out + ": no such folder");
    if (!IsDir(parent)) return Fail(parent + ": no such folder");
  }
  if (!WriteBytes(path, bytes, &error)) return Fail(error);
  std::printf("%s\n", path.c_str());
  return 0;
}

int DumpCleanup(const std::string& path, const std::vector<uint8_t>& bytes, bool summary) {
  orvik::qscptn::Pattern p;
  std::string error;
  if (!orvik::qscptn::Decode(bytes.data(), bytes.size(), &p, &error)) return Fail(path + ": " + error);
  if (summary) {
    size_t leftovers = 0;
    for (const auto& t : p.threats) leftovers += t.leftovers.size();
    std::printf("%s: %s pattern %d, version %u, %04d-%02d-%02d, %zu threats, %zu leftovers\n", path.c_str(),
                p.family == orvik::qscptn::Family::Spyware ? "spyware-cleanup" : "cleanup", p.number, p.version,
                p.year, p.month, p.day, p.threats.size(), leftovers);
  } else {
    std::fputs(orvik::qscptn::DumpSource(p).c_str(), stdout);
  }
  return 0;
}

int Build(const std::string& source, std::string out) {
  std::ifstream f(source, std::ios::binary);
  if (!f) return Fail(source + ": cannot open");
  std::stringstream ss;
  ss << f.rdbuf();
  if (IsCleanupSource(ss.str())) return BuildCleanup(source, ss.str(), out);
  orvik::ptn::Pattern p;
  std::string error;
  if (!orvik::ptn::ParseSource(ss.str(), &p, &error)) return Fail(source + ": " + error);
  if (out.empty()) out = ".";
  std::string name = orvik::ptn::FileName(p.family, p.number);
  std::string path = IsDir(out) ? out + "/" + name : out;
  if (!IsDir(out)) {
    // -o names a file to write, or a folder that is not there: a folder is said to be missing
    // (a name ending in "/", a missing parent, or a name without a pattern number).
    const std::string ext = "." + orvik::ptn::ExtensionFromNumber(p.number);
    const size_t slash = out.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? out : out.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return Fail(out + ": no such folder");
    if (!IsDir(parent)) return Fail(parent + ": no such folder");
    if (orvik::ptn::NumberFromName(path) < 0)
      return Fail(out + ": no such folder (a file to write instead must be named like " + name + ")");
    if (orvik::ptn::NumberFromName(path) != p.number) return Fail(path + ": the file name must end in " + ext);
  }
  // The file must not match its own signatures (the program folder is scanned like any other):
  // the masked bytes of one signature could still spell another one, so another mask seed is
  // tried then. A signature that matches the file's plain text (a name) cannot be helped.
  auto db = orvik::engine::Database::Build({p}, &error);
  if (!db) return Fail(source + ": " + error);
  orvik::engine::ScanOptions options;
  options.spyware = true;
  options.maxMatches = 1;
  std::string matched;
  for (int attempt = 0;; ++attempt) {
    std::vector<uint8_t> bytes;
    if (!orvik::ptn::Encode(p, &bytes, &error)) return Fail(source + ": " + error);
    orvik::engine::ScanResult r = orvik::engine::ScanBuffer(*db, bytes.data(), bytes.size(), options);
    if (!r.infected()) break;
    matched = r.matches.front().sig->name;
    if (attempt == 15) return Fail(source + ": signature " + matched + " matches the pattern file itself");
    p.maskSeed = p.maskSeed * 2654435761u + 0x6D2B79F5u;
  }
  if (!orvik::ptn::WriteFile(path, p, &error)) return Fail(error);
  std::printf("%s\n", path.c_str());
  return 0;
}

int Dump(const std::string& path, bool summary) {
  {
    // A cleanup pattern is told by its first two sections; anything else (an open failure
    // included) is read as an engine pattern.
    std::ifstream f(path, std::ios::binary);
    uint8_t head[64] = {};
    if (f) f.read(reinterpret_cast<char*>(head), sizeof head);
    if (f.gcount() > 0 && orvik::qscptn::LooksLikeCleanupPattern(head, size_t(f.gcount()))) {
      f.clear();
      f.seekg(0);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return DumpCleanup(path, bytes, summary);
    }
  }
  orvik::ptn::Pattern p;
  std::string error;
  if (!orvik::ptn::ReadFile(path, &p, &error)) return Fail(error);
  if (summary) {
    std::printf("%s: %s pattern %d, version %u, %04d-%02d-%02d, %zu types, %zu signatures\n", path.c_str(),
                p.family == orvik::ptn::Family::Spyware ? "spyware" : "virus", p.number, p.version, p.year,
                p.month, p.day, p.types.size(), p.signatures.size());
  } else {
    std::fputs(orvik::ptn::DumpSource(p).c_str(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd != "build" && cmd != "dump" && cmd != "check") return Usage("unknown command \"" + cmd + "\"");
  if (argc < 3) return Usage();
  if (cmd == "build") {
    std::string out;
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-o" && i + 1 < argc) out = argv[++i];
      else if (a == "-o") return Usage("-o needs a folder or file");
      else return Usage("unknown option \"" + a + "\"");
    }
    return Build(argv[2], out);
  }
  if (argc == 3) return Dump(argv[2], cmd == "check");
  return Usage("unknown option \"" + std::string(argv[3]) + "\"");
}
