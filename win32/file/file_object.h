// The handle object behind files, folders and volume/disk images opened with CreateFileW.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32/internal/handles.h"
#include "files_internal.h"
#include "win32/internal/path.h"
#include "win32/types.h"

namespace w32::files {

class FileObject : public HandleObject {
 public:
  enum class Kind { Disk, Image, Null };
  ~FileObject() override;
  const char* TypeName() const override { return "File"; }

  Kind kind = Kind::Disk;
  int fd = -1;
  std::string host;     // host path at open time
  DWORD access = 0;     // specific rights (generic rights mapped)
  DWORD flags = 0;      // dwFlagsAndAttributes of the open
  bool is_dir = false;
  bool delete_on_close = false;
  // Delete on close: the folder and the name the file was opened by.
  HostFd dir;
  std::string leaf;
  ShareToken share;  // what the open recorded of its share mode
  // Image opens: the 512-byte image, its file, and the position.
  std::mutex mu;
  std::vector<uint8_t> image;
  std::string image_path;
  int64_t pos = 0;
};

// Specific rights of an access mask (generic rights mapped the way files map them).
DWORD MapAccess(DWORD access);
// The file object of a handle; null with ERROR_INVALID_HANDLE when it is not a file.
std::shared_ptr<FileObject> LookupFile(HANDLE h);

}  // namespace w32::files
