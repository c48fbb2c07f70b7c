// The element-wise fit rows of the gemmlowp backend against the real-valued
// formulas they stand for: within one code of the exact floor for every input
// pair in the networks' ranges, with the evaluation wrapping in 32 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "lowp_fit.h"

namespace {

double clamp_code(double v) { return std::clamp(std::floor(v), 0.0, 255.0); }

struct Quant {
  float s;
  int32_t z;
};

Quant random_quant(std::mt19937& rng) {
  std::uniform_real_distribution<float> log_scale(-3.0f, -0.3f);
  return {std::pow(10.0f, log_scale(rng)), static_cast<int32_t>(rng() % 256)};
}

TEST(LowpFit, EvaluationClampsAfterTheArithmeticShift) {
  EXPECT_EQ(lowp_narrow(static_cast<uint32_t>(-5), 0), 0);
  EXPECT_EQ(lowp_narrow(static_cast<uint32_t>(-1), 20), 0);
  EXPECT_EQ(lowp_narrow(300u << 4, 4), 255);
  EXPECT_EQ(lowp_narrow(0x7FFFFFFFu, 0), 255);
  EXPECT_EQ(lowp_narrow(0x80000000u, 31), 0);
  EXPECT_EQ(lowp_narrow(77u << 21, 21), 77);
}

TEST(LowpFit, CodesAndSlopesStayWithinOneOfTheRealValue) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 2000; ++trial) {
    const Quant in = random_quant(rng), out = random_quant(rng);
    requant_params p;
    ASSERT_TRUE(requant_fit_codes(in.s, in.z, out.s, out.z, &p));
    const float a = trial % 3 == 0 ? 0.0f : std::uniform_real_distribution<float>(-1.0f, 2.0f)(rng);
    lowp_slope_params sp;
    ASSERT_TRUE(lowp_fit_slope(in.s, in.z, out.s, out.z, a, &sp));
    for (int x = 0; x < 256; ++x) {
      const double v = (x - in.z) * double(in.s);
      const uint8_t byte =
          lowp_narrow(static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(p.mult) * x, p.shift);
      ASSERT_LE(std::fabs(byte - clamp_code(v / out.s + out.z + 0.5)), 1.0) << trial << " x " << x;
      const double leaky = v >= 0 ? v : a * v;
      ASSERT_LE(std::fabs(lowp_eval_slope(sp, in.z, x) - clamp_code(leaky / out.s + out.z + 0.5)), 1.0)
          << trial << " x " << x << " slope " << a;
    }
  }
}

TEST(LowpFit, ProductsStayWithinOneOfTheRealValue) {
  std::mt19937 rng(43);
  for (int trial = 0; trial < 400; ++trial) {
    const Quant a = random_quant(rng), b = random_quant(rng);
    // Outputs that hold the product's range, as the networks set them.
    Quant out = random_quant(rng);
    out.s = std::max(out.s, a.s * b.s * 256.0f * 256.0f / 2000.0f);
    lowp_product_params p;
    ASSERT_TRUE(lowp_fit_product(a.s, a.z, b.s, b.z, out.s, out.z, &p));
    for (int xa = 0; xa < 256; xa += 3)
      for (int xb = 0; xb < 256; xb += 5) {
        const double v = (xa - a.z) * double(a.s) * (xb - b.z) * double(b.s);
        ASSERT_LE(std::fabs(lowp_eval_product(p, xa, xb) - clamp_code(v / out.s + out.z + 0.5)), 1.0)
            << trial << " xa " << xa << " xb " << xb;
      }
  }
}

TEST(LowpFit, SumsStayWithinOneOfTheRealValue) {
  std::mt19937 rng(47);
  for (int trial = 0; trial < 400; ++trial) {
    const int k = trial % 9;
    float s[8];
    int32_t z[8];
    for (int i = 0; i < k; ++i) {
      const Quant q = random_quant(rng);
      s[i] = q.s;
      z[i] = q.z;
    }
    const Quant out = random_quant(rng);
    int32_t m[8], offset, shift;
    ASSERT_TRUE(lowp_fit_sum(s, z, k, out.s, out.z, m, &offset, &shift));
    for (int rep = 0; rep < 200; ++rep) {
      uint32_t acc = static_cast<uint32_t>(offset);
      double v = 0;
      for (int i = 0; i < k; ++i) {
        const int x = rng() % 256;
        acc += static_cast<uint32_t>(m[i]) * static_cast<uint32_t>(x);
        v += (x - z[i]) * double(s[i]);
      }
      ASSERT_LE(std::fabs(lowp_narrow(acc, shift) - clamp_code(v / out.s + out.z + 0.5)), 1.0) << trial;
    }
  }
  int32_t m[9], offset, shift;
  const float s[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const int32_t z[9] = {};
  EXPECT_FALSE(lowp_fit_sum(s, z, 9, 1.0f, 0, m, &offset, &shift));
  EXPECT_FALSE(lowp_fit_sum(s, z, 2, 0.0f, 0, m, &offset, &shift));
}

TEST(LowpFit, UnsupportedScalesHaveNoFit) {
  requant_params p;
  lowp_slope_params sp;
  lowp_product_params pp;
  for (float bad : {0.0f, -0.1f, std::nanf(""), INFINITY}) {
    EXPECT_FALSE(requant_fit_codes(0.1f, 3, bad, 0, &p)) << bad;
    EXPECT_FALSE(lowp_fit_slope(0.1f, 3, bad, 0, 0.2f, &sp)) << bad;
    EXPECT_FALSE(lowp_fit_product(0.1f, 3, 0.1f, 4, bad, 0, &pp)) << bad;
  }
}

}  // namespace
