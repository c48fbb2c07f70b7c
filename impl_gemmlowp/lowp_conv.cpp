// The convolution entries: depthwise layers through our depthwise layer,
// ordinary ones as one gemmlowp GEMM per image over a column matrix (none
// for 1x1 layers), the NHWC batch split over threads, every other grouping
// refused.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "im2col.h"
#include "lowp_common.h"
#include "lowp_context.h"
#include "lowp_dw.h"
#include "lowp_gemm.h"
#include "lowp_ops.h"
#include "lowp_scratch.h"
#include "op_entry.h"
#include "op_traits.h"
#include "opp_params.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_conv");

namespace {

using gemmlowp::MapOrder;

// Returned instead of ERR_LOWP_PARAM for missing arguments, mismatched shapes or bias, refused
// groupings and a missing group context.
constexpr int kRefused = -1;

// A 1x1 kernel with unit stride and no padding makes each input image its own column matrix, so
// im2col and its buffer are skipped.
bool is_1x1(const conv_geometry& g) {
  return g.kernel_h == 1 && g.kernel_w == 1 && g.stride_h == 1 && g.stride_w == 1 && g.pad_top == 0 &&
         g.pad_left == 0 && g.pad_bottom == 0 && g.pad_right == 0;
}

// What plan_conv derives once per call and every path then reads: the geometry, the output's
// multiplier, shift and zero point, the input and weight zero points, and the output channels per
// input channel of a depthwise layer.
struct conv_plan {
  conv_geometry g;
  lowp_fixed_point q;
  int32_t z_in, z_w;
  bool has_bias;
  int depth_multiplier;
};

// Set-up work: the weights into the order the entry computes with, once.
void prepare_weights(_vtensor_* weight, _vtensor_* bias, const opp_conv* param, const _vtensor_* input,
                     int layout) {
  // The data calls below are made only to ready those layouts ahead of the run; their pointers are
  // dropped, and the run later asks for the same layouts.
  if (!weight || !param || !input) return;
  const bool depthwise = param->group == input->c && input->c != 1;
  if (depthwise) {
    weight->u8_data(LAYOUT_CHWN, false);
  } else if (layout == LAYOUT_NHWC) {
    weight->u8_data(LAYOUT_NHWC, false);
  }
  if (layout == LAYOUT_NHWC && bias && bias->count() > 0) bias->i32_data(LAYOUT_NCHW, false);
}

// Everything is checked before the output is touched. 0 to compute, or the
// entry's result.
int plan_conv(const char* name, _vtensor_* in, _vtensor_* out, _vtensor_* weight, _vtensor_* bias,
              const opp_conv* param, conv_plan* plan) {
  const char* layer = lowp_layer(name);
  if (!param || !weight || !op_pair_usable(zest_log_source, layer, in, out) || !op_has_shape(weight)) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing or empty weight %p or parameters %p", layer, (void*)weight,
         (const void*)param);
    return kRefused;
  }
  plan->g = conv_geometry_of(*param, *in, *out);
  const conv_geometry& g = plan->g;
  const bool depthwise = g.depthwise();
  if (g.group != 1 && !depthwise) {
    // Other groupings are not computed here, and refused without a line; the
    // layer still ends in its output's quantisation, as the network expects
    // of a failed layer.
    out->apply_next_quant();
    return kRefused;
  }
  // The output must keep the batch and match, in height and width, the grid that kernel, stride,
  // dilation and padding produce over the input, and the weights must fit that geometry.
  bool fits = out->n == in->n && g.spatial_ok() && g.out_h == g.grid_h() && g.out_w == g.grid_w() &&
              g.weights_fit(*weight);
  plan->depth_multiplier = 1;
  if (depthwise) {
    // Example: 8 input and 24 output channels give a depth multiplier of 3; 20 output channels
    // fail the divisibility test below.
    plan->depth_multiplier = g.out_c / g.in_c;
    fits = fits && g.out_c % g.in_c == 0;
  }
  if (!fits) {
    ZLOG(ZEST_LOG_ERROR, "%s: weight %dx%dx%dx%d for kernel %dx%d, output %dx%d for a grid of %dx%d", layer,
         weight->n, weight->c, weight->h, weight->w, g.kernel_h, g.kernel_w, g.out_h, g.out_w, g.grid_h(),
         g.grid_w());
    return op_shape_mismatch(zest_log_source, layer, in, out, g.group, kRefused);
  }
  // A bias that is the weight tensor itself or holds no values counts as absent, and bias_values
  // then supplies zeros.
  plan->has_bias = bias && bias != weight && bias->count() > 0;
  if (plan->has_bias && (bias->checked_count() < g.out_c)) {
    ZLOG(ZEST_LOG_ERROR, "%s: bias of %d values for %d output channels", layer, bias->count(), g.out_c);
    return kRefused;
  }

  const int32_t z_out = out->next_zero_point;
  // All three zero points must be uint8 codes, since the data they describe is uint8.
  if (!lowp_zero_point_ok(in->zero_point) || !lowp_zero_point_ok(weight->zero_point) ||
      !lowp_zero_point_ok(z_out)) {
    ZLOG(ZEST_LOG_ERROR, "%s: zero points %d, %d, %d outside 0..255", layer, in->zero_point,
         weight->zero_point, z_out);
    return ERR_LOWP_PARAM;
  }
  // The accumulator counts units of in->scale * weight->scale, rescaled here into output steps;
  // scales 0.5, 0.02 and 0.04 give r = 0.25, which must be below 1 for the multiplier routine.
  const float r = in->scale * weight->scale / out->next_scale;
  int32_t mult = 0;
  int shift = 0;
  if (!gemm_quantize_multiplier_smaller_than_one(r, &mult, &shift)) {
    ZLOG(ZEST_LOG_ERROR, "%s: scales %g x %g / %g give no multiplier below 1", layer, in->scale,
         weight->scale, out->next_scale);
    return ERR_LOWP_PARAM;
  }
  // A shift above 31 (a multiplier below about 2^-32) rounds every int32
  // accumulator to 0.
  if (shift > 31) mult = shift = 0;
  plan->q = lowp_fixed_point{mult, shift, z_out};
  plan->z_in = in->zero_point;
  plan->z_w = weight->zero_point;
  return 0;
}

