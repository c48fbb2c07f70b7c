// The range-fit rows of the gemmlowp backend's element-wise operators: how
// each operator forms the real coefficients of its integer terms, the
// constant, the bound and the divisor for the shared fit (requant_fit.h), and
// the integer evaluation every element path follows:
//   out = clamp((O + M_1*t_1 + ... + M_m*t_m) >> shift, 0, 255)
// with the sum wrapping in 32 bits and an arithmetic shift.
//
// Every fit returns false when the quantisation has no integer form (zero,
// negative or non-finite scales); the operator then logs and fails.
#pragma once

#include <cstdint>

#include "requant_fit.h"

// One term, x itself (relu, resize, max pooling, concat, data, scale, power,
// batch normalisation) is the engine's requant_fit_affine; x in (s_in, z_in)
// to (s_out, z_out) its requant_fit_codes.

// Two-sided slope (leaky relu, prelu): v for v >= 0, a * v below; terms
// max(x, z_in) and min(x, z_in). Single precision, no shift cap.
struct lowp_slope_params {
  int32_t m_pos;  // of max(x, z_in)
  int32_t m_neg;  // of min(x, z_in)
  int32_t offset;
  int32_t shift;
};
bool lowp_fit_slope(float s_in, int32_t z_in, float s_out, int32_t z_out, float a, lowp_slope_params* p);

// Product of two inputs (emul, mul): out = ((xa * m - ma) * xb - mb * xa + O)
// >> shift. Single precision, no shift cap, bound against S itself.
struct lowp_product_params {
  int32_t m;
  int32_t ma;  // z_a's term, multiplies xb
  int32_t mb;  // z_b's term, multiplies xa
  int32_t offset;
  int32_t shift;
};
bool lowp_fit_product(float s_a, int32_t z_a, float s_b, int32_t z_b, float s_out, int32_t z_out,
                      lowp_product_params* p);

// Sum of k inputs (esum): one multiplier per input into mult[0..k), one
// offset and shift. Single precision, no shift cap, bound against S itself.
bool lowp_fit_sum(const float* scales, const int32_t* zero_points, int k, float s_out, int32_t z_out,
                  int32_t* mult, int32_t* offset, int32_t* shift);

// The clamp of a wrapped 32-bit sum after the arithmetic shift.
inline uint8_t lowp_narrow(uint32_t sum, int32_t shift) {
  const int32_t v = static_cast<int32_t>(sum) >> shift;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint8_t lowp_eval_slope(const lowp_slope_params& p, int32_t z_in, uint8_t x) {
  const uint32_t hi = x > z_in ? x : static_cast<uint32_t>(z_in);
  const uint32_t lo = x < z_in ? x : static_cast<uint32_t>(z_in);
  return lowp_narrow(static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(p.m_pos) * hi +
                         static_cast<uint32_t>(p.m_neg) * lo,
                     p.shift);
}

inline uint8_t lowp_eval_product(const lowp_product_params& p, uint8_t xa, uint8_t xb) {
  const uint32_t a = xa, b = xb;
  const uint32_t v = (a * static_cast<uint32_t>(p.m) - static_cast<uint32_t>(p.ma)) * b -
                     static_cast<uint32_t>(p.mb) * a + static_cast<uint32_t>(p.offset);
  return lowp_narrow(v, p.shift);
}
