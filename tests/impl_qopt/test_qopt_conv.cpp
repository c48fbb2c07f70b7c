// Every QOPT convolution variant, through the entry and called directly,
// against the direct 64-bit definition, byte for byte, for thread counts 1..4.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "geometry_gen.h"
#include "log_capture.h"
#include "opp_params.h"
#include "qopt_conv.h"
#include "qopt_fixture.h"
#include "qopt_ops.h"
#include "quant.h"
#include "ref_conv.h"
#include "ref_fixedpoint.h"
#include "zest_log.h"
#include "zest_memp.h"

namespace {

using testsupport::LogCapture;
using testsupport::same_values;
using testsupport::shape4;

struct Layer {
  conv_geometry g;
  bool with_bias = true;
  _vtensor_* in = nullptr;
  _vtensor_* weight = nullptr;
  _vtensor_* bias = nullptr;
  opp_conv param{};
  std::vector<uint8_t> in_bytes, w_bytes;
  std::vector<int32_t> bias_values;
  int in_zp = 0, w_zp = 0, out_zp = 0;
  float s_in = 0, s_w = 0, s_out = 0;
  int32_t q = 0;
  int s = 0;

  bool depthwise() const { return g.depthwise(); }
  shape4 out_shape() const { return {g.batch, g.out_c, g.out_h, g.out_w}; }
  // The exact sums, wrapped to 32 bits and requantised; depthwise channels
  // below a multiple of 8 round their shift's ties up, all others away.
  std::vector<uint8_t> expected() const {
    const std::vector<int64_t> acc =
        testsupport::conv_ref(g, testsupport::kNHWC, in_bytes.data(), in_zp, w_bytes.data(), w_zp,
                              testsupport::kNCHW, with_bias ? bias_values.data() : nullptr);
    std::vector<uint8_t> out(acc.size());
    const int c8 = g.in_c / 8 * 8;
    for (size_t i = 0; i < acc.size(); ++i) {
      const int oc = static_cast<int>(i % g.out_c);
      const auto mode = depthwise() && oc < c8 ? testsupport::shift_rounding::half_up
                                               : testsupport::shift_rounding::away_from_zero;
      out[i] = testsupport::requantize_q31(testsupport::wrap_i32(acc[i]), q, s, out_zp, mode);
    }
    return out;
  }
};

class QoptConv : public QoptTest {
 protected:
  // Random bytes, zero points and bias; scales chosen so that the outputs
  // spread over the byte range and reach both clamps.
  Layer make(const conv_geometry& g, bool with_bias) {
    Layer L;
    L.g = g;
    L.with_bias = with_bias;
    L.in_zp = uniform(0, 255);
    L.w_zp = uniform(0, 255);
    L.out_zp = uniform(0, 255);
    L.s_in = uniform_f(0.01f, 0.05f);
    L.s_w = uniform_f(0.002f, 0.02f);
    const int taps = g.kernel_h * g.kernel_w * g.in_c / g.group;
    const float spread = std::sqrt(static_cast<float>(taps)) * 5000.0f;
    const float M = std::min(0.9f, uniform_f(20.0f, 120.0f) / spread);
    L.s_out = L.s_in * L.s_w / M;
    EXPECT_TRUE(gemm_quantize_multiplier_smaller_than_one(L.s_in * L.s_w / L.s_out, &L.q, &L.s));

    L.in_bytes = testsupport::random_u8(rng, testsupport::conv_input_count(g));
    L.in = tensors.u8({g.batch, g.in_c, g.in_h, g.in_w}, LAYOUT_NHWC, L.in_bytes, {L.s_in, L.in_zp});
    // Bound as a network binds them: planar, converted by the backend.
    L.w_bytes = testsupport::random_u8(rng, testsupport::conv_weight_count(g));
    L.weight = tensors.u8({g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w}, LAYOUT_NCHW, L.w_bytes,
                          {L.s_w, L.w_zp});
    L.bias_values =
        testsupport::random_i32(rng, g.out_c, -static_cast<int>(spread), static_cast<int>(spread));
    if (with_bias) L.bias = tensors.i32({1, g.out_c, 1, 1}, LAYOUT_NCHW, L.bias_values);
    L.param = opp_conv{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top,    g.pad_left,   g.pad_bottom,
                       g.pad_right, g.stride_h, g.stride_w, g.dilation_h, g.dilation_w, g.group,
                       0,           1,          0,          -1.0f};
    return L;
  }

  _vtensor_* fresh_output(const Layer& L) {
    return tensors.u8_output(L.out_shape(), LAYOUT_NHWC, {L.s_out, L.out_zp});
  }

  // Runs `fn` on a fresh output; the output bytes, or empty on failure.
  std::vector<uint8_t> run(Layer& L, qopt_conv_fn fn, int threads) {
    ws.nthread = threads;
    _vtensor_* out = fresh_output(L);
    const int ret = fn("conv", &ws, L.in, out, L.weight, L.bias, &L.param);
    EXPECT_EQ(ret, 0);
    if (ret != 0) return {};
    EXPECT_EQ(out->scale, L.s_out);
    EXPECT_EQ(out->zero_point, L.out_zp);
    return testsupport::read_u8(out, LAYOUT_NHWC);
  }

