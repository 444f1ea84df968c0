// The Windows form of a host (Linux) file name, and back.
//
// A host name may hold any byte but "/" and NUL; a Windows name may not hold the control
// characters 0x01-0x1F nor \ : * ? " < > | (nor "/"), and is UTF-16 text. The layer gives every
// host name one Windows form, and every place that turns host names into Windows names
// (resolution, FindFirstFile, GetModuleFileName, HostToWindowsPath, the filter's packets and
// the monitor's paths) uses these two functions and nothing else:
//
//   host bytes                                     Windows form
//   a control byte 0x01-0x1F, or \ : * ? " < > |   U+F000 + the byte (U+F001-U+F01F, U+F05C, U+F03A,
//                                                  U+F02A, U+F03F, U+F022, U+F03C, U+F03E, U+F07C)
//   the dots and blanks that end a name (which
//     Windows would drop; "." and ".." excepted)   U+F02E and U+F020
//   the first letter of a name Windows takes for a
//     device (NUL, CON, AUX, PRN, COM1-9, LPT1-9,
//     with any extension: "nul.com")              U+F000 + the letter (U+F04E for "N")
//   a byte 0x80-0xFF that is not part of well-formed
//     UTF-8 (overlong forms and encoded surrogates
//     included)                                    U+DC00 + the byte (U+DC80-U+DCFF, lone surrogates)
//   the UTF-8 of one of the U+F0xx characters above
//     (so that the form stays reversible)          its three bytes, each as U+DC00 + the byte
//   any other well-formed UTF-8 character          itself
//
// Back (WindowsNameToHost): U+F000 + b for each b of the set above (U+F02E, U+F020 and the
// ASCII letters included) gives the byte b; U+DC80-U+DCFF gives the byte 0x80-0xFF; everything else is
// UTF-8. So HostNameToWindows is exactly undone by WindowsNameToHost, a Windows program that
// names such a file by its Windows form reaches it, no host name ever shows a "\" (a second
// path) or a control character (a second line) in its Windows form, and no name is read
// without its final dots or blanks (so "a.com." never reaches "a.com" when it is opened again
// by its Windows form), and no file is taken for a device. "/" is never encoded: in a host path it is the separator, which callers
// turn into "\" after the encoding. U+F02F and U+F000 are not in the set and stay characters.
//
// Where the form is written in an 8-bit code page (the local log, the quarantine record) the
// encoded characters have no code and appear as "?", a character no Windows name holds; the
// exact name is kept in the UTF-16 forms (packets, alerts, registry values) and in the UTF-8 of
// the query records.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace w32 {

// A host name (or a host path, "/" kept) in its Windows form.
WIN32_EXPORT std::u16string HostNameToWindows(std::string_view host);
// The host name of a Windows name (or path: "\" and "/" are kept as they are).
WIN32_EXPORT std::string WindowsNameToHost(std::u16string_view windows);
// Whether c is a character of the encoded form (U+F0xx of the set, or U+DC80-U+DCFF).
WIN32_EXPORT bool IsEncodedNameChar(char16_t c);

}  // namespace w32
