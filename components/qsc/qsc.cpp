// QSC.EXE: the damage-cleanup tool. Started by the cleanup library as
//   "<folder>\QSC.EXE" /SMH=<section handle> /PI=<parent process id>
// it opens its parent's options section, checks its header and checksum, reads the options and
// then, by execute mode:
//   0x1xxxx  cleans: every threat of the pattern (option 1 folder + option 6 name) whose
//            leftovers (files, registry values) are present has them removed; in a spyware
//            pattern the names of option 13 are left alone. The count of threats cleaned goes
//            to "QSC Status"\"VirusCount"; a report goes to the report folder (option 4,
//            relative to the tool's folder) unless option 0x1000005 turns it off.
//   0x2xxxx  lists the spyware names of the pattern into the report folder ("QSCSpyware.lst").
// Exit codes:
//     0  done (threats cleaned or none found)
//   -91  a leftover file is in use: its removal needs a reboot
//   -13  a leftover could not be removed for another reason: run the cleanup again
//    -1  bad command line, or the parent's section cannot be opened
//   -93  the section's header or checksum is bad
//    -4  the pattern cannot be read
//   -11  the report or the cleaned count cannot be written
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup/qsc_lib.h"
#include "cleanup/qsc_section.h"
#include "cleanup_ptn.h"
#include "win32/windows.h"

namespace {

// Runs one cleanup as a child process and reports the outcome through its exit code, the registry
// and a log. main takes the options from the parent's section, turns them into folders next to the
// program or elsewhere, and loads the pattern with ReadPattern. It then either lists the threat
// names or has Clean go through the leftovers with RemoveFile and RemoveValue. These collect
// report lines and flags in a Run, from which main builds the report text and picks the exit code.
// The section must be opened and verified before ReadOptions walks it.
constexpr int kExitOk = 0;
constexpr int kExitNeedReboot = QSC_EXIT_NEED_REBOOT;
constexpr int kExitNeedReclean = QSC_EXIT_NEED_RECLEAN;
constexpr int kExitCommandLine = -1;
constexpr int kExitBadSection = -93;
constexpr int kExitPattern = -4;
constexpr int kExitOutput = -11;
constexpr const char* kStatusKey = "SOFTWARE\\Quolvex\\BrolixNTCorp\\CurrentVersion\\QSC Status";

// The initial values hold for each option the parent did not send: clean mode, "qsc.ptn", no
// backup, and both console and report output on.
struct Options {
  std::string patternDir, backupDir, reportDir, patternName = "qsc.ptn";
  std::vector<std::string> excluded;
  DWORD executeMode = QSC_MODE_CLEAN;
  bool backup = false, noConsole = false, noReport = false;
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower((unsigned char)c));
  return s;
}

// Accepts both "\n" and "\r\n" and drops empty lines: "A\r\n\r\nB" gives A and B. The last line
// needs no line end, as the end of the text counts as one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string part = text.substr(at, nl - at);
    if (!part.empty() && part.back() == '\r') part.pop_back();
    if (!part.empty()) out.push_back(part);
    at = nl + 1;
  }
  return out;
}

// Finds the two switches in either order. Both values are decimal, and 0 or a missing number is
// refused; in " /SMH=456 /PI=1234" the digits start 6 and 5 characters after the matched blanks.
bool ParseCommandLine(DWORD* pid, unsigned long long* handle) {
  const std::string line = GetCommandLineA();
  const size_t smh = line.find(" /SMH="), pi = line.find(" /PI=");
  if (smh == std::string::npos || pi == std::string::npos) return false;
  char* end = nullptr;
  *handle = std::strtoull(line.c_str() + smh + 6, &end, 10);
  if (end == line.c_str() + smh + 6 || !*handle) return false;
  const unsigned long p = std::strtoul(line.c_str() + pi + 5, &end, 10);
  if (end == line.c_str() + pi + 5 || !p) return false;
  *pid = DWORD(p);
  return true;
}

