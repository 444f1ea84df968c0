// Windows path ⇄ host path resolution through the drive map, the process's current folder,
// and the small name helpers the file area shares (case folding, size rules, wildcards).
#include "win32/internal/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "../drive/drive_internal.h"
#include "files_internal.h"
#include "win32/internal/root.h"

namespace w32::files {

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

DWORD CopyOutW(std::u16string_view s, LPWSTR buf, DWORD size) {
  if (!buf || s.size() + 1 > size) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

DWORD CopyOutA(std::string_view s, LPSTR buf, DWORD size) {
  if (!buf || s.size() + 1 > size) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

bool IsValidComponent(std::u16string_view name) {
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'<': case u'>': case u':': case u'"': case u'|': case u'?': case u'*': case u'\\': case u'/':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Windows' wildcard rules, as FindFirstFile hands a pattern to the file system: "?" becomes
// DOS_QM (one character, or nothing once the name has reached a dot or its end), a "." that is
// followed by a wildcard or ends the pattern becomes DOS_DOT (a dot, or nothing at the end of
// the name), a "*" followed by "." becomes DOS_STAR (any run that stops before the name's
// final dot), and "*.*" alone is "*". Letters compare case-insensitively.
bool WildcardMatch(std::u16string_view pat, std::u16string_view name) {
  if (pat == u"*" || pat == u"*.*") return true;
  enum : int { kStar = -1, kDosQm = -2, kDosDot = -3, kDosStar = -4 };
  std::vector<int> e;
  for (size_t i = 0; i < pat.size(); ++i) {
    char16_t c = pat[i];
    bool next_wild_or_end = i + 1 == pat.size() || pat[i + 1] == u'*' || pat[i + 1] == u'?';
    if (c == u'?') e.push_back(kDosQm);
    else if (c == u'*') e.push_back(i + 1 < pat.size() && pat[i + 1] == u'.' ? kDosStar : kStar);
    else if (c == u'.' && next_wild_or_end) e.push_back(kDosDot);
    else e.push_back(Fold(c));
  }
  const size_t P = e.size(), N = name.size();
  size_t last_dot = name.rfind(u'.');
  // memo[pi * (N + 1) + ni]: 0 unknown, 1 no, 2 yes.
  std::vector<uint8_t> memo((P + 1) * (N + 1), 0);
  auto match = [&](auto&& self, size_t pi, size_t ni) -> bool {
    uint8_t& m = memo[pi * (N + 1) + ni];
    if (m) return m == 2;
    bool r = false;
    if (pi == P) {
      r = ni == N;
    } else {
      int c = e[pi];
      switch (c) {
        case kStar:
          r = self(self, pi + 1, ni) || (ni < N && self(self, pi, ni + 1));
          break;
        case kDosStar: {
          size_t limit = last_dot != std::u16string_view::npos && last_dot >= ni ? last_dot : N;
          for (size_t k = ni; k <= limit && !r; ++k) r = self(self, pi + 1, k);
          break;
        }
        case kDosQm:
          if (ni == N || name[ni] == u'.') {
            size_t pj = pi;
            while (pj < P && e[pj] == kDosQm) ++pj;
            r = self(self, pj, ni);
          } else {
            r = self(self, pi + 1, ni + 1);
          }
          break;
        case kDosDot:
          if (ni == N) r = self(self, pi + 1, ni);
          else if (name[ni] == u'.') r = self(self, pi + 1, ni + 1);
          break;
        default:
          r = ni < N && (static_cast<int>(name[ni]) == c || static_cast<int>(Fold(name[ni])) == c) &&
              self(self, pi + 1, ni + 1);
      }
    }
    m = r ? 2 : 1;
    return r;
  };
  return match(match, 0, 0);
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string FdPath(int dirfd, const std::string& leaf) {
  return leaf.empty() ? FdPath(dirfd) : FdPath(dirfd) + "/" + leaf;
}

int OpenResolved(const ResolvedPath& r, int flags, mode_t mode) {
  if (r.leaf.empty()) return openat(r.dir.Get(), ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
  return openat(r.dir.Get(), r.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace w32::files

namespace w32 {
namespace {

using files::FromHost;
using files::ToHost;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

struct Parsed {
  bool unix_form = false;
  WCHAR drive = 0;
  bool prefixed = false;
  bool trailing_sep = false;
  std::vector<std::u16string> comps;
};

std::mutex g_cwd_mutex;
std::u16string* g_cwd = nullptr;  // guarded by g_cwd_mutex; never freed

const bool g_cwd_hook = [] {
  OnRootChange([] {
    std::lock_guard<std::mutex> lock(g_cwd_mutex);
    delete g_cwd;
    g_cwd = nullptr;
  });
  return true;
}();

void AddComponents(std::u16string_view tail, bool prefixed, std::vector<std::u16string>* comps) {
  size_t i = 0;
  while (i <= tail.size()) {
    size_t j = i;
    while (j < tail.size() && !IsSep(tail[j])) ++j;
    std::u16string c(tail.substr(i, j - i));
    i = j + 1;
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      if (!comps->empty()) comps->pop_back();
      continue;
    }
    if (!prefixed) {
      while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
      if (c.empty()) continue;
    }
    comps->push_back(std::move(c));
  }
}

bool Parse(std::u16string_view p, Parsed* out, DWORD* err, int depth);

// Parses a relative form against the current folder.
bool ParseRelative(std::u16string_view head, std::u16string_view rel, Parsed* out, DWORD* err, int depth) {
  if (depth > 2) {
    *err = ERROR_INVALID_NAME;
    return false;
  }
  std::u16string combined(head);
  if (!rel.empty()) {
    combined += u"\\";
    combined += rel;
  }
  return Parse(combined, out, err, depth + 1);
}

bool Parse(std::u16string_view p, Parsed* out, DWORD* err, int depth) {
  *out = Parsed{};
  if (p.empty()) {
    *err = ERROR_PATH_NOT_FOUND;
    return false;
  }
  out->trailing_sep = IsSep(p.back());
  std::u16string_view tail;
  auto drive_at = [&](std::u16string_view r) {
    return r.size() >= 2 && IsLetter(r[0]) && r[1] == u':' && (r.size() == 2 || IsSep(r[2]));
  };
  if (p.size() >= 4 && (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\??\\")) {
    out->prefixed = true;
    std::u16string_view r = p.substr(4);
    if (files::StartsWithNoCase(r, u"UNC\\")) {
      *err = ERROR_BAD_NETPATH;
      return false;
    }
    if (files::StartsWithNoCase(r, u"unix") && (r.size() == 4 || IsSep(r[4]))) {
      out->unix_form = true;
      tail = r.substr(4);
    } else if (drive_at(r)) {
      out->drive = r[0];
      tail = r.substr(2);
    } else {
      *err = ERROR_INVALID_NAME;
      return false;
    }
  } else if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'.' && IsSep(p[3])) {
    std::u16string_view r = p.substr(4);
    if (drive_at(r) && r.size() > 2) {
      out->drive = r[0];
      tail = r.substr(2);
    } else {
      // A device name, not a file path.
      *err = ERROR_FILE_NOT_FOUND;
      return false;
    }
  } else if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    *err = ERROR_BAD_NETPATH;
    return false;
  } else if (p.size() >= 2 && IsLetter(p[0]) && p[1] == u':') {
    if (p.size() > 2 && IsSep(p[2])) {
      out->drive = p[0];
      tail = p.substr(2);
    } else {
      // "C:" and "C:name": relative to the current folder when it is on that drive.
      std::u16string cwd = CurrentWindowsDirectory();
      std::u16string head = cwd.size() >= 2 && files::Fold(cwd[0]) == files::Fold(p[0]) && cwd[1] == u':'
                                ? cwd
                                : std::u16string(1, p[0]) + u":\\";
      return ParseRelative(head, p.substr(2), out, err, depth);
    }
  } else if (IsSep(p[0])) {
    std::u16string cwd = CurrentWindowsDirectory();
    std::u16string head = cwd.size() >= 2 && cwd[1] == u':' ? cwd.substr(0, 2) : std::u16string(u"\\\\?\\unix");
    return ParseRelative(head, p, out, err, depth);
  } else {
    return ParseRelative(CurrentWindowsDirectory(), p, out, err, depth);
  }
  if (out->drive) out->drive = drives::NormaliseLetter(out->drive);
  AddComponents(tail, out->prefixed, &out->comps);
  return true;
}

std::u16string WindowsForm(const Parsed& p) {
  std::u16string s;
  if (p.unix_form) {
    s = u"\\\\?\\unix";
  } else {
    if (p.prefixed) s = u"\\\\?\\";
    s.push_back(p.drive);
    s += u":";
  }
  if (p.comps.empty()) return s + u"\\";
  for (const auto& c : p.comps) {
    s += u"\\";
    s += c;
  }
  if (p.trailing_sep) s += u"\\";
  return s;
}

bool Within(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string Parent(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos || s == 0) return "/";
  return p.substr(0, s);
}

// Lexical normalisation of an absolute host path ("." and ".." and doubled slashes).
std::string Lexical(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (const auto& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The real folder of the running executable: what the "\\?\unix\" form may reach.
const std::string& ExeFolder() {
  static const std::string* folder = [] {
    std::string exe = Real("/proc/self/exe");
    size_t s = exe.rfind('/');
    return new std::string(s == std::string::npos || s == 0 ? std::string("/") : exe.substr(0, s));
  }();
  return *folder;
}

DWORD OpenError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return Win32ErrorFromErrno(e);
  }
}

// One component still to walk: a Windows name (matched exactly, then case-insensitively), or
// a host name taken from a link's target (matched exactly).
struct Item {
  std::u16string win;
  std::string host;
  bool from_link = false;
};

// Splits a path relative to the drive's folder into host items.
void PushLinkItems(const std::string& rest, std::deque<Item>* work) {
  std::vector<Item> items;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) {
      Item it;
      it.host = rest.substr(i, j - i);
      it.from_link = true;
      items.push_back(std::move(it));
    }
    i = j + 1;
  }
  work->insert(work->begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

std::string JoinRel(const std::string& base, const std::string& rel) { return rel.empty() ? base : Join(base, rel); }

// Walks p's components from a descriptor of the folder base. Every component is opened with
// O_PATH | O_NOFOLLOW beneath the descriptor of the folder before it and judged by what that
// descriptor is, so nothing swapped in the meantime can lead the walk out of base. A link is
// read through its own descriptor; its target, made absolute against the physical folder the
// link lies in and normalised, must lie within base, and is then walked from base's
// descriptor in the same way (at most 40 links per resolution).
bool Walk(const std::string& base, const Parsed& p, ResolvedPath* out, DWORD* err) {
  w32::HostFd root(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) {
    *err = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::deque<Item> work;
  for (const auto& c : p.comps) {
    Item it;
    it.win = c;
    work.push_back(std::move(it));
  }
  w32::HostFd cur(fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) {
    *err = Win32ErrorFromErrno(errno);
    return false;
  }
  std::string rel;  // physical path of cur below base
  int hops = 0;
  // The folders before the last component in one step when each is named in its exact case
  // and none is a link: beneath base, without following any link. Anything else (a name in
  // another case, a link, a missing folder) walks component by component below.
  if (work.size() >= 2) {
    std::string parents;
    bool plain = true;
    for (size_t i = 0; i + 1 < work.size() && plain; ++i) {
      const std::string h = ToHost(work[i].win);
      plain = !h.empty() && h != "." && h != ".." && h.find('/') == std::string::npos;
      if (i) parents += '/';
      parents += h;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = plain ? static_cast<int>(syscall(SYS_openat2, root.Get(), parents.c_str(), &how, sizeof how)) : -1;
    if (fd >= 0) {
      cur.Reset(fd);
      rel = std::move(parents);
      work.erase(work.begin(), work.end() - 1);
    }
  }
  while (!work.empty()) {
    Item it = std::move(work.front());
    work.pop_front();
    const bool last = work.empty();
    std::string name = it.from_link ? it.host : ToHost(it.win);
    if (name == "..") {  // only from a link target, which is normalised: cannot occur
      *err = ERROR_ACCESS_DENIED;
      return false;
    }
    w32::HostFd fd(openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid() && errno == ENOENT && !it.from_link) {
      std::string alt;
      if (files::FindNoCaseAt(cur.Get(), it.win, &alt)) {
        name = alt;
        fd.Reset(openat(cur.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      }
    }
    if (!fd.Valid()) {
      int e = errno;
      if (e != ENOENT) {
        *err = OpenError(e);
        return false;
      }
      if (!last) {
        *err = ERROR_PATH_NOT_FOUND;
        return false;
      }
      out->host = Join(JoinRel(base, rel), name);
      out->exists = false;
      out->is_dir = false;
      out->dir = std::move(cur);
      out->leaf = std::move(name);
      return true;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
      *err = Win32ErrorFromErrno(errno);
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > 40) {
        *err = ERROR_CANT_RESOLVE_FILENAME;
        return false;
      }
      char buf[PATH_MAX];
      ssize_t n = readlinkat(fd.Get(), "", buf, sizeof buf - 1);
      if (n <= 0) {
        *err = ERROR_CANT_RESOLVE_FILENAME;
        return false;
      }
      buf[n] = 0;
      std::string target = buf[0] == '/' ? Lexical(buf) : Lexical(Join(JoinRel(base, rel), buf));
      if (!Within(target, base)) {
        *err = ERROR_ACCESS_DENIED;
        return false;
      }
      std::string rest = base == "/" ? target.substr(1) : target.substr(std::min(target.size(), base.size() + 1));
      PushLinkItems(rest, &work);
      cur.Reset(fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
      rel.clear();
      if (!cur.Valid()) {
        *err = Win32ErrorFromErrno(errno);
        return false;
      }
      if (work.empty()) break;  // the link leads to base itself
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        *err = ERROR_PATH_NOT_FOUND;
        return false;
      }
      cur = std::move(fd);
      rel = rel.empty() ? name : rel + "/" + name;
      continue;
    }
    out->host = Join(JoinRel(base, rel), name);
    out->exists = true;
    out->is_dir = S_ISDIR(st.st_mode);
    out->dir = std::move(cur);
    out->leaf = std::move(name);
    out->self = std::move(fd);
    return true;
  }
  // The drive's folder itself (or a link to it).
  out->host = JoinRel(base, rel);
  out->exists = true;
  out->is_dir = true;
  out->self.Reset(fcntl(cur.Get(), F_DUPFD_CLOEXEC, 0));
  out->dir = std::move(cur);
  out->leaf.clear();
  if (!out->self.Valid()) {
    *err = Win32ErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace

void HostFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool IsDosDeviceName(std::u16string_view c, std::u16string* device) {
  // Windows judges the name before the first dot (so "nul.txt" and "NUL.tar.gz" are NUL),
  // ignores a trailing ':' and the spaces and dots that end the name or precede the extension.
  size_t dot = c.find(u'.');
  std::u16string_view base = c.substr(0, dot);
  if (dot == std::u16string_view::npos && !base.empty() && base.back() == u':') base.remove_suffix(1);
  while (!base.empty() && (base.back() == u' ' || base.back() == u'.')) base.remove_suffix(1);
  if (base.size() != 3 && base.size() != 4) return false;
  std::u16string up;
  for (char16_t ch : base) up.push_back(ch >= u'a' && ch <= u'z' ? static_cast<char16_t>(ch - u'a' + u'A') : ch);
  bool match = false;
  if (up.size() == 3) {
    match = up == u"NUL" || up == u"CON" || up == u"AUX" || up == u"PRN";
  } else if (up.compare(0, 3, u"COM") == 0 || up.compare(0, 3, u"LPT") == 0) {
    char16_t d = up[3];
    // Digits 1-9 and the superscripts 1-3, which Windows counts as well.
    match = (d >= u'1' && d <= u'9') || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  if (match && device) *device = up;
  return match;
}

std::u16string CurrentWindowsDirectory() {
  std::lock_guard<std::mutex> lock(g_cwd_mutex);
  if (!g_cwd) {
    std::u16string w;
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) {
      std::string real = Real(buf);
      for (const auto& [letter, folder] : drives::MappedFolders())
        if (!real.empty() && Within(real, folder)) {
          w = HostToWindowsPath(real);
          break;
        }
    }
    if (w.empty()) w = u"C:\\";
    g_cwd = new std::u16string(w);
  }
  return *g_cwd;
}

// Used by SetCurrentDirectoryW.
void SetCurrentWindowsDirectory(const std::u16string& dir) {
  std::lock_guard<std::mutex> lock(g_cwd_mutex);
  if (!g_cwd) g_cwd = new std::u16string(dir);
  else *g_cwd = dir;
}

bool FullWindowsPath(const WCHAR* path, std::u16string* full, DWORD* error) {
  DWORD dummy;
  if (!error) error = &dummy;
  if (!path) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  Parsed p;
  if (!Parse(path, &p, error, 0)) return false;
  *full = WindowsForm(p);
  return true;
}

bool ResolveWindowsPathEx(const WCHAR* path, ResolvedPath* out, DWORD* error) {
  DWORD dummy;
  if (!error) error = &dummy;
  try {
    if (!path) {
      *error = ERROR_INVALID_PARAMETER;
      return false;
    }
    Parsed p;
    if (!Parse(path, &p, error, 0)) return false;
    if (!p.comps.empty() && IsDosDeviceName(p.comps.back(), nullptr)) {
      *error = ERROR_FILE_NOT_FOUND;  // an absent device, never a file
      return false;
    }
    for (const auto& c : p.comps)
      if (!files::IsValidComponent(c)) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
    ResolvedPath r;
    size_t unix_skip = 0;
    r.windows = WindowsForm(p);
    r.trailing_sep = p.trailing_sep;
    if (!p.prefixed && r.windows.size() >= MAX_PATH) {
      *error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
    if (p.unix_form) {
      r.drive_root = ExeFolder();
      // Only the executable's own folder tree: the walk's base is that folder, and the path
      // named must lie in it.
      std::string named = "/";
      for (size_t i = 0; i < p.comps.size(); ++i) named = Join(named, ToHost(p.comps[i]));
      if (!Within(named, r.drive_root)) {
        *error = ERROR_ACCESS_DENIED;
        return false;
      }
      unix_skip = r.drive_root == "/" ? 0 : static_cast<size_t>(std::count(r.drive_root.begin(), r.drive_root.end(), '/'));
    } else {
      r.drive = p.drive;
      DriveInfo info = GetDriveInfo(p.drive);
      if (!info.exists) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
      }
      if (info.media == ORVIK_MEDIA_ABSENT) {
        *error = ERROR_NOT_READY;
        return false;
      }
      if (info.media == ORVIK_MEDIA_UNFORMATTED) {
        *error = ERROR_UNRECOGNIZED_VOLUME;
        return false;
      }
      if (info.folder.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
      }
      r.drive_root = info.folder;
    }
    if (unix_skip) p.comps.erase(p.comps.begin(), p.comps.begin() + static_cast<std::ptrdiff_t>(unix_skip));
    if (!Walk(r.drive_root, p, &r, error)) return false;
    *out = std::move(r);
    return true;
  } catch (...) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
}

bool ResolveWindowsPath(const WCHAR* path, std::string* host, DWORD* error) {
  ResolvedPath r;
  if (!ResolveWindowsPathEx(path, &r, error)) return false;
  *host = std::move(r.host);
  return true;
}

bool ResolveAnsiPath(const char* path, std::string* host, DWORD* error) {
  if (!path) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string w = files::FromAnsi(path);
  return ResolveWindowsPath(w.c_str(), host, error);
}

std::u16string HostToWindowsPath(const std::string& host) {
  try {
    std::string abs = host;
    if (abs.empty() || abs[0] != '/') {
      char buf[PATH_MAX];
      abs = std::string(getcwd(buf, sizeof buf) ? buf : "/") + "/" + abs;
    }
    abs = Lexical(abs);
    std::string real = Real(abs);
    if (real.empty()) {
      std::string parent = Real(Parent(abs));
      real = parent.empty() ? abs : Join(parent, abs.substr(abs.rfind('/') + 1));
      if (abs == "/") real = "/";
    }
    WCHAR best = 0;
    size_t best_len = 0;
    for (const auto& [letter, folder] : drives::MappedFolders())
      if (Within(real, folder) && (best == 0 || folder.size() > best_len)) {
        best = letter;
        best_len = folder.size();
      }
    std::u16string out;
    std::string rest;
    if (best) {
      out.push_back(best);
      out += u":";
      rest = best_len == 1 ? real : real.substr(best_len);
    } else {
      out = u"\\\\?\\unix";
      rest = real;
    }
    if (rest.empty() || rest == "/") return out + u"\\";
    for (char16_t c : FromHost(rest)) out.push_back(c == u'/' ? u'\\' : c);
    return out;
  } catch (...) {
    return std::u16string();
  }
}

}  // namespace w32
