// The local virus log line, the upload records and their file names, the escaping of query
// values.
#include "detect/log_files.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/corp_info.h"
#include "config/realtime_config.h"
#include "detect/counters.h"
#include "detect/infection_source.h"
#include "detect/record_folder.h"
#include "platform/helpers.h"
#include "service/service.h"
#include "trace/trace.h"

LocalLogRecord g_LocalLogRecord = {};
DWORD g_dwLogSequence = 0;

namespace {

// Names tried after a taken one before a record is given up.
constexpr DWORD kNameAttempts = 1000;

const char kFirstEscapeSet[] = " ~`!@#$^&*()-_+={[}]:;'<,>.?/|\\";
const WCHAR kBootEscapeSet[] = u" ~`!@#$%^*;'<,>";

void FormatDateTime(const SYSTEMTIME& t, char (&date)[16], char (&time)[16]) {
  StringCchPrintfA(date, sizeof date, "%04d%02d%02d", int(t.wYear), int(t.wMonth), int(t.wDay));
  StringCchPrintfA(time, sizeof time, "%02d%02d%02d", int(t.wHour), int(t.wMinute), int(t.wSecond));
}

// The temporary file of one record: "~<name>.<process>-<thread>-<n>.tmp" in the record's folder,
// created new. The final name depends only on prefix, time and number, so two writers of one
// millisecond (a scan-event record and a detection record of the same scan type) would share a
// temporary name made from it alone and one would lose its record; the process, the thread and
// a number of the process's own make it the writer's. A leftover of a killed writer under the
// same name is never reused: the number moves on. INVALID_HANDLE_VALUE when none can be made.
HANDLE CreateTemporaryRecord(LPCWSTR folder, LPCWSTR name, WCHAR (&temporary)[MAX_PATH]) {
  static std::atomic<DWORD> s_next{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const DWORD n = s_next.fetch_add(1, std::memory_order_relaxed);
    if (FAILED(StringCchPrintfW(temporary, MAX_PATH, u"%s\\~%s.%u-%u-%u.tmp", folder, name,
                                unsigned(GetCurrentProcessId()), unsigned(GetCurrentThreadId()), unsigned(n))))
      return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS))
      return h;
  }
  return INVALID_HANDLE_VALUE;
}

// Writes bytes as "<folder>\<name>": first under a temporary name of its own in the same folder
// (CreateTemporaryRecord), then renamed without replacing a waiting record; a taken name moves
// the number on by one. FALSE when the file could not be written.
BOOL WriteRecordFile(LPCWSTR folderName, char prefix, const SYSTEMTIME& time, DWORD number, const void* data,
                     DWORD size) {
  WCHAR folder[MAX_PATH];
  if (!GetProgramFolder(folder, MAX_PATH) || FAILED(StringCchCatW(folder, MAX_PATH, folderName))) return FALSE;
  EnsureFolder(folder, TRUE);
  MakeRoomForRecord(folder);
  WCHAR name[32];
  FormatRecordName(prefix, time, number, name, 32);
  WCHAR temporary[MAX_PATH];
  HANDLE h = CreateTemporaryRecord(folder, name, temporary);
  if (h == INVALID_HANDLE_VALUE) {
    DebugTrace(4, u"Can't create the record file %s, error = %d.", temporary, GetLastError());
    return FALSE;
  }
  DWORD written = 0;
  const BOOL ok = SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                  WriteFile(h, data, size, &written, nullptr) && written == size;
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(temporary);
    return FALSE;
  }
  for (DWORD i = 0; i < kNameAttempts; ++i) {
    WCHAR target[MAX_PATH];
    FormatRecordName(prefix, time, number + i, name, 32);
    if (FAILED(StringCchPrintfW(target, MAX_PATH, u"%s\\%s", folder, name))) break;
    if (MoveFileExW(temporary, target, 0)) return TRUE;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  DebugTrace(4, u"Can't name the record file %s, error = %d.", temporary, GetLastError());
  DeleteFileW(temporary);
  return FALSE;
}

