// The quantised backend's hot convolutions on the portrait network's shapes,
// through the QOPT entry at 1, 2 and 4 threads, beside the same convolution
// computed by gemmlowp (im2col plus its GEMM with the same output pipeline:
// bias, Q31 multiplier and shift, zero point, saturation) on the same data.
// Prints MAC/s; the ratio of the two shows where the kernels stand.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_common.h"
#include "qconv_layer.h"

namespace {

using bench::qconv_layer;
using bench::qconv_shape;

// Dense 3x3 layers of the decoder, 1x1 and depthwise layers of the encoder.
const qconv_shape kShapes[] = {
    {"3x3_16to16_32x32", 16, 32, 16, 3, 1, false}, {"3x3_16to16_16x16", 16, 16, 16, 3, 1, false},
    {"3x3_16to16_8x8", 16, 8, 16, 3, 1, false},    {"3x3_32to32_4x4", 32, 4, 32, 3, 1, false},
    {"1x1_8to48_32x32", 8, 32, 48, 1, 1, false},   {"1x1_48to16_16x16", 48, 16, 16, 1, 1, false},
    {"1x1_16to96_16x16", 16, 16, 96, 1, 1, false}, {"1x1_144to32_8x8", 144, 8, 32, 1, 1, false},
    {"1x1_56to336_4x4", 56, 4, 336, 1, 1, false},  {"1x1_112to1280_4x4", 112, 4, 1280, 1, 1, false},
    {"dw3x3_48_32x32", 48, 32, 48, 3, 1, true},    {"dw3x3_96_16x16", 96, 16, 96, 3, 1, true},
    {"dw3x3_96_16x16_s2", 96, 16, 96, 3, 2, true}, {"dw3x3_144_8x8", 144, 8, 144, 3, 1, true},
    {"dw3x3_336_4x4", 336, 4, 336, 3, 1, true},
};

void set_rate(benchmark::State& state, int64_t macs) {
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(macs), benchmark::Counter::kIsIterationInvariantRate);
}

void qopt(benchmark::State& state, const qconv_shape* s, int threads) {
  qconv_layer L(*s);
  bench::qopt_conv_call conv(L, threads);
  for (auto _ : state) {
    if (conv.run() != 0) state.SkipWithError("conv failed");
  }
  set_rate(state, L.macs());
}

void gemm(benchmark::State& state, const qconv_shape* s, int threads) {
  qconv_layer L(*s);
  bench::gemmlowp_conv_call conv(L, threads);
  for (auto _ : state) {
    conv.im2col();
    conv.gemm();
  }
  set_rate(state, L.macs());
}

const bool registered = [] {
  for (const qconv_shape& s : kShapes) {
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
