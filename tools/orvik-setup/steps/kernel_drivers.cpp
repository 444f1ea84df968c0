// Step: the kernel driver images — the engine driver ZuviNt.sys, the filter driver of both
// families (QxFilter.sys, QxXPFlt.sys) and the pre-filter QxPreFlt.sys — copied into the program
// folder, where the service's driver installation creates and starts their services. With
// --demo, also the demo pattern set (virus and spyware pattern) built by mkptn.
#include "program_folder.h"
#include "setup.h"

namespace {

const char* const kDriverFiles[] = {"ZuviNt.sys", "QxFilter.sys", "QxXPFlt.sys", "QxPreFlt.sys"};
const char* const kDemoPatterns[] = {"demo/eng$ptn.100", "demo/qxaptn.100"};

void KernelDrivers(setup::Context& ctx) {
  std::string names;
  for (const char* name : kDriverFiles) {
    setup::InstallBuildFile(ctx, name);
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  ctx.Report("Kernel drivers:    " + names);
  if (!ctx.options.demo) return;
  names.clear();
  for (const char* name : kDemoPatterns) {
    setup::InstallBuildFile(ctx, name);
    names += (names.empty() ? "" : ", ") + std::string(name).substr(5);
  }
  ctx.Report("Demo patterns:     " + names);
}

}  // namespace

ORVIK_SETUP_STEP("kernel drivers", 62, KernelDrivers);
