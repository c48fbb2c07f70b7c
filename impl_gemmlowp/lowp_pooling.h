// Pooling kernels of the gemmlowp backend on raw uint8 images.
#pragma once

#include <cstdint>

#include "geometry.h"

// Max of each window clipped to the input (top and left pads shift it; an
// empty window gives 0), the first maximum in scan order. `index`, when not
// NULL, receives its position as float: y * in_w + x in the plane (NCHW) or
// (y * in_w + x) * channels + c in the image (NHWC).
void lowp_maxpool_u8(const uint8_t* in, uint8_t* out, float* index, const pool_geometry& g, int layout);

// The same for NCHW without index, with 16-lane blocks for 2x2 and 3x3
// windows at stride 2 without top or left pad; identical bytes.
void lowp_maxpooling_u8(const uint8_t* in, uint8_t* out, const pool_geometry& g);

// Average of each window: the sum of its input bytes (pads add nothing) times
// the area's multiplier, plus its rounding term, shifted. The area counts pad
// cells up to the outer edge of the bottom and right pads, which the caller
// has raised to at least the top and left ones.
void lowp_avgpool_u8(const uint8_t* in, uint8_t* out, const pool_geometry& g, int layout);
