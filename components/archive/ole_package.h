// The packager's native data (an arbitrary file embedded in a document, the "Package" class):
// u16 type (2), the label and the original path as NUL-terminated ANSI texts, u32 (0x00030000),
// u32 length and the temporary path, u32 length and the file's bytes. It is the native data of
// an OLE1 object (RTF \objdata) and, after a u32 total size, of an "\1Ole10Native" stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvik::archive {

struct PackageFile {
  std::string name;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

inline bool ParsePackage(const uint8_t* d, size_t n, PackageFile* out) {
  size_t at = 2;
  if (n < 2 || (d[0] | d[1] << 8) != 2) return false;
  auto text = [&](std::string* s) {
    const void* z = at < n ? memchr(d + at, 0, n - at) : nullptr;
    if (!z) return false;
    size_t len = size_t(static_cast<const uint8_t*>(z) - (d + at));
    s->assign(reinterpret_cast<const char*>(d + at), len);
    at += len + 1;
    return true;
  };
  auto u32 = [&](uint32_t* v) {
    if (n - at < 4) return false;
    *v = uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
    at += 4;
    return true;
  };
  std::string label, path;
  uint32_t kind, len;
  if (!text(&label) || !text(&path) || !u32(&kind) || !u32(&len) || len > n - at) return false;
  at += len;
  if (!u32(&len) || len > n - at) return false;
  size_t slash = path.find_last_of("\\/");
  out->name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (out->name.empty()) out->name = label.empty() ? "package" : label;
  out->data = d + at;
  out->size = len;
  return true;
}

}  // namespace orvik::archive
