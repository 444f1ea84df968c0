// The cleanup-tool library: library state, execution contexts and their options, the pattern
// number, the version check and the run of QSC.EXE. The signature check is in qsc_verify.cpp.
//
// The library-wide state (pattern folder and name, version texts) is shared by every context
// and contexts are made and dropped from several threads of the service, so that state and
// the set of live handles are kept under one lock; it is never held while the tool runs.
// A handle is valid only while it is in that set, so a stale or foreign pointer is refused
// without being read.
#include "cleanup/qsc_lib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cleanup/qsc_section.h"
#include "cleanup/qsc_verify.h"

namespace {

constexpr const char* kDefaultExecutable = "QSC.EXE";
constexpr const char* kIniName = "QSC.INI";
constexpr const char* kMinimumVersion = "3.5";
constexpr DWORD kNumberTag = 0x1ABDE21A;
// Bytes read at each step of the pattern walk. The last field used, two bytes at offset 12, ends
// exactly at 14.
constexpr DWORD kPatternHeaderSize = 14;
constexpr const char* kSectionAdvanced = "advanced";
constexpr const char* kSectionOptions = "options";

// A bounded copy into a fixed 260-byte field: cut to fit, never overrun.
void SetField(char (&field)[QSC_MAX_TEXT], const std::string& text) {
  // The last byte is kept for the NUL: a 300-byte text is stored as its first 259 bytes and a
  // terminator, with no sign to the caller. Callers for which a cut text would be wrong check the
  // length first.
  const size_t n = text.size() < QSC_MAX_TEXT - 1 ? text.size() : QSC_MAX_TEXT - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// One instance exists between QSCInitLib and QSCQuitLib, guarded by g_lock. The std::string
// members hold the defaults as read and seed each new context. szPatternFolder and szPatternName
// start from the same values but follow later QSCSetStringOption calls, and ReadPatternNumber
// builds its path from these two.
struct QSCLibState {
  char szBaseFolder[QSC_MAX_TEXT] = {};
  char szPatternFolder[QSC_MAX_TEXT] = {};
  char szPatternName[QSC_MAX_TEXT] = {};
  char szExePath[QSC_MAX_TEXT] = {};
  char szPatternNumber[QSC_MAX_TEXT] = {};
  char szFileVersion[QSC_MAX_TEXT] = {};
  char szSpecialBuild[QSC_MAX_TEXT] = {};
  char szIniPath[QSC_MAX_TEXT] = {};
  // Defaults from QSC.INI.
  std::string extraOutputs, reportDir, backupDir, debugLogDir, patternDir, patternName;
  DWORD disableConsoleOutput = 0, disableReportOutput = 0, disableDebugOutput = 0;
  DWORD debugInfoLevel = 0;
  DWORD backupFile = 0, virusMsgbox = 0, noneMsgbox = 0;
};

// ---- options --------------------------------------------------------------------------------

enum class OptionType { String, Bool, Int };

// The type sits in the top byte of the identifier: 0x2000003 >> 24 is 2, an integer; 13 >> 24 is
// 0, a string.
OptionType TypeOf(DWORD id) {
  switch (id >> 24) {
    case 0x01: return OptionType::Bool;
    case 0x02: return OptionType::Int;
    default: return OptionType::String;
  }
}

// One entry of a context's option list, owned through this base, hence the virtual destructor.
// Entries carry no type tag of their own: the static_casts in this file rely on the identifier, so
// a string identifier must be stored as QSCStringOption and a boolean or integer one as
// QSCDwordOption. The id checks in the setters keep that true.
class QSCOptionBase {
 public:
  explicit QSCOptionBase(DWORD id) : m_dwId(id) {}
  virtual ~QSCOptionBase() = default;
  DWORD Id() const { return m_dwId; }
  virtual std::unique_ptr<QSCRecordBase> Serialise() const = 0;

 private:
  DWORD m_dwId;
};

// Booleans and integers hold a 4-byte value.
class QSCDwordOption : public QSCOptionBase {
 public:
  QSCDwordOption(DWORD id, DWORD value) : QSCOptionBase(id), m_dwValue(value) {}
  const DWORD* Value() const { return &m_dwValue; }
  void Set(DWORD, const DWORD* value) { m_dwValue = *value; }
  void Nop() {}
  std::unique_ptr<QSCRecordBase> Serialise() const override {
    return std::make_unique<QSCDwordRecord>(Id(), m_dwValue);
  }

 private:
  DWORD m_dwValue;
};
using QSCBoolOption = QSCDwordOption;
using QSCIntOption = QSCDwordOption;

class QSCStringOption : public QSCOptionBase {
 public:
  QSCStringOption(DWORD id, std::string text) : QSCOptionBase(id), m_text(std::move(text)) {}
  const char* Text() const { return m_text.c_str(); }
  const std::string& String() const { return m_text; }
  // A null text is stored as the empty string, since assigning a null pointer to std::string is
  // undefined.
  void Set(DWORD, const char* text) { m_text = text ? text : ""; }
  void Nop() {}
  std::unique_ptr<QSCRecordBase> Serialise() const override {
    return std::make_unique<QSCStringRecord>(Id(), m_text);
  }

 private:
  std::string m_text;
};

// The options of one caller plus the working data of a run. The executable path is copied in when
// the context is made, so a run does not read the library state. The records and the section are
// filled by QSCExecute and dropped before it returns.
struct QSCContext {
  char szExePath[QSC_MAX_TEXT] = {};
  char szPatternName[QSC_MAX_TEXT] = {};
  std::vector<std::unique_ptr<QSCOptionBase>> options;  // insertion order
  std::vector<std::unique_ptr<QSCRecordBase>> records;  // built for one run
  DWORD dwTotalSize = 0;
  std::unique_ptr<QSCSharedSection> section;            // of the current run

  // Returns the first entry with the identifier. The enable and disable pattern-type options may
  // be in the list several times, so for those the later entries are not seen here.
  QSCOptionBase* Find(DWORD id) const {
    for (const auto& o : options)
      if (o->Id() == id) return o.get();
    return nullptr;
  }
  void AddDword(DWORD id, DWORD value) { options.push_back(std::make_unique<QSCDwordOption>(id, value)); }
  void AddString(DWORD id, std::string text) {
    options.push_back(std::make_unique<QSCStringOption>(id, std::move(text)));
  }
};

}  // namespace

// What callers hold instead of the context itself. It owns pContext; QSCQuitContext deletes both.
struct QSCContextHandle {
  DWORD dwTag;
  QSCContext* pContext;
};

namespace {

// Guards g_lib, g_handles and the option lists while they are changed. A std::mutex does not nest,
// so code that holds it must not call another function that takes it, such as
// QSCLibraryExecutable.
std::mutex g_lock;
std::unique_ptr<QSCLibState> g_lib;            // set while the library is initialised
std::set<const QSCContextHandle*>* g_handles;  // live handles (never freed: handles outlive QuitLib)

// Creates the set on first use. Callers hold g_lock, so two threads cannot both create it.
std::set<const QSCContextHandle*>& Handles() {
  if (!g_handles) g_handles = new std::set<const QSCContextHandle*>();
  return *g_handles;
}

// Under g_lock.
QSCContext* ContextOf(HQSCCONTEXT handle) {
  // The order of the tests matters: the tag is read only after the set has confirmed the pointer,
  // because a released handle points at freed memory.
  if (!handle || !Handles().count(handle) || handle->dwTag != QSC_CONTEXT_TAG) return nullptr;
  return handle->pContext;
}

bool EndsWithBackslash(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

std::u16string Wide(const char* ansi) { return MultiByteToUtf16(ansi ? ansi : "", CP_ACP); }

// Converts in two calls, the first asking for the size. As cch leaves out the terminator, the size
// does too and the string gets no stray NUL at its end. Empty on null, zero length or a failed
// conversion.
std::string Ansi(const char16_t* wide, size_t cch) {
  if (!wide || !cch) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, wide, int(cch), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, int(cch), out.data(), n, nullptr, nullptr);
  return out;
}

// The file version "%d.%d" of the most significant version word and the special-build text of
// the first translation; both empty without a version resource.
void ReadVersion(const char* exePath, std::string* version, std::string* specialBuild) {
  // Cleared first, so each early return below leaves both texts empty rather than holding an older
  // value.
  version->clear();
  specialBuild->clear();
  const std::u16string path = Wide(exePath);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (!size) return;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return;
  void* p = nullptr;
  UINT len = 0;
  if (VerQueryValueW(block.data(), u"\\", &p, &len) && p && len >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(p);
    char text[32];
    // The major number is the high word and the minor the low word: 0x00030005 gives "3.5".
    std::snprintf(text, sizeof text, "%d.%d", int(fixed->dwFileVersionMS >> 16), int(fixed->dwFileVersionMS & 0xFFFF));
    *version = text;
  }
  if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &len) && p && len >= 4) {
    DWORD translation = 0;
    std::memcpy(&translation, p, 4);
    // Language in the high half of the key, code page in the low half.
    char key[64];
    // The resource stores the language word first, so on a little-endian read it lands in the low
    // half and the halves must be swapped. Bytes 09 04 B0 04 read as 0x04B00409 and give the key
    // 040904B0.
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%08X\\SpecialBuild",
                  unsigned(((translation & 0xFFFF) << 16) | (translation >> 16)));
    const std::u16string wkey = Wide(key);
    if (VerQueryValueW(block.data(), wkey.c_str(), &p, &len) && p && len) {
      const auto* s = static_cast<const char16_t*>(p);
      // For string values len counts characters, not bytes. The copy ends at the first NUL or at
      // len, whichever comes first, so an unterminated value is not read past its end.
      size_t n = 0;
      while (n < len && s[n]) ++n;
      *specialBuild = Ansi(s, n);
    }
  }
}

