// Seeded convolution and pooling geometries for differential tests. Draws go
// round a cycle of flavours so that any run of six includes the awkward
// cases: channel counts that leave remainders of 4, 8 and 16 lanes,
// asymmetric pads, a kernel larger than the input (padding makes it fit),
// stride 2 over odd sizes and a batch of 2; the rest is plain random. Every
// geometry is valid() with the complete output grid, and no pad reaches a
// whole window (real layers never do).
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "geometry.h"
#include "opp_params.h"

std::ostream& operator<<(std::ostream& os, const conv_geometry& g);
std::ostream& operator<<(std::ostream& os, const pool_geometry& g);

namespace testsupport {

// The operator records of a geometry, as a network would pass them (the
// convolution's unread extras as the writers fill them).
opp_conv conv_record(const conv_geometry& g);
opp_pooling pool_record(const pool_geometry& g);

enum class conv_kind { any, dense, grouped, depthwise };

// What a backend's kernel variant accepts; each list is drawn from uniformly.
struct conv_gen_options {
  conv_kind kind = conv_kind::any;
  std::vector<int> kernels = {1, 2, 3, 4, 5};  // sides
  bool square_kernel = false;
  std::vector<int> strides = {1, 2, 3};
  bool same_strides = false;
  std::vector<int> dilations = {1, 2};
  int max_pad = 3;        // a kernel larger than the input may need more
  int max_size = 17;      // input rows and columns from 1
  int max_channels = 33;  // input and output channels
  int max_batch = 2;
  int max_depth_multiplier = 1;  // output channels per input channel of a depthwise convolution
};

struct pool_gen_options {
  std::vector<int> kernels = {1, 2, 3, 4, 5};
  bool square_kernel = false;
  std::vector<int> strides = {1, 2, 3};
  bool same_strides = false;
  int max_pad = 2;
  int max_size = 17;
  int max_channels = 33;
  int max_batch = 2;
  // Output sizes rounded up as well as down: the last window may then reach
  // past the padded input.
  bool ceil_mode = true;
  // Every window has a cell inside the input (no all-padding windows).
  bool overlap_input = true;
};

class geometry_gen {
 public:
  explicit geometry_gen(uint32_t seed) : rng_(seed) {}
  conv_geometry conv(const conv_gen_options& o = {});
  pool_geometry pool(const pool_gen_options& o = {});
  // For the test's data, so that one seed fixes geometries and values.
  std::mt19937& rng() { return rng_; }

 private:
  int draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  int pick(const std::vector<int>& v) { return v[size_t(draw(0, int(v.size()) - 1))]; }
  int channels(int max, bool lanes);

  std::mt19937 rng_;
  unsigned conv_draws_ = 0, pool_draws_ = 0;
};

// `count` geometries from one seed, the awkward flavours among the first six.
std::vector<conv_geometry> conv_cases(uint32_t seed, int count, const conv_gen_options& o = {});
std::vector<pool_geometry> pool_cases(uint32_t seed, int count, const pool_gen_options& o = {});

}  // namespace testsupport
