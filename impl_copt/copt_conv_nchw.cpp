// The "copt" convolution on planar tensors: a plain convolution or a
// depthwise one, computed on clipped windows on the calling thread. No
// fusion: an activation after it runs as its own operator.
#include <algorithm>

#include "copt_ops.h"
#include "geometry.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_conv_nchw");

namespace {

// Geometry and raw NCHW float pointers that prepare fills. bias may be null; the other pointers
// are non-null once prepare returns 0.
struct nchw_conv {
  conv_geometry g;
  const float* in;
  const float* w;
  const float* bias;
  float* out;
};

// Kernel taps [k0, k1] whose input position o * stride - pad + k lies in [0, size).
void clip(int o, int stride, int pad, int taps, int size, int* k0, int* k1) {
  // origin is the input coordinate under tap 0, in 64 bits so o * stride cannot overflow. Example
  // with stride 1, pad 1, 3 taps, size 5: at o = 0, origin is -1, giving taps [1, 2]; at o = 4,
  // origin is 3, giving [0, 1]. A window fully outside the input gives k0 > k1, so the caller's
  // loops run zero times.
  const int64_t origin = int64_t(o) * stride - pad;
  *k0 = static_cast<int>(std::max<int64_t>(0, -origin));
  *k1 = static_cast<int>(std::min<int64_t>(taps - 1, size - 1 - origin));
}

// Output channel oc of image b reads input channels [ic0, ic0 + cw) with filter oc.
void conv_plane(const nchw_conv& c, int b, int oc, int ic0, int cw) {
  const conv_geometry& g = c.g;
  const int64_t in_plane = int64_t(g.in_h) * g.in_w, out_plane = int64_t(g.out_h) * g.out_w;
  // Start of channel ic0 of image b. For depthwise this is the single plane oc.
  const float* image = c.in + (int64_t(b) * g.in_c + ic0) * in_plane;
  // Filter oc holds cw planes of kernel_h * kernel_w taps. With cw = 1 (depthwise), filter k
  // starts at k * kernel_h * kernel_w.
  const float* filter = c.w + int64_t(oc) * cw * g.kernel_h * g.kernel_w;
  float* y = c.out + (int64_t(b) * g.out_c + oc) * out_plane;
  for (int oy = 0; oy < g.out_h; ++oy) {
    int ky0, ky1;
    clip(oy, g.stride_h, g.pad_top, g.kernel_h, g.in_h, &ky0, &ky1);
    for (int ox = 0; ox < g.out_w; ++ox) {
      int kx0, kx1;
      clip(ox, g.stride_w, g.pad_left, g.kernel_w, g.in_w, &kx0, &kx1);
      // Without a bias the sum starts at zero; a window with no taps inside the input leaves just
      // this value.
      float s = c.bias ? c.bias[oc] : 0.0f;
      for (int ic = 0; ic < cw; ++ic) {
        const float* plane = image + ic * in_plane;
        const float* f = filter + int64_t(ic) * g.kernel_h * g.kernel_w;
        for (int ky = ky0; ky <= ky1; ++ky) {
          // Start of the input row under tap ky. clip guarantees it lies in [0, in_h), and
          // likewise for the column below.
          const float* row = plane + (int64_t(oy) * g.stride_h - g.pad_top + ky) * g.in_w;
          for (int kx = kx0; kx <= kx1; ++kx)
            s += f[ky * g.kernel_w + kx] * row[int64_t(ox) * g.stride_w - g.pad_left + kx];
        }
      }
      // The raw sum is stored with no clamp or activation.
      y[int64_t(oy) * g.out_w + ox] = s;
    }
  }
}

}  // namespace

namespace {

// The layer's checked geometry and buffers; an error code or 0.
int prepare(const char* name, _vtensor_* in, _vtensor_* out, _vtensor_* weight, _vtensor_* bias,
            const opp_conv* p, bool depthwise, nchw_conv* c) {
  // Null or shapeless tensors are refused before any geometry is derived from them.
  if (!p || !op_pair_usable(zest_log_source, name, in, out) || !op_has_shape(weight) ||
      (bias && !op_has_shape(bias))) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing tensor or parameter", name ? name : "");
    return ERR_COPT_PARAM;
  }
  // The geometry comes from the parameters and both tensor shapes together.
  c->g = conv_geometry_of(*p, *in, *out);
  const conv_geometry& g = c->g;
  // Only dilation 1 is computed here.
  if (!g.valid() || g.dilation_h != 1 || g.dilation_w != 1 || in->n != out->n ||
      (depthwise && g.out_c != g.in_c) || !g.weights_fit(*weight) || (bias && bias->count() < g.out_c)) {
    return op_shape_mismatch(zest_log_source, name, in, out, p->group, ERR_COPT_PARAM);
  }
  // All four buffers are requested in NCHW, the layout that conv_plane indexes.
  c->in = in->f32_data(LAYOUT_NCHW, false);
  c->w = weight->f32_data(LAYOUT_NCHW, false);
  c->bias = bias ? bias->f32_data(LAYOUT_NCHW, false) : nullptr;
  c->out = out->f32_data(LAYOUT_NCHW, false);
  // A null bias buffer is a failure only when a bias tensor was given.
  if (!c->in || !c->w || !c->out || (bias && !c->bias)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no float buffers", name ? name : "");
    return ERR_COPT_MALLOC;
  }
  return 0;
}

}  // namespace

int copt_conv_nchw_direct(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                          _vtensor_* bias, const opp_conv* p) {
  int ret = 0;
  // When op_enter reports so, the entry returns its code at once.
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  nchw_conv c{};
  if ((ret = prepare(name, in, out, weight, bias, p, false, &c)) != 0) return ret;
  // Every output plane of every image is computed in turn on the calling thread.
  for (int b = 0; b < c.g.batch; ++b)
    for (int oc = 0; oc < c.g.out_c; ++oc) conv_plane(c, b, oc, 0, c.g.in_c);
  return 0;
}

int copt_conv_nchw_group(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                         _vtensor_* bias, const opp_conv* p) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  nchw_conv c{};
  if ((ret = prepare(name, in, out, weight, bias, p, true, &c)) != 0) return ret;
  for (int b = 0; b < c.g.batch; ++b)
    for (int k = 0; k < c.g.out_c; ++k) conv_plane(c, b, k, k, 1);
  return 0;
}

int copt_ops_conv_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                       _vtensor_* bias, const opp_conv* p) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!p || !in) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing tensor or parameter", name ? name : "");
    return ERR_COPT_PARAM;
  }
  // The group value is first normalized by conv_unit_if_zero; group 1 is the plain convolution.
  const int32_t group = conv_unit_if_zero(p->group);
  if (group == 1) return copt_conv_nchw_direct(name, ws, in, out, weight, bias, p);
  // Grouped layers other than depthwise are not computed here.
  if (group != in->c || in->c == 1) {
    ZLOG(ZEST_LOG_ERROR, "%s: group %d on %d channels is neither plain nor depthwise", name ? name : "",
         p->group, in->c);
    return ERR_COPT_PARAM;
  }
  return copt_conv_nchw_group(name, ws, in, out, weight, bias, p);
}
