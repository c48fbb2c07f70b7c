// The gemmlowp backend's element-wise operators against float references
// (within one code), their exact cases, and their refusals.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compare.h"
#include "log_capture.h"
#include "lowp_ops.h"
#include "lowp_test_util.h"
#include "opp_params.h"
#include "random_fill.h"
#include "ref_eltwise.h"
#include "ref_quant.h"
#include "tensor_factory.h"
#include "zest_log.h"

namespace {

using namespace testsupport;
using lowp_test::LowpWorkspace;

// Each test runs both layouts; the NHWC entries take kNHWC data.
constexpr int kLayouts[] = {kNCHW, kNHWC};

// The byte a real value should become: rounded half up, clamped.
std::vector<double> codes_of(const std::vector<double>& real, quant q) {
  // Each real becomes floor(real / scale + zero point + 0.5), clamped to [0, 255], so halves round
  // up. At scale 0.5 and zero point 3, a real of 0.25 gives floor(4.0) = 4 and -0.25 gives
  // floor(3.0) = 3.
  std::vector<double> out(real.size());
  for (size_t i = 0; i < real.size(); ++i)
    out[i] = std::clamp(std::floor(real[i] / q.scale + q.zero_point + 0.5), 0.0, 255.0);
  return out;
}

quant random_quant(std::mt19937& rng, float lo = 0.005f, float hi = 0.1f) {
  // A scale drawn uniformly from [lo, hi) and a zero point from 0 to 255.
  return {std::uniform_real_distribution<float>(lo, hi)(rng), static_cast<int32_t>(rng() % 256)};
}

// Per-test setup; the fixed seed makes each test's random data repeatable.
struct Eltwise : ::testing::Test {
  LowpWorkspace lw{2};
  TensorSet t{&lw.ws};
  std::mt19937 rng{1234};
  _workspace_* ws() { return &lw.ws; }
};

TEST_F(Eltwise, DataIdentityAndRandomNormalisations) {
  for (int layout : kLayouts) {
    const shape4 s{2, 3, 4, 5};
    // i * 7 wraps modulo 256, so the codes spread over the byte range.
    std::vector<uint8_t> v(s.count());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
    _vtensor_* in = t.u8(s, layout, v, {1.0f, 0});
    _vtensor_* mean = t.f32({1, 3, 1, 1}, kNCHW, {128, 128, 128});
    _vtensor_* out = t.u8_output(s, layout, {1.0f / 128, 128});
    auto entry = layout == kNHWC ? lowp_ops_data_nhwc : lowp_ops_data;
    // Codes are reals at scale 1 and zero point 0. Subtracting 128 and multiplying by 1/128 gives
    // (v - 128) / 128, which the output quantisation (scale 1/128, zero point 128) maps back to v:
    // for example, 7 becomes -121/128 and then 7 again.
    ASSERT_EQ(entry("data", ws(), in, out, mean, 1.0f / 128), 0);
    EXPECT_TRUE(same_values(read_u8(out, layout), v));
  }
  for (int trial = 0; trial < 30; ++trial) {
    const int c = 3 + trial % 2;  // the three-channel path and the general one
    const shape4 s{1 + trial % 2, c, 2, 5};
    const quant qi = random_quant(rng, 0.5f, 2.0f), qo = random_quant(rng, 0.005f, 0.02f);
    const float scale = std::uniform_real_distribution<float>(0.002f, 0.02f)(rng);
    const auto means = random_f32(rng, c, 0.0f, 200.0f);
    const auto v = random_u8(rng, s.count());
    for (int layout : kLayouts) {
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " layout " << layout);
      _vtensor_* in = t.u8(s, layout, v, qi);
      _vtensor_* out = t.u8_output(s, layout, qo);
      auto entry = layout == kNHWC ? lowp_ops_data_nhwc : lowp_ops_data;
      ASSERT_EQ(entry("data", ws(), in, out, t.f32({1, c, 1, 1}, kNCHW, means), scale), 0);
      std::vector<double> real(s.count());
      for (int b = 0; b < s.n; ++b)
        for (int k = 0; k < c; ++k)
          for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
              // layout_offset gives the index of (b, k, y, x) in this layout, so the reference
              // follows the tensor's own order.
              const int64_t i = layout_offset(layout, s, b, k, y, x);
              // Dequantise, subtract the channel's mean, then multiply by the common scale.
              real[i] = (qi.scale * (v[i] - qi.zero_point) - means[k]) * scale;
            }
      EXPECT_TRUE(within_codes(read_u8(out, layout), codes_of(real, qo)));
    }
  }
}

