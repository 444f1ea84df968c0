// Shared within the process area: Windows command-line splitting and quoting, the layer's
// start-up conventions (how a child learns its command line and reports its exit code).
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"

namespace w32 {

// Environment variables a layer parent sets for its child. The child takes them only when its
// parent process id matches ORVIK_PARENT_PID, and removes them from its environment.
inline constexpr const char* kEnvCmdline = "ORVIK_CMDLINE";
inline constexpr const char* kEnvParentPid = "ORVIK_PARENT_PID";
inline constexpr const char* kEnvExitFile = "ORVIK_EXIT_FILE";
inline constexpr const char* kEnvConsoleTitle = "ORVIK_CONSOLE_TITLE";
inline constexpr const char* kEnvNoConsole = "ORVIK_NO_CONSOLE";

// Splits a command line as the Windows C runtime does: the first token by the program-name
// rule (quotes group, no escapes), the rest by the argument rules (2n backslashes + quote,
// 2n+1 backslashes + quote, "" inside a quoted part).
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::u16string QuoteArgument(std::u16string_view arg);

// The console title this process started with (STARTUPINFO.lpTitle of a layer parent), empty
// when none was given; and whether the process has a console at all.
std::u16string InitialConsoleTitle();
bool ProcessHasConsole();

// Writes this process's 32-bit exit code where a layer parent reads it (no-op otherwise).
void RecordExitCode(DWORD code);

// The host path of this process's executable.
std::string SelfExePath();

}  // namespace w32
