// The module table: shared objects loaded with dlopen under Windows names, resource-only
// (data file) modules, the built-in system DLLs, and the executable's own module.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../file/files_internal.h"
#include "module_internal.h"
#include "win32/drive.h"
#include "win32/file.h"
#include "win32/internal/path.h"
#include "win32/module.h"

namespace w32::modules {

// Keeps one table of loaded modules and answers the Windows module calls from it; an HMODULE is
// the address of a Module in that table. LoadLibraryExW turns a name into a file or a built-in
// through Locate, then reuses an entry with the same file and kind, or adds one and runs its
// DllMain. FreeLibrary drops references and removes the entry with the last one. The lookup calls
// find entries by handle, name or address. Helpers such as Find and Exe take no lock themselves,
// so their callers hold the table's mutex first.
struct Module {
  enum class Kind { Executable, Shared, Data, Builtin } kind = Kind::Shared;
  std::string host;     // host file
  std::u16string name;  // file name, for GetModuleHandleW
  void* dl = nullptr;
  struct link_map* map = nullptr;  // the object's own link map (exports are only its own)
  // Counts loads of shared and data modules. The executable and the built-ins stay at 1, because
  // FreeLibrary returns before touching their count.
  int refs = 0;
  // Device and inode of the file that was asked for, not of its memory copy, so a second load of
  // the same file is recognised whatever path led to it. Both stay 0 for built-ins.
  dev_t dev = 0;
  ino_t ino = 0;
  std::map<std::string, void*> exports;  // built-ins
  bool resources_read = false;
  ElfFacts elf;  // resources (read on first use for code modules)
  // A module loaded through a descriptor ("/proc/self/fd/N"): the descriptor, kept while the
  // loader may know the object by that name, so the number is never reused under it.
  int load_fd = -1;
  std::string load_name;
};

// Unloads a shared module's object. Its descriptor is closed only once the loader no longer
// has an object by that name or file; otherwise it stays open for good, because the loader
// matches later loads by name first.
void Unload(Module* m) {
  if (m->dl) dlclose(m->dl);
  m->dl = nullptr;
  if (m->load_fd < 0) return;
  // RTLD_NOLOAD loads nothing: it returns a handle only if the object is still resident. That
  // handle adds a reference, so it is closed again at once.
  if (void* still = dlopen(m->load_name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still);
  } else {
    close(m->load_fd);
  }
  m->load_fd = -1;
}

namespace {

// The mutex is recursive because DllMain runs while it is held and may call back into
// LoadLibraryExW or GetProcAddress on the same thread.
struct Table {
  std::recursive_mutex mu;
  // Owns the modules. The key is the address handed out as HMODULE, and the unique_ptr keeps that
  // address fixed while the map changes.
  std::map<const Module*, std::unique_ptr<Module>> modules;
  Module* exe = nullptr;
};

Table& T() {
  static Table* t = new Table;  // used from static initialisers of other areas and at exit
  return *t;
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s) c = ToLowerW(c);
  return s;
}

// Windows' default extension: a name without one gets ".dll"; a trailing dot means none.
std::u16string WithExtension(std::u16string name) {
  // Only the last path part decides: "a.b\foo" becomes "a.b\foo.dll" although the folder has a
  // dot, "foo.drv" stays as it is, and "foo." becomes "foo".
  size_t slash = name.find_last_of(u"\\/");
  std::u16string_view base = std::u16string_view(name).substr(slash == std::u16string::npos ? 0 : slash + 1);
  if (!base.empty() && base.back() == u'.') {
    name.pop_back();
    return name;
  }
  if (base.find(u'.') == std::u16string_view::npos) name += u".dll";
  return name;
}

std::u16string BaseName(const std::string& host) {
  size_t s = host.rfind('/');
  return files::FromHost(s == std::string::npos ? host : host.substr(s + 1));
}

std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return buf;
}

