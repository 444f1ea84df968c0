// Infection source: the recently active network sessions on this computer's shares.
#include "detect/infection_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/helpers.h"

namespace {

using NetSessionEnumFn = NET_API_STATUS(WINAPI*)(LMSTR, LMSTR, LMSTR, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD,
                                                 LPDWORD);
using NetApiBufferFreeFn = NET_API_STATUS(WINAPI*)(LPVOID);

struct NetSessionApi {
  NetSessionEnumFn enumerate = nullptr;
  NetApiBufferFreeFn release = nullptr;
};

// The library stays loaded for the life of the process once found.
bool LoadNetSessionApi(NetSessionApi* api) {
  static std::mutex lock;
  static HMODULE lib = nullptr;
  // Guards lib against concurrent first calls. A failed load leaves lib null, so the next call
  // tries again.
  std::lock_guard guard(lock);
  if (!lib) lib = LoadLibraryW(u"Netapi32.dll");
  if (!lib) return false;
  api->enumerate = GetProcAs<NetSessionEnumFn>(lib, "NetSessionEnum");
  api->release = GetProcAs<NetApiBufferFreeFn>(lib, "NetApiBufferFree");
  // Both entry points are required, since each buffer the enumeration returns must be freed with
  // the matching release call.
  return api->enumerate && api->release;
}

// Copies at most cch - 1 characters and terminates; null text gives an empty field.
void CopyCut(WCHAR* field, size_t cch, LPCWSTR text) {
  field[0] = 0;
  if (text) StringCchCopyNW(field, cch, text, cch - 1);
}

}  // namespace

DWORD GetInfectionSource(LPWSTR userFilter, LPWSTR out, DWORD cbOut) {
  if (!cbOut || !out) return 0;
  NetSessionApi api;
  if (!LoadNetSessionApi(&api)) return 0;
  std::vector<SessionEntry> entries;
  DWORD resume = 0;
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    const NET_API_STATUS r =
        api.enumerate(nullptr, nullptr, userFilter, 10, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    // ERROR_MORE_DATA still delivers a usable batch. Any other error ends the enumeration but
    // keeps the entries gathered so far.
    if (r != 0 && r != ERROR_MORE_DATA) {
      if (buffer) api.release(buffer);
      break;
    }
    const auto* info = reinterpret_cast<const SESSION_INFO_10*>(buffer);
    for (DWORD i = 0; info && i < read && entries.size() < kMaxSessionEntries; ++i) {
      const std::u16string client = info[i].sesi10_cname ? info[i].sesi10_cname : u"";
      // The substring search also catches a loopback name with leading backslashes.
      if (client.find(u"127.0.0.1") != std::u16string::npos) continue;
      SessionEntry e = {};
      CopyCut(e.szClientName, 128, info[i].sesi10_cname);
      CopyCut(e.szUserName, 64, info[i].sesi10_username);
      e.dwActiveTime = info[i].sesi10_time;
      e.dwIdleTime = info[i].sesi10_idle_time;
      entries.push_back(e);
    }
    // Least idle first; sessions with equal idle time keep the order they were enumerated in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SessionEntry& a, const SessionEntry& b) { return a.dwIdleTime < b.dwIdleTime; });
    if (buffer) api.release(buffer);
    // An empty batch ends the loop even if more data is reported, so it cannot spin forever.
    if (r != ERROR_MORE_DATA || read == 0) break;
  }
  std::u16string result;
  for (const SessionEntry& e : entries) {
    if (e.dwIdleTime > 3) continue;
    std::u16string token;
    // A session without a user name yields "client\", which AddOneLogRecord4HTTP passes over when
    // choosing its source.
    if (e.szClientName[0]) {
      token = e.szClientName;
      token += u'\\';
      token += e.szUserName;
    }
    if (token.empty()) continue;
    if (result.size() * 2 >= size_t(cbOut) - 1) break;
    if (!result.empty()) result += u';';
    // Sizes are compared in bytes and a token is never split. With cbOut 520, 259 characters (518
    // bytes) still fit beside the terminator, while 260 (520 bytes) end the list.
    if ((result.size() + token.size()) * 2 >= size_t(cbOut) - 1) break;
    result += token;
  }
  // The output holds cbOut bytes; the text always fits with its terminator.
  const size_t cch = cbOut / sizeof(WCHAR);
  // A one-byte buffer cannot hold even the terminator.
  if (cch == 0) return 0;
  const size_t n = std::min(result.size(), cch - 1);
  std::memcpy(out, result.data(), n * sizeof(WCHAR));
  out[n] = 0;
  return DWORD(n * 2);
}