// A missing file, section or key gives the empty string, which ReadDefaults takes as "not set".
// Text longer than cb - 1 bytes is cut.
std::string IniString(const char* section, const char* key, const char* ini, DWORD cb = QSC_MAX_TEXT) {
  std::vector<char> buf(cb, 0);
  GetPrivateProfileStringA(section, key, "", buf.data(), cb, ini);
  return std::string(buf.data());
}

// True only for "1": one character is read.
DWORD IniBool(const char* section, const char* key, const char* ini) {
  // A size of 2 leaves room for one character and the NUL. A missing key, "0" or "yes" therefore
  // gives 0.
  return IniString(section, key, ini, 2) == "1" ? 1 : 0;
}

// Accepts decimal digits with a value of 0 to 5 and leaves *level alone otherwise, so a bad or
// missing setting keeps the default 0. Signs and blanks are refused before strtoul, which would
// have accepted them.
bool ParseLevel(const std::string& text, DWORD* level) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > 5) return false;
  *level = DWORD(v);
  return true;
}

// A pattern folder given relative is taken from the base folder, then made a full path.
std::string FullPatternFolder(const std::string& dir, const char* base) {
  std::string path = dir;
  // A drive letter or a leading slash counts as absolute. With the base "C:\Tool\", "patterns"
  // becomes "C:\Tool\patterns", while "D:\ptn" is kept.
  const bool absolute = (path.size() >= 2 && path[1] == ':') || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
  if (!absolute) path = std::string(base) + path;
  char full[QSC_MAX_TEXT * 2];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  // GetFullPathNameA returns 0 on failure and the needed size when the buffer is too small; in
  // both cases the unresolved path is used.
  if (n == 0 || n >= sizeof full) return path;
  return std::string(full, n);
}

