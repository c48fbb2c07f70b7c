// The image library's conversions and scalings over libyuv. libyuv's "RAW"
// is R, G, B in memory (our RGB888) and its "RGB24" is B, G, R (our BGR888);
// its "J" conversions and JPEG constants are full-range BT.601.
#include "kvt_cv/kvt_cv.h"

#include <libyuv.h>
#include <libyuv/scale_rgb.h>

#include <cstddef>
#include <memory>
#include <new>

#define KVT_CV_EXPORT __attribute__((visibility("default")))

static_assert(sizeof(void*) != 8 || sizeof(kvtImage) == 64, "kvtImage is a 64-byte record");

namespace {

constexpr int kResizeBilinear = 2;

int chroma_w(int w) { return (w + 1) / 2; }
int chroma_h(int h) { return (h + 1) / 2; }

bool is_packed_rgb(int format) { return format == KVT_FMT_BGR888 || format == KVT_FMT_RGB888; }

// Bytes of one row of a plane, 0 for a plane the format does not use.
int64_t row_bytes(int format, int plane, int width) {
  switch (format) {
    case KVT_FMT_BGR888:
    case KVT_FMT_RGB888:
      return plane == 0 ? 3 * int64_t{width} : 0;
    case KVT_FMT_GRAY8:
      return plane == 0 ? width : 0;
    case KVT_FMT_NV21:
      if (plane == 0) return width;
      return plane == 1 ? 2 * int64_t{chroma_w(width)} : 0;
    default:
      return 0;
  }
}

int plane_count(int format) { return format == KVT_FMT_NV21 ? 2 : 1; }

// Every plane present with a stride that holds a row; libyuv takes int
// strides and sizes, so a plane's extent must fit an int as well.
bool image_ok(const kvtImage* img, int format) {
  if (!img || img->format != format || img->width < 1 || img->height < 1) return false;
  if (row_bytes(format, 0, 1) == 0) return false;
  for (int p = 0; p < plane_count(format); ++p) {
    const int64_t rows = p == 0 ? img->height : chroma_h(img->height);
    if (!img->plane[p] || img->stride[p] < row_bytes(format, p, img->width)) return false;
    if (int64_t{img->stride[p]} * rows > INT32_MAX) return false;
  }
  return true;
}

bool same_size(const kvtImage* a, const kvtImage* b) {
  return a->width == b->width && a->height == b->height;
}

int nv21_to_rgb(const kvtImage* src, kvtImage* dst, int dst_format) {
  if (!image_ok(src, KVT_FMT_NV21) || !image_ok(dst, dst_format) || !same_size(src, dst)) return -1;
  // NV21ToRAWMatrix is NV12ToRGB24Matrix with the mirrored (VU) constants.
  const int r = dst_format == KVT_FMT_BGR888
                    ? libyuv::NV21ToRGB24Matrix(src->plane[0], src->stride[0], src->plane[1], src->stride[1],
                                                dst->plane[0], dst->stride[0], &libyuv::kYuvJPEGConstants,
                                                src->width, src->height)
                    : libyuv::NV12ToRGB24Matrix(src->plane[0], src->stride[0], src->plane[1], src->stride[1],
                                                dst->plane[0], dst->stride[0], &libyuv::kYvuJPEGConstants,
                                                src->width, src->height);
  return r == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

KVT_CV_EXPORT int kvtColorNV21toRGB888u8(const kvtImage* src, kvtImage* dst) {
  return nv21_to_rgb(src, dst, KVT_FMT_RGB888);
}

KVT_CV_EXPORT int kvtColorNV21toBGR888u8(const kvtImage* src, kvtImage* dst) {
  return nv21_to_rgb(src, dst, KVT_FMT_BGR888);
}

KVT_CV_EXPORT int kvtColorRGB888toNV21u8(const kvtImage* src, kvtImage* dst) {
  if (!image_ok(src, KVT_FMT_RGB888) || !image_ok(dst, KVT_FMT_NV21) || !same_size(src, dst)) return -1;
  const int r = libyuv::RAWToJNV21(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0],
                                   dst->plane[1], dst->stride[1], src->width, src->height);
  return r == 0 ? 0 : -1;
}

KVT_CV_EXPORT int kvtColorBGR888toNV21u8(const kvtImage* src, kvtImage* dst) {
  if (!image_ok(src, KVT_FMT_BGR888) || !image_ok(dst, KVT_FMT_NV21) || !same_size(src, dst)) return -1;
  // libyuv has no full-range RGB24-to-NV21 in one step: separate chroma
  // planes first, then interleaved V before U.
  const int cw = chroma_w(src->width);
  const int ch = chroma_h(src->height);
  const size_t chroma = static_cast<size_t>(cw) * static_cast<size_t>(ch);
  std::unique_ptr<uint8_t[]> uv(new (std::nothrow) uint8_t[2 * chroma]);
  if (!uv) return -1;
  uint8_t* u = uv.get();
  uint8_t* v = u + chroma;
  if (libyuv::RGB24ToJ420(src->plane[0], src->stride[0], dst->plane[0], dst->stride[0], u, cw, v, cw,
                          src->width, src->height) != 0) {
    return -1;
  }
  libyuv::MergeUVPlane(v, cw, u, cw, dst->plane[1], dst->stride[1], cw, ch);
  return 0;
}

KVT_CV_EXPORT int kvtResize(const kvtImage* src, kvtImage* dst, int mode) {
  if (!src || !dst || mode != kResizeBilinear || src->format != dst->format) return -1;
  const int format = src->format;
  if (!image_ok(src, format) || !image_ok(dst, format)) return -1;
  const auto filter = libyuv::kFilterBilinear;
  if (format == KVT_FMT_NV21) {
    // The scaler treats the interleaved chroma as pairs, whichever comes first.
    return libyuv::NV12Scale(src->plane[0], src->stride[0], src->plane[1], src->stride[1], src->width,
                             src->height, dst->plane[0], dst->stride[0], dst->plane[1], dst->stride[1],
                             dst->width, dst->height, filter) == 0
               ? 0
               : -1;
  }
  if (is_packed_rgb(format)) {
    return libyuv::RGBScale(src->plane[0], src->stride[0], src->width, src->height, dst->plane[0],
                            dst->stride[0], dst->width, dst->height, filter) == 0
               ? 0
               : -1;
  }
  if (format == KVT_FMT_GRAY8) {
    libyuv::ScalePlane(src->plane[0], src->stride[0], src->width, src->height, dst->plane[0], dst->stride[0],
                       dst->width, dst->height, filter);
    return 0;
  }
  return -1;
}

}  // extern "C"
