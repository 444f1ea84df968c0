// Sections on the paging file. An unnamed section is a memfd named after its handle value,
// so that a child given the value and this process's id finds it under /proc/<pid>/fd. A
// named section is a file in /dev/shm per root and name, shared by every process of the root;
// each holder keeps a shared lock on it, and the last one to close removes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/internal/handles.h"
#include "win32/internal/root.h"
#include "win32/process.h"
#include "win32/text.h"


namespace w32 {
namespace {

constexpr uint64_t kGranularity = 65536;
constexpr const char* kMemfdPrefix = "orvik-section-";

class SectionObject : public HandleObject {
 public:
  ~SectionObject() override {
    if (fd < 0) return;
    if (!shm_path.empty() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody else holds it: the name goes with the last handle, as on Windows. Only when
      // the path still names our file (a successor of the same name is not ours to remove).
      struct stat mine, there;
      if (fstat(fd, &mine) == 0 && stat(shm_path.c_str(), &there) == 0 && mine.st_ino == there.st_ino)
        unlink(shm_path.c_str());
    }
    close(fd);
  }
  const char* TypeName() const override { return "Section"; }
  int fd = -1;
  DWORD protect = PAGE_READWRITE;
  std::string shm_path;
};

std::mutex g_views_mutex;
std::map<uintptr_t, size_t>* g_views = new std::map<uintptr_t, size_t>;

bool ValidProtect(DWORD p) {
  switch (p & 0xffu) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE: return (p & ~(0xffu | SEC_COMMIT | SEC_RESERVE)) == 0;
    default: return false;
  }
}

bool Writable(DWORD protect) {
  DWORD p = protect & 0xffu;
  return p == PAGE_READWRITE || p == PAGE_EXECUTE_READWRITE;
}

std::u16string StripNamespace(const WCHAR* name) {
  std::u16string n = name;
  for (const char16_t* prefix : {u"Global\\", u"Local\\"}) {
    std::u16string p = prefix;
    if (n.compare(0, p.size(), p) == 0) return n.substr(p.size());
  }
  return n;
}

// Names are case-sensitive, as kernel object names are.
std::string ShmPathFor(const std::u16string& name) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : name) {
    h ^= uint16_t(c);
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return "/dev/shm/orvik-" + RootKey() + "-sec-" + buf;
}

// Opens the named file and takes the shared hold, making sure it is still the file that the
// name refers to (a last holder may have removed it in between).
int OpenNamed(const std::string& path, bool create, mode_t mode, bool* created) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = -1;
    *created = false;
    if (create) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        *created = true;
        fchmod(fd, mode);
      } else if (errno != EEXIST) {
        return -1;
      }
    }
    if (fd < 0) {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;
        return -1;
      }
    }
    flock(fd, LOCK_SH);
    struct stat mine, there;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino) return fd;
    close(fd);
    if (!create) {
      errno = ENOENT;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

bool NullDacl(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return (sd->Control & SE_DACL_PRESENT) && sd->Dacl == nullptr;
}

}  // namespace
}  // namespace w32

using namespace w32;

HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                 DWORD size_low, LPCWSTR name) {
  if (file != INVALID_HANDLE_VALUE) {
    // Sections of ordinary files are not needed by the system.
    SetLastError(file ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t size = (uint64_t(size_high) << 32) | size_low;
  if (!ValidProtect(protect)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<SectionObject>();
  obj->protect = protect;
  if (name && *name) {
    std::u16string n = StripNamespace(name);
    if (n.empty() || n.size() > MAX_PATH || n.find(u'\\') != std::u16string::npos) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    obj->shm_path = ShmPathFor(n);
    bool created = false;
    obj->fd = OpenNamed(obj->shm_path, true, NullDacl(sa) ? 0666 : 0600, &created);
    if (obj->fd < 0) {
      SetLastErrorFromErrno(errno);
      obj->shm_path.clear();
      return nullptr;
    }
    if (created) {
      if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;  // the destructor removes the file again
      }
      if (ftruncate(obj->fd, off_t(size)) != 0) {
        SetLastError(errno == EFBIG || errno == EINVAL ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno));
        return nullptr;
      }
    }
    HANDLE h = InsertHandle(obj);
    if (h) SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
  }
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The handle value first, so that the memfd can carry it in its name.
  HANDLE h = InsertHandle(obj);
  if (!h) return nullptr;
  char mname[64];
  std::snprintf(mname, sizeof mname, "%s%llu", kMemfdPrefix, static_cast<unsigned long long>(uintptr_t(h)));
  int fd = memfd_create(mname, MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
    DWORD e = (errno == EFBIG || errno == EINVAL) ? DWORD(ERROR_NOT_ENOUGH_MEMORY) : Win32ErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    RemoveHandle(h);
    SetLastError(e);
    return nullptr;
  }
  obj->fd = fd;
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high,
                                 DWORD size_low, LPCSTR name) {
  if (!name) return CreateFileMappingW(file, sa, protect, size_high, size_low, nullptr);
  std::u16string w = MultiByteToUtf16(name, CP_ACP);
  return CreateFileMappingW(file, sa, protect, size_high, size_low, w.c_str());
}

HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string n = StripNamespace(name);
  auto obj = std::make_shared<SectionObject>();
  obj->shm_path = ShmPathFor(n);
  bool created;
  obj->fd = OpenNamed(obj->shm_path, false, 0, &created);
  if (obj->fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
    obj->shm_path.clear();
    return nullptr;
  }
  int fl = fcntl(obj->fd, F_GETFL);
  bool rw = (fl & O_ACCMODE) == O_RDWR;
  if ((access & (FILE_MAP_WRITE | SECTION_MAP_WRITE)) && !rw) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  obj->protect = rw ? PAGE_READWRITE : PAGE_READONLY;
  return InsertHandle(obj);
}

