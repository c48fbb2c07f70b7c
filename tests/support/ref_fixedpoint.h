// The fixed-point requantisation of quantised convolution accumulators, in
// 64-bit arithmetic: a Q31 multiplier q with ties rounded up, then a right
// shift by s rounded half away from zero (or half up), plus the output zero
// point, saturated to a byte. Bit-exact reference for kernels that apply
// gemm_quantize_multiplier_smaller_than_one's pair; requantize() of
// ref_quant.h is the real-valued counterpart.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

enum class shift_rounding { away_from_zero, half_up };

inline uint8_t requantize_q31(int32_t acc, int32_t q, int s, int32_t zero_point,
                              shift_rounding mode = shift_rounding::away_from_zero) {
  const int64_t unit = int64_t{1} << 31;
  const int64_t p = static_cast<int64_t>(acc) * q + (int64_t{1} << 30);
  const int64_t x = p >= 0 ? p / unit : -((-p + unit - 1) / unit);  // floor
  int64_t r = x;
  if (s > 62) {
    r = 0;
  } else if (s > 0) {
    const int64_t half = int64_t{1} << (s - 1);
    const int64_t d = int64_t{1} << s;
    if (mode == shift_rounding::half_up) {
      const int64_t v = x + half;
      r = v >= 0 ? v / d : -((-v + d - 1) / d);
    } else {
      r = x >= 0 ? (x + half) / d : -((-x + half) / d);
    }
  }
  const int64_t o = r + zero_point;
  return static_cast<uint8_t>(o < 0 ? 0 : (o > 255 ? 255 : o));
}

// Exact accumulators (conv_ref) wrapped to int32, as kernels that sum in 32
// bits see them.
inline int32_t wrap_i32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

}  // namespace testsupport
