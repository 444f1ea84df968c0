// Netapi32.dll: the shares this machine serves (the LanmanServer share list of the registry,
// plus the administrative shares of its fixed drives, IPC$ and ADMIN$) and the server sessions
// of the root's session table. Exported as the built-in module Netapi32.dll.
#define ORVIK_NET_NO_WINDOWS_NAMES  // the layer's own code calls the host by its names
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../sysinfo/sysinfo_internal.h"
#include "win32/drive.h"
#include "win32/errors.h"
#include "win32/internal/root.h"
#include "win32/module.h"
#include "win32/net.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace w32 {
namespace {

// Answers share and session queries for the local machine only; any other server name ends in
// ERROR_BAD_NETPATH. Each query checks its arguments, then rebuilds its whole list, from the
// registry and drives for shares or from a text file for sessions, so nothing is cached between
// calls. The enumerations filter where asked, size each entry, let Page choose how many fit, and
// copy those into a single Block. The caller then owns that memory and returns it through
// NetApiBufferFree. A static initializer at the end registers the exported functions under the
// module name.
constexpr const WCHAR* kSharesKey = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

// The defaults stand for whatever a registry entry leaves out: with no Type it is a disk share,
// with no MaxUses it has no limit on users.
struct Share {
  std::u16string name;
  DWORD type = STYPE_DISKTREE;
  std::u16string remark;
  DWORD permissions = 0;
  DWORD max_uses = SHI_USES_UNLIMITED;
  std::u16string path;
};

// Leading slashes of either kind are dropped first, so "\\HOST", "//HOST" and "HOST" compare
// alike, and a name of slashes only counts as local. The rest is compared without regard to case.
bool IsLocalServer(LMSTR server) {
  if (!server || !*server) return true;
  std::u16string s = server;
  while (!s.empty() && (s[0] == u'\\' || s[0] == u'/')) s.erase(0, 1);
  if (s.empty() || s == u"." || _wcsicmp(s.c_str(), u"localhost") == 0 || s == u"127.0.0.1") return true;
  if (_wcsicmp(s.c_str(), ComputerName().c_str()) == 0) return true;
  // The last byte is kept out of the call and stays zero, so the name is terminated even if the
  // host's name fills the buffer.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::u16string full = Utf8ToUtf16(host);
    // Without a dot, find gives npos and substr keeps the whole name; "box.example" gives "box".
    std::u16string shortname = full.substr(0, full.find(u'.'));
    if (_wcsicmp(s.c_str(), full.c_str()) == 0 || _wcsicmp(s.c_str(), shortname.c_str()) == 0) return true;
  }
  return false;
}

// Reads leading decimal digits and ignores what follows them: "12x" gives 12, and text without
// digits gives 0.
DWORD Number(const std::u16string& s) {
  std::string a = Utf16ToUtf8(std::u16string_view(s));
  return DWORD(std::strtoul(a.c_str(), nullptr, 10));
}

// "Path=C:\Shared\0Remark=...\0Type=0\0\0": the strings Windows keeps per share.
Share ParseShare(const std::u16string& name, const std::u16string& multi) {
  Share sh;
  sh.name = name;
  size_t pos = 0;
  while (pos < multi.size()) {
    size_t end = multi.find(u'\0', pos);
    // The last string may lack its terminator, as a REG_SZ value can; it then runs to the end of
    // the data.
    if (end == std::u16string::npos) end = multi.size();
    std::u16string item = multi.substr(pos, end - pos);
    // Steps over the terminator: "Path=C:\Shared" fills positions 0 to 13, the null is at 14, and
    // the next item starts at 15.
    pos = end + 1;
    size_t eq = item.find(u'=');
    // This also passes over the empty strings that the closing nulls of a REG_MULTI_SZ produce.
    if (eq == std::u16string::npos) continue;
    // Only the first '=' separates, so a remark may itself contain one.
    std::u16string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (_wcsicmp(key.c_str(), u"Path") == 0) sh.path = value;
    else if (_wcsicmp(key.c_str(), u"Remark") == 0) sh.remark = value;
    else if (_wcsicmp(key.c_str(), u"Type") == 0) sh.type = Number(value);
    else if (_wcsicmp(key.c_str(), u"Permissions") == 0) sh.permissions = Number(value);
    else if (_wcsicmp(key.c_str(), u"MaxUses") == 0) sh.max_uses = Number(value);
  }
  return sh;
}

