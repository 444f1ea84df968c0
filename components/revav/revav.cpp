// ReVav.dll (see revav.h): reads the policy through the layer's INI functions and hands the
// deny-write items to the filter driver as packed path lists (each path, an empty short form,
// and a closing NUL), one request per item.
#include "components/revav/revav.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "driver/iot_protocol.h"
#include "win32/windows.h"

namespace {

std::mutex g_mu;
OPP_ENGINE_CALLBACK g_engine = nullptr;
OPP_ENGINE_CALLBACK g_engineOld = nullptr;
std::string g_patternPath;
std::string g_trustPort;

std::u16string Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
  std::u16string w(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The entries Key1 ... KeyN of the section, skipping missing and empty ones.
std::vector<std::u16string> Entries(LPCSTR ini, LPCSTR section, const char* countKey, const char* key) {
  std::vector<std::u16string> out;
  const UINT count = GetPrivateProfileIntA(section, countKey, 0, ini);
  for (UINT i = 1; i <= count && i <= 4096; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%s%u", key, i);
    char value[MAX_PATH + 1] = {};
    GetPrivateProfileStringA(section, name, "", value, sizeof value, ini);
    if (value[0]) out.push_back(Wide(value));
  }
  return out;
}

// A packed path list: each path with its NUL and an empty short form, then the closing NUL.
std::u16string Packed(const std::vector<std::u16string>& paths) {
  std::u16string list;
  for (const std::u16string& p : paths) {
    list += p;
    list.push_back(0);
    list.push_back(0);
  }
  list.push_back(0);
  return list;
}

bool Send(HANDLE device, DWORD function, const std::vector<std::u16string>& paths) {
  std::u16string list = Packed(paths);
  LONG status = -1;
  DWORD returned = 0;
  // An empty list goes without a buffer: the driver clears the item.
  LPVOID in = paths.empty() ? nullptr : list.data();
  const DWORD cbIn = paths.empty() ? 0 : DWORD(list.size() * sizeof(char16_t));
  if (!DeviceIoControl(device, IotControlCode(function), in, cbIn, &status, sizeof status, &returned, nullptr))
    return false;
  return returned < sizeof status || status == 0;
}

}  // namespace

void WINAPI SetOppEngFunNT(OPP_ENGINE_CALLBACK callback) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_engine = callback;
}

void WINAPI SetOppEngFun(OPP_ENGINE_CALLBACK callback) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_engineOld = callback;
}

int WINAPI SetDWPatternPath(LPCSTR folder) {
  if (!folder || !folder[0]) return 0;
  const DWORD a = GetFileAttributesA(folder);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  std::lock_guard<std::mutex> lock(g_mu);
  g_patternPath = folder;
  return 1;
}

int WINAPI ApplyReVav(LPCSTR iniPath, LPCSTR section, LPCSTR trustPort) {
  if (!iniPath || !iniPath[0] || !section || !section[0]) return -1;
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, iniPath);  // read the file as it is now
  const DWORD a = GetFileAttributesA(iniPath);
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_trustPort = trustPort ? trustPort : "";
  }
  std::vector<std::u16string> folders, names;
  if (GetPrivateProfileIntA(section, "Enable", 0, iniPath) != 0) {
    folders = Entries(iniPath, section, "TotalDenyWriteFolder", "DenyWriteFolder");
    names = Entries(iniPath, section, "TotalDenyWriteFileName", "DenyWriteFileName");
  }
  HANDLE device = CreateFileW(u"\\\\.\\QXFILTER", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0;
  const bool ok = Send(device, IOT_FN_SET_OPP_ITEM3, folders) && Send(device, IOT_FN_SET_OPP_ITEM4, names);
  CloseHandle(device);
  return ok ? 1 : 0;
}
