// orvik-quarantine: the administrator's view of the quarantine folder of an installation root.
//   orvik-quarantine [--root DIR] list
//   orvik-quarantine [--root DIR] restore FILE [--to DIR] [--force] [--keep]
//   orvik-quarantine [--root DIR] delete FILE
// FILE is a file of the quarantine folder, by its name there (or a path to it). The tool takes
// the quarantine mutex while it works, so it never meets a pass of the service halfway.
// Exit status 0 on success, 1 with a one-line message otherwise, 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qcrypt.h"
#include "tooling.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/text.h"
#include "win32/windows.h"

namespace tools = orvik::tools;

namespace {

const char kUsage[] =
    "Usage: orvik-quarantine [--root DIR] list\n"
    "       orvik-quarantine [--root DIR] restore FILE [--to DIR] [--force] [--keep]\n"
    "       orvik-quarantine [--root DIR] delete FILE\n"
    "       orvik-quarantine -h | --help\n"
    "The quarantine folder is C:\\Program Files\\Quolvex\\Vantora\\Suspect of the root; the\n"
    "service encrypts every file moved there. FILE is the name of one of its files.\n"
    "list: each file with its state, and the virus, date and original path from the local\n"
    "      virus log (Misc\\brxnt35.log) where the log knows them (\"-\" where not).\n"
    "restore: writes the original bytes back, with the owner, group, mode and times the file\n"
    "      had, to where it came from (or into --to DIR, a host folder), never over an existing\n"
    "      file unless --force; then removes it from quarantine unless --keep. A file restored\n"
    "      into a drive that real-time scanning watches is scanned again.\n"
    "delete: removes the file from quarantine.\n"
    "--root DIR: the installation root (default: ORVIK_ROOT, else ~/.orvik); made by orvik-setup.\n";

// Ends in a backslash so that HostOf callers can append "Suspect" or "Misc\\brxnt35.log" directly.
const char16_t kProgramFolder[] = u"C:\\Program Files\\Quolvex\\Vantora\\";

// Carries the one-line message and exit status up to main. It does not derive from std::exception,
// so main needs a handler of its own for it.
struct Failure {
  std::string message;
  int code = 1;
};

// Throws instead of calling exit, so the destructors on the way up release the mutex and close the
// descriptors. A temporary file has no such owner: code that made one must unlink it before
// calling this.
[[noreturn]] void Fail(const std::string& m, int code = 1) { throw Failure{m, code}; }

std::string ErrnoText(int e) { return std::string(std::strerror(e)); }

// A name as the terminal shows it: control and other unprintable bytes as \xHH.
std::string Shown(const std::string& s) {
  // The loop variable is an unsigned char so that bytes from 0x80 up stay above 0x20 and pass
  // through, which keeps UTF-8 names readable. An escape byte 0x1B comes out as the four
  // characters \x1B.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Returns an empty string when the path does not resolve and drops the error code. Callers must
// test for empty: ReadLog takes it as "no log", the others fail with a message.
std::string HostOf(const std::u16string& windows) {
  std::string host;
  DWORD e = 0;
  if (!w32::ResolveWindowsPath(windows.c_str(), &host, &e)) return "";
  return host;
}

std::string QuarantineFolder() {
  std::string host = HostOf(std::u16string(kProgramFolder) + u"Suspect");
  if (host.empty()) Fail("the quarantine folder of this root cannot be found");
  return host;
}

// The quarantine mutex, held for the life of the object (the service's pass takes it too).
class QuarantineLock {
 public:
  // Returns only with the mutex held. It throws when the mutex cannot be opened or stays taken for
  // 60 seconds.
  QuarantineLock() {
    // The service's name for it: with the "Global\" prefix from Windows XP on.
    OSVERSIONINFOW v{};
    // GetVersionExW needs the structure's size filled in before the call.
    v.dwOSVersionInfoSize = sizeof v;
    // Version 5.0 is Windows 2000 and gets the plain name; 5.1 is XP and gets the prefix, as does
    // any higher version. A different name would be a different mutex, and the lock would then
    // exclude nobody.
    const bool xp = GetVersionExW(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                    (v.dwMajorVersion > 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion > 0));
    // FALSE means the mutex is not owned yet, whether this call made it or opened an existing one.
    // The wait below is what takes it.
    h_ = CreateMutexW(nullptr, FALSE, xp ? u"Global\\VNCE_SUSPECT_MUTEX" : u"VNCE_SUSPECT_MUTEX");
    if (!h_) Fail("cannot open the quarantine mutex: " + tools::ErrorText(GetLastError()));
    const DWORD w = WaitForSingleObject(h_, 60000);
    // WAIT_ABANDONED also gives ownership: the former holder ended without releasing the mutex.
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      // A constructor that throws gets no destructor call, so the handle has to be closed here.
      CloseHandle(h_);
      Fail("the quarantine is busy (the service's pass holds it): try again");
    }
  }
  // Runs only after a constructor that finished, so the mutex is held at this point.
  ~QuarantineLock() {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }
  // A copy would release the mutex and close the handle a second time.
  QuarantineLock(const QuarantineLock&) = delete;
  QuarantineLock& operator=(const QuarantineLock&) = delete;

 private:
  HANDLE h_ = nullptr;
};

// What the local virus log says about files that were moved to quarantine.
struct Logged {
  std::string virus, date, from;  // from: the original Windows path (ANSI log form)
};

// Turns "20240305" and "930" into "2024-03-05 09:30": the time is padded to "0930" first, since
// the log may drop leading zeros. A date that is not eight characters long comes back as it is,
// without the time.
std::string FormatDate(const std::string& date, const std::string& time) {
  if (date.size() != 8) return date;
  std::string t = time;
  while (t.size() < 4) t = "0" + t;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " " + t.substr(0, 2) + ":" +
         t.substr(2, 2);
}

// A text of the log (the ANSI code page) as UTF-8.
std::string FromAnsi(const std::string& a) {
  if (a.empty()) return a;
  // A byte of the code page gives at most one UTF-16 unit, so the input length is room enough. If
  // the conversion fails, the raw bytes are returned instead.
  std::vector<WCHAR> wide(a.size() + 1);
  int n = MultiByteToWideChar(CP_ACP, 0, a.data(), int(a.size()), wide.data(), int(wide.size()));
  if (n <= 0) return a;
  return Utf16ToUtf8(std::u16string(wide.data(), size_t(n)));
}

// Every moved file of the log by its bare name (the last line of a name wins).
std::map<std::string, Logged> ReadLog() {
  // The map stays empty when the log is missing or cannot be opened. That is no error here: List
  // then shows "-" and Restore asks for --to.
  std::map<std::string, Logged> out;
  const std::string path = HostOf(std::u16string(kProgramFolder) + u"Misc\\brxnt35.log");
  if (path.empty()) return out;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> field;
    // A field counts only when a "<;>" closes it, so text after the last separator is ignored. A
    // complete line gives seven fields, with the action index at 3 and the file at 6.
    for (size_t at = 0;;) {
      size_t sep = line.find("<;>", at);
      if (sep == std::string::npos) break;
      field.push_back(line.substr(at, sep - at));
      at = sep + 3;
    }
    if (field.size() < 7) continue;
    const std::string& index = field[3];
    if (index != "1" && index != "10") continue;  // quarantined; clean failed, quarantined
    std::string shown = FromAnsi(field[6]);
    // A detection inside a compressed file is shown as "container (inner file)": what was moved
    // is the container.
    if (shown.size() > 3 && shown.back() == ')') {
      // "C:\t\a.zip (b.exe)" is cut at the last " (" to "C:\t\a.zip". A name such as "C:\t\a
      // (1).exe" does not end in ")" and stays whole.
      const size_t open = shown.rfind(" (");
      if (open != std::string::npos && open > 0) shown.resize(open);
    }
    // The backslash is searched for after the conversion to UTF-8. In a double-byte ANSI code page
    // the second byte of a character can have the same value as a backslash and would split the
    // name wrongly.
    size_t slash = shown.rfind('\\');
    std::string name = slash == std::string::npos ? shown : shown.substr(slash + 1);
    if (name.empty()) continue;
    out[name] = Logged{FromAnsi(field[2]), FormatDate(field[0], field[1]), shown};
  }
  return out;
}

