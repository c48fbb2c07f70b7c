/*
 * Builds and fills the library's work images. It makes views over packed byte blocks and works out
 * their sizes, and its dispatcher picks a row copy, a channel swap or an image-library call by the
 * two formats. It also provides row copies, fills and quarter turns of square images.
 * Image-library calls go through one replaceable table, so a test can install a fake with
 * set_image_layer_ops and later restore the table that call returns. Copies and swaps check the
 * strides of the planes they write before writing anything, so a failure leaves the destination
 * untouched.
 */
#include "work_image.h"

#include <cstring>

namespace {

const image_layer_ops kImageLibrary = {kvtColorNV21toRGB888u8, kvtColorNV21toBGR888u8, kvtColorRGB888toNV21u8,
                                       kvtColorBGR888toNV21u8, kvtResize};
// Each convert_image call reads this afresh, so a swapped table takes effect on the next
// conversion.
const image_layer_ops* g_image_layer = &kImageLibrary;

bool is_packed_rgb(int32_t format) { return format == KVT_FMT_BGR888 || format == KVT_FMT_RGB888; }
bool is_two_plane(int32_t format) { return format == KVT_FMT_NV21 || format == KVT_FMT_CODE_17; }

// Interleaved VU pairs round odd sizes up: w = 5 gives 2 * 3 = 6 bytes a row, and h = 5 gives 3
// rows.
int64_t chroma_row_bytes(int32_t w) { return 2 * ((int64_t{w} + 1) / 2); }
int64_t chroma_rows(int32_t h) { return (int64_t{h} + 1) / 2; }

bool plane_holds(const kvtImage& im, int p, int64_t row_bytes) {
  // A null plane or a stride shorter than one row fails; a longer stride (padding) passes.
  return im.plane[p] != nullptr && im.stride[p] >= row_bytes;
}

// Same format and size: each plane row by row. False, with nothing written,
// for a format without a copy or records whose planes cannot hold the rows.
bool copy_same_size(kvtImage* dst, const kvtImage& src) {
  const int32_t w = src.width, h = src.height;
  if (w < 1 || h < 1) return false;
  int64_t row_bytes = 0;
  if (is_packed_rgb(src.format)) {
    row_bytes = 3 * int64_t{w};
  } else if (src.format == KVT_FMT_GRAY8 || is_two_plane(src.format)) {
    row_bytes = w;
  } else {
    return false;
  }
  if (!plane_holds(src, 0, row_bytes) || !plane_holds(*dst, 0, row_bytes)) return false;
  // Both chroma checks come before either copy, so a failing chroma plane also leaves the luma
  // plane unwritten.
  if (is_two_plane(src.format)) {
    const int64_t chroma = chroma_row_bytes(w);
    if (!plane_holds(src, 1, chroma) || !plane_holds(*dst, 1, chroma)) return false;
    copy_rows(dst->plane[1], dst->stride[1], src.plane[1], src.stride[1], chroma, chroma_rows(h));
  }
  copy_rows(dst->plane[0], dst->stride[0], src.plane[0], src.stride[0], row_bytes, h);
  return true;
}

// RGB888 <-> BGR888: bytes 0, 1, 2 of a pixel from source bytes 2, 1, 0.
// False, with nothing written, when the sizes differ or a plane cannot hold
// the rows.
bool swap_channels(kvtImage* dst, const kvtImage& src) {
  const int32_t w = dst->width, h = dst->height;
  if (w < 1 || h < 1 || src.width != w || src.height != h) return false;
  if (!plane_holds(src, 0, 3 * int64_t{w}) || !plane_holds(*dst, 0, 3 * int64_t{w})) return false;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* s = src.plane[0] + int64_t{src.stride[0]} * r;
    uint8_t* d = dst->plane[0] + int64_t{dst->stride[0]} * r;
    for (int32_t c = 0; c < w; ++c, s += 3, d += 3) {
      // All three bytes are read before any is written, which keeps the swap correct when src and
      // dst share one buffer.
      const uint8_t b0 = s[0], b1 = s[1], b2 = s[2];
      d[0] = b2;
      d[1] = b1;
      d[2] = b0;
    }
  }
  return true;
}

}  // namespace

WorkImage wrap_image(const kvtImage& image) {
  WorkImage wi;
  wi.image = image;
  return wi;
}

// Zero stands for an empty size or a format without a packed layout. For NV21 at 5 x 5 the result
// is 25 + 6 * 3 = 43 bytes.
int64_t packed_image_bytes(int32_t format, int32_t w, int32_t h) {
  if (w < 1 || h < 1) return 0;
  if (is_packed_rgb(format)) return 3 * int64_t{w} * h;
  if (format == KVT_FMT_GRAY8) return int64_t{w} * h;
  if (format == KVT_FMT_NV21) return int64_t{w} * h + chroma_row_bytes(w) * chroma_rows(h);
  return 0;
}

// Sets only format, size, planes and strides, and checks nothing. The caller must supply
// packed_image_bytes bytes. The other WorkImage fields keep their defaults: not owning, bilinear.
WorkImage packed_image(int32_t format, int32_t w, int32_t h, uint8_t* bytes) {
  WorkImage wi;
  wi.image.format = format;
  wi.image.width = w;
  wi.image.height = h;
  wi.image.plane[0] = bytes;
  if (is_packed_rgb(format)) {
    wi.image.stride[0] = 3 * w;
  } else {
    wi.image.stride[0] = w;
  }
  if (format == KVT_FMT_NV21) {
    wi.image.plane[1] = bytes + int64_t{w} * h;
    wi.image.stride[1] = static_cast<int32_t>(chroma_row_bytes(w));
  }
  return wi;
}