// Goes through the records once. For a repeated option the later record wins, except for
// exclusions, which add up.
void ReadOptions(QSCSharedSection& section, Options* o) {
  DWORD id = 0, v = 0;
  while (section.ReadNextRecord(&id)) {
    switch (id) {
      case QSC_OPT_PATTERN_DIR: o->patternDir = section.CurrentText(); break;
      case QSC_OPT_BACKUP_DIR: o->backupDir = section.CurrentText(); break;
      case QSC_OPT_REPORT_DIR: o->reportDir = section.CurrentText(); break;
      case QSC_OPT_PATTERN_NAME: o->patternName = section.CurrentText(); break;
      case QSC_OPT_SPYWARE_EXCLUSIONS:
        // Stored in lower case because Clean compares them with lower-cased threat names.
        for (const std::string& name : Lines(section.CurrentText())) o->excluded.push_back(Lower(name));
        break;
      case QSC_OPT_EXECUTE_MODE:
        // When the record does not yield a number, the value set before stays in force; the
        // switches below work the same way.
        if (section.CurrentDword(&v)) o->executeMode = v;
        break;
      case QSC_OPT_BACKUP_FILE:
        if (section.CurrentDword(&v)) o->backup = v != 0;
        break;
      case QSC_OPT_DISABLE_CONSOLE_OUTPUT:
        if (section.CurrentDword(&v)) o->noConsole = v != 0;
        break;
      case QSC_OPT_DISABLE_REPORT_OUTPUT:
        if (section.CurrentDword(&v)) o->noReport = v != 0;
        break;
      default: break;  // options this tool has no use for
    }
  }
}

// A drive letter with its colon or a leading backslash counts as absolute, which takes in network
// paths.
bool IsAbsolute(const std::string& p) { return (p.size() >= 2 && p[1] == ':') || (!p.empty() && p[0] == '\\'); }

// The result ends in a backslash unless it is empty, so callers append file names directly. With
// base "C:\QSC\", "report" becomes "C:\QSC\report\" and "D:\logs" becomes "D:\logs\".
std::string Folder(const std::string& base, const std::string& dir) {
  std::string f = dir.empty() ? base : IsAbsolute(dir) ? dir : base + dir;
  if (!f.empty() && f.back() != '\\') f += '\\';
  return f;
}