// Needs szIniPath and szBaseFolder filled in beforehand: the first names the file read, the second
// is the pattern folder when none is set and the base of a relative one. Empty folder and name
// settings get built-in values here, so a new context has text for each of them.
void ReadDefaults(QSCLibState* lib) {
  const char* ini = lib->szIniPath;
  lib->extraOutputs = IniString(kSectionAdvanced, "ExtraOutputs", ini);
  lib->disableConsoleOutput = IniBool(kSectionAdvanced, "DisableConsoleOutput", ini);
  lib->patternName = IniString(kSectionAdvanced, "PatternName", ini);
  lib->disableReportOutput = IniBool(kSectionAdvanced, "DisableReportOutput", ini);
  lib->disableDebugOutput = IniBool(kSectionAdvanced, "DisableDebugOutput", ini);
  ParseLevel(IniString(kSectionAdvanced, "DebugInfoLevel", ini), &lib->debugInfoLevel);
  lib->reportDir = IniString(kSectionAdvanced, "ReportDir", ini);
  lib->backupFile = IniBool(kSectionOptions, "BackupFile", ini);
  lib->patternDir = IniString(kSectionOptions, "PatternDir", ini);
  lib->backupDir = IniString(kSectionOptions, "BackupDir", ini);
  lib->debugLogDir = IniString(kSectionOptions, "DebugLogDir", ini);
  lib->virusMsgbox = IniBool(kSectionOptions, "VirusMsgbox", ini);
  lib->noneMsgbox = IniBool(kSectionOptions, "NoneMsgbox", ini);
  if (lib->reportDir.empty()) lib->reportDir = "report";
  if (lib->backupDir.empty()) lib->backupDir = "backup";
  if (lib->debugLogDir.empty()) lib->debugLogDir = "debug";
  if (lib->patternName.empty()) lib->patternName = "qsc.ptn";
  lib->patternDir = lib->patternDir.empty() ? std::string(lib->szBaseFolder)
                                            : FullPatternFolder(lib->patternDir, lib->szBaseFolder);
  SetField(lib->szPatternFolder, lib->patternDir);
  SetField(lib->szPatternName, lib->patternName);
}

