// One quantised convolution layer set up twice on the same data: through the
// QOPT entry as the network calls it, and as gemmlowp's GEMM with the same
// output pipeline (bias, Q31 multiplier and shift, zero point, saturation).
// Shared by the timing benchmark and the AArch64 instruction count.
#pragma once

#include <gemmlowp/public/gemmlowp.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "bench_data.h"
#include "im2col.h"
#include "opp_params.h"
#include "qopt_ops.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"

namespace bench {

struct qconv_shape {
  const char* name;
  int in_c, size, out_c, kernel, stride;
  bool depthwise;
};

constexpr float kQconvScaleIn = 0.02f, kQconvScaleW = 0.005f, kQconvScaleOut = 0.5f;
constexpr int kQconvZeroIn = 120, kQconvZeroW = 131, kQconvZeroOut = 128;

// One layer's operands, shared by both implementations.
struct qconv_layer {
  qconv_shape s;
  conv_geometry g;
  std::vector<uint8_t> input, weights, output;
  std::vector<int32_t> bias;

  explicit qconv_layer(const qconv_shape& shape) : s(shape) {
    const int pad = s.kernel / 2;
    g = conv_geometry_grid(s.in_c, s.size, s.size, s.kernel, s.kernel, 1, 1, pad, pad, pad, pad, s.stride,
                           s.stride);
    g.out_c = s.out_c;
    g.group = s.depthwise ? s.in_c : 1;
    input = random_u8(static_cast<size_t>(s.in_c) * s.size * s.size, 1);
    weights = random_u8(static_cast<size_t>(s.out_c) * s.kernel * s.kernel * (s.depthwise ? 1 : s.in_c), 2);
    bias.assign(s.out_c, 0);
    uint32_t seed = 3;
    for (auto& b : bias) b = static_cast<int32_t>(next_random(&seed) % 20001) - 10000;
    output.resize(static_cast<size_t>(g.out_h) * g.out_w * s.out_c);
  }
  int64_t macs() const {
    return int64_t(g.out_h) * g.out_w * g.out_c * g.kernel_h * g.kernel_w * (g.in_c / g.group);
  }
};

// The QOPT entry on the layer after its set-up pass (which may rearrange the
// bound weights: give gemmlowp a layer of its own); run() returns its status.
struct qopt_conv_call {
  _workspace_ ws;
  _vtensor_ in, w, b, out;
  opp_conv p;

  qopt_conv_call(qconv_layer& L, int threads)
      : in(&ws), w(&ws), b(&ws, 1, L.g.out_c, 1, 1), out(&ws, 1, L.g.out_c, L.g.out_h, L.g.out_w) {
    ws.nthread = threads;
    impl_qopt_nhwc(&ws);
    const conv_geometry& g = L.g;
    in.bind_u8(L.input.data(), 1, g.in_c, g.in_h, g.in_w);
    in.set_quant(0, 0, kQconvScaleIn, kQconvZeroIn);
    // The weights are kept [out][kh][kw][in] (NHWC) by the set-up pass.
    w.bind_u8_nchw(L.weights.data(), g.out_c, L.s.depthwise ? 1 : g.in_c, g.kernel_h, g.kernel_w);
    w.set_quant(0, 0, kQconvScaleW, kQconvZeroW);
    std::copy(L.bias.begin(), L.bias.end(), b.i32_data(LAYOUT_NCHW, true));
    out.set_next_quant(0, 0, kQconvScaleOut, kQconvZeroOut);
    p = opp_conv{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top, g.pad_left, g.pad_bottom,
                 g.pad_right, g.stride_h, g.stride_w, 1,         1,          g.group,
                 0,           1,          0,          -1.0f};
    ws.prepare_run = true;
    run();
    ws.prepare_run = false;
  }
  int run() { return qopt_ops_conv_nhwc("conv", &ws, &in, &out, &w, &b, &p); }
};

// gemmlowp on the same work: im2col() lays out the columns (a 1x1 stride-1
// layer reads the input itself), gemm() multiplies and requantises.
struct gemmlowp_conv_call {
  using bias_map = gemmlowp::VectorMap<const int32_t, gemmlowp::VectorShape::Col>;
  using pipeline_t = std::tuple<gemmlowp::OutputStageBiasAddition<bias_map>,
                                gemmlowp::OutputStageQuantizeDownInt32ByFixedPoint,
                                gemmlowp::OutputStageSaturatingCastToUint8>;
  qconv_layer& L;
  int K, P;
  bool one_by_one;
  std::vector<uint8_t> col, wrows;
  gemmlowp::GemmContext context;
  pipeline_t pipeline;

  gemmlowp_conv_call(qconv_layer& layer, int threads) : L(layer) {
    const conv_geometry& g = L.g;
    K = g.kernel_h * g.kernel_w * g.in_c;
    P = g.out_h * g.out_w;
    one_by_one = g.kernel_h == 1 && g.kernel_w == 1 && g.stride_h == 1 && g.stride_w == 1;
    col.resize(static_cast<size_t>(K) * P);
    // The GEMM takes the weights as rows of [kh][kw][in].
    wrows.resize(L.weights.size());
    for (int o = 0; o < g.out_c; ++o)
      for (int c = 0; c < g.in_c; ++c)
        for (int t = 0; t < g.kernel_h * g.kernel_w; ++t)
          wrows[(static_cast<size_t>(o) * g.kernel_h * g.kernel_w + t) * g.in_c + c] =
              L.weights[(static_cast<size_t>(o) * g.in_c + c) * g.kernel_h * g.kernel_w + t];
    int32_t q = 0;
    int shift = 0;
    gemm_quantize_multiplier_smaller_than_one(kQconvScaleIn * kQconvScaleW / kQconvScaleOut, &q, &shift);
    context.set_max_num_threads(threads);
    std::get<0>(pipeline).bias_vector = bias_map(L.bias.data(), g.out_c);
    std::get<1>(pipeline).result_fixedpoint_multiplier = q;
    std::get<1>(pipeline).result_shift = shift;
    std::get<1>(pipeline).result_offset_after_shift = kQconvZeroOut;
  }
  void im2col() {
    if (!one_by_one) im2col_u8_nhwc(L.input.data(), L.g, col.data(), static_cast<uint8_t>(kQconvZeroIn));
  }
  void gemm() {
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::RowMajor> lhs(wrows.data(), L.g.out_c, K);
    gemmlowp::MatrixMap<const uint8_t, gemmlowp::MapOrder::ColMajor> rhs(
        one_by_one ? L.input.data() : col.data(), K, P);
    gemmlowp::MatrixMap<uint8_t, gemmlowp::MapOrder::ColMajor> result(L.output.data(), L.g.out_c, P);
    gemmlowp::GemmWithOutputPipeline<uint8_t, uint8_t, gemmlowp::DefaultL8R8BitDepthParams>(
        &context, lhs, rhs, &result, -kQconvZeroW, -kQconvZeroIn, pipeline);
  }
};

}  // namespace bench
