// The command line of this process and Windows' rules for splitting and quoting one; the
// start-up conventions between a layer parent and its child (the Windows command line and the
// console title in the environment, the 32-bit exit code in a file the parent reads);
// ExitProcess; the environment.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/process.h"
#include "process_internal.h"
#include "winpath.h"
#include "win32/text.h"

extern char** environ;

namespace w32 {
namespace {

// Filled by the start-up hook, before any C++ static object of the library may exist: plain
// C strings only.
char* g_start_cmdline = nullptr;   // UTF-8, from a layer parent
char* g_start_title = nullptr;     // UTF-8
char* g_exit_file = nullptr;
bool g_no_console = false;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

void RecordExitAtExit(int status, void*) { RecordExitCode(DWORD(status)); }

char* TakeEnv(const char* name) {
  const char* v = std::getenv(name);
  char* copy = v ? strdup(v) : nullptr;
  unsetenv(name);
  return copy;
}

// Runs when the layer is loaded, before main: takes what a layer parent left in the
// environment, and removes it so that this process's own children do not inherit it.
__attribute__((constructor)) void ProcessStartup() {
  char* parent = TakeEnv(kEnvParentPid);
  char* cmdline = TakeEnv(kEnvCmdline);
  char* title = TakeEnv(kEnvConsoleTitle);
  char* exit_file = TakeEnv(kEnvExitFile);
  const char* nc = std::getenv(kEnvNoConsole);
  g_no_console = nc && std::strcmp(nc, "1") == 0;
  bool ours = parent && std::strtol(parent, nullptr, 10) == long(getppid());
  if (ours) {
    g_start_cmdline = cmdline;
    g_start_title = title;
    g_exit_file = exit_file;
    if (g_exit_file) on_exit(RecordExitAtExit, nullptr);
  } else {
    std::free(cmdline);
    std::free(title);
    std::free(exit_file);
  }
  std::free(parent);
}

std::string ReadSelfCmdline() {
  std::string all;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  return all;
}

std::u16string BuildCommandLine() {
  if (g_start_cmdline) return Utf8ToUtf16(g_start_cmdline);
  // Started by a program outside the layer: the program's Windows path and the arguments,
  // quoted so that splitting the line gives them back.
  std::u16string line;
  std::u16string program = HostToWin(SelfExePath());
  if (program.find_first_of(u" \t") != std::u16string::npos) line = u"\"" + program + u"\"";
  else line = program;
  std::string all = ReadSelfCmdline();
  size_t pos = all.find('\0');
  while (pos != std::string::npos && pos + 1 < all.size()) {
    size_t end = all.find('\0', pos + 1);
    if (end == std::string::npos) end = all.size();
    line += u" ";
    line += QuoteArgument(Utf8ToUtf16(std::string_view(all).substr(pos + 1, end - pos - 1)));
    pos = end;
  }
  return line;
}

std::once_flag g_cmdline_once;
std::u16string* g_cmdline_w = nullptr;
std::string* g_cmdline_a = nullptr;

void InitCommandLine() {
  std::call_once(g_cmdline_once, [] {
    g_cmdline_w = new std::u16string(BuildCommandLine());
    g_cmdline_a = new std::string(Utf16ToMultiByte(*g_cmdline_w, CP_ACP));
  });
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0, n = line.size();
  // The program name: up to the first blank outside quotes; quotes only group.
  {
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'"') quoted = !quoted;
      else arg.push_back(line[i]);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the code below, as a delimiter.
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          // "" inside a quoted part: a literal quote, and the quoted part ends.
          arg.push_back(u'"');
          quoted = false;
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i]);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string QuoteArgument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') out.append(slashes * 2 + 1, u'\\');
    else out.append(slashes, u'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

std::u16string InitialConsoleTitle() { return g_start_title ? Utf8ToUtf16(g_start_title) : std::u16string(); }
bool ProcessHasConsole() { return !g_no_console; }

void RecordExitCode(DWORD code) {
  if (!g_exit_file) return;
  int fd = open(g_exit_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char buf[48];
  int len = std::snprintf(buf, sizeof buf, "%d %u\n", int(getpid()), unsigned(code));
  ssize_t w = write(fd, buf, size_t(len));
  (void)w;
  close(fd);
}

std::string SelfExePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

}  // namespace w32

using namespace w32;

LPWSTR WINAPI GetCommandLineW(void) {
  InitCommandLine();
  return g_cmdline_w->data();
}

LPSTR WINAPI GetCommandLineA(void) {
  InitCommandLine();
  return g_cmdline_a->data();
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR line, int* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!line || !*line) {
    // Windows gives the program's path for an empty line.
    args.push_back(HostToWin(SelfExePath()));
  } else {
    args = SplitCommandLine(line);
  }
  size_t chars = 0;
  for (const auto& a : args) chars += a.size() + 1;
  size_t table = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<unsigned char*>(std::malloc(table + chars * sizeof(WCHAR)));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + table);
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *count = int(args.size());
  return argv;
}

HANDLE WINAPI LocalFree(HANDLE mem) {
  std::free(mem);
  return nullptr;
}

void WINAPI ExitProcess(UINT code) {
  RecordExitCode(code);
  std::fflush(nullptr);
  std::exit(int(code));
}

namespace {

// Windows looks variables up without regard to case.
const char* FindEnv(const std::string& name, std::string* exact_name) {
  if (const char* v = std::getenv(name.c_str())) {
    *exact_name = name;
    return v;
  }
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || size_t(eq - *e) != name.size()) continue;
    if (_strnicmp(*e, name.c_str(), name.size()) == 0) {
      exact_name->assign(*e, name.size());
      return eq + 1;
    }
  }
  return nullptr;
}

}  // namespace

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string exact;
  const char* v = FindEnv(Utf16ToUtf8(name), &exact);
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::u16string value = Utf8ToUtf16(v);
  if (!buffer || size <= value.size()) return DWORD(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return DWORD(value.size());
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name || !*name || wcschr(name, u'=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string exact;
  std::string n = Utf16ToUtf8(name);
  if (!FindEnv(n, &exact)) exact = n;
  if (!value) {
    unsetenv(exact.c_str());
    return TRUE;
  }
  if (setenv(exact.c_str(), Utf16ToUtf8(value).c_str(), 1) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
