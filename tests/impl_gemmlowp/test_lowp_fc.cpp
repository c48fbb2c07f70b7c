// The gemmlowp inner product and deconvolutions: the legacy stage parameters,
// and both operators against int64 products with the legacy stage and the
// engine's saturating col2im.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "compare.h"
#include "im2col.h"
#include "log_capture.h"
#include "lowp_legacy.h"
#include "lowp_ops.h"
#include "lowp_test_util.h"
#include "random_fill.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;
using lowp_test::LowpWorkspace;

// The parameter loop written out plainly, in 64-bit arithmetic with the
// 32-bit wrap made explicit.
lowp_legacy_scale brute_force_params(float r, int z8) {
  // Shift 12 is where the search starts; the multiplier is r scaled by 2^shift and truncated
  // toward zero.
  int64_t shift = 12;
  int64_t mult = static_cast<int64_t>(4096.0f * r);
  bool more = true;
  if (mult == 0) {
    for (shift = 13; shift <= 26; ++shift) {
      mult = static_cast<int64_t>(std::ldexp(1.0f, int(shift)) * r);
      // Growth stops once shift reaches 26, so a multiplier first found at 26 is kept as is.
      more = shift <= 25;
      if (mult) break;
    }
    if (!mult) return {0, 0, 0};
  }
  auto test = [&] {
    // q is (z8 + 255) * 2^shift / mult, about (z8 + 255) / r.
    const int64_t q = ((z8 + 255) * (int64_t{1} << shift)) / mult;
    const int64_t p = ((mult * 8) * q) % (int64_t{1} << 32);
    // A set bit 31 means the product would be negative as a wrapped 32-bit value, and the test
    // fails at that shift.
    return (p & 0x80000000) == 0;
  };
  while (more && test()) {
    ++shift;
    mult = static_cast<int64_t>(std::ldexp(1.0f, int(shift)) * r);
    more = shift <= 25;
  }
  // The offset is z8 * 2^shift / mult, the output zero point expressed in accumulator units. For r
  // = 0.01 and z = 128: 128 * 2^20 / 10485 truncates to 12800.
  return {static_cast<int32_t>((z8 * (int64_t{1} << shift)) / mult), static_cast<int32_t>(mult),
          static_cast<int32_t>(shift)};
}

TEST(LowpLegacyParams, WorkedValuesAndTheLoopWrittenOut) {
  struct Row {
    float r;
    int z;
    lowp_legacy_scale want;
  };
  // For 7.5e-8, shift 23 gives 0.63, which truncates to 0, and shift 24 gives mult 1. Growth
  // continues to shift 26, where mult = 5 and the offset is 65 * 2^26 / 5 = 872415232. At 1e-9
  // even 2^26 * r is about 0.067, so every field is zero.
  for (const Row& row : {Row{0.01f, 128, {12800, 10485, 20}}, Row{0.5f, 0, {0, 1048576, 21}},
                         Row{0.25f, 255, {1020, 262144, 20}}, Row{1e-9f, 77, {0, 0, 0}},
                         // The first multiplier at shift 24; the loop runs on to 26.
                         Row{7.5e-8f, 65, {872415232, 5, 26}}}) {
    const lowp_legacy_scale p = lowp_legacy_params(row.r, row.z);
    EXPECT_EQ(p.offset, row.want.offset) << row.r;
    EXPECT_EQ(p.mult, row.want.mult) << row.r;
    EXPECT_EQ(p.shift, row.want.shift) << row.r;
  }
  std::mt19937 rng(17);
  // Down to 2^-27, where no shift up to 26 gives a multiplier.
  std::uniform_real_distribution<float> log_r(-8.2f, std::log10(0.99f));
  // Uses 20000 random (r, z) pairs with log-uniform r, so that every branch of the search is
  // exercised against the written-out loop.
  for (int i = 0; i < 20000; ++i) {
    const float r = std::pow(10.0f, log_r(rng));
    const int z = rng() % 256;
    const lowp_legacy_scale p = lowp_legacy_params(r, z), b = brute_force_params(r, z);
    ASSERT_EQ(p.offset, b.offset) << r << " " << z;
    ASSERT_EQ(p.mult, b.mult) << r << " " << z;
    ASSERT_EQ(p.shift, b.shift) << r << " " << z;
  }
  // r = 0.01 with z_out = 128 takes an accumulator of 1000 to 138.
  const lowp_legacy_scale p = lowp_legacy_params(0.01f, 128);
  // (1000 + 12800) * 10485 = 144693000, plus 2^19 rounding, gives 145217288, and shifting right by
  // 20 gives 138.
  EXPECT_EQ(((1000 + p.offset) * int64_t(p.mult) + (1 << (p.shift - 1))) >> p.shift, 138);
}