// Creates the executable's entry on first use and returns the same one afterwards. dlopen(nullptr)
// gives a handle for the main program, and its link map lets OwnedBy keep symbols of other
// libraries out.
Module* Exe() {
  Table& t = T();
  if (!t.exe) {
    auto m = std::make_unique<Module>();
    m->kind = Module::Kind::Executable;
    m->host = ExePath();
    m->name = BaseName(m->host);
    m->refs = 1;
    m->dl = dlopen(nullptr, RTLD_NOW);
    if (m->dl) dlinfo(m->dl, RTLD_DI_LINKMAP, &m->map);
    struct stat st;
    if (stat(m->host.c_str(), &st) == 0) {
      m->dev = st.st_dev;
      m->ino = st.st_ino;
    }
    t.exe = m.get();
    t.modules[m.get()] = std::move(m);
  }
  return t.exe;
}

// A null handle means the executable. Any other handle is only compared with the table's keys, not
// dereferenced, so one that is not in the table gives null.
Module* Find(HMODULE h) {
  if (!h) return Exe();
  Table& t = T();
  auto it = t.modules.find(reinterpret_cast<const Module*>(h));
  return it == t.modules.end() ? nullptr : it->second.get();
}

Module* FindBuiltin(const std::u16string& name) {
  std::u16string key = Lower(WithExtension(name));
  for (auto& [k, m] : T().modules)
    if (m->kind == Module::Kind::Builtin && m->name == key) return m.get();
  return nullptr;
}

void ReadResources(Module* m) {
  if (m->resources_read) return;
  // Set before the read, so a file that fails is not read again on each call. LoadLibraryExW and
  // RegisterBuiltinModule set it themselves, which leaves only the executable to be read here.
  m->resources_read = true;
  if (m->kind == Module::Kind::Builtin || m->host.empty()) return;
  DWORD err = 0;
  ElfFacts f;
  if (ReadElf(m->host, &f, &err)) {
    m->elf.has_resources = f.has_resources;
    m->elf.resources = std::move(f.resources);
  }
}

// Whether addr belongs to the object of map.
bool OwnedBy(void* addr, struct link_map* map) {
  if (!map) return true;
  Dl_info info;
  struct link_map* owner = nullptr;
  if (!dladdr1(addr, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP)) return false;
  return owner == map;
}

using DllMainFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// dlsym also searches the libraries the object depends on. Without the ownership test, a module
// lacking a DllMain would run that of a dependency.
DllMainFn EntryPoint(Module* m) {
  if (!m->dl) return nullptr;
  void* sym = dlsym(m->dl, "DllMain");
  if (!sym || !OwnedBy(sym, m->map)) return nullptr;
  return reinterpret_cast<DllMainFn>(sym);
}

HMODULE Handle(Module* m) { return reinterpret_cast<HMODULE>(m); }

