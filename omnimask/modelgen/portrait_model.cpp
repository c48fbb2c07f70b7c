/*
 * Builds the portrait network's model data, starting from a real value for every weight entry:
 * either a hand-placed brightness set or seeded random weights. Those values are then encoded as
 * uint8, int32 or float, and every quantisation quadruple is derived. portrait_generate quantises
 * the weights first, then runs calibrate, which passes four synthetic frames from portrait_frame
 * through ref_forward to collect per-layer ranges. It then sets each layer's quadruple in graph
 * order from its first input's quadruple, because convolution biases and multipliers depend on it.
 * portrait_check re-derives the rules those quadruples must keep and judges the result;
 * portrait_real_weights decodes model data back to real values.
 */
#include "portrait_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "carrier_taps.h"
#include "modelgen_prng.h"
#include "net_reference.h"
#include "portrait_graph.h"

namespace {

// Draws come from splitmix64's next(); symmetric keeps the top 24 bits, k / 2^23 - 1 for k in 0 ..
// 2^24 - 1, so every value is a multiple of 2^-23 between -1 and 1 - 2^-23.
struct prng : splitmix64 {
  // Uniform in [-1, 1), exactly representable.
  float symmetric() { return static_cast<float>(next() >> 40) * (1.0f / 8388608.0f) - 1.0f; }
  // next() modulo n, in [0, n); n must be positive.
  int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint64_t>(n)); }
};

// Fixed seeds make the random weights and the calibration frames identical on every run;
// calibration frame kind k uses kCalibrationSeed + k.
constexpr uint64_t kWeightSeed = 0x706f727472616974ull;
constexpr uint64_t kCalibrationSeed = 0x63616c6962726174ull;

// Fixed quadruples given to the data layer and to every clipped relu; portrait_check requires both
// field for field.
const net_quant kDataQuant{-1.0f, 0.992188f, 0.0078125f, 128};
const net_quant kClippedQuant{0.0f, 6.0f, 0.0235294f, 0};

bool is_uint8_conv(const net_graph& g, const net_layer& l) {
  return l.op == NET_CONV && g.weights[static_cast<size_t>(l.weight)].type == NET_U8;
}

// Rounds min and max through quant_r6, sets scale to (max - min) / 255, and sets a zero point only
// when the scale is positive. For lo -1 and hi 3 the scale is 0.0156863 and the zero point is
// lround(1 / 0.0156863) = lround(63.75) = 64.
net_quant range_quant(float lo, float hi) {
  net_quant q;
  q.min = quant_r6(lo);
  q.max = quant_r6(hi);
  q.scale = quant_r6((static_cast<double>(q.max) - q.min) / 255.0);
  q.zero_point = q.scale > 0.0f ? quant_zero_point(q.min, q.scale) : 0;
  return q;
}

// A calibrated activation range: widened to hold 0 strictly inside.
net_quant calibrated_quant(float lo, float hi) {
  // The range is first widened to include 0; a range narrower than 1e-6 falls back to [-1, 1].
  lo = std::min(lo, 0.0f);
  hi = std::max(hi, 0.0f);
  if (hi - lo < 1e-6f) {
    lo = -1.0f;
    hi = 1.0f;
  }
  // Each side then gets at least span / 64 past zero, so 0 lies strictly inside, as portrait_check
  // demands of convolutions and sums. For [0, 6.4] the span is 6.4, lo becomes -0.1, and the zero
  // point is lround(0.1 / (6.5 / 255)) = 4.
  const float span = hi - lo;
  lo = std::min(lo, -span / 64.0f);
  hi = std::max(hi, span / 64.0f);
  return range_quant(lo, hi);
}

// The requantisation multiplier of a uint8 convolution, input scale x weight scale / output scale;
// portrait_check requires it to lie strictly between 0 and 1.
double multiplier(const net_quant& in, const net_quant& w, const net_quant& out) {
  return static_cast<double>(in.scale) * w.scale / out.scale;
}

// ---- Weight sets ---------------------------------------------------------------