TEST_F(Eltwise, ReluClipsAtTheZeroPointAndRequantisesWhenTheQuantisationDiffers) {
  const shape4 s{2, 3, 3, 7};
  const auto v = random_u8(rng, s.count());
  for (int layout : kLayouts) {
    auto relu = layout == kNHWC ? lowp_ops_relu_nhwc : lowp_ops_relu;
    auto reluma = layout == kNHWC ? lowp_ops_reluma_nhwc : lowp_ops_reluma;
    // Zero point 0, equal quantisation: a copy, out of place and in place.
    _vtensor_* in = t.u8(s, layout, v, {0.1f, 0});
    _vtensor_* out = t.u8_output(s, layout, {0.1f, 0});
    ASSERT_EQ(relu("r", ws(), in, out), 0);
    EXPECT_TRUE(same_values(read_u8(out, layout), v));
    // In place, the pending quantisation set here becomes the output's; making it equal to the
    // current one keeps the copy exact.
    in->set_next_quant(0, 0, 0.1f, 0);
    ASSERT_EQ(relu("r", ws(), in, in), 0);
    EXPECT_TRUE(same_values(read_u8(in, layout), v));
    // Equal quantisation: max(x, z) exactly; reluma gives the same bytes.
    std::vector<uint8_t> clipped(v);
    // At zero point 100, real 0 is code 100, so with shared quantisation relu is max(code, 100).
    for (auto& x : clipped) x = std::max<uint8_t>(x, 100);
    _vtensor_* a = t.u8_output(s, layout, {0.1f, 100});
    _vtensor_* b = t.u8_output(s, layout, {0.1f, 100});
    ASSERT_EQ(relu("r", ws(), t.u8(s, layout, v, {0.1f, 100}), a), 0);
    ASSERT_EQ(reluma("r", ws(), t.u8(s, layout, v, {0.1f, 100}), b, 6.0f), 0);
    EXPECT_TRUE(same_values(read_u8(a, layout), clipped));
    EXPECT_TRUE(same_values(read_u8(b, layout), clipped));
    // Another scale (zero points equal or not, zero point 0 included).
    for (quant qi : {quant{0.1f, 100}, quant{0.1f, 0}, quant{0.03f, 77}}) {
      for (quant qo : {quant{0.05f, 100}, quant{0.2f, 0}, quant{0.02f, 30}}) {
        // Nine pairs of input and output quantisation, each checked against relu in double
        // followed by requantisation.
        _vtensor_* r = t.u8_output(s, layout, qo);
        ASSERT_EQ(relu("r", ws(), t.u8(s, layout, v, qi), r), 0);
        std::vector<double> real(v.size());
        for (size_t i = 0; i < v.size(); ++i)
          real[i] = std::max(0.0, double(qi.scale) * (v[i] - qi.zero_point));
        EXPECT_TRUE(within_codes(read_u8(r, layout), codes_of(real, qo)))
            << qi.scale << "," << qi.zero_point << " -> " << qo.scale << "," << qo.zero_point;
        // After the call the output carries its target scale.
        EXPECT_EQ(r->scale, qo.scale);
      }
    }
  }
}

