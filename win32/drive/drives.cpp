// The drive store of the installation root (dosdevices/: links, settings files, images) and
// the Windows calls that report drives: types, NT device names, letters, volume information.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "../file/files_internal.h"
#include "drive_internal.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"

namespace w32::drives {
namespace {

std::string DosDir() { return RootDir() + "/dosdevices"; }

// Expects an upper-case letter as NormaliseLetter returns it: 'C' gives dosdevices/c: under the
// root. The settings file and boot image add their suffix to this path.
std::string LinkPath(WCHAR letter) {
  std::string s = DosDir() + "/";
  s += static_cast<char>(letter - u'A' + 'a');
  s += ':';
  return s;
}

std::string ConfPath(WCHAR letter) { return LinkPath(letter) + ".drive"; }

// lstat does not follow the link, so a link whose target is missing still counts as existing.
// IsDir follows it and would say no.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings of one letter as written in its .drive file (unset keys stay empty).
struct Conf {
  std::optional<UINT> type;
  std::optional<std::u16string> device;
  std::optional<DWORD> media;
};

const struct {
  const char* name;
  UINT type;
} kTypeNames[] = {{"unknown", DRIVE_UNKNOWN}, {"removable", DRIVE_REMOVABLE}, {"fixed", DRIVE_FIXED},
                  {"remote", DRIVE_REMOTE},   {"cdrom", DRIVE_CDROM},         {"ramdisk", DRIVE_RAMDISK}};
// The index is the stored media value: ReadConf turns "absent" into 1, and WriteConf uses that 1
// to find the name again. The order must not change.
const char* kMediaNames[] = {"present", "absent", "unformatted"};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// False only when the file cannot be opened. Blank lines, lines starting with #, lines without '='
// and unknown keys or values are skipped, and of repeated keys the last valid one wins. For
// example " Type = CDROM " sets type to DRIVE_CDROM, since key and value are trimmed and compared
// in lower case.
bool ReadConf(WCHAR letter, Conf* conf) {
  std::ifstream in(ConfPath(letter));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = LowerAscii(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "type") {
      for (const auto& t : kTypeNames)
        if (LowerAscii(value) == t.name) conf->type = t.type;
    } else if (key == "device") {
      if (!value.empty()) conf->device = Utf8ToUtf16(value);
    } else if (key == "media") {
      for (DWORD m = 0; m < 3; ++m)
        if (LowerAscii(value) == kMediaNames[m]) conf->media = m;
    }
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader sees
// either the old settings or the new ones in full. Only the three known keys are written; other
// lines of an earlier file are not carried over. The inner scope closes the stream before the
// rename.
bool WriteConf(WCHAR letter, const Conf& conf) {
  std::string path = ConfPath(letter);
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    out << "# Drive settings of " << static_cast<char>(letter) << ": (type, device, media)\n";
    if (conf.type)
      for (const auto& t : kTypeNames)
        if (t.type == *conf.type) out << "type=" << t.name << "\n";
    if (conf.device) out << "device=" << Utf16ToUtf8(*conf.device) << "\n";
    if (conf.media) out << "media=" << kMediaNames[*conf.media] << "\n";
    if (!out.flush()) {
      SetLastErrorFromErrno(errno);
      unlink(tmp.c_str());
      return false;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A root without dosdevices/ has the default drive C: → drive_c.
bool HasStore() { return IsDir(DosDir()); }

// The root is made before drive_c because mkdir creates one level only. Results are ignored, since
// the folders usually exist already.
std::string DefaultCFolder() {
  std::string dir = RootDir() + "/drive_c";
  mkdir(RootDir().c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// Writes out the default store before the first change.
bool EnsureStore() {
  if (HasStore()) return true;
  mkdir(RootDir().c_str(), 0755);
  DefaultCFolder();
  if (mkdir(DosDir().c_str(), 0755) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The relative target is resolved from dosdevices/, so the root can be moved as a whole. EEXIST
  // is accepted here and above because another process may be creating the same store.
  if (symlink("../drive_c", LinkPath(u'C').c_str()) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Resolves the letter's link to a real path, or returns an empty string when the link, its target
// or a directory at its end is missing. Without a store only C: has a folder, and it is created on
// demand.
std::string RealFolder(WCHAR letter) {
  if (!HasStore()) {
    if (letter != u'C') return "";
    std::string dir = DefaultCFolder();
    char buf[PATH_MAX];
    return realpath(dir.c_str(), buf) ? std::string(buf) : dir;
  }
  char buf[PATH_MAX];
  std::string link = LinkPath(letter);
  if (!realpath(link.c_str(), buf)) return "";
  if (!IsDir(buf)) return "";
  return buf;
}

// The NT name used when none is configured. A removable A: gives \Device\Floppy0. A CD drive is
// numbered by how many earlier letters are set to cdrom, so with D: and E: both cdrom, E: gives
// \Device\CdRom1. A fixed D: gives \Device\HarddiskVolume2.
std::u16string DefaultDevice(WCHAR letter, UINT type) {
  std::string s;
  if (type == DRIVE_REMOVABLE && (letter == u'A' || letter == u'B')) {
    s = "\\Device\\Floppy" + std::to_string(letter - u'A');
  } else if (type == DRIVE_CDROM) {
    int n = 0;
    for (WCHAR l = u'A'; l < letter; ++l) {
      Conf c;
      if (ReadConf(l, &c) && c.type && *c.type == DRIVE_CDROM) ++n;
    }
    s = "\\Device\\CdRom" + std::to_string(n);
  } else {
    int n = letter >= u'C' ? letter - u'C' + 1 : letter - u'A' + 1;
    s = "\\Device\\HarddiskVolume" + std::to_string(n);
  }
  return Utf8ToUtf16(s);
}

// Lets callers set the last error and return in one statement; the false also serves as FALSE in
// the BOOL functions.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Null data or size 0 removes the image, and removing one that is not there succeeds. Otherwise
// exactly one 512-byte sector is accepted, and it replaces the old image by rename so that no
// reader meets a half-written one.
bool WriteImage(const std::string& path, const void* data, DWORD size) {
  if (!data || size == 0) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SetLastErrorFromErrno(errno));
    return true;
  }
  if (size != 512) return Fail(ERROR_INVALID_PARAMETER);
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SetLastErrorFromErrno(errno));
  ssize_t n = write(fd, data, size);
  // Saved now because close may overwrite errno.
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(size) || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Fail(SetLastErrorFromErrno(n < 0 ? err : ENOSPC));
  }
  return true;
}

// The buffer must hold a full sector even if the file is shorter. A file under 512 bytes gives
// ERROR_INVALID_DATA, of a longer one only the first 512 bytes are read, and got is set only on
// success.
bool ReadImage(const std::string& path, void* buf, DWORD size, LPDWORD got) {
  if (!buf || size < 512) return Fail(ERROR_INSUFFICIENT_BUFFER);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : SetLastErrorFromErrno(errno));
  ssize_t n = read(fd, buf, 512);
  close(fd);
  if (n != 512) return Fail(ERROR_INVALID_DATA);
  if (got) *got = 512;
  return true;
}

}  // namespace

// The cache is indexed by letter - u'A', so outside letters have to pass through here before they
// reach State or the path helpers.
WCHAR NormaliseLetter(WCHAR letter) {
  if (letter >= u'a' && letter <= u'z') return static_cast<WCHAR>(letter - u'a' + u'A');
  if (letter >= u'A' && letter <= u'Z') return letter;
  return 0;
}

// ---- The drive map as last read ------------------------------------------------------
// Every path resolution asks for its drive, and every host path shown in Windows form asks
// for all 26 letters: read from the store each time that was a dozen system calls per letter.
// What the store says of each letter is kept while nothing in dosdevices/ changes, which an
// inotify watch on that folder tells (the links and settings files are made, replaced and
// removed there, by this process or any other, and an event is queued before the call that
// made the change returns). A letter's folder is checked to be a folder still each time it is
// handed out; a link whose folder is missing is read again each time (the folder may come).
// Without a store, or where no watch can be set, nothing is kept.
namespace {

struct LetterState {
  // Tells a letter not looked up yet from one that was read and found to have neither link nor
  // settings.
  bool read = false;
  bool has_conf = false;
  Conf conf;
  bool has_link = false;
  std::string folder;  // real path of the link's folder; empty: no link or no folder
};

struct MapCache {
  std::mutex lock;
  std::string dir;  // the dosdevices folder watched
  int fd = -1;
  // -1 means no watch is set, and then the kept letters must not be used.
  int wd = -1;
  LetterState letters[26];
  void Clear() {
    for (LetterState& l : letters) l = LetterState{};
  }
};

MapCache& TheMap() {
  static MapCache* map = new MapCache;  // never freed: lookups may run during process exit
  return *map;
}

// Opening and reading files is not among these events, so the store's own lookups do not
// invalidate the cache. IN_ONLYDIR makes the watch fail if the path is not a directory.
constexpr uint32_t kStoreEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Under the lock: true when the kept states may be used (what changed since has been dropped).
bool FreshLocked(MapCache& m) {
  const std::string dir = DosDir();
  if (dir != m.dir && m.wd >= 0) {
    inotify_rm_watch(m.fd, m.wd);
    m.wd = -1;
  }
  if (m.wd >= 0) {
    // The buffer is cast to inotify_event, so it needs that type's alignment.
    alignas(struct inotify_event) char buf[4096];
    bool changed = false, lost = false;
    // The descriptor is non-blocking, so the loop drains what is queued and ends when read returns
    // -1 for an empty queue.
    for (ssize_t n; (n = read(m.fd, buf, sizeof buf)) > 0;) {
      changed = true;
      for (char* q = buf; q < buf + n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(q);
        // Events have variable length: a fixed header followed by len bytes of name.
        q += sizeof(struct inotify_event) + e->len;
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_UNMOUNT)) lost = true;
      }
    }
    // One event drops all 26 letters. That is simpler than matching names to letters, and store
    // changes are rare compared with lookups.
    if (changed) m.Clear();
    if (!lost) return true;
    inotify_rm_watch(m.fd, m.wd);
    m.wd = -1;
  }
  // Changes made before the new watch went unseen, so nothing older may be kept. The watch is set
  // before any letter is read again, so a change during that reading is queued and found by the
  // next call.
  m.Clear();
  m.dir = dir;
  if (m.fd < 0) m.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m.fd < 0) return false;
  // Fails when dosdevices/ does not exist. The caller then works without the cache and the next
  // call tries again.
  m.wd = inotify_add_watch(m.fd, dir.c_str(), kStoreEvents);
  return m.wd >= 0;
}

LetterState ReadLetter(WCHAR letter) {
  LetterState s;
  s.read = true;
  s.has_conf = ReadConf(letter, &s.conf);
  s.has_link = Exists(LinkPath(letter));
  if (s.has_link) s.folder = RealFolder(letter);
  return s;
}

// Under the lock, the cache fresh: the letter's state.
const LetterState& StateLocked(MapCache& m, WCHAR letter) {
  LetterState& s = m.letters[letter - u'A'];
  bool again = !s.read || (s.has_link && s.folder.empty());
  if (!again && !s.folder.empty()) {
    struct stat st;
    // The folder is a resolved path, so lstat should find a plain directory. If a symlink has
    // taken its place, this fails and the link is resolved afresh.
    again = lstat(s.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  }
  if (again) s = ReadLetter(letter);
  return s;
}

// The letter's state, kept or read now.
LetterState State(WCHAR letter) {
  MapCache& m = TheMap();
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (FreshLocked(m)) return StateLocked(m, letter);
  }
  // Reached without the cache. With no store only the implied C: exists, and it has no settings
  // file to read; with a store but no watch the letter is read from disk each time.
  if (!HasStore()) {
    LetterState s;
    s.read = true;
    s.has_link = letter == u'C';
    if (s.has_link) s.folder = RealFolder(letter);
    return s;
  }
  return ReadLetter(letter);
}

}  // namespace

std::vector<std::pair<WCHAR, std::string>> MappedFolders() {
  std::vector<std::pair<WCHAR, std::string>> out;
  MapCache& m = TheMap();
  std::unique_lock<std::mutex> g(m.lock);
  const bool fresh = FreshLocked(m);
  // State takes the same mutex, which is not recursive, so holding it here would deadlock. When
  // the cache is fresh the lock stays held and one check serves all 26 letters.
  if (!fresh) g.unlock();
  for (WCHAR l = u'A'; l <= u'Z'; ++l) {
    LetterState st = fresh ? StateLocked(m, l) : State(l);
    if (st.has_link && !st.folder.empty()) out.emplace_back(l, st.folder);
  }
  return out;
}

std::string BootImagePath(WCHAR letter) { return LinkPath(letter) + ".boot"; }
std::string DiskImagePath(DWORD disk) { return DosDir() + "/physicaldrive" + std::to_string(disk) + ".mbr"; }

}  // namespace w32::drives