// The bias values, or zeros when the layer has none; NULL after an ERROR line.
const int32_t* bias_values(const char* name, _vtensor_* bias, bool has_bias, int count, int32_t* zeros) {
  // zeros must hold at least count values; callers pass scratch sized for out_c.
  if (!has_bias) {
    std::fill(zeros, zeros + count, 0);
    return zeros;
  }
  // The bias is read in NCHW order whatever the layer's layout, the order prepare_weights readies
  // for NHWC layers too.
  const int32_t* b = bias->i32_data(LAYOUT_NCHW, false);
  if (!b) ZLOG(ZEST_LOG_ERROR, "%s: no bias data", lowp_layer(name));
  return b;
}

int run_depthwise(const char* name, _vtensor_* in, _vtensor_* out, _vtensor_* weight, _vtensor_* bias,
                  const conv_plan& plan) {
  const conv_geometry& g = plan.g;
  // Each buffer is fetched only after the previous one was obtained, so the single test of b below
  // covers every failure, missing scratch included.
  auto* zeros = static_cast<int32_t*>(lowp_thread_scratch(sizeof(int32_t) * g.out_c));
  uint8_t* dst = out->u8_data(LAYOUT_NHWC, true);
  const uint8_t* src = dst ? in->u8_data(LAYOUT_NHWC, false) : nullptr;
  const uint8_t* filter = src ? weight->u8_data(LAYOUT_CHWN, false) : nullptr;
  const int32_t* b = filter && zeros ? bias_values(name, bias, plan.has_bias, g.out_c, zeros) : nullptr;
  if (!b) {
    ZLOG(ZEST_LOG_ERROR, "%s: no data for the depthwise layer", lowp_layer(name));
    return ERR_LOWP_PARAM;
  }
  using lowp_dw::DenseDims;
  // Dimensions go innermost first (channels, width, height, batch for the NHWC data), the input
  // and weight zero points go in negated, and the output is clamped to the full 0..255 range.
  const bool done = lowp_dw::DepthwiseConvU8(
      src, DenseDims(g.in_c, g.in_w, g.in_h, g.batch), -plan.z_in, filter,
      DenseDims(weight->n, weight->w, weight->h, weight->c), -plan.z_w, b, DenseDims(weight->n, 1, 1, 1),
      g.stride_w, g.stride_h, g.dilation_w, g.dilation_h, g.pad_left, g.pad_top, plan.depth_multiplier,
      plan.q.z_out, plan.q.mult, plan.q.shift, 0, 255, dst, DenseDims(g.out_c, g.out_w, g.out_h, g.batch));
  if (!done) {
    ZLOG(ZEST_LOG_ERROR, "%s: depthwise layer refused its arguments", lowp_layer(name));
    return ERR_LOWP_PARAM;
  }
  out->apply_next_quant();
  return 0;
}