// The brightness carrier is two channels: 0 holds how far the mean
// brightness lies above 128 (in units of 128), 1 how far below, so that a
// padded pixel (zero in both) reads as the threshold itself and a window
// reaching over the border keeps the sign of the pixels inside. Channel 2 and
// up carry zeros.
//
// Convolutions that pass the carrier on; every other convolution outputs zeros.
const std::set<int32_t> kCarriers = {1,   3,   6,   7,   9,   12,  20,  28,  31,  63,  69, 72,
                                     111, 113, 116, 131, 139, 142, 174, 176, 179, 180, 21, 54};
// The scores: foreground = channel 0, background = channel 1.
constexpr int32_t kScoreLayer = 339;
// The mask reads the carrier on a grid of every fourth pixel; each sample
// averages the 4 x 4 block around its pixel (1 2 2 2 1 / 8 along each axis:
// the stem's 1 2 1 / 4, then a pair at level one), so that the outline does
// not step with the grid. Where the taps go is the plan's business.
const std::map<int32_t, std::vector<float>> kSmoothing = {{1, {0.25f, 0.5f, 0.25f}}, {3, {0.5f, 0.5f}}};

// Gives each layer a tap shape: the smoothing kernels for layers 1 and 3, {1} for carrier and
// score layers, and nothing for the rest. plan_carrier_taps places those shapes along the graph
// toward the last layer and returns one axis of weights per layer plus the leftover offset. Any
// offset above 1e-9 pixels is reported as an error. The convolution weights are then written from
// the plan, and every entry not written stays zero.
std::string brightness_weights(const net_graph& g, std::vector<std::vector<float>>& real) {
  std::vector<std::vector<float>> shape(g.layers.size());
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const int32_t n = g.layers[i].number;
    if (kSmoothing.count(n)) {
      shape[i] = kSmoothing.at(n);
    } else if (kCarriers.count(n) || n == kScoreLayer) {
      shape[i] = {1.0f};
    }
  }
  carrier_plan plan;
  const std::string error =
      plan_carrier_taps(g, shape, {static_cast<int32_t>(g.layers.size()) - 1}, true, plan);
  if (!error.empty()) return error;
  if (std::fabs(plan.residual[0]) > 1e-9)
    return "the mask stands " + std::to_string(plan.residual[0]) + " pixels off the frame";
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (l.op != NET_CONV) continue;
    const net_weight& wd = g.weights[static_cast<size_t>(l.weight)];
    std::vector<float>& w = real[static_cast<size_t>(l.weight)];
    // Weights are laid out output x stored input channels x kernel taps; a depthwise layer stores
    // one input channel per output, so its input index is always 0.
    const int32_t taps = wd.h * wd.w;
    const bool depthwise = l.conv.group != 1;
    auto at = [&](int32_t oc, int32_t ic, int32_t tap) -> float& {
      return w[(static_cast<size_t>(oc) * wd.c + ic) * taps + tap];
    };
    const std::vector<float>& axis = plan.axis[i];
    // Separable tap weight: the same axis serves rows and columns, the tap's row weight times its
    // column weight. A 3-tap axis of 0.25, 0.5, 0.25 gives 0.25 at the centre and 0.0625 at the
    // corners; the taps sum to 1.
    auto tap_weight = [&](int32_t t) {
      return axis[static_cast<size_t>(t / wd.w)] * axis[static_cast<size_t>(t % wd.w)];
    };
    if (l.number == 1) {
      // The mean of (value - 128) / 128 over the taps and the three
      // channels, and its negative: the clipped relu after it splits it by sign.
      for (int32_t ic = 0; ic < 3; ++ic) {
        for (int32_t t = 0; t < taps; ++t) {
          // Channel 1 gets the negated weights, so at any pixel at most one of the two channels is
          // positive.
          at(0, ic, t) = tap_weight(t) / 3.0f;
          at(1, ic, t) = -tap_weight(t) / 3.0f;
        }
      }
    } else if (l.number == kScoreLayer) {
      // Output 1 copies input channel 0 (brightness above 128) and output 0 copies input channel 1
      // (below), so class 1 leads exactly where the above channel is larger; at 128 itself both
      // are zero and the tie gives class 0.
      at(1, 0, 0) = 1.0f;
      at(0, 1, 0) = 1.0f;
    } else if (!axis.empty()) {
      // A carrier layer passes channel 0 to output 0 and channel 1 to output 1, or for depthwise
      // each output its own channel, both with the same separable taps.
      for (int32_t t = 0; t < taps; ++t) {
        at(0, 0, t) = tap_weight(t);
        at(1, depthwise ? 0 : 1, t) = tap_weight(t);
      }
    } else {
      // Zero output: one unit weight on channel 2, which carries zeros.
      at(depthwise ? 2 : 0, depthwise ? 0 : 2, taps / 2) = 1.0f;
    }
  }
  return "";
}