// Reference for the legacy output stage in int64, so that no intermediate wraps. The result is
// clamped to a uint8 code.
uint8_t legacy(int64_t acc, const lowp_legacy_scale& q) {
  // With shift 0 there is no rounding term, which also avoids shifting by -1.
  const int64_t rounding = q.shift < 1 ? 0 : int64_t{1} << (q.shift - 1);
  // With the all-zero parameters, the product is 0 whatever the accumulator.
  const int64_t v = ((acc + q.offset) * q.mult + rounding) >> q.shift;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Adds a bias code relative to the output zero point and saturates. With z = 128, a bias of 128
// leaves x unchanged, and x = 138 with b = 255 clamps to 255.
uint8_t add_bias(uint8_t x, uint8_t b, int z) { return static_cast<uint8_t>(std::clamp(x + b - z, 0, 255)); }

struct Operands {
  // These scales only serve until draw() replaces the zero points and the output quantisation.
  quant qi{0.02f, 0}, qw{0.01f, 0}, qo{0.5f, 0};
  // `spread`: output codes per standard deviation of the accumulators, about;
  // small spreads saturate most outputs.
  void draw(std::mt19937& rng, double taps, double spread = 60.0) {
    qi.zero_point = rng() % 256;
    qw.zero_point = rng() % 256;
    // The output scale is chosen so that r() = 1 / (sqrt(taps) * spread). For example, 16 taps at
    // spread 60 give r = 1/240, and at spread 1 give r = 1/4.
    qo = {static_cast<float>(qi.scale * qw.scale * std::sqrt(taps) * spread),
          static_cast<int32_t>(rng() % 256)};
  }
  // This is the real-valued rescale from accumulator units to output codes, which is what
  // lowp_legacy_params receives.
  float r() const { return qw.scale * qi.scale / qo.scale; }
};

TEST(LowpInnerProduct, MatchesTheLegacyReferenceInBothLayouts) {
  LowpWorkspace lw(2);
  std::mt19937 rng(23);
  // Every third trial saturates most outputs, far beyond a 32-bit product.
  for (int trial = 0; trial < 45; ++trial) {
    // n is the batch size, c*h*w is flattened into K features per row, and N is the number of
    // outputs.
    const int n = 1 + rng() % 3, c = 1 + rng() % 5, h = 1 + rng() % 3, w = 1 + rng() % 3, N = 1 + rng() % 20;
    const int K = c * h * w;
    Operands o;
    // With spread 1 the rescale is 1 / sqrt(K), large enough that most outputs clamp.
    o.draw(rng, K, trial % 3 == 2 ? 1.0 : 60.0);
    // The weights are row-major K by N, so weight (k, j) is at index k * N + j in the reference
    // loop.
    const auto in = random_u8(rng, size_t(n) * K), wt = random_u8(rng, size_t(K) * N);
    const auto bias = random_u8(rng, N);
    // Odd trials add a bias, so bias and saturation combine in every pattern over the 45 trials.
    const bool with_bias = trial % 2;
    // One parameter set serves both layouts, since it depends only on r and the output zero point.
    const lowp_legacy_scale q = lowp_legacy_params(o.r(), o.qo.zero_point);
    for (int layout : {kNCHW, kNHWC}) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " layout " << layout);
      TensorSet t(&lw.ws);
      // The input rows are read in the entry's layout.
      _vtensor_* input = t.u8({n, c, h, w}, layout, in, o.qi);
      _vtensor_* weight = t.u8({K, N, 1, 1}, layout, wt, o.qw);
      // The bias tensor is always created NCHW and holds no quantisation of its own; its codes are
      // read in the output's quantisation.
      _vtensor_* b = with_bias ? t.u8({1, N, 1, 1}, kNCHW, bias) : nullptr;
      _vtensor_* out = t.u8_output({n, N, 1, 1}, layout, o.qo);
      auto entry = layout == kNHWC ? lowp_ops_innerproduct_nhwc : lowp_ops_innerproduct;
      ASSERT_EQ(entry("fc", &lw.ws, input, out, weight, b), 0);
      std::vector<uint8_t> want(size_t(n) * N);
      // The reference computes the exact int64 dot product of zero-point-shifted codes, then the
      // legacy stage, then the saturating bias.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < N; ++j) {
          int64_t acc = 0;
          for (int k = 0; k < K; ++k)
            acc += (int64_t(in[size_t(i) * K + k]) - o.qi.zero_point) *
                   (int64_t(wt[size_t(k) * N + j]) - o.qw.zero_point);
          uint8_t v = legacy(acc, q);
          if (with_bias) v = add_bias(v, bias[j], o.qo.zero_point);
          want[size_t(i) * N + j] = v;
        }
      EXPECT_TRUE(same_values(read_u8(out, layout), want));
      // The operator must keep the output scale it was given.
      EXPECT_EQ(out->scale, o.qo.scale);
    }
  }
  // Every call in this test uses the name "fc", and the workspace ends with exactly one layer
  // group under it.
  EXPECT_EQ(lw.ws.layer_group.size(), 1u);
  EXPECT_EQ(lw.ws.layer_group.count("fc"), 1u);
}

