// Step: the emulated Windows: C:\WINDOWS with system32 and Temp, the version and product type
// (--windows, --server) and the language (--lang) in the registry. Given either of --windows
// and --server, both version and product type are written; otherwise only missing values are.
#include <cstdio>

#include "setup.h"

namespace {

// Describes the emulated Windows in the registry and then asks the system calls what a program
// would see. The version option selects one row of a table, and the row supplies the version,
// build, service pack and product name, while the server option picks the name column and the
// product type. The step runs at order 20, after the drive map (10), because the C:\WINDOWS
// folders need a mapped C: drive.
struct WindowsVersion {
  const char* option;
  const char16_t* version;
  const char16_t* build;
  const char16_t* csd;
  const char16_t* workstation;
  const char16_t* server;
};

// The 5.1 row has the same name in both columns, so there the server option shows only in
// ProductType.
const WindowsVersion kVersions[] = {
    {"4.0", u"4.0", u"1381", u"Service Pack 6", u"Microsoft Windows NT Workstation", u"Microsoft Windows NT Server"},
    {"5.0", u"5.0", u"2195", u"Service Pack 4", u"Microsoft Windows 2000", u"Microsoft Windows 2000 Server"},
    {"5.1", u"5.1", u"2600", u"Service Pack 3", u"Microsoft Windows XP", u"Microsoft Windows XP"},
    {"6.1", u"6.1", u"7601", u"Service Pack 1", u"Windows 7 Professional", u"Windows Server 2008 R2 Standard"},
};

void Windows(setup::Context& ctx) {
  const setup::Options& o = ctx.options;
  for (const char16_t* f : {u"C:\\WINDOWS", u"C:\\WINDOWS\\system32", u"C:\\WINDOWS\\Temp"})
    setup::EnsureFolder(ctx, f);

  // Index 2 is the 5.1 row, used when no option text matches; keep it in step when rows are added
  // or reordered.
  const WindowsVersion* v = &kVersions[2];
  for (const auto& k : kVersions)
    if (o.windows == k.option) v = &k;
  // One flag governs both halves: with --server alone, the version values are also rewritten, from
  // the default "5.1" row, even over a stored 6.1.
  bool version_asked = o.windows_given || o.server_given;
  if (HKEY k = setup::CreateKey(ctx, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    setup::SetString(ctx, k, u"CurrentVersion", v->version, version_asked);
    setup::SetString(ctx, k, u"CurrentBuildNumber", v->build, version_asked);
    setup::SetString(ctx, k, u"CSDVersion", v->csd, version_asked);
    setup::SetString(ctx, k, u"ProductName", o.server ? v->server : v->workstation, version_asked);
    setup::SetString(ctx, k, u"SystemRoot", u"C:\\WINDOWS", false);
    RegCloseKey(k);
  }
  if (HKEY k = setup::CreateKey(ctx, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions")) {
    setup::SetString(ctx, k, u"ProductType", o.server ? u"ServerNT" : u"WinNT", version_asked);
    RegCloseKey(k);
  }
  if (HKEY k = setup::CreateKey(ctx, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language")) {
    char hex[8];
    // Four zero-padded hex digits without a prefix: 0x0409 is stored as "0409".
    std::snprintf(hex, sizeof hex, "%04X", unsigned(o.lang));
    setup::SetString(ctx, k, u"Default", setup::Wide(hex), o.lang_given);
    setup::SetString(ctx, k, u"InstallLanguage", setup::Wide(hex), o.lang_given);
    RegCloseKey(k);
  }

  // What a program of the root now sees.
  WCHAR dir[MAX_PATH];
  GetWindowsDirectoryW(dir, MAX_PATH);
  ctx.Report(std::string("Windows:           ") + setup::Narrow(dir) + "  (" + setup::HostOf(dir) + ")");
  OSVERSIONINFOEXW info = {};
  // The size must be set before the call, since it tells GetVersionExW that the longer structure
  // with wProductType was passed.
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info));
  char line[160];
  std::snprintf(line, sizeof line, "  version %u.%u build %u %s, %s, language 0x%04X", unsigned(info.dwMajorVersion),
                unsigned(info.dwMinorVersion), unsigned(info.dwBuildNumber), setup::Narrow(info.szCSDVersion).c_str(),
                info.wProductType == VER_NT_WORKSTATION ? "workstation" : "server", unsigned(GetSystemDefaultLangID()));
  ctx.Report(line);
}

}  // namespace

ORVIK_SETUP_STEP("windows", 20, Windows);