// Weights whose residual branches are scaled down so that the deep random
// network keeps a signal that quantisation does not drown.
bool residual_branch_end(const net_graph& g, size_t index) {
  // A layer ends a residual branch when any later elementwise sum lists its output blob among its
  // inputs; every later layer is searched.
  for (size_t j = index + 1; j < g.layers.size(); ++j) {
    const net_layer& l = g.layers[j];
    if (l.op != NET_ESUM) continue;
    for (int32_t k = 0; k < l.input_count; ++k) {
      if (l.inputs[k] == g.layers[index].output) return true;
    }
  }
  return false;
}

// Every convolution in layer order draws its weights and then its biases from one stream, so
// adding a layer changes every later value. Weights are uniform within ±sqrt(6 / fan_in), halved
// at residual branch ends; biases lie within ±0.1. A 3 x 3 convolution over 32 channels has fan_in
// 288 and gain sqrt(6 / 288) ≈ 0.144.
void calibrated_weights(const net_graph& g, std::vector<std::vector<float>>& real) {
  prng rng{kWeightSeed};
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    if (l.op != NET_CONV) continue;
    const net_weight& wd = g.weights[static_cast<size_t>(l.weight)];
    const int32_t fan_in = wd.c * wd.h * wd.w;
    float gain = std::sqrt(2.0f * 3.0f / static_cast<float>(fan_in));
    if (residual_branch_end(g, i)) gain *= 0.5f;
    for (float& v : real[static_cast<size_t>(l.weight)]) v = gain * rng.symmetric();
    for (float& v : real[static_cast<size_t>(l.weight) + 1]) v = 0.1f * rng.symmetric();
  }
}

// uint8 weights: per-array asymmetric quantisation over the real range with
// both end codes used; the real values become the dequantised ones.
net_quant quantise_weights(const std::vector<float>& real, uint8_t* codes, std::vector<float>& dequantised) {
  const auto [lo_it, hi_it] = std::minmax_element(real.begin(), real.end());
  const net_quant q = range_quant(*lo_it, *hi_it);
  dequantised.resize(real.size());
  for (size_t i = 0; i < real.size(); ++i) {
    // For a range of -0.5 to 1.5 the scale is 0.00784314 and the zero point is 64, so -0.5 encodes
    // to -64 + 64 = 0. Codes are clamped to 0..255. portrait_generate passes the same vector as
    // real and dequantised, which works because real[i] is read before dequantised[i] is written.
    long code = std::lround(real[i] / q.scale) + q.zero_point;
    code = std::clamp(code, 0L, 255L);
    // The exact minimum and maximum elements are forced to codes 0 and 255, so both end codes
    // appear, as portrait_check requires, even where rounding would miss them.
    if (i == static_cast<size_t>(lo_it - real.begin())) code = 0;
    if (i == static_cast<size_t>(hi_it - real.begin())) code = 255;
    codes[i] = static_cast<uint8_t>(code);
    dequantised[i] = static_cast<float>(static_cast<int32_t>(code) - q.zero_point) * q.scale;
  }
  return q;
}

// ---- Calibration -----------------------------------------------------------------

struct layer_range {
  // Starts inverted, so the first observed value sets both bounds.
  float lo = std::numeric_limits<float>::max();
  float hi = std::numeric_limits<float>::lowest();
};

