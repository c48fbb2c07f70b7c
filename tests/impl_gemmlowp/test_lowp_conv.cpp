// The gemmlowp convolutions against the int64 reference with the fixed-point
// output stage, byte for byte: dense layers through the GEMM (1x1, column
// matrices, dilation, the NHWC batch split) and depthwise layers through our
// depthwise layer, in both layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "compare.h"
#include "gemmlowp_config.h"
#include "geometry_gen.h"
#include "log_capture.h"
#include "lowp_context.h"
#include "lowp_dw.h"
#include "lowp_ops.h"
#include "lowp_test_util.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;
using lowp_test::LowpWorkspace;

// The NCHW layout uses the plain lowp_ops_conv entry, and NHWC uses lowp_ops_conv_nhwc.
auto entry_of(int layout) { return layout == kNHWC ? lowp_ops_conv_nhwc : lowp_ops_conv; }

// One layer's operands and its reference bytes.
struct ConvCase {
  conv_geometry g;
  std::vector<uint8_t> in, w;
  std::vector<int32_t> bias;
  quant qi, qw, qo;
  // Copied into the weight tensor's weights_nonzero flag by run(); when it is set, weight bytes
  // are drawn from 1..255.
  bool nonzero = false;

  // Draws input, weights, bias and then the zero points from rng in a fixed order, so the same
  // seed rebuilds the same case.
  ConvCase(const conv_geometry& geometry, std::mt19937& rng, bool weights_nonzero = false)
      : g(geometry), nonzero(weights_nonzero) {
    in = random_u8(rng, conv_input_count(g));
    w = random_u8(rng, conv_weight_count(g), nonzero ? 1 : 0, 255);
    bias = random_i32(rng, g.out_c, -40000, 40000);
    // Input and weight zero points are drawn from 0..255.
    qi = {0.02f, static_cast<int32_t>(rng() % 256)};
    qw = {0.01f, static_cast<int32_t>(rng() % 256)};
    // Outputs spread over the byte range without saturating everywhere.
    const double taps = double(g.in_c / g.group) * g.kernel_h * g.kernel_w;
    qo = {static_cast<float>(qi.scale * qw.scale * std::sqrt(taps) * 60.0),
          static_cast<int32_t>(rng() % 256)};
  }

  // Exact int64 accumulators over the input permuted into `layout`, with weights in NCHW, then the
  // fixed-point output stage with multiplier qi.scale*qw.scale/qo.scale.
  std::vector<uint8_t> reference(int layout) const {
    const auto acc = conv_ref(g, layout, permute(in, kNCHW, layout, {g.batch, g.in_c, g.in_h, g.in_w}).data(),
                              qi.zero_point, w.data(), qw.zero_point, kNCHW, bias.data());
    return lowp_test::requantize_fixed_point(acc, qi.scale * qw.scale / qo.scale, qo.zero_point);
  }

  // Runs the set-up pass and one call of the entry; the output bytes in `layout`.
  std::vector<uint8_t> run(_workspace_* ws, int layout, int* result, int* layout_written = nullptr) {
    // The set-up pass must return 0. Only the second call's result is handed back, so tests can
    // check a refusal or success of the real call.
    TensorSet t(ws);
    const shape4 is{g.batch, g.in_c, g.in_h, g.in_w}, os{g.batch, g.out_c, g.out_h, g.out_w};
    _vtensor_* input = t.u8(is, layout, permute(in, kNCHW, layout, is), qi);
    _vtensor_* weight = t.u8({g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w}, kNCHW, w, qw);
    weight->weights_nonzero = nonzero ? 1 : 0;
    _vtensor_* b = t.i32({1, g.out_c, 1, 1}, kNCHW, bias);
    _vtensor_* out = t.u8_output(os, layout, qo);
    const opp_conv p = conv_record(g);
    ws->prepare_run = true;
    EXPECT_EQ(entry_of(layout)("conv", ws, input, out, weight, b, &p), 0);
    ws->prepare_run = false;
    *result = entry_of(layout)("conv", ws, input, out, weight, b, &p);
    // The layout is reported after the call, because an entry may leave its output in another
    // layout than the one requested.
    if (layout_written) *layout_written = out->layout;
    return read_u8(out, layout);
  }
};