// Little-endian reads byte by byte, since the header fields are plain bytes with no promised
// alignment: 34 12 gives 0x1234.
DWORD GetU16(const BYTE* p) { return DWORD(p[0]) | (DWORD(p[1]) << 8); }
DWORD GetU32(const BYTE* p) { return GetU16(p) | (GetU16(p + 2) << 16); }

// The pattern number text of the library's pattern file. Under g_lock.
DWORD ReadPatternNumber(QSCLibState* lib, std::string* number) {
  std::string path = lib->szPatternFolder;
  if (!EndsWithBackslash(path)) path += '\\';
  path += lib->szPatternName;
  if (path.size() >= QSC_MAX_TEXT + 1) return QSC_E_FAIL;
  // Sharing for writing is granted so that a writer already holding the file does not by itself
  // make this open fail.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND: return QSC_E_PTN_NOT_FOUND;
      // A pattern held open without read sharing (being replaced) is locked as well.
      case ERROR_LOCK_VIOLATION:
      case ERROR_SHARING_VIOLATION: return QSC_E_PTN_LOCKED;
      case ERROR_OPEN_FAILED: return QSC_E_PTN_OPEN;
      default: return QSC_E_FAIL;
    }
  }
  // Stays a failure unless the tag is met, so an empty, short or untagged file reports QSC_E_FAIL
  // and leaves *number unset.
  DWORD result = QSC_E_FAIL;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size)) {
    // Each header is followed by its table; the next header comes right after the table, so
    // the walk always moves forward and ends at the end of the file.
    uint64_t at = 0;
    for (;;) {
      BYTE header[kPatternHeaderSize];
      LARGE_INTEGER pos;
      pos.QuadPart = LONGLONG(at);
      DWORD got = 0;
      if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) ||
          !ReadFile(h, header, kPatternHeaderSize, &got, nullptr) || got < kPatternHeaderSize)
        break;
      if (GetU32(header) == kNumberTag) {
        char text[16];
        // The number is a 16-bit field, at most 65535, so the buffer is ample. It is passed on as
        // text; QSCGetIntOption turns it back into an integer.
        std::snprintf(text, sizeof text, "%u", unsigned(GetU16(header + 10)));
        *number = text;
        result = QSC_OK;
        break;
      }
      // The table length is the product of the two 16-bit fields at offsets 4 and 12. With 20 and
      // 3 there, a header at 0 is followed by 60 bytes and the next one starts at 74. The sum is
      // kept in 64 bits so it cannot wrap and send the walk backwards.
      at += kPatternHeaderSize + uint64_t(GetU16(header + 4)) * GetU16(header + 12);
      if (at >= uint64_t(size.QuadPart)) break;
    }
  }
  CloseHandle(h);
  if (result == QSC_OK) SetField(lib->szPatternNumber, *number);
  return result;
}

// The list of integer options that may be set, with their allowed values. A new option or mode
// must be added here, or QSCSetIntOption refuses it before touching the context.
bool ValidIntValue(DWORD id, DWORD value) {
  switch (id) {
    case QSC_OPT_DEBUG_INFO_LEVEL: return value <= 5;
    case QSC_OPT_EXECUTE_MODE:
      return value == QSC_MODE_CLEAN || value == QSC_MODE_10002 || value == QSC_MODE_10011 ||
             value == QSC_MODE_10012 || value == QSC_MODE_LIST_SPYWARE || value == QSC_MODE_20002 ||
             value == QSC_MODE_20003;
    case QSC_OPT_ENABLE_PATTERN_TYPE:
    case QSC_OPT_DISABLE_PATTERN_TYPE:
      return value == QSC_PTYPE_1ABDD51A || value == QSC_PTYPE_1ABDE31A || value == QSC_PTYPE_SPYWARE;
    default: return false;  // read-only (0x2000002) or not an integer option
  }
}

