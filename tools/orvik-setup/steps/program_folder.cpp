// Step: the program folder "C:\Program Files\Quolvex\Vantora\" and its subfolders. Later
// steps copy the service's files into it.
#include "program_folder.h"

#include "setup.h"

namespace setup {
const char16_t* const kProgramFolder = u"C:\\Program Files\\Quolvex\\Vantora\\";
}

namespace {

const char16_t* const kSubfolders[] = {u"Suspect", u"Temp", u"Temp\\PFW", u"Misc", u"HLog", u"FLog", u"ConnLog"};

void ProgramFolder(setup::Context& ctx) {
  std::u16string base = setup::kProgramFolder;
  setup::EnsureFolder(ctx, base.substr(0, base.size() - 1));
  std::string names;
  for (const char16_t* sub : kSubfolders) {
    setup::EnsureFolder(ctx, base + sub);
    names += (names.empty() ? "" : ", ") + setup::Narrow(sub);
  }
  ctx.Report("Program folder:    " + setup::Narrow(base) + "  (" + setup::HostOf(base) + ")");
  ctx.Report("  " + names);
}

}  // namespace

ORVIK_SETUP_STEP("program folder", 30, ProgramFolder);
