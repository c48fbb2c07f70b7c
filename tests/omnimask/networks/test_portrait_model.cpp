// The generated model data: the class rules of its quadruples, determinism,
// and what each weight set computes in the float reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "net_reference.h"
#include "portrait_data.h"
#include "portrait_graph.h"
#include "portrait_model.h"

namespace {

// Bound once and read by every test here.
const net_graph& g = portrait_graph();

// portrait_check returns an empty string when every rule holds, otherwise a message. The first 12
// bytes of the data are three floats, the per-channel mean. memcpy reads them without relying on
// the byte array's alignment.
TEST(PortraitModel, EmbeddedDataFollowsTheClassRules) {
  EXPECT_EQ(portrait_check(portrait_model_data, portrait_weight_quant, portrait_layer_quant), "");
  float mean[3];
  std::memcpy(mean, portrait_model_data, sizeof mean);
  EXPECT_EQ(mean[0], 128.0f);
  EXPECT_EQ(mean[1], 128.0f);
  EXPECT_EQ(mean[2], 128.0f);
}

TEST(PortraitModel, GeneratorIsDeterministicAndBothSetsPassTheChecks) {
  for (portrait_weight_set set : {PORTRAIT_SET_BRIGHTNESS, PORTRAIT_SET_CALIBRATED}) {
    SCOPED_TRACE(set);
    portrait_model a, b;
    ASSERT_EQ(portrait_generate(set, a), "");
    ASSERT_EQ(portrait_generate(set, b), "");
    EXPECT_EQ(a.data, b.data);
    ASSERT_EQ(a.data.size(), PORTRAIT_MODEL_BYTES);
    // Each quantisation record is compared as 16 raw bytes: min, max and scale as floats plus the
    // zero point.
    EXPECT_EQ(std::memcmp(a.weight_quant.data(), b.weight_quant.data(), a.weight_quant.size() * 16), 0);
    EXPECT_EQ(std::memcmp(a.layer_quant.data(), b.layer_quant.data(), a.layer_quant.size() * 16), 0);
  }
}

// Each mutation breaks one rule on a copy of a valid calibrated model, and the check must then
// return a message.
TEST(PortraitModel, CheckCatchesBrokenRules) {
  portrait_model m;
  ASSERT_EQ(portrait_generate(PORTRAIT_SET_CALIBRATED, m), "");
  const size_t conv20 = static_cast<size_t>(g.find("conv2d/20"));
  const size_t relu22 = static_cast<size_t>(g.find("relu/22"));
  const size_t pool205 = static_cast<size_t>(g.find("maxpooling/205"));
  // The layer indices come in as arguments so the lambdas stay captureless and convert to plain
  // function pointers.
  struct mutation {
    const char* what;
    void (*apply)(portrait_model&, size_t, size_t, size_t);
  };
  const mutation mutations[] = {
      {"multiplier >= 1",
       [](portrait_model& x, size_t c, size_t, size_t) { x.layer_quant[c].scale *= 1e-4f; }},
      {"relu max", [](portrait_model& x, size_t, size_t r, size_t) { x.layer_quant[r].max *= 1.5f; }},
      {"pool copy", [](portrait_model& x, size_t, size_t, size_t p) { x.layer_quant[p].zero_point = 3; }},
      {"weight code",
       [](portrait_model& x, size_t, size_t, size_t) {
         // Weight 19 is the first uint8 kernel; every 255 code in it becomes 254.
         const net_weight& w = portrait_graph().weights[19];
         std::replace(x.data.begin() + w.offset, x.data.begin() + w.offset + w.bytes, uint8_t{255},
                      uint8_t{254});
       }},
      {"bias scale", [](portrait_model& x, size_t, size_t, size_t) { x.weight_quant[20].scale *= 2.0f; }},
  };
  for (const mutation& mu : mutations) {
    SCOPED_TRACE(mu.what);
    portrait_model broken = m;
    mu.apply(broken, conv20, relu22, pool205);
    EXPECT_NE(portrait_check(broken.data.data(), broken.weight_quant.data(), broken.layer_quant.data()), "");
  }
}

TEST(PortraitModel, CalibratedSetHasVariedValues) {
  portrait_model m;
  ASSERT_EQ(portrait_generate(PORTRAIT_SET_CALIBRATED, m), "");
  // Odd indices from 19 are the uint8 kernels. Each needs at least min(bytes / 2, 100) distinct
  // codes: weight 19's 384 bytes need 100, while weight 285's 32 bytes need 16.
  for (size_t i = 19; i < g.weights.size(); i += 2) {
    const net_weight& w = g.weights[i];
    const std::set<uint8_t> codes(m.data.begin() + w.offset, m.data.begin() + w.offset + w.bytes);
    EXPECT_GE(codes.size(), std::min<size_t>(w.bytes / 2, 100)) << "weight " << i;
  }
  std::set<int32_t> zero_points;
  for (const net_quant& q : m.layer_quant) zero_points.insert(q.zero_point);
  EXPECT_GT(zero_points.size(), 40u);
}

// Foreground (channel 1 above channel 0) where the frame is bright.
std::vector<uint8_t> reference_mask(const portrait_model& m, const std::vector<uint8_t>& rgb) {
  // Dequantises the stored codes and runs the float reference with a per-layer callback that does
  // nothing.
  const auto weights = portrait_real_weights(m.data.data(), m.weight_quant.data());
  const ref_tensor scores = ref_forward(g, weights, rgb.data(), [](size_t, const ref_tensor&) {});
  std::vector<uint8_t> fg(static_cast<size_t>(scores.h) * scores.w);
  for (int32_t y = 0; y < scores.h; ++y) {
    for (int32_t x = 0; x < scores.w; ++x)
      fg[static_cast<size_t>(y) * scores.w + x] = scores.at(1, y, x) > scores.at(0, y, x);
  }
  return fg;
}

TEST(PortraitModel, BrightnessSetFollowsBrightnessInTheFloatReference) {
  portrait_model m;
  ASSERT_EQ(portrait_generate(PORTRAIT_SET_BRIGHTNESS, m), "");
  const int32_t n = PORTRAIT_INPUT_SIZE;
  for (uint8_t level : {20, 100, 160, 240}) {
    const std::vector<uint8_t> rgb(static_cast<size_t>(n) * n * 3, level);
    const std::vector<uint8_t> fg = reference_mask(m, rgb);
    // Uniform frames must be all foreground above 128 and all background otherwise.
    EXPECT_EQ(std::count(fg.begin(), fg.end(), 1), level > 128 ? n * n : 0) << int(level);
  }
  // A bright ellipse on a dark background and the reverse.
  for (int kind : {2, 3}) {
    const std::vector<uint8_t> rgb = portrait_frame(kind, 77);
    const std::vector<uint8_t> fg = reference_mask(m, rgb);
    int agree = 0;
    for (int32_t i = 0; i < n * n; ++i) {
      // Luminance is the integer mean of the three channels.
      const int lum = (rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2]) / 3;
      agree += fg[static_cast<size_t>(i)] == (lum > 128);
    }
    // With n = 128 the bar is 16384 x 95 / 100 = 15564 in integer division, so at least 15565
    // pixels must agree.
    EXPECT_GT(agree, n * n * 95 / 100) << "kind " << kind;
  }
}

}  // namespace
