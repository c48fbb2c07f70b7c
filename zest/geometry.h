// Geometry records of convolutions and poolings: built once per layer from
// its parameter record and tensor shapes, checked once, and handed to every
// kernel (im2col/col2im and each backend's kernels), which then trust it.
#pragma once

#include <cstdint>

struct _vtensor_;
struct opp_conv;
struct opp_pooling;

// One convolution (or the spatial side of a deconvolution) over images of
// in_c x in_h x in_w, writing out_c x out_h x out_w per image.
struct conv_geometry {
  int32_t batch;
  int32_t in_c, in_h, in_w;
  int32_t out_c, out_h, out_w;
  int32_t kernel_h, kernel_w;
  int32_t stride_h, stride_w;
  int32_t dilation_h, dilation_w;
  int32_t pad_top, pad_left, pad_bottom, pad_right;
  int32_t group;

  // Extent of one window in input pixels, dilation included.
  int64_t window_h() const { return int64_t(dilation_h) * (kernel_h - 1) + 1; }
  int64_t window_w() const { return int64_t(dilation_w) * (kernel_w - 1) + 1; }
  int64_t padded_h() const { return int64_t(in_h) + pad_top + pad_bottom; }
  int64_t padded_w() const { return int64_t(in_w) + pad_left + pad_right; }
  // Rows and columns of the complete output grid; 0 when not one window fits.
  int32_t grid_h() const;
  int32_t grid_w() const;
  // Input sizes, output rows and columns, kernel, strides and dilations at
  // least 1, pads at least 0, and the output rows and columns inside the
  // complete grid, so that every window a kernel visits lies in the padded
  // input. Channel counts other than in_c and the group are not looked at.
  bool spatial_ok() const;
  // spatial_ok, and in_c and out_c both divisible by the group.
  bool valid() const;
  bool channels_ok() const;
  bool depthwise() const { return group == in_c && in_c != 1; }
  // The filter bank (n, c, h, w) for this layer: [out_c][in_c / group]
  // [kernel_h][kernel_w], so a depthwise layer's is [out_c][1][kernel_h][kernel_w].
  bool weights_fit(const _vtensor_& weight) const;
};

// A record's dilation or group of 0 stands for 1: such a layer is computed as
// a plain one. Other values are kept for the checks to judge.
inline int32_t conv_unit_if_zero(int32_t v) { return v == 0 ? 1 : v; }

// From a layer's record and its input and output tensors (n, c, h, w whatever
// their layout); batch is the input's n. Dilations and group of 0 become 1.
conv_geometry conv_geometry_of(const opp_conv& param, const _vtensor_& input, const _vtensor_& output);
// From plain sizes with the output set to the complete grid (0 x 0 when no
// window fits).
conv_geometry conv_geometry_grid(int in_c, int in_h, int in_w, int kernel_h, int kernel_w, int dilation_h,
                                 int dilation_w, int pad_top, int pad_left, int pad_bottom, int pad_right,
                                 int stride_h, int stride_w);

// Rows [y0, y1) and columns [x0, x1) of one pooling window inside the input.
struct pool_window {
  int32_t y0, y1, x0, x1;
  int32_t count() const { return y1 > y0 && x1 > x0 ? (y1 - y0) * (x1 - x0) : 0; }
};

// One pooling over channels x in_h x in_w, writing out_h x out_w per channel.
// Windows may reach past the padded input (ceil-mode output sizes); kernels
// clip them.
struct pool_geometry {
  int32_t batch, channels;
  int32_t in_h, in_w;
  int32_t out_h, out_w;
  int32_t kernel_h, kernel_w;
  int32_t stride_h, stride_w;
  int32_t pad_top, pad_left, pad_bottom, pad_right;

  // Sizes, kernel and strides at least 1, pads at least 0, and every window
  // starting inside the padded input.
  bool valid() const;
  // What every pooling kernel reads: sizes, kernel and strides at least 1 and
  // the top and left pads at least 0. Windows past the input are empty, not wrong.
  bool fields_ok() const;
  // Top-left input position of output (oy, ox)'s window (may be negative).
  int64_t window_y(int32_t oy) const { return int64_t(oy) * stride_h - pad_top; }
  int64_t window_x(int32_t ox) const { return int64_t(ox) * stride_w - pad_left; }
  // Output (oy, ox)'s window clipped to the input (the pads are never read).
  pool_window window(int32_t oy, int32_t ox) const;
  // Cells of output (oy, ox)'s window inside the padded input: the divisor of
  // an average that counts the pads.
  int64_t padded_area(int32_t oy, int32_t ox) const;
};

pool_geometry pool_geometry_of(const opp_pooling& param, const _vtensor_& input, const _vtensor_& output);
