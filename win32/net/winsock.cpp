// Windows Sockets name resolution over the host's resolver: WSAStartup/WSACleanup,
// gethostname, gethostbyname (with Windows' answer for the local host: the addresses of the
// machine's interfaces), inet_addr and inet_ntoa with per-thread results.
#define ORVIK_NET_NO_WINDOWS_NAMES  // the host functions are called by their own names here
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/net.h"
#include "win32/text.h"

namespace {

// Gives Windows-style name lookup on top of the host's resolver and interface list. A process-wide
// count of successful WSAStartup calls gates the two host-name functions, while the address
// conversions work without it. Lookup results are copied into storage that belongs to the calling
// thread, so the returned pointers need no freeing but last only until that thread's next
// successful lookup. Apart from WSAStartup, which returns its error code directly, failures that
// carry a code leave it in the thread's last-error value.
std::atomic<int> g_started{0};

// entry points into the other members, and addr_ptrs points into addrs, so the parts have to be
// replaced together, as Fill does.
struct HostStorage {
  std::string name;
  std::vector<in_addr> addrs;
  std::vector<char*> addr_ptrs;
  char* no_aliases[1] = {nullptr};
  OrvikHostent entry = {};
};
thread_local HostStorage t_host;
thread_local char t_ntoa[16];

bool Started() {
  if (g_started.load() > 0) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

void AddUnique(std::vector<in_addr>* v, in_addr a) {
  for (const in_addr& x : *v)
    if (x.s_addr == a.s_addr) return;
  v->push_back(a);
}

// Windows answers its own name with the addresses of its interfaces.
std::vector<in_addr> LocalAddresses() {
  std::vector<in_addr> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that test must come first.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      AddUnique((i->ifa_flags & IFF_LOOPBACK) ? &loopback : &out, a);
    }
    freeifaddrs(list);
  }
  if (out.empty()) out = loopback;
  if (out.empty()) {
    in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    out.push_back(lo);
  }
  return out;
}

std::string HostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Matches the empty name, the full host name and its part before the first dot, without regard to
// case.
bool IsLocalName(const std::string& name) {
  std::string host = HostName();
  std::string shortname = host.substr(0, host.find('.'));
  return name.empty() || _stricmp(name.c_str(), host.c_str()) == 0 || _stricmp(name.c_str(), shortname.c_str()) == 0;
}

OrvikHostent* Fill(const std::string& name, std::vector<in_addr> addrs) {
  HostStorage& h = t_host;
  h.name = name;
  h.addrs = std::move(addrs);
  h.addr_ptrs.clear();
  // The addresses must be in their final place in h.addrs before their pointers are taken;
  // changing that vector later would leave the pointers dangling.
  for (in_addr& a : h.addrs) h.addr_ptrs.push_back(reinterpret_cast<char*>(&a));
  // The list has no count; callers stop at this null.
  h.addr_ptrs.push_back(nullptr);
  h.entry.h_name = h.name.data();
  h.entry.h_aliases = h.no_aliases;
  h.entry.h_addrtype = AF_INET;
  h.entry.h_length = sizeof(in_addr);
  h.entry.h_addr_list = h.addr_ptrs.data();
  return &h.entry;
}

}  // namespace

int WINAPI WSAStartup(WORD version, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  BYTE major = LOBYTE(version), minor = HIBYTE(version);
  if (major < 1) return WSAVERNOTSUPPORTED;
  // The major version is in the low byte. A request for 3.0 or 2.3 is granted 2.2, while 2.1 and
  // 1.1 are granted as asked.
  WORD granted = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
  std::memset(data, 0, sizeof *data);
  data->wVersion = granted;
  data->wHighVersion = MAKEWORD(2, 2);
  std::snprintf(data->szDescription, sizeof data->szDescription, "Orvik Sockets %u.%u", unsigned(LOBYTE(granted)),
                unsigned(HIBYTE(granted)));
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  if (LOBYTE(granted) == 1) {  // Windows Sockets 1.1 reports its limits; 2.x does not
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
  }
  // Counted only once the call can no longer fail, so each success needs one WSACleanup.
  ++g_started;
  return 0;
}

int WINAPI WSACleanup(void) {
  int n = g_started.load();
  // A failed exchange reloads n, so the loop retries with the current count and never takes it
  // below zero, even when several threads clean up together. After a successful exchange n still
  // holds the old, positive value.
  while (n > 0 && !g_started.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    SetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

int WINAPI WSAGetLastError(void) { return int(GetLastError()); }
void WINAPI WSASetLastError(int error) { SetLastError(DWORD(error)); }

int WINAPI OrvikGethostname(char* name, int namelen) {
  if (!Started()) return SOCKET_ERROR;
  std::string host = HostName();
  // The name must fit with its terminator: "orvik" needs a namelen of 6. The sign is checked
  // before the cast, which would turn a negative length into a huge one.
  if (!name || namelen <= 0 || size_t(namelen) < host.size() + 1) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

OrvikHostent* WINAPI OrvikGethostbyname(const char* name) {
  if (!Started()) return nullptr;
  std::string n = name ? name : "";
  // A null name has become the empty string here and so also means this machine; the host's
  // resolver isn't asked.
  if (IsLocalName(n)) return Fill(HostName(), LocalAddresses());
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int r = getaddrinfo(n.c_str(), nullptr, &hints, &res);
  if (r != 0) {
    switch (r) {
      case EAI_AGAIN: SetLastError(WSATRY_AGAIN); break;
      case EAI_FAIL: SetLastError(WSANO_RECOVERY); break;
#ifdef EAI_NODATA
      // Some systems lack these codes, hence the guards; where present, they share the "name
      // exists but has no address" answer.
      case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
#endif
        SetLastError(WSANO_DATA);
        break;
      default: SetLastError(WSAHOST_NOT_FOUND); break;
    }
    return nullptr;
  }
  std::vector<in_addr> addrs;
  // The canonical name is copied because freeaddrinfo below releases the original.
  std::string canon = res->ai_canonname ? res->ai_canonname : n;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) AddUnique(&addrs, reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
  freeaddrinfo(res);
  if (addrs.empty()) {
    SetLastError(WSANO_DATA);
    return nullptr;
  }
  return Fill(canon, std::move(addrs));
}

// The result is in network byte order. inet_aton also takes short forms, so "127.1" means
// 127.0.0.1.
unsigned long WINAPI OrvikInetAddr(const char* cp) {
  in_addr a;
  if (!cp || !*cp || inet_aton(cp, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

char* WINAPI OrvikInetNtoa(struct in_addr in) {
  // s_addr is in network order, so its bytes in memory are already in printing order on any host.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
  std::snprintf(t_ntoa, sizeof t_ntoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return t_ntoa;
}
