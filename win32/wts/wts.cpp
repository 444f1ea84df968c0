// Terminal sessions (wtsapi32.dll): the sessions of this machine from the root's override file
// "wts_sessions", or from the login records. Exported as the built-in module wtsapi32.dll.
#include <signal.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../sysinfo/sysinfo_internal.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/internal/root.h"
#include "win32/module.h"
#include "win32/text.h"
#include "win32/wts.h"

namespace w32 {
namespace {

// Builds a list of terminal sessions and answers the WTS calls from it. Sessions() makes the list
// afresh for each query, from the override file if it opens and from the utmpx login records
// otherwise, so no session data is kept between calls and a session's id can change as logins come
// and go. The enumerate calls pack the list into one malloc block, and the information query
// returns one value in a malloc block of its own. The caller hands either kind back to
// WTSFreeMemory.
struct Session {
  DWORD id = 0;
  std::u16string station;
  WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
  std::u16string user;
  std::u16string domain;
  std::u16string client;
};

// Matches without regard to case, so "active" and "Active" both give WTSActive. An unknown name
// leaves *out untouched and returns false.
bool ParseState(const std::string& s, WTS_CONNECTSTATE_CLASS* out) {
  static const struct {
    const char* name;
    WTS_CONNECTSTATE_CLASS state;
  } names[] = {{"Active", WTSActive},   {"Connected", WTSConnected}, {"ConnectQuery", WTSConnectQuery},
               {"Shadow", WTSShadow},   {"Disconnected", WTSDisconnected}, {"Idle", WTSIdle},
               {"Listen", WTSListen},   {"Reset", WTSReset},         {"Down", WTSDown},
               {"Init", WTSInit}};
  for (const auto& n : names)
    if (_stricmp(n.name, s.c_str()) == 0) {
      *out = n.state;
      return true;
    }
  return false;
}

// The result says whether the file could be opened, not whether it held sessions. An empty file
// therefore yields an empty list and still keeps the login records out.
bool FromOverride(std::vector<Session>* out) {
  std::ifstream f(RootDir() + "/wts_sessions");
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;  // "RDP-Tcp#0" is a name
    std::istringstream in(line);
    std::string id, station, state, user, domain;
    // Fields are split at white space, so none can contain a blank. The first three are required,
    // while user and domain stay empty when absent: "2 RDP-Tcp#0 active alice" gives id 2, an
    // active state and user alice.
    if (!(in >> id >> station >> state)) continue;
    in >> user >> domain;
    Session s;
    char* end = nullptr;
    s.id = DWORD(std::strtoul(id.c_str(), &end, 10));
    // The whole id must be decimal: "abc" stops strtoul at its first character and "2x" leaves a
    // rest, so both lines are dropped.
    if (end == id.c_str() || *end || !ParseState(state, &s.state)) continue;  // a bad line is skipped
    s.station = Utf8ToUtf16(std::string_view(station));
    s.user = Utf8ToUtf16(std::string_view(user));
    // A session without a user has no domain, and a user without a domain is taken as local to
    // this computer.
    s.domain = user.empty() ? std::u16string() : domain.empty() ? ComputerName() : Utf8ToUtf16(std::string_view(domain));
    out->push_back(std::move(s));
  }
  return true;
}

std::mutex g_utmp_mutex;  // the utmpx functions keep static state

// Element 0 is the console and exists even when nobody is logged in, so this list is never empty.
std::vector<Session> FromLoginRecords() {
  std::vector<Session> out;
  Session console;
  console.id = 0;
  console.station = u"Console";
  console.state = WTSConnected;  // at the log-on screen until somebody logs in
  out.push_back(console);
  // Held until the return, because setutxent, getutxent and endutxent share one read position and
  // one record buffer.
  std::lock_guard<std::mutex> lock(g_utmp_mutex);
  setutxent();
  int remote = 0;
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS || !u->ut_user[0]) continue;
    // Signal 0 only tests for existence. Failing with EPERM still means that the process is there,
    // so only ESRCH drops the record.
    if (u->ut_pid > 0 && kill(u->ut_pid, 0) != 0 && errno == ESRCH) continue;  // a stale record
    // These fields have a fixed size and need not end in a null when full, hence the strnlen
    // bound. The copies must be made before the next getutxent, which may overwrite the record.
    std::u16string user = Utf8ToUtf16(std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)));
    std::u16string host = Utf8ToUtf16(std::string(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host)));
    std::u16string line = Utf8ToUtf16(std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line)));
    // The first live login takes over the console entry, whether or not it has a host. Later ones
    // get entries of their own.
    if (out[0].state != WTSActive) {
      out[0].state = WTSActive;
      out[0].user = user;
      out[0].domain = ComputerName();
      out[0].client = host;
      continue;
    }
    Session s;
    // The console is already in the list, so the ids run on from 1 without gaps.
    s.id = DWORD(out.size());
    // The counter moves only for logins with a host. After the console login, a remote, a local on
    // tty2 and another remote become RDP-Tcp#0, tty2 and RDP-Tcp#1, with ids 1, 2 and 3.
    s.station = host.empty() ? line : u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(remote++));
    s.state = WTSActive;
    s.user = user;
    s.domain = ComputerName();
    s.client = host;
    out.push_back(std::move(s));
  }
  endutxent();
  return out;
}

