// Stand-in for the companion image library: the kvtImage record and the
// colour conversions and scalings the segmentation library and its callers
// use. Built over libyuv, whose SIMD row functions do the pixel work.
//
// Colour matrix, both directions: full-range BT.601 (the usual camera NV21,
// Y and chroma over 0..255 as in JPEG):
//   R = Y + 1.402 (V - 128)
//   G = Y - 0.344 (U - 128) - 0.714 (V - 128)
//   B = Y + 1.772 (U - 128)
//   Y = 0.299 R + 0.587 G + 0.114 B
//   U = 128 - 0.169 R - 0.331 G + 0.500 B
//   V = 128 + 0.500 R - 0.419 G - 0.081 B
// in libyuv's fixed point (results within 2 of the formulas). NV21 carries one
// V,U pair per 2x2 block; RGB to NV21 averages the block.
//
// kvtResize mode 2 is bilinear scaling within one format (NV21: luma and the
// V,U plane each scaled, a pair kept together). Scaling a two-valued mask
// therefore gives intermediate values along its edges. libyuv's fixed-point
// filters truncate, so a large reduction may come out up to 2 levels low.
//
// Every function returns 0, or -1 without writing anything when an argument
// does not fit: a NULL record or plane, an unexpected format, a width or
// height below 1, a stride shorter than a row, sizes that differ where they
// must not.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kvtImageFormat {
  KVT_FMT_BGR888 = 1,  // one plane, B, G, R per pixel
  KVT_FMT_RGB888 = 2,  // one plane, R, G, B per pixel
  KVT_FMT_GRAY8 = 9,   // one plane, one byte per pixel
  KVT_FMT_NV21 = 18,   // plane 0 luma, plane 1 V, U pairs of 2x2 blocks
};

typedef struct kvtImage {
  int32_t format;
  int32_t width;
  int32_t height;
  int32_t reserved;
  uint8_t* plane[4];  // planes the format does not use are NULL
  int32_t stride[4];  // bytes per row of each plane
} kvtImage;

// Same size; the destination's planes are allocated by the caller.
int kvtColorNV21toRGB888u8(const kvtImage* src, kvtImage* dst);
int kvtColorNV21toBGR888u8(const kvtImage* src, kvtImage* dst);
int kvtColorRGB888toNV21u8(const kvtImage* src, kvtImage* dst);
int kvtColorBGR888toNV21u8(const kvtImage* src, kvtImage* dst);

// Scales src into dst's width and height; both of one format (NV21, BGR888,
// RGB888 or GRAY8). Only mode 2 (bilinear) exists.
int kvtResize(const kvtImage* src, kvtImage* dst, int mode);

#ifdef __cplusplus
}
#endif