// Sixty generated dense layers on 3 threads, byte-exact against the reference in both layouts.
TEST(LowpConv, DenseLayersMatchTheReferenceInBothLayouts) {
  LowpWorkspace lw(3);
  conv_gen_options o;
  o.kind = conv_kind::dense;
  o.max_size = 12;
  o.max_channels = 20;
  geometry_gen gen(101);
  for (int i = 0; i < 60; ++i) {
    const conv_geometry g = gen.conv(o);
    SCOPED_TRACE(::testing::Message() << g);
    // Every fifth case (i = 0, 5, 10, ...) has weights flagged and drawn as nonzero.
    ConvCase c(g, gen.rng(), i % 5 == 0);
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(layout);
      int r = 1;
      const auto got = c.run(&lw.ws, layout, &r);
      ASSERT_EQ(r, 0);
      ASSERT_TRUE(same_values(got, c.reference(layout), where{{g.batch, g.out_c, g.out_h, g.out_w}, layout}));
    }
  }
}

TEST(LowpConv, NamedShapesTakeTheirPaths) {
  LowpWorkspace lw(4);
  std::mt19937 rng(7);
  struct Shape {
    const char* what;
    conv_geometry g;
  };
  // Builds a geometry with a square kernel k, dilation d, stride s and pads given as top, left,
  // bottom and right. conv_geometry_grid takes them in the order (in_c, h, w, k, k, d, d, pads, s,
  // s).
  auto grid = [](int n, int in_c, int h, int w, int out_c, int k, int s, int d, int pt, int pl, int pb,
                 int pr) {
    conv_geometry g = conv_geometry_grid(in_c, h, w, k, k, d, d, pt, pl, pb, pr, s, s);
    g.batch = n;
    g.out_c = out_c;
    g.group = 1;
    return g;
  };
  const Shape shapes[] = {
      {"1x1", grid(2, 16, 5, 7, 24, 1, 1, 1, 0, 0, 0, 0)},
      {"1x1 dilated", grid(1, 8, 6, 6, 8, 1, 1, 2, 0, 0, 0, 0)},
      {"1x1 strided", grid(1, 8, 7, 7, 12, 1, 2, 1, 0, 0, 0, 0)},
      {"3x3 pad 1", grid(1, 16, 8, 8, 16, 3, 1, 1, 1, 1, 1, 1)},
      {"3x3 s2 pads 0,0,1,1", grid(1, 5, 9, 9, 7, 3, 2, 1, 0, 0, 1, 1)},
      {"3x3 dilation 2", grid(1, 4, 10, 9, 6, 3, 1, 2, 2, 2, 2, 2)},
      {"batch 4", grid(4, 6, 6, 5, 9, 3, 1, 1, 1, 1, 1, 1)},
      {"batch 7", grid(7, 3, 5, 6, 4, 3, 2, 1, 1, 0, 1, 0)},
      {"batch 7 dilated", grid(7, 3, 8, 8, 4, 3, 1, 2, 0, 0, 0, 0)},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    ConvCase c(s.g, rng);
    for (int layout : {kNCHW, kNHWC}) {
      int r = 1;
      const auto got = c.run(&lw.ws, layout, &r);
      ASSERT_EQ(r, 0);
      EXPECT_TRUE(same_values(got, c.reference(layout)));
    }
  }
}

