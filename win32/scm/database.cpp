// The service database, kept where Windows keeps it: one key per service under
// HKLM\SYSTEM\CurrentControlSet\Services with Type, Start, ErrorControl, ImagePath,
// DisplayName, Group, Tag, DependOnService, DependOnGroup and ObjectName. Manager and service
// handles with their access rights, creation, configuration changes and queries, and
// deletion (marked with DeleteFlag, done once the service is stopped and its last handle is
// closed).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "scm_internal.h"
#include "win32/internal/root.h"
#include "win32/text.h"

namespace w32::scm {

// Registry-backed service configuration behind the Win32 service calls. Functions that take a
// handle resolve it to a ScHandle and, where a right is required, test the access mask fixed when
// it was opened; values are then read from or written to the service's key through small typed
// helpers. Nothing is cached here: existence, type, tags and the delete flag are read from the
// registry again on every call. A key counts as a service only if it holds a DWORD Type, and both
// OpenServiceKey and AllServices apply that rule. Failures reach API callers as a null or FALSE
// result plus the last error.
const WCHAR kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

namespace {

constexpr DWORD kRpcServerUnavailable = 1722;
constexpr size_t kMaxNameChars = 256;

// Judged by the effective user id, so a set-uid process counts as the user it runs as. If the root
// directory cannot be examined, only uid 0 passes.
bool IsAdmin() {
  uid_t me = geteuid();
  if (me == 0) return true;
  struct stat st;
  return stat(RootDir().c_str(), &st) == 0 && st.st_uid == me;
}

// Replaces the generic bits with the manager rights they stand for; specific bits already in the
// mask pass through. The generic bits must go, because Grant compares the result with masks that
// contain only specific and standard rights.
DWORD MapManagerAccess(DWORD a) {
  DWORD m = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (a & GENERIC_READ) m |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) m |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) m |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) m |= SC_MANAGER_ALL_ACCESS;
  return m;
}

// Counterpart of MapManagerAccess for service handles. Generic execute brings in start, stop and
// pause, which Grant allows only to an administrator, so another user asking for GENERIC_EXECUTE
// is refused as a whole, while GENERIC_READ succeeds.
DWORD MapServiceAccess(DWORD a) {
  DWORD m = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (a & GENERIC_READ)
    m |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
         SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) m |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE)
    m |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) m |= SERVICE_ALL_ACCESS;
  return m;
}

