// 4-lane helpers of the float kernels.
#pragma once

#include <cmath>

#include "copt_launch.h"
#include "zest_neon.h"

inline float32x4_t copt_vclamp(float32x4_t v, const copt_clamp& c) {
  return c.on ? vminq_f32(vmaxq_f32(v, vdupq_n_f32(0.0f)), vdupq_n_f32(c.hi)) : v;
}

// Sum of a vector's lanes as (0 + 1) + (2 + 3).
inline float copt_lane_sum(float32x4_t v) {
  return (vgetq_lane_f32(v, 0) + vgetq_lane_f32(v, 1)) + (vgetq_lane_f32(v, 2) + vgetq_lane_f32(v, 3));
}
// Lane j of the result is copt_lane_sum(aj).
inline float32x4_t copt_lane_sums(float32x4_t a0, float32x4_t a1, float32x4_t a2, float32x4_t a3) {
  return vpaddq_f32(vpaddq_f32(a0, a1), vpaddq_f32(a2, a3));
}

// a + b * c rounded once, lane by lane, where an operator's result is
// specified that way: the fused instruction when the build has one (the
// stand-in's vfmaq_f32 rounds twice without it), else fmaf per lane.
inline float32x4_t copt_vfma_once(float32x4_t a, float32x4_t b, float32x4_t c) {
#if defined(__ARM_FEATURE_FMA) || defined(__FMA__)
  return vfmaq_f32(a, b, c);
#else
  float x[4], y[4], z[4];
  vst1q_f32(x, a);
  vst1q_f32(y, b);
  vst1q_f32(z, c);
  for (int i = 0; i < 4; ++i) x[i] = std::fmaf(y[i], z[i], x[i]);
  return vld1q_f32(x);
#endif
}
