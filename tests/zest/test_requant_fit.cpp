#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "quant.h"
#include "ref_range_fit.h"
#include "requant_fit.h"

namespace {

uint8_t apply(const requant_params& p, int t) {
  uint8_t in = static_cast<uint8_t>(t);
  uint8_t out = 0;
  requantize_u8(&in, &out, 1, p.mult, p.offset, p.shift);
  return out;
}

// A relu from scale 0.1, zero point 100 into scale 0.05, zero point 0.
TEST(RequantFit, ReluWorkedExample) {
  const float B = 0.5f * 0.05f - 0.1f * 100.0f;
  requant_params p{};
  ASSERT_TRUE(requant_fit_affine(0.1f, B, 0.05f, &p, 100));
  EXPECT_EQ(p.shift, 20);
  EXPECT_EQ(p.mult, 1 << 21);
  const int in[] = {0, 100, 101, 150, 255};
  const int want[] = {0, 0, 2, 100, 255};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(apply(p, std::max(in[i], 100)), want[i]) << in[i];
  // The same codes through the quantisation-pair form.
  requant_params q{};
  ASSERT_TRUE(requant_fit_codes(0.1f, 100, 0.05f, 0, &q, 100));
  EXPECT_EQ(q.mult, p.mult);
  EXPECT_EQ(q.offset, p.offset);
  EXPECT_EQ(q.shift, p.shift);
}

TEST(RequantFit, EqualQuantisationsAreTheIdentity) {
  requant_params p{};
  ASSERT_TRUE(requant_fit_codes(0.02f, 17, 0.02f, 17, &p));
  for (int t = 0; t < 256; ++t) EXPECT_EQ(apply(p, t), t);
}

struct FitCase {
  const char* what;
  requant_fit_variant variant;
  double A, B, S, R;
  int32_t mult, offset, shift, exponent;
};

TEST(RequantFit, VariantTable) {
  const double nan = std::nan("");
  const FitCase cases[] = {
      // A bound at or below 0.5: P = 2^30, no halving.
      {"small bound", REQUANT_FIT_AFFINE, std::ldexp(1.0, -20), 0.0, std::ldexp(1.0, -12), 0.5, 1 << 9, 0, 17,
       30},
      // D = 2^29: the cap holds the shift at 21, uncapped it follows D.
      {"capped", REQUANT_FIT_AFFINE, 0.25, 0.0, 0.5, 0.5, 1 << 20, 0, 21, 30},
      {"uncapped", REQUANT_FIT_SUM, 0.25, 0.0, 0.5, 0.5, 1 << 27, 0, 28, 30},
      // D = 1: shift 0 and ratio 1; halves round away from zero.
      {"D = 1, +2.5", REQUANT_FIT_SUM, 2.5 * std::ldexp(1.0, -30), -2.5 * std::ldexp(1.0, -30),
       std::ldexp(1.0, -30), 0.0, 3, -3, 0, 30},
      {"D = 1, -2.5", REQUANT_FIT_SUM, -2.5 * std::ldexp(1.0, -30), 2.5 * std::ldexp(1.0, -30),
       std::ldexp(1.0, -30), 0.0, -3, 3, 0, 30},
      // A NaN bound yields the divisor: |S| = 4 halves 4 times.
      {"NaN bound", REQUANT_FIT_AFFINE, 1.0, 0.0, 4.0, nan, 1 << 19, 0, 21, 27},
      // A sum falling to -1000: with the classic P = 2^29 and shift 21 it
      // reaches -1000 * 2^21 and fits, so the integers stay classic; at -2000
      // it would leave 32 bits, and the lowest value (12 halvings) widens
      // the bound.
      {"low sum that fits", REQUANT_FIT_AFFINE, 1.0, -1000.0, 1.0, -744.0, 1 << 21, -1000 * (1 << 21), 21,
       29},
      {"low sum that would wrap", REQUANT_FIT_AFFINE, 1.0, -2000.0, 1.0, -1744.0, 1 << 17, -2000 * (1 << 17),
       17, 18},
      // Average-pooling divisor integers, base 24 and no cap.
      {"avg n=300", REQUANT_FIT_AVERAGE, 1.0, 150.0, 300.0, 300.0 * 0.5 + 256.0, 13981, 2097152, 22, 14},
      {"avg n=1024", REQUANT_FIT_AVERAGE, 1.0, 512.0, 1024.0, 1024.0 * 0.5 + 256.0, 4096, 2097152, 22, 13},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t mult = 0;
    requant_fit_result r{};
    ASSERT_TRUE(requant_fit(c.variant, &c.A, 1, c.B, c.S, c.R, c.B, &mult, &r));
    EXPECT_EQ(mult, c.mult);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.shift, c.shift);
    EXPECT_EQ(r.exponent, c.exponent);
  }
}

TEST(RequantFit, SinglePrecisionRoundsEveryStepInFloat) {
  // S = 0.1 in float differs from 0.1 in double; the single-precision fit
  // must see the float value, and the ratio 2^shift / D in float.
  const double A[] = {0.1f, 0.1f};
  int32_t m[2];
  requant_fit_result r{};
  ASSERT_TRUE(requant_fit(REQUANT_FIT_SUM, A, 2, 0.0, 0.2f, 51.2, 0.0, m, &r));
  const float P = std::ldexp(1.0f, r.exponent);
  const float ratio = std::ldexp(1.0f, r.shift) / static_cast<float>(r.divisor);
  EXPECT_EQ(r.divisor, static_cast<int32_t>(std::round(P * 0.2f)));
  EXPECT_EQ(m[0], static_cast<int32_t>(std::round((P * 0.1f) * ratio)));
  EXPECT_EQ(m[0], m[1]);
}