// A layer's range is the minimum and maximum over all its output values in the four frames, kinds
// 0 to 3; the visitor sees each layer's output as ref_forward produces it.
std::vector<layer_range> calibrate(const net_graph& g, const std::vector<std::vector<float>>& real) {
  std::vector<layer_range> ranges(g.layers.size());
  for (int kind = 0; kind < 4; ++kind) {
    const std::vector<uint8_t> frame = portrait_frame(kind, kCalibrationSeed + static_cast<uint64_t>(kind));
    ref_forward(g, real, frame.data(), [&](size_t i, const ref_tensor& t) {
      const auto [lo, hi] = std::minmax_element(t.v.begin(), t.v.end());
      ranges[i].lo = std::min(ranges[i].lo, *lo);
      ranges[i].hi = std::max(ranges[i].hi, *hi);
    });
  }
  return ranges;
}

// True when the pooling's first input comes from a plain relu; such a pooling takes over the
// relu's quadruple unchanged, while other poolings get their own lower bound.
bool crp_first_pool(const net_graph& g, const std::vector<int32_t>& producers, size_t i) {
  const int32_t p = producers[i * NET_MAX_INPUTS];
  return p >= 0 && g.layers[static_cast<size_t>(p)].op == NET_RELU;
}

}  // namespace

// Prints with "%.6g" and parses back, so 1 / 255 becomes 0.00392157; every stored quadruple float
// passes through here, and portrait_check compares against the same rounding.
float quant_r6(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return std::strtof(text, nullptr);
}

int32_t quant_zero_point(float min, float scale) {
  return static_cast<int32_t>(std::lround(-static_cast<double>(min) / scale));
}

// Builds a square synthetic RGB frame of PORTRAIT_INPUT_SIZE. Kind 0 holds gradients, kind 1
// uniform noise, kind 2 a bright ellipse on a dark background, and any other kind a dark ellipse
// on a graded lighter background. The ellipse centre lies within ±8 of the middle, with semi-axes
// 28 to 39 across and 36 to 47 down. The same kind and seed always give the same bytes.
std::vector<uint8_t> portrait_frame(int kind, uint64_t seed) {
  const int32_t n = PORTRAIT_INPUT_SIZE;
  std::vector<uint8_t> rgb(static_cast<size_t>(n) * n * 3);
  prng rng{seed};
  const int32_t cx = n / 2 + rng.below(17) - 8, cy = n / 2 + rng.below(17) - 8;
  const int32_t rx = 28 + rng.below(12), ry = 36 + rng.below(12);
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * n + x) * 3];
      const int64_t dx = x - cx, dy = y - cy;
      // The ellipse test stays in integers, dx²·ry² + dy²·rx² ≤ rx²·ry², computed in 64 bits so
      // the products do not overflow.
      const bool inside = dx * dx * ry * ry + dy * dy * rx * rx <= static_cast<int64_t>(rx) * rx * ry * ry;
      // Noise in [-12, 12] is drawn for every pixel of every kind, and kind 1 draws three more
      // values after it, so the stream position depends on the kind.
      const int32_t noise = rng.below(25) - 12;
      int32_t v[3];
      switch (kind) {
        case 0:
          v[0] = 2 * x;
          v[1] = 2 * y;
          v[2] = x + y;
          break;
        case 1:
          v[0] = rng.below(256);
          v[1] = rng.below(256);
          v[2] = rng.below(256);
          break;
        case 2:
          v[0] = (inside ? 215 : 45) + noise;
          v[1] = (inside ? 190 : 60) + noise;
          v[2] = (inside ? 170 : 70) + noise;
          break;
        default:
          v[0] = (inside ? 30 : 150 + y / 2) + noise;
          v[1] = (inside ? 40 : 140 + x / 2) + noise;
          v[2] = (inside ? 50 : 170) + noise;
          break;
      }
      // Clamped to 0..255 because the noise can push values past either end.
      for (int32_t c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(v[c], 0, 255));
    }
  }
  return rgb;
}

