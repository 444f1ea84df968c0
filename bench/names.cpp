// The Windows form of host names (win32/hostname.h) beside the plain UTF-8 conversion it
// replaced, on the host paths the real-time monitor hands the filter: a typical path, a long
// one, and one full of characters the form encodes. Reports nanoseconds per path, each form
// beside its reference in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "win32/hostname.h"
#include "win32/text.h"

namespace {

const std::string kPaths[] = {
    "/srv/orvik/drive_c/Users/jdoe/Documents/report-2026.docx",
    "/srv/orvik/drive_c/Program Files/Quolvex/Vantora/some/deeper/folder/with/a/longer/name/"
    "and.a.file.name.of.some.length.dll",
    "/srv/orvik/drive_c/pub/a\\..\\..\\x\r\n<;>:*?\"|.com\xff\xfe ...",
};

void BM_WindowsForm(benchmark::State& state) {
  const std::string& p = kPaths[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(w32::HostNameToWindows(p));
  state.counters["ns_per_path"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate |
                                                                                    benchmark::Counter::kInvert);
}

void BM_PlainUtf8(benchmark::State& state) {
  const std::string& p = kPaths[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(Utf8ToUtf16(std::string_view(p)));
  state.counters["ns_per_path"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate |
                                                                                    benchmark::Counter::kInvert);
}

BENCHMARK(BM_WindowsForm)->DenseRange(0, 2);
BENCHMARK(BM_PlainUtf8)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
