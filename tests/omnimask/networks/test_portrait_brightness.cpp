// The whole portrait network on the float and quantised backends with the
// embedded brightness weights: foreground exactly where the frame is bright.
#include <gtest/gtest.h>

#include <algorithm>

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
