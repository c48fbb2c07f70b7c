// The convolution entry: checks the layer once, brings its weights and bias
// into the storage the variants read in the set-up pass, and otherwise picks
// the variant that serves the layer.
#include "opp_params.h"
#include "qopt_common.h"
#include "qopt_conv.h"
#include "qopt_ops.h"
#include "quant.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_qopt/qopt_conv");

namespace {

// Zero or negative dimensions fail, and so does a negative checked_count().
bool has_shape(const _vtensor_* t) {
  return t && t->n >= 1 && t->c >= 1 && t->h >= 1 && t->w >= 1 && t->checked_count() >= 0;
}

// Zero points must be representable as uint8 codes.
bool zero_point_ok(int32_t zp) { return zp >= 0 && zp <= 255; }

// Uses the caller's `source` and `name`, so it only works where both are in scope; the comma
// expression logs, then yields ERR_QOPT_PARAM.
#define CONV_FAIL(fmt, ...)                                                                            \
  (zest_log(ZEST_LOG_ERROR, 0, source, ZEST_FUNC, __LINE__, "%s: " fmt ", Errorcode = 0x%x", \
            qopt_layer(name), ##__VA_ARGS__, static_cast<unsigned>(ERR_QOPT_PARAM)),                   \
   ERR_QOPT_PARAM)

// The variants whose runs look for weights the set-up pass packed: the
// launchers of the packed kernels and the depthwise 3x3 ones. The others
// (generic, direct 3-channel, general depthwise) pack their own per call.
bool reads_kept_weights(qopt_conv_fn fn) {
  // Matched by function pointer; a variant left off this list gets no weights packed by the set-up
  // pass.
  static const qopt_conv_fn readers[] = {
      qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4,
      qopt_ops_conv_nhwc_packed_n8_c4_h1_w1,
      qopt_ops_conv_nhwc_packed_n8_c4,
      qopt_ops_conv_nhwc_packed_n4_c4_w4,
      qopt_ops_conv_nhwc_packed_c4,
      qopt_ops_conv_nhwc_1x1_s1x1_packed_n8_c4_w4_0,
      qopt_ops_conv_nhwc_1x1_s1x1_packed_n4,
      qopt_ops_conv_nhwc_1x1_s2x2_packed_n4_w4_ch3,
      qopt_ops_conv_nhwc_1x1_s1x1_common,
      qopt_ops_depthwiseconv_nhwc_3x3_s1x1_d8,
      qopt_ops_depthwiseconv_nhwc_3x3_s2x2_d8,
  };
  for (qopt_conv_fn r : readers) {
    if (fn == r) return true;
  }
  return false;
}

// Packs the weights once for the variants that read them packed; runs that
// find no such form pack per call.
void keep_packed_weights(_vtensor_* weight, bool has_bias, const qopt_conv_call& call) {
  // qopt_conv_pick returns the depthwise and 1x1 dispatchers themselves, so these two lines
  // resolve them to the variant a run would reach.
  qopt_conv_fn fn = qopt_conv_pick(call, has_bias);
  if (fn == qopt_ops_depthwiseconv_nhwc) fn = qopt_depthwise_pick(call, has_bias);
  if (fn == qopt_ops_conv_nhwc_1x1) fn = qopt_conv_1x1_pick(call.g, has_bias);
  if (!reads_kept_weights(fn)) return;
  if (call.depthwise) {
    const qopt_weight_form form = qopt_depthwise_form(call);
    // NULL when the tensor's spare storage holds something else or memory ran out; then nothing is
    // packed here.
    if (int16_t* W = qopt_cache_weights_s16(weight, form)) {
      qopt_depthwise_weights_s16(call.weight, call.w_zp, static_cast<std::size_t>(form.source_bytes), W);
    }
  } else {
    // The kernel chooses the layout, since the n8, n4 and 3x3 stride-1 kernels order their packed
    // weights differently.
    const qopt_packed_kernel kernel = qopt_packed_kernel_of(fn);
    if (int16_t* packed = qopt_cache_weights_s16(weight, qopt_dense_form(call, kernel))) {
      qopt_pack_weights_s16(call.weight, call.w_zp, call.g, kernel, packed);
    }
  }
}

}  // namespace

bool qopt_conv_requant(const _vtensor_* in, const _vtensor_* weight, const _vtensor_* out, qopt_requant* rq) {
  // The real multiplier, e.g. 0.5 * 0.02 / 0.04 = 0.25; the helper fails when it cannot encode it
  // as q and shift.
  const float m = in->scale * weight->scale / out->next_scale;
  int shift = 0;
  if (!gemm_quantize_multiplier_smaller_than_one(m, &rq->q, &shift)) return false;
  rq->s = shift;
  rq->zp = out->next_zero_point;
  return true;
}

int32_t qopt_conv_check(const char* source, const char* name, _vtensor_* in, _vtensor_* out,
                        _vtensor_* weight, _vtensor_* bias, const opp_conv* param, qopt_conv_call* call) {
  // The output must be a tensor apart from the input.
  if (!in || !out || !weight || !param || in == out) {
    return CONV_FAIL("input %p, output %p, weights %p and parameters %p are required, output apart",
                     (const void*)in, (const void*)out, (const void*)weight, (const void*)param);
  }
  if (!has_shape(in) || !has_shape(out) || !has_shape(weight) || (bias && !has_shape(bias))) {
    return CONV_FAIL("empty tensor, input %dx%dx%dx%d, output %dx%dx%dx%d, weights %dx%dx%dx%d", in->n, in->c,
                     in->h, in->w, out->n, out->c, out->h, out->w, weight->n, weight->c, weight->h,
                     weight->w);
  }
  conv_geometry g = conv_geometry_of(*param, *in, *out);
  if (in->n != out->n) return CONV_FAIL("batch %d in, %d out", in->n, out->n);
  const bool depthwise = g.depthwise();
  // Grouped convolutions other than depthwise are refused.
  if (!depthwise && g.group != 1)
    return CONV_FAIL("group %d of %d channels is not supported", g.group, g.in_c);
  if (weight->h != g.kernel_h || weight->w != g.kernel_w) {
    return CONV_FAIL("kernel %dx%d, weights %dx%d", g.kernel_h, g.kernel_w, weight->h, weight->w);
  }
  // A depthwise layer has no channel multiplier here.
  if ((depthwise && out->c != in->c) || !g.weights_fit(*weight)) {
    return CONV_FAIL("weights %dx%dx%dx%d do not fit %d -> %d channels%s", weight->n, weight->c, weight->h,
                     weight->w, in->c, out->c, depthwise ? " (depthwise)" : "");
  }
  if (!g.spatial_ok()) {
    return CONV_FAIL(
        "output %dx%d outside the grid of %dx%d, kernel %dx%d, stride %dx%d, dilation %dx%d, "
        "pads %d %d %d %d",
        g.out_h, g.out_w, g.in_h, g.in_w, g.kernel_h, g.kernel_w, g.stride_h, g.stride_w, g.dilation_h,
        g.dilation_w, g.pad_top, g.pad_left, g.pad_bottom, g.pad_right);
  }
  // Fewer bias values than output channels are refused; extra values pass.
  if (bias && bias->count() < out->c)
    return CONV_FAIL("bias of %d values for %d channels", bias->count(), out->c);
  if (!zero_point_ok(in->zero_point) || !zero_point_ok(weight->zero_point) ||
      !zero_point_ok(out->next_zero_point)) {
    return CONV_FAIL("zero points %d, %d, %d outside 0..255", in->zero_point, weight->zero_point,
                     out->next_zero_point);
  }
  // call is written only after every check passes, so a refusal leaves it partly filled at most by
  // rq.
  if (!qopt_conv_requant(in, weight, out, &call->rq)) {
    return CONV_FAIL("scales %g x %g / %g give no multiplier", static_cast<double>(in->scale),
                     static_cast<double>(weight->scale), static_cast<double>(out->next_scale));
  }
  call->g = g;
  call->in_zp = in->zero_point;
  call->w_zp = weight->zero_point;
  call->depthwise = depthwise;
  // The buffer pointers stay NULL after a check alone; qopt_conv_fetch_weights and
  // qopt_conv_prepare fill them.
  call->in = nullptr;
  call->out = nullptr;
  call->weight = nullptr;
  call->bias = nullptr;
  return 0;
}

int32_t qopt_conv_fetch_weights(const char* source, const char* name, _vtensor_* weight, _vtensor_* bias,
                                qopt_conv_call* call) {
  // Fetching converts the tensor in place: depthwise weights go to LAYOUT_CHWN, the header's
  // layout 6, others to NHWC.
  call->weight = weight->u8_data(call->depthwise ? LAYOUT_CHWN : LAYOUT_NHWC, false);
  call->bias = bias ? bias->i32_data(LAYOUT_NCHW, false) : nullptr;
  if (!call->weight || (bias && !call->bias)) return CONV_FAIL("no host data for the weights or the bias");
  return 0;
}

int32_t qopt_conv_prepare(const char* source, const char* name, _vtensor_* in, _vtensor_* out,
                          _vtensor_* weight, _vtensor_* bias, const opp_conv* param, qopt_conv_call* call) {
  int32_t ret = qopt_conv_check(source, name, in, out, weight, bias, param, call);
  if (ret == 0) ret = qopt_conv_fetch_weights(source, name, weight, bias, call);
  if (ret != 0) return ret;
  call->in = in->u8_data(LAYOUT_NHWC, false);
  // The output is fetched for writing only once the input's data has been had.
  call->out = call->in ? out->u8_data(LAYOUT_NHWC, true) : nullptr;
  if (!call->in || !call->out) return CONV_FAIL("no host data for the input or the output");
  return 0;
}

int32_t qopt_conv_refuse(const char* source, const char* name, const char* variant, const conv_geometry& g) {
  return CONV_FAIL("%s does not serve %d -> %d channels, output %dx%d, kernel %dx%d, stride %dx%d", variant,
                   g.in_c, g.out_c, g.out_h, g.out_w, g.kernel_h, g.kernel_w, g.stride_h, g.stride_w);
}

int qopt_ops_conv_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* weight, _vtensor_* bias, const opp_conv* param) {
  // Tested before the check because the set-up flag and the call counter live on ws.
  if (!ws) {
    ZLOG(ZEST_LOG_ERROR, "%s: workspace is NULL, Errorcode = 0x%x", qopt_layer(name),
         static_cast<unsigned>(ERR_QOPT_PARAM));
    return ERR_QOPT_PARAM;
  }
  qopt_conv_call call;
  // The check runs in both passes; in the set-up pass its error is returned without reaching the
  // weights.
  const int32_t checked = qopt_conv_check(zest_log_source, name, input, output, weight, bias, param, &call);
  if (ws->prepare_run) {
    // The weights are converted once here; runs read the converted storage.
    const int32_t ret =
        checked != 0 ? checked : qopt_conv_fetch_weights(zest_log_source, name, weight, bias, &call);
    if (ret == 0) keep_packed_weights(weight, bias != nullptr, call);
    // The counter advances on success and failure alike, in both passes.
    ++ws->call_index;
    return ret;
  }
  ++ws->call_index;
  if (checked != 0) return checked;

  // The picked variant gets the raw tensors and parameters, not the checked call.
  return qopt_conv_pick(call, bias != nullptr)(name, ws, input, output, weight, bias, param);
}

