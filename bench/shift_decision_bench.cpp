// The shift decision runs before every workstation request is read; the
// redirect target is computed for every request in shift mode. Baseline: a
// plain comparison of two integers, measured in the same run.
#include "pyxa-node/shift/shift_switch.hpp"

#include <benchmark/benchmark.h>

namespace {

using pyxa::node::ShiftInputs;

void BM_Baseline_Compare(benchmark::State& state) {
  std::int64_t now = 1'000'000, since = 1'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(now);
    benchmark::DoNotOptimize(now - since >= 60000);
    ++now;
  }
}
BENCHMARK(BM_Baseline_Compare);

void BM_ShouldUseShift(benchmark::State& state) {
  ShiftInputs in{1'000'000, 0, false, false, 1'000, 60000};
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(pyxa::node::shouldUseShift(in));
    ++in.nowMs;
  }
}
BENCHMARK(BM_ShouldUseShift);

void BM_ShiftLocation(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pyxa::node::shiftLocation("https://127.0.0.1:3200/", "/orders/17?id=5&note=a%20b&flag&planned=0", true));
  }
}
BENCHMARK(BM_ShiftLocation);

}  // namespace

BENCHMARK_MAIN();
