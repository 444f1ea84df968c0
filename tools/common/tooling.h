// What the administrator's tools share: one table of the Win32 error texts they print (the
// words administrators know from Windows, with the code), the installation-root check that
// every tool except orvik-setup makes before it touches a root, and the cutting of names and
// data they echo back to a readable length.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace orvik::tools {

// The system's text for a Win32 code ("Access is denied."); empty when the table lacks it.
const char* Win32Message(DWORD error);
// The text with the code: "Access is denied. (error 5)"; an unknown code as "error 1234".
std::string ErrorText(DWORD error);

// At most `max` characters of `text` (UTF-8, never cut inside a character); a longer text ends
// in "..." and says how long it was.
std::string Shorten(std::string_view text, size_t max = 80);

// Whether a character is printed escaped: control characters (C0, DEL, C1), line and paragraph
// separators and the bidirectional controls (which would reorder what a terminal shows), the
// characters of the layer's Windows form of host names (win32/hostname.h: a name's CR, LF, "\",
// ":" and so on, and bytes that are not UTF-8) and any other lone surrogate.
bool Escaped(char16_t c);
// A wide text as UTF-8 for one line of output: a character Escaped() names is written
// "\u{XXXX}" (its UTF-16 code in hexadecimal), and so is a backslash that would begin such a
// sequence, so the text can be read back exactly and never ends the line, moves the cursor or
// colours the terminal.
std::string PrintableText(std::u16string_view s);

// The root a tool other than orvik-setup works in: `root_arg` when given (--root), else
// ORVIK_ROOT, else ~/.orvik. An empty --root, or a folder that is not an installation root
// (no registry of its own), is refused: the message goes to `*message` and the result is false.
// On success the process is switched to the root.
bool UseInstallationRoot(const char* root_arg, std::string* message);
// True when the folder holds an installation root laid out by orvik-setup.
bool IsInstallationRoot(const std::string& folder);

}  // namespace orvik::tools
