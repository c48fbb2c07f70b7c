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

// Steps of the fit that follow from the bound: the headroom exponent, the
// integer divisor, the shift and the ratio 2^shift / D.
template <typename T>
struct fit_scaling {
  int halvings;
  int exponent;
  T P;
  int32_t divisor;
  int shift;
  T ratio;
};

template <typename T>
bool scale_for(const requant_fit_variant& variant, T bound, T S, fit_scaling<T>* sc) {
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
  *sc = fit_scaling<T>{halvings, exponent, P,
                       divisor,  shift,    std::ldexp(T(1), shift) / static_cast<T>(divisor)};
  return true;
}

// The integer sum is about P * ratio times the real one; the rounding of the
// constants (half a unit per term, terms up to 2^16) and of the caller's
// reach estimate stay far below this margin.
constexpr double kSumLimit = 2147483648.0 - 4194304.0;

template <typename T>
bool fit(const requant_fit_variant& variant, const double* A, int m, double B_in, double S_in, double R_in,
         double L_in, double H_in, int32_t* mult, requant_fit_result* result) {
  const T S = static_cast<T>(S_in);
  const T B = static_cast<T>(B_in);
  const T L = static_cast<T>(L_in);

  // fmax takes the other operand when one is NaN.
  T bound = std::fmax(static_cast<T>(R_in), variant.bound_abs_divisor ? std::fabs(S) : S);
  fit_scaling<T> sc;
  if (!scale_for(variant, bound, S, &sc)) return false;
  // Widen the bound only where a reachable sum would leave 32 bits with it.
  const double reach = std::fmax(-L_in, H_in);
  if (reach * (static_cast<double>(sc.P) * static_cast<double>(sc.ratio)) > kSumLimit) {
    bound = std::fmax(bound, std::fmax(-L, static_cast<T>(H_in)));
    if (!scale_for(variant, bound, S, &sc)) return false;
  }

  // Everything is checked before anything is written.
  int32_t offset;
  if (!round_wrap_i32((sc.P * B) * sc.ratio, &offset)) return false;
  for (int k = 0; k < m; ++k) {
    int32_t v;
    if (!round_wrap_i32((sc.P * static_cast<T>(A[k])) * sc.ratio, &v)) return false;
  }
  for (int k = 0; k < m; ++k) round_wrap_i32((sc.P * static_cast<T>(A[k])) * sc.ratio, &mult[k]);
  result->offset = offset;
  result->shift = sc.shift;
  result->divisor = sc.divisor;
  result->exponent = sc.exponent;
  result->halvings = sc.halvings;
  return true;
}

}  // namespace

bool requant_fit(const requant_fit_variant& variant, const double* A, int m, double B, double S, double R,
                 double L, int32_t* mult, requant_fit_result* result, double H) {
  if (m < 0 || (m > 0 && (!A || !mult)) || !result) return false;
  return variant.double_precision ? fit<double>(variant, A, m, B, S, R, L, H, mult, result)
                                  : fit<float>(variant, A, m, B, S, R, L, H, mult, result);
}

bool requant_fit_affine(double A, double B, double S, requant_params* params, int32_t t_min) {
  int32_t mult;
  requant_fit_result r;
  const double first = A * t_min + B;
  const double last = 256.0 * A + B;
  // A negative slope peaks at t_min and bottoms out at 256.
  if (!requant_fit(REQUANT_FIT_AFFINE, &A, 1, B, S, last, std::fmin(first, last), &mult, &r,
                   std::fmax(first, last)))
    return false;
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
