// The requantisation of qrequant.h on four int32 lanes at a time: SQRDMULH by
// q (ties up; q > 0, so the doubling multiply never saturates), for ties away
// from zero the sign fix-up, the rounding shift right by s, then saturating
// narrows with the output zero point. Ties away give the bytes of
// qopt_requant_away lane for lane.
#pragma once

#include <cstdint>

#include "qrequant.h"
#include "zest_neon.h"

struct qopt_requant_lanes {
  int32x4_t q;
  int32x4_t fix_mask;  // -s: its sign bit is set when s > 0
  int32x4_t shift;     // -s, a rounding shift right
  int16x8_t zp;
};

// A shift past 31 gives 0 for every accumulator, as a zero multiplier does.
inline qopt_requant_lanes qopt_requant_lanes_of(const qopt_requant& rq) {
  const bool zero = rq.s > 31;
  const int32_t s = zero ? 0 : rq.s;
  return {vdupq_n_s32(zero ? 0 : rq.q), vdupq_n_s32(-s), vdupq_n_s32(-s),
          vdupq_n_s16(static_cast<int16_t>(rq.zp))};
}

// Away: ties away from zero, else toward +infinity.
template <bool Away>
inline int32x4_t qopt_requant_shift4(int32x4_t acc, const qopt_requant_lanes& r) {
  int32x4_t x = vqrdmulhq_s32(acc, r.q);
  if (Away) x = vqaddq_s32(x, vshrq_n_s32(vandq_s32(x, r.fix_mask), 31));
  return vrshlq_s32(x, r.shift);
}

// Eight accumulators to eight bytes. Saturating to int16 before adding the
// zero point (0..255) changes no byte: anything past +-512 saturates anyway.
template <bool Away>
inline uint8x8_t qopt_requant8(int32x4_t lo, int32x4_t hi, const qopt_requant_lanes& r) {
  const int16x8_t x = vcombine_s16(vqmovn_s32(qopt_requant_shift4<Away>(lo, r)),
                                   vqmovn_s32(qopt_requant_shift4<Away>(hi, r)));
  return vqmovun_s16(vqaddq_s16(x, r.zp));
}

// Four accumulators to four bytes, in the low half of the result.
template <bool Away>
inline uint8x8_t qopt_requant4(int32x4_t acc, const qopt_requant_lanes& r) {
  const int16x4_t x = vqmovn_s32(qopt_requant_shift4<Away>(acc, r));
  return vqmovun_s16(vqaddq_s16(vcombine_s16(x, x), r.zp));
}
