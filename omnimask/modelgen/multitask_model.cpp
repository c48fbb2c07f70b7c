/*
 * Builds deterministic weights for the multitask networks that carry one brightness signal from
 * the input to the mask and scene heads. multitask_real_values walks t2's graph in layer order and
 * tracks, per layer, which channel carries the signal. It writes seeded random weights, clears
 * every weight that reads a carrying channel and puts the carrier on one output channel.
 * place_carrier then moves the taps to where the plan puts them, and every value is checked to be
 * exact in half precision. t7 takes the same values without the inner product. multitask_generate
 * lays the values into the model data, packing convolution weights into four-lane half-precision
 * images that multitask_unpack reads back.
 */
#include "multitask_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "carrier_taps.h"
#include "modelgen_prng.h"
#include "portrait_model.h"

namespace {

// next() >> 53 keeps the top 11 bits, 0 to 2047, so symmetric() runs from -1 to 1023 / 1024 in
// steps of 1 / 1024.
struct prng : splitmix64 {
  // A multiple of 1/1024 in [-1, 1): exact in half precision.
  float symmetric() { return static_cast<float>(static_cast<int32_t>(next() >> 53) - 1024) / 1024.0f; }
};

// Base of every convolution's seed: each convolution adds 0x1000 times its ordinal, and the inner
// product uses kSeed - 1.
constexpr uint64_t kSeed = 0x6d756c7469746173ull;
// The carrier: (R + G + B) / 512; 0.75 stands for a mean brightness of 128.
constexpr float kStemTap = 1.0f / 512.0f;
constexpr float kThreshold = 0.75f;
// Third class of the three-class head: never ahead.
constexpr float kThirdClass = -1.0f;
// Scene scores 32 k m - 3 k (k + 1): class k leads for m in
// [0.1875 k, 0.1875 (k + 1)), a mean brightness in [32 k, 32 (k + 1)), by 3
// over its neighbours in the middle of that range.
constexpr float kSceneGain = 32.0f;
// For m = 0.65625, the middle of class 3's range, classes 2, 3 and 4 score 24, 27 and 24.
constexpr float kSceneOffset = 3.0f;

// Half precision by truncation: exact for the values this generator makes,
// which multitask_real_values checks; no rounding rule is needed.
uint16_t float_to_half_one(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const int32_t e = static_cast<int32_t>((x >> 23) & 0xFFu) - 127;
  const uint32_t mant = x & 0x7FFFFFu;
  if (e < -24) return sign;  // zero, or too small to hold
  // Exponents above 15, including float infinities and NaNs, become infinity.
  if (e > 15) return static_cast<uint16_t>(sign | 0x7C00u);
  // Restores the implicit bit and shifts so the result counts units of 2^-24: e = -15 shifts by
  // 14, and e = -24 shifts by 23, leaving 1 for 2^-24.
  if (e < -14) return static_cast<uint16_t>(sign | ((mant | 0x800000u) >> (-e - 1)));  // subnormal
  // Rebiases the exponent by 15 and keeps the top 10 mantissa bits. The 13 dropped bits are why
  // the values must already be exact.
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e + 15) << 10) | (mant >> 13));
}

float half_to_float_one(uint16_t h) {
  const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
  const int32_t e = (h >> 10) & 0x1F;
  const int32_t f = h & 0x3FF;
  // Exponent 0 is zero or subnormal: f units of 2^-24.
  if (e == 0) return sign * std::ldexp(static_cast<float>(f), -24);
  if (e == 31) return sign * HUGE_VALF;
  // A normal half is (1024 + f) * 2^(e - 25), so e = 15 with f = 0 gives 1.0.
  return sign * std::ldexp(static_cast<float>(f | 0x400), e - 25);
}

// Per-layer state: kZero, kLive, or a non-negative index of the one channel that holds the
// carrier.
constexpr int32_t kZero = -1;  // the tensor is exactly zero
constexpr int32_t kLive = -2;  // every channel carries (the data layer)

// Four channels per texel, rounded up: c4(5) = 2.
uint32_t c4(int32_t c) { return static_cast<uint32_t>((c + 3) / 4); }

// Which tagged layers pass the carrier on; an adapter does so only at its decoder's own level.
bool carries(const multitask_tag& t) {
  switch (t.role) {
    case MT_MAIN:
    case MT_DECODER:
    case MT_SCENE:
      return true;
    case MT_ADAPTER:
      return t.level == t.decoder;
    default:
      return false;
  }
}

