// A camera frame for the segmentation benchmarks: a bright subject on a dark
// background, in NV21 or BGR888.
#pragma once

#include <kvt_cv/kvt_cv.h>

#include <cstdint>
#include <vector>

namespace bench {

// The plane pointers in image point into bytes, so a moved Frame keeps them valid because a
// vector's move keeps its buffer, while a copied Frame's image still points at the source's bytes.
struct Frame {
  std::vector<uint8_t> bytes;
  kvtImage image{};
};

inline Frame make_frame(int format, int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The subject is an ellipse centred at 40% of the width and 55% of the height, with
      // half-axes of 0.2 of the width (since 0.2 squared is 0.04) and about 0.35 of the height
      // (since 0.346 squared is about 0.12).
      const double u = (x + 0.5) / w - 0.4, v = (y + 0.5) / h - 0.55;
      const bool subject = u * u / 0.04 + v * v / 0.12 <= 1.0;
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = subject ? 230 : 40;
      // The background green cycles through 50 to 56 with (x+y)%7, so the background is not one
      // flat colour.
      p[1] = subject ? 200 : 50 + (x + y) % 7;
      p[2] = subject ? 170 : 70;
    }
  }
  Frame f;
  f.image.format = format;
  f.image.width = w;
  f.image.height = h;
  if (format == KVT_FMT_NV21) {
    // NV21 takes w*h luma bytes and then w*h/2 bytes of interleaved chroma, so a 1280x720 frame
    // takes 1,382,400 bytes.
    f.bytes.resize(static_cast<size_t>(w) * h * 3 / 2);
    f.image.plane[0] = f.bytes.data();
    f.image.plane[1] = f.bytes.data() + static_cast<size_t>(w) * h;
    f.image.stride[0] = w;
    f.image.stride[1] = w;
    kvtImage src{KVT_FMT_RGB888, w, h, 0, {rgb.data()}, {3 * w}};
    kvtColorRGB888toNV21u8(&src, &f.image);
  } else {
    f.bytes.resize(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) {
      // The loop swaps the first and third byte of each pixel, which turns the RGB buffer into
      // BGR888.
      f.bytes[i] = rgb[i + 2];
      f.bytes[i + 1] = rgb[i + 1];
      f.bytes[i + 2] = rgb[i];
    }
    f.image.plane[0] = f.bytes.data();
    f.image.stride[0] = 3 * w;
  }
  return f;
}

}  // namespace bench
