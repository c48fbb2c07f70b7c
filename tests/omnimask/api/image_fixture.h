// Images for the image-library and segmentation tests: kvtImage records over
// buffers the test owns, with optional row padding filled with a canary.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace imgtest {

constexpr uint8_t kCanary = 0xA5;

inline int bytes_per_pixel(int format) {
  return format == KVT_FMT_BGR888 || format == KVT_FMT_RGB888 ? 3 : 1;
}

// Row bytes of plane p (NV21 chroma: one V,U pair per two columns).
inline int row_bytes(int format, int p, int w) {
  if (format == KVT_FMT_NV21 && p == 1) return 2 * ((w + 1) / 2);
  return p == 0 ? w * bytes_per_pixel(format) : 0;
}

inline int plane_rows(int format, int p, int h) {
  if (format == KVT_FMT_NV21 && p == 1) return (h + 1) / 2;
  return p == 0 ? h : 0;
}

// An image whose planes live in one buffer owned here; `pad` bytes after
// every row hold kCanary. Movable, not copyable (the record points inside).
struct OwnedImage {
  std::vector<uint8_t> bytes;
  kvtImage img{};

  OwnedImage() = default;
  OwnedImage(int format, int w, int h, int pad = 0, uint8_t fill = 0) {
    img.format = format;
    img.width = w;
    img.height = h;
    const int planes = format == KVT_FMT_NV21 ? 2 : 1;
    size_t offsets[2] = {0, 0};
    size_t total = 0;
    for (int p = 0; p < planes; ++p) {
      img.stride[p] = row_bytes(format, p, w) + pad;
      offsets[p] = total;
      total += static_cast<size_t>(img.stride[p]) * plane_rows(format, p, h);
    }
    bytes.assign(total, kCanary);
    for (int p = 0; p < planes; ++p) {
      img.plane[p] = bytes.data() + offsets[p];
      for (int r = 0; r < plane_rows(format, p, h); ++r) {
        memset(row(p, r), fill, row_bytes(format, p, w));
      }
    }
  }
  OwnedImage(OwnedImage&&) = default;
  OwnedImage& operator=(OwnedImage&&) = default;
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;

  uint8_t* row(int p, int r) { return img.plane[p] + static_cast<size_t>(img.stride[p]) * r; }
  const uint8_t* row(int p, int r) const { return img.plane[p] + static_cast<size_t>(img.stride[p]) * r; }
  uint8_t* px(int r, int c) { return row(0, r) + c * bytes_per_pixel(img.format); }
  const uint8_t* px(int r, int c) const { return row(0, r) + c * bytes_per_pixel(img.format); }

  // The pixel bytes without padding, plane after plane.
  std::vector<uint8_t> packed() const {
    std::vector<uint8_t> out;
    const int planes = img.format == KVT_FMT_NV21 ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
      for (int r = 0; r < plane_rows(img.format, p, img.height); ++r) {
        const uint8_t* s = row(p, r);
        out.insert(out.end(), s, s + row_bytes(img.format, p, img.width));
      }
    }
    return out;
  }

  // True when every padding byte still holds the canary.
  bool padding_intact() const {
    const int planes = img.format == KVT_FMT_NV21 ? 2 : 1;
    for (int p = 0; p < planes; ++p) {
      const int rb = row_bytes(img.format, p, img.width);
      for (int r = 0; r < plane_rows(img.format, p, img.height); ++r) {
        for (int b = rb; b < img.stride[p]; ++b) {
          if (row(p, r)[b] != kCanary) return false;
        }
      }
    }
    return true;
  }
};

// `bytes`, whose first byte is plane 0 of `m`, as they stand once `m` is an
// all-background mask: width bytes of 255 at the start of each of its rows,
// whatever its format; every other byte unchanged.
inline std::vector<uint8_t> with_background_rows(std::vector<uint8_t> bytes, const kvtImage& m) {
  for (int r = 0; r < m.height; ++r) {
    memset(bytes.data() + static_cast<size_t>(m.stride[0]) * r, 255, static_cast<size_t>(m.width));
  }
  return bytes;
}

// Deterministic bytes.
inline uint32_t next_random(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

inline void fill_random(OwnedImage* im, uint32_t seed) {
  const int planes = im->img.format == KVT_FMT_NV21 ? 2 : 1;
  for (int p = 0; p < planes; ++p) {
    for (int r = 0; r < plane_rows(im->img.format, p, im->img.height); ++r) {
      uint8_t* s = im->row(p, r);
      for (int b = 0; b < row_bytes(im->img.format, p, im->img.width); ++b) {
        s[b] = static_cast<uint8_t>(next_random(&seed));
      }
    }
  }
}

}  // namespace imgtest