// A length-prefixed query text.
BOOL WriteTextRecord(char prefix, const SYSTEMTIME& time, DWORD number, const char* text) {
  const DWORD n = DWORD(std::strlen(text));
  std::string data(4 + n, '\0');
  data[0] = char(n & 0xFF);
  data[1] = char((n >> 8) & 0xFF);
  data[2] = char((n >> 16) & 0xFF);
  data[3] = char((n >> 24) & 0xFF);
  std::memcpy(data.data() + 4, text, n);
  return WriteRecordFile(u"HLog", prefix, time, number, data.data(), DWORD(data.size()));
}

// Appends a formatted piece to the query text, cut to kQueryTextMax bytes.
void AppendQuery(std::string& text, const char* format, ...) {
  char piece[kQueryTextMax + 1];
  va_list ap;
  va_start(ap, format);
  StringCchVPrintfA(piece, sizeof piece, format, ap);
  va_end(ap);
  const size_t room = kQueryTextMax > text.size() ? kQueryTextMax - text.size() : 0;
  text.append(piece, std::min(room, std::strlen(piece)));
}

char ScanPrefix(int scanType) { return scanType == 1 ? 'p' : scanType == 2 ? 'o' : 'r'; }

// The configured user name as the records take it, whole: the query record's LOGIN holds up to
// 259 bytes of its encoded form, the quarantine record's user field 32 bytes of its ANSI form
// for real-time records and 63 for the others (the 32-character cut belongs to the detection
// entries, which carry the session user).
void ConfiguredUserName(LPWSTR out, size_t cch) { StringCchCopyW(out, cch, RTConfig.szUserName); }

// A line end or other control character in a field would end or forge a log line: each one
// is shown as "?" (Windows forms of host names hold none; this keeps any other text honest too).
void NoControlCharacters(char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) *s = '?';
}

}  // namespace

void FormatRecordName(char prefix, const SYSTEMTIME& time, DWORD number, LPWSTR name, size_t cch) {
  StringCchPrintfW(name, cch, u"%c%02d%02d%03u.LOG", prefix, int(time.wMinute), int(time.wSecond), number);
}

ServerActions ServerActionsOf(int index) {
  static const ServerActions kTable[] = {
      {5, 1, 0, 0},  {4, 1, 0, 0},  {2, 1, 0, 0},  {3, 1, 0, 0},  {1, 1, 0, 0},   {5, 0, 0, 0},
      {4, -1, 0, 0}, {2, -1, 0, 0}, {3, -1, 0, 0}, {5, -1, 0, 0}, {5, -1, 4, 1},  {5, -1, 2, 1},
      {5, -1, 3, 1}, {5, -1, 1, 1}, {5, -1, 4, -1}, {5, -1, 2, -1}, {5, -1, 3, -1},
  };
  if (index >= 0 && index < int(sizeof kTable / sizeof kTable[0])) return kTable[index];
  // 17 and above, and anything the table does not know.
  return {5, -1, 0, -1};
}

int GetFirstAction(int index) {
  switch (index) {
    case 1:
    case 6: return 4;
    case 2:
    case 7: return 2;
    case 3:
    case 8: return 3;
    case 4: return 1;
    default: return 5;
  }
}

BOOL PrepareLogItem(LPCWSTR displayName, LPCWSTR virus, LocalLogRecord* record, int actionIndex, LPCWSTR actionText,
                    int scanNumber) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::memset(record, 0, sizeof *record);
  record->dwDate = DWORD(t.wYear) * 10000 + DWORD(t.wMonth) * 100 + t.wDay;
  record->wTime = WORD(t.wHour * 100 + t.wMinute);
  if (displayName) StringCchCopyW(record->szDisplayName, kLogDisplayChars, displayName);
  if (virus) StringCchCopyNW(record->szVirus, kLogVirusChars, virus, kLogVirusChars - 1);
  record->bActionIndex = BYTE(actionIndex);
  record->bScanNumber = BYTE(scanNumber);
  record->dwReserved = 0;
  CountInfectedFile(displayName, virus, actionText, t);
  return TRUE;
}

