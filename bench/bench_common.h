// Helpers shared by the benchmark programs: deterministic input data and the
// throughput counters every benchmark prints beside its time.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_data.h"

namespace bench {

// Uniform in [lo, hi).
inline std::vector<float> random_f32(size_t count, uint32_t seed, float lo, float hi) {
  std::vector<float> v(count);
  for (auto& x : v) x = lo + (hi - lo) * static_cast<float>(next_random(&seed) & 0xFFFFFF) / 16777216.0f;
  return v;
}

// Throughput per iteration: `items` elements produced, `bytes` read plus
// written by the operation itself (temporaries not counted).
inline void set_throughput(benchmark::State& state, int64_t items, int64_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

// Tensor shape as it appears in benchmark names: NxCxHxW.
inline std::string shape_name(int n, int c, int h, int w) {
  return std::to_string(n) + "x" + std::to_string(c) + "x" + std::to_string(h) + "x" + std::to_string(w);
}

}  // namespace bench
