// The element-wise sum's integer plan and kernel, shared by its serial and
// threaded paths.
#pragma once

#include <cstdint>

// out = floor(sum_i (s_i / s_out) * (q_i - z_i) + z_out + 0.5) as
// clamp((K + sum_i M_i * q_i) >> shift, 0, 255), in wrapping 32-bit
// arithmetic.
struct qopt_esum_plan {
  int32_t K;
  int32_t shift;
  int32_t halvings;  // of the bound; above 30 the plan runs at scale 1
};

// Fills M[0..k) and *plan from the inputs' current and the output's pending
// quantisation (single precision throughout). False when the output scale
// gives no integer divisor (zero, negative, NaN or vanishing).
bool qopt_esum_make_plan(const float* scales, const int32_t* zero_points, int k, float out_scale,
                         int32_t out_zero_point, int32_t* M, qopt_esum_plan* plan);

// out[j] for j in [begin, end) from the k input byte arrays.
void qopt_esum_kernel(const uint8_t* const* in, const int32_t* M, int k, const qopt_esum_plan& plan,
                      uint8_t* out, int begin, int end);