// Boolean identifiers are matched one by one rather than by their top byte, so an unlisted one
// such as 0x1000006 is refused.
bool KnownBoolId(DWORD id) {
  switch (id) {
    case QSC_OPT_BACKUP_FILE:
    case QSC_OPT_VIRUS_MSGBOX:
    case QSC_OPT_NONE_MSGBOX:
    case QSC_OPT_DISABLE_CONSOLE_OUTPUT:
    case QSC_OPT_DISABLE_REPORT_OUTPUT:
    case QSC_OPT_DISABLE_DEBUG_OUTPUT:
    case QSC_OPT_FULL_SCAN: return true;
    default: return false;
  }
}

// Options whose texts add up: QSCSetStringOption joins a new text to the old one instead of
// replacing it.
bool CollectingId(DWORD id) {
  return id == QSC_OPT_EXTRA_OUTPUTS || id == QSC_OPT_COLLECT_9 || id == QSC_OPT_SPYWARE_EXCLUSIONS ||
         id == QSC_OPT_COLLECT_14;
}

// Strings held to the 260-byte limit. QSC_OPT_EXTRA_OUTPUTS lies between these identifiers but is
// left out, as a collecting option may grow beyond it.
bool BoundedPathId(DWORD id) { return (id >= QSC_OPT_PATTERN_DIR && id <= QSC_OPT_REPORT_DIR) || id == QSC_OPT_PATTERN_NAME; }

// Replaces the value of an existing entry in its place, or appends one.
void SetDwordEntry(QSCContext* ctx, DWORD id, DWORD value) {
  if (auto* o = ctx->Find(id)) {
    // The cast holds because callers pass boolean and integer identifiers, which are stored as
    // QSCDwordOption.
    static_cast<QSCDwordOption*>(o)->Set(id, &value);
    return;
  }
  ctx->AddDword(id, value);
}

// Copies text with the length protocol of QSCGetStringOption.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD* length) {
  // Lengths count the NUL: "3.5" needs 4. With *length 0 or 3 nothing is copied and 4 is stored
  // there; with 10 the four bytes are copied and *length stays 10.
  const DWORD needed = DWORD(text.size()) + 1;
  if (*length == 0) {
    *length = needed;
    return QSC_OK;
  }
  if (*length < needed) {
    *length = needed;
    return QSC_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.c_str(), needed);
  return QSC_OK;
}

}  // namespace

// Checks the arguments, verifies the executable, then reads its version and the INI defaults. The
// state is built in a local object and moved to g_lib as the last step, so a failure on the way
// leaves the library uninitialised and the call can be repeated. The lock is held throughout, so
// other calls wait for the verification.
DWORD QSCInitLib(LPCSTR folder, LPCSTR exeName, DWORD /*reserved*/) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_lib) return QSC_E_ALREADY_INIT;
  // Lengths count the terminating NUL: every text must fit a 260-byte field whole.
  if (!folder || !*folder || std::strlen(folder) + 1 > QSC_MAX_TEXT) return QSC_E_INVALID_ARG;
  if (exeName && std::strlen(exeName) + 1 > QSC_MAX_TEXT) return QSC_E_INVALID_ARG;
  std::string base = folder;
  if (!EndsWithBackslash(base)) base += '\\';
  // Null selects the default name, but an empty name or one starting with a blank is an error.
  if (exeName && (exeName[0] == ' ' || !*exeName)) return QSC_E_INVALID_ARG;
  const std::string exePath = base + (exeName ? exeName : kDefaultExecutable);
  const std::string iniPath = base + kIniName;
  // The joined paths are checked again, because a folder that fits alone may not fit with a file
  // name, and SetField would cut it silently. With the 7-character default name, the folder
  // including its backslash may have at most 252 bytes.
  if (exePath.size() + 1 > QSC_MAX_TEXT || iniPath.size() + 1 > QSC_MAX_TEXT) return QSC_E_INVALID_ARG;
  // Each failure of the check, whatever its code, reaches the caller as QSC_E_BAD_EXECUTABLE.
  if (QSCVerifyFile(exePath.c_str()) != QSC_OK) return QSC_E_BAD_EXECUTABLE;

  auto lib = std::make_unique<QSCLibState>();
  SetField(lib->szBaseFolder, base);
  SetField(lib->szExePath, exePath);
  SetField(lib->szIniPath, iniPath);
  std::string version, build;
  ReadVersion(lib->szExePath, &version, &build);
  if (std::strcmp(version.c_str(), kMinimumVersion) < 0) return QSC_E_BAD_EXECUTABLE;
  SetField(lib->szFileVersion, version);
  SetField(lib->szSpecialBuild, build);
  // Comes after the SetField calls above, since it reads the base folder and INI path from the
  // object.
  ReadDefaults(lib.get());
  g_lib = std::move(lib);
  return QSC_OK;
}