bool EnsureFolder(const std::string& folder) {
  // CreateDirectoryA makes one level at a time, so each prefix that ends at a backslash is created
  // in turn. Starting at 3 skips the drive root: "C:\a\b\" tries "C:\a", "C:\a\b" and then the
  // whole string.
  for (size_t i = 3; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '\\') continue;
    const std::string part = folder.substr(0, i);
    if (part.empty() || part.back() == ':') continue;
    if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  // ERROR_ALREADY_EXISTS is also returned when a plain file has that name, so the attributes
  // decide whether there really is a folder.
  const DWORD a = GetFileAttributesA(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool ReadPattern(const std::string& path, orvik::qscptn::Pattern* pattern, std::string* error) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  DWORD got = 0;
  bool ok = true;
  // A successful read of 0 bytes is the end of the file, while a failed read leaves ok false; both
  // end the loop and are told apart after the handle is closed.
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr)) && got) {
    bytes.insert(bytes.end(), buf, buf + got);
    // Stops beyond 64 MiB, so that a wrong or huge file cannot fill the memory; it is then
    // reported as unreadable.
    if (bytes.size() > (64u << 20)) {
      ok = false;
      break;
    }
  }
  CloseHandle(h);
  if (!ok) {
    *error = "cannot read " + path;
    return false;
  }
  if (!orvik::qscptn::Decode(bytes.data(), bytes.size(), pattern, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Holds results at two levels: Clean uses one for each threat and merges it into the one main
// passed in.
struct Run {
  std::vector<std::string> report;
  int cleaned = 0;
  bool inUse = false, failed = false;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes one leftover file; true when it was there and is gone.
bool RemoveFile(const std::string& path, const Options& o, const std::string& backupFolder, Run* run) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // A leftover that is not there sets no flag and adds no report line, since most threats of a
  // pattern will normally be absent. A folder of that name is left alone.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (o.backup && EnsureFolder(backupFolder)) {
    const std::string copy = backupFolder + BaseName(path);
    if (!CopyFileA(path.c_str(), copy.c_str(), FALSE))
      run->report.push_back("  backup failed (error " + std::to_string(GetLastError()) + "): " + path);
  }
  BOOL ok = DeleteFileA(path.c_str());
  DWORD e = ok ? 0 : GetLastError();
  // DeleteFileA refuses read-only files with ERROR_ACCESS_DENIED. The attribute is cleared and the
  // delete tried once more, and e is set again so that the tests below judge the second attempt.
  if (!ok && e == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesA(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    ok = DeleteFileA(path.c_str());
    e = ok ? 0 : GetLastError();
  }
  if (ok) {
    run->report.push_back("  removed file " + path);
    return true;
  }
  // Keeps a file that another process holds open apart from other failures, because the two lead
  // to different exit codes.
  if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
    run->inUse = true;
    run->report.push_back("  in use, removal needs a reboot: " + path);
  } else {
    run->failed = true;
    run->report.push_back("  cannot remove (error " + std::to_string(e) + "): " + path);
  }
  return false;
}

bool RemoveValue(const std::string& key, const std::string& name, Run* run) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &h) != ERROR_SUCCESS)
    return false;
  bool removed = false;
  // With null buffers the query only tells whether the value exists.
  if (RegQueryValueExA(h, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    // Registry functions return the error code itself, so GetLastError is not asked here.
    const LSTATUS r = RegDeleteValueA(h, name.c_str());
    if (r == ERROR_SUCCESS) {
      removed = true;
      run->report.push_back("  removed registry value HKLM\\" + key + "\\" + name);
    } else {
      run->failed = true;
      run->report.push_back("  cannot remove registry value (error " + std::to_string(r) + "): HKLM\\" + key + "\\" +
                            name);
    }
  }
  RegCloseKey(h);
  return removed;
}

void Clean(const orvik::qscptn::Pattern& pattern, const Options& o, const std::string& backupFolder, Run* run) {
  const bool spyware = pattern.family == orvik::qscptn::Family::Spyware;
  for (const auto& threat : pattern.threats) {
    if (spyware) {
      const std::string lower = Lower(threat.name);
      bool skip = false;
      // The whole name must match, apart from case; part of a name excludes nothing.
      for (const std::string& x : o.excluded) skip = skip || x == lower;
      if (skip) {
        run->report.push_back("excluded: " + threat.name);
        continue;
      }
    }
    std::vector<std::string> lines;
    // Separate results for this threat let its heading go in front of its detail lines, and only
    // when there is something to tell.
    Run one;
    bool any = false;
    for (const auto& l : threat.leftovers) {
      // The removal runs in a statement of its own. Folded into "any || ...", it would be skipped
      // for all leftovers after the first one removed.
      const bool removed = l.kind == orvik::qscptn::Kind::File ? RemoveFile(l.path, o, backupFolder, &one)
                                                               : RemoveValue(l.path, l.valueName, &one);
      any = any || removed;
    }
    if (any || one.inUse || one.failed) {
      // "found" marks a threat whose leftovers were there but of which none could be removed.
      run->report.push_back((any ? "cleaned: " : "found: ") + threat.name);
      run->report.insert(run->report.end(), one.report.begin(), one.report.end());
    }
    // Counts threats, not leftovers: three files removed for one threat add 1, and so does one
    // removed while another failed.
    if (any) ++run->cleaned;
    run->inUse = run->inUse || one.inUse;
    run->failed = run->failed || one.failed;
  }
}

bool WriteText(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure too, hence the comparison of the sizes.
  const bool ok = WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(h);
  return ok;
}