// Batch 7 in NHWC on 1 to 9 threads, including more threads than images, must give the same bytes
// each time.
TEST(LowpConv, BatchSplitGivesTheSameBytesForEveryThreadCount) {
  std::mt19937 rng(9);
  conv_geometry g = conv_geometry_grid(6, 9, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
  g.batch = 7;
  g.out_c = 10;
  g.group = 1;
  ConvCase c(g, rng);
  const auto want = c.reference(kNHWC);
  for (int threads : {1, 2, 3, 4, 7, 9}) {
    // A fresh workspace for each thread count, so each count builds its own state.
    LowpWorkspace lw(threads);
    int r = 1;
    EXPECT_TRUE(same_values(c.run(&lw.ws, kNHWC, &r), want)) << threads;
    EXPECT_EQ(r, 0);
  }
}

TEST(LowpConv, DepthwiseLayersMatchTheReference) {
  LowpWorkspace lw(2);
  conv_gen_options o;
  o.kind = conv_kind::depthwise;
  o.max_size = 14;
  o.max_channels = 24;
  // Depth multipliers of up to 3 give outputs of up to three times the input channels.
  o.max_depth_multiplier = 3;
  geometry_gen gen(202);
  for (int i = 0; i < 40; ++i) {
    const conv_geometry g = gen.conv(o);
    SCOPED_TRACE(::testing::Message() << g);
    ConvCase c(g, gen.rng());
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(layout);
      int r = 1;
      int written = 0;
      const auto got = c.run(&lw.ws, layout, &r, &written);
      ASSERT_EQ(r, 0);
      // Even the NCHW entry leaves its output in NHWC order.
      EXPECT_EQ(written, kNHWC);
      ASSERT_TRUE(same_values(got, c.reference(layout)));
    }
  }
}

// The set-up pass converts the weights to CHWN once, in place, and writes no output.
TEST(LowpConv, DepthwiseWeightsAreConvertedOnceInTheSetUpPass) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(4);
  // Group 5 with 5 input and 5 output channels is depthwise with multiplier 1. The weights are
  // 5x1x3x3 = 45 bytes and the input 5x6x6 = 180.
  const conv_geometry g = [] {
    conv_geometry g = conv_geometry_grid(5, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
    g.batch = 1;
    g.out_c = 5;
    g.group = 5;
    return g;
  }();
  const auto w = random_u8(rng, 45);
  _vtensor_* in = t.u8({1, 5, 6, 6}, kNCHW, random_u8(rng, 180), {0.02f, 3});
  _vtensor_* weight = t.u8({5, 1, 3, 3}, kNCHW, w, {0.01f, 100});
  _vtensor_* bias = t.i32({1, 5, 1, 1}, kNCHW, {1, 2, 3, 4, 5});
  _vtensor_* out = t.u8_output({1, 5, 6, 6}, kNCHW, {0.05f, 128});
  const opp_conv p = conv_record(g);
  lw.ws.prepare_run = true;
  const int before = lw.ws.call_index;
  ASSERT_EQ(lowp_ops_conv("dw", &lw.ws, in, out, weight, bias, &p), 0);
  EXPECT_EQ(lw.ws.call_index, before + 1);
  EXPECT_EQ(weight->layout, kCHWN);
  // A fresh byte output reads as 0xA5 everywhere, so 0xA5 afterwards shows the set-up pass wrote
  // nothing.
  EXPECT_EQ(read_u8(out, kNCHW), std::vector<uint8_t>(180, 0xA5));
  EXPECT_TRUE(same_values(std::vector<uint8_t>(weight->host_u8, weight->host_u8 + 45),
                          permute(w, kNCHW, kCHWN, {5, 1, 3, 3})));
  lw.ws.prepare_run = false;
  // The run call keeps the already converted weights and leaves the input and output in NHWC.
  ASSERT_EQ(lowp_ops_conv("dw", &lw.ws, in, out, weight, bias, &p), 0);
  EXPECT_EQ(weight->layout, kCHWN);
  EXPECT_EQ(in->layout, kNHWC);
  EXPECT_EQ(out->layout, kNHWC);
}