// The shares of the registry in its order, then the administrative ones.
std::vector<Share> AllShares() {
  std::vector<Share> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharesKey, 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[MAX_REG_VALUE_NAME + 1];
      // name_len is both input and output of the call, so it has to be set back to the full
      // capacity on every pass.
      DWORD name_len = MAX_REG_VALUE_NAME + 1, type = 0, bytes = 0;
      // No data buffer is passed: this call fetches only the name, the type and the size in bytes,
      // and the data is read below by name.
      LSTATUS r = RegEnumValueW(k, i, name, &name_len, nullptr, &type, nullptr, &bytes);
      if (r == ERROR_NO_MORE_ITEMS) break;
      // Any other error ends the listing but keeps the shares found so far, and the key is still
      // closed.
      if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) break;
      if (type != REG_MULTI_SZ && type != REG_SZ) continue;
      // One character more than reported keeps the buffer from being empty when the value has no
      // data.
      std::u16string data(bytes / sizeof(WCHAR) + 1, u'\0');
      DWORD got = DWORD(data.size() * sizeof(WCHAR));
      // A value that can't be read now, for instance because it grew past the buffer since it was
      // enumerated, is left out and the loop goes on.
      if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &got) != ERROR_SUCCESS)
        continue;
      // Cuts the buffer to what was really read, so ParseShare doesn't see the spare character.
      data.resize(got / sizeof(WCHAR));
      out.push_back(ParseShare(std::u16string(name, name_len), data));
    }
    RegCloseKey(k);
  }
  // Has to run after the registry has been read, since it compares with the entries already in the
  // list. STYPE_SPECIAL is added here, so callers pass only the base type.
  auto add_special = [&](std::u16string name, DWORD type, std::u16string remark, std::u16string path) {
    for (const auto& s : out)
      if (_wcsicmp(s.name.c_str(), name.c_str()) == 0) return;  // the registry's own entry wins
    Share sh;
    sh.name = std::move(name);
    sh.type = type | STYPE_SPECIAL;
    sh.remark = std::move(remark);
    sh.path = std::move(path);
    out.push_back(std::move(sh));
  };
  add_special(u"IPC$", STYPE_IPC, u"Remote IPC", u"");
  add_special(u"ADMIN$", STYPE_DISKTREE, u"Remote Admin", u"C:\\WINDOWS");
  DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A:, bit 1 for B: and so on; a mask of 4 has only bit 2 set, which gives the
    // root "C:\" and the share "C$".
    if (!(drives & (1u << i))) continue;
    std::u16string root = {char16_t(u'A' + i), u':', u'\\'};
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    add_special(std::u16string{char16_t(u'A' + i), u'$'}, STYPE_DISKTREE, u"Default share", root);
  }
  return out;
}