TEST(LowpInnerProduct, BiasInTheOutputQuantisationAndTinyMultipliers) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  std::mt19937 rng(29);
  const auto in = random_u8(rng, 2 * 6), wt = random_u8(rng, 6 * 4);
  _vtensor_* input = t.u8({2, 6, 1, 1}, kNCHW, in, {0.02f, 100});
  _vtensor_* weight = t.u8({6, 4, 1, 1}, kNCHW, wt, {0.01f, 90});
  _vtensor_* plain = t.u8_output({2, 4, 1, 1}, kNCHW, {0.01f, 128});
  ASSERT_EQ(lowp_ops_innerproduct("fc", &lw.ws, input, plain, weight, nullptr), 0);
  // A bias of 128 in an output with zero point 128 is the real value 0.
  _vtensor_* same = t.u8_output({2, 4, 1, 1}, kNCHW, {0.01f, 128});
  ASSERT_EQ(lowp_ops_innerproduct("fc", &lw.ws, input, same, weight,
                                  t.u8({1, 4, 1, 1}, kNCHW, {128, 128, 128, 128})),
            0);
  EXPECT_EQ(read_u8(same, kNCHW), read_u8(plain, kNCHW));
  // With output zero point 0, a bias of 255 adds 255 to every code, so every value clamps to 255.
  _vtensor_* full = t.u8_output({2, 4, 1, 1}, kNHWC, {0.01f, 0});
  ASSERT_EQ(lowp_ops_innerproduct_nhwc("fc", &lw.ws, input, full, weight,
                                       t.u8({1, 4, 1, 1}, kNCHW, {255, 255, 255, 255})),
            0);
  EXPECT_EQ(read_u8(full, kNHWC), std::vector<uint8_t>(8, 255));
  // r below 2^-26: the zero point, not 0.
  _vtensor_* tiny = t.u8_output({2, 4, 1, 1}, kNCHW, {1e6f, 77});
  ASSERT_EQ(lowp_ops_innerproduct("fc", &lw.ws, input, tiny, weight, nullptr), 0);
  EXPECT_EQ(read_u8(tiny, kNCHW), std::vector<uint8_t>(8, 77));
}