// The log entry of a quarantined file: its own name, or the name it had before the move gave
// it a free one ("name.1" ... "name.999").
const Logged* LogFor(const std::map<std::string, Logged>& log, const std::string& name) {
  // The full name is tried first, so a file that was itself logged as "x.1" is not mistaken for a
  // renamed "x". The pointer returned points into the map, which must outlive it.
  auto it = log.find(name);
  if (it != log.end()) return &it->second;
  size_t dot = name.rfind('.');
  // The dot and at most three digits make four characters. "a.exe.12" has a tail of three and is
  // looked up as "a.exe"; "a.1234" has a tail of five and is given up.
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 4) return nullptr;
  for (size_t i = dot + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return nullptr;
  it = log.find(name.substr(0, dot));
  return it == log.end() ? nullptr : &it->second;
}

// The quarantined file FILE names (a bare name of the folder, or a path into it).
std::string QuarantinedName(const std::string& folder, const std::string& arg) {
  // Only the last component is returned, because callers open it relative to the folder's
  // descriptor. A path is accepted only if its directory is the quarantine folder itself.
  std::string name = arg;
  size_t slash = arg.find_last_of("/\\");
  if (slash != std::string::npos) {
    std::string dir = arg.substr(0, slash);
    std::string hostDir = dir;
    // A drive letter marks a Windows path, which is first mapped to its host folder; other paths
    // are taken as host paths.
    if (dir.size() >= 2 && dir[1] == ':') hostDir = HostOf(Utf8ToUtf16(dir));
    // Comparing the real paths lets another spelling of the same folder match, for instance a
    // relative one or one through a link.
    char a[PATH_MAX], b[PATH_MAX];
    if (hostDir.empty() || !::realpath(hostDir.c_str(), a) || !::realpath(folder.c_str(), b) ||
        std::strcmp(a, b) != 0)
      Fail(Shown(arg) + " is not a file of the quarantine folder " + folder);
    name = arg.substr(slash + 1);
  }
  // An argument ending in a slash leaves an empty name. "." and ".." would lead to directories,
  // not to a quarantined file.
  if (name.empty() || name == "." || name == "..") Fail("no such file in quarantine: " + Shown(arg));
  return name;
}

