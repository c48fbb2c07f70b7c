// Where the constructed weights put their brightness carrier. Every
// convolution, pooling and resize moves the point of the input a pixel
// stands for: a stride-2 window with no leading pad centred on its middle tap
// stands half an input pixel after the pair it summarises, and a resize
// without the half-pixel offset reads input pixel i as output pixel
// i * out / in. The plan follows the graph's geometry from the input to the
// chosen outputs and picks, per carrier convolution, the mean tap (on both
// axes; the graphs are square) that puts every output pixel on the input
// pixel of its own position, reading no padding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_graph.h"

struct carrier_plan {
  // Per layer: the mean tap of a carrier convolution (a multiple of 1/64,
  // between its first and last tap), -1 elsewhere.
  std::vector<double> mean_tap;
  // Per target: the input pixel its middle pixel stands for minus its own
  // position, in input pixels, after the plan (0 where fully compensated).
  std::vector<double> residual;
};

// `carrier_conv[i]` marks the convolutions that pass the carrier on; every
// other convolution outputs zeros. `targets` are the layers whose output
// pixels must sit on the input pixels of the same position; a convolution on
// the path of an earlier target keeps the taps that target chose. "" or what
// went wrong.
std::string plan_carrier_taps(const net_graph& g, const std::vector<bool>& carrier_conv,
                              const std::vector<int32_t>& targets, carrier_plan& out);

// The weights along one axis of a `k`-tap window whose mean tap is
// `mean_tap`: shared between the two taps around it.
void carrier_axis_weights(double mean_tap, int32_t k, float* w);