TEST(LowpInnerProduct, RefusesShapesThatDoNotFit) {
  LogCapture log;
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  _vtensor_* input = t.u8({2, 6, 1, 1}, kNCHW, std::vector<uint8_t>(12, 1), {0.02f, 100});
  _vtensor_* weight = t.u8({6, 4, 1, 1}, kNCHW, std::vector<uint8_t>(24, 1), {0.01f, 90});
  _vtensor_* short_bias = t.u8({1, 3, 1, 1}, kNCHW, {1, 2, 3});
  struct Case {
    shape4 out;
    _vtensor_* bias;
    quant q;
  };
  // The rejected cases are, in order: 5 outputs against 4 weight columns, batch 1 against input
  // batch 2, a 3-element bias for 4 outputs, output scale 0, and zero point -1.
  for (const Case& c : {Case{{2, 5, 1, 1}, nullptr, {0.5f, 1}}, Case{{1, 4, 1, 1}, nullptr, {0.5f, 1}},
                        Case{{2, 4, 1, 1}, short_bias, {0.5f, 1}}, Case{{2, 4, 1, 1}, nullptr, {0.0f, 1}},
                        Case{{2, 4, 1, 1}, nullptr, {0.5f, -1}}}) {
    _vtensor_* out = t.u8_output(c.out, kNCHW, c.q);
    EXPECT_EQ(lowp_ops_innerproduct("fc", &lw.ws, input, out, weight, c.bias), ERR_LOWP_PARAM);
    // After each refusal the test expects the output bytes to still read 0xA5, so a rejected call
    // must not write any output.
    EXPECT_EQ(read_u8(out, kNCHW), std::vector<uint8_t>(c.out.count(), 0xA5));
  }
}

// A square deconvolution's record, and the output extent it gives an input extent.
opp_conv deconv_record(int k, int stride, int pad, int groups) {
  // Value-initialised, so fields not set below, such as any other members of the record, are zero.
  opp_conv p{};
  p.kernel_h = p.kernel_w = k;
  p.stride_h = p.stride_w = stride;
  p.dilation_h = p.dilation_w = 1;
  p.pad_top = p.pad_left = p.pad_bottom = p.pad_right = pad;
  p.group = groups;
  return p;
}
// This is the transposed-convolution output size. For input 3, kernel 3, stride 2 and pad 1: (3 -
// 1) * 2 + 3 - 2 = 5.
int deconv_extent(int in, int k, int stride, int pad) { return (in - 1) * stride + k - 2 * pad; }

