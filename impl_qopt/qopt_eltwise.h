// Kernels of the element-wise and pooling operators: the sum's integer plan,
// relu and max pooling.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "requant_fit.h"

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

// out[i] = max(in[i], z_in) for i in [begin, end), requantised by p
// (clamp((q * mult + offset) >> shift, 0, 255)) unless p is NULL. in and out
// may be one buffer.
void qopt_relu_kernel(const uint8_t* in, uint8_t* out, int begin, int end, uint8_t z_in,
                      const requant_params* p);

// Max pooling of one image (NHWC) over output rows [row_begin, row_end):
// windows are cut off at the input's edges (the bottom and right pads are not
// read) and an empty window gives 0. With `index` (one float per output
// element), each entry receives the position (y * in_w + x) * C + c of the
// first maximum in row-major window order; an empty window names the cell
// nearest its corner.
void qopt_maxpool_rows(const uint8_t* in, const pool_geometry& g, uint8_t* out, float* index, int row_begin,
                       int row_end);