std::string portrait_generate(portrait_weight_set set, portrait_model& out) {
  const net_graph& g = portrait_graph();
  std::vector<std::vector<float>> real(g.weights.size());
  for (size_t i = 0; i < g.weights.size(); ++i)
    real[i].assign(static_cast<size_t>(g.weights[i].count()), 0.0f);
  // The data layer's mean, 128 per channel; its quadruple keeps 128 in min and max with no scale.
  real[0] = {128.0f, 128.0f, 128.0f};
  if (set == PORTRAIT_SET_BRIGHTNESS) {
    const std::string error = brightness_weights(g, real);
    if (!error.empty()) return error;
  } else {
    calibrated_weights(g, real);
  }

  // Zero-filled first, so bytes no weight entry covers come out as zeros.
  out.data.assign(g.data_bytes, 0);
  out.weight_quant.assign(g.weights.size(), net_quant{});
  out.layer_quant.assign(g.layers.size(), net_quant{});
  out.weight_quant[0] = net_quant{128.0f, 128.0f, 0.0f, 0};

  // Weights first: their quantisation does not depend on the activations.
  for (size_t i = 1; i < g.weights.size(); ++i) {
    const net_weight& w = g.weights[i];
    if (w.type == NET_U8) {
      // Writes the codes into the model data and replaces real[i] with the dequantised values, so
      // calibration runs the weights the quantised pipeline will actually see.
      out.weight_quant[i] = quantise_weights(real[i], &out.data[w.offset], real[i]);
    } else if (w.type == NET_F32) {
      const auto [lo, hi] = std::minmax_element(real[i].begin(), real[i].end());
      net_quant q{quant_r6(*lo), quant_r6(*hi), 0.0f, 0};
      const double span = static_cast<double>(q.max) - q.min;
      if (span > 0.0) {
        // Float bias arrays use 254 steps and zero point lround(1 - min / scale): min -1 and max
        // 1.54 give scale 0.01 and zero point 101. Other float arrays follow range_quant's rule,
        // and an array whose values are all equal keeps scale and zero point 0.
        q.scale = quant_r6(span / (w.bias ? 254.0 : 255.0));
        q.zero_point = w.bias ? static_cast<int32_t>(std::lround(1.0 - static_cast<double>(q.min) / q.scale))
                              : quant_zero_point(q.min, q.scale);
      }
      out.weight_quant[i] = q;
    }
  }

  // Calibration runs after weight quantisation, so it sees the dequantised uint8 weights.
  const std::vector<layer_range> ranges = calibrate(g, real);
  const std::vector<int32_t> producers = net_input_producers(g);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    const int32_t p = producers[i * NET_MAX_INPUTS];
    // Each quadruple is derived from the first input's, which must already be set, so producers
    // must come earlier in the layer list; a layer without a producer sees (0, 255, 1, 0).
    const net_quant in = p >= 0 ? out.layer_quant[static_cast<size_t>(p)] : net_quant{0.0f, 255.0f, 1.0f, 0};
    net_quant& q = out.layer_quant[i];
    switch (l.op) {
      case NET_DATA:
        q = kDataQuant;
        break;
      case NET_RELUMA:
        q = kClippedQuant;
        break;
      case NET_RELU:
        // A plain relu keeps its input's maximum and starts at 0, with 255 steps between.
        q = net_quant{0.0f, in.max, quant_r6(in.max / 255.0), 0};
        break;
      case NET_INTERP:
        q = in;
        break;
      case NET_MAXPOOL:
        if (crp_first_pool(g, producers, i)) {
          q = in;
        } else {
          q.max = in.max;
          // The lower bound is the calibrated minimum, raised to at most 0 and never below the
          // input's minimum; the maximum is always the input's.
          q.min = std::max(quant_r6(std::min(ranges[i].lo, 0.0f)), in.min);
          q.scale = quant_r6((static_cast<double>(q.max) - q.min) / 255.0);
          q.zero_point = quant_zero_point(q.min, q.scale);
        }
        break;
      case NET_CONV:
      case NET_ESUM: {
        float lo = ranges[i].lo, hi = ranges[i].hi;
        q = calibrated_quant(lo, hi);
        if (is_uint8_conv(g, l)) {
          // The quantised convolutions need in * weight / out scale below one.
          const net_quant& wq = out.weight_quant[static_cast<size_t>(l.weight)];
          // While the multiplier is at least 0.999, both ends are stretched by 1.01 times the
          // multiplier, which raises the output scale by about as much. A multiplier of 1.2
          // stretches the range by about 1.212 and brings the multiplier to about 0.99. The low
          // end is at least -scale, so the range keeps a negative side.
          for (double m = multiplier(in, wq, q); m >= 0.999; m = multiplier(in, wq, q)) {
            lo = std::min(q.min, -q.scale) * static_cast<float>(m * 1.01);
            hi = q.max * static_cast<float>(m * 1.01);
            q = calibrated_quant(lo, hi);
          }
        }
        break;
      }
      default:  // kinds the portrait graph does not have
        break;
    }
    if (is_uint8_conv(g, l)) {
      // Bias in units of input scale x weight scale.
      const size_t b = static_cast<size_t>(l.weight) + 1;
      // The bias scale is input scale x weight scale, rounded by quant_r6: an input scale of 0.02
      // and a weight scale of 0.005 give 0.0001, so a bias of 0.05 becomes code 500. Codes are
      // clamped to the int32 range and written with memcpy, which needs no alignment.
      const float scale = quant_r6(static_cast<double>(in.scale) * out.weight_quant[b - 1].scale);
      out.weight_quant[b] = net_quant{0.0f, 0.0f, scale, 0};
      int32_t* codes = reinterpret_cast<int32_t*>(&out.data[g.weights[b].offset]);
      for (size_t k = 0; k < real[b].size(); ++k) {
        const double v = std::nearbyint(static_cast<double>(real[b][k]) / scale);
        const int32_t code = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
        std::memcpy(&codes[k], &code, 4);
      }
    }
  }

  // Float arrays are copied last, from their final real values.
  for (size_t i = 0; i < g.weights.size(); ++i) {
    if (g.weights[i].type == NET_F32)
      std::memcpy(&out.data[g.weights[i].offset], real[i].data(), g.weights[i].bytes);
  }
  // Ends with portrait_check's verdict: "" when every rule holds, else the first failure.
  return portrait_check(out.data.data(), out.weight_quant.data(), out.layer_quant.data());
}