// Index of a t2 weight entry in t7 (no inner product), or -1.
int32_t t7_entry(int32_t e) { return e < 237 ? e : e > 238 ? e - 2 : -1; }

// The range always includes 0, since lo and hi start there. An all-zero entry keeps scale 0 and
// zero point 0; otherwise the rounded range is spread over 255 steps.
net_quant range_of(const std::vector<float>& v) {
  float lo = 0.0f, hi = 0.0f;
  for (float x : v) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  net_quant q{quant_r6(lo), quant_r6(hi), 0.0f, 0};
  if (q.max > q.min) {
    q.scale = quant_r6((static_cast<double>(q.max) - q.min) / 255.0);
    q.zero_point = quant_zero_point(q.min, q.scale);
  }
  return q;
}

// Moves each carrier convolution's taps from the middle of its window to
// where the plan puts them, so that every mask head's pixels stand on the
// frame pixels of their own position (decoder 1 exactly; the others are
// upsampled with aligned corners, whose grids cannot match the frame's, and
// stand nearest at their middle pixel). The carrier reads no padding: a
// padded pixel would read as black.
std::string place_carrier(const net_graph& g, const std::vector<std::vector<float>>& shape,
                          const std::vector<std::vector<size_t>>& carrier_rows,
                          std::vector<std::vector<float>>& real) {
  // Each mask layer's target is its first input's producer, the layer whose pixels the plan
  // aligns.
  std::vector<int32_t> targets;
  const std::vector<int32_t> producers = net_input_producers(g);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    if (g.layers[i].op != NET_MASK) continue;
    const int32_t p = producers[i * NET_MAX_INPUTS];
    if (p < 0) return g.layers[i].name + ": no input";
    targets.push_back(p);
  }
  carrier_plan plan;
  const std::string error = plan_carrier_taps(g, shape, targets, false, plan);
  if (!error.empty()) return error;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    if (plan.axis[i].empty()) continue;
    const net_weight& wd = g.weights[static_cast<size_t>(g.layers[i].weight)];
    // centre is where multitask_real_values put the carrier, tap 4 of a 3 x 3 window.
    const size_t taps = static_cast<size_t>(wd.h * wd.w), centre = taps / 2;
    const size_t k = static_cast<size_t>(std::max_element(plan.axis[i].begin(), plan.axis[i].end()) -
                                         plan.axis[i].begin());
    // The index of the axis's largest weight gives row k and column k, the same tap on both axes.
    // Shape {1} at start 2 in a 3 x 3 window gives tap 8.
    const size_t tap = k * static_cast<size_t>(wd.w) + k;
    std::vector<float>& w = real[static_cast<size_t>(g.layers[i].weight)];
    // Only carrier rows swap. The rest of each such row was cleared when the weights were made, so
    // the centre becomes 0 and the carrier lands on the planned tap.
    for (size_t row : carrier_rows[i]) std::swap(w[row * taps + centre], w[row * taps + tap]);
  }
  return "";
}

}  // namespace

float multitask_half(float v) { return half_to_float_one(float_to_half_one(v)); }