void FormatLocalLogLine(const LocalLogRecord* r, char* line, size_t size) {
  if (!line || !size) return;
  char virus[kLogVirusChars * 2 + 1];
  WideToAnsi(r->szVirus, virus);
  const char* sep = "<;>";
  char head[128];
  StringCchPrintfA(head, sizeof head, "%d%s%d%s%s%s%d%s%d%s%d%s", int(r->dwDate), sep, int(r->wTime), sep, virus, sep,
                   int(r->bActionIndex), sep, int(r->bScanNumber), sep, int(r->dwReserved), sep);
  const size_t limit = std::min(size - 1, kLocalLogLineMax);
  const size_t headLen = std::strlen(head);
  // The display name gets the room left before the closing separator.
  const size_t room = limit > headLen + 3 ? limit - headLen - 3 : 0;
  std::unique_ptr<char[]> display(new (std::nothrow) char[room + 1]);
  if (display) WideToAnsi(r->szDisplayName, display.get(), room + 1);
  StringCchPrintfA(line, limit + 1, "%s%s%s", head, display ? display.get() : "", sep);
  NoControlCharacters(line);
}

BOOL WriteLocalLogRecord(const LocalLogRecord* record) {
  char path[MAX_PATH * 2];
  WideToAnsi(g_szLocalLogPath, path);
  FILE* f = nullptr;
  if (fopen_s(&f, path, "a") != 0 || !f) return TRUE;
  char line[kLocalLogLineMax + 2];
  FormatLocalLogLine(record, line, kLocalLogLineMax + 1);
  const size_t n = std::strlen(line);
  const bool ok = std::fwrite(line, 1, n, f) == n && std::fputc('\n', f) != EOF && std::fflush(f) == 0;
  std::fclose(f);
  if (!ok) {
    DebugTrace(4, u"Can't write down the log record to file.");
    return FALSE;
  }
  return TRUE;
}

