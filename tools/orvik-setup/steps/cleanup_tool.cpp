// Step: the damage-cleanup tool QSC.EXE (signed at build time) and its patterns qsc.ptn and
// qxadce.ptn, copied into the program folder. The signature the service checks before each
// launch uses a short key and MD5 (the format the tool's files carry), so what really guards
// the launch is that nobody but the owner (root, for an installed service) can replace the tool
// or its patterns: the program folder, its parents inside the root and these files lose every
// group and other write bit.
#include <filesystem>

#include "program_folder.h"
#include "setup.h"

namespace {

const char* const kCleanupFiles[] = {"QSC.EXE", "qsc.ptn", "qxadce.ptn"};

void OwnerWritableOnly(setup::Context& ctx, const std::string& host) {
  if (ctx.failed() || host.empty()) return;
  std::error_code ec;
  std::filesystem::permissions(host, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, ec);
  if (ec) ctx.Fail("cannot restrict the permissions of " + host + ": " + ec.message());
}

void CleanupTool(setup::Context& ctx) {
  std::string names;
  for (const char* name : kCleanupFiles) {
    setup::InstallBuildFile(ctx, name);
    OwnerWritableOnly(ctx, setup::HostOf(std::u16string(setup::kProgramFolder) + setup::Wide(name)));
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  // C:\Program Files\Quolvex\Vantora, C:\Program Files\Quolvex and C:\Program Files.
  std::u16string folder = setup::kProgramFolder;
  folder.pop_back();
  for (int level = 0; level < 3 && !ctx.failed(); ++level) {
    OwnerWritableOnly(ctx, setup::HostOf(folder));
    folder.resize(folder.find_last_of(u'\\'));
  }
  if (ctx.failed()) return;
  ctx.Report("Cleanup tool:      " + names + " (writable by the owner only)");
}

}  // namespace

ORVIK_SETUP_STEP("cleanup tool", 64, CleanupTool);
