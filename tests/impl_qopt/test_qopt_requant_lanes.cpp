// The four-lane requantisation of the int16 kernels against the per-element
// form of their scalar tails (ties away) and the 64-bit definition, lane for
// lane, under both tie rules. Built with the backend's own host flags, so
// that it runs the rounding shift and high multiply the kernels run.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "qrequant.h"
#include "qrequant_neon.h"
#include "ref_fixedpoint.h"

namespace {

// 8 accumulators through qopt_requant8 and, 4 of them, qopt_requant4.
template <bool Away>
void expect_lanes_match(const int32_t acc[8], const qopt_requant& rq) {
  const qopt_requant_lanes r = qopt_requant_lanes_of(rq);
  uint8_t eight[8], four[8];
  vst1_u8(eight, qopt_requant8<Away>(vld1q_s32(acc), vld1q_s32(acc + 4), r));
  vst1_u8(four, qopt_requant4<Away>(vld1q_s32(acc + 4), r));
  for (int i = 0; i < 8; ++i) {
    const uint8_t want = testsupport::requantize_q31(
        acc[i], rq.q, rq.s, rq.zp,
        Away ? testsupport::shift_rounding::away_from_zero : testsupport::shift_rounding::half_up);
    if (Away) {
      ASSERT_EQ(want, qopt_requant_away(acc[i], rq)) << "per-element form, acc " << acc[i];
    }
    ASSERT_EQ(eight[i], want) << "acc " << acc[i] << " q " << rq.q << " s " << rq.s << " zp " << rq.zp;
    if (i >= 4) {
      ASSERT_EQ(four[i - 4], want) << "acc " << acc[i] << " s " << rq.s;
    }
  }
}

TEST(QoptRequantLanes, EqualTheDefinition) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> mult((1 << 30), INT32_MAX);
  const int32_t extremes[8] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX, -2};
  for (int round = 0; round < 20000; ++round) {
    // Shifts 0..40 (32 and more give 0), q from 2^30 to its top, small and
    // large accumulators; q = 2^30 makes exact halves of odd sums.
    const qopt_requant rq{round % 7 == 0 ? (1 << 30) : mult(rng), round % 41,
                          static_cast<int32_t>(rng() % 256)};
    int32_t acc[8];
    for (int i = 0; i < 8; ++i) acc[i] = round < 41 ? extremes[i] : any(rng) >> (round % 31);
    expect_lanes_match<true>(acc, rq);
    expect_lanes_match<false>(acc, rq);
  }
}

// Exact halves after the multiply (q = 2^30 halves the accumulator), and
// saturation on both sides of the zero point.
TEST(QoptRequantLanes, TiesAndSaturation) {
  const int32_t acc[8] = {10, -10, 6, -6, 2, -2, 400, -400};
  for (int32_t s : {0, 1, 2, 31, 32}) {
    for (int32_t zp : {0, 10, 128, 255}) {
      expect_lanes_match<true>(acc, {1 << 30, s, zp});
      expect_lanes_match<false>(acc, {1 << 30, s, zp});
    }
  }
  // Products below -2^30 one past a half under a large shift: the ties-away
  // fix-up must take the sign bit alone (bit 30 is clear there), or the
  // result drops by one where it is still inside the byte range.
  const int32_t low = -(1 << 30) - (1 << 23);
  const int32_t near_low[8] = {low - 2, low - 1, low,           low + 1,
                               low + 2, low + 3, INT32_MIN + 2, -(1 << 30) - 1};
  for (int32_t zp : {128, 255}) {
    expect_lanes_match<true>(near_low, {INT32_MAX, 24, zp});
    expect_lanes_match<false>(near_low, {INT32_MAX, 24, zp});
  }
}

}  // namespace
