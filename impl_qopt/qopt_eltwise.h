// Kernels of the element-wise and pooling operators: the sum's integer plan,
// relu and max pooling.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "qrequant.h"
#include "requant_fit.h"

struct _vtensor_;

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

// The backend's one-term requantisation integers: out = clamp((q * mult +
// offset) >> shift, 0, 255) approximating floor((A q + B) / D), from the
// engine's range fit (double precision, shift at most 21).
inline bool qopt_requant_params(double A, double B, double D, requant_params* p) {
  return requant_fit_affine(A, B, D, p);
}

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

// PReLU of one channel: out = clamp((hi * positive + lo * negative + offset)
// >> shift, 0, 255) with hi = max(q, z_in), lo = min(q, z_in).
bool qopt_prelu_fit(float s_in, int32_t z_in, float slope, float s_out, int32_t z_out, int32_t* positive,
                    int32_t* negative, int32_t* offset, int32_t* shift);
struct qopt_prelu_params {
  int channels;
  uint8_t z_in;
  const int32_t* positive;
  const int32_t* negative;
  const int32_t* offset;
  const int32_t* shift;
};
// Pixels [begin, end) of NHWC data.
void qopt_prelu_kernel(const uint8_t* in, uint8_t* out, const qopt_prelu_params& p, int begin, int end);

// Product of two codes, out = floor(S_a (a - z_a) S_b (b - z_b) / S_out +
// z_out + 0.5), as clamp((K0 + (a * M1 - K1) * b - K2 * a) >> shift, 0, 255)
// in wrapping 32-bit arithmetic.
struct qopt_product_plan {
  int32_t M1, K1, K2, K0;
  int32_t shift;
  int32_t halvings;
  int32_t divisor;  // the output scale in the plan's units, at least 1
};
// False when the output scale gives no integer divisor. `unit_divisor_bit`:
// a divisor of 1 takes shift 1 with doubled constants (the broadcasting
// multiply's form), which keeps the rounding half instead of dropping it.
bool qopt_product_make_plan(float s_a, int32_t z_a, float s_b, int32_t z_b, float s_out, int32_t z_out,
                            qopt_product_plan* plan, bool unit_divisor_bit = false);
// The plan of inputs a and b (current quantisations) into the output's
// pending one, and their buffers: a and b read as uint8 in `layout`, the
// output too, relabelled for writing when `keep_output`, else converted. Each
// is false after an ERROR line under `source`.
bool qopt_product_plan_of(const char* source, const char* layer, const _vtensor_* a, const _vtensor_* b,
                          const _vtensor_* out, qopt_product_plan* plan, bool unit_divisor_bit = false);
bool qopt_product_buffers(const char* source, const char* layer, _vtensor_* a, _vtensor_* b, _vtensor_* out,
                          int32_t layout, bool keep_output, const uint8_t** pa, const uint8_t** pb,
                          uint8_t** po);
inline uint8_t qopt_product(uint32_t a, uint32_t b, const qopt_product_plan& p) {
  const uint32_t acc = static_cast<uint32_t>(p.K0) +
                       (a * static_cast<uint32_t>(p.M1) - static_cast<uint32_t>(p.K1)) * b -
                       static_cast<uint32_t>(p.K2) * a;
  return qopt_narrow(acc, p.shift);
}

// Average pooling of one image: padded cells count in the divisor (up to the
// bottom and right pads), only input cells in the sum. The geometry's pads
// are already raised (bottom to at least top, right to at least left) and
// every window starts inside the padded input. With `to` (the requantisation
// of the input's codes into the output's), each average enters it with 8
// fraction bits: rounded to a whole input code first, it could miss by more
// than one output code where the output's scale is the finer.
void qopt_avgpool_image(const uint8_t* in, const pool_geometry& g, const requant_params* to, uint8_t* out);

// out[p * C + c] = clamp((in[p * C + c] * mult_c + offset_c) >> shift_c, 0,
// 255) for pixels [begin, end).
void qopt_channel_affine(const uint8_t* in, uint8_t* out, int C, const requant_params* p, int begin, int end);

// The inner product's gemmlowp output stage for M = s_in * s_w / s_out:
// result = ((acc + offset) * mult) / 2^shift rounded, found by the search of
// the largest shift whose 8 * mult * ((z + 255) * 2^shift / mult) still
// wraps below 0 in 32 bits; the offset, (z * 2^shift) / mult, saturates.
// `fits` is false when a multiplier of the search exceeds int32 (M from
// about 1000 up): the layer has no output stage.
struct qopt_ip_stage {
  int32_t offset, mult, shift;
  bool fits = true;
};
qopt_ip_stage qopt_innerproduct_stage(float M, int32_t z_out);
