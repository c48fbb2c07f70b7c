// The quantised backend's convolutions on the portrait network's shapes,
// through the QOPT entry at 1, 2 and 4 threads, beside the same convolution
// computed by gemmlowp (im2col plus its GEMM with the same output pipeline:
// bias, Q31 multiplier and shift, zero point, saturation) on the same data.
// Prints GMAC/s; the ratio of the two shows where the kernels stand.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_shapes.h"
#include "qconv_layer.h"

namespace {

using bench::qconv_layer;
using bench::qconv_shape;

// The network's uint8 convolutions, one per distinct shape.
const std::vector<qconv_shape>& shapes() {
  static std::deque<std::string> names;
  static std::vector<qconv_shape> rows;
  if (rows.empty()) {
    for (const bench::conv_shape& c : bench::kPortraitConvs) {
      if (c.float_weights) continue;
      names.push_back(c.name());
      rows.push_back({names.back().c_str(), c.in_c, c.size, c.out_c, c.kernel, c.stride, c.depthwise});
    }
  }
  return rows;
}

void qopt(benchmark::State& state, const qconv_shape* s, int threads) {
  qconv_layer L(*s);
  bench::qopt_conv_call conv(L, threads);
  for (auto _ : state) {
    if (conv.run() != 0) state.SkipWithError("conv failed");
  }
  bench::report_rate(state, bench::rate::gmac, L.macs());
}

void gemm(benchmark::State& state, const qconv_shape* s, int threads) {
  qconv_layer L(*s);
  bench::gemmlowp_conv_call conv(L, threads);
  for (auto _ : state) {
    conv.im2col();
    conv.gemm();
  }
  bench::report_rate(state, bench::rate::gmac, L.macs());
}

const bool registered = [] {
  for (const qconv_shape& s : shapes()) {
    for (int threads : {1, 2, 4}) {
      const std::string suffix = std::string(s.name) + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(("qopt/" + suffix).c_str(), qopt, &s, threads)->UseRealTime();
      if (!s.depthwise) {
        benchmark::RegisterBenchmark(("gemmlowp/" + suffix).c_str(), gemm, &s, threads)->UseRealTime();
      }
    }
  }
  return true;
}();

}  // namespace
