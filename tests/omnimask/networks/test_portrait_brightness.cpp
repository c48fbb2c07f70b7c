// The whole portrait network on the float and quantised backends with the
// embedded brightness weights: foreground exactly where the frame is bright.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "portrait_fixture.h"

namespace {

constexpr int32_t kSize = PORTRAIT_INPUT_SIZE;

// Foreground per pixel: channel 1 above channel 0.
std::vector<uint8_t> foreground(const ref_tensor& scores) {
  std::vector<uint8_t> fg(static_cast<size_t>(kSize) * kSize, 0);
  if (scores.v.empty()) return fg;
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x)
      fg[static_cast<size_t>(y) * kSize + x] = scores.at(1, y, x) > scores.at(0, y, x);
  }
  return fg;
}

// A frame of a bright or dark disc; `inside(y, x)` per pixel for the oracle.
struct disc_frame {
  std::vector<uint8_t> rgb;
  int32_t cy, cx, r;
  uint8_t in, out;
  int32_t distance2(int32_t y, int32_t x) const { return (y - cy) * (y - cy) + (x - cx) * (x - cx); }
};

disc_frame disc(int32_t cy, int32_t cx, int32_t r, uint8_t in, uint8_t out) {
  disc_frame f{std::vector<uint8_t>(static_cast<size_t>(kSize) * kSize * 3), cy, cx, r, in, out};
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const uint8_t v = f.distance2(y, x) <= r * r ? in : out;
      for (int32_t c = 0; c < 3; ++c) f.rgb[(static_cast<size_t>(y) * kSize + x) * 3 + c] = v;
    }
  }
  return f;
}

// Pixels more than 9 away from the disc's edge must follow its brightness;
// returns the number that do not.
int misses(const disc_frame& f, const std::vector<uint8_t>& fg) {
  int wrong = 0;
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      const int32_t d2 = f.distance2(y, x);
      const bool inside = d2 <= (f.r - 9) * (f.r - 9), outside = d2 >= (f.r + 9) * (f.r + 9);
      if (!inside && !outside) continue;
      const bool bright = (inside ? f.in : f.out) > 128;
      wrong += fg[static_cast<size_t>(y) * kSize + x] != bright;
    }
  }
  return wrong;
}

const disc_frame kDiscs[] = {disc(64, 64, 40, 220, 30), disc(40, 90, 30, 20, 200), disc(80, 50, 45, 160, 90)};

TEST(PortraitBrightness, FloatReferenceMeetsTheOracle) {
#ifdef PORTRAIT_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  for (const disc_frame& f : kDiscs) {
    EXPECT_EQ(misses(f, foreground(portrait_reference(portrait_model_data, f.rgb))), 0)
        << f.cy << "," << f.cx;
  }
}

TEST(PortraitBrightness, MaskFollowsTheBrightnessThreshold) {
#ifdef PORTRAIT_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  portrait_handle h;
  h.open(1);
  if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
  for (uint8_t level : {0, 60, 110, 150, 200, 255}) {
    const std::vector<uint8_t> fg =
        foreground(h.run(std::vector<uint8_t>(static_cast<size_t>(kSize) * kSize * 3, level)));
    EXPECT_EQ(std::count(fg.begin(), fg.end(), 1), level > 128 ? kSize * kSize : 0) << int(level);
  }
  for (const disc_frame& f : kDiscs) {
    EXPECT_EQ(misses(f, foreground(h.run(f.rgb))), 0) << "disc at " << f.cy << "," << f.cx;
  }
  EXPECT_EQ(h.ws.status, 0);
}

// A bright square of `side` pixels at (x0, y0) on a dark frame.
std::vector<uint8_t> square(int32_t x0, int32_t y0, int32_t side, uint8_t in, uint8_t out) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kSize) * kSize * 3, out);
  for (int32_t y = y0; y < y0 + side; ++y) {
    for (int32_t x = x0; x < x0 + side; ++x) {
      for (int32_t c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * kSize + x) * 3 + c] = in;
    }
  }
  return rgb;
}

// Centroid of the foreground minus the square's, in pixels (x then y).
std::pair<double, double> centroid_offset(const std::vector<uint8_t>& fg, int32_t x0, int32_t y0,
                                          int32_t side) {
  double sx = 0, sy = 0;
  int64_t n = 0;
  for (int32_t y = 0; y < kSize; ++y) {
    for (int32_t x = 0; x < kSize; ++x) {
      if (!fg[static_cast<size_t>(y) * kSize + x]) continue;
      sx += x;
      sy += y;
      ++n;
    }
  }
  if (n == 0) return {1e9, 1e9};
  const double centre = (side - 1) / 2.0;
  return {sx / n - (x0 + centre), sy / n - (y0 + centre)};
}

// The mask sits on the bright square wherever the square lies against the
// network's sampling grid (every fourth pixel), at the frame's edges too: its
// centroid within 0.75 pixels of the square's, where a mask shifted by the
// sampling offsets of the strided layers and the resize stands 3 pixels off
// and one sampled without averaging up to 1.5 pixels, by the grid's phase.
// (Against a dark ground the threshold crossing of a softened edge lies up to
// a pixel inside the square; a square on the frame's edge loses that on one
// side only.)
TEST(PortraitBrightness, MaskSitsOnTheSquareAtEveryPhaseOfTheGrid) {
#ifdef PORTRAIT_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  struct Case {
    int32_t x0, y0, side;
    uint8_t in, out;
  } const cases[] = {
      {40, 40, 32, 220, 30}, {41, 42, 32, 220, 30}, {43, 45, 32, 220, 30}, {50, 61, 21, 200, 60},
      {0, 0, 40, 200, 40},   {88, 88, 40, 200, 40}, {0, 90, 38, 160, 90},  {97, 0, 31, 160, 90},
  };
  portrait_handle h;
  h.open(1);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.x0) + "," + std::to_string(k.y0) + " side " + std::to_string(k.side));
    const std::vector<uint8_t> rgb = square(k.x0, k.y0, k.side, k.in, k.out);
    std::vector<std::vector<uint8_t>> masks = {foreground(portrait_reference(portrait_model_data, rgb))};
    if (h.ready) masks.push_back(foreground(h.run(rgb)));
    for (const std::vector<uint8_t>& fg : masks) {
      const auto [dx, dy] = centroid_offset(fg, k.x0, k.y0, k.side);
      EXPECT_LE(std::fabs(dx), 0.75);
      EXPECT_LE(std::fabs(dy), 0.75);
    }
  }
}

TEST(PortraitBrightness, CorruptingOneLayerBreaksTheMask) {
#ifdef PORTRAIT_TRAINED_DATA
  GTEST_SKIP() << "trained model data embedded";
#endif
  // The convolution that brings the brightness into the finest decoder
  // level, with every weight at its zero point.
  const std::vector<uint8_t> data = portrait_corrupted("conv2d/54", [](uint8_t) { return uint8_t{0}; });
  portrait_handle h;
  h.open(1, data.data());
  if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
  const disc_frame f = disc(64, 64, 40, 220, 30);
  EXPECT_GT(misses(f, foreground(h.run(f.rgb))), 1000);
}

}  // namespace
