// Naive convolution references over a conv_geometry: every output element is
// the plain sum over its window, in double precision for float data and in
// exact integers for uint8 data. Dense, grouped and depthwise convolutions,
// dilation and asymmetric pads all follow from the one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry.h"
#include "ref_layout.h"

namespace testsupport {

// Element counts of the operands: input batch x in_c x in_h x in_w, output
// batch x out_c x out_h x out_w, weights out_c filters of in_c/group channels.
size_t conv_input_count(const conv_geometry& g);
size_t conv_weight_count(const conv_geometry& g);
size_t conv_output_count(const conv_geometry& g);

// `layout` (kNCHW or kNHWC) orders input and output alike. `weight_layout`
// kNCHW stores the weights [out_c][in_c/group][kernel_h][kernel_w], kNHWC
// [out_c][kernel_h][kernel_w][in_c/group]. Output channel o reads the input
// channels of its group, (o / (out_c/group)) * (in_c/group) onward. Taps in
// the padding add nothing. The bias (one per output channel) may be NULL.
//
// Float: when `magnitude` is given it receives, per output element, |bias|
// plus the sum of |w * x| over the taps, the scale of the rounding error any
// float kernel may make (a tolerance of a few float epsilons times it holds
// for every summation order).
std::vector<double> conv_ref(const conv_geometry& g, int layout, const float* in, const float* weights,
                             int weight_layout, const float* bias, std::vector<double>* magnitude = nullptr);

// uint8: the sum over the taps of (x - in_zero_point) * (w - weight_zero_point)
// plus the bias; padded taps stand for the input zero point and add nothing.
// Requantise with requantize() of ref_quant.h.
std::vector<int64_t> conv_ref(const conv_geometry& g, int layout, const uint8_t* in, int32_t in_zero_point,
                              const uint8_t* weights, int32_t weight_zero_point, int weight_layout,
                              const int32_t* bias);

}  // namespace testsupport
