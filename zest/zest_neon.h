// The one way into NEON intrinsics for every kernel of the engine and its
// backends: the real header on ARM, SIMDe's portable version elsewhere.
#pragma once

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
#include <arm_neon.h>
#else
#ifndef SIMDE_ENABLE_NATIVE_ALIASES
#define SIMDE_ENABLE_NATIVE_ALIASES
#endif
#include <simde/arm/neon.h>
#include <stdint.h>

// Intrinsics whose portable versions differ from the instruction.
//
// SIMDe's portable rounding shift adds the rounding bit in 32 bits, which
// wraps for values near the top of the range; the instruction rounds
// exactly. Lane by lane in 64 bits, the shift being b's signed low byte.
static inline int32x4_t zest_vrshlq_s32(int32x4_t a, int32x4_t b) {
  int32_t x[4], s[4];
  vst1q_s32(x, a);
  vst1q_s32(s, b);
  for (int i = 0; i < 4; ++i) {
    const int n = (int8_t)s[i];
    const int64_t v = x[i];
    if (n >= 32 || n <= -33) {
      x[i] = 0;
    } else if (n >= 0) {
      x[i] = (int32_t)(uint32_t)((uint64_t)v << n);
    } else {
      x[i] = (int32_t)((v + ((int64_t)1 << (-n - 1))) >> -n);
    }
  }
  return vld1q_s32(x);
}
#undef vrshlq_s32
#define vrshlq_s32(a, b) zest_vrshlq_s32((a), (b))

// SIMDe's portable doubling high multiply shifts a negative product left,
// which is undefined behaviour (sanitizer builds stop on it). The same value,
// (a * b + 2^30) >> 31, saturated as the instruction does.
static inline int32x4_t zest_vqrdmulhq_s32(int32x4_t a, int32x4_t b) {
  int32_t x[4], y[4];
  vst1q_s32(x, a);
  vst1q_s32(y, b);
  for (int i = 0; i < 4; ++i) {
    if (x[i] == INT32_MIN && y[i] == INT32_MIN) {
      x[i] = INT32_MAX;
    } else {
      x[i] = (int32_t)(((int64_t)x[i] * y[i] + ((int64_t)1 << 30)) >> 31);
    }
  }
  return vld1q_s32(x);
}
#undef vqrdmulhq_s32
#define vqrdmulhq_s32(a, b) zest_vqrdmulhq_s32((a), (b))

// SIMDe's portable 32-bit multiply-accumulate multiplies the unsigned lanes
// as signed int, whose overflow is undefined behaviour; the instruction
// wraps modulo 2^32.
static inline uint32x4_t zest_vmlaq_u32(uint32x4_t acc, uint32x4_t a, uint32x4_t b) {
#if defined(__SSE4_1__)
  simde_uint32x4_private r = simde_uint32x4_to_private(acc);
  r.m128i = _mm_add_epi32(
      r.m128i, _mm_mullo_epi32(simde_uint32x4_to_private(a).m128i, simde_uint32x4_to_private(b).m128i));
  return simde_uint32x4_from_private(r);
#else
  uint32_t r[4], x[4], y[4];
  vst1q_u32(r, acc);
  vst1q_u32(x, a);
  vst1q_u32(y, b);
  for (int i = 0; i < 4; ++i) r[i] += x[i] * y[i];
  return vld1q_u32(r);
#endif
}
#undef vmlaq_u32
#define vmlaq_u32(acc, a, b) zest_vmlaq_u32((acc), (a), (b))

// The quantised kernels' hot intrinsics, exact in SSE4.1/AVX2 where the
// compiler targets them: SIMDe's portable mapping sign-extends and multiplies
// 32-bit lanes for every four 16-bit products, and the two above are loops.
#if defined(__SSE4_1__)
#include <immintrin.h>
#include <string.h>

static inline __m128i zest_x86_q(int16x8_t v) { return simde_int16x8_to_private(v).m128i; }
static inline __m128i zest_x86_q32(int32x4_t v) { return simde_int32x4_to_private(v).m128i; }
static inline int32x4_t zest_x86_s32(__m128i v) {
  simde_int32x4_private p;
  p.m128i = v;
  return simde_int32x4_from_private(p);
}
// Four 16-bit lanes in the low half of a register.
static inline __m128i zest_x86_d(int16x4_t v) {
  const simde_int16x4_private p = simde_int16x4_to_private(v);
  int64_t bits;
  memcpy(&bits, &p, sizeof bits);
  return _mm_cvtsi64_si128(bits);
}

