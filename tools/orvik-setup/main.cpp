// orvik-setup: creates or refreshes an installation root and prints where things are.
//   orvik-setup [--root DIR] [--windows 4.0|5.0|5.1|6.1] [--server] [--lang 0xNNNN]
//               [--drive LETTER:TYPE[:HOSTDIR]]... [--create-drive-folders] [--demo] [--force]
// Without --root: ORVIK_ROOT, else ~/.orvik. A second run keeps what exists; only the
// options given ask for changes. A root whose registry is damaged or lost is not laid again
// unless --force is given: the damaged hive is then set aside (renamed, never deleted).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "setup.h"
#include "tooling.h"
#include "win32/internal/root.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: orvik-setup [--root DIR] [--windows 4.0|5.0|5.1|6.1] [--server] [--lang 0xNNNN]\n"
               "                   [--drive LETTER:TYPE[:HOSTDIR]]... [--create-drive-folders] [--demo] [--force]\n"
               "  TYPE: fixed, removable, cdrom, remote, ramdisk\n"
               "  HOSTDIR: an existing folder of this machine; --create-drive-folders makes a missing one\n"
               "  --demo: install the demo pattern set (EICAR, test virus, spyware and boot samples)\n"
               "  --force: lay a new registry over a damaged or lost one (the damaged files are\n"
               "           kept beside it as registry.db.damaged-TIME)\n");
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

// Checks the root's registry before anything is laid on it. A damaged or lost hive stops the
// tool (exit 1) unless `force`: its files are then renamed aside and a new hive is laid.
bool CheckRegistry(const std::string& root, bool force) {
  char found[256] = {};
  LSTATUS e = OrvikCheckRegistry(found, sizeof found);
  if (e == ERROR_SUCCESS) return true;
  if (e == ERROR_DISK_FULL) {
    std::fprintf(stderr, "orvik-setup: cannot open the registry %s/registry.db: %s\n", root.c_str(),
                 orvik::tools::ErrorText(e).c_str());
    return false;
  }
  // Any other failure to open (a read-only or unwritable root, say) is left to the steps: the
  // first one that fails names its step, its path and the cause in its own words.
  if (e != ERROR_BADDB) return true;
  std::string what = found[0] ? std::string(" (") + found + ")" : std::string();
  if (!force) {
    std::fprintf(stderr,
                 "orvik-setup: the registry of %s is damaged or has been lost%s; the root is not laid again over it\n"
                 "orvik-setup: run with --force to set the damaged hive aside and lay a new one\n",
                 root.c_str(), what.c_str());
    return false;
  }
  // Let go of the hive before its files move.
  OrvikSetRoot(root.c_str());
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = root + "/registry.db.damaged-" + stamp;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string from = root + "/registry.db" + suffix;
    if (std::filesystem::symlink_status(from, ec).type() == std::filesystem::file_type::not_found) continue;
    std::filesystem::rename(from, aside + suffix, ec);
    if (ec) {
      std::fprintf(stderr, "orvik-setup: cannot set %s aside: %s\n", from.c_str(), ec.message().c_str());
      return false;
    }
  }
  // The page that remembers that a hive was laid goes too, so that a new one may be.
  std::filesystem::remove(w32::RuntimeDir() + "/registry.wake", ec);
  std::fprintf(stderr, "orvik-setup: the damaged registry%s was set aside as %s; laying a new one\n", what.c_str(),
               aside.c_str());
  OrvikSetRoot(root.c_str());
  e = OrvikCheckRegistry(found, sizeof found);
  if (e != ERROR_SUCCESS) {
    std::fprintf(stderr, "orvik-setup: cannot lay a new registry in %s (error %ld)\n", root.c_str(), long(e));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setup::Options o;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvik-setup: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "--root" || a.rfind("--root=", 0) == 0) {
      // "--root DIR" or "--root=DIR", as the other tools take it.
      const char* v = a == "--root" ? value("--root") : argv[i] + 7;
      if (!v) return 2;
      if (!*v) {
        std::fprintf(stderr, "orvik-setup: --root needs a folder (it is empty)\n");
        return 2;
      }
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
    } else if (a == "--create-drive-folders") {
      o.create_drive_folders = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "orvik-setup: unknown option \"%s\"\n", orvik::tools::Shorten(a).c_str());
      Usage(stderr);
      return 2;
    }
  }

  std::error_code ec;
  // A drive's host folder is the administrator's: one that is not there (a typing error, an
  // unmounted disk) is refused before anything is laid, unless it is to be made.
  for (const setup::DriveOption& d : o.drives) {
    if (d.host_folder.empty()) continue;
    const auto st = std::filesystem::status(d.host_folder, ec);
    const std::string shown = orvik::tools::Shorten(d.host_folder, 200);
    if (std::filesystem::is_directory(st)) continue;
    if (std::filesystem::exists(st)) {
      std::fprintf(stderr, "orvik-setup: the host folder of drive %c: is not a folder: %s\n", char(d.letter),
                   shown.c_str());
      return 2;
    }
    if (!o.create_drive_folders) {
      std::fprintf(stderr,
                   "orvik-setup: the host folder of drive %c: does not exist: %s (create it, or give "
                   "--create-drive-folders)\n",
                   char(d.letter), shown.c_str());
      return 2;
    }
  }
  if (!o.root.empty()) {
    std::filesystem::create_directories(o.root, ec);
    OrvikSetRoot(o.root.c_str());
  }
  o.root = w32::RootDir();
  std::filesystem::create_directories(o.root, ec);
  if (ec) {
    std::fprintf(stderr, "orvik-setup: cannot create the installation root %s: %s\n", o.root.c_str(),
                 orvik::tools::ErrorText(SetLastErrorFromErrno(ec.value())).c_str());
    return 1;
  }
  if (!CheckRegistry(o.root, force)) return 1;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  setup::Context ctx(o, std::filesystem::path(self).parent_path().string());
  ctx.Report("Installation root: " + o.root);
  ctx.Report("  registry:        " + o.root + "/registry.db");
  ctx.Report("  runtime folder:  " + w32::RuntimeDir());
  // The first failing step ends the run: what it could not make is the cause, and the report
  // of a root that is not complete would mislead.
  for (const setup::Step& s : setup::Steps()) {
    ctx.BeginStep(s.name);
    s.run(ctx);
    if (ctx.failed()) return 1;
  }
  for (const std::string& line : ctx.report()) std::printf("%s\n", line.c_str());
  return 0;
}