std::string multitask_real_values(multitask_net net, std::vector<std::vector<float>>& out) {
  // Built on t2's graph; t7's entries are the same without the inner product.
  const net_graph& g = multitask_graph(MULTITASK_T2);
  const std::vector<multitask_tag>& tags = multitask_tags(MULTITASK_T2);
  std::vector<std::vector<float>> real(g.weights.size());
  // Entry 0 gets three zeros here and its own fixed quantisation in multitask_generate.
  real[0].assign(3, 0.0f);
  const std::vector<int32_t> producers = net_input_producers(g);
  // Every layer counts as exactly zero until its case below sets it.
  std::vector<int32_t> state(g.layers.size(), kZero);
  std::vector<std::vector<float>> shape(g.layers.size());
  std::vector<std::vector<size_t>> carrier_rows(g.layers.size());  // (output, input) pairs of the carrier
  uint64_t conv_ordinal = 0;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    // A missing producer reads as live, like the data layer.
    auto in_state = [&](int32_t k) {
      const int32_t p = producers[i * NET_MAX_INPUTS + static_cast<size_t>(k)];
      return p < 0 ? kLive : state[static_cast<size_t>(p)];
    };
    switch (l.op) {
      case NET_DATA:
        state[i] = kLive;
        break;
      case NET_CONV: {
        const net_weight& wd = g.weights[static_cast<size_t>(l.weight)];
        const bool depthwise = l.conv.group != 1;
        const int32_t n = wd.n, m = wd.c, taps = wd.h * wd.w, centre = taps / 2;
        std::vector<float>& w = real[static_cast<size_t>(l.weight)];
        std::vector<float>& b = real[static_cast<size_t>(l.weight) + 1];
        // Each convolution's seed depends only on its ordinal among the convolutions in layer
        // order.
        prng rng{kSeed + 0x1000 * ++conv_ordinal};
        w.resize(static_cast<size_t>(n) * m * taps);
        for (float& v : w) v = rng.symmetric();
        b.assign(static_cast<size_t>(n), 0.0f);
        auto at = [&](int32_t o, int32_t c, int32_t t) -> float& {
          return w[(static_cast<size_t>(o) * m + c) * taps + t];
        };
        const int32_t s = in_state(0);
        // Nothing may reach the outputs from a channel that carries.
        for (int32_t o = 0; o < n; ++o) {
          for (int32_t c = 0; c < m; ++c) {
            // A depthwise output o reads only input channel o, so the channel it touches is o, not
            // c.
            const int32_t channel = depthwise ? o : c;
            if (s == kLive || channel == s) {
              for (int32_t t = 0; t < taps; ++t) at(o, c, t) = 0.0f;
            }
          }
        }
        // A zero input, or a tag that does not carry, makes the output kZero; its reads of the
        // carrier were just cleared.
        if (s == kZero || !carries(tags[i])) {
          state[i] = kZero;
          break;
        }
        // A decoder with at most three outputs is a mask head: its carrier goes to output 1 and
        // its biases set the comparison.
        const bool head = tags[i].role == MT_DECODER && n <= 3;
        // Depthwise keeps the carrier on its own channel. Elsewhere (number * 7 + 3) % n spreads
        // it, so number 2 with n 16 gives output 1.
        const int32_t co = depthwise ? s : head ? 1 : (l.number * 7 + 3) % n;
        // On the middle tap for now; the plan below moves it.
        for (int32_t c = 0; c < m; ++c) {
          // From live input every channel gets the stem tap, so the output is their sum over 512.
          // Otherwise only the carrying channel gets weight 1, and for depthwise that is its
          // single input slot 0.
          if (s != kLive && c != (depthwise ? 0 : s)) continue;
          at(co, c, centre) = s == kLive ? kStemTap : 1.0f;
          carrier_rows[i].push_back(static_cast<size_t>(co) * m + c);
        }
        // A single-tap shape, which the planner only shifts within the window.
        shape[i] = {1.0f};
        if (head) {
          // Channel 0 scores the threshold and channel 1 the carrier, so channel 1 leads where the
          // carrier exceeds 0.75.
          b[0] = kThreshold;
          if (n == 3) b[2] = kThirdClass;
        }
        state[i] = co;
        break;
      }
      case NET_ESUM: {
        const int32_t a = in_state(0), c = in_state(1);
        // The carrier must reach a sum from one side only.
        if (a != kZero && c != kZero) return l.name + ": two carriers meet";
        state[i] = a != kZero ? a : c;
        break;
      }
      case NET_INNERPRODUCT: {
        const int32_t s = in_state(0);
        // This needs a channel index; a live or zero input has no single carrying channel.
        if (s < 0) return l.name + ": no carrier";
        const net_weight& wd = g.weights[static_cast<size_t>(l.weight)];
        std::vector<float>& w = real[static_cast<size_t>(l.weight)];
        std::vector<float>& b = real[static_cast<size_t>(l.weight) + 1];
        prng rng{kSeed - 1};
        w.resize(static_cast<size_t>(wd.count()));
        for (float& v : w) v = rng.symmetric();
        b.resize(static_cast<size_t>(l.channels));
        for (int32_t k = 0; k < l.channels; ++k) {
          // In this flat index, row s feeds the carrier to output k with gain 32k; all other
          // weights stay random.
          w[static_cast<size_t>(s) * l.channels + k] = kSceneGain * k;
          b[static_cast<size_t>(k)] = -kSceneOffset * k * (k + 1);
        }
        state[i] = kZero;
        break;
      }
      case NET_SOFTMAX:
      case NET_MASK:
        state[i] = kZero;
        break;
      default:  // relu, pooling, resize: the carrier stays where it is
        state[i] = in_state(0);
        break;
    }
  }
  const std::string error = place_carrier(g, shape, carrier_rows, real);
  if (!error.empty()) return error;
  for (const std::vector<float>& v : real) {
    for (float x : v) {
      // float_to_half_one truncates, so any value that does not survive the round trip is rejected
      // here rather than stored changed.
      if (multitask_half(x) != x) return "a weight is not a half-precision number";
    }
  }
  if (net == MULTITASK_T2) {
    out = std::move(real);
    return "";
  }
  out.assign(multitask_graph(MULTITASK_T7).weights.size(), {});
  for (size_t e = 0; e < real.size(); ++e) {
    // Entries 237 and 238 have no place in t7, and later entries move down by two, so 240 becomes
    // 238.
    const int32_t k = t7_entry(static_cast<int32_t>(e));
    if (k >= 0) out[static_cast<size_t>(k)] = std::move(real[e]);
  }
  return "";
}

