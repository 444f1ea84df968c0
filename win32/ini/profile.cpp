// INI profile files: GetPrivateProfile* and WritePrivateProfileString*. Files are read whole
// (ANSI code page, or UTF-16/UTF-8 with a byte-order mark) and written back whole, keeping every
// line that the write does not touch, by a temporary file renamed over the old one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/ini.h"
#include "win32/internal/path.h"
#include "win32/text.h"

namespace w32::ini {
namespace {

enum class Encoding { Ansi, Utf8Bom, Utf16Le, Utf16Be };

struct Line {
  std::u16string text;  // without the line ending
  std::u16string eol;   // "\r\n", "\n" or "" (last line)
};

enum class Kind { Blank, Comment, Section, Key, Other };

struct Parsed {
  Kind kind = Kind::Other;
  std::u16string name;   // section or key name, trimmed
  std::u16string value;  // key value, trimmed
};

struct File {
  Encoding enc = Encoding::Ansi;
  bool exists = false;
  std::vector<Line> lines;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

std::u16string Trim(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::u16string(s.substr(b, e - b));
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToUpperW(a[i]) != ToUpperW(b[i])) return false;
  return true;
}

Parsed Parse(const std::u16string& line) {
  Parsed p;
  std::u16string t = Trim(line);
  if (t.empty()) {
    p.kind = Kind::Blank;
  } else if (t[0] == u';') {
    p.kind = Kind::Comment;
  } else if (t[0] == u'[') {
    p.kind = Kind::Section;
    size_t close = t.find(u']');
    p.name = Trim(std::u16string_view(t).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
  } else {
    p.kind = Kind::Key;
    size_t eq = t.find(u'=');
    if (eq == std::u16string::npos) {
      p.name = t;
    } else {
      p.name = Trim(std::u16string_view(t).substr(0, eq));
      p.value = Trim(std::u16string_view(t).substr(eq + 1));
    }
  }
  return p;
}

// Where a file name leads: a name without a folder is in the Windows folder, as on Windows.
// The file is then read and replaced beneath the descriptor of its folder that resolution
// handed back, by its exact name there, never through a link: a folder swapped meanwhile can
// never lead a read or a write out of the drive.
bool Resolve(LPCWSTR name, ResolvedPath* r, DWORD* error) {
  std::u16string n = name ? std::u16string(name) : std::u16string(u"win.ini");
  if (n.empty()) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (n.find_first_of(u"\\/:") == std::u16string::npos) n = u"C:\\WINDOWS\\" + n;
  if (!ResolveWindowsPathEx(n.c_str(), r, error)) return false;
  if (r->leaf.empty()) {  // a drive's folder
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

bool Load(const ResolvedPath& r, File* f, DWORD* error) {
  f->lines.clear();
  f->exists = false;
  f->enc = Encoding::Ansi;
  int fd = openat(r.dir.Get(), r.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // a missing file reads as empty
    *error = errno == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Win32ErrorFromErrno(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    raw.append(buf, size_t(n));
  }
  close(fd);
  f->exists = true;
  std::u16string text;
  auto u = [&](size_t i) { return static_cast<unsigned char>(raw[i]); };
  if (raw.size() >= 2 && u(0) == 0xff && u(1) == 0xfe) {
    f->enc = Encoding::Utf16Le;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(char16_t(u(i) | (u(i + 1) << 8)));
  } else if (raw.size() >= 2 && u(0) == 0xfe && u(1) == 0xff) {
    f->enc = Encoding::Utf16Be;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) text.push_back(char16_t((u(i) << 8) | u(i + 1)));
  } else if (raw.size() >= 3 && u(0) == 0xef && u(1) == 0xbb && u(2) == 0xbf) {
    f->enc = Encoding::Utf8Bom;
    text = Utf8ToUtf16(std::string_view(raw).substr(3));
  } else {
    text = MultiByteToUtf16(raw, CP_ACP);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find(u'\n', start);
    Line l;
    if (nl == std::u16string::npos) {
      l.text = text.substr(start);
      start = text.size();
    } else {
      size_t end = nl;
      if (end > start && text[end - 1] == u'\r') {
        --end;
        l.eol = u"\r\n";
      } else {
        l.eol = u"\n";
      }
      l.text = text.substr(start, end - start);
      start = nl + 1;
    }
    f->lines.push_back(std::move(l));
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Replaces the file atomically: a crash leaves the old file or the new one, never a mix.
bool Save(const ResolvedPath& r, const File& f, DWORD* error) {
  std::u16string text;
  for (const Line& l : f.lines) {
    text += l.text;
    text += l.eol;
  }
  std::string raw;
  switch (f.enc) {
    case Encoding::Ansi: raw = Utf16ToMultiByte(text, CP_ACP); break;
    case Encoding::Utf8Bom: raw = "\xef\xbb\xbf" + Utf16ToUtf8(text); break;
    case Encoding::Utf16Le:
      raw = "\xff\xfe";
      for (char16_t c : text) {
        raw.push_back(char(c & 0xff));
        raw.push_back(char(c >> 8));
      }
      break;
    case Encoding::Utf16Be:
      raw = "\xfe\xff";
      for (char16_t c : text) {
        raw.push_back(char(c >> 8));
        raw.push_back(char(c & 0xff));
      }
      break;
  }
  const int dir = r.dir.Get();
  static std::atomic<unsigned> counter{0};
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char tag[48];
    snprintf(tag, sizeof tag, ".%d.%u.%lx", static_cast<int>(getpid()), counter.fetch_add(1),
             static_cast<unsigned long>(ts.tv_nsec));
    name = "." + r.leaf + tag;
    fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = Win32ErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  mode_t mode = 0644;
  if (fstatat(dir, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = WriteAll(fd, raw) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(dir, name.c_str(), dir, r.leaf.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlinkat(dir, name.c_str(), 0);
    *error = Win32ErrorFromErrno(saved ? saved : EIO);
    return false;
  }
  int dfd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// Serialises writers of one folder across processes (readers need no lock: renames are atomic).
// Anyone who may read the folder may lock it too, so the lock is waited on for a bounded time
// (real time, far beyond any write of a well-behaved peer); past that the write fails with
// ERROR_SHARING_VIOLATION rather than hang behind another user.
class DirLock {
 public:
  explicit DirLock(const ResolvedPath& r) {
    fd_ = openat(r.dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = ERROR_PATH_NOT_FOUND;
      return;
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 0;; ++round) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= kWaitMs) break;
      struct timespec pause = {0, round < 10 ? 50000L : 1000000L};
      nanosleep(&pause, nullptr);
    }
    close(fd_);
    fd_ = -1;
    error_ = ERROR_SHARING_VIOLATION;
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  DWORD error() const { return error_; }

 private:
  static constexpr int kWaitMs = 5000;
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// The first section of that name: [header, end) with end the next header or the file's end.
bool FindSection(const std::vector<Parsed>& p, std::u16string_view name, size_t* header, size_t* end) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].kind != Kind::Section || !SameName(p[i].name, name)) continue;
    size_t j = i + 1;
    while (j < p.size() && p[j].kind != Kind::Section) ++j;
    *header = i;
    *end = j;
    return true;
  }
  return false;
}

std::vector<Parsed> ParseAll(const File& f) {
  std::vector<Parsed> p;
  p.reserve(f.lines.size());
  for (const Line& l : f.lines) p.push_back(Parse(l.text));
  return p;
}

// What a GetPrivateProfileString call finds before the caller's buffer rules apply.
struct Answer {
  bool list = false;     // a double-NUL list (section or key names, section lines)
  std::u16string text;   // the value, or the list's strings each followed by NUL
};

std::u16string StripQuotes(const std::u16string& v) {
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

Answer Lookup(const File& f, const std::optional<std::u16string>& app, const std::optional<std::u16string>& key,
              const std::optional<std::u16string>& def) {
  Answer a;
  auto p = ParseAll(f);
  if (!app) {
    a.list = true;
    for (const auto& x : p)
      if (x.kind == Kind::Section) a.text += x.name + u'\0';
    return a;
  }
  std::u16string section = Trim(*app);
  size_t header = 0, end = 0;
  bool found = FindSection(p, section, &header, &end);
  if (!key) {
    a.list = true;
    if (found)
      for (size_t i = header + 1; i < end; ++i)
        if (p[i].kind == Kind::Key) a.text += p[i].name + u'\0';
    return a;
  }
  std::u16string k = Trim(*key);
  if (found)
    for (size_t i = header + 1; i < end; ++i)
      if (p[i].kind == Kind::Key && SameName(p[i].name, k)) {
        a.text = StripQuotes(p[i].value);
        return a;
      }
  // The default loses its trailing blanks, as on Windows.
  std::u16string d = def ? *def : std::u16string();
  while (!d.empty() && IsBlank(d.back())) d.pop_back();
  a.text = d;
  return a;
}

// Copies a result with Windows' truncation rules: a value is cut to size - 1 characters and
// terminated (returning size - 1); a list that does not fit is cut to size - 2 characters and
// ends with two NULs (returning size - 2). `cut` gives a safe cut point at or below n.
template <class Char, class Cut>
DWORD CopyOut(const std::basic_string<Char>& text, bool list, Char* buf, DWORD size, Cut cut) {
  if (!buf || size == 0) return 0;
  if (!list) {
    size_t n = text.size() < size ? text.size() : cut(size_t(size) - 1);
    std::memcpy(buf, text.data(), n * sizeof(Char));
    buf[n] = 0;
    return DWORD(n);
  }
  if (text.size() + 1 <= size) {
    std::memcpy(buf, text.data(), text.size() * sizeof(Char));
    buf[text.size()] = 0;
    if (text.empty() && size >= 2) buf[1] = 0;
    return DWORD(text.size());
  }
  if (size < 2) {
    buf[0] = 0;
    return 0;
  }
  size_t n = cut(size_t(size) - 2);
  std::memcpy(buf, text.data(), n * sizeof(Char));
  for (size_t i = n; i < size_t(size); ++i) buf[i] = 0;
  return size - 2;
}

// Cut points that do not split a double-byte character of the ANSI code page.
size_t AnsiCut(const std::string& s, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t step = IsDBCSLeadByte(BYTE(s[i])) && i + 1 < s.size() ? 2 : 1;
    if (i + step > n) break;
    i += step;
  }
  return i;
}

std::optional<std::u16string> FromAnsi(LPCSTR s) {
  if (!s) return std::nullopt;
  return MultiByteToUtf16(std::string_view(s), CP_ACP);
}

std::optional<std::u16string> Opt(LPCWSTR s) {
  if (!s) return std::nullopt;
  return std::u16string(s);
}

// Reads the file for a Get call; false (with the last error) when it cannot be read. A missing
// file is an empty one, with ERROR_FILE_NOT_FOUND as the last error.
bool ReadFor(LPCWSTR file, File* f) {
  ResolvedPath r;
  DWORD err = ERROR_SUCCESS;
  if (!Resolve(file, &r, &err) || !Load(r, f, &err)) {
    SetLastError(err);
    return false;
  }
  SetLastError(f->exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return true;
}

Answer Query(const std::optional<std::u16string>& app, const std::optional<std::u16string>& key,
             const std::optional<std::u16string>& def, LPCWSTR file) {
  File f;
  if (!ReadFor(file, &f)) {
    f.lines.clear();  // unreadable: answered like a missing file
    DWORD e = GetLastError();
    Answer a = Lookup(f, app, key, def);
    SetLastError(e);
    return a;
  }
  return Lookup(f, app, key, def);
}

Answer SectionLines(const std::u16string& app, LPCWSTR file) {
  File f;
  Answer a;
  a.list = true;
  if (!ReadFor(file, &f)) return a;
  auto p = ParseAll(f);
  size_t header = 0, end = 0;
  if (!FindSection(p, Trim(app), &header, &end)) return a;
  for (size_t i = header + 1; i < end; ++i) {
    if (p[i].kind != Kind::Key) continue;
    a.text += p[i].name;
    if (f.lines[i].text.find(u'=') != std::u16string::npos) a.text += u'=' + p[i].value;
    a.text += u'\0';
  }
  return a;
}

UINT ParseInt(const std::u16string& v, INT def) {
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i])) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == u'+' || v[i] == u'-')) neg = v[i++] == u'-';
  size_t digits = i;
  uint32_t n = 0;
  while (i < v.size() && v[i] >= u'0' && v[i] <= u'9') n = n * 10u + uint32_t(v[i++] - u'0');  // wraps as Windows does
  if (i == digits) return UINT(def);
  return neg ? UINT(0u - n) : UINT(n);
}

BOOL Write(const std::optional<std::u16string>& app, const std::optional<std::u16string>& key,
           const std::optional<std::u16string>& value, LPCWSTR file) {
  if (!app && !key && !value) return FALSE;  // cache flush: every write is on disk already
  if (!app) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ResolvedPath r;
  DWORD err = ERROR_SUCCESS;
  if (!Resolve(file, &r, &err)) {
    SetLastError(err);
    return FALSE;
  }
  DirLock lock(r);
  if (!lock.ok()) {
    SetLastError(lock.error());
    return FALSE;
  }
  File f;
  if (!Load(r, &f, &err)) {
    SetLastError(err);
    return FALSE;
  }
  auto p = ParseAll(f);
  std::u16string section = Trim(*app);
  size_t header = 0, end = 0;
  bool found = FindSection(p, section, &header, &end);
  auto erase = [&](size_t from, size_t to) {
    f.lines.erase(f.lines.begin() + long(from), f.lines.begin() + long(to));
  };
  if (!key) {  // delete the section
    if (!found) return TRUE;
    erase(header, end);
  } else {
    std::u16string k = Trim(*key);
    size_t at = end;
    if (found)
      for (size_t i = header + 1; i < end; ++i)
        if (p[i].kind == Kind::Key && SameName(p[i].name, k)) {
          at = i;
          break;
        }
    bool has_key = found && at < end;
    if (!value) {  // delete the key
      if (!has_key) return TRUE;
      erase(at, at + 1);
    } else if (has_key) {
      f.lines[at].text = p[at].name + u'=' + *value;
    } else {
      // The file's last line gets its ending before anything is added after it.
      auto terminate = [&](size_t i) {
        if (i < f.lines.size() && f.lines[i].eol.empty()) f.lines[i].eol = u"\r\n";
      };
      Line entry{k + u'=' + *value, u"\r\n"};
      if (found) {
        // After the section's last non-blank line.
        size_t last = header;
        for (size_t i = header + 1; i < end; ++i)
          if (p[i].kind != Kind::Blank) last = i;
        terminate(last);
        f.lines.insert(f.lines.begin() + long(last + 1), entry);
      } else {
        if (!f.lines.empty()) {
          terminate(f.lines.size() - 1);
          if (!Trim(f.lines.back().text).empty()) f.lines.push_back(Line{u"", u"\r\n"});
        }
        f.lines.push_back(Line{u"[" + section + u"]", u"\r\n"});
        f.lines.push_back(entry);
      }
    }
  }
  if (!Save(r, f, &err)) {
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

template <class F, class R>
R Guard(R failure, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_GEN_FAILURE);
  }
  return failure;
}

DWORD CopyW(const Answer& a, LPWSTR buf, DWORD size) {
  return CopyOut<char16_t>(a.text, a.list, buf, size, [](size_t n) { return n; });
}

DWORD CopyA(const Answer& a, LPSTR buf, DWORD size) {
  std::string s = Utf16ToMultiByte(a.text, CP_ACP);
  return CopyOut<char>(s, a.list, buf, size, [&](size_t n) { return AnsiCut(s, n); });
}

}  // namespace
}  // namespace w32::ini

