// Plain float forward pass over a graph description: the oracle of the
// quantised pipeline and the model-data generator's calibration pass.
#pragma once

#include <cstdint>
#include <vector>

#include "net_graph.h"

struct ref_tensor {
  int32_t c = 0, h = 0, w = 0;
  std::vector<float> v;  // CHW
  float at(int32_t ch, int32_t y, int32_t x) const { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
};

// Runs every layer on an interleaved RGB image of the graph's input size.
// `weights` holds the real values of every weight array (index as in
// g.weights). `visit(i, out)` sees (and may change) every layer's output in run order; the
// returned tensor is the last layer's.
template <typename Visit>
ref_tensor ref_forward(const net_graph& g, const std::vector<std::vector<float>>& weights, const uint8_t* rgb,
                       Visit visit);

// The operators, on CHW tensors.
ref_tensor ref_data(const uint8_t* rgb, int32_t h, int32_t w, const float* mean, float scale);
ref_tensor ref_conv(const ref_tensor& in, const opp_conv& p, const float* weight, const float* bias);
void ref_relu(ref_tensor& t, float max_value);  // max_value <= 0: no clip
ref_tensor ref_esum(const std::vector<const ref_tensor*>& in);
ref_tensor ref_maxpool(const ref_tensor& in, const opp_pooling& p);
// Bilinear resize: output pixel o samples input position o * in / out (no
// half-pixel offset), clamped at the last pixel; with corners aligned
// o * (in - 1) / (out - 1).
ref_tensor ref_interp(const ref_tensor& in, int32_t out_h, int32_t out_w, bool align_corners = false);
ref_tensor ref_avgpool(const ref_tensor& in, const opp_pooling& p);
// Weight element (input i, output o) at i * out_c + o.
ref_tensor ref_innerproduct(const ref_tensor& in, int32_t out_c, const float* weight, const float* bias);
ref_tensor ref_softmax(const ref_tensor& in);
// One plane: 1 where class 1 leads class 0 and no third class leads class 1.
ref_tensor ref_mask(const ref_tensor& in);

template <typename Visit>
ref_tensor ref_forward(const net_graph& g, const std::vector<std::vector<float>>& weights, const uint8_t* rgb,
                       Visit visit) {
  std::vector<ref_tensor> outs(g.layers.size());
  const std::vector<int32_t> producer_of_input = net_input_producers(g);
  std::vector<int32_t> last_use(g.layers.size(), -1);
  for (size_t i = 0; i < g.layers.size(); ++i) {
    for (int32_t k = 0; k < g.layers[i].input_count; ++k) {
      const int32_t p = producer_of_input[i * NET_MAX_INPUTS + k];
      if (p >= 0) last_use[static_cast<size_t>(p)] = static_cast<int32_t>(i);
    }
  }
  ref_tensor result;
  for (size_t i = 0; i < g.layers.size(); ++i) {
    const net_layer& l = g.layers[i];
    auto input = [&](int32_t k) -> const ref_tensor& {
      return outs[static_cast<size_t>(producer_of_input[i * NET_MAX_INPUTS + k])];
    };
    ref_tensor out;
    switch (l.op) {
      case NET_DATA:
        out = ref_data(rgb, g.input_h, g.input_w, weights[static_cast<size_t>(l.weight)].data(), l.value);
        break;
      case NET_CONV:
        out = ref_conv(input(0), l.conv, weights[static_cast<size_t>(l.weight)].data(),
                       weights[static_cast<size_t>(l.weight) + 1].data());
        break;
      case NET_RELU:
      case NET_RELUMA:
        out = input(0);
        ref_relu(out, l.op == NET_RELUMA ? l.value : 0.0f);
        break;
      case NET_ESUM: {
        std::vector<const ref_tensor*> in;
        for (int32_t k = 0; k < l.input_count; ++k) in.push_back(&input(k));
        out = ref_esum(in);
        break;
      }
      case NET_MAXPOOL:
        out = ref_maxpool(input(0), l.pool);
        break;
      case NET_INTERP:
        out = ref_interp(input(0), l.out_h, l.out_w, l.interp.align_corners != 0);
        break;
      case NET_AVGPOOL:
        out = ref_avgpool(input(0), l.pool);
        break;
      case NET_INNERPRODUCT:
        out = ref_innerproduct(input(0), l.channels, weights[static_cast<size_t>(l.weight)].data(),
                               weights[static_cast<size_t>(l.weight) + 1].data());
        break;
      case NET_SOFTMAX:
        out = ref_softmax(input(0));
        break;
      case NET_MASK:
        out = ref_mask(input(0));
        break;
    }
    visit(i, out);
    // Tensors nobody reads any more are dropped; an in-place relu's input
    // keeps its own (pre-activation) values here, as the quantised pipeline
    // has consumed it by then.
    for (int32_t k = 0; k < l.input_count; ++k) {
      const int32_t p = producer_of_input[i * NET_MAX_INPUTS + k];
      if (p >= 0 && last_use[static_cast<size_t>(p)] == static_cast<int32_t>(i)) {
        outs[static_cast<size_t>(p)] = ref_tensor();
      }
    }
    if (i + 1 == g.layers.size()) result = out;
    outs[i] = std::move(out);
  }
  return result;
}
