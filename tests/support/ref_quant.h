// Real values of uint8 codes and back, in double precision: what the
// quantised references below build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// scale * (q - zero_point) for each of the n values (any integer or float type).
template <typename T>
std::vector<double> dequantize(const T* q, size_t n, double scale = 1.0, int32_t zero_point = 0) {
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = scale * (double(q[i]) - zero_point);
  return out;
}
template <typename T>
std::vector<double> dequantize(const std::vector<T>& q, double scale = 1.0, int32_t zero_point = 0) {
  return dequantize(q.data(), q.size(), scale, zero_point);
}

// round(v / scale) + zero_point, halves away from zero, clamped to [lo, hi];
// NaN gives lo. A fused ReLU is lo = zero_point.
uint8_t quantize_one(double v, double scale, int32_t zero_point, int lo = 0, int hi = 255);
std::vector<uint8_t> quantize(const std::vector<double>& v, double scale, int32_t zero_point, int lo = 0,
                              int hi = 255);

// Integer accumulators to uint8 by a real multiplier: round(acc * multiplier)
// (halves away from zero, as the fixed-point rounding shift does) plus
// zero_point, clamped to [lo, hi].
std::vector<uint8_t> requantize(const std::vector<int64_t>& acc, double multiplier, int32_t zero_point,
                                int lo = 0, int hi = 255);

}  // namespace testsupport
