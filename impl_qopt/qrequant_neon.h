// The requantisation of qrequant.h on four int32 lanes at a time: SQRDMULH by
// q (ties up; q > 0, so the doubling multiply never saturates), for ties away
// from zero the sign fix-up, the rounding shift right by s, then saturating
// narrows with the output zero point. Ties away give the bytes of
// qopt_requant_away lane for lane.
#pragma once

#include <cstddef>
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
  // The doubling high multiply never gives INT32_MIN (its most negative
  // result is -(2^31 - 1)), so adding the fix-up's -1 needs no saturation:
  // one shift-right-and-accumulate.
  if (Away) x = vsraq_n_s32(x, vandq_s32(x, r.fix_mask), 31);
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

// qopt_narrow on sixteen 32-bit sums: arithmetic shift right (neg_shift holds
// -shift in every lane), then clamped to 0..255.
inline uint8x16_t qopt_narrow16(uint32x4_t a, uint32x4_t b, uint32x4_t c, uint32x4_t d, int32x4_t neg_shift) {
  const uint16x8_t lo = vcombine_u16(vqmovun_s32(vshlq_s32(vreinterpretq_s32_u32(a), neg_shift)),
                                     vqmovun_s32(vshlq_s32(vreinterpretq_s32_u32(b), neg_shift)));
  const uint16x8_t hi = vcombine_u16(vqmovun_s32(vshlq_s32(vreinterpretq_s32_u32(c), neg_shift)),
                                     vqmovun_s32(vshlq_s32(vreinterpretq_s32_u32(d), neg_shift)));
  return vcombine_u8(vqmovn_u16(lo), vqmovn_u16(hi));
}

// acc + m * x for the sixteen bytes of x, each sum in wrapping 32-bit
// arithmetic: the four quarters of x in a, b, c, d.
inline void qopt_mla16(uint32x4_t& a, uint32x4_t& b, uint32x4_t& c, uint32x4_t& d, uint8x16_t x,
                       uint32x4_t m) {
  const uint16x8_t lo = vmovl_u8(vget_low_u8(x));
  const uint16x8_t hi = vmovl_u8(vget_high_u8(x));
  a = vmlaq_u32(a, vmovl_u16(vget_low_u16(lo)), m);
  b = vmlaq_u32(b, vmovl_u16(vget_high_u16(lo)), m);
  c = vmlaq_u32(c, vmovl_u16(vget_low_u16(hi)), m);
  d = vmlaq_u32(d, vmovl_u16(vget_high_u16(hi)), m);
}

// n bytes minus the zero point as int16 (the kernels' operands), wrapping in
// 16 bits as the scalar form does for any zero point.
inline void qopt_widen_s16(const uint8_t* src, int32_t zero_point, std::size_t n, int16_t* dst) {
  const int16_t z = static_cast<int16_t>(zero_point);
  std::size_t i = 0;
  if (zero_point >= 0 && zero_point <= 255) {
    const uint8x8_t zb = vdup_n_u8(static_cast<uint8_t>(zero_point));
    for (; i + 16 <= n; i += 16) {
      const uint8x16_t x = vld1q_u8(src + i);
      vst1q_s16(dst + i, vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(x), zb)));
      vst1q_s16(dst + i + 8, vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(x), zb)));
    }
  }
  for (; i < n; ++i) dst[i] = static_cast<int16_t>(src[i] - z);
}
