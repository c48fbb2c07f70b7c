// The "COPT" convolution entry: checks the layer, keeps the registry's
// largest weight count, marks outputs for activation fusion in the set-up
// pass and routes every run to the variant its geometry selects.
#include <cstdint>

#include "copt_conv.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "thread_pool.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_conv_nhwc");

// Routes the run to the kernel that select_copt_conv_variant picks from the geometry and whether a
// bias exists.
int copt_ops_conv_nhwc_run(_workspace_* ws, const copt_conv_args& a) {
  using V = copt_conv_variant;
  switch (select_copt_conv_variant(a.g, a.bias != nullptr)) {
    case V::depthwise:
      return copt_ops_depthwiseconv_nhwc(ws, a);
    case V::conv1x1_packed_V8_0:
      return copt_ops_conv_nhwc_1x1_s1x1_packed_V8_0(ws, a);
    case V::conv1x1_packed_V8_1:
      return copt_ops_conv_nhwc_1x1_s1x1_packed_V8_1(ws, a);
    case V::conv1x1_common:
      return copt_ops_conv_nhwc_1x1_s1x1_common(ws, a);
    case V::conv1x1_V2:
      return copt_ops_conv_nhwc_1x1_s1x1_V2(ws, a);
    case V::ch3_3x3_s2:
      return copt_ops_conv_nhwc_3x3_s2x2_ch3_packed_V4(ws, a);
    case V::ch3_5x5_s2:
      return copt_ops_conv_nhwc_5x5_s2x2_ch3_packed_V4(ws, a);
    case V::conv3x3_s1_packed_V8:
      return copt_ops_conv_nhwc_3x3_s1x1_packed_V8(ws, a);
    case V::packed_V8:
      return copt_ops_conv_nhwc_packed_V8(ws, a);
    case V::common_V4:
      return copt_ops_conv_nhwc_common_V4(ws, a);
    case V::generic:
      break;
  }
  // The generic kernel takes the generic case and any value the switch does not list.
  return copt_ops_conv_nhwc_generic(ws, a);
}

namespace {

// Logs the layer's full shapes and parameters, tensors in n, c, h, w order, and always returns
// ERR_COPT_PARAM.
int fail(const char* name, const char* what, const _vtensor_* in, const _vtensor_* out, const opp_conv* p) {
  ZLOG(ZEST_LOG_ERROR,
       "%s: %s: input %dx%dx%dx%d, output %dx%dx%dx%d, kernel %dx%d, stride %dx%d, pads %d %d %d %d, "
       "dilation %dx%d, group %d",
       name ? name : "", what, in->n, in->c, in->h, in->w, out->n, out->c, out->h, out->w, p->kernel_h,
       p->kernel_w, p->stride_h, p->stride_w, p->pad_top, p->pad_left, p->pad_bottom, p->pad_right,
       p->dilation_h, p->dilation_w, p->group);
  return ERR_COPT_PARAM;
}

}  // namespace

int copt_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* weight,
                       _vtensor_* bias, const opp_conv* p) {
  // Without a workspace there is no call counter to advance.
  if (!ws) {
    ZLOG(ZEST_LOG_ERROR, "workspace is NULL");
    return ERR_COPT_PARAM;
  }
  // The count advances before the checks, so calls that fail are counted too.
  ++ws->call_index;
  if (!p || !op_pair_usable(zest_log_source, name, in, out) || !op_has_shape(weight) ||
      (bias && !op_has_shape(bias))) {
    ZLOG(ZEST_LOG_ERROR, "%s: missing or empty parameter, weight or bias", name ? name : "");
    return ERR_COPT_PARAM;
  }
  // Kept in both passes, so the set-up pass leaves the network's largest
  // count before the first run sizes the 1x1 scratch from it.
  workers_pools* registry = ws->runtime ? ws->runtime->copt_pools : nullptr;
  // Without a runtime or pool registry, the largest-count tracking is skipped.
  if (registry && weight->count() > registry->max_weight_count) registry->max_weight_count = weight->count();

  const conv_geometry g = conv_geometry_of(*p, *in, *out);
  if (!copt_conv_geometry_ok(g) || in->n != out->n) return fail(name, "geometry does not fit", in, out, p);
  // The variant is chosen before fetching weights because it decides their layout: depthwise reads
  // CHWN, all others NHWC.
  const copt_conv_variant v = select_copt_conv_variant(g, bias != nullptr);
  const bool depthwise = v == copt_conv_variant::depthwise;
  if (!g.weights_fit(*weight)) return fail(name, "weights do not fit", in, out, p);
  if (bias && bias->count() < g.out_c) return fail(name, "bias shorter than the output channels", in, out, p);

  const float* src = nullptr;
  float* dst = nullptr;
  // op_f32_buffers fetches the input and output in NHWC, and any failure ends with
  // ERR_COPT_MALLOC.
  if (!op_f32_buffers(zest_log_source, name, in, out, LAYOUT_NHWC, &src, &dst)) return ERR_COPT_MALLOC;
  const float* w = weight->f32_data(depthwise ? LAYOUT_CHWN : LAYOUT_NHWC, false);
  const float* b = bias ? bias->f32_data(LAYOUT_NHWC, false) : nullptr;
  if (!w || (bias && !b)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no float weights or bias", name ? name : "");
    return ERR_COPT_MALLOC;
  }

  // The set-up pass stops after the checks and buffer fetches and computes nothing. Any
  // non-generic variant sets the output's fuse_state to 2; generic leaves it unchanged.
  if (ws->prepare_run) {
    if (v != copt_conv_variant::generic) out->fuse_state = 2;
    return 0;
  }
  // The output's act_fused and act_max travel with the arguments, so the kernel applies any fused
  // activation.
  const copt_conv_args a{g, src, w, b, dst, out->act_fused, out->act_max};
  return copt_ops_conv_nhwc_run(ws, a);
}
