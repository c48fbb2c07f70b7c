#include "lowp_fit.h"

#include <algorithm>

bool lowp_fit_slope(float s_in, int32_t z_in, float s_out, int32_t z_out, float a, lowp_slope_params* p) {
  const float z = static_cast<float>(z_in);
  const float B = (static_cast<float>(z_out) + 0.5f) * s_out - (1.0f + a) * z * s_in;
  const float R = B + 256.0f * s_in + a * s_in * z;
  // A negative slope peaks at x = 0, above R: the highest reachable sum.
  const float H = a < 0.0f ? std::max(R, s_in * z + B) : R;
  // Lowest sum: both terms at z for a negative slope, min(x, z) at 0 otherwise.
  const float L = s_in * z + (a < 0.0f ? a * s_in * z : 0.0f) + B;
  const double A[2] = {s_in, a * s_in};
  int32_t m[2];
  requant_fit_result r;
  if (!requant_fit(REQUANT_FIT_SLOPE, A, 2, B, s_out, R, L, m, &r, H)) return false;
  *p = lowp_slope_params{m[0], m[1], r.offset, r.shift};
  return true;
}

bool lowp_fit_product(float s_a, int32_t z_a, float s_b, int32_t z_b, float s_out, int32_t z_out,
                      lowp_product_params* p) {
  const float s = s_a * s_b;
  const float zz = static_cast<float>(z_a * z_b) * s;
  const float half = (static_cast<float>(z_out) + 0.5f) * s_out;
  const float B = half + zz;
  // (xa - za)(xb - zb) takes its extremes at the corners; with zero points
  // near 0 or 255 the largest exceeds the classic bound.
  float low = 0.0f, high = 0.0f;
  for (int xa : {0, 255}) {
    for (int xb : {0, 255}) {
      const float corner = static_cast<float>((xa - z_a) * (xb - z_b));
      low = std::min(low, corner);
      high = std::max(high, corner);
    }
  }
  const float R = 65536.0f * s + half - zz;
  const double A[3] = {s, -static_cast<float>(z_b) * s, -static_cast<float>(z_a) * s};
  int32_t m[3];
  requant_fit_result r;
  if (!requant_fit(REQUANT_FIT_SUM, A, 3, B, s_out, R, half + s * low, m, &r, half + s * high)) return false;
  // The element form subtracts Ma and Mb: they are the fitted terms negated.
  *p = lowp_product_params{m[0], -m[2], -m[1], r.offset, r.shift};
  return true;
}

bool lowp_fit_sum(const float* scales, const int32_t* zero_points, int k, float s_out, int32_t z_out,
                  int32_t* mult, int32_t* offset, int32_t* shift) {
  const float half = (static_cast<float>(z_out) + 0.5f) * s_out;
  float B = half, R = half;
  for (int i = 0; i < k; ++i) {
    B -= static_cast<float>(zero_points[i]) * scales[i];
    R += static_cast<float>(256 - zero_points[i]) * scales[i];
  }
  double A[8];
  if (k < 0 || k > 8) return false;
  for (int i = 0; i < k; ++i) A[i] = scales[i];
  requant_fit_result r;
  if (!requant_fit(REQUANT_FIT_SUM, A, k, B, s_out, R, B, mult, &r)) return false;
  *offset = r.offset;
  *shift = r.shift;
  return true;
}