// Drops the library state but not the contexts. Their handles stay in the set, yet the context
// functions refuse them with QSC_E_NOT_INIT until the next QSCInitLib, so contexts should be
// released before this call.
DWORD QSCQuitLib() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  g_lib.reset();
  return QSC_OK;
}

// Makes a context holding a copy of the current defaults; *out is written only on success. The
// caller owns the handle and gives it back through QSCQuitContext.
DWORD QSCInitContext(HQSCCONTEXT* out, DWORD /*reserved*/) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  if (!out) return QSC_E_INVALID_ARG;
  const QSCLibState& lib = *g_lib;
  auto ctx = std::make_unique<QSCContext>();
  SetField(ctx->szExePath, lib.szExePath);
  SetField(ctx->szPatternName, lib.szPatternName);
  // Added only when set, so without it the tool gets no record for this option. The other defaults
  // below are added even when they are 0.
  if (!lib.extraOutputs.empty()) ctx->AddString(QSC_OPT_EXTRA_OUTPUTS, lib.extraOutputs);
  ctx->AddString(QSC_OPT_REPORT_DIR, lib.reportDir);
  ctx->AddString(QSC_OPT_BACKUP_DIR, lib.backupDir);
  ctx->AddString(QSC_OPT_DEBUG_LOG_DIR, lib.debugLogDir);
  ctx->AddString(QSC_OPT_PATTERN_DIR, lib.patternDir);
  ctx->AddString(QSC_OPT_PATTERN_NAME, lib.patternName);
  ctx->AddDword(QSC_OPT_DISABLE_CONSOLE_OUTPUT, lib.disableConsoleOutput);
  ctx->AddDword(QSC_OPT_DISABLE_REPORT_OUTPUT, lib.disableReportOutput);
  ctx->AddDword(QSC_OPT_DISABLE_DEBUG_OUTPUT, lib.disableDebugOutput);
  ctx->AddDword(QSC_OPT_DEBUG_INFO_LEVEL, lib.debugInfoLevel);
  ctx->AddDword(QSC_OPT_BACKUP_FILE, lib.backupFile);
  ctx->AddDword(QSC_OPT_VIRUS_MSGBOX, lib.virusMsgbox);
  ctx->AddDword(QSC_OPT_NONE_MSGBOX, lib.noneMsgbox);
  ctx->AddDword(QSC_OPT_EXECUTE_MODE, QSC_MODE_CLEAN);
  // Ownership of the context passes to the handle here; inserting the handle in the set is what
  // makes later calls accept it.
  auto* handle = new QSCContextHandle{QSC_CONTEXT_TAG, ctx.release()};
  Handles().insert(handle);
  *out = handle;
  return QSC_OK;
}

// Takes the handle out of the set before freeing it, so a second release of the same pointer is
// refused, as long as a new handle has not been given that address. Must not be called while
// QSCExecute runs on the context, because the run uses it without the lock.
DWORD QSCQuitContext(HQSCCONTEXT handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  if (!ctx) return QSC_E_INVALID_ARG;
  Handles().erase(handle);
  handle->dwTag = 0;
  delete ctx;
  delete handle;
  return QSC_OK;
}

DWORD QSCSetBoolOption(HQSCCONTEXT handle, DWORD id, BOOL flag) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  if (!ctx || !KnownBoolId(id)) return QSC_E_INVALID_ARG;
  if (auto* o = ctx->Find(id); o && TypeOf(o->Id()) != OptionType::Bool) return QSC_E_INVALID_ARG;
  // Stored as 0 or 1 whatever non-zero value the caller passes.
  SetDwordEntry(ctx, id, flag ? 1 : 0);
  return QSC_OK;
}

