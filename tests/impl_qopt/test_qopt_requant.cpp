// The convolution requantisation: block forms against the per-element forms
// and the 64-bit definition, the multiplier table, ties and saturation.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "log_capture.h"
#include "qrequant.h"
#include "quant.h"
#include "ref_fixedpoint.h"

namespace {

TEST(QoptRequant, BlockFormsEqualElementFormsAndTheDefinition) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> mult((1 << 30), INT32_MAX - 127);
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  constexpr int kN = 1000;
  std::vector<int32_t> acc(kN);
  std::vector<uint8_t> away(kN), up(kN);
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < kN; ++i) acc[i] = i < 7 ? extremes[i] : any(rng) >> (round % 24);
    const qopt_requant rq{mult(rng), round % 41, static_cast<int32_t>(rng() % 256)};
    qopt_requant_block_away(acc.data(), away.data(), kN, rq);
    qopt_requant_block_up(acc.data(), up.data(), kN, rq);
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(away[i], qopt_requant_away(acc[i], rq)) << acc[i] << " s " << rq.s;
      ASSERT_EQ(up[i], qopt_requant_up(acc[i], rq)) << acc[i] << " s " << rq.s;
      ASSERT_EQ(away[i], testsupport::requantize_q31(acc[i], rq.q, rq.s, rq.zp)) << acc[i];
      ASSERT_EQ(up[i],
                testsupport::requantize_q31(acc[i], rq.q, rq.s, rq.zp, testsupport::shift_rounding::half_up))
          << acc[i];
    }
  }
}

// Exact halves after the multiply: q = 2^30 halves the accumulator.
TEST(QoptRequant, TiesAndSaturation) {
  struct Case {
    int32_t acc;
    int32_t s;
    int32_t zp;
    int away, up;
  };
  const Case cases[] = {
      {10, 1, 0, 3, 3},    // 5 / 2 = 2.5
      {-10, 1, 10, 7, 8},  // -2.5: away -3, up -2
      {6, 1, 0, 2, 2},     // 3 / 2 = 1.5 -> 2
      {2, 1, 10, 11, 11},  // 1 / 2 = 0.5 -> 1
      {-2, 1, 10, 9, 10},  // -0.5: away -1, up 0
      {-6, 1, 10, 8, 9},   // -1.5: away -2, up -1
      {400, 0, 128, 255, 255},
      {-400, 0, 128, 0, 0},
      {INT32_MAX, 0, 255, 255, 255},  // no wrap of the zero point sum
      {INT32_MIN, 0, 0, 0, 0},
      {123456, 40, 77, 77, 77},  // shifts of 32 and more give 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acc);
    const qopt_requant rq{1 << 30, c.s, c.zp};
    EXPECT_EQ(qopt_requant_away(c.acc, rq), c.away);
    EXPECT_EQ(qopt_requant_up(c.acc, rq), c.up);
    uint8_t b = 0;
    qopt_requant_block_away(&c.acc, &b, 1, rq);
    EXPECT_EQ(b, c.away);
    qopt_requant_block_up(&c.acc, &b, 1, rq);
    EXPECT_EQ(b, c.up);
  }
}

TEST(QoptRequant, MultiplierTable) {
  struct Case {
    float m;
    bool ok;
    int32_t q;
    int s;
  };
  const Case cases[] = {
      {0.3f, true, static_cast<int32_t>(std::llround(static_cast<double>(0.6f) * 2147483648.0)), 1},
      {0.75f, true, 3 << 29, 0},
      {0.5f, true, 1 << 30, 0},
      {std::nextafter(1.0f, 0.0f), true, INT32_MAX - 127, 0},
      {std::ldexp(1.0f, -40), true, 1 << 30, 39},
      {0.0f, false, 0, 0},
      {1.0f, false, 0, 0},
      {std::nanf(""), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    testsupport::LogCapture log;
    int32_t q = -1;
    int s = -1;
    EXPECT_EQ(gemm_quantize_multiplier_smaller_than_one(c.m, &q, &s), c.ok);
    EXPECT_EQ(q, c.q);
    EXPECT_EQ(s, c.s);
  }
}

}  // namespace