std::vector<Session> Sessions() {
  std::vector<Session> out;
  if (FromOverride(&out)) return out;
  return FromLoginRecords();
}

// The first active session in list order wins, and 0 is the answer when none is active.
DWORD CurrentSessionId(const std::vector<Session>& sessions) {
  for (const auto& s : sessions)
    if (s.state == WTSActive) return s.id;
  return 0;
}

// A block with the records first and the strings after them, freed with free().
template <class Info, class Char>
Info* BuildArray(const std::vector<Session>& sessions, std::basic_string<Char> (*convert)(const std::u16string&)) {
  std::vector<std::basic_string<Char>> names;
  size_t chars = 0;
  for (const auto& s : sessions) {
    names.push_back(convert(s.station));
    chars += names.back().size() + 1;
  }
  size_t head = sessions.size() * sizeof(Info);
  // Each name counts its terminator: "Console" and "RDP-Tcp#0" need 8 + 10 = 18 characters, or 36
  // bytes as UTF-16. The extra byte keeps the size above zero for an empty list, where malloc(0)
  // could return null and look like a lack of memory.
  auto* block = static_cast<unsigned char*>(std::malloc(head + chars * sizeof(Char) + 1));
  if (!block) return nullptr;
  auto* info = reinterpret_cast<Info*>(block);
  auto* text = reinterpret_cast<Char*>(block + head);
  for (size_t i = 0; i < sessions.size(); ++i) {
    info[i].SessionId = sessions[i].id;
    info[i].State = sessions[i].state;
    // Points into the same block, so the names live exactly as long as the records and must not be
    // freed singly.
    info[i].pWinStationName = text;
    std::memcpy(text, names[i].c_str(), (names[i].size() + 1) * sizeof(Char));
    text += names[i].size() + 1;
  }
  return info;
}

std::u16string Same(const std::u16string& s) { return s; }
std::string Ansi(const std::u16string& s) { return Utf16ToMultiByte(s, CP_ACP); }

// Shared by the W and A calls, which differ only in record type and in the converter for station
// names. The outputs are written only on success.
template <class Info, class Char>
BOOL Enumerate(HANDLE server, DWORD reserved, DWORD version, Info** out, DWORD* count,
               std::basic_string<Char> (*convert)(const std::u16string&)) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (reserved != 0 || version != 1 || !out || !count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Session> sessions = Sessions();
  Info* info = BuildArray<Info, Char>(sessions, convert);
  if (!info) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *out = info;
  *count = DWORD(sessions.size());
  return TRUE;
}

}  // namespace
}  // namespace w32