TEST_F(Eltwise, LeakyAndPreluSlopes) {
  const shape4 s{2, 4, 3, 5};
  const auto v = random_u8(rng, s.count());
  const quant qi{0.04f, 120}, qo{0.03f, 90};
  // The reference dequantises, multiplies negatives by the channel's slope (or by the only slope),
  // and requantises.
  auto reference = [&](const std::vector<float>& slopes, int layout) {
    std::vector<double> real(v.size());
    for (int b = 0; b < s.n; ++b)
      for (int k = 0; k < s.c; ++k)
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) {
            const int64_t i = layout_offset(layout, s, b, k, y, x);
            const double r = double(qi.scale) * (v[i] - qi.zero_point);
            real[i] = r >= 0 ? r : slopes[slopes.size() == 1 ? 0 : k] * r;
          }
    return codes_of(real, qo);
  };
  // The slopes include 0 (relu), 1 (identity), a negative one and one above 1.
  for (float slope : {0.0f, 1.0f, 0.1f, -0.5f, 2.0f}) {
    _vtensor_* out = t.u8_output(s, kNCHW, qo);
    ASSERT_EQ(lowp_ops_leaky_relu("l", ws(), t.u8(s, kNCHW, v, qi), out, slope), 0);
    EXPECT_TRUE(within_codes(read_u8(out, kNCHW), reference({slope}, kNCHW))) << slope;
    // A prelu of equal slopes is the leaky relu, byte for byte.
    _vtensor_* p = t.u8_output(s, kNCHW, qo);
    ASSERT_EQ(lowp_ops_prelu("p", ws(), t.u8(s, kNCHW, v, qi), p,
                             t.f32({1, 4, 1, 1}, kNCHW, std::vector<float>(4, slope))),
              0);
    EXPECT_TRUE(same_values(read_u8(p, kNCHW), read_u8(out, kNCHW)));
  }
  const std::vector<float> slopes = {0.25f, 0.0f, 1.0f, -0.2f};
  std::vector<uint8_t> planar;
  for (int layout : kLayouts) {
    _vtensor_* out = t.u8_output(s, layout, qo);
    auto prelu = layout == kNHWC ? lowp_ops_prelu_nhwc : lowp_ops_prelu;
    // Each layout gets the same data permuted from NCHW, and both outputs are read back as NCHW.
    ASSERT_EQ(prelu("p", ws(), t.u8(s, layout, permute(v, kNCHW, layout, s), qi), out,
                    t.f32({1, 4, 1, 1}, kNCHW, slopes)),
              0);
    // The NHWC entry gives the NCHW entry's bytes on transposed data.
    const auto got = read_u8(out, kNCHW);
    if (planar.empty()) {
      planar = got;
      EXPECT_TRUE(within_codes(got, reference(slopes, kNCHW)));
    } else {
      EXPECT_TRUE(same_values(got, planar));
    }
  }
  // Three slopes for four channels are refused.
  EXPECT_EQ(lowp_ops_prelu("p", ws(), t.u8(s, kNCHW, v, qi), t.u8_output(s, kNCHW, qo),
                           t.f32({1, 3, 1, 1}, kNCHW, {1, 1, 1})),
            ERR_LOWP_PARAM);
  // No slope tensor at all is refused too.
  EXPECT_EQ(lowp_ops_prelu("p", ws(), t.u8(s, kNCHW, v, qi), t.u8_output(s, kNCHW, qo), nullptr),
            ERR_LOWP_PARAM);
}

TEST_F(Eltwise, NolinearMapLooksEveryByteUp) {
  const shape4 s{1, 2, 3, 9};
  const auto v = random_u8(rng, s.count());
  std::vector<uint8_t> identity(256), reversed(256);
  // The identity table returns each byte unchanged; the reversed table maps b to 255 - b.
  for (int i = 0; i < 256; ++i)
    identity[i] = static_cast<uint8_t>(i), reversed[i] = static_cast<uint8_t>(255 - i);
  for (int layout : kLayouts) {
    auto entry = layout == kNHWC ? lowp_ops_nolinear_map_nhwc : lowp_ops_nolinear_map;
    _vtensor_* a = t.u8_output(s, layout, {0.1f, 3});
    ASSERT_EQ(entry("m", ws(), t.u8(s, layout, v, {0.1f, 3}), a, "id", t.u8({1, 256, 1, 1}, kNCHW, identity)),
              0);
    EXPECT_TRUE(same_values(read_u8(a, layout), v));
    _vtensor_* b = t.u8_output(s, layout, {0.1f, 3});
    ASSERT_EQ(
        entry("m", ws(), t.u8(s, layout, v, {0.1f, 3}), b, "rev", t.u8({1, 256, 1, 1}, kNCHW, reversed)), 0);
    std::vector<uint8_t> want(v);
    for (auto& x : want) x = static_cast<uint8_t>(255 - x);
    EXPECT_TRUE(same_values(read_u8(b, layout), want));
    _vtensor_* c = t.u8_output(s, layout, {0.1f, 3});
    // A 255-entry table, one short of a full byte range, is refused.
    EXPECT_EQ(entry("m", ws(), t.u8(s, layout, v, {0.1f, 3}), c, "short",
                    t.u8({1, 255, 1, 1}, kNCHW, std::vector<uint8_t>(255))),
              ERR_LOWP_PARAM);
    // The refused output still holds 0xA5 in every byte, the value a fresh output carries here.
    EXPECT_EQ(read_u8(c, layout), std::vector<uint8_t>(s.count(), 0xA5));
  }
}

