// Sections on the paging file. An unnamed section is a memfd named after its handle value,
// so that a child given the value and this process's id finds it under /proc/<pid>/fd. A
// named section is a file in /dev/shm per root and name, shared by the processes of the root;
// each holder keeps a shared lock on it, and the last one to close removes it. A section made
// without a null DACL is a file of its user's (mode 0600, the user's id in its name), so no
// other user can open, plant or squat it; one with a null DACL is a file every user may open
// (mode 0666), whose views are guarded against its being cut short by another user. Space is
// reserved for real before a section is handed out: a full disk is ERROR_DISK_FULL, never a
// SIGBUS at the first touch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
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
#include "win32/internal/shmfile.h"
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
    // Nobody else holds it: the name goes with the last handle, as on Windows. Only when
    // the name still names our file (a successor of the same name is not ours to remove).
    if (!shm_name.empty() && flock(fd, LOCK_EX | LOCK_NB) == 0) ShmUnlinkIfSame(shm_name, fd);
    close(fd);
  }
  const char* TypeName() const override { return "Section"; }
  int fd = -1;
  DWORD protect = PAGE_READWRITE;
  std::string shm_name;
  bool guarded = false;  // other users may write the file: views are guarded
};

std::mutex g_views_mutex;
struct View {
  size_t bytes;
  bool guarded;
};
std::map<uintptr_t, View>* g_views = new std::map<uintptr_t, View>;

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

// Names are case-sensitive, as kernel object names are. A private section's file carries
// its user's id: one user's names never meet another's.
std::string ShmNameFor(const std::u16string& name, bool null_dacl) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : name) {
    h ^= uint16_t(c);
    h *= 1099511628211ull;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  std::string user = null_dacl ? "" : "u" + std::to_string(geteuid()) + "-";
  return "orvik-" + RootKey() + "-sec-" + user + buf;
}

// Takes the shared hold that keeps the name, waiting a bounded time (another user may hold
// a null-DACL section's file locked for good: the section is then used without the hold).
void HoldShared(int fd) {
  for (int i = 0; i < 100; ++i) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    usleep(10000);
  }
}

// Opens the named section file (creating it with size bytes when create) and takes the
// shared hold, making sure it is still the file the name refers to (a last holder may have
// removed it in between). A private name must be a file of ours with mode 0600; a null-DACL
// one a regular file of anyone's (another user's section, as on Windows). Anything else at
// the name is removed when we are root (only root may, in the sticky folder), else refused
// with EACCES. -1 with errno on failure.
int OpenNamed(const std::string& name, bool null_dacl, bool create, uint64_t size, bool* created) {
  *created = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct stat st;
    int fd = ShmOpenExisting(name, null_dacl, &st);
    if (fd >= 0) {
      if (!null_dacl && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        close(fd);
        if (geteuid() == 0) {
          ShmUnlink(name);
          continue;
        }
        errno = EACCES;
        return -1;
      }
      HoldShared(fd);
      struct stat there;
      int dir = ShmDir();
      if (dir >= 0 && fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == there.st_ino &&
          st.st_dev == there.st_dev)
        return fd;
      close(fd);
      continue;
    }
    if (errno == ENOENT) {
      if (!create) return -1;
      int made = -1;
      int e = ShmCreatePublished(name, null_dacl ? 0666 : 0600, size, [](int f) { return flock(f, LOCK_SH) == 0; },
                                 &made);
      if (e == 0) {
        *created = true;
        return made;
      }
      if (e == EEXIST) continue;
      errno = e;
      return -1;
    }
    if (errno == ELOOP || errno == EINVAL) {
      // A link, a FIFO, a file with more names: never a section, whoever planted it.
      if (geteuid() == 0) {
        ShmUnlink(name);
        continue;
      }
      errno = EACCES;
    }
    return -1;
  }
  errno = EAGAIN;
  return -1;
}

// Whether users other than this one may write the file.
bool OthersMayWrite(int fd) {
  struct stat st;
  return fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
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
    bool null_dacl = NullDacl(sa);
    bool created = false;
    obj->fd = -1;
    if (null_dacl) {
      // One of ours of the name is opened, as Windows opens an existing name.
      obj->shm_name = ShmNameFor(n, false);
      obj->fd = OpenNamed(obj->shm_name, false, false, 0, &created);
    }
    if (obj->fd < 0) {
      obj->shm_name = ShmNameFor(n, null_dacl);
      obj->fd = OpenNamed(obj->shm_name, null_dacl, size != 0, size, &created);
    }
    if (obj->fd < 0) {
      SetLastError(errno == ENOENT ? DWORD(ERROR_INVALID_PARAMETER) : ShmError(errno));  // ENOENT: size 0, no section
      obj->shm_name.clear();
      return nullptr;
    }
    obj->guarded = OthersMayWrite(obj->fd);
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
  // The whole size is committed, as on Windows: more than memory and swap together is refused
  // before any of it is taken.
  struct sysinfo si;
  if (sysinfo(&si) == 0 && size / si.mem_unit > uint64_t(si.totalram) + uint64_t(si.totalswap)) {
    RemoveHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  int fd = memfd_create(mname, MFD_CLOEXEC);
  int e = fd < 0 ? errno : posix_fallocate(fd, 0, off_t(size));
  if (e != 0) {
    if (fd >= 0) close(fd);
    RemoveHandle(h);
    SetLastError(e == EFBIG || e == EINVAL || e == ENOMEM ? DWORD(ERROR_NOT_ENOUGH_MEMORY) : ShmError(e));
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
  bool created;
  obj->shm_name = ShmNameFor(n, false);
  obj->fd = OpenNamed(obj->shm_name, false, false, 0, &created);
  if (obj->fd < 0 && errno == ENOENT) {
    obj->shm_name = ShmNameFor(n, true);
    obj->fd = OpenNamed(obj->shm_name, true, false, 0, &created);
  }
  if (obj->fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
    obj->shm_name.clear();
    return nullptr;
  }
  obj->guarded = OthersMayWrite(obj->fd);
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
  if (s->guarded) GuardSharedMapping(p, bytes);
  std::lock_guard<std::mutex> lock(g_views_mutex);
  (*g_views)[uintptr_t(p)] = View{bytes, s->guarded};
  return p;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID base) {
  View view;
  {
    std::lock_guard<std::mutex> lock(g_views_mutex);
    auto it = g_views->find(uintptr_t(base));
    if (it == g_views->end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = it->second;
    g_views->erase(it);
  }
  munmap(const_cast<void*>(base), view.bytes);
  if (view.guarded) UnguardSharedMapping(const_cast<void*>(base));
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
  if (uintptr_t(base) >= it->first + it->second.bytes) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t start = uintptr_t(base) & ~(page - 1);
  uintptr_t end = bytes ? uintptr_t(base) + bytes : it->first + it->second.bytes;
  if (end > it->first + it->second.bytes) end = it->first + it->second.bytes;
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