// Decodes each array by type: floats are copied raw, uint8 codes become (code - zero point) x
// scale, and every other type is read as int32 codes times the scale, as the biases are written.
std::vector<std::vector<float>> portrait_real_weights(const uint8_t* data, const net_quant* weight_quant) {
  const net_graph& g = portrait_graph();
  std::vector<std::vector<float>> real(g.weights.size());
  for (size_t i = 0; i < g.weights.size(); ++i) {
    const net_weight& w = g.weights[i];
    const net_quant& q = weight_quant[i];
    real[i].resize(static_cast<size_t>(w.count()));
    for (size_t k = 0; k < real[i].size(); ++k) {
      const uint8_t* p = data + w.offset;
      if (w.type == NET_F32) {
        std::memcpy(&real[i][k], p + 4 * k, 4);
      } else if (w.type == NET_U8) {
        real[i][k] = static_cast<float>(static_cast<int32_t>(p[k]) - q.zero_point) * q.scale;
      } else {
        int32_t v;
        std::memcpy(&v, p + 4 * k, 4);
        real[i][k] = static_cast<float>(static_cast<double>(v) * q.scale);
      }
    }
  }
  return real;
}

namespace {

// Relative tolerance of 1e-5 of the larger magnitude; two zeros count as equal.
bool near_r6(double a, double b) { return std::fabs(a - b) <= 1e-5 * std::max(std::fabs(a), std::fabs(b)); }

std::string fail(const std::string& what, const std::string& name) { return name + ": " + what; }

}  // namespace

