// orvik-setup: creates or refreshes an installation root and prints where things are.
//   orvik-setup [--root DIR] [--windows 4.0|5.0|5.1|6.1] [--server] [--lang 0xNNNN]
//               [--drive LETTER:TYPE[:HOSTDIR]]... [--demo]
// Without --root: ORVIK_ROOT, else ~/.orvik. A second run keeps what exists; only the
// options given ask for changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "setup.h"
#include "win32/internal/root.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: orvik-setup [--root DIR] [--windows 4.0|5.0|5.1|6.1] [--server] [--lang 0xNNNN]\n"
               "                   [--drive LETTER:TYPE[:HOSTDIR]]... [--demo]\n"
               "  TYPE: fixed, removable, cdrom, remote, ramdisk\n"
               "  --demo: install the demo pattern set (EICAR, test virus, spyware and boot samples)\n");
}

bool ParseDrive(const std::string& arg, setup::DriveOption* d) {
  if (arg.size() < 3 || arg[1] != ':') return false;
  char letter = char(std::toupper(static_cast<unsigned char>(arg[0])));
  if (letter < 'A' || letter > 'Z') return false;
  d->letter = WCHAR(letter);
  std::string rest = arg.substr(2);
  size_t colon = rest.find(':');
  std::string type = rest.substr(0, colon);
  if (colon != std::string::npos) d->host_folder = rest.substr(colon + 1);
  static const struct {
    const char* name;
    UINT type;
  } types[] = {{"fixed", DRIVE_FIXED},   {"removable", DRIVE_REMOVABLE}, {"cdrom", DRIVE_CDROM},
               {"remote", DRIVE_REMOTE}, {"ramdisk", DRIVE_RAMDISK}};
  for (const auto& t : types)
    if (_stricmp(t.name, type.c_str()) == 0) {
      d->type = t.type;
      return colon == std::string::npos || !d->host_folder.empty();
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setup::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvik-setup: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--root") {
      const char* v = value("--root");
      if (!v) return 2;
      o.root = v;
    } else if (a == "--windows") {
      const char* v = value("--windows");
      if (!v) return 2;
      o.windows = v;
      o.windows_given = true;
      if (o.windows != "4.0" && o.windows != "5.0" && o.windows != "5.1" && o.windows != "6.1") {
        std::fprintf(stderr, "orvik-setup: --windows must be 4.0, 5.0, 5.1 or 6.1\n");
        return 2;
      }
    } else if (a == "--server") {
      o.server = true;
      o.server_given = true;
    } else if (a == "--lang") {
      const char* v = value("--lang");
      if (!v) return 2;
      char* end = nullptr;
      unsigned long id = std::strtoul(v, &end, 16);
      if (end == v || *end || id == 0 || id > 0xFFFF) {
        std::fprintf(stderr, "orvik-setup: --lang takes a language id such as 0x0409\n");
        return 2;
      }
      o.lang = LANGID(id);
      o.lang_given = true;
    } else if (a == "--drive") {
      const char* v = value("--drive");
      if (!v) return 2;
      setup::DriveOption d;
      if (!ParseDrive(v, &d)) {
        std::fprintf(stderr, "orvik-setup: bad --drive %s (LETTER:TYPE[:HOSTDIR])\n", v);
        return 2;
      }
      o.drives.push_back(d);
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "orvik-setup: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    }
  }

  std::error_code ec;
  if (!o.root.empty()) {
    std::filesystem::create_directories(o.root, ec);
    OrvikSetRoot(o.root.c_str());
  }
  o.root = w32::RootDir();
  std::filesystem::create_directories(o.root, ec);
  if (ec) {
    std::fprintf(stderr, "orvik-setup: cannot create %s: %s\n", o.root.c_str(), ec.message().c_str());
    return 1;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  setup::Context ctx(o, std::filesystem::path(self).parent_path().string());
  ctx.Report("Installation root: " + o.root);
  ctx.Report("  registry:        " + o.root + "/registry.db");
  ctx.Report("  runtime folder:  " + w32::RuntimeDir());
  for (const setup::Step& s : setup::Steps()) s.run(ctx);
  for (const std::string& line : ctx.report()) std::printf("%s\n", line.c_str());
  return ctx.failed() ? 1 : 0;
}