std::vector<uint16_t> multitask_pack(const float* weight, const float* bias, int32_t n, int32_t m, int32_t kh,
                                     int32_t kw, bool depthwise) {
  // Non-depthwise: one row per output, with taps * c4(m) weight texels plus one bias texel.
  // Depthwise: kh rows of kw * c4(n) texels plus one bias row. Example: n 8, m 6 and 3 x 3 give
  // width 9 * 2 + 1 = 19 and height 8.
  const uint32_t width = depthwise ? c4(n) * kw : static_cast<uint32_t>(kh * kw) * c4(m) + 1;
  const uint32_t height = depthwise ? static_cast<uint32_t>(kh) + 1 : static_cast<uint32_t>(n);
  std::vector<uint16_t> image(static_cast<size_t>(width) * height * 4, 0);
  auto lane = [&](uint32_t row, uint32_t texel, int32_t k) -> uint16_t& {
    return image[(static_cast<size_t>(row) * width + texel) * 4 + static_cast<size_t>(k)];
  };
  if (depthwise) {
    for (int32_t y = 0; y < kh; ++y) {
      for (int32_t x = 0; x < kw; ++x) {
        for (int32_t c = 0; c < n; ++c) {
          // Depthwise reads one weight per channel and tap, indexed as if m were 1. Channel c goes
          // to lane c % 4 of texel x * c4(n) + c / 4 in row y.
          lane(static_cast<uint32_t>(y), static_cast<uint32_t>(x) * c4(n) + static_cast<uint32_t>(c / 4),
               c % 4) = float_to_half_one(weight[(static_cast<size_t>(c) * kh + y) * kw + x]);
        }
      }
    }
    for (int32_t c = 0; c < n; ++c) {
      lane(static_cast<uint32_t>(kh), static_cast<uint32_t>(c / 4), c % 4) = float_to_half_one(bias[c]);
    }
    return image;
  }
  for (int32_t o = 0; o < n; ++o) {
    for (int32_t p = 0; p < kh * kw; ++p) {
      for (int32_t c = 0; c < m; ++c) {
        // Each of tap p's texels holds four input channels: c / 4 picks the texel and c % 4 the
        // lane.
        lane(static_cast<uint32_t>(o), static_cast<uint32_t>(p) * c4(m) + static_cast<uint32_t>(c / 4),
             c % 4) = float_to_half_one(weight[(static_cast<size_t>(o) * m + c) * kh * kw + p]);
      }
    }
    for (int32_t k = 0; k < 4; ++k) {
      // The bias texel of output o holds the biases of o's group of four, with indices past n - 1
      // clamped: n 6 and o 5 give biases 4, 5, 5, 5.
      lane(static_cast<uint32_t>(o), width - 1, k) =
          float_to_half_one(bias[std::min(4 * (o / 4) + k, n - 1)]);
    }
  }
  return image;
}

