// Network: shares from the registry's share list, server sessions from the root's table with
// paging, Windows Sockets name resolution.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;

namespace {

// Key under HKEY_LOCAL_MACHINE that SetMulti writes and the share calls are expected to read. A
// value's name is the share's name, and its data is a list of key=value strings.
const WCHAR* kShares = u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

// Packs the strings as REG_MULTI_SZ data: each one ends with a null and one more null ends the
// list, so {"a", "b"} becomes a 0 b 0 0. It returns void because the ASSERT macros leave the
// function with a plain return. A failed ASSERT therefore ends this helper but not the test that
// called it.
void SetMulti(const WCHAR* name, const std::vector<std::u16string>& strings) {
  std::u16string data;
  for (const auto& s : strings) {
    data += s;
    data.push_back(0);
  }
  data.push_back(0);
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kShares, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the nulls pushed above, because the registry stores exactly
  // what it is told.
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                           DWORD(data.size() * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

std::u16string ComputerNameW() {
  // The length constant leaves out the terminator, so both the buffer and the size passed in add
  // one for it.
  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(buf, &n);
  return buf;
}

// Reads the name from the kernel and not through gethostname, so the sockets test has an
// independent value to compare with. getline drops the line end.
std::string HostName() {
  std::ifstream f("/proc/sys/kernel/hostname");
  std::string h;
  std::getline(f, h);
  return h;
}

// Fixture for tests that may write a session table into the test root. TearDown deletes the table,
// since the run-time loading test expects no sessions and would otherwise see rows left by the
// paging test. Removing a file that does not exist is not an error, so tests that write no table
// need nothing special.
class NetTest : public OrvikTest {
 protected:
  std::string SessionFile() { return orvik::test::TestRoot() + "/net_sessions"; }
  void TearDown() override { std::filesystem::remove(SessionFile()); }
};

TEST_F(NetTest, ShareInformationFromTheRegistry) {
  // The two shares list their strings in different orders, so a reader has to go by key and not by
  // position. 4294967295 is 0xFFFFFFFF, the value expected back as SHI_USES_UNLIMITED. Scans has
  // no Remark, which must read as an empty string and not as null.
  SetMulti(u"Data", {u"CSCFlags=0", u"MaxUses=4294967295", u"Path=C:\\Data\\Team", u"Permissions=0",
                     u"Remark=Team data", u"Type=0"});
  SetMulti(u"Scans", {u"Path=D:\\Scans", u"MaxUses=10", u"Type=0"});
  // Must outlive the table below, which keeps pointers into it. Adding 2 to the pointer skips the
  // leading backslashes and gives the bare computer name.
  std::u16string local = u"\\\\" + ComputerNameW();
  // The server is given as null, with backslashes, without them and as localhost, and each form
  // must mean this machine. Share names differ in case from the stored ones. C$ and IPC$ were
  // never written to the registry here, so the layer has to supply them itself.
  struct Case {
    const WCHAR* server;
    const WCHAR* share;
    const char16_t* path;
    const char16_t* remark;
    DWORD type;
    DWORD max_uses;
  } cases[] = {
      {nullptr, u"Data", u"C:\\Data\\Team", u"Team data", STYPE_DISKTREE, SHI_USES_UNLIMITED},
      {local.c_str(), u"data", u"C:\\Data\\Team", u"Team data", STYPE_DISKTREE, SHI_USES_UNLIMITED},
      {local.c_str() + 2, u"SCANS", u"D:\\Scans", u"", STYPE_DISKTREE, 10},
      {u"\\\\localhost", u"Scans", u"D:\\Scans", u"", STYPE_DISKTREE, 10},
      {nullptr, u"C$", u"C:\\", u"Default share", STYPE_DISKTREE | STYPE_SPECIAL, SHI_USES_UNLIMITED},
      {nullptr, u"IPC$", u"", u"Remote IPC", STYPE_IPC | STYPE_SPECIAL, SHI_USES_UNLIMITED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.share));
    LPBYTE buf = nullptr;
    // The call allocates the buffer and the caller frees it with NetApiBufferFree. The strings are
    // reached through pointers in it, so they are compared before the free.
    ASSERT_EQ(NetShareGetInfo(const_cast<LMSTR>(c.server), const_cast<LMSTR>(c.share), 2, &buf), NERR_Success);
    auto* info = reinterpret_cast<SHARE_INFO_2*>(buf);
    // Compared without regard to case, because some rows ask for a share in another case than it
    // was stored.
    EXPECT_EQ(_wcsicmp(info->shi2_netname, c.share), 0);
    EXPECT_EQ(std::u16string(info->shi2_path), c.path);
    EXPECT_EQ(std::u16string(info->shi2_remark), c.remark);
    EXPECT_EQ(info->shi2_type, c.type);
    EXPECT_EQ(info->shi2_max_uses, c.max_uses);
    EXPECT_EQ(info->shi2_passwd, nullptr);
    NetApiBufferFree(buf);
  }
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetShareGetInfo(nullptr, const_cast<LMSTR>(u"Data"), 1, &buf), NERR_Success);
  EXPECT_EQ(std::u16string(reinterpret_cast<SHARE_INFO_1*>(buf)->shi1_remark), u"Team data");
  NetApiBufferFree(buf);
  // One row for each kind of refusal. Data does exist here, so the second row shows that another
  // server's name is not answered from the local list.
  struct Failure {
    const WCHAR* server;
    const WCHAR* share;
    DWORD level;
    NET_API_STATUS status;
  } failures[] = {
      {nullptr, u"Missing", 2, NERR_NetNameNotFound},
      {u"\\\\SOMEWHERE-ELSE", u"Data", 2, ERROR_BAD_NETPATH},
      {nullptr, u"Data", 502, ERROR_INVALID_LEVEL},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(Utf16ToUtf8(f.share));
    // A non-null start value makes the check below prove that a failing call clears the pointer.
    buf = reinterpret_cast<LPBYTE>(1);
    EXPECT_EQ(NetShareGetInfo(const_cast<LMSTR>(f.server), const_cast<LMSTR>(f.share), f.level, &buf), f.status);
    EXPECT_EQ(buf, nullptr);
  }
  // NetShareEnum pages over the same list.
  DWORD read = 0, total = 0, resume = 0;
  std::vector<std::u16string> names;
  NET_API_STATUS r;
  // A preferred length of 1 byte holds no entry, yet a call must still return one, so each page
  // has exactly one share. resume carries the position between calls. The last share comes with
  // NERR_Success, so the loop ends without an empty page.
  do {
    r = NetShareEnum(nullptr, 0, &buf, 1, &read, &total, &resume);
    ASSERT_TRUE(r == NERR_Success || r == ERROR_MORE_DATA);
    ASSERT_EQ(read, 1u);
    names.push_back(reinterpret_cast<SHARE_INFO_0*>(buf)->shi0_netname);
    NetApiBufferFree(buf);
  } while (r == ERROR_MORE_DATA);
  // The two registry shares come first, in this order, and at least two others follow them.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], u"Data");
  EXPECT_EQ(names[1], u"Scans");
}

TEST_F(NetTest, ServerSessionsWithPaging) {
  {
    // The inner scope closes the stream, so the rows are on disk before the first enumeration.
    // Fields are separated by tabs, and the line starting with # must not count as a session. Some
    // clients have leading backslashes and some do not; both must come back as written.
    std::ofstream f(SessionFile());
    f << "# client\tuser\tactive\tidle\n";
    f << "\\\\10.0.0.5\tAlice\t3600\t60\n";
    f << "CLIENT2\tbob\t120\t0\n";
    f << "CLIENT3\tcarol\t5\t5\n";
    f << "\\\\CLIENT4\tdave\t1\t1\n";
    f << "CLIENT5\tAlice\t10\t2\n";
  }
  struct Entry {
    std::u16string client, user;
    DWORD time, idle;
  };
  std::vector<Entry> all = {{u"\\\\10.0.0.5", u"Alice", 3600, 60},
                            {u"CLIENT2", u"bob", 120, 0},
                            {u"CLIENT3", u"carol", 5, 5},
                            {u"\\\\CLIENT4", u"dave", 1, 1},
                            {u"CLIENT5", u"Alice", 10, 2}};
  // Room one entry takes: the fixed structure plus both strings with their terminators. With
  // 8-byte pointers the structure is 24 bytes, so CLIENT2 with bob takes 24 + (8 + 4) * 2 = 48.
  auto bytes_of = [](const Entry& e) {
    return sizeof(SESSION_INFO_10) + (e.client.size() + 1 + e.user.size() + 1) * sizeof(WCHAR);
  };
  // With 8-byte pointers the entries take 58, 48, 52, 54 and 52 bytes. A length of 110 then gives
  // three pages: 58 + 48 = 106, 52 + 54 = 106, and the last entry alone. A length of 60 gives five
  // pages and 200 gives two.
  struct Case {
    DWORD prefmaxlen;
    size_t pages;  // 0: as the sizes give
  } cases[] = {{MAX_PREFERRED_LENGTH, 1}, {1, 5}, {60, 0}, {110, 0}, {200, 0}, {1 << 20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefmaxlen);
    std::vector<Entry> got;
    DWORD resume = 0;
    size_t pages = 0;
    NET_API_STATUS r;
    do {
      LPBYTE buf = nullptr;
      DWORD read = 0, total = 0;
      r = NetSessionEnum(nullptr, nullptr, nullptr, 10, &buf, c.prefmaxlen, &read, &total, &resume);
      ASSERT_TRUE(r == NERR_Success || r == ERROR_MORE_DATA) << r;
      EXPECT_EQ(total, all.size() - got.size());  // counted from the resume point
      ASSERT_GE(read, 1u);
      auto* info = reinterpret_cast<SESSION_INFO_10*>(buf);
      size_t bytes = 0;
      for (DWORD i = 0; i < read; ++i) {
        got.push_back({info[i].sesi10_cname, info[i].sesi10_username, info[i].sesi10_time, info[i].sesi10_idle_time});
        bytes += bytes_of(got.back());
      }
      NetApiBufferFree(buf);
      // As many as fit in the preferred length (at least one), and no more.
      if (read > 1) {
        EXPECT_LE(bytes, c.prefmaxlen);
      }
      if (r == ERROR_MORE_DATA) {
        // Guards the index in the next check: more data was promised, so an entry must remain.
        ASSERT_LT(got.size(), all.size());
        // The entry after this page would not have fitted, so the page did not stop early.
        EXPECT_GT(bytes + bytes_of(all[got.size()]), c.prefmaxlen);
      }
      ++pages;
      // Ends the loop if the resume value ever fails to advance.
      ASSERT_LE(pages, 10u);
    } while (r == ERROR_MORE_DATA);
    if (c.pages) {
      EXPECT_EQ(pages, c.pages);
    }
    // A finished enumeration puts the handle back to 0, so the next call with it would start from
    // the beginning.
    EXPECT_EQ(resume, 0u);
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(got[i].client, all[i].client);
      EXPECT_EQ(got[i].user, all[i].user);
      EXPECT_EQ(got[i].time, all[i].time);
      EXPECT_EQ(got[i].idle, all[i].idle);
    }
  }
  // Filters, levels and argument errors.
  struct Filter {
    const WCHAR* client;
    const WCHAR* user;
    DWORD level;
    NET_API_STATUS status;
    DWORD count;
  } filters[] = {
      {u"\\\\client2", nullptr, 10, NERR_Success, 1},
      {u"CLIENT4", nullptr, 0, NERR_Success, 1},
      {nullptr, u"alice", 1, NERR_Success, 2},
      {u"\\\\NOBODY", nullptr, 10, NERR_ClientNameNotFound, 0},
      {nullptr, u"nobody", 10, NERR_UserNotFound, 0},
      {u"CLIENT2", u"alice", 10, NERR_UserNotFound, 0},
      {nullptr, nullptr, 2, ERROR_INVALID_LEVEL, 0},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(testing::Message() << (f.client ? Utf16ToUtf8(f.client) : "-") << " "
                                    << (f.user ? Utf16ToUtf8(f.user) : "-") << " level " << f.level);
    LPBYTE buf = nullptr;
    // Start values no row expects, so the count check also proves that failing calls reset read to
    // 0.
    DWORD read = 99, total = 99;
    EXPECT_EQ(NetSessionEnum(nullptr, const_cast<LMSTR>(f.client), const_cast<LMSTR>(f.user), f.level, &buf,
                             MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              f.status);
    EXPECT_EQ(read, f.count);
    NetApiBufferFree(buf);
  }
  LPBYTE buf = nullptr;
  DWORD total = 0;
  // The pointer for the number of entries read is required; passing null is an argument error.
  EXPECT_EQ(NetSessionEnum(nullptr, nullptr, nullptr, 10, &buf, MAX_PREFERRED_LENGTH, nullptr, &total, nullptr),
            DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(NetTest, ServiceLoadsNetapiAtRunTimeAndAnEmptyTableHasNoSessions) {
  HMODULE m = LoadLibraryW(u"Netapi32.dll");
  ASSERT_NE(m, nullptr);
  using Enum = NET_API_STATUS(WINAPI*)(LMSTR, LMSTR, LMSTR, DWORD, LPBYTE*, DWORD, LPDWORD, LPDWORD, LPDWORD);
  using Free = NET_API_STATUS(WINAPI*)(LPVOID);
  auto enumerate = reinterpret_cast<Enum>(reinterpret_cast<void*>(GetProcAddress(m, "NetSessionEnum")));
  auto release = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(m, "NetApiBufferFree")));
  ASSERT_TRUE(enumerate && release);
  // Junk in the outputs shows that the call writes them even when there is nothing to report.
  // Without a filter an empty table is a success, unlike a filter that matches nothing.
  LPBYTE buf = reinterpret_cast<LPBYTE>(1);
  DWORD read = 9, total = 9;
  EXPECT_EQ(enumerate(nullptr, nullptr, nullptr, 10, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            NERR_Success);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(release(buf), NERR_Success);
  FreeLibrary(m);
}

TEST_F(NetTest, WindowsSocketsStartupAndNameResolution) {
  char name[256];
  // These calls must come before the first WSAStartup, as they check the error given while sockets
  // are not started.
  EXPECT_EQ(gethostname(name, sizeof name), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  // The granted version is the one asked for, capped at 2.2: 0x0303 gets 0x0202. Version 0 is
  // refused.
  struct Version {
    WORD asked;
    int result;
    WORD granted;
  } versions[] = {{0x0101, 0, 0x0101}, {0x0202, 0, 0x0202}, {0x0303, 0, 0x0202}, {0x0000, WSAVERNOTSUPPORTED, 0}};
  // Counts successful startups, three with this table. Each needs its own WSACleanup at the end,
  // and one more call must then fail.
  int started = 0;
  for (const Version& v : versions) {
    SCOPED_TRACE(v.asked);
    WSADATA data;
    EXPECT_EQ(WSAStartup(v.asked, &data), v.result);
    if (v.result == 0) {
      ++started;
      EXPECT_EQ(data.wVersion, v.granted);
      EXPECT_EQ(data.wHighVersion, 0x0202);
    }
  }
  EXPECT_EQ(WSAStartup(0x0101, nullptr), WSAEFAULT);

  std::string host = HostName();
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_EQ(std::string(name), host);
  EXPECT_EQ(gethostname(name, int(host.size())), SOCKET_ERROR);  // no room for the terminator
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  // The local name gives every address of the machine's interfaces.
  hostent* self = gethostbyname(host.c_str());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->h_addrtype, AF_INET);
  EXPECT_EQ(self->h_length, 4);
  ASSERT_NE(self->h_addr_list[0], nullptr);
  int addresses = 0;
  for (char** a = self->h_addr_list; *a; ++a) {
    in_addr in;
    // An entry is a plain char pointer to four address bytes in network order. Copying them avoids
    // assuming alignment.
    std::memcpy(&in, *a, 4);
    EXPECT_NE(inet_addr(inet_ntoa(in)), INADDR_NONE);
    ++addresses;
  }
  EXPECT_GE(addresses, 1);

  struct Lookup {
    const char* name;
    const char* first;
  } lookups[] = {{"127.0.0.1", "127.0.0.1"}, {"10.1.2.3", "10.1.2.3"}, {"localhost", "127.0.0.1"}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.name);
    hostent* h = gethostbyname(l.name);
    ASSERT_NE(h, nullptr);
    in_addr in;
    std::memcpy(&in, h->h_addr_list[0], 4);
    EXPECT_STREQ(inet_ntoa(in), l.first);
  }
  // The .invalid domain is reserved and never resolves. Which error comes back depends on the
  // resolver and the network, so three are accepted.
  EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
  int e = WSAGetLastError();
  EXPECT_TRUE(e == WSAHOST_NOT_FOUND || e == WSATRY_AGAIN || e == WSANO_DATA) << e;

  struct Addr {
    const char* text;
    unsigned long value;  // network order
  } addrs[] = {{"1.2.3.4", htonl(0x01020304)}, {"10.0.0.255", htonl(0x0A0000FF)}, {"0x7f.1", htonl(0x7F000001)},
               {"256.1.1.1", INADDR_NONE},     {"", INADDR_NONE},                   {"abc", INADDR_NONE}};
  for (const Addr& a : addrs) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(inet_addr(a.text), a.value);
  }

  for (int i = 0; i < started; ++i) EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

}  // namespace