TEST_F(Eltwise, PowerIsAnAffineMapOnlyForExponentOne) {
  LogCapture log;
  const shape4 s{1, 3, 4, 4};
  const auto v = random_u8(rng, s.count());
  const quant qi{0.05f, 40}, qo{0.08f, 10};
  // Scale 1.5, shift 0.25 and exponent 1; with exponent 1 the map is affine in the dequantised
  // value.
  const opp_power p{1.5f, 0.25f, 1.0f};
  std::vector<double> real(v.size());
  // For example, a dequantised x of 1 becomes 1.5 + 0.25 = 1.75.
  for (size_t i = 0; i < v.size(); ++i) real[i] = p.scale * qi.scale * (v[i] - qi.zero_point) + p.shift;
  _vtensor_* a = t.u8_output(s, kNCHW, qo);
  ASSERT_EQ(lowp_ops_power("pw", ws(), t.u8(s, kNCHW, v, qi), a, &p), 0);
  EXPECT_TRUE(within_codes(read_u8(a, kNCHW), codes_of(real, qo)));
  // The NHWC entry reads NCHW data and leaves its output NCHW.
  _vtensor_* in = t.u8(s, kNHWC, permute(v, kNCHW, kNHWC, s), qi);
  _vtensor_* b = t.u8_output(s, kNHWC, qo);
  ASSERT_EQ(lowp_ops_power_nhwc("pw", ws(), in, b, &p), 0);
  EXPECT_EQ(b->layout, kNCHW);
  EXPECT_EQ(in->layout, kNCHW);
  EXPECT_TRUE(same_values(read_u8(b, kNCHW), read_u8(a, kNCHW)));

  // Exponent 2 has no affine form, and both entries must refuse it.
  const opp_power squared{1.0f, 0.0f, 2.0f};
  for (auto entry : {lowp_ops_power, lowp_ops_power_nhwc}) {
    _vtensor_* c = t.u8_output(s, kNCHW, qo);
    EXPECT_EQ(entry("pw", ws(), t.u8(s, kNCHW, v, qi), c, &squared), ERR_LOWP_PARAM);
    // The refusal comes before any write, and the output is never given its target scale, which
    // stays 1.0.
    EXPECT_EQ(read_u8(c, kNCHW), std::vector<uint8_t>(s.count(), 0xA5));
    EXPECT_EQ(c->scale, 1.0f);
  }
  // One log line per entry, naming the exponent.
  EXPECT_EQ(log.count("power = 2, not 1"), 2);
  EXPECT_TRUE(
      log.contains("[lowp_power|int lowp_ops_power_nhwc(const char*, _workspace_*, _vtensor_*, _vtensor_*, "
                   "const opp_power*)|"))
      << log.dump();
}