// r = 0.5, z = 0 gives multiplier 2^20 at shift 21: accumulators of 2048
// and more take the product past 2^31, and all still give 255.
TEST(LowpLegacyStage, SaturatesWhereA32BitProductWouldWrap) {
  const lowp_legacy_scale q = lowp_legacy_params(0.5f, 0);
  struct Row {
    int32_t acc;
    int want;
  };
  // With mult 2^20, rounding 2^20 and shift 21, acc 2 gives 3 * 2^20 >> 21 = 1, and acc 509 gives
  // 510 * 2^20 >> 21 = 255. From acc 2048 onward, acc * 2^20 is at least 2^31. Negative
  // accumulators clamp to 0.
  const Row rows[] = {{0, 0},      {1, 1},      {2, 1},      {509, 255},  {510, 255},
                      {1024, 255}, {2048, 255}, {3072, 255}, {4096, 255}, {65025, 255},
                      {-1, 0},     {-4096, 0},  {-65025, 0}};
  for (const Row& row : rows) EXPECT_EQ(lowp_legacy_value(row.acc, q), row.want) << row.acc;
  // The four-lane path and its tail against the formula in int64, over the
  // whole accumulator range.
  std::mt19937 rng(71);
  std::uniform_real_distribution<float> log_r(-8.2f, std::log10(60.0f));
  for (int trial = 0; trial < 2000; ++trial) {
    const lowp_legacy_scale p = lowp_legacy_params(std::pow(10.0f, log_r(rng)), rng() % 256);
    // Lengths 1 to 13 give every remainder modulo four, so the vector body and the scalar tail are
    // both compared.
    const int n = 1 + trial % 13;
    std::vector<int32_t> acc(n);
    for (auto& a : acc) {
      const int kind = rng() % 3;
      // Each value is drawn from one of three pools: an arbitrary 32-bit pattern, a small signed
      // range, or INT32_MAX, which stresses the widest product.
      a = kind == 0 ? static_cast<int32_t>(rng()) : (kind == 1 ? int32_t(rng() % 20001) - 10000 : INT32_MAX);
    }
    std::vector<int32_t> got(acc);
    // The lanes are rescaled in place, so `acc` keeps the inputs for the reference.
    lowp_legacy_lanes(got.data(), n, p);
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], legacy(acc[i], p)) << trial << " acc " << acc[i];
  }
  // The same accumulators through every entry: an input row of 32, 64, 96,
  // 128 against one weight of 32 (zero points 0, r = 1 * 0.5 / 1).
  LowpWorkspace lw;
  const opp_conv one = deconv_record(1, 1, 0, 1);
  const std::vector<uint8_t> in = {32, 64, 96, 128};
  for (int layout : {kNCHW, kNHWC}) {
    TensorSet t(&lw.ws);
    _vtensor_* w = t.u8({1, 1, 1, 1}, layout, {32}, {0.5f, 0});
    _vtensor_* fc = t.u8_output({4, 1, 1, 1}, layout, {1.0f, 0});
    auto ip = layout == kNHWC ? lowp_ops_innerproduct_nhwc : lowp_ops_innerproduct;
    // The accumulators are 32 * 32 = 1024, then 2048, 3072 and 4096. With r = 0.5 these exceed
    // 510, so all four outputs clamp to 255.
    ASSERT_EQ(ip("fc", &lw.ws, t.u8({4, 1, 1, 1}, layout, in, {1.0f, 0}), fc, w, nullptr), 0);
    EXPECT_EQ(read_u8(fc, layout), std::vector<uint8_t>(4, 255)) << layout;
    _vtensor_* dc = t.u8_output({1, 1, 2, 2}, layout, {1.0f, 0});
    auto deconv = layout == kNHWC ? lowp_ops_deconv_nhwc : lowp_ops_deconv;
    // A 1x1 stride-1 deconvolution of one channel over the 2x2 image performs the same four
    // products, one per pixel.
    ASSERT_EQ(deconv("dc", &lw.ws, t.u8({1, 1, 2, 2}, layout, in, {1.0f, 0}), dc, w, nullptr, &one), 0);
    EXPECT_EQ(read_u8(dc, layout), std::vector<uint8_t>(4, 255)) << layout;
  }
}