TEST(LowpConv, RefusalsLeaveTheOutputAlone) {
  LogCapture log;
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(5);
  _vtensor_* in = t.u8({1, 4, 6, 6}, kNHWC, random_u8(rng, 144), {0.02f, 3});
  // 8x4x3x3 = 288 weight bytes. With 3x3, stride 1 and pads of 1, a 6x6 input needs a 6x6 output.
  _vtensor_* weight = t.u8({8, 4, 3, 3}, kNHWC, random_u8(rng, 288), {0.01f, 7});
  _vtensor_* bias = t.i32({1, 8, 1, 1}, kNCHW, std::vector<int32_t>(8, 5));
  opp_conv p{};
  p.kernel_h = p.kernel_w = 3;
  p.pad_top = p.pad_left = p.pad_bottom = p.pad_right = 1;
  p.stride_h = p.stride_w = p.dilation_h = p.dilation_w = 1;
  p.group = 1;
  struct Case {
    const char* what;
    shape4 out;
    quant q;
    int group;
    _vtensor_* bias;
    int32_t want;
  };
  _vtensor_* short_bias = t.i32({1, 4, 1, 1}, kNCHW, std::vector<int32_t>(4, 5));
  // Shape mismatches give -1 and quantisation errors give ERR_LOWP_PARAM. Scale 1e-6 makes the
  // multiplier 0.02*0.01/1e-6 = 200, above 1. A zero point of 300 lies outside a byte.
  const Case cases[] = {
      {"output too small", {1, 8, 5, 6}, {0.2f, 3}, 1, bias, -1},
      {"output too large", {1, 8, 7, 6}, {0.2f, 3}, 1, bias, -1},
      {"channels differ from weights", {1, 9, 6, 6}, {0.2f, 3}, 1, bias, -1},
      {"batch differs", {2, 8, 6, 6}, {0.2f, 3}, 1, bias, -1},
      {"bias too short", {1, 8, 6, 6}, {0.2f, 3}, 1, short_bias, -1},
      {"multiplier above 1", {1, 8, 6, 6}, {1e-6f, 3}, 1, bias, ERR_LOWP_PARAM},
      {"zero output scale", {1, 8, 6, 6}, {0.0f, 3}, 1, bias, ERR_LOWP_PARAM},
      {"zero point above 255", {1, 8, 6, 6}, {0.2f, 300}, 1, bias, ERR_LOWP_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int layout : {kNCHW, kNHWC}) {
      _vtensor_* out = t.u8_output(c.out, layout, c.q);
      // The output's scale is kept so the test can check that a refusal leaves the quantisation as
      // it was.
      const float scale = out->scale;
      p.group = c.group;
      EXPECT_EQ(entry_of(layout)("bad", &lw.ws, in, out, weight, c.bias, &p), c.want);
      EXPECT_EQ(read_u8(out, layout), std::vector<uint8_t>(c.out.count(), 0xA5));
      EXPECT_EQ(out->scale, scale);
    }
  }
  // Of the 16 refused calls named "bad", at least 10 must have logged something.
  EXPECT_GE(log.count("bad"), 10) << log.dump();
}

