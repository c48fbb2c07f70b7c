// The gemmlowp pooling operators and their neighbours: max pooling against
// the shared reference (values and indices), its vector path against its
// scalar one, average pooling, channel padding and unpooling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "avgpool_div.h"
#include "compare.h"
#include "geometry_gen.h"
#include "log_capture.h"
#include "lowp_ops.h"
#include "lowp_pooling.h"
#include "lowp_test_util.h"
#include "opp_params.h"
#include "random_fill.h"
#include "ref_pool.h"
#include "ref_quant.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;

// Every layout-dependent test runs once in NCHW and once in NHWC.
constexpr int kLayouts[] = {kNCHW, kNHWC};

using Pool = lowp_test::LowpOpsTest;

TEST_F(Pool, MaxPoolingValuesAndIndicesMatchTheReference) {
  pool_gen_options o;
  o.max_channels = 9;
  for (const pool_geometry& g : pool_cases(17, 40, o)) {
    SCOPED_TRACE(::testing::Message() << g);
    const shape4 is{g.batch, g.channels, g.in_h, g.in_w}, os{g.batch, g.channels, g.out_h, g.out_w};
    // Few distinct values, so that windows hold ties.
    const auto v = random_u8(rng, is.count(), 0, 7);
    const opp_pooling p = pool_record(g);
    for (int layout : kLayouts) {
      SCOPED_TRACE(layout);
      const auto in_layout = permute(v, kNCHW, layout, is);
      const max_pool_result want = max_pool_ref(g, layout, in_layout.data());
      for (bool with_index : {false, true}) {
        // The index tensor is only passed on the second pass, so the run without indices is
        // checked too.
        _vtensor_* index = with_index ? t.empty(os) : nullptr;
        _vtensor_* out = t.u8_output(os, layout, {0.1f, 5});
        auto entry = layout == kNHWC ? lowp_ops_maxpooling_nhwc : lowp_ops_maxpooling;
        ASSERT_EQ(entry("mp", ws(), t.u8(is, layout, in_layout, {0.1f, 5}), out, index, &p), 0);
        ASSERT_TRUE(same_values(read_u8(out, layout), want.value));
        if (!with_index) continue;
        EXPECT_EQ(index->layout, layout == kNCHW ? kIndexNCHW : kIndexNHWC);
        // Indices are read as float values.
        const std::vector<float> got(index->host_f32, index->host_f32 + os.count());
        ASSERT_TRUE(same_values(got, want.index));
        // NHWC indices record the input's channels, height and width, with a batch of 1.
        if (layout == kNHWC) {
          EXPECT_EQ(index->ref_n, 1);
          EXPECT_EQ(index->ref_c, g.channels);
          EXPECT_EQ(index->ref_h, g.in_h);
          EXPECT_EQ(index->ref_w, g.in_w);
        }
      }
    }
  }
}

TEST_F(Pool, MaxPoolingEmptyAndZeroWindowsAndRequantisation) {
  // 2x2 stride 2 over a 3x3 plane with an all-zero top-left window; the
  // output asks for a fourth column whose window lies past the input.
  const std::vector<uint8_t> v = {0, 0, 9, 0, 0, 4, 7, 8, 1};
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  _vtensor_* index = t.empty({1, 1, 2, 3});
  _vtensor_* out = t.u8_output({1, 1, 2, 3}, kNCHW, {0.1f, 5});
  // Windows (0,0) {0,0,0,0} and (0,1) {9,4} give 0 and 9. On the second row, (1,0) {7,8} and (1,1)
  // {1} give 8 and 1. Column 2 starts at x = 4, past the input, so it gives code 0 and index 0,
  // not the zero point 5.
  ASSERT_EQ(lowp_ops_maxpooling("mp", ws(), t.u8({1, 1, 3, 3}, kNCHW, v, {0.1f, 5}), out, index, &p), 0);
  EXPECT_EQ(read_u8(out, kNCHW), (std::vector<uint8_t>{0, 9, 0, 8, 1, 0}));
  // Indices are flat positions y * 3 + x in the plane, and ties keep the first cell, so the
  // all-zero window points at 0.
  EXPECT_EQ(std::vector<float>(index->host_f32, index->host_f32 + 6), (std::vector<float>{0, 2, 0, 7, 8, 0}));
  // Another scale requantises the maxima.
  const shape4 s{1, 2, 6, 6};
  const auto w = random_u8(rng, s.count());
  // A 3x3 window with stride 2 and pads of 1 maps 6x6 to 3x3.
  const opp_pooling q{3, 3, 2, 2, 1, 1, 1, 1};
  for (int layout : kLayouts) {
    const quant qi{0.05f, 60}, qo{0.08f, 20};
    _vtensor_* plain = t.u8_output({1, 2, 3, 3}, layout, qi);
    _vtensor_* scaled = t.u8_output({1, 2, 3, 3}, layout, qo);
    auto entry = layout == kNHWC ? lowp_ops_maxpooling_nhwc : lowp_ops_maxpooling;
    ASSERT_EQ(entry("mp", ws(), t.u8(s, layout, w, qi), plain, nullptr, &q), 0);
    ASSERT_EQ(entry("mp", ws(), t.u8(s, layout, w, qi), scaled, nullptr, &q), 0);
    std::vector<double> want;
    // The expected codes requantise the plain run's maxima exactly, (x - 60) * 0.05 / 0.08 + 20
    // rounded half up, and within_codes compares them.
    for (uint8_t x : read_u8(plain, layout))
      want.push_back(std::clamp(std::floor(qi.scale * (x - qi.zero_point) / qo.scale + qo.zero_point + 0.5),
                                0.0, 255.0));
    EXPECT_TRUE(within_codes(read_u8(scaled, layout), want));
    EXPECT_EQ(scaled->scale, qo.scale);
  }
}