BOOL AddOneLogRecord4HTTP(int scanType, LPCWSTR path, LPCWSTR virus, LPCWSTR extractFile, int actionIndex,
                          LPCWSTR /*actionText*/, int /*compressed*/, int quarantineFlag) {
  if (!g_bCorpMode.load()) return TRUE;
  const WCHAR* p = path ? path : u"";
  WCHAR file[kLogPathChars * 2] = {}, dir[kLogPathChars * 2] = {};
  if (scanType >= 3) {
    StringCchCopyW(file, kLogPathChars * 2, p);
    scanType -= 4;
  } else if (!SplitPath(p, dir, file, kLogPathChars * 2, kLogPathChars * 2)) {
    StringCchCopyW(file, kLogPathChars * 2, p);
    dir[0] = 0;
  }
  if (scanType < 0 || scanType > 2) scanType = 0;
  WCHAR user[kUserNameChars];
  ConfiguredUserName(user, kUserNameChars);

  // Infection source, real time only.
  char source[260] = {};
  if (scanType == 0) {
    WCHAR sessions[260] = {};
    if (GetInfectionSource(nullptr, sessions, 520) > 0) {
      DebugTrace(9, u"GetInfectionSource=%s", sessions);
      sessions[255] = 0;
      const WCHAR* chosen = nullptr;
      size_t chosenLen = 0;
      for (const WCHAR* t = sessions; *t;) {
        const WCHAR* end = t;
        while (*end && *end != u';') ++end;
        const size_t len = size_t(end - t);
        if (len > 0 && t[len - 1] != u'\\' && t[len - 1] != u'$') {
          chosen = t;
          chosenLen = len;
          break;
        }
        t = *end ? end + 1 : end;
      }
      if (chosen) {
        WCHAR token[260] = {};
        StringCchCopyNW(token, 260, chosen, chosenLen);
        WideToAnsi(token, source, 260);  // at most 259 bytes
      }
    }
  }

  const int firstAction = GetFirstAction(actionIndex);
  DebugTrace(1, u"[AddOneLogRecord4HTTP] Get first action(%d) from nAct(%d)", firstAction, actionIndex);
  const ServerActions actions = ServerActionsOf(actionIndex);

  SYSTEMTIME t;
  GetLocalTime(&t);
  char date[16], time[16];
  FormatDateTime(t, date, time);
  char guid[kCorpTextChars * 2];
  WideToAnsi(g_szClientGUID, guid);
  const DWORD number = DWORD(t.wMilliseconds) + g_dwLogSequence;

  BOOL ok;
  if (quarantineFlag) {
    QuarantineRecord q;
    std::memset(&q, 0, sizeof q);
    q.dwOne = 1;
    q.dwQuarantineFlag = DWORD(quarantineFlag);
    q.dwMagic = kQuarantineMagic;
    q.dwScanType = DWORD(scanType);
    StringCchCopyA(q.szGuid, sizeof q.szGuid, guid);
    // Real-time records carry at most 33 bytes of the user name (terminator included), the
    // others the whole field.
    WideToAnsi(user, q.szUser, scanType == 0 ? 33 : sizeof q.szUser);
    StringCchCopyA(q.szDate, sizeof q.szDate, date);
    StringCchCopyA(q.szTime, sizeof q.szTime, time);
    WideToAnsi(virus ? virus : u"", q.szVirus, sizeof q.szVirus);
    WideToAnsi(file, q.szFileName, sizeof q.szFileName);
    WideToAnsi(file, q.szFileName2, sizeof q.szFileName2);
    WideToAnsi(extractFile ? extractFile : u"", q.szExtractFile, sizeof q.szExtractFile);
    WideToAnsi(dir, q.szDirectory, sizeof q.szDirectory);
    StringCchCopyA(q.szInfectionSource, sizeof q.szInfectionSource, source);
    q.nFirstAction = actions.nFirstAction;
    q.nFirstStatus = actions.nFirstStatus;
    q.nSecondAction = actions.nSecondAction;
    q.nSecondStatus = actions.nSecondStatus;
    ok = WriteRecordFile(u"FLog", ScanPrefix(scanType), t, number, &q, sizeof q);
  } else {
    char eVirus[260], eExtract[780], eFile[780], eDir[2600], eUser[260], eSource[260];
    WCHAR wSource[260];
    AnsiToWide(source, wSource);
    EncodeQueryValue(virus ? virus : u"", eVirus, sizeof eVirus);
    EncodeQueryValue(extractFile ? extractFile : u"", eExtract, sizeof eExtract);
    EncodeQueryValue(file, eFile, sizeof eFile);
    EncodeQueryValue(dir, eDir, sizeof eDir);
    EncodeQueryValue(user, eUser, sizeof eUser);
    EncodeQueryValue(wSource, eSource, sizeof eSource);
    std::string text;
    AppendQuery(text, "cgiLog.exe?UID=%s&DATE=%s&TIME=%s&EVENT=%d&LOGIN=%s&VIRUS=%s", guid, date, time,
                scanType + 2, eUser, eVirus);
    AppendQuery(text, "&FILE=%s", eFile);
    AppendQuery(text, "&COMPRESSEDFILE=%s", eExtract);
    AppendQuery(text, "&DIRECTORY=");
    text.append(eDir, std::min(std::strlen(eDir), kQueryTextMax - std::min(kQueryTextMax, text.size())));
    AppendQuery(text, "&INFECTIONSOURCE=%s", eSource);
    AppendQuery(text, "&FIRSTACTION=%d&FIRSTSTATUS=%d&SECONDACTION=%d&SECONDSTATUS=%d", int(actions.nFirstAction),
                int(actions.nFirstStatus), int(actions.nSecondAction), int(actions.nSecondStatus));
    ok = WriteTextRecord(ScanPrefix(scanType), t, number, text.c_str());
  }
  ++g_dwLogSequence;
  return ok;
}

namespace {
// What every scan-event record starts with: its time, the client GUID and the record file's
// prefix for the event (3 'p', 4 'o', others 'r').
struct OnScanStamp {
  explicit OnScanStamp(int event) : prefix(event == 3 ? 'p' : event == 4 ? 'o' : 'r') {
    GetLocalTime(&t);
    FormatDateTime(t, date, time);
    WideToAnsi(g_szClientGUID, guid);
  }
  SYSTEMTIME t;
  char date[16], time[16];
  char guid[kCorpTextChars * 2];
  char prefix;
};
}  // namespace

void AddOnScanRecord4HTTP(int event) {
  if (!g_bCorpMode.load()) return;
  const OnScanStamp s(event);
  char text[512];
  StringCchPrintfA(text, sizeof text, "cgiOnScan.exe?UID=%s&DATE=%s&TIME=%s&EVENT=%d", s.guid, s.date, s.time, event);
  WriteTextRecord(s.prefix, s.t, s.t.wMilliseconds, text);
}