// Records first, strings after them: one block for NetApiBufferFree.
class Block {
 public:
  // head_ is declared before size_ and so is initialized first, which the size computation relies
  // on. The memory is zeroed, and at least one byte is requested because calloc may return null
  // for a size of zero, which ok() would take for a failure.
  Block(size_t records, size_t record_size, size_t chars)
      : head_(records * record_size), size_(head_ + chars * sizeof(WCHAR)) {
    data_ = static_cast<unsigned char*>(std::calloc(1, size_ ? size_ : 1));
    text_ = reinterpret_cast<WCHAR*>(data_ + head_);
  }
  bool ok() const { return data_ != nullptr; }
  template <class T>
  T* records() {
    return reinterpret_cast<T*>(data_);
  }
  // Copies the string with its terminator and moves the write position past it. The chars given to
  // the constructor must cover size() + 1 for every string put here; the counting functions below
  // have to match the Put calls exactly.
  LMSTR Put(const std::u16string& s) {
    LMSTR p = text_;
    std::memcpy(text_, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    text_ += s.size() + 1;
    return p;
  }
  // Hands the memory to the caller and clears data_, so the destructor frees nothing. On a return
  // without release() the destructor frees the block.
  LPBYTE release() {
    LPBYTE p = data_;
    data_ = nullptr;
    return p;
  }
  ~Block() { std::free(data_); }

 private:
  size_t head_, size_;
  unsigned char* data_ = nullptr;
  WCHAR* text_ = nullptr;
};

// Callers have already limited level to 0, 1 or 2; everything above 1 is treated as 2.
size_t ShareRecordSize(DWORD level) {
  return level == 0 ? sizeof(SHARE_INFO_0) : level == 1 ? sizeof(SHARE_INFO_1) : sizeof(SHARE_INFO_2);
}

// Counts the strings that BuildShares writes at this level, each with its terminator. At level 1,
// name "IPC$" and remark "Remote IPC" need 5 + 11 = 16 characters. A string added to one of the
// two functions must be added to the other.
size_t ShareChars(const Share& s, DWORD level) {
  size_t n = s.name.size() + 1;
  if (level >= 1) n += s.remark.size() + 1;
  if (level >= 2) n += s.path.size() + 1;
  return n;
}

// Measures all strings first, then fills the records in one pass. The strings are copied, so the
// result doesn't depend on the Share objects afterwards. *out is written only on success.
NET_API_STATUS BuildShares(const std::vector<const Share*>& shares, DWORD level, LPBYTE* out) {
  size_t chars = 0;
  for (const Share* s : shares) chars += ShareChars(*s, level);
  Block b(shares.size(), ShareRecordSize(level), chars);
  if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
  for (size_t i = 0; i < shares.size(); ++i) {
    const Share& s = *shares[i];
    if (level == 0) {
      b.records<SHARE_INFO_0>()[i].shi0_netname = b.Put(s.name);
    } else if (level == 1) {
      auto& r = b.records<SHARE_INFO_1>()[i];
      r.shi1_netname = b.Put(s.name);
      r.shi1_type = s.type;
      r.shi1_remark = b.Put(s.remark);
    } else {
      auto& r = b.records<SHARE_INFO_2>()[i];
      r.shi2_netname = b.Put(s.name);
      r.shi2_type = s.type;
      r.shi2_remark = b.Put(s.remark);
      r.shi2_permissions = s.permissions;
      r.shi2_max_uses = s.max_uses;
      r.shi2_current_uses = 0;
      r.shi2_path = b.Put(s.path);
      r.shi2_passwd = nullptr;
    }
  }
  *out = b.release();
  return NERR_Success;
}

// --- sessions -------------------------------------------------------------------------------

struct NetSession {
  std::u16string client;
  std::u16string user;
  DWORD time = 0;
  DWORD idle = 0;
};

// Reads the file anew on each call. A line holds client, user, time and idle, separated by tabs;
// blank lines and lines starting with '#' are skipped. A file that can't be opened gives an empty
// table, not an error.
std::vector<NetSession> SessionTable() {
  std::vector<NetSession> out;
  std::ifstream f(RootDir() + "/net_sessions");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
      size_t tab = line.find('\t', pos);
      // The text after the last tab is a field too, so a line ending in a tab yields an empty last
      // field.
      fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    // Client and user columns must both be present, but only the client must be non-empty. Missing
    // time or idle columns leave the zero defaults.
    if (fields.size() < 2 || fields[0].empty()) continue;
    NetSession s;
    s.client = Utf8ToUtf16(std::string_view(fields[0]));
    s.user = Utf8ToUtf16(std::string_view(fields[1]));
    if (fields.size() > 2) s.time = DWORD(std::strtoul(fields[2].c_str(), nullptr, 10));
    if (fields.size() > 3) s.idle = DWORD(std::strtoul(fields[3].c_str(), nullptr, 10));
    out.push_back(std::move(s));
  }
  return out;
}

