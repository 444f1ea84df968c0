// FindFirstFileW/FindNextFileW: a snapshot of the folder's matching entries, in the order a
// Windows file system lists them (upper-cased names, ordinal), "." and ".." first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "files_internal.h"
#include "win32/file.h"
#include "win32/internal/handles.h"
#include "win32/internal/path.h"

namespace {

// Answers a search by taking the whole listing up front and then handing it out one entry at a
// time. Search splits the pattern into folder and mask, collects and sorts the matching entries,
// and fails rather than return an empty list. First copies entry 0 to the caller and puts the
// snapshot behind a handle; Next walks on from there, so files made or removed later do not alter
// a running search. The W and A entry points share this path and differ just in the function that
// writes the name.
struct Entry {
  std::u16string name;
  std::u16string key;  // upper-cased, for the order
  DWORD attrs;
  FILETIME created, accessed, written;
  uint64_t size;
};

class FindObject : public w32::HandleObject {
 public:
  const char* TypeName() const override { return "Find"; }
  std::vector<Entry> entries;
  // Index of the entry the next FindNextFile call returns. First sets it to 1 because it has
  // already handed out entry 0.
  size_t next = 0;
};

bool HasWildcards(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

// An entry from a descriptor of the object itself (O_PATH, never a link) and its stat.
Entry MakeEntry(const std::u16string& name, int object, const struct stat& st) {
  Entry e;
  e.name = name;
  for (char16_t c : name) e.key.push_back(w32::files::Fold(c));
  // HostAttributes wants a path; the descriptor's own path keeps it on the object that st
  // describes, even if the name is replaced meanwhile.
  e.attrs = w32::files::HostAttributes(w32::files::FdPath(object), st);
  struct statx sx;
  struct timespec birth = st.st_ctim;
  // The empty name with AT_EMPTY_PATH asks about the descriptor itself. The mask is checked too,
  // since statx can succeed on a file system that has no birth time; the change time then stands
  // in.
  if (statx(object, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    birth.tv_sec = sx.stx_btime.tv_sec;
    birth.tv_nsec = sx.stx_btime.tv_nsec;
  }
  e.created = w32::files::ToFileTime(birth);
  e.accessed = w32::files::ToFileTime(st.st_atim);
  e.written = w32::files::ToFileTime(st.st_mtim);
  e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  return e;
}

template <class Data, class Name>
void Fill(const Entry& e, Data* d, Name name) {
  // Clears what is not set below, so the alternate short name comes back empty.
  memset(d, 0, sizeof *d);
  d->dwFileAttributes = e.attrs;
  d->ftCreationTime = e.created;
  d->ftLastAccessTime = e.accessed;
  d->ftLastWriteTime = e.written;
  // The size is split into two 32-bit halves: 0x100000005 gives high 1 and low 5.
  d->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
  name(e.name, d->cFileName, sizeof d->cFileName / sizeof d->cFileName[0]);
}

void NameW(const std::u16string& n, WCHAR* out, size_t cap) {
  // One place is kept for the terminator, so a 260-element buffer takes at most 259 characters and
  // a longer name is cut.
  size_t len = std::min(n.size(), cap - 1);
  std::copy(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(len), out);
  out[len] = 0;
}

void NameA(const std::u16string& n, CHAR* out, size_t cap) {
  // Converted before it is measured, because the limit counts ANSI bytes, which can outnumber the
  // UTF-16 units.
  std::string a = w32::files::ToAnsi(n);
  size_t len = std::min(a.size(), cap - 1);
  memcpy(out, a.data(), len);
  out[len] = 0;
}

// Builds the snapshot; null with the last error set when nothing matches.
std::shared_ptr<FindObject> Search(LPCWSTR pattern) {
  if (!pattern || !*pattern) {
    SetLastError(pattern ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string p(pattern);
  // "C:\dir\*.txt" splits into "C:\dir\" and "*.txt"; the separator stays with the folder, so
  // "C:\*" still names the root.
  size_t cut = p.find_last_of(u"\\/");
  std::u16string dir, mask;
  if (cut != std::u16string::npos) {
    dir = p.substr(0, cut + 1);
    mask = p.substr(cut + 1);
  } else if (p.size() >= 2 && p[1] == u':') {
    // Drive without a separator: "C:*.txt" gives folder "C:" and mask "*.txt".
    dir = p.substr(0, 2);
    mask = p.substr(2);
  } else {
    dir = w32::CurrentWindowsDirectory();
    mask = p;
  }
  // A pattern that ends in a separator, or is just "C:", names no entry to look for.
  if (mask.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto obj = std::make_shared<FindObject>();
  DWORD err = 0;
  if (!HasWildcards(mask)) {
    // One name: that entry itself.
    w32::ResolvedPath r;
    struct stat st;
    if (!w32::ResolveWindowsPathEx(pattern, &r, &err)) {
      SetLastError(err);
      return nullptr;
    }
    if (!r.exists || fstat(r.self.Get(), &st) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    // An empty leaf is the drive's own folder, which has no name in a parent folder to report.
    if (r.leaf.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    // The name comes from the resolved host path, not from the caller's spelling. Without a slash,
    // rfind gives npos and npos + 1 wraps to 0, which takes the whole string.
    obj->entries.push_back(MakeEntry(w32::files::FromHost(r.host.substr(r.host.rfind('/') + 1)), r.self.Get(), st));
    return obj;
  }
  std::u16string plain;
  // The wildcards are taken out so that the validity check judges just the literal characters:
  // "a|*.txt" is tested as "a|.txt".
  for (char16_t c : mask)
    if (c != u'*' && c != u'?') plain.push_back(c);
  if (!w32::files::IsValidComponent(plain)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  w32::ResolvedPath r;
  if (!w32::ResolveWindowsPathEx(dir.c_str(), &r, &err)) {
    SetLastError(err);
    return nullptr;
  }
  if (!r.exists || !r.is_dir) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // Opening "." gives a separate descriptor for reading the folder, which the DIR stream can take
  // over while r.self stays with r.
  int dfd = openat(r.self.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d) {
    // The error is recorded before close, which may change errno. The descriptor is still ours
    // here, as fdopendir takes it over only on success.
    SetLastError(Win32ErrorFromErrno(errno));
    if (dfd >= 0) close(dfd);
    return nullptr;
  }
  bool root = r.leaf.empty();
  std::u16string dir_windows = r.windows;
  if (dir_windows.empty() || dir_windows.back() != u'\\') dir_windows += u"\\";
  std::vector<Entry> dots, rest;
  while (dirent* de = readdir(d)) {
    bool dot = !strcmp(de->d_name, ".") || !strcmp(de->d_name, "..");
    // A drive's root lists no "." or "..".
    if (dot && root) continue;
    std::u16string name = w32::files::FromHost(de->d_name);
    if (!dot && !w32::files::IsValidComponent(name)) continue;
    // Names are matched before the object is opened, so entries outside the mask cost no further
    // system calls.
    if (!w32::files::WildcardMatch(mask, name)) continue;
    // O_PATH needs no read permission on the file, and with O_NOFOLLOW it yields the link itself,
    // which the S_ISLNK test below depends on.
    w32::HostFd object(openat(dfd, de->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // An entry that vanished after readdir returned it is left out instead of failing the search.
    if (!object.Valid() || fstat(object.Get(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Links are listed as what they lead to, and only when that lies within the drive.
      w32::ResolvedPath target;
      DWORD e2 = 0;
      std::u16string wp = dir_windows + name;
      if (!w32::ResolveWindowsPathEx(wp.c_str(), &target, &e2) || !target.exists) continue;
      if (fstat(target.self.Get(), &st) != 0) continue;
      // From here the descriptor and st both describe the target, so attributes, times and size
      // agree; the name stays the link's own.
      object = std::move(target.self);
      // As Windows lists a link: with the reparse-point bit beside what it leads to, so a
      // walker can tell it from a real folder and keep out of link loops.
      (dot ? dots : rest).push_back(MakeEntry(name, object.Get(), st));
      (dot ? dots : rest).back().attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
      continue;
    }
    (dot ? dots : rest).push_back(MakeEntry(name, object.Get(), st));
  }
  // Closes dfd as well, so it must come after the last openat that uses it.
  closedir(d);
  // Shorter first puts "." before "..".
  std::sort(dots.begin(), dots.end(), [](const Entry& a, const Entry& b) { return a.name.size() < b.name.size(); });
  // Compares UTF-16 units of the upper-cased names, so "b" follows "A", and "_" (0x5F) follows "Z"
  // (0x5A).
  std::sort(rest.begin(), rest.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  obj->entries = std::move(dots);
  obj->entries.insert(obj->entries.end(), rest.begin(), rest.end());
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return obj;
}

template <class Data, class Name>
HANDLE First(LPCWSTR pattern, Data* data, Name name) {
  // Building the snapshot allocates; an exception must not leave through the Windows-style API, so
  // it becomes an error code.
  try {
    if (!data) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    auto obj = Search(pattern);
    if (!obj) return INVALID_HANDLE_VALUE;
    // Entry 0 exists, because Search returns null instead of an empty snapshot.
    Fill(obj->entries[0], data, name);
    obj->next = 1;
    HANDLE h = w32::InsertHandle(obj);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

template <class Data, class Name>
BOOL Next(HANDLE h, Data* data, Name name) {
  // The lookup is by type, so a handle to another kind of object is refused just like an unknown
  // one.
  auto obj = w32::LookupHandleAs<FindObject>(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The position does not move at the end, so further calls keep reporting ERROR_NO_MORE_FILES.
  if (obj->next >= obj->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(obj->entries[obj->next++], data, name);
  return TRUE;
}

}  // namespace

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) { return First(pattern, data, NameW); }

HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  // Tested here because FromAnsi turns null into an empty string, which Search would report as
  // ERROR_PATH_NOT_FOUND.
  if (!pattern) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string w = w32::files::FromAnsi(pattern);
  return First(w.c_str(), data, NameA);
}

BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { return Next(h, data, NameW); }
BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return Next(h, data, NameA); }

BOOL WINAPI FindClose(HANDLE h) {
  // The type is checked before removal, so a file or other handle passed by mistake is not closed.
  if (!w32::LookupHandleAs<FindObject>(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return w32::RemoveHandle(h) ? TRUE : FALSE;
}
