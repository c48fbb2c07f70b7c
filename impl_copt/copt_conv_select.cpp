// The pure choice among the float NHWC convolution variants: what each
// computes correctly and which one a layer gets. The dispatcher and the
// variants (which refuse what they do not accept) both ask here.
#include <cstdint>

#include "copt_conv.h"

namespace {

// Group 1 and no dilation in either direction.
bool plain(const conv_geometry& g) { return g.group == 1 && g.dilation_h == 1 && g.dilation_w == 1; }
bool no_pads(const conv_geometry& g) {
  return g.pad_top == 0 && g.pad_left == 0 && g.pad_bottom == 0 && g.pad_right == 0;
}
bool is_1x1_s1(const conv_geometry& g) {
  return g.kernel_w == 1 && g.kernel_h == 1 && g.stride_w == 1 && g.stride_h == 1;
}
// A 1x1 stride-1 layer that the pointwise kernels read as a matrix product:
// output pixel p is input pixel p.
bool pointwise(const conv_geometry& g) {
  // 1x1 kernel, stride 1, no pads and equal plane sizes together make output pixel p read only
  // input pixel p.
  return is_1x1_s1(g) && plain(g) && no_pads(g) && g.in_h == g.out_h && g.in_w == g.out_w;
}
// Depthwise geometry also needs matching channel counts.
bool depthwise_route(const conv_geometry& g) { return g.depthwise() && g.out_c == g.in_c; }
// This counts all output pixels, not the width: a 6x2 output (12 pixels) passes although 6 is not
// a multiple of 4.
bool pixels_by_4(const conv_geometry& g) { return (int64_t(g.out_h) * g.out_w) % 4 == 0; }
// These stride-2 three-channel kernels need a bias, a square k x k kernel and output channels and
// width that are both multiples of 4.
bool ch3_s2(const conv_geometry& g, int k, bool bias) {
  return plain(g) && g.in_c == 3 && g.out_c % 4 == 0 && g.out_w % 4 == 0 && g.stride_h == 2 &&
         g.stride_w == 2 && g.kernel_h == k && g.kernel_w == k && bias;
}
bool packed_v8(const conv_geometry& g, bool bias) {
  return plain(g) && g.in_c % 4 == 0 && g.out_c % 8 == 0 && g.out_w % 4 == 0 && bias;
}

// Does not check group or pads; callers have already confirmed depthwise geometry.
bool plain_3x3(const conv_geometry& g, int stride) {
  return g.in_c % 8 == 0 && g.kernel_h == 3 && g.kernel_w == 3 && g.dilation_h == 1 && g.dilation_w == 1 &&
         g.stride_h == stride && g.stride_w == stride;
}
// The stride-1 kernels centre output row y on input row y.
bool centred(const conv_geometry& g) { return g.pad_top == 1 && g.pad_bottom == 1 && g.in_h == g.out_h; }

}  // namespace

// Every check in this file starts from conv_geometry::valid.
bool copt_conv_geometry_ok(const conv_geometry& g) { return g.valid(); }

// Repeats the conditions select_copt_conv_variant tests, so a variant can refuse geometry it was
// not chosen for. Generic accepts any valid geometry.
bool copt_conv_accepts(copt_conv_variant v, const conv_geometry& g, bool bias) {
  if (!copt_conv_geometry_ok(g)) return false;
  switch (v) {
    case copt_conv_variant::depthwise:
      return depthwise_route(g);
    case copt_conv_variant::conv1x1_packed_V8_0:
    case copt_conv_variant::conv1x1_packed_V8_1:
      // Both packed 1x1 kernels accept the same layers; only the plane size decides between them
      // in the selector.
      return pointwise(g) && g.in_c % 4 == 0 && g.out_c % 8 == 0 && bias && pixels_by_4(g);
    case copt_conv_variant::conv1x1_common:
      return pointwise(g) && g.in_c % 4 == 0 && g.out_c % 4 == 0 && bias && g.out_w % 4 == 0;
    case copt_conv_variant::conv1x1_V2:
      return pointwise(g);
    case copt_conv_variant::ch3_3x3_s2:
      return ch3_s2(g, 3, bias);
    case copt_conv_variant::ch3_5x5_s2:
      return ch3_s2(g, 5, bias);
    case copt_conv_variant::conv3x3_s1_packed_V8:
      return packed_v8(g, bias) && g.stride_h == 1 && g.stride_w == 1 && g.kernel_h == 3 && g.kernel_w == 3;
    case copt_conv_variant::packed_V8:
      return packed_v8(g, bias);
    case copt_conv_variant::common_V4:
      return plain(g) && g.in_c % 4 == 0 && g.out_c % 4 == 0 && g.out_w % 2 == 0 && bias;
    case copt_conv_variant::generic:
      return true;
  }
  return false;
}