// Deconvolution reference: per image the column matrix by int64 products and
// the legacy stage, folded by the engine's col2im, then the bias.
std::vector<uint8_t> deconv_reference(const conv_geometry& fold, int layout, int G,
                                      const std::vector<uint8_t>& in, const std::vector<uint8_t>& w,
                                      const Operands& o, const uint8_t* bias) {
  // `fold` describes the convolution that col2im inverts. Its output grid is the deconvolution
  // input, and its input side is the deconvolution output. That is why in_c here is fold.out_c and
  // out_c is fold.in_c.
  const int n = fold.batch, in_c = fold.out_c, N = fold.out_h * fold.out_w;
  const int out_c = fold.in_c, kk = fold.kernel_h * fold.kernel_w, Kc = kk * out_c;
  // Kg is the number of input channels each group contributes, which requires G to divide in_c.
  const int Kg = in_c / G;
  const lowp_legacy_scale q = lowp_legacy_params(o.r(), o.qo.zero_point);
  const size_t out_image = size_t(out_c) * fold.in_h * fold.in_w;
  // Every element of `out` is assigned by col2im before the bias pass reads it.
  std::vector<uint8_t> out(n * out_image);
  std::vector<uint8_t> col(size_t(Kc) * N);
  for (int b = 0; b < n; ++b) {
    for (int row = 0; row < Kc; ++row) {  // row = (oc, ky, kx)
      // Each column row is one (output channel, kernel tap) pair. j is the group that output
      // channel belongs to, out_c / G channels per group.
      const int oc = row / kk, tap = row % kk, j = oc / (out_c / G);
      for (int p = 0; p < N; ++p) {
        int64_t acc = 0;
        for (int k = 0; k < Kg; ++k) {
          const int ic = j * Kg + k;
          // Weights (in_c, out_c / G, kh, kw) in NCHW order.
          const int64_t wv = w[(size_t(ic) * (out_c / G) + oc % (out_c / G)) * kk + tap];
          const int64_t x =
              layout == kNCHW ? in[(size_t(b) * in_c + ic) * N + p] : in[(size_t(b) * N + p) * in_c + ic];
          acc += (x - o.qi.zero_point) * (wv - o.qw.zero_point);
        }
        // Each tap's product passes the legacy stage before folding, so clamping happens per tap
        // and col2im then sums codes.
        const uint8_t v = legacy(acc, q);
        // The NCHW column is Kc by N with rows (oc, tap). The NHWC column is N by Kc, and within a
        // tap the channels are fastest.
        if (layout == kNCHW)
          col[size_t(row) * N + p] = v;
        else
          col[size_t(p) * Kc + tap * out_c + oc] = v;
      }
    }
    uint8_t* image = out.data() + b * out_image;
    if (layout == kNCHW)
      col2im_u8_nchw(nullptr, col.data(), fold, image, static_cast<uint8_t>(o.qo.zero_point));
    else
      col2im_u8_nhwc(col.data(), fold, image, static_cast<uint8_t>(o.qo.zero_point));
  }
  if (bias) {
    // The bias pass runs after every image is folded and indexes through layout_offset, so one
    // loop serves both layouts.
    const shape4 os{n, out_c, fold.in_h, fold.in_w};
    for (int b = 0; b < n; ++b)
      for (int k = 0; k < out_c; ++k)
        for (int y = 0; y < os.h; ++y)
          for (int x = 0; x < os.w; ++x) {
            uint8_t& v = out[layout_offset(layout, os, b, k, y, x)];
            v = add_bias(v, bias[k], o.qo.zero_point);
          }
  }
  return out;
}

TEST(LowpDeconv, MatchesTheReferenceWithGroupsStridesAndBias) {
  LowpWorkspace lw(2);
  std::mt19937 rng(31);
  struct Shape {
    int n, in_c, h, w, out_c, k, s, pad, G;
  };
  const Shape shapes[] = {{1, 4, 3, 3, 6, 1, 1, 0, 1}, {2, 4, 3, 4, 6, 1, 1, 0, 2},
                          {1, 3, 4, 3, 5, 3, 2, 1, 1}, {2, 4, 3, 3, 4, 3, 2, 0, 2},
                          {1, 6, 5, 2, 3, 2, 2, 0, 1}, {1, 2, 2, 2, 2, 4, 1, 1, 1}};
  // A spread of 1 saturates most outputs, far beyond a 32-bit product.
  for (double spread : {60.0, 1.0})
    for (const Shape& s : shapes) {
      for (int layout : {kNCHW, kNHWC}) {
        // The NHWC entry is tested only without groups; with groups it is expected to refuse, as
        // the last test shows.
        if (layout == kNHWC && s.G != 1) continue;
        SCOPED_TRACE(::testing::Message() << "spread " << spread << " in " << s.in_c << "x" << s.h << "x"
                                          << s.w << " out_c " << s.out_c << " k " << s.k << " s " << s.s
                                          << " pad " << s.pad << " G " << s.G << " layout " << layout);
        const opp_conv p = deconv_record(s.k, s.s, s.pad, s.G);
        // For the shape {1, 3, 4, 3, 5, 3, 2, 1, 1}, this gives out_h = 3 * 2 + 3 - 2 = 7 and
        // out_w = 2 * 2 + 3 - 2 = 5.
        const int out_h = deconv_extent(s.h, s.k, s.s, s.pad), out_w = deconv_extent(s.w, s.k, s.s, s.pad);
        conv_geometry fold =
            conv_geometry_grid(s.out_c, out_h, out_w, s.k, s.k, 1, 1, s.pad, s.pad, s.pad, s.pad, s.s, s.s);
        ASSERT_EQ(fold.out_h, s.h);
        ASSERT_EQ(fold.out_w, s.w);
        fold.batch = s.n;
        // The geometry's channel count is overwritten with the deconvolution input channels, and
        // its batch with n, both of which the reference reads.
        fold.out_c = s.in_c;
        Operands o;
        // The tap count is the average number of contributions per output position: in_c / G input
        // channels times k*k taps, spread over s*s stride phases.
        o.draw(rng, double(s.in_c / s.G) * s.k * s.k / (s.s * s.s), spread);
        const shape4 is{s.n, s.in_c, s.h, s.w};
        const auto in = random_u8(rng, is.count());
        const auto w = random_u8(rng, size_t(s.in_c) * (s.out_c / s.G) * s.k * s.k);
        const auto bias = random_u8(rng, s.out_c);
        for (bool with_bias : {false, true}) {
          TensorSet t(&lw.ws);
          _vtensor_* input = t.u8(is, layout, in, o.qi);
          // The weights are always stored NCHW as (in_c, out_c / G, k, k), whatever the activation
          // layout.
          _vtensor_* weight = t.u8({s.in_c, s.out_c / s.G, s.k, s.k}, kNCHW, w, o.qw);
          _vtensor_* b = with_bias ? t.u8({1, s.out_c, 1, 1}, kNCHW, bias) : nullptr;
          _vtensor_* out = t.u8_output({s.n, s.out_c, out_h, out_w}, layout, o.qo);
          auto entry = layout == kNHWC ? lowp_ops_deconv_nhwc : lowp_ops_deconv;
          ASSERT_EQ(entry("deconv", &lw.ws, input, out, weight, b, &p), 0);
          EXPECT_TRUE(same_values(read_u8(out, layout), deconv_reference(fold, layout, s.G, in, w, o,
                                                                         with_bias ? bias.data() : nullptr)));
        }
      }
    }
}

