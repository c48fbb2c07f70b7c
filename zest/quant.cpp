#include "quant.h"

#include <cmath>
#include <cstring>

#include "zest_log.h"

ZEST_LOG_SOURCE("zest/zest_helpers");

bool gemm_quantize_multiplier_smaller_than_one(float real_multiplier, int32_t* quantized_multiplier,
                                               int* right_shift) {
  // Callers never go on with an unset pair: failures leave (0, 0).
  *quantized_multiplier = 0;
  *right_shift = 0;
  if (std::isnan(real_multiplier)) {
    ZLOG(ZEST_LOG_ERROR, "real_multiplier = %f, is not a number", static_cast<double>(real_multiplier));
    return false;
  }
  if (real_multiplier <= 0.0f) {
    ZLOG(ZEST_LOG_ERROR, "real_multiplier = %f, <= 0", static_cast<double>(real_multiplier));
    return false;
  }
  if (real_multiplier >= 1.0f) {
    ZLOG(ZEST_LOG_ERROR, "real_multiplier = %f, >= 1", static_cast<double>(real_multiplier));
    return false;
  }
  int s = 0;
  float m = real_multiplier;
  while (m < 0.5f) {
    m = m + m;
    ++s;
  }
  // Exact for a float in [0.5, 1): at most 24 significant bits.
  *quantized_multiplier = static_cast<int32_t>(std::llround(static_cast<double>(m) * 2147483648.0));
  *right_shift = s;
  return true;
}

int32_t rounding_divide_by_pot(int32_t x, int exponent) {
  if (exponent <= 0) return x;
  // |x| <= 2^31 < 2^(exponent-1) from 33 on: the quotient rounds to 0.
  if (exponent > 32) return 0;
  const int64_t v = x;
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = v & mask;
  const int64_t threshold = (mask >> 1) + (v < 0 ? 1 : 0);
  return static_cast<int32_t>((v >> exponent) + (remainder > threshold ? 1 : 0));
}

int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t b) {
  if (a == INT32_MIN && b == INT32_MIN) return INT32_MAX;
  const int64_t ab = static_cast<int64_t>(a) * static_cast<int64_t>(b);
  const int64_t nudge = ab >= 0 ? (int64_t{1} << 30) : (1 - (int64_t{1} << 30));
  // Division (not a shift) truncates toward zero, which the nudge expects.
  return static_cast<int32_t>((ab + nudge) / (int64_t{1} << 31));
}

namespace {

inline uint8_t requantize_one(uint8_t q, uint32_t multiplier, uint32_t offset, int shift) {
  // 32-bit wrap-around done in unsigned arithmetic, then read back as signed.
  const int32_t v = static_cast<int32_t>(offset + multiplier * q) >> shift;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint8_t quantize_one(float x, float r, float z) {
  float v = std::fmaf(x, r, z);
  if (!(v > 0.0f)) v = 0.0f;  // also NaN
  if (v > 255.0f) v = 255.0f;
  return static_cast<uint8_t>(static_cast<int32_t>(v + 0.5f));
}

}  // namespace

void requantize_u8(const uint8_t* src, uint8_t* dst, int count, int32_t multiplier, int32_t offset,
                   int shift) {
  if (count <= 0) return;
  // A shift outside 0..31 would be undefined; keep it in range.
  shift = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  const uint32_t m = static_cast<uint32_t>(multiplier);
  const uint32_t o = static_cast<uint32_t>(offset);
  for (int i = 0; i < count; ++i) dst[i] = requantize_one(src[i], m, o, shift);
}

void quantize_f32_to_u8(const float* src, float scale, int32_t zero_point, uint8_t* dst, int count) {
  if (count <= 0) return;
  const float r = 1.0f / scale;
  const float z = static_cast<float>(zero_point);
  // One rounding rule at every position (clamp, +0.5, truncate), so a value
  // gives the same byte wherever it lies in the array.
  for (int i = 0; i < count; ++i) dst[i] = quantize_one(src[i], r, z);
}

void dequantize_u8_to_f32(const uint8_t* src, float scale, int32_t zero_point, float* dst,
                          int count) {
  for (int i = 0; i < count; ++i) {
    const int32_t d = static_cast<int32_t>(src[i]) - zero_point;
    dst[i] = static_cast<float>(d) * scale;
  }
}

namespace {

// im + col - zero_point in 16-bit lanes, saturated back to 0 ... 255.
inline uint8x8_t add_u8_lanes(uint8x8_t im, uint8x8_t col, uint16x8_t zero_point) {
  const int16x8_t sum = vreinterpretq_s16_u16(vsubq_u16(vaddl_u8(im, col), zero_point));
  return vqmovun_s16(sum);
}

}  // namespace

// The de-interleaving loads put the strided targets in lane set 0; the other
// lane sets are stored back as they were read.
void add_u8_strided_s1(uint8_t* im, const uint8_t* col, uint16x8_t zero_point) {
  vst1_u8(im, add_u8_lanes(vld1_u8(im), vld1_u8(col), zero_point));
}
void add_u8_strided_s2(uint8_t* im, const uint8_t* col, uint16x8_t zero_point) {
  uint8x8x2_t v = vld2_u8(im);
  v.val[0] = add_u8_lanes(v.val[0], vld1_u8(col), zero_point);
  vst2_u8(im, v);
}
void add_u8_strided_s3(uint8_t* im, const uint8_t* col, uint16x8_t zero_point) {
  uint8x8x3_t v = vld3_u8(im);
  v.val[0] = add_u8_lanes(v.val[0], vld1_u8(col), zero_point);
  vst3_u8(im, v);
}
void add_u8_strided_s4(uint8_t* im, const uint8_t* col, uint16x8_t zero_point) {
  uint8x8x4_t v = vld4_u8(im);
  v.val[0] = add_u8_lanes(v.val[0], vld1_u8(col), zero_point);
  vst4_u8(im, v);
}

void clamp_u8(uint8_t* data, int count, uint8_t lo, uint8_t hi) {
  for (int i = 0; i < count; ++i) {
    uint8_t v = data[i];
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    data[i] = v;
  }
}