TEST_F(Eltwise, ScaleAndBatchnormPerChannel) {
  // Channel counts of 1 and around 8, 16 and 24.
  for (int c : {1, 7, 8, 15, 16, 17, 24}) {
    SCOPED_TRACE(c);
    const shape4 s{2, c, 3, 2};
    const auto v = random_u8(rng, s.count());
    const quant qi = random_quant(rng), qo = random_quant(rng);
    // A per-channel factor and bias for scale; a mean and a divisor in [0.5, 4) for batchnorm.
    const auto a = random_f32(rng, c, -1.5f, 1.5f), bias = random_f32(rng, c, -1.0f, 1.0f);
    const auto mean = random_f32(rng, c, -1.0f, 1.0f), divisor = random_f32(rng, c, 0.5f, 4.0f);
    std::vector<uint8_t> scale_bytes, bn_bytes;
    for (int layout : kLayouts) {
      _vtensor_* so = t.u8_output(s, layout, qo);
      auto scale = layout == kNHWC ? lowp_ops_scale_nhwc : lowp_ops_scale;
      auto bn = layout == kNHWC ? lowp_ops_batchnorm_nhwc : lowp_ops_batchnorm;
      ASSERT_EQ(scale("s", ws(), t.u8(s, layout, permute(v, kNCHW, layout, s), qi), so,
                      t.f32({1, c, 1, 1}, kNCHW, a), t.f32({1, c, 1, 1}, kNCHW, bias)),
                0);
      _vtensor_* bo = t.u8_output(s, layout, qo);
      ASSERT_EQ(bn("b", ws(), t.u8(s, layout, permute(v, kNCHW, layout, s), qi), bo,
                   t.f32({1, c, 1, 1}, kNCHW, mean), t.f32({1, c, 1, 1}, kNCHW, divisor)),
                0);
      // Both layouts give the same bytes.
      if (layout == kNCHW) {
        // The NCHW results are kept, and the NHWC results are compared against them.
        scale_bytes = read_u8(so, kNCHW);
        bn_bytes = read_u8(bo, kNCHW);
      } else {
        EXPECT_TRUE(same_values(read_u8(so, kNCHW), scale_bytes));
        EXPECT_TRUE(same_values(read_u8(bo, kNCHW), bn_bytes));
      }
    }
    std::vector<double> sr(v.size()), br(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // The saved bytes are NCHW, so i / (h * w) counts channel planes and modulo c gives the
      // channel.
      const int k = static_cast<int>(i / (s.h * s.w)) % c;
      const double r = double(qi.scale) * (v[i] - qi.zero_point);
      // scale computes a * x + bias; batchnorm computes (x - mean) / divisor.
      sr[i] = a[k] * r + bias[k];
      br[i] = (r - mean[k]) / divisor[k];
    }
    EXPECT_TRUE(within_codes(scale_bytes, codes_of(sr, qo)));
    EXPECT_TRUE(within_codes(bn_bytes, codes_of(br, qo)));
  }
  // A missing bias is a bias of zeros; mean 0 and divisor 1 is a requantisation.
  const shape4 s{1, 4, 2, 3};
  const auto v = random_u8(rng, s.count());
  const quant qi{0.05f, 30}, qo{0.03f, 100};
  _vtensor_* none = t.u8_output(s, kNCHW, qo);
  _vtensor_* zeros = t.u8_output(s, kNCHW, qo);
  _vtensor_* ones = t.f32({1, 4, 1, 1}, kNCHW, {1, 1, 1, 1});
  // A null bias must behave as a bias of zeros.
  ASSERT_EQ(lowp_ops_scale("s", ws(), t.u8(s, kNCHW, v, qi), none, ones, nullptr), 0);
  ASSERT_EQ(
      lowp_ops_scale("s", ws(), t.u8(s, kNCHW, v, qi), zeros, ones, t.f32({1, 4, 1, 1}, kNCHW, {0, 0, 0, 0})),
      0);
  EXPECT_TRUE(same_values(read_u8(none, kNCHW), read_u8(zeros, kNCHW)));
  _vtensor_* plain = t.u8_output(s, kNCHW, qo);
  // Mean 0 and divisor 1 leave a plain requantisation from qi to qo.
  ASSERT_EQ(lowp_ops_batchnorm("b", ws(), t.u8(s, kNCHW, v, qi), plain,
                               t.f32({1, 4, 1, 1}, kNCHW, {0, 0, 0, 0}), ones),
            0);
  std::vector<double> real(v.size()), quarter(v.size());
  for (size_t i = 0; i < v.size(); ++i) real[i] = qi.scale * (v[i] - qi.zero_point), quarter[i] = real[i] / 4;
  EXPECT_TRUE(within_codes(read_u8(plain, kNCHW), codes_of(real, qo)));
  _vtensor_* fourth = t.u8_output(s, kNCHW, qo);
  // A divisor of 4 in each channel gives a quarter of each real.
  ASSERT_EQ(
      lowp_ops_batchnorm("b", ws(), t.u8(s, kNCHW, v, qi), fourth, t.f32({1, 4, 1, 1}, kNCHW, {0, 0, 0, 0}),
                         t.f32({1, 4, 1, 1}, kNCHW, {4, 4, 4, 4})),
      0);
  EXPECT_TRUE(within_codes(read_u8(fourth, kNCHW), codes_of(quarter, qo)));
  // A divisor of 0 has no integer form.
  EXPECT_EQ(
      lowp_ops_batchnorm("b", ws(), t.u8(s, kNCHW, v, qi), t.u8_output(s, kNCHW, qo),
                         t.f32({1, 4, 1, 1}, kNCHW, {0, 0, 0, 0}), t.f32({1, 4, 1, 1}, kNCHW, {1, 0, 1, 1})),
      ERR_LOWP_PARAM);
}

