// The signature check of the cleanup tool and the built-in public key it uses.
//
// A signed executable ends with a little-endian u32 length s (0 < s <= 128) preceded by the s
// bytes of the signature; everything before is the signed body. The signature is RSA with
// PKCS #1 v1.5 block type 1 over the MD5 digest of the body. The key is held as a 16-bit bit
// count (little-endian) followed by the modulus and the public exponent, each a 128-byte
// big-endian field.
#pragma once

#include <string>

#include "win32/windows.h"

inline constexpr DWORD kQSCKeyFieldSize = 128;
inline constexpr DWORD kQSCKeyBlobSize = 2 + 2 * kQSCKeyFieldSize;
inline constexpr DWORD kQSCKeyBits = 520;
inline constexpr DWORD kQSCMaxSignature = 128;

// The built-in key; its value is generated once per build tree by orvik-sign, whose private
// half signs QSC.EXE at build time and is never installed.
extern const BYTE kQSCPublicKey[kQSCKeyBlobSize];

// QSCVerify of one file: 0, QSC_E_EXE_MISSING or QSC_E_BAD_SIGNATURE.
DWORD QSCVerifyFile(const char* path);
// The library's executable path; false when the library is not initialised.
bool QSCLibraryExecutable(std::string* path);
