// Child program of the file and resource tests:
//   files_child hold WINPATH SHARE READY_EVENT DONE_EVENT
//       opens WINPATH for reading and writing with share mode SHARE, sets READY_EVENT, waits for
//       DONE_EVENT; exit 0, or 2 when the open failed (its error on stderr).
//   files_child loadstring ID EXPECTED
//       LoadStringW from its own module (GetModuleHandleW(NULL)); exit 0 when it equals the
//       UTF-8 text EXPECTED, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/windows.h"

int main(int argc, char** argv) {
  if (argc == 6 && !strcmp(argv[1], "hold")) {
    std::u16string path = Utf8ToUtf16(argv[2]);
    std::u16string ready = Utf8ToUtf16(argv[4]), done = Utf8ToUtf16(argv[5]);
    HANDLE ev_ready = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    HANDLE ev_done = CreateEventW(nullptr, TRUE, FALSE, done.c_str());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, static_cast<DWORD>(atoi(argv[3])), nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      fprintf(stderr, "open failed: %u\n", static_cast<unsigned>(GetLastError()));
      return 2;
    }
    SetEvent(ev_ready);
    WaitForSingleObject(ev_done, 30000);
    CloseHandle(h);
    return 0;
  }
  if (argc == 4 && !strcmp(argv[1], "loadstring")) {
    WCHAR buf[512];
    int n = LoadStringW(GetModuleHandleW(nullptr), static_cast<UINT>(atoi(argv[2])), buf, 512);
    std::string got = Utf16ToUtf8(std::u16string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    if (got == argv[3]) return 0;
    fprintf(stderr, "got \"%s\" (%d, error %u)\n", got.c_str(), n, static_cast<unsigned>(GetLastError()));
    return 1;
  }
  fprintf(stderr, "usage: files_child hold|loadstring ...\n");
  return 64;
}