DWORD QSCSetIntOption(HQSCCONTEXT handle, DWORD id, DWORD value) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  if (!ctx || !ValidIntValue(id, value)) return QSC_E_INVALID_ARG;
  if (id == QSC_OPT_ENABLE_PATTERN_TYPE || id == QSC_OPT_DISABLE_PATTERN_TYPE) {
    // A pattern type is enabled or disabled, not both: adding it to one set takes the first
    // equal entry out of the other. The new entry is appended even when the set holds it.
    const DWORD other = id == QSC_OPT_ENABLE_PATTERN_TYPE ? QSC_OPT_DISABLE_PATTERN_TYPE : QSC_OPT_ENABLE_PATTERN_TYPE;
    // With A and B enabled, disabling A removes the enable entry of A and appends a disable entry,
    // leaving B enabled and A disabled. The loop stops right after the erase, which invalidates
    // the iterator.
    for (auto it = ctx->options.begin(); it != ctx->options.end(); ++it) {
      if ((*it)->Id() == other && *static_cast<QSCIntOption*>(it->get())->Value() == value) {
        ctx->options.erase(it);
        break;
      }
    }
    ctx->AddDword(id, value);
    return QSC_OK;
  }
  SetDwordEntry(ctx, id, value);
  return QSC_OK;
}

DWORD QSCGetIntOption(HQSCCONTEXT handle, DWORD id, DWORD* value) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  if (!ctx || !value) return QSC_E_INVALID_ARG;
  // Read from the file on each call, so a replaced pattern shows up without a new initialisation.
  // The folder and name are the library-wide ones, not those in this context's list.
  if (id == QSC_OPT_PATTERN_NUMBER) {
    std::string number;
    const DWORD r = ReadPatternNumber(g_lib.get(), &number);
    if (r != QSC_OK) return r;
    *value = DWORD(std::strtoul(number.c_str(), nullptr, 10));
    return QSC_OK;
  }
  // Serves booleans as well as integers. For the pattern-type sets it gives the first entry only,
  // and an option never set is an error rather than 0.
  const QSCOptionBase* o = ctx->Find(id);
  if (!o || TypeOf(id) == OptionType::String) return QSC_E_INVALID_ARG;
  *value = *static_cast<const QSCDwordOption*>(o)->Value();
  return QSC_OK;
}

DWORD QSCSetStringOption(HQSCCONTEXT handle, DWORD id, LPCSTR text) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  if (!ctx || !text) return QSC_E_INVALID_ARG;
  if (id == QSC_OPT_REFUSED_10 || id == QSC_OPT_REFUSED_11) return QSC_E_NOT_SUPPORTED;
  const bool settable = (id >= QSC_OPT_PATTERN_DIR && id <= QSC_OPT_PATTERN_NAME) || CollectingId(id);
  if (!settable) return QSC_E_INVALID_ARG;  // 7, 8 and 12 are read-only; others are not strings
  // Checked before anything is changed, because SetField would otherwise store a shortened path in
  // the library state.
  if (BoundedPathId(id) && std::strlen(text) + 1 > QSC_MAX_TEXT) return QSC_E_INVALID_ARG;
  if (auto* o = ctx->Find(id)) {
    auto* s = static_cast<QSCStringOption*>(o);
    // "a" followed by "b" becomes "a", a line feed, "b". An empty entry is simply replaced, so no
    // line feed leads the list. An empty text added to a filled entry does not clear it; starting
    // over takes a new context.
    if (CollectingId(id) && !s->String().empty()) {
      const std::string joined = s->String() + "\n" + text;
      s->Set(id, joined.c_str());
    } else {
      s->Set(id, text);
    }
  } else {
    ctx->AddString(id, text);
  }
  // Besides the context's own entry the library-wide folder changes, so a pattern number read
  // through another context afterwards also comes from here.
  if (id == QSC_OPT_PATTERN_DIR) SetField(g_lib->szPatternFolder, text);
  if (id == QSC_OPT_PATTERN_NAME) {
    SetField(g_lib->szPatternName, text);
    SetField(ctx->szPatternName, text);
  }
  return QSC_OK;
}