std::string multitask_generate(multitask_net net, multitask_model& out) {
  const net_graph& g = multitask_graph(net);
  std::vector<std::vector<float>> real;
  const std::string error = multitask_real_values(net, real);
  if (!error.empty()) return error;
  // The data is zero-filled, so placeholder entries and any gaps stay zero.
  out.data.assign(g.data_bytes, 0);
  out.weight_quant.assign(g.weights.size(), net_quant{});
  out.weight_quant[0] = net_quant{0.0f, 1e-10f, 3.92157e-13f, 0};
  for (size_t e = 0; e < g.weights.size(); ++e) {
    const net_weight& w = g.weights[e];
    uint8_t* dst = &out.data[w.offset];
    if (w.type == NET_PLACEHOLDER) continue;
    // Entry 0 keeps the fixed quantisation above; every other entry takes its range from its
    // values.
    if (e > 0) out.weight_quant[e] = range_of(real[e]);
    const net_layer& l = g.layers[static_cast<size_t>(w.layer)];
    // A non-bias F16 convolution weight is packed together with the next entry, which is read as
    // its biases.
    if (w.type == NET_F16 && l.op == NET_CONV && !w.bias) {
      const std::vector<uint16_t> image =
          multitask_pack(real[e].data(), real[e + 1].data(), w.n, w.c, w.h, w.w, l.conv.group != 1);
      // The packed image must fill exactly the bytes the graph gives the entry.
      if (image.size() * 2 != w.bytes) return l.name + ": packed image of an unexpected size";
      std::memcpy(dst, image.data(), w.bytes);
    } else if (w.type == NET_F16) {
      for (size_t k = 0; k < real[e].size(); ++k) {
        const uint16_t h = float_to_half_one(real[e][k]);
        std::memcpy(dst + 2 * k, &h, 2);
      }
    } else {
      // Any other type is copied byte for byte from the float values, w.bytes of them.
      std::memcpy(dst, real[e].data(), w.bytes);
    }
  }
  return "";
}

std::vector<std::vector<float>> multitask_unpack(multitask_net net, const uint8_t* data) {
  const net_graph& g = multitask_graph(net);
  std::vector<std::vector<float>> real(g.weights.size());
  auto half_at = [](const uint8_t* p, size_t k) {
    uint16_t h;
    std::memcpy(&h, p + 2 * k, 2);
    return half_to_float_one(h);
  };
  for (size_t e = 0; e < g.weights.size(); ++e) {
    const net_weight& w = g.weights[e];
    const uint8_t* src = data + w.offset;
    const net_layer& l = g.layers[static_cast<size_t>(w.layer)];
    // F32 entries come back as raw floats; F16 entries other than packed convolution weights come
    // back as plain halves.
    if (w.type == NET_F32) {
      real[e].resize(w.bytes / 4);
      std::memcpy(real[e].data(), src, w.bytes);
    } else if (w.type == NET_F16 && !(l.op == NET_CONV && !w.bias)) {
      real[e].resize(w.bytes / 2);
      for (size_t k = 0; k < real[e].size(); ++k) real[e][k] = half_at(src, k);
    } else if (w.type == NET_F16) {
      // The image back to N x M x KH x KW and the biases.
      const bool depthwise = l.conv.group != 1;
      const int32_t n = w.n, m = w.c, kh = w.h, kw = w.w;
      std::vector<float>& wt = real[e];
      // The biases are read from the image's bias texels into the next entry.
      std::vector<float>& b = real[e + 1];
      wt.resize(static_cast<size_t>(n) * m * kh * kw);
      b.resize(static_cast<size_t>(n));
      const uint32_t width = depthwise ? c4(n) * kw : static_cast<uint32_t>(kh * kw) * c4(m) + 1;
      auto lane = [&](uint32_t row, uint32_t texel, int32_t k) {
        return half_at(src, (static_cast<size_t>(row) * width + texel) * 4 + static_cast<size_t>(k));
      };
      for (int32_t o = 0; o < n; ++o) {
        for (int32_t c = 0; c < m; ++c) {
          for (int32_t y = 0; y < kh; ++y) {
            for (int32_t x = 0; x < kw; ++x) {
              const float v =
                  depthwise
                      ? lane(static_cast<uint32_t>(y), static_cast<uint32_t>(x) * c4(n) + o / 4, o % 4)
                      : lane(static_cast<uint32_t>(o),
                             static_cast<uint32_t>(y * kw + x) * c4(m) + static_cast<uint32_t>(c / 4), c % 4);
              wt[((static_cast<size_t>(o) * m + c) * kh + y) * kw + x] = v;
            }
          }
        }
        b[static_cast<size_t>(o)] = depthwise
                                        ? lane(static_cast<uint32_t>(kh), static_cast<uint32_t>(o / 4), o % 4)
                                        : lane(static_cast<uint32_t>(o), width - 1, o % 4);
      }
    }
  }
  return real;
}
