// Detection handling: clean real-time reports per second through fnVirusFound (the scanned-file
// counter with its "TotalScanned" and "LastScannedFileName" writes, as every real-time report
// does), called directly on one thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_root.h"
#include "detect/counters.h"
#include "detect/virus_found.h"
#include "platform/helpers.h"
#include "win32/windows.h"

namespace {

void EnsureMiscKey() {
  HKEY h = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMiscKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (h) RegCloseKey(h);
}

void BM_CleanReportDirect(benchmark::State& state) {
  BenchRoot root;
  EnsureMiscKey();
  ReadScanCounters();
  std::u16string name = u"C:\\Data\\clean-file-0001.txt";
  DetectionRecord r{};
  r.dwKind = IOT_KIND_FILE;
  r.nResult = 0;
  r.pszFileName = name.data();
  for (auto _ : state) fnVirusFound(&r, 0);
  state.SetItemsProcessed(int64_t(state.iterations()));
  if (ReadRegDword(u"Misc.", u"TotalScanned") != GetScannedFileCount()) state.SkipWithError("TotalScanned differs");
}
BENCHMARK(BM_CleanReportDirect)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
