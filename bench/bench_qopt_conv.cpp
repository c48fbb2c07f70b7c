// The quantised backend's hot convolutions on the portrait network's shapes,
// through the QOPT entry at 1, 2 and 4 threads, beside the same convolution
// computed by gemmlowp (im2col plus its GEMM with the same output pipeline:
// bias, Q31 multiplier and shift, zero point, saturation) on the same data.
// Prints MAC/s; the ratio of the two shows where the kernels stand.
#include <benchmark/benchmark.h>
#include <gemmlowp/public/gemmlowp.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_common.h"
#include "im2col.h"
#include "opp_params.h"
#include "qopt_ops.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"

namespace {

struct layer_shape {
  const char* name;
  int in_c, size, out_c, kernel, stride;
  bool depthwise;
};

// Dense 3x3 layers of the decoder, 1x1 and depthwise layers of the encoder.
const layer_shape kShapes[] = {
    {"3x3_16to16_32x32", 16, 32, 16, 3, 1, false}, {"3x3_16to16_16x16", 16, 16, 16, 3, 1, false},
    {"3x3_16to16_8x8", 16, 8, 16, 3, 1, false},    {"3x3_32to32_4x4", 32, 4, 32, 3, 1, false},
    {"1x1_8to48_32x32", 8, 32, 48, 1, 1, false},   {"1x1_48to16_16x16", 48, 16, 16, 1, 1, false},
    {"1x1_16to96_16x16", 16, 16, 96, 1, 1, false}, {"1x1_144to32_8x8", 144, 8, 32, 1, 1, false},
    {"1x1_56to336_4x4", 56, 4, 336, 1, 1, false},  {"1x1_112to1280_4x4", 112, 4, 1280, 1, 1, false},
    {"dw3x3_48_32x32", 48, 32, 48, 3, 1, true},    {"dw3x3_96_16x16", 96, 16, 96, 3, 1, true},
    {"dw3x3_96_16x16_s2", 96, 16, 96, 3, 2, true}, {"dw3x3_144_8x8", 144, 8, 144, 3, 1, true},
    {"dw3x3_336_4x4", 336, 4, 336, 3, 1, true},
};

constexpr float kScaleIn = 0.02f, kScaleW = 0.005f, kScaleOut = 0.5f;
constexpr int kZeroIn = 120, kZeroW = 131, kZeroOut = 128;

// One layer's operands, shared by both implementations.
struct layer {
  conv_geometry g;
  std::vector<uint8_t> input, weights, output;
  std::vector<int32_t> bias;

  explicit layer(const layer_shape& s) {
    const int pad = s.kernel / 2;
    g = conv_geometry_grid(s.in_c, s.size, s.size, s.kernel, s.kernel, 1, 1, pad, pad, pad, pad, s.stride,
                           s.stride);
    g.out_c = s.out_c;
    g.group = s.depthwise ? s.in_c : 1;
    input = bench::random_u8(static_cast<size_t>(s.in_c) * s.size * s.size, 1);
    weights =
        bench::random_u8(static_cast<size_t>(s.out_c) * s.kernel * s.kernel * (s.depthwise ? 1 : s.in_c), 2);
    bias.assign(s.out_c, 0);
    uint32_t seed = 3;
    for (auto& b : bias) b = static_cast<int32_t>(bench::next_random(&seed) % 20001) - 10000;
    output.resize(static_cast<size_t>(g.out_h) * g.out_w * s.out_c);
  }
  int64_t macs() const {
    return int64_t(g.out_h) * g.out_w * g.out_c * g.kernel_h * g.kernel_w * (g.in_c / g.group);
  }
};

void set_rate(benchmark::State& state, int64_t macs) {
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(macs), benchmark::Counter::kIsIterationInvariantRate);
}

