// A second process for the manager's tests. Writes "result=<n>" (and for queries
// "state=<n>") into OUTFILE, then exits 0.
//   scm_child OUTFILE query NAME        the service's current state
//   scm_child OUTFILE start NAME        StartServiceW's error (0 on success)
//   scm_child OUTFILE stop NAME         ControlService(STOP)'s error, and the state it reports
//   scm_child OUTFILE open DEVICE       0 when "\\.\DEVICE" opens here, else the error
//   scm_child OUTFILE dispatch          StartServiceCtrlDispatcherW's error
//   scm_child OUTFILE host NAME EVENT   starts the driver service here, sets EVENT, then waits
#include <cstdio>
#include <string>

#include "win32/windows.h"

namespace {

std::u16string W(const char* s) {
  std::u16string w;
  for (; *s; ++s) w.push_back(char16_t(static_cast<unsigned char>(*s)));
  return w;
}

void WINAPI NoMain(DWORD, LPWSTR*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 65;
  std::string cmd = argv[2];
  DWORD result = 0;
  DWORD state = 0;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (cmd == "dispatch") {
    static WCHAR name[] = u"x";
    SERVICE_TABLE_ENTRYW table[] = {{name, NoMain}, {nullptr, nullptr}};
    result = StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
  } else if (cmd == "open" && argc > 3) {
    std::u16string dev = u"\\\\.\\" + W(argv[3]);
    HANDLE h = CreateFileW(dev.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    result = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  } else if (argc > 3) {
    SC_HANDLE s = OpenServiceW(scm, W(argv[3]).c_str(), SERVICE_ALL_ACCESS);
    if (!s) {
      result = GetLastError();
    } else if (cmd == "query") {
      SERVICE_STATUS st{};
      result = QueryServiceStatus(s, &st) ? 0 : GetLastError();
      state = st.dwCurrentState;
    } else if (cmd == "start") {
      result = StartServiceW(s, 0, nullptr) ? 0 : GetLastError();
    } else if (cmd == "stop") {
      SERVICE_STATUS st{};
      result = ControlService(s, SERVICE_CONTROL_STOP, &st) ? 0 : GetLastError();
      state = st.dwCurrentState;
    } else if (cmd == "host" && argc > 4) {
      result = StartServiceW(s, 0, nullptr) ? 0 : GetLastError();
      std::fprintf(out, "result=%u\n", result);
      std::fclose(out);
      HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, W(argv[4]).c_str());
      if (ev) SetEvent(ev);
      for (;;) Sleep(INFINITE);
    }
  }
  std::fprintf(out, "result=%u\nstate=%u\n", result, state);
  std::fclose(out);
  return 0;
}