// The first matching test wins, so order matters. Example: 1x1 stride 1, 16 in and 32 out
// channels, with bias: a 32x32 output gets conv1x1_packed_V8_0, an 8x8 output gets _1. Without a
// bias, both tests fail and it gets conv1x1_V2.
copt_conv_variant select_copt_conv_variant(const conv_geometry& g, bool bias) {
  using V = copt_conv_variant;
  if (depthwise_route(g)) return V::depthwise;
  // Grouped and dilated layers: only the generic kernel honours them.
  if (!plain(g)) return V::generic;
  if (is_1x1_s1(g)) {
    // Pads or another plane size would be misread by the matrix kernels.
    if (!pointwise(g)) return V::generic;
    if (g.in_c % 4 == 0 && g.out_c % 8 == 0 && bias && pixels_by_4(g)) {
      return g.out_w > 16 && g.out_h > 16 ? V::conv1x1_packed_V8_0 : V::conv1x1_packed_V8_1;
    }
    if (g.in_c % 4 == 0 && g.out_c % 4 == 0 && bias && g.out_w % 4 == 0) return V::conv1x1_common;
    return V::conv1x1_V2;
  }
  if (ch3_s2(g, 3, bias)) return V::ch3_3x3_s2;
  if (ch3_s2(g, 5, bias)) return V::ch3_5x5_s2;
  // Later tests all need in_c % 4 == 0, so other three-channel layers go straight to generic.
  if (g.in_c == 3) return V::generic;
  // The 3x3 stride-1 packed kernel is preferred over the general packed one for the layers both
  // accept.
  if (copt_conv_accepts(V::conv3x3_s1_packed_V8, g, bias)) return V::conv3x3_s1_packed_V8;
  if (packed_v8(g, bias)) return V::packed_V8;
  if (copt_conv_accepts(V::common_V4, g, bias)) return V::common_V4;
  return V::generic;
}

bool copt_depthwise_accepts(copt_depthwise_variant v, const conv_geometry& g, bool bias) {
  if (!copt_conv_geometry_ok(g) || !g.depthwise() || g.out_c != g.in_c) return false;
  switch (v) {
    case copt_depthwise_variant::s1_V2:
      // Also needs an even output width; s1 takes the odd widths.
      return plain_3x3(g, 1) && bias && centred(g) && g.out_w % 2 == 0;
    case copt_depthwise_variant::s1:
      return plain_3x3(g, 1) && bias && centred(g);
    case copt_depthwise_variant::s2:
      return plain_3x3(g, 2);
    case copt_depthwise_variant::generic:
      return true;
  }
  return false;
}

copt_depthwise_variant select_copt_depthwise_variant(const conv_geometry& g, bool bias) {
  using V = copt_depthwise_variant;
  // Without a bias every depthwise layer goes generic, although s2 itself accepts a missing bias.
  if (!bias) return V::generic;
  if (plain_3x3(g, 1)) {
    // An uncentred 3x3 stride-1 layer goes to generic, not to s2.
    if (!centred(g)) return V::generic;
    return g.out_w % 2 == 0 ? V::s1_V2 : V::s1;
  }
  if (plain_3x3(g, 2)) return V::s2;
  return V::generic;
}