// The element-wise maps run with one tensor as input and output (its
// current quantisation in, its pending one out) and give the bytes of a
// separate output.
TEST_F(Eltwise, ElementwiseMapsInPlaceEqualASeparateOutput) {
  // With data at scale 0.04 and zero point 120 and outputs at 0.03 and 90, every row must
  // requantise in both runs.
  const shape4 s{2, 5, 3, 4};
  const auto v = random_u8(rng, s.count());
  const quant qi{0.04f, 120}, qo{0.03f, 90};
  _vtensor_* slopes = t.f32({1, 5, 1, 1}, kNCHW, {0.25f, 0.0f, 1.0f, -0.2f, 2.0f});
  _vtensor_* factors = t.f32({1, 5, 1, 1}, kNCHW, {1.5f, -0.5f, 0.2f, 1.0f, -1.25f});
  _vtensor_* biases = t.f32({1, 5, 1, 1}, kNCHW, {0.1f, -0.3f, 0.0f, 0.5f, 1.0f});
  _vtensor_* divisors = t.f32({1, 5, 1, 1}, kNCHW, {0.5f, 1.0f, 2.0f, 3.0f, 4.0f});
  std::vector<uint8_t> squares(256);
  // A squaring table in integers, i * i / 255: for example, 128 maps to 16384 / 255 = 64.
  for (int i = 0; i < 256; ++i) squares[i] = static_cast<uint8_t>(i * i / 255);
  _vtensor_* table = t.u8({1, 256, 1, 1}, kNCHW, squares);
  const opp_power power{1.5f, 0.25f, 1.0f};
  using Run =
      int (*)(_workspace_*, _vtensor_ * in, _vtensor_ * out, _vtensor_* const* params, const opp_power* p);
  // One signature for every entry lets a single loop cover them all. params holds slopes, factors,
  // biases, divisors and the table at indices 0 to 4, and each row picks what its entry needs.
  struct Row {
    const char* what;
    int layout;  // of the data the entry reads
    Run run;
  };
  const Row rows[] = {
      {"relu", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const*, const opp_power*) {
         return lowp_ops_relu("m", w, i, o);
       }},
      {"leaky relu", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const*, const opp_power*) {
         return lowp_ops_leaky_relu("m", w, i, o, -0.3f);
       }},
      {"prelu", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_prelu("m", w, i, o, p[0]);
       }},
      {"prelu NHWC", kNHWC,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_prelu_nhwc("m", w, i, o, p[0]);
       }},
      {"scale", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_scale("m", w, i, o, p[1], p[2]);
       }},
      {"scale NHWC", kNHWC,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_scale_nhwc("m", w, i, o, p[1], p[2]);
       }},
      {"batchnorm", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         // batchnorm takes the biases as its means and the divisors as its divisors.
         return lowp_ops_batchnorm("m", w, i, o, p[2], p[3]);
       }},
      {"batchnorm NHWC", kNHWC,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_batchnorm_nhwc("m", w, i, o, p[2], p[3]);
       }},
      {"power", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const*, const opp_power* p) {
         return lowp_ops_power("m", w, i, o, p);
       }},
      {"power NHWC", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const*, const opp_power* p) {
         return lowp_ops_power_nhwc("m", w, i, o, p);
       }},
      {"nolinear_map", kNCHW,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_nolinear_map("m", w, i, o, "sq", p[4]);
       }},
      {"nolinear_map NHWC", kNHWC,
       [](_workspace_* w, _vtensor_* i, _vtensor_* o, _vtensor_* const* p, const opp_power*) {
         return lowp_ops_nolinear_map_nhwc("m", w, i, o, "sq", p[4]);
       }},
  };
  _vtensor_* const params[] = {slopes, factors, biases, divisors, table};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto data = permute(v, kNCHW, row.layout, s);
    _vtensor_* out = t.u8_output(s, row.layout, qo);
    ASSERT_EQ(row.run(ws(), t.u8(s, row.layout, data, qi), out, params, &power), 0);
    _vtensor_* both = t.u8(s, row.layout, data, qi);
    // The in-place tensor's pending quantisation is set to the separate output's, so both runs
    // target qo.
    both->set_next_quant(0.0f, 0.0f, qo.scale, qo.zero_point);
    ASSERT_EQ(row.run(ws(), both, both, params, &power), 0);
    // Both results are read as NCHW, so layout differences cannot hide a mismatch.
    EXPECT_TRUE(same_values(read_u8(both, kNCHW), read_u8(out, kNCHW)));
    EXPECT_EQ(both->scale, qo.scale);
    EXPECT_EQ(both->zero_point, qo.zero_point);
  }
}