HMODULE FailM(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// Where a name leads: the host file, or a built-in module. For a Windows path with a folder,
// *file is a reading descriptor of the file resolution found (opened beneath the folder it
// checked, never through a link), and the file is loaded through that descriptor, so a folder
// swapped meanwhile cannot have another file loaded.
bool Locate(const std::u16string& given, std::string* host, HostFd* file, Module** builtin, DWORD* err) {
  // Host paths (tests, tools) are taken literally; Windows names get the default extension.
  std::u16string name = !given.empty() && given[0] == u'/' ? given : WithExtension(given);
  bool has_folder = name.find_first_of(u"\\/:") != std::u16string::npos;
  // A bare name is tried in a fixed order: the exact name beside the executable, then the same
  // folder ignoring case, then the built-ins. A regular file there therefore hides a built-in of
  // the same name.
  if (!has_folder) {
    std::string exe = ExePath();
    std::string dir = exe.substr(0, exe.rfind('/'));
    std::string exact = dir + "/" + files::ToHost(name);
    struct stat st;
    std::string found;
    if (stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      *host = exact;
      return true;
    }
    if (files::FindNoCase(dir, name, &found) && stat((dir + "/" + found).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      *host = dir + "/" + found;
      return true;
    }
    if (Module* b = FindBuiltin(name)) {
      *builtin = b;
      return true;
    }
    *err = ERROR_MOD_NOT_FOUND;
    return false;
  }
  if (name[0] == u'/') {
    *host = files::ToHost(name);
  } else {
    ResolvedPath r;
    DWORD e = 0;
    if (!ResolveWindowsPathEx(name.c_str(), &r, &e) || !r.exists || r.leaf.empty()) {
      *err = ERROR_MOD_NOT_FOUND;
      return false;
    }
    file->Reset(files::OpenResolved(r, O_RDONLY));
    struct stat seen, opened;
    // Compares device and inode of the descriptor from resolution with the one just opened. If the
    // file was replaced in between, or is not a regular file, the load fails rather than going on
    // with another file.
    if (!file->Valid() || fstat(r.self.Get(), &seen) != 0 || fstat(file->Get(), &opened) != 0 ||
        seen.st_dev != opened.st_dev || seen.st_ino != opened.st_ino || !S_ISREG(opened.st_mode)) {
      *err = ERROR_MOD_NOT_FOUND;
      return false;
    }
    *host = r.host;
    return true;
  }
  struct stat st;
  if (stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = ERROR_MOD_NOT_FOUND;
    return false;
  }
  return true;
}

// A module's file copied into memory, to be loaded in its place. The loader opens what it
// loads while it holds its own lock; an open under a monitored drive waits for the on-access
// reader of this process, and that reader needs the loader's lock itself the first time it
// touches a loaded module's thread-local storage: each would wait for the other. An open of a
// memory file raises no on-access event. -1 when no copy could be made.
int MemoryCopy(const std::string& path, const std::string& name) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return -1;
  int out = memfd_create(name.c_str(), MFD_CLOEXEC);
  bool ok = out >= 0;
  std::vector<char> buf(ok ? 1u << 20 : 0);
  while (ok) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than offered, so it continues from done: with n = 1000 and a
    // first write of 600, the next offers the 400 bytes from offset 600.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  close(in);
  if (!ok && out >= 0) {
    close(out);
    out = -1;
  }
  return out;
}

}  // namespace
}  // namespace w32::modules

using w32::modules::Module;

