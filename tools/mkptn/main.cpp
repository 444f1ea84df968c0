// mkptn: pattern files of the scan engine from a text source, and back.
//   mkptn build SOURCE [-o DIR|FILE]   writes eng$ptn.NNN / qxaptn.NNN (into DIR, default ".")
//   mkptn dump PATTERN                 prints the source of a pattern file
//   mkptn check PATTERN                reads a pattern file and prints a summary
// The source format is described in components/ptn/ptn.h. Errors are one line on stderr
// ("mkptn: SOURCE: line N: ...") and exit code 1; usage errors exit 2.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ptn.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: mkptn build SOURCE [-o DIR|FILE]\n"
               "       mkptn dump PATTERN\n"
               "       mkptn check PATTERN\n");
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

int Build(const std::string& source, std::string out) {
  std::ifstream f(source, std::ios::binary);
  if (!f) return Fail(source + ": cannot open");
  std::stringstream ss;
  ss << f.rdbuf();
  orvik::ptn::Pattern p;
  std::string error;
  if (!orvik::ptn::ParseSource(ss.str(), &p, &error)) return Fail(source + ": " + error);
  if (out.empty()) out = ".";
  std::string name = orvik::ptn::FileName(p.family, p.number);
  std::string path = IsDir(out) ? out + "/" + name : out;
  if (orvik::ptn::NumberFromName(path) != p.number)
    return Fail(path + ": the file name must end in ." + orvik::ptn::ExtensionFromNumber(p.number));
  if (!orvik::ptn::WriteFile(path, p, &error)) return Fail(error);
  std::printf("%s\n", path.c_str());
  return 0;
}

int Dump(const std::string& path, bool summary) {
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
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if (cmd == "build") {
    std::string out;
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-o" && i + 1 < argc) out = argv[++i];
      else return Usage();
    }
    return Build(argv[2], out);
  }
  if ((cmd == "dump" || cmd == "check") && argc == 3) return Dump(argv[2], cmd == "check");
  return Usage();
}
