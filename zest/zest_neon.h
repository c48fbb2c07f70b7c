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

// Two intrinsics whose portable versions differ from the instruction.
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
#endif
