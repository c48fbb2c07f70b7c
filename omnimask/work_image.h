// The library's own images, the dispatcher that converts, scales or copies
// one image into another through the image library, and the quarter turns.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>

// Formats the dispatcher knows beyond the named ones: 17 is copied like NV21,
// 7 is only scaled to and from BGR888.
constexpr int32_t KVT_FMT_CODE_7 = 7;
constexpr int32_t KVT_FMT_CODE_17 = 17;

constexpr int32_t kResizeModeBilinear = 2;

// An image of the library, or a caller's record wrapped for the dispatcher
// (owns_buffer false: its planes are only ever written into).
struct WorkImage {
  kvtImage image{};
  bool owns_buffer = false;
  int32_t resize_mode = kResizeModeBilinear;
};

// A view of caller- or library-owned planes; never frees anything.
WorkImage wrap_image(const kvtImage& image);
// A view of `bytes` as one unpadded image: RGB888/BGR888 (3 bytes a pixel),
// GRAY8, or NV21 (luma, then ceil(H/2) rows of 2 ceil(W/2) chroma bytes).
WorkImage packed_image(int32_t format, int32_t w, int32_t h, uint8_t* bytes);
// Bytes packed_image needs.
int64_t packed_image_bytes(int32_t format, int32_t w, int32_t h);

// The image library calls the dispatcher makes; tests install a recording
// fake. NULL restores the library. Returns the previous table.
struct image_layer_ops {
  int (*nv21_to_rgb888)(const kvtImage* src, kvtImage* dst);
  int (*nv21_to_bgr888)(const kvtImage* src, kvtImage* dst);
  int (*rgb888_to_nv21)(const kvtImage* src, kvtImage* dst);
  int (*bgr888_to_nv21)(const kvtImage* src, kvtImage* dst);
  int (*resize)(const kvtImage* src, kvtImage* dst, int mode);
};
const image_layer_ops* set_image_layer_ops(const image_layer_ops* ops);

// Fills dst from src by the two formats and whether the sizes are equal:
// scaling within one format, colour conversion between NV21 and RGB888 or
// BGR888, a channel swap between RGB888 and BGR888, and plane copies row by
// row with each side's own stride at equal sizes. Returns dst once it is
// filled; NULL when it is not: the image library refused the records (it
// scales nothing wider or taller than 32,768 pixels), a copy or swap whose
// planes cannot hold the rows, or a pair none of these serves. dst's pixels
// are then not to be used.
WorkImage* convert_image(WorkImage* dst, const WorkImage* src);

// Copies `rows` rows of `row_bytes` bytes, each side with its own stride.
void copy_rows(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int64_t row_bytes,
               int64_t rows);
// Sets `rows` rows of `row_bytes` bytes at `stride` to `value`.
void fill_rows(uint8_t* dst, int64_t stride, int64_t row_bytes, int64_t rows, uint8_t value);

// Turns an n x n image of `bpp` bytes a pixel, both unpadded, (r, c) being
// row r and column c:
//   90:  dst(r, c) = src(n-1-c, r), a quarter turn clockwise
//   270: dst(r, c) = src(c, n-1-r), a quarter turn counter-clockwise
//   180: dst(r, c) = src(n-1-r, c), the rows in reverse order (a vertical
//        flip, columns kept)
//   any other value: a copy.
void turn_square(const uint8_t* src, uint8_t* dst, int32_t n, int32_t bpp, int32_t rotation);
// The rotation that undoes `rotation`'s turn.
int32_t inverse_rotation(int32_t rotation);
