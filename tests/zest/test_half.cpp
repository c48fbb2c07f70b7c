/*
 * Checks the scalar half-precision (binary16) encoder and decoder, the array and pitched 2D forms,
 * and the float padding helpers. Every one of the 65536 half patterns is decoded against an exact
 * double formula and then encoded back. The encoder is compared on a fixed list of rounding,
 * overflow, flush and NaN cases, and on a million seeded random floats against a double-precision
 * reference with the same rounding rules. The pitched and padding tests fill the destination with
 * sentinels first, so any write outside the intended lanes shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "half.h"

namespace {

// memcpy reads the float's bit pattern without breaking aliasing rules, so NaN and signed-zero
// bits can be compared exactly.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Reference encoder on the value in double: round to nearest with ties away
// from zero on the half grid, magnitudes below 2^-24 flushed to zero.
uint16_t ref_encode(float f) {
  // signbit rather than f < 0 keeps the sign of -0.0 and of negative NaNs.
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  // Any NaN, whatever its payload, becomes the pattern with an all-ones exponent and only the
  // lowest fraction bit set.
  if (std::isnan(f)) return sign | 0x7C01;
  const double a = std::fabs(static_cast<double>(f));
  // 65520 lies halfway between the largest finite half, 65504, and the next grid step, 65536
  // (spacing 32 at the top). Rounding ties away from zero therefore sends it to infinity.
  if (std::isinf(f) || a >= 65520.0) return sign | 0x7C00;
  // Everything below the smallest subnormal flushes to a signed zero, including 1.5 * 2^-25, which
  // would round up under nearest rounding.
  if (a < std::ldexp(1.0, -24)) return sign;
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  const int exp_unbiased = e - 1;
  // For example, a = 1.0 gives e = 1, so exp_unbiased is 0 and the spacing is 2^-10. Below 2^-14
  // the spacing is fixed at the subnormal step 2^-24.
  const int q = exp_unbiased < -14 ? -24 : exp_unbiased - 10;  // grid spacing 2^q
  // floor(x + 0.5) rounds ties upward, which is away from zero because a is non-negative. For 1 +
  // 2^-11, x is 1024.5, so units is 1025.
  const double units = std::floor(a * std::ldexp(1.0, -q) + 0.5);  // ties away (a >= 0)
  const double v = units * std::ldexp(1.0, q);
  // Re-derive the pattern from the rounded value (exact on the half grid).
  if (v < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(units);
  int ve;
  const double vm = std::frexp(v, &ve);
  const int he = ve - 1 + 15;
  // vm lies in [0.5, 1), so vm * 2 - 1 is the fraction in [0, 1). For v = 1 + 2^-10, this gives
  // 2^-10 * 1024 = 1.
  const uint16_t frac = static_cast<uint16_t>((vm * 2.0 - 1.0) * 1024.0);
  return sign | static_cast<uint16_t>(he << 10) | frac;
}

// Exhaustive over every pattern. Normal values are checked as (1024 + frac) * 2^(e-25), which
// equals (1 + frac/1024) * 2^(e-15). Subnormals are frac * 2^-24.
TEST(ZestHalf, EveryPatternDecodesExactlyAndRoundTrips) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float_one(static_cast<uint16_t>(h));
    const uint32_t e = (h >> 10) & 31, frac = h & 1023;
    const bool neg = h & 0x8000;
    if (e == 31 && frac != 0) {
      // Every NaN pattern, including negative ones and those with other payloads, must decode to
      // the one positive quiet float NaN. NaNs are also left out of the round trip.
      ASSERT_EQ(bits(f), 0x7FC00000u) << std::hex << h;
      continue;
    }
    double want;
    if (e == 31)
      want = std::numeric_limits<double>::infinity();
    else if (e == 0)
      want = std::ldexp(static_cast<double>(frac), -24);
    else
      want = std::ldexp(static_cast<double>(1024 + frac), static_cast<int>(e) - 25);
    if (neg) want = -want;
    // The comparison is exact because every half value fits in a float without rounding. The sign
    // check that follows catches a -0 decoded as +0.
    ASSERT_EQ(static_cast<double>(f), want) << std::hex << h;
    ASSERT_EQ(std::signbit(f), neg) << std::hex << h;
    ASSERT_EQ(float_to_half_one(f), h) << std::hex << h;
  }
}

TEST(ZestHalf, EncodingBoundaries) {
  struct Case {
    float f;
    uint16_t h;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The cases cover halfway ties, the 65519/65520 overflow edge and the flush region. 2^-14 * (1 -
  // 2^-11) is 1023.5 subnormal units, and its tie rounds up into the smallest normal, 0x0400. The
  // smallest float denormal, from_bits(1), flushes to a zero of the same sign.
  const Case cases[] = {
      {1.0f, 0x3C00},
      {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // halfway: away from zero
      {-(1.0f + std::ldexp(1.0f, -11)), 0xBC01},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {65536.0f, 0x7C00},
      {1e30f, 0x7C00},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.5f, -25), 0x0000},  // flushed, not rounded up
      {std::ldexp(1.5f, -24), 0x0002},
      {std::ldexp(1.0f, -14) * (1.0f - std::ldexp(1.0f, -11)), 0x0400},
      {-0.0f, 0x8000},
      {std::nanf(""), 0x7C01},
      {-std::nanf(""), 0xFC01},
      {from_bits(0x7F800001), 0x7C01},
      {-inf, 0xFC00},
      {inf, 0x7C00},
      {from_bits(1), 0x0000},
      {-from_bits(1), 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_half_one(c.f), c.h) << c.f;
}

TEST(ZestHalf, EncodingMatchesDoubleReference) {
  std::mt19937 rng(77);
  for (int i = 0; i < 1000000; ++i) {
    uint32_t u = rng();
    // Most draws in the interesting range (exponents 100..145).
    if (i % 4 != 0) u = (u & 0x807FFFFFu) | ((100u + rng() % 46) << 23);
    const float f = from_bits(u);
    ASSERT_EQ(float_to_half_one(f), ref_encode(f)) << std::hex << u;
  }
}

// Both NaN patterns, positive and negative, decode to the same positive quiet NaN. -0 and -inf
// keep their sign bit.
TEST(ZestHalf, DecodingSpecials) {
  EXPECT_EQ(half_to_float_one(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float_one(0x03FF), 1023.0f * std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float_one(0x0400), std::ldexp(1.0f, -14));
  EXPECT_EQ(half_to_float_one(0x7BFF), 65504.0f);
  EXPECT_EQ(bits(half_to_float_one(0x8000)), 0x80000000u);
  EXPECT_EQ(bits(half_to_float_one(0x7E00)), 0x7FC00000u);
  EXPECT_EQ(bits(half_to_float_one(0xFE00)), 0x7FC00000u);
  EXPECT_EQ(bits(half_to_float_one(0xFC00)), 0xFF800000u);
}

TEST(ZestHalf, ArrayAndPitchedFormsKeepPaddingLanes) {
  struct Case {
    int rows, cols, dst_pitch, src_pitch;
  };
  // The cases include a destination pitch both wider and narrower than the source, a pitch equal
  // to the width, zero rows and zero columns.
  const Case cases[] = {{5, 3, 4, 3}, {4, 3, 3, 4}, {1, 7, 8, 7}, {3, 4, 4, 4}, {0, 3, 4, 3}, {3, 0, 4, 4}};
  std::mt19937 rng(1);
  const uint16_t kSentinel = 0xABCD;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " +
                 std::to_string(c.dst_pitch) + "/" + std::to_string(c.src_pitch));
    // Buffers hold at least one row, so the zero-row case still has sentinels to check.
    const size_t src_n = static_cast<size_t>(std::max(c.rows, 1)) * c.src_pitch;
    const size_t dst_n = static_cast<size_t>(std::max(c.rows, 1)) * c.dst_pitch;
    std::vector<float> fsrc(src_n);
    std::vector<uint16_t> hsrc(src_n);
    for (size_t i = 0; i < src_n; ++i) {
      // Multiples of 1/8 in [-125, 125] need at most 10 significant bits, so they fit a half
      // exactly. The float results must then equal the source bit for bit.
      fsrc[i] = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f;
      hsrc[i] = float_to_half_one(fsrc[i]);
    }
    std::vector<uint16_t> h(dst_n, kSentinel), hc(dst_n, kSentinel);
    std::vector<float> f(dst_n, -99.0f);
    float_to_half_2d(h.data(), fsrc.data(), c.rows, c.cols, c.dst_pitch, c.src_pitch);
    half_to_float_2d(f.data(), hsrc.data(), c.rows, c.cols, c.dst_pitch, c.src_pitch);
    copy_half_2d(hc.data(), hsrc.data(), c.rows, c.cols, c.dst_pitch, c.src_pitch);
    for (int r = 0; r < std::max(c.rows, 1); ++r)
      for (int i = 0; i < c.dst_pitch; ++i) {
        const size_t d = static_cast<size_t>(r) * c.dst_pitch + i;
        if (r < c.rows && i < c.cols) {
          const size_t s = static_cast<size_t>(r) * c.src_pitch + i;
          ASSERT_EQ(h[d], hsrc[s]);
          ASSERT_EQ(f[d], fsrc[s]);
          ASSERT_EQ(hc[d], hsrc[s]);
        } else {
          ASSERT_EQ(h[d], kSentinel);
          ASSERT_EQ(f[d], -99.0f);
          ASSERT_EQ(hc[d], kSentinel);
        }
      }
  }
  // 65520 encodes to infinity (see ref_encode) and decodes back as infinity. The fourth element
  // keeps its sentinel, showing that the count of 3 bounds the writes.
  std::vector<float> a = {1.0f, -2.5f, 65520.0f};
  std::vector<uint16_t> ha(4, kSentinel);
  float_to_half(ha.data(), a.data(), 3);
  EXPECT_EQ(ha, (std::vector<uint16_t>{0x3C00, 0xC100, 0x7C00, kSentinel}));
  std::vector<float> back(4, 5.0f);
  half_to_float(back.data(), ha.data(), 3);
  EXPECT_EQ(back, (std::vector<float>{1.0f, -2.5f, std::numeric_limits<float>::infinity(), 5.0f}));
}

// Source and result buffers carry extra trailing elements, so a write past the padded HWC plane
// changes a -1 and fails the comparison.
TEST(ZestHalf, PaddingMatchesNaive) {
  struct Case {
    int width, height, channels, left, right, top, bottom;
  };
  const Case cases[] = {{4, 3, 2, 1, 2, 1, 3}, {5, 2, 3, 0, 0, 0, 0}, {1, 1, 1, 3, 0, 0, 2},
                        {3, 0, 4, 1, 1, 2, 1}, {6, 4, 8, 0, 1, 1, 0}, {0, 2, 2, 1, 1, 1, 1}};
  std::mt19937 rng(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const int wp = c.left + c.width + c.right;
    const int hp = c.top + c.height + c.bottom;
    std::vector<float> src(static_cast<size_t>(c.width) * c.height * c.channels + 1);
    for (auto& v : src) v = static_cast<float>(rng() % 1000) + 1.0f;
    // The reference plane is interleaved per pixel: element (y, x, k) sits at (y * wp + x) *
    // channels + k, and the border is zero.
    std::vector<float> want(static_cast<size_t>(wp) * hp * c.channels + 3, -1.0f);
    for (int y = 0; y < hp; ++y)
      for (int x = 0; x < wp; ++x)
        for (int k = 0; k < c.channels; ++k) {
          const int sy = y - c.top, sx = x - c.left;
          const bool inside = sy >= 0 && sy < c.height && sx >= 0 && sx < c.width;
          want[(static_cast<size_t>(y) * wp + x) * c.channels + k] =
              inside ? src[(static_cast<size_t>(sy) * c.width + sx) * c.channels + k] : 0.0f;
        }
    std::vector<float> got(want.size(), -1.0f);
    pad_plane_f32(src.data(), got.data(), c.width, c.height, c.channels, c.left, c.right, c.top,
                  c.bottom);
    EXPECT_EQ(got, want);
    // The row form is checked only when a source row exists. It must equal the row at index top of
    // the padded plane.
    if (c.height > 0) {
      std::vector<float> row(static_cast<size_t>(wp) * c.channels + 2, -1.0f);
      pad_row_f32(src.data(), row.data(), c.width, c.channels, c.left, c.right);
      const size_t first = static_cast<size_t>(c.top) * wp * c.channels;
      EXPECT_TRUE(std::equal(row.begin(), row.end() - 2, want.begin() + first));
      // The first guard element past the padded row must still hold -1.
      EXPECT_EQ(row[row.size() - 2], -1.0f);
    }
  }
}

}  // namespace
