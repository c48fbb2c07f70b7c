// The shared references, generator, comparisons and factories against cases
// worked out by hand, and against each other across layouts.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "compare.h"
#include "geometry_gen.h"
#include "random_fill.h"
#include "ref_conv.h"
#include "ref_eltwise.h"
#include "ref_layout.h"
#include "ref_pool.h"
#include "ref_quant.h"
#include "ref_resize.h"
#include "tensor_factory.h"

namespace testsupport {
namespace {

// Unit stride and dilation with no pads give the grid; out_c and group are set afterwards because
// the grid's height and width do not depend on them.
conv_geometry conv_of(int in_c, int in_h, int in_w, int out_c, int k_h, int k_w, int group) {
  conv_geometry g = conv_geometry_grid(in_c, in_h, in_w, k_h, k_w, 1, 1, 0, 0, 0, 0, 1, 1);
  g.out_c = out_c;
  g.group = group;
  return g;
}

TEST(ConvRef, HandComputedCases) {
  const std::vector<float> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  {  // 2x2 ones over 3x3, bias 1
    const conv_geometry g = conv_of(1, 3, 3, 1, 2, 2, 1);
    const std::vector<float> w(4, 1.0f);
    const float bias = 1.0f;
    // Each output is its 2x2 window's sum plus the bias: 1 + 2 + 4 + 5 + 1 = 13, up to 5 + 6 + 8 +
    // 9 + 1 = 29.
    EXPECT_EQ(conv_ref(g, kNCHW, nine.data(), w.data(), kNCHW, &bias), (std::vector<double>{13, 17, 25, 29}));
  }
  {  // asymmetric pads: one row on top, one column on the right
    conv_geometry g = conv_geometry_grid(1, 2, 2, 2, 2, 1, 1, 1, 0, 0, 1, 1, 1);
    ASSERT_EQ(g.out_h, 2);
    ASSERT_EQ(g.out_w, 2);
    const std::vector<float> in = {1, 2, 3, 4}, w(4, 1.0f);
    // The padded input is rows 0 0 0, 1 2 0, 3 4 0, so the four windows sum to 3, 2, 10 and 6.
    EXPECT_EQ(conv_ref(g, kNCHW, in.data(), w.data(), kNCHW, nullptr), (std::vector<double>{3, 2, 10, 6}));
  }
  {  // dilation 2: the four corners of 3x3
    const conv_geometry g = conv_geometry_grid(1, 3, 3, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1);
    ASSERT_EQ(g.out_h * g.out_w, 1);
    const std::vector<float> w = {1, 10, 100, 1000};
    // The taps land on 1, 3, 7 and 9: 1 + 30 + 700 + 9000 = 9731.
    EXPECT_EQ(conv_ref(g, kNCHW, nine.data(), w.data(), kNCHW, nullptr), (std::vector<double>{9731}));
  }
  {  // grouped 1x1, two groups: each output channel sees its own input channel
    const conv_geometry g = conv_of(2, 1, 2, 2, 1, 1, 2);
    const std::vector<float> in = {1, 2, 10, 20}, w = {2, 3};  // NCHW: channel 0 then 1
    EXPECT_EQ(conv_ref(g, kNCHW, in.data(), w.data(), kNCHW, nullptr), (std::vector<double>{2, 4, 30, 60}));
  }
  {  // depthwise with two outputs per channel: outputs 0, 1 read input 0
    const conv_geometry g = conv_of(2, 1, 1, 4, 1, 1, 2);
    ASSERT_TRUE(g.depthwise());
    const std::vector<float> in = {5, 7}, w = {1, 2, 3, 4};
    // With a 1x1 image the two layouts hold the same order: 5 * 1, 5 * 2, 7 * 3, 7 * 4.
    EXPECT_EQ(conv_ref(g, kNHWC, in.data(), w.data(), kNHWC, nullptr), (std::vector<double>{5, 10, 21, 28}));
  }
  {  // dense 1x1 over two channels: magnitude is |bias| + the sum of |terms|
    const conv_geometry g = conv_of(2, 1, 1, 1, 1, 1, 1);
    const std::vector<float> in = {1, -2}, w = {3, 4};
    const float bias = -0.5f;
    std::vector<double> mag;
    // 1 * 3 - 2 * 4 - 0.5 = -5.5, and the magnitude is 0.5 + 3 + 8 = 11.5.
    EXPECT_EQ(conv_ref(g, kNHWC, in.data(), w.data(), kNHWC, &bias, &mag), (std::vector<double>{-5.5}));
    EXPECT_EQ(mag, (std::vector<double>{11.5}));
  }
}

TEST(ConvRef, Uint8ZeroPointsAndRequantisation) {
  const conv_geometry g = conv_of(1, 1, 3, 1, 1, 1, 1);
  const std::vector<uint8_t> in = {130, 126, 255}, w = {5};
  const int32_t bias = 7;
  // Codes minus the zero point give 2, -2, 127; times 5 - 3 = 2 that is 4, -4, 254, and the bias 7
  // brings 11, 3, 261.
  const std::vector<int64_t> acc = conv_ref(g, kNCHW, in.data(), 128, w.data(), 3, kNCHW, &bias);
  EXPECT_EQ(acc, (std::vector<int64_t>{11, 3, 261}));
  // 5.5 and 1.5 round away from zero; 130.5 + 10 clamps.
  EXPECT_EQ(requantize(acc, 0.5, 10), (std::vector<uint8_t>{16, 12, 141}));
  // -5.5 rounds to -6, giving 4; 500 + 10 passes 255 and is clamped.
  EXPECT_EQ(requantize({-11, 1000, 0}, 0.5, 10), (std::vector<uint8_t>{4, 255, 10}));
  // With the extra arguments 10 and 200, the 4 of the line above becomes 10 and the 0 stays at 10.
  EXPECT_EQ(requantize({-11, 0}, 0.5, 10, 10, 200), (std::vector<uint8_t>{10, 10}));  // fused ReLU

  // A padded tap is the input zero point: it adds nothing.
  const conv_geometry p = conv_geometry_grid(1, 1, 1, 1, 3, 1, 1, 0, 1, 0, 1, 1, 1);
  const std::vector<uint8_t> one = {200}, w3 = {9, 9, 9};
  // Only the centre tap holds input, (200 - 100) * 9 = 900; each padded tap gives (100 - 100) * 9.
  EXPECT_EQ(conv_ref(p, kNCHW, one.data(), 100, w3.data(), 0, kNCHW, nullptr), (std::vector<int64_t>{900}));
}

TEST(ConvRef, LayoutsAndTypesAgreeOverGeneratedGeometries) {
  geometry_gen gen(11);
  for (int i = 0; i < 60; ++i) {
    const conv_geometry g = gen.conv();
    SCOPED_TRACE(::testing::Message() << g);
    ASSERT_TRUE(g.valid());
    const shape4 is{g.batch, g.in_c, g.in_h, g.in_w}, os{g.batch, g.out_c, g.out_h, g.out_w};
    // Weights are out_c x (in_c / group) x kernel; permuting them like the input gives the weight
    // order that the NHWC reference reads.
    const shape4 ws{g.out_c, g.in_c / g.group, g.kernel_h, g.kernel_w};
    const auto in = random_u8(gen.rng(), is.count());
    const auto w = random_u8(gen.rng(), ws.count());
    const auto bias = random_i32(gen.rng(), size_t(g.out_c), -1000, 1000);
    const auto planar = conv_ref(g, kNCHW, in.data(), 7, w.data(), 250, kNCHW, bias.data());
    const auto in_nhwc = permute(in, kNCHW, kNHWC, is), w_nhwc = permute(w, kNCHW, kNHWC, ws);
    EXPECT_TRUE(same_values(conv_ref(g, kNHWC, in_nhwc.data(), 7, w_nhwc.data(), 250, kNHWC, bias.data()),
                            permute(planar, kNCHW, kNHWC, os)));
    // Small integers are exact in the float reference too.
    std::vector<float> fin(in.size()), fw(w.size()), fb(bias.begin(), bias.end());
    for (size_t j = 0; j < in.size(); ++j) fin[j] = float(in[j]) - 7;
    for (size_t j = 0; j < w.size(); ++j) fw[j] = float(w[j]) - 250;
    // The float reference gets the same inputs with the zero points 7 and 250 subtracted by hand,
    // so it must equal the integer accumulators.
    EXPECT_TRUE(same_values(conv_ref(g, kNCHW, fin.data(), fw.data(), kNCHW, fb.data()), planar));
  }
}

TEST(PoolRef, MaxRecordsTheFirstMaximumInRowMajorOrder) {
  pool_geometry g{1, 1, 4, 4, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0};
  const std::vector<float> in = {1, 5, 5, 0, 5, 2, 0, 0, -1, -3, -2, -4, -5, -6, -7, -8};
  // Windows {1, 5, 5, 2} has 5 at indices 1 and 4 and records 1; {5, 0, 0, 0} gives 2; {-1, -3,
  // -5, -6} gives 8; {-2, -4, -7, -8} gives 10, all positions in the 4x4 plane.
  const max_pool_result r = max_pool_ref(g, kNCHW, in.data());
  EXPECT_EQ(r.value, (std::vector<double>{5, 5, -1, -2}));
  EXPECT_EQ(r.index, (std::vector<int64_t>{1, 2, 8, 10}));
  // Starting from 0, an all-negative window beats nothing.
  const max_pool_result z = max_pool_ref(g, kNCHW, in.data(), 0.0);
  // The windows that never replaced the start value keep 0 as their value and -1 as their index.
  EXPECT_EQ(z.value, (std::vector<double>{5, 5, 0, 0}));
  EXPECT_EQ(z.index, (std::vector<int64_t>{1, 2, -1, -1}));

  // NHWC: positions are (y * in_w + x) * channels + c within the image; 3x3
  // pad 1 on a 1x1 input of two channels.
  pool_geometry one{2, 2, 1, 1, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1};
  const std::vector<uint8_t> px = {4, 9, 6, 3};  // image 0: c0 4, c1 9; image 1: 6, 3
  const max_pool_result n = max_pool_ref(one, kNHWC, px.data());
  EXPECT_EQ(n.value, (std::vector<double>{4, 9, 6, 3}));
  // Each 3x3 window holds only its channel's single pixel, so the indices are the channel numbers
  // 0 and 1 in both images: they count within the image, not across the batch.
  EXPECT_EQ(n.index, (std::vector<int64_t>{0, 1, 0, 1}));
}

TEST(PoolRef, AverageDivisorConventions) {
  // 3x3 stride 1 pad 1 on 4x4 ones: corners 4 cells, edges 6, inner 9.
  pool_geometry g{1, 1, 4, 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1};
  std::vector<float> ones(16, 1.0f);
  const auto inside = avg_pool_ref(g, kNCHW, ones.data(), avg_divisor::inside_input);
  const auto full = avg_pool_ref(g, kNCHW, ones.data(), avg_divisor::full_window);
  EXPECT_EQ(inside, std::vector<double>(16, 1.0));
  // A corner window covers 2x2 input cells and an edge one 2x3, so full_window gives 4/9 and 6/9
  // while inside_input gives 1 everywhere.
  EXPECT_DOUBLE_EQ(full[0], 4.0 / 9);
  EXPECT_DOUBLE_EQ(full[1], 6.0 / 9);
  EXPECT_DOUBLE_EQ(full[5], 1.0);
  // Here every window lies wholly in the padded input, so counting padded cells gives the full 9.
  EXPECT_EQ(avg_pool_ref(g, kNCHW, ones.data(), avg_divisor::inside_padded), full);

  // 2x2 stride 2 over 3x3 (1..9), a bottom pad of 1, output 2x2 (rounded
  // up): window (1, 1) holds the 9 alone; rows 2..3 lie in the padded input,
  // column 3 does not.
  pool_geometry c{1, 1, 3, 3, 2, 2, 2, 2, 2, 2, 0, 0, 1, 0};
  ASSERT_TRUE(c.valid());
  const std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(avg_pool_ref(c, kNCHW, nine.data(), avg_divisor::full_window)[3], 9.0 / 4);
  EXPECT_EQ(avg_pool_ref(c, kNCHW, nine.data(), avg_divisor::inside_input)[3], 9.0);
  EXPECT_EQ(avg_pool_ref(c, kNCHW, nine.data(), avg_divisor::inside_padded)[3], 9.0 / 2);
  // Window (0, 0) covers 1, 2, 4, 5, all inside the input, so it is 12 / 4 under every convention.
  EXPECT_EQ(avg_pool_ref(c, kNCHW, nine.data(), avg_divisor::inside_padded)[0], 12.0 / 4);
}

TEST(PoolRef, LayoutsAgreeOverGeneratedGeometries) {
  geometry_gen gen(5);
  for (int i = 0; i < 60; ++i) {
    const pool_geometry g = gen.pool();
    SCOPED_TRACE(::testing::Message() << g);
    const shape4 is{g.batch, g.channels, g.in_h, g.in_w}, os{g.batch, g.channels, g.out_h, g.out_w};
    const auto in = random_f32(gen.rng(), is.count());
    const auto in_nhwc = permute(in, kNCHW, kNHWC, is);
    const max_pool_result a = max_pool_ref(g, kNCHW, in.data()), b = max_pool_ref(g, kNHWC, in_nhwc.data());
    EXPECT_TRUE(same_values(b.value, permute(a.value, kNCHW, kNHWC, os)));
    for (int k = 0; k < g.channels; ++k)  // plane position p of channel k is p * channels + k
      for (int j = 0; j < g.out_h * g.out_w; ++j)
        ASSERT_EQ(b.index[size_t(j) * g.channels + k],
                  a.index[size_t(k) * g.out_h * g.out_w + j] * g.channels + k);
    for (avg_divisor d : {avg_divisor::full_window, avg_divisor::inside_input, avg_divisor::inside_padded})
      EXPECT_TRUE(same_values(avg_pool_ref(g, kNHWC, in_nhwc.data(), d),
                              permute(avg_pool_ref(g, kNCHW, in.data(), d), kNCHW, kNHWC, os)));
  }
}

TEST(ResizeRef, SamplingRule) {
  // Each value is 10 * row + column, so an interpolated value reads off its sample position.
  std::vector<float> in(16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) in[y * 4 + x] = float(10 * y + x);
  const shape4 s{1, 1, 4, 4};
  // 4x4 to 8x8: row 7 samples row 3.5, which is clamped to row 3.
  const auto up = bilinear_ref(in.data(), s, 8, 8, kNCHW, false);
  // Column 3 samples 1.5, halfway between 31 and 32.
  EXPECT_DOUBLE_EQ(up[7 * 8 + 3], 31.5);
  // Row 2 samples exactly row 1 and column 5 samples 2.5, giving 10 + 2.5.
  EXPECT_DOUBLE_EQ(up[2 * 8 + 5], 12.5);
  // Corners onto corners: 4x4 to 7x7 steps by 0.5.
  const auto ac = bilinear_ref(in.data(), s, 7, 7, kNCHW, true);
  EXPECT_DOUBLE_EQ(ac[6 * 7 + 6], 33.0);
  // s = 3 / 6 = 0.5, so output (1, 1) samples (0.5, 0.5), the mean of 0, 1, 10 and 11.
  EXPECT_DOUBLE_EQ(ac[1 * 7 + 1], 5.5);
  // One output row or column samples row or column 0.
  EXPECT_EQ(bilinear_ref(in.data(), s, 1, 4, kNCHW, true), (std::vector<double>{0, 1, 2, 3}));
  // Two rows without align-corners give s = 4 / 2 = 2, sampling rows 0 and 2, while the single
  // column samples column 0.
  EXPECT_EQ(bilinear_ref(in.data(), s, 2, 1, kNCHW, false), (std::vector<double>{0, 20}));
  // Same size: the input itself, both flags.
  EXPECT_TRUE(same_values(bilinear_ref(in.data(), s, 4, 4, kNCHW, true), in));
  // NHWC: the same values in the other order, also for codes.
  const shape4 s2{2, 3, 5, 4};
  std::mt19937 rng(3);
  const auto u8 = random_u8(rng, s2.count());
  // Two images of three channels each check that the layout offsets keep images and channels
  // apart.
  const auto planar = bilinear_ref(u8.data(), s2, 7, 3, kNCHW, false);
  EXPECT_TRUE(same_values(bilinear_ref(permute(u8, kNCHW, kNHWC, s2).data(), s2, 7, 3, kNHWC, false),
                          permute(planar, kNCHW, kNHWC, {2, 3, 7, 3})));
}

TEST(EltwiseRef, BroadcastSumAndProduct) {
  // Per-channel values over 2x3 planes, in both layouts.
  const std::vector<double> per_channel = {1, 2};
  const shape4 to{1, 2, 2, 3};
  // In NCHW each channel's value fills its 2x3 plane; in NHWC the two channels alternate pixel by
  // pixel.
  EXPECT_EQ(broadcast(per_channel, {1, 2, 1, 1}, to, kNCHW),
            (std::vector<double>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(broadcast(per_channel, {1, 2, 1, 1}, to, kNHWC),
            (std::vector<double>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(broadcast({5, 6, 7}, {1, 1, 1, 3}, {2, 1, 2, 3}, kNCHW),
            (std::vector<double>{5, 6, 7, 5, 6, 7, 5, 6, 7, 5, 6, 7}));
  // Two channels cannot be stretched to three; the failure is non-fatal and its text must contain
  // the given words.
  EXPECT_NONFATAL_FAILURE(broadcast({1, 2}, {1, 2, 1, 1}, {1, 3, 1, 1}, kNCHW), "cannot broadcast");

  EXPECT_EQ(eltwise_sum({{1, 2}, {10, 20}, {100, 200}}), (std::vector<double>{111, 222}));
  // The second list weights the operands: 2 * 1 - 10 = -8 and 2 * 2 - 20 = -16.
  EXPECT_EQ(eltwise_sum({{1, 2}, {10, 20}}, {2, -1}), (std::vector<double>{-8, -16}));
  EXPECT_EQ(eltwise_product({{1, 2}, {10, 20}, {-1, 0.5}}), (std::vector<double>{-10, 20}));
  // Quantised operands go through their real values.
  const std::vector<uint8_t> a = {130, 120}, b = {10, 0};
  const auto sum = eltwise_sum({dequantize(a, 0.5, 128), dequantize(b, 0.25, 0)});
  // 0.5 * (130 - 128) + 0.25 * 10 = 3.5 and 0.5 * (120 - 128) + 0.25 * 0 = -4.
  EXPECT_EQ(sum, (std::vector<double>{3.5, -4}));
  // 3.5 / 0.5 + 100 = 107 and -4 / 0.5 + 100 = 92.
  EXPECT_EQ(quantize(sum, 0.5, 100), (std::vector<uint8_t>{107, 92}));
}

TEST(QuantRef, RoundsHalvesAwayFromZeroAndClamps) {
  EXPECT_EQ(quantize_one(2.5, 1.0, 0), 3);
  // -2.5 rounds to -3, then the zero point 10 is added.
  EXPECT_EQ(quantize_one(-2.5, 1.0, 10), 7);
  EXPECT_EQ(quantize_one(-20, 1.0, 10), 0);
  EXPECT_EQ(quantize_one(1e9, 0.1, 0), 255);
  // With a fourth argument of 5, the NaN comes out as 5.
  EXPECT_EQ(quantize_one(NAN, 1.0, 10, 5), 5);
}

TEST(GeometryGen, EveryFlavourValidAndDeterministic) {
  // Each flavour counted below must turn up in at least 30 of these 600 cases, 5 percent of them.
  const auto cases = conv_cases(21, 600);
  ASSERT_EQ(cases.size(), 600u);
  int lanes = 0, asym = 0, over = 0, odd2 = 0, batch2 = 0, depthwise = 0, grouped = 0;
  for (const conv_geometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << g);
    ASSERT_TRUE(g.valid());
    ASSERT_EQ(g.out_h, g.grid_h());
    ASSERT_EQ(g.out_w, g.grid_w());
    // No pad reaches a whole window, so every border window still takes in at least one real row
    // and column.
    ASSERT_LT(std::max(g.pad_top, g.pad_bottom), g.window_h());
    ASSERT_LT(std::max(g.pad_left, g.pad_right), g.window_w());
    // lanes counts inputs of more than 16 channels that are not a multiple of 4; over counts
    // windows larger than the input; odd2 counts stride 2 over an odd height.
    lanes += g.in_c % 4 != 0 && g.in_c > 16;
    asym += g.pad_top != g.pad_bottom || g.pad_left != g.pad_right;
    over += g.window_h() > g.in_h || g.window_w() > g.in_w;
    odd2 += g.stride_h == 2 && g.in_h % 2 == 1;
    batch2 += g.batch == 2;
    depthwise += g.depthwise();
    grouped += g.group > 1 && !g.depthwise();
  }
  for (int n : {lanes, asym, over, odd2, batch2, depthwise, grouped}) EXPECT_GE(n, 30);
  const auto again = conv_cases(21, 600);
  // The same arguments must give byte-identical cases.
  EXPECT_EQ(std::memcmp(again.data(), cases.data(), sizeof(conv_geometry) * cases.size()), 0);

  conv_gen_options only3x3;
  only3x3.kernels = {3};
  only3x3.strides = {1};
  only3x3.dilations = {1};
  only3x3.kind = conv_kind::depthwise;
  // The options allow one kernel, stride and dilation each and only depthwise cases, and every
  // case must keep to all of them.
  for (const conv_geometry& g : conv_cases(4, 60, only3x3)) {
    ASSERT_TRUE(g.valid());
    EXPECT_TRUE(g.depthwise() && g.kernel_h == 3 && g.kernel_w == 3 && g.stride_h == 1 && g.stride_w == 1);
  }
}

TEST(GeometryGen, PoolWindowsValidAndOverlapTheInput) {
  int ceil = 0, over = 0, asym = 0;
  for (const pool_geometry& g : pool_cases(8, 600)) {
    SCOPED_TRACE(::testing::Message() << g);
    ASSERT_TRUE(g.valid());
    ASSERT_LT(g.pad_top, g.kernel_h);
    ASSERT_LT(g.pad_left, g.kernel_w);
    // The last output's window starts inside the input, so no window lies wholly in the bottom or
    // right padding.
    ASSERT_LT(g.window_y(g.out_h - 1), g.in_h);
    ASSERT_LT(g.window_x(g.out_w - 1), g.in_w);
    // ceil counts cases whose last window runs past the bottom pad, that is grids rounded up; the
    // sum is taken in 64 bits.
    ceil += g.window_y(g.out_h - 1) + g.kernel_h > int64_t(g.in_h) + g.pad_bottom;
    over += g.kernel_h > g.in_h || g.kernel_w > g.in_w;
    asym += g.pad_top != g.pad_bottom || g.pad_left != g.pad_right;
  }
  for (int n : {ceil, over, asym}) EXPECT_GE(n, 30);
}

TEST(Compare, NamesTheFirstDifference) {
  const std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> got = want;
  EXPECT_TRUE(same_values(got, want));
  got[3] = 9, got[5] = 0;
  // With shape 1x3x1x2 in NHWC, index 3 is channel 0 of pixel (0, 1), as the message names.
  const auto r = same_values(got, want, {{1, 3, 1, 2}, kNHWC});
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.message(), "2 of 6 elements differ; first at index 3 (n 0, c 0, y 0, x 1): got 9, want 4");
  // Sizes 6 and 5 differ, which fails whatever the values.
  EXPECT_FALSE(same_values(got, std::vector<uint8_t>(5)));

  got[3] = 5, got[5] = 7;
  EXPECT_TRUE(within_codes(got, want, 1));
  // 7 - 5.9 = 1.1 exceeds the tolerance of 1.
  EXPECT_FALSE(within_codes(got, std::vector<double>{1, 2, 3, 4, 5, 5.9}, 1));
  const auto c = within_codes(got, want, 0.5);
  EXPECT_NE(std::string(c.message()).find("first at index 3: got 5, want 4"), std::string::npos)
      << c.message();

  const std::vector<float> f = {1.0f, 2.001f, NAN};
  // A NaN matches a NaN, and 2.001 differs from 2 by less than the absolute tolerance 0.01.
  EXPECT_TRUE(near_values(f, {1.0, 2.0, NAN}, 0.01, 0));
  EXPECT_FALSE(near_values(f, {1.0, 2.0, 0.0}, 0.01, 0));
  // Relative 1e-4 of 2 is far below the difference of about 0.001.
  EXPECT_FALSE(near_values(f, {1.0, 2.0, NAN}, 0, 1e-4));
  const std::vector<double> mag = {1, 100, 1};
  // The test expects the relative tolerance to scale with the magnitude given: 1e-4 * 100 = 0.01
  // covers the difference at index 1.
  EXPECT_TRUE(near_values(f, {1.0, 2.0, NAN}, 0, 1e-4, &mag));
}

TEST(TensorFactory, ValuesQuantisationAndLayouts) {
  TensorSet ts;
  const shape4 s{2, 3, 2, 2};
  std::mt19937 rng(2);
  const auto v = random_u8(rng, s.count());
  _vtensor_* t = ts.u8(s, kNHWC, v, {0.5f, 100});
  EXPECT_EQ(t->scale, 0.5f);
  EXPECT_EQ(t->zero_point, 100);
  EXPECT_EQ(t->min, -50.0f);
  // Codes 0 and 255 give 0.5 * -100 = -50 and 0.5 * 155 = 77.5.
  EXPECT_EQ(t->max, 77.5f);
  EXPECT_EQ(read_u8(t, kNHWC), v);
  EXPECT_EQ(read_u8(t, kNCHW), permute(v, kNHWC, kNCHW, s));

  _vtensor_* out = ts.u8_output(s, kNCHW, {0.25f, 3});
  EXPECT_EQ(out->next_scale, 0.25f);
  EXPECT_EQ(out->next_zero_point, 3);
  // An output reads back as its fill until an operator writes it.
  EXPECT_EQ(read_u8(out, kNCHW), std::vector<uint8_t>(s.count(), 0xA5));

  const auto f = random_f32(rng, s.count());
  _vtensor_* tf = ts.f32(s, kNCHW, f);
  EXPECT_EQ(read_f32(tf, kNHWC), permute(f, kNCHW, kNHWC, s));
  EXPECT_EQ(shape_of(ts.empty(s)), s);
  // One value for 12 elements: the mismatch must be reported without aborting the test.
  EXPECT_NONFATAL_FAILURE(ts.f32(s, kNCHW, {1.0f}), "1 values for a tensor of 2x3x2x2");
}

}  // namespace
}  // namespace testsupport
