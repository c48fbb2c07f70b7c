// The portrait network's model data: the two generated weight sets, the
// quantisation by the network's class rules, the checks of those rules, and
// the deterministic frames used for calibration and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_graph.h"

enum portrait_weight_set {
  // Weights that make the scores follow brightness: channel 1 (foreground)
  // exceeds channel 0 where the mean brightness of the 4 x 4 block centred on
  // the pixel (sampled every fourth pixel, interpolated between) is above 128.
  PORTRAIT_SET_BRIGHTNESS,
  // Seeded random weights with varied values, calibrated on generated frames.
  PORTRAIT_SET_CALIBRATED,
};

struct portrait_model {
  std::vector<uint8_t> data;            // the weight block
  std::vector<net_quant> weight_quant;  // per weight array
  std::vector<net_quant> layer_quant;   // per layer, run order
};

// Generates one set; "" or what went wrong.
std::string portrait_generate(portrait_weight_set set, portrait_model& out);

// Checks a model against the class rules (sizes, weight codes 0 and 255,
// quadruple classes, every quantised convolution's multiplier in (0, 1));
// "" or the first violation.
std::string portrait_check(const uint8_t* data, const net_quant* weight_quant, const net_quant* layer_quant);

// The real values of every weight array (uint8 and int32 arrays dequantised).
std::vector<std::vector<float>> portrait_real_weights(const uint8_t* data, const net_quant* weight_quant);

// A deterministic 128x128 interleaved RGB frame: 0 gradients, 1 noise,
// 2 bright ellipse on a dark background, 3 dark ellipse on a bright gradient.
std::vector<uint8_t> portrait_frame(int kind, uint64_t seed);

// The float nearest to v's decimal of six significant digits.
float quant_r6(double v);
// Zero point of a range: the integer nearest to -min / scale.
int32_t quant_zero_point(float min, float scale);
