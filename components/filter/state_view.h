// The filter's published state view ("<runtime>/qxfilter/state.txt") as its readers see it: the
// lines that say whose view it is, and the one judgement every tool that shows the filter's
// state makes before it believes a line of it. The filter rewrites the view while it is loaded
// and marks it at unload, but a process killed outright leaves its last view behind, still
// saying "initialized=1" and "monitor=on": only a view whose owner process is running now (the
// same process id, start time and boot) and whose driver is loaded is live.
#pragma once

#include <map>
#include <string>

namespace orvik::filter {

// The view's place under the runtime folder, and its owner lines.
inline constexpr char kStateViewPath[] = "qxfilter/state.txt";
inline constexpr char kOwnerPidKey[] = "owner_pid";
inline constexpr char kOwnerStartKey[] = "owner_start";  // clock ticks since boot (/proc/PID/stat)
inline constexpr char kOwnerBootKey[] = "owner_boot";    // the kernel's boot id
inline constexpr char kDriverKey[] = "driver";           // "loaded", or "unloaded" in the last view

// The owner lines of a view written by this process now (driver loaded or unloaded).
std::string StateViewOwnerLines(bool loaded);

struct StateView {
  bool present = false;  // the view was found and read
  bool live = false;     // written by a filter loaded in a process that runs now
  int ownerPid = 0;
  std::string reason;    // when not live: why, in words a tool can print
  std::map<std::string, std::string> values;  // key=value lines before the first [section]

  // The value of a line before the first section; empty when absent.
  std::string Value(const std::string& key) const;
};

// Judges a view's text (present is set).
StateView JudgeStateView(const std::string& text);
// Reads and judges "<runtimeDir>/qxfilter/state.txt".
StateView ReadStateView(const std::string& runtimeDir);

// This boot's id (empty when the kernel does not tell).
std::string CurrentBootId();

}  // namespace orvik::filter
