// The convolution requantisation as the kernels run it (four lanes, both tie
// rules, and the per-element form of their scalar tails) against the 64-bit
// definition; the multiplier table.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>

#include "log_capture.h"
#include "qrequant.h"
#include "qrequant_neon.h"
#include "quant.h"
#include "ref_fixedpoint.h"

namespace {

using testsupport::shift_rounding;

struct Bytes {
  uint8_t away, up;
};

// One accumulator through every form: the per-element one (ties away), and
// lane 0 of the four- and eight-lane forms under each tie rule, which must
// agree. The lanes' answer is returned.
Bytes requantise_every_way(int32_t acc, const qopt_requant& rq) {
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  const int32x4_t a = vdupq_n_s32(acc);
  uint8_t away8[8], up8[8], away4[8], up4[8];
  vst1_u8(away8, qopt_requant8<true>(a, a, r));
  vst1_u8(up8, qopt_requant8<false>(a, a, r));
  vst1_u8(away4, qopt_requant4<true>(a, r));
  vst1_u8(up4, qopt_requant4<false>(a, r));
  EXPECT_EQ(qopt_requant_away(acc, rq), away8[0]) << "per-element form";
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(away8[i], away8[0]) << "lane " << i;
    EXPECT_EQ(up8[i], up8[0]) << "lane " << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(away4[i], away8[0]) << "four lanes, lane " << i;
    EXPECT_EQ(up4[i], up8[0]) << "four lanes, lane " << i;
  }
  return {away8[0], up8[0]};
}

TEST(QoptRequant, ElementFormEqualsTheDefinition) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> mult((1 << 30), INT32_MAX);
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  for (int round = 0; round < 1000; ++round) {
    const qopt_requant rq{round % 5 == 0 ? INT32_MAX : mult(rng), round % 41,
                          static_cast<int32_t>(rng() % 256)};
    for (int i = 0; i < 1000; ++i) {
      const int32_t acc = i < 7 ? extremes[i] : any(rng) >> (round % 24);
      ASSERT_EQ(qopt_requant_away(acc, rq), testsupport::requantize_q31(acc, rq.q, rq.s, rq.zp))
          << acc << " q " << rq.q << " s " << rq.s << " zp " << rq.zp;
    }
  }
}

// q = 2^30 halves the accumulator: exact halves after the multiply. q =
// INT32_MAX keeps INT32_MAX almost whole, so the zero point is added to a
// value near the top of int32: a sum that would wrap in 32 bits.
TEST(QoptRequant, TiesAndSaturation) {
  struct Case {
    int32_t q;
    int32_t acc;
    int32_t s;
    int32_t zp;
    int away, up;
  };
  const Case cases[] = {
      {1 << 30, 10, 1, 0, 3, 3},    // 5 / 2 = 2.5
      {1 << 30, -10, 1, 10, 7, 8},  // -2.5: away -3, up -2
      {1 << 30, 6, 1, 0, 2, 2},     // 3 / 2 = 1.5 -> 2
      {1 << 30, 2, 1, 10, 11, 11},  // 1 / 2 = 0.5 -> 1
      {1 << 30, -2, 1, 10, 9, 10},  // -0.5: away -1, up 0
      {1 << 30, -6, 1, 10, 8, 9},   // -1.5: away -2, up -1
      {1 << 30, 400, 0, 128, 255, 255},
      {1 << 30, -400, 0, 128, 0, 0},
      {1 << 30, INT32_MAX, 0, 255, 255, 255},
      {INT32_MAX, INT32_MAX, 0, 255, 255, 255},  // 2147483646 + 255 would wrap
      {INT32_MAX, INT32_MAX, 0, 2, 255, 255},    // 2147483646 + 2 would wrap
      {INT32_MAX, INT32_MIN, 0, 255, 0, 0},
      {1 << 30, INT32_MIN, 0, 0, 0, 0},
      {1 << 30, 123456, 40, 77, 77, 77},  // shifts of 32 and more give 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "q " << c.q << " acc " << c.acc << " s " << c.s << " zp " << c.zp);
    const qopt_requant rq{c.q, c.s, c.zp};
    const Bytes got = requantise_every_way(c.acc, rq);
    EXPECT_EQ(got.away, c.away);
    EXPECT_EQ(got.up, c.up);
    EXPECT_EQ(c.away, testsupport::requantize_q31(c.acc, c.q, c.s, c.zp));
    EXPECT_EQ(c.up, testsupport::requantize_q31(c.acc, c.q, c.s, c.zp, shift_rounding::half_up));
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