void qopt(benchmark::State& state, const layer_shape* s, int threads) {
  layer L(*s);
  _workspace_ ws;
  ws.nthread = threads;
  impl_qopt_nhwc(&ws);
  const conv_geometry& g = L.g;
  _vtensor_ in(&ws), w(&ws), b(&ws, 1, g.out_c, 1, 1), out(&ws, 1, g.out_c, g.out_h, g.out_w);
  in.bind_u8(L.input.data(), 1, g.in_c, g.in_h, g.in_w);
  in.set_quant(0, 0, kScaleIn, kZeroIn);
  // The weights are kept [out][kh][kw][in] (NHWC) by the set-up pass.
  w.bind_u8_nchw(L.weights.data(), g.out_c, s->depthwise ? 1 : g.in_c, g.kernel_h, g.kernel_w);
  w.set_quant(0, 0, kScaleW, kZeroW);
  std::copy(L.bias.begin(), L.bias.end(), b.i32_data(LAYOUT_NCHW, true));
  out.set_next_quant(0, 0, kScaleOut, kZeroOut);
  const opp_conv p{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top, g.pad_left, g.pad_bottom,
                   g.pad_right, g.stride_h, g.stride_w, 1,         1,          g.group,
                   0,           1,          0,          -1.0f};
  ws.prepare_run = true;
  qopt_ops_conv_nhwc("conv", &ws, &in, &out, &w, &b, &p);
  ws.prepare_run = false;
  for (auto _ : state) {
    if (qopt_ops_conv_nhwc("conv", &ws, &in, &out, &w, &b, &p) != 0) state.SkipWithError("conv failed");
  }
  set_rate(state, L.macs());
}

void gemm(benchmark::State& state, const layer_shape* s, int threads) {
  layer L(*s);
  const conv_geometry& g = L.g;
  const int K = g.kernel_h * g.kernel_w * g.in_c;
  const int P = g.out_h * g.out_w;
  std::vector<uint8_t> col(static_cast<size_t>(K) * P);
  // The GEMM takes the weights as rows of [kh][kw][in].
  std::vector<uint8_t> wrows(L.weights.size());
  for (int o = 0; o < g.out_c; ++o)
    for (int c = 0; c < g.in_c; ++c)
      for (int t = 0; t < g.kernel_h * g.kernel_w; ++t)
        wrows[(static_cast<size_t>(o) * g.kernel_h * g.kernel_w + t) * g.in_c + c] =
            L.weights[(static_cast<size_t>(o) * g.in_c + c) * g.kernel_h * g.kernel_w + t];
  int32_t q = 0;
  int shift = 0;
  gemm_quantize_multiplier_smaller_than_one(kScaleIn * kScaleW / kScaleOut, &q, &shift);

  gemmlowp::GemmContext context;
  context.set_max_num_threads(threads);
  using bias_map = gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col>;
  gemmlowp::OutputStageBiasAddition<bias_map> bias_stage;
  bias_stage.bias_vector = bias_map(L.bias.data(), g.out_c);
  gemmlowp::OutputStageQuantizeDownInt32ByFixedPoint down;
  down.result_fixedpoint_multiplier = q;
  down.result_shift = shift;
  down.result_offset_after_shift = kZeroOut;
  const auto pipeline = std::make_tuple(bias_stage, down, gemmlowp::OutputStageSaturatingCastToUint8());

  const bool one_by_one = g.kernel_h == 1 && g.kernel_w == 1 && g.stride_h == 1 && g.stride_w == 1;
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(wrows.data(), g.out_c, K);
  gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(
      one_by_one ? L.input.data() : col.data(), K, P);
  gemmlowp::MatrixMap<uint8_t, gemmlowp::MapOrder::ColMajor> result(L.output.data(), g.out_c, P);
  for (auto _ : state) {
    if (!one_by_one) im2col_u8_nhwc(L.input.data(), g, col.data(), static_cast<uint8_t>(kZeroIn));
    gemmlowp::GemmWithOutputPipeline<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, -kZeroW, -kZeroIn, pipeline);
  }
  set_rate(state, L.macs());
}

const bool registered = [] {
  for (const layer_shape& s : kShapes) {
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
