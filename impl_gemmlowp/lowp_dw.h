// uint8 depthwise convolution on NHWC images, in the argument order of the
// legacy four-dimension form that the gemmlowp backend calls: each input
// channel ic feeds depth_multiplier output channels oc = ic * dm + m.
//
//   acc = bias[oc] + sum over taps inside the image of
//         (in[b, iy, ix, ic] + input_offset) * (filter[fy, fx, oc] + filter_offset)
//   out = clamp(output_offset + RoundingDivideByPOT(
//                 SaturatingRoundingDoublingHighMul(acc, output_multiplier), output_shift),
//               output_activation_min, output_activation_max)
//   iy = oy * stride_height - pad_height + dilation_height_factor * fy (ix alike).
#pragma once

#include <cstdint>

namespace lowp_dw {

// Sizes and strides of a 4-D array, depth first: sizes {depth, width,
// height, batch}, strides in elements.
struct Dims4 {
  int sizes[4];
  int strides[4];
};

// Dims4 of a dense NHWC array of `depth` x `width` x `height` x `batch`.
Dims4 DenseDims(int depth, int width, int height, int batch);

// False, with nothing written, when the dims do not agree: output depth =
// input depth * depth_multiplier, filter depth = output depth, bias of the
// output depth, equal batches, strides, dilations and multiplier at least 1,
// pads at least 0, input and filter offsets in -255..255, shift 0..31,
// activation bounds inside 0..255, dense arrays (the strides of DenseDims);
// also when its accumulators (one int32 per output channel, kept per thread)
// cannot be allocated.
bool DepthwiseConvU8(const uint8_t* input_data, const Dims4& input_dims, int32_t input_offset,
                     const uint8_t* filter_data, const Dims4& filter_dims, int32_t filter_offset,
                     const int32_t* bias_data, const Dims4& bias_dims, int stride_width, int stride_height,
                     int dilation_width_factor, int dilation_height_factor, int pad_width, int pad_height,
                     int depth_multiplier, int32_t output_offset, int32_t output_multiplier, int output_shift,
                     int32_t output_activation_min, int32_t output_activation_max, uint8_t* output_data,
                     const Dims4& output_dims);

}  // namespace lowp_dw