const image_layer_ops* set_image_layer_ops(const image_layer_ops* ops) {
  const image_layer_ops* previous = g_image_layer;
  // NULL restores the built-in table. The previous table is returned so a test can put it back.
  g_image_layer = ops ? ops : &kImageLibrary;
  return previous;
}

WorkImage* convert_image(WorkImage* dst, const WorkImage* src) {
  const kvtImage& s = src->image;
  kvtImage* d = &dst->image;
  const bool same_size = s.width == d->width && s.height == d->height;
  const image_layer_ops& lib = *g_image_layer;
  bool filled = false;
  if (s.format == d->format) {
    // Same format: a row copy at equal sizes, otherwise a scale with dst's resize mode.
    filled = same_size ? copy_same_size(d, s) : lib.resize(&s, d, dst->resize_mode) == 0;
    return filled ? dst : nullptr;
  }
  // Each ordered pair gets one key, distinct for destination codes 0 to 99: source s to
  // destination d is s * 100 + d.
  switch (s.format * 100 + d->format) {
    case KVT_FMT_NV21 * 100 + KVT_FMT_RGB888:
      filled = lib.nv21_to_rgb888(&s, d) == 0;
      break;
    case KVT_FMT_NV21 * 100 + KVT_FMT_BGR888:
      filled = lib.nv21_to_bgr888(&s, d) == 0;
      break;
    case KVT_FMT_RGB888 * 100 + KVT_FMT_NV21:
      filled = lib.rgb888_to_nv21(&s, d) == 0;
      break;
    case KVT_FMT_BGR888 * 100 + KVT_FMT_NV21:
      filled = lib.bgr888_to_nv21(&s, d) == 0;
      break;
    case KVT_FMT_RGB888 * 100 + KVT_FMT_BGR888:
    case KVT_FMT_BGR888 * 100 + KVT_FMT_RGB888:
      filled = swap_channels(d, s);
      break;
    // Format 7 has no converter here; scaling to or from BGR888 is all the image library is asked
    // for.
    case KVT_FMT_CODE_7 * 100 + KVT_FMT_BGR888:
    case KVT_FMT_BGR888 * 100 + KVT_FMT_CODE_7:
      filled = lib.resize(&s, d, dst->resize_mode) == 0;
      break;
    default:
      break;
  }
  return filled ? dst : nullptr;
}

void copy_rows(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int64_t row_bytes,
               int64_t rows) {
  // When both sides are unpadded the rows are contiguous, so one memcpy covers them all.
  if (dst_stride == row_bytes && src_stride == row_bytes) {
    std::memcpy(dst, src, static_cast<size_t>(row_bytes * rows));
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    std::memcpy(dst + dst_stride * r, src + src_stride * r, static_cast<size_t>(row_bytes));
  }
}

void fill_rows(uint8_t* dst, int64_t stride, int64_t row_bytes, int64_t rows, uint8_t value) {
  for (int64_t r = 0; r < rows; ++r) std::memset(dst + stride * r, value, static_cast<size_t>(row_bytes));
}

int32_t inverse_rotation(int32_t rotation) {
  // 90 and 270 undo each other. 0, 180 and any other value come back unchanged, 180 being its own
  // inverse as a row reversal.
  if (rotation == 90) return 270;
  if (rotation == 270) return 90;
  return rotation;
}

namespace {

inline void copy_pixel(uint8_t* d, const uint8_t* s, int32_t bpp) {
  for (int32_t k = 0; k < bpp; ++k) d[k] = s[k];
}

}  // namespace

void turn_square(const uint8_t* src, uint8_t* dst, int32_t n, int32_t bpp, int32_t rotation) {
  // src and dst must be separate buffers, because an in-place turn would overwrite source pixels
  // that later output pixels still read.
  const int64_t row = int64_t{n} * bpp;
  switch (rotation) {
    case 90:
      // For n = 2, dst(0, 0) takes src(1, 0) and dst(0, 1) takes src(0, 0): the left column, read
      // bottom to top, becomes the top row.
      for (int32_t r = 0; r < n; ++r) {
        uint8_t* d = dst + row * r;
        for (int32_t c = 0; c < n; ++c, d += bpp)
          copy_pixel(d, src + row * (n - 1 - c) + int64_t{r} * bpp, bpp);
      }
      break;
    case 270:
      // For n = 2, dst(0, 0) takes src(0, 1) and dst(0, 1) takes src(1, 1): the right column, read
      // top to bottom, becomes the top row.
      for (int32_t r = 0; r < n; ++r) {
        uint8_t* d = dst + row * r;
        for (int32_t c = 0; c < n; ++c, d += bpp)
          copy_pixel(d, src + row * c + int64_t{n - 1 - r} * bpp, bpp);
      }
      break;
    case 180:
      // Whole rows move unchanged, so each row is one memcpy.
      for (int32_t r = 0; r < n; ++r)
        std::memcpy(dst + row * r, src + row * (n - 1 - r), static_cast<size_t>(row));
      break;
    default:
      std::memcpy(dst, src, static_cast<size_t>(row * n));
      break;
  }
}
