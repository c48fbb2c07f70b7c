// Where the constructed weights put their brightness carrier. Every strided
// window and every resize moves the point of the input a pixel stands for: a
// stride-2 window without a leading pad, centred on its middle tap, stands half
// an input pixel after the pair it summarises, and a resize without the
// half-pixel offset reads input pixel i as output pixel i * out / in. The plan
// follows the graph's geometry from the input to the chosen outputs and places
// each carrier convolution's taps so that every output pixel stands on the
// input pixel of its own position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_graph.h"

struct carrier_plan {
  // Per layer: a carrier convolution's weights along either axis (the graphs
  // are square; a tap's weight is the product of its row's and column's),
  // empty elsewhere.
  std::vector<std::vector<float>> axis;
  // Per target: the input pixel its middle pixel stands for minus its own
  // position, in input pixels (0 where fully compensated).
  std::vector<double> residual;
};

// `shape[i]` is what carrier convolution i averages along an axis (weights
// summing to one, no longer than its window); empty for every layer that is
// not one, whose output is zero. Each shape is first centred on the pixels
// its output summarises (where that falls between two taps, on the earlier),
// then the carrier convolutions on each target's path, nearest the target
// first, move their shapes to cancel the target's offset; a convolution on an
// earlier target's path keeps its place. With `padding_neutral` (a padded
// pixel reads as the threshold) a shape may reach into the padding but every
// output pixel keeps some of its taps inside; otherwise (it reads as black) a
// shape never leaves the input. "" or what went wrong.
std::string plan_carrier_taps(const net_graph& g, const std::vector<std::vector<float>>& shape,
                              const std::vector<int32_t>& targets, bool padding_neutral, carrier_plan& out);
