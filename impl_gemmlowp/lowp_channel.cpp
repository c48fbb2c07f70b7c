// The per-channel affine entries: scale (a[k] * v + b[k]) and batchnorm
// ((v - mean[k]) / divisor[k], the divisor as given), one range fit per
// channel.
#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_scale");

namespace {

enum class channel_op { scale, batchnorm };

// Fits one requantisation per channel and hands the set to lowp_map_channels; a bad shape,
// parameter count, missing data or a channel that does not fit returns ERR_LOWP_PARAM before any
// output is written.
int channel_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* first,
                  _vtensor_* second, channel_op op, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, true)) return ERR_LOWP_PARAM;
  const int c = in->c;
  // scale: first = scale, second = optional bias; batchnorm: mean, divisor.
  const bool has_second = op == channel_op::batchnorm || (second && second->count() > 0);
  if (!lowp_param_count(zest_log_source, layer, first, c, op == channel_op::scale ? "scale" : "mean") ||
      (has_second &&
       !lowp_param_count(zest_log_source, layer, second, c, op == channel_op::scale ? "bias" : "divisor"))) {
    return ERR_LOWP_PARAM;
  }
  const float* a = first->f32_data(LAYOUT_NCHW, false);
  const float* b = has_second ? second->f32_data(LAYOUT_NCHW, false) : nullptr;
  lowp_channel_params p;
  if (!a || (has_second && !b) || !lowp_channel_params_alloc(c, &p)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no parameter data or tables", layer);
    return ERR_LOWP_PARAM;
  }
  const float s_in = in->scale, s_out = out->next_scale;
  const float z_in = static_cast<float>(in->zero_point);
  const float z_half = static_cast<float>(out->next_zero_point) + 0.5f;
  // A, B and S make (A * q + B) / S equal the real result over s_out plus next_zero_point plus 0.5
  // for input code q. E.g. scale a 2, bias 1, s_in 0.5, z_in 10, s_out 0.25, zero point 0: A 1, B
  // -8.875, S 0.25, and q 14 (x 2, y 5) gives 20.5.
  for (int k = 0; k < c; ++k) {
    float A, B, S;
    if (op == channel_op::scale) {
      A = a[k] * s_in;
      B = z_half * s_out - a[k] * (z_in * s_in) + (b ? b[k] : 0.0f);
      S = s_out;
    } else {
      A = s_in;
      // Batchnorm multiplies the whole expression by divisor * s_out, which is why S carries the
      // divisor and A is only s_in.
      B = b[k] * s_out * z_half - z_in * s_in - a[k];
      S = b[k] * s_out;
    }
    requant_params q;
    if (!requant_fit_affine(A, B, S, &q)) {
      ZLOG(ZEST_LOG_ERROR, "%s: channel %d (%g, %g) does not fit the output scale %g", layer, k, a[k],
           b ? b[k] : 0.0f, s_out);
      return ERR_LOWP_PARAM;
    }
    p.set(k, q);
  }
  // lowp_map_channels applies the fitted tables to every element in the given layout, and its
  // result is returned.
  return lowp_map_channels(zest_log_source, layer, in, out, layout, p);
}

}  // namespace

int lowp_ops_scale(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* scale,
                   _vtensor_* bias) {
  return channel_entry(name, ws, input, output, scale, bias, channel_op::scale, LAYOUT_NCHW);
}
int lowp_ops_scale_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        _vtensor_* scale, _vtensor_* bias) {
  return channel_entry(name, ws, input, output, scale, bias, channel_op::scale, LAYOUT_NHWC);
}
int lowp_ops_batchnorm(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, _vtensor_* variance) {
  return channel_entry(name, ws, input, output, mean, variance, channel_op::batchnorm, LAYOUT_NCHW);
}
int lowp_ops_batchnorm_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                            _vtensor_* mean, _vtensor_* variance) {
  return channel_entry(name, ws, input, output, mean, variance, channel_op::batchnorm, LAYOUT_NHWC);
}
