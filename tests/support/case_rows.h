// Convolution and pooling cases written with their fields named, for tables
// a reader can check against a layer without counting positions:
//   conv_row("3x3 stride 2").input(8, 9, 11).output_channels(16).kernel(3).stride(2).pads(1)
// Unset fields are a single image, a 1x1 kernel, strides and dilations 1, no
// pads and group 1; the output rows and columns are the complete grid unless
// output() keeps its top-left part.
#pragma once

#include <ostream>

#include "geometry.h"

namespace testsupport {

class conv_row {
 public:
  explicit conv_row(const char* what) : what_(what) {}
  conv_row& batch(int n) { return set(g_.batch, n); }
  conv_row& input(int channels, int h, int w) {
    g_.in_c = channels;
    g_.in_h = h;
    g_.in_w = w;
    return *this;
  }
  conv_row& output_channels(int c) { return set(g_.out_c, c); }
  conv_row& kernel(int h, int w) { return pair(g_.kernel_h, g_.kernel_w, h, w); }
  conv_row& kernel(int k) { return kernel(k, k); }
  conv_row& stride(int h, int w) { return pair(g_.stride_h, g_.stride_w, h, w); }
  conv_row& stride(int s) { return stride(s, s); }
  conv_row& dilation(int d) { return pair(g_.dilation_h, g_.dilation_w, d, d); }
  conv_row& pads(int top, int left, int bottom, int right) {
    g_.pad_top = top;
    g_.pad_left = left;
    g_.pad_bottom = bottom;
    g_.pad_right = right;
    return *this;
  }
  conv_row& pads(int all) { return pads(all, all, all, all); }
  // The output: the first h rows and w columns of the grid.
  conv_row& output(int h, int w) {
    out_h_ = h;
    out_w_ = w;
    return *this;
  }
  // One filter per input channel (out_c follows in_c).
  conv_row& depthwise() {
    depthwise_ = true;
    return *this;
  }

  const char* what() const { return what_; }
  conv_geometry geometry() const {
    conv_geometry g = g_;
    if (depthwise_) g.out_c = g.group = g.in_c;
    g.out_h = out_h_ > 0 ? out_h_ : g.grid_h();
    g.out_w = out_w_ > 0 ? out_w_ : g.grid_w();
    return g;
  }

 private:
  conv_row& set(int32_t& field, int v) {
    field = v;
    return *this;
  }
  conv_row& pair(int32_t& a, int32_t& b, int va, int vb) {
    a = va;
    b = vb;
    return *this;
  }
  const char* what_;
  bool depthwise_ = false;
  int out_h_ = 0, out_w_ = 0;
  conv_geometry g_{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1};
};

// Output rows and columns round down unless ceil() is asked for, when the
// last window may reach past the padded input.
class pool_row {
 public:
  explicit pool_row(const char* what) : what_(what) {}
  pool_row& batch(int n) { return set(g_.batch, n); }
  pool_row& input(int channels, int h, int w) {
    g_.channels = channels;
    g_.in_h = h;
    g_.in_w = w;
    return *this;
  }
  pool_row& kernel(int h, int w) { return pair(g_.kernel_h, g_.kernel_w, h, w); }
  pool_row& kernel(int k) { return kernel(k, k); }
  pool_row& stride(int h, int w) { return pair(g_.stride_h, g_.stride_w, h, w); }
  pool_row& stride(int s) { return stride(s, s); }
  pool_row& pads(int top, int left, int bottom, int right) {
    g_.pad_top = top;
    g_.pad_left = left;
    g_.pad_bottom = bottom;
    g_.pad_right = right;
    return *this;
  }
  pool_row& pads(int all) { return pads(all, all, all, all); }
  pool_row& ceil() {
    ceil_ = true;
    return *this;
  }

  const char* what() const { return what_; }
  pool_geometry geometry() const {
    pool_geometry g = g_;
    g.out_h = extent(g.in_h + g.pad_top + g.pad_bottom, g.kernel_h, g.stride_h);
    g.out_w = extent(g.in_w + g.pad_left + g.pad_right, g.kernel_w, g.stride_w);
    return g;
  }

 private:
  int extent(int padded, int k, int s) const { return (padded - k + (ceil_ ? s - 1 : 0)) / s + 1; }
  pool_row& set(int32_t& field, int v) {
    field = v;
    return *this;
  }
  pool_row& pair(int32_t& a, int32_t& b, int va, int vb) {
    a = va;
    b = vb;
    return *this;
  }
  const char* what_;
  bool ceil_ = false;
  pool_geometry g_{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0};
};

inline std::ostream& operator<<(std::ostream& os, const conv_row& r) { return os << r.what(); }
inline std::ostream& operator<<(std::ostream& os, const pool_row& r) { return os << r.what(); }

}  // namespace testsupport