TEST(LowpMaxPoolingU8, VectorBlocksEqualTheScalarWindows) {
  std::mt19937 rng(3);
  for (int k : {2, 3}) {
    for (int h : {1, 2, 5, 9}) {
      // Widths straddle 32 and 64, so full blocks, tails and narrow rows all meet the vector path.
      for (int w : {1, 2, 31, 32, 33, 34, 35, 65, 66, 67, 101}) {
        pool_geometry g{2, 3, h, w, 0, 0, k, k, 2, 2, 0, 0, 0, 0};
        // Floor and ceil output sizes: the last window may be cut by the input.
        for (int ceil : {0, 1}) {
          g.out_h = std::max(1, (h - k + 2 * ceil + 1) / 2 + (h < k ? 1 : 0));
          g.out_w = std::max(1, (w - k + 2 * ceil + 1) / 2 + (w < k ? 1 : 0));
          const auto in = random_u8(rng, size_t(2) * 3 * h * w);
          std::vector<uint8_t> fast(size_t(2) * 3 * g.out_h * g.out_w, 0xA5), plain(fast);
          lowp_maxpooling_u8(in.data(), fast.data(), g);
          lowp_maxpool_u8(in.data(), plain.data(), nullptr, g, kNCHW);
          ASSERT_TRUE(same_values(fast, plain))
              << k << " " << h << "x" << w << " out " << g.out_h << "x" << g.out_w;
        }
      }
    }
  }
}

TEST_F(Pool, PaddingFillsTheNewChannelsWithTheZeroPoint) {
  const shape4 is{2, 3, 2, 2}, os{2, 4, 2, 2};
  const auto v = random_u8(rng, is.count());
  for (int layout : kLayouts) {
    _vtensor_* out = t.u8_output(os, layout, {0.1f, 128});
    auto entry = layout == kNHWC ? lowp_ops_padding_nhwc : lowp_ops_padding;
    ASSERT_EQ(entry("pad", ws(), t.u8(is, layout, permute(v, kNCHW, layout, is), {0.1f, 128}), out), 0);
    const auto got = read_u8(out, kNCHW);
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 4; ++i)
          EXPECT_EQ(got[(b * 4 + k) * 4 + i], k < 3 ? v[(b * 3 + k) * 4 + i] : 128) << layout;
    // An output with fewer channels than the input is refused.
    EXPECT_EQ(entry("pad", ws(), t.u8(os, layout, std::vector<uint8_t>(os.count())), t.u8_output(is, layout)),
              ERR_LOWP_PARAM);
  }
}