TEST(RequantFit, RefusesFitsWithoutAnIntegerForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    requant_fit_variant variant;
    double A, S, R;
  };
  const Case cases[] = {
      {"zero divisor", REQUANT_FIT_AFFINE, 0.1, 0.0, 25.0},
      {"negative divisor", REQUANT_FIT_AFFINE, 0.1, -0.05, 25.0},
      {"NaN divisor", REQUANT_FIT_AFFINE, 0.1, nan, 25.0},
      {"divisor rounds to 0", REQUANT_FIT_AFFINE, 1e-12, 1e-12, 0.1},
      {"negative divisor (sum)", REQUANT_FIT_SUM, 0.1, -0.05, 25.0},
      {"infinite bound", REQUANT_FIT_AFFINE, 0.1, 0.05, inf},
      {"divisor beyond int32", REQUANT_FIT_AFFINE, 1.0, 3e9, 1.0},
      {"multiplier not finite", REQUANT_FIT_AFFINE, 1e300, 0.05, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t mult = 77;
    requant_fit_result r{5, 6, 7, 8, 9};
    EXPECT_FALSE(requant_fit(c.variant, &c.A, 1, 0.0, c.S, c.R, 0.0, &mult, &r));
    EXPECT_EQ(mult, 77);
    EXPECT_EQ(r.offset, 5);
    EXPECT_EQ(r.shift, 6);
  }
}

// Random one-term fits against the classic integers written out step by
// step: equal wherever the classic sums stay well inside 32 bits; where they
// would leave it, other integers whose sums do not.
TEST(RequantFit, ClassicIntegersUnlessASumWouldWrap) {
  using namespace testsupport;
  struct Form {
    const char* what;
    bool relu;    // terms from z_in, else from 0
    bool factor;  // a per-channel factor in -1.5..1.5 times s_in
    bool wraps;   // some classic sums leave 32 bits (a relu's lowest is z_out)
  };
  const Form forms[] = {{"max pooling, concat", false, false, true},
                        {"relu", true, false, false},
                        {"scale", false, true, true}};
  std::mt19937 rng(20261211);
  std::uniform_real_distribution<float> log_scale(-3.0f, 0.0f);
  std::uniform_real_distribution<float> factor(-1.5f, 1.5f);
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    int classic = 0, widened = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      const float s_in = std::pow(10.0f, log_scale(rng)), s_out = std::pow(10.0f, log_scale(rng));
      const int z_in = rng() % 256, z_out = rng() % 256;
      const int t_min = form.relu ? z_in : 0;
      const float a = form.factor ? factor(rng) : 1.0f;
      // A and B in single precision, the rest in double, shift cap 21.
      const float A = a * s_in;
      const float B = (static_cast<float>(z_out) + 0.5f) * s_out - A * static_cast<float>(z_in);
      const double first = double(A) * t_min + double(B), last = double(B) + 256.0 * double(A);
      const classic_fit want = classic_range_fit<double>({A}, B, s_out, last, true, 21);
      const double widest = std::max({last, -std::min(first, last), std::max(first, last)});
      const classic_fit wide = classic_range_fit<double>({A}, B, s_out, widest, true, 21);
      requant_params got{};
      ASSERT_EQ(requant_fit_affine(A, B, s_out, &got, t_min), want.ok) << trial;
      if (!want.ok) continue;
      fit_kind kind;
      const std::string fault =
          check_fit({{got.mult}, got.offset, got.shift}, want, wide, {{t_min}, {255}}, &kind);
      ASSERT_EQ(fault, "") << trial << ": " << got.mult << "," << got.offset << "," << got.shift;
      classic += kind == fit_kind::classic;
      widened += kind == fit_kind::widened;
    }
    EXPECT_GT(classic, 1000);
    if (form.wraps) {
      EXPECT_GT(widened, 10);
    } else {
      EXPECT_EQ(widened, 0);
    }
  }
}

// Random requantisations as relu (terms from z_in) and max pooling (terms
// from 0) form them: the wrapping 32-bit evaluation stays within one code of
// the exact floor, even where the input range falls far below the output's
// (the constants alone may then pass int32; the sums may not).
TEST(RequantFit, RandomAffineFitsStayExactAndInRange) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> log_scale(-3.0f, 0.0f);
  std::uniform_int_distribution<int> zp(0, 255);
  for (int trial = 0; trial < 4000; ++trial) {
    const float s_in = std::pow(10.0f, log_scale(rng));
    const float s_out = std::pow(10.0f, log_scale(rng));
    const int z_in = zp(rng);
    const int z_out = zp(rng);
    const bool relu = trial % 2 == 0;
    const int t_min = relu ? z_in : 0;
    requant_params p{};
    ASSERT_TRUE(requant_fit_codes(s_in, z_in, s_out, z_out, &p, t_min));
    const float A = s_in;
    const float B = (static_cast<float>(z_out) + 0.5f) * s_out - s_in * static_cast<float>(z_in);
    for (int t = t_min; t < 256; ++t) {
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p.mult) * static_cast<uint32_t>(t) +
                                             static_cast<uint32_t>(p.offset));
      const double exact = std::floor((double(A) * t + double(B)) / double(s_out));
      const int32_t got = v >> p.shift;
      if (exact >= -256 && exact <= 512) {
        ASSERT_LE(std::fabs(double(got) - exact), 1.0) << trial << " t " << t;
      }
      const double clamped = std::min(255.0, std::max(0.0, exact));
      ASSERT_LE(std::fabs(double(apply(p, t)) - clamped), 1.0) << trial << " t " << t;
    }
  }
}

}  // namespace