// acc + a[i] * w[i]: a's lanes zero-extended to 32 bits pair each with one
// copy of the weight in pmaddwd, so every 32-bit lane is exactly one signed
// product; the accumulation wraps as the instruction's does.
static inline int32x4_t zest_x86_mlal(int32x4_t acc, __m128i a_lo, __m128i w) {
  const __m128i a = _mm_unpacklo_epi16(a_lo, _mm_setzero_si128());
  return zest_x86_s32(_mm_add_epi32(zest_x86_q32(acc), _mm_madd_epi16(a, w)));
}
// Lane l (a constant) of a register's low or high four broadcast to all eight.
#define ZEST_X86_DUP16(x, l)                                                   \
  ((l) < 4 ? _mm_shuffle_epi32(_mm_shufflelo_epi16((x), ((l)&3) * 0x55), 0x00) \
           : _mm_shuffle_epi32(_mm_shufflehi_epi16((x), ((l)&3) * 0x55), 0xaa))

static inline int32x4_t zest_vmlal_s16(int32x4_t acc, int16x4_t a, int16x4_t b) {
  const __m128i vb = zest_x86_d(b);
  return zest_x86_mlal(acc, zest_x86_d(a), _mm_unpacklo_epi16(vb, vb));
}
#undef vmlal_s16
#define vmlal_s16(acc, a, b) zest_vmlal_s16((acc), (a), (b))

static inline int32x4_t zest_vmlal_high_s16(int32x4_t acc, int16x8_t a, int16x8_t b) {
  const __m128i va = zest_x86_q(a), vb = zest_x86_q(b);
  return zest_x86_mlal(acc, _mm_unpackhi_epi64(va, va), _mm_unpackhi_epi16(vb, vb));
}
#undef vmlal_high_s16
#define vmlal_high_s16(acc, a, b) zest_vmlal_high_s16((acc), (a), (b))

static inline int32x4_t zest_vmlal_n_s16(int32x4_t acc, int16x4_t a, int16_t n) {
  return zest_x86_mlal(acc, zest_x86_d(a), _mm_set1_epi16(n));
}
#undef vmlal_n_s16
#define vmlal_n_s16(acc, a, n) zest_vmlal_n_s16((acc), (a), (n))

#undef vmlal_lane_s16
#define vmlal_lane_s16(acc, a, v, l) zest_x86_mlal((acc), zest_x86_d(a), ZEST_X86_DUP16(zest_x86_d(v), (l)&3))
#undef vmlal_laneq_s16
#define vmlal_laneq_s16(acc, a, v, l) \
  zest_x86_mlal((acc), zest_x86_d(a), ZEST_X86_DUP16(zest_x86_q(v), (l)&7))

// (a * b + 2^30) >> 31 on the even and the odd lanes' 64-bit products; the
// one product that overflows, INT32_MIN squared, saturates to INT32_MAX.
static inline int32x4_t zest_x86_vqrdmulhq_s32(int32x4_t a, int32x4_t b) {
  const __m128i x = zest_x86_q32(a), y = zest_x86_q32(b);
  const __m128i round = _mm_set1_epi64x((int64_t)1 << 30);
  __m128i even = _mm_add_epi64(_mm_mul_epi32(x, y), round);
  __m128i odd = _mm_add_epi64(_mm_mul_epi32(_mm_srli_epi64(x, 32), _mm_srli_epi64(y, 32)), round);
  // Bits 31..62 of each sum into the high half of its 64-bit lane.
  even = _mm_slli_epi64(even, 1);
  odd = _mm_slli_epi64(odd, 1);
  const __m128i r = _mm_blend_epi16(_mm_srli_epi64(even, 32), odd, 0xcc);
  const __m128i min = _mm_set1_epi32(INT32_MIN);
  const __m128i both = _mm_and_si128(_mm_cmpeq_epi32(x, min), _mm_cmpeq_epi32(y, min));
  return zest_x86_s32(_mm_xor_si128(r, both));
}
#undef vqrdmulhq_s32
#define vqrdmulhq_s32(a, b) zest_x86_vqrdmulhq_s32((a), (b))

