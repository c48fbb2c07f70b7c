// The esum entries: the sum of up to eight inputs, each in its own
// quantisation, with one multiplier per input from a single range fit.
#include "lowp_common.h"
#include "lowp_fit.h"
#include "lowp_multi.h"
#include "lowp_ops.h"
#include "op_entry.h"
#include "vtensor.h"
#include "workspace.h"
#include "zest_log.h"

ZEST_LOG_SOURCE("impl_gemmlowp/lowp_esum");

namespace {

// Bounds the fixed arrays in esum; both entries refuse more inputs before esum runs.
constexpr int kMaxInputs = 8;

int esum(const char* name, lowp_tensors& inputs, _vtensor_* out, int layout) {
  const char* layer = lowp_layer(name);
  if (!lowp_inputs_match_output(zest_log_source, layer, inputs, out)) return ERR_LOWP_PARAM;
  const int k = static_cast<int>(inputs.size());
  float scales[kMaxInputs];
  int32_t zero_points[kMaxInputs], mult[kMaxInputs], offset = 0, shift = 0;
  // Every zero point is checked before the fit, so an out-of-range input stops the call before any
  // output buffer is fetched.
  for (int i = 0; i < k; ++i) {
    scales[i] = inputs[i]->scale;
    zero_points[i] = inputs[i]->zero_point;
    if (!lowp_zero_point_ok(zero_points[i])) {
      ZLOG(ZEST_LOG_ERROR, "%s: input %d zero point %d outside 0..255", layer, i, zero_points[i]);
      return ERR_LOWP_PARAM;
    }
  }
  // The fit targets out's pending quantisation (next_scale, next_zero_point), which
  // apply_next_quant makes current once the elements are written.
  if (!lowp_fit_sum(scales, zero_points, k, out->next_scale, out->next_zero_point, mult, &offset, &shift)) {
    ZLOG(ZEST_LOG_ERROR, "%s: the inputs' scales do not fit the output scale %g", layer, out->next_scale);
    return ERR_LOWP_PARAM;
  }
  const uint8_t* data[kMaxInputs];
  uint8_t* dst = nullptr;
  if (!lowp_fetch_inputs(zest_log_source, layer, inputs, layout, data, out, &dst)) return ERR_LOWP_PARAM;
  const int count = out->count();
  for (int j = 0; j < count; ++j) {
    // acc = offset + sum of mult[i] * x_i in wrapping uint32, then shifted and clamped. For
    // example, offset 10, mults 3 and 5, inputs 4 and 6 and shift 2 give (10 + 12 + 30) >> 2 = 13.
    uint32_t acc = static_cast<uint32_t>(offset);
    for (int i = 0; i < k; ++i) acc += static_cast<uint32_t>(mult[i]) * data[i][j];
    dst[j] = lowp_narrow(acc, shift);
  }
  out->apply_next_quant();
  return 0;
}

}  // namespace

int lowp_ops_esum(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs, _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  // Though logged as a warning, more than kMaxInputs inputs fails the call.
  if (inputs.size() > kMaxInputs) {
    ZLOG(ZEST_LOG_WARNING, "num %d is too large", static_cast<int>(inputs.size()));
    return ERR_LOWP_PARAM;
  }
  return esum(name, inputs, output, LAYOUT_NCHW);
}

// The same as lowp_ops_esum, but with the NHWC layout.
int lowp_ops_esum_nhwc(const char* name, _workspace_* ws, std::vector<_vtensor_*>& inputs,
                       _vtensor_* output) {
  int ret = 0;
  if (op_enter(zest_log_source, ws, ERR_LOWP_PARAM, &ret)) return ret;
  if (inputs.size() > kMaxInputs) {
    ZLOG(ZEST_LOG_WARNING, "num %d is too large", static_cast<int>(inputs.size()));
    return ERR_LOWP_PARAM;
  }
  return esum(name, inputs, output, LAYOUT_NHWC);
}