int OpenQuarantined(int dirFd, const std::string& name, struct stat* st) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
  // pipe. The fstat below then lets only regular files through and fills in the owner, mode and
  // times that Restore uses.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) Fail("no such file in quarantine: " + Shown(name));
    Fail("cannot open " + Shown(name) + ": " + ErrnoText(errno));
  }
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    Fail(Shown(name) + " is not a quarantined file");
  }
  return fd;
}

int OpenFolder(const std::string& folder) {
  // Later calls work relative to this descriptor, so they stay in the same directory even if its
  // path is renamed or replaced meanwhile.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) Fail("there is no quarantine folder yet: " + folder);
  if (fd < 0) Fail("cannot open the quarantine folder " + folder + ": " + ErrnoText(errno));
  return fd;
}

// Closes its descriptor at the end of the scope, also when Fail throws. A negative value is
// allowed and ignored. Hand on the fd member, not the object: a copy would close the same
// descriptor twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int List() {
  const std::string folder = QuarantineFolder();
  QuarantineLock lock;
  struct stat fs;
  // A folder that does not exist yet counts as an empty quarantine and exits 0. Other errors are
  // left to OpenFolder, which reports them.
  if (::stat(folder.c_str(), &fs) != 0 && errno == ENOENT) {
    std::printf("Quarantine folder: %s\nNo files in quarantine.\n", folder.c_str());
    return 0;
  }
  Fd dir(OpenFolder(folder));
  const auto log = ReadLog();
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so it gets a duplicate; dir.fd is still
  // needed for the calls below.
  if (DIR* d = ::fdopendir(::dup(dir.fd))) {
    while (struct dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  struct Row {
    std::string name, state, size, virus, date, from;
  };
  std::vector<Row> rows;
  for (const std::string& n : names) {
    struct stat st;
    // Links are looked at themselves, not followed, and whatever is not a regular file is left out
    // of the list. So is a file that has gone since the folder was read.
    if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    Row r;
    r.name = Shown(n);
    int fd = ::openat(dir.fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    orvik::qcrypt::Info info;
    int err = 0;
    bool enc = false;
    if (fd >= 0) {
      ::close(fd);
      enc = orvik::qcrypt::IsEncrypted(folder + "/" + n, &info, &err);
    }
    r.state = enc ? "encrypted" : "plain";
    // For an encrypted file this is the size of the original content, not the size it takes up in
    // the folder.
    r.size = std::to_string(enc ? info.originalSize : uint64_t(st.st_size));
    const Logged* l = LogFor(log, n);
    r.virus = l ? Shown(l->virus) : "-";
    r.date = l ? l->date : "-";
    r.from = l ? Shown(l->from) : "-";
    rows.push_back(r);
  }
  std::printf("Quarantine folder: %s\n", folder.c_str());
  if (rows.empty()) {
    std::printf("No files in quarantine.\n");
    return 0;
  }
  // The starting widths are the lengths of the headings FILE, STATE, SIZE, VIRUS and DATE. FROM
  // comes last and is not padded, so it needs no width.
  size_t w[5] = {4, 5, 4, 5, 4};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.name.size());
    w[1] = std::max(w[1], r.state.size());
    w[2] = std::max(w[2], r.size.size());
    w[3] = std::max(w[3], r.virus.size());
    w[4] = std::max(w[4], r.date.size());
  }
  std::printf("%-*s  %-*s  %*s  %-*s  %-*s  %s\n", int(w[0]), "FILE", int(w[1]), "STATE", int(w[2]), "SIZE",
              int(w[3]), "VIRUS", int(w[4]), "DATE", "FROM");
  for (const Row& r : rows)
    std::printf("%-*s  %-*s  %*s  %-*s  %-*s  %s\n", int(w[0]), r.name.c_str(), int(w[1]), r.state.c_str(),
                int(w[2]), r.size.c_str(), int(w[3]), r.virus.c_str(), int(w[4]), r.date.c_str(), r.from.c_str());
  return 0;
}