// One NHWC image through the column matrix: rows of K bytes per output pixel.
void gemm_nhwc_image(gemmlowp::GemmContext* ctx, const conv_plan& plan, bool nonzero, const uint8_t* weights,
                     const int32_t* bias, const uint8_t* image, uint8_t* col, uint8_t* out, bool whole_rows) {
  const conv_geometry& g = plan.g;
  // Example: 16 input channels and a 3x3 kernel give K = 144, and an 8x8 output gives P = 64, so
  // col holds 64 rows of 144 bytes.
  const int K = g.in_c * g.kernel_h * g.kernel_w;
  const int P = g.out_h * g.out_w;
  // The row-wise im2col is used only for a whole undilated image; the input zero point passed to
  // either is the byte written at padded positions.
  if (whole_rows && g.dilation_h == 1 && g.dilation_w == 1) {
    im2col_u8_nhwc_rows(image, g, 0, g.out_h, col, static_cast<uint8_t>(plan.z_in));
  } else {
    im2col_u8_nhwc(image, g, col, static_cast<uint8_t>(plan.z_in));
  }
  // Weights are out_c rows of K; the column matrix is read column-major, one output pixel per
  // column, so the column-major result with out_c per column is exactly the NHWC output image.
  lowp_const_map<MapOrder::RowMajor> lhs(weights, g.out_c, K, K);
  lowp_const_map<MapOrder::ColMajor> rhs(col, K, P, K);
  lowp_map<MapOrder::ColMajor> result(out, g.out_c, P, g.out_c);
  lowp_gemm_conv(ctx, nonzero, lhs, rhs, &result, plan.z_w, plan.z_in, bias, plan.q);
}

// Images split over threads, each slice on its own single-thread context and
// column buffer.
int batch_split(const char* name, _workspace_* ws, const conv_plan& plan, bool nonzero,
                const uint8_t* weights, const int32_t* bias, const uint8_t* src, uint8_t* dst,
                uint8_t* cols) {
  const conv_geometry& g = plan.g;
  const int n = g.batch;
  // Example: 10 images on 4 threads give per = 2; slices 0 to 3 take images 0 to 7 and slice T = 4
  // takes the remaining 8 and 9, so slices 0..T need T + 1 contexts and column buffers.
  const int T = std::max(1, std::min(n, ws->nthread));
  const int per = n / T;
  const size_t col_bytes = static_cast<size_t>(g.out_h) * g.out_w * g.in_c * g.kernel_h * g.kernel_w;
  const int64_t in_image = static_cast<int64_t>(g.in_c) * g.in_h * g.in_w;
  const int64_t out_image = static_cast<int64_t>(g.out_c) * g.out_h * g.out_w;

  std::vector<gemmlowp::GemmContext*> contexts;
  bool ok = true;
  try {
    // The vector's own allocation may throw; that failure is handled like a context that cannot be
    // made.
    contexts.assign(T + 1, nullptr);
  } catch (...) {
    ok = false;
  }
  // On any failure every slot is deleted; unfilled slots are null, and deleting null does nothing.
  for (size_t s = 0; ok && s < contexts.size(); ++s) ok = (contexts[s] = lowp_new_context(1)) != nullptr;
  if (!ok) {
    for (gemmlowp::GemmContext* c : contexts) delete c;
    ZLOG(ZEST_LOG_ERROR, "%s: no memory for the batch split", lowp_layer(name));
    return ERR_LOWP_PARAM;
  }
  auto run_slice = [&](int s) {
    const int first = s * per;
    const int end = s == T ? n : std::min(first + per, n);
    for (int b = first; b < end; ++b) {
      gemm_nhwc_image(contexts[s], plan, nonzero, weights, bias, src + b * in_image, cols + s * col_bytes,
                      dst + b * out_image, false);
    }
  };
  // Slices whose thread cannot be started run on the calling thread.
  std::vector<std::thread> workers;
  // Slice 0 always runs on the calling thread, so threads start at slice 1 and only for slices
  // holding images; if starting one throws, started names the first slice left for the caller.
  int started = 1;
  try {
    workers.reserve(T);
    for (; started <= T; ++started) {
      if (started * per < n) workers.emplace_back(run_slice, started);
    }
  } catch (...) {
  }
  run_slice(0);
  for (int s = started; s <= T; ++s) run_slice(s);
  // Workers are joined before the contexts are deleted, since each uses its own context and column
  // buffer until it ends.
  for (std::thread& t : workers) t.join();
  for (gemmlowp::GemmContext* c : contexts) delete c;
  return 0;
}

