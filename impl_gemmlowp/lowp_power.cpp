// The power entries: y = scale * x + shift on real values; only the exponent
// 1 is supported. The NHWC entry works on NCHW data and leaves its output so.
#include "lowp_common.h"
#include "lowp_elementwise.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "opp_params.h"
#include "quant.h"
#include "requant_fit.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_power");

namespace {

// The affine map once checked: everything but the exponent, which the entries
// check themselves so that their message names them.
int affine(const char* name, _vtensor_* in, _vtensor_* out, const opp_power* p) {
  const char* layer = lowp_layer(name);
  if (!lowp_unary_shapes(zest_log_source, layer, in, out, true)) return ERR_LOWP_PARAM;
  const float A = p->scale * in->scale;
  const float B = (static_cast<float>(out->next_zero_point) + 0.5f) * out->next_scale -
                  A * static_cast<float>(in->zero_point) + p->shift;
  requant_params q;
  if (!requant_fit_affine(A, B, out->next_scale, &q)) {
    ZLOG(ZEST_LOG_ERROR, "%s: scale %g, shift %g do not fit the output scale %g", layer, p->scale, p->shift,
         out->next_scale);
    return ERR_LOWP_PARAM;
  }
  // Both entries map NCHW data.
  const uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (!op_u8_buffers(zest_log_source, layer, in, out, LAYOUT_NCHW, &src, &dst)) return ERR_LOWP_PARAM;
  requantize_u8(src, dst, in->count(), q.mult, q.offset, q.shift);
  out->apply_next_quant();
  return 0;
}

// The exponent as the message shows it; a value beyond int shows as its bound.
int exponent_shown(float power) {
  if (!(power == power)) return 0;
  if (power >= 2147483647.0f) return 2147483647;
  if (power <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<int>(power);
}

int no_param(const char* name) {
  ZLOG(ZEST_LOG_ERROR, "%s: no power parameters", lowp_layer(name));
  return ERR_LOWP_PARAM;
}

}  // namespace

int lowp_ops_power(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                   const opp_power* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  if (!param) return no_param(name);
  if (param->power != 1.0f) {
    ZLOG(ZEST_LOG_ERROR, "power = %d, not 1", exponent_shown(param->power));
    return ERR_LOWP_PARAM;
  }
  return affine(name, input, output, param);
}

int lowp_ops_power_nhwc(const char* name, _workspace_* ws, _vtensor_* input, _vtensor_* output,
                        const opp_power* param) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  if (!param) return no_param(name);
  if (param->power != 1.0f) {
    ZLOG(ZEST_LOG_ERROR, "power = %d, not 1", exponent_shown(param->power));
    return ERR_LOWP_PARAM;
  }
  return affine(name, input, output, param);
}
