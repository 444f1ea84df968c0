// The steps of orvik-setup and the helpers they share. A step is a function registered with
// ORVIK_SETUP_STEP(name, order, function) in a file of steps/; steps run in ascending order,
// each on the root already switched to, and report what they made through Context::Report.
// Every step must be idempotent: create what is missing, leave what exists (an administrator
// may have changed it) unless an option asked for the change explicitly.
#pragma once

#include <string>
#include <vector>

#include "win32/windows.h"

namespace setup {

struct DriveOption {
  WCHAR letter = 0;
  UINT type = DRIVE_FIXED;
  std::string host_folder;  // empty: a folder "drive_<letter>" in the root
};

struct Options {
  std::string root;              // absolute host path
  std::string windows = "5.1";   // 4.0, 5.0, 5.1 or 6.1
  bool windows_given = false;
  bool server = false;
  bool server_given = false;
  LANGID lang = 0x0409;
  bool lang_given = false;
  std::vector<DriveOption> drives;
  bool demo = false;             // install the demo pattern set
  bool create_drive_folders = false;  // make a missing HOSTDIR of --drive (else it is refused)
};

class Context {
 public:
  Context(const Options& o, std::string build_out) : options(o), build_out(std::move(build_out)) {}
  const Options& options;
  std::string build_out;  // the folder of this tool: the built programs and libraries beside it
  // A line of the report printed at the end ("where things are").
  void Report(const std::string& line) { report_.push_back(line); }
  // A failure: the first one of a run is printed to stderr with the step it happened in; the
  // helpers below do nothing more once a step failed, and the tool stops after that step with
  // exit code 1 and no report.
  void Fail(const std::string& what);
  const std::vector<std::string>& report() const { return report_; }
  bool failed() const { return failed_; }
  void BeginStep(const char* name) { step_ = name; }

 private:
  std::vector<std::string> report_;
  bool failed_ = false;
  const char* step_ = "start";
};

using StepFunction = void (*)(Context&);
bool RegisterStep(const char* name, int order, StepFunction run);
#define ORVIK_SETUP_STEP(name, order, fn) \
  [[maybe_unused]] static const bool orvik_setup_step_##fn = ::setup::RegisterStep(name, order, fn)

struct Step {
  const char* name;
  int order;
  StepFunction run;
};
// The registered steps in running order.
std::vector<Step> Steps();

// --- helpers (all through the layer) -----------------------------------------------------------
// The cause of a failed call for a message: the system's text with the code.
std::string ErrorText(DWORD error);
// A Windows path with the host path it resolves to, for messages: "C:\X (/root/drive_c/X)".
std::string Shown(const std::u16string& windows_path);
std::string Narrow(const std::u16string& s);
std::u16string Wide(const std::string& s);
// The host path of a Windows path (empty when it does not resolve).
std::string HostOf(const std::u16string& windows_path);
// Creates a Windows folder and its parents; true when it exists afterwards.
bool EnsureFolder(Context& ctx, const std::u16string& windows_path);
// Creates the key under HKEY_LOCAL_MACHINE (and its parents); null on failure (reported).
HKEY CreateKey(Context& ctx, const std::u16string& path);
// Value writers: with overwrite false a value that exists is kept. True when the value now
// has a value (written or kept).
bool SetString(Context& ctx, HKEY key, const std::u16string& name, const std::u16string& value, bool overwrite,
               DWORD type = REG_SZ);
bool SetDword(Context& ctx, HKEY key, const std::u16string& name, DWORD value, bool overwrite);
// Reads back for the report (empty / false when absent).
std::u16string GetString(HKEY key, const std::u16string& name);
bool GetDword(HKEY key, const std::u16string& name, DWORD* value);
// Installs a file of the build (build_out/name) into a Windows folder (ending in "\\", default
// the program folder) under its name, replacing a different copy through a temporary name (so a
// running program keeps its image) and keeping the build's permission bits.
void InstallBuildFile(Context& ctx, const std::string& name, const std::u16string& folder = std::u16string());
// Copies a host file to a Windows path unless the target exists; true when the target exists.
bool CopyIfMissing(Context& ctx, const std::string& host_source, const std::u16string& windows_target);

}  // namespace setup