void AddOnScanResultRecord4HTTP(int event, const ScanStartInfo* info) {
  if (!info || !g_bCorpMode.load()) return;
  const OnScanStamp s(event);
  char release[16];
  WideToAnsi(g_szProgramVer, release);  // at most 15 characters
  char startDate[17] = {}, startTime[13] = {};
  std::memcpy(startDate, info->szStartDate, sizeof info->szStartDate);
  std::memcpy(startTime, info->szStartTime, sizeof info->szStartTime);
  char text[1024];
  StringCchPrintfA(text, sizeof text,
                   "cgiOnScanResult.dll?UID=%s&STARTDATE=%s&STARTTIME=%s&STOPDATE=%s&STOPTIME=%s&SUCCESS=%d&INFECT=%d&"
                   "INFECTFILES=%d&EVENT=%d&RELEASE=%s",
                   s.guid, startDate, startTime, s.date, s.time, int(info->dwSuccess),
                   int(info->dwInfected), int(info->dwInfectedFiles), event, release);
  WriteTextRecord(s.prefix, s.t, s.t.wMilliseconds, text);
}

char* ToUtf8(LPCWSTR text) {
  if (!text) return nullptr;
  const size_t len = size_t(lstrlenW(text));
  char* out = new (std::nothrow) char[3 * len + 1];
  if (!out) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned c = text[i];
    if (c < 0x80) {
      out[n++] = char(c);
    } else if (c < 0x800) {
      out[n++] = char(0xC0 | (c >> 6));
      out[n++] = char(0x80 | (c & 0x3F));
    } else {
      out[n++] = char(0xE0 | (c >> 12));
      out[n++] = char(0x80 | ((c >> 6) & 0x3F));
      out[n++] = char(0x80 | (c & 0x3F));
    }
  }
  out[n] = 0;
  return out;
}

void UrlEscape(const char* text, char* out, size_t size) {
  if (!text || !out || !size) return;
  size_t len = std::strlen(out);
  auto append = [&](const char* piece) {
    if (len + 1 >= size) return false;
    const size_t room = size - len - 1;
    const size_t n = std::min(room, std::strlen(piece));
    std::memcpy(out + len, piece, n);
    len += n;
    out[len] = 0;
    return true;
  };
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    const unsigned char b = *p;
    const bool lead = IsDBCSLeadByte(b) != FALSE;
    char piece[4];
    if (lead || b >= 0x80 || std::strchr(kFirstEscapeSet, b)) {
      std::snprintf(piece, sizeof piece, "%%%02x", b);
    } else {
      piece[0] = char(b);
      piece[1] = 0;
    }
    if (!append(piece)) return;
    if (lead) {
      ++p;
      std::snprintf(piece, sizeof piece, "%%%02x", *p);
      if (!append(piece)) return;
      if (!*p) return;  // the terminator itself was the trail byte
    }
  }
}

BOOL EncodeQueryValue(LPCWSTR text, char* out, size_t size) {
  if (!out || !size) return TRUE;
  out[0] = 0;
  if (!text || !*text) return TRUE;
  std::unique_ptr<char[]> utf8(ToUtf8(text));
  if (utf8) UrlEscape(utf8.get(), out, size);
  return TRUE;
}

void EscapeBootMessage(LPCWSTR message, LPWSTR out, size_t cchOut) {
  if (!message || !out || !cchOut) return;
  size_t len = size_t(lstrlenW(out));
  for (const WCHAR* p = message; *p; ++p) {
    WCHAR piece[8];
    bool special = false;
    for (const WCHAR* s = kBootEscapeSet; *s; ++s) special |= *s == *p;
    if (special)
      StringCchPrintfW(piece, 8, u"%%%x", unsigned(*p));
    else {
      piece[0] = *p;
      piece[1] = 0;
    }
    const size_t n = size_t(lstrlenW(piece));
    if (len + n >= cchOut) break;
    std::memcpy(out + len, piece, n * sizeof(WCHAR));
    len += n;
    out[len] = 0;
  }
}