// The mode the file had before quarantine (recorded by the move), else its present mode.
mode_t FormerMode(int fd, mode_t present) {
  // The first attribute that holds a valid mode wins. The text is octal, so "644" gives 0644;
  // anything with trailing characters or above 07777 is passed over.
  for (const char* name : {orvik::qcrypt::kModeXattr, orvik::qcrypt::kModeXattrUser}) {
    // One byte is held back from fgetxattr so that the text stays terminated. A longer value makes
    // the call fail, and the next name is tried.
    char text[16] = {};
    ssize_t n = ::fgetxattr(fd, name, text, sizeof text - 1);
    if (n <= 0) continue;
    char* end = nullptr;
    unsigned long m = std::strtoul(text, &end, 8);
    if (end && *end == 0 && m <= 07777) return mode_t(m);
  }
  return present & 07777;
}

// The quarantined file's extended attributes, without the recorded mode, onto out.
void CopyXattrs(int in, int out) {
  // 65536 bytes is the Linux limit for a list of attribute names and also for one value, so
  // neither call needs a second try with a larger buffer.
  std::vector<char> names(65536);
  ssize_t n = ::flistxattr(in, names.data(), names.size());
  // The list is a run of names that each end in a zero byte, so each step moves on by the name's
  // length plus one. A failed or empty listing skips the loop.
  for (ssize_t at = 0; n > 0 && at < n;) {
    const std::string name(names.data() + at);
    at += ssize_t(name.size()) + 1;
    if (name.empty() || name == orvik::qcrypt::kModeXattr || name == orvik::qcrypt::kModeXattrUser) continue;
    std::vector<char> value(65536);
    ssize_t k = ::fgetxattr(in, name.c_str(), value.data(), value.size());
    // The result is not checked: an attribute that the target file system or the caller's rights
    // refuse is left behind, and the restore goes on.
    if (k >= 0) ::fsetxattr(out, name.c_str(), value.data(), size_t(k), 0);
  }
}