#if defined(__AVX2__)
// Per-lane shifts: a left count of 32 or more gives 0; a right shift by k
// rounds exactly as (a >> k) plus bit k-1 of a, and from k = 32 on both
// terms are the sign, whose sum is 0.
static inline int32x4_t zest_x86_vrshlq_s32(int32x4_t a, int32x4_t b) {
  const __m128i x = zest_x86_q32(a);
  const __m128i n = _mm_srai_epi32(_mm_slli_epi32(zest_x86_q32(b), 24), 24);
  const __m128i k = _mm_sub_epi32(_mm_setzero_si128(), n);
  const __m128i left = _mm_sllv_epi32(x, n);
  const __m128i right =
      _mm_add_epi32(_mm_srav_epi32(x, k),
                    _mm_and_si128(_mm_srav_epi32(x, _mm_sub_epi32(k, _mm_set1_epi32(1))), _mm_set1_epi32(1)));
  return zest_x86_s32(_mm_blendv_epi8(left, right, n));
}
#undef vrshlq_s32
#define vrshlq_s32(a, b) zest_x86_vrshlq_s32((a), (b))
#endif

// Two products per pmaddwd: weights of input values 0/1 and 2/3 interleaved
// against the value pairs. Sums wrap modulo 2^32 as the four accumulations do.
#define ZEST_HAVE_X86_MLAL4
static inline int32x4_t zest_vmlal4_lane_s16(int32x4_t acc, int16x4_t w0, int16x4_t w1, int16x4_t w2,
                                             int16x4_t w3, int16x4_t x) {
  const __m128i xv = zest_x86_d(x);
  const __m128i p01 =
      _mm_madd_epi16(_mm_unpacklo_epi16(zest_x86_d(w0), zest_x86_d(w1)), _mm_shuffle_epi32(xv, 0x00));
  const __m128i p23 =
      _mm_madd_epi16(_mm_unpacklo_epi16(zest_x86_d(w2), zest_x86_d(w3)), _mm_shuffle_epi32(xv, 0x55));
  return zest_x86_s32(_mm_add_epi32(zest_x86_q32(acc), _mm_add_epi32(p01, p23)));
}
#endif
#endif

// Four multiply-accumulates by lane with one by-lane intrinsic `op`: weight
// registers w0..w3 times lanes l, l + 1, l + 2, l + 3 of x, in that order.
#define ZEST_MLAL4_BY_LANE(op, acc, w0, w1, w2, w3, x, l) \
  op(op(op(op((acc), (w0), (x), (l)), (w1), (x), (l) + 1), (w2), (x), (l) + 2), (w3), (x), (l) + 3)

// acc + w0 * x[0] + w1 * x[1] + w2 * x[2] + w3 * x[3]: four multiply-
// accumulates by lane, as one call so that a host without them can pair the
// products.
#ifndef ZEST_HAVE_X86_MLAL4
static inline int32x4_t zest_vmlal4_lane_s16(int32x4_t acc, int16x4_t w0, int16x4_t w1, int16x4_t w2,
                                             int16x4_t w3, int16x4_t x) {
  return ZEST_MLAL4_BY_LANE(vmlal_lane_s16, acc, w0, w1, w2, w3, x, 0);
}
#endif

// The same with the high halves of four weight registers (SMLAL2 by lane on
// ARM, where taking the halves apart first would cost an instruction each).
static inline int32x4_t zest_vmlal4_high_lane_s16(int32x4_t acc, int16x8_t w0, int16x8_t w1, int16x8_t w2,
                                                  int16x8_t w3, int16x4_t x) {
#if defined(__aarch64__)
  return ZEST_MLAL4_BY_LANE(vmlal_high_lane_s16, acc, w0, w1, w2, w3, x, 0);
#else
  return zest_vmlal4_lane_s16(acc, vget_high_s16(w0), vget_high_s16(w1), vget_high_s16(w2), vget_high_s16(w3),
                              x);
#endif
}

// The two above with x's lanes 4 to 7 (by lane of a 16-byte register on ARM:
// one load serves eight input values).
static inline int32x4_t zest_vmlal4_laneq_hi_s16(int32x4_t acc, int16x4_t w0, int16x4_t w1, int16x4_t w2,
                                                 int16x4_t w3, int16x8_t x) {
#if defined(__aarch64__)
  return ZEST_MLAL4_BY_LANE(vmlal_laneq_s16, acc, w0, w1, w2, w3, x, 4);
#else
  return zest_vmlal4_lane_s16(acc, w0, w1, w2, w3, vget_high_s16(x));
#endif
}

static inline int32x4_t zest_vmlal4_high_laneq_hi_s16(int32x4_t acc, int16x8_t w0, int16x8_t w1, int16x8_t w2,
                                                      int16x8_t w3, int16x8_t x) {
#if defined(__aarch64__)
  return ZEST_MLAL4_BY_LANE(vmlal_high_laneq_s16, acc, w0, w1, w2, w3, x, 4);
#else
  return zest_vmlal4_high_lane_s16(acc, w0, w1, w2, w3, vget_high_s16(x));
#endif
}
