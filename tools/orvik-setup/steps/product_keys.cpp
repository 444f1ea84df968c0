// Step: the product's registry keys under HKLM "SOFTWARE\Quolvex\BrolixNTCorp\CurrentVersion"
// and the values an installer sets. Existing values are kept (the GUID too).
#include <cstdio>
#include <random>

#include "program_folder.h"
#include "setup.h"

namespace {

// Fills the product's registry tree with its starting values and then reports what the registry
// really holds. ProductKeys creates the main key and its subkeys, offers each value without
// overwrite and reads it back, so a rerun shows the values that were kept, not the defaults here.
// It runs at order 40, just before the scan defaults step (41), which adds values to one of the
// same subkeys.
const char16_t* const kProductKey = u"SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion";
const char16_t* const kSubkeys[] = {u"Misc.", u"Real Time Scan Configuration", u"Scan Now Configuration",
                                    u"Prescheduled Scan Configuration", u"QSC Status"};
constexpr DWORD kServerPort = 8080;
constexpr DWORD kLocalServerPort = 21112;
const char16_t* const kProgramVersion = u"8.0";

// A random (version 4) GUID in registry form, "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}".
std::u16string NewGuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // These two bytes carry the version and variant bits while their other bits stay random: 0xA7 in
  // byte 6 becomes 0x47, and 0xE5 in byte 8 becomes 0xA5, so the Y digit is 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char s[40];
  std::snprintf(s, sizeof s, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return setup::Wide(s);
}

void ProductKeys(setup::Context& ctx) {
  HKEY k = setup::CreateKey(ctx, kProductKey);
  if (!k) return;
  for (const char16_t* sub : kSubkeys) {
    if (HKEY s = setup::CreateKey(ctx, std::u16string(kProductKey) + u"\\" + sub)) RegCloseKey(s);
  }
  // Zero-filled, so Server is offered as an empty string if the name cannot be read.
  WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(computer, &n);
  // A new GUID is drawn on each run but dropped when one is already stored, so an installation
  // keeps its identity.
  setup::SetString(ctx, k, u"GUID", NewGuid(), false);
  setup::SetString(ctx, k, u"Application Path", setup::kProgramFolder, false);
  setup::SetString(ctx, k, u"Server", computer, false);
  setup::SetDword(ctx, k, u"ServerPort", kServerPort, false);
  setup::SetDword(ctx, k, u"LocalServerPort", kLocalServerPort, false);
  if (HKEY misc = setup::CreateKey(ctx, std::u16string(kProductKey) + u"\\Misc.")) {
    setup::SetString(ctx, misc, u"ProgramVer", kProgramVersion, false);
    ctx.Report("Product key:       HKLM\\" + setup::Narrow(kProductKey));
    std::string subkeys;
    for (const char16_t* sub : kSubkeys) subkeys += (subkeys.empty() ? "" : ", ") + ("\"" + setup::Narrow(sub) + "\"");
    ctx.Report("  subkeys " + subkeys);
    for (const char16_t* name : {u"GUID", u"Application Path", u"Server"})
      ctx.Report("  " + setup::Narrow(name) + " = " + setup::Narrow(setup::GetString(k, name)));
    for (const char16_t* name : {u"ServerPort", u"LocalServerPort"}) {
      DWORD v = 0;
      setup::GetDword(k, name, &v);
      ctx.Report("  " + setup::Narrow(name) + " = " + std::to_string(v));
    }
    ctx.Report("  Misc.\\ProgramVer = " + setup::Narrow(setup::GetString(misc, u"ProgramVer")));
    RegCloseKey(misc);
  }
  RegCloseKey(k);
}

}  // namespace

ORVIK_SETUP_STEP("product keys", 40, ProductKeys);
