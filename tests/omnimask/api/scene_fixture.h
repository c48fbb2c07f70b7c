// A camera frame of a bright subject (head and shoulders, off centre) on a
// dark background, in NV21 or BGR888, the subject's true outline at any mask
// size, and the overlap measure the segmentation tests judge masks by.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "image_fixture.h"

namespace scenetest {

// Inside the subject, in frame-relative coordinates (0..1 across and down).
inline bool in_subject(double u, double v) {
  const double hu = (u - 0.34) / 0.11, hv = (v - 0.30) / 0.17;
  const double bu = (u - 0.38) / 0.22, bv = (v - 0.82) / 0.34;
  return hu * hu + hv * hv <= 1.0 || bu * bu + bv * bv <= 1.0;
}

inline bool in_subject_px(int x, int y, int w, int h) { return in_subject((x + 0.5) / w, (y + 0.5) / h); }

// A figure in frame-relative coordinates: true inside.
using figure_fn = bool (*)(double u, double v);

inline bool in_figure_px(figure_fn figure, int x, int y, int w, int h) {
  return figure((x + 0.5) / w, (y + 0.5) / h);
}

// Subject luma about 200 (warm), background about 25..75 (a cool gradient
// with fine texture): far from the threshold of 128 on either side.
inline void scene_rgb(int x, int y, int w, int h, uint8_t rgb[3], figure_fn figure = in_subject) {
  if (in_figure_px(figure, x, y, w, h)) {
    const int t = ((x * 7 + y * 3) % 16);
    rgb[0] = static_cast<uint8_t>(228 + t / 2);
    rgb[1] = static_cast<uint8_t>(196 + t / 2);
    rgb[2] = static_cast<uint8_t>(160 + t / 2);
  } else {
    const int g = 20 + (50 * y) / (h > 1 ? h - 1 : 1) + ((x + y) % 5);
    rgb[0] = static_cast<uint8_t>(g / 2);
    rgb[1] = static_cast<uint8_t>(g);
    rgb[2] = static_cast<uint8_t>(g + 30);
  }
}

// The scene as a frame of `format` (NV21 or BGR888) with `pad` bytes after
// every row.
inline imgtest::OwnedImage render_frame(int format, int w, int h, int pad = 0,
                                        figure_fn figure = in_subject) {
  imgtest::OwnedImage rgb(KVT_FMT_RGB888, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) scene_rgb(x, y, w, h, rgb.px(y, x), figure);
  }
  imgtest::OwnedImage frame(format, w, h, pad);
  if (format == KVT_FMT_NV21) {
    kvtColorRGB888toNV21u8(&rgb.img, &frame.img);
  } else {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int i = 0; i < 3; ++i) frame.px(y, x)[i] = rgb.px(y, x)[2 - i];
      }
    }
  }
  return frame;
}

// Intersection over union of a mask's foreground (0 bytes) and the subject
// at the mask's size.
inline double subject_iou(const kvtImage& mask, figure_fn figure = in_subject) {
  int64_t both = 0, either = 0;
  for (int y = 0; y < mask.height; ++y) {
    const uint8_t* row = mask.plane[0] + static_cast<int64_t>(mask.stride[0]) * y;
    for (int x = 0; x < mask.width; ++x) {
      const bool fg = row[x] == 0;
      const bool truth = in_figure_px(figure, x, y, mask.width, mask.height);
      both += fg && truth;
      either += fg || truth;
    }
  }
  return either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
}

// Where a mask sits against the figure: the centroid of its foreground minus
// the figure's, as fractions of the mask's width and height (NaN without foreground).
struct placement {
  double dx, dy;
};

inline placement centroid_offset(const kvtImage& mask, figure_fn figure = in_subject) {
  double fx = 0, fy = 0, tx = 0, ty = 0;
  int64_t fn = 0, tn = 0;
  for (int y = 0; y < mask.height; ++y) {
    const uint8_t* row = mask.plane[0] + static_cast<int64_t>(mask.stride[0]) * y;
    for (int x = 0; x < mask.width; ++x) {
      if (row[x] == 0) {
        fx += x;
        fy += y;
        ++fn;
      }
      if (in_figure_px(figure, x, y, mask.width, mask.height)) {
        tx += x;
        ty += y;
        ++tn;
      }
    }
  }
  if (fn == 0 || tn == 0) return {std::nan(""), std::nan("")};
  return {(fx / fn - tx / tn) / mask.width, (fy / fn - ty / tn) / mask.height};
}

}  // namespace scenetest
