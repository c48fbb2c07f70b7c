// binary32 <-> binary16 conversion (integer bit arithmetic, identical on
// every processor) and the zero-padding copies of float NHWC rows/planes.
#pragma once

#include <cstdint>

// Round to nearest, ties away from zero; magnitudes below 2^-24 become zero;
// every NaN becomes 0x7C01 / 0xFC01.
uint16_t float_to_half_one(float f);
// Exact; every NaN decodes to the positive quiet NaN 0x7FC00000.
float half_to_float_one(uint16_t h);

void float_to_half(uint16_t* dst, const float* src, int count);
void half_to_float(float* dst, const uint16_t* src, int count);

// Row r, column i: dst[r*dst_pitch + i] <- src[r*src_pitch + i], i < cols.
// Elements past cols are neither read nor written.
void float_to_half_2d(uint16_t* dst, const float* src, int rows, int cols, int dst_pitch,
                      int src_pitch);
void half_to_float_2d(float* dst, const uint16_t* src, int rows, int cols, int dst_pitch,
                      int src_pitch);
void copy_half_2d(uint16_t* dst, const uint16_t* src, int rows, int cols, int dst_pitch,
                  int src_pitch);

// One NHWC row with pad_left / pad_right zero pixels around it.
void pad_row_f32(const float* src, float* dst, int width, int channels, int pad_left, int pad_right);
// One NHWC plane with zero pixels on all four sides.
void pad_plane_f32(const float* src, float* dst, int width, int height, int channels, int pad_left,
                   int pad_right, int pad_top, int pad_bottom);