qopt_conv_fn qopt_conv_pick(const qopt_conv_call& call, bool has_bias) {
  const conv_geometry& g = call.g;
  const bool s1 = g.stride_h == 1 && g.stride_w == 1;
  const bool s2 = g.stride_h == 2 && g.stride_w == 2;

  // Unpadded 1x1 layers go to the sub-dispatchers before any other rule.
  if (qopt_unpadded_1x1(g)) return call.depthwise ? qopt_ops_depthwiseconv_nhwc : qopt_ops_conv_nhwc_1x1;
  if (call.depthwise) return qopt_ops_depthwiseconv_nhwc;
  // The specialised kernels read contiguous windows.
  if (qopt_dilated(g)) return qopt_ops_conv_nhwc_common;
  // The 3-channel direct kernels need a bias. For 3 -> 16 channels, 3x3 stride 2 and out_w 112:
  // 112 % 4 == 0 and 16 % 4 == 0, so the 3x3 s2x2 direct kernel runs.
  if (g.in_c == 3 && has_bias) {
    if (g.kernel_h == 3 && g.kernel_w == 3 && s1 && g.out_w % 8 == 0 && g.out_c == 3) {
      return qopt_ops_directconv_nhwc_3x3_s1x1_ch3_ch3;
    }
    if (g.kernel_h == 3 && g.kernel_w == 3 && s2 && g.out_w % 4 == 0 && g.out_c % 4 == 0) {
      return qopt_ops_directconv_nhwc_3x3_s2x2_ch3;
    }
    if (g.kernel_h == 5 && g.kernel_w == 5 && s2 && g.out_w % 4 == 0 && g.out_c % 4 == 0) {
      return qopt_ops_directconv_nhwc_5x5_s2x2_ch3;
    }
  }
  // The packed kernels need in_c a multiple of 4 and a bias; anything else takes the generic path.
  if (g.in_c % 4 != 0 || !has_bias) return qopt_ops_conv_nhwc_common;
  // For in_c 32: out_c 64, 3x3 stride 1 and out_w 56 picks the n8 3x3 kernel; out_c 12 with out_w
  // 28 picks n4_c4_w4; out_c 12 with out_w 7 falls to packed_c4.
  if (g.out_c % 8 == 0) {
    if (g.out_w % 4 == 0 && s1 && g.kernel_h == 3 && g.kernel_w == 3)
      return qopt_ops_conv_nhwc_3x3_s1x1_packed_n8_c4_w4;
    // A single output pixel with stride 1 takes the h1_w1 variant.
    if (g.out_h == 1 && g.out_w == 1 && s1) return qopt_ops_conv_nhwc_packed_n8_c4_h1_w1;
    return qopt_ops_conv_nhwc_packed_n8_c4;
  }
  if (g.out_c % 4 == 0 && g.out_w % 4 == 0) return qopt_ops_conv_nhwc_packed_n4_c4_w4;
  return qopt_ops_conv_nhwc_packed_c4;
}