  // The variant the entry's choosers pick for the layer.
  qopt_conv_fn pick(Layer& L) {
    qopt_conv_call call;
    EXPECT_EQ(qopt_conv_check("test", "conv", L.in, fresh_output(L), L.weight, L.bias, &L.param, &call), 0);
    qopt_conv_fn picked = qopt_conv_pick(call, L.with_bias);
    if (picked == qopt_ops_conv_nhwc_1x1) picked = qopt_conv_1x1_pick(call.g, L.with_bias);
    if (picked == qopt_ops_depthwiseconv_nhwc) picked = qopt_depthwise_pick(call, L.with_bias);
    return picked;
  }

  // The entry and the variant it picks, at 1..4 threads, equal the definition.
  void check(const conv_geometry& g, bool with_bias, qopt_conv_fn want) {
    SCOPED_TRACE(::testing::Message() << g << (with_bias ? "" : " no bias"));
    Layer L = make(g, with_bias);
    const qopt_conv_fn picked = pick(L);
    EXPECT_EQ(picked, want);
    const std::vector<uint8_t> expected = L.expected();
    const testsupport::where at{L.out_shape(), LAYOUT_NHWC};
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads);
      EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, threads), expected, at)) << "entry";
      EXPECT_TRUE(same_values(run(L, picked, threads), expected, at)) << "variant";
    }
  }

  // A layer and the variant it routes to.
  struct Routed {
    conv_geometry k;
    qopt_conv_fn want;
    bool bias = true;
  };
  void check_all(std::initializer_list<Routed> cases) {
    for (const Routed& c : cases) check(c.k, c.bias, c.want);
  }
};

conv_geometry dense(int n, int in_c, int in_h, int in_w, int out_c, int kh, int kw, int sh, int sw, int pt,
                    int pl, int pb, int pr, int dh = 1, int dw = 1) {
  conv_geometry g = conv_geometry_grid(in_c, in_h, in_w, kh, kw, dh, dw, pt, pl, pb, pr, sh, sw);
  g.batch = n;
  g.out_c = out_c;
  g.group = 1;
  return g;
}

// The first rows and columns of g's grid only.
conv_geometry part(conv_geometry g, int out_h, int out_w) {
  g.out_h = out_h;
  g.out_w = out_w;
  return g;
}

conv_geometry dw(int n, int c, int h, int w, int k, int stride, int pt, int pl, int pb, int pr, int dil = 1) {
  conv_geometry g = dense(n, c, h, w, c, k, k, stride, stride, pt, pl, pb, pr, dil, dil);
  g.group = c;
  return g;
}

// The portrait network's dense 3x3 decoder layers and their neighbours.
TEST_F(QoptConv, Packed3x3Stride1) {
  struct Case {
    conv_geometry k;
  };
  const Case cases[] = {
      {dense(1, 16, 32, 32, 16, 3, 3, 1, 1, 1, 1, 1, 1)}, {dense(1, 16, 16, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1)},
      {dense(1, 16, 8, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1)},   {dense(1, 32, 4, 4, 32, 3, 3, 1, 1, 1, 1, 1, 1)},
      {dense(2, 8, 6, 8, 24, 3, 3, 1, 1, 1, 1, 1, 1)},    {dense(1, 4, 5, 12, 8, 3, 3, 1, 1, 0, 2, 1, 0)},
      {dense(1, 32, 3, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1)},   {dense(1, 96, 4, 4, 40, 3, 3, 1, 1, 1, 1, 1, 1)},
  };
  for (const Case& c : cases) check(c.k, true, qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4);
}

