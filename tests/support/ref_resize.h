// Naive bilinear resize, in double precision, with the engine's sampling
// rule: no half-pixel offset, output row oy samples input row oy * s with
// s = in_h / out_h, or (in_h - 1) / (out_h - 1) with align-corners, and
// s = 0 when out_h is 1; the row below is the next one, clamped to the last.
// Columns alike.
#pragma once

#include <cstdint>
#include <vector>

#include "ref_layout.h"

namespace testsupport {

// Every (image, channel) plane of `in` (shape `in_shape`, in `layout`)
// resized to out_h x out_w, in `layout`; uint8 values are interpolated as codes.
std::vector<double> bilinear_ref(const float* in, const shape4& in_shape, int out_h, int out_w, int layout,
                                 bool align_corners);
std::vector<double> bilinear_ref(const uint8_t* in, const shape4& in_shape, int out_h, int out_w, int layout,
                                 bool align_corners);

}  // namespace testsupport
