// Step: the drive map. C: is a fixed drive on the root's drive_c folder; --drive adds or
// changes further letters. Letters already mapped are left as they are.
#include <filesystem>

#include "setup.h"
#include "win32/internal/root.h"

namespace {

const char* TypeName(UINT type) {
  switch (type) {
    case DRIVE_FIXED: return "fixed";
    case DRIVE_REMOVABLE: return "removable";
    case DRIVE_CDROM: return "cdrom";
    case DRIVE_REMOTE: return "remote";
    case DRIVE_RAMDISK: return "ramdisk";
    case DRIVE_NO_ROOT_DIR: return "no folder";
    default: return "unknown";
  }
}

void Drives(setup::Context& ctx) {
  const std::string root = ctx.options.root;
  std::error_code ec;
  std::filesystem::create_directories(root + "/drive_c", ec);
  // C: on the root's drive_c, unless it is mapped already (an empty root only implies it:
  // written out so that every tool sees it; a folder chosen by an administrator stays).
  bool linked = std::filesystem::is_symlink(std::filesystem::symlink_status(root + "/dosdevices/c:", ec));
  if (!linked && !OrvikSetDriveFolder(u'C', "../drive_c")) {
    ctx.Fail("cannot map C: to " + root + "/drive_c in " + root + "/dosdevices: " + setup::ErrorText(GetLastError()));
    return;
  }
  for (const setup::DriveOption& d : ctx.options.drives) {
    std::string folder = d.host_folder;
    if (folder.empty()) {
      char name[16];
      std::snprintf(name, sizeof name, "drive_%c", char(d.letter - u'A' + 'a'));
      folder = root + "/" + name;
    }
    // The root's own drive folders are made; an administrator's folder only when asked
    // (orvik-setup refused a missing one before any step ran).
    if (d.host_folder.empty() || ctx.options.create_drive_folders) {
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        ctx.Fail(std::string("cannot create the folder of drive ") + char(d.letter) + ": " + folder + ": " +
                 ec.message());
        return;
      }
    }
    folder = std::filesystem::absolute(folder, ec).string();
    if (!OrvikSetDriveFolder(d.letter, folder.c_str()) || !OrvikSetDriveType(d.letter, d.type)) {
      ctx.Fail(std::string("cannot map ") + char(d.letter) + ": to " + folder + " in " + root +
               "/dosdevices: " + setup::ErrorText(GetLastError()));
      return;
    }
  }
  ctx.Report("Drives:");
  DWORD letters = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(letters & (1u << i))) continue;
    WCHAR letter = WCHAR(u'A' + i);
    w32::DriveInfo info = w32::GetDriveInfo(letter);
    char line[64];
    std::snprintf(line, sizeof line, "  %c:  %-10s", char('A' + i), TypeName(info.type));
    ctx.Report(line + setup::Narrow(info.device) + "  " + (info.folder.empty() ? "(no folder)" : info.folder));
  }
}

}  // namespace

ORVIK_SETUP_STEP("drives", 10, Drives);
