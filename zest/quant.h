// uint8 quantisation arithmetic shared by the tensor accessors and the
// quantised backends: fixed-point rescale pairs, float <-> uint8 and
// requantisation kernels, strided accumulation for col2im.
#pragma once

#include <cstdint>

#include "zest_neon.h"

// Turns a real multiplier M in (0, 1) into a Q31 multiplier m and a right
// shift s with M == m * 2^-31 * 2^-s exactly (2^30 <= m <= 2^31 - 128).
// Anything else (<= 0, >= 1, NaN, inf) logs an ERROR line, writes (0, 0) and
// returns false; callers turn false into a failure of their operator.
// Shifts may exceed 31 for tiny M: apply them with rounding_divide_by_pot.
bool gemm_quantize_multiplier_smaller_than_one(float real_multiplier, int32_t* quantized_multiplier,
                                               int* right_shift);

// x / 2^exponent rounded to nearest, ties away from zero. Defined for every
// exponent >= 0 (large exponents give 0); a negative exponent returns x.
int32_t rounding_divide_by_pot(int32_t x, int exponent);

// (a * b * 2) / 2^32 rounded to nearest; the single overflowing case
// (INT32_MIN * INT32_MIN) saturates to INT32_MAX.
int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t b);

// acc * m * 2^-31 * 2^-shift with the two roundings above: how a rescale pair
// from gemm_quantize_multiplier_smaller_than_one is applied to an accumulator.
inline int32_t multiply_by_quantized_multiplier_smaller_than_one(int32_t acc, int32_t multiplier,
                                                                 int shift) {
  return rounding_divide_by_pot(saturating_rounding_doubling_high_mul(acc, multiplier), shift);
}

// dst[i] = clamp((offset + multiplier * src[i]) >> shift, 0, 255) in 32-bit
// two's-complement arithmetic with an arithmetic shift (shift 0..31). src and
// dst may be the same buffer.
void requantize_u8(const uint8_t* src, uint8_t* dst, int count, int32_t multiplier, int32_t offset,
                   int shift);

// dst[i] = round(clamp(zero_point + src[i] / scale, 0, 255)), the quotient
// taken as one fused multiply-add with the reciprocal of scale; halves round
// up, NaN gives 0.
void quantize_f32_to_u8(const float* src, float scale, int32_t zero_point, uint8_t* dst, int count);

// dst[i] = float(src[i] - zero_point) * scale.
void dequantize_u8_to_f32(const uint8_t* src, float scale, int32_t zero_point, float* dst,
                          int count);

// im[s*i] = clamp(im[s*i] + col[i] - zero_point, 0, 255) for i = 0..7; the
// other bytes of the 8*s span keep their values. zero_point holds the zero
// point in all eight lanes.
typedef void (*add_u8_strided_fn)(uint8_t* im, const uint8_t* col, uint16x8_t zero_point);
void add_u8_strided_s1(uint8_t* im, const uint8_t* col, uint16x8_t zero_point);
void add_u8_strided_s2(uint8_t* im, const uint8_t* col, uint16x8_t zero_point);
void add_u8_strided_s3(uint8_t* im, const uint8_t* col, uint16x8_t zero_point);
void add_u8_strided_s4(uint8_t* im, const uint8_t* col, uint16x8_t zero_point);

// Clamps each byte to lo..hi in place.
void clamp_u8(uint8_t* data, int count, uint8_t lo, uint8_t hi);