size_t SessionRecordSize(DWORD level) {
  return level == 0 ? sizeof(SESSION_INFO_0) : level == 1 ? sizeof(SESSION_INFO_1) : sizeof(SESSION_INFO_10);
}

// Serves both for paging and for sizing the block, so it must agree with the strings
// NetSessionEnum puts at each level. Client "PC1" and user "bob" at level 1 take 8 characters, 16
// bytes, plus the record.
size_t SessionBytes(const NetSession& s, DWORD level) {
  size_t chars = s.client.size() + 1 + (level == 0 ? 0 : s.user.size() + 1);
  return SessionRecordSize(level) + chars * sizeof(WCHAR);
}

// A null pointer gives an empty string, which the session filter reads as "no client wanted".
std::u16string StripUnc(const WCHAR* s) {
  std::u16string v = s ? s : u"";
  while (!v.empty() && v[0] == u'\\') v.erase(0, 1);
  return v;
}

// Pages through items of the given sizes: from *resume, as many as fit in prefmaxlen (at
// least one). Returns the count and whether more remain.
size_t Page(const std::vector<size_t>& sizes, size_t start, DWORD prefmaxlen, bool* more) {
  size_t n = 0, bytes = 0;
  if (prefmaxlen == MAX_PREFERRED_LENGTH) {
    n = sizes.size() - start;
  } else {
    while (start + n < sizes.size() && (n == 0 || bytes + sizes[start + n] <= prefmaxlen)) bytes += sizes[start + n++];
  }
  *more = start + n < sizes.size();
  return n;
}

}  // namespace
}  // namespace w32

using namespace w32;

NET_API_STATUS WINAPI NetShareGetInfo(LMSTR server, LMSTR netname, DWORD level, LPBYTE* bufptr) {
  if (!bufptr || !netname) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 0 && level != 1 && level != 2) return ERROR_INVALID_LEVEL;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  std::vector<Share> shares = AllShares();
  // The entry handed on points into the local list, which is enough because BuildShares copies its
  // strings before this function returns.
  for (const Share& s : shares)
    if (_wcsicmp(s.name.c_str(), netname) == 0) return BuildShares({&s}, level, bufptr);
  return NERR_NetNameNotFound;
}

