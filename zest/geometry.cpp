/*
 * Computes output-grid extents and validity checks for convolution and pooling geometry records,
 * and fills those records from a layer's parameter record and its input and output tensors.
 * grid_extent is the shared window-position count that conv_geometry::grid_h and grid_w feed with
 * padded sizes and dilated window extents; spatial_ok then requires the declared output to fit
 * inside that grid. Pooling windows are placed by window_y and window_x and then cut either to the
 * input (window) or to the padded input (padded_area). The two _of builders only copy fields,
 * mapping a zero dilation or group to 1, and leave all checking to valid().
 */
#include "geometry.h"

#include <algorithm>
#include <cstdint>

#include "opp_params.h"
#include "vtensor.h"

namespace {

// Positions of a window of `window` pixels at stride `stride` inside `padded`
// pixels; 0 when none fits or the count would not fit an int32.
int32_t grid_extent(int64_t padded, int64_t window, int32_t stride) {
  // Rejects inputs that would divide by zero or give a negative count; for example padded 5,
  // window 3, stride 2 gives (5-3)/2+1 = 2 positions.
  if (stride < 1 || window < 1 || padded < window) return 0;
  const int64_t n = (padded - window) / stride + 1;
  // The count is computed in 64 bits, so an extent beyond int32 yields 0, which makes spatial_ok
  // fail instead of truncating.
  return n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

}  // namespace

int32_t conv_geometry::grid_h() const {
  // Kernel or dilation below 1 is refused before window_h is formed; for example dilation 2,
  // kernel 3 gives window 5, and in_h 7 with pads 1 and 1 at stride 1 gives 9-5+1 = 5 rows.
  return dilation_h < 1 || kernel_h < 1 ? 0 : grid_extent(padded_h(), window_h(), stride_h);
}

int32_t conv_geometry::grid_w() const {
  return dilation_w < 1 || kernel_w < 1 ? 0 : grid_extent(padded_w(), window_w(), stride_w);
}

bool conv_geometry::spatial_ok() const {
  if (in_c < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1) return false;
  if (kernel_h < 1 || kernel_w < 1 || stride_h < 1 || stride_w < 1 || dilation_h < 1 || dilation_w < 1)
    return false;
  if (pad_top < 0 || pad_left < 0 || pad_bottom < 0 || pad_right < 0) return false;
  // A declared output smaller than the grid is accepted; a larger one would start its last windows
  // past the padded input.
  return out_h <= grid_h() && out_w <= grid_w();
}

bool conv_geometry::channels_ok() const {
  // Divisibility gives every group the same whole number of input and output channels.
  return batch >= 1 && in_c >= 1 && out_c >= 1 && group >= 1 && in_c % group == 0 && out_c % group == 0;
}

bool conv_geometry::valid() const { return spatial_ok() && channels_ok(); }

conv_geometry conv_geometry_of(const opp_conv& p, const _vtensor_& in, const _vtensor_& out) {
  conv_geometry g;
  g.batch = in.n;
  g.in_c = in.c;
  g.in_h = in.h;
  g.in_w = in.w;
  g.out_c = out.c;
  g.out_h = out.h;
  g.out_w = out.w;
  g.kernel_h = p.kernel_h;
  g.kernel_w = p.kernel_w;
  g.stride_h = p.stride_h;
  g.stride_w = p.stride_w;
  g.dilation_h = conv_unit_if_zero(p.dilation_h);
  g.dilation_w = conv_unit_if_zero(p.dilation_w);
  g.pad_top = p.pad_top;
  g.pad_left = p.pad_left;
  g.pad_bottom = p.pad_bottom;
  g.pad_right = p.pad_right;
  g.group = conv_unit_if_zero(p.group);
  return g;
}

conv_geometry conv_geometry_grid(int in_c, int in_h, int in_w, int kernel_h, int kernel_w, int dilation_h,
                                 int dilation_w, int pad_top, int pad_left, int pad_bottom, int pad_right,
                                 int stride_h, int stride_w) {
  conv_geometry g;
  g.batch = 1;
  g.in_c = in_c;
  g.in_h = in_h;
  g.in_w = in_w;
  g.out_c = in_c;
  g.kernel_h = kernel_h;
  g.kernel_w = kernel_w;
  g.stride_h = stride_h;
  g.stride_w = stride_w;
  g.dilation_h = dilation_h;
  g.dilation_w = dilation_w;
  g.pad_top = pad_top;
  g.pad_left = pad_left;
  g.pad_bottom = pad_bottom;
  g.pad_right = pad_right;
  g.group = 1;
  // Batch and group are fixed at 1 and out_c mirrors in_c because the im2col kernels read only the
  // spatial fields.
  g.out_h = g.grid_h();
  g.out_w = g.grid_w();
  return g;
}

bool conv_geometry::weights_fit(const _vtensor_& w) const {
  // For example in_c 8 with group 2 needs weights with c == 4.
  return group >= 1 && w.n == out_c && w.c == in_c / group && w.h == kernel_h && w.w == kernel_w;
}

bool pool_geometry::fields_ok() const {
  return batch >= 1 && channels >= 1 && in_h >= 1 && in_w >= 1 && out_h >= 1 && out_w >= 1 && kernel_h >= 1 &&
         kernel_w >= 1 && stride_h >= 1 && stride_w >= 1 && pad_top >= 0 && pad_left >= 0;
}

pool_window pool_geometry::window(int32_t oy, int32_t ox) const {
  // Both ends held inside the input: a window starting far past it (a huge
  // stride) is empty instead of wrapping to a row the buffer does not have.
  const int64_t y = window_y(oy), x = window_x(ox);
  pool_window w;
  // Example: stride 2, pad_top 1, kernel 3, oy 0 gives y = -1, so rows [0, 2).
  w.y0 = static_cast<int32_t>(std::clamp<int64_t>(y, 0, in_h));
  w.y1 = static_cast<int32_t>(std::clamp<int64_t>(y + kernel_h, 0, in_h));
  w.x0 = static_cast<int32_t>(std::clamp<int64_t>(x, 0, in_w));
  w.x1 = static_cast<int32_t>(std::clamp<int64_t>(x + kernel_w, 0, in_w));
  return w;
}

int64_t pool_geometry::padded_area(int32_t oy, int32_t ox) const {
  const int64_t y = window_y(oy), x = window_x(ox);
  // The start is not clipped, so top and left pad cells count, but the end stops at the bottom or
  // right pad edge; kernel 3 at y = -1 with in_h 4 and pad_bottom 0 gives min(2, 4) + 1 = 3 rows.
  const int64_t rows = std::min<int64_t>(y + kernel_h, int64_t(in_h) + pad_bottom) - y;
  const int64_t cols = std::min<int64_t>(x + kernel_w, int64_t(in_w) + pad_right) - x;
  return rows * cols;
}

bool pool_geometry::valid() const {
  if (batch < 1 || channels < 1 || in_h < 1 || in_w < 1 || out_h < 1 || out_w < 1) return false;
  if (kernel_h < 1 || kernel_w < 1 || stride_h < 1 || stride_w < 1) return false;
  if (pad_top < 0 || pad_left < 0 || pad_bottom < 0 || pad_right < 0) return false;
  // Window starts grow with the output index, so testing only the last row and column covers every
  // window.
  return window_y(out_h - 1) < int64_t(in_h) + pad_bottom && window_x(out_w - 1) < int64_t(in_w) + pad_right;
}

pool_geometry pool_geometry_of(const opp_pooling& p, const _vtensor_& in, const _vtensor_& out) {
  pool_geometry g;
  g.batch = in.n;
  g.channels = in.c;
  g.in_h = in.h;
  g.in_w = in.w;
  g.out_h = out.h;
  g.out_w = out.w;
  g.kernel_h = p.kernel_h;
  g.kernel_w = p.kernel_w;
  g.stride_h = p.stride_h;
  g.stride_w = p.stride_w;
  g.pad_top = p.pad_top;
  g.pad_left = p.pad_left;
  g.pad_bottom = p.pad_bottom;
  g.pad_right = p.pad_right;
  return g;
}
