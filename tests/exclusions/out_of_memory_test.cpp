// Out of memory in the exclusions' matching and appliers (and the custom-action check of the
// settings readers): whichever allocation of the call fails, no exception leaves the function,
// and a call that meets no failure gives the right answer. The program's operator new fails
// the n-th allocation of the calling thread when armed, for n = 1, 2, ... until a call runs
// through without meeting the failure.
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "config/realtime_config.h"
#include "exclusions/exception_list.h"
#include "exclusions/exception_process.h"
#include "exclusions/spyware_list.h"
#include "exclusions/spyware_setting.h"
#include "exclusions_fixture.h"

namespace {
thread_local long g_failAt = 0;  // 0: disarmed
thread_local long g_seen = 0;
thread_local bool g_hit = false;
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_failAt > 0 && ++g_seen == g_failAt) {
    g_hit = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The non-throwing forms fail the same allocations, with a null pointer.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Over-aligned allocations come from aligned_alloc; they are counted too.
void* operator new(std::size_t n, std::align_val_t a) {
  if (g_failAt > 0 && ++g_seen == g_failAt) {
    g_hit = true;
    throw std::bad_alloc();
  }
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace orvik::test {
namespace {

class OutOfMemoryTest : public ExclusionsTest {
 protected:
  // Runs the call with the n-th allocation failing, for every n the call reaches. Returns the
  // answer of the first run that met no failure (and counts the failures met).
  bool EveryAllocationFails(const char* what, const std::function<bool()>& call, int* failures) {
    *failures = 0;
    for (long n = 1; n < 100000; ++n) {
      bool escaped = false, result = false;
      g_seen = 0;
      g_hit = false;
      g_failAt = n;
      try {
        result = call();
      } catch (...) {
        escaped = true;
      }
      g_failAt = 0;
      EXPECT_FALSE(escaped) << what << ": an exception left the call at allocation " << n;
      if (!g_hit) return result;
      ++*failures;
    }
    ADD_FAILURE() << what << ": no run without a failure";
    return false;
  }
};

TEST_F(OutOfMemoryTest, NoExceptionLeavesTheMatchingOrTheAppliers) {
  OpenChannel();
  ExceptionList list{};
  InitExceptionList(&list);
  RegSetString(kRtKey, u"ExcludedFolder", u"C:\\TEMP|D:\\DATA");
  RegSetString(kRtKey, u"ExcludedFile", u"C:\\A\\X.EXE|README");
  RegSetString(kRtKey, u"ExcludedExt", u"TMP,LOG");
  {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRtKey.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    GetExceptionListFromReg(h, &list);
    RegCloseKey(h);
  }
  RegSetDword(kRtKey + u"\\Add PIDs", u"editor.exe", 1201);
  RegSetDword(kSpyKey, u"AdditionalThreatExclusionList", 1);
  RegSetString(kSpyKey, u"AdditionalThreatExclusionInfo", u"X,Y");
  RegSetString(kSpyKey, u"DefaultNegativeAllSupportList", u"APP_One,APP_Two,");
  CSpywareCleanSetting store;

  const struct {
    const char* what;
    std::function<bool()> call;
    bool answer;  // without a failure
  } calls[] = {
      {"IsExceptionFolder", [&] { return IsExceptionFolder(&list, u"D:\\DATA\\SUB\\"); }, true},
      {"IsExceptionFile (name)", [&] { return IsExceptionFile(&list, u"C:\\B\\README"); }, true},
      {"IsExceptionFile (extension)", [&] { return IsExceptionFile(&list, u"C:\\B\\RUN.LOG"); }, true},
      {"CheckCustActionFormat", [] { return CheckCustActionFormat(u"Universe-1-3,Virus_A-2-0"); }, true},
      {"SetExceptionProcess",
       [] {
         SetExceptionProcess();
         return true;
       },
       true},
      {"ApplyZuviSpywareExceptionList", [&] { return ApplyZuviSpywareExceptionList(&store, 0); }, true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    int failures = 0;
    EXPECT_EQ(EveryAllocationFails(c.what, c.call, &failures), c.answer);
    EXPECT_GT(failures, 0) << "the call allocates nothing: the test shows nothing";
  }
  DeinitExceptionList(&list);
}

}  // namespace
}  // namespace orvik::test
