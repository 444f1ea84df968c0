// Modules: shared objects loaded by Windows names and paths, their own exports, DllMain, the
// built-in system DLLs, the executable's module and file name, the Windows folders.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }
std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }

using AddFn = int (*)(int, int);
using CountFn = int (*)();

int BuiltinAnswer() { return 42; }

// GetProcAddress typed as the export is (through void*, as callers of FARPROC do).
template <class F>
F Proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

class ModuleTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    c_ = orvik::test::TestRoot() + "/drive_c";
    fs::create_directories(c_);
    ASSERT_TRUE(OrvikSetDriveFolder(u'C', c_.c_str()));
  }
  // A copy of a built test module on drive C:, returned as a Windows path.
  std::u16string CopyToC(const std::string& module, const std::string& rel) {
    fs::create_directories(fs::path(c_ + "/" + rel).parent_path());
    fs::copy_file(orvik::test::BuildOut() + "/" + module, c_ + "/" + rel, fs::copy_options::overwrite_existing);
    std::u16string w = u"C:\\" + W(rel);
    for (auto& ch : w)
      if (ch == u'/') ch = u'\\';
    return w;
  }
  std::string c_;
};

TEST_F(ModuleTest, LoadsBareNamesFromTheProgramFolder) {
  for (const char16_t* name : {u"testmod.dll", u"TESTMOD.DLL", u"testmod"}) {
    SCOPED_TRACE(N(name));
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(m, nullptr) << GetLastError();
    auto add = Proc<AddFn>(m, "TestModAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(40, 2), 42);
    // One load, one DllMain attach, however often it is loaded.
    auto attached = Proc<CountFn>(m, "TestModAttachCount");
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached(), 1);
    EXPECT_EQ(GetModuleHandleW(u"TestMod.dll"), m);
    EXPECT_TRUE(FreeLibrary(m));
  }
  EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, ReferencesAreCounted) {
  HMODULE a = LoadLibraryW(u"testmod.dll");
  HMODULE b = LoadLibraryA("testmod.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  // Still loaded: the second reference holds it.
  EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), a);
  auto attached = Proc<CountFn>(b, "TestModAttachCount");
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached(), 1);
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleW(u"testmod.dll"), nullptr);
  EXPECT_FALSE(FreeLibrary(b));
}

TEST_F(ModuleTest, LoadsWindowsAndHostPaths) {
  std::u16string win = CopyToC("testmod.dll", "Program Files/Quolvex/VtaDog.dll");
  HMODULE m = LoadLibraryW(u"c:\\program files\\quolvex\\vtadog.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(m, "TestModAdd"), nullptr);
  WCHAR buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, buf, MAX_PATH);
  EXPECT_EQ(N(std::u16string(buf, n)), N(win));  // the name as stored
  EXPECT_EQ(GetModuleHandleW(u"VTADOG.DLL"), m);
  EXPECT_EQ(GetModuleHandleW(win.c_str()), m);
  FreeLibrary(m);
  // Any ELF shared object loads whatever its extension; an absolute host path too.
  std::string host = c_ + "/plugin.bin";
  fs::copy_file(orvik::test::BuildOut() + "/testmod.dll", host, fs::copy_options::overwrite_existing);
  m = LoadLibraryW(W(host).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "TestModAdd"), nullptr);
  FreeLibrary(m);
}

// Modules loaded by Windows paths are distinct objects, one after the other and side by side,
// however the loader names them inside.
TEST_F(ModuleTest, ModulesLoadedByPathStayApart) {
  std::u16string one = CopyToC("testmod.dll", "apart/one.dll");
  std::u16string two = CopyToC("testmod.dll", "apart/two.dll");
  std::u16string three = CopyToC("testmodres.dll", "apart/three.dll");
  HMODULE a = LoadLibraryW(one.c_str());
  ASSERT_NE(a, nullptr) << GetLastError();
  HMODULE b = LoadLibraryW(two.c_str());
  ASSERT_NE(b, nullptr) << GetLastError();
  EXPECT_NE(a, b);
  EXPECT_NE(GetProcAddress(a, "TestModAdd"), GetProcAddress(b, "TestModAdd"));
  FreeLibrary(b);
  HMODULE c = LoadLibraryW(three.c_str());
  ASSERT_NE(c, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(a, "TestModAdd"), GetProcAddress(c, "TestModAdd"));
  WCHAR buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(c, buf, MAX_PATH);
  EXPECT_EQ(N(std::u16string(buf, n)), N(three));
  FreeLibrary(c);
  FreeLibrary(a);
}

