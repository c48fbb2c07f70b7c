// Softmax over the channels of every pixel, the largest value subtracted
// before expf so that large inputs stay finite.
#include <cmath>

#include "copt_entry.h"
#include "copt_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_copt/copt_softmax");

namespace {

// Channel k of a pixel at x[k * step].
void softmax_pixel(float* x, int channels, int64_t step) {
  float m = -3.4028235e38f;
  for (int k = 0; k < channels; ++k) m = std::fmax(m, x[k * step]);
  float sum = 0.0f;
  for (int k = 0; k < channels; ++k) {
    const float e = std::exp(x[k * step] - m);
    x[k * step] = e;
    sum += e;
  }
  const float r = 1.0f / sum;
  for (int k = 0; k < channels; ++k) x[k * step] *= r;
}

int softmax(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out, int layout) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_COPT_PARAM, &ret)) return ret;
  if (!copt_same_dims(zest_log_source, name, in, out)) return ERR_COPT_PARAM;
  // The output becomes a copy of the input first; only then is its buffer taken.
  if (!in->f32_data(layout, false) || in->copy_to(out) != 0) {
    ZLOG(ZEST_LOG_ERROR, "%s: the input could not be copied to the output", name ? name : "");
    return ERR_COPT_MALLOC;
  }
  float* y = out->f32_data(layout, false);
  if (!y) return ERR_COPT_MALLOC;
  const int64_t plane = out->plane();
  for (int b = 0; b < out->n; ++b) {
    float* image = y + out->offset_nchw(b);
    for (int64_t p = 0; p < plane; ++p) {
      if (layout == LAYOUT_NCHW) {
        softmax_pixel(image + p, out->c, plane);
      } else {
        softmax_pixel(image + p * out->c, out->c, 1);
      }
    }
  }
  return 0;
}

}  // namespace

int copt_ops_softmax_nchw(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return softmax(name, ws, in, out, LAYOUT_NCHW);
}

int copt_ops_softmax_nhwc(const char* name, _workspace_* ws, _vtensor_* in, _vtensor_* out) {
  return softmax(name, ws, in, out, LAYOUT_NHWC);
}
