// Requantisation of convolution accumulators: an int32 accumulator times the
// layer's Q31 multiplier q (a rounding doubling high multiply, ties up), a
// right shift by s, the output zero point, saturation to 0..255.
//
// The kernels requantise four lanes at a time (qrequant_neon.h), with ties
// away from zero (every convolution) or toward +infinity (the depthwise
// vector groups); the per-element form here is their scalar tails' (ties
// away from zero).
#pragma once

#include <cstdint>

struct _vtensor_;

struct qopt_requant {
  int32_t q;   // Q31 multiplier, 2^30 <= q < 2^31
  int32_t s;   // right shift, >= 0; from 32 on every result is 0
  int32_t zp;  // output zero point
};

// M = s_in * s_weight / s_out (single precision) as (q, s) with the output's
// pending zero point; false after the ERROR line of
// gemm_quantize_multiplier_smaller_than_one when M is outside (0, 1).
bool qopt_conv_requant(const _vtensor_* in, const _vtensor_* weight, const _vtensor_* out, qopt_requant* rq);

// (acc * q + 2^30) >> 31: the high half of the doubled product, rounded.
inline int32_t qopt_high_mul(int32_t acc, int32_t q) {
  const int64_t p = static_cast<int64_t>(acc) * q + (int64_t{1} << 30);
  // The quotient fits int32, so the low word of a logical shift is the value.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(p) >> 31));
}

// x / 2^s rounded half away from zero, in the remainder-and-threshold form.
inline int32_t qopt_shift_away(int32_t x, int32_t s) {
  if (s <= 0) return x;
  if (s > 31) return 0;
  const int64_t mask = (int64_t{1} << s) - 1;
  const int64_t remainder = x & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> s) + (remainder > threshold ? 1 : 0);
}

inline uint8_t qopt_clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A wrapped 32-bit sum read as signed, shifted arithmetically, saturated.
inline uint8_t qopt_narrow(uint32_t v, int32_t shift) {
  return qopt_clamp_u8(static_cast<int32_t>(v) >> shift);
}

// zp + r saturated to a byte; r is limited first so that the sum cannot wrap.
inline uint8_t qopt_add_zp(int32_t r, int32_t zp) {
  r = r < -512 ? -512 : (r > 512 ? 512 : r);
  return qopt_clamp_u8(r + zp);
}

inline uint8_t qopt_requant_away(int32_t acc, const qopt_requant& rq) {
  return qopt_add_zp(qopt_shift_away(qopt_high_mul(acc, rq.q), rq.s), rq.zp);
}
