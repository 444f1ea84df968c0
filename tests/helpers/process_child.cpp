// A child program for the process and section tests.
//   process_child report OUT [args...]        writes GetCommandLineW, then argv[0..] one per
//                                              line (UTF-8), to the host file OUT; exits 0
//   process_child env OUT NAME                 writes the variable's value and the current
//                                              folder to OUT
//   process_child exit CODE                    returns CODE (decimal, may be negative) from main
//   process_child exitprocess CODE             ExitProcess(CODE)
//   process_child wait EVENT CODE              waits for the named event, then returns CODE
//   process_child crash                        dies of SIGILL (a signal the sanitizers leave alone)
//   process_child section PID VALUE            opens the parent's section, checks that it
//                                              starts with "from parent", writes "from child"
//                                              after it; exits 0, or 2..5 for each failure
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/windows.h"

namespace {

std::u16string W(const char* s) { return Utf8ToUtf16(s); }

bool WriteFile(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string cmd = argv[1];
  if (cmd == "report" && argc >= 3) {
    std::string out = Utf16ToUtf8(GetCommandLineW()) + "\n";
    for (int i = 0; i < argc; ++i) out += std::string(argv[i]) + "\n";
    return WriteFile(argv[2], out) ? 0 : 1;
  }
  if (cmd == "env" && argc >= 4) {
    WCHAR buf[512];
    DWORD n = GetEnvironmentVariableW(W(argv[3]).c_str(), buf, 512);
    std::string out = (n ? Utf16ToUtf8(buf) : std::string("<unset>")) + "\n";
    char cwd[4096];
    out += std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    return WriteFile(argv[2], out) ? 0 : 1;
  }
  if (cmd == "exit" && argc >= 3) return int(std::strtoll(argv[2], nullptr, 0));
  if (cmd == "exitprocess" && argc >= 3) ExitProcess(UINT(std::strtoll(argv[2], nullptr, 0)));
  if (cmd == "wait" && argc >= 4) {
    HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, W(argv[2]).c_str());
    if (!ev || WaitForSingleObject(ev, 60000) != WAIT_OBJECT_0) return 100;
    return int(std::strtoll(argv[3], nullptr, 0));
  }
  if (cmd == "crash") {
    signal(SIGILL, SIG_DFL);
    raise(SIGILL);
    return 1;
  }
  if (cmd == "section" && argc >= 4) {
    DWORD pid = DWORD(std::strtoul(argv[2], nullptr, 10));
    HANDLE value = reinterpret_cast<HANDLE>(uintptr_t(std::strtoull(argv[3], nullptr, 10)));
    HANDLE s = OrvikOpenParentSection(pid, value);
    if (!s) return 2;
    char* view = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return 3;
    if (std::strcmp(view, "from parent") != 0) return 4;
    std::strcpy(view + 64, "from child");
    if (!UnmapViewOfFile(view)) return 5;
    CloseHandle(s);
    return 0;
  }
  return 64;
}