TEST(LowpDeconv, TinyMultipliersWriteTheZeroPoint) {
  LowpWorkspace lw(2);
  std::mt19937 rng(37);
  struct Shape {
    const char* what;
    int in_c, h, w, out_c, k, s, pad, G, layout;
  };
  // The 1x1 layer writes the output directly, the others fold a column matrix.
  const Shape shapes[] = {{"1x1", 4, 3, 3, 6, 1, 1, 0, 1, kNCHW},
                          {"1x1 in groups", 4, 3, 3, 6, 1, 1, 0, 2, kNCHW},
                          {"3x3 stride 2 in groups", 4, 3, 3, 6, 3, 2, 1, 2, kNCHW},
                          {"3x3 stride 2 NHWC", 4, 3, 3, 6, 3, 2, 1, 1, kNHWC},
                          {"2x2 stride 2 NHWC", 3, 2, 4, 5, 2, 2, 0, 1, kNHWC}};
  // r = s_in * s_w / s_out = 2^-20 / s_out: far below 2^-26 and just below it.
  for (float s_out : {1e6f, 64.0f / 0.99f}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(::testing::Message() << s.what << ", output scale " << s_out);
      const opp_conv p = deconv_record(s.k, s.s, s.pad, s.G);
      const int out_h = deconv_extent(s.h, s.k, s.s, s.pad), out_w = deconv_extent(s.w, s.k, s.s, s.pad);
      const shape4 is{2, s.in_c, s.h, s.w}, os{2, s.out_c, out_h, out_w};
      const auto bias = random_u8(rng, s.out_c);
      for (bool with_bias : {false, true}) {
        TensorSet t(&lw.ws);
        _vtensor_* input = t.u8(is, s.layout, random_u8(rng, is.count()), {1.0f, 100});
        _vtensor_* weight =
            t.u8({s.in_c, s.out_c / s.G, s.k, s.k}, kNCHW,
                 random_u8(rng, size_t(s.in_c) * (s.out_c / s.G) * s.k * s.k), {std::ldexp(1.0f, -20), 90});
        _vtensor_* b = with_bias ? t.u8({1, s.out_c, 1, 1}, kNCHW, bias) : nullptr;
        _vtensor_* out = t.u8_output(os, s.layout, {s_out, 77});
        // This guards the premise of the test: the legacy search finds no multiplier at any shift.
        ASSERT_EQ(lowp_legacy_params(weight->scale * input->scale / s_out, 77).mult, 0);
        auto entry = s.layout == kNHWC ? lowp_ops_deconv_nhwc : lowp_ops_deconv;
        ASSERT_EQ(entry("deconv", &lw.ws, input, out, weight, b, &p), 0);
        // Every value is the zero point; a bias code in that zero point is its own value.
        std::vector<uint8_t> want(os.count(), 77);
        for (int i = 0; with_bias && i < os.n; ++i)
          for (int k = 0; k < os.c; ++k)
            for (int y = 0; y < os.h; ++y)
              for (int x = 0; x < os.w; ++x) want[layout_offset(s.layout, os, i, k, y, x)] = bias[k];
        EXPECT_TRUE(same_values(read_u8(out, s.layout), want));
        // The output keeps the zero point it was created with.
        EXPECT_EQ(out->zero_point, 77);
      }
    }
  }
}

