// The quarantine's encrypted file form: a header of our own followed by the file's bytes under a
// keystream, so that a quarantined file can no longer run or be opened as what it was, and a
// restore that gives back the exact bytes. Used by the filter driver (IOT_EncryptFile,
// IOT_IsFileEncrypted) and by the quarantine tool.
//
// Header (64 bytes, little-endian):
//   0  8 bytes  magic "OQXENC01"
//   8  u32      header size (64)
//  12  u32      keystream seed
//  16  u64      size of the original file
//  24  u32      CRC-32 of the original bytes (reflected 0xEDB88320, from 0, no final inversion)
//  28  36 bytes zero
// Then the original bytes, each XORed with the next byte of a xorshift32 keystream started from
// the seed. A file is in encrypted form when it starts with the magic and its size is the
// header plus the original size.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::qcrypt {

inline constexpr size_t kHeaderSize = 64;
// Extended attribute of a file in a folder that keeps infected files (quarantine, backup): the
// mode the file had before it came there, octal text. Root's namespace first; the user
// namespace when the service did not run as root.
inline constexpr const char* kModeXattr = "trusted.orvik.mode";
inline constexpr const char* kModeXattrUser = "user.orvik.mode";

struct Info {
  uint64_t originalSize = 0;
  uint32_t crc = 0;
  uint32_t seed = 0;
};

// True when the file (host path) is in encrypted form; info filled. *error = errno when the file
// cannot be opened or read (0 otherwise).
bool IsEncrypted(const std::string& path, Info* info, int* error);
// Writes the encrypted form of source into destination (through a temporary file beside it, so
// source and destination may be the same file; the temporary file is made new, never opened
// through a link, and the source is never read through a link). A source already in encrypted
// form is copied unchanged, so encrypting twice gives the same file as encrypting once. False
// with errno.
bool Encrypt(const std::string& source, const std::string& destination, int* error);
// The encrypted form of the open file `in` written into the open file `out` (from its current
// offset; `in` is read from its start); a file already in encrypted form is copied unchanged.
// False with *error (errno; EAGAIN when `in` changed while it was read).
bool EncryptFd(int in, int out, int* error);
// Writes the original bytes of an encrypted file into destination; false with errno, or with
// EILSEQ when source is not in encrypted form or its content does not match its CRC.
// RestoreFd: the same from an open file into an open file (written from its current offset);
// out may have received part of the bytes when it fails.
bool Restore(const std::string& source, const std::string& destination, int* error);
bool RestoreFd(int in, int out, int* error);

}  // namespace orvik::qcrypt