TEST_F(Pool, UnpoolingScattersBackToTheMaxima) {
  const shape4 is{2, 3, 4, 6}, ps{2, 3, 2, 3};
  const auto v = random_u8(rng, is.count());
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  for (int layout : kLayouts) {
    auto pool = layout == kNHWC ? lowp_ops_maxpooling_nhwc : lowp_ops_maxpooling;
    auto unpool = layout == kNHWC ? lowp_ops_upsampling_nhwc : lowp_ops_upsampling;
    _vtensor_* pooled = t.u8_output(ps, layout, {0.1f, 7});
    _vtensor_* index = t.empty(ps);
    ASSERT_EQ(pool("mp", ws(), t.u8(is, layout, permute(v, kNCHW, layout, is), {0.1f, 7}), pooled, index, &p),
              0);
    _vtensor_* back = t.u8_output(is, layout, {0.1f, 7});
    ASSERT_EQ(unpool("up", ws(), pooled, back, index), 0);
    const auto got = read_u8(back, kNCHW);
    // Each window keeps its maximum at the first position holding it; the
    // other cells hold the zero point.
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 3; ++k)
        for (int oy = 0; oy < 2; ++oy)
          for (int ox = 0; ox < 3; ++ox) {
            // Strict > keeps the first maximum in row-major window order, which is the position
            // unpooling writes to.
            int best = -1, at = 0;
            for (int y = 2 * oy; y < 2 * oy + 2; ++y)
              for (int x = 2 * ox; x < 2 * ox + 2; ++x) {
                const int i = ((b * 3 + k) * 4 + y) * 6 + x;
                if (v[i] > best) best = v[i], at = i;
              }
            for (int y = 2 * oy; y < 2 * oy + 2; ++y)
              for (int x = 2 * ox; x < 2 * ox + 2; ++x) {
                const int i = ((b * 3 + k) * 4 + y) * 6 + x;
                // Every other cell of the window holds the pooled output's zero point, 7.
                EXPECT_EQ(got[i], i == at ? best : 7) << layout;
              }
          }
  }
  // Indices outside the plane (or NaN) are skipped.
  _vtensor_* in = t.u8({1, 1, 1, 4}, kNCHW, {10, 20, 30, 40});
  // For a 2x2 output, only the 3 is a valid flat index, so 40, the -1, 1e9 and NaN entries are all
  // dropped and 10 lands in the last cell.
  _vtensor_* index = t.f32({1, 1, 1, 4}, kNCHW, {3, -1, 1e9f, std::nanf("")});
  index->layout = kIndexNCHW;
  _vtensor_* out = t.u8_output({1, 1, 2, 2}, kNCHW, {1, 0});
  ASSERT_EQ(lowp_ops_upsampling("up", ws(), in, out, index), 0);
  EXPECT_EQ(read_u8(out, kNCHW), (std::vector<uint8_t>{0, 0, 0, 10}));
  // Unpooling without an index tensor is refused.
  EXPECT_EQ(lowp_ops_upsampling("up", ws(), in, t.u8_output({1, 1, 2, 2}, kNCHW), nullptr), ERR_LOWP_PARAM);
}

TEST(LowpAvgDivision, TablesAndLargeAreasRoundSumsHalfUp) {
  struct Row {
    int n, mult, rounding, shift;
  };
  for (const Row& r :
       {Row{1, 8192, 4096, 13}, Row{2, 8192, 8192, 14}, Row{3, 10923, 16384, 15}, Row{9, 14564, 65536, 17},
        Row{128, 8192, 524288, 20}, Row{129, 16257, 1048576, 21}, Row{256, 8192, 1048576, 21}}) {
    EXPECT_EQ(avgpool_div_mul_table()[r.n - 1], r.mult) << r.n;
    EXPECT_EQ(avgpool_div_round_table()[r.n - 1], r.rounding) << r.n;
    EXPECT_EQ(avgpool_div_shift_table()[r.n - 1], r.shift) << r.n;
  }
}

TEST_F(Pool, AveragePoolingWorkedCases) {
  // 2x2 over 1, 2, 3, 4: 2.5 rounds up to 3.
  const opp_pooling p2{2, 2, 2, 2, 0, 0, 0, 0};
  _vtensor_* out = t.u8_output({1, 1, 1, 1}, kNCHW, {0.1f, 0});
  ASSERT_EQ(lowp_ops_avgpooling("ap", ws(), t.u8({1, 1, 2, 2}, kNCHW, {1, 2, 3, 4}, {0.1f, 0}), out, &p2), 0);
  EXPECT_EQ(read_u8(out, kNCHW), std::vector<uint8_t>{3});
  // 3x3 pad 1 at the corner: four input cells over an area of 9; the record
  // (bottom pad below the top one) stays as it was.
  const opp_pooling p3{3, 3, 1, 1, 1, 1, 0, 0};
  const opp_pooling before = p3;
  _vtensor_* corner = t.u8_output({1, 1, 3, 3}, kNHWC, {0.1f, 0});
  ASSERT_EQ(
      lowp_ops_avgpooling_nhwc(
          "ap", ws(), t.u8({1, 1, 3, 3}, kNHWC, {90, 90, 0, 90, 90, 0, 0, 0, 0}, {0.1f, 0}), corner, &p3),
      0);
  EXPECT_EQ(read_u8(corner, kNHWC)[0], 40);  // 360 / 9
  // The call must leave the caller's pooling record unchanged byte for byte.
  EXPECT_EQ(0, std::memcmp(&before, &p3, sizeof p3));
  // 17x17 (289 cells) goes through the large-area fit.
  const opp_pooling p17{17, 17, 1, 1, 0, 0, 0, 0};
  for (int trial = 0; trial < 50; ++trial) {
    // Alternate trials draw codes of at most 3, which keeps the sums small.
    const auto v = random_u8(rng, 289, 0, trial % 2 ? 255 : 3);
    _vtensor_* big = t.u8_output({1, 1, 1, 1}, kNCHW, {0.1f, 0});
    ASSERT_EQ(lowp_ops_avgpooling("ap", ws(), t.u8({1, 1, 17, 17}, kNCHW, v, {0.1f, 0}), big, &p17), 0);
    int sum = 0;
    for (uint8_t x : v) sum += x;
    // Both sides are whole numbers, so a tolerance just over 0.5 means the mean has to round
    // exactly half up.
    EXPECT_NEAR(read_u8(big, kNCHW)[0], std::floor(sum / 289.0 + 0.5), 0.5 + 1e-9) << sum;
  }
}