// A group of 2 is refused with -1 in both layouts, logs nothing, and leaves the output's own scale
// and zero point in place.
TEST(LowpConv, OtherGroupingsAreRefusedSilentlyWithTheQuantisationMadeCurrent) {
  LogCapture log;
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(6);
  _vtensor_* in = t.u8({1, 4, 5, 5}, kNCHW, random_u8(rng, 100), {0.02f, 3});
  // Weights of 4x2x1x1 match 4 input channels split into 2 groups.
  _vtensor_* weight = t.u8({4, 2, 1, 1}, kNCHW, random_u8(rng, 8), {0.01f, 7});
  _vtensor_* bias = t.i32({1, 4, 1, 1}, kNCHW, std::vector<int32_t>(4, 0));
  opp_conv p{};
  p.kernel_h = p.kernel_w = 1;
  p.stride_h = p.stride_w = p.dilation_h = p.dilation_w = 1;
  p.group = 2;
  for (int layout : {kNCHW, kNHWC}) {
    _vtensor_* out = t.u8_output({1, 4, 5, 5}, layout, {0.3f, 9});
    EXPECT_EQ(entry_of(layout)("grouped", &lw.ws, in, out, weight, bias, &p), -1);
    EXPECT_EQ(out->scale, 0.3f);
    EXPECT_EQ(out->zero_point, 9);
    EXPECT_EQ(read_u8(out, layout), std::vector<uint8_t>(100, 0xA5));
  }
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

// A per-layer thread count sets the first GEMM context's threads, and a layer group without a
// context is refused.
TEST(LowpConv, LayerThreadsAndGroupsChooseTheContext) {
  LogCapture log;
  LowpWorkspace lw(4);
  std::mt19937 rng(8);
  conv_geometry g = conv_geometry_grid(4, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1);
  g.batch = 1;
  g.out_c = 4;
  g.group = 1;
  ConvCase c(g, rng);
  auto* ctx0 = static_cast<gemmlowp::GemmContext*>(lw.ws.runtime->gemm_contexts[0]);
  // The thread count for the layer named "conv" is 1, and after the run the first context allows
  // only 1 thread.
  lw.ws.layer_threads["conv"] = 1;
  int r = 1;
  EXPECT_TRUE(same_values(c.run(&lw.ws, kNHWC, &r), c.reference(kNHWC)));
  EXPECT_EQ(ctx0->max_num_threads(), 1);
  // The count stays for later layers of the group, and the lowp entry
  // does not read the map.
  lw.ws.layer_threads.clear();
  c.run(&lw.ws, kNHWC, &r);
  EXPECT_EQ(ctx0->max_num_threads(), 1);

  // Group 7 has no GEMM context, so both layouts return -1, leave 0xA5 in the output and log the
  // missing context. Group 3 then runs normally.
  lw.ws.layer_group["conv"] = 7;
  for (int layout : {kNCHW, kNHWC}) {
    const auto got = c.run(&lw.ws, layout, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0xA5));
  }
  EXPECT_TRUE(log.contains("group 7 has no GEMMLOWP context"));
  lw.ws.layer_group["conv"] = 3;
  EXPECT_TRUE(same_values(c.run(&lw.ws, kNCHW, &r), c.reference(kNCHW)));
  EXPECT_EQ(r, 0);
}

TEST(LowpDepthwiseLayer, RefusesDimsThatDoNotAgree) {
  using lowp_dw::DenseDims;
  const std::vector<uint8_t> in(2 * 4 * 4, 1), f(9 * 4, 1);
  const std::vector<int32_t> bias(4, 0);
  std::vector<uint8_t> out(4 * 4 * 4, 0xA5);
  // Only the input depth, depth multiplier, output, filter and bias depths, and the shift vary.
  // The pair (2, 2) needs a depth of 4 everywhere.
  auto call = [&](int in_depth, int dm, int out_depth, int filter_depth, int bias_depth, int shift) {
    return lowp_dw::DepthwiseConvU8(in.data(), DenseDims(in_depth, 4, 4, 1), 0, f.data(),
                                    DenseDims(filter_depth, 3, 3, 1), 0, bias.data(),
                                    DenseDims(bias_depth, 1, 1, 1), 1, 1, 1, 1, 1, 1, dm, 0, 1 << 30, shift,
                                    0, 255, out.data(), DenseDims(out_depth, 4, 4, 1));
  };
  // These lines break one rule each: output depth 5, filter depth 5, bias depth 3, depth
  // multiplier 0, and shift 32.
  EXPECT_FALSE(call(2, 2, 5, 4, 4, 0));
  EXPECT_FALSE(call(2, 2, 4, 5, 4, 0));
  EXPECT_FALSE(call(2, 2, 4, 4, 3, 0));
  EXPECT_FALSE(call(2, 0, 4, 4, 4, 0));
  EXPECT_FALSE(call(2, 2, 4, 4, 4, 32));
  // An input offset of -256 is refused too.
  EXPECT_FALSE(lowp_dw::DepthwiseConvU8(
      in.data(), DenseDims(2, 4, 4, 1), -256, f.data(), DenseDims(4, 3, 3, 1), 0, bias.data(),
      DenseDims(4, 1, 1, 1), 1, 1, 1, 1, 1, 1, 2, 0, 1 << 30, 0, 0, 255, out.data(), DenseDims(4, 4, 4, 1)));
  // No refused call touched the output.
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xA5));
  // A consistent call is accepted; it comes last so that the 0xA5 check above still holds.
  EXPECT_TRUE(call(2, 2, 4, 4, 4, 0));
}

}  // namespace