HANDLE WINAPI OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
  if (!name) return OpenFileMappingW(access, inherit, nullptr);
  std::u16string w = MultiByteToUtf16(name, CP_ACP);
  return OpenFileMappingW(access, inherit, w.c_str());
}

LPVOID WINAPI MapViewOfFile(HANDLE h, DWORD access, DWORD off_high, DWORD off_low, SIZE_T bytes) {
  auto s = LookupHandleAs<SectionObject>(h);
  if (!s || s->fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = (uint64_t(off_high) << 32) | off_low;
  if (offset % kGranularity) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  struct stat st;
  if (fstat(s->fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  uint64_t size = uint64_t(st.st_size);
  if (offset >= size || (bytes && offset + bytes > size)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!bytes) bytes = SIZE_T(size - offset);
  bool write = access & (FILE_MAP_WRITE | SECTION_MAP_WRITE);
  bool copy = (access & FILE_MAP_COPY) && !write;
  bool read = access & (FILE_MAP_READ | SECTION_MAP_READ);
  if (!write && !copy && !read) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (write && !Writable(s->protect)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int prot = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
  void* p = mmap(nullptr, bytes, prot, copy ? MAP_PRIVATE : MAP_SHARED, s->fd, off_t(offset));
  if (p == MAP_FAILED) {
    SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_views_mutex);
  (*g_views)[uintptr_t(p)] = bytes;
  return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
  size_t bytes;
  {
    std::lock_guard<std::mutex> lock(g_views_mutex);
    auto it = g_views->find(uintptr_t(base));
    if (it == g_views->end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    bytes = it->second;
    g_views->erase(it);
  }
  munmap(const_cast<void*>(base), bytes);
  return TRUE;
}

BOOL WINAPI FlushViewOfFile(LPCVOID base, SIZE_T bytes) {
  std::lock_guard<std::mutex> lock(g_views_mutex);
  auto it = g_views->upper_bound(uintptr_t(base));
  if (it == g_views->begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  if (uintptr_t(base) >= it->first + it->second) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t start = uintptr_t(base) & ~(page - 1);
  uintptr_t end = bytes ? uintptr_t(base) + bytes : it->first + it->second;
  if (end > it->first + it->second) end = it->first + it->second;
  msync(reinterpret_cast<void*>(start), end - start, MS_SYNC);
  return TRUE;
}

HANDLE OrvikOpenParentSection(DWORD parent_pid, HANDLE parent_value) {
  if (parent_pid == 0 || !parent_value) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string dir = "/proc/" + std::to_string(parent_pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) {
    SetLastError(errno == ENOENT ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  char want[96];
  std::snprintf(want, sizeof want, "/memfd:%s%llu", kMemfdPrefix,
                static_cast<unsigned long long>(uintptr_t(parent_value)));
  size_t want_len = std::strlen(want);
  int fd = -1;
  bool denied = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) {
      if (errno == EACCES || errno == EPERM) denied = true;
      continue;
    }
    target[n] = 0;
    // "/memfd:orvik-section-N (deleted)": the exact value, not a longer one with its digits.
    if (std::strncmp(target, want, want_len) != 0 || (target[want_len] != ' ' && target[want_len] != 0)) continue;
    fd = open(link.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) denied = true;
    break;
  }
  closedir(d);
  if (fd < 0) {
    SetLastError(denied ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto obj = std::make_shared<SectionObject>();
  obj->fd = fd;
  obj->protect = PAGE_READWRITE;
  return InsertHandle(obj);
}