using namespace w32;

BOOL WINAPI WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* out,
                                  DWORD* count) {
  return Enumerate<WTS_SESSION_INFOW, char16_t>(server, reserved, version, out, count, Same);
}

BOOL WINAPI WTSEnumerateSessionsA(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOA* out,
                                  DWORD* count) {
  return Enumerate<WTS_SESSION_INFOA, char>(server, reserved, version, out, count, Ansi);
}

BOOL WINAPI WTSQuerySessionInformationW(HANDLE server, DWORD id, WTS_INFO_CLASS cls, LPWSTR* buffer,
                                        DWORD* bytes) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The cast to int catches negative values even if the enum's underlying type is unsigned.
  if (!buffer || !bytes || int(cls) < 0 || cls > WTSClientProtocolType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Session> sessions = Sessions();
  if (id == WTS_CURRENT_SESSION) id = CurrentSessionId(sessions);
  const Session* s = nullptr;
  // The loop runs to the end, so if the override file repeats an id, its last entry is used.
  for (const auto& x : sessions)
    if (x.id == id) s = &x;
  if (!s) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  auto number = [&](DWORD v) -> BOOL {
    auto* p = static_cast<DWORD*>(std::malloc(sizeof(DWORD)));
    if (!p) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    *p = v;
    *buffer = reinterpret_cast<LPWSTR>(p);
    *bytes = sizeof(DWORD);
    return TRUE;
  };
  // The byte count includes the terminator: "Console" reports 16.
  auto text = [&](const std::u16string& v) -> BOOL {
    auto* p = static_cast<WCHAR*>(std::malloc((v.size() + 1) * sizeof(WCHAR)));
    if (!p) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(p, v.c_str(), (v.size() + 1) * sizeof(WCHAR));
    *buffer = p;
    *bytes = DWORD((v.size() + 1) * sizeof(WCHAR));
    return TRUE;
  };
  switch (cls) {
    case WTSSessionId: return number(s->id);
    case WTSConnectState: return number(DWORD(s->state));
    case WTSUserName: return text(s->user);
    case WTSDomainName: return text(s->domain);
    case WTSWinStationName: return text(s->station);
    case WTSClientName: return text(s->client);
    case WTSInitialProgram:
    case WTSApplicationName:
    case WTSWorkingDirectory:
    case WTSOEMId: return text(u"");
    // Reached by classes that pass the range check but have no data here, such as
    // WTSClientProtocolType.
    default: SetLastError(ERROR_NOT_SUPPORTED); return FALSE;
  }
}

void WINAPI WTSFreeMemory(PVOID p) { std::free(p); }

// The pid is only checked for existence; each existing process is reported in the current session.
BOOL WINAPI ProcessIdToSessionId(DWORD pid, DWORD* session) {
  if (!session || (kill(pid_t(pid), 0) != 0 && errno == ESRCH)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *session = CurrentSessionId(Sessions());
  return TRUE;
}

// The search can fail only with an override file that names no Console station, since the login
// records always supply one.
DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
  for (const auto& s : Sessions())
    if (_wcsicmp(s.station.c_str(), u"Console") == 0) return s.id;
  return 0xFFFFFFFFu;
}

namespace {
// The constant exists for its initializer, which registers the exports during static
// initialization.
[[maybe_unused]] const bool g_registered = [] {
  w32::RegisterBuiltinModule(u"wtsapi32.dll",
                             {{"WTSEnumerateSessionsW", reinterpret_cast<void*>(&WTSEnumerateSessionsW)},
                              {"WTSEnumerateSessionsA", reinterpret_cast<void*>(&WTSEnumerateSessionsA)},
                              {"WTSQuerySessionInformationW", reinterpret_cast<void*>(&WTSQuerySessionInformationW)},
                              {"WTSFreeMemory", reinterpret_cast<void*>(&WTSFreeMemory)}});
  return true;
}();
}  // namespace
