/*
 * Converts regular files to and from an encrypted form: a header followed by the content XORed
 * with a key stream. The path functions open the source and hand a body function to
 * WriteReplacing, which puts the result in place only once it is complete; the Fd functions write
 * straight to the caller's descriptor. Both routes decide through ReadHeader whether the input is
 * already encrypted. The header's CRC covers the original bytes, so encryption computes it before
 * masking and restoring after unmasking. Failures travel through errno inside and reach the caller
 * in error.
 */
#include "qcrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "ptn.h"

namespace orvik::qcrypt {
namespace {

constexpr char kMagic[8] = {'O', 'Q', 'X', 'E', 'N', 'C', '0', '1'};
constexpr size_t kChunk = 256u << 10;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// XOR is its own inverse, so the same seed and byte order both encrypt and restore. The state
// carries over between Apply calls, so chunk boundaries do not affect the result, but no byte may
// be skipped or repeated. With seed 1 the state becomes 0x42021 and the first key byte is 0x84. A
// zero seed is replaced because xorshift would stay at zero and leave the data unchanged.
struct Keystream {
  uint32_t x;
  explicit Keystream(uint32_t seed) : x(seed ? seed : 0x9E3779B9u) {}
  void Apply(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      p[i] ^= uint8_t(x >> 11);
    }
  }
};

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Success with got below n means end of file, and got 0 that nothing was left; callers use this to
// end their loops.
bool ReadAll(int fd, uint8_t* p, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t k = ::read(fd, p + *got, n - *got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (k == 0) break;
    *got += size_t(k);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

// False means an I/O error or a file that is not regular, with errno set. A file that merely is
// not in encrypted form gives true with encrypted false and info untouched. The file offset is
// moved, so callers seek before reading content.
bool ReadHeader(int fd, Info* info, bool* encrypted) {
  *encrypted = false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  uint8_t h[kHeaderSize];
  size_t got = 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!ReadAll(fd, h, sizeof h, &got)) return false;
  if (got < kHeaderSize || std::memcmp(h, kMagic, 8) != 0 || Get32(h + 8) != kHeaderSize) return true;
  Info i;
  i.seed = Get32(h + 12);
  i.originalSize = Get32(h + 16) | (uint64_t(Get32(h + 20)) << 32);
  i.crc = Get32(h + 24);
  // The magic alone is not enough: the file size must match too, so a truncated or extended file
  // counts as not encrypted.
  if (uint64_t(st.st_size) != kHeaderSize + i.originalSize) return true;
  *encrypted = true;
  if (info) *info = i;
  return true;
}

// Writes through "<destination>.qctmp<pid>", then renames it over destination.
template <typename Body>
bool WriteReplacing(const std::string& destination, mode_t mode, int* error, Body body) {
  std::string tmp = destination + ".qctmp" + std::to_string(::getpid());
  // Made new and never through a link: the folder may be one that other users write in.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int out = ::open(tmp.c_str(), flags, 0600);
  if (out < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());  // a leftover of an earlier process with this id
    out = ::open(tmp.c_str(), flags, 0600);
  }
  if (out < 0) {
    *error = errno;
    return false;
  }
  bool ok = body(out);
  // Permissions are applied only after the body succeeded; until then the temporary file is
  // readable by its owner alone.
  if (ok && ::fchmod(out, mode & 0777) != 0) ok = false;
  // Saved here because close and unlink below may overwrite errno.
  int e = errno;
  // Synced before the rename, so the new name does not appear ahead of its data on disk.
  if (ok && ::fsync(out) != 0) ok = false, e = errno;
  if (::close(out) != 0 && ok) ok = false, e = errno;
  if (ok && ::rename(tmp.c_str(), destination.c_str()) != 0) ok = false, e = errno;
  if (!ok) {
    ::unlink(tmp.c_str());
    *error = e ? e : EIO;
  }
  return ok;
}

}  // namespace

// False has two meanings: with error 0 the file is simply not encrypted, otherwise it could not be
// examined.
bool IsEncrypted(const std::string& path, Info* info, int* error) {
  *error = 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; ReadHeader then refuses it.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.fd < 0) {
    *error = errno;
    return false;
  }
  bool enc = false;
  if (!ReadHeader(in.fd, info, &enc)) {
    *error = errno ? errno : EIO;
    return false;
  }
  return enc;
}

