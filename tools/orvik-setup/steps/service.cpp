// Step: the real-time scan service. Copies Orvik.exe, the layer it runs on, the outside
// DLLs it loads (trace library, plug-in framework, watchdog) and the client's programs (the
// monitor, the listener, the mail-scan program, the client) from the build into the program
// folder, writes C:\VtaDebug.ini so that the service traces to C:\WINDOWS\Temp\VtaDebug.log
// (quiet: up to the settings level, no line per scanned file; bounded, with one older file),
// and registers the service "orvik" (own process, quoted image path). Files are replaced when
// the build's copy differs (through a temporary name, so a running service keeps its image);
// an existing INI file and an existing service registration are left as they are.
#include <fstream>

#include "program_folder.h"
#include "setup.h"

namespace {

const char* const kServiceFiles[] = {"Orvik.exe", "liborvikwin32.so", "qxdbg20.dll", "VtaPlugInAPI.dll",
                                     "VtaDog.dll", "zuvi32.dll", "VtaPIPC.dll", "Chronstr.dll",
                                     "Orvik_en.exe", "Orvik_de.exe", "brxntmon", "qxlisten",
                                     "Popsnare.exe", "BrxNT"};
const char16_t* const kServiceName = u"orvik";
const char16_t* const kDisplayName = u"Vantora Real-time Scan";
const char16_t* const kDebugIni = u"C:\\VtaDebug.ini";
const char* const kDebugIniText =
    "; Debug trace of the real-time scan service (qxdbg20.dll).\r\n"
    "; Level: the highest level written: 2 errors and events, 4 warnings, 5 settings and paths,\r\n"
    ";        6 thread starts and waits, 8 driver operations and a line per scanned file.\r\n"
    "; MaxSize: KiB the log may reach before it becomes VtaDebug.log.1 and a new one begins.\r\n"
    "[Debug]\r\n"
    "Level=5\r\n"
    "MaxSize=4096\r\n"
    "File=C:\\WINDOWS\\Temp\\VtaDebug.log\r\n";

void WriteDebugIni(setup::Context& ctx) {
  if (ctx.failed() || GetFileAttributesW(kDebugIni) != INVALID_FILE_ATTRIBUTES) return;
  HANDLE h = CreateFileW(kDebugIni, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    ctx.Fail("cannot create " + setup::Shown(kDebugIni) + ": " + setup::ErrorText(e));
    return;
  }
  DWORD written = 0;
  const DWORD size = DWORD(std::char_traits<char>::length(kDebugIniText));
  if (!WriteFile(h, kDebugIniText, size, &written, nullptr) || written != size) {
    DWORD e = written != size && GetLastError() == 0 ? DWORD(ERROR_DISK_FULL) : GetLastError();
    ctx.Fail("cannot write " + setup::Shown(kDebugIni) + ": " + setup::ErrorText(e));
  }
  CloseHandle(h);
}

void RegisterService(setup::Context& ctx) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    ctx.Fail("cannot open the service control manager: " + setup::ErrorText(GetLastError()));
    return;
  }
  SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_CONFIG);
  if (!svc) {
    const std::u16string image = u"\"" + std::u16string(setup::kProgramFolder) + u"Orvik.exe\"";
    svc = CreateServiceW(scm, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    if (!svc) ctx.Fail("cannot register the service orvik: " + setup::ErrorText(GetLastError()));
  }
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

void Service(setup::Context& ctx) {
  for (const char* name : kServiceFiles) {
    setup::InstallBuildFile(ctx, name);
    if (ctx.failed()) return;
  }
  WriteDebugIni(ctx);
  if (ctx.failed()) return;
  RegisterService(ctx);
  ctx.Report("Service:           orvik  \"" + setup::Narrow(setup::kProgramFolder) + "Orvik.exe\"");
  ctx.Report("  trace            " + setup::Narrow(kDebugIni) + " -> C:\\WINDOWS\\Temp\\VtaDebug.log");
}

}  // namespace

ORVIK_SETUP_STEP("service", 60, Service);