// Returns the first failure as "name: reason", checking weights before layers; "" means every rule
// holds.
std::string portrait_check(const uint8_t* data, const net_quant* wq, const net_quant* lq) {
  const net_graph& g = portrait_graph();
  for (size_t i = 0; i < g.weights.size(); ++i) {
    const net_weight& w = g.weights[i];
    const net_quant& q = wq[i];
    const std::string name = "weight " + std::to_string(i);
    if (w.type == NET_U8) {
      const uint8_t* codes = data + w.offset;
      const uint8_t* end = codes + w.bytes;
      // Both end codes must appear in every uint8 array.
      if (std::find(codes, end, 0) == end || std::find(codes, end, 255) == end) {
        return fail("uint8 weights do not use both codes 0 and 255", name);
      }
      // The scale must be positive and, within near_r6, equal to (max - min) / 255.
      if (!near_r6(q.scale, (static_cast<double>(q.max) - q.min) / 255.0) || q.scale <= 0.0f) {
        return fail("weight scale is not (max - min) / 255", name);
      }
      if (q.zero_point != quant_zero_point(q.min, q.scale)) return fail("weight zero point", name);
    }
  }
  const std::vector<int32_t> producers = net_input_producers(g);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    const net_quant& q = lq[i];
    const int32_t p = producers[i * NET_MAX_INPUTS];
    const net_quant in = p >= 0 ? lq[static_cast<size_t>(p)] : net_quant{0.0f, 255.0f, 1.0f, 0};
    auto same = [](const net_quant& a, const net_quant& b) {
      return a.min == b.min && a.max == b.max && a.scale == b.scale && a.zero_point == b.zero_point;
    };
    switch (l.op) {
      case NET_DATA:
        if (!same(q, kDataQuant)) return fail("data quadruple", l.name);
        break;
      case NET_RELUMA:
        if (!same(q, kClippedQuant)) return fail("clipped relu quadruple", l.name);
        break;
      case NET_RELU:
        // Compared exactly, because generation computes the same expression with the same
        // rounding.
        if (q.min != 0.0f || q.max != in.max || q.zero_point != 0 || q.scale != quant_r6(in.max / 255.0)) {
          return fail("plain relu quadruple is not (0, input max, max / 255, 0)", l.name);
        }
        break;
      case NET_INTERP:
        if (!same(q, in)) return fail("bilinear quadruple differs from its input's", l.name);
        break;
      case NET_MAXPOOL:
        if (crp_first_pool(g, producers, i)) {
          if (!same(q, in)) return fail("first pooling quadruple differs from the relu's", l.name);
          break;
        }
        // The maximum must equal the input's and the minimum must not lie below it. Control then
        // falls through to the scale and zero point checks but skips the zero-inside test.
        if (q.max != in.max || q.min < in.min) return fail("second pooling range", l.name);
        [[fallthrough]];
      case NET_CONV:
      case NET_ESUM:
        if (l.op != NET_MAXPOOL && !(q.min < 0.0f && q.max > 0.0f))
          return fail("range does not hold 0", l.name);
        if (!near_r6(q.scale, (static_cast<double>(q.max) - q.min) / 255.0)) return fail("scale", l.name);
        // The zero point must equal the recomputed value and fit in 0..255.
        if (q.zero_point != quant_zero_point(q.min, q.scale) || q.zero_point < 0 || q.zero_point > 255) {
          return fail("zero point", l.name);
        }
        break;
      default:
        break;
    }
    if (is_uint8_conv(g, l)) {
      const net_quant& w = wq[static_cast<size_t>(l.weight)];
      const net_quant& b = wq[static_cast<size_t>(l.weight) + 1];
      const double m = multiplier(in, w, q);
      // The multiplier must lie strictly between 0 and 1; generation's loop stops below 0.999.
      if (!(m > 0.0 && m < 1.0)) return fail("multiplier outside (0, 1): " + std::to_string(m), l.name);
      // The bias quadruple needs zero point 0, max 0, and a scale exactly equal to the recomputed
      // input scale x weight scale; min is not checked.
      if (b.zero_point != 0 || b.max != 0.0f ||
          b.scale != quant_r6(static_cast<double>(in.scale) * w.scale)) {
        return fail("bias quadruple is not (-, 0, input scale x weight scale, 0)", l.name);
      }
    }
  }
  return "";
}