TEST_F(Eltwise, EsumOfUpToEightInputs) {
  LogCapture log;
  // Warning level, so the too-many-inputs warning is logged.
  zest_set_log(ZEST_LOG_WARNING, nullptr);
  const shape4 s{1, 3, 5, 7};
  // From no inputs up to 9, one more than the eight accepted.
  for (int k = 0; k <= 9; ++k) {
    SCOPED_TRACE(k);
    std::vector<_vtensor_*> in;
    std::vector<std::vector<double>> real;
    std::vector<quant> qs;
    for (int i = 0; i < k; ++i) {
      const quant q = random_quant(rng, 0.01f, 0.03f);
      const auto v = random_u8(rng, s.count());
      // Each input is NHWC with its own random quantisation.
      in.push_back(t.u8(s, kNHWC, v, q));
      real.push_back(dequantize(v, q.scale, q.zero_point));
    }
    const quant qo = random_quant(rng, 0.02f, 0.05f);
    for (int layout : kLayouts) {
      _vtensor_* out = t.u8_output(s, layout, qo);
      auto entry = layout == kNHWC ? lowp_ops_esum_nhwc : lowp_ops_esum;
      // Nine inputs are refused, and the output keeps its 0xA5 bytes.
      if (k > 8) {
        EXPECT_EQ(entry("sum", ws(), in, out), ERR_LOWP_PARAM);
        EXPECT_EQ(read_u8(out, layout), std::vector<uint8_t>(s.count(), 0xA5));
        continue;
      }
      ASSERT_EQ(entry("sum", ws(), in, out), 0);
      std::vector<double> sum(s.count(), 0.0);
      for (const auto& r : real) {
        // The inputs are NHWC; the NCHW entry reads them converted.
        const auto ordered = permute(r, kNHWC, layout, s);
        for (size_t j = 0; j < sum.size(); ++j) sum[j] += ordered[j];
      }
      EXPECT_TRUE(within_codes(read_u8(out, layout), codes_of(sum, qo)));
      // Each input is asked for NHWC bytes after the run, so the next layout's pass starts from
      // NHWC inputs as the reference assumes.
      for (_vtensor_* x : in) x->u8_data(kNHWC, false);
    }
  }
  // One warning per entry for the nine-input case.
  EXPECT_EQ(log.count("num 9 is too large", ANDROID_LOG_WARN), 2) << log.dump();
  // The lines name the entries by their full signatures.
  for (const char* entry : {"lowp_ops_esum", "lowp_ops_esum_nhwc"}) {
    EXPECT_TRUE(log.contains(std::string("[lowp_esum|int ") + entry +
                             "(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*)|"))
        << log.dump();
  }
  // Back to logging errors only.
  zest_set_log(ZEST_LOG_ERROR, nullptr);
  // An input of another size is refused.
  std::vector<_vtensor_*> bad = {t.u8(s, kNCHW, random_u8(rng, s.count())),
                                 t.u8({1, 3, 5, 6}, kNCHW, random_u8(rng, 90))};
  // The second input's width of 6 against 7 gives it another size.
  EXPECT_EQ(lowp_ops_esum("sum", ws(), bad, t.u8_output(s, kNCHW, {0.1f, 1})), ERR_LOWP_PARAM);
}

TEST_F(Eltwise, EmulAndMulWithBroadcasting) {
  LogCapture log;
  const shape4 full{2, 3, 4, 5};
  const quant qa{0.05f, 130}, qb{0.04f, 100}, qo{0.08f, 128};
  const auto va = random_u8(rng, full.count()), vb = random_u8(rng, full.count());
  for (int layout : kLayouts) {
    auto emul = layout == kNHWC ? lowp_ops_emul_nhwc : lowp_ops_emul;
    auto mul = layout == kNHWC ? lowp_ops_mul_nhwc : lowp_ops_mul;
    std::vector<_vtensor_*> ab = {t.u8(full, layout, va, qa), t.u8(full, layout, vb, qb)};
    _vtensor_* e = t.u8_output(full, layout, qo);
    // emul of two equal-shaped inputs is checked against the product of their dequantised values.
    ASSERT_EQ(emul("e", ws(), ab, e), 0);
    EXPECT_TRUE(
        within_codes(read_u8(e, layout), codes_of(eltwise_product({dequantize(va, qa.scale, qa.zero_point),
                                                                   dequantize(vb, qb.scale, qb.zero_point)}),
                                                  qo)));
    _vtensor_* m = t.u8_output(full, layout, qo);
    ASSERT_EQ(mul("m", ws(), ab, m), 0);
    // With equal shapes, mul must give emul's bytes.
    EXPECT_TRUE(same_values(read_u8(m, layout), read_u8(e, layout)));

    // Per-channel operands in either position, and a general broadcast.
    for (shape4 small : {shape4{2, 3, 1, 1}, shape4{1, 3, 1, 1}, shape4{1, 3, 4, 5}, shape4{2, 1, 4, 1}}) {
      // The smaller operand varies per batch and channel, per channel only, per channel, row and
      // column, or over batch and rows only; broadcast expands it to the full shape in the given
      // layout.
      for (bool first : {true, false}) {
        SCOPED_TRACE(::testing::Message() << small << (first ? " first" : " second") << " layout " << layout);
        const auto vs = random_u8(rng, small.count());
        std::vector<_vtensor_*> pair = {t.u8(small, layout, vs, qa), t.u8(full, layout, vb, qb)};
        // The smaller operand also takes the second position.
        if (!first) std::swap(pair[0], pair[1]);
        _vtensor_* out = t.u8_output(full, layout, qo);
        ASSERT_EQ(mul("m", ws(), pair, out), 0);
        const auto rs = broadcast(dequantize(vs, qa.scale, qa.zero_point), small, full, layout);
        EXPECT_TRUE(
            within_codes(read_u8(out, layout),
                         codes_of(eltwise_product({rs, dequantize(vb, qb.scale, qb.zero_point)}), qo)));
      }
    }
    for (size_t count : {1u, 3u}) {
      std::vector<_vtensor_*> wrong(count, t.u8(full, layout, va, qa));
      _vtensor_* out = t.u8_output(full, layout, qo);
      // One or three inputs are refused: emul returns the raw code 0xf000b003 and mul returns
      // ERR_LOWP_PARAM.
      EXPECT_EQ(emul("e", ws(), wrong, out), static_cast<int>(0xf000b003));
      EXPECT_EQ(mul("m", ws(), wrong, out), ERR_LOWP_PARAM);
      // The refused output keeps its bytes and its pending scale qo, and is never given that
      // scale: scale stays 1.0.
      EXPECT_EQ(read_u8(out, layout), std::vector<uint8_t>(full.count(), 0xA5));
      EXPECT_EQ(out->next_scale, qo.scale);
      EXPECT_EQ(out->scale, 1.0f);
    }
  }
  // The log line states the input count together with the code.
  EXPECT_TRUE(log.contains("input size 1, ErrorCode = 0xf000b003")) << log.dump();
  EXPECT_TRUE(log.contains("input size 3, ErrorCode = 0xf000b003"));
  for (const char* entry : {"lowp_ops_emul", "lowp_ops_emul_nhwc"}) {
    EXPECT_TRUE(log.contains(std::string("[lowp_emul|int ") + entry +
                             "(const char*, _workspace_*, std::vector<_vtensor_*>&, _vtensor_*)|"))
        << log.dump();
  }
}