TEST_F(Pool, AveragePoolingMatchesThePaddedReference) {
  pool_gen_options o;
  o.max_channels = 9;
  o.kernels = {1, 2, 3, 5, 17};
  o.max_size = 20;
  int checked = 0;
  for (pool_geometry g : pool_cases(23, 40, o)) {
    // The reference divides by the cells inside the padded input, with the
    // bottom and right pads raised as the operator raises them.
    g.pad_bottom = std::max(g.pad_bottom, g.pad_top);
    g.pad_right = std::max(g.pad_right, g.pad_left);
    if (!g.valid()) continue;
    ++checked;
    SCOPED_TRACE(::testing::Message() << g);
    const shape4 is{g.batch, g.channels, g.in_h, g.in_w}, os{g.batch, g.channels, g.out_h, g.out_w};
    const auto v = random_u8(rng, is.count());
    const opp_pooling p = pool_record(g);
    for (int layout : kLayouts) {
      const auto in_layout = permute(v, kNCHW, layout, is);
      _vtensor_* out = t.u8_output(os, layout, {0.1f, 5});
      auto entry = layout == kNHWC ? lowp_ops_avgpooling_nhwc : lowp_ops_avgpooling;
      ASSERT_EQ(entry("ap", ws(), t.u8(is, layout, in_layout, {0.1f, 5}), out, &p), 0);
      EXPECT_TRUE(within_codes(read_u8(out, layout),
                               avg_pool_ref(g, layout, in_layout.data(), avg_divisor::inside_padded), 0.52));
    }
  }
}

TEST_F(Pool, AveragePoolingRequantisesAndRefusesWindowsPastThePads) {
  const shape4 s{1, 2, 4, 4};
  const auto v = random_u8(rng, s.count());
  const opp_pooling p{2, 2, 2, 2, 0, 0, 0, 0};
  const quant qi{0.05f, 60}, qo{0.02f, 10};
  _vtensor_* plain = t.u8_output({1, 2, 2, 2}, kNCHW, qi);
  _vtensor_* scaled = t.u8_output({1, 2, 2, 2}, kNCHW, qo);
  ASSERT_EQ(lowp_ops_avgpooling("ap", ws(), t.u8(s, kNCHW, v, qi), plain, &p), 0);
  ASSERT_EQ(lowp_ops_avgpooling("ap", ws(), t.u8(s, kNCHW, v, qi), scaled, &p), 0);
  std::vector<double> want;
  for (uint8_t x : read_u8(plain, kNCHW))
    want.push_back(
        std::clamp(std::floor(qi.scale * (x - qi.zero_point) / qo.scale + qo.zero_point + 0.5), 0.0, 255.0));
  EXPECT_TRUE(within_codes(read_u8(scaled, kNCHW), want));
  // A third output row would start below the input and its pads: area 0.
  _vtensor_* tall = t.u8_output({1, 2, 3, 2}, kNCHW, qi);
  // Rows 0..3 with stride 2 fit two windows; a third would start at row 4 with no pad below, so
  // the call is refused.
  EXPECT_EQ(lowp_ops_avgpooling("ap", ws(), t.u8(s, kNCHW, v, qi), tall, &p), ERR_LOWP_PARAM);
  // t.u8_output's 0xA5 fill stays untouched after the refusal.
  EXPECT_EQ(read_u8(tall, kNCHW), std::vector<uint8_t>(12, 0xA5));
}

}  // namespace