// Creates the key when it is missing. A count of 0 is written as well, replacing the figure of an
// earlier run.
bool WriteCount(int cleaned) {
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kStatusKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const DWORD v = DWORD(cleaned);
  const bool ok = RegSetValueExA(h, "VirusCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) == ERROR_SUCCESS;
  RegCloseKey(h);
  return ok;
}

// All six fields are passed from year to second, so the format must take them in this order.
std::string Stamp(const char* format) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, format, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

}  // namespace

int main() {
  DWORD parent = 0;
  unsigned long long value = 0;
  if (!ParseCommandLine(&parent, &value)) {
    std::fprintf(stderr, "QSC: usage: QSC.EXE /SMH=<section handle> /PI=<parent process id>\n");
    return kExitCommandLine;
  }
  QSCSharedSection section;
  if (!section.OpenFromParent(parent, reinterpret_cast<HANDLE>(uintptr_t(value)))) {
    // Saved before anything is printed, since output calls may change the last error.
    const DWORD e = GetLastError();
    std::fprintf(stderr, "QSC: cannot open the options section (error %lu)\n", static_cast<unsigned long>(e));
    return e == ERROR_INVALID_DATA ? kExitBadSection : kExitCommandLine;
  }
  if (!section.Verify()) {
    std::fprintf(stderr, "QSC: the options section is damaged (header or checksum)\n");
    return kExitBadSection;
  }
  Options o;
  ReadOptions(section, &o);

  char self[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  // When the buffer is too small, the call returns the buffer's size; the path would be cut off,
  // so an empty one is used instead.
  std::string base(self, n < sizeof self ? n : 0);
  // Keeps the last backslash, which Folder relies on when it appends relative names. Without any
  // backslash, npos + 1 wraps to 0 and the base is empty.
  base = base.substr(0, base.find_last_of('\\') + 1);
  const std::string patternPath = Folder(base, o.patternDir) + o.patternName;
  const std::string reportFolder = Folder(base, o.reportDir.empty() ? "report" : o.reportDir);
  const std::string backupFolder = Folder(base, o.backupDir.empty() ? "backup" : o.backupDir);

  orvik::qscptn::Pattern pattern;
  std::string error;
  if (!ReadPattern(patternPath, &pattern, &error)) {
    std::fprintf(stderr, "QSC: %s\n", error.c_str());
    return kExitPattern;
  }

  // Only the upper half of the mode chooses the action: 0x20001 >> 16 is 2 and lists, while any
  // value whose upper half is not 2 goes on to clean.
  if ((o.executeMode >> 16) == 2) {
    std::string list;
    for (const auto& t : pattern.threats) list += t.name + "\r\n";
    if (!o.noConsole) std::fputs(list.c_str(), stdout);
    if (!EnsureFolder(reportFolder) || !WriteText(reportFolder + "QSCSpyware.lst", list)) return kExitOutput;
    return kExitOk;
  }

  Run run;
  Clean(pattern, o, backupFolder, &run);
  std::string text = "QSC cleanup report " + Stamp("%04u-%02u-%02u %02u:%02u:%02u") + "\r\n";
  text += "pattern " + patternPath + " (number " + std::to_string(pattern.number) + ")\r\n";
  for (const std::string& line : run.report) text += line + "\r\n";
  text += "threats cleaned: " + std::to_string(run.cleaned) + "\r\n";
  if (run.inUse) text += "a reboot is needed to finish the cleanup\r\n";
  if (!o.noConsole) std::fputs(text.c_str(), stdout);
  bool written = WriteCount(run.cleaned);
  if (!o.noReport) {
    const std::string name = "QSC_" + Stamp("%04u%02u%02u_%02u%02u%02u") + "_" +
                             std::to_string(GetCurrentProcessId()) + ".log";
    // The earlier result comes last in the chain, so the report is still written when the count
    // could not be.
    written = EnsureFolder(reportFolder) && WriteText(reportFolder + name, text) && written;
  }
  // The order ranks the outcomes: a file in use hides other failed removals, and both hide a
  // failure to write the count or the report.
  if (run.inUse) return kExitNeedReboot;
  if (run.failed) return kExitNeedReclean;
  return written ? kExitOk : kExitOutput;
}