using namespace w32::ini;

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
  return Guard(UINT(nDefault), [&]() -> UINT {
    if (!lpAppName || !lpKeyName) return UINT(nDefault);
    Answer a = Query(Opt(lpAppName), Opt(lpKeyName), std::u16string(), lpFileName);
    return ParseInt(a.text, nDefault);
  });
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
  return Guard(UINT(nDefault), [&]() -> UINT {
    auto file = FromAnsi(lpFileName);
    auto app = FromAnsi(lpAppName), key = FromAnsi(lpKeyName);
    return GetPrivateProfileIntW(app ? app->c_str() : nullptr, key ? key->c_str() : nullptr, nDefault,
                                 file ? file->c_str() : nullptr);
  });
}

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
  return Guard(DWORD(0), [&]() -> DWORD {
    if (!lpReturnedString || nSize == 0) return 0;
    return CopyW(Query(Opt(lpAppName), Opt(lpKeyName), Opt(lpDefault), lpFileName), lpReturnedString, nSize);
  });
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                                      DWORD nSize, LPCSTR lpFileName) {
  return Guard(DWORD(0), [&]() -> DWORD {
    if (!lpReturnedString || nSize == 0) return 0;
    auto file = FromAnsi(lpFileName);
    Answer a = Query(FromAnsi(lpAppName), FromAnsi(lpKeyName), FromAnsi(lpDefault), file ? file->c_str() : nullptr);
    return CopyA(a, lpReturnedString, nSize);
  });
}

DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize,
                                       LPCWSTR lpFileName) {
  return Guard(DWORD(0), [&]() -> DWORD {
    if (!lpReturnedString || nSize == 0) return 0;
    if (!lpAppName) {
      lpReturnedString[0] = 0;
      return 0;
    }
    return CopyW(SectionLines(lpAppName, lpFileName), lpReturnedString, nSize);
  });
}

DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
  return Guard(DWORD(0), [&]() -> DWORD {
    if (!lpReturnedString || nSize == 0) return 0;
    auto app = FromAnsi(lpAppName);
    if (!app) {
      lpReturnedString[0] = 0;
      return 0;
    }
    auto file = FromAnsi(lpFileName);
    return CopyA(SectionLines(*app, file ? file->c_str() : nullptr), lpReturnedString, nSize);
  });
}

DWORD WINAPI GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName) {
  return GetPrivateProfileStringW(nullptr, nullptr, nullptr, lpszReturnBuffer, nSize, lpFileName);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  return Guard(BOOL(FALSE), [&]() -> BOOL { return Write(Opt(lpAppName), Opt(lpKeyName), Opt(lpString), lpFileName); });
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
  return Guard(BOOL(FALSE), [&]() -> BOOL {
    auto file = FromAnsi(lpFileName);
    return Write(FromAnsi(lpAppName), FromAnsi(lpKeyName), FromAnsi(lpString), file ? file->c_str() : nullptr);
  });
}