TEST_F(ModuleTest, FailuresHaveWindowsErrors) {
  struct {
    std::u16string name;
    DWORD error;
  } cases[] = {
      {u"nosuchmodule.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\nowhere\\nosuch.dll", ERROR_MOD_NOT_FOUND},
      {u"Q:\\unmapped.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\text.dll", ERROR_BAD_EXE_FORMAT},
      {u"testinit.dll", ERROR_DLL_INIT_FAILED},
      {u"", ERROR_INVALID_PARAMETER},
  };
  std::ofstream(c_ + "/text.dll") << "not an object file";
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.name));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(GetModuleHandleW(u"testinit.dll"), nullptr);
}

TEST_F(ModuleTest, OnlyTheModulesOwnExportsResolve) {
  HMODULE m = LoadLibraryW(u"testmod.dll");
  ASSERT_NE(m, nullptr);
  // testmod links the layer, whose CreateFileW is not testmod's export.
  for (const char* name : {"NoSuchExport", "CreateFileW", "malloc"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetProcAddress(m, name), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(1)), nullptr);  // ordinals
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  HMODULE from = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(GetProcAddress(m, "TestModAdd")), &from));
  EXPECT_EQ(from, m);
  FreeLibrary(m);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "TestModAdd"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, BuiltinModulesResolveWithoutAFile) {
  w32::RegisterBuiltinModule(u"OrvTest32.dll", {{"Answer", reinterpret_cast<void*>(&BuiltinAnswer)}});
  for (const char16_t* name : {u"orvtest32.dll", u"ORVTEST32", u"OrvTest32.DLL"}) {
    SCOPED_TRACE(N(name));
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(m, nullptr);
    auto fn = Proc<CountFn>(m, "Answer");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetProcAddress(m, "answer"), nullptr);  // export names are case-sensitive
    EXPECT_EQ(GetModuleHandleW(u"orvtest32.dll"), m);
    WCHAR buf[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(m, buf, MAX_PATH), 0u);
    EXPECT_EQ(N(buf), "C:\\WINDOWS\\system32\\orvtest32.dll");
    EXPECT_TRUE(FreeLibrary(m));
  }
  // The layer registers its own kernel32 exports.
  HMODULE k = GetModuleHandleW(u"KERNEL32.DLL");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "CreateFileW")), reinterpret_cast<void*>(&CreateFileW));
  // A file in the program folder comes before a built-in of the same name.
  w32::RegisterBuiltinModule(u"testmod.dll", {{"Answer", reinterpret_cast<void*>(&BuiltinAnswer)}});
  HMODULE m = LoadLibraryW(u"testmod.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_NE(GetProcAddress(m, "TestModAdd"), nullptr);
  FreeLibrary(m);
}

TEST_F(ModuleTest, TheExecutableAndItsName) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  HMODULE again = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &again));
  EXPECT_EQ(again, self);
  char exe[PATH_MAX];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = 0;
  std::u16string want = w32::HostToWindowsPath(exe);
  WCHAR buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(N(buf), N(want));
  // The Windows form leads back to the executable.
  std::string host;
  DWORD err = 0;
  ASSERT_TRUE(w32::ResolveWindowsPath(buf, &host, &err));
  EXPECT_TRUE(fs::equivalent(host, exe));
  // A buffer too small: cut, terminated, nSize returned.
  WCHAR small[8];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(N(small), N(want.substr(0, 7)));
  char narrow[MAX_PATH * 4];
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, sizeof narrow), want.size());
  // Loading the executable's own file by path gives its module.
  HMODULE same = LoadLibraryW(W(exe).c_str());
  EXPECT_EQ(same, self);
}

TEST_F(ModuleTest, DataFileModulesHaveNoCode) {
  std::u16string win = CopyToC("testmod.dll", "data/res.dll");
  HMODULE m = LoadLibraryExW(win.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "TestModAdd"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  WCHAR buf[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(m, buf, MAX_PATH), 0u);
  EXPECT_EQ(GetModuleHandleW(u"res.dll"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
  // An executable loads for its resources only.
  std::string child = orvik::test::BuildOut() + "/files_child";
  m = LoadLibraryW(W(child).c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetProcAddress(m, "main"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(ModuleTest, WindowsFolders) {
  WCHAR buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(N(buf), "C:\\WINDOWS");
  EXPECT_EQ(GetWindowsDirectoryW(buf, 10), 11u);  // no room for the terminator
  n = GetSystemDirectoryW(buf, MAX_PATH);
  EXPECT_EQ(N(std::u16string(buf, n)), "C:\\WINDOWS\\system32");
  EXPECT_EQ(GetFileAttributesW(buf), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  char a[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(a, MAX_PATH), 10u);
  EXPECT_STREQ(a, "C:\\WINDOWS");
}

}  // namespace
