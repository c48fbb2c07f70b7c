// The data entries: per-channel input normalisation, (x - mean[c]) * scale
// requantised into the output's quantisation, one range fit per channel.
#include <cmath>

#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_data");

namespace {

// The constant term as each entry forms it from single-precision products.
double constant_nchw(float scale, float mean, float A, const _vtensor_* in, const _vtensor_* out) {
  const float half = (static_cast<float>(out->next_zero_point) + 0.5f) * out->next_scale;
  const float centred = std::fmaf(-scale, mean, half);
  return std::fmaf(-A, static_cast<float>(in->zero_point), centred);
}

// The same sum, with each product rounded to float and the four terms added in double.
double constant_nhwc(float scale, float mean, const _vtensor_* in, const _vtensor_* out) {
  const float s_out = out->next_scale;
  return static_cast<double>(-scale * mean) +
         static_cast<double>(static_cast<float>(out->next_zero_point) * s_out) +
         static_cast<double>(0.5f * s_out) +
         static_cast<double>((static_cast<float>(in->zero_point) * -in->scale) * scale);
}

int data_entry(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, _vtensor_* mean, float scale,
               int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  const char* layer = lowp_layer(name);
  // The shape check must pass and mean is checked against in->c values before any data is read.
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, false) ||
      !lowp_param_count(zest_log_source, layer, mean, in->c, "mean")) {
    return ERR_LOWP_PARAM;
  }
  const int c = in->c;
  lowp_channel_params p;
  const float* m = mean->f32_data(layout, false);
  if (!m || !lowp_channel_params_alloc(c, &p)) {
    ZLOG(ZEST_LOG_ERROR, "%s: no mean data or parameter tables", layer);
    return ERR_LOWP_PARAM;
  }
  // A is the real step per input code: scale 0.5 on an input scale of 0.02 gives A = 0.01.
  const float A = scale * in->scale;
  // Each channel gets its own integer fit; any failure rejects the layer before lowp_map_channels
  // writes the output.
  for (int k = 0; k < c; ++k) {
    const double B =
        layout == LAYOUT_NCHW ? constant_nchw(scale, m[k], A, in, out) : constant_nhwc(scale, m[k], in, out);
    requant_params q;
    if (!requant_fit_affine(A, B, out->next_scale, &q)) {
      ZLOG(ZEST_LOG_ERROR, "%s: channel %d: scale %g, mean %g do not fit the output scale %g", layer, k,
           scale, m[k], out->next_scale);
      return ERR_LOWP_PARAM;
    }
    p.set(k, q);
  }
  return lowp_map_channels(zest_log_source, layer, in, out, layout, p);
}

}  // namespace

int lowp_ops_data(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output, _vtensor_* mean,
                  float scale) {
  return data_entry(name, ws, input, output, mean, scale, LAYOUT_NCHW);
}

int lowp_ops_data_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                       _vtensor_* mean, float scale) {
  return data_entry(name, ws, input, output, mean, scale, LAYOUT_NHWC);
}