TEST_F(Eltwise, ConcatCopiesOrRequantisesEachInput) {
  const quant qo{0.05f, 128};
  const shape4 s1{2, 2, 3, 4}, s2{2, 3, 3, 4}, so{2, 5, 3, 4};
  const auto v1 = random_u8(rng, s1.count()), v2 = random_u8(rng, s2.count());
  for (int layout : kLayouts) {
    auto entry = layout == kNHWC ? lowp_ops_concat_nhwc : lowp_ops_concat;
    std::vector<uint8_t> want(so.count());
    // The expected output takes channels 0 and 1 from the first input and channels 2 to 4 from the
    // second at channel k - 2, each at its layout offset.
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 5; ++k)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x)
            want[layout_offset(layout, so, b, k, y, x)] = k < 2
                                                              ? v1[layout_offset(layout, s1, b, k, y, x)]
                                                              : v2[layout_offset(layout, s2, b, k - 2, y, x)];
    // Both inputs share the output's quantisation, so concat must copy the bytes exactly.
    std::vector<_vtensor_*> in = {t.u8(s1, layout, v1, qo), t.u8(s2, layout, v2, qo)};
    _vtensor_* out = t.u8_output(so, layout, qo);
    ASSERT_EQ(entry("cat", ws(), in, out), 0);
    EXPECT_TRUE(same_values(read_u8(out, layout), want));
    // One ulp of scale on the second input requantises that block only.
    in = {t.u8(s1, layout, v1, qo), t.u8(s2, layout, v2, {std::nextafter(qo.scale, 1.0f), qo.zero_point})};
    // The next float above qo.scale differs by about one part in ten million, so requantised codes
    // may move by at most one, while the first block stays exact.
    _vtensor_* mixed = t.u8_output(so, layout, qo);
    ASSERT_EQ(entry("cat", ws(), in, mixed), 0);
    const auto got = read_u8(mixed, layout);
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 5; ++k)
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < 4; ++x) {
            const int64_t i = layout_offset(layout, so, b, k, y, x);
            if (k < 2)
              ASSERT_EQ(got[i], want[i]);
            else
              ASSERT_NEAR(got[i], want[i], 1);
          }
    // The empty vector leaves the output alone; channels must add up.
    std::vector<_vtensor_*> none;
    _vtensor_* untouched = t.u8_output(so, layout, qo);
    EXPECT_EQ(entry("cat", ws(), none, untouched), 0);
    EXPECT_EQ(read_u8(untouched, layout), std::vector<uint8_t>(so.count(), 0xA5));
    // Two channels cannot fill the five-channel output.
    std::vector<_vtensor_*> short_in = {t.u8(s1, layout, v1, qo)};
    EXPECT_EQ(entry("cat", ws(), short_in, t.u8_output(so, layout, qo)), ERR_LOWP_PARAM);
  }
}

}  // namespace
