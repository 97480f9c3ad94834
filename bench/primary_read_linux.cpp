// One poll of the grammar monitor's selection read: the PRIMARY selection
// owned by another client (xclip) on a virtual display of its own, read
// through the Linux backend. Also the read when nothing is selected.
#include "platform/linux/accessibility_linux.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/x_display.hpp"

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

namespace sel = platform::accessibility::linux_backend;

void BM_PrimaryReadOwnedByAnotherClient(benchmark::State& state) {
  qv::testing::XDisplay::shared();
  qv::testing::TempDir dir("qv-bench-primary");
  std::string text;
  for (int i = 0; i < state.range(0) / 40; ++i) text += "The quick brown fox jumps over the dog. ";
  std::ofstream(dir / "sel.txt") << text;
  qv::testing::XclipOwner owner("PRIMARY", "UTF8_STRING", dir / "sel.txt");
  for (auto _ : state) {
    auto read = sel::read_primary(std::chrono::seconds(2));
    if (!read || !*read || **read != text) {
      state.SkipWithError("the selection was not read");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PrimaryReadOwnedByAnotherClient)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_PrimaryReadWithoutOwner(benchmark::State& state) {
  qv::testing::XDisplay::shared();
  for (auto _ : state) benchmark::DoNotOptimize(sel::read_primary(std::chrono::seconds(2)));
}
BENCHMARK(BM_PrimaryReadWithoutOwner)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