namespace w32 {

DriveInfo GetDriveInfo(WCHAR letter) {
  DriveInfo info;
  letter = drives::NormaliseLetter(letter);
  if (!letter) return info;
  const drives::LetterState st = drives::State(letter);
  const drives::Conf& conf = st.conf;
  // Either a link or a settings file makes a drive exist. A letter with settings only, or with a
  // dangling link, is reported with an empty folder.
  if (!st.has_conf && !st.has_link) return info;
  info.exists = true;
  // Settings left out of the file default here: fixed, media present, and a device name made from
  // letter and type. The type must be settled first because DefaultDevice depends on it.
  info.type = conf.type ? *conf.type : DRIVE_FIXED;
  info.media = conf.media ? *conf.media : ORVIK_MEDIA_PRESENT;
  info.device = conf.device ? *conf.device : drives::DefaultDevice(letter, info.type);
  if (st.has_link) info.folder = st.folder;
  return info;
}

}  // namespace w32

using w32::drives::Fail;

namespace {

// "C:", "C:\", "C:/", "\\?\C:\" → the letter; anything else 0.
WCHAR RootLetter(const WCHAR* root) {
  std::u16string_view s(root);
  if (s.size() >= 4 && (s.substr(0, 4) == u"\\\\?\\" || s.substr(0, 4) == u"\\\\.\\")) s.remove_prefix(4);
  if (s.size() < 2 || s[1] != u':') return 0;
  WCHAR l = w32::drives::NormaliseLetter(s[0]);
  if (!l) return 0;
  if (s.size() == 2 || (s.size() == 3 && (s[2] == u'\\' || s[2] == u'/'))) return l;
  return 0;
}

WCHAR CurrentLetter() {
  std::u16string cwd = w32::CurrentWindowsDirectory();
  if (cwd.size() >= 2 && cwd[1] == u':') return w32::drives::NormaliseLetter(cwd[0]);
  return 0;
}

}  // namespace