int conv_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
               _vtensor_* bias, const opp_conv* param, int layout) {
  if (ws && ws->prepare_run) prepare_weights(weight, bias, param, in, layout);
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  conv_plan plan;
  const int planned = plan_conv(name, in, out, weight, bias, param, &plan);
  if (planned != 0) return planned;
  const conv_geometry& g = plan.g;
  if (g.depthwise()) return run_depthwise(name, in, out, weight, bias, plan);

  const bool one = is_1x1(g);
  const bool split = layout == LAYOUT_NHWC && !one && g.batch > 1;
  // T must equal the count batch_split computes, since the scratch below holds T + 1 column
  // matrices and slice s writes the one at s * P * K.
  const int T = split ? std::max(1, std::min(g.batch, ws->nthread)) : 0;
  const size_t K = static_cast<size_t>(g.in_c) * g.kernel_h * g.kernel_w;
  const size_t P = static_cast<size_t>(g.out_h) * g.out_w;
  // No column matrix for 1x1 layers, T + 1 for a batch split, otherwise one reused for each image.
  const size_t cols = one ? 0 : (split ? T + 1 : 1);
  // The zero bias sits at the start of scratch, rounded up to 64 bytes so the column matrix begins
  // 64-byte aligned from it; 10 output channels take 40 bytes, rounded to 64.
  const size_t bias_bytes = (sizeof(int32_t) * g.out_c + 63) / 64 * 64;
  auto* scratch = static_cast<uint8_t*>(lowp_thread_scratch(bias_bytes + cols * P * K));
  if (!scratch) {
    ZLOG(ZEST_LOG_ERROR, "%s: no memory for the column matrix", lowp_layer(name));
    return ERR_LOWP_PARAM;
  }
  // An unlisted layer name is not inserted here; it reads group 0.
  gemmlowp::GemmContext* ctx = lowp_group_context(ws, name, false);
  if (!ctx) return kRefused;
  if (layout == LAYOUT_NHWC) {
    // A per-layer thread count, at least 1, overrides the cap of the group's shared context; it is
    // not restored after the layer.
    auto t = ws->layer_threads.find(lowp_layer(name));
    if (t != ws->layer_threads.end()) ctx->set_max_num_threads(std::max(1, t->second));
  }

  uint8_t* dst = out->u8_data(layout, true);
  const uint8_t* src = dst ? in->u8_data(layout, false) : nullptr;
  const uint8_t* weights = src ? weight->u8_data(layout, false) : nullptr;
  // The start of scratch serves as the zero bias buffer when the layer has no bias.
  const int32_t* b =
      weights ? bias_values(name, bias, plan.has_bias, g.out_c, reinterpret_cast<int32_t*>(scratch))
              : nullptr;
  if (!b) {
    ZLOG(ZEST_LOG_ERROR, "%s: no data for the convolution", lowp_layer(name));
    return ERR_LOWP_PARAM;
  }
  uint8_t* col = scratch + bias_bytes;
  const bool nonzero = weight->weights_nonzero != 0;
  const int C = g.out_c;

  // Per image, C x K weights times the K x P column matrix give the C x P row-major result, one
  // output channel plane per row; a 1x1 layer reads the image itself, already in_c rows of in_h *
  // in_w pixels.
  if (layout == LAYOUT_NCHW) {
    const int64_t in_image = static_cast<int64_t>(g.in_c) * g.in_h * g.in_w;
    for (int i = 0; i < g.batch; ++i) {
      const uint8_t* image = src + i * in_image;
      if (!one) im2col_u8_nchw(image, g, col, static_cast<uint8_t>(plan.z_in));
      lowp_const_map<MapOrder::RowMajor> lhs(weights, C, K, K);
      lowp_const_map<MapOrder::RowMajor> rhs(one ? image : col, K, P, P);
      lowp_map<MapOrder::RowMajor> result(dst + i * C * P, C, P, P);
      lowp_gemm_conv(ctx, nonzero, lhs, rhs, &result, plan.z_w, plan.z_in, b, plan.q);
    }
  } else if (one) {
    // The batch's NHWC pixels lie back to back with in_c bytes each, so one GEMM with a column per
    // pixel covers every image.
    const int pixels = g.batch * g.in_h * g.in_w;
    lowp_const_map<MapOrder::RowMajor> lhs(weights, C, K, K);
    lowp_const_map<MapOrder::ColMajor> rhs(src, K, pixels, K);
    lowp_map<MapOrder::ColMajor> result(dst, C, pixels, C);
    lowp_gemm_conv(ctx, nonzero, lhs, rhs, &result, plan.z_w, plan.z_in, b, plan.q);
  } else if (!split) {
    gemm_nhwc_image(ctx, plan, nonzero, weights, b, src, col, dst, true);
  } else {
    // batch_split writes every image and fails only when its contexts cannot be made.
    const int r = batch_split(name, ws, plan, nonzero, weights, b, src, dst, col);
    if (r != 0) return r;
  }
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_conv(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* weight,
                  _vtensor_* bias, const opp_conv* param) {
  return conv_entry(name, ws, input, output, weight, bias, param, LAYOUT_NCHW);
}

int lowp_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  return conv_entry(name, ws, input, output, weight, bias, param, LAYOUT_NHWC);
}