DWORD QSCGetStringOption(HQSCCONTEXT handle, DWORD id, LPSTR buffer, DWORD* length) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib) return QSC_E_NOT_INIT;
  QSCContext* ctx = ContextOf(handle);
  // A null buffer is allowed only for the length query, where *length is 0.
  if (!ctx || !length || (*length != 0 && !buffer)) return QSC_E_INVALID_ARG;
  std::string text;
  if (id == QSC_INFO_PATTERN_NUMBER) {
    const DWORD r = ReadPatternNumber(g_lib.get(), &text);
    if (r != QSC_OK) return r;
  } else if (id == QSC_INFO_FILE_VERSION) {
    text = g_lib->szFileVersion;
  } else if (id == QSC_INFO_SPECIAL_BUILD) {
    text = g_lib->szSpecialBuild;
  } else {
    const QSCOptionBase* o = ctx->Find(id);
    if (!o || TypeOf(id) != OptionType::String) return QSC_E_INVALID_ARG;
    text = static_cast<const QSCStringOption*>(o)->String();
  }
  return CopyOut(text, buffer, length);
}

// Turns the options into records, writes them to a shared section, starts the tool with the
// section's handle on its command line and waits for it to end. Returns the tool's exit code, or a
// library error if a step failed.
DWORD QSCExecute(HQSCCONTEXT handle, DWORD detached) {
  QSCContext* ctx = nullptr;
  {
    // Held just for the handle check. The wait below has no time limit, and keeping the lock would
    // block each other library call until the tool ends.
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_lib) return QSC_E_NOT_INIT;
    ctx = ContextOf(handle);
    if (!ctx || (detached != 0 && detached != 1)) return QSC_E_INVALID_ARG;
  }
  // The context is its caller's alone from here on.
  ctx->records.clear();
  ctx->dwTotalSize = 0;
  uint64_t total = 0;
  for (const auto& o : ctx->options) {
    ctx->records.push_back(o->Serialise());
    total += ctx->records.back()->Size();
  }
  // Closes the list with a record of identifier 0, which no option uses. It counts towards the
  // total size like the others.
  ctx->records.push_back(std::make_unique<QSCDwordRecord>(0, 0));
  total += ctx->records.back()->Size();
  // Leaves room for the section header, so that adding it to the 32-bit size cannot overflow.
  if (total > 0xFFFFFFFFu - kQSCSectionHeaderSize) return QSC_E_FAIL;
  ctx->dwTotalSize = DWORD(total);

  ctx->section = std::make_unique<QSCSharedSection>();
  bool written = ctx->section->Create(ctx->dwTotalSize);
  // After the first failure the remaining writes and the seal are skipped, and the tool is not
  // started on a partial option list.
  for (const auto& r : ctx->records) written = written && ctx->section->WriteRecord(*r);
  written = written && ctx->section->Seal();
  if (!written) {
    ctx->section.reset();
    ctx->records.clear();
    return QSC_E_FAIL;  // no section, no run
  }

  char commandLine[QSC_MAX_TEXT + 96];
  // The path is quoted because it may contain blanks and no separate application name is given.
  // Handle inheritance is off, so the handle value means something only in this process; the
  // process id goes along to say which one. Example: "C:\Tool\QSC.EXE" /SMH=300 /PI=4120.
  std::snprintf(commandLine, sizeof commandLine, "\"%s\" /SMH=%llu /PI=%lu", ctx->szExePath,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ctx->section->SectionHandle())),
                static_cast<unsigned long>(GetCurrentProcessId()));
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD result;
  // The detached argument chooses the console only; the call waits for the tool in both cases.
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, detached ? DETACHED_PROCESS : CREATE_NEW_CONSOLE,
                      nullptr, nullptr, &si, &pi)) {
    result = QSC_E_CREATE_PROCESS;
  } else {
    DWORD exitCode = 0;
    if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED)
      result = QSC_E_WAIT;
    else if (!GetExitCodeProcess(pi.hProcess, &exitCode))
      result = QSC_E_EXIT_CODE;
    else
      result = exitCode;
    CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
  }
  // Released after the wait and not earlier: the command line refers to this process's handle,
  // which must stay open while the tool may still use it.
  ctx->section.reset();
  ctx->records.clear();
  return result;
}

// The library's executable for an empty path (QSCVerify).
bool QSCLibraryExecutable(std::string* path) {
  // Takes the lock itself, so it must be called without it. *path is left unchanged when the
  // library is not initialised.
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_lib || !g_lib->szExePath[0]) return false;
  *path = g_lib->szExePath;
  return true;
}
