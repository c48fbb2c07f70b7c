// The element-wise fit rows of the gemmlowp backend against the real-valued
// formulas they stand for: within one code of the exact floor for every input
// pair in the networks' ranges, with the evaluation wrapping in 32 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lowp_fit.h"
#include "ref_range_fit.h"

namespace {

// Floors and then clamps to the code range. Every caller adds 0.5 first, so this rounds half up:
// 2.5 + 0.5 gives 3, and -0.7 + 0.5 = -0.2 floors to -1 and clamps to 0.
double clamp_code(double v) { return std::clamp(std::floor(v), 0.0, 255.0); }

// Scale and zero point of one uint8 tensor; a code x stands for (x - z) * s.
struct Quant {
  float s;
  int32_t z;
};

// The scale is log-uniform, from 10^-3 up to 10^-0.3 (about 0.5), and the zero point is uniform
// over 0..255, so extreme zero points occur.
Quant random_quant(std::mt19937& rng) {
  std::uniform_real_distribution<float> log_scale(-3.0f, -0.3f);
  return {std::pow(10.0f, log_scale(rng)), static_cast<int32_t>(rng() % 256)};
}

// Each case hands an accumulator as its uint32 bits plus a shift, and expects a code in 0..255.
// 0x80000000 shifted by 31 gives 0 only if the bits are read as signed and shifted arithmetically,
// to -1, which then clamps to 0; a logical shift would leave 1. In the same way, -1 shifted by 20
// stays -1 and clamps to 0.
TEST(LowpFit, EvaluationClampsAfterTheArithmeticShift) {
  EXPECT_EQ(lowp_narrow(static_cast<uint32_t>(-5), 0), 0);
  EXPECT_EQ(lowp_narrow(static_cast<uint32_t>(-1), 20), 0);
  EXPECT_EQ(lowp_narrow(300u << 4, 4), 255);
  EXPECT_EQ(lowp_narrow(0x7FFFFFFFu, 0), 255);
  EXPECT_EQ(lowp_narrow(0x80000000u, 31), 0);
  EXPECT_EQ(lowp_narrow(77u << 21, 21), 77);
}

// Every trial checks both fits against exact rounding for each of the 256 input codes, allowing
// one code either way.
TEST(LowpFit, CodesAndSlopesStayWithinOneOfTheRealValue) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 2000; ++trial) {
    const Quant in = random_quant(rng), out = random_quant(rng);
    requant_params p;
    ASSERT_TRUE(requant_fit_codes(in.s, in.z, out.s, out.z, &p));
    // Every third trial uses slope 0, plain relu; the others draw negative slopes and slopes above
    // 1 as well.
    const float a = trial % 3 == 0 ? 0.0f : std::uniform_real_distribution<float>(-1.0f, 2.0f)(rng);
    lowp_slope_params sp;
    ASSERT_TRUE(lowp_fit_slope(in.s, in.z, out.s, out.z, a, &sp));
    for (int x = 0; x < 256; ++x) {
      const double v = (x - in.z) * double(in.s);
      // offset + mult * x is formed in uint32, so it wraps instead of overflowing signed
      // arithmetic; only the narrowed byte is compared.
      const uint8_t byte =
          lowp_narrow(static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(p.mult) * x, p.shift);
      ASSERT_LE(std::fabs(byte - clamp_code(v / out.s + out.z + 0.5)), 1.0) << trial << " x " << x;
      // The negative side of the input is scaled by a and the positive side passes through
      // unchanged.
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
    // The centred product is at most 255 * 255 * a.s * b.s, so this floor on the output scale
    // keeps each real value within about 1984 output codes of zero (65025 / 65536 * 2000).
    out.s = std::max(out.s, a.s * b.s * 256.0f * 256.0f / 2000.0f);
    lowp_product_params p;
    ASSERT_TRUE(lowp_fit_product(a.s, a.z, b.s, b.z, out.s, out.z, &p));
    // Steps of 3 and 5 sample 86 by 52 code pairs, and both include 0 and 255.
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
    // k runs from 0 to 8, so the empty sum is covered: it must narrow the offset alone to out.z.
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
      // The multiply-accumulate is done the way the backend evaluates it, in wrapping uint32
      // starting from the fitted offset.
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
  // Nine inputs, one more than any trial above uses, are refused, and so is a zero output scale.
  EXPECT_FALSE(lowp_fit_sum(s, z, 9, 1.0f, 0, m, &offset, &shift));
  EXPECT_FALSE(lowp_fit_sum(s, z, 2, 0.0f, 0, m, &offset, &shift));
}

// One fit of a two-term slope, a product or a sum: the integers returned,
// the classic ones written out step by step (single precision, no shift
// cap), the widened ones, and the term vectors at the sum's extremes.
struct FitUnderTest {
  // What the backend's fit function returned.
  bool ok;
  testsupport::fitted got;
  testsupport::classic_fit classic, wide;
  // One term vector for each input that puts the terms at their extremes; check_fit evaluates the
  // fits there.
  std::vector<std::vector<int64_t>> corners;
};

// Writes leaky relu as a linear form in max(x, z) with coefficient s and min(x, z) with
// coefficient a * s. B gathers the constant: (z_out + 0.5) * s_out - (1 + a) * z * s.
FitUnderTest slope_fit(std::mt19937& rng) {
  using testsupport::classic_range_fit;
  const Quant in = random_quant(rng), out = random_quant(rng);
  const float a = std::uniform_real_distribution<float>(-1.0f, 2.0f)(rng);
  const float z = static_cast<float>(in.z);
  const float B = (static_cast<float>(out.z) + 0.5f) * out.s - (1.0f + a) * z * in.s;
  // The value of the form with max(x, z) at 256 and min(x, z) at z, which is the range the classic
  // fit is given.
  const float R = B + 256.0f * in.s + a * in.s * z;
  // x = 0 and x = z_in join x = 255 at the extremes.
  const float low = std::min({in.s * z + B, in.s * z + a * in.s * z + B, R});
  const float high = std::max({in.s * z + B, in.s * z + a * in.s * z + B, R});
  const std::vector<float> A = {in.s, a * in.s};
  FitUnderTest f;
  lowp_slope_params p;
  f.ok = lowp_fit_slope(in.s, in.z, out.s, out.z, a, &p);
  f.got = {{p.m_pos, p.m_neg}, p.offset, p.shift};
  f.classic = classic_range_fit<float>(A, B, out.s, R, true, -1);
  // The widened fit is given the largest magnitude among R, -low and high, so it also covers
  // totals below zero.
  f.wide = classic_range_fit<float>(A, B, out.s, std::max({R, -low, high}), true, -1);
  for (int64_t x : {int64_t{0}, int64_t{in.z}, int64_t{255}})
    f.corners.push_back({std::max<int64_t>(x, in.z), std::min<int64_t>(x, in.z)});
  return f;
}

FitUnderTest product_fit(std::mt19937& rng) {
  using testsupport::classic_range_fit;
  const Quant a = random_quant(rng), b = random_quant(rng);
  Quant out = random_quant(rng);
  out.s = std::max(out.s, a.s * b.s * 256.0f * 256.0f / 2000.0f);
  const float s = a.s * b.s;
  const float half = (static_cast<float>(out.z) + 0.5f) * out.s;
  // The zero points are multiplied as integers before the conversion to float.
  const float zz = static_cast<float>(a.z * b.z) * s;
  const float R = 65536.0f * s + half - zz;
  // The centred product is bilinear, so its extremes lie at the four corner codes; the scan starts
  // from 0.
  float low = 0.0f, high = 0.0f;
  for (int xa : {0, 255})
    for (int xb : {0, 255}) {
      low = std::min(low, static_cast<float>((xa - a.z) * (xb - b.z)));
      high = std::max(high, static_cast<float>((xa - a.z) * (xb - b.z)));
    }
  // Terms xa * xb, xa, xb.
  const std::vector<float> A = {s, -static_cast<float>(b.z) * s, -static_cast<float>(a.z) * s};
  FitUnderTest f;
  lowp_product_params p;
  f.ok = lowp_fit_product(a.s, a.z, b.s, b.z, out.s, out.z, &p);
  // The backend's mb and ma are negated, and listed in the order of A's xa and xb terms.
  f.got = {{p.m, -p.mb, -p.ma}, p.offset, p.shift};
  f.classic = classic_range_fit<float>(A, half + zz, out.s, R, false, -1);
  f.wide = classic_range_fit<float>(A, half + zz, out.s, std::max({R, -(half + s * low), half + s * high}),
                                    false, -1);
  for (int64_t xa : {0, 255})
    for (int64_t xb : {0, 255}) f.corners.push_back({xa * xb, xa, xb});
  return f;
}

FitUnderTest sum_fit(std::mt19937& rng) {
  using testsupport::classic_range_fit;
  const int k = 1 + rng() % 8;
  float s[8];
  int32_t z[8];
  const Quant out = random_quant(rng);
  // B starts at the rounding constant and loses z_i * s_i for each input; R adds (256 - z_i) *
  // s_i, so R = B + 256 * sum(s_i).
  float B = (static_cast<float>(out.z) + 0.5f) * out.s, R = B;
  for (int i = 0; i < k; ++i) {
    const Quant q = random_quant(rng);
    s[i] = q.s;
    z[i] = q.z;
    B -= static_cast<float>(z[i]) * s[i];
    R += static_cast<float>(256 - z[i]) * s[i];
  }
  FitUnderTest f;
  f.got.mult.resize(k);
  f.ok = lowp_fit_sum(s, z, k, out.s, out.z, f.got.mult.data(), &f.got.offset, &f.got.shift);
  const std::vector<float> A(s, s + k);
  f.classic = classic_range_fit<float>(A, B, out.s, R, false, -1);
  // B turns negative when the zero points outweigh the rounding constant, so -B can set the
  // widened range.
  f.wide = classic_range_fit<float>(A, B, out.s, std::max(R, -B), false, -1);
  f.corners = {std::vector<int64_t>(k, 0), std::vector<int64_t>(k, 255)};
  return f;
}

// The classic integers wherever no sum can leave 32 bits; widened ones only
// where a classic sum would.
TEST(LowpFit, ClassicIntegersUnlessASumWouldWrap) {
  using namespace testsupport;
  struct Form {
    const char* what;
    FitUnderTest (*draw)(std::mt19937&);
  };
  const Form forms[] = {{"leaky relu, prelu", slope_fit}, {"product", product_fit}, {"sum", sum_fit}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    // The generator is re-seeded for each form, so each form draws from the same stream.
    std::mt19937 rng(53);
    int classic = 0, widened = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      const FitUnderTest f = form.draw(rng);
      // The backend and the classic fit must both succeed, or the kind could not be judged.
      ASSERT_TRUE(f.ok && f.classic.ok) << trial;
      fit_kind kind;
      // check_fit returns an empty string when the integers pass, and sets kind to the fit they
      // match.
      ASSERT_EQ(check_fit(f.got, f.classic, f.wide, f.corners, &kind), "") << trial;
      classic += kind == fit_kind::classic;
      widened += kind == fit_kind::widened;
    }
    // Both kinds occur in every form.
    EXPECT_GT(classic, 2000);
    EXPECT_GT(widened, 0);
  }
}

TEST(LowpFit, UnsupportedScalesHaveNoFit) {
  requant_params p;
  lowp_slope_params sp;
  lowp_product_params pp;
  // NaN, infinity, zero and a negative output scale are each refused by all three fits.
  for (float bad : {0.0f, -0.1f, std::nanf(""), INFINITY}) {
    EXPECT_FALSE(requant_fit_codes(0.1f, 3, bad, 0, &p)) << bad;
    EXPECT_FALSE(lowp_fit_slope(0.1f, 3, bad, 0, 0.2f, &sp)) << bad;
    EXPECT_FALSE(lowp_fit_product(0.1f, 3, 0.1f, 4, bad, 0, &pp)) << bad;
  }
}

}  // namespace