// Grants what was asked if the caller may have it; the root's owner (and the superuser) is
// the machine's administrator, everyone else an interactive user.
bool Grant(bool manager, DWORD desired, DWORD* granted) {
  DWORD allowed;
  if (manager) {
    allowed = IsAdmin() ? SC_MANAGER_ALL_ACCESS
                        : (SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                           READ_CONTROL);
  } else {
    allowed = IsAdmin() ? SERVICE_ALL_ACCESS
                        : (READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                           SERVICE_ENUMERATE_DEPENDENTS | SERVICE_USER_DEFINED_CONTROL);
  }
  // MAXIMUM_ALLOWED is removed before mapping because it is a request, not a right; left in, it
  // would fail the comparison with allowed.
  DWORD want = manager ? MapManagerAccess(desired & ~MAXIMUM_ALLOWED) : MapServiceAccess(desired & ~MAXIMUM_ALLOWED);
  // SYNCHRONIZE is in neither ALL_ACCESS mask, so asking for it would otherwise be denied even to
  // an administrator. It is dropped silently and does not appear in the granted mask.
  want &= ~SYNCHRONIZE;
  // All or nothing: one right outside allowed refuses the whole request, even when MAXIMUM_ALLOWED
  // is also set. A non-administrator asking for SC_MANAGER_CONNECT | SC_MANAGER_LOCK gets no
  // handle rather than a connect-only one.
  if (want & ~allowed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (desired & MAXIMUM_ALLOWED) want |= allowed;
  // Every manager handle carries the connect right, even when opened with access 0, which is why
  // OpenServiceW does not test for it.
  if (manager) want |= SC_MANAGER_CONNECT;
  *granted = want;
  return true;
}

std::u16string ServicePath(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

// Accepts exactly one base type. The interactive flag may accompany the two Win32 types but not a
// driver: own-process plus interactive passes, kernel driver plus interactive fails, and
// own-process combined with share-process matches no base and fails.
bool ValidType(DWORD type) {
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  if (base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER)
    return (type & SERVICE_INTERACTIVE_PROCESS) == 0;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Start values run from 0 (boot) to SERVICE_DISABLED, so one upper bound covers the range. Boot
// and system start are reserved for drivers; a Win32 service can use automatic, demand or
// disabled.
bool ValidStart(DWORD type, DWORD start) {
  if (start > SERVICE_DISABLED) return false;
  if ((start == SERVICE_BOOT_START || start == SERVICE_SYSTEM_START) && !(type & SERVICE_DRIVER)) return false;
  return true;
}

// Splits a double-NUL list into services and "+"-marked groups.
void SplitDependencies(const WCHAR* deps, std::vector<std::u16string>* services, std::vector<std::u16string>* groups) {
  if (!deps) return;
  // The list ends at the first empty string. For "a\0+g\0\0" the first pass takes "a" and steps 2
  // characters, the second takes "+g" and steps 3, and the loop then stands on the final NUL.
  // Services gets "a" and groups gets "g", without its marker. The caller must supply the double
  // NUL, since no length is passed to bound the scan.
  for (const WCHAR* p = deps; *p;) {
    std::u16string item(p);
    p += item.size() + 1;
    if (item[0] == SC_GROUP_IDENTIFIERW) {
      // A lone "+" names no group and is skipped.
      if (item.size() > 1) groups->push_back(item.substr(1));
    } else {
      services->push_back(item);
    }
  }
}

// Builds REG_MULTI_SZ data: a NUL after every item and one more to close the list, so {"a","b"}
// becomes a\0b\0\0, 5 characters or 10 bytes. An item must not be empty, since readers would take
// it for the end of the list.
std::vector<BYTE> MultiSz(const std::vector<std::u16string>& items) {
  std::u16string all;
  for (const auto& s : items) {
    all += s;
    all.push_back(0);
  }
  all.push_back(0);
  std::vector<BYTE> out(all.size() * sizeof(WCHAR));
  std::memcpy(out.data(), all.data(), out.size());
  return out;
}

// The stored size is in bytes and includes the terminating NUL: "ab" is written as 6 bytes.
LSTATUS SetString(HKEY key, const WCHAR* value, DWORD type, const std::u16string& s) {
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                        DWORD((s.size() + 1) * sizeof(WCHAR)));
}

LSTATUS SetDword(HKEY key, const WCHAR* value, DWORD v) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Another service already shows this text as its name or display name.
bool DisplayNameTaken(const std::u16string& display, const std::u16string& self) {
  for (const auto& other : AllServices()) {
    if (EqualNoCase(other, self)) continue;
    if (EqualNoCase(other, display)) return true;
    HKEY k;
    if (OpenServiceKey(other, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) continue;
    std::u16string d;
    bool has = ReadString(k, u"DisplayName", &d);
    RegCloseKey(k);
    if (has && EqualNoCase(d, display)) return true;
  }
  return false;
}

// One more than the highest tag among the other services of the group: tags 3 and 7 give 8, and a
// group with no tagged members gives 1. Gaps are not reused. The service's own tag is ignored, so
// asking again for a lone member gives 1 again.
DWORD NextTag(const std::u16string& group, const std::u16string& self) {
  DWORD top = 0;
  for (const auto& other : AllServices()) {
    if (EqualNoCase(other, self)) continue;
    HKEY k;
    if (OpenServiceKey(other, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) continue;
    std::u16string g;
    DWORD tag = 0;
    if (ReadString(k, u"Group", &g) && EqualNoCase(g, group) && ReadDword(k, u"Tag", &tag)) top = std::max(top, tag);
    RegCloseKey(k);
  }
  return top + 1;
}

bool WriteDependencies(HKEY key, const WCHAR* deps) {
  std::vector<std::u16string> services, groups;
  SplitDependencies(deps, &services, &groups);
  // Both values are removed first because only non-empty lists are written back. This is how an
  // empty dependency string clears the old dependencies, and how changing from services to groups
  // leaves no stale DependOnService behind.
  RegDeleteValueW(key, u"DependOnService");
  RegDeleteValueW(key, u"DependOnGroup");
  if (!services.empty()) {
    auto data = MultiSz(services);
    if (RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, data.data(), DWORD(data.size())) != ERROR_SUCCESS)
      return false;
  }
  if (!groups.empty()) {
    auto data = MultiSz(groups);
    if (RegSetValueExW(key, u"DependOnGroup", 0, REG_MULTI_SZ, data.data(), DWORD(data.size())) != ERROR_SUCCESS)
      return false;
  }
  return true;
}

// Only direct self-reference among the services is detected; longer cycles are not followed, and a
// group with the same name as the service does not count.
bool DependsOnItself(const WCHAR* deps, const std::u16string& name) {
  std::vector<std::u16string> services, groups;
  SplitDependencies(deps, &services, &groups);
  for (const auto& s : services)
    if (EqualNoCase(s, name)) return true;
  return false;
}

}  // namespace

ScHandle::ScHandle(bool manager, DWORD granted, std::u16string name)
    : manager_(manager), granted_(granted), name_(std::move(name)) {
  // A service handle holds one reference on its service name for as long as the object lives,
  // paired with the Release in the destructor. Manager handles belong to no service and take none.
  if (!manager_) AddRef(name_);
}

ScHandle::~ScHandle() {
  if (manager_) return;
  // An exception leaving a destructor would terminate the process, so anything Release throws is
  // swallowed.
  try {
    Release(name_);
  } catch (...) {
  }
}

// The cast turns away handles to other kinds of object, and the manager() test turns away service
// handles. The returned shared_ptr keeps the object alive for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<ScHandle> LookupManager(SC_HANDLE h) {
  auto obj = std::dynamic_pointer_cast<ScHandle>(LookupHandle(reinterpret_cast<HANDLE>(h)));
  if (!obj || !obj->manager()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

std::shared_ptr<ScHandle> LookupService(SC_HANDLE h) {
  auto obj = std::dynamic_pointer_cast<ScHandle>(LookupHandle(reinterpret_cast<HANDLE>(h)));
  if (!obj || obj->manager()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

// All the bits in rights must have been granted, not just one of them. The mask is the one
// computed at open time, so later changes in who the caller is do not affect an open handle.
bool HasAccess(const ScHandle& h, DWORD rights) {
  if ((h.granted() & rights) == rights) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// The name is appended to a registry path, where a backslash would address a subkey instead of a
// service; a forward slash is refused as well. A name of 256 characters passes and one of 257 does
// not.
bool ValidServiceName(const WCHAR* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const WCHAR* p = name; *p; ++p, ++n)
    if (*p == u'\\' || *p == u'/') return false;
  return n <= kMaxNameChars;
}

// On success the caller owns the key and must close it; on failure the key is null and nothing is
// left open. Query access is added to whatever was asked for because the Type check below needs
// it.
LSTATUS OpenServiceKey(const std::u16string& name, REGSAM access, HKEY* key) {
  *key = nullptr;
  LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServicePath(name).c_str(), 0, access | KEY_QUERY_VALUE, key);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e != ERROR_SUCCESS) return e;
  // A key without a DWORD Type is not a service; a registry that cannot be read (a damaged
  // hive) says so rather than hiding behind "does not exist".
  DWORD type = 0, vtype = 0, size = sizeof type;
  LSTATUS q = RegQueryValueExW(*key, u"Type", nullptr, &vtype, reinterpret_cast<LPBYTE>(&type), &size);
  if (q != ERROR_SUCCESS || vtype != REG_DWORD || size != sizeof type) {
    RegCloseKey(*key);
    *key = nullptr;
    // Success here means Type was read but has the wrong type or size, and ERROR_MORE_DATA means
    // it is larger than a DWORD. Both count as "not a service", like a missing value; any other
    // error is passed on unchanged.
    bool absent = q == ERROR_SUCCESS || q == ERROR_FILE_NOT_FOUND || q == ERROR_MORE_DATA;
    return absent ? ERROR_SERVICE_DOES_NOT_EXIST : q;
  }
  return ERROR_SUCCESS;
}

// Keeps the error code, so a caller can tell a missing service from a registry that cannot be
// read. ServiceExists reduces both cases to false.
LSTATUS ServiceKeyStatus(const std::u16string& name) {
  HKEY k;
  LSTATUS e = OpenServiceKey(name, KEY_QUERY_VALUE, &k);
  if (e == ERROR_SUCCESS) RegCloseKey(k);
  return e;
}

bool ServiceExists(const std::u16string& name) {
  HKEY k;
  if (OpenServiceKey(name, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Leaves *out untouched on failure. Callers that ignore the result depend on this: they preset a
// default such as 0, and a missing or mistyped value keeps it.
bool ReadDword(HKEY key, const WCHAR* value, DWORD* out) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS) return false;
  if (type != REG_DWORD || size != sizeof v) return false;
  *out = v;
  return true;
}

bool ReadString(HKEY key, const WCHAR* value, std::u16string* out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return false;
  // The first query gives only the byte count. The extra character rounds an odd size up: 5 bytes
  // give 5 / 2 + 1 = 3 characters, room for 6 bytes. If the value outgrows the buffer between the
  // two queries, the second one fails and the function returns false.
  std::u16string buf(size / sizeof(WCHAR) + 1, 0);
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size) != ERROR_SUCCESS)
    return false;
  // Registry strings may be stored with or without a terminator, so the length is cut to what was
  // read and trailing NULs are stripped. A REG_MULTI_SZ value keeps its inner NULs.
  buf.resize(size / sizeof(WCHAR));
  while (!buf.empty() && buf.back() == 0) buf.pop_back();
  *out = buf;
  return true;
}

// A plain REG_SZ is accepted and read as a list of one. A missing value, a wrong type and a failed
// read give an empty list, which callers cannot tell from a stored empty one.
std::vector<std::u16string> ReadMultiString(HKEY key, const WCHAR* value) {
  std::vector<std::u16string> out;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return out;
  if (type != REG_MULTI_SZ && type != REG_SZ) return out;
  std::u16string buf(size / sizeof(WCHAR) + 2, 0);
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size) != ERROR_SUCCESS)
    return out;
  buf.resize(size / sizeof(WCHAR));
  size_t i = 0;
  // For a\0b\0\0 the items start at 0 and 2; at 4 the NUL is found at once, so end == i and the
  // loop stops. If the last item lacks its NUL, the end of the buffer closes it.
  while (i < buf.size()) {
    size_t end = buf.find(u'\0', i);
    if (end == std::u16string::npos) end = buf.size();
    if (end == i) break;
    out.push_back(buf.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Returns the names as a snapshot, with no key left open. Services marked for deletion are
// included, so their names and display names still block new ones and their tags still count in
// NextTag.
std::vector<std::u16string> AllServices() {
  std::vector<std::u16string> out;
  HKEY root;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[MAX_REG_KEY_NAME + 1];
    // Must be reset on every pass: RegEnumKeyExW takes the buffer size in n and overwrites it with
    // the length of the name, without the NUL.
    DWORD n = MAX_REG_KEY_NAME + 1;
    LSTATUS e = RegEnumKeyExW(root, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    // A name too long for the buffer is passed over so that the keys after it are still listed;
    // any other error, including the normal end of the enumeration, stops the loop.
    if (e == ERROR_MORE_DATA) continue;
    if (e != ERROR_SUCCESS) break;
    HKEY k;
    if (RegOpenKeyExW(root, name, 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
      DWORD type;
      if (ReadDword(k, u"Type", &type)) out.emplace_back(name, n);
      RegCloseKey(k);
    }
  }
  RegCloseKey(root);
  return out;
}

// False also covers a service that does not exist or cannot be opened, so callers that care must
// check for existence separately.
bool MarkedForDelete(const std::u16string& name) {
  HKEY k;
  if (OpenServiceKey(name, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
  DWORD flag = 0;
  bool marked = ReadDword(k, u"DeleteFlag", &flag) && flag != 0;
  RegCloseKey(k);
  return marked;
}

// Returns 0 when the service cannot be opened. ValidType accepts no such type, so 0 is not
// confused with a service created here.
DWORD ServiceType(const std::u16string& name) {
  HKEY k;
  if (OpenServiceKey(name, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  ReadDword(k, u"Type", &type);
  RegCloseKey(k);
  return type;
}

}  // namespace w32::scm

using namespace w32;
using namespace w32::scm;

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  try {
    if (machine && *machine) {
      std::u16string m(machine);
      while (!m.empty() && m[0] == u'\\') m.erase(0, 1);
      char host[256] = {0};
      // One byte is held back so that the zero-filled buffer stays terminated even if the host
      // name is cut short.
      gethostname(host, sizeof host - 1);
      std::u16string local = Utf8ToUtf16(host);
      if (!EqualNoCase(m, u".") && !EqualNoCase(m, u"localhost") && !EqualNoCase(m, local)) {
        SetLastError(kRpcServerUnavailable);
        return nullptr;
      }
    }
    if (database && !EqualNoCase(database, SERVICES_ACTIVE_DATABASEW)) {
      SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
      return nullptr;
    }
    DWORD granted;
    if (!Grant(true, access, &granted)) return nullptr;
    HANDLE h = InsertHandle(std::make_shared<ScHandle>(true, granted, u""));
    if (h) SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(h);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
  try {
    auto m = LookupManager(manager);
    if (!m) return nullptr;
    if (!name) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    if (!ValidServiceName(name)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    HKEY k;
    // Existence is checked before access, so a missing service is reported as missing even to a
    // caller who would be denied. A service marked for deletion can still be opened, as DeleteFlag
    // is not looked at here.
    LSTATUS e = OpenServiceKey(name, KEY_QUERY_VALUE, &k);
    if (e != ERROR_SUCCESS) {
      SetLastError(DWORD(e));
      return nullptr;
    }
    RegCloseKey(k);
    DWORD granted;
    if (!Grant(false, access, &granted)) return nullptr;
    HANDLE h = InsertHandle(std::make_shared<ScHandle>(false, granted, name));
    if (h) SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(h);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                DWORD start, DWORD error_control, LPCWSTR binary, LPCWSTR group, LPDWORD tag,
                                LPCWSTR deps, LPCWSTR start_name, LPCWSTR) {
  try {
    auto m = LookupManager(manager);
    if (!m) return nullptr;
    if (!HasAccess(*m, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    if (!ValidServiceName(name) || (display && std::u16string(display).size() > 256)) {
      SetLastError(ERROR_INVALID_NAME);
      return nullptr;
    }
    std::u16string svc(name);
    // A tag orders drivers within a load group, so asking for one needs both a non-empty group and
    // a driver type.
    if (!ValidType(type) || !ValidStart(type, start) || error_control > SERVICE_ERROR_CRITICAL || !binary ||
        !*binary || (tag && (!group || !*group || !(type & SERVICE_DRIVER)))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (DependsOnItself(deps, svc)) {
      SetLastError(ERROR_CIRCULAR_DEPENDENCY);
      return nullptr;
    }
    if (ServiceExists(svc)) {
      // The key stays in place until a pending deletion is finished, so the name is still in use;
      // the separate error tells the caller that it is on its way out.
      SetLastError(MarkedForDelete(svc) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
      return nullptr;
    }
    // The first test keeps the new key name from matching another service's display name, the
    // second does the same for the new display name. An empty display name is not tested, so
    // several services may have one.
    if (DisplayNameTaken(svc, svc) || (display && *display && DisplayNameTaken(display, svc))) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return nullptr;
    }
    DWORD granted;
    // Access is settled before the key is created, so a refused request leaves nothing in the
    // registry.
    if (!Grant(false, access, &granted)) return nullptr;
    HKEY k;
    LSTATUS e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"\\" + svc).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (e != ERROR_SUCCESS) {
      SetLastError(DWORD(e));
      return nullptr;
    }
    DWORD new_tag = 0;
    if (tag) new_tag = NextTag(group, svc);
    // The && chain stops at the first failed write, and ok carries that through the optional
    // values below.
    bool ok = SetDword(k, u"Type", type) == ERROR_SUCCESS && SetDword(k, u"Start", start) == ERROR_SUCCESS &&
              SetDword(k, u"ErrorControl", error_control) == ERROR_SUCCESS &&
              SetString(k, u"ImagePath", REG_EXPAND_SZ, binary) == ERROR_SUCCESS;
    if (ok && display) ok = SetString(k, u"DisplayName", REG_SZ, display) == ERROR_SUCCESS;
    if (ok && group && *group) ok = SetString(k, u"Group", REG_SZ, group) == ERROR_SUCCESS;
    if (ok && tag) ok = SetDword(k, u"Tag", new_tag) == ERROR_SUCCESS;
    if (ok && deps) ok = WriteDependencies(k, deps);
    // Win32 services get an account even when none is given, LocalSystem by default. A driver gets
    // ObjectName only if the caller passes one.
    if (ok && (start_name || (type & SERVICE_WIN32)))
      ok = SetString(k, u"ObjectName", REG_SZ, start_name ? start_name : u"LocalSystem") == ERROR_SUCCESS;
    // RegCreateKeyExW also opens a key that already exists, for example one without Type, which
    // ServiceExists does not count. A DeleteFlag left in it would make the new service look marked
    // for deletion.
    RegDeleteValueW(k, u"DeleteFlag");
    RegCloseKey(k);
    if (!ok) {
      DWORD err = GetLastError();
      // A half-written key must not stay: once Type is stored it would count as a service, and a
      // second attempt would fail with ERROR_SERVICE_EXISTS.
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"\\" + svc).c_str());
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::u16string(kServicesKey) + u"\\" + svc).c_str());
      SetLastError(err ? err : ERROR_REGISTRY_IO_FAILED);
      return nullptr;
    }
    {
      // A new service starts with a fresh runtime record.
      StateLock lock(svc);
      RemoveState(svc);
    }
    if (tag) *tag = new_tag;
    HANDLE h = InsertHandle(std::make_shared<ScHandle>(false, granted, svc));
    if (h) SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(h);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// SERVICE_NO_CHANGE or a null pointer leaves a setting as it is. Empty strings differ by field: an
// empty group removes Group, an empty dependency list clears both dependency values, and an empty
// binary path is refused.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control, LPCWSTR binary,
                                 LPCWSTR group, LPDWORD tag, LPCWSTR deps, LPCWSTR start_name, LPCWSTR,
                                 LPCWSTR display) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, SERVICE_CHANGE_CONFIG)) return FALSE;
    const std::u16string& svc = s->name();
    HKEY k;
    LSTATUS e = OpenServiceKey(svc, KEY_ALL_ACCESS, &k);
    if (e != ERROR_SUCCESS) {
      // The handle was opened while the service existed, so a key that is now gone means the
      // deletion was completed in the meantime.
      SetLastError(e == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : DWORD(e));
      return FALSE;
    }
    // Closes the key on every path out of the function, including an exception.
    struct Closer {
      HKEY k;
      ~Closer() { RegCloseKey(k); }
    } closer{k};
    if (MarkedForDelete(svc)) {
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return FALSE;
    }
    DWORD old_type = 0, old_start = 0;
    ReadDword(k, u"Type", &old_type);
    ReadDword(k, u"Start", &old_start);
    // The checks run on the combination that would result, not on the arguments alone. For an
    // own-process service, passing only SERVICE_BOOT_START is refused because the stored type is
    // not a driver; passing a driver type along with it is accepted.
    DWORD eff_type = type == SERVICE_NO_CHANGE ? old_type : type;
    DWORD eff_start = start == SERVICE_NO_CHANGE ? old_start : start;
    std::u16string old_group;
    ReadString(k, u"Group", &old_group);
    std::u16string eff_group = group ? std::u16string(group) : old_group;
    if (!ValidType(eff_type) || !ValidStart(eff_type, eff_start) ||
        (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) || (binary && !*binary) ||
        (tag && (eff_group.empty() || !(eff_type & SERVICE_DRIVER)))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (deps && DependsOnItself(deps, svc)) {
      SetLastError(ERROR_CIRCULAR_DEPENDENCY);
      return FALSE;
    }
    if (display && *display && DisplayNameTaken(display, svc)) {
      SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
      return FALSE;
    }
    bool ok = true;
    if (type != SERVICE_NO_CHANGE) ok = ok && SetDword(k, u"Type", type) == ERROR_SUCCESS;
    if (start != SERVICE_NO_CHANGE) ok = ok && SetDword(k, u"Start", start) == ERROR_SUCCESS;
    if (error_control != SERVICE_NO_CHANGE) ok = ok && SetDword(k, u"ErrorControl", error_control) == ERROR_SUCCESS;
    if (binary) ok = ok && SetString(k, u"ImagePath", REG_EXPAND_SZ, binary) == ERROR_SUCCESS;
    if (group) {
      if (*group) ok = ok && SetString(k, u"Group", REG_SZ, group) == ERROR_SUCCESS;
      else RegDeleteValueW(k, u"Group");
    }
    // The tag is chosen within the group the service will belong to, new or kept. *tag is written
    // only once the value has been stored.
    if (tag && ok) {
      DWORD t = NextTag(eff_group, svc);
      ok = SetDword(k, u"Tag", t) == ERROR_SUCCESS;
      if (ok) *tag = t;
    }
    if (deps) ok = ok && WriteDependencies(k, deps);
    if (start_name) ok = ok && SetString(k, u"ObjectName", REG_SZ, start_name) == ERROR_SUCCESS;
    if (display) ok = ok && SetString(k, u"DisplayName", REG_SZ, display) == ERROR_SUCCESS;
    if (!ok) {
      if (GetLastError() == 0) SetLastError(ERROR_REGISTRY_IO_FAILED);
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, SERVICE_QUERY_CONFIG)) return FALSE;
    // The size pointer is required even when the buffer is large enough, because it is filled in
    // on success as well.
    if (!needed) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    HKEY k;
    LSTATUS e = OpenServiceKey(s->name(), KEY_QUERY_VALUE, &k);
    if (e != ERROR_SUCCESS) {
      SetLastError(DWORD(e));
      return FALSE;
    }
    // The defaults stand for values the key lacks; a service without a tag reports 0.
    DWORD type = 0, start = 0, errc = 0, tagv = 0;
    ReadDword(k, u"Type", &type);
    ReadDword(k, u"Start", &start);
    ReadDword(k, u"ErrorControl", &errc);
    ReadDword(k, u"Tag", &tagv);
    std::u16string path, group, obj, display;
    ReadString(k, u"ImagePath", &path);
    ReadString(k, u"Group", &group);
    ReadString(k, u"ObjectName", &obj);
    // Falls back to the service name only if DisplayName is missing; a stored empty string is
    // returned empty.
    if (!ReadString(k, u"DisplayName", &display)) display = s->name();
    // Rebuilds the single list that CreateServiceW accepts, with the "+" put back on groups:
    // service a and group g give a\0+g\0\0. With no dependencies it is a lone NUL.
    std::u16string deps;
    for (const auto& d : ReadMultiString(k, u"DependOnService")) deps += d + u'\0';
    for (const auto& g : ReadMultiString(k, u"DependOnGroup")) deps += u"+" + g + u'\0';
    deps += u'\0';
    RegCloseKey(k);
    const std::u16string* strings[] = {&path, &group, &deps, &obj, &display};
    DWORD total = sizeof(QUERY_SERVICE_CONFIGW);
    // The dependency list already contains its closing NUL; the other strings get one added. With
    // path "C:\a", no group, the list a\0+g\0\0, LocalSystem and display name "x" that is 5 + 1 +
    // 6 + 12 + 2 = 26 characters, 52 bytes on top of the structure.
    for (const auto* str : strings) total += DWORD((str->size() + (str == &deps ? 0 : 1)) * sizeof(WCHAR));
    *needed = total;
    if (!config || size < total) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // The strings are packed straight after the structure, and its pointers point into the
    // caller's buffer, so they last only as long as that buffer. What put writes must match the
    // total computed above, character for character.
    auto* p = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    auto put = [&](const std::u16string& str, bool multi) {
      WCHAR* at = p;
      std::memcpy(p, str.data(), str.size() * sizeof(WCHAR));
      p += str.size();
      if (!multi) *p++ = 0;
      return at;
    };
    config->dwServiceType = type;
    config->dwStartType = start;
    config->dwErrorControl = errc;
    config->dwTagId = tagv;
    config->lpBinaryPathName = put(path, false);
    config->lpLoadOrderGroup = put(group, false);
    config->lpDependencies = put(deps, true);
    config->lpServiceStartName = put(obj, false);
    config->lpDisplayName = put(display, false);
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI DeleteService(SC_HANDLE service) {
  try {
    auto s = LookupService(service);
    if (!s) return FALSE;
    if (!HasAccess(*s, DELETE)) return FALSE;
    HKEY k;
    LSTATUS e = OpenServiceKey(s->name(), KEY_ALL_ACCESS, &k);
    if (e != ERROR_SUCCESS) {
      SetLastError(e == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : DWORD(e));
      return FALSE;
    }
    DWORD flag = 0;
    // A second request fails instead of setting the flag again, so only one caller sees the
    // deletion succeed.
    if (ReadDword(k, u"DeleteFlag", &flag) && flag) {
      RegCloseKey(k);
      SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
      return FALSE;
    }
    e = SetDword(k, u"DeleteFlag", 1);
    RegCloseKey(k);
    if (e != ERROR_SUCCESS) {
      SetLastError(DWORD(e));
      return FALSE;
    }
    // Runs after the flag is stored and this function's key is closed. TRUE means the service is
    // marked; s still holds its reference at this point, so the key may outlive the call.
    MaybeFinishDeletion(s->name());
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// Takes manager and service handles alike; the cast only refuses other kinds of object.
BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
  auto obj = std::dynamic_pointer_cast<ScHandle>(LookupHandle(reinterpret_cast<HANDLE>(h)));
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The local reference is dropped first so that it does not keep the object alive past
  // RemoveHandle. For a service handle, the ScHandle destructor and its Release run when the last
  // reference goes.
  obj.reset();
  return RemoveHandle(reinterpret_cast<HANDLE>(h)) ? TRUE : FALSE;
}