NET_API_STATUS WINAPI NetShareEnum(LMSTR server, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, LPDWORD read,
                                   LPDWORD total, LPDWORD resume) {
  if (!bufptr || !read || !total) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *read = 0;
  *total = 0;
  if (level != 0 && level != 1 && level != 2) return ERROR_INVALID_LEVEL;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  std::vector<Share> shares = AllShares();
  size_t start = resume ? *resume : 0;
  // The list may be shorter than at the previous call, and *resume comes from the caller. A
  // position past the end becomes an empty last page.
  if (start > shares.size()) start = shares.size();
  std::vector<size_t> sizes;
  for (const Share& s : shares) sizes.push_back(ShareRecordSize(level) + ShareChars(s, level) * sizeof(WCHAR));
  bool more = false;
  size_t n = Page(sizes, start, prefmaxlen, &more);
  std::vector<const Share*> page;
  for (size_t i = 0; i < n; ++i) page.push_back(&shares[start + i]);
  *total = DWORD(shares.size() - start);
  // With nothing left, *bufptr stays null and the call still succeeds.
  if (n) {
    NET_API_STATUS r = BuildShares(page, level, bufptr);
    if (r != NERR_Success) return r;
  }
  *read = DWORD(n);
  // With 5 shares, a start of 2 and 2 that fit, *total is 3 (counted from the start position),
  // *read is 2 and *resume becomes 4. The next call returns the last one and sets *resume back to
  // 0.
  if (resume) *resume = more ? DWORD(start + n) : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// Pages like NetShareEnum, but the position in *resume counts within the filtered list, so the
// filters must stay the same from one call to the next.
NET_API_STATUS WINAPI NetSessionEnum(LMSTR server, LMSTR client, LMSTR username, DWORD level, LPBYTE* bufptr,
                                     DWORD prefmaxlen, LPDWORD read, LPDWORD total, LPDWORD resume) {
  if (!bufptr || !read || !total) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *read = 0;
  *total = 0;
  if (level != 0 && level != 1 && level != 10) return ERROR_INVALID_LEVEL;
  if (!IsLocalServer(server)) return ERROR_BAD_NETPATH;
  std::vector<NetSession> all = SessionTable(), sessions;
  std::u16string want_client = StripUnc(client);
  bool any_client = false;
  for (const auto& s : all) {
    // Backslashes are removed on both sides, so "\\PC1" finds a table entry "PC1" and the reverse.
    // The result still carries the name as the table has it.
    if (!want_client.empty() && _wcsicmp(StripUnc(s.client.c_str()).c_str(), want_client.c_str()) != 0) continue;
    // Set before the user filter, so that an unknown client can be told from a known client
    // without that user.
    any_client = true;
    if (username && *username && _wcsicmp(s.user.c_str(), username) != 0) continue;
    sessions.push_back(s);
  }
  if (!want_client.empty() && !any_client) return NERR_ClientNameNotFound;
  // An empty table is not an unknown user: the call then succeeds with no entries. A wanted
  // client, by contrast, is reported as not found even then.
  if (username && *username && sessions.empty() && !all.empty()) return NERR_UserNotFound;
  size_t start = resume ? *resume : 0;
  if (start > sessions.size()) start = sessions.size();
  std::vector<size_t> sizes;
  for (const auto& s : sessions) sizes.push_back(SessionBytes(s, level));
  bool more = false;
  size_t n = Page(sizes, start, prefmaxlen, &more);
  *total = DWORD(sessions.size() - start);
  if (n) {
    size_t chars = 0;
    for (size_t i = 0; i < n; ++i)
      chars += (SessionBytes(sessions[start + i], level) - SessionRecordSize(level)) / sizeof(WCHAR);
    Block b(n, SessionRecordSize(level), chars);
    if (!b.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    for (size_t i = 0; i < n; ++i) {
      const NetSession& s = sessions[start + i];
      if (level == 0) {
        b.records<SESSION_INFO_0>()[i].sesi0_cname = b.Put(s.client);
      } else if (level == 1) {
        auto& r = b.records<SESSION_INFO_1>()[i];
        r.sesi1_cname = b.Put(s.client);
        r.sesi1_username = b.Put(s.user);
        r.sesi1_num_opens = 0;
        r.sesi1_time = s.time;
        r.sesi1_idle_time = s.idle;
        r.sesi1_user_flags = 0;
      } else {
        auto& r = b.records<SESSION_INFO_10>()[i];
        r.sesi10_cname = b.Put(s.client);
        r.sesi10_username = b.Put(s.user);
        r.sesi10_time = s.time;
        r.sesi10_idle_time = s.idle;
      }
    }
    *bufptr = b.release();
  }
  *read = DWORD(n);
  if (resume) *resume = more ? DWORD(start + n) : 0;
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// A request for zero bytes still yields a pointer that can be freed. The memory comes from calloc,
// as in Block, so one free function serves both.
NET_API_STATUS WINAPI NetApiBufferAllocate(DWORD bytes, LPVOID* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = std::calloc(1, bytes ? bytes : 1);
  return *buffer ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

// Takes the start of a block, never a string inside it, since records and strings are one
// allocation. Null is accepted, as free ignores it.
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

namespace {
// Nothing reads the value; its initializer runs during static initialization and does the
// registering.
[[maybe_unused]] const bool g_registered = [] {
  w32::RegisterBuiltinModule(u"Netapi32.dll",
                             {{"NetShareGetInfo", reinterpret_cast<void*>(&NetShareGetInfo)},
                              {"NetShareEnum", reinterpret_cast<void*>(&NetShareEnum)},
                              {"NetSessionEnum", reinterpret_cast<void*>(&NetSessionEnum)},
                              {"NetApiBufferAllocate", reinterpret_cast<void*>(&NetApiBufferAllocate)},
                              {"NetApiBufferFree", reinterpret_cast<void*>(&NetApiBufferFree)}});
  return true;
}();
}  // namespace
