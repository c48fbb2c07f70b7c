/*
 * Checks the fixed-point helpers of quant.h against exact references built on wider types
 * (__int128, int64_t, double). Covered are splitting a real multiplier in (0, 1) into a 31-bit
 * integer and a right shift, rounding division by a power of two, saturating doubling high
 * multiply, applying a multiplier pair, uint8 requantization, float to uint8 conversion and back,
 * strided uint8 adds and clamping. Failures must log exactly one line and clear the outputs. Each
 * bulk helper must write only its first count elements, so neighbouring sentinel bytes must
 * survive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "log_capture.h"
#include "quant.h"

namespace {

// memcpy reinterprets the bits without breaking aliasing rules; float_bits(1) is the smallest
// positive subnormal.
float float_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

TEST(ZestQuant, MultiplierTable) {
  struct Case {
    float m;
    int32_t mult;
    int shift;
  };
  // The pair satisfies M = mult * 2^(-31 - shift) with mult in [2^30, 2^31). Examples: 0.25 = 0.5
  // * 2^-1 gives 2^30 with shift 1; 0.75 * 2^31 = 1610612736; 1 - 2^-24 gives 2^31 - 2^7 =
  // 2147483647 - 127; 2^-149 = 0.5 * 2^-148 gives shift 148.
  const Case cases[] = {
      {0.5f, 1073741824, 0},
      {0.25f, 1073741824, 1},
      {0.75f, 1610612736, 0},
      {0.1f, static_cast<int32_t>(std::ldexp(static_cast<double>(0.1f), 34)), 3},
      {std::nextafter(1.0f, 0.0f), 2147483647 - 127, 0},
      {std::ldexp(1.0f, -40), 1073741824, 39},
      {float_bits(1), 1073741824, 148},  // smallest subnormal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    // Both outputs are preset to -7, so the checks prove they were written.
    int32_t m = -7;
    int s = -7;
    testsupport::LogCapture cap;
    EXPECT_TRUE(gemm_quantize_multiplier_smaller_than_one(c.m, &m, &s));
    EXPECT_EQ(m, c.mult);
    EXPECT_EQ(s, c.shift);
    // Success logs nothing.
    EXPECT_TRUE(cap.entries().empty());
  }
}

TEST(ZestQuant, MultiplierOutOfRangeFailsWithoutAPair) {
  struct Case {
    float m;
    const char* message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Zero of either sign, negatives, 1 and above, and NaN are refused, each with its own text in
  // the single log line.
  const Case cases[] = {
      {0.0f, "<= 0"},   {-0.0f, "<= 0"}, {-1.0f, "<= 0"}, {-inf, "<= 0"},
      {1.0f, ">= 1"},   {2.0f, ">= 1"},  {inf, ">= 1"},   {std::nanf(""), "real_multiplier = nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    int32_t m = 12345;
    int s = 67;
    testsupport::LogCapture cap;
    EXPECT_FALSE(gemm_quantize_multiplier_smaller_than_one(c.m, &m, &s));
    // On failure both outputs are set to 0, not left as they were.
    EXPECT_EQ(m, 0);
    EXPECT_EQ(s, 0);
    ASSERT_EQ(cap.entries().size(), 1u);
    // 6 is ANDROID_LOG_ERROR.
    EXPECT_EQ(cap.entries()[0].prio, 6);
    EXPECT_NE(cap.entries()[0].text.find(c.message), std::string::npos) << cap.dump();
    EXPECT_NE(cap.entries()[0].text.find("real_multiplier = "), std::string::npos);
  }
}

TEST(ZestQuant, MultiplierPairIsExactOverRandomFloats) {
  std::mt19937 rng(2024);
  for (int i = 0; i < 1000000; ++i) {
    // Random patterns below 1.0f (0x3F800000), zero excluded: every binade.
    const float M = float_bits(1 + rng() % 0x3F7FFFFFu);
    int32_t m;
    int s;
    ASSERT_TRUE(gemm_quantize_multiplier_smaller_than_one(M, &m, &s)) << M;
    ASSERT_GE(m, 1 << 30);
    ASSERT_LE(m, 2147483647 - 127);
    // A float has a 24-bit significand, so it fits in mult, and ldexp in double is exact: the pair
    // must represent M exactly, never approximately.
    ASSERT_EQ(std::ldexp(static_cast<double>(m), -31 - s), static_cast<double>(M));
  }
}

// Exact x / 2^e rounded half away from zero.
int32_t ref_round_div(int32_t x, int e) {
  if (e == 0) return x;
  // Rounds the magnitude and restores the sign, so halves go away from zero; 128 bits keep
  // -INT32_MIN and shifts up to 100 from overflowing.
  const __int128 a = x < 0 ? -static_cast<__int128>(x) : static_cast<__int128>(x);
  const __int128 q = (a + (static_cast<__int128>(1) << (e - 1))) >> e;
  return static_cast<int32_t>(x < 0 ? -q : q);
}

TEST(ZestQuant, RoundingDivideByPotForEveryShift) {
  std::mt19937 rng(5);
  std::vector<int32_t> xs = {0, 1, -1, 2, -2, 3, -3, INT32_MAX, INT32_MIN, INT32_MIN + 1, 1 << 30,
                             -(1 << 30)};
  for (int i = 0; i < 2000; ++i) xs.push_back(static_cast<int32_t>(rng()));
  for (int e = 0; e <= 100; ++e)
    for (int32_t x : xs)
      ASSERT_EQ(rounding_divide_by_pot(x, e), ref_round_div(x, std::min(e, 100)))
          << x << " >> " << e;
  // Halves: away from zero.
  EXPECT_EQ(rounding_divide_by_pot(5, 1), 3);
  EXPECT_EQ(rounding_divide_by_pot(-5, 1), -3);
  // -2^31 / 2^32 is exactly -0.5, which rounds away to -1; INT32_MAX / 2^32 is just under 0.5, so
  // it gives 0.
  EXPECT_EQ(rounding_divide_by_pot(INT32_MIN, 32), -1);
  EXPECT_EQ(rounding_divide_by_pot(INT32_MAX, 32), 0);
}

TEST(ZestQuant, DoublingHighMulAndRescale) {
  std::mt19937 rng(11);
  auto ref = [](int32_t a, int32_t b) -> int32_t {
    // MIN * MIN is the only pair whose doubled product, 2^63, does not fit; the helper must
    // saturate it to INT32_MAX.
    if (a == INT32_MIN && b == INT32_MIN) return INT32_MAX;
    // Round half up of a*b / 2^31 (an arithmetic shift floors).
    return static_cast<int32_t>((static_cast<int64_t>(a) * b + (int64_t{1} << 30)) >> 31);
  };
  const int32_t edge[] = {0, 1, -1, INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30), 3, -3};
  for (int32_t a : edge)
    for (int32_t b : edge) ASSERT_EQ(saturating_rounding_doubling_high_mul(a, b), ref(a, b));
  for (int i = 0; i < 200000; ++i) {
    const int32_t a = static_cast<int32_t>(rng());
    const int32_t b = static_cast<int32_t>(rng());
    ASSERT_EQ(saturating_rounding_doubling_high_mul(a, b), ref(a, b)) << a << " * " << b;
  }
  // Applying a pair approximates acc * M within one step of each rounding.
  for (int i = 0; i < 100000; ++i) {
    // The significand is drawn from [0.5, 1) and scaled by 2^0 to 2^-39; float rounding can reach
    // 1.0, which the M < 1 check skips.
    const float M = std::ldexp(0.5f + 0.5f * static_cast<float>(rng() % 1000000) / 1e6f,
                               -static_cast<int>(rng() % 40));
    int32_t m;
    int s;
    if (!(M < 1.0f) || !gemm_quantize_multiplier_smaller_than_one(M, &m, &s)) continue;
    // The random shift spreads the accumulator over many magnitudes.
    const int32_t acc = static_cast<int32_t>(rng()) >> (rng() % 31);
    const double want = static_cast<double>(acc) * static_cast<double>(M);
    // The tolerance of 1 allows one step each for the high-multiply rounding and the final shift
    // rounding.
    ASSERT_NEAR(multiply_by_quantized_multiplier_smaller_than_one(acc, m, s), want, 1.0);
  }
}

uint8_t ref_requant(uint8_t q, int32_t mult, int32_t off, int shift) {
  // off + mult * q in 64 bits, then kept to its low 32 bits as int32 arithmetic would, then
  // shifted with floor and clamped to 0 to 255. Example: INT32_MAX * 2 = 2^32 - 2 wraps to -2 and
  // clamps to 0; 3 >> 1 = 1; -1 >> 1 floors to -1, then clamps to 0.
  const int64_t wide = static_cast<int64_t>(off) + static_cast<int64_t>(mult) * q;
  const int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(wide & 0xFFFFFFFF));
  const int64_t shifted = static_cast<int64_t>(std::floor(std::ldexp(static_cast<double>(wrapped), -shift)));
  return static_cast<uint8_t>(shifted < 0 ? 0 : (shifted > 255 ? 255 : shifted));
}

TEST(ZestQuant, RequantizeMatchesWideReference) {
  struct Fixed {
    int32_t mult, off;
    int shift;
    uint8_t q, want;
  };
  const Fixed fixed[] = {
      {1, 0, 0, 77, 77},   {1, -100, 0, 50, 0},  {1, -1, 1, 0, 0},  {1, 3, 1, 0, 1},
      {2, 1, 0, 200, 255}, {INT32_MAX, 0, 0, 2, 0},  // wraps to -2
  };
  for (const Fixed& f : fixed) {
    uint8_t out = 0xAA;
    requantize_u8(&f.q, &out, 1, f.mult, f.off, f.shift);
    EXPECT_EQ(out, f.want) << f.mult << " " << f.off << " " << f.shift;
  }
  std::mt19937 rng(3);
  for (int iter = 0; iter < 400; ++iter) {
    const int count = iter % 41;
    const int shift = static_cast<int>(rng() % 32);
    const int32_t mult = static_cast<int32_t>(rng()) >> (rng() % 32);
    const int32_t off = static_cast<int32_t>(rng()) >> (rng() % 32);
    // Sixteen bytes past count hold 0x5C and must keep it; count runs through every value from 0
    // to 40.
    std::vector<uint8_t> src(count + 16), dst(count + 16, 0x5C), want(count + 16, 0x5C);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    for (int i = 0; i < count; ++i) want[i] = ref_requant(src[i], mult, off, shift);
    requantize_u8(src.data(), dst.data(), count, mult, off, shift);
    ASSERT_EQ(dst, want) << "count " << count;
    std::vector<uint8_t> in_place = src;
    // In place, with src equal to dst, must give the same first count bytes and leave the rest
    // alone.
    requantize_u8(in_place.data(), in_place.data(), count, mult, off, shift);
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + count, in_place.begin()));
    ASSERT_TRUE(std::equal(src.begin() + count, src.end(), in_place.begin() + count));
  }
}

TEST(ZestQuant, QuantizeOneRuleAtEveryPosition) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    uint8_t want;
  };
  // scale 1, zero point 0: halves go up, out of range clamps, NaN gives 0.
  const Case cases[] = {
      {2.5f, 3},   {3.5f, 4},    {-0.4f, 0},          {255.6f, 255},
      {inf, 255},  {-inf, 0},    {std::nanf(""), 0},  {0.5f - std::ldexp(1.0f, -25), 1},
      {0.49f, 0},  {254.5f, 255}, {1e30f, 255},       {-1e30f, 0},
  };
  for (const Case& c : cases) {
    for (int count = 1; count <= 40; ++count) {
      std::vector<float> src(count, 100.0f);
      for (int pos = 0; pos < count; ++pos) {
        // The value is placed at every position of every length from 1 to 40, so each position of
        // each length sees it; the other elements hold 100.
        src.assign(count, 100.0f);
        src[pos] = c.x;
        std::vector<uint8_t> dst(count + 4, 0xEE);
        quantize_f32_to_u8(src.data(), 1.0f, 0, dst.data(), count);
        ASSERT_EQ(dst[pos], c.want) << c.x << " at " << pos << " of " << count;
        // The byte just past count must stay 0xEE.
        ASSERT_EQ(dst[count], 0xEE);
      }
    }
  }
}

TEST(ZestQuant, QuantizeUsesOneFusedRoundingAndTheReciprocal) {
  // Chosen so that x*r+z rounded twice gives 5 and the fused result gives 4.
  const float scale = 0x1.333334p-2f;
  const float x = 0x1.ccccc8p-2f;
  const float r = 1.0f / scale;
  // volatile forces the product to be rounded to float before the add, so the unfused reference
  // rounds twice; the assert confirms it gives 5, so a result of 4 can only come from a single
  // rounding of x * r + 3.
  volatile float product = x * r;
  const float unfused = product + 3.0f;
  ASSERT_EQ(static_cast<int>(unfused + 0.5f), 5);
  uint8_t out[17];
  std::vector<float> src(17, x);
  quantize_f32_to_u8(src.data(), scale, 3, out, 17);
  for (uint8_t v : out) EXPECT_EQ(v, 4);
  // Real values with zero point 128 and scale 0.5.
  const float vals[] = {-64.0f, -0.25f, 0.0f, 0.24f, 0.25f, 63.5f, 64.0f};
  // x / 0.5 + 128: -64 gives 0; -0.25 gives 127.5, which rounds up to 128; 0.24 gives 128.48, so
  // 128; 0.25 gives 128.5, so 129; 63.5 gives 255; 64 gives 256, clamped to 255.
  const uint8_t want[] = {0, 128, 128, 128, 129, 255, 255};
  uint8_t got[7];
  quantize_f32_to_u8(vals, 0.5f, 128, got, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << vals[i];
}

TEST(ZestQuant, DequantizeIsOneRounding) {
  std::mt19937 rng(9);
  for (int iter = 0; iter < 200; ++iter) {
    const int count = iter % 40;
    const float scale = std::ldexp(1.0f + static_cast<float>(rng() % 100000) / 7777.0f,
                                   -static_cast<int>(rng() % 20));
    const int32_t zp = static_cast<int32_t>(rng() % 256);
    std::vector<uint8_t> src(count);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    std::vector<float> dst(count + 1, -7.0f);
    dequantize_u8_to_f32(src.data(), scale, zp, dst.data(), count);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(dst[i], static_cast<float>(static_cast<double>(src[i] - zp) * scale));
    ASSERT_EQ(dst[count], -7.0f);
  }
  const uint8_t q = 37;
  float out = 1.0f;
  dequantize_u8_to_f32(&q, 0.3f, 37, &out, 1);
  // 37 - 37 = 0 times 0.3 must be +0.0, not -0.0.
  EXPECT_EQ(out, 0.0f);
  EXPECT_FALSE(std::signbit(out));
}

TEST(ZestQuant, StridedAddersTouchOnlyTheirTargets) {
  const add_u8_strided_fn fns[] = {add_u8_strided_s1, add_u8_strided_s2, add_u8_strided_s3,
                                   add_u8_strided_s4};
  std::mt19937 rng(17);
  for (int s = 1; s <= 4; ++s) {
    for (int zp : {0, 1, 128, 255}) {
      for (int iter = 0; iter < 50; ++iter) {
        // Eight col bytes are added into im at stride s; the other bytes of im must stay as they
        // were.
        std::vector<uint8_t> im(8 * s + 8), col(8);
        for (auto& v : im) v = static_cast<uint8_t>(rng());
        for (auto& v : col) v = static_cast<uint8_t>(rng());
        if (iter == 0) {  // force both clamps
          // For any zero point below 250 the first sum exceeds 255, and for any zero point above 0
          // the second goes below 0.
          im[0] = 250, col[0] = 255;
          im[s] = 0, col[1] = 0;
        }
        std::vector<uint8_t> want = im;
        for (int i = 0; i < 8; ++i) {
          const int v = im[s * i] + col[i] - zp;
          want[s * i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
        // vdupq_n_u16 broadcasts the zero point to all eight 16-bit NEON lanes.
        fns[s - 1](im.data(), col.data(), vdupq_n_u16(static_cast<uint16_t>(zp)));
        ASSERT_EQ(im, want) << "stride " << s << " zp " << zp;
      }
    }
  }
}

TEST(ZestQuant, ClampAndEmptyCounts) {
  std::vector<uint8_t> d(40);
  for (int i = 0; i < 40; ++i) d[i] = static_cast<uint8_t>(i * 6);
  std::vector<uint8_t> want = d;
  // Only the first 33 bytes are clamped to [20, 100]; bytes 33 to 39 must stay as they were.
  for (int i = 0; i < 33; ++i) want[i] = std::min<uint8_t>(std::max<uint8_t>(want[i], 20), 100);
  clamp_u8(d.data(), 33, 20, 100);
  EXPECT_EQ(d, want);
  // A count of zero or less writes nothing.
  uint8_t guard = 0x11;
  float fguard = 9.0f;
  float fin = 1.0f;
  // Zero, -1 and INT32_MIN counts must each write nothing; guard serves as both source and
  // destination.
  for (int n : {0, -1, INT32_MIN}) {
    requantize_u8(&guard, &guard, n, 2, 5, 0);
    quantize_f32_to_u8(&fin, 1.0f, 0, &guard, n);
    dequantize_u8_to_f32(&guard, 1.0f, 0, &fguard, n);
    clamp_u8(&guard, n, 50, 60);
  }
  EXPECT_EQ(guard, 0x11);
  EXPECT_EQ(fguard, 9.0f);
}

}  // namespace
