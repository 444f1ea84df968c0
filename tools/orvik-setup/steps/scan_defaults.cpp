// Step: the settings an installer lays so that what the service reads absent matches the
// setting's default. The alert check of a detection reads "PopVirusFoundAlert" afresh and takes
// an absent value for 0, while the setting's default is 1 (a pop-up alert on a detection): the
// value is laid as 1. With --demo, the demo spyware sample can be detected: real-time spyware
// scanning on ("ScanSpyware" 1) and the sample named again among the default negative list's
// inclusions, since its category (APP) is excluded by default. Values an administrator set are
// kept.
#include "setup.h"

namespace {

const char16_t* const kRealTimeKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Real Time Scan Configuration";
const char16_t* const kSpywareCleanKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\Spyware Clean";
// The spyware name of the demo pattern's sample (components/ptn/demo/spyware.src).
const char16_t* const kDemoSpyware = u"APP_Orvik_Tracker";

void ScanDefaults(setup::Context& ctx) {
  HKEY rt = setup::CreateKey(ctx, kRealTimeKey);
  if (!rt) return;
  setup::SetDword(ctx, rt, u"PopVirusFoundAlert", 1, false);
  if (ctx.options.demo) setup::SetDword(ctx, rt, u"ScanSpyware", 1, false);
  DWORD alert = 0, spyware = 0;
  setup::GetDword(rt, u"PopVirusFoundAlert", &alert);
  const bool haveSpyware = setup::GetDword(rt, u"ScanSpyware", &spyware);
  RegCloseKey(rt);
  ctx.Report("Real-time scan:    PopVirusFoundAlert = " + std::to_string(alert) +
             (haveSpyware ? ", ScanSpyware = " + std::to_string(spyware) : std::string()));
  if (!ctx.options.demo) return;
  HKEY sc = setup::CreateKey(ctx, kSpywareCleanKey);
  if (!sc) return;
  setup::SetString(ctx, sc, u"DefaultNegativeInclusionInfo", kDemoSpyware, false);
  ctx.Report("Spyware clean:     DefaultNegativeInclusionInfo = " +
             setup::Narrow(setup::GetString(sc, u"DefaultNegativeInclusionInfo")));
  RegCloseKey(sc);
}

}  // namespace

ORVIK_SETUP_STEP("scan defaults", 41, ScanDefaults);
