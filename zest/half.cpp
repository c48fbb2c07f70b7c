/*
 * Converts between binary32 and binary16 with integer bit arithmetic on memcpy-reinterpreted
 * values, one element at a time, over a count, or over pitched 2-D blocks, and builds zero-padded
 * copies of float NHWC rows and planes. The 2-D helpers run the 1-D loops once per row with 64-bit
 * row offsets, so large pitches do not overflow int. pad_plane_f32 writes a top zero band, then
 * one pad_row_f32 call per input row, then a bottom zero band. Negative widths and pads count as
 * zero in the padding helpers.
 */
#include "half.h"

#include <cstring>

namespace {

inline uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float float_of(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

uint16_t float_to_half_one(float f) {
  const uint32_t x = bits_of(f);
  // Moves the sign from bit 31 to bit 15.
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t e = (x >> 23) & 0xFFu;
  const uint32_t m = x & 0x7FFFFFu;
  // Exponent 102 or less means a magnitude below 2^-24, under half of which nothing survives, so
  // only the signed zero remains.
  if (e <= 102) return static_cast<uint16_t>(sign);
  // Infinity keeps a zero fraction; a NaN gets fraction 1 so it cannot turn into infinity.
  if (e == 255) return static_cast<uint16_t>(sign | 0x7C00u | (m != 0 ? 1u : 0u));
  // From exponent 143, 2^16 and above, the value exceeds the largest half, 65504.
  if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e >= 113) {
    // Rebiases 127 to 15 and keeps the top 10 mantissa bits; 1.0f (e 127, m 0) becomes 15 << 10 =
    // 0x3C00.
    uint32_t h = sign | ((e - 112) << 10) | (m >> 13);
    h += (m >> 12) & 1u;  // may carry into the exponent, up to infinity
    return static_cast<uint16_t>(h);
  }
  const uint32_t t = 0x800u | (m >> 12);
  // Subnormal result: t restores the implicit bit; for e 112 (2^-15) and m 0, 0x800 >> 2 = 0x200,
  // which is 512 * 2^-24. The second term adds the first dropped bit, rounding up in magnitude.
  return static_cast<uint16_t>(sign | ((t >> (114 - e)) + ((t >> (113 - e)) & 1u)));
}

float half_to_float_one(uint16_t h) {
  const uint32_t s = h >> 15;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t f = h & 0x3FFu;
  // Any nonzero fraction collapses to one NaN, dropping sign and payload.
  if (e == 31) {
    if (f != 0) return float_of(0x7FC00000u);
    return float_of((s << 31) | 0x7F800000u);
  }
  uint32_t bits;
  if (e == 0) {
    if (f == 0) {
      bits = 0;
    } else {
      // Normalise the subnormal: f * 2^-24 with f < 1024.
      int shift = 0;
      uint32_t mant = f;
      // Example: f = 1 takes 10 shifts, so the exponent field is 127-15-10+1 = 103, which is
      // 2^-24.
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        ++shift;
      }
      bits = ((127u - 15u - static_cast<uint32_t>(shift) + 1u) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else {
    // 112 is the bias difference 127 - 15.
    bits = ((e + 112u) << 23) | (f << 13);
  }
  return float_of((s << 31) | bits);
}

void float_to_half(uint16_t* dst, const float* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = float_to_half_one(src[i]);
}

void half_to_float(float* dst, const uint16_t* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] = half_to_float_one(src[i]);
}

void float_to_half_2d(uint16_t* dst, const float* src, int rows, int cols, int dst_pitch,
                      int src_pitch) {
  if (rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r)
    float_to_half(dst + static_cast<int64_t>(r) * dst_pitch, src + static_cast<int64_t>(r) * src_pitch,
                  cols);
}

void half_to_float_2d(float* dst, const uint16_t* src, int rows, int cols, int dst_pitch,
                      int src_pitch) {
  if (rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r)
    half_to_float(dst + static_cast<int64_t>(r) * dst_pitch, src + static_cast<int64_t>(r) * src_pitch,
                  cols);
}

void copy_half_2d(uint16_t* dst, const uint16_t* src, int rows, int cols, int dst_pitch,
                  int src_pitch) {
  if (rows <= 0 || cols <= 0) return;
  for (int r = 0; r < rows; ++r)
    std::memmove(dst + static_cast<int64_t>(r) * dst_pitch, src + static_cast<int64_t>(r) * src_pitch,
                 static_cast<size_t>(cols) * sizeof(uint16_t));
}

namespace {

inline void zero_floats(float* dst, int64_t n) {
  if (n > 0) std::memset(dst, 0, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace

void pad_row_f32(const float* src, float* dst, int width, int channels, int pad_left, int pad_right) {
  if (channels <= 0) return;
  const int64_t left = static_cast<int64_t>(pad_left > 0 ? pad_left : 0) * channels;
  const int64_t body = static_cast<int64_t>(width > 0 ? width : 0) * channels;
  const int64_t right = static_cast<int64_t>(pad_right > 0 ? pad_right : 0) * channels;
  // dst receives left zeros, the copied body and right zeros, so it must hold (pad_left + width +
  // pad_right) * channels floats.
  zero_floats(dst, left);
  if (body > 0) std::memcpy(dst + left, src, static_cast<size_t>(body) * sizeof(float));
  zero_floats(dst + left + body, right);
}

void pad_plane_f32(const float* src, float* dst, int width, int height, int channels, int pad_left,
                   int pad_right, int pad_top, int pad_bottom) {
  if (channels <= 0) return;
  const int64_t wp = static_cast<int64_t>(pad_left > 0 ? pad_left : 0) + (width > 0 ? width : 0) +
                     (pad_right > 0 ? pad_right : 0);
  const int64_t row = wp * channels;
  const int64_t src_row = static_cast<int64_t>(width > 0 ? width : 0) * channels;
  // Top band of pad_top whole padded rows; dst then steps past it to the first image row.
  zero_floats(dst, row * (pad_top > 0 ? pad_top : 0));
  dst += row * (pad_top > 0 ? pad_top : 0);
  for (int y = 0; y < height; ++y) {
    pad_row_f32(src, dst, width, channels, pad_left, pad_right);
    src += src_row;
    dst += row;
  }
  // dst already points just past the last image row, where the bottom band starts.
  zero_floats(dst, row * (pad_bottom > 0 ? pad_bottom : 0));
}