TEST(LowpDeconv, RefusesGroupsAndShapesThatDoNotFit) {
  LowpWorkspace lw;
  TensorSet t(&lw.ws);
  _vtensor_* input = t.u8({1, 4, 3, 3}, kNCHW, std::vector<uint8_t>(36, 9), {0.02f, 1});
  _vtensor_* weight = t.u8({4, 3, 3, 3}, kNCHW, std::vector<uint8_t>(108, 9), {0.02f, 1});
  opp_conv p{};
  p.kernel_h = p.kernel_w = 3;
  p.stride_h = p.stride_w = 2;
  p.dilation_h = p.dilation_w = 1;
  // The weights are (4, 3, 3, 3), so with groups of 2 the output has 3 * 2 = 6 channels.
  p.group = 2;  // weights hold out_c / 2 = 3 channels per input channel: out_c 6
  // The extent is (3 - 1) * 2 + 3 = 7 with no padding.
  _vtensor_* ok = t.u8_output({1, 6, 7, 7}, kNCHW, {0.5f, 3});
  EXPECT_EQ(lowp_ops_deconv("d", &lw.ws, input, ok, weight, nullptr, &p), 0);
  // NHWC has no groups: the same weights do not fit six output channels.
  _vtensor_* nhwc = t.u8_output({1, 6, 7, 7}, kNHWC, {0.5f, 3});
  EXPECT_EQ(lowp_ops_deconv_nhwc("d", &lw.ws, input, nhwc, weight, nullptr, &p), ERR_LOWP_PARAM);
  // The expected 294 bytes are 6 * 7 * 7, all still 0xA5, so nothing was written.
  EXPECT_EQ(read_u8(nhwc, kNHWC), std::vector<uint8_t>(294, 0xA5));
  p.group = 3;  // does not divide 4 input channels
  _vtensor_* bad = t.u8_output({1, 6, 7, 7}, kNCHW, {0.5f, 3});
  EXPECT_EQ(lowp_ops_deconv("d", &lw.ws, input, bad, weight, nullptr, &p), ERR_LOWP_PARAM);
  p.group = 2;
  // A 4x4 output with kernel 3 and stride 2 gives a grid of (4 - 3) / 2 + 1 = 1 per side, which
  // does not match the 3x3 input.
  _vtensor_* small = t.u8_output({1, 6, 4, 4}, kNCHW, {0.5f, 3});  // grid of 1x1, not 3x3
  EXPECT_EQ(lowp_ops_deconv("d", &lw.ws, input, small, weight, nullptr, &p), ERR_LOWP_PARAM);
  // The expected 96 bytes are 6 * 4 * 4, unchanged by the refused call.
  EXPECT_EQ(read_u8(small, kNCHW), std::vector<uint8_t>(96, 0xA5));
  // All calls here use the name "d", and the workspace holds a single layer group afterwards.
  EXPECT_EQ(lw.ws.layer_group.size(), 1u);
}

}  // namespace
