// The deconvolution entries: per image (and per group in NCHW) one GEMM of
// weights and input into a uint8 column matrix through the legacy scale
// stage, folded into the output by the engine's saturating col2im (straight
// into the output for an NCHW 1x1 layer), then the uint8 bias.
#include <algorithm>

#include "im2col.h"
#include "lowp_common.h"
#include "lowp_context.h"
#include "lowp_legacy.h"
#include "lowp_ops.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "opp_params.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_deconv");

namespace {

using gemmlowp::MapOrder;

// The output image is what col2im folds into; the input's pixels are its grid.
conv_geometry fold_geometry(const opp_conv& p, const _vtensor_* in, const _vtensor_* out) {
  conv_geometry g =
      conv_geometry_grid(out->c, out->h, out->w, p.kernel_h, p.kernel_w, conv_unit_if_zero(p.dilation_h),
                         conv_unit_if_zero(p.dilation_w), p.pad_top, p.pad_left, p.pad_bottom, p.pad_right,
                         p.stride_h, p.stride_w);
  g.batch = in->n;
  g.out_c = in->c;
  g.out_h = in->h;
  g.out_w = in->w;
  g.group = conv_unit_if_zero(p.group);
  return g;
}

int deconv(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
           _vtensor_* bias, const opp_conv* param, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!param || !op_pair_usable(zest_log_source, layer, in, out) || !op_has_shape(weight)) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing or empty weight %p or parameters %p", layer, (void*)weight,
         (const void*)param);
    return ERR_LOWP_PARAM;
  }
  // The NHWC entry has no groups.
  const int G = layout == LAYOUT_NCHW ? conv_unit_if_zero(param->group) : 1;
  const conv_geometry g = fold_geometry(*param, in, out);
  const bool has_bias = bias && bias->count() > 0;
  // Each input channel carries out_c / G filter planes of the kernel size: 16 input channels, 8
  // output channels and 2 groups need a 16x4 weight of kernel planes; a bias needs out_c values.
  const bool fits = G >= 1 && out->n == in->n && in->c % G == 0 && out->c % G == 0 && im2col_geometry_ok(g) &&
                    weight->n == in->c && weight->c == out->c / G && weight->h == param->kernel_h &&
                    weight->w == param->kernel_w && (!has_bias || bias->checked_count() >= out->c);
  if (!fits) {
    ZLOG(ZEST_LOG_ERROR, "%s: weight %dx%dx%dx%d, group %d and kernel %dx%d do not fit", layer, weight->n,
         weight->c, weight->h, weight->w, G, param->kernel_h, param->kernel_w);
    return op_shape_mismatch(zest_log_source, layer, in, out, G, ERR_LOWP_PARAM);
  }
  const int32_t z_out = out->next_zero_point;
  lowp_legacy_scale q;
  if (!lowp_legacy_stage(zest_log_source, layer, in, weight, out, &q)) return ERR_LOWP_PARAM;

  // Example: a 3x3 kernel, 8 output channels and a 5x5 input give Kc = 72 and N = 25, an 1800-byte
  // column matrix.
  const int Kc = param->kernel_h * param->kernel_w * out->c;  // rows of the column matrix
  const int N = in->h * in->w;                                // its columns
  // For an NCHW 1x1 layer with unit stride, no padding and equal sizes, the Kc x N result is
  // already the output image, so col2im and the column buffer are skipped.
  const bool direct = layout == LAYOUT_NCHW && param->kernel_h == 1 && param->kernel_w == 1 &&
                      param->stride_h == 1 && param->stride_w == 1 && param->pad_top == 0 &&
                      param->pad_left == 0 && param->pad_bottom == 0 && param->pad_right == 0 &&
                      out->h == in->h && out->w == in->w;
  uint8_t* col = nullptr;
  if (!direct) {
    col = static_cast<uint8_t*>(lowp_thread_scratch(static_cast<size_t>(Kc) * N));
    if (!col) {
      ZLOG(ZEST_LOG_ERROR, "%s: no memory for the column matrix", layer);
      return ERR_LOWP_PARAM;
    }
  }
  // Unlike the convolution entry, an unlisted layer name is inserted into group 0 here.
  gemmlowp::GemmContext* ctx = lowp_group_context(ws, name, true);
  if (!ctx) return -1;

  lowp_legacy_buffers d;
  if (!lowp_legacy_fetch(zest_log_source, layer, "deconvolution", in, out, weight, has_bias ? bias : nullptr,
                         layout, &d))
    return ERR_LOWP_PARAM;
  uint8_t* dst = d.dst;
  const uint8_t* src = d.src;
  const uint8_t* w = d.w;
  const int64_t in_image = static_cast<int64_t>(in->c) * N;
  const int64_t out_image = static_cast<int64_t>(out->c) * out->h * out->w;
  const uint8_t z8 = static_cast<uint8_t>(z_out);
  for (int i = 0; i < in->n; ++i) {
    const uint8_t* in_b = src + i * in_image;
    uint8_t* out_b = dst + i * out_image;
    uint8_t* target = direct ? out_b : col;
    if (q.mult == 0) {
      // A multiplier too small for the stage: every column entry is the zero point.
      std::fill(target, target + static_cast<int64_t>(Kc) * N, z8);
    } else if (layout == LAYOUT_NCHW) {
      // Per group, M = Kc / G rows and Kg input channels: the group's weights are M x Kg
      // column-major at j * M * Kg, its input at j * Kg * N and its result rows at j * M * N. With
      // Kc = 72, G = 2 and 16 input channels, M = 36 and Kg = 8.
      const int M = Kc / G, Kg = in->c / G;
      for (int j = 0; j < G; ++j) {
        lowp_const_map<MapOrder::ColMajor> lhs(w + static_cast<int64_t>(j) * M * Kg, M, Kg, M);
        lowp_const_map<MapOrder::RowMajor> rhs(in_b + static_cast<int64_t>(j) * Kg * N, Kg, N, N);
        lowp_map<MapOrder::RowMajor> result(target + static_cast<int64_t>(j) * M * N, M, N, N);
        lowp_gemm_legacy(ctx, lhs, rhs, &result, weight->zero_point, in->zero_point, q);
      }
    } else {
      // The N pixels of in_c bytes times the in_c x Kc weights give one row of Kc bytes per input
      // pixel, the order col2im_u8_nhwc folds; the zero points swap with the operands.
      lowp_const_map<MapOrder::RowMajor> lhs(in_b, N, in->c, in->c);
      lowp_const_map<MapOrder::RowMajor> rhs(w, in->c, Kc, Kc);
      lowp_map<MapOrder::RowMajor> result(col, N, Kc, Kc);
      lowp_gemm_legacy(ctx, lhs, rhs, &result, in->zero_point, weight->zero_point, q);
    }
    // The direct result already is the output image.
    if (direct) continue;
    if (layout == LAYOUT_NCHW) {
      col2im_u8_nchw(ws, col, g, out_b, z8);
    } else {
      col2im_u8_nhwc(col, g, out_b, z8);
    }
  }
  // The bias is added once over the whole batch, after every image is folded, with the output zero
  // point.
  if (has_bias)
    lowp_legacy_add_bias(layout, dst, d.b, out->n, out->c, static_cast<int64_t>(out->h) * out->w, z_out);
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_deconv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
                    _vtensor_* bias, const opp_conv* param) {
  return deconv(name, ws, input, output, weight, bias, param, LAYOUT_NCHW);
}

int lowp_ops_deconv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                         _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return deconv(name, ws, input, output, weight, bias, param, LAYOUT_NHWC);
}
