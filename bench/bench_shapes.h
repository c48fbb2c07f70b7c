// The portrait network's convolution and pooling layers (128 x 128 input),
// one row per distinct shape, named by the first layer that has it; `layers`
// counts the network's layers of that shape. The benchmarks of every backend
// read these rows, so their figures name the same layers.
#pragma once

#include <cstdint>
#include <string>

#include "geometry.h"
#include "opp_params.h"

namespace bench {

struct conv_shape {
  const char* layer;
  int layers;
  int in_c, size, out_c;  // size: input rows and columns
  int kernel, stride;
  bool depthwise;
  bool float_weights;  // the first nine convolutions; the rest are uint8

  // 3x3 layers pad 1 on every side at stride 1 and only below and right at
  // stride 2, as the network's records do.
  conv_geometry geometry() const {
    const int before = kernel == 3 && stride == 1 ? 1 : 0, after = kernel == 3 ? 1 : 0;
    conv_geometry g = conv_geometry_grid(in_c, size, size, kernel, kernel, 1, 1, before, before, after, after,
                                         stride, stride);
    g.out_c = out_c;
    g.group = depthwise ? in_c : 1;
    return g;
  }
  opp_conv record() const {
    const conv_geometry g = geometry();
    return opp_conv{g.out_c,     g.kernel_h, g.kernel_w, g.pad_top, g.pad_left, g.pad_bottom,
                    g.pad_right, g.stride_h, g.stride_w, 1,         1,          g.group,
                    0,           1,          0,          -1.0f};
  }
  int64_t macs() const {
    const conv_geometry g = geometry();
    return int64_t(g.out_h) * g.out_w * g.out_c * g.kernel_h * g.kernel_w * (g.in_c / g.group);
  }
  // For benchmark names: "conv2d_24_16x32x32_to_16_k3s1".
  std::string name() const {
    std::string s = layer;
    for (char& c : s)
      if (c == '/') c = '_';
    return s + "_" + std::to_string(in_c) + "x" + std::to_string(size) + "x" + std::to_string(size) + "_to_" +
           std::to_string(out_c) + "_k" + std::to_string(kernel) + "s" + std::to_string(stride);
  }
};

// Run order of their first layer.
inline constexpr conv_shape kPortraitConvs[] = {
    {"conv2d/1", 1, 3, 128, 16, 3, 2, false, true},
    {"depthwise_conv2d/3", 1, 16, 64, 16, 3, 1, true, true},
    {"conv2d/6", 1, 16, 64, 8, 1, 1, false, true},
    {"conv2d/7", 1, 8, 64, 48, 1, 1, false, true},
    {"depthwise_conv2d/9", 1, 48, 64, 48, 3, 2, true, true},
    {"conv2d/12", 2, 48, 32, 8, 1, 1, false, true},
    {"conv2d/13", 1, 8, 32, 48, 1, 1, false, true},
    {"depthwise_conv2d/15", 1, 48, 32, 48, 3, 1, true, true},
    {"conv2d/20", 1, 8, 32, 48, 1, 1, false, false},
    {"conv2d/21", 1, 8, 32, 16, 1, 1, false, false},
    {"conv2d/24", 15, 16, 32, 16, 3, 1, false, false},
    {"depthwise_conv2d/28", 1, 48, 32, 48, 3, 2, true, false},
    {"conv2d/31", 1, 48, 16, 16, 1, 1, false, false},
    {"conv2d/32", 3, 16, 16, 96, 1, 1, false, false},
    {"depthwise_conv2d/34", 2, 96, 16, 96, 3, 1, true, false},
    {"conv2d/37", 2, 96, 16, 16, 1, 1, false, false},
    {"conv2d/65", 24, 16, 16, 16, 3, 1, false, false},
    {"depthwise_conv2d/69", 1, 96, 16, 96, 3, 2, true, false},
    {"conv2d/72", 1, 96, 8, 24, 1, 1, false, false},
    {"conv2d/73", 4, 24, 8, 144, 1, 1, false, false},
    {"depthwise_conv2d/75", 4, 144, 8, 144, 3, 1, true, false},
    {"conv2d/78", 3, 144, 8, 24, 1, 1, false, false},
    {"conv2d/116", 1, 144, 8, 32, 1, 1, false, false},
    {"conv2d/117", 3, 32, 8, 192, 1, 1, false, false},
    {"depthwise_conv2d/119", 2, 192, 8, 192, 3, 1, true, false},
    {"conv2d/122", 2, 192, 8, 32, 1, 1, false, false},
    {"conv2d/132", 1, 32, 8, 16, 1, 1, false, false},
    {"conv2d/135", 24, 16, 8, 16, 3, 1, false, false},
    {"depthwise_conv2d/139", 1, 192, 8, 192, 3, 2, true, false},
    {"conv2d/142", 1, 192, 4, 56, 1, 1, false, false},
    {"conv2d/143", 3, 56, 4, 336, 1, 1, false, false},
    {"depthwise_conv2d/145", 3, 336, 4, 336, 3, 1, true, false},
    {"conv2d/148", 2, 336, 4, 56, 1, 1, false, false},
    {"conv2d/179", 1, 336, 4, 112, 1, 1, false, false},
    {"conv2d/180", 1, 112, 4, 1280, 1, 1, false, false},
    {"conv2d/182", 1, 1280, 4, 32, 1, 1, false, false},
    {"conv2d/185", 14, 32, 4, 32, 3, 1, false, false},
    {"conv2d/220", 1, 32, 4, 16, 1, 1, false, false},
    {"conv2d/223", 9, 16, 4, 16, 3, 1, false, false},
    {"conv2d/339", 1, 16, 32, 2, 1, 1, false, false},
};

// The chained residual pooling: 5x5 windows at stride 1, pads 2, output the
// input's size.
struct pool_shape {
  const char* layer;
  int layers;
  int channels, size;

  pool_geometry geometry() const { return {1, channels, size, size, size, size, 5, 5, 1, 1, 2, 2, 2, 2}; }
  opp_pooling record() const { return opp_pooling{5, 5, 1, 1, 2, 2, 2, 2}; }
  int64_t window_cells() const { return int64_t(channels) * size * size * 25; }
  // For benchmark names: "16x32x32_k5s1" (the rows differ in size).
  std::string name() const {
    return std::to_string(channels) + "x" + std::to_string(size) + "x" + std::to_string(size) + "_k5s1";
  }
};

inline constexpr pool_shape kPortraitPools[] = {
    {"maxpooling/205", 2, 32, 4},
    {"maxpooling/246", 2, 16, 8},
    {"maxpooling/285", 2, 16, 16},
    {"maxpooling/324", 2, 16, 32},
};

}  // namespace bench