UINT WINAPI GetDriveTypeW(LPCWSTR root) {
  // A null root means the drive of the current directory.
  WCHAR letter = root ? RootLetter(root) : CurrentLetter();
  if (!letter) return DRIVE_NO_ROOT_DIR;
  w32::DriveInfo info = w32::GetDriveInfo(letter);
  if (!info.exists) return DRIVE_NO_ROOT_DIR;
  return info.type;
}

UINT WINAPI GetDriveTypeA(LPCSTR root) {
  if (!root) return GetDriveTypeW(nullptr);
  std::u16string w = w32::files::FromAnsi(root);
  return GetDriveTypeW(w.c_str());
}

// With a null name it lists the drives: C: and D: give "C:", null, "D:", null and a final null, 7
// characters in all. With a name it returns the device followed by two nulls. The count returned
// includes the nulls, and a buffer that is too small gets nothing.
DWORD WINAPI QueryDosDeviceW(LPCWSTR name, LPWSTR target, DWORD max) {
  std::u16string result;
  if (!name) {
    for (WCHAR l = u'A'; l <= u'Z'; ++l)
      if (w32::GetDriveInfo(l).exists) {
        result.push_back(l);
        result += u":";
        result.push_back(0);
      }
  } else {
    std::u16string_view s(name);
    // Just a letter and a colon is accepted; "C:\" has three characters and ends in
    // ERROR_FILE_NOT_FOUND.
    WCHAR l = s.size() == 2 && s[1] == u':' ? w32::drives::NormaliseLetter(s[0]) : 0;
    w32::DriveInfo info = l ? w32::GetDriveInfo(l) : w32::DriveInfo{};
    if (!info.exists) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    result = info.device;
    result.push_back(0);
  }
  result.push_back(0);
  if (!target || result.size() > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(result.begin(), result.end(), target);
  return static_cast<DWORD>(result.size());
}

DWORD WINAPI QueryDosDeviceA(LPCSTR name, LPSTR target, DWORD max) {
  std::u16string wname = w32::files::FromAnsi(name);
  // The full list needs at most 26 * 3 + 1 = 79 characters, so only a very long configured device
  // name can exceed this buffer.
  std::vector<WCHAR> wbuf(1024);
  DWORD n = QueryDosDeviceW(name ? wname.c_str() : nullptr, wbuf.data(), static_cast<DWORD>(wbuf.size()));
  if (n == 0) return 0;
  // The length is passed explicitly so that the nulls between the entries are converted too.
  std::string a = w32::files::ToAnsi(std::u16string_view(wbuf.data(), n));
  if (!target || a.size() > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(target, a.data(), a.size());
  return static_cast<DWORD>(a.size());
}

// Bit 0 is A:, so a system with only C: and D: gives 4 + 8 = 12.
DWORD WINAPI GetLogicalDrives(void) {
  DWORD mask = 0;
  for (WCHAR l = u'A'; l <= u'Z'; ++l)
    if (w32::GetDriveInfo(l).exists) mask |= 1u << (l - u'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

namespace {
// Each drive takes four characters, for example "C:\" and a null. The final null of the list is
// left to the callers.
std::u16string DriveStrings() {
  std::u16string s;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) {
      s.push_back(static_cast<WCHAR>(u'A' + i));
      s += u":\\";
      s.push_back(0);
    }
  return s;
}
}  // namespace

DWORD WINAPI GetLogicalDriveStringsW(DWORD n, LPWSTR buf) {
  std::u16string s = DriveStrings();
  // The two results differ by one: for C: and D: a short buffer returns 9, the size needed with
  // the final null, while success returns 8 without it.
  if (!buf || s.size() + 1 > n) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

DWORD WINAPI GetLogicalDriveStringsA(DWORD n, LPSTR buf) {
  std::u16string w = DriveStrings();
  std::string s(w.begin(), w.end());  // letters, colons and backslashes only
  if (!buf || s.size() + 1 > n) return static_cast<DWORD>(s.size() + 1);
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

BOOL WINAPI GetVolumeInformationW(LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD serial,
                                  LPDWORD max_component, LPDWORD fs_flags, LPWSTR fs_name, DWORD fs_name_size) {
  WCHAR letter = root ? RootLetter(root) : CurrentLetter();
  if (root && !letter) {
    // Windows wants a root with its trailing backslash.
    return Fail(ERROR_INVALID_NAME);
  }
  w32::DriveInfo info = letter ? w32::GetDriveInfo(letter) : w32::DriveInfo{};
  if (!info.exists) return Fail(ERROR_PATH_NOT_FOUND);
  if (info.media == ORVIK_MEDIA_ABSENT) return Fail(ERROR_NOT_READY);
  if (info.media == ORVIK_MEDIA_UNFORMATTED) return Fail(ERROR_UNRECOGNIZED_VOLUME);
  if (info.folder.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::u16string name = info.type == DRIVE_CDROM ? u"CDFS" : u"NTFS";
  // Both buffers are checked before anything is written, so a failed call leaves the outputs
  // untouched. Either file system name needs room for five characters.
  if ((label && label_size < 1) || (fs_name && fs_name_size < name.size() + 1)) return Fail(ERROR_BAD_LENGTH);
  if (label && label_size) label[0] = 0;
  if (serial) {
    struct statvfs vs;
    // The host file system id is folded to 32 bits and the letter is mixed into the top byte, so
    // two letters on one host file system get different serials. If statvfs fails, C: gives
    // 0x43000000.
    uint64_t id = statvfs(info.folder.c_str(), &vs) == 0 ? vs.f_fsid : 0;
    *serial = static_cast<DWORD>(id ^ (id >> 32)) ^ (static_cast<DWORD>(letter) << 24);
  }
  if (max_component) *max_component = 255;
  if (fs_flags) *fs_flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
  if (fs_name) {
    std::copy(name.begin(), name.end(), fs_name);
    fs_name[name.size()] = 0;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Setters.

namespace {

// Reads the settings, lets apply change one field and writes all of them back, so the other fields
// survive. A letter without a file starts from empty settings. The cache is not touched here: the
// rename shows up as an inotify event.
bool ChangeConf(WCHAR letter, void (*apply)(w32::drives::Conf*, const void*), const void* arg) {
  WCHAR l = w32::drives::NormaliseLetter(letter);
  if (!l) return Fail(ERROR_INVALID_PARAMETER);
  if (!w32::drives::EnsureStore()) return false;
  w32::drives::Conf conf;
  w32::drives::ReadConf(l, &conf);
  apply(&conf, arg);
  return w32::drives::WriteConf(l, conf);
}

}  // namespace

BOOL WINAPI OrvikSetDriveFolder(WCHAR letter, const char* host_folder) {
  WCHAR l = w32::drives::NormaliseLetter(letter);
  if (!l) return Fail(ERROR_INVALID_PARAMETER);
  if (!w32::drives::EnsureStore()) return FALSE;
  std::string link = w32::drives::LinkPath(l);
  // symlink does not replace an existing entry, so the old link goes first.
  if (unlink(link.c_str()) != 0 && errno != ENOENT) return Fail(SetLastErrorFromErrno(errno));
  // With no folder given, only the link is removed. Settings in the .drive file stay, so the drive
  // can still exist without a folder.
  if (!host_folder || !*host_folder) return TRUE;
  if (symlink(host_folder, link.c_str()) != 0) return Fail(SetLastErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI OrvikSetDriveType(WCHAR letter, UINT type) {
  // Accepts exactly the types in kTypeNames; WriteConf would write no type line for another value.
  if (type != DRIVE_UNKNOWN && type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE &&
      type != DRIVE_CDROM && type != DRIVE_RAMDISK)
    return Fail(ERROR_INVALID_PARAMETER);
  return ChangeConf(
      letter, [](w32::drives::Conf* c, const void* a) { c->type = *static_cast<const UINT*>(a); }, &type);
}

BOOL WINAPI OrvikSetDriveDevice(WCHAR letter, LPCWSTR nt_device) {
  std::u16string dev = nt_device ? std::u16string(nt_device) : std::u16string();
  // The settings file holds one key per line, so a line break in the name would end the value
  // early and start another line.
  if (dev.find_first_of(u"\r\n") != std::u16string::npos) return Fail(ERROR_INVALID_PARAMETER);
  return ChangeConf(
      letter,
      [](w32::drives::Conf* c, const void* a) {
        const auto& d = *static_cast<const std::u16string*>(a);
        // A null or empty name clears the setting, and GetDriveInfo goes back to DefaultDevice.
        if (d.empty()) c->device.reset();
        else c->device = d;
      },
      &dev);
}

BOOL WINAPI OrvikSetDriveMedia(WCHAR letter, DWORD media) {
  // The value becomes an index into kMediaNames in WriteConf, so it has to be bounded here.
  if (media > ORVIK_MEDIA_UNFORMATTED) return Fail(ERROR_INVALID_PARAMETER);
  return ChangeConf(
      letter, [](w32::drives::Conf* c, const void* a) { c->media = *static_cast<const DWORD*>(a); }, &media);
}

BOOL WINAPI OrvikRemoveDrive(WCHAR letter) {
  WCHAR l = w32::drives::NormaliseLetter(letter);
  if (!l) return Fail(ERROR_INVALID_PARAMETER);
  // Needed even for removal: without a store C: is implied, and it only goes away once dosdevices/
  // exists without its link. The drive_c folder itself is kept.
  if (!w32::drives::EnsureStore()) return FALSE;
  for (const std::string& p : {w32::drives::LinkPath(l), w32::drives::ConfPath(l), w32::drives::BootImagePath(l)})
    if (unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(SetLastErrorFromErrno(errno));
  return TRUE;
}

BOOL WINAPI OrvikSetDriveBootSector(WCHAR letter, const void* data, DWORD size) {
  WCHAR l = w32::drives::NormaliseLetter(letter);
  if (!l) return Fail(ERROR_INVALID_PARAMETER);
  if (!w32::drives::EnsureStore()) return FALSE;
  return w32::drives::WriteImage(w32::drives::BootImagePath(l), data, size);
}

BOOL WINAPI OrvikSetDiskPartitionTable(DWORD disk, const void* data, DWORD size) {
  if (disk > 99) return Fail(ERROR_INVALID_PARAMETER);
  if (!w32::drives::EnsureStore()) return FALSE;
  return w32::drives::WriteImage(w32::drives::DiskImagePath(disk), data, size);
}

// Reading does not create the store, so with no image saved this fails with ERROR_FILE_NOT_FOUND.
BOOL WINAPI OrvikGetDriveBootSector(WCHAR letter, void* buf, DWORD size, LPDWORD got) {
  WCHAR l = w32::drives::NormaliseLetter(letter);
  if (!l) return Fail(ERROR_INVALID_PARAMETER);
  return w32::drives::ReadImage(w32::drives::BootImagePath(l), buf, size, got);
}

BOOL WINAPI OrvikGetDiskPartitionTable(DWORD disk, void* buf, DWORD size, LPDWORD got) {
  if (disk > 99) return Fail(ERROR_INVALID_PARAMETER);
  return w32::drives::ReadImage(w32::drives::DiskImagePath(disk), buf, size, got);
}
