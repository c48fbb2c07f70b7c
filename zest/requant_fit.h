// The range fit shared by every element-wise quantised operator of the
// quantised backends (relu, pooling, concat, data, scale, batchnorm, power,
// prelu, sum, product, resize): real coefficients of
//   out = floor((B + A_1*t_1 + ... + A_m*t_m) / S)
// become int32 multipliers M_k, an offset O and a right shift, so that
//   out = clamp((O + M_1*t_1 + ... + M_m*t_m) >> shift, 0, 255)
// in wrapping 32-bit arithmetic. B carries the output zero point and the
// rounding half ((z_out + 0.5) * s_out for a plain requantisation), S the
// output scale and R the operator's classic bound on the real sum. The
// coefficients are scaled by P = 2^e, the largest power of two (e <= base)
// that keeps max(R, |S|) (or S) within 2^29.
//
// R does not bound every sum: a high input zero point into a fine output
// scale reaches far below zero, and some two-term forms peak above R. The
// caller also gives L and H, the lowest and highest reachable sums; only
// when one of them would leave 32 bits with the classic P do they join the
// bound. Ordinary quantisations so keep the classic integers, and no
// reachable sum wraps.
//
// The operators differ only in the variant: precision, a cap on the shift,
// how the divisor enters the bound, and the base exponent.
#pragma once

#include <cstdint>
#include <limits>

struct requant_fit_variant {
  bool double_precision;   // false: every step in single precision
  int32_t shift_cap;       // largest shift, negative for none
  bool bound_abs_divisor;  // bound = max(R, |S|) rather than max(R, S)
  int32_t base_exponent;   // P = 2^max(base - halvings, 0)
};

// One-term requantisations: relu, resize, max pooling, concat, data, scale,
// power, batch normalisation.
constexpr requant_fit_variant REQUANT_FIT_AFFINE{true, 21, true, 30};
// Element-wise sum and product.
constexpr requant_fit_variant REQUANT_FIT_SUM{false, -1, false, 30};
// Two-sided slopes (prelu, leaky relu).
constexpr requant_fit_variant REQUANT_FIT_SLOPE{false, -1, true, 30};
// Average-pooling divisor integers.
constexpr requant_fit_variant REQUANT_FIT_AVERAGE{true, -1, true, 24};

struct requant_fit_result {
  int32_t offset;    // O
  int32_t shift;     // 0..30
  int32_t divisor;   // D = round(P * S), at least 1
  int32_t exponent;  // e of P = 2^e
  int32_t halvings;  // halvings that brought the bound to 0.5 or below
};

// Fits m multipliers (mult[0..m)) and the offset and shift; H defaults to
// "nothing above R". Each input is
// used in the variant's precision (the single-precision variant rounds it to
// float first, exact for values formed in float). The multipliers and the
// offset are kept modulo 2^32, like the wrapping evaluation: a relu's offset
// may exceed int32 while every sum it reaches (terms from z_in up) fits.
// Returns false, after writing nothing, when the fit has no integer form: the
// divisor rounds below 1 (zero, negative, NaN or vanishing scale) or beyond
// int32, the bound is infinite, or a constant is not finite. Callers log and
// fail their operator. Allocates nothing.
bool requant_fit(const requant_fit_variant& variant, const double* A, int m, double B, double S, double R,
                 double L, int32_t* mult, requant_fit_result* result,
                 double H = std::numeric_limits<double>::lowest());

// A plain one-term requantisation, out = clamp((q * mult + offset) >> shift,
// 0, 255), the form requantize_u8 applies.
struct requant_params {
  int32_t mult;
  int32_t offset;
  int32_t shift;
};

// The fit of REQUANT_FIT_AFFINE for terms t in t_min..256: R = 256 * A + B
// (double), the reach between A * t_min + B and R. A relu passes its input zero point as t_min
// (it feeds max(q, z_in)).
bool requant_fit_affine(double A, double B, double S, requant_params* params, int32_t t_min = 0);

// The plain requantisation of codes read in (s_in, z_in) into (s_out, z_out):
// A = s_in, B = (z_out + 0.5) * s_out - s_in * z_in, formed in single
// precision, then requant_fit_affine. True with the identity (1, 0, 0) when
// the two quantisations are equal.
bool requant_fit_codes(float s_in, int32_t z_in, float s_out, int32_t z_out, requant_params* params,
                       int32_t t_min = 0);