HMODULE WINAPI LoadLibraryExW(LPCWSTR file, HANDLE, DWORD flags) {
  using namespace w32::modules;
  try {
    if (!file || !*file) return FailM(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    std::string host;
    w32::HostFd located;
    Module* builtin = nullptr;
    DWORD err = 0;
    if (!Locate(file, &host, &located, &builtin, &err)) return FailM(err);
    if (builtin) {
      SetLastError(ERROR_SUCCESS);
      return Handle(builtin);
    }
    // What is read and loaded: the located descriptor's file when there is one.
    const std::string load = located.Valid() ? w32::files::FdPath(located.Get()) : host;
    struct stat st;
    if (stat(load.c_str(), &st) != 0) return FailM(ERROR_MOD_NOT_FOUND);
    bool as_data = flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ElfFacts facts;
    if (!ReadElf(load, &facts, &err)) return FailM(err == ERROR_FILE_NOT_FOUND ? ERROR_MOD_NOT_FOUND : err);
    if (facts.kind != ElfKind::SharedObject && facts.kind != ElfKind::Executable) return FailM(ERROR_BAD_EXE_FORMAT);
    // The running executable's own file gives its module; other executables load as data.
    Module* exe = Exe();
    // Device and inode decide, so another path to the running program also gives its own module,
    // and its count is left alone. A data request goes on and gets a separate entry.
    if (!as_data && exe->dev == st.st_dev && exe->ino == st.st_ino) {
      SetLastError(ERROR_SUCCESS);
      return Handle(exe);
    }
    // Has to follow the test above, which needs as_data as the caller asked for it: set earlier,
    // the running program's own file could become a data module.
    if (facts.kind == ElfKind::Executable) as_data = true;
    Module::Kind kind = as_data ? Module::Kind::Data : Module::Kind::Shared;
    // Modules already loaded the same way are shared.
    for (auto& [k, m] : T().modules) {
      if (m->kind == Module::Kind::Builtin || m->dev != st.st_dev || m->ino != st.st_ino) continue;
      // The kind must match as well. Loading one file as code and then as data gives two handles;
      // loading it twice as code gives one with refs at 2, and DllMain is not called again.
      if (m->kind == kind) {
        ++m->refs;
        SetLastError(ERROR_SUCCESS);
        return Handle(m.get());
      }
    }
    auto m = std::make_unique<Module>();
    m->kind = kind;
    m->host = host;
    m->name = BaseName(host);
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    m->refs = 1;
    m->resources_read = true;
    m->elf.has_resources = facts.has_resources;
    m->elf.resources = std::move(facts.resources);
    if (kind == Module::Kind::Shared) {
      const int copy = MemoryCopy(load, host.substr(host.rfind('/') + 1));
      const std::string copy_name = copy >= 0 ? w32::files::FdPath(copy) : load;
      dlerror();
      m->dl = dlopen(copy_name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!m->dl) {
        if (copy >= 0) close(copy);
        const char* why = dlerror();
        // The loader gives only text, so its wording picks the code: this phrase means that a
        // file, such as a dependency, could not be opened; anything else counts as a bad image.
        bool missing_dependency = why && strstr(why, "cannot open shared object file");
        return FailM(missing_dependency ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
      }
      dlinfo(m->dl, RTLD_DI_LINKMAP, &m->map);
      if (copy >= 0) {
        // The descriptor now belongs to the module, and Unload decides when to close it. If no
        // copy was made, the located descriptor takes this role; a plain host path leaves load_fd
        // at -1.
        m->load_fd = copy;
        m->load_name = copy_name;
      } else if (located.Valid()) {
        m->load_fd = located.Release();
        m->load_name = load;
      }
    }
    Module* raw = m.get();
    // The entry goes in before DllMain runs, so that calls DllMain makes with its own handle find
    // it.
    T().modules[raw] = std::move(m);
    if (DllMainFn entry = EntryPoint(raw)) {
      if (!entry(reinterpret_cast<HINSTANCE>(raw), DLL_PROCESS_ATTACH, nullptr)) {
        // A refused attach sends no DLL_PROCESS_DETACH. Unload comes first because erase destroys
        // the Module that raw points to.
        Unload(raw);
        T().modules.erase(raw);
        return FailM(ERROR_DLL_INIT_FAILED);
      }
    }
    SetLastError(ERROR_SUCCESS);
    return Handle(raw);
  } catch (...) {
    return FailM(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HMODULE WINAPI LoadLibraryW(LPCWSTR file) { return LoadLibraryExW(file, nullptr, 0); }

HMODULE WINAPI LoadLibraryExA(LPCSTR file, HANDLE h, DWORD flags) {
  if (!file) return w32::modules::FailM(ERROR_INVALID_PARAMETER);
  std::u16string w = w32::files::FromAnsi(file);
  return LoadLibraryExW(w.c_str(), h, flags);
}

HMODULE WINAPI LoadLibraryA(LPCSTR file) { return LoadLibraryExA(file, nullptr, 0); }

BOOL WINAPI FreeLibrary(HMODULE h) {
  using namespace w32::modules;
  std::unique_ptr<Module> victim;
  {
    std::lock_guard<std::recursive_mutex> lock(T().mu);
    // Find would turn null into the executable, but here null is an invalid handle.
    Module* m = h ? Find(h) : nullptr;
    if (!m) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (m->kind == Module::Kind::Builtin || m->kind == Module::Kind::Executable) return TRUE;
    if (--m->refs > 0) return TRUE;
    if (DllMainFn entry = EntryPoint(m)) entry(reinterpret_cast<HINSTANCE>(m), DLL_PROCESS_DETACH, nullptr);
    auto it = T().modules.find(m);
    victim = std::move(it->second);
    T().modules.erase(it);
  }
  // Runs after the lock taken above is released, because dlclose may run the object's destructors.
  // victim keeps the Module alive although its handle no longer resolves.
  Unload(victim.get());
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE h, LPCSTR name) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  Module* m = Find(h);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Windows passes an ordinal as a small integer in place of the name; values below 65536 are
  // refused before they could be read as a string.
  if (!name || reinterpret_cast<uintptr_t>(name) >> 16 == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* sym = nullptr;
  if (m->kind == Module::Kind::Builtin) {
    auto it = m->exports.find(name);
    if (it != m->exports.end()) sym = it->second;
  } else if (m->dl) {
    // The search also covers the object's dependencies; a symbol found there is dropped, because a
    // module answers only for its own exports.
    sym = dlsym(m->dl, name);
    if (sym && !OwnedBy(sym, m->map)) sym = nullptr;
  }
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

namespace {

Module* ByName(LPCWSTR name) {
  using namespace w32::modules;
  std::u16string n = name[0] == u'/' ? std::u16string(name) : WithExtension(name);
  bool has_folder = n.find_first_of(u"\\/:") != std::u16string::npos;
  if (has_folder) {
    std::string host;
    w32::HostFd located;
    Module* builtin = nullptr;
    DWORD err = 0;
    if (!Locate(n, &host, &located, &builtin, &err)) return nullptr;
    if (builtin) return builtin;
    struct stat st;
    if (located.Valid() ? fstat(located.Get(), &st) != 0 : stat(host.c_str(), &st) != 0) return nullptr;
    for (auto& [k, m] : T().modules)
      if (m->kind != Module::Kind::Data && m->kind != Module::Kind::Builtin && m->dev == st.st_dev &&
          m->ino == st.st_ino)
        return m.get();
    return nullptr;
  }
  Exe();
  for (auto& [k, m] : T().modules)
    if (m->kind != Module::Kind::Data && w32::files::EqualNoCase(m->name, n)) return m.get();
  return nullptr;
}

}  // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  if (!name) return Handle(Exe());
  Module* m = ByName(name);
  if (!m) return FailM(ERROR_MOD_NOT_FOUND);
  return Handle(m);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  if (!name) return GetModuleHandleW(nullptr);
  std::u16string w = w32::files::FromAnsi(name);
  return GetModuleHandleW(w.c_str());
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* out) {
  using namespace w32::modules;
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  Module* m = nullptr;
  // With this flag name is an address, not text. The loader tells which object contains it, and
  // the scan looks for the entry with that link map; an object loaded outside this table gives
  // ERROR_MOD_NOT_FOUND.
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    struct link_map* owner = nullptr;
    if (dladdr1(reinterpret_cast<const void*>(name), &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP)) {
      Module* exe = Exe();
      for (auto& [k, mod] : T().modules)
        if (mod->map == owner && (mod->kind == Module::Kind::Shared || mod.get() == exe)) m = mod.get();
    }
  } else {
    m = name ? ByName(name) : Exe();
  }
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // A shared module gains a reference here, which the caller gives back with FreeLibrary. Other
  // kinds are returned without touching their count.
  if (!(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) &&
      m->kind == Module::Kind::Shared)
    ++m->refs;
  *out = Handle(m);
  return TRUE;
}

namespace {

// Built-ins have no host file, so they are placed in the system folder: "kernel32.dll" gives
// "C:\WINDOWS\system32\kernel32.dll". Data modules are reported as not found.
bool ModuleWindowsName(HMODULE h, std::u16string* out) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  Module* m = Find(h);
  if (!m || m->kind == Module::Kind::Data) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  if (m->kind == Module::Kind::Builtin) *out = u"C:\\WINDOWS\\system32\\" + m->name;
  else *out = w32::HostToWindowsPath(m->host);
  return true;
}

}  // namespace

DWORD WINAPI GetModuleFileNameW(HMODULE h, LPWSTR buf, DWORD n) {
  std::u16string s;
  if (!ModuleWindowsName(h, &s)) return 0;
  if (!buf || n == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs a place too, so a name of exactly n does not fit: for 10 characters and n
  // = 10, nine are copied, buf[9] is 0 and 10 is returned.
  if (s.size() >= n) {
    std::copy(s.begin(), s.begin() + (n - 1), buf);
    buf[n - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
  }
  std::copy(s.begin(), s.end(), buf);
  buf[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

DWORD WINAPI GetModuleFileNameA(HMODULE h, LPSTR buf, DWORD n) {
  std::u16string w;
  if (!ModuleWindowsName(h, &w)) return 0;
  std::string s = w32::files::ToAnsi(w);
  if (!buf || n == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (s.size() >= n) {
    memcpy(buf, s.data(), n - 1);
    buf[n - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return n;
  }
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

namespace {

std::u16string WindowsFolder(bool system) {
  std::string host;
  DWORD err;
  if (w32::ResolveWindowsPath(u"C:\\WINDOWS", &host, &err)) {
    // Failures are ignored, and the usual one is that the folder already exists. The parent is
    // made first because mkdir creates one level only. The Windows name is returned even when
    // nothing could be made.
    mkdir(host.c_str(), 0755);
    if (system) mkdir((host + "/system32").c_str(), 0755);
  }
  return system ? u"C:\\WINDOWS\\system32" : u"C:\\WINDOWS";
}

}  // namespace

UINT WINAPI GetWindowsDirectoryW(LPWSTR buf, UINT n) { return w32::files::CopyOutW(WindowsFolder(false), buf, n); }
UINT WINAPI GetSystemDirectoryW(LPWSTR buf, UINT n) { return w32::files::CopyOutW(WindowsFolder(true), buf, n); }
UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT n) {
  return w32::files::CopyOutA(w32::files::ToAnsi(WindowsFolder(false)), buf, n);
}
UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT n) {
  return w32::files::CopyOutA(w32::files::ToAnsi(WindowsFolder(true)), buf, n);
}

namespace w32 {

// May be called again for the same name: an existing entry is extended, so its handle stays the
// same.
void RegisterBuiltinModule(std::u16string_view name, const std::vector<BuiltinExport>& exports) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  std::u16string key = Lower(WithExtension(std::u16string(name)));
  Module* m = FindBuiltin(key);
  if (!m) {
    auto mod = std::make_unique<Module>();
    mod->kind = Module::Kind::Builtin;
    mod->name = key;
    mod->refs = 1;
    mod->resources_read = true;
    m = mod.get();
    T().modules[m] = std::move(mod);
  }
  for (const auto& e : exports)
    if (e.name) m->exports[e.name] = e.address;
}

void RegisterBuiltinModule(std::u16string_view name, std::initializer_list<BuiltinExport> exports) {
  RegisterBuiltinModule(name, std::vector<BuiltinExport>(exports));
}

std::string ModuleHostPath(HMODULE module) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  Module* m = Find(module);
  return m && m->kind != Module::Kind::Builtin ? m->host : std::string();
}

// The pointers lead into the module's own vector and outlive the lock, but not the module: after
// the last FreeLibrary they dangle. On false, the outputs are left as they were.
bool ModuleResources(HMODULE module, const BYTE** data, size_t* size) {
  using namespace w32::modules;
  std::lock_guard<std::recursive_mutex> lock(T().mu);
  Module* m = Find(module);
  if (!m) return false;
  ReadResources(m);
  if (!m->elf.has_resources) return false;
  *data = m->elf.resources.data();
  *size = m->elf.resources.size();
  return true;
}

}  // namespace w32

namespace {

// The layer's own kernel32 exports of this area; other areas may add theirs.
[[maybe_unused]] const bool g_kernel32 = [] {
  // Runs during static initialisation, which works because T() builds the table on its first call.
  // Export names are matched with case, while the module name is not.
  w32::RegisterBuiltinModule(
      u"kernel32.dll",
      {{"CreateFileW", reinterpret_cast<void*>(&CreateFileW)},
       {"GetFileAttributesW", reinterpret_cast<void*>(&GetFileAttributesW)},
       {"GetModuleHandleW", reinterpret_cast<void*>(&GetModuleHandleW)},
       {"GetModuleFileNameW", reinterpret_cast<void*>(&GetModuleFileNameW)},
       {"GetProcAddress", reinterpret_cast<void*>(&GetProcAddress)},
       {"LoadLibraryW", reinterpret_cast<void*>(&LoadLibraryW)},
       {"LoadLibraryExW", reinterpret_cast<void*>(&LoadLibraryExW)},
       {"FreeLibrary", reinterpret_cast<void*>(&FreeLibrary)},
       {"GetDriveTypeW", reinterpret_cast<void*>(&GetDriveTypeW)},
       {"GetDiskFreeSpaceExW", reinterpret_cast<void*>(&GetDiskFreeSpaceExW)},
       {"SetErrorMode", reinterpret_cast<void*>(&SetErrorMode)}});
  return true;
}();

}  // namespace