// Reads the input twice because the size and CRC stand in the header, ahead of the data; out is
// only written forward and need not be seekable. After a failure out may hold partial output.
bool EncryptFd(int in, int out, int* error) {
  *error = 0;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = errno ? errno : EISDIR;
    return false;
  }
  bool enc = false;
  if (!ReadHeader(in, nullptr, &enc)) {
    *error = errno ? errno : EIO;
    return false;
  }
  std::vector<uint8_t> buf(kChunk);
  auto fail = [error] {
    *error = errno ? errno : EIO;
    return false;
  };
  if (::lseek(in, 0, SEEK_SET) != 0) return fail();
  if (enc) {  // already in encrypted form: copied as it is
    for (;;) {
      size_t got = 0;
      if (!ReadAll(in, buf.data(), buf.size(), &got)) return fail();
      if (!got) return true;
      if (!WriteAll(out, buf.data(), got)) return fail();
    }
  }
  // First pass: size and CRC of what is there now.
  uint32_t crc = 0;
  uint64_t size = 0;
  for (;;) {
    size_t got = 0;
    if (!ReadAll(in, buf.data(), buf.size(), &got)) return fail();
    if (!got) break;
    crc = ptn::Crc(crc, buf.data(), got);
    size += got;
  }
  const uint32_t seed = std::random_device{}() | 1u;
  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, kMagic, 8);
  Put32(h + 8, kHeaderSize);
  Put32(h + 12, seed);
  // The 64-bit size is split low word first: 0x100000002 is stored as 2, then 1.
  Put32(h + 16, uint32_t(size));
  Put32(h + 20, uint32_t(size >> 32));
  Put32(h + 24, crc);
  if (!WriteAll(out, h, sizeof h)) return fail();
  if (::lseek(in, 0, SEEK_SET) != 0) return fail();
  Keystream ks(seed);
  uint64_t left = size;
  uint32_t check = 0;
  while (left) {
    size_t got = 0;
    // Bounded by the size from the first pass, so bytes appended meanwhile are left out and the
    // header stays true.
    if (!ReadAll(in, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), &got)) return fail();
    if (!got) {
      *error = EAGAIN;  // the file shrank while it was encrypted
      return false;
    }
    check = ptn::Crc(check, buf.data(), got);
    ks.Apply(buf.data(), got);
    if (!WriteAll(out, buf.data(), got)) return fail();
    left -= got;
  }
  if (check != crc) {
    *error = EAGAIN;  // the file changed while it was encrypted
    return false;
  }
  return true;
}

bool Encrypt(const std::string& source, const std::string& destination, int* error) {
  *error = 0;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (in.fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = errno ? errno : EISDIR;
    return false;
  }
  bool enc = false;
  if (!ReadHeader(in.fd, nullptr, &enc)) {
    *error = errno ? errno : EIO;
    return false;
  }
  // Nothing to do in place; with another destination the encrypted file is copied.
  if (enc && source == destination) return true;
  int bodyError = 0;
  const bool ok = WriteReplacing(destination, st.st_mode, error, [&](int out) {
    if (EncryptFd(in.fd, out, &bodyError)) return true;
    // WriteReplacing takes the cause of a failed body from errno.
    errno = bodyError;
    return false;
  });
  if (!ok && bodyError) *error = bodyError;
  return ok;
}

namespace {

// The original bytes of the encrypted file behind `in` into `out`; errno on failure.
bool RestoreBody(int in, const Info& info, int out) {
  std::vector<uint8_t> buf(kChunk);
  if (::lseek(in, off_t(kHeaderSize), SEEK_SET) != off_t(kHeaderSize)) return false;
  Keystream ks(info.seed);
  uint32_t crc = 0;
  uint64_t left = info.originalSize;
  while (left) {
    size_t got = 0;
    if (!ReadAll(in, buf.data(), size_t(std::min<uint64_t>(left, buf.size())), &got)) return false;
    if (!got) {
      // Data that ends early or fails the CRC is reported as EILSEQ, as is input not in encrypted
      // form.
      errno = EILSEQ;
      return false;
    }
    ks.Apply(buf.data(), got);
    crc = ptn::Crc(crc, buf.data(), got);
    if (!WriteAll(out, buf.data(), got)) return false;
    left -= got;
  }
  if (crc != info.crc) {
    errno = EILSEQ;
    return false;
  }
  return true;
}

}  // namespace

// The CRC is known only after the last byte is written, so on false the caller must discard what
// out received.
bool RestoreFd(int in, int out, int* error) {
  *error = 0;
  Info info;
  bool enc = false;
  if (!ReadHeader(in, &info, &enc)) {
    *error = errno ? errno : EIO;
    return false;
  }
  if (!enc) {
    *error = EILSEQ;
    return false;
  }
  if (!RestoreBody(in, info, out)) {
    *error = errno ? errno : EIO;
    return false;
  }
  return true;
}

bool Restore(const std::string& source, const std::string& destination, int* error) {
  *error = 0;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st;
  Info info;
  bool enc = false;
  if (::fstat(in.fd, &st) != 0 || !ReadHeader(in.fd, &info, &enc)) {
    *error = errno ? errno : EIO;
    return false;
  }
  if (!enc) {
    *error = EILSEQ;
    return false;
  }
  // A CRC mismatch fails the body before the rename, so an existing destination keeps its content.
  return WriteReplacing(destination, st.st_mode, error, [&](int out) { return RestoreBody(in.fd, info, out); });
}

}  // namespace orvik::qcrypt