bool CopyPlain(int in, int out) {
  std::vector<char> buf(1 << 16);
  // Starts from the beginning whatever the descriptor's present offset is. On a false return errno
  // still holds the reason, and Restore reads it from there.
  if (::lseek(in, 0, SEEK_SET) != 0) return false;
  for (;;) {
    ssize_t k = ::read(in, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    if (k == 0) return true;
    // write may take fewer bytes than asked, so the rest is offered again until the whole block is
    // out.
    for (ssize_t put = 0; put < k;) {
      ssize_t w = ::write(out, buf.data() + put, size_t(k - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      put += w;
    }
  }
}

// The target folder is settled first, then content, owner, attributes, mode and times go into a
// temporary file, which is renamed into place. The quarantined copy is removed last, so a failure
// before that leaves it where it was.
int Restore(const std::string& arg, const std::string& to, bool force, bool keep) {
  const std::string folder = QuarantineFolder();
  const std::string name = QuarantinedName(folder, arg);
  // Declared before the descriptors and so destroyed after them: the mutex is released once they
  // are closed.
  QuarantineLock lock;
  Fd dir(OpenFolder(folder));
  struct stat st;
  Fd in(OpenQuarantined(dir.fd, name, &st));

  // Where it goes: --to DIR, else where the log says it came from.
  const auto log = ReadLog();
  const Logged* l = LogFor(log, name);
  std::string targetDir, targetName = name;
  int targetFd = -1;  // the folder the file goes into
  // With --to the file still gets its logged name: "a.exe.1" in quarantine, logged as
  // "C:\t\a.exe", is written as "a.exe". Without a log entry it keeps its quarantine name.
  if (l) {
    size_t slash = l->from.rfind('\\');
    if (slash != std::string::npos) targetName = l->from.substr(slash + 1);
  }
  if (!to.empty()) {
    targetDir = to;
  } else {
    if (!l) Fail("the log does not say where " + Shown(name) + " came from: give --to DIR");
    if (l->from.find('?') != std::string::npos)
      Fail("the log shows the original name of " + Shown(name) + " only in part: give --to DIR");
    const std::u16string from = Utf8ToUtf16(l->from);
    size_t slash = from.rfind(u'\\');
    if (slash == std::u16string::npos) Fail("the log's path of " + Shown(name) + " has no folder: give --to DIR");
    // The folder as the service resolves it: beneath the drive's folder, never through a link
    // (a user may have swapped a folder of the way for one), kept open while the file is written.
    w32::ResolvedPath r;
    DWORD e = 0;
    if (!w32::ResolveWindowsPathEx(from.c_str(), &r, &e) || !r.dir.Valid() || r.leaf.empty())
      Fail("the folder " + Shown(l->from) + " came from is not there: give --to DIR");
    // In this branch the host path serves only for messages. The file is written through the
    // descriptor.
    targetDir = r.host.substr(0, r.host.rfind('/'));
    targetName = r.leaf;
    // The duplicate stays open after r goes out of scope. If duplicating fails, the check of
    // out.fd below reports it.
    targetFd = ::fcntl(r.dir.Get(), F_DUPFD_CLOEXEC, 0);
  }
  if (targetFd < 0 && !to.empty()) targetFd = ::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Fd out(targetFd);
  if (out.fd < 0) Fail("cannot open the folder " + Shown(targetDir) + ": " + ErrnoText(errno));
  struct stat existing;
  // This early check spares the work of decrypting. It does not settle the matter, since a file
  // can still appear before the rename.
  if (!force && ::fstatat(out.fd, targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    Fail(Shown(targetDir + "/" + targetName) + " exists (use --force to replace it)");

  // Written beside the target under a name of its own, then renamed into place.
  const std::string temp = "." + targetName + ".orvik-restore-" + std::to_string(::getpid());
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the content from other users
  // until the former owner and mode are set.
  Fd t(::openat(out.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (t.fd < 0) Fail("cannot write into " + Shown(targetDir) + ": " + ErrnoText(errno));
  int err = 0;
  orvik::qcrypt::Info info;
  const bool encrypted = orvik::qcrypt::IsEncrypted(folder + "/" + name, &info, &err);
  bool ok = encrypted ? orvik::qcrypt::RestoreFd(in.fd, t.fd, &err) : CopyPlain(in.fd, t.fd);
  // RestoreFd reports through err, CopyPlain through errno; from here on err holds the reason in
  // both cases.
  if (!ok && !encrypted) err = errno;
  if (ok) {
    // Ordinary users usually may not give files away, so the failure counts only for root. For
    // others the restored file stays theirs.
    if (::fchown(t.fd, st.st_uid, st.st_gid) != 0 && ::geteuid() == 0) ok = false, err = errno;
  }
  if (ok) {
    CopyXattrs(in.fd, t.fd);
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(t.fd, FormerMode(in.fd, st.st_mode)) != 0) ok = false, err = errno;
  }
  if (ok) {
    // These times were read when the quarantined file was opened, before its content was. They are
    // set after the content because writing changes the modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(t.fd, times) != 0) ok = false, err = errno;
  }
  if (ok && ::fsync(t.fd) != 0) ok = false, err = errno;
  if (ok) {
    // RENAME_NOREPLACE makes the check for an existing target and the rename a single step, so a
    // file that appeared after the early check is not overwritten.
    int r = force ? ::renameat(out.fd, temp.c_str(), out.fd, targetName.c_str())
                  : ::renameat2(out.fd, temp.c_str(), out.fd, targetName.c_str(), RENAME_NOREPLACE);
    if (r != 0) {
      ::unlinkat(out.fd, temp.c_str(), 0);
      if (errno == EEXIST) Fail(Shown(targetDir + "/" + targetName) + " exists (use --force to replace it)");
      Fail("cannot put the file in place: " + ErrnoText(errno));
    }
  } else {
    ::unlinkat(out.fd, temp.c_str(), 0);
    if (err == EILSEQ) Fail(Shown(name) + " is damaged: its content does not match its check sum; nothing restored");
    Fail("cannot restore " + Shown(name) + ": " + ErrnoText(err));
  }
  // Syncing the folder puts the new name on disk before the quarantined copy is unlinked below.
  // Otherwise a crash in between could lose both.
  if (int d = ::openat(out.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  std::printf("restored %s to %s\n", Shown(name).c_str(), Shown(targetDir + "/" + targetName).c_str());
  if (!keep) {
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0)
      Fail("restored, but cannot remove " + Shown(name) + " from quarantine: " + ErrnoText(errno));
  }
  return 0;
}

int Delete(const std::string& arg) {
  const std::string folder = QuarantineFolder();
  const std::string name = QuarantinedName(folder, arg);
  QuarantineLock lock;
  Fd dir(OpenFolder(folder));
  // The file is opened first only for the checks in OpenQuarantined, which give the same messages
  // as restore for a missing or irregular file.
  struct stat st;
  { Fd in(OpenQuarantined(dir.fd, name, &st)); }
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) Fail("cannot delete " + Shown(name) + ": " + ErrnoText(errno));
  std::printf("deleted %s\n", Shown(name).c_str());
  return 0;
}

// The whole command line is checked before the root is opened, so a usage error touches nothing.
// Options may stand before or after the command; what remains is the command and its FILE.
int Run(int argc, char** argv) {
  const char* root = nullptr;
  std::vector<std::string> args;
  std::string to;
  bool force = false, keep = false, hasTo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--root" || a.rfind("--root=", 0) == 0) {
      if (a == "--root") {
        if (i + 1 >= argc) Fail("--root needs a folder", 2);
        root = argv[++i];
      } else {
        // Points into argv, which lasts for the whole run; the string a is gone after this turn of
        // the loop. 7 is the length of "--root=".
        root = argv[i] + 7;
      }
    } else if (a == "--to" || a.rfind("--to=", 0) == 0) {
      if (a == "--to") {
        if (i + 1 >= argc) Fail("--to needs a folder", 2);
        to = argv[++i];
      } else {
        to = a.substr(5);
      }
      hasTo = true;
      // Restore reads an empty folder as "no --to given", so an empty value must be stopped here,
      // or the file would go to its logged place instead.
      if (to.empty()) Fail("--to needs a folder", 2);
    } else if (a == "--force") {
      force = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A quarantined file whose name begins with "-" has to be given as a path into the folder. A
      // lone "-" counts as an argument.
      Fail("unknown option " + Shown(a) + " (see --help)", 2);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) Fail("no command given (see --help)", 2);
  const std::string& cmd = args[0];
  // list and delete reject these options rather than ignore them.
  const bool restoreOptions = hasTo || force || keep;
  if (cmd == "list") {
    if (args.size() != 1 || restoreOptions) Fail("list takes no arguments (see --help)", 2);
  } else if (cmd == "restore") {
    if (args.size() != 2) Fail("restore takes one FILE (see --help)", 2);
  } else if (cmd == "delete") {
    if (args.size() != 2 || restoreOptions) Fail("delete takes one FILE and no options (see --help)", 2);
  } else {
    Fail("unknown command " + Shown(cmd) + " (see --help)", 2);
  }
  std::string message;
  if (!tools::UseInstallationRoot(root, &message)) Fail(message);
  if (cmd == "list") return List();
  if (cmd == "restore") return Restore(args[1], to, force, keep);
  // The checks above let only three commands through, so this one is delete.
  return Delete(args[1]);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    // Catching here also makes sure the stack is unwound: with an uncaught exception the
    // destructors that free the mutex might not run.
    std::fprintf(stderr, "orvik-quarantine: %s\n", f.message.c_str());
    return f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvik-quarantine: %s\n", e.what());
    return 1;
  }
}
