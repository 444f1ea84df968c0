// Step: the real-time scan service. Copies Orvik.exe, the layer it runs on and the outside
// DLLs it loads (trace library, plug-in framework, watchdog) from the build into the program
// folder, writes C:\VtaDebug.ini so that the service traces to C:\WINDOWS\Temp\VtaDebug.log,
// and registers the service "orvik" (own process, quoted image path). Files are replaced when
// the build's copy differs (through a temporary name, so a running service keeps its image);
// an existing INI file and an existing service registration are left as they are.
#include <fstream>

#include "program_folder.h"
#include "setup.h"

namespace {

const char* const kServiceFiles[] = {"Orvik.exe", "liborvikwin32.so", "qxdbg20.dll", "VtaPlugInAPI.dll",
                                     "VtaDog.dll"};
const char16_t* const kServiceName = u"orvik";
const char16_t* const kDisplayName = u"Vantora Real-time Scan";
const char16_t* const kDebugIni = u"C:\\VtaDebug.ini";
const char* const kDebugIniText =
    "; Debug trace of the real-time scan service (qxdbg20.dll).\r\n"
    "[Debug]\r\n"
    "Level=9\r\n"
    "File=C:\\WINDOWS\\Temp\\VtaDebug.log\r\n";

void WriteDebugIni(setup::Context& ctx) {
  if (GetFileAttributesW(kDebugIni) != INVALID_FILE_ATTRIBUTES) return;
  HANDLE h = CreateFileW(kDebugIni, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ctx.Fail("cannot create " + setup::Narrow(kDebugIni) + ": error " + std::to_string(GetLastError()));
    return;
  }
  DWORD written = 0;
  const DWORD size = DWORD(std::char_traits<char>::length(kDebugIniText));
  if (!WriteFile(h, kDebugIniText, size, &written, nullptr) || written != size)
    ctx.Fail("cannot write " + setup::Narrow(kDebugIni) + ": error " + std::to_string(GetLastError()));
  CloseHandle(h);
}

void RegisterService(setup::Context& ctx) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    ctx.Fail("cannot open the service control manager: error " + std::to_string(GetLastError()));
    return;
  }
  SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_CONFIG);
  if (!svc) {
    const std::u16string image = u"\"" + std::u16string(setup::kProgramFolder) + u"Orvik.exe\"";
    svc = CreateServiceW(scm, kServiceName, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    if (!svc) ctx.Fail("cannot register the service orvik: error " + std::to_string(GetLastError()));
  }
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

void Service(setup::Context& ctx) {
  for (const char* name : kServiceFiles) setup::InstallBuildFile(ctx, name);
  WriteDebugIni(ctx);
  RegisterService(ctx);
  ctx.Report("Service:           orvik  \"" + setup::Narrow(setup::kProgramFolder) + "Orvik.exe\"");
  ctx.Report("  trace            " + setup::Narrow(kDebugIni) + " -> C:\\WINDOWS\\Temp\\VtaDebug.log");
}

}  // namespace

ORVIK_SETUP_STEP("service", 60, Service);