TEST_F(QoptConv, OtherPackedVariants) {
  check_all({
      // out_w 9 and stride 2 with asymmetric pads: 4-pixel steps and single pixels.
      {dense(1, 16, 9, 18, 16, 3, 3, 2, 2, 1, 1, 0, 0), qopt_ops_conv_nhwc_packed_n8_c4},
      {dense(2, 8, 5, 6, 16, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_n8_c4},
      {dense(1, 8, 3, 9, 8, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_n8_c4},
      // a 1x1 kernel with pads leaves the 1x1 family
      {dense(1, 16, 5, 5, 8, 1, 1, 1, 1, 1, 0, 1, 0), qopt_ops_conv_nhwc_packed_n8_c4},
      // a one-pixel output: 7x7 over 7x7
      {dense(1, 32, 7, 7, 64, 7, 7, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_packed_n8_c4_h1_w1},
      {dense(2, 8, 3, 3, 16, 3, 3, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_packed_n8_c4_h1_w1},
      {dense(1, 8, 5, 8, 12, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_n4_c4_w4},
      {dense(2, 4, 3, 8, 12, 2, 2, 1, 1, 0, 0, 1, 1), qopt_ops_conv_nhwc_packed_n4_c4_w4},
      {dense(1, 8, 5, 6, 12, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_c4},
      {dense(1, 8, 5, 8, 10, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_c4},
      {dense(2, 4, 4, 5, 13, 3, 3, 2, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_packed_c4},
      {dense(1, 4, 7, 7, 3, 2, 3, 1, 2, 0, 1, 1, 0), qopt_ops_conv_nhwc_packed_c4},
  });
}

TEST_F(QoptConv, DirectThreeChannelInputs) {
  check_all({
      {dense(1, 3, 4, 8, 3, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3},
      {dense(2, 3, 3, 16, 3, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3},
      {dense(1, 3, 8, 8, 8, 3, 3, 2, 2, 1, 1, 1, 1), qopt_ops_directconv_nhwc_3x3_s2x2_ch3},
      {dense(1, 3, 7, 8, 4, 3, 3, 2, 2, 0, 0, 1, 1), qopt_ops_directconv_nhwc_3x3_s2x2_ch3},
      {dense(1, 3, 8, 8, 8, 5, 5, 2, 2, 2, 2, 1, 1), qopt_ops_directconv_nhwc_5x5_s2x2_ch3},
      {dense(2, 3, 9, 9, 4, 5, 5, 2, 2, 2, 0, 1, 2), qopt_ops_directconv_nhwc_5x5_s2x2_ch3},
      // 12 wide into 3 channels fails the direct rule and has 3 input channels: generic
      {dense(1, 3, 4, 12, 3, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_common},
  });
}

TEST_F(QoptConv, OneByOne) {
  check_all({
      {dense(1, 32, 8, 8, 64, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {dense(1, 16, 6, 6, 16, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {dense(2, 8, 3, 4, 8, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {dense(1, 6, 2, 5, 8, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
      {dense(1, 16, 2, 5, 16, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
      {dense(2, 16, 3, 3, 12, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
      {dense(1, 3, 8, 16, 8, 1, 1, 2, 2, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3},
      // odd input widths at stride 2: rows addressed with the input's own width
      {dense(2, 3, 7, 7, 4, 1, 1, 2, 2, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3},
      {dense(1, 3, 5, 15, 4, 1, 1, 2, 2, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3},
      {dense(1, 3, 5, 13, 4, 1, 1, 2, 2, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_common},
      {dense(1, 16, 4, 4, 6, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_common},
      {dense(1, 16, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_common, false},
      {dense(2, 112, 2, 2, 64, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {dense(1, 1280, 1, 1, 4, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
      {dense(1, 16, 6, 5, 24, 1, 1, 2, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_common},
      {dense(1, 4, 3, 3, 30, 1, 1, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_1x1_s1x1_common},
      // outputs of fewer rows or columns than the input: not one run of pixels
      {part(dense(1, 8, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0), 4, 3),
       qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {part(dense(2, 16, 9, 12, 24, 1, 1, 1, 1, 0, 0, 0, 0), 6, 10),
       qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {part(dense(1, 32, 16, 20, 32, 1, 1, 1, 1, 0, 0, 0, 0), 14, 18),
       qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0},
      {part(dense(1, 8, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0), 3, 3), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
      {part(dense(2, 6, 5, 7, 12, 1, 1, 1, 1, 0, 0, 0, 0), 5, 6), qopt_ops_conv_nhwc_1x1_s1x1_packed_n4},
  });
}

TEST_F(QoptConv, Depthwise) {
  check_all({
      {dw(1, 16, 16, 16, 3, 1, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8},
      {dw(2, 8, 15, 9, 3, 1, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8},
      {dw(1, 48, 1, 1, 3, 1, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8},
      // other pads at stride 1 are honoured, not taken as 1
      {dw(1, 8, 6, 7, 3, 1, 0, 0, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8},
      {dw(1, 16, 4, 4, 3, 1, 2, 2, 2, 2), qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8},
      {dw(1, 24, 33, 33, 3, 2, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8},
      {dw(2, 16, 8, 8, 3, 2, 0, 0, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8},
      {dw(1, 336, 4, 4, 3, 2, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8},
      // general kernel: 27 channels (16, 8, then 3 single), no bias, other kernels, dilation
      {dw(1, 27, 8, 8, 3, 1, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_common},
      {dw(2, 16, 8, 8, 3, 1, 1, 1, 1, 1), qopt_ops_depthwiseconv_nhwc_common, false},
      {dw(1, 12, 9, 9, 5, 2, 2, 2, 2, 2), qopt_ops_depthwiseconv_nhwc_common},
      {dw(1, 16, 9, 9, 3, 1, 2, 2, 2, 2, 2), qopt_ops_depthwiseconv_nhwc_common},
      {dw(1, 8, 2, 2, 1, 1, 0, 0, 0, 0), qopt_ops_depthwiseconv_nhwc_common},
  });
}

conv_geometry smaller_output(conv_geometry g, int rows, int columns) {
  g.out_h -= rows;
  g.out_w -= columns;
  return g;
}

// The layers the generic kernel takes: input channels that are no multiple
// of 4 (the window-row tail), output channels that fill no block of 8 (the
// partial block), no bias, dilation along either axis or both (the gathered
// rows), strides, asymmetric pads, windows wholly in the border, an output
// smaller than the grid, batches.
TEST_F(QoptConv, GenericKernel) {
  check_all({
      {dense(1, 3, 9, 10, 16, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_common},
      {dense(2, 5, 7, 9, 9, 3, 3, 2, 1, 1, 0, 0, 1), qopt_ops_conv_nhwc_common},
      {dense(1, 7, 6, 11, 17, 5, 3, 1, 2, 2, 1, 2, 1), qopt_ops_conv_nhwc_common},
      {dense(1, 1, 8, 8, 7, 2, 2, 1, 1, 0, 0, 1, 1), qopt_ops_conv_nhwc_common},
      {dense(1, 3, 5, 5, 3, 5, 5, 1, 1, 0, 0, 0, 0), qopt_ops_conv_nhwc_common},
      {dense(1, 8, 6, 7, 12, 3, 3, 1, 1, 1, 1, 1, 1), qopt_ops_conv_nhwc_common, false},
      {dense(2, 16, 5, 6, 8, 3, 3, 2, 2, 1, 1, 1, 1), qopt_ops_conv_nhwc_common, false},
      {dense(1, 12, 4, 4, 4, 3, 3, 1, 1, 4, 4, 4, 4), qopt_ops_conv_nhwc_common, false},
      {dense(1, 16, 9, 9, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2), qopt_ops_conv_nhwc_common},
      {dense(2, 6, 11, 10, 10, 3, 2, 2, 1, 3, 1, 3, 1, 3, 2), qopt_ops_conv_nhwc_common},
      {dense(1, 4, 7, 12, 8, 1, 3, 1, 1, 0, 2, 0, 2, 1, 3), qopt_ops_conv_nhwc_common},
      {dense(1, 4, 12, 5, 13, 3, 1, 2, 1, 2, 0, 2, 0, 2, 1), qopt_ops_conv_nhwc_common, false},
      {smaller_output(dense(1, 5, 8, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1), 2, 3), qopt_ops_conv_nhwc_common},
      {smaller_output(dense(2, 9, 9, 9, 6, 3, 3, 1, 2, 2, 2, 2, 2, 2, 1), 1, 1), qopt_ops_conv_nhwc_common},
  });
}

// Seeded geometries of every flavour (grouped ones aside): the generic
// kernel, and the entry with whatever variant it picks.
TEST_F(QoptConv, GenericKernelOverRandomGeometries) {
  testsupport::conv_gen_options o;
  o.kind = testsupport::conv_kind::dense;
  o.max_size = 10;
  o.max_channels = 13;
  int trial = 0;
  for (conv_geometry g : testsupport::conv_cases(101, 60, o)) {
    // An output smaller than the grid is allowed too.
    if (g.out_h > 1 && trial++ % 4 == 0) --g.out_h;
    SCOPED_TRACE(::testing::Message() << g);
    Layer L = make(g, uniform(0, 1) == 1);
    const std::vector<uint8_t> expected = L.expected();
    const testsupport::where at{L.out_shape(), LAYOUT_NHWC};
    EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc_common, uniform(1, 4)), expected, at));
    EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, uniform(1, 4)), expected, at));
  }
}

TEST_F(QoptConv, RandomLayersThroughTheEntry) {
  testsupport::conv_gen_options o;
  o.kernels = {1, 3};
  o.square_kernel = true;
  o.strides = {1, 2};
  o.same_strides = true;
  o.dilations = {1};
  o.max_pad = 1;
  o.max_size = 12;
  o.max_channels = 40;
  for (auto kind : {testsupport::conv_kind::dense, testsupport::conv_kind::depthwise}) {
    o.kind = kind;
    for (const conv_geometry& g :
         testsupport::conv_cases(kind == testsupport::conv_kind::dense ? 7 : 8, 50, o)) {
      SCOPED_TRACE(::testing::Message() << g);
      Layer L = make(g, uniform(0, 4) != 0);
      EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, uniform(1, 4)), L.expected(),
                              testsupport::where{L.out_shape(), LAYOUT_NHWC}));
    }
  }
}

// The entry's choices for the layers its rules single out.
TEST_F(QoptConv, DispatchTable) {
  struct Case {
    const char* what;
    conv_geometry g;
    bool bias;
    qopt_conv_fn want;
  };
  const Case cases[] = {
      {"3x3 16->32 width 8", dense(1, 16, 4, 8, 32, 3, 3, 1, 1, 1, 1, 1, 1), true,
       qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4},
      {"3x3 16->32 width 6", dense(1, 16, 4, 6, 32, 3, 3, 1, 1, 1, 1, 1, 1), true,
       qopt_ops_conv_nhwc_packed_n8_c4},
      {"3x3 16->32 no bias", dense(1, 16, 4, 8, 32, 3, 3, 1, 1, 1, 1, 1, 1), false,
       qopt_ops_conv_nhwc_common},
      {"3x3 8->12 width 8", dense(1, 8, 4, 8, 12, 3, 3, 1, 1, 1, 1, 1, 1), true,
       qopt_ops_conv_nhwc_packed_n4_c4_w4},
      {"3x3 8->12 width 6", dense(1, 8, 4, 6, 12, 3, 3, 1, 1, 1, 1, 1, 1), true,
       qopt_ops_conv_nhwc_packed_c4},
      {"3x3 8->10", dense(1, 8, 4, 8, 10, 3, 3, 1, 1, 1, 1, 1, 1), true, qopt_ops_conv_nhwc_packed_c4},
      {"7x7 to one pixel", dense(1, 32, 7, 7, 64, 7, 7, 1, 1, 0, 0, 0, 0), true,
       qopt_ops_conv_nhwc_packed_n8_c4_h1_w1},
      {"1x1 with pads", dense(1, 16, 4, 4, 16, 1, 1, 1, 1, 1, 1, 1, 1), true,
       qopt_ops_conv_nhwc_packed_n8_c4},
      {"1x1 depthwise", dw(1, 8, 4, 4, 1, 1, 0, 0, 0, 0), true, qopt_ops_depthwiseconv_nhwc},
      {"3x3 3->3 width 12", dense(1, 3, 4, 12, 3, 3, 3, 1, 1, 1, 1, 1, 1), true, qopt_ops_conv_nhwc_common},
      {"dilated 3x3", dense(1, 16, 8, 8, 16, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2), true, qopt_ops_conv_nhwc_common},
      {"dilated 1x1", dense(1, 16, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2), true, qopt_ops_conv_nhwc_1x1},
  };
  for (const Case& c : cases) {
    qopt_conv_call call{};
    call.g = c.g;
    call.depthwise = c.g.depthwise();
    EXPECT_EQ(qopt_conv_pick(call, c.bias), c.want) << c.what;
  }
}

// The packed kernel's four-lane requantisation against the definition at the
// ends of its range: no shift, shifts of 31 and past it, the largest
// multiplier, both clamps, sums that wrap; window rows of 4 values and of 3
// (the single-value tail), a partial channel block, 4-pixel steps and the
// single pixel after them. Nothing is written past the output.
TEST(QoptPackedKernel, RequantisesEveryLaneAsTheDefinition) {
  struct Rq {
    int32_t q, s, zp;
  };
  const Rq rqs[] = {{1 << 30, 0, 0},     {INT32_MAX, 0, 255}, {1 << 30, 1, 128},    {0x5A5A5A5A, 7, 3},
                    {0x5A5A5A5A, 31, 7}, {0x5A5A5A5A, 32, 9}, {INT32_MAX, 40, 250}, {0x40000001, 140, 17}};
  struct Shape {
    int in_c, out_c;
  };
  const Shape shapes[] = {{4, 8}, {3, 5}, {8, 13}, {3, 12}, {8, 4}};
  std::mt19937 rng(26);
  for (const Shape& sh : shapes) {
    for (const qopt_packed_kernel kernel : {qopt_packed_kernel::n8, qopt_packed_kernel::n4}) {
      if (kernel == qopt_packed_kernel::n4 && sh.out_c % 4 != 0)
        continue;  // blocks of 4 serve multiples of 4
      const int pixels = 5;
      conv_geometry g = conv_geometry_grid(sh.in_c, 1, pixels, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1);
      g.batch = 1;
      g.out_c = sh.out_c;
      g.group = 1;
      const int w_zp = 100;
      std::vector<int16_t> P(static_cast<size_t>(pixels) * sh.in_c);
      for (int16_t& v : P) v = static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
      const std::vector<uint8_t> w = testsupport::random_u8(rng, static_cast<size_t>(sh.out_c) * sh.in_c);
      // Biases near both ends wrap the sums; the others spread the results.
      std::vector<int32_t> bias(sh.out_c);
      for (int oc = 0; oc < sh.out_c; ++oc) {
        bias[oc] = oc == 0   ? INT32_MAX - 1000
                   : oc == 1 ? INT32_MIN + 1000
                             : static_cast<int32_t>(rng() % 400001) - 200000;
      }
      std::vector<int16_t> packed(qopt_packed_weights_count(g, kernel));
      qopt_pack_weights_s16(w.data(), w_zp, g, kernel, packed.data());
      std::vector<int32_t> padded_bias(qopt_packed_lanes(kernel) * qopt_packed_blocks(g, kernel));
      qopt_pack_bias(bias.data(), g, padded_bias.data(), kernel);
      const qopt_packed_range range{0, 1, 0, pixels, 0, qopt_packed_blocks(g, kernel)};
      const auto conv = kernel == qopt_packed_kernel::n4 ? qopt_conv_packed_n4 : qopt_conv_packed;
      for (const Rq& r : rqs) {
        SCOPED_TRACE(::testing::Message()
                     << "lanes " << qopt_packed_lanes(kernel) << " in_c " << sh.in_c << " out_c " << sh.out_c
                     << " q " << r.q << " s " << r.s << " zp " << r.zp);
        const size_t n = static_cast<size_t>(pixels) * sh.out_c;
        std::vector<uint8_t> out(n + 16, 0xEE);
        conv(P.data(), packed.data(), padded_bias.data(), g, qopt_requant{r.q, r.s, r.zp}, range, out.data());
        for (int p = 0; p < pixels; ++p) {
          for (int oc = 0; oc < sh.out_c; ++oc) {
            int64_t acc = bias[oc];
            for (int c = 0; c < sh.in_c; ++c)
              acc += int64_t{P[p * sh.in_c + c]} * (w[oc * sh.in_c + c] - w_zp);
            const uint8_t want = testsupport::requantize_q31(testsupport::wrap_i32(acc), r.q, r.s, r.zp);
            ASSERT_EQ(out[p * sh.out_c + oc], want) << "pixel " << p << " channel " << oc;
          }
        }
        for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the output at " << i;
      }
    }
  }
}

// The padded int16 image: value minus zero point inside, zeros around, for
// asymmetric pads and for no rows at all; rows of 16 values (one vector
// step), of 33 (two and a single value) and of 4 (the single values alone).
// The row-only form over the same bytes: pt rows of zeros before, pb after.
TEST(QoptPadInput, FollowsTheFormula) {
  struct Case {
    int w, h, c, pl, pr, pt, pb, zp;
  };
  const Case cases[] = {
      {3, 2, 2, 1, 2, 2, 1, 7},
      {16, 2, 1, 2, 0, 0, 1, 0},
      {11, 3, 3, 0, 1, 1, 0, 255},
      {2, 3, 2, 3, 3, 3, 3, 128},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << "x" << k.c << " zp " << k.zp);
    std::vector<uint8_t> src(static_cast<size_t>(k.w) * k.h * k.c);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i == 0 ? 255 : 37 * i);
    const int Wp = k.pl + k.w + k.pr, Hp = k.pt + k.h + k.pb;
    std::vector<int16_t> dst(static_cast<size_t>(Wp) * Hp * k.c + 1, 777);
    qopt_pad_input_s16(src.data(), dst.data(), static_cast<int16_t>(k.zp), k.w, k.h, k.c, k.pl, k.pr, k.pt,
                       k.pb);
    for (int y = 0; y < Hp; ++y)
      for (int x = 0; x < Wp; ++x)
        for (int ch = 0; ch < k.c; ++ch) {
          const int iy = y - k.pt, ix = x - k.pl;
          const bool inside = iy >= 0 && iy < k.h && ix >= 0 && ix < k.w;
          ASSERT_EQ(dst[(y * Wp + x) * k.c + ch], inside ? src[(iy * k.w + ix) * k.c + ch] - k.zp : 0)
              << "row " << y << " column " << x << " channel " << ch;
        }
    EXPECT_EQ(dst.back(), 777) << "written past the image";
    std::vector<int16_t> rows_only(static_cast<size_t>(Wp) * (k.pt + k.pb) * k.c + 1, 777);
    qopt_pad_input_s16(src.data(), rows_only.data(), static_cast<int16_t>(k.zp), k.w, 0, k.c, k.pl, k.pr,
                       k.pt, k.pb);
    for (size_t i = 0; i + 1 < rows_only.size(); ++i) EXPECT_EQ(rows_only[i], 0);
    EXPECT_EQ(rows_only.back(), 777);

    const int row_len = k.w * k.c;
    std::vector<int16_t> rows(static_cast<size_t>(k.pt + k.h + k.pb) * row_len + 1, 777);
    qopt_pad_rows_s16(src.data(), rows.data(), static_cast<int16_t>(k.zp), k.h, row_len, k.pt, k.pb);
    for (int y = 0; y < k.pt + k.h + k.pb; ++y)
      for (int i = 0; i < row_len; ++i) {
        const int iy = y - k.pt;
        ASSERT_EQ(rows[y * row_len + i], iy >= 0 && iy < k.h ? src[iy * row_len + i] - k.zp : 0)
            << "row form, row " << y << " value " << i;
      }
    EXPECT_EQ(rows.back(), 777) << "row form written past its rows";
  }
}

// A constant input at the zero point with bias 0 gives the output zero point
// everywhere, borders included: padding stands for the input's zero point.
TEST_F(QoptConv, PaddingStandsForTheZeroPoint) {
  for (const conv_geometry& g : {dw(1, 16, 7, 7, 3, 1, 1, 1, 1, 1), dw(1, 8, 8, 8, 3, 2, 0, 0, 1, 1),
                                 dense(1, 8, 5, 5, 16, 3, 3, 1, 1, 1, 1, 1, 1)}) {
    SCOPED_TRACE(::testing::Message() << g);
    Layer L = make(g, true);
    std::fill(L.in_bytes.begin(), L.in_bytes.end(), static_cast<uint8_t>(L.in_zp));
    std::copy(L.in_bytes.begin(), L.in_bytes.end(), L.in->host_u8);
    std::fill(L.bias_values.begin(), L.bias_values.end(), 0);
    std::fill(L.bias->host_i32, L.bias->host_i32 + g.out_c, 0);
    const std::vector<uint8_t> got = run(L, qopt_ops_conv_nhwc, 4);
    EXPECT_TRUE(same_values(got, std::vector<uint8_t>(got.size(), static_cast<uint8_t>(L.out_zp))));
  }
}

// Input and weight scale 0.5, output scale 1: M = 0.25, q = 2^30, s = 1; a
// 3x3 single-channel window of in_zp + 2 against w_zp + 3 with bias 100
// gives acc 54, 154 after the bias, 77 after the multiply, 39 after the
// shift and 49 with output zero point 10.
TEST_F(QoptConv, WorkedExample) {
  _vtensor_* in = tensors.u8({1, 1, 3, 3}, LAYOUT_NHWC, std::vector<uint8_t>(9, 7), {0.5f, 5});
  _vtensor_* w = tensors.u8({1, 1, 3, 3}, LAYOUT_NCHW, std::vector<uint8_t>(9, 13), {0.5f, 10});
  _vtensor_* b = tensors.i32({1, 1, 1, 1}, LAYOUT_NCHW, {100});
  _vtensor_* out = tensors.u8_output({1, 1, 1, 1}, LAYOUT_NHWC, {1.0f, 10});
  const opp_conv p{1, 3, 3, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, -1.0f};
  ASSERT_EQ(qopt_ops_conv_nhwc("conv", &ws, in, out, w, b, &p), 0);
  EXPECT_EQ(out->host_u8[0], 49);
}

// The set-up pass converts the weights and bias once, keeps the packed
// weights on the weight tensor and writes nothing; runs read what it left,
// and a run whose weights no longer match that form packs its own.
TEST_F(QoptConv, SetUpPassConvertsOnceAndWritesNothing) {
  struct Case {
    conv_geometry g;
    int layout;
    int run_count;
    bool kept;  // a variant that reads packed weights
  };
  const Case cases[] = {
      {dw(1, 16, 4, 4, 3, 1, 1, 1, 1, 1), LAYOUT_CHWN, 3, true},  // entry, depthwise entry, 3x3 launcher
      {dense(1, 16, 4, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1), LAYOUT_NHWC, 1, true},
      {dense(1, 8, 4, 4, 48, 1, 1, 1, 1, 0, 0, 0, 0), LAYOUT_NHWC, 2, true},  // 1x1 entry, launcher
      // these pack their own weights per call: nothing is kept for them
      {dense(1, 3, 4, 8, 3, 3, 3, 1, 1, 1, 1, 1, 1), LAYOUT_NHWC, 2, false},   // direct 3-channel
      {dense(1, 3, 8, 8, 8, 5, 5, 2, 2, 2, 2, 1, 1), LAYOUT_NHWC, 2, false},   // direct 5x5
      {dense(1, 6, 4, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1), LAYOUT_NHWC, 1, false},  // generic
      {dw(1, 12, 5, 5, 3, 1, 1, 1, 1, 1), LAYOUT_CHWN, 3, false},              // general depthwise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.g);
    Layer L = make(c.g, true);
    _vtensor_* out = fresh_output(L);
    ws.prepare_run = true;
    ws.call_index = 0;
    EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, out, L.weight, L.bias, &L.param), 0);
    EXPECT_EQ(ws.call_index, 1);
    EXPECT_EQ(L.weight->layout, c.layout);
    EXPECT_EQ(L.bias->kind, KIND_HOST_I32);
    EXPECT_EQ(L.weight->aux_f32 != nullptr, c.kept);
    EXPECT_TRUE(untouched(out));
    EXPECT_NE(out->zero_point, L.out_zp);  // pending still pending
    const uint8_t* converted = L.weight->host_u8;
    const float* kept = L.weight->aux_f32;

    ws.prepare_run = false;
    ws.call_index = 0;
    EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, out, L.weight, L.bias, &L.param), 0);
    EXPECT_EQ(ws.call_index, c.run_count);
    EXPECT_EQ(L.weight->host_u8, converted);
    EXPECT_EQ(L.weight->aux_f32, kept);
    EXPECT_EQ(L.weight->layout, c.layout);
    EXPECT_TRUE(same_values(testsupport::read_u8(out, LAYOUT_NHWC), L.expected()));

    L.w_zp = (L.w_zp + 1) % 256;
    L.weight->zero_point = L.w_zp;
    EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, 3), L.expected()));
  }
}

// Weights packed by a set-up pass serve only the weights they were packed
// from: new weight values give the new result, with or without a set-up pass
// after them. (Binding new storage drops the packed form with the old.)
TEST_F(QoptConv, NewWeightsAfterTheSetUpPassAreNotServedStale) {
  const conv_geometry layers[] = {
      dense(1, 16, 4, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1),  // packed 3x3
      dense(1, 8, 4, 4, 48, 1, 1, 1, 1, 0, 0, 0, 0),   // 1x1
      dw(1, 16, 4, 4, 3, 1, 1, 1, 1, 1),               // depthwise 3x3
  };
  for (const conv_geometry& g : layers) {
    for (const bool set_up_again : {false, true}) {
      SCOPED_TRACE(::testing::Message() << g << (set_up_again ? " set up again" : " no second set-up"));
      Layer L = make(g, true);
      ws.prepare_run = true;
      EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, fresh_output(L), L.weight, L.bias, &L.param), 0);
      ws.prepare_run = false;
      EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, 2), L.expected()));

      // New values written over the converted weights, same shape and zero
      // point; the definition reads them back planar.
      const std::vector<uint8_t> next = testsupport::random_u8(rng, L.w_bytes.size());
      std::copy(next.begin(), next.end(), L.weight->host_u8);
      L.w_bytes = testsupport::read_u8(L.weight, LAYOUT_NCHW);
      if (set_up_again) {
        ws.prepare_run = true;
        EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, fresh_output(L), L.weight, L.bias, &L.param), 0);
        ws.prepare_run = false;
      }
      EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, 2), L.expected()));
      EXPECT_TRUE(same_values(run(L, qopt_ops_conv_nhwc, 1), L.expected()));
    }
  }
}

TEST_F(QoptConv, CallCountsPerPath) {
  struct Case {
    conv_geometry g;
    int count;
  };
  const Case cases[] = {
      {dense(1, 16, 4, 4, 16, 3, 3, 1, 1, 1, 1, 1, 1), 1},  // packed
      {dense(1, 16, 4, 4, 16, 1, 1, 1, 1, 0, 0, 0, 0), 2},  // 1x1, packed
      {dense(1, 16, 4, 4, 6, 1, 1, 1, 1, 0, 0, 0, 0), 3},   // 1x1, common
      {dense(1, 3, 4, 8, 3, 3, 3, 1, 1, 1, 1, 1, 1), 2},    // direct
      {dw(1, 8, 4, 4, 3, 1, 1, 1, 1, 1), 3},                // depthwise
  };
  for (const Case& c : cases) {
    Layer L = make(c.g, true);
    ws.call_index = 0;
    run(L, qopt_ops_conv_nhwc, 2);
    EXPECT_EQ(ws.call_index, c.count);
  }
}

// Layers the backend cannot compute are refused before anything is written,
// in the set-up pass and in a run.
TEST_F(QoptConv, RefusedLayersLeaveTheOutputUntouched) {
  struct Case {
    const char* what;
    void (*spoil)(Layer& L, _vtensor_*& out);
    const char* log;
  };
  const Case cases[] = {
      {"multiplier above 1", [](Layer& L, _vtensor_*& out) { out->next_scale = L.s_in * L.s_w * 0.5f; },
       "real_multiplier"},
      {"zero output scale", [](Layer&, _vtensor_*& out) { out->next_scale = 0.0f; }, "real_multiplier"},
      {"grouped", [](Layer& L, _vtensor_*&) { L.param.group = 2; }, "group 2"},
      {"kernel differs from the weights", [](Layer& L, _vtensor_*&) { L.param.kernel_w = 1; }, "kernel 3x1"},
      {"output beyond the grid", [](Layer&, _vtensor_*& out) { out->w += 1; }, "outside the grid"},
      {"batch", [](Layer&, _vtensor_*& out) { out->n = 2; }, "batch"},
      {"short bias", [](Layer& L, _vtensor_*&) { L.bias->c = 3; }, "bias of 3"},
      {"weight channels", [](Layer& L, _vtensor_*&) { L.weight->c = 4; }, "do not fit"},
      {"input zero point", [](Layer& L, _vtensor_*&) { L.in->zero_point = 300; }, "zero points"},
      {"no weights", [](Layer& L, _vtensor_*&) { L.weight = nullptr; }, "required"},
      {"in place", [](Layer& L, _vtensor_*& out) { out = L.in; }, "required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer L = make(dense(1, 8, 4, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1), true);
    _vtensor_* out = fresh_output(L);
    _vtensor_* const fresh = out;
    c.spoil(L, out);
    for (bool setup : {true, false}) {
      ws.prepare_run = setup;
      LogCapture log;
      EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, out, L.weight, L.bias, &L.param), ERR_QOPT_PARAM);
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
      EXPECT_TRUE(untouched(fresh, 8 * 4 * 4));
    }
    ws.prepare_run = false;
  }
}

// Scratch the workspace allocator cannot give is an allocation error, with
// the output untouched, on every path that takes scratch.
TEST_F(QoptConv, ScratchThatCannotBeHadIsAnAllocationError) {
  const conv_geometry cases[] = {dense(1, 16, 8, 8, 16, 3, 3, 1, 1, 1, 1, 1, 1),
                                 dense(1, 3, 8, 8, 5, 3, 3, 1, 1, 1, 1, 1, 1),
                                 dw(1, 16, 8, 8, 3, 1, 1, 1, 1, 1), dw(1, 12, 8, 8, 3, 1, 1, 1, 1, 1)};
  for (const conv_geometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << g);
    Layer L = make(g, true);
    _vtensor_* out = fresh_output(L);
    // A pool too small for any scratch; the tensors already hold their storage.
    alignas(32) static uint8_t tiny[256];
    zest_memp pool(tiny, sizeof tiny);
    ws.memp = &pool;
    testsupport::LogCapture log;
    EXPECT_EQ(qopt_ops_conv_nhwc("conv", &ws, L.in, out, L.weight, L.bias, &L.param), ERR_QOPT_MALLOC);
    ws.memp = nullptr;
    EXPECT_TRUE(log.contains("no scratch")) << log.dump();
    EXPECT_TRUE(untouched(out));
  }
}

// A variant called with a layer it does not serve refuses it.
TEST_F(QoptConv, VariantsRefuseWhatTheyDoNotServe) {
  Layer L = make(dense(1, 8, 4, 6, 8, 3, 3, 1, 1, 1, 1, 1, 1), true);
  _vtensor_* out = fresh_output(L);
  LogCapture log;
  EXPECT_EQ(qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4("conv", &ws, L.in, out, L.weight, L.bias, &L.param),
            ERR_QOPT_PARAM);  // width 6
  EXPECT_EQ(qopt_ops_depthwiseconv_nhwc_common("conv", &ws, L.in, out, L.weight, L.bias, &L.param),
            ERR_QOPT_PARAM);  // not depthwise
  EXPECT_EQ(qopt_ops_conv_nhwc_1x1_s1x1_packed_n4("conv", &ws, L.in, out, L.weight, L.bias, &L.param),
            ERR_QOPT_PARAM);  // not 1x1
  EXPECT_TRUE(untouched(out));
}

}  // namespace
