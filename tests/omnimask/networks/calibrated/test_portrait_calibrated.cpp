// The whole portrait network on the float and quantised backends with the
// calibrated random weights, against the float reference forward pass over
// the same (dequantised) weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "portrait_fixture.h"

namespace {

struct agreement {
  double argmax = 0;      // share of clear-margin pixels with the reference's class
  double mean_error = 0;  // mean |score - reference| / reference range
  double max_error = 0;   // largest |score - reference| / reference range
  int clear_pixels = 0;
};

agreement compare(const ref_tensor& q, const ref_tensor& ref) {
  agreement a;
  if (q.v.size() != ref.v.size() || q.v.empty()) return a;
  const auto [lo, hi] = std::minmax_element(ref.v.begin(), ref.v.end());
  const double range = static_cast<double>(*hi) - *lo;
  double sum = 0;
  for (size_t i = 0; i < ref.v.size(); ++i) {
    const double e = std::fabs(static_cast<double>(q.v[i]) - ref.v[i]) / range;
    sum += e;
    a.max_error = std::max(a.max_error, e);
  }
  a.mean_error = sum / static_cast<double>(ref.v.size());
  int agree = 0;
  for (int32_t y = 0; y < ref.h; ++y) {
    for (int32_t x = 0; x < ref.w; ++x) {
      const double margin = static_cast<double>(ref.at(1, y, x)) - ref.at(0, y, x);
      if (std::fabs(margin) < 0.05 * range) continue;  // the reference itself is undecided
      ++a.clear_pixels;
      agree += (q.at(1, y, x) > q.at(0, y, x)) == (margin > 0);
    }
  }
  a.argmax = a.clear_pixels ? static_cast<double>(agree) / a.clear_pixels : 0.0;
  return a;
}

// Frames the calibration did not see.
std::vector<std::vector<uint8_t>> test_frames() {
  std::vector<std::vector<uint8_t>> frames;
  for (int kind = 0; kind < 4; ++kind)
    frames.push_back(portrait_frame(kind, 1000 + static_cast<uint64_t>(kind)));
  return frames;
}

// Thresholds from what the correct pipeline achieves on these frames: at
// least 99.95% of the clear pixels' classes and 1.2-1.6% mean score error
// (quantising every layer's output alone costs about as much). One
// corrupted layer gives 56-73% and 16-19% (weights) or 10-12% (the head's
// weight zero point).
constexpr double kMinArgmax = 0.99;
constexpr double kMaxMeanError = 0.03;

agreement worst(portrait_handle& h, const std::vector<std::vector<uint8_t>>& frames) {
  agreement w;
  w.argmax = 1.0;
  for (const auto& rgb : frames) {
    const agreement a = compare(h.run(rgb), portrait_reference(portrait_model_data, rgb));
    std::printf("argmax %.4f over %d clear pixels, mean error %.4f, max error %.4f\n", a.argmax,
                a.clear_pixels, a.mean_error, a.max_error);
    w.argmax = std::min(w.argmax, a.argmax);
    w.mean_error = std::max(w.mean_error, a.mean_error);
    w.max_error = std::max(w.max_error, a.max_error);
  }
  return w;
}

TEST(PortraitCalibrated, QuantisedPipelineFollowsTheFloatReference) {
  portrait_handle h;
  h.open(1);
  if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
  const agreement a = worst(h, test_frames());
  EXPECT_GE(a.argmax, kMinArgmax);
  EXPECT_LE(a.mean_error, kMaxMeanError);
  EXPECT_EQ(h.ws.status, 0);
}

TEST(PortraitCalibrated, ThreadCountsAndRepeatedRunsGiveIdenticalScores) {
  const std::vector<uint8_t> rgb = portrait_frame(2, 4242);
  std::vector<std::vector<uint8_t>> results;
  for (int threads : {1, 2, 4}) {
    portrait_handle h;
    h.open(threads);
    if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
    const ref_tensor first = h.run(rgb);
    const ref_tensor second = h.run(rgb);
    ASSERT_FALSE(first.v.empty());
    EXPECT_EQ(first.v, second.v) << threads << " threads";
    const uint8_t* codes = h.ws.outputs[0].u8_data(LAYOUT_NHWC, false);
    results.emplace_back(codes, codes + h.ws.outputs[0].count());
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(PortraitCalibrated, CorruptingOneLayerBreaksTheThresholds) {
  const auto frames = test_frames();
  {
    // One decoder convolution's weights mirrored about the code range.
    const std::vector<uint8_t> data =
        portrait_corrupted("conv2d/281", [](uint8_t q) { return static_cast<uint8_t>(255 - q); });
    portrait_handle h;
    h.open(1, data.data());
    if (!h.ready) GTEST_SKIP() << "float or quantised backend not built";
    const agreement a = worst(h, frames);
    EXPECT_TRUE(a.argmax < kMinArgmax || a.mean_error > kMaxMeanError) << "weights";
  }
  {
    // The head's weight zero point off by 12 codes.
    portrait_handle h;
    h.open(1);
    const net_graph& g = portrait_graph();
    h.ws.weights[static_cast<size_t>(g.layers[static_cast<size_t>(g.find("conv2d/339"))].weight)]
        ->zero_point += 12;
    const agreement a = worst(h, frames);
    EXPECT_TRUE(a.argmax < kMinArgmax || a.mean_error > kMaxMeanError) << "quantisation";
  }
}

}  // namespace
