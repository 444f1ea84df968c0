// The installation root of this process (ORVIK_ROOT, default ~/.orvik) and the hooks that let
// each area of the layer drop its per-root state when a test switches roots.
#pragma once

#include <functional>
#include <string>

#include "win32/types.h"

namespace w32 {

// Absolute host path of the installation root, without a trailing slash.
WIN32_EXPORT const std::string& RootDir();
// The root's runtime folder for sockets and status files (created on demand).
WIN32_EXPORT std::string RuntimeDir();
// A stable short key for the root, used to name per-root host objects (/dev/shm files).
WIN32_EXPORT std::string RootKey();
// Areas that cache per-root state register a reset that runs when the root changes.
WIN32_EXPORT void OnRootChange(std::function<void()> reset);

}  // namespace w32

// Switches this process to another installation root (tools' --root, tests). Existing handles
// of the previous root's objects stay usable; new opens go to the new root.
WINBASEAPI void OrvikSetRoot(const char* path);
