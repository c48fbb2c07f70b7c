// Naive pooling references over a pool_geometry, in double precision. The
// window of output (oy, ox) starts at input row oy * stride_h - pad_top and
// column ox * stride_w - pad_left and covers kernel_h x kernel_w cells; only
// the cells inside the input are read (the bottom and right pads only ever
// matter to an average's divisor).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry.h"
#include "ref_layout.h"

namespace testsupport {

struct max_pool_result {
  std::vector<double> value;   // batch x channels x out_h x out_w in the layout given
  std::vector<int64_t> index;  // same order
};

// Maximum of each window, scanned row by row, each row left to right; the
// first element strictly greater than the running maximum (which begins at
// `start`) wins, so the first occurrence of the maximum is recorded. Index:
// y * in_w + x within the channel plane for kNCHW, (y * in_w + x) * channels
// + c within the image for kNHWC; -1 (and value `start`) when no element
// beats `start`, e.g. an empty window. Backends that start from 0 or from the
// lowest float pass that as `start`.
max_pool_result max_pool_ref(const pool_geometry& g, int layout, const float* in, double start = -INFINITY);
max_pool_result max_pool_ref(const pool_geometry& g, int layout, const uint8_t* in, double start = -INFINITY);

// What an average divides its window's sum by.
enum class avg_divisor {
  full_window,    // kernel_h * kernel_w, wherever the window lies
  inside_input,   // the window's cells inside the input
  inside_padded,  // its cells inside the padded input: pad cells count, cells past the bottom/right pads not
};

// Sum of the window's input cells over the divisor (NaN where it is 0);
// uint8 values are summed as codes.
std::vector<double> avg_pool_ref(const pool_geometry& g, int layout, const float* in, avg_divisor d);
std::vector<double> avg_pool_ref(const pool_geometry& g, int layout, const uint8_t* in, avg_divisor d);

}  // namespace testsupport
