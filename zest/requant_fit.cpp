#include "requant_fit.h"

#include <cmath>

namespace {

// Nearest integer, halves away from zero; false when it does not fit int32
// (NaN included).
template <typename T>
bool round_to_i32(T v, int32_t* out) {
  const T r = std::round(v);
  if (!(r >= T(-2147483648.0) && r < T(2147483648.0))) return false;
  *out = static_cast<int32_t>(r);
  return true;
}

// Nearest integer, halves away from zero, taken modulo 2^32: the evaluation
// wraps, so a constant only has to be right modulo 2^32 as long as the sums
// it takes part in fit (which the bounds guarantee).
template <typename T>
bool round_wrap_i32(T v, int32_t* out) {
  const T r = std::round(v);
  if (!(std::fabs(r) < T(4611686018427387904.0))) return false;  // 2^62, NaN
  *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r))));
  return true;
}

template <typename T>
bool fit(const requant_fit_variant& variant, const double* A, int m, double B_in, double S_in, double R_in,
         double L_in, int32_t* mult, requant_fit_result* result) {
  const T S = static_cast<T>(S_in);
  const T B = static_cast<T>(B_in);
  const T R = static_cast<T>(R_in);
  const T L = static_cast<T>(L_in);

  // fmax takes the other operand when one is NaN.
  T bound = std::fmax(R, variant.bound_abs_divisor ? std::fabs(S) : S);
  if (-L > bound) bound = -L;
  if (std::isinf(bound)) return false;
  int halvings = 0;
  while (bound > T(0.5)) {
    bound = bound * T(0.5);
    ++halvings;
  }
  const int exponent = halvings < variant.base_exponent ? variant.base_exponent - halvings : 0;
  const T P = std::ldexp(T(1), exponent);

  int32_t divisor;
  if (!round_to_i32(P * S, &divisor) || divisor < 1) return false;
  int shift = 0;
  if (divisor > 1) {
    int k = 1;
    while (k < 31 && (int64_t{1} << k) < divisor) ++k;
    shift = k - 1;
    if (variant.shift_cap >= 0 && shift > variant.shift_cap) shift = variant.shift_cap;
  }
  const T ratio = std::ldexp(T(1), shift) / static_cast<T>(divisor);

  // Everything is checked before anything is written.
  int32_t offset;
  if (!round_wrap_i32((P * B) * ratio, &offset)) return false;
  for (int k = 0; k < m; ++k) {
    int32_t v;
    if (!round_wrap_i32((P * static_cast<T>(A[k])) * ratio, &v)) return false;
  }
  for (int k = 0; k < m; ++k) round_wrap_i32((P * static_cast<T>(A[k])) * ratio, &mult[k]);
  result->offset = offset;
  result->shift = shift;
  result->divisor = divisor;
  result->exponent = exponent;
  result->halvings = halvings;
  return true;
}

}  // namespace

bool requant_fit(const requant_fit_variant& variant, const double* A, int m, double B, double S, double R,
                 double L, int32_t* mult, requant_fit_result* result) {
  if (m < 0 || (m > 0 && (!A || !mult)) || !result) return false;
  return variant.double_precision ? fit<double>(variant, A, m, B, S, R, L, mult, result)
                                  : fit<float>(variant, A, m, B, S, R, L, mult, result);
}

bool requant_fit_affine(double A, double B, double S, requant_params* params, int32_t t_min) {
  int32_t mult;
  requant_fit_result r;
  const double low = A * t_min + B;
  const double high = 256.0 * A + B;
  // A negative slope peaks at t_min and bottoms out at 256.
  const double R = A < 0 ? low : high;
  const double L = A < 0 ? high : low;
  if (!requant_fit(REQUANT_FIT_AFFINE, &A, 1, B, S, R, L, &mult, &r)) return false;
  params->mult = mult;
  params->offset = r.offset;
  params->shift = r.shift;
  return true;
}

bool requant_fit_codes(float s_in, int32_t z_in, float s_out, int32_t z_out, requant_params* params,
                       int32_t t_min) {
  if (s_in == s_out && z_in == z_out) {
    *params = requant_params{1, 0, 0};
    return true;
  }
  const float rounding = (static_cast<float>(z_out) + 0.5f) * s_out;
  const float B = rounding - s_in * static_cast<float>(z_in);
  return requant_fit_affine(s_in, B, s_out, params, t_min);
}
